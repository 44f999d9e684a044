// Load commands of the TFTP and FTP fetch, and the HTTP resume and length
// judgements. Nothing here runs a command.
#include <gtest/gtest.h>

#include <string>

#include "fetch/fetch.h"
#include "fetch/http.h"
#include "update_types.h"

namespace {

std::string Format(unsigned trans, const char *remote, const char *user, const char *pass, const char *name,
                   bool mask, int *ret = nullptr)
{
    char buf[LOAD_CMD_LEN] = "junk";
    int r = UPDATE_FormatLoadCmd(trans, remote, user, pass, name, mask, buf, LOAD_CMD_LEN - 1);
    if (ret) *ret = r;
    return buf;
}

TEST(LoadCmd, TftpOptionsInOrder)
{
    int ret = -9;
    EXPECT_EQ(Format(TRANS_TFTP, "10.1.2.3", "u", "p", "fw/Program.bin", false, &ret),
              "mkdir -p /tmp; tftp -g -r 'fw/Program.bin' -l /tmp/Program.bin '10.1.2.3' -b 8192 "
              "2>>/var/log/update.log");
    EXPECT_EQ(ret, 0);
    // Type 4 is read like TFTP.
    EXPECT_EQ(Format(4, "10.1.2.3", "", "", "Program.bin", false),
              "mkdir -p /tmp; tftp -g -r 'Program.bin' -l /tmp/Program.bin '10.1.2.3' -b 8192 "
              "2>>/var/log/update.log");
}

TEST(LoadCmd, FtpOptionsInOrderAndPasswordMaskedOnlyWhenAsked)
{
    EXPECT_EQ(Format(TRANS_FTP, "10.1.2.3", "admin", "s3cret", "Program.bin", false),
              "mkdir -p /tmp; ftpget -u 'admin' -p 's3cret' '10.1.2.3' /tmp/Program.bin 'Program.bin' "
              "2>>/var/log/update.log");
    std::string shown = Format(TRANS_FTP, "10.1.2.3", "admin", "s3cret", "Program.bin", true);
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
    EXPECT_NE(shown.find("-p ****"), std::string::npos) << shown;
    EXPECT_NE(shown.find("-u 'admin'"), std::string::npos) << shown;
}

TEST(LoadCmd, HostileValuesStayQuotedWords)
{
    // The full word split is checked by running the command in the sandbox;
    // here: nothing escapes its quotes.
    std::string cmd = Format(TRANS_FTP, "1.2.3.4", "a'; reboot; '", "$(reboot)`x`", "p q\n;rm -rf /", false);
    EXPECT_NE(cmd.find("-u 'a'\\''; reboot; '\\'''"), std::string::npos) << cmd;
    EXPECT_NE(cmd.find("-p '$(reboot)`x`'"), std::string::npos) << cmd;
    EXPECT_NE(cmd.find("'p q\n;rm -rf /'"), std::string::npos) << cmd;
}

TEST(LoadCmd, RefusesWhatCouldChangeTheCommand)
{
    struct Case {
        unsigned trans;
        const char *remote;
        const char *name;
    } cases[] = {
        {TRANS_TFTP, "-l/etc/passwd", "Program.bin"},  // an operand read as an option
        {TRANS_FTP, "-P2121", "Program.bin"},
        {TRANS_FTP, "1.2.3.4", "-x/Program.bin"},      // ftpget's name is an operand too
    };
    for (const Case &c : cases) {
        int ret = 0;
        EXPECT_EQ(Format(c.trans, c.remote, "u", "p", c.name, false, &ret), "") << c.remote << " " << c.name;
        EXPECT_EQ(ret, -1);
    }
    // For tftp the name is the argument of -r, so a leading dash is harmless.
    int ret = -9;
    Format(TRANS_TFTP, "1.2.3.4", "", "", "-dir/Program.bin", false, &ret);
    EXPECT_EQ(ret, 0);
}

TEST(LoadCmd, TooLongIsRefusedNotCut)
{
    // Quotes grow to four characters each in the command.
    std::string name(120, '\'');
    int ret = 0;
    EXPECT_EQ(Format(TRANS_TFTP, "1.2.3.4", "", "", name.c_str(), false, &ret), "");
    EXPECT_EQ(ret, -1);

    // The longest accepted command is 511 characters.
    std::string base = Format(TRANS_TFTP, "1.2.3.4", "", "", "", false);
    std::string fits(511 - base.size(), 'n');
    std::string cmd = Format(TRANS_TFTP, "1.2.3.4", "", "", fits.c_str(), false, &ret);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(cmd.size(), 511u);
    fits += 'n';
    Format(TRANS_TFTP, "1.2.3.4", "", "", fits.c_str(), false, &ret);
    EXPECT_EQ(ret, -1);
}

TEST(LoadCmd, OtherTransfersHaveNoCommand)
{
    for (unsigned trans : {2u, 3u, 5u, 6u}) {
        int ret = 0;
        EXPECT_EQ(Format(trans, "1.2.3.4", "u", "p", "Program.bin", false, &ret), "");
        EXPECT_EQ(ret, 1);
    }
    char buf[LOAD_CMD_LEN] = {};
    EXPECT_EQ(UPDATE_GetLoadCmd(TRANS_LOCAL, "", "", "", "/mnt/Program.bin", "", buf), 0);
    EXPECT_STREQ(buf, "");
}

TEST(HttpJudgement, ResumeAfterAStallOrBrokenConnectionWithProgressAndMissingBytes)
{
    struct Case {
        int curl;
        int64_t announced;
        int64_t received;
        bool resume;
    } cases[] = {
        {28, 100000, 4096, true},   // stalled after some bytes
        {28, 100000, 0, false},     // stalled before any byte of this attempt
        {28, 4096, 4096, false},    // all announced bytes came
        {28, -1, 4096, true},       // unknown length converts to 0
        {28, 0x100000000, 0x100000000 + 4096, true},  // compared as 32-bit values
        {28, 100000, 0x100000000, false},             // 4 GiB received reads as 0
        {0, 100000, 4096, false},   // finished
        {47, 100000, 4096, false},  // too many redirects
        {56, 100000, 4096, true},   // connection reset mid-body
        {18, 100000, 4096, true},   // body ended short of its length
        {56, 100000, 0, false},     // reset before any byte of this attempt
        {18, 4096, 4096, false},
        {7, 100000, 4096, false},   // a refused connection brings no bytes to resume
    };
    for (const Case &c : cases)
        EXPECT_EQ(UPDATE_ShouldResume(c.curl, c.announced, c.received), c.resume)
            << c.curl << " " << c.announced << " " << c.received;
}

TEST(HttpJudgement, EmptyAttemptsRetriedOnlyMidDownloadOnConnectionFailuresAndBounded)
{
    struct Case {
        int curl;
        int32_t stored;
        int64_t received;
        uint32_t emptyBefore;
        bool retry;
    } cases[] = {
        {7, 4096, 0, 0, true},    // server restarting: refused
        {56, 4096, 0, 0, true},
        {52, 4096, 0, 3, true},
        {35, 4096, 0, HTTP_MAX_EMPTY_ATTEMPTS - 2, true},
        {7, 4096, 0, HTTP_MAX_EMPTY_ATTEMPTS - 1, false},  // the bound
        {7, 0, 0, 0, false},      // nothing stored yet: a dead server fails at once
        {28, 4096, 0, 0, false},  // a stall without a byte ends the download
        {47, 4096, 0, 0, false},  // too many redirects
        {22, 4096, 0, 0, false},
        {56, 4096, 10, 0, false}, // bytes came: the resume rule decides
    };
    for (const Case &c : cases)
        EXPECT_EQ(UPDATE_ShouldRetryEmpty(c.curl, c.stored, c.received, c.emptyBefore), c.retry)
            << c.curl << " " << c.stored << " " << c.emptyBefore;
}

TEST(HttpJudgement, WholePackageLengthCountsNotTheRemainder)
{
    struct Case {
        int64_t offset;
        int64_t announced;
        bool plausible;
    } cases[] = {
        {0, 10240, true},
        {0, 10239, false},
        {0, -1, false},         // no length announced
        {20000, 100, true},     // resumed: a small remainder of a whole package
        {10000, 239, false},    // resumed, whole package still too small
        {10000, 240, true},
        {50000, -1, false},     // resumed without a length: nothing to judge by
        {0, 5000000000, true},  // beyond 32 bits
        {3221225472, 100, true},  // an offset beyond 32 bits is taken whole
    };
    for (const Case &c : cases)
        EXPECT_EQ(UPDATE_IsPlausibleLength(c.offset, c.announced), c.plausible) << c.offset << " " << c.announced;
}

TEST(HttpJudgement, UnstartedDownloadTriedThreeTimesOnConnectionFailuresAndTimeOuts)
{
    struct Case {
        int curl;
        bool started;
        uint32_t attempts;
        bool retry;
    } cases[] = {
        {7, false, 1, true},   // refused: the server is not up yet
        {7, false, 2, true},
        {7, false, 3, false},  // three in all
        {56, false, 1, true},  // reset before any byte
        {52, false, 2, true},
        {28, false, 1, true},  // timed out before any byte
        {7, true, 1, false},   // a download under way follows the resume rules
        {47, false, 1, false}, // too many redirects is no connection failure
        {0, false, 1, false},
        {33, false, 1, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(UPDATE_ShouldRetryUnstarted(c.curl, c.started, c.attempts), c.retry)
            << c.curl << " " << c.started << " " << c.attempts;
}

TEST(HttpJudgement, ContentRangeForms)
{
    struct Case {
        const char *text;
        bool ok;
        int64_t first, last, total;
    } cases[] = {
        {" bytes 100-199/1000\r\n", true, 100, 199, 1000},
        {"BYTES 0-0/1", true, 0, 0, 1},
        {"bytes */104096", true, -1, -1, 104096},
        {"bytes 5-9/*", true, 5, 9, -1},
        {"bytes 10-9/100", false, 0, 0, 0},    // last before first
        {"bytes 0-100/100", false, 0, 0, 0},   // last past the total
        {"bytes 1-2", false, 0, 0, 0},
        {"items 1-2/3", false, 0, 0, 0},
        {"bytes -1-2/3", false, 0, 0, 0},
        {"bytes 1-2/3x", false, 0, 0, 0},
        {"bytes 99999999999999999999-1/2", false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        ContentRange r;
        ASSERT_EQ(UPDATE_ParseContentRange(c.text, &r), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_TRUE(r.bPresent);
        EXPECT_EQ(r.llFirst, c.first) << c.text;
        EXPECT_EQ(r.llLast, c.last) << c.text;
        EXPECT_EQ(r.llTotal, c.total) << c.text;
    }
}

TEST(HttpJudgement, RangeAnswerContinuesOnlyAtTheAskedByteOfTheSameFile)
{
    const ContentRange none;
    const ContentRange right{true, 50000, 104095, 104096};
    const ContentRange star{true, -1, -1, 104096};
    const ContentRange early{true, 49000, 104095, 104096};
    const ContentRange bigger{true, 50000, 104096, 104097};
    struct Case {
        int64_t asked;
        long status;
        const ContentRange *range;
        int64_t total;
        RangeAnswer answer;
    } cases[] = {
        {0, 200, &none, -1, RangeAnswer::kStore},     // a first answer is taken as it comes
        {0, 404, &none, -1, RangeAnswer::kStore},     // (an error page is judged by its length)
        {50000, 206, &right, 104096, RangeAnswer::kStore},
        {50000, 200, &none, 104096, RangeAnswer::kRestart},  // the whole file again
        {50000, 200, &right, 104096, RangeAnswer::kRestart},
        {50000, 206, &star, 104096, RangeAnswer::kReject},
        {50000, 206, &early, 104096, RangeAnswer::kReject},
        {50000, 206, &bigger, 104096, RangeAnswer::kReject},
        {50000, 206, &none, 104096, RangeAnswer::kReject},
        {50000, 206, &right, -1, RangeAnswer::kReject},   // no size to hold it to
        {50000, 416, &star, 104096, RangeAnswer::kReject},
        {50000, 503, &none, 104096, RangeAnswer::kReject},
    };
    for (const Case &c : cases)
        EXPECT_EQ(UPDATE_JudgeRangeAnswer(c.asked, c.status, *c.range, c.total), c.answer)
            << c.asked << " " << c.status << " " << c.range->llFirst << " " << c.total;
}

}  // namespace
