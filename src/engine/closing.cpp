// What the main flow runs after the watch: the NOR flash unlock. The
// result summary is in update_comm.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include "board.h"
#include "engine/thread.h"
#include "flash/board_tables.h"
#include "platform.h"
#include "runtime/fd.h"
#include "runtime/log.h"
#include "update_types.h"

static constexpr const char kLogUnit[] = "update";

void UPDATE_UnlockFlash()
{
    if (!pstBoardProfile || pstBoardProfile->flashType != FLASH_TYPE_NOR) return;

    UniqueFd fd(open(platform::kWholeChip, O_RDWR | O_CLOEXEC));
    if (!fd) {
        UPDATE_LOG_ECHO("failed to open %s, error %s!", platform::kWholeChip, strerror(errno));
        return;
    }
    mtd_info_user stInfo;
    memset(&stInfo, 0, sizeof stInfo);
    if (ioctl(fd.get(), MEMGETINFO, &stInfo) != 0) {
        UPDATE_LOG_ECHO("failed to get mtd info, error %s", strerror(errno));
        return;
    }
    erase_info_user stRegion;
    stRegion.start = 0;
    stRegion.length = stInfo.size;
    if (ioctl(fd.get(), MEMUNLOCK, &stRegion) != 0)
        UPDATE_LOG_ECHO("failed to unlock flash, error %s", strerror(errno));
    else
        UPDATE_LOG_ECHO("unlock flash success!");
}
