// The body CRC check of package files, and where a package lies.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/statfs.h>
#include <unistd.h>

#include "package/crc.h"
#include "package/package.h"
#include "package/read_pass.h"
#include "pkg_test_util.h"
#include "sandboxed.h"

namespace {

using pkgtest::Image;

// The CRC tests build package files in a scratch directory, damage them in chosen places and pass
// them to UPDATE_CheckCrc through Check, which gathers return value, stdout and log text into a
// Checked. The location tests ask which directory a path names and whether its file must be moved,
// with FsType telling the real file system type so that a machine without the needed one skips the
// test. The ReadPass tests write a known pattern and hold what a pass hands over against it.
struct Checked {
    int rc;
    std::string out;
    std::string log;
};

// The inner block ends the log capture before update.log is removed. Removing the file gives the
// next Check in the same directory an empty log, so tests can compare the log with one exact line.
Checked Check(const pkgtest::ScratchDir &dir, uint32_t expected, const std::string &path)
{
    Checked c;
    {
        pkgtest::LogCapture log(dir);
        testing::internal::CaptureStdout();
        c.rc = UPDATE_CheckCrc(expected, path.c_str());
        c.out = testing::internal::GetCapturedStdout();
        c.log = log.Joined();
    }
    unlink((dir / "update.log").c_str());
    return c;
}

// Both values are printed in decimal, so a CRC of 0xFFFFFFFF appears as 4294967295.
std::string CrcLine(uint32_t head, uint32_t counted)
{
    return "update|Read head crc: " + std::to_string(head) + ", count file crc: " + std::to_string(counted) + ".\n";
}

TEST(BodyCrcCheck, WholeBodyAcrossBlocks)
{
    pkgtest::ScratchDir dir;
    const std::string path = dir / "Program.bin";
    // Two blocks and one byte of body, so the last read is a single byte.
    PkgDescription pkg;
    pkg.images = {Image(3, pkgtest::Bytes(2 * PKG_IO_BLOCK + 1, 7))};
    // With an alignment of 1 the image is not padded, so the body ends with the image's last byte.
    // The size assertion below relies on this.
    pkg.align = 1;
    pkgtest::Build(pkg, path);
    std::string bytes = pkgtest::ReadAll(path);
    ASSERT_EQ(bytes.size(), PKG_HEADER_LEN + 2 * PKG_IO_BLOCK + 1);
    // The reference is counted over the whole body in one call from the start value 0xFFFFFFFF.
    // The check has to reach the same value although the body is longer than one block.
    uint32_t reference = PKG_CrcTable(reinterpret_cast<const unsigned char *>(bytes.data()) + PKG_HEADER_LEN,
                                      bytes.size() - PKG_HEADER_LEN, 0xFFFFFFFFu);
    Checked c = Check(dir, reference, path);
    EXPECT_EQ(c.rc, 0);
    EXPECT_EQ(c.log, CrcLine(reference, reference));
    EXPECT_EQ(c.out, "");  // log only

    // One changed body byte: -1, both values in the log line.
    bytes[PKG_HEADER_LEN + PKG_IO_BLOCK + 17] ^= 0x40;
    pkgtest::WriteAll(path, bytes);
    // Counted again over the changed body, so the log must show the expected value first and this
    // one second.
    uint32_t changed = PKG_CrcTable(reinterpret_cast<const unsigned char *>(bytes.data()) + PKG_HEADER_LEN,
                                    bytes.size() - PKG_HEADER_LEN, 0xFFFFFFFFu);
    c = Check(dir, reference, path);
    EXPECT_EQ(c.rc, -1);
    EXPECT_EQ(c.log, CrcLine(reference, changed));

    // The header is not covered.
    bytes[PKG_HEADER_LEN + PKG_IO_BLOCK + 17] ^= 0x40;
    // The second XOR with 0x40 has put the body byte back, so byte 100, inside the header, is now
    // the one difference from the sound file.
    bytes[100] ^= 1;
    pkgtest::WriteAll(path, bytes);
    EXPECT_EQ(Check(dir, reference, path).rc, 0);
}

TEST(BodyCrcCheck, EmptyBodies)
{
    pkgtest::ScratchDir dir;
    const std::string path = dir / "Program.bin";
    // Exactly 4096 bytes, and shorter: the body CRC is the start value, which
    // a crcSum of 4294967295 (or -1) names.
    for (uint64_t size : {uint64_t{PKG_HEADER_LEN}, uint64_t{100}, uint64_t{0}}) {
        PkgDescription pkg;
        pkg.truncate = size;
        pkgtest::Build(pkg, path);
        Checked c = Check(dir, 0xFFFFFFFFu, path);
        EXPECT_EQ(c.rc, 0) << size;
        EXPECT_EQ(c.log, CrcLine(0xFFFFFFFFu, 0xFFFFFFFFu)) << size;
    }
    PkgDescription pkg;
    // The text -1 must come out of the header as 0xFFFFFFFF, which is -1 wrapped to 32 bits. That
    // is also what a body without bytes counts to, so this package without images passes its own
    // check.
    pkg.crcText = "-1";
    pkgtest::Build(pkg, path);
    PkgInfo info;
    std::string err;
    ASSERT_EQ(PKG_InspectPackage(path, &info, &err), 0) << err;
    EXPECT_EQ(info.crcSum, 0xFFFFFFFFu);
    EXPECT_EQ(UPDATE_CheckCrc(info.crcSum, path.c_str()), 0);
}

TEST(BodyCrcCheck, Failures)
{
    pkgtest::ScratchDir dir;
    Checked c = Check(dir, 1, dir / "missing.bin");
    EXPECT_EQ(c.rc, -1);
    EXPECT_EQ(c.log, "update|open file " + (dir / "missing.bin") + " failed!\n");

    // A directory opens but cannot be read.
    c = Check(dir, 1, dir.path());
    EXPECT_EQ(c.rc, -1);
    EXPECT_EQ(c.log, "update|Count crc failed!\n");
    // Whether a directory refuses the seek or the read first depends on the file system, so either
    // message is accepted. The log line above is the same for both.
    EXPECT_TRUE(c.out == "read head file failed!\n" || c.out == "lseek packet file failed!\n") << c.out;

    // A pipe cannot seek; the result is left alone.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    uint32_t result = 42;
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CountFileCrc(fds[0], &result), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "lseek packet file failed!\n");
    EXPECT_EQ(result, 42u);
    close(fds[0]);
    close(fds[1]);
}

// path and size go into the call. dir is compared only when rc is 0, while echo must match stdout
// exactly in refusals and successes alike.
struct BinDirCase {
    std::string path;
    size_t size;
    int rc;
    std::string dir;
    std::string echo;
};

TEST(PackageLocation, GetBinDir)
{
    // The slash, 510 letters and the closing slash make 512 characters, one too many for a
    // 512-byte buffer that also needs its terminating NUL. The case with 511 letters e fits
    // exactly, as does "." in a buffer of 2.
    const std::string longDir = "/" + std::string(510, 'd') + "/";  // 512 characters
    const BinDirCase cases[] = {
        {"Program.bin", 512, 0, ".", ""},
        {"/mnt/usb/Program.bin", 512, 0, "/mnt/usb/", ""},
        {"/tmp/Program.bin", 512, 0, "/tmp/", ""},
        {"/a/Program.binX", 512, 0, "/a/", ""},  // first occurrence, no check behind it
        {"/mnt/usb/program.bin", 512, -1, "", "update invalid bin file /mnt/usb/program.bin (no Program.bin).\n"},
        {longDir + "Program.bin", 512, -1, "",
         "update invalid bin file " + longDir + "Program.bin (unexpected size 512, max 511).\n"},
        {std::string(511, 'e') + "Program.bin", 512, 0, std::string(511, 'e'), ""},
        {"/x/Program.bin", 1, -1, "", ""},
        {"/x/Program.bin", 0, -1, "", ""},
        {"Program.bin", 2, 0, ".", ""},
    };
    for (const BinDirCase &c : cases) {
        char buf[600];
        // The buffer is larger than each size passed in and filled with Z, so a byte written at
        // buf[size] shows up below. For size 0 this means that even buf[0] must stay as it was.
        memset(buf, 'Z', sizeof buf);
        testing::internal::CaptureStdout();
        int rc = UPDATE_GetBinDir(c.path.c_str(), buf, c.size);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, c.rc) << c.path.substr(0, 40);
        if (rc == 0) {
            EXPECT_EQ(std::string(buf), c.dir);
        }
        EXPECT_EQ(out, c.echo) << c.path.substr(0, 40);
        if (c.size < sizeof buf) {
            EXPECT_EQ(buf[c.size], 'Z') << "wrote behind the buffer";
        }
    }
}

// Returns false and leaves *pType alone when statfs fails. The type is cut to 32 unsigned bits
// because f_type may be signed: 0x858458f6 would be negative in a signed 32-bit field and extend
// wrongly when widened.
bool FsType(const char *path, uint32_t *pType)
{
    struct statfs st;
    if (statfs(path, &st) != 0) return false;
    *pType = static_cast<uint32_t>(st.f_type);
    return true;
}

TEST(PackageLocation, CheckFsOnRamAndDisk)
{
    uint32_t type = 0;
    // Without tmpfs here the RAM half has nothing to run on, so the test is skipped rather than
    // failed.
    if (!FsType("/dev/shm", &type) || type != 0x01021994u) GTEST_SKIP() << "no tmpfs at /dev/shm";
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CheckFs("/dev/shm"), 1);
    EXPECT_EQ(UPDATE_NeedRelocate("/dev/shm"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    const char *disk = UPDATE_SOURCE_DIR;
    if (!FsType(disk, &type) || type == 0x01021994u || type == 0x858458f6u) GTEST_SKIP() << "source tree in RAM";
    char expected[600];
    // The type is printed with %x, so the text is built from what statfs reports for the source
    // tree and holds on whichever disk file system that is.
    snprintf(expected, sizeof expected, "update file %s in fs 0x%x (neither 0x1021994 nor 0x858458f6).\n", disk, type);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CheckFs(disk), 0);
    EXPECT_EQ(UPDATE_NeedRelocate(disk), 1);
    // CheckFs and NeedRelocate each print the line once, hence the expected text twice.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(expected) + expected);

    testing::internal::CaptureStdout();
    // A path that cannot be looked up counts as not in RAM: the result is 0, with the system's
    // error text on stdout.
    EXPECT_EQ(UPDATE_CheckFs("/nonexistent/Program.bin"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "update check fs of file /nonexistent/Program.bin error No such file or directory.\n");
}

// In the sandbox /tmp is an overlay directory, not a RAM file system.
class SandboxedPackageLocation : public Sandboxed {};

// NeedRelocate answers 0 for the exact path /tmp/Program.bin without asking the file system. The
// assertion that the file is not on tmpfs matters: on tmpfs the answer would be 0 anyway and the
// test would show nothing about the name.
TEST_F(SandboxedPackageLocation, TmpProgramBinNeedsNoRelocationByName)
{
    pkgtest::WriteAll("/tmp/Program.bin", "x");
    uint32_t type = 0;
    ASSERT_TRUE(FsType("/tmp/Program.bin", &type));
    ASSERT_NE(type, 0x01021994u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_NeedRelocate("/tmp/Program.bin"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The same file spelled otherwise is looked up in the file system.
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_NeedRelocate("/tmp//Program.bin"), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("update file /tmp//Program.bin in fs 0x"), std::string::npos);
    unlink("/tmp/Program.bin");
}

}  // namespace

// A pass over a file in RAM maps it window by window; every byte must still
// arrive once, in order, in blocks no larger than a read would give, from an
// odd start to an odd end, across the windows' edges, and up to a file's end
// that comes before the end asked for.
TEST(ReadPass, MappedFileGivesEveryByteOnceInOrder)
{
    uint32_t type = 0;
    if (!FsType("/dev/shm", &type) || type != 0x01021994u) GTEST_SKIP() << "no tmpfs at /dev/shm";
    const std::string path = "/dev/shm/update-read-pass-" + std::to_string(getpid());
    // Two full windows, three blocks and 77 bytes make a pass cross two window edges and end in
    // the middle of a block.
    const size_t size = 2 * UPDATE_MAP_WINDOW + 3 * PKG_IO_BLOCK + 77;
    std::string bytes(size, '\0');
    // Neighbouring bytes differ, so a slip by one byte shows: i = 0, 1 and 2 give 0, 247 and 238
    // (7919 >> 5 is 247; 15838 >> 5 is 494, which is 238 in one byte).
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919u) >> 5);
    {
        UniqueFd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(out);
        ASSERT_EQ(write(out.get(), bytes.data(), size), static_cast<ssize_t>(size));
    }
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // The open descriptor keeps the data readable after the name is gone, so nothing stays behind
    // in /dev/shm even when a later assertion ends the test.
    unlink(path.c_str());
    ASSERT_TRUE(fd);
    // Shows that the file really can be mapped. Otherwise the ranges below might be served by
    // plain reads and the test would pass without touching a window.
    EXPECT_NE(MappedFile(fd.get()).Bytes(size - 1, 1), nullptr);

    // to is the end asked for and may lie far past the file; end is where the pass must stop, the
    // smaller of to and the file size. For example, to = size + 100 gives end = size.
    struct Range {
        size_t from;  // from and end lie in the file, held in memory here
        uint64_t to;
        size_t end;
    };
    const Range ranges[] = {
        {PKG_HEADER_LEN, UINT64_MAX, size},
        {17, UPDATE_MAP_WINDOW + 5, UPDATE_MAP_WINDOW + 5},
        {UPDATE_MAP_WINDOW - 1, 2 * UPDATE_MAP_WINDOW + 1, 2 * UPDATE_MAP_WINDOW + 1},
        {size - 3, size + 100, size},
        {size, UINT64_MAX, size},
    };
    for (const Range &r : ranges) {
        std::string seen;
        uint64_t next = r.from;
        bool bInOrder = true, bSmallBlocks = true;
        uint64_t ullEnd = 0;
        // next holds the offset where the following block must begin. A gap, a repeat or a swapped
        // block makes at differ from it, and bInOrder then stays false for the rest of the range.
        ReadPassEnd end = PKG_ReadPass(fd.get(), r.from, r.to, &ullEnd, [&](uint64_t at, const unsigned char *p, size_t len) {
            bInOrder = bInOrder && at == next;
            bSmallBlocks = bSmallBlocks && len <= PKG_IO_BLOCK;
            seen.append(reinterpret_cast<const char *>(p), len);
            next = at + len;
        });
        EXPECT_EQ(end, PASS_DONE) << r.from;
        EXPECT_EQ(ullEnd, r.end) << r.from;
        EXPECT_TRUE(bInOrder) << r.from;
        EXPECT_TRUE(bSmallBlocks) << r.from;
        // A failed EXPECT_EQ would print both long strings, so the comparison is made first. For
        // the range that starts at the file's end, substr gives an empty string and the pass must
        // deliver no bytes.
        EXPECT_TRUE(seen == bytes.substr(r.from, r.end - r.from)) << r.from;
    }
}

// The counterpart of the test above: outside a RAM file system MappedFile answers null, even
// though the three bytes asked for are in the file.
TEST(ReadPass, FileOnDiskIsNotMapped)
{
    pkgtest::ScratchDir dir;
    uint32_t type = 0;
    if (!FsType(dir.path().c_str(), &type) || type == 0x01021994u || type == 0x858458f6u)
        GTEST_SKIP() << "scratch directory in RAM";
    const std::string path = dir / "plain.bin";
    UniqueFd out(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(out);
    ASSERT_EQ(write(out.get(), "abc", 3), 3);
    EXPECT_EQ(MappedFile(out.get()).Bytes(0, 3), nullptr);
}
