// One run of the dispatcher: the prologue, then either the hand-over to the
// package's own update tool or the images written here in their fixed order.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "bootenv/update_nvram.h"
#include "custom/custom.h"
#include "custom/language.h"
#include "engine/dispatch.h"
#include "engine/handover.h"
#include "engine/slave.h"
#include "engine/run_flash.h"
#include "engine/thread.h"
#include "flash/flash_writer.h"
#include "flash/mtd_probe.h"
#include "package/package.h"
#include "platform.h"
#include "runtime/console.h"
#include "runtime/exec.h"
#include "runtime/relaunch.h"
#include "runtime/request_words.h"
#include "runtime/runner_code.h"
#include "runtime/shell.h"
#include "runtime/status_files.h"
#include "runtime/text.h"
#include "update_kinds.h"
#include "runtime/log.h"

static constexpr const char kLogUnit[] = "update";

namespace {

constexpr uint32_t kGcStopKinds = 0x03f;  // kinds whose partitions a jffs2 collector may be using

const UpdateKind &Row(uint32_t ulBit) { return UPDATE_KindRow(ulBit); }
const char *KindName(uint32_t ulBit) { return Row(ulBit).pszKindName; }
int RoleOf(uint32_t ulBit) { return UPDATE_KindPartRole(ulBit); }

const BoardProfile *BoardOf(const UPDATE_TASK_S *pstTask) { return pstTask->pstRun->pstBoard; }

// The table entry of a kind's member (image, packaged tool, customization).
const FileStruct *EntryOf(const UPDATE_TASK_S *pstTask, uint32_t ulBit)
{
    return UPDATE_GetSlot(pstTask->pstFileStruct, UPDATE_SlotOf(BoardOf(pstTask), ulBit));
}

std::string EntryName(const FileStruct *pstEntry)
{
    return std::string(UPDATE_FieldText(pstEntry->FileName, sizeof pstEntry->FileName));
}

void LogEntry(const FileStruct *pstEntry, bool bEcho)
{
    std::string name = EntryName(pstEntry);
    if (bEcho)
        UPDATE_LOG_ECHO("read FileName:%s, FileLength:%u, FileOffset: %u, FlashOffset:%u", name.c_str(),
                        pstEntry->FileLength, pstEntry->FileOffset, pstEntry->FlashOffset);
    else
        UPDATE_LOG("read FileName:%s, FileLength:%u, FileOffset: %u, FlashOffset:%u", name.c_str(),
                   pstEntry->FileLength, pstEntry->FileOffset, pstEntry->FlashOffset);
}

// An image the package does not carry (its slot lies beyond the table, or it
// has no bytes) would leave its partition erased and empty.
bool HasImage(const UPDATE_TASK_S *pstTask, uint32_t ulBit) { return EntryOf(pstTask, ulBit)->FileLength != 0; }

// Whether the board has a device for the role; a role without one cannot be
// written at all.
bool HasDevice(const BoardProfile *pstBoard, int iRole) { return UPDATE_PartDevice(pstBoard, iRole) != nullptr; }

// Whether the kind's image can be written; a failure after saying why.
UpdateResult CheckImage(const UPDATE_TASK_S *pstTask, uint32_t ulBit)
{
    const int iRole = RoleOf(ulBit);
    if (!HasDevice(BoardOf(pstTask), iRole)) {
        UPDATE_LOG_NOTE("update %s refused: this board has no partition for %s, nothing written.",
                        pstTask->pszFileName, KindName(ulBit));
        return UPDATE_Refused(UpdateError::Failed, "no partition for the image");
    }
    if (!HasImage(pstTask, ulBit)) {
        UPDATE_LOG_NOTE("update %s refused: the package has no %s image (slot %d, %u entries in its table), "
                        "nothing written.",
                        pstTask->pszFileName, KindName(ulBit), static_cast<int>(UPDATE_SlotOf(BoardOf(pstTask), ulBit)),
                        pstTask->pstFileStruct->ulCount);
        return UPDATE_Refused(UpdateError::Failed, "no image in the package");
    }
    return UPDATE_Success();
}

// Before anything is touched: every image whose failure would stop the run
// must be in the package, on a partition the board has.
UpdateResult CheckRunImages(const UPDATE_TASK_S *pstTask)
{
    const uint32_t ulType = pstTask->ulUpdateType;
    for (uint32_t ulBit : kOwnStepKinds) {
        if (!(ulType & ulBit) || !Row(ulBit).step.pszFailed) continue;
        if (UpdateResult stImage = CheckImage(pstTask, ulBit); !UPDATE_Ok(stImage)) return stImage;
    }
    uint32_t aulSlaves[SLAVE_KIND_COUNT];
    const int iSlaves = UPDATE_SlaveKindsToWrite(BoardOf(pstTask), ulType, aulSlaves);
    for (int i = 0; i < iSlaves; ++i)
        if (UpdateResult stImage = CheckImage(pstTask, aulSlaves[i]); !UPDATE_Ok(stImage)) return stImage;
    return UPDATE_Success();
}

UpdateResult WriteEntry(const UPDATE_TASK_S *pstTask, int iRole, const FileStruct *pstEntry)
{
    if (UpdateResult stCopy = UPDATE_CheckCopyUnchanged(pstTask->pstRun->package); !UPDATE_Ok(stCopy)) return stCopy;
    const BoardProfile *pstBoard = BoardOf(pstTask);
    UpdateRun &stRun = *pstTask->pstRun;
    return UPDATE_OperationResult(UPDATE_DispatchOps(stRun).pfnWriteFlash(
                                      pstBoard, UPDATE_RunFacts(stRun).stRoot, UPDATE_PartDevice(pstBoard, iRole),
                                      pstTask->pszBinFile, pstBoard->flashType, pstEntry->FileOffset,
                                      pstEntry->FileLength, pstEntry->FlashOffset),
                                  "write the flash");
}

// The root was read before the remount, which keeps the mount's device:
// whether /var/runtime is ubi1_0 reads the same after it.
void RemountConfigReadOnly(const UPDATE_TASK_S *pstTask)
{
    UPDATE_LOG_ECHO("remount config mtd as read-only");
    const DISPATCH_OPS_S &ops = UPDATE_DispatchOps(*pstTask->pstRun);
    char szCmd[128];
    if (UPDATE_ConfigRemountCmd(UPDATE_RunFacts(*pstTask->pstRun).stRoot, szCmd, sizeof szCmd))
        ops.pfnSystem(szCmd);
    else
        UPDATE_LOG_ECHO("remount nothing");
}

// A phase of the environment rewrite failed: the message keeps the code the
// run fails with, the log says where the failure came from.
UpdateResult EnvRewriteFailed(const UpdateResult &stPhase)
{
    UPDATE_LOG_ECHO("\nfailed to update back env iRet %d.", UPDATE_ResultCode(stPhase));
    UPDATE_LOG("the environment rewrite failed: %s", UPDATE_DescribeResult(stPhase).c_str());
    return stPhase;
}

// The boot loader write between the two phases of the environment rewrite:
// the copies the package's boot loader needs before it, the one the
// installed boot loader reads after it has been read back; a failed write
// gives the first phase's copies their old checksum back.
UpdateResult WriteBootLoader(const UPDATE_TASK_S *pstTask, int iRole, const FileStruct *pstEntry)
{
    if (!pstTask->pstRun->bRewriteEnv) return WriteEntry(pstTask, iRole, pstEntry);
    const char *pszPub = pstTask->pstRun->stVersions.szImagePub;
    const MTD_OPS_S &stMtd = *UPDATE_DispatchOps(*pstTask->pstRun).pstMtd;
    unsigned uStamped = 0;
    const UpdateResult stBefore = UPDATE_RewriteEnvPhase(stMtd, pszPub, EnvPhase::BeforeBootLoader, &uStamped);
    if (!UPDATE_Ok(stBefore)) return EnvRewriteFailed(stBefore);
    const UpdateResult stWritten = WriteEntry(pstTask, iRole, pstEntry);
    if (!UPDATE_Ok(stWritten)) {
        const UpdateResult stReverted = UPDATE_RevertEnvPhase(stMtd, pszPub, uStamped);
        if (!UPDATE_Ok(stReverted))
            UPDATE_LOG_NOTE("the boot loader environment could not be given its old checksums back: %s",
                            UPDATE_DescribeResult(stReverted).c_str());
        return stWritten;
    }
    const UpdateResult stAfter = UPDATE_RewriteEnvPhase(stMtd, pszPub, EnvPhase::AfterBootLoader, nullptr);
    if (!UPDATE_Ok(stAfter)) return EnvRewriteFailed(stAfter);
    UPDATE_LOG_ECHO("\nsuccess to update envcrc bakenvcrc. ");
    return UPDATE_Success();
}

// The step's failure when it stops the run, else success.
UpdateResult RunImageStep(const UPDATE_TASK_S *pstTask, uint32_t ulBit)
{
    const KindStep &s = Row(ulBit).step;
    const int iRole = RoleOf(ulBit);
    if (pstTask->ulUpdateType & ulBit) {
        if (ulBit == UPDATE_TYPE_CONFIG) RemountConfigReadOnly(pstTask);
        UPDATE_LOG_ECHO("%s", s.pszAnnounce);
        const FileStruct *pstEntry = EntryOf(pstTask, ulBit);
        LogEntry(pstEntry, s.bEchoEntry);
        // Only steps that go on after a failure get here without their image
        // (the others were checked before the run began). A partition that
        // is only erased needs no bytes.
        if (!HasDevice(BoardOf(pstTask), iRole) || (!s.bEraseOnly && pstEntry->FileLength == 0)) {
            UPDATE_LOG_NOTE("update %s: nothing to write here, the partition is left as it is.", KindName(ulBit));
        } else {
            UPDATE_EnterStep(UPDATE_KindStepName(ulBit));
            const UpdateResult stWritten = ulBit == UPDATE_TYPE_UBOOT ? WriteBootLoader(pstTask, iRole, pstEntry)
                                                                      : WriteEntry(pstTask, iRole, pstEntry);
            if (!UPDATE_Ok(stWritten) && s.pszFailed) {
                UPDATE_LOG("%s", s.pszFailed);
                return stWritten;
            }
        }
    }
    if (s.ulRateAfter != 0) UPDATE_SetRate(s.ulRateAfter);
    return UPDATE_Success();
}

// The flash writer runs the applets through /tmp/busybox: the packaged tool
// left there by a first stage, the installed copy in /tmp, or ourselves.
UpdateResult ProvideAppletHost()
{
    constexpr const char kWhat[] = "provide the applet host";
    if (access(platform::kAppletHost, R_OK | X_OK) == 0) return UPDATE_Success();
    if (access(platform::kTmpUpdate, R_OK | X_OK) == 0) {
        char szCmd[64];
        if (UPDATE_FormatCmd(szCmd, sizeof szCmd, "ln -s %s %s", platform::kTmpUpdate, platform::kAppletHost) < 0)
            return UPDATE_Refused(UpdateError::Failed, kWhat);
        int iRet = FUNC_System(szCmd);
        if (iRet != 0) UPDATE_LOG_ECHO("exec cmd %s failed", szCmd);
        return UPDATE_CommandResult(iRet, kWhat);
    }
    char szSelf[SELF_PATH_LEN] = {};
    if (!UPDATE_ReadSelfPath(szSelf)) return UPDATE_Refused(UpdateError::Failed, kWhat);
    // The copy is taken of the running image itself: the path it was started
    // from (/tmp/memupdate) may meanwhile name another start's copy, or none.
    char szImage[32];
    snprintf(szImage, sizeof szImage, platform::kProcExeFormat, static_cast<int>(getpid()));
    const char *apszCopy[] = {platform::kSystemBusybox, "cp", "-f", szImage, platform::kAppletHost};
    int iRet = FUNC_ExecWords(apszCopy, 5);
    if (iRet != 0) UPDATE_LOG_ECHO("exec cmd %s failed", FUNC_JoinWords(apszCopy, 5).c_str());
    return UPDATE_CommandResult(iRet, kWhat);
}

// The extraction's failure, else success; a customization that cannot be
// applied does not stop the run.
UpdateResult ApplyCustomization(const UPDATE_TASK_S *pstTask)
{
    const FileStruct *pstCustom = EntryOf(pstTask, UPDATE_TYPE_OEM);
    UPDATE_LOG("customization length: %u.", pstCustom->FileLength);
    if (pstCustom->FileLength == 0 || (pstTask->ulUpdateType & UPDATE_TYPE_UBOOT)) return UPDATE_Success();
    UPDATE_LOG("update custom file.");
    int iRet = UPDATE_UnpackFile(pstTask->pszBinFile, pstCustom->FileOffset, pstCustom->FileLength,
                                 platform::kCustomZip);
    if (iRet != 0) {
        UPDATE_LOG("update unpack custom file failed.");
        return UPDATE_OperationResult(iRet, "unpack the customization");
    }
    UPDATE_LOG("update UPDATE_LoadCustom.");
    if (UPDATE_LoadCustom(platform::kCustomZip) != 0) UPDATE_LOG("load custom failed.");
    return UPDATE_Success();
}

// The flash steps the run will take, for the console's "[i/n]".
int CountFlashSteps(const UPDATE_TASK_S *pstTask)
{
    int iCount = 0;
    for (uint32_t ulBit : kOwnStepKinds) {
        if (!(pstTask->ulUpdateType & ulBit) || !HasDevice(BoardOf(pstTask), RoleOf(ulBit))) continue;
        if (Row(ulBit).step.bEraseOnly || HasImage(pstTask, ulBit)) ++iCount;
    }
    uint32_t aulSlaves[SLAVE_KIND_COUNT];
    return iCount + UPDATE_SlaveKindsToWrite(BoardOf(pstTask), pstTask->ulUpdateType, aulSlaves);
}

struct FlashSteps {
    explicit FlashSteps(const UPDATE_TASK_S *pstTask) { UPDATE_PlanSteps(CountFlashSteps(pstTask)); }
    ~FlashSteps() { UPDATE_EndSteps(); }
    FlashSteps(const FlashSteps &) = delete;
    FlashSteps &operator=(const FlashSteps &) = delete;
};

UpdateResult RunOwnPath(UPDATE_TASK_S *pstTask)
{
    if (UpdateResult stImages = CheckRunImages(pstTask); !UPDATE_Ok(stImages)) return stImages;
    FlashSteps steps(pstTask);

    UPDATE_LoadLanguageCfg();
    if (UpdateResult stHost = ProvideAppletHost(); !UPDATE_Ok(stHost)) return stHost;
    if (UpdateResult stCustom = ApplyCustomization(pstTask); !UPDATE_Ok(stCustom)) return stCustom;
    if (pstTask->ulUpdateType & kGcStopKinds) UPDATE_KillJffs2GcOf(UPDATE_RunFacts(*pstTask->pstRun).lMtdDevices);

    for (uint32_t ulBit : kOwnStepKinds)
        if (UpdateResult stStep = RunImageStep(pstTask, ulBit); !UPDATE_Ok(stStep)) return stStep;
    return UPDATE_WriteSlaveImages(pstTask);
}

// Copies a package that does not lie in RAM into /tmp, so the packaged tool
// reads it from there while the flash it came from is rewritten.
UpdateResult RelocatePackage(const char *pszBinFile)
{
    UPDATE_LOG_ECHO("update relocate %s -> %s", pszBinFile, platform::kTmpPackage);
    const char *apszCopy[] = {platform::kSystemBusybox, "cp", "-f", pszBinFile, platform::kTmpPackage};
    int iRet = FUNC_ExecWords(apszCopy, 5);
    if (iRet != 0) UPDATE_LOG("relocate cmd %s failed.", FUNC_JoinWords(apszCopy, 5).c_str());
    return UPDATE_CommandResult(iRet, "relocate the package");
}

UpdateResult RunFirstStage(UPDATE_TASK_S *pstTask, UPDATE_LINK_S *pstLink, const FileStruct *pstTool)
{
    constexpr const char kWhat[] = "hand over to the packaged tool";
    char szUpdatePara[UPDATE_TEXT_LEN] = {};
    UpdateToolLease toolLease;
    if (UpdateResult stCopy = UPDATE_CheckCopyUnchanged(pstTask->pstRun->package); !UPDATE_Ok(stCopy)) return stCopy;
    int iRet = UPDATE_ReplaceUpdate(pstTool, pstTask->pszBinFile);
    if (iRet != 0) return UPDATE_OperationResult(iRet, "extract the packaged tool");

    uint32_t ulType = pstTask->ulUpdateType & ~static_cast<uint32_t>(UPDATE_TYPE_UPDATE);
    pstTask->ulUpdateType = ulType;
    UPDATE_AppendTypeWord(ulType, false, szUpdatePara);
    UPDATE_AppendFlagWords(pstTask->pstRequest->ForceFlag, 0, szUpdatePara);
    UPDATE_LOG_ECHO("after encode, szUpdatePara: %s", szUpdatePara);

    char szBinDir[UPDATE_TEXT_LEN] = {};
    const OpenedPackage &stPkg = pstTask->pstRun->package;
    // The packaged tool gets the run's copy, /tmp/Program.bin.
    if (stPkg.copy) {
        if (UPDATE_GetBinDir(platform::kTmpPackage, szBinDir, sizeof szBinDir) != 0)
            return UPDATE_Refused(UpdateError::Failed, kWhat);
    } else if (UPDATE_NeedRelocate(pstTask->pszBinFile) == 1) {
        if (UpdateResult stMoved = RelocatePackage(pstTask->pszBinFile); !UPDATE_Ok(stMoved)) return stMoved;
        UPDATE_CopyText(szBinDir, platform::kTmpDir);
    } else if (UPDATE_GetBinDir(pstTask->pszBinFile, szBinDir, sizeof szBinDir) != 0) {
        return UPDATE_Refused(UpdateError::Failed, kWhat);
    }

    if (UPDATE_FormatCmd(pstLink->szLinkName, sizeof pstLink->szLinkName, "%s/ln%s", szBinDir,
                         pstTask->pszFileName) < 0 ||
        UPDATE_FormatCmd(pstLink->szBinName, sizeof pstLink->szBinName, "%s/%s", szBinDir, platform::kPackageName) <
            0) {
        UPDATE_LOG_NOTE("update invalid bin dir %s (too long for the link names).", szBinDir);
        return UPDATE_Refused(UpdateError::Failed, kWhat);
    }
    struct stat st;
    if (lstat(pstLink->szLinkName, &st) != 0) {
        if (UPDATE_LinkPackage(pstLink) != 0) return UPDATE_Refused(UpdateError::Failed, "link the package");
        pstLink->bLinked = 1;
    }

    UPDATE_SetRate(UPDATE_RATE_HANDED_OVER);
    UPDATE_NoteSecondStage(true);
    HandOverScope handOver(stPkg);
    iRet = UPDATE_LaunchUpdate(szBinDir, szUpdatePara);
    UPDATE_NoteSecondStage(false);
    return UPDATE_StageResult(iRet, "the packaged tool");
}

// The kinds whose images a request writes, in the order they are written:
// the own path's steps that carry data, then the slave images.
int WrittenKinds(const BoardProfile *pstBoard, uint32_t ulRequest, uint32_t *pulKinds)
{
    int iCount = 0;
    for (uint32_t ulBit : kOwnStepKinds)
        if ((ulRequest & ulBit) && !Row(ulBit).step.bEraseOnly) pulKinds[iCount++] = ulBit;
    return iCount + UPDATE_SlaveKindsToWrite(pstBoard, ulRequest, pulKinds + iCount);
}
constexpr int kMaxWrittenKinds = UPDATE_KindsInOrder(KindOrder::Step).iCount;

uint32_t RequestedKinds(const BoardProfile *pstBoard, uint32_t ulRequest)
{
    uint32_t ulKinds = ulRequest & ~static_cast<uint32_t>(UPDATE_TYPE_UPDATE);
    // "all" is carried out as the kinds of it the board supports.
    if (((ulKinds ^ pstBoard->supportMask) & UPDATE_TYPE_ALL) == 0) ulKinds |= pstBoard->supportMask & UPDATE_TYPE_ALL;
    return ulKinds;
}

// Whether a failed write of the kind's image ends the run (the slave images'
// always do).
bool StopsTheRun(uint32_t ulBit) { return Row(ulBit).step.pszFailed != nullptr; }

const DISPATCH_OPS_S kRealDispatchOps = {UPDATE_WriteFlashForRun, FUNC_System, UPDATE_ReadPlatformFacts,
                                         &kMtdKernelOps};

}  // namespace

UpdateResult UPDATE_CheckRequestTable(const BoardProfile *pstBoard, uint32_t ulRequest, const FileTable *pstTable,
                                      const char *pszBinFile)
{
    const uint32_t ulKinds = RequestedKinds(pstBoard, ulRequest);
    uint32_t aulKinds[kMaxWrittenKinds];
    const int iKinds = WrittenKinds(pstBoard, ulKinds, aulKinds);
    int32_t aSlots[kMaxWrittenKinds + 2];
    int iSlots = 0;
    for (int i = 0; i < iKinds; ++i) aSlots[iSlots++] = UPDATE_SlotOf(pstBoard, aulKinds[i]);
    // The packaged tool and the customization archive, where the runs read
    // them (an entry without bytes is not read and passes).
    if (ulRequest & UPDATE_TYPE_UPDATE) aSlots[iSlots++] = UPDATE_SlotOf(pstBoard, UPDATE_TYPE_UPDATE);
    if (ulKinds & ~static_cast<uint32_t>(UPDATE_TYPE_UBOOT))
        aSlots[iSlots++] = UPDATE_SlotOf(pstBoard, UPDATE_TYPE_OEM);
    return UPDATE_Refused(UPDATE_CheckEntries(pstTable, pszBinFile, aSlots, iSlots), "the sub-image table");
}

UpdateResult UPDATE_CheckRequestFits(UpdateRun &stRun, uint32_t ulRequest, const FileTable *pstTable)
{
    const BoardProfile *pstBoard = stRun.pstBoard;
    uint32_t aulKinds[kMaxWrittenKinds];
    const int iKinds = WrittenKinds(pstBoard, RequestedKinds(pstBoard, ulRequest), aulKinds);
    // A run that lacks an image it cannot go without is refused by the
    // dispatcher, with that reason, before it writes anything.
    for (int i = 0; i < iKinds; ++i) {
        const PartitionRef &ref = pstBoard->partitions[RoleOf(aulKinds[i])];
        if (StopsTheRun(aulKinds[i]) &&
            (!ref.device || UPDATE_GetSlot(pstTable, UPDATE_SlotOf(pstBoard, aulKinds[i]))->FileLength == 0))
            return UPDATE_Success();
    }
    for (int i = 0; i < iKinds; ++i) {
        const int iRole = RoleOf(aulKinds[i]);
        const PartitionRef &ref = pstBoard->partitions[iRole];
        const FileStruct *pstEntry = UPDATE_GetSlot(pstTable, UPDATE_SlotOf(pstBoard, aulKinds[i]));
        // What the run will not write (refused or skipped there) needs no room.
        if (!ref.device || pstEntry->FileLength == 0) continue;
        int iRet = UPDATE_CheckFlashFits(pstBoard, UPDATE_RunFacts(stRun).stRoot, FLASH_FROM_PACKAGE,
                                         KindName(aulKinds[i]), ref.device, pstBoard->flashType, pstEntry->FileOffset,
                                         pstEntry->FileLength, pstEntry->FlashOffset,
                                         *UPDATE_DispatchOps(stRun).pstMtd);
        if (iRet != 0) return UPDATE_OperationResult(iRet, "the room for the image");
    }
    return UPDATE_Success();
}

bool UPDATE_IsFirstStage(const BoardProfile *pstBoard, uint32_t ulType, const FileTable *pstTable)
{
    return (ulType & UPDATE_TYPE_UPDATE) &&
           UPDATE_GetSlot(pstTable, UPDATE_SlotOf(pstBoard, UPDATE_TYPE_UPDATE))->FileLength != 0;
}

bool UPDATE_RunsCheckBody(const BoardProfile *pstBoard, const UpdateRequest *pstReq, const FileTable *pstTable)
{
    // Forcing skips the check of what we write ourselves, never of a tool we
    // are about to run.
    return pstReq->ForceFlag != 1 || UPDATE_IsFirstStage(pstBoard, pstReq->UpdateType, pstTable);
}

UpdateResult UPDATE_CheckBody(uint32_t ulCrcNum, const char *pszBinFile, const CountedCrc &stCounted)
{
    if (UPDATE_CheckCountedCrc(ulCrcNum, pszBinFile, stCounted) == 0) return UPDATE_Success();
    UPDATE_LOG_ECHO("update check crc failed.");
    UPDATE_CleanAll();
    return UPDATE_Refused(UpdateError::BadPackage, "the body CRC");
}

const DISPATCH_OPS_S &UPDATE_DispatchOps(const UpdateRun &stRun)
{
    return stRun.pstDeviceOps ? *stRun.pstDeviceOps : kRealDispatchOps;
}

const PLATFORM_FACTS_S &UPDATE_RunFacts(UpdateRun &stRun)
{
    if (!stRun.bFactsRead) {
        stRun.stFacts = UPDATE_DispatchOps(stRun).pfnProbePlatform();
        stRun.bFactsRead = true;
    }
    return stRun.stFacts;
}

// The config partition is rewritten under a mounted /var/runtime: that mount
// is made read-only first where the root kind tells how.
bool UPDATE_ConfigRemountCmd(const FLASH_ROOT_S &stRoot, char *pszCmd, size_t size)
{
    const char *pszFsType = nullptr;
    if (stRoot.bYaffs2)
        pszFsType = "yaffs2";
    else if (stRoot.bJffs2 || (stRoot.bSquashfs && !stRoot.bConfigOnUbi))
        pszFsType = "jffs2";
    if (!pszFsType) return false;
    return UPDATE_FormatCmd(pszCmd, size, "mount -o remount,ro -t %s %s %s", pszFsType, platform::kConfigBlockDevice,
                            platform::kRuntimeDir) >= 0;
}

// The images' own entry point answers the code of UPDATE_DispatchImages.
int UPDATE_UpdateImages(UPDATE_TASK_S *pstTask, UPDATE_LINK_S *pstLink)
{
    return UPDATE_ResultCode(UPDATE_DispatchImages(pstTask, pstLink));
}

UpdateResult UPDATE_DispatchImages(UPDATE_TASK_S *pstTask, UPDATE_LINK_S *pstLink)
{
    pstLink->bLinked = 0;
    const FileStruct *pstTool = EntryOf(pstTask, UPDATE_TYPE_UPDATE);
    const bool bFirstStage = UPDATE_IsFirstStage(BoardOf(pstTask), pstTask->ulUpdateType, pstTask->pstFileStruct);

    if (!pstTask->bBodyChecked &&
        UPDATE_RunsCheckBody(BoardOf(pstTask), pstTask->pstRequest, pstTask->pstFileStruct)) {
        if (UpdateResult stBody = UPDATE_CheckBody(pstTask->ulCrcNum, pstTask->pszBinFile); !UPDATE_Ok(stBody))
            return stBody;
    }

    char szCmd[64];
    if (UPDATE_FormatCmd(szCmd, sizeof szCmd, "rm -rf %s", platform::kOemDir) < 0)
        return UPDATE_Refused(UpdateError::Failed, "clear the customization directory");
    UPDATE_LOG("rm oem ");
    int iRet = FUNC_System(szCmd);
    if (iRet != 0) {
        UPDATE_LOG("rm oem : %s failed.", szCmd);
        return UPDATE_CommandResult(iRet, "clear the customization directory");
    }

    return bFirstStage ? RunFirstStage(pstTask, pstLink, pstTool) : RunOwnPath(pstTask);
}
