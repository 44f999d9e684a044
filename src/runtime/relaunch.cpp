// Running from the RAM copy, the package's location and the start of the
// packaged update tool.
#include "runtime/relaunch.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
#include "runtime/text.h"
#include "runtime/log.h"

static constexpr const char kLogUnit[] = "update_comm";

extern char **environ;

int UPDATE_ReadSelfPath(char (&szSelf)[SELF_PATH_LEN])
{
    ssize_t len = readlink(platform::kSelfExe, szSelf, sizeof szSelf);
    if (len < 0 || len >= static_cast<ssize_t>(sizeof szSelf)) {
        UPDATE_LOG_ECHO("read update link failed, error: %s", strerror(len < 0 ? errno : ENAMETOOLONG));
        return -1;
    }
    szSelf[len] = '\0';
    return 0;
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
        UPDATE_LOG_ECHO("failed to create %s: %s", temp.c_str(), strerror(errno));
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
        UPDATE_LOG_ECHO("failed to put %s in place: %s", platform::kMemCopy, strerror(errno));
        unlink(temp.c_str());
        return -1;
    }
    return 0;
}

}  // namespace

int UPDATE_RunFromMemory(char **argv)
{
    char szSelf[SELF_PATH_LEN] = {};
    if (UPDATE_ReadSelfPath(szSelf) != 0) return -1;
    if (IsRamImage(szSelf)) return 0;

    int iRet = CopyIntoRam(szSelf);
    if (iRet != 0) return UPDATE_CommandCode(iRet);
    execve(platform::kMemCopy, argv, environ);
    UPDATE_LOG("failed to start progress %s ", platform::kMemCopy);
    return -1;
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
            UPDATE_LOG_ECHO("package path too long: %zu characters, at most %d", name.size(), UPDATE_TEXT_LEN - 1);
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
        UPDATE_LOG_ECHO("Launch update cmd refused: unclosed quote in the words %s", pszUpdatePara);
        return -1;
    }
    std::string text = LaunchText(words);
    // A cut command would start the tool with a different request.
    if (text.size() > UPDATE_TEXT_LEN - 1) {
        UPDATE_LOG_ECHO("Launch update cmd refused: it would take %u characters, at most %d are allowed",
                        static_cast<unsigned>(text.size()), UPDATE_TEXT_LEN - 1);
        return -1;
    }
    struct stat st;
    if (stat(platform::kAppletHost, &st) != 0 || chmod(platform::kAppletHost, (st.st_mode & 07777) | 0111) != 0) {
        int err = errno;
        UPDATE_LOG_ECHO("Launch update cmd (%s) failed: cannot make %s executable (%s)", text.c_str(),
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
    int iRet = FUNC_ExecWordsOnConsole(argv.data(), static_cast<int>(argv.size()));
    if (iRet != 0) UPDATE_LOG_ECHO("Launch update cmd (%s) failed", text.c_str());
    return iRet;
}
