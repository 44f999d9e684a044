// The MTD probes on fixture text: root file-system words, config on UBI and
// the MTD device count. On real kernel files they are tried in tests/vrec.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "flash/mtd_probe.h"

namespace {

// Writes small texts to a scratch file and lets the probes read it in place of the kernel's files.
// Write replaces the fixture's content and returns its path, which goes straight into a probe that
// takes a file name. The yes-or-no probes answer 0 for found and -1 for not found, while the
// device count is a plain number.
class ProbeFixture : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/flash_probe.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        unlink(Path().c_str());
        rmdir(dir_.c_str());
    }
    std::string Path() const { return dir_ + "/fixture"; }
    // The pointer returned belongs to path_, which keeps it valid after the call; Path() itself
    // returns a temporary. A second Write overwrites the same file.
    const char *Write(const std::string &text)
    {
        FILE *f = fopen(Path().c_str(), "w");
        EXPECT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
        path_ = Path();
        return path_.c_str();
    }
    std::string dir_;
    std::string path_;
};

TEST_F(ProbeFixture, RootWordsAreSubstringsOfTheFirstLine)
{
    struct Case {
        const char *cmdline;
        int yaffs2, jffs2, squashfs;
    };
    const Case cases[] = {
        {"console=ttyS0 rootfstype=yaffs2 mem=64M\n", 0, -1, -1},
        {"root=/dev/mtdblock5 rootfstype=jffs2\n", -1, 0, -1},
        {"rootfstype=squashfs", -1, -1, 0},
        {"root=ubi0:rootfs rootfstype=ubifs\n", -1, -1, -1},  // a UBI root
        {"init=/linuxrc xjffs2y\n", -1, 0, -1},               // inside a longer word
        {"console=ttyS0\nrootfstype=yaffs2\n", -1, -1, -1},    // only the first line is read
        {"", -1, -1, -1},
    };
    for (const Case &c : cases) {
        const char *p = Write(c.cmdline);
        EXPECT_EQ(UPDATE_CmdlineHasWord(p, "yaffs2"), c.yaffs2) << c.cmdline;
        EXPECT_EQ(UPDATE_CmdlineHasWord(p, "jffs2"), c.jffs2) << c.cmdline;
        EXPECT_EQ(UPDATE_CmdlineHasWord(p, "squashfs"), c.squashfs) << c.cmdline;
        // The run's one read of the command line answers as the three probes do.
        const FLASH_ROOT_S root = UPDATE_ProbeFlashRootIn(p, p);
        EXPECT_EQ(root.bYaffs2, c.yaffs2 == 0) << c.cmdline;
        EXPECT_EQ(root.bJffs2, c.jffs2 == 0) << c.cmdline;
        EXPECT_EQ(root.bSquashfs, c.squashfs == 0) << c.cmdline;
        // A UBI root is concluded from the absence of the three words, so an empty command line
        // counts as one too.
        EXPECT_EQ(root.bUbiRoot, c.yaffs2 != 0 && c.jffs2 != 0 && c.squashfs != 0) << c.cmdline;
        // The same file serves as both inputs, and no case has a ubi1 mount on /var/runtime.
        EXPECT_FALSE(root.bConfigOnUbi) << c.cmdline;
    }
    testing::internal::CaptureStderr();  // cat's own complaint
    EXPECT_EQ(UPDATE_CmdlineHasWord((dir_ + "/none").c_str(), "yaffs2"), -1);
    testing::internal::GetCapturedStderr();
}

// Both parts must match: ubi0 on /var/runtime fails, and so does ubi1 mounted elsewhere. The long
// line in front shows that the search goes on past the first line.
TEST_F(ProbeFixture, ConfigOnUbiNeedsUbi1OnVarRuntime)
{
    const std::string longLine = "/dev/root / squashfs ro,relatime,errors=continue,some=very,long=options 0 0\n";
    EXPECT_EQ(UPDATE_ConfigOnUbiIn(Write(longLine + "ubi1_0 /var/runtime ubifs rw,relatime 0 0\n")), 0);
    EXPECT_EQ(UPDATE_ConfigOnUbiIn(Write("ubi0_0 /var/runtime ubifs rw 0 0\n")), -1);
    EXPECT_EQ(UPDATE_ConfigOnUbiIn(Write("ubi1_0 /mnt ubifs rw 0 0\n")), -1);

    const std::string missing = dir_ + "/none";
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_ConfigOnUbiIn(missing.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "fopen " + missing + " is error \r\n");
}

TEST_F(ProbeFixture, MtdCountCountsDeviceLinesOnly)
{
    std::string text = "dev:    size   erasesize  name\n";
    for (int i = 0; i < 8; ++i) text += "mtd" + std::to_string(i) + ": 00080000 00020000 \"part" + std::to_string(i) + "\"\n";
    EXPECT_EQ(UPDATE_CountMtdDevicesIn(Write(text)), 8);
    // The rest of an overlong line is no device, even when it reads "mtd".
    std::string overlong = "mtd0: 00080000 00020000 \"" + std::string(511 - 25, 'x') + "mtd9\"\n";
    // The text before the x's is 25 characters, so "mtd9" begins after exactly 511, where a read
    // into a 512-byte buffer would break off. The remainder then starts with "mtd" and must still
    // not raise the count to 2.
    EXPECT_EQ(UPDATE_CountMtdDevicesIn(Write(overlong)), 1);
    EXPECT_EQ(UPDATE_CountMtdDevicesIn(Write("dev:    size   erasesize  name\n")), 0);

    testing::internal::CaptureStdout();
    // A file that cannot be opened gives 0, the same as a table without devices; only the message
    // on stdout tells them apart.
    EXPECT_EQ(UPDATE_CountMtdDevicesIn((dir_ + "/none").c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to open No such file or directory\n");
}

}  // namespace
