// The per-image dispatcher: the request becomes one "all" run and one run per
// further kind, each either handed to the packaged tool or written here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flash/flash_writer.h"
#include "package/package.h"
#include "update_types.h"

// The dispatch context the update thread builds and owns; the dispatcher
// changes only the two run fields.
struct UPDATE_TASK_S {
    const UpdateRequest *pstRequest;
    uint32_t ulUpdateType;        // kinds of the current run
    const char *pszFileName;      // label of the current run: "All.bin" or a kind name
    const char *pszBinFile;       // path of the package
    const FileTable *pstFileStruct;
    uint32_t ulCrcNum;            // body CRC taken from the version head
};

constexpr int LINK_NAME_LEN = 513;  // a link or package name: at most 512 characters

// The package's second name while the packaged tool runs, one per run.
struct UPDATE_LINK_S {
    char szLinkName[LINK_NAME_LEN];  // package directory, "/ln", run label
    char szBinName[LINK_NAME_LEN];   // package directory, "/Program.bin"
    int bLinked;                     // this run made the link
};

// What the own path calls to touch the device: the flash writer for every
// image (the slave images too), the shell for the config remount, and the
// root probes that choose the remount. Tests put their own in place.
struct DISPATCH_OPS_S {
    int32_t (*pfnWriteFlash)(const char *pszDevice, const char *pszImagePath, uint32_t ulFlashType,
                             uint32_t ulFileOffset, uint32_t ulLength, uint32_t ulFlashOffset);
    int (*pfnSystem)(const char *pszCmd);
    FLASH_ROOT_S (*pfnProbeRoot)();
};
// The ones in use; UPDATE_SetDispatchOps(nullptr) puts the real ones back.
const DISPATCH_OPS_S &UPDATE_DispatchOps();
void UPDATE_SetDispatchOps(const DISPATCH_OPS_S *pstOps);

// The command that makes /var/runtime read-only before the config partition
// is rewritten under it, for the root the device booted with: false when
// that root needs none (a UBI root, or squashfs with the config on UBI).
bool UPDATE_ConfigRemountCmd(const FLASH_ROOT_S &stRoot, char *pszCmd, size_t size);

// 0, or the code of the first run that failed.
int UPDATE_UpdateAll(UPDATE_TASK_S *pstTask);
// One run of the kinds in ulUpdateType, labelled pszFileName.
int UPDATE_UpdateOne(UPDATE_TASK_S *pstTask);
// The run itself: handed to the packaged tool, or written here.
int UPDATE_UpdateImages(UPDATE_TASK_S *pstTask, UPDATE_LINK_S *pstLink);
// Hard link szLinkName to szBinName; 0 or -1.
int UPDATE_LinkPackage(UPDATE_LINK_S *pstLink);
