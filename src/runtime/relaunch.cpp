// Running from the RAM copy, the package's location and the start of the
// packaged update tool.
#include "runtime/relaunch.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include "platform.h"
#include "runtime/exec.h"
#include "runtime/shell.h"
#include "runtime/text.h"
#include "update_log.h"

static constexpr const char kLogUnit[] = "update_comm";

extern char **environ;

int UPDATE_RunFromMemory(char **argv)
{
    char szSelf[SELF_PATH_LEN] = {};
    ssize_t len = readlink(platform::kSelfExe, szSelf, sizeof szSelf);
    if (len < 0 || len >= SELF_PATH_LEN) {
        UPDATE_LOG_ECHO("read update link failed, error: %s", strerror(len < 0 ? errno : ENAMETOOLONG));
        return -1;
    }
    szSelf[len] = '\0';
    if (strcmp(szSelf, platform::kMemCopy) == 0 || strcmp(szSelf, platform::kAppletHost) == 0) return 0;

    std::string cmd = "cp -f " + UPDATE_ShellWord(szSelf) + " " + platform::kMemCopy;
    int iRet = FUNC_System(cmd.c_str());
    if (iRet != 0) {
        UPDATE_LOG("failed to exec cmd %s, iRet %d", cmd.c_str(), iRet);
        return iRet;
    }
    execve(platform::kMemCopy, argv, environ);
    UPDATE_LOG("failed to start progress %s ", platform::kMemCopy);
    return -1;
}

void UPDATE_GetPackagePath(const UpdateRequest *pstReq, char *pszServerName, char *pszLocalPath)
{
    const unsigned trans = pstReq->TransType;
    if (pstReq->PathFlag == 1) {
        std::string name = std::string(pstReq->Path) + "/" + platform::kPackageName;
        UPDATE_CopyText(pszServerName, UPDATE_TEXT_LEN, name);
        UPDATE_CopyText(pszLocalPath, UPDATE_TEXT_LEN, UPDATE_IsRemoteTrans(trans) ? platform::kTmpPackage : name);
    } else if (trans == TRANS_CLOUD) {
        UPDATE_CopyText(pszServerName, UPDATE_TEXT_LEN, platform::kTmpPackage);
        UPDATE_CopyText(pszLocalPath, UPDATE_TEXT_LEN, platform::kTmpPackage);
    } else {
        UPDATE_CopyText(pszServerName, UPDATE_TEXT_LEN, platform::kPackageName);
        UPDATE_CopyText(pszLocalPath, UPDATE_TEXT_LEN, platform::kTmpPackage);
    }
}

// The relaunch of the packaged tool is not part of this build yet: refuse
// plainly rather than pretend.
int UPDATE_LaunchUpdate(const char *, const char *)
{
    UPDATE_LOG_ECHO("UPDATE_LaunchUpdate: not available in this build");
    return -1;
}
