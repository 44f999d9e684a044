// Before the erase, whether an image fits where the writer puts it; after
// the write, whether the flash holds it.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>

#include "flash/flash_writer.h"
#include "platform.h"
#include "runtime/fd.h"
#include "runtime/log.h"
#include "runtime/mtd.h"

static constexpr const char kLogUnit[] = "update";

void UPDATE_NandRoom(const MTD_INFO_S &stInfo, uint32_t ulBadBlocks, bool bOobPages, uint32_t ulLength,
                     FLASH_ROOM_S *pstRoom)
{
    pstRoom->ullNeed = ulLength;
    pstRoom->ullRoom = MTD_GoodCapacity(stInfo, ulBadBlocks, bOobPages);
    pstRoom->ulBad = ulBadBlocks;
    pstRoom->pszWhy = pstRoom->ullNeed > pstRoom->ullRoom ? "larger than the partition's good blocks" : nullptr;
    pstRoom->ulPageUnit = bOobPages ? (stInfo.ulWriteSize ? stInfo.ulWriteSize : 1) + stInfo.ulOobSize : 0;
}

void UPDATE_NorRoom(uint64_t ullChipSize, const FlashPartition *pstPart, uint32_t ulFlashOffset, uint32_t ulLength,
                    FLASH_ROOM_S *pstRoom)
{
    const uint64_t ullEnd = uint64_t{ulFlashOffset} + ulLength;
    pstRoom->ullNeed = ullEnd;
    pstRoom->ulBad = 0;
    pstRoom->pszWhy = nullptr;
    pstRoom->ulPageUnit = 0;
    if (!pstPart || pstPart->size == 0) {
        pstRoom->ullRoom = 0;
        pstRoom->pszWhy = "no partition of that role in the flash layout";
        return;
    }
    const uint64_t ullPartEnd = uint64_t{pstPart->offset} + pstPart->size;
    pstRoom->ullRoom = ullPartEnd < ullChipSize ? ullPartEnd : ullChipSize;
    if (ullEnd > ullChipSize)
        pstRoom->pszWhy = "behind the end of the flash chip";
    else if (ulFlashOffset < pstPart->offset || ullEnd > ullPartEnd)
        pstRoom->pszWhy = "outside the partition of its role";
}

// Returns a pointer into the profile's layout, or null when the profile, its layout or a position
// for the role is lacking.
const FlashPartition *UPDATE_RolePartition(const BoardProfile *pstProfile, int iRole)
{
    const int iPos = UPDATE_LayoutPosOfRole(iRole);
    if (!pstProfile || !pstProfile->layout || iPos == LAYOUT_NONE) return nullptr;
    return &pstProfile->layout->parts[iPos];
}

namespace {

// Room of a UBI volume: its reserved erase blocks times their usable size.
int UbiVolumeRoom(uint64_t *pullRoom)
{
    // The %llu conversion needs unsigned long long exactly, which uint64_t is not on every
    // platform.
    unsigned long long ullEbs = 0, ullEb = 0;
    std::string dir = platform::kUbiVolumeSysfs;
    UniqueFile ebs(fopen((dir + "/reserved_ebs").c_str(), "re"));
    UniqueFile eb(fopen((dir + "/usable_eb_size").c_str(), "re"));
    // Both numbers must be read before the room is set. With 100 reserved blocks of 126976 usable
    // bytes it would be 12697600.
    if (!ebs || !eb || fscanf(ebs.get(), "%llu", &ullEbs) != 1 || fscanf(eb.get(), "%llu", &ullEb) != 1) return -1;
    *pullRoom = ullEbs * ullEb;
    return 0;
}

int OpenMtd(const char *pszDevice, UniqueFd *pFd, MTD_INFO_S *pstInfo)
{
    pFd->reset(MTD_Open(pszDevice, O_RDONLY));
    int ret = *pFd ? MTD_GetInfo(pFd->get(), pstInfo) : pFd->get();
    if (ret != 0) UPDATE_LOG_NOTE("cannot examine %s: %s.", pszDevice, strerror(-ret));
    return ret;
}

// The room the plan's target offers: 0, or -1 when it cannot be found out.
int TargetRoom(const FLASH_PLAN_S &p, FLASH_ROOM_S *pstRoom)
{
    switch (p.eTarget) {
    case FLASH_TARGET_NONE:
        *pstRoom = {0, 0, 0, nullptr, 0};
        return 0;
    case FLASH_TARGET_NOR: {
        UniqueFd fd;
        MTD_INFO_S stInfo{};
        if (OpenMtd(p.pszTarget, &fd, &stInfo) != 0) return -1;
        // The whole chip takes absolute offsets inside the role's partition;
        // a partition device (the file writer) takes offsets inside itself,
        // all of its size (64 bits, more than a layout entry holds).
        if (strcmp(p.pszTarget, platform::kWholeChip) != 0) {
            const uint64_t ullEnd = uint64_t{p.ulFlashOffset} + p.ulLength;
            const char *pszWhy = ullEnd > stInfo.ullSize ? "behind the end of the flash chip" : nullptr;
            *pstRoom = {ullEnd, stInfo.ullSize, 0, pszWhy, 0};
            return 0;
        }
        UPDATE_NorRoom(stInfo.ullSize, UPDATE_RolePartition(p.pstProfile, p.iRole), p.ulFlashOffset, p.ulLength,
                       pstRoom);
        return 0;
    }
    case FLASH_TARGET_PAGES:
    case FLASH_TARGET_OOB_PAGES: {
        UniqueFd fd;
        MTD_INFO_S stInfo{};
        if (OpenMtd(p.pszTarget, &fd, &stInfo) != 0) return -1;
        uint32_t ulBad = 0;
        int ret = MTD_CountBadBlocks(fd.get(), stInfo, &ulBad);
        if (ret != 0) {
            UPDATE_LOG_NOTE("cannot read the bad blocks of %s: %s.", p.pszTarget, strerror(-ret));
            return -1;
        }
        UPDATE_NandRoom(stInfo, ulBad, p.eTarget == FLASH_TARGET_OOB_PAGES, p.ulLength, pstRoom);
        return 0;
    }
    case FLASH_TARGET_UBI: {
        uint64_t ullRoom = 0;
        if (UbiVolumeRoom(&ullRoom) != 0) {
            UPDATE_LOG_NOTE("cannot examine %s: no volume size.", p.pszTarget);
            return -1;
        }
        *pstRoom = {p.ulLength, ullRoom, 0, p.ulLength > ullRoom ? "larger than the volume" : nullptr, 0};
        return 0;
    }
    }
    return -1;
}

}  // namespace

int32_t UPDATE_CheckPlanFits(const FLASH_PLAN_S *pstPlan, const char *pszLabel)
{
    const FLASH_PLAN_S &p = *pstPlan;
    FLASH_ROOM_S stRoom{};
    if (TargetRoom(p, &stRoom) != 0) {
        UPDATE_LOG_NOTE("update %s refused: the room on %s is unknown, nothing erased.", pszLabel, p.pszTarget);
        return -1;
    }
    if (!stRoom.pszWhy && (stRoom.ulPageUnit == 0 || p.ulLength % stRoom.ulPageUnit == 0)) return 0;
    if (!stRoom.pszWhy) {
        // The writer would stop at the first partial page, after the erase.
        UPDATE_LOG_NOTE("update %s refused: %u bytes are not whole pages of %u bytes (each page with its "
                        "out-of-band bytes, as %s writes them to %s), nothing erased.",
                        pszLabel, p.ulLength, stRoom.ulPageUnit, p.stWrite.iCount ? p.stWrite.apszWords[0] : "the writer",
                        p.pszTarget);
        return -1;
    }
    if (p.eTarget == FLASH_TARGET_NOR)
        UPDATE_LOG_NOTE("update %s refused: %u bytes at FlashOffset 0x%x end at 0x%" PRIx64 ", %s "
                        "(it ends at 0x%" PRIx64 "), nothing erased.",
                        pszLabel, p.ulLength, p.ulFlashOffset, stRoom.ullNeed, stRoom.pszWhy, stRoom.ullRoom);
    else
        UPDATE_LOG_NOTE("update %s refused: %u bytes, %s on %s (room %" PRIu64 " bytes, %u bad blocks), "
                        "nothing erased.",
                        pszLabel, p.ulLength, stRoom.pszWhy, p.pszTarget, stRoom.ullRoom, stRoom.ulBad);
    return -1;
}

// Builds a plan from the single values and judges it like any other, without writing. The root is
// passed on only for a package source; other sources get an empty one.
int32_t UPDATE_CheckFlashFits(const BoardProfile *pstProfile, const FLASH_ROOT_S &stRoot, FlashSource source,
                              const char *pszLabel, const char *pszDevice, uint32_t ulFlashType, uint32_t ulFileOffset,
                              uint32_t ulLength, uint32_t ulFlashOffset)
{
    FLASH_PLAN_S stPlan;
    UPDATE_PlanFlashWrite(&stPlan, source, pstProfile, source == FLASH_FROM_PACKAGE ? stRoot : FLASH_ROOT_S{},
                          pszDevice, nullptr, ulFlashType, ulFileOffset, ulLength, ulFlashOffset);
    return UPDATE_CheckPlanFits(&stPlan, pszLabel);
}

int UPDATE_ReadBackPlan(const FLASH_PLAN_S *pstPlan)
{
    const FLASH_PLAN_S &p = *pstPlan;
    if (p.eTarget == FLASH_TARGET_NONE || p.ulLength == 0) return 0;
    UniqueFd src(open(p.pszImage, O_RDONLY | O_CLOEXEC));
    if (!src) {
        UPDATE_LOG_NOTE("read back %s failed: %s.", p.pszTarget, strerror(errno));
        return -1;
    }
    UniqueFd dev(MTD_Open(p.pszTarget, O_RDONLY));
    if (!dev) {
        UPDATE_LOG_NOTE("read back %s failed: %s.", p.pszTarget, strerror(-dev.get()));
        return -1;
    }
    MTD_MISMATCH_S stWhere{};
    int ret;
    if (p.eTarget == FLASH_TARGET_UBI) {
        ret = MTD_CompareAt(dev.get(), 0, src.get(), p.ulFileOffset, p.ulLength, &stWhere);
    } else {
        MTD_INFO_S stInfo{};
        ret = MTD_GetInfo(dev.get(), &stInfo);
        const uint64_t ullStart = p.eTarget == FLASH_TARGET_NOR ? p.ulFlashOffset : 0;
        if (ret == 0)
            ret = MTD_CompareSkipBad(dev.get(), stInfo, ullStart, src.get(), p.ulFileOffset, p.ulLength,
                                     p.eTarget == FLASH_TARGET_OOB_PAGES, &stWhere);
    }
    if (ret < 0) {
        UPDATE_LOG_NOTE("read back %s failed: %s.", p.pszTarget, strerror(-ret));
        return -1;
    }
    if (ret > 0) {
        UPDATE_LOG_NOTE("read back %s: %s at image byte %" PRIu64 " (device offset 0x%" PRIx64 ").", p.pszTarget,
                        stWhere.bPastEnd ? "the flash ends" : "mismatch", stWhere.ullImageOffset,
                        stWhere.ullDeviceOffset);
        return -1;
    }
    UPDATE_LOG("read back %s: %u bytes as written.", p.pszTarget, p.ulLength);
    return 0;
}
