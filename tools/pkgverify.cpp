// The recorder's checks on the host: the package's soundness, its
// compatibility list and the update decision against a version file, by the
// tool's own code, with what it logs on the way.
#include "pkgverify.h"

#include "pkgroles.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "runtime/devinfo.h"
#include "runtime/fd.h"
#include "runtime/log.h"
#include "version/decision.h"

namespace {

// Builds a verdict on one package by inspecting the file, then running the recorder's own
// compatibility and update checks on the head and list read from it. The update decision gets its
// device facts through plain function pointers that carry no context, so the paths and texts pass
// through the globals below. RecorderLog wraps each check and collects its entries. Because those
// globals and standard output belong to the whole process, calls must not overlap.
const char *g_pszVersionFile = nullptr;
const char *g_pszBoardType = nullptr;
std::string g_installedPub;

int ReadGivenVersionFile(DevInfoText &szPub, DevInfoText &szNew, DevInfoText &szInn, DevInfoDate &szDate,
                         DevInfoTime &szTime)
{
    int rc = UPDATE_ReadVersionFileAt(g_pszVersionFile, szPub, szNew, szInn, szDate, szTime);
    // The decision hands back only a code, so the installed version is kept here for the verdict.
    g_installedPub = szPub;
    return rc;
}

int GivenBoardType(DevInfoText &szBoardType)
{
    snprintf(szBoardType, sizeof szBoardType, "%s", g_pszBoardType);
    return 0;
}

// Runs a check of the recorder's code with its log entries gathered in
// memory and its echo on standard output held back.
class RecorderLog {
public:
    RecorderLog()
    {
        UPDATE_OpenLogStream(open_memstream(&text_, &size_));
        fflush(stdout);
        fflush(stderr);
        savedStdout_ = dup(STDOUT_FILENO);
        savedStderr_ = dup(STDERR_FILENO);  // the recorder's added lines (causes, remedies)
        UniqueFd devNull(open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (devNull) dup2(devNull.get(), STDOUT_FILENO);
        if (devNull) dup2(devNull.get(), STDERR_FILENO);
    }
    ~RecorderLog() { Finish(); free(text_); }
    RecorderLog(const RecorderLog &) = delete;
    RecorderLog &operator=(const RecorderLog &) = delete;

    // The entries' texts, without time stamp, unit and line.
    std::vector<std::string> Finish()
    {
        std::vector<std::string> entries;
        if (savedStdout_ >= 0) {
            fflush(stdout);
            dup2(savedStdout_, STDOUT_FILENO);
            close(savedStdout_);
            savedStdout_ = -1;
        }
        if (savedStderr_ >= 0) {
            dup2(savedStderr_, STDERR_FILENO);
            close(savedStderr_);
            savedStderr_ = -1;
        }
        if (bClosed_) return entries;
        bClosed_ = true;
        UPDATE_CloseLog();
        // Entries are "YYYY-MM-DD hh:mm:ss[unit line]text\n"; a text may hold
        // line ends of its own.
        std::string all(text_ ? text_ : "", size_);
        size_t pos = 0;
        while (pos < all.size()) {
            size_t open = all.find('[', pos);
            size_t close = open == std::string::npos ? open : all.find(']', open);
            if (close == std::string::npos) break;
            size_t next = close + 1;
            for (;;) {
                size_t nl = all.find('\n', next);
                if (nl == std::string::npos) {
                    next = all.size();
                    break;
                }
                next = nl + 1;
                if (next + 20 <= all.size() && all[next + 4] == '-' && all[next + 10] == ' ' && all[next + 19] == '[') break;
            }
            std::string text = all.substr(close + 1, next - close - 1);
            if (!text.empty() && text.back() == '\n') text.pop_back();
            entries.push_back(text);
            pos = next;
        }
        return entries;
    }

private:
    char *text_ = nullptr;
    size_t size_ = 0;
    int savedStdout_ = -1;
    int savedStderr_ = -1;
    bool bClosed_ = false;
};

// The recorder's fixed messages that refuse a package in its update decision;
// the entries around them are its trace and the lines it adds for the operator.
constexpr const char *kRefusals[] = {
    "get Currentversion failed!",
    "Board type is not compatible.",
    "Local version bigger than or equal as update version, not need update!",
};

std::string DecidingMessage(const std::vector<std::string> &log)
{
    for (auto it = log.rbegin(); it != log.rend(); ++it)
        for (const char *pszRefusal : kRefusals)
            if (*it == pszRefusal) return *it;
    return log.empty() ? std::string() : log.back();
}

// A version file the decision cannot compare: no PUB line, or a PUB value
// outside the version grammar, which the recorder reports only as "not newer".
std::string FormatFault(const std::vector<std::string> &log, const char *pszFile)
{
    static constexpr char kInvalid[] = "Invalid board version ";
    for (const std::string &entry : log) {
        if (entry.compare(0, sizeof kInvalid - 1, kInvalid) != 0) continue;
        const std::string pub = entry.substr(sizeof kInvalid - 1);
        const std::string what = pub.empty() ? "has no PUB: line" : "gives PUB: " + pub + ", which is not a version";
        return std::string(pszFile) + " " + what +
               " (a version file holds the lines \"PUB: R1205P01\", \"NEW: V5.0.1\", \"INN: V5.0.1.230714\" and "
               "\"BUILD: 2023-07-14 09:30:12\"; a PubVersion begins with D, A, T, C, B, R, E or F)";
    }
    return {};
}

// Each image the board's writer would put into a partition must fit it.
void AddLayoutProblems(int32_t boardId, const PkgInfo &info, std::vector<std::string> *pProblems)
{
    const BoardProfile *pstBoard = PKG_BoardProfile(boardId);
    if (!pstBoard) return;
    for (size_t i = 0; i < info.entries.size(); ++i) {
        const FileStruct &e = info.entries[i];
        const int part = PKG_SlotPartRole(pstBoard, static_cast<int32_t>(i));
        // Empty slots and slots without a partition on this board take no flash space to check.
        if (e.FileLength == 0 || part < 0) continue;
        std::string misfit = PKG_LayoutMisfit(boardId, part, e.FileLength, e.FlashOffset);
        if (!misfit.empty())
            pProblems->push_back("slot " + std::to_string(i) + " (" + PKG_SlotRoles(pstBoard, static_cast<int32_t>(i)) +
                                 "): " + misfit + " on board " + std::to_string(boardId));
    }
}

}  // namespace

int PKG_Verify(const std::string &path, int32_t boardId, const char *pszBoard, const char *pszInstalled, PkgInfo *pInfo,
               PkgVerdict *pVerdict, std::string *pErr)
{
    *pVerdict = PkgVerdict{};
    if (PKG_InspectPackage(path, pInfo, pErr) != 0) return -1;
    pVerdict->problems = PKG_PackageProblems(*pInfo);
    pVerdict->boardId = boardId;
    AddLayoutProblems(boardId, *pInfo, &pVerdict->problems);

    // The version head and the list as the recorder's head reader hands them on.
    char szHead[PKG_VERSION_HEAD_LEN] = {};
    char szList[PKG_COMPATLIST_LEN] = {};
    {
        UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd || pread(fd.get(), szHead, sizeof szHead, PKG_VERSION_HEAD_OFFSET) < 0 ||
            pread(fd.get(), szList, sizeof szList, PKG_COMPATLIST_OFFSET) < 0) {
            *pErr = path + ": " + strerror(errno);
            return -1;
        }
    }
    if (pszBoard) {
        char szListCopy[sizeof szList];
        memcpy(szListCopy, szList, sizeof szList);
        RecorderLog log;
        pVerdict->bListed = UPDATE_CheckCompatible(szListCopy, pszBoard) == 0;
        pVerdict->log = log.Finish();
        pVerdict->bBoardChecked = true;
    }
    if (pszInstalled) {
        g_pszVersionFile = pszInstalled;
        g_pszBoardType = pszBoard ? pszBoard : "";
        g_installedPub.clear();
        static constexpr DecisionSources kGiven = {ReadGivenVersionFile, GivenBoardType};
        uint32_t ulCrc = 0;
        RecorderLog log;
        pVerdict->iDecision = UPDATE_ErrorCode(UPDATE_CheckUpdateValidWith(&kGiven, 0, szHead, szList, &ulCrc));
        pVerdict->log = log.Finish();
        pVerdict->bInstalledChecked = true;
        pVerdict->installedPub = g_installedPub;
        pVerdict->reason = DecidingMessage(pVerdict->log);
        pVerdict->installedFormat = FormatFault(pVerdict->log, pszInstalled);
    }

    if (!pVerdict->problems.empty())
        pVerdict->status = PKG_STATUS_BROKEN;
    else if (pVerdict->bBoardChecked && !pVerdict->bListed)
        pVerdict->status = PKG_STATUS_INCOMPATIBLE;
    else if (pVerdict->bInstalledChecked && pVerdict->iDecision != 0)
        pVerdict->status = PKG_STATUS_NOT_NEWER;
    return 0;
}
