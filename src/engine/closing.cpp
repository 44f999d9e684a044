// What the main flow runs after the watch: the NOR flash unlock. The
// result summary is in update_comm.
#include <cstring>
#include <fcntl.h>

#include "board.h"
#include "engine/thread.h"
#include "flash/board_tables.h"
#include "platform.h"
#include "runtime/fd.h"
#include "runtime/log.h"
#include "runtime/mtd.h"
#include "update_types.h"

static constexpr const char kLogUnit[] = "update";

void UPDATE_UnlockFlash() { UPDATE_UnlockFlashOn(kMtdKernelOps); }

void UPDATE_UnlockFlashOn(const MTD_OPS_S &stMtd)
{
    // Its interface takes no profile: the board is read here, once.
    if (!pstBoardProfile || pstBoardProfile->flashType != FLASH_TYPE_NOR) return;

    MTD_DEVICE_S dev = MTD_Open(stMtd, platform::kWholeChip, O_RDWR);
    if (!dev.fd) {
        UPDATE_LOG_ECHO("failed to open %s, error %s!", platform::kWholeChip, strerror(-dev.fd.get()));
        return;
    }
    MTD_INFO_S stInfo{};
    int ret = MTD_GetInfo(dev, &stInfo);
    if (ret != 0) {
        UPDATE_LOG_ECHO("failed to get mtd info, error %s", strerror(-ret));
        return;
    }
    ret = MTD_Unlock(dev, 0, stInfo.ullSize);
    if (ret != 0)
        UPDATE_LOG_ECHO("failed to unlock flash, error %s", strerror(-ret));
    else
        UPDATE_LOG_ECHO("unlock flash success!");
}
