// The language configuration: the list parser, the support mask, the code
// table, the capability file as Mini-XML reads it, and the configuration
// file byte for byte; in the sandbox the whole step through a loadtools
// stand-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "custom/language.h"
#include "pkg_test_util.h"
#include "sandboxed.h"

namespace {

// Each case starts with four words of 9, so a 9 in the expected values means that the parser left
// that word alone.
TEST(Language, ListParser)
{
    struct Case {
        const char *text;
        // The number of words the parser may fill; list entries beyond it are dropped.
        int count;
        uint32_t want[4];
    };
    // Empty fields are skipped and do not count as 0: ",,5,,,6," fills the first two words with 5
    // and 6. Numbers are decimal, a value too large for 32 bits and -1 both become 0xffffffff, and
    // "12x" is read as far as its digits go.
    const Case cases[] = {
        {"3,0,0,0", 4, {3, 0, 0, 0}},
        {"1,2,3,4,5,6", 4, {1, 2, 3, 4}},
        {"7", 4, {7, 9, 9, 9}},  // words beyond the fields keep their values
        {",,5,,,6,", 4, {5, 6, 9, 9}},
        {"", 4, {9, 9, 9, 9}},
        {"4294967295,4294967296,-1, 12x", 4, {0xffffffffu, 0xffffffffu, 0xffffffffu, 12}},
        {"1,2,3", 2, {1, 2, 9, 9}},
    };
    for (const Case &c : cases) {
        uint32_t words[4] = {9, 9, 9, 9};
        UPDATE_ParseLanguageList(c.text, c.count, words);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(words[i], c.want[i]) << c.text << " word " << i;
    }
    uint32_t words[4] = {9, 9, 9, 9};
    UPDATE_ParseLanguageList(nullptr, 4, words);
    EXPECT_EQ(words[0], 9u);
    // Nothing can be compared here; the check is that a null target is survived.
    UPDATE_ParseLanguageList("1", 4, nullptr);
}

TEST(Language, MaskAndCodes)
{
    // Language n is bit n % 32 of word n / 32. The top bit of word 3 is therefore 3 * 32 + 31 =
    // 127, the last index the mask can hold.
    const uint32_t mask[4] = {3, 2, 0, 0x80000000u};
    EXPECT_EQ(UPDATE_IsLanguageSupported(mask, 0), 1);
    EXPECT_EQ(UPDATE_IsLanguageSupported(mask, 1), 1);
    EXPECT_EQ(UPDATE_IsLanguageSupported(mask, 2), 0);
    EXPECT_EQ(UPDATE_IsLanguageSupported(mask, 33), 1);  // word 1, bit 1
    EXPECT_EQ(UPDATE_IsLanguageSupported(mask, 127), 1);
    // Would be word 4, outside the array, so it has to be turned down before the mask is read.
    EXPECT_EQ(UPDATE_IsLanguageSupported(mask, 128), 0);
    EXPECT_EQ(UPDATE_IsLanguageSupported(mask, 255), 0);
    const uint32_t empty[4] = {};
    EXPECT_EQ(UPDATE_IsMaskEmpty(empty, 4), 1);
    EXPECT_EQ(UPDATE_IsMaskEmpty(mask, 4), 0);

    EXPECT_STREQ(UPDATE_GetLanguageCode(0), "ZH");
    EXPECT_STREQ(UPDATE_GetLanguageCode(1), "EN");
    EXPECT_STREQ(UPDATE_GetLanguageCode(2), "ZH_TW");
    EXPECT_STREQ(UPDATE_GetLanguageCode(26), "BUL");
    EXPECT_STREQ(UPDATE_GetLanguageCode(35), "PT_BR");
    // The table ends at 35. An index outside it gives null, and callers have to check for that
    // before they print the code.
    EXPECT_EQ(UPDATE_GetLanguageCode(36), nullptr);
    EXPECT_EQ(UPDATE_GetLanguageCode(-1), nullptr);
}

TEST(Language, CfgInfoBytes)
{
    const uint32_t mask[4] = {3, 0, 0, 0};
    EXPECT_EQ(UPDATE_FormatCfgInfo(1, mask),
              "@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3,0,0,0\r\n$$\r\n");
    // The mask words are written in hexadecimal without 0x or leading zeros: 0x10 becomes 10. The
    // list in the capability file is read as decimal, so the two texts differ for values above 9.
    const uint32_t wide[4] = {0xffffffffu, 0x10, 0xabc, 2};
    EXPECT_EQ(UPDATE_FormatCfgInfo(34, wide),
              "@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:ES_MX\r\nSUPPORT_LANGUAGE:ffffffff,10,abc,2\r\n$$\r\n");
    const uint32_t empty[4] = {};
    // An index outside the mask drops the default line and an empty mask drops the support line;
    // the frame and the version stay.
    EXPECT_EQ(UPDATE_FormatCfgInfo(255, empty), "@@\r\nE_CONFIG_VER:1.00\r\n$$\r\n");
    EXPECT_EQ(UPDATE_FormatCfgInfo(128, mask), "@@\r\nE_CONFIG_VER:1.00\r\nSUPPORT_LANGUAGE:3,0,0,0\r\n$$\r\n");
    // A supported index without a code: no empty default line.
    const uint32_t high[4] = {0, 1u << 8, 0, 0};
    // Index 40 is word 1, bit 8, hence 100 in the second field.
    EXPECT_EQ(UPDATE_FormatCfgInfo(40, high), "@@\r\nE_CONFIG_VER:1.00\r\nSUPPORT_LANGUAGE:0,100,0,0\r\n$$\r\n");
}

struct XmlCase {
    const char *what;
    const char *xml;  // nullptr: no file
    int rc;
    // The rows that fail expect 7 here and in the mask, the value both are given before the call:
    // on failure the caller's variables stay as they were.
    uint8_t language;
    uint32_t mask0, mask1;
    const char *echo;
};

TEST(Language, CapabilityFile)
{
    // The current language is found directly under the root as well as inside another element. It
    // is cut to 8 bits, so 257 becomes 1, and a missing node counts as 255, which no mask
    // supports. The messages are compared in the order in which the checks print them.
    const XmlCase cases[] = {
        {"supported default", "<?xml version=\"1.0\"?><Cap><ACustomCfg SupportLanguage=\"3,0,0,0\"/>"
                              "<Ui><CurLanguage>1</CurLanguage></Ui></Cap>",
         0, 1, 3, 0, ""},
        {"text with blanks around it", "<Cap><ACustomCfg SupportLanguage=\"3\"/><CurLanguage>\n  0\n</CurLanguage></Cap>",
         0, 0, 3, 0, ""},
        {"default not supported", "<Cap><ACustomCfg SupportLanguage=\"3,0,0,0\"/><CurLanguage>2</CurLanguage></Cap>",
         -1, 7, 7, 7, "Default language(2) is not in support language(3/0/0/0).\n"},
        {"no current language", "<Cap><ACustomCfg SupportLanguage=\"3,0,0,0\"/></Cap>", -1, 7, 7, 7,
         "Current language node is NULL.\nDefault language(255) is not in support language(3/0/0/0).\n"},
        {"257 is index 1", "<Cap><ACustomCfg SupportLanguage=\"2\"/><CurLanguage>257</CurLanguage></Cap>", 0, 1, 2, 0,
         ""},
        {"index 33", "<Cap><ACustomCfg SupportLanguage=\"0,2\"/><CurLanguage>33</CurLanguage></Cap>", 0, 33, 0, 2, ""},
        {"no custom node", "<Cap><CurLanguage>1</CurLanguage></Cap>", -1, 7, 7, 7,
         "A custom node is NULL.\nDefault language(1) is not in support language(0/0/0/0).\n"},
        {"neither", "<Cap/>", -1, 7, 7, 7,
         "A custom node is NULL.\nCurrent language node is NULL.\nDefault and support language are inexistence.\n"},
        {"malformed", "<Cap><ACustomCfg></Cap>", -1, 7, 7, 7, "XmlNode is NULL.\n"},
        {"empty file", "", -1, 7, 7, 7, "XmlNode is NULL.\n"},
    };
    pkgtest::ScratchDir dir;
    const std::string path = dir / "devcap.xml";
    for (const XmlCase &c : cases) {
        pkgtest::WriteAll(path, c.xml);
        // Filled with 7 and not 0, so that an untouched output can be told from one set to 0.
        uint32_t mask[4] = {7, 7, 7, 7};
        uint8_t language = 7;
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_GetXmlLanguageFrom(path.c_str(), mask, &language), c.rc) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.echo) << c.what;
        EXPECT_EQ(language, c.language) << c.what;
        EXPECT_EQ(mask[0], c.mask0) << c.what;
        EXPECT_EQ(mask[1], c.mask1) << c.what;
    }
    uint32_t mask[4] = {};
    uint8_t language = 7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_GetXmlLanguageFrom((dir / "none.xml").c_str(), mask, &language), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), dir / "none.xml" + " inexistence\n");
}

// Puts a script named loadtools in front of the real one. It notes its arguments and keeps a copy
// of the file it is given, because the step removes that file before the test can look at it.
class SandboxedLanguage : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        // A fatal failure in the base class leaves just that function. Without this return the
        // removal and the writes below would run although the sandbox was not set up.
        if (HasFatalFailure()) return;
        ASSERT_EQ(system("rm -rf /run/lang-tools && mkdir -p /run/lang-tools /var/devcap"), 0);
        pkgtest::WriteAll("/run/lang-tools/loadtools", "#!/bin/sh\necho \"$*\" >>/run/lang-tools/calls\n"
                                                      "cp \"$1\" /run/lang-tools/got\n");
        // Without the execute bit the search through PATH would not settle on this script.
        chmod("/run/lang-tools/loadtools", 0755);
        // Static, so the directory is put in front once per process and a second test does not add
        // it again.
        static std::string path = std::string("/run/lang-tools:") + getenv("PATH");
        setenv("PATH", path.c_str(), 1);
    }
};

TEST_F(SandboxedLanguage, LoadedAndRemoved)
{
    pkgtest::WriteAll("/var/devcap/devcap.xml",
                      "<Cap><ACustomCfg SupportLanguage=\"3,0,0,0\"/><CurLanguage>1</CurLanguage></Cap>");
    testing::internal::CaptureStdout();
    UPDATE_LoadLanguageCfg();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Get xml language default:1, support:3,0,0,0.\n");
    // One line in the file means one call, with the path and the name CfgInfo as its arguments.
    EXPECT_EQ(pkgtest::ReadAll("/run/lang-tools/calls"), "/tmp/cfginfo.txt CfgInfo\n");
    EXPECT_EQ(pkgtest::ReadAll("/run/lang-tools/got"),
              "@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3,0,0,0\r\n$$\r\n");
    // The temporary file must be gone once loadtools has returned.
    EXPECT_NE(access("/tmp/cfginfo.txt", F_OK), 0);
}

TEST_F(SandboxedLanguage, UnsupportedDefaultLoadsNothing)
{
    pkgtest::WriteAll("/var/devcap/devcap.xml",
                      "<Cap><ACustomCfg SupportLanguage=\"3,0,0,0\"/><CurLanguage>2</CurLanguage></Cap>");
    testing::internal::CaptureStdout();
    UPDATE_LoadLanguageCfg();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Default language(2) is not in support language(3/0/0/0).\n");
    // The script creates this file on its first call, and SetUp removes the directory before each
    // test, so its absence shows that loadtools was not started here.
    EXPECT_NE(access("/run/lang-tools/calls", F_OK), 0);
    EXPECT_NE(access("/tmp/cfginfo.txt", F_OK), 0);
}

}  // namespace
