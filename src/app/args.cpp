// Parsing the command line into an UpdateRequest.
#include "app/args.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "board.h"
#include "flash/board_tables.h"
#include "runtime/request_words.h"
#include "runtime/secrets.h"
#include "runtime/shell.h"
#include "runtime/text.h"
#include "update_kinds.h"
#include "runtime/log.h"

// Turns the command line into an UpdateRequest, judges the remote address and prints the help and
// start lines. UPDATE_ParseArgs checks the word count, then looks up the words one at a time in
// the option table and the kind table, and masks FILE kinds with the selected board's support
// mask. Words it cannot place are collected for the caller, which hands the request to the
// packaged tool; the edit distance code below serves the message about them. The board profile is
// shared state and has to be selected before parsing, or no FILE word has an effect.
static constexpr const char kLogUnit[] = "update";

namespace {

enum class Opt {
    Version, InnerVersion, Debug, Help, Tftp, Ftp, Local, Orvane, Check, Reboot, Wait, Force, Path,
    FileWord, All, Loop, User, Password, Fix, Zero, One, Unknown,
};

struct OptionWord {
    std::string_view word;
    Opt opt;
};

// The words besides the FILE words of the kind table.
constexpr OptionWord kOptionWords[] = {
    {"-version", Opt::Version},   {"-ver", Opt::Version},      {"-v", Opt::Version},
    {"-i", Opt::InnerVersion},    {"-innerversion", Opt::InnerVersion},
    {"-d", Opt::Debug},           {"-debug", Opt::Debug},
    {"-help", Opt::Help},         {"-h", Opt::Help},
    {"-tftp", Opt::Tftp},         {"-ftp", Opt::Ftp},          {"-local", Opt::Local},
    {"-orvane", Opt::Orvane},
    {"-check", Opt::Check},       {"-c", Opt::Check},
    {"-reboot", Opt::Reboot},     {"-r", Opt::Reboot},
    {"-wait", Opt::Wait},         {"-w", Opt::Wait},
    {"-force", Opt::Force},       {"-f", Opt::Force},
    {"-path", Opt::Path},         {"-P", Opt::Path},
    {"-loop", Opt::Loop},
    {"-u", Opt::User},            {"-username", Opt::User},
    {"-p", Opt::Password},        {"-password", Opt::Password},
    {"-fix", Opt::Fix},
    {"0", Opt::Zero},             {"1", Opt::One},
};

// The default is the answer for a word found in no table, so an empty initialiser means
// unrecognised.
struct Recognised {
    Opt opt = Opt::Unknown;
    uint32_t ulKind = 0;  // FILE words: the kind bit
};

// Option words match exactly and with case: "-p" takes a password, "-P" a path. The option table
// is searched first, so a FILE word spelled like an option would be hidden by it.
Recognised FindOption(std::string_view word)
{
    for (const OptionWord &o : kOptionWords)
        if (o.word == word) return {o.opt, 0};
    if (const UpdateKind *k = UPDATE_FindKindWord(word)) return {Opt::FileWord, k->ulBit};
    if (word == kAllFileWord) return {Opt::All, 0};
    return {};
}

struct CountRule {
    std::string_view word;
    int min;
    int max;  // 0: no upper bound
};

constexpr CountRule kCountRules[] = {
    {"-tftp", 4, 10}, {"-ftp", 4, 14}, {"-web", 3, 0}, {"-local", 3, 0}, {"-orvane", 4, 10}, {"-fix", 3, 3},
};

// Only the first word after the program name selects a rule. A protocol word further along, as in
// "-debug -tftp", is not counted against its bounds.
bool CountAllowed(int argc, const char *const *argv)
{
    if (argc < 2) return true;
    for (const CountRule &r : kCountRules) {
        if (r.word != argv[1]) continue;
        return argc >= r.min && (r.max == 0 || argc <= r.max);
    }
    return true;
}

// The selected board's kinds, for the two entry points below whose interface
// takes no profile; each reads it once.
uint32_t SupportMask() { return pstBoardProfile ? pstBoardProfile->supportMask : 0; }

}  // namespace

int UPDATE_ParseArgs(int argc, const char *const *argv, UpdateRequest *pstReq, RequestText &szUnknown,
                     bool *pbRelaunched)
{
    if (pbRelaunched) *pbRelaunched = false;
    pstReq->UpdateType = 0;
    pstReq->InfoType = INFO_HELP;
    pstReq->TransType = TRANS_TFTP;
    pstReq->PathFlag = 0;
    pstReq->CheckFlag = 0;
    pstReq->RebootFlag = 1;
    pstReq->DebugFlag = 0;
    UPDATE_CopyText(pstReq->User, UPDATE_FTP_USER);
    UPDATE_CopyText(pstReq->Password, UPDATE_FTP_PASSWORD);
    pstReq->Remote[0] = '\0';
    pstReq->Path[0] = '\0';

    if (!CountAllowed(argc, argv)) return -1;

    const uint32_t ulMask = SupportMask();  // the board, read once at this edge
    int iRet = 0;
    bool bNoFirstStage = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view word = argv[i];
        const Recognised o = FindOption(word);
        // A value option as the last word has nothing to copy: its flags still
        // apply and the field keeps what it held.
        const char *pszValue = (i + 1 < argc) ? argv[i + 1] : nullptr;
        auto takeValue = [&](char *field, size_t size) {
            if (!pszValue) return;
            UPDATE_CopyText(field, size, pszValue);
            ++i;
        };
        switch (o.opt) {
        case Opt::Version:
            pstReq->UpdateType = 0;
            pstReq->InfoType = INFO_VERSION;
            bNoFirstStage = true;
            break;
        case Opt::InnerVersion:
            pstReq->UpdateType = 0;
            pstReq->InfoType = INFO_INNER_VERSION;
            bNoFirstStage = true;
            break;
        case Opt::Debug: pstReq->DebugFlag = 1; break;
        case Opt::Help:
            pstReq->UpdateType = 0;
            pstReq->InfoType = INFO_HELP;
            bNoFirstStage = true;
            break;
        case Opt::Tftp:
            pstReq->TransType = TRANS_TFTP;
            takeValue(pstReq->Remote, sizeof pstReq->Remote);
            break;
        case Opt::Ftp:
            pstReq->TransType = TRANS_FTP;
            takeValue(pstReq->Remote, sizeof pstReq->Remote);
            break;
        case Opt::Local:
            pstReq->TransType = TRANS_LOCAL;
            pstReq->RebootFlag = 1;
            pstReq->PathFlag = 1;
            takeValue(pstReq->Path, sizeof pstReq->Path);
            break;
        case Opt::Orvane:
            pstReq->TransType = TRANS_CLOUD;
            takeValue(pstReq->Url, sizeof pstReq->Url);
            break;
        case Opt::Check: pstReq->CheckFlag = 1; break;
        case Opt::Reboot: pstReq->RebootFlag = 1; break;
        case Opt::Wait: pstReq->RebootFlag = 0; break;
        case Opt::Force: pstReq->ForceFlag = 1; break;
        case Opt::Path:
            pstReq->PathFlag = 1;
            takeValue(pstReq->Path, sizeof pstReq->Path);
            break;
        case Opt::FileWord:
            pstReq->UpdateType = static_cast<uint16_t>(pstReq->UpdateType | (o.ulKind & ulMask));
            break;
        case Opt::All:
            pstReq->UpdateType = static_cast<uint16_t>(pstReq->UpdateType | (ulMask & UPDATE_TYPE_ALL));
            break;
        case Opt::Loop:
            bNoFirstStage = true;
            if (pbRelaunched) *pbRelaunched = true;
            break;
        case Opt::User: takeValue(pstReq->User, sizeof pstReq->User); break;
        case Opt::Password: takeValue(pstReq->Password, sizeof pstReq->Password); break;
        case Opt::Fix: pstReq->FixFlag = 1; break;
        case Opt::Zero: pstReq->FixValue = 0; break;
        case Opt::One: pstReq->FixValue = 1; break;
        case Opt::Unknown:
            UPDATE_AppendWholeWord(szUnknown, UPDATE_RelaunchWord(word));
            iRet = -1;
            break;
        }
    }
    if (!bNoFirstStage) pstReq->UpdateType = static_cast<uint16_t>(pstReq->UpdateType | UPDATE_TYPE_UPDATE);
    return iRet;
}

namespace {

// Levenshtein distance, stopping early above iLimit (then iLimit + 1). The
// known words are short: a longer one is never a slip of anything here.
int EditDistance(std::string_view a, std::string_view b, int iLimit)
{
    constexpr size_t kLongest = 32;
    // The length of b must stay below kLongest because it indexes row. The length difference is a
    // lower bound of the distance, so a larger one settles the answer without the table.
    if (b.size() >= kLongest ||
        static_cast<int>(a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > iLimit)
        return iLimit + 1;
    // One row replaces the full table. For "al" against "all" it starts as 0 1 2 3, becomes 1 0 1
    // 2 after the "a" and 2 1 0 1 after the "l", so the distance is 1.
    int row[kLongest + 1];
    for (size_t j = 0; j <= b.size(); ++j) row[j] = static_cast<int>(j);
    for (size_t i = 1; i <= a.size(); ++i) {
        int diagonal = row[0];
        row[0] = static_cast<int>(i);
        int best = row[0];
        for (size_t j = 1; j <= b.size(); ++j) {
            // Until it is overwritten, row[j] belongs to the previous row. It is saved because the
            // next column needs it as its diagonal.
            const int above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
            best = std::min(best, row[j]);
        }
        // The smallest value of a row cannot fall in later rows, so nothing within the limit can
        // follow.
        if (best > iLimit) return iLimit + 1;
    }
    return row[b.size()];
}

// How far a slip may go: one character in a short word, two in a longer one
// (so "-web", a word of the packaged tool, is not taken for "-w").
int SlipLimit(std::string_view word) { return word.size() <= 4 ? 1 : 2; }

}  // namespace

// The strict comparison keeps the first of equally close words, in the order kinds, "all",
// options. Among the options "-tp" is one edit from both "-ftp" and "-p", and "-ftp" wins by its
// place in the table. An exact match has distance 0 and is not offered.
std::string_view UPDATE_LikelyWord(std::string_view word)
{
    const int iLimit = SlipLimit(word);
    std::string_view best;
    int iBest = iLimit + 1;
    auto consider = [&](std::string_view known) {
        // The fix-hook values are no words anyone misspells.
        if (known.empty() || known == "0" || known == "1") return;
        const int d = EditDistance(word, known, iLimit);
        if (d > 0 && d < iBest) {
            iBest = d;
            best = known;
        }
    };
    for (const UpdateKind &k : kUpdateKinds)
        for (std::string_view w : k.fileWords) consider(w);
    consider(kAllFileWord);
    for (const OptionWord &o : kOptionWords) consider(o.word);
    return best;
}

// Splits at single blanks and skips the empty pieces that doubled or trailing blanks leave. An
// empty result is normal after a failed count check, where no word was unknown.
std::string UPDATE_DescribeUnknownWords(const char *pszUnknown)
{
    std::string_view rest = pszUnknown ? pszUnknown : "";
    std::string list;
    int iWords = 0;
    while (!rest.empty()) {
        const size_t blank = rest.find(' ');
        std::string_view word = rest.substr(0, blank);
        rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
        if (word.empty()) continue;
        if (iWords++ > 0) list += ", ";
        list += "'" + std::string(word) + "'";
        std::string_view likely = UPDATE_LikelyWord(word);
        if (!likely.empty()) list += " (did you mean '" + std::string(likely) + "'?)";
    }
    if (iWords == 0) return {};
    return std::string(iWords == 1 ? "unknown word " : "unknown words ") + list +
           "; asking the package's own update tool";
}

namespace {

constexpr KindList kHelpOrder = UPDATE_KindsInOrder(KindOrder::Help);

void PrintFileLine(std::string_view word, std::string_view text)
{
    // A string_view need not end in a NUL, so the precision arguments limit what printf reads.
    printf("        %-16.*s%.*s\n", static_cast<int>(word.size()), word.data(), static_cast<int>(text.size()),
           text.data());
}

}  // namespace

void UPDATE_Usage()
{
    const uint32_t mask = SupportMask();  // the board, read once at this edge
    printf("Update %s\n", UPDATE_TOOL_VERSION);
    printf("update software of device.\n\n");
    printf("Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n\n");
    printf("Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n\n");
    puts("PROTOCOL:");
    puts("        -tftp           load remote file with tftp protocol");
    puts("        -ftp            load remote file with  ftp protocol");
    puts("        -local          load file from local path");
    puts("        -orvane        load file from cloud");
    puts("FILE:");
    PrintFileLine(kAllFileWord, kAllHelpText);
    for (uint32_t ulBit : kHelpOrder) {
        const UpdateKind &k = UPDATE_KindRow(ulBit);
        if (!UPDATE_IsSlaveKind(k) || (mask & ulBit)) PrintFileLine(k.fileWords[0], k.help.text);
    }
    puts("OPTION:");
    puts("        -username ftp username to be used");
    puts("        -password ftp password to be used");
    puts("        -reboot   reboot  device after update");
    puts("        -wait     not reboot device after update");
    puts("        -force    force update and ignore version");
    puts("        -path     path of files in tftp or ftp server");
    puts("        -help     print help");
    fflush(stdout);
}

// Checks the shape, not the numbers: four groups of one to three digits. A host name fails at its
// first letter.
int UPDATE_CheckIp(const char *pszIp)
{
    int dots = 0;
    int digits = 0;
    for (const char *p = pszIp; *p; ++p) {
        if (*p == '.') {
            if (digits < 1 || digits > 3) {
                UPDATE_LOG_ECHO("ip address  error(j)");
                return -1;
            }
            ++dots;
            digits = 0;
        } else if (*p >= '0' && *p <= '9') {
            ++digits;
        } else {
            return -1;
        }
    }
    // No dot closes the last group, so its digits are checked here. An empty string also ends up
    // here, with no dots.
    if (dots != 3 || digits < 1 || digits > 3) {
        UPDATE_LOG_ECHO("ip address  error(i)");
        return -1;
    }
    return 0;
}

// Transports that use no dotted address pass at once. For the others an empty Remote prints the
// help, while a malformed one is logged.
int UPDATE_CheckRemote(const UpdateRequest *pstReq)
{
    const unsigned trans = pstReq->TransType;
    if (trans == TRANS_LOCAL || trans == 2 || trans == TRANS_CLOUD) return 0;
    if (pstReq->Remote[0] == '\0') {
        UPDATE_Usage();
        return -1;
    }
    int iRet = UPDATE_CheckIp(pstReq->Remote);
    if (iRet != 0) {
        UPDATE_LOG_ECHO("invalid remote address: %s", pstReq->Remote);
        return iRet;
    }
    return 0;
}

void UPDATE_LogStart(int argc, const char *const *argv, const UpdateRequest *pstReq)
{
    char szLine[UPDATE_TEXT_LEN] = {};
    bool bMaskNext = false;
    for (int i = 0; i < argc; ++i) {
        std::string_view word = argv[i];
        // An address can carry a password and tokens of its own.
        UPDATE_AppendText(szLine, bMaskNext ? std::string(UPDATE_SECRET_MASK) : UPDATE_MaskUrl(word));
        UPDATE_AppendText(szLine, " ");
        // The flag takes effect on the following word, the password itself. Another spelling of
        // the password option in kOptionWords must be added here too, or its value would reach the
        // log.
        bMaskNext = (word == "-p" || word == "-password");
    }
    UPDATE_LOG_ECHO("Start update process: %s", szLine);
    UPDATE_LOG("TransType:%u, UpdateType:%u, ForceFlag:%u, remote:%s, user:%s, password:%s",
               static_cast<unsigned>(pstReq->TransType), static_cast<unsigned>(pstReq->UpdateType),
               static_cast<unsigned>(pstReq->ForceFlag), pstReq->Remote, pstReq->User, UPDATE_SECRET_MASK);
}

std::string UPDATE_CheckCommandText(int argc, const char *const *argv)
{
    std::string text = "update -check";
    bool bMaskNext = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        const std::string shown = bMaskNext ? std::string(UPDATE_SECRET_MASK) : UPDATE_MaskUrl(word);
        bMaskNext = (word == "-p" || word == "-password");
        const bool bPlain = !shown.empty() && shown.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                                      "0123456789_./:@=+,%-") == std::string::npos;
        text += ' ';
        text += bPlain ? shown : UPDATE_ShellWord(shown);
    }
    return text;
}
