// Copying package members into files: lengths around the copy block, ends
// of the package, failures, and the update tool's fixed target.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "package/package.h"
#include "pkg_test_util.h"
#include "sandboxed.h"

namespace {

using pkgtest::Image;

struct Unpacked {
    int rc;
    std::string target;  // content afterwards
    std::string out;
    std::string err;
    std::string log;
};

Unpacked Unpack(const pkgtest::ScratchDir &dir, const std::string &package, uint32_t offset, uint32_t length,
                const std::string &target, bool bReadTarget = true)
{
    Unpacked u;
    {
        pkgtest::LogCapture log(dir);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        u.rc = UPDATE_UnpackFile(package.c_str(), offset, length, target.c_str());
        u.err = testing::internal::GetCapturedStderr();
        u.out = testing::internal::GetCapturedStdout();
        u.log = log.Joined();
    }
    unlink((dir / "update.log").c_str());
    if (bReadTarget) u.target = pkgtest::ReadAll(target);
    return u;
}

TEST(Unpack, LengthsAndEnds)
{
    pkgtest::ScratchDir dir;
    const std::string package = dir / "Program.bin";
    const std::string body = pkgtest::Bytes(3 * PKG_IO_BLOCK + 100, 9);
    PkgDescription pkg;
    pkg.images = {Image(4, body)};
    // Pins the member to the first body byte, so package offset PKG_HEADER_LEN + n is byte n of
    // body in the rows below.
    pkg.images[0].at = PKG_HEADER_LEN;
    pkgtest::Build(pkg, package);
    // The member is the last thing in the package, so this is the file size and the offset at
    // which no byte is left.
    const uint32_t size = static_cast<uint32_t>(PKG_HEADER_LEN + body.size());

    struct Case {
        const char *what;
        uint32_t offset, length;
        // A range that reaches past the end is cut there and still succeeds: offset size - 50 with
        // length 1000 gives the last 50 bytes, and an offset at or behind the end gives an empty
        // file.
        std::string expected;
    } cases[] = {
        {"empty member", PKG_HEADER_LEN + 10, 0, ""},
        {"small member", PKG_HEADER_LEN + 10, 1000, body.substr(10, 1000)},
        {"exactly one block", PKG_HEADER_LEN, PKG_IO_BLOCK, body.substr(0, PKG_IO_BLOCK)},
        {"two blocks and one byte", PKG_HEADER_LEN + 1, 2 * PKG_IO_BLOCK + 1, body.substr(1, 2 * PKG_IO_BLOCK + 1)},
        {"past the end", size - 50, 1000, body.substr(body.size() - 50)},
        {"at the end", size, 1000, ""},
        {"behind the end", size + 12345, 1000, ""},
        {"whole package", 0, UINT32_MAX, pkgtest::ReadAll(package)},
    };
    const std::string target = dir / "member";
    for (const Case &c : cases) {
        // The old content is longer than all but the last expected result, so bytes left over from
        // it would show in the size.
        pkgtest::WriteAll(target, std::string(3 * PKG_IO_BLOCK, 'x'));  // truncated first
        Unpacked u = Unpack(dir, package, c.offset, c.length, target);
        EXPECT_EQ(u.rc, 0) << c.what;
        EXPECT_EQ(u.target.size(), c.expected.size()) << c.what;
        // Compared inside EXPECT_TRUE so that a mismatch does not print blocks of binary data; the
        // size check above gives the readable hint.
        EXPECT_TRUE(u.target == c.expected) << c.what;
        EXPECT_EQ(u.out, "") << c.what;
        EXPECT_EQ(u.log, "") << c.what;
    }
}

TEST(Unpack, TargetIsExecutableUnderTheUmask)
{
    pkgtest::ScratchDir dir;
    pkgtest::WriteAll(dir / "Program.bin", std::string(5000, 'p'));
    // The expected mode depends on the umask, which belongs to the whole process. It is set to a
    // known value and put back before the first assertion that can leave the test.
    mode_t old = umask(022);
    Unpacked u = Unpack(dir, dir / "Program.bin", 4096, 10, dir / "tool");
    umask(old);
    ASSERT_EQ(u.rc, 0);
    struct stat st;
    ASSERT_EQ(stat((dir / "tool").c_str(), &st), 0);
    // 0777 without the bits of 022 is 0755. The mask 07777 drops the file type but keeps the
    // set-id and sticky bits in the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// What lies at the target beforehand is replaced, never written through.
TEST(Unpack, ReplacesWhatLiesAtTheTarget)
{
    pkgtest::ScratchDir dir;
    const std::string package = dir / "Program.bin";
    pkgtest::WriteAll(package, pkgtest::Bytes(5000, 3));
    const std::string member = pkgtest::ReadAll(package).substr(100, 1000);
    const std::string victim = dir / "victim";
    const std::string target = dir / "tool";
    for (const char *what : {"link", "hard link"}) {
        pkgtest::WriteAll(victim, "keep me");
        unlink(target.c_str());
        ASSERT_EQ(std::string(what) == "link" ? symlink(victim.c_str(), target.c_str())
                                              : link(victim.c_str(), target.c_str()),
                  0);
        Unpacked u = Unpack(dir, package, 100, 1000, target);
        EXPECT_EQ(u.rc, 0) << what;
        EXPECT_EQ(pkgtest::ReadAll(victim), "keep me") << what;
        struct stat st;
        ASSERT_EQ(lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << what;
        EXPECT_EQ(st.st_nlink, 1u) << what;
        EXPECT_TRUE(u.target == member) << what;
    }
}

TEST(Unpack, Failures)
{
    pkgtest::ScratchDir dir;
    const std::string package = dir / "Program.bin";
    pkgtest::WriteAll(package, std::string(3 * PKG_IO_BLOCK, 'p'));
    struct Case {
        const char *what;
        std::string package;
        uint32_t offset;
        std::string target;
        std::string message;  // logged and echoed
        std::string reason;   // the line after it: what failed and why
    } cases[] = {
        {"no package", dir / "missing.bin", 0, dir / "t1", "Get Binfile: " + (dir / "missing.bin") + " failed",
         "cannot open the package " + (dir / "missing.bin") + ": No such file or directory"},
        {"offset of 2 GiB", package, 0x80000000u, dir / "t2", "lseek image file failed. BinFile:" + package,
         "cannot seek to offset 2147483648 in " + package + ": Value too large for defined data type"},
        {"offset near 4 GiB", package, 0xFFFFFFF0u, dir / "t3", "lseek image file failed. BinFile:" + package,
         "cannot seek to offset 4294967280 in " + package + ": Value too large for defined data type"},
        {"target directory missing", package, 0, dir / "no/such/dir",
         "open pszUnpackFileName file:" + (dir / "no/such/dir") + ". fail",
         "cannot create " + (dir / "no/such/dir") + ": No such file or directory"},
        {"target full", package, 0, "/dev/full", "write new file fail",
         "cannot write /dev/full: No space left on device"},
        {"package unreadable", dir.path(), 0, dir / "t4", "read bin file fail",
         "cannot read " + dir.path() + ": Is a directory"},
    };
    for (const Case &c : cases) {
        Unpacked u = Unpack(dir, c.package, c.offset, 1000, c.target, false);
        EXPECT_EQ(u.rc, -1) << c.what;
        EXPECT_EQ(u.log, "update|" + c.message + "\nupdate|" + c.reason + "\n") << c.what;
        EXPECT_EQ(u.out, c.message + "\n") << c.what;
        EXPECT_EQ(u.err, c.reason + "\n") << c.what;
    }
    // A failed read leaves the created target behind.
    struct stat st;
    EXPECT_EQ(stat((dir / "t4").c_str(), &st), 0);
}

class SandboxedReplaceUpdate : public Sandboxed {};

TEST_F(SandboxedReplaceUpdate, ExtractsThePackagedToolToTmpBusybox)
{
    pkgtest::ScratchDir dir;
    const std::string package = dir / "Program.bin";
    const std::string tool = pkgtest::Bytes(PKG_IO_BLOCK + 3, 8);
    PkgDescription pkg;
    // A name of 127 characters; the entry is changed below to lack its NUL.
    pkg.images = {Image(8, tool, std::string(127, 'n'))};
    pkg.slots = 11;
    pkgtest::Build(pkg, package);

    FileTablePtr table(UPDATE_GetFileStruct(package.c_str()));
    ASSERT_TRUE(table);
    FileStruct entry = *UPDATE_GetSlot(table.get(), 8);
    entry.FileName[127] = 'N';
    pkgtest::LogCapture log(dir);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_ReplaceUpdate(&entry, package.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(pkgtest::ReadAll("/tmp/busybox") == tool);
    EXPECT_EQ(log.Entries().at(0), "update|replace update ......");
    EXPECT_EQ(log.Entries().at(1), "update|read FileName:" + std::string(127, 'n') + "N, FileLength:" +
                                       std::to_string(tool.size()) + ", FileOffset: " +
                                       std::to_string(entry.FileOffset) + ", pszBinFile: " + package);

    entry.FileOffset = 0x90000000u;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(UPDATE_ReplaceUpdate(&entry, package.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cannot seek to offset 2415919104 in " + package + ": Value too large for defined data type\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "lseek image file failed. BinFile:" + package + "\n");
    EXPECT_EQ(log.Entries().back(), "update|unpack update to /tmp/busybox failed.");
}

}  // namespace
