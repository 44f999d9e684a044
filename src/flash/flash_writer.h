// The flash writers: one image into one partition, through the flash applets
// or the device's NAND and UBI tools, retried when the write fails.
#pragma once

#include <cstdint>

#include "board.h"

// Writes length bytes of the file at imagePath, from fileOffset on, into the
// partition at pszDevice (the package's region writer; on NOR the region goes
// into the whole chip at the absolute flashOffset). 0, -1 after ten failed
// write attempts, or on NAND the runner's result of a failed erase.
int32_t UPDATE_WriteFlash(const char *pszDevice, const char *pszImagePath, uint32_t ulFlashType,
                          uint32_t ulFileOffset, uint32_t ulLength, uint32_t ulFlashOffset);
// The same for a separately fetched image file, written into the partition
// device itself; it does not look at the root file system.
int32_t UPDATE_WriteFlashFile(const char *pszDevice, const char *pszImagePath, uint32_t ulFlashType,
                              uint32_t ulFileOffset, uint32_t ulLength, uint32_t ulFlashOffset);
// Size of the file in bytes, or -1 when it cannot be examined (or does not fit).
int32_t UPDATE_GetFileSize(const char *pszPath);

// ---- The pieces the writers are made of, open to tests.

enum FlashSource : int {
    FLASH_FROM_PACKAGE,  // UPDATE_WriteFlash: applets of /tmp/busybox, root probes
    FLASH_FROM_FILE,     // UPDATE_WriteFlashFile: applets of /bin/busybox, no probes
};

// What the device booted with, as far as the writer cares.
struct FLASH_ROOT_S {
    bool bYaffs2;
    bool bUbiRoot;      // none of yaffs2, jffs2, squashfs
    bool bConfigOnUbi;  // /var/runtime is the UBI volume ubi1_0
    bool bJffs2;        // the words as the kernel command line shows them
    bool bSquashfs;
};

FLASH_ROOT_S UPDATE_ProbeFlashRoot();

constexpr int FLASH_CMD_WORDS = 11;
constexpr int FLASH_NUM_LEN = 11;  // an unsigned 32-bit value in decimal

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
    FLASH_CMD_S stErase;     // run once, not retried
    FLASH_CMD_S stWrite;     // retried
    const char *pszMarker;   // printed before the write, or nullptr
    bool bSyncMmap;          // set "sync_mmap" after a good write
    char szFileOffset[FLASH_NUM_LEN];
    char szLength[FLASH_NUM_LEN];
    char szFlashOffset[FLASH_NUM_LEN];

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
    int (*pfnExec)(const char *const *ppszWords, int iCount);
    int (*pfnSystem)(const char *pszCmd);
    void (*pfnPause)(unsigned uSeconds);
    int (*pfnSyncMmap)();
};
extern const FLASH_OPS_S g_stFlashOps;

constexpr int FLASH_WRITE_ATTEMPTS = 10;

// Runs the plan with its messages and retries; the writers' result.
int32_t UPDATE_RunFlashPlan(const FLASH_PLAN_S *pstPlan, const char *pszDevice, const FLASH_OPS_S &stOps);
