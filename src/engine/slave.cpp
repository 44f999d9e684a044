// Slave board images, in the order kernel, program, boot loader, with the
// progress between them.
#include "engine/slave.h"

#include "board.h"
#include "flash/board_tables.h"
#include "package/package.h"
#include "runtime/console.h"
#include "runtime/status_files.h"
#include "update_kinds.h"
#include "runtime/log.h"
#include "update_types.h"

static constexpr const char kLogUnit[] = "update";

namespace {

struct SlaveKind {
    uint32_t ulSlaveBit;
    uint32_t ulMasterBit;  // a run of the master kind writes the slave image too
    int layoutRole;        // a layout size of 0: the board has no such partition
    const char *pszBegin;
    const char *pszFailed;
    uint32_t ulRateAfter;  // 0: none
};

constexpr SlaveKind kSlaveKinds[] = {
    {UPDATE_TYPE_SLAVE_KERNEL, UPDATE_TYPE_UIMAGE, LAYOUT_KERNEL_SLAVE, "update slave uImage......",
     "update slave uImage failed.", 90},
    {UPDATE_TYPE_SLAVE_PROGRAM, UPDATE_TYPE_PROGRAM, LAYOUT_PROGRAM_SLAVE, "update slave program......",
     "update slave program failed.", 95},
    {UPDATE_TYPE_SLAVE_UBOOT, UPDATE_TYPE_UBOOT, LAYOUT_UBOOT_SLAVE, "loading slave u-boot.bin....",
     "update uboot failed.", 0},
};

bool HasPartition(const BoardProfile *pstProfile, int layoutRole)
{
    return pstProfile && pstProfile->layout && pstProfile->layout->parts[layoutRole].size != 0;
}

bool IsWritten(const SlaveKind &kind, uint32_t ulUpdateType)
{
    return (ulUpdateType & (kind.ulSlaveBit | kind.ulMasterBit)) != 0 && HasPartition(pstBoardProfile, kind.layoutRole);
}

}  // namespace

static_assert(sizeof kSlaveKinds / sizeof kSlaveKinds[0] == SLAVE_KIND_COUNT, "one row per slave kind");

int UPDATE_SlaveKindsToWrite(uint32_t ulUpdateType, uint32_t aulKinds[SLAVE_KIND_COUNT])
{
    int iCount = 0;
    for (const SlaveKind &kind : kSlaveKinds)
        if (IsWritten(kind, ulUpdateType)) aulKinds[iCount++] = kind.ulSlaveBit;
    return iCount;
}

int32_t UPDATE_UpdateSlave(const UPDATE_TASK_S *pstTask)
{
    const BoardProfile *pstProfile = pstBoardProfile;
    for (const SlaveKind &kind : kSlaveKinds) {
        if (IsWritten(kind, pstTask->ulUpdateType)) {
            const PartitionRef &ref = pstProfile->partitions[UPDATE_FindKind(kind.ulSlaveBit)->partRole];
            const FileStruct *pstEntry = UPDATE_GetSlot(pstTask->pstFileStruct, ref.slot);
            UPDATE_LOG_ECHO("%s", kind.pszBegin);
            UPDATE_LOG("read FileName:%.*s, FileLength:%u, FileOffset: %u, FlashOffset:%u",
                       static_cast<int>(sizeof pstEntry->FileName), pstEntry->FileName,
                       static_cast<unsigned>(pstEntry->FileLength), static_cast<unsigned>(pstEntry->FileOffset),
                       static_cast<unsigned>(pstEntry->FlashOffset));
            UPDATE_EnterStep(UPDATE_KindStepName(kind.ulSlaveBit));
            int32_t iRet = UPDATE_DispatchOps().pfnWriteFlash(ref.device, pstTask->pszBinFile, pstProfile->flashType,
                                             pstEntry->FileOffset, pstEntry->FileLength, pstEntry->FlashOffset);
            if (iRet != 0) {
                UPDATE_LOG("%s", kind.pszFailed);
                return iRet;
            }
        }
        if (kind.ulRateAfter) UPDATE_SetRate(kind.ulRateAfter);
    }
    return 0;
}
