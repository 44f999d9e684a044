// The flash applets where no MTD device is needed: option values, usage,
// refused operands and the support routines. Copies on real flash are tried in
// the virtual recorder (tests/vrec).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "flash/applets.h"
#include "flash/flash_io.h"

namespace {

struct AppletRun {
    int status;
    std::string out;
    std::string err;
};

AppletRun RunApplet(int (*applet)(int, char **), std::vector<std::string> words)
{
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = applet(static_cast<int>(words.size()), argv.data());
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    return {status, out, err};
}

class FlashAppletFiles : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/flash_applets.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        file_ = dir_ + "/image.bin";
        FILE *f = fopen(file_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("0123456789", f);
        fclose(f);
    }
    void TearDown() override
    {
        unlink(file_.c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
    std::string file_;
};

TEST(FlashParseNumber, BasePrefixesAndNonNumbers)
{
    struct Case {
        const char *text;
        uint32_t value;
    };
    const Case cases[] = {
        {"0", 0},
        {"10", 10},
        {"0x20000", 0x20000},
        {"0X1f", 0x1f},
        {"010", 8},
        {"09", 0},  // octal stops at 9
        {"0x", 0},
        {"abc", 0},
        {"", 0},
        {"12abc", 12},
        {"  42", 42},
        {"4294967295", 0xffffffffu},
        {"4294967296", 0xffffffffu},  // out of range saturates, as strtoul on the recorder
        {"0x1ffffffff", 0xffffffffu},
        {"-1", 0xffffffffu},
        {"-2", 0xfffffffeu},
    };
    for (const Case &c : cases) EXPECT_EQ(FLASH_ParseNumber(c.text), c.value) << '"' << c.text << '"';
}

TEST(Flashcp, UsageForHelpUnknownOptionsAndMissingValues)
{
    const std::string usage = "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n";
    const std::vector<std::vector<std::string>> lines = {
        {"flashcp", "-h"},
        {"flashcp", "-v", "a", "b"},
        {"flashcp", "-x"},
        {"flashcp", "a", "b", "-g"},
        {"flashcp", "-l"},
    };
    for (const auto &line : lines) {
        AppletRun r = RunApplet(UPDATE_FlashcpMain, line);
        EXPECT_EQ(r.status, 1) << line[1];
        EXPECT_EQ(r.err, usage) << line[1];
        EXPECT_EQ(r.out, "") << line[1];
    }
    // The name shown is the applet's argument zero.
    EXPECT_EQ(RunApplet(UPDATE_FlashcpMain, {"/tmp/busybox", "-h"}).err,
              "Usage: /tmp/busybox [-v] -g file_offset -l file_length -o flash_offset\n");
}

TEST_F(FlashAppletFiles, FlashcpRefusesOperandsBeforeTouchingAnything)
{
    const std::string missing = dir_ + "/missing";
    struct Case {
        std::vector<std::string> line;
        std::string err;
    };
    const Case cases[] = {
        {{"flashcp"}, "update: can't open '' (error No such file or directory)\n"},
        {{"flashcp", missing, "/dev/null"}, "update: can't open '" + missing + "' (error No such file or directory)\n"},
        {{"flashcp", file_}, "update: can't open '' (error No such file or directory)\n"},
        {{"flashcp", file_, dir_}, "update: can't open '" + dir_ + "' (error Is a directory)\n"},
        {{"flashcp", file_, file_}, "update: " + file_ + " is not a MTD flash device\n"},
        {{"flashcp", "-g", "4", "-l", "2", file_, "/dev/null"}, "update: /dev/null is not a MTD flash device\n"},
    };
    for (const Case &c : cases) {
        AppletRun r = RunApplet(UPDATE_FlashcpMain, c.line);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "") << c.err;
    }
}

TEST_F(FlashAppletFiles, FlashEraseallRefusesWhatIsNoMtdDevice)
{
    struct Case {
        std::vector<std::string> line;
        std::string err;
    };
    const Case cases[] = {
        {{"flash_eraseall"}, "update: can't open '' (error No such file or directory)\n"},
        {{"flash_eraseall", file_}, "update: " + file_ + ": not a char device\n"},
        // A directory cannot be opened for writing at all.
        {{"flash_eraseall", dir_}, "update: can't open '" + dir_ + "' (error Is a directory)\n"},
        // The error text is the kernel's (a user-mode emulator answers ENOSYS
        // for MTD requests where Linux answers ENOTTY): only the message's form is fixed.
        {{"flash_eraseall", "/dev/null", "ignored"}, "update: ioctl 0x80204d01 failed (error "},
    };
    for (const Case &c : cases) {
        AppletRun r = RunApplet(UPDATE_FlashEraseallMain, c.line);
        EXPECT_EQ(r.status, 1) << c.err;
        if (c.err.back() == '\n')
            EXPECT_EQ(r.err, c.err);
        else
            EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
        EXPECT_EQ(r.out, "") << c.err;
    }
}

TEST_F(FlashAppletFiles, ReadExactReportsShortReads)
{
    int fd = open(file_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[16] = {};
    testing::internal::CaptureStderr();
    EXPECT_EQ(FLASH_ReadExact(fd, buf, 4), 0);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(FLASH_ReadExact(fd, buf, 7), -1);  // 6 bytes are left
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "update: short read\n");
    close(fd);
}

TEST(FlashIo, SeekAndWriteFailures)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(FLASH_Seek(fds[0], 4096), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "update: lseek(4096) (error Illegal seek)\n");
    close(fds[0]);
    close(fds[1]);

    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    errno = 0;
    EXPECT_EQ(UPDATE_WriteAll(full, "abc", 3), -1);
    EXPECT_EQ(errno, ENOSPC);
    close(full);
}

}  // namespace
