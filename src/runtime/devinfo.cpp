// The installed version file, the board type and the boot loader revision.
#include "runtime/devinfo.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "platform.h"
#include "runtime/exec.h"
#include "runtime/fd.h"
#include "runtime/shell.h"
#include "runtime/text.h"
#include "runtime/log.h"

// Fills fixed-size text buffers with what the installed system reports about itself. The version
// file is read line by line, its keys matched at the line start and the words after them stored.
// Board type and boot loader revision each come from the output of a cat command. The functions
// return 0 or -1, and a source that cannot be read yields "Unknown" in the text buffers.
static constexpr const char kLogUnit[] = "update";

namespace {

constexpr char kUnknown[] = "Unknown";
constexpr std::string_view kBlanks = " \t\r\n\v\f";

// The next run of non-blank characters, skipping blanks before it.
std::string_view NextWord(std::string_view &rest)
{
    // The caller's view is advanced past each word, so repeated calls walk the line: " a b" yields
    // "a", then "b", then an empty view.
    size_t start = rest.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(kBlanks);
    std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return word;
}

// N is deduced from the destination array. When no word is left, the destination keeps its earlier
// content.
template <size_t N>
void StoreWord(std::string_view &rest, char (&szOut)[N])
{
    std::string_view word = NextWord(rest);
    if (!word.empty()) UPDATE_CopyText(szOut, word);
}

int ReadProcLine(const char *pszPath, DevInfoText &szOut)
{
    char szCmd[64];
    char szLine[256];
    // A command that does not fit szCmd becomes -1 and takes the same path as a failed read.
    int n = UPDATE_FormatCmd(szCmd, sizeof szCmd, "cat %s", pszPath) < 0
                ? -1
                : UPDATE_ReadCmdLine(szCmd, szLine, sizeof szLine);
    // Zero has to be caught here too, because n - 1 below would wrap to a huge length. For
    // "V10\n", n is 4 and "V10" is stored.
    if (n <= 0) {
        UPDATE_CopyText(szOut, kUnknown);
        return -1;
    }
    // The last character is taken as the line end.
    UPDATE_CopyText(szOut, std::string_view(szLine, static_cast<size_t>(n - 1)));
    return 0;
}

}  // namespace

int UPDATE_ReadVersionFile(DevInfoText &szPub, DevInfoText &szNew, DevInfoText &szInn, DevInfoDate &szDate,
                           DevInfoTime &szTime)
{
    // Only existence is tested: a version file that is present but cannot be opened does not lead
    // to the fallback.
    const char *pszFile =
        access(platform::kVersionFile, F_OK) == 0 ? platform::kVersionFile : platform::kVersionFileFallback;
    return UPDATE_ReadVersionFileAt(pszFile, szPub, szNew, szInn, szDate, szTime);
}

int UPDATE_ReadVersionFileAt(const char *pszFile, DevInfoText &szPub, DevInfoText &szNew, DevInfoText &szInn,
                             DevInfoDate &szDate, DevInfoTime &szTime)
{
    UniqueFile file(fopen(pszFile, "re"));
    if (!file) {
        const int iErr = errno;
        UPDATE_LOG_ECHO("open version file error");
        UPDATE_LOG_NOTE("cannot open the version file %s: %s", pszFile, strerror(iErr));
        UPDATE_CopyText(szPub, kUnknown);
        UPDATE_CopyText(szNew, kUnknown);
        UPDATE_CopyText(szInn, kUnknown);
        return -1;
    }
    // Whole lines: the tail of an over-long line is not a line of its own.
    char *pszLine = nullptr;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(&pszLine, &cap, file.get())) >= 0) {
        std::string_view line(pszLine, static_cast<size_t>(len));
        auto key = [&](std::string_view k) {
            if (line.substr(0, k.size()) != k) return false;
            line.remove_prefix(k.size());
            return true;
        };
        if (key("PUB:")) {
            StoreWord(line, szPub);
        } else if (key("NEW:")) {
            StoreWord(line, szNew);
        } else if (key("INN:")) {
            StoreWord(line, szInn);
        } else if (key("BUILD:")) {
            StoreWord(line, szDate);
            StoreWord(line, szTime);
        }
    }
    free(pszLine);
    return 0;
}

int UPDATE_GetBoardType(DevInfoText &szBoardType) { return ReadProcLine(platform::kProcBoardType, szBoardType); }

int UPDATE_GetUbootVersion(DevInfoText &szUbootVer) { return ReadProcLine(platform::kProcUbootRev, szUbootVer); }
