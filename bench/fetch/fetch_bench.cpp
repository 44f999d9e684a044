// Package transfer speed on loopback, against the plain client of the same
// run. Writes /tmp/Program.bin and runs the fetch's shell commands: it runs
// only inside the device sandbox, with the servers up (bench/fetch/run does
// both).
//
//   fetch_bench [--mib N] [--runs N]
//
//   HTTP: UPDATE_HttpLoad against `curl -s -o` of the same file from nginx.
//   TFTP: UPDATE_GetRemoteBinFile against busybox tftp alone (same options).
// Each figure is the best of --runs; the ratios are ours / baseline. The HTTP
// part also estimates how much of the gap the 1 ms pause after every block
// explains: blocks delivered by libcurl times the measured cost of that pause.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <curl/curl.h>

#include "fetch/curl_owner.h"
#include "fetch/fetch.h"
#include "fetch/http.h"
#include "runtime/exec.h"
#include "runtime/status_files.h"
#include "runtime/log.h"
#include "runtime/update_status.h"

#include "timing.h"

namespace {

using Clock = bench::Clock;

constexpr const char kServed[] = "/srv/bench/Program.bin";
constexpr const char kPackage[] = "/tmp/Program.bin";
constexpr const char kBaseline[] = "/tmp/baseline.bin";
constexpr const char kUrl[] = "http://127.0.0.1/bench/Program.bin";

using bench::Seconds;

// A failed run ends the benchmark: its figures would mean nothing.
template <typename F>
double Best(int runs, F &&f)
{
    double best = bench::Best(runs, f);
    if (best < 0) {
        fprintf(stderr, "fetch_bench: a run failed\n");
        exit(1);
    }
    return best;
}

bool MakeServedFile(size_t bytes)
{
    mkdir("/srv/bench", 0755);
    FILE *f = fopen(kServed, "wb");
    if (!f) return false;
    std::vector<unsigned char> block(1 << 20);
    uint32_t x = 0x12345678;
    for (size_t done = 0; done < bytes; done += block.size()) {
        for (auto &b : block) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            b = static_cast<unsigned char>(x);
        }
        fwrite(block.data(), 1, block.size(), f);
    }
    fclose(f);
    chmod(kServed, 0644);
    return true;
}

off_t SizeOf(const char *path)
{
    struct stat st {};
    return stat(path, &st) == 0 ? st.st_size : -1;
}

void Reset()
{
    unlink(kPackage);
    unlink(kBaseline);
    unlink("/tmp/download_stat.log");
    stDownloadStat = {};
}

size_t CountingWrite(char *, size_t size, size_t nmemb, void *pvCount)
{
    ++*static_cast<size_t *>(pvCount);
    return size * nmemb;
}

// How many blocks libcurl hands to the write callback for this download.
size_t CountBlocks()
{
    size_t blocks = 0;
    UniqueCurl curl(curl_easy_init());
    if (!curl) return 0;
    curl_easy_setopt(curl.get(), CURLOPT_URL, kUrl);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, CountingWrite);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &blocks);
    curl_easy_perform(curl.get());
    return blocks;
}

double PauseCost()
{
    constexpr int kN = 500;
    auto t0 = Clock::now();
    for (int i = 0; i < kN; ++i) usleep(1000);
    return Seconds(t0, Clock::now()) / kN;
}

}  // namespace

int main(int argc, char **argv)
{
    if (access("/run/sandbox", F_OK) != 0) {
        fprintf(stderr, "fetch_bench writes /tmp/Program.bin and runs the fetch commands: use bench/fetch/run\n");
        return 70;
    }
    size_t mib = 64;
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--mib")) mib = strtoul(argv[i + 1], nullptr, 10);
        else if (!strcmp(argv[i], "--runs")) runs = atoi(argv[i + 1]);
    }
    const size_t bytes = mib << 20;
    if (!MakeServedFile(bytes)) return 1;
    UPDATE_OpenLog("/tmp/bench-update.log");
    // The tool's echoes would drown the figures.
    if (!freopen("/dev/null", "w", stdout)) return 1;
    FILE *out = fdopen(dup(2), "w");

    std::string curlCmd = std::string("curl -s -o ") + kBaseline + " " + kUrl;
    double tCurl = Best(runs, [&] {
        Reset();
        return FUNC_System(curlCmd.c_str()) == 0 && SizeOf(kBaseline) == static_cast<off_t>(bytes);
    });
    double tHttp = Best(runs, [&] {
        Reset();
        return UPDATE_HttpLoad(kUrl) == 0 && SizeOf(kPackage) == static_cast<off_t>(bytes);
    });
    size_t blocks = CountBlocks();
    double pause = PauseCost();

    std::string tftpCmd = std::string("busybox tftp -g -r bench/Program.bin -l ") + kBaseline + " 127.0.0.1 -b 8192";
    double tTftpBase = Best(runs, [&] {
        Reset();
        return FUNC_System(tftpCmd.c_str()) == 0 && SizeOf(kBaseline) == static_cast<off_t>(bytes);
    });
    double tTftp = Best(runs, [&] {
        Reset();
        return UPDATE_GetRemoteBinFile(0, "127.0.0.1", "", "", "bench/Program.bin", "") == 0 &&
               SizeOf(kPackage) == static_cast<off_t>(bytes);
    });
    Reset();

    double gap = tHttp - tCurl;
    double pauseTotal = static_cast<double>(blocks) * pause;
    const double dMib = static_cast<double>(mib);
    fprintf(out, "package: %zu MiB on loopback, best of %d runs\n", mib, runs);
    fprintf(out, "HTTP  curl -o            %8.3f s  %8.1f MiB/s\n", tCurl, dMib / tCurl);
    fprintf(out, "HTTP  UPDATE_HttpLoad    %8.3f s  %8.1f MiB/s  ratio %.2f x curl\n", tHttp, dMib / tHttp,
            tHttp / tCurl);
    fprintf(out, "      blocks %zu, pause %.3f ms each: %.3f s of pauses = %.0f%% of the %.3f s gap\n", blocks,
            pause * 1000, pauseTotal, gap > 0 ? 100 * pauseTotal / gap : 0.0, gap);
    fprintf(out, "TFTP  busybox tftp       %8.3f s  %8.1f MiB/s\n", tTftpBase, dMib / tTftpBase);
    fprintf(out, "TFTP  GetRemoteBinFile   %8.3f s  %8.1f MiB/s  ratio %.2f x busybox tftp\n", tTftp, dMib / tTftp,
            tTftp / tTftpBase);
    fclose(out);
    UPDATE_CloseLog();
    return 0;
}
