// Slave board images, in the order kernel, program, boot loader, with the
// progress between them.
#include "engine/slave.h"
#include "engine/handover.h"

#include "board.h"
#include "package/package.h"
#include "runtime/console.h"
#include "runtime/status_files.h"
#include "update_kinds.h"
#include "runtime/log.h"
#include "update_types.h"

// Writes the slave images from an opened package, walking kSlaveStepKinds in order. IsWritten
// decides both what UPDATE_SlaveKindsToWrite reports and what UPDATE_UpdateSlave writes, so the
// two cannot disagree for the same board and type bits. Each write goes through the dispatcher's
// function table, and the first failure ends the walk.
static constexpr const char kLogUnit[] = "update";

namespace {

static_assert(kSlaveStepKinds.iCount == SLAVE_KIND_COUNT, "one step per slave kind");

// A layout size of 0: the board has no such partition.
bool HasPartition(const BoardProfile *pstProfile, const UpdateKind &kind)
{
    // A missing profile or layout counts as no partition, which also shields the profile accesses
    // in UPDATE_UpdateSlave.
    return pstProfile && pstProfile->layout &&
           pstProfile->layout->parts[UPDATE_LayoutPosOfRole(kind.partRole)].size != 0;
}

bool IsWritten(const BoardProfile *pstProfile, const UpdateKind &kind, uint32_t ulUpdateType)
{
    // Either bit is enough: if the slave bit were 0x10 and its master's 0x01, a request of 0x01
    // would match the mask 0x11.
    return (ulUpdateType & (kind.ulBit | kind.step.ulMasterBit)) != 0 && HasPartition(pstProfile, kind);
}

}  // namespace

int UPDATE_SlaveKindsToWrite(const BoardProfile *pstBoard, uint32_t ulUpdateType, uint32_t aulKinds[SLAVE_KIND_COUNT])
{
    int iCount = 0;
    for (uint32_t ulBit : kSlaveStepKinds)
        if (IsWritten(pstBoard, UPDATE_KindRow(ulBit), ulUpdateType)) aulKinds[iCount++] = ulBit;
    return iCount;
}

// The slave images' entry point answers the code of UPDATE_WriteSlaveImages.
int32_t UPDATE_UpdateSlave(const UPDATE_TASK_S *pstTask) { return UPDATE_ResultCode(UPDATE_WriteSlaveImages(pstTask)); }

UpdateResult UPDATE_WriteSlaveImages(const UPDATE_TASK_S *pstTask)
{
    const BoardProfile *pstProfile = pstTask->pstRun->pstBoard;
    for (uint32_t ulBit : kSlaveStepKinds) {
        const UpdateKind &kind = UPDATE_KindRow(ulBit);
        if (IsWritten(pstProfile, kind, pstTask->ulUpdateType)) {
            const PartitionRef &ref = pstProfile->partitions[kind.partRole];
            const FileStruct *pstEntry = UPDATE_GetSlot(pstTask->pstFileStruct, UPDATE_SlotOf(pstProfile, ulBit));
            UPDATE_LOG_ECHO("%s", kind.step.pszAnnounce);
            UPDATE_LOG("read FileName:%.*s, FileLength:%u, FileOffset: %u, FlashOffset:%u",
                       static_cast<int>(sizeof pstEntry->FileName), pstEntry->FileName,
                       static_cast<unsigned>(pstEntry->FileLength), static_cast<unsigned>(pstEntry->FileOffset),
                       static_cast<unsigned>(pstEntry->FlashOffset));
            UPDATE_EnterStep(UPDATE_KindStepName(ulBit));
            const UpdateResult stCopy = UPDATE_CheckCopyUnchanged(pstTask->pstRun->package);
            if (!UPDATE_Ok(stCopy)) return stCopy;
            int32_t iRet = UPDATE_DispatchOps(*pstTask->pstRun).pfnWriteFlash(
                pstProfile, UPDATE_RunFacts(*pstTask->pstRun).stRoot, ref.device, pstTask->pszBinFile,
                pstProfile->flashType, pstEntry->FileOffset, pstEntry->FileLength, pstEntry->FlashOffset);
            if (iRet != 0) {
                UPDATE_LOG("%s", kind.step.pszFailed);
                return UPDATE_OperationResult(iRet, "write the flash");
            }
        }
        if (kind.step.ulRateAfter) UPDATE_SetRate(kind.step.ulRateAfter);
    }
    return UPDATE_Success();
}
