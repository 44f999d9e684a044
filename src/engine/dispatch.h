// The per-image dispatcher: the request becomes one "all" run and one run per
// further kind, each either handed to the packaged tool or written here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "board.h"
#include "engine/update_run.h"
#include "flash/flash_writer.h"
#include "package/package.h"
#include "update_result.h"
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
    int bBodyChecked;             // the thread has checked the body already
    UpdateRun *pstRun;            // the run: its board and platform facts
};

constexpr int LINK_NAME_LEN = 513;  // a link or package name: at most 512 characters

// The package's second name while the packaged tool runs, one per run.
struct UPDATE_LINK_S {
    char szLinkName[LINK_NAME_LEN];  // package directory, "/ln", run label
    char szBinName[LINK_NAME_LEN];   // package directory, "/Program.bin"
    int bLinked;                     // this run made the link
};

// Whether the runs of this request check the body CRC: always unless forced,
// and forced too when the package's own tool is about to run.
bool UPDATE_RunsCheckBody(const BoardProfile *pstBoard, const UpdateRequest *pstReq, const FileTable *pstTable);
// The body CRC check: BadPackage after the failure is reported and the
// package and status files are removed. A CRC counted already is compared,
// not counted again.
UpdateResult UPDATE_CheckBody(uint32_t ulCrcNum, const char *pszBinFile, const CountedCrc &stCounted = CountedCrc());
// What the own path calls to touch the device: the flash writer for every
// image (the slave images too) on the run's board and root, the shell for
// the config remount, and the probe of the platform facts (the root that
// chooses the remount and the writer's commands, the MTD count), which a run
// asks once. Tests hand theirs in through the run.
struct DISPATCH_OPS_S {
    int32_t (*pfnWriteFlash)(const BoardProfile *pstProfile, const FLASH_ROOT_S &stRoot, const char *pszDevice,
                             const char *pszImagePath, uint32_t ulFlashType, uint32_t ulFileOffset, uint32_t ulLength,
                             uint32_t ulFlashOffset);
    int (*pfnSystem)(const char *pszCmd);
    PLATFORM_FACTS_S (*pfnProbePlatform)();
};
// The ones the run uses: its own, else the real ones.
const DISPATCH_OPS_S &UPDATE_DispatchOps(const UpdateRun &stRun);

// The command that makes /var/runtime read-only before the config partition
// is rewritten under it, for the root the device booted with: false when
// that root needs none (a UBI root, or squashfs with the config on UBI).
bool UPDATE_ConfigRemountCmd(const FLASH_ROOT_S &stRoot, char *pszCmd, size_t size);

// Every run of the request; the failure of the first run that failed.
// UPDATE_UpdateAll is its int edge.
UpdateResult UPDATE_DispatchAll(UPDATE_TASK_S *pstTask);
int UPDATE_UpdateAll(UPDATE_TASK_S *pstTask);
// One run of the kinds in ulUpdateType, labelled pszFileName.
// UPDATE_UpdateOne is its int edge.
UpdateResult UPDATE_DispatchOne(UPDATE_TASK_S *pstTask);
int UPDATE_UpdateOne(UPDATE_TASK_S *pstTask);
// The run itself: handed to the packaged tool, or written here; the failure
// says where it arose. UPDATE_UpdateImages is its int edge.
UpdateResult UPDATE_DispatchImages(UPDATE_TASK_S *pstTask, UPDATE_LINK_S *pstLink);
int UPDATE_UpdateImages(UPDATE_TASK_S *pstTask, UPDATE_LINK_S *pstLink);
// Hard link szLinkName to szBinName; 0 or -1.
int UPDATE_LinkPackage(UPDATE_LINK_S *pstLink);

// Checks made once the table is loaded, before the boot loader environment
// or any partition is touched, for every image a request of ulRequest will
// read: the failure after a message naming the image.
// Each entry lies where the package format allows (BadPackage).
UpdateResult UPDATE_CheckRequestTable(const BoardProfile *pstBoard, uint32_t ulRequest, const FileTable *pstTable,
                             const char *pszBinFile);
// Each image fits the partition (or volume) the writer puts it into (Failed).
// Asked by the process that writes: a first stage leaves it to the packaged
// tool, which checks with its own code before it touches anything, unless
// it rewrites the boot loader environment first.
// The room is that of the run's board, for the root the run read.
UpdateResult UPDATE_CheckRequestFits(UpdateRun &stRun, uint32_t ulRequest, const FileTable *pstTable);

// Whether a run of ulType hands the package to its packaged tool (the
// first stage) instead of writing the images here.
bool UPDATE_IsFirstStage(const BoardProfile *pstBoard, uint32_t ulType, const FileTable *pstTable);
