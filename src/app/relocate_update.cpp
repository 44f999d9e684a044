// The way out for a command line this tool does not understand: the request
// goes to the update tool of the package.
#include "app/relocate_update.h"

#include <string>

#include "app/args.h"
#include "board.h"
#include "engine/handover.h"
#include "engine/open_package.h"
#include "flash/board_tables.h"
#include "package/package.h"
#include "platform.h"
#include "runtime/exec.h"
#include "runtime/fd.h"
#include "runtime/relaunch.h"
#include "runtime/request_words.h"
#include "runtime/runner_code.h"
#include "runtime/signals.h"
#include "runtime/status_files.h"
#include "runtime/log.h"
#include "update_kinds.h"
#include "version/decision.h"

static constexpr const char kLogUnit[] = "update";

namespace {

// The body CRC against the version head's crcSum: a tool out of a package
// that does not match its head is never started, forced or not.
UpdateResult CheckPackageCrc(const OpenedPackage &stPkg)
{
    if (UPDATE_CheckCountedCrc(UPDATE_ParseCrcSum(stPkg.stFields.szCrcSum), stPkg.szLocalPath, stPkg.stBodyCrc) == 0)
        return UPDATE_Success();
    UPDATE_LOG_ECHO("update check crc failed.");
    UPDATE_CleanAll();
    return UPDATE_Refused(UpdateError::BadPackage, "the body CRC");
}

// The relaunch's failure, reported to the watch and logged with its origin;
// its code is the result of RelocateUpdate.
int32_t Failed(const UpdateResult &stResult)
{
    UPDATE_LOG("the relaunch failed: %s", UPDATE_DescribeResult(stResult).c_str());
    UPDATE_Fail(UPDATE_ResultCode(stResult));
    return UPDATE_ResultCode(stResult);
}

// What the relaunch adds to a failed step of the package prologue.
const char *OpenFailureText(OpenStep eStep)
{
    switch (eStep) {
    case OpenStep::Memory:
    case OpenStep::Head: return "Get File failed.";
    case OpenStep::Table: return "update failed! please try again!";
    default: return nullptr;
    }
}

}  // namespace

int RelocateUpdate(const UpdateRequest *pstReq, const char *pszUnknown, bool bRelaunched)
{
    FlashWritesScope writes;  // the packaged tool's
    if (pstReq->TransType > TRANS_CLOUD) {
        UPDATE_Usage();
        return -1;
    }
    int iRet = UPDATE_CheckRemote(pstReq);
    if (iRet != 0) {
        UPDATE_CloseLog();
        return iRet;
    }
    // A relaunched second stage that still meets words it does not know would
    // only start itself again (and fail to replace the tool it runs from).
    if (bRelaunched) {
        UPDATE_LOG_ECHO("RelocateUpdate failed.");
        UPDATE_LOG_NOTE("the relaunched update tool does not know: %s", pszUnknown);
        UPDATE_Fail(-1);
        return -1;
    }
    // The packaged tool is another program: whether it would keep to -check
    // cannot be known here, so a check-only run never hands over to it.
    if (pstReq->CheckFlag == 1) {
        UPDATE_LOG_NOTE("check-only run with words this tool does not know (%s): the package's own update tool is "
                        "not started; nothing was fetched, erased or written", pszUnknown);
        UPDATE_Fail(-1);
        return -1;
    }
    const std::string unknown = UPDATE_DescribeUnknownWords(pszUnknown);
    if (!unknown.empty()) UPDATE_LOG_NOTE("%s", unknown.c_str());

    // The packaged tool is started only out of a package signed by a trusted
    // key; that read counts the body CRC as well.
    // Its interface takes no profile: the board is read here, once.
    OpenedPackage pkg = OpenPackage(*pstReq, *pstBoardProfile);
    if (pkg.eFailed != OpenStep::None) {
        if (const char *pszText = OpenFailureText(pkg.eFailed)) UPDATE_LOG_ECHO("%s", pszText);
        return Failed(pkg.stResult);
    }
    pkg.compatList.reset();
    const int32_t toolSlot = UPDATE_SlotOf(pkg.pstBoard, UPDATE_TYPE_UPDATE);
    const FileStruct *pstTool = UPDATE_PackageEntry(pkg, UPDATE_TYPE_UPDATE);
    if (pstTool->FileLength == 0) {
        UPDATE_LOG_ECHO("RelocateUpdate failed.");
        UPDATE_Fail(0);
        return -1;
    }

    // The body CRC covers the tool only where the table puts it in the body.
    UpdateResult stChecked =
        UPDATE_Refused(UPDATE_CheckEntries(pkg.table.get(), pkg.szLocalPath, &toolSlot, 1), "the sub-image table");
    if (UPDATE_Ok(stChecked)) stChecked = CheckPackageCrc(pkg);
    if (!UPDATE_Ok(stChecked)) return Failed(stChecked);
    UpdateToolLease toolLease;
    UpdateResult stTool = UPDATE_CheckCopyUnchanged(pkg);
    if (UPDATE_Ok(stTool))
        stTool = UPDATE_OperationResult(UPDATE_ReplaceUpdate(pstTool, pkg.szLocalPath), "extract the packaged tool");
    if (!UPDATE_Ok(stTool)) {
        UPDATE_LOG_ECHO("RelocateUpdate failed.");
        return Failed(stTool);
    }
    pkg.table.reset();

    char szBinDir[UPDATE_TEXT_LEN] = {};
    iRet = UPDATE_GetBinDir(pkg.copy ? platform::kTmpPackage : pkg.szLocalPath, szBinDir, sizeof szBinDir);
    if (iRet != 0) return iRet;

    char szUpdatePara[UPDATE_TEXT_LEN] = {};
    UPDATE_EncodePara(pstReq, pszUnknown, szUpdatePara);
    HandOverScope handOver(pkg);
    const UpdateResult stStage = UPDATE_StageResult(UPDATE_LaunchUpdate(szBinDir, szUpdatePara), "the packaged tool");
    if (!UPDATE_Ok(stStage)) UPDATE_LOG("the relaunch failed: %s", UPDATE_DescribeResult(stStage).c_str());
    return UPDATE_ResultCode(stStage);
}
