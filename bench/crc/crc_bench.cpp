// Body CRC throughput.
//
//   crc_bench [--file PATH] [--mib N] [--runs N]
//       One N MiB file (256 by default) in the page cache: read-only
//       throughput with the CRC's own buffer, UPDATE_CountFileCrc, and
//       `cksum -a crc` on the same file; best of --runs, printed as ratios.
//   crc_bench --mem [--mib N] [--runs N]
//       Data in memory: the plain table, slicing-by-8 and (where the CPU has
//       it) the carry-less folds, as ratios to the plain table. This is the
//       form that runs on the ARM build under qemu-arm.
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "package/crc.h"
#include "package/package.h"

// Times CRC functions and turns the best times into speeds and ratios. main parses the options and
// picks one of two paths. The file path hands whole-file passes to Best, which gives -1 as soon as
// one pass fails, so negative times must be sorted out before any division. The memory path runs
// its own timing loop over one shared buffer and also compares the CRCs the functions return. The
// exit status is 0 on success, 1 when the file cannot be made or read or the CRCs differ, and 2
// for a bad option.
extern char **environ;

#include "timing.h"

namespace {

using Clock = bench::Clock;

using bench::Best;
using bench::Seconds;

#ifndef CRC_BENCH_MEM_ONLY
bool MakeFile(const std::string &path, size_t bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    std::vector<unsigned char> block(1 << 20);
    // The xorshift state must not start at zero, since zero would stay zero and fill the file with
    // zero bytes. It carries over between blocks, so they differ.
    uint32_t x = 2463534242u;
    for (size_t done = 0; done < bytes; done += block.size()) {
        for (auto &b : block) {
            x ^= x << 13; x ^= x >> 17; x ^= x << 5;
            b = static_cast<unsigned char>(x);
        }
        // Cuts the last block to what is left.
        size_t n = bytes - done < block.size() ? bytes - done : block.size();
        if (write(fd, block.data(), n) != static_cast<ssize_t>(n)) { close(fd); return false; }
    }
    close(fd);
    return true;
}

// Starts behind the first PKG_HEADER_LEN bytes and reads in PKG_IO_BLOCK steps until read returns
// 0 or less.
bool ReadOnly(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    auto buf = PKG_AllocIoBuffer(PKG_IO_BLOCK);
    bool ok = buf && lseek(fd, PKG_HEADER_LEN, SEEK_SET) >= 0;
    ssize_t n;
    // Volatile forces the compiler to keep the load of one byte from each block.
    volatile unsigned char sink = 0;
    while (ok && (n = read(fd, buf.get(), PKG_IO_BLOCK)) > 0) sink = sink + buf.get()[0];
    close(fd);
    return ok;
}

bool CountCrc(const std::string &path, uint32_t *pCrc)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int rc = UPDATE_CountFileCrc(fd, pCrc);
    close(fd);
    return rc == 0;
}

bool Cksum(const std::string &path)
{
    int devnull = open("/dev/null", O_WRONLY);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, devnull, 1);
    const char *argv[] = {"cksum", "-a", "crc", path.c_str(), nullptr};
    pid_t pid;
    // Returns an error number instead of setting errno; pid is set only when it returns 0.
    int rc = posix_spawnp(&pid, "cksum", &fa, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(devnull);
    if (rc != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A cksum that exits non-zero counts as a failed run, which FileBench reports as unavailable
    // rather than as an error.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int FileBench(std::string path, size_t mib, int runs)
{
    // Only a file created here is removed at the end; one given with --file stays.
    bool made = path.empty();
    if (made) {
        const char *dir = getenv("TMPDIR");
        path = std::string(dir && *dir ? dir : "/tmp") + "/crc_bench." + std::to_string(getpid()) + ".bin";
        if (!MakeFile(path, mib << 20)) { perror("crc_bench: create"); return 1; }
    }
    // Decimal gigabytes, to match the GB/s printed: 256 MiB gives about 0.268.
    double gib = static_cast<double>(mib << 20) / 1e9;
    ReadOnly(path);  // into the page cache
    uint32_t crc = 0;
    double tRead = Best(runs, [&] { return ReadOnly(path); });
    double tCrc = Best(runs, [&] { return CountCrc(path, &crc); });
    double tCksum = Best(runs, [&] { return Cksum(path); });
    if (made) unlink(path.c_str());
    if (tRead < 0 || tCrc < 0) { fprintf(stderr, "crc_bench: read failed\n"); return 1; }

    printf("file: %zu MiB, best of %d, CRC path %s, body crc 0x%08" PRIx32 "\n", mib, runs, PKG_CrcPathName(), crc);
    printf("read only (same buffer)   %6.2f GB/s\n", gib / tRead);
    printf("UPDATE_CountFileCrc       %6.2f GB/s\n", gib / tCrc);
    if (tCksum > 0)
        printf("cksum -a crc              %6.2f GB/s\n", gib / tCksum);
    else
        printf("cksum -a crc              unavailable\n");
    // Both passes share one size, so speeds relate inversely to times: 0.020 s for reading and
    // 0.025 s for the CRC give 0.80.
    printf("ratio CountFileCrc / read limit  %.2f (goal >= 0.60)\n", tRead / tCrc);
    if (tCksum > 0) printf("ratio CountFileCrc / cksum       %.2f (goal >= 1.00)\n", tCksum / tCrc);
    return 0;
}

#endif

int MemBench(size_t mib, int runs)
{
    size_t bytes = mib << 20;
    std::vector<unsigned char> data(bytes);
    uint32_t x = 88172645u;
    for (auto &b : data) { x ^= x << 13; x ^= x >> 17; x ^= x << 5; b = static_cast<unsigned char>(x); }
    struct Form { const char *name; uint32_t (*fn)(const unsigned char *, size_t, uint32_t); };
    // The plain table must stay first: best[0] and crcs[0] are the reference for every ratio and
    // comparison.
    std::vector<Form> forms = {{"plain table", PKG_CrcTable}, {"slicing-by-8", PKG_CrcSlice8}};
    // The fold is listed only if the CPU check passes, as its instructions would fault elsewhere.
    if (PKG_CrcClmulAvailable()) forms.push_back({"pclmul fold", PKG_CrcClmul});
    if (PKG_CrcVclmulAvailable()) forms.push_back({"vpclmul fold", PKG_CrcVclmul});
    // Rounds over all forms, best of each: drifts of the machine (or of the
    // emulator) hit every form alike.
    std::vector<double> best(forms.size(), 1e30);
    std::vector<uint32_t> crcs(forms.size(), 0);
    for (int r = 0; r < runs; ++r)
        for (size_t i = 0; i < forms.size(); ++i) {
            auto t0 = Clock::now();
            crcs[i] = forms[i].fn(data.data(), bytes, 0xFFFFFFFFu);
            double t = Seconds(t0, Clock::now());
            if (t < best[i]) best[i] = t;
        }
    printf("memory: %zu MiB, best of %d rounds\n", mib, runs);
    for (size_t i = 0; i < forms.size(); ++i) {
        printf("%-14s %7.3f GB/s  %5.2fx plain table%s\n", forms[i].name, static_cast<double>(bytes) / best[i] / 1e9,
               best[0] / best[i], crcs[i] == crcs[0] ? "" : "  MISMATCH");
        // Stops after printing the first mismatching line, so later forms are not shown.
        if (crcs[i] != crcs[0]) return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string path;
    // Zero means not given: the memory form then takes 64 and the file form 256.
    size_t mib = 0;
    int runs = 5;
    bool mem = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--mem") mem = true;
        else if (a == "--file" && i + 1 < argc) path = argv[++i];
        else if (a == "--mib" && i + 1 < argc) mib = strtoul(argv[++i], nullptr, 10);
        else if (a == "--runs" && i + 1 < argc) runs = atoi(argv[++i]);
        else { fprintf(stderr, "usage: crc_bench [--mem] [--file PATH] [--mib N] [--runs N]\n"); return 2; }
    }
    // With no runs, the best times would keep their 1e30 start value.
    if (runs < 1) runs = 1;
#ifdef CRC_BENCH_MEM_ONLY
    (void)path;
    // FileBench is not compiled in this build, so the memory form runs even without --mem.
    mem = true;
#endif
    if (mem) return MemBench(mib ? mib : 64, runs);
#ifndef CRC_BENCH_MEM_ONLY
    return FileBench(path, mib ? mib : 256, runs);
#endif
}
