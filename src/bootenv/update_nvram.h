// The boot loader environment: both copies' checksums for the environment
// size the package's version asks for, and single values set through the
// recorder's nvram device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "runtime/devinfo.h"
#include "runtime/mtd.h"
#include "update_result.h"

// 1 when the environment copies must be rewritten, else 0. Reads the
// versions the update decision left behind.
int UPDATE_NeedUpdateEnv();  // specified entry point; the tool itself asks UPDATE_NeedUpdateEnvFor
// Rewrites both environment copies on the kernel's MTD devices, for the
// package version the decision left behind; 0 on success, -1 on failure
// (its origin in the log).
int UPDATE_UpdateEnv();  // specified entry point; the tool itself runs the two phases below
// The decision for the versions an update run decided on: the installed
// InnerVersion and the package's PubVersion.
int UPDATE_NeedUpdateEnvFor(const char *pszLocalInner, const char *pszImagePub);

// The rewrite in the two phases an update that writes the boot loader takes
// around that write, so that either boot loader finds an environment copy
// valid at its own size at every moment: before it, every copy but one that
// the installed boot loader reads gets the new checksum; after the boot
// loader is written and read back, the rest. A copy already valid at the new
// size is left as it is. A failure carries the device operation's errno
// (System), or is the tool's own finding (Check: a copy that reads back
// different, no intact copy to keep); a copy whose rewrite fails gets its
// original bytes back. *puStamped (when given) gets bit 0 for the
// environment, bit 1 for the backup, when the phase gave that copy the new
// checksum over its own data.
// The partitions are reached through stMtd.
enum class EnvPhase { BeforeBootLoader, AfterBootLoader };
UpdateResult UPDATE_RewriteEnvPhase(const MTD_OPS_S &stMtd, const char *pszImagePub, EnvPhase ePhase,
                                    unsigned *puStamped);
// After a boot loader write that failed: the copies the first phase stamped
// get their checksum at the installed boot loader's size back. Every stamped
// copy is tried; the first failure is the answer.
UpdateResult UPDATE_RevertEnvPhase(const MTD_OPS_S &stMtd, const char *pszImagePub, unsigned uStamped);

// One value for the recorder's nvram device.
struct NVRAM_VALUE_S {
    char szName[64];
    char szValue[1024];
};
// Sets one nvram value; 0, or -1 on failure (its errno in the log).
int SetEnvToFlash(const NVRAM_VALUE_S *pstValue);

// --- The pieces below are the same operations with their inputs handed in.

constexpr uint32_t ENV_SIZE_SMALL = 0x20000;  // packages at 22.15 or later
constexpr uint32_t ENV_SIZE_LARGE = 0x80000;  // older packages
constexpr size_t ENV_BUFFER_LEN = 0x80000;

// Where the decision learns about the device: the /proc readers unless a test
// hands in others. Both fill a 128-byte text.
struct EnvDecisionSources {
    int (*pfnGetUbootVersion)(DevInfoText &szUbootVer);
    int (*pfnGetBoardType)(DevInfoText &szBoardType);
};
int UPDATE_NeedUpdateEnvWith(const EnvDecisionSources *pstSources, const char *pszLocalInner, const char *pszImagePub);
// The environment size S for a package public version.
uint32_t UPDATE_EnvSize(const char *pszImagePub);

// The Linux MTD erase record (struct erase_info_user): the range erased.
struct FLASH_ERASE_INFO_S {
    uint32_t start;
    uint32_t length;
};

// The two partitions of a rewrite and the MTD operations that reach them
// (the kernel's, or in tests a simulated flash).
struct ENV_TARGET_S {
    const char *pszEnv;     // the environment
    const char *pszBakEnv;  // its backup
    const MTD_OPS_S *pstMtd;
};
// Rewrites both copies for size S, one copy at a time (both phases).
UpdateResult UPDATE_UpdateEnvOn(const ENV_TARGET_S *pstTarget, uint32_t ulSize);
// The phases and the revert on other partitions.
UpdateResult UPDATE_RewriteEnvPhaseOn(const ENV_TARGET_S *pstTarget, uint32_t ulSize, EnvPhase ePhase,
                                      unsigned *puStamped);
UpdateResult UPDATE_RevertEnvPhaseOn(const ENV_TARGET_S *pstTarget, uint32_t ulSize, unsigned uStamped);

// SetEnvToFlash on another device path; a failure carries the errno of the
// open or of the request.
UpdateResult UPDATE_SetNvramOn(const char *pszDevice, const NVRAM_VALUE_S *pstValue);
