// Run planning: the "all" run first, then one run per remaining kind in bit
// order; the package's second name while the packaged tool runs; and the
// result summary after a successful update.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "board.h"
#include "engine/dispatch.h"
#include "engine/thread.h"
#include "flash/board_tables.h"
#include "update_kinds.h"
#include "runtime/log.h"

static constexpr const char kLogUnit[] = "update_comm";

namespace {

UpdateResult RunAndReport(UPDATE_TASK_S *pstTask, uint32_t ulType, const char *pszName)
{
    pstTask->ulUpdateType = ulType;
    pstTask->pszFileName = pszName;
    const UpdateResult stRun = UPDATE_DispatchOne(pstTask);
    if (!UPDATE_Ok(stRun)) UPDATE_LOG_ECHO("update %s failed! ulRet=%d", pszName, UPDATE_ResultCode(stRun));
    return stRun;
}

// The packaged tool may have removed the package's own name; the second name
// gives it back. When both names still lead to the package, rename() would
// do nothing and leave the second name behind, so it is removed instead.
void RestorePackageName(const UPDATE_LINK_S *pstLink)
{
    struct stat stLink, stBin;
    bool bSame = lstat(pstLink->szLinkName, &stLink) == 0 && lstat(pstLink->szBinName, &stBin) == 0 &&
                 stLink.st_dev == stBin.st_dev && stLink.st_ino == stBin.st_ino;
    if ((bSame ? unlink(pstLink->szLinkName) : rename(pstLink->szLinkName, pstLink->szBinName)) != 0) {
        int err = errno;
        UPDATE_LOG_ECHO("failed to rename %s to %s, error: %s", pstLink->szLinkName, pstLink->szBinName,
                        strerror(err));
    }
}

}  // namespace

// The dispatcher's entry points answer the codes of the typed runs.
int UPDATE_UpdateAll(UPDATE_TASK_S *pstTask) { return UPDATE_ResultCode(UPDATE_DispatchAll(pstTask)); }
int UPDATE_UpdateOne(UPDATE_TASK_S *pstTask) { return UPDATE_ResultCode(UPDATE_DispatchOne(pstTask)); }

UpdateResult UPDATE_DispatchAll(UPDATE_TASK_S *pstTask)
{
    uint32_t ulRequested = pstTask->pstRequest->UpdateType & ~static_cast<uint32_t>(UPDATE_TYPE_UPDATE);
    if (((ulRequested ^ pstTask->pstRun->pstBoard->supportMask) & UPDATE_TYPE_ALL) == 0) {
        ulRequested &= ~static_cast<uint32_t>(UPDATE_TYPE_ALL);
        if (UpdateResult stRun = RunAndReport(pstTask, UPDATE_TYPE_ALL, kAllRunName); !UPDATE_Ok(stRun)) return stRun;
    }
    for (int i = 0; i < UPDATE_KIND_COUNT; ++i) {
        uint32_t ulBit = 1u << i;
        if (!(ulRequested & ulBit)) continue;
        if (UpdateResult stRun = RunAndReport(pstTask, ulBit, UPDATE_KindName(i)); !UPDATE_Ok(stRun)) return stRun;
    }
    return UPDATE_Success();
}

UpdateResult UPDATE_DispatchOne(UPDATE_TASK_S *pstTask)
{
    uint32_t ulType = pstTask->ulUpdateType;
    if (ulType == UPDATE_TYPE_ALL) ulType = pstTask->pstRun->pstBoard->supportMask & UPDATE_TYPE_ALL;
    if (pstTask->pstRequest->UpdateType & UPDATE_TYPE_UPDATE) ulType |= UPDATE_TYPE_UPDATE;
    pstTask->ulUpdateType = ulType;

    UPDATE_LINK_S stLink = {};
    const UpdateResult stRun = UPDATE_DispatchImages(pstTask, &stLink);
    if (stLink.bLinked) RestorePackageName(&stLink);
    return stRun;
}

int UPDATE_LinkPackage(UPDATE_LINK_S *pstLink)
{
    if (link(pstLink->szBinName, pstLink->szLinkName) != 0) {
        int err = errno;
        UPDATE_LOG_ECHO("failed to create hard link %s for %s, error %s", pstLink->szLinkName, pstLink->szBinName,
                        strerror(err));
        return -1;
    }
    UPDATE_LOG("create hard link %s success", pstLink->szLinkName);
    return 0;
}

void UPDATE_ShowResult(const UpdateRequest *pstReq)
{
    const uint32_t ulType = pstReq->UpdateType;
    if (ulType & UPDATE_TYPE_UPDATE) return;  // the second stage reported its own
    // Its interface takes no profile: the board is read here, once.
    if (((pstBoardProfile->supportMask ^ ulType) & UPDATE_TYPE_ALL) == 0) {
        UPDATE_LOG_ECHO("update all success!");
        return;
    }
    // Ascending bit order; kinds without a summary name are not shown.
    for (const UpdateKind &kind : kUpdateKinds)
        if ((ulType & kind.ulBit) && !kind.summaryName.empty())
            UPDATE_LOG_ECHO("update %.*s success!", static_cast<int>(kind.summaryName.size()), kind.summaryName.data());
}
