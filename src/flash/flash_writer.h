// The flash writers: one image into one partition, through the flash applets
// or the device's NAND and UBI tools, retried when the write fails.
#pragma once

#include <cstdint>

#include "board.h"
#include "flash/mtd_probe.h"
#include "runtime/mtd.h"

// The package's region writer on a board profile: length bytes of the file at
// imagePath, from fileOffset on, into the partition at pszDevice (on NOR into
// the whole chip at the absolute flashOffset), for the root the run read once.
// 0, or -1 after ten failed write attempts or a failed erase (the log says
// what the command came to). stOps: what the write runs (UPDATE_FlashOps).
int32_t UPDATE_WriteFlashOn(const BoardProfile *pstProfile, const FLASH_ROOT_S &stRoot, const char *pszDevice,
                            const char *pszImagePath, uint32_t ulFlashType, uint32_t ulFileOffset, uint32_t ulLength,
                            uint32_t ulFlashOffset, const struct FLASH_OPS_S &stOps);
// The same for a separately fetched image file, written into the partition
// device itself; it does not look at the root file system.
int32_t UPDATE_WriteFlashFileOn(const BoardProfile *pstProfile, const char *pszDevice, const char *pszImagePath,
                                uint32_t ulFlashType, uint32_t ulFileOffset, uint32_t ulLength, uint32_t ulFlashOffset,
                                const struct FLASH_OPS_S &stOps);
// Size of the file in bytes, or -1 when it cannot be examined (or does not fit).
int32_t UPDATE_GetFileSize(const char *pszPath);

// ---- The pieces the writers are made of, open to tests.

enum FlashSource : int {
    FLASH_FROM_PACKAGE,  // UPDATE_WriteFlashOn: applets of /tmp/busybox, root probes
    FLASH_FROM_FILE,     // UPDATE_WriteFlashFileOn: applets of /bin/busybox, no probes
};

constexpr int FLASH_CMD_WORDS = 11;
constexpr int FLASH_NUM_LEN = 11;  // an unsigned 32-bit value in decimal

// Where a write puts the image's bytes, so that the room can be checked before
// the erase and the bytes read back after the write.
enum FlashTarget : int {
    FLASH_TARGET_NONE,       // nothing is written (erase only, /var/runtime emptied)
    FLASH_TARGET_NOR,        // a region of a NOR device at the flash offset
    FLASH_TARGET_PAGES,      // an MTD partition from its start, bad blocks skipped
    FLASH_TARGET_OOB_PAGES,  // the same with each page followed by its OOB bytes in the image
    FLASH_TARGET_UBI,        // a UBI volume
};

struct FLASH_CMD_S {
    const char *apszWords[FLASH_CMD_WORDS];
    int iCount;  // 0: no such command
};

// The commands one write consists of. The words point into the plan's number
// texts and the caller's device and image texts: neither may move while the
// plan is used.
struct FLASH_PLAN_S {
    bool bNor;               // NOR messages; the write command is all there is
    bool bClearRuntime;      // config on UBI: empty /var/runtime, nothing written
    FLASH_CMD_S stErase;     // run before the first write and again before every retry
    FLASH_CMD_S stWrite;     // retried
    const char *pszMarker;   // printed before the write, or nullptr
    bool bSyncMmap;          // set "sync_mmap" after a good write
    char szFileOffset[FLASH_NUM_LEN];
    char szLength[FLASH_NUM_LEN];
    char szFlashOffset[FLASH_NUM_LEN];
    FlashTarget eTarget;     // what the write puts where
    const char *pszTarget;   // the device the data lands in
    const BoardProfile *pstProfile;
    int iRole;               // the partition role of the device, or -1
    const char *pszImage;
    uint32_t ulFileOffset;
    uint32_t ulLength;
    uint32_t ulFlashOffset;

    FLASH_PLAN_S() = default;
    FLASH_PLAN_S(const FLASH_PLAN_S &) = delete;
    FLASH_PLAN_S &operator=(const FLASH_PLAN_S &) = delete;
};

// Chooses the commands for one write on the given profile (nullptr: no
// device matches a partition role).
void UPDATE_PlanFlashWrite(FLASH_PLAN_S *pstPlan, FlashSource source, const BoardProfile *pstProfile,
                           const FLASH_ROOT_S &stRoot, const char *pszDevice, const char *pszImagePath,
                           uint32_t ulFlashType, uint32_t ulFileOffset, uint32_t ulLength, uint32_t ulFlashOffset);

// What running a plan calls; the real ones run commands, pause and set nvram.
struct FLASH_OPS_S {
    // Runs a command; ulImageLength: the bytes a write command writes (0 for
    // an erase), for its progress line.
    int (*pfnExec)(const char *const *ppszWords, int iCount, uint32_t ulImageLength);
    int (*pfnSystem)(const char *pszCmd);
    void (*pfnPause)(unsigned uSeconds);
    int (*pfnSyncMmap)();
    // 0 when the target holds the image's bytes, else non-zero (the reason
    // logged): the attempt then counts as failed. It reads through pstMtd.
    int (*pfnReadBack)(const FLASH_PLAN_S *pstPlan, const MTD_OPS_S &stMtd);
    const MTD_OPS_S *pstMtd;  // the devices the read-back reads
};
// The real operations on the kernel's MTD devices, with the nvram setter for
// "sync_mmap" handed in: the environment code lies beside the flash code, not
// under it, so only a layer above both joins them.
FLASH_OPS_S UPDATE_FlashOps(int (*pfnSyncMmap)());

constexpr int FLASH_WRITE_ATTEMPTS = 10;

// Runs the plan with its messages and retries; the writers' result.
int32_t UPDATE_RunFlashPlan(const FLASH_PLAN_S *pstPlan, const char *pszDevice, const FLASH_OPS_S &stOps);

// ---- Room and read-back.

// How much room a target offers, against what the image needs.
struct FLASH_ROOM_S {
    uint64_t ullNeed;    // bytes of the image (NOR: its end in the chip)
    uint64_t ullRoom;    // bytes the target takes (NOR: the end it may reach)
    uint32_t ulBad;      // bad blocks of the partition
    const char *pszWhy;  // nullptr when it fits
    uint32_t ulPageUnit; // NAND with OOB: the image bytes of one page with its
                         // out-of-band bytes, which the image must be made of; else 0
};

// NAND: the image fits the partition's good blocks.
void UPDATE_NandRoom(const MTD_INFO_S &stInfo, uint32_t ulBadBlocks, bool bOobPages, uint32_t ulLength,
                     FLASH_ROOM_S *pstRoom);
// NOR: flashOffset + length inside the chip and inside the role's partition
// of the layout (pstPart nullptr: the layout has none). 64-bit sums.
void UPDATE_NorRoom(uint64_t ullChipSize, const FlashPartition *pstPart, uint32_t ulFlashOffset, uint32_t ulLength,
                    FLASH_ROOM_S *pstRoom);

// The layout entry of a profile's partition role, or nullptr.
const FlashPartition *UPDATE_RolePartition(const BoardProfile *pstProfile, int iRole);

// Before anything is erased: 0 when the image the plan writes fits its
// target (and, where the writer takes out-of-band data from the image, is
// made of whole pages with their OOB bytes), else -1 (the writer's failure code) after a message naming
// pszLabel, the length and the room. The target is examined through stMtd.
int32_t UPDATE_CheckPlanFits(const FLASH_PLAN_S *pstPlan, const char *pszLabel, const MTD_OPS_S &stMtd);
// The same for the commands the writer of that source would choose on this
// device of the profile, for the root the run read (the file writer looks
// at no root).
int32_t UPDATE_CheckFlashFits(const BoardProfile *pstProfile, const FLASH_ROOT_S &stRoot, FlashSource source,
                              const char *pszLabel, const char *pszDevice, uint32_t ulFlashType, uint32_t ulFileOffset,
                              uint32_t ulLength, uint32_t ulFlashOffset, const MTD_OPS_S &stMtd);
// Reads the target back through stMtd and compares it with the image; 0 when
// equal.
int UPDATE_ReadBackPlan(const FLASH_PLAN_S *pstPlan, const MTD_OPS_S &stMtd);
