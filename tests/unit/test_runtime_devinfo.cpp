// The version file reader and the device information display.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "app/show_version.h"
#include "runtime/devinfo.h"
#include "sandboxed.h"

namespace {

// Writes version files at their fixed paths, reads them back through UPDATE_ReadVersionFile and
// checks the parsed fields, then the text that UPDATE_ShowVersion prints from such files. Read
// starts from a Versions whose texts are preset, so a field no line has set keeps its preset
// value. The fixture clears both version files before each test, which lets a test decide which of
// the two exists.
void WriteFile(const char *path, const std::string &text)
{
    FILE *f = fopen(path, "w");
    // A fatal assertion leaves just this helper; the calling test goes on and fails at its own
    // checks.
    ASSERT_NE(f, nullptr) << path;
    fputs(text.c_str(), f);
    fclose(f);
}

// The presets stand for what a caller passes in. Where a key is missing or has no value, the tests
// expect them unchanged. ret has no preset and is valid once Read has set it.
struct Versions {
    int ret;
    char pub[DEVINFO_TEXT_LEN] = "Unknown";
    char nw[DEVINFO_TEXT_LEN] = "Unknown";
    char inn[DEVINFO_TEXT_LEN] = "Unknown";
    char date[DEVINFO_DATE_LEN] = "";
    char time[DEVINFO_TIME_LEN] = "";
};

Versions Read()
{
    Versions v;
    v.ret = UPDATE_ReadVersionFile(v.pub, v.nw, v.inn, v.date, v.time);
    return v;
}

class SandboxedVersionFile : public Sandboxed {
protected:
    void SetUp() override
    {
        // The base goes first, since the lines after it create and delete at absolute paths.
        // Errors of mkdir and unlink are ignored: the directory may exist already and the files
        // may not.
        Sandboxed::SetUp();
        mkdir("/program", 0755);
        unlink("/program/.version");
        unlink("/.version");
    }
};

// Blanks and tabs after the key are skipped and the value ends at the next blank, so "V5.0.1 beta"
// gives "V5.0.1"; BUILD takes two words, date and time. The XPUB and indented PUB lines come last,
// where they would replace V1.2 if a key were matched anywhere but at the start of a line.
TEST_F(SandboxedVersionFile, WordsAfterKeys)
{
    WriteFile("/.version", "PUB:   V1.2\nNEW:V5.0.1 beta\nINN:\tINNER7\nBUILD: 2023-07-14 09:30:12\n"
                           "XPUB:ignored\n PUB:indented\n");
    Versions v = Read();
    EXPECT_EQ(v.ret, 0);
    EXPECT_STREQ(v.pub, "V1.2");
    EXPECT_STREQ(v.nw, "V5.0.1");
    EXPECT_STREQ(v.inn, "INNER7");
    EXPECT_STREQ(v.date, "2023-07-14");
    EXPECT_STREQ(v.time, "09:30:12");
}

TEST_F(SandboxedVersionFile, LaterLineWinsAndEmptyKeyKeepsValue)
{
    WriteFile("/.version", "PUB:A1\nPUB:B2\nINN:\nNEW:   \n");
    Versions v = Read();
    EXPECT_STREQ(v.pub, "B2");
    EXPECT_STREQ(v.inn, "Unknown");
    EXPECT_STREQ(v.nw, "Unknown");
}

// The choice is made per file, not per key: INN stays unset although the root file has it.
TEST_F(SandboxedVersionFile, ProgramVersionFileShadowsRoot)
{
    WriteFile("/.version", "PUB:ROOT\nINN:ROOTINN\n");
    WriteFile("/program/.version", "PUB:PROG\n");
    Versions v = Read();
    EXPECT_STREQ(v.pub, "PROG");
    EXPECT_STREQ(v.inn, "Unknown");  // /.version is not read at all
}

// Each value is cut to its field: 127 of the 300 letters, ten characters of date, eight of time,
// each followed by a NUL.
TEST_F(SandboxedVersionFile, OverLongValuesAreCut)
{
    std::string word(300, 'w');
    WriteFile("/.version", "PUB:" + word + "\nBUILD:2023-07-14-extra 09:30:12.123456\nINN:after\n");
    Versions v = Read();
    EXPECT_EQ(std::string(v.pub), word.substr(0, 127));
    EXPECT_STREQ(v.date, "2023-07-14");
    EXPECT_STREQ(v.time, "09:30:12");
    EXPECT_STREQ(v.inn, "after");  // the long line's tail is not taken for a line of its own
}

TEST_F(SandboxedVersionFile, MissingFile)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Versions v = Read();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cannot open the version file /.version: No such file or directory\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open version file error\n");
    EXPECT_EQ(v.ret, -1);
    EXPECT_STREQ(v.pub, "Unknown");
}

// Mode 20 prints the full list and mode 0 the inner version alone. The suffix of the new version
// comes from the build date, 2023-07-14 giving 230714, and becomes 000000 without a BUILD line.
// The last line then ends in two blanks, one before the empty date and one between date and time.
TEST_F(SandboxedVersionFile, ShowVersionModes)
{
    WriteFile("/program/.version", "PUB:R2020\nNEW:V5.0.1\nINN:I1\nBUILD:2023-07-14 09:30:12\n");
    testing::internal::CaptureStdout();
    UPDATE_ShowVersion(20);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Current version: R2020\nNew Pub version: V5.0.1.230714\nInerversion: I1\n"
              "Board type: Unknown\nUboot version: Unknown\nBuild date: 2023-07-14 09:30:12\n");
    testing::internal::CaptureStdout();
    UPDATE_ShowVersion(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Inerversion: I1\n");

    WriteFile("/program/.version", "PUB:R2020\n");
    testing::internal::CaptureStdout();
    UPDATE_ShowVersion(20);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Current version: R2020\nNew Pub version: Unknown.000000\nInerversion: Unknown\n"
              "Board type: Unknown\nUboot version: Unknown\nBuild date:  \n");
}

TEST_F(SandboxedVersionFile, UnreadableProcFilesReadAsUnknown)
{
    // Preset to something other than "Unknown", so the test shows that the getters write that word
    // themselves when they fail.
    char board[DEVINFO_TEXT_LEN] = "x";
    char uboot[DEVINFO_TEXT_LEN] = "x";
    EXPECT_EQ(UPDATE_GetBoardType(board), -1);
    EXPECT_STREQ(board, "Unknown");
    EXPECT_EQ(UPDATE_GetUbootVersion(uboot), -1);
    EXPECT_STREQ(uboot, "Unknown");
}

}  // namespace
