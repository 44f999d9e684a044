// TFTP, FTP and local acquisition of the package, and the package head reader.
#include "fetch/fetch.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "fetch/http.h"
#include "package_format.h"
#include "platform.h"
#include "runtime/exec.h"
#include "runtime/fd.h"
#include "runtime/secrets.h"
#include "runtime/shell.h"
#include "runtime/signals.h"
#include "update_log.h"
#include "update_types.h"

static constexpr const char kLogUnit[] = "update";

namespace {

constexpr int kLoadTries = 3;
constexpr size_t kHeadLen = PKG_VERSION_HEAD_LEN;
constexpr size_t kListLen = PKG_COMPATLIST_LEN;
constexpr int kTftpBlockSize = 8192;

const char *OrEmpty(const char *psz) { return psz ? psz : ""; }

// Quoting keeps a value one word for the shell, but the client tools still
// read a leading '-' in an operand as an option (their option parser
// permutes), which would let a value redirect the download. Such a value is
// never a server address or a package name.
bool IsSafeOperand(const char *psz) { return psz[0] != '-'; }

}  // namespace

int UPDATE_FormatFetchCmd(unsigned ulTransType, const char *pszRemote, const char *pszUser, const char *pszPassword,
                          const char *pszRemotePath, const char *pszLocalPath, bool bMaskPassword, char *pszCmd,
                          size_t size)
{
    if (size > 0) pszCmd[0] = '\0';
    const char *remote = OrEmpty(pszRemote);
    const char *name = OrEmpty(pszRemotePath);
    const char *local = OrEmpty(pszLocalPath);
    if (!UPDATE_IsRemoteTrans(ulTransType)) return 1;
    if (!IsSafeOperand(remote)) {
        UPDATE_LOG_ECHO("invalid remote address: %s", remote);
        return -1;
    }

    const char *pszErrLog = UPDATE_ToolErrorLog();
    int len;
    if (ulTransType == TRANS_FTP) {
        if (!IsSafeOperand(name)) {
            UPDATE_LOG_ECHO("invalid file name: %s", name);
            return -1;
        }
        std::string password = bMaskPassword ? std::string(UPDATE_SECRET_MASK) : UPDATE_ShellWord(OrEmpty(pszPassword));
        len = UPDATE_FormatCmd(pszCmd, size, "mkdir -p %s; ftpget -u %s -p %s %s %s %s 2>>%s", platform::kTmpDir,
                               UPDATE_ShellWord(OrEmpty(pszUser)).c_str(), password.c_str(),
                               UPDATE_ShellWord(remote).c_str(), local, UPDATE_ShellWord(name).c_str(),
                               pszErrLog);
    } else {
        len = UPDATE_FormatCmd(pszCmd, size, "mkdir -p %s; tftp -g -r %s -l %s %s -b %d 2>>%s", platform::kTmpDir,
                               UPDATE_ShellWord(name).c_str(), local, UPDATE_ShellWord(remote).c_str(),
                               kTftpBlockSize, pszErrLog);
    }
    if (len < 0) {
        // A cut command line could fetch something else: refuse it whole.
        UPDATE_LOG_ECHO("load cmd too long, max %d", static_cast<int>(size) - 1);
        return -1;
    }
    return 0;
}

int UPDATE_FormatLoadCmd(unsigned ulTransType, const char *pszRemote, const char *pszUser, const char *pszPassword,
                         const char *pszFileName, bool bMaskPassword, char *pszCmd, size_t size)
{
    return UPDATE_FormatFetchCmd(ulTransType, pszRemote, pszUser, pszPassword, pszFileName, platform::kTmpPackage,
                                 bMaskPassword, pszCmd, size);
}

int UPDATE_GetLoadCmd(unsigned ulTransType, const char *pszRemote, const char *pszUser, const char *pszPassword,
                      const char *pszFileName, const char *pszUrl, char *pszCmd)
{
    if (UPDATE_IsRemoteTrans(ulTransType)) {
        int iRet = UPDATE_FormatLoadCmd(ulTransType, pszRemote, pszUser, pszPassword, pszFileName, false, pszCmd,
                                        LOAD_CMD_LEN - 1);
        return iRet < 0 ? -1 : 0;
    }
    if (ulTransType == TRANS_CLOUD) {
        int iRet = UPDATE_HttpLoad(OrEmpty(pszUrl));
        if (iRet != 0) {
            UPDATE_LOG_ECHO("download version failed.");
            return iRet;
        }
    }
    return 0;
}

int UPDATE_RunTransfer(const char *pszCmd, const char *pszLocalPath)
{
    IncomingFile incoming(pszLocalPath);
    for (int i = 0; i < kLoadTries; ++i) {
        if (FUNC_SystemTransfer(pszCmd) == 0) return 0;
        sleep(1);
    }
    return -1;
}

int UPDATE_GetRemoteBinFile(unsigned ulTransType, const char *pszRemote, const char *pszUser,
                            const char *pszPassword, const char *pszFileName, const char *pszUrl)
{
    char szCmd[LOAD_CMD_LEN] = {};
    int iRet = UPDATE_GetLoadCmd(ulTransType, pszRemote, pszUser, pszPassword, pszFileName, pszUrl, szCmd);
    if (iRet != 0) {
        UPDATE_LOG_ECHO("Get remote bin file failed.");
        return iRet;
    }
    if (!UPDATE_IsRemoteTrans(ulTransType)) return 0;

    UPDATE_LOG_ECHO("loading Program.bin....");
    char szShown[FETCH_SHOWN_CMD_LEN] = {};
    UPDATE_FormatLoadCmd(ulTransType, pszRemote, pszUser, pszPassword, pszFileName, true, szShown, sizeof szShown);
    UPDATE_LOG("loading cmd: %s", szShown);

    if (UPDATE_RunTransfer(szCmd, platform::kTmpPackage) == 0) {
        UPDATE_LOG_ECHO("done!");
        return 0;
    }
    UPDATE_LOG_ECHO("load bin file failed! please try again!");
    return -1;
}

namespace {

// One read into a buffer, as much as the file gives; -1 on a read error.
ssize_t ReadOnce(int fd, char *pBuf, size_t len)
{
    ssize_t n;
    do {
        n = read(fd, pBuf, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

int UPDATE_GetPackageHead(unsigned ulTransType, const char *pszRemote, const char *pszUser,
                          const char *pszPassword, const char *pszFileName, const char *pszUrl, char *pszHead,
                          char *pszList)
{
    int iRet = UPDATE_GetRemoteBinFile(ulTransType, pszRemote, pszUser, pszPassword, pszFileName, pszUrl);
    if (iRet != 0) {
        UPDATE_LOG_ECHO("Get remote bin file failed.");
        return iRet;
    }

    const char *pszPackage = UPDATE_IsRemoteTrans(ulTransType) ? platform::kTmpPackage : OrEmpty(pszFileName);
    UPDATE_LOG("open file:%s", pszPackage);
    UniqueFd fd(open(pszPackage, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        UPDATE_LOG_ECHO("Get version failed (error %s)", strerror(errno));
        return -1;
    }
    if (ReadOnce(fd.get(), pszHead, kHeadLen) < 0 || ReadOnce(fd.get(), pszList, kListLen) < 0) {
        UPDATE_LOG_ECHO("Read version file failed!");
        return -1;
    }
    UPDATE_LOG("read head:%.*s, compatlist: %.*s", static_cast<int>(strnlen(pszHead, kHeadLen)), pszHead,
               static_cast<int>(strnlen(pszList, kListLen)), pszList);
    return 0;
}
