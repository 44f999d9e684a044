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

// Unlocks the whole flash chip on NOR boards, from offset 0 to the size the driver reports. The
// result is only logged, never returned, so the caller goes on either way.
static constexpr const char kLogUnit[] = "update";

void UPDATE_UnlockFlash()
{
    // Its interface takes no profile: the board is read here, once.
    if (!pstBoardProfile || pstBoardProfile->flashType != FLASH_TYPE_NOR) return;

    UniqueFd fd(MTD_Open(platform::kWholeChip, O_RDWR));
    if (!fd) {
        UPDATE_LOG_ECHO("failed to open %s, error %s!", platform::kWholeChip, strerror(-fd.get()));
        return;
    }
    MTD_INFO_S stInfo{};
    // The size must be read first, as it sets the range to unlock.
    int ret = MTD_GetInfo(fd.get(), &stInfo);
    if (ret != 0) {
        UPDATE_LOG_ECHO("failed to get mtd info, error %s", strerror(-ret));
        return;
    }
    ret = MTD_Unlock(fd.get(), 0, stInfo.ullSize);
    if (ret != 0)
        UPDATE_LOG_ECHO("failed to unlock flash, error %s", strerror(-ret));
    else
        UPDATE_LOG_ECHO("unlock flash success!");
}
