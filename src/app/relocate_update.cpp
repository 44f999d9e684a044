// The way out for a command line this tool does not understand: the request
// goes to the update tool of the package.
#include "app/relocate_update.h"

#include <string>

#include "app/args.h"
#include "board.h"
#include "fetch/fetch.h"
#include "flash/board_tables.h"
#include "package/package.h"
#include "package/signature.h"
#include "package_format.h"
#include "runtime/exec.h"
#include "runtime/fd.h"
#include "runtime/relaunch.h"
#include "runtime/request_words.h"
#include "runtime/signals.h"
#include "runtime/status_files.h"
#include "runtime/log.h"
#include "update_kinds.h"
#include "version/decision.h"

static constexpr const char kLogUnit[] = "update";

namespace {

// The body CRC against the version head's crcSum: a tool out of a package
// that does not match its head is never started, forced or not.
int CheckPackageCrc(char *pszHead, const char *pszLocalPath, const CountedCrc &stCounted)
{
    VersionHeadFields stFields = {};
    UPDATE_SplitVersionHead(pszHead, &stFields);
    if (UPDATE_CheckCountedCrc(UPDATE_ParseCrcSum(stFields.szCrcSum), pszLocalPath, stCounted) == 0) return 0;
    UPDATE_LOG_ECHO("update check crc failed.");
    UPDATE_CleanAll();
    return UPDATE_ErrorCode(UpdateError::BadPackage);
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
        UPDATE_LOG_ECHO("the relaunched update tool does not know: %s", pszUnknown);
        UPDATE_Fail(-1);
        return -1;
    }
    const std::string unknown = UPDATE_DescribeUnknownWords(pszUnknown);
    if (!unknown.empty()) UPDATE_LOG_ECHO("%s", unknown.c_str());

    char szServerName[UPDATE_TEXT_LEN] = {};
    char szLocalPath[UPDATE_TEXT_LEN] = {};
    if (UPDATE_GetPackagePath(pstReq, szServerName, szLocalPath) != 0) {
        UPDATE_Fail(-1);
        return -1;
    }

    // The head is read once more than its text, so it always ends in a NUL.
    char szHead[PKG_VERSION_HEAD_LEN + 1] = {};
    auto list = UPDATE_ZeroAlloc<char>(PKG_COMPATLIST_LEN);
    if (!list) {
        UPDATE_LOG_ECHO("Get File failed.");
        UPDATE_Fail(-1);
        return -1;
    }
    const char *pszName = UPDATE_IsRemoteTrans(pstReq->TransType) ? szServerName : szLocalPath;
    iRet = UPDATE_GetPackageHead(pstReq->TransType, pstReq->Remote, pstReq->User, pstReq->Password, pszName,
                                 pstReq->Url, szHead, list.get());
    if (iRet != 0) {
        UPDATE_LOG_ECHO("Get File failed.");
        UPDATE_Fail(iRet);
        return iRet;
    }
    list.reset();
    // The packaged tool is started only out of a package signed by a trusted
    // key; that read counts the body CRC as well.
    CountedCrc stBodyCrc;
    iRet = UPDATE_ErrorCode(UPDATE_CheckPackageSignature(szLocalPath, &stBodyCrc));
    if (iRet != 0) {
        UPDATE_Fail(iRet);
        return iRet;
    }

    FileTablePtr table(UPDATE_GetFileStruct(szLocalPath));
    if (!table) {
        UPDATE_LOG_ECHO("update failed! please try again!");
        UPDATE_Fail(-1);
        return -1;
    }
    const int32_t toolSlot = UPDATE_SlotOf(pstBoardProfile, UPDATE_TYPE_UPDATE);
    const FileStruct *pstTool = UPDATE_GetSlot(table.get(), toolSlot);
    if (pstTool->FileLength == 0) {
        UPDATE_LOG_ECHO("RelocateUpdate failed.");
        UPDATE_Fail(0);
        return -1;
    }

    // The body CRC covers the tool only where the table puts it in the body.
    iRet = UPDATE_ErrorCode(UPDATE_CheckEntries(table.get(), szLocalPath, &toolSlot, 1));
    if (iRet == 0) iRet = CheckPackageCrc(szHead, szLocalPath, stBodyCrc);
    if (iRet != 0) {
        UPDATE_Fail(iRet);
        return iRet;
    }
    UpdateToolLease toolLease;
    iRet = UPDATE_ReplaceUpdate(pstTool, szLocalPath);
    if (iRet != 0) {
        UPDATE_LOG_ECHO("RelocateUpdate failed.");
        UPDATE_Fail(iRet);
        return iRet;
    }
    table.reset();

    char szBinDir[UPDATE_TEXT_LEN] = {};
    iRet = UPDATE_GetBinDir(szLocalPath, szBinDir, sizeof szBinDir);
    if (iRet != 0) return iRet;

    char szUpdatePara[UPDATE_TEXT_LEN] = {};
    UPDATE_EncodePara(pstReq, pszUnknown, szUpdatePara);
    return UPDATE_LaunchUpdate(szBinDir, szUpdatePara);
}
