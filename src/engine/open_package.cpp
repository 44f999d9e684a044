// The package prologue of the update thread and the relaunch.
#include "engine/open_package.h"

#include <cstring>

#include "fetch/fetch.h"
#include "package/signature.h"
#include "runtime/relaunch.h"
#include "update_kinds.h"

// Fills one record step by step, each step using what the earlier ones stored: the paths lead to
// the head, and the local file is then checked for its signature before its table is read. A
// failure stores its step and code and returns the partly filled record, so callers must test
// eFailed before using the table.
OpenedPackage OpenPackage(const UpdateRequest &stReq, const BoardProfile &stBoard)
{
    OpenedPackage stPkg;
    stPkg.pstBoard = &stBoard;
    auto failed = [&stPkg](OpenStep eStep, int iResult) {
        stPkg.eFailed = eStep;
        stPkg.iResult = iResult;
    };
    stPkg.compatList = UPDATE_ZeroAlloc<char>(PKG_COMPATLIST_LEN);
    if (!stPkg.compatList) {
        failed(OpenStep::Memory, -1);
        return stPkg;
    }
    if (UPDATE_GetPackagePath(&stReq, stPkg.szServerName, stPkg.szLocalPath) != 0) {
        failed(OpenStep::Path, -1);
        return stPkg;
    }

    // A remote package is requested by its server name, a local one by its path; the signature and
    // table steps read szLocalPath in both cases.
    const char *pszName = UPDATE_IsRemoteTrans(stReq.TransType) ? stPkg.szServerName : stPkg.szLocalPath;
    int iRet = UPDATE_GetPackageHead(stReq.TransType, stReq.Remote, stReq.User, stReq.Password, pszName, stReq.Url,
                                     stPkg.szHead, stPkg.compatList.get());
    if (iRet != 0) {
        failed(OpenStep::Head, iRet);
        return stPkg;
    }
    char szFields[sizeof stPkg.szHead];
    memcpy(szFields, stPkg.szHead, sizeof szFields);
    UPDATE_SplitVersionHead(szFields, &stPkg.stFields);

    // Nothing acts on a package before its signature holds, forced or not.
    iRet = UPDATE_ErrorCode(UPDATE_CheckPackageSignature(stPkg.szLocalPath, &stPkg.stBodyCrc));
    if (iRet != 0) {
        failed(OpenStep::Signature, iRet);
        return stPkg;
    }

    stPkg.table.reset(UPDATE_GetFileStruct(stPkg.szLocalPath));
    if (!stPkg.table) {
        failed(OpenStep::Table, -1);
        return stPkg;
    }
    return stPkg;
}

const FileStruct *UPDATE_PackageEntry(const OpenedPackage &stPkg, uint32_t ulKind)
{
    // The record keeps ownership of the table, which is null after any failed OpenPackage because
    // it is filled last.
    return UPDATE_GetSlot(stPkg.table.get(), UPDATE_SlotOf(stPkg.pstBoard, ulKind));
}
