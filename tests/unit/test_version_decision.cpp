// The update decision and the compatibility check, with the installed
// versions and the board type handed in, checked together with what they
// leave behind: the CRC value, szLocalInnerVersion, szImagePubVersion and the
// split head and list buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "package/package.h"
#include "pkg_test_util.h"
#include "version/decision.h"

namespace {

struct FakeDevice {
    bool bVersionFile = true;
    std::optional<std::string> pub = std::string("R1203");
    std::optional<std::string> inn = std::string("LOCAL-INNER");
    std::string board = "board-x";
    bool bBoardReadable = true;
};
FakeDevice g_device;

void Put(DevInfoText &sz, const std::optional<std::string> &v)
{
    if (v) snprintf(sz, sizeof sz, "%s", v->c_str());
}

int FakeReadVersionFile(DevInfoText &szPub, DevInfoText &szNew, DevInfoText &szInn, DevInfoDate &, DevInfoTime &)
{
    if (!g_device.bVersionFile) {
        for (char *p : {szPub, szNew, szInn}) snprintf(p, DEVINFO_TEXT_LEN, "Unknown");
        return -1;
    }
    Put(szPub, g_device.pub);
    Put(szInn, g_device.inn);
    return 0;
}

int FakeGetBoardType(DevInfoText &szBoardType)
{
    snprintf(szBoardType, sizeof szBoardType, "%s", g_device.bBoardReadable ? g_device.board.c_str() : "Unknown");
    return g_device.bBoardReadable ? 0 : -1;
}

constexpr DecisionSources kFake = {FakeReadVersionFile, FakeGetBoardType};
constexpr uint32_t kUntouched = 0xDEADBEEFu;

struct Outcome {
    int rc;
    uint32_t crc;
    std::string head;       // the head buffer read as a string afterwards
    std::string list;       // the whole list buffer up to its last non-NUL byte
    std::string stdoutText;
    std::string stderrText;  // the added lines
    std::string log;
};

class Decision : public testing::Test {
protected:
    void SetUp() override
    {
        g_device = FakeDevice{};
        szLocalInnerVersion[0] = '\0';
        szImagePubVersion[0] = '\0';
    }

    Outcome Run(unsigned force, const std::string &head, const std::string &list)
    {
        char szHead[PKG_VERSION_HEAD_LEN] = {};
        char szList[PKG_COMPATLIST_LEN] = {};
        memcpy(szHead, head.data(), std::min(head.size(), sizeof szHead));
        memcpy(szList, list.data(), std::min(list.size(), sizeof szList));
        Outcome o{};
        o.crc = kUntouched;
        {
            pkgtest::LogCapture log(dir_);
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            o.rc = UPDATE_ErrorCode(UPDATE_CheckUpdateValidWith(&kFake, force, szHead, szList, &o.crc));
            o.stderrText = testing::internal::GetCapturedStderr();
            o.stdoutText = testing::internal::GetCapturedStdout();
            o.log = log.Joined();
        }
        unlink((dir_ / "update.log").c_str());
        o.head = std::string(szHead, strnlen(szHead, sizeof szHead));
        size_t used = sizeof szList;
        while (used > 0 && szList[used - 1] == '\0') --used;
        o.list.assign(szList, used);
        return o;
    }

    pkgtest::ScratchDir dir_;
};

TEST_F(Decision, NewerPackageOnListedBoard)
{
    Outcome o = Run(0, "IMG-INNER$unused$R1205$4294967295", "board-a$board-x$board-c");
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.crc, 4294967295u);
    EXPECT_STREQ(szLocalInnerVersion, "LOCAL-INNER");
    EXPECT_STREQ(szImagePubVersion, "R1205");
    EXPECT_EQ(o.head, "IMG-INNER");
    // Only the '$' signs the scan reached are cut.
    EXPECT_EQ(o.list, std::string("board-a\0board-x\0board-c", 23));
    // Only the comparison's own line reaches standard output.
    EXPECT_EQ(o.stdoutText,
              "Image version R1205 (Type 12000, Value 405000000, C 0), Board version R1203 (Type 12000, Value 403000000, "
              "C 0)\n");
    EXPECT_NE(o.log.find("update|crcSum:4294967295, *puCrcNum:4294967295"), std::string::npos) << o.log;
    EXPECT_NE(o.log.find("update|Get compatible board type: board-x, pszBoardType: board-x\nupdate|Board Compatible"),
              std::string::npos)
        << o.log;
    EXPECT_NE(o.log.find("update|BoardType:board-x, \nLocal InnerVersion: LOCAL-INNER, \nImage InnerVersion: "
                         "IMG-INNER, \nLocal PubVersion: R1203, \nImage PubVersion: R1205"),
              std::string::npos)
        << o.log;
}

struct DecisionCase {
    const char *what;
    unsigned force;
    const char *head;
    const char *list;
    int rc;
    const char *echo;  // how standard output ends (the comparison's line may come first)
};

TEST_F(Decision, RefusalsAndForcedRuns)
{
    const char *kNotNewer = "Local version bigger than or equal as update version, not need update!\n";
    const char *kIncompatible = "Board type is not compatible.\n";
    const DecisionCase cases[] = {
        {"older", 0, "I$u$R1201$1", "board-x", -2, kNotNewer},
        {"equal", 0, "I$u$R1203$1", "board-x", -2, kNotNewer},
        {"other type", 0, "I$u$R1305$1", "board-x", -2, kNotNewer},
        {"incompatible", 0, "I$u$R1205$1", "board-a$board-b", -3, kIncompatible},
        {"forced, older", 1, "I$u$R1201$1", "board-x", 0, ""},
        {"forced, incompatible", 1, "I$u$R1205$1", "board-a", -3, kIncompatible},
        {"force value other than 1", 2, "I$u$R1201$1", "board-x", -2, kNotNewer},
        {"'T' image on any installed version", 0, "I$u$R1201T$1", "board-x", 0, ""},
        {"empty list, named board", 0, "I$u$R1205$1", "", -3, kIncompatible},
        {"case-sensitive", 0, "I$u$R1205$1", "BOARD-X", -3, kIncompatible},
    };
    for (const DecisionCase &c : cases) {
        Outcome o = Run(c.force, c.head, c.list);
        EXPECT_EQ(o.rc, c.rc) << c.what;
        const std::string echo = c.echo;
        if (echo.empty())
            EXPECT_EQ(o.stdoutText, "") << c.what;
        else
            EXPECT_EQ(o.stdoutText.substr(o.stdoutText.size() - std::min(o.stdoutText.size(), echo.size())), echo) << c.what;
        EXPECT_EQ(o.crc, 1u) << c.what;  // stored before any refusal
        EXPECT_STREQ(szImagePubVersion, std::string(c.head).substr(4, std::string(c.head).find('$', 4) - 4).c_str()) << c.what;
        bool bCompared = o.log.find("update|BoardType:") != std::string::npos;
        EXPECT_EQ(bCompared, c.force != 1 && c.rc != -3) << c.what;
    }
}

TEST_F(Decision, SixtyFourEntriesAreExamined)
{
    std::string list;
    for (int i = 1; i <= 63; ++i) list += "other" + std::to_string(i) + "$";
    EXPECT_EQ(Run(0, "I$u$R1205$1", list + "board-x").rc, 0);
    Outcome o = Run(0, "I$u$R1205$1", list + "other64$board-x");
    EXPECT_EQ(o.rc, -3);
    // The 64th '$' was reached and cut; the 65th entry was left as it was.
    EXPECT_NE(o.list.find(std::string("other64\0board-x", 15)), std::string::npos);
    EXPECT_EQ(o.list.find('$'), std::string::npos);
}

TEST_F(Decision, InstalledVersionsAndBoardType)
{
    g_device.bVersionFile = false;
    strcpy(szLocalInnerVersion, "before");
    Outcome o = Run(0, "I$u$R1205$7", "board-x");
    EXPECT_EQ(o.rc, -2);
    EXPECT_EQ(o.crc, kUntouched);
    EXPECT_STREQ(szLocalInnerVersion, "before");
    EXPECT_EQ(o.head, "I$u$R1205$7");  // nothing split
    EXPECT_NE(o.log.find("update|get Currentversion failed!"), std::string::npos);
    // Forced, a missing version file (a program partition cut off in its
    // write) no longer stops the run; the board must still be listed.
    const char *kNoVersion = "no installed version can be read; forced, the package is judged by the board alone\n";
    o = Run(1, "I$u$R1205$7", "board-x");
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.crc, 7u);
    EXPECT_STREQ(szLocalInnerVersion, "");
    EXPECT_EQ(o.stdoutText, "");
    EXPECT_EQ(o.stderrText, kNoVersion);
    o = Run(1, "I$u$R1205$7", "board-a");
    EXPECT_EQ(o.rc, -3);
    EXPECT_EQ(o.stdoutText, "Board type is not compatible.\n");
    EXPECT_EQ(o.stderrText.rfind(kNoVersion, 0), 0u) << o.stderrText;

    // No PUB line: the empty installed version is invalid ...
    g_device = FakeDevice{};
    g_device.pub.reset();
    g_device.inn.reset();
    o = Run(0, "I$u$R1205$7", "board-x");
    EXPECT_EQ(o.rc, -2);
    EXPECT_STREQ(szLocalInnerVersion, "");
    EXPECT_NE(o.stdoutText.find("Invalid board version \n"), std::string::npos) << o.stdoutText;
    // ... unless forced or the package's version ends in 'T'.
    EXPECT_EQ(Run(1, "I$u$R1205$7", "board-x").rc, 0);
    EXPECT_EQ(Run(0, "I$u$R1205T$7", "board-x").rc, 0);

    // An unreadable board type is compared as "Unknown".
    g_device = FakeDevice{};
    g_device.bBoardReadable = false;
    EXPECT_EQ(Run(0, "I$u$R1205$7", "board-x$Unknown").rc, 0);
    // A board type longer than 19 characters matches its first 19.
    g_device = FakeDevice{};
    g_device.board = "board-0123456789abcdefgh";
    EXPECT_EQ(Run(0, "I$u$R1205$7", "board-0123456789abc").rc, 0);
    EXPECT_EQ(Run(0, "I$u$R1205$7", "board-0123456789abX").rc, -3);
    // An empty list matches only an empty board type.
    g_device.board = "";
    EXPECT_EQ(Run(0, "I$u$R1205$7", "").rc, 0);
}

struct CrcCase {
    const char *head;
    uint32_t crc;
};

TEST_F(Decision, CrcSumForms)
{
    const CrcCase cases[] = {
        {"I$u$R1205$4294967295", 4294967295u},
        {"I$u$R1205$-1", 4294967295u},
        {"I$u$R1205$-4294967295", 1u},
        {"I$u$R1205$  +12abc", 12u},
        {"I$u$R1205$abc", 0u},
        {"I$u$R1205$", 0u},
        {"I$u$R1205$99$extra$more", 99u},
        {"I$u$R1205$4294967296", 0u},
        // 16 characters count: 1234567890123456 of 12345678901234567
        {"I$u$R1205$12345678901234567", static_cast<uint32_t>(1234567890123456ull)},
        {"I$u$R1205", kUntouched},
        {"I", kUntouched},
    };
    for (const CrcCase &c : cases) {
        Outcome o = Run(1, c.head, "board-x");
        EXPECT_EQ(o.rc, 0) << c.head;
        EXPECT_EQ(o.crc, c.crc) << c.head;
        EXPECT_EQ(o.head, std::string(c.head).substr(0, 1)) << c.head;
    }
    EXPECT_EQ(UPDATE_ParseCrcSum("99999999999999999999"), 0xFFFFFFFFu);   // saturates like strtoll
    EXPECT_EQ(UPDATE_ParseCrcSum("-99999999999999999999"), 0u);
}

TEST_F(Decision, FullBuffersWithoutTerminator)
{
    // 256 head bytes without NUL or '$', 1792 list bytes without NUL.
    std::string head(PKG_VERSION_HEAD_LEN, 'R');
    std::string list(PKG_COMPATLIST_LEN, 'b');
    list.replace(0, 8, "board-x$");
    Outcome o = Run(1, head, list);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.head, std::string(128, 'R'));  // kept to the InnerVersion's 128 characters
    EXPECT_EQ(o.crc, kUntouched);
    EXPECT_STREQ(szImagePubVersion, "");

    // A field 2 longer than 128 characters is cut to 128.
    std::string longPub = "I$u$" + std::string(200, '7');
    o = Run(1, longPub, list);
    EXPECT_EQ(strlen(szImagePubVersion), 128u);

    // The last entry runs to the end of the 1792 bytes; no read behind it.
    std::string tail(PKG_COMPATLIST_LEN, 'z');
    tail.replace(0, 4, "a$b$");
    EXPECT_EQ(Run(0, "I$u$R1205$1", tail).rc, -3);
}

TEST_F(Decision, AnUpdateRunKeepsItsVersionsInItsOwnRecord)
{
    strcpy(szLocalInnerVersion, "before");
    strcpy(szImagePubVersion, "before");
    char szHead[PKG_VERSION_HEAD_LEN] = "IMG-INNER$unused$R1205$42";
    char szList[PKG_COMPATLIST_LEN] = "board-x";
    DecidedVersions stDecided{};
    pkgtest::LogCapture log(dir_);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_DecideUpdateWith(&kFake, 0, szHead, szList, &stDecided), UpdateError::None);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(stDecided.szLocalInner, "LOCAL-INNER");
    EXPECT_STREQ(stDecided.szImagePub, "R1205");
    EXPECT_EQ(stDecided.ulCrcNum, 42u);
    EXPECT_STREQ(szHead, "IMG-INNER");
    // The process-wide texts belong to the no-argument interface alone.
    EXPECT_STREQ(szLocalInnerVersion, "before");
    EXPECT_STREQ(szImagePubVersion, "before");
}

// A package whose own update was begun and not finished: the installed
// version is neither compared nor needed, the board still is.
TEST_F(Decision, CompletionSkipsTheVersionNotTheBoard)
{
    struct Case {
        const char *what;
        bool bVersionFile;
        const char *pub;
        const char *list;
        UpdateError eWant;
    } const cases[] = {
        {"installed version the same", true, "R1205", "board-x", UpdateError::None},
        {"installed version newer", true, "R1299", "board-x", UpdateError::None},
        {"no version file", false, "R1205", "board-x", UpdateError::None},
        {"another board", true, "R1201", "board-a", UpdateError::Incompatible},
    };
    for (const Case &c : cases) {
        g_device = FakeDevice{};
        g_device.bVersionFile = c.bVersionFile;
        g_device.pub = std::string(c.pub);
        char szHead[PKG_VERSION_HEAD_LEN] = "IMG-INNER$unused$R1205$42";
        char szList[PKG_COMPATLIST_LEN] = {};
        snprintf(szList, sizeof szList, "%s", c.list);
        DecidedVersions stDecided{};
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_DecideCompletionWith(&kFake, szHead, szList, &stDecided), c.eWant) << c.what;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(stDecided.ulCrcNum, 42u) << c.what;
        EXPECT_STREQ(stDecided.szLocalInner, c.bVersionFile ? "LOCAL-INNER" : "") << c.what;
        // No comparison line, no forced-run notice: standard output keeps its lines.
        if (c.eWant == UpdateError::None) {
            EXPECT_EQ(out, "") << c.what;
        }
    }
}

}  // namespace
