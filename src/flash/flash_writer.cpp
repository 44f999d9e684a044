// The flash writers: command choice per flash type, partition and root file
// system, the erase, the retried write and the messages around them.
#include "flash/flash_writer.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "flash/board_tables.h"
#include "flash/mtd_probe.h"
#include "platform.h"
#include "runtime/console.h"
#include "runtime/exec.h"
#include "runtime/runner_code.h"
#include "runtime/signals.h"
#include "runtime/text.h"
#include "runtime/log.h"

// Turns one image write into command lines and then runs them. The write entry points share two
// steps: a plan is filled in from the flash type, the roles the device has in the board profile
// and the source of the image, then it is carried out through a table of function pointers. The
// plan's words point into the plan itself and into the caller's strings, so each entry point
// builds and uses it within one call. The erase command runs once and its failure ends the run,
// while the write command is repeated until it succeeds and reads back, or the attempts are used
// up.
static constexpr const char kLogUnit[] = "update";

namespace {

constexpr const char kFlashcp[] = "flashcp";
constexpr const char kEraseAll[] = "flash_eraseall";
constexpr const char kMarkBootload[] = "MTD_BOOTLOAD";
constexpr const char kMarkProgram[] = "MTD_PROGRAM";

bool IsRole(const BoardProfile *pstProfile, int role, const char *pszDevice)
{
    // A null profile or device matches no role, which lets the planners call this without checks
    // of their own. A role for which the profile yields no device is no match either.
    if (!pstProfile || !pszDevice) return false;
    const char *psz = UPDATE_PartDevice(pstProfile, role);
    return psz && strcmp(psz, pszDevice) == 0;
}

// The partition roles a device may be written as, in the order they are
// matched (a device that serves two roles is taken as the first).
constexpr int kWrittenRoles[] = {PART_UBOOT,        PART_CONFIG,        PART_KERNEL,       PART_PROGRAM,
                                 PART_ACTIVEX,      PART_SLAVE_UBOOT,   PART_SLAVE_KERNEL, PART_SLAVE_PROGRAM,
                                 PART_TVCONFIG};

// Gives the first matching role only. The planners ask IsRole about single roles instead, so a
// device that serves two roles can still match the later one there.
int RoleOfDevice(const BoardProfile *pstProfile, const char *pszDevice)
{
    for (int role : kWrittenRoles)
        if (IsRole(pstProfile, role, pszDevice)) return role;
    return -1;
}

// Stores the pointers without copying the text and without checking the count. A list may hold at
// most FLASH_CMD_WORDS (11) entries; the longest one here, the NOR flashcp command, has ten.
void SetWords(FLASH_CMD_S *pstCmd, std::initializer_list<const char *> words)
{
    pstCmd->iCount = 0;
    for (const char *w : words) pstCmd->apszWords[pstCmd->iCount++] = w;
}

std::string JoinWords(const FLASH_CMD_S &stCmd) { return FUNC_JoinWords(stCmd.apszWords, stCmd.iCount); }

void PauseSeconds(unsigned uSeconds) { sleep(uSeconds); }

// Leaves stErase empty in both cases. The flashcp applet erases the blocks of its region itself,
// and the config erase is placed in stWrite so that the retry loop covers it. For config eTarget
// stays FLASH_TARGET_NONE, because no image bytes are written.
void PlanNor(FLASH_PLAN_S *p, FlashSource source, bool bConfig, const char *pszDevice, const char *pszImage)
{
    const char *host = source == FLASH_FROM_PACKAGE ? platform::kAppletHost : platform::kSystemBusybox;
    if (bConfig) {
        // The config partition is only cleared; the erase is retried like a write.
        SetWords(&p->stWrite, {host, kEraseAll, pszDevice});
        return;
    }
    // The package writer addresses the whole chip at the absolute offset.
    const char *target = source == FLASH_FROM_PACKAGE ? platform::kWholeChip : pszDevice;
    p->eTarget = FLASH_TARGET_NOR;
    p->pszTarget = target;
    // File offset 4096, length 65536 and flash offset 262144 give "flashcp -g 4096 -l 65536 -o
    // 262144 image target" behind the host. The applet takes a length of 0 as the whole source
    // file.
    SetWords(&p->stWrite, {host, kFlashcp, "-g", p->szFileOffset, "-l", p->szLength, "-o", p->szFlashOffset,
                           pszImage, target});
}

// Picks the writer by role, source and root file system. The order of the tests matters: the
// config cases leave early, the two UBI root cases come next, then the pages with OOB bytes, and
// whatever is left gets the plain page writer.
void PlanNand(FLASH_PLAN_S *p, FlashSource source, const BoardProfile *pstProfile, const FLASH_ROOT_S &stRoot,
              const char *pszDevice, const char *pszImage)
{
    const bool bPackage = source == FLASH_FROM_PACKAGE;
    const bool bConfig = IsRole(pstProfile, PART_CONFIG, pszDevice);
    if (bPackage && bConfig && (stRoot.bConfigOnUbi || stRoot.bUbiRoot)) {
        // Returns with both commands empty, so the partition itself is neither erased nor written.
        p->bClearRuntime = true;
        return;
    }
    SetWords(&p->stErase, {bPackage ? platform::kAppletHost : platform::kSystemBusybox, kEraseAll, pszDevice});
    if (bConfig) return;  // erased is all the config partition needs

    p->pszTarget = pszDevice;  // the NAND writers write the partition itself
    const bool bProgramOrWeb = IsRole(pstProfile, PART_PROGRAM, pszDevice) || IsRole(pstProfile, PART_ACTIVEX, pszDevice);
    if (bPackage && stRoot.bUbiRoot && IsRole(pstProfile, PART_UBOOT, pszDevice)) {
        // The boot-loader writer finds its partition itself.
        SetWords(&p->stWrite, {platform::kNandWriteMboot, "-g", p->szFileOffset, "-l", p->szLength, "-m", pszImage});
        p->pszMarker = kMarkBootload;
        p->eTarget = FLASH_TARGET_PAGES;
    } else if (bPackage && stRoot.bUbiRoot && IsRole(pstProfile, PART_TVCONFIG, pszDevice)) {
        SetWords(&p->stWrite, {platform::kUbiUpdateVol, platform::kUbiVolume, "--skip", p->szFileOffset, "-s",
                               p->szLength, pszImage});
        p->pszMarker = kMarkBootload;
        p->bSyncMmap = true;
        p->eTarget = FLASH_TARGET_UBI;
        // Replaces the partition set above, since the data lands in the volume; the erase command
        // still names pszDevice.
        p->pszTarget = platform::kUbiVolume;
    } else if (bProgramOrWeb && (!bPackage || stRoot.bYaffs2)) {
        SetWords(&p->stWrite, {platform::kNandWrite, "-o", pszDevice, "-g", p->szFileOffset, "-l", p->szLength, "-m",
                               pszImage});
        if (bPackage) p->pszMarker = kMarkProgram;
        p->eTarget = FLASH_TARGET_OOB_PAGES;
    } else {
        SetWords(&p->stWrite, {platform::kNandWrite, "-p", pszDevice, "-g", p->szFileOffset, "-l", p->szLength, "-m",
                               pszImage});
        p->eTarget = FLASH_TARGET_PAGES;
    }
}

// What a device program is writing, for its progress in the step's line.
struct QuietWrite {
    uint32_t ulLength = 0;  // of the image
    bool bShown = false;
};

// A line of nandwrite's ("Writing data to block 12 at offset 0x180000"):
// how far the write has come, in the step's line.
void ShowWriteLine(const char *pszLine, void *pvWrite)
{
    QuietWrite &stWrite = *static_cast<QuietWrite *>(pvWrite);
    unsigned long long ullBlock = 0, ullOffset = 0;
    if (sscanf(pszLine, "Writing data to block %llu at offset 0x%llx", &ullBlock, &ullOffset) != 2) return;
    const uint32_t ulLength = stWrite.ulLength;
    unsigned uPercent = ulLength ? static_cast<unsigned>(std::min<unsigned long long>(99, ullOffset * 100 / ulLength)) : 0;
    stWrite.bShown = UPDATE_ShowStepProgress("write", uPercent) || stWrite.bShown;
}

// On a terminal the flash programs' own output (nandwrite's line per block,
// the applets' texts) goes into the log, and the step's line shows where the
// step is; our own applets keep standard error for that line. Without a
// terminal everything is as it always was.
int ExecFlashProgram(const char *const *ppszWords, int iCount, uint32_t ulImageLength)
{
    if (!UPDATE_ConsoleIsTerminal() || !UPDATE_StepLabel()) return FUNC_ExecCmd(ppszWords, iCount);
    const bool bOwnApplet = iCount > 0 && strcmp(ppszWords[0], platform::kAppletHost) == 0;
    if (bOwnApplet) return FUNC_ExecCmdLogged(ppszWords, iCount, false);
    QuietWrite stWrite{ulImageLength, UPDATE_ShowStepProgress("write", 0)};
    const int iRet = FUNC_ExecCmdLogged(ppszWords, iCount, true, ShowWriteLine, &stWrite);
    if (stWrite.bShown) {
        if (iRet == 0)
            UPDATE_EndStepProgress("write");
        else
            UPDATE_ConsoleBreakLine();
    }
    return iRet;
}

// The plan's erase; 0, or the runner's result after the failure messages
// (a failed NAND erase is not retried, and nothing is written after it).
int RunErase(const FLASH_PLAN_S &p, const char *pszDevice, const FLASH_OPS_S &stOps)
{
    int iRet = stOps.pfnExec(p.stErase.apszWords, p.stErase.iCount, 0);
    if (iRet == 0) return 0;
    UPDATE_LOG("Erase flash failed, err=%d", iRet);
    UPDATE_LOG_ECHO("Erase flash failed.");
    UPDATE_LOG_NOTE("erasing %s failed: %s from \"%s\"", pszDevice ? pszDevice : "",
                    UPDATE_DescribeStatus(iRet).c_str(), JoinWords(p.stErase).c_str());
    return UPDATE_CommandCode(iRet);
}

}  // namespace

FLASH_OPS_S UPDATE_FlashOps(int (*pfnSyncMmap)())
{
    return FLASH_OPS_S{ExecFlashProgram, FUNC_System, PauseSeconds, pfnSyncMmap, UPDATE_ReadBackPlan, &kMtdKernelOps};
}

void UPDATE_PlanFlashWrite(FLASH_PLAN_S *pstPlan, FlashSource source, const BoardProfile *pstProfile,
                           const FLASH_ROOT_S &stRoot, const char *pszDevice, const char *pszImagePath,
                           uint32_t ulFlashType, uint32_t ulFileOffset, uint32_t ulLength, uint32_t ulFlashOffset)
{
    FLASH_PLAN_S *p = pstPlan;
    // Any type other than FLASH_TYPE_NOR is planned as NAND. Each field that running the plan
    // reads is set from here on, because the defaulted constructor leaves a local plan
    // uninitialized.
    p->bNor = ulFlashType == FLASH_TYPE_NOR;
    p->bClearRuntime = false;
    p->stErase.iCount = 0;
    p->stWrite.iCount = 0;
    p->pszMarker = nullptr;
    p->bSyncMmap = false;
    p->eTarget = FLASH_TARGET_NONE;
    p->pszTarget = nullptr;
    p->pstProfile = pstProfile;
    p->iRole = RoleOfDevice(pstProfile, pszDevice);
    p->pszImage = pszImagePath ? pszImagePath : "";
    p->ulFileOffset = ulFileOffset;
    p->ulLength = ulLength;
    p->ulFlashOffset = ulFlashOffset;
    // Ten digits for 4294967295 and the terminator fill FLASH_NUM_LEN exactly. The command words
    // point at these buffers, which is why a plan must not be copied.
    snprintf(p->szFileOffset, sizeof p->szFileOffset, "%u", static_cast<unsigned>(ulFileOffset));
    snprintf(p->szLength, sizeof p->szLength, "%u", static_cast<unsigned>(ulLength));
    snprintf(p->szFlashOffset, sizeof p->szFlashOffset, "%u", static_cast<unsigned>(ulFlashOffset));
    // Empty texts stand in for null so that no command word is a null pointer. The role was looked
    // up before this, and a null device has already given -1.
    if (!pszDevice) pszDevice = "";
    if (!pszImagePath) pszImagePath = "";

    if (p->bNor)
        PlanNor(p, source, IsRole(pstProfile, PART_CONFIG, pszDevice), pszDevice, pszImagePath);
    else
        PlanNand(p, source, pstProfile, stRoot, pszDevice, pszImagePath);
}

int32_t UPDATE_RunFlashPlan(const FLASH_PLAN_S *pstPlan, const char *pszDevice, const FLASH_OPS_S &stOps)
{
    const FLASH_PLAN_S &p = *pstPlan;
    UPDATE_LOG_ECHO("Begin write flash, mtd:%s", pszDevice ? pszDevice : "");

    if (p.bClearRuntime) {
        // A constant command; whether it removed everything does not matter here.
        std::string cmd = std::string("rm -rf ") + platform::kRuntimeDir + "/*";
        stOps.pfnSystem(cmd.c_str());
        UPDATE_LOG_ECHO("%s.", cmd.c_str());
        return 0;
    }

    // A write the runner turns down (an image path longer than a word may be)
    // would fail all ten times after the erase and leave the partition empty.
    if (p.stWrite.iCount > 0 && FUNC_CheckCmd(p.stWrite.apszWords, p.stWrite.iCount) != 0) {
        UPDATE_LOG_NOTE("Write flash refused, nothing erased.");
        return -1;
    }

    if (p.stErase.iCount > 0) {
        UPDATE_LOG_ECHO("%s", JoinWords(p.stErase).c_str());
        int iRet = RunErase(p, pszDevice, stOps);
        if (iRet != 0) return iRet;
    }

    if (p.stWrite.iCount > 0) {
        if (p.pszMarker) UPDATE_Echo("%s", p.pszMarker);
        UPDATE_LOG_ECHO("%s", JoinWords(p.stWrite).c_str());
        // Our own applets show the step themselves; a device program's write
        // has a line of its own (its progress in it, where the output is quiet).
        if (strcmp(p.stWrite.apszWords[0], platform::kAppletHost) != 0 &&
            !(UPDATE_ConsoleIsTerminal() && UPDATE_StepLabel()))
            UPDATE_AnnounceStepAction("write");
        for (int attempt = 0;; ++attempt) {
            int iRet = stOps.pfnExec(p.stWrite.apszWords, p.stWrite.iCount, p.ulLength);
            // What the command says it wrote counts only once it reads back.
            const bool bReadBackWrong =
                iRet == 0 && stOps.pfnReadBack && stOps.pfnReadBack(pstPlan, *stOps.pstMtd) != 0;
            if (bReadBackWrong) iRet = -1;
            if (iRet == 0) break;
            if (p.bNor)
                UPDATE_LOG_ECHO("NOR flash write failed[%d] error [%d]", attempt, iRet);
            else
                UPDATE_LOG_ECHO("NAND flash write failed[%d].", attempt);
            if (attempt + 1 >= FLASH_WRITE_ATTEMPTS) {
                UPDATE_LOG_ECHO(p.bNor ? "NOR flash write final failed." : "NAND flash write final failed.");
                const char *pszDev = pszDevice ? pszDevice : "";
                if (bReadBackWrong)
                    UPDATE_LOG_NOTE("writing %s failed %d times, last: \"%s\" ran, but the flash read back differs "
                                    "from the image", pszDev, FLASH_WRITE_ATTEMPTS, JoinWords(p.stWrite).c_str());
                else
                    UPDATE_LOG_NOTE("writing %s failed %d times, last: %s from \"%s\"", pszDev, FLASH_WRITE_ATTEMPTS,
                                    UPDATE_DescribeStatus(iRet).c_str(), JoinWords(p.stWrite).c_str());
                return -1;
            }
            stOps.pfnPause(1);
            // A NAND page takes one write between two erases: the pages the
            // failed attempt wrote (or the writer left half-programmed) would
            // refuse the next one, so every retry starts on erased blocks.
            if (p.stErase.iCount > 0) {
                UPDATE_LOG_NOTE("erasing %s again before write attempt %d", pszDevice ? pszDevice : "", attempt + 2);
                int iErase = RunErase(p, pszDevice, stOps);
                if (iErase != 0) return iErase;
            }
        }
        // The boot loader reads the volume map again on its next start.
        if (p.bSyncMmap) stOps.pfnSyncMmap();
    }

    UPDATE_LOG_ECHO("Write flash over.");
    return 0;
}

int32_t UPDATE_WriteFlashOn(const BoardProfile *pstProfile, const FLASH_ROOT_S &stRoot, const char *pszDevice,
                            const char *pszImagePath, uint32_t ulFlashType, uint32_t ulFileOffset, uint32_t ulLength,
                            uint32_t ulFlashOffset, const FLASH_OPS_S &stOps)
{
    UPDATE_HoldEndSignals();  // the erase comes first; the run's end waits for the writes
    FLASH_PLAN_S stPlan;
    UPDATE_PlanFlashWrite(&stPlan, FLASH_FROM_PACKAGE, pstProfile, stRoot, pszDevice, pszImagePath, ulFlashType,
                          ulFileOffset, ulLength, ulFlashOffset);
    return UPDATE_RunFlashPlan(&stPlan, pszDevice, stOps);
}

int32_t UPDATE_WriteFlashFileOn(const BoardProfile *pstProfile, const char *pszDevice, const char *pszImagePath,
                                uint32_t ulFlashType, uint32_t ulFileOffset, uint32_t ulLength, uint32_t ulFlashOffset,
                                const FLASH_OPS_S &stOps)
{
    UPDATE_HoldEndSignals();
    FLASH_PLAN_S stPlan;
    UPDATE_PlanFlashWrite(&stPlan, FLASH_FROM_FILE, pstProfile, FLASH_ROOT_S{}, pszDevice, pszImagePath, ulFlashType,
                          ulFileOffset, ulLength, ulFlashOffset);
    return UPDATE_RunFlashPlan(&stPlan, pszDevice, stOps);
}

int32_t UPDATE_GetFileSize(const char *pszPath)
{
    struct stat st {};
    if (!pszPath || stat(pszPath, &st) != 0) return -1;
    // The result is signed with -1 kept for failure, so 2147483647 bytes is the largest size
    // reported and a file of 2 GiB already gives -1. An empty file gives 0, which callers must
    // tell apart from failure.
    if (st.st_size < 0 || st.st_size > INT32_MAX) return -1;
    return static_cast<int32_t>(st.st_size);
}
