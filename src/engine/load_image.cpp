// The single-image load: kind, paths, download in three attempts, then the
// file writer into the kind's partition.
#include "engine/load_image.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "board.h"
#include "engine/run_flash.h"
#include "fetch/fetch.h"
#include "flash/board_tables.h"
#include "flash/flash_writer.h"
#include "package/signature.h"
#include "platform.h"
#include "runtime/exec.h"
#include "runtime/signals.h"
#include "runtime/status_files.h"
#include "runtime/text.h"
#include "update_kinds.h"
#include "runtime/log.h"

// Loads a single raw image into a flash partition. The request's type bits select a kind, which
// gives both the file name and the partition device, and a remote request first downloads that
// file to the temporary directory. The file must then be non-empty, pass the signature check where
// signatures are required, and fit the partition. Every stage returns early on failure, so
// UPDATE_WriteFlashFileOn is reached only after all the earlier ones have passed.
static constexpr const char kLogUnit[] = "update";

namespace {

constexpr int kLoadKindCount = UPDATE_KindsInOrder(KindOrder::Load).iCount;

// The loadable kinds in the order a request's kind is chosen by.
constexpr std::array<LOAD_KIND_S, kLoadKindCount> LoadKinds()
{
    // Evaluated at compile time, so a bad index into kUpdateKinds stops the build. An entry's
    // position is its priority, because UPDATE_SelectLoadKind takes the first match.
    std::array<LOAD_KIND_S, kLoadKindCount> kinds{};
    const KindList order = UPDATE_KindsInOrder(KindOrder::Load);
    for (int i = 0; i < kLoadKindCount; ++i)
        kinds[i] = {order.aulBits[i], kUpdateKinds[UPDATE_KindIndex(order.aulBits[i])].load.pszRemoteName};
    return kinds;
}
constexpr std::array<LOAD_KIND_S, kLoadKindCount> kLoadKinds = LoadKinds();

void LocalFile(const LOAD_KIND_S *pstKind, LoadPath &szLocalPath)
{
    UPDATE_CopyText(szLocalPath, platform::kTmpDir);
    UPDATE_AppendText(szLocalPath, "/");
    UPDATE_AppendText(szLocalPath, pstKind->pszRemoteName);
}

constexpr const char kNotSupported[] = "not support this type, please check you param!";

}  // namespace

// A request with several loadable bits set still loads one image, the earliest in load order. The
// result points into the static table, so it stays valid and is not freed.
const LOAD_KIND_S *UPDATE_SelectLoadKind(uint32_t ulUpdateType)
{
    for (const LOAD_KIND_S &kind : kLoadKinds)
        if (ulUpdateType & kind.ulBit) return &kind;
    return nullptr;
}

bool UPDATE_GetLoadPaths(const UpdateRequest *pstReq, const LOAD_KIND_S *pstKind, LoadPath &szRemotePath,
                         LoadPath &szLocalPath)
{
    szRemotePath[0] = '\0';
    szLocalPath[0] = '\0';
    if (pstReq->PathFlag == 1) {
        const std::string_view dir = UPDATE_FieldText(pstReq->Path, sizeof pstReq->Path);
        // A cut remote path would name another file: refuse it.
        if (dir.size() + 1 + strlen(pstKind->pszRemoteName) >= LOAD_PATH_LEN) {
            UPDATE_LOG_NOTE("remote path too long, max %d", static_cast<int>(LOAD_PATH_LEN) - 1);
            return false;
        }
        UPDATE_CopyText(szRemotePath, dir);
        UPDATE_AppendText(szRemotePath, "/");
        UPDATE_AppendText(szRemotePath, pstKind->pszRemoteName);
        if (UPDATE_IsRemoteTrans(pstReq->TransType)) LocalFile(pstKind, szLocalPath);
    } else {
        UPDATE_CopyText(szRemotePath, pstKind->pszRemoteName);
        LocalFile(pstKind, szLocalPath);
    }
    return true;
}

namespace {

// Called twice per transfer with the same arguments except bMask: the unmasked text is run, the
// masked one is only logged.
int FormatLoad(const UpdateRequest *pstReq, const char *pszRemotePath, const char *pszLocalPath, bool bMask,
               char *pszCmd, size_t size)
{
    return UPDATE_FormatFetchCmd(pstReq->TransType, pstReq->Remote, pstReq->User, pstReq->Password, pszRemotePath,
                                 pszLocalPath, bMask, pszCmd, size);
}

bool Download(const char *pszCmd, const char *pszShown, const char *pszLocalPath, const char *pszWhat)
{
    UPDATE_LOG("loadinging....");
    UPDATE_LOG("loading cmd: %s", pszShown);
    UPDATE_Echo("%s", "");
    std::string reason;
    if (UPDATE_RunTransfer(pszCmd, pszLocalPath, &reason, false, pszWhat)) {
        UPDATE_LOG("loading done!");
        return true;
    }
    UPDATE_LOG_ECHO("load image file failed! please try again!");
    UPDATE_LOG_NOTE("loading %s failed, last: %s", pszLocalPath, reason.c_str());
    return false;
}

// The detached signature's path beside an image; false when it would not fit.
bool SigPath(char (&szOut)[LOAD_PATH_LEN], const char *pszImage)
{
    // snprintf returns the length it wanted, not what it stored, so 512 or more means the path was
    // cut; 511 is the longest that fits.
    int n = snprintf(szOut, sizeof szOut, "%s%s", pszImage, SIG_DETACHED_SUFFIX);
    return n > 0 && static_cast<size_t>(n) < sizeof szOut;
}

// On a recorder with trusted keys the image is written only with a valid
// detached signature, IMAGE.sig beside it (fetched the same way).
bool CheckLoadSignature(const UpdateRequest *pstReq, const LOAD_KIND_S *pstKind, const char *pszRemotePath,
                       const char *pszLocalPath, bool bRemote)
{
    if (!UPDATE_SignaturesRequired()) return true;
    char szRemoteSig[LOAD_PATH_LEN];
    char szLocalSig[LOAD_PATH_LEN];
    if (!SigPath(szRemoteSig, pszRemotePath) || !SigPath(szLocalSig, pszLocalPath)) {
        UPDATE_LOG_NOTE("remote path too long, max %d", static_cast<int>(LOAD_PATH_LEN) - 1);
        return false;
    }
    if (bRemote) {
        unlink(szLocalSig);  // a signature left from an earlier load proves nothing
        char szCmd[LOAD_PATH_LEN] = {};
        char szShown[FETCH_SHOWN_CMD_LEN] = {};
        if (FormatLoad(pstReq, szRemoteSig, szLocalSig, false, szCmd, sizeof szCmd) != 0) return false;
        FormatLoad(pstReq, szRemoteSig, szLocalSig, true, szShown, sizeof szShown);
        UPDATE_LOG("loading signature cmd: %s", szShown);
        if (!UPDATE_RunTransfer(szCmd, szLocalSig)) UPDATE_LOG_NOTE("load signature file %s failed.", szRemoteSig);
    }
    return UPDATE_CheckImageSignature(pszLocalPath, pstKind->pszRemoteName, szLocalSig);
}

}  // namespace

// The load's entry point takes no profile: the board is read here, once.
int UPDATE_LoadImage(const UpdateRequest *pstReq)
{
    const UpdateResult stLoad = UPDATE_LoadImageOn(pstReq, pstBoardProfile);
    if (!UPDATE_Ok(stLoad)) UPDATE_LOG("the load failed: %s", UPDATE_DescribeResult(stLoad).c_str());
    return UPDATE_ResultCode(stLoad);
}

UpdateResult UPDATE_LoadImageOn(const UpdateRequest *pstReq, const BoardProfile *pstBoard)
{
    FlashWritesScope writes;
    const LOAD_KIND_S *pstKind = UPDATE_SelectLoadKind(pstReq->UpdateType);
    const char *pszDevice =
        pstKind && pstBoard ? UPDATE_PartDevice(pstBoard, UPDATE_KindPartRole(pstKind->ulBit)) : nullptr;
    // A kind this board has no partition for is as unsupported as config.
    if (!pszDevice) {
        UPDATE_LOG_ECHO("%s", kNotSupported);
        return UPDATE_Refused(UpdateError::Failed, "a kind the board cannot load");
    }

    char szRemotePath[LOAD_PATH_LEN];
    char szLocalPath[LOAD_PATH_LEN];
    if (!UPDATE_GetLoadPaths(pstReq, pstKind, szRemotePath, szLocalPath))
        return UPDATE_Refused(UpdateError::Failed, "the image path");
    const bool bRemote = UPDATE_IsRemoteTrans(pstReq->TransType);
    char szCmd[LOAD_PATH_LEN] = {};
    if (bRemote && FormatLoad(pstReq, szRemotePath, szLocalPath, false, szCmd, sizeof szCmd) != 0)
        return UPDATE_Refused(UpdateError::Failed, "the load command");

    UPDATE_SetRate(UPDATE_RATE_LOAD_START);
    if (bDaemonsStopped == 0) FUNC_StopDaemons();
    UPDATE_SetRate(UPDATE_RATE_LOAD_READY);

    if (bRemote) {
        char szShown[FETCH_SHOWN_CMD_LEN] = {};
        FormatLoad(pstReq, szRemotePath, szLocalPath, true, szShown, sizeof szShown);
        const std::string what =
            UPDATE_DescribeTransfer(pstReq->TransType, pstReq->Remote, pstReq->User, szRemotePath);
        if (!Download(szCmd, szShown, szLocalPath, what.c_str()))
            return UPDATE_Refused(UpdateError::Failed, "the image download");
    }
    UPDATE_SetRate(UPDATE_RATE_LOAD_FETCHED);

    // Without an image the erase would leave the partition empty: stop first.
    const int32_t lSize = UPDATE_GetFileSize(szLocalPath);
    if (lSize <= 0) {
        UPDATE_LOG_NOTE("image file %s is missing or empty", szLocalPath[0] ? szLocalPath : "(none)");
        return UPDATE_Refused(UpdateError::Failed, "the image file");
    }
    if (!CheckLoadSignature(pstReq, pstKind, szRemotePath, szLocalPath, bRemote))
        return UPDATE_Refused(UpdateError::Failed, "the image signature");
    // The file writer looks at no root: there is nothing to probe.
    if (UPDATE_CheckFlashFits(pstBoard, FLASH_ROOT_S{}, FLASH_FROM_FILE, szLocalPath, pszDevice, pstBoard->flashType,
                              0, static_cast<uint32_t>(lSize), 0) != 0)
        return UPDATE_Refused(UpdateError::Failed, "the room for the image");
    int32_t iRet = UPDATE_WriteFlashFileOn(pstBoard, pszDevice, szLocalPath, pstBoard->flashType, 0,
                                           static_cast<uint32_t>(lSize), 0, UPDATE_RunFlashOps());
    if (iRet != 0) {
        UPDATE_LOG_ECHO("update uImage failed.");
        return UPDATE_OperationResult(iRet, "write the flash");
    }
    return UPDATE_Success();
}
