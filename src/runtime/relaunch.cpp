// Running from the RAM copy, the package's location and the start of the
// packaged update tool.
#include "runtime/relaunch.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform.h"
#include "runtime/exec.h"
#include "runtime/fd.h"
#include "runtime/request_words.h"
#include "runtime/runner_code.h"
#include "runtime/shell.h"
#include "runtime/signals.h"
#include "runtime/status_files.h"
#include "runtime/text.h"
#include "update_progress.h"
#include "runtime/log.h"

static constexpr const char kLogUnit[] = "update_comm";

extern char **environ;

bool UPDATE_ReadSelfPath(char (&szSelf)[SELF_PATH_LEN])
{
    ssize_t len = readlink(platform::kSelfExe, szSelf, sizeof szSelf);
    if (len < 0 || len >= static_cast<ssize_t>(sizeof szSelf)) {
        UPDATE_LOG_ECHO("read update link failed, error: %s", strerror(len < 0 ? errno : ENAMETOOLONG));
        return false;
    }
    szSelf[len] = '\0';
    return true;
}

namespace {

constexpr const char kDeletedSuffix[] = " (deleted)";

// The RAM copy a start made may be replaced by a later start's copy while
// this process runs from it; the kernel then shows its path with " (deleted)"
// behind. The image is still a RAM copy.
bool IsRamImage(std::string_view self)
{
    if (self.size() > sizeof kDeletedSuffix - 1 &&
        self.substr(self.size() - (sizeof kDeletedSuffix - 1)) == kDeletedSuffix)
        self.remove_suffix(sizeof kDeletedSuffix - 1);
    return self == platform::kMemCopy || self == platform::kAppletHost;
}

// Copies the executable to a name of its own beside the RAM copy and renames
// it into place: a copy that another start is running from is replaced, never
// written into. Returns 0, the copy command's result or -1.
int CopyIntoRam(const char *pszSelf)
{
    std::string temp = std::string(platform::kMemCopy) + ".XXXXXX";
    UniqueFd reserved(mkstemp(temp.data()));
    if (!reserved) {
        UPDATE_LOG_NOTE("failed to create %s: %s", temp.c_str(), strerror(errno));
        return -1;
    }
    reserved.reset();
    std::string cmd = "cp -f " + UPDATE_ShellWord(pszSelf) + " " + UPDATE_ShellWord(temp);
    int iRet = FUNC_System(cmd.c_str());
    if (iRet != 0) {
        UPDATE_LOG("failed to exec cmd %s, iRet %d", cmd.c_str(), iRet);
        unlink(temp.c_str());
        return iRet;
    }
    if (chmod(temp.c_str(), 0755) != 0 || rename(temp.c_str(), platform::kMemCopy) != 0) {
        UPDATE_LOG_NOTE("failed to put %s in place: %s", platform::kMemCopy, strerror(errno));
        unlink(temp.c_str());
        return -1;
    }
    return 0;
}

}  // namespace

bool UPDATE_RunsFromRamCopy()
{
    char szSelf[SELF_PATH_LEN] = {};
    ssize_t len = readlink(platform::kSelfExe, szSelf, sizeof szSelf);
    if (len < 0 || len >= static_cast<ssize_t>(sizeof szSelf)) return false;
    return IsRamImage(std::string_view(szSelf, static_cast<size_t>(len)));
}

int UPDATE_RunFromMemory(char **argv, int iKeepFd)
{
    char szSelf[SELF_PATH_LEN] = {};
    if (!UPDATE_ReadSelfPath(szSelf)) return -1;
    if (IsRamImage(szSelf)) return 0;

    int iRet = CopyIntoRam(szSelf);
    if (iRet != 0) return UPDATE_CommandCode(iRet);
    // Open across the exec only: the copy command above must not hold it.
    const bool bKeep = iKeepFd >= 0 && fcntl(iKeepFd, F_SETFD, 0) == 0 &&
                       setenv(UPDATE_KEPT_FD_VAR, std::to_string(iKeepFd).c_str(), 1) == 0;
    execve(platform::kMemCopy, argv, environ);
    if (bKeep) {
        fcntl(iKeepFd, F_SETFD, FD_CLOEXEC);
        unsetenv(UPDATE_KEPT_FD_VAR);
    }
    UPDATE_LOG("failed to start progress %s ", platform::kMemCopy);
    return -1;
}

int UPDATE_TakeKeptFd()
{
    const char *pszFd = getenv(UPDATE_KEPT_FD_VAR);
    if (!pszFd) return -1;
    char *pszEnd = nullptr;
    long fd = strtol(pszFd, &pszEnd, 10);
    unsetenv(UPDATE_KEPT_FD_VAR);  // the commands this run starts inherit nothing of it
    if (!pszEnd || *pszEnd != '\0' || fd < 0 || fd > INT32_MAX) return -1;
    if (fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) != 0) return -1;
    return static_cast<int>(fd);
}

int UPDATE_GetPackagePath(const UpdateRequest *pstReq, char (&szServerName)[UPDATE_TEXT_LEN],
                          char (&szLocalPath)[UPDATE_TEXT_LEN])
{
    const unsigned trans = pstReq->TransType;
    szServerName[0] = '\0';
    szLocalPath[0] = '\0';
    if (pstReq->PathFlag == 1) {
        std::string name = std::string(UPDATE_FieldText(pstReq->Path, sizeof pstReq->Path)) + "/" +
                           platform::kPackageName;
        // Cut short, the path would name another file (DIR/Progr).
        if (name.size() > UPDATE_TEXT_LEN - 1) {
            UPDATE_LOG_NOTE("package path too long: %zu characters, at most %d", name.size(), UPDATE_TEXT_LEN - 1);
            return -1;
        }
        UPDATE_CopyText(szServerName, name);
        UPDATE_CopyText(szLocalPath, UPDATE_IsRemoteTrans(trans) ? platform::kTmpPackage : name);
    } else if (trans == TRANS_CLOUD) {
        UPDATE_CopyText(szServerName, platform::kTmpPackage);
        UPDATE_CopyText(szLocalPath, platform::kTmpPackage);
    } else {
        UPDATE_CopyText(szServerName, platform::kPackageName);
        UPDATE_CopyText(szLocalPath, platform::kTmpPackage);
    }
    return 0;
}

namespace {

// The second stage's words: the packaged tool's update applet reading the
// package where it lies, the encoded request, and the mark that it must not
// relaunch once more. Empty when the encoded words cannot be read.
std::vector<std::string> LaunchWords(const char *pszBinDir, const char *pszUpdatePara)
{
    std::vector<std::string> words = {platform::kAppletHost, "update", "-local", pszBinDir};
    if (!UPDATE_SplitRelaunchWords(std::string_view(pszUpdatePara, strnlen(pszUpdatePara, UPDATE_TEXT_LEN)), &words))
        return {};
    words.emplace_back("-loop");
    return words;
}

timespec Now()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

// Whether the progress file says 100 and was written after the start (file
// times come from a coarser clock: a few milliseconds of slack). The 100 of
// the packaged tool is written only once all its images are written and
// read back.
bool ReportedComplete(const timespec &started)
{
    struct stat st;
    if (stat(platform::kRateFile, &st) != 0) return false;
    const int64_t llStartedMs = started.tv_sec * 1000LL + started.tv_nsec / 1000000 - 20;
    const int64_t llWrittenMs = st.st_mtim.tv_sec * 1000LL + st.st_mtim.tv_nsec / 1000000;
    uint32_t ulRate = 0;
    return llWrittenMs >= llStartedMs && UPDATE_ReadRateFile(&ulRate) && ulRate == UPDATE_RATE_DONE;
}

// The command as an operator would type it: outside values quoted.
std::string LaunchText(const std::vector<std::string> &words)
{
    std::string text = words[0] + " " + words[1] + " " + words[2];
    for (size_t i = 3; i + 1 < words.size(); ++i) text += " " + UPDATE_ShellWord(words[i]);
    return text + " " + words.back();
}

}  // namespace

int UPDATE_LaunchUpdate(const char *pszBinDir, const char *pszUpdatePara)
{
    std::vector<std::string> words = LaunchWords(pszBinDir, pszUpdatePara);
    if (words.empty()) {
        UPDATE_LOG_NOTE("Launch update cmd refused: unclosed quote in the words %s", pszUpdatePara);
        return -1;
    }
    std::string text = LaunchText(words);
    // A cut command would start the tool with a different request.
    if (text.size() > UPDATE_TEXT_LEN - 1) {
        UPDATE_LOG_NOTE("Launch update cmd refused: it would take %u characters, at most %d are allowed",
                        static_cast<unsigned>(text.size()), UPDATE_TEXT_LEN - 1);
        return -1;
    }
    struct stat st;
    if (stat(platform::kAppletHost, &st) != 0 || chmod(platform::kAppletHost, (st.st_mode & 07777) | 0111) != 0) {
        int err = errno;
        UPDATE_LOG_NOTE("Launch update cmd (%s) failed: cannot make %s executable (%s)", text.c_str(),
                        platform::kAppletHost, strerror(err));
        return -1;
    }
    UPDATE_LOG("%s", text.c_str());
    UPDATE_LOG_ECHO("Launch update cmd (%s)", text.c_str());
    fflush(stdout);

    // The packaged tool writes the flash: a signal to this stage waits for it
    // (it takes its own signals as its run allows).
    UPDATE_HoldEndSignals();
    std::vector<const char *> argv;
    for (const std::string &w : words) argv.push_back(w.c_str());
    const timespec started = Now();
    int iSignal = 0;
    int iRet = FUNC_ExecWordsOnConsole(argv.data(), static_cast<int>(argv.size()), &iSignal);
    if (iSignal != 0 && UPDATE_IsEndSignal(iSignal) && ReportedComplete(started)) {
        // It held the signal until its writes were done and reported them:
        // the run goes on to its own report and then ends on that signal.
        UPDATE_LOG_NOTE("the packaged update tool completed its update and ended on %s",
                        UPDATE_SignalName(iSignal));
        UPDATE_HoldSignalOf(iSignal);
        return 0;
    }
    if (iSignal != 0) UPDATE_LOG_ECHO("%s killed by signal %d", argv[0], iSignal);
    if (iRet != 0) UPDATE_LOG_ECHO("Launch update cmd (%s) failed", text.c_str());
    return iRet;
}
