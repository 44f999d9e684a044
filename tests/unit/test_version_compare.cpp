// Version strings: the parsed forms and the ordering, with the messages of
// the ver_cmp unit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pkg_test_util.h"
#include "version/ver_cmp.h"

namespace {

struct Parsed {
    int ok;
    std::string value, type;
    int c;
};

Parsed Parse(const char *v)
{
    char value[VER_VALUE_LEN], type[VER_TYPE_LEN];
    int c = 0;
    Parsed p;
    p.ok = VER_ParseVersion(v, value, type, &c);
    p.value = value;
    p.type = type;
    p.c = c;
    return p;
}

struct ParseCase {
    const char *version;
    const char *type;   // TT-CCC without the hyphen
    const char *value;  // digit VV PP LL NN without hyphens
    int c;
};

TEST(VersionParse, WorkedAndFurtherForms)
{
    const ParseCase cases[] = {
        {"R1205", "12000", "405000000", 0},
        {"R1203P01", "12000", "403010000", 0},
        {"B1203", "12000", "403000000", 0},
        {"R1303", "13000", "403000000", 0},
        {"R2020C10001", "20100", "420000001", 1},
        {"R2020C20001", "20200", "420000001", 1},
        {"R1203C20001", "12200", "403000001", 1},
        {"B0702L03", "07000", "402000300", 0},
        {"R1203P05L07C12345", "12123", "403050745", 0},
        {"R1203L07C12345", "12123", "403000745", 0},
        {"R1203P05C21004", "12210", "403050004", 1},
        {"A0911", "09000", "111000000", 0},
        {"D0100", "01000", "000000000", 0},
        {"T0100", "01000", "200000000", 0},
        {"C0100", "01000", "300000000", 0},
        {"E0100", "01000", "500000000", 0},
        {"F0100", "01000", "500000000", 0},
        {"R1203C12345X", "12123", "403000045", 1},  // behind a complete C part nothing is examined
        {"R", "", "4", 0},                          // the NUL behind the letter ends both strings
        {"R12", "12000", "4", 0},
        {"R1203P0", "12000", "4030", 0},             // the version's NUL lands in the value string
    };
    for (const ParseCase &c : cases) {
        Parsed p = Parse(c.version);
        EXPECT_EQ(p.ok, 1) << c.version;
        EXPECT_EQ(p.type, c.type) << c.version;
        EXPECT_EQ(p.value, c.value) << c.version;
        EXPECT_EQ(p.c, c.c) << c.version;
    }
}

TEST(VersionParse, InvalidForms)
{
    for (const char *v : {"", "X1203", "r1203", "R1203A", "R1203L07P05", "R1203P05X", "R1203L07X", "R1203P05L07X",
                          "1R1203"})
        EXPECT_EQ(Parse(v).ok, 0) << v;
}

TEST(VersionParse, ReadsNoFurtherThanTheTerminator)
{
    // A heap block of exactly the string: ASan reports any read behind it.
    const char *text = "R1203P05L07C1";
    char *p = static_cast<char *>(malloc(strlen(text) + 1));
    memcpy(p, text, strlen(text) + 1);
    Parsed r = Parse(p);
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.type, "121");
    free(p);
}

struct CompareCase {
    const char *image;
    const char *board;
    int result;
};

TEST(VersionCompare, WorkedExamples)
{
    const CompareCase cases[] = {
        {"R1205", "R1203", 1},
        {"R1203", "R1205", -1},
        {"R1203P01", "R1203", 1},
        {"B1203", "R1203", 0},
        {"R1303", "R1203", -1},
        {"R2020P01", "R2020", 1},
        {"R2020C10001", "R2020", -1},
        {"R2020", "R2020C10001", 0},
        {"R2020P01", "R2020C10001", 1},
        {"R2020C10002", "R2020C10001", 1},
        {"R2020C20001", "R2020C10001", -1},
        {"R1203C20001", "R1203C10001", 0},
        {"R1203", "R1201T", 1},
        {"R1203A", "R1203", 0},
    };
    for (const CompareCase &c : cases) EXPECT_EQ(VER_CompareVersion(c.image, c.board), c.result) << c.image << " vs " << c.board;
}

TEST(VersionCompare, LengthSelectionAndTypeDifferences)
{
    const CompareCase cases[] = {
        // 41600 and above compare the full strings: the C part's CCC decides.
        {"R1216C20001", "R1216C10001", -1},
        // 41599 and below use the short comparison: CCC and NN are ignored.
        {"R1215P99C20001", "R1215P99C10001", 0},
        // a board with a C indicator under an image whose C part follows an L
        // part (indicator 0): short, so the differing NN does not count
        {"R2020L00C12345", "R2020C12399", 0},
        {"R2020C12345", "R2020C12399", -1},
        // image with C indicator, board without (full comparison since 41600+)
        {"R2020C00001", "R2020", 1},
        // a type difference is -1 whichever side is greater
        {"R1103", "R1203", -1},
        {"R1303P09", "R1203", -1},
        // 'T' on either side: 1, even against an invalid or other-type version
        {"XT", "R1203", 1},
        {"R1203", "garbageT", 1},
        {"R9903T", "R1203", 1},
        // empty strings are invalid, not 'T'-terminated
        {"", "R1203", 0},
        {"R1203", "", 0},
    };
    for (const CompareCase &c : cases) EXPECT_EQ(VER_CompareVersion(c.image, c.board), c.result) << c.image << " vs " << c.board;
    EXPECT_EQ(VER_CompareVersion(nullptr, "R1203"), -1);
    EXPECT_EQ(VER_CompareVersion("R1203", nullptr), -1);
}

TEST(VersionCompare, MessagesOfTheVerCmpUnit)
{
    pkgtest::ScratchDir dir;
    struct Case {
        const char *image, *board;
        std::string message;  // logged and echoed; empty: nothing at all
    } cases[] = {
        {"R1203A", "R1203", "Invalid img version R1203A"},
        {"R1203", "", "Invalid board version "},
        {"R1203", "R1201T", ""},
        {"R1203P05C21004", "R1203",
         "Image version R1203P05C21004 (Type 12210, Value 403050004, C 1), Board version R1203 (Type 12000, Value "
         "403000000, C 0)"},
    };
    for (const Case &c : cases) {
        pkgtest::LogCapture log(dir);
        testing::internal::CaptureStdout();
        VER_CompareVersion(c.image, c.board);
        std::string out = testing::internal::GetCapturedStdout();
        auto entries = log.Entries();
        if (c.message.empty()) {
            EXPECT_TRUE(entries.empty()) << log.Joined();
            EXPECT_EQ(out, "");
        } else {
            ASSERT_EQ(entries.size(), 1u) << log.Joined();
            EXPECT_EQ(entries[0], "ver_cmp|" + c.message);
            EXPECT_EQ(out, c.message + "\n");
        }
        unlink((dir / "update.log").c_str());
    }
}

}  // namespace
