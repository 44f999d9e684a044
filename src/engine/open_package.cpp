// The package prologue of the update thread and the relaunch.
#include "engine/open_package.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "engine/handover.h"
#include "fetch/fetch.h"
#include "platform.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "package/signature.h"
#include "package/stream_digest.h"
#include "runtime/relaunch.h"
#include "update_kinds.h"

static constexpr const char kLogUnit[] = "update";

namespace {

// Room in /tmp a run keeps beside the copy: the packaged tool, the status
// files, the customization archive (which has its own check).
constexpr uint64_t kCopyMargin = 2u * 1024 * 1024;

uint64_t TmpFreeBytes()
{
    struct statvfs st {};
    if (statvfs(platform::kTmpDir, &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// Sets the intake for the length of a fetch.
struct IntakeScope {
    explicit IntakeScope(const PackageIntake *pstIntake) { UPDATE_SetPackageIntake(pstIntake); }
    ~IntakeScope() { UPDATE_SetPackageIntake(nullptr); }
    IntakeScope(const IntakeScope &) = delete;
    IntakeScope &operator=(const IntakeScope &) = delete;
};

// The copy cannot be made: with trusted keys the package is refused (a
// signed package is used only from a copy nobody can change); without, it
// is read where it lies, as it always was, and the run says so once.
UpdateResult WithoutCopy(OpenedPackage &stPkg, const char *pszWhy)
{
    if (UPDATE_SignaturesRequired()) {
        UPDATE_LOG_NOTE("package %s refused: %s; with trusted keys a package is used only from its own copy in /tmp, "
                        "nothing written.",
                        stPkg.szShown, pszWhy);
        return UPDATE_Refused(UpdateError::Failed, "no room for the package copy");
    }
    UPDATE_LOG_NOTE("%s: the package %s is read where it lies.", pszWhy, stPkg.szShown);
    return UPDATE_Success();
}

UpdateResult NewCopy(OpenedPackage &stPkg)
{
    const UpdateResult stCreated = UPDATE_CreatePackageCopy(&stPkg.copy);
    if (UPDATE_Ok(stCreated)) {
        stPkg.digest.ReadsBackFrom(stPkg.copy.fd.get());
        return stCreated;
    }
    UPDATE_LOG_NOTE("cannot create %s for the package: %s", platform::kTmpPackage, strerror(stCreated.lDetail));
    return stCreated;
}

// Fetches a remote package into the run's copy, counting it on the way. A
// package an earlier run left in /tmp is removed first, never taken.
UpdateResult FetchIntoCopy(OpenedPackage &stPkg, const UpdateRequest &stReq)
{
    UPDATE_CopyText(stPkg.szShown, platform::kTmpPackage);
    if (UpdateResult stCopy = NewCopy(stPkg); !UPDATE_Ok(stCopy)) return stCopy;
    const PackageIntake stIntake{stPkg.copy.szPath, platform::kTmpPackage, stPkg.copy.fd.get(), &stPkg.digest};
    IntakeScope intake(&stIntake);
    // Its int is an update code: an HTTP download's 2 and 4 are its own.
    return UPDATE_CodeResult(UPDATE_GetRemoteBinFile(stReq.TransType, stReq.Remote, stReq.User, stReq.Password,
                                                     stPkg.szServerName, stReq.Url),
                             "fetch the package");
}

// Takes a local package: a copy the run may take as it is (a first stage's,
// at /tmp/Program.bin) through its descriptor, any other file copied into
// the run's copy in one pass that counts it.
UpdateResult TakeLocal(OpenedPackage &stPkg)
{
    UPDATE_CopyText(stPkg.szShown, stPkg.szLocalPath);
    UniqueFd source(open(stPkg.szLocalPath, O_RDONLY | O_CLOEXEC));
    if (!source) {
        const int iErr = errno;
        UPDATE_LOG("open file:%s", stPkg.szLocalPath);
        UPDATE_LOG_ECHO("Get version failed (error %s)", strerror(iErr));
        UPDATE_LOG_NOTE("cannot open the package %s: %s", stPkg.szLocalPath, strerror(iErr));
        if (iErr == ENOENT) UPDATE_NoteOtherCase(stPkg.szLocalPath);
        return UPDATE_SystemFailure(iErr, "open the package");
    }
    if (UPDATE_AdoptPackageCopy(source, &stPkg.copy)) {
        stPkg.digest.ReadsBackFrom(stPkg.copy.fd.get());
        stPkg.bHandedOver = UPDATE_TakeHandOver(stPkg.copy, &stPkg.digest);
        return UPDATE_Success();
    }
    UPDATE_DropHandOver();  // a word beside a file that is not the copy is not taken
    struct stat st {};
    if (fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        UPDATE_LOG_NOTE("cannot copy the package %s: not a regular file", stPkg.szShown);
        return UPDATE_Refused(UpdateError::Failed, "copy the package: not a regular file");
    }
    const uint64_t ullNeed = static_cast<uint64_t>(st.st_size) + kCopyMargin;
    const uint64_t ullFree = TmpFreeBytes();
    if (ullFree < ullNeed) {
        char szWhy[160];
        snprintf(szWhy, sizeof szWhy, "%s has room for %llu bytes, a copy of the package needs %llu", platform::kTmpDir,
                 static_cast<unsigned long long>(ullFree), static_cast<unsigned long long>(ullNeed));
        return WithoutCopy(stPkg, szWhy);
    }
    // The source stays open: a package that lay at /tmp/Program.bin itself
    // is read from its descriptor while the new copy takes the name.
    if (UpdateResult stCopy = NewCopy(stPkg); !UPDATE_Ok(stCopy)) return stCopy;
    stPkg.copy.bRemoveAtEnd = true;
    const PackageIntake stIntake{stPkg.copy.szPath, platform::kTmpPackage, stPkg.copy.fd.get(), &stPkg.digest};
    return UPDATE_CopyLocalPackage(source.get(), stPkg.szShown, stIntake);
}

}  // namespace

OpenedPackage OpenPackage(const UpdateRequest &stReq, const BoardProfile &stBoard)
{
    OpenedPackage stPkg;
    stPkg.pstBoard = &stBoard;
    auto failed = [&stPkg](OpenStep eStep, const UpdateResult &stResult) {
        stPkg.eFailed = eStep;
        stPkg.stResult = stResult;
    };
    stPkg.compatList = UPDATE_ZeroAlloc<char>(PKG_COMPATLIST_LEN);
    if (!stPkg.compatList) {
        failed(OpenStep::Memory, UPDATE_SystemFailure(ENOMEM, "allocate the compatibility list"));
        return stPkg;
    }
    if (UPDATE_GetPackagePath(&stReq, stPkg.szServerName, stPkg.szLocalPath) != 0) {
        failed(OpenStep::Path, UPDATE_Refused(UpdateError::Failed, "the package path"));
        return stPkg;
    }

    // The package is taken once, into the run's copy, before anything reads
    // it: every later step reads that copy through its descriptor, never the
    // name it came under.
    const bool bRemote = UPDATE_IsRemoteTrans(stReq.TransType) || stReq.TransType == TRANS_CLOUD;
    const UpdateResult stTaken = bRemote ? FetchIntoCopy(stPkg, stReq) : TakeLocal(stPkg);
    if (!UPDATE_Ok(stTaken)) {
        if (bRemote) UPDATE_LOG_ECHO("Get remote bin file failed.");
        failed(OpenStep::Head, stTaken);
        return stPkg;
    }
    if (stPkg.copy) {
        const UpdateResult stKept = stPkg.copy.bKept ? UPDATE_Success() : UPDATE_KeepPackageCopy(&stPkg.copy);
        if (!UPDATE_Ok(stKept)) {
            UPDATE_LOG_NOTE("the package copy %s was replaced while it came in: %s", platform::kTmpPackage,
                            strerror(stKept.lDetail));
            failed(OpenStep::Head, stKept);
            return stPkg;
        }
        UPDATE_CopyText(stPkg.szLocalPath, stPkg.copy.szPath);
    }
    const UpdateResult stHead =
        UPDATE_ReadPackageHead(stPkg.szLocalPath, stPkg.szShown, stPkg.szHead, stPkg.compatList.get());
    if (!UPDATE_Ok(stHead)) {
        failed(OpenStep::Head, stHead);
        return stPkg;
    }
    char szFields[sizeof stPkg.szHead];
    memcpy(szFields, stPkg.szHead, sizeof szFields);
    UPDATE_SplitVersionHead(szFields, &stPkg.stFields);

    // Nothing acts on a package before its signature holds, forced or not.
    PackageSigCheck stCheck;
    stCheck.pszShown = stPkg.szShown;
    stCheck.pstStreamed = stPkg.copy ? &stPkg.digest : nullptr;
    stCheck.pstVerified = &stPkg.stVerified;
    const UpdateError eSignature = UPDATE_CheckPackageSignature(stPkg.szLocalPath, &stPkg.stBodyCrc, &stCheck);
    if (eSignature != UpdateError::None) {
        failed(OpenStep::Signature, UPDATE_Refused(eSignature, "the package signature"));
        return stPkg;
    }
    stPkg.bSignVerified = stCheck.bChecked;
    // Without keys the body CRC counted on the way in stands for its read.
    struct stat st {};
    uint32_t ulCrc = 0;
    const bool bCounted = stPkg.copy && fstat(stPkg.copy.fd.get(), &st) == 0 &&
                          stPkg.digest.BodyCrc(static_cast<uint64_t>(st.st_size), &ulCrc);
    if (!stPkg.stBodyCrc.bCounted && bCounted) stPkg.stBodyCrc = {true, ulCrc};
    if (bCounted && !stPkg.bHandedOver) {
        crypto_sign_state stUnused;
        const uint64_t ullSize = static_cast<uint64_t>(st.st_size);
        const bool bSignCounted = ullSize > SIG_TRAILER_LEN &&
                                  stPkg.digest.SignState(ullSize, ullSize - SIG_TRAILER_LEN, &stUnused);
        UPDATE_LOG("the package's checks were counted as it came in (%s)",
                   !stPkg.bSignVerified ? "body CRC" : bSignCounted ? "body CRC and signature" : "body CRC; signature read");
    }

    stPkg.table.reset(UPDATE_GetFileStruct(stPkg.szLocalPath));
    if (!stPkg.table) {
        failed(OpenStep::Table, UPDATE_Refused(UpdateError::Failed, "the sub-image table"));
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
