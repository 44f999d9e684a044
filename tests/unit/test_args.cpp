// Command-line parsing, address syntax and the encoding back into words.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/args.h"
#include "flash/board_tables.h"
#include "runtime/request_words.h"
#include "board.h"
#include "update_kinds.h"

namespace {

// Checks how command words become an UpdateRequest and how a request is turned back into words for
// the relaunch. Parse selects a board, puts the program name in front and returns the result, the
// request and the collected unknown words; the encoding tests pass these on to UPDATE_EncodePara
// and split its text again, or fill a request by hand. The selected board is shared state that
// outlives a test, so a test that depends on it selects its own. Address checks, usage text, shell
// completion and slip suggestions are tested alongside.
struct Parsed {
    int ret;
    UpdateRequest req;
    std::string unknown;
};

Parsed Parse(std::vector<const char *> words, int32_t board = 8)
{
    // Selected before parsing, because the board's support mask decides which kinds survive in
    // UpdateType.
    UPDATE_SelectBoardId(board, &pstBoardProfile);
    // The program name counts towards the word limits, so two words in a test make a count of 3.
    words.insert(words.begin(), "update");
    Parsed p{};
    // Starts out empty, so a parse that fails before collecting anything yields an empty text.
    char szUnknown[UPDATE_TEXT_LEN] = {};
    p.ret = UPDATE_ParseArgs(static_cast<int>(words.size()), words.data(), &p.req, szUnknown);
    p.unknown = szUnknown;
    return p;
}

// The words leave out the program name; type and info are the expected UpdateType and InfoType.
struct TypeCase {
    std::vector<const char *> words;
    int ret;
    unsigned type;
    unsigned info;
};

TEST(ParseArgs, KindsMarksAndInfo)
{
    // On board 8 \"all\" stands for 0x0a3. The first stage adds 0x040, giving 0x0e3, unless -loop
    // or -v is present. Rows without an info option expect INFO_HELP, so that value alone does not
    // mean that help was asked for.
    const TypeCase cases[] = {
        {{"-v"}, 0, 0, INFO_VERSION},
        {{"all", "-v"}, 0, 0, INFO_VERSION},           // -v clears the kinds gathered so far
        {{"-v", "all"}, 0, 0x0a3, INFO_VERSION},       // kinds after -v stay, without first stage
        {{"-i"}, 0, 0, INFO_INNER_VERSION},
        {{"-innerversion"}, 0, 0, INFO_INNER_VERSION},
        {{"-h"}, 0, 0, INFO_HELP},
        {{"-tftp", "10.0.0.1", "all"}, 0, 0x0e3, INFO_HELP},
        {{"-tftp", "10.0.0.1", "all", "-loop"}, 0, 0x0a3, INFO_HELP},
        {{"-tftp", "1.2.3.4", "slaveuboot"}, 0, 0x040, INFO_HELP},  // board 8 lacks 0x100
        {{"-tftp", "1.2.3.4", "u-boot.bin", "config.img"}, 0, 0x04c, INFO_HELP},
        {{"-tftp", "1.2.3.4", "tvconfig"}, 0, 0x040, INFO_HELP},
        {{"-tftp", "1.2.3.4"}, -1, 0, INFO_HELP},      // count 3 fails before parsing
    };
    for (const TypeCase &c : cases) {
        Parsed p = Parse(c.words);
        std::string line;
        for (const char *w : c.words) line += std::string(w) + " ";
        EXPECT_EQ(p.ret, c.ret) << line;
        EXPECT_EQ(p.req.UpdateType, c.type) << line;
        EXPECT_EQ(p.req.InfoType, c.info) << line;
    }
}

TEST(ParseArgs, SupportMaskFiltersFileWords)
{
    // With -loop the first-stage bit 0x040 stays out, so the result is the file word's own bit
    // under the board's mask. Board 3 keeps the 0x100 that board 8 drops in the table above.
    EXPECT_EQ(Parse({"-tftp", "1.2.3.4", "slaveuboot", "-loop"}, 3).req.UpdateType, 0x100);
    EXPECT_EQ(Parse({"-tftp", "1.2.3.4", "tvconfig", "-loop"}, 6).req.UpdateType, 0x800);
    EXPECT_EQ(Parse({"-tftp", "1.2.3.4", "all", "-loop"}, 1).req.UpdateType, 0x003);  // 0x1f & 0xa3
    // The activex bit 0x020 lies outside board 1's 0x1f, so nothing is left to update; a later
    // stage sees a type of 0, not a parse error.
    EXPECT_EQ(Parse({"-tftp", "1.2.3.4", "activex", "-loop"}, 1).req.UpdateType, 0x000);
}

TEST(ParseArgs, LaterWordsOverrideEarlier)
{
    // The reboot flag depends on word order: here words behind -wait set it back to 1, while the
    // same words with -wait at the end leave it at 0.
    Parsed p = Parse({"-wait", "-local", "/mnt/usb", "all"});
    EXPECT_EQ(p.req.RebootFlag, 1);
    EXPECT_EQ(p.req.TransType, TRANS_LOCAL);
    EXPECT_EQ(p.req.PathFlag, 1);
    EXPECT_STREQ(p.req.Path, "/mnt/usb");
    EXPECT_EQ(Parse({"-local", "/mnt/usb", "all", "-wait"}).req.RebootFlag, 0);
    // A second protocol replaces the first instead of being refused.
    EXPECT_EQ(Parse({"-tftp", "1.1.1.1", "-ftp", "2.2.2.2", "all"}).req.TransType, TRANS_FTP);
}

TEST(ParseArgs, DefaultsAndValues)
{
    // Short and long option forms are mixed on purpose. Case matters: -P takes the path, whereas
    // -p takes the password.
    Parsed p = Parse({"-ftp", "1.2.3.4", "all", "-u", "bob", "-password", "s3cret", "-f", "-c", "-d", "-P", "dir"});
    EXPECT_EQ(p.ret, 0);
    EXPECT_STREQ(p.req.Remote, "1.2.3.4");
    EXPECT_STREQ(p.req.User, "bob");
    EXPECT_STREQ(p.req.Password, "s3cret");
    EXPECT_EQ(p.req.ForceFlag, 1);
    EXPECT_EQ(p.req.CheckFlag, 1);
    EXPECT_EQ(p.req.DebugFlag, 1);
    EXPECT_EQ(p.req.PathFlag, 1);
    EXPECT_STREQ(p.req.Path, "dir");

    // Without options the login falls back to the built-in defaults and the reboot flag is 1.
    Parsed d = Parse({"-tftp", "1.2.3.4", "all"});
    EXPECT_STREQ(d.req.User, UPDATE_FTP_USER);
    EXPECT_STREQ(d.req.Password, UPDATE_FTP_PASSWORD);
    EXPECT_EQ(d.req.RebootFlag, 1);

    Parsed url = Parse({"-orvane", "https://127.0.0.1/x/Program.bin", "all"});
    EXPECT_EQ(url.req.TransType, TRANS_CLOUD);
    EXPECT_STREQ(url.req.Url, "https://127.0.0.1/x/Program.bin");
}

TEST(ParseArgs, ValuesAreCutAtTheirFieldLimits)
{
    // Each text is longer than the field it goes to, so the expected lengths are the field limits:
    // 100 is cut to 31, 2000 to 511, and 400 to 31 as a password but to 255 as a URL.
    std::string longRemote(100, '1');
    std::string longPath(2000, 'p');
    std::string longUrl(400, 'u');
    Parsed p = Parse({"-tftp", longRemote.c_str(), "all", "-path", longPath.c_str(), "-p", longUrl.c_str()});
    EXPECT_EQ(strlen(p.req.Remote), 31u);
    EXPECT_EQ(strlen(p.req.Path), 511u);
    EXPECT_EQ(strlen(p.req.Password), 31u);
    Parsed u = Parse({"-orvane", longUrl.c_str(), "all"});
    EXPECT_EQ(strlen(u.req.Url), 255u);
}

TEST(ParseArgs, ValueOptionAsLastWordKeepsTheField)
{
    // A value option with nothing behind it is no error: the field keeps what it had, here the
    // default password.
    Parsed p = Parse({"-tftp", "1.2.3.4", "all", "-p"});
    EXPECT_EQ(p.ret, 0);
    EXPECT_STREQ(p.req.Password, UPDATE_FTP_PASSWORD);
    // The path given with -local survives the trailing -path.
    Parsed q = Parse({"-local", "/mnt", "all", "-path"});
    EXPECT_STREQ(q.req.Path, "/mnt");
    EXPECT_EQ(q.req.PathFlag, 1);
}

TEST(ParseArgs, FixAndCounts)
{
    // -fix has a count rule of its own: with the program name it needs exactly 3 words, a count at
    // which -tftp fails. The 2 and 4 word forms below are refused.
    Parsed fix = Parse({"-fix", "1"});
    EXPECT_EQ(fix.ret, 0);
    EXPECT_EQ(fix.req.FixFlag, 1);
    EXPECT_EQ(fix.req.FixValue, 1);
    EXPECT_EQ(Parse({"-fix"}).ret, -1);
    EXPECT_EQ(Parse({"-fix", "0", "x"}).ret, -1);
    EXPECT_EQ(Parse({"-local"}).ret, -1);
    EXPECT_EQ(Parse({"-web"}).ret, -1);
    EXPECT_EQ(Parse({"-orvane", "u"}).ret, -1);
    std::vector<const char *> many = {"-tftp", "1.2.3.4", "all", "-f", "-f", "-f", "-f", "-f", "-f"};
    EXPECT_EQ(Parse(many).ret, 0);  // 10 words in all
    // This makes 11 words with the program name, one more than the parser accepts.
    many.push_back("-f");
    EXPECT_EQ(Parse(many).ret, -1);
    EXPECT_TRUE(Parse(many).unknown.empty());  // a failed count check lists nothing
}

TEST(ParseArgs, UnrecognisedWordsAreCollected)
{
    Parsed p = Parse({"-web", "10.0.0.1"});
    EXPECT_EQ(p.ret, -1);
    // Every collected word is followed by a blank, the last one too; UPDATE_EncodePara and
    // UPDATE_DescribeUnknownWords are given text of this form.
    EXPECT_EQ(p.unknown, "-web 10.0.0.1 ");

    // The collected text never exceeds 511 characters and holds whole words only.
    std::string word(100, 'x');
    std::vector<const char *> words = {"-local", "/mnt"};
    for (int i = 0; i < 10; ++i) words.push_back(word.c_str());
    Parsed q = Parse(words);
    EXPECT_EQ(q.ret, -1);
    // Each word takes 101 characters with its blank. Five make 505; a sixth would make 606, so it
    // is left out whole instead of being cut.
    EXPECT_EQ(q.unknown.size(), 5 * 101u);
}

struct IpCase {
    const char *ip;
    int ret;
};

TEST(CheckIp, Syntax)
{
    // Only the form is checked: four groups of one to three digits. 999 and leading zeros
    // therefore pass, while an empty group, a fourth digit, a trailing dot or a fifth group fails.
    const IpCase cases[] = {
        {"192.168.1.1", 0}, {"999.1.1.1", 0}, {"01.02.03.04", 0}, {"192.168.1", -1}, {"192..1.1", -1},
        {"1234.1.1.1", -1}, {"192.168.1.1a", -1}, {"1.2.3.4.", -1}, {"1.2.3.4.5", -1}, {"", -1},
        {".1.2.3", -1},     {"1.2.3.1234", -1},
    };
    for (const IpCase &c : cases) EXPECT_EQ(UPDATE_CheckIp(c.ip), c.ret) << c.ip;
}

TEST(CheckIp, MessagesNameTheFailingRule)
{
    // A missing group ends in (i), an empty or overlong one in (j). The trailing letter prints
    // nothing although the address is refused, so silence does not mean success.
    struct { const char *ip; const char *out; } cases[] = {
        {"192.168.1", "ip address  error(i)\n"},
        {"192..1.1", "ip address  error(j)\n"},
        {"1234.1.1.1", "ip address  error(j)\n"},
        {"192.168.1.1a", ""},
    };
    for (const auto &c : cases) {
        // Captured anew for each address, so the output of one case cannot satisfy the next.
        testing::internal::CaptureStdout();
        UPDATE_CheckIp(c.ip);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.ip;
    }
}

TEST(CheckRemote, ByTransType)
{
    // Zeroed, so Remote is empty: the first three transfer types must pass without any address.
    UpdateRequest req{};
    req.TransType = TRANS_LOCAL;
    EXPECT_EQ(UPDATE_CheckRemote(&req), 0);
    req.TransType = 2;
    EXPECT_EQ(UPDATE_CheckRemote(&req), 0);
    req.TransType = TRANS_CLOUD;
    EXPECT_EQ(UPDATE_CheckRemote(&req), 0);

    // TFTP needs an address; an empty one brings up the usage text instead of an address message.
    req.TransType = TRANS_TFTP;
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CheckRemote(&req), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Usage: update PROTOCOL"), std::string::npos);

    // A malformed address prints two lines: the rule that failed, from the address check, then the
    // address itself.
    strcpy(req.Remote, "1.2.3");
    req.TransType = 4;
    testing::internal::CaptureStdout();
    EXPECT_NE(UPDATE_CheckRemote(&req), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ip address  error(i)\ninvalid remote address: 1.2.3\n");
}

TEST(Encode, TypeWords)
{
    // A type that is neither a single kind with its own word nor the full 0x0a3 becomes \"all \"
    // when noDefault is 0 and nothing when it is 1. 0x003 shows both outcomes; 0x0a3 is \"all \"
    // even with noDefault set.
    struct { unsigned type; int noDefault; const char *out; } cases[] = {
        {0x001, 0, "uImage "}, {0x002, 1, "program "}, {0x004, 0, "uboot "}, {0x008, 0, "config "},
        {0x020, 0, "activex "}, {0x100, 0, "slaveuboot "}, {0x200, 0, "slavekernel "},
        {0x400, 0, "slaveprogram "}, {0x0a3, 1, "all "}, {0x003, 0, "all "}, {0x003, 1, ""},
        {0x010, 0, "all "}, {0x080, 1, ""}, {0x800, 0, "all "}, {0, 1, ""},
    };
    for (const auto &c : cases) {
        char text[UPDATE_TEXT_LEN] = {};
        UPDATE_AppendTypeWord(c.type, c.noDefault, text);
        EXPECT_STREQ(text, c.out) << std::hex << c.type;
    }
}

TEST(Encode, FlagWordsAndPara)
{
    char text[UPDATE_TEXT_LEN] = "program ";
    UPDATE_AppendFlagWords(0, 0, text);
    // The two blanks are expected: the type word ends in one and the flag words begin with one.
    EXPECT_STREQ(text, "program  -w");
    char forced[UPDATE_TEXT_LEN] = "all ";
    UPDATE_AppendFlagWords(1, 1, forced);
    EXPECT_STREQ(forced, "all  -f -r");

    UPDATE_SelectBoardId(8, &pstBoardProfile);
    UpdateRequest req{};
    // This is 0x0a3 with the first-stage bit 0x040 added, and it must still be written as plain
    // \"all\".
    req.UpdateType = 0x0e3;
    req.ForceFlag = 1;
    req.RebootFlag = 0;
    char para[UPDATE_TEXT_LEN] = {};
    UPDATE_EncodePara(&req, "-web x ", para);
    EXPECT_STREQ(para, "all -f -w -web x ");

}

TEST(Encode, UnknownWordsReachTheRelaunchWordForWord)
{
    // Empty words, blanks, quotes and backslashes would all be lost or split differently if the
    // words were merely joined with blanks.
    const std::vector<std::vector<const char *>> cases = {
        {"-web", "x"},
        {"-web", "", "x"},
        {"-web", "my site", "x"},
        {"-web", "it's", "a\\b", "'"},
        {"-web", "  ", "x"},
    };
    for (const auto &unknown : cases) {
        std::vector<const char *> words = {"all"};
        words.insert(words.end(), unknown.begin(), unknown.end());
        Parsed p = Parse(words);
        char para[UPDATE_TEXT_LEN] = {};
        // The unknown words arrive as one text, so the parser must already have marked where each
        // begins and ends; the encoder could not recover that.
        UPDATE_EncodePara(&p.req, p.unknown.c_str(), para);
        std::vector<std::string> got;
        ASSERT_TRUE(UPDATE_SplitRelaunchWords(para, &got)) << para;
        // Parse leaves the reboot flag at 1 and the force flag at 0, and neither puts a word into
        // the text, so the unknown words follow \"all\" directly.
        std::vector<std::string> want = {"all"};
        want.insert(want.end(), unknown.begin(), unknown.end());
        EXPECT_EQ(got, want) << para;
    }
    std::vector<std::string> words;
    // An unclosed quote is refused, not taken as the end of the last word.
    EXPECT_FALSE(UPDATE_SplitRelaunchWords("all 'open", &words));
}

TEST(Encode, ParaStaysWithin511WholeWords)
{
    UpdateRequest req{};
    req.UpdateType = 0x0a3;
    req.RebootFlag = 1;
    req.ForceFlag = 1;
    std::string unknown;
    for (int i = 0; i < 5; ++i) unknown += std::string(100, static_cast<char>('a' + i)) + " ";  // 505 characters
    char para[UPDATE_TEXT_LEN] = {};
    UPDATE_EncodePara(&req, unknown.c_str(), para);
    std::string out = para;
    EXPECT_LE(out.size(), 511u);
    EXPECT_EQ(out, "all -f " + unknown.substr(0, 4 * 101));  // the fifth word would pass 511
}

TEST(Usage, SlaveLinesOnlyWhereTheBoardHasThem)
{
    // Selects the board before each capture, because the usage text depends on the current
    // profile.
    auto usage = [](int32_t board) {
        UPDATE_SelectBoardId(board, &pstBoardProfile);
        testing::internal::CaptureStdout();
        UPDATE_Usage();
        return testing::internal::GetCapturedStdout();
    };
    const std::string head =
        "Update v2.01\nupdate software of device.\n\n"
        "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n\n"
        "Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n\n"
        "PROTOCOL:\n"
        "        -tftp           load remote file with tftp protocol\n"
        "        -ftp            load remote file with  ftp protocol\n"
        "        -local          load file from local path\n"
        "        -orvane        load file from cloud\n"
        "FILE:\n"
        "        all             update uImage, program and webctrl of device\n"
        "        uImage          update uImage  of device\n"
        "        program         update program of device\n"
        "        config          update config of device\n"
        "        u-boot          update u-boot  of device\n"
        "        activex         update activex and logo of device\n";
    const std::string slaves = "        slaveuboot      update slave uboot of device\n"
                               "        slavekernel     update slave kernel of device\n"
                               "        slaveprogram    update slave program of device\n";
    const std::string tail = "OPTION:\n"
                             "        -username ftp username to be used\n"
                             "        -password ftp password to be used\n"
                             "        -reboot   reboot  device after update\n"
                             "        -wait     not reboot device after update\n"
                             "        -force    force update and ignore version\n"
                             "        -path     path of files in tftp or ftp server\n"
                             "        -help     print help\n";
    // The whole text is compared, so a change of wording, spacing or line order in the usage must
    // be repeated in the strings above.
    EXPECT_EQ(usage(8), head + tail);
    EXPECT_EQ(usage(3), head + slaves + tail);
    EXPECT_EQ(usage(7), head + slaves + tail);
    EXPECT_EQ(usage(5), head + tail) << "0x107f has no slave bits";
}

}  // namespace

// The shell completion keeps its own copy of the FILE words: it must offer
// the first word of every kind that has one, and nothing else.
TEST(Completion, OffersTheFileWordOfEveryKind)
{
    std::ifstream in(UPDATE_SOURCE_DIR "/doc/update.bash-completion");
    ASSERT_TRUE(in) << "doc/update.bash-completion";
    const std::string prefix = "  local files=\"";
    std::string line;
    // Stops at the first line with the prefix. At the end of the file the text left in line lacks
    // it, so the assertion below reports the missing line.
    while (std::getline(in, line) && line.compare(0, prefix.size(), prefix) != 0) {
    }
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << "no files= line";
    // Takes what lies between the opening quote, which ends the prefix, and the last quote on the
    // line.
    std::istringstream words(line.substr(prefix.size(), line.rfind('"') - prefix.size()));
    // Sets make the order of the words, and a word listed twice, irrelevant to the comparison.
    std::set<std::string> offered{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    // The word for all kinds is put in by hand, as the loop gathers only the first word of each
    // row.
    std::set<std::string> expected{std::string(kAllFileWord)};
    for (const UpdateKind &k : kUpdateKinds)
        if (!k.fileWords[0].empty()) expected.insert(std::string(k.fileWords[0]));
    EXPECT_EQ(offered, expected);
}

// Whatever the encoder writes for a kind, the parser of the second stage must
// read back as that same kind: every relaunch word is a FILE word of its row.
TEST(Encode, TypeWordsParseBackToTheirKind)
{
    UPDATE_SelectBoardId(8, &pstBoardProfile);
    // Parse selects board 8 again on each round, its default, so this mask stays the right one
    // throughout the loop.
    const uint32_t mask = pstBoardProfile->supportMask;
    for (const UpdateKind &k : kUpdateKinds) {
        char text[UPDATE_TEXT_LEN] = {};
        // noDefault is 1 so that a kind without a word gives an empty text; with 0 it would give
        // \"all \", which reads back as several kinds.
        UPDATE_AppendTypeWord(k.ulBit, 1, text);
        if (k.typeWord.empty()) {
            EXPECT_STREQ(text, "") << k.pszKindName;
            continue;
        }
        std::string word(text, strlen(text) - 1);  // without the blank
        // -loop keeps the first-stage bit out, which would otherwise be added to the kind's own
        // bit.
        Parsed p = Parse({"-tftp", "1.2.3.4", word.c_str(), "-loop"});
        EXPECT_EQ(p.ret, 0) << word;
        // Kinds the board lacks must come back as 0: slaveuboot is recognised, but its 0x100 is
        // masked out on board 8.
        EXPECT_EQ(p.req.UpdateType, k.ulBit & mask) << word;
    }
}

// A slip of one character in a short word, two in a longer one; words of
// the packaged tool and values are not taken for slips.
TEST(UnknownWords, LikelyWordWithinASlip)
{
    // An empty second text means that no suggestion is expected. \"al\" lacks one letter of
    // \"all\", and \"uimage\" differs from \"uImage\" in case alone, which counts as a slip too.
    const std::pair<const char *, const char *> cases[] = {
        {"al", "all"},        {"uimage", "uImage"}, {"progam", "program"}, {"-tftpp", "-tftp"},
        {"-foce", "-force"},  {"slavekernl", "slavekernel"},
        {"-web", ""},         {"10.0.0.1", ""},     {"2", ""},             {"-zzzz", ""},
        {"all", ""},  // a known word is no slip
    };
    for (const auto &[word, likely] : cases) EXPECT_EQ(UPDATE_LikelyWord(word), likely) << word;
}

TEST(UnknownWords, LineNamesEveryWordInOrder)
{
    // No unknown words give an empty line, not a sentence without words. One word takes the
    // singular and, if a likely word exists, the hint; several take the plural and are joined with
    // commas.
    EXPECT_EQ(UPDATE_DescribeUnknownWords(""), "");
    EXPECT_EQ(UPDATE_DescribeUnknownWords("al "),
              "unknown word 'al' (did you mean 'all'?); asking the package's own update tool");
    EXPECT_EQ(UPDATE_DescribeUnknownWords("-web 10.0.0.1 "),
              "unknown words '-web', '10.0.0.1'; asking the package's own update tool");
}
