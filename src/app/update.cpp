// The process entry: applet dispatch, the main flow of one update request
// and the reboot routine.
#include "app/update.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/args.h"
#include "app/relocate_update.h"
#include "app/show_version.h"
#include "board.h"
#include "engine/load_image.h"
#include "engine/thread.h"
#include "flash/applets.h"
#include "flash/board_tables.h"
#include "platform.h"
#include "runtime/devinfo.h"
#include "runtime/exec.h"
#include "runtime/fd.h"
#include "runtime/relaunch.h"
#include "runtime/shell.h"
#include "runtime/signals.h"
#include "runtime/status_files.h"
#include "runtime/log.h"
#include "runtime/update_status.h"
#include "update_types.h"

static constexpr const char kLogUnit[] = "update";

namespace {

constexpr const char kUpdateApplet[] = "update";

constexpr Applet kApplets[] = {
    {kUpdateApplet, UPDATE_Main},
    {"flashcp", UPDATE_FlashcpMain},
    {"flash_eraseall", UPDATE_FlashEraseallMain},
};

constexpr unsigned kRebootPauses[] = {6, 2, 1};
constexpr unsigned kThreadEndWait = 30;  // seconds for the thread's closing steps after a success
constexpr int kRecounts = 20;
constexpr useconds_t kRecountPauseUs = 100 * 1000;

// The name the instance count looks for: the program's base name, so that
// update, ./update and /usr/bin/update count the same processes.
const char *ProgramName(const char *pszWord0)
{
    const char *slash = strrchr(pszWord0, '/');
    return slash && slash[1] != '\0' ? slash + 1 : pszWord0;
}

// The instance lock, held until the process ends (across the re-execution
// from the RAM copy too).
UniqueFd g_instanceLock;

// Two starts at the same moment each see the other in the process count, and
// both would give up. The instance lock settles it between first stages: the
// start that gets it goes on, the others leave before they count. The winner
// may still count a loser on its way out, so it counts again for a short while
// before it believes that another update runs. A second stage runs under the
// lock of its first stage and only counts.
bool AnotherInstanceRuns(const char *pszName, bool bFirstStage)
{
    bool bLocked = false;
    if (bFirstStage) {
        UniqueFd fd(open(platform::kInstanceLock, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd && flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            g_instanceLock = std::move(fd);
            bLocked = true;
        } else if (fd && errno == EWOULDBLOCK) {
            return true;
        }
        // No lock to be had at all: the count alone decides, as it always did.
    }
    for (int i = 0;; ++i) {
        if (FUNC_CountPid(pszName) < 2) return false;
        if (!bLocked || i >= kRecounts) return true;
        usleep(kRecountPauseUs);
    }
}

// Whether this image was started by the first pass of this process (before
// its re-execution from the RAM copy), which made the instance check and
// kept the lock open for it.
bool InheritedInstanceCheck()
{
    UniqueFd fd(UPDATE_TakeKeptFd());
    struct stat stFd, stLock;
    if (!fd || fstat(fd.get(), &stFd) != 0 || lstat(platform::kInstanceLock, &stLock) != 0 ||
        stFd.st_dev != stLock.st_dev || stFd.st_ino != stLock.st_ino || flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    g_instanceLock = std::move(fd);
    return true;
}

int RefuseSecondInstance()
{
    printf("Update is running, please wait.\n");
    fflush(stdout);
    return -1;
}

// The failure for an observer of the progress file before the reboot. No
// other update runs, so an old RAM copy is nobody's: dropping it makes room
// for the 101 on a full /tmp.
void ReportFailedRamCopy()
{
    unlink(platform::kMemCopy);
    UPDATE_Fail(-1);
}

void ShowInformation(const UpdateRequest &req)
{
    switch (req.InfoType) {
    case INFO_INNER_VERSION: UPDATE_ShowVersion(INFO_INNER_VERSION); break;
    case 1:
    case INFO_VERSION: UPDATE_ShowVersion(INFO_VERSION); break;
    case INFO_HELP: UPDATE_Usage(); break;
    default: break;
    }
}

void RebootThroughShell()
{
    char szCmd[128];
    if (UPDATE_FormatCmd(szCmd, sizeof szCmd, "sleep 3;%s;sleep 1;reboot;sleep 2;echo r > %s", platform::kRebootScript,
                         platform::kProcResetFile) >= 0)
        FUNC_System(szCmd);
}

// The closing steps after the watch or the single-image load. A signal held
// during the writes ends the run after them (the caller ends it), never by a
// reboot: the operator asked the tool to stop, not the recorder.
int CloseRun(UpdateRequest &req, int iResult)
{
    UPDATE_UnlockFlash();
    if (iResult == 0) UPDATE_ShowResult(&req);
    if (int sig = UPDATE_HeldSignal()) {
        UPDATE_LOG_NOTE("%s came during the flash writes: the update %s; ending without the reboot.",
                        UPDATE_SignalName(sig), iResult == 0 ? "is complete" : "failed");
        return iResult;
    }
    if (iResult == 0 && req.RebootFlag == 1 && req.CheckFlag == 0) {
        UPDATE_LOG_ECHO("Update success. System reboot now...");
        UPDATE_Reboot();
    } else if (iResult != 0 && req.RebootFlag == 1) {
        UPDATE_Reboot();
    }
    return iResult;
}

}  // namespace

AppletEntry UPDATE_FindApplet(const char *pszName)
{
    for (const Applet &a : kApplets)
        if (strcmp(a.pszName, pszName) == 0) return a.pfnEntry;
    return nullptr;
}

int UPDATE_FixHook(unsigned) { return 0; }

void UPDATE_Reboot()
{
    for (unsigned pause : kRebootPauses) {
        sleep(pause);
        sync();
        kill(1, SIGTERM);
    }
    UniqueFile reset(fopen(platform::kProcResetFile, "w"));
    if (reset) fputc('r', reset.get());
}

int UPDATE_Main(int argc, char **argv)
{
    char szUnknown[UPDATE_TEXT_LEN] = {};
    UpdateStatus = {};
    stDownloadStat = {};

    if (UPDATE_SelectBoard(&pstBoardProfile) != 0) return -1;
    // Started through a link named after an applet (the recorder image's
    // flashcp and flash_eraseall), the executable is that applet. Only the
    // flash applets: a link named "update" runs this flow as before.
    if (argc >= 1 && strcmp(ProgramName(argv[0]), kUpdateApplet) != 0) {
        if (AppletEntry entry = UPDATE_FindApplet(ProgramName(argv[0]))) return entry(argc, argv);
    }
    if (argc <= 1) {
        UPDATE_Usage();
        return -1;
    }
    if (argv[1][0] != '-') {
        if (AppletEntry entry = UPDATE_FindApplet(argv[1])) return entry(argc - 1, argv + 1);
    }

    // From here on a signal ends the run cleanly (the relocation fetches too).
    UPDATE_InstallSignalEnd();
    auto req = UPDATE_ZeroAlloc<UpdateRequest>(sizeof(UpdateRequest));
    if (!req) {
        UPDATE_Reboot();
        return -1;
    }
    bool bRelaunched = false;
    if (UPDATE_ParseArgs(argc, argv, req.get(), szUnknown, &bRelaunched) == -1) {
        UpdateRequest copy = *req;
        req.reset();
        // The relocation fetches into /tmp and unpacks /tmp/busybox: never
        // under a running update. A relaunched tool runs under its first
        // stage's check (and refuses by itself).
        if (!bRelaunched && AnotherInstanceRuns(ProgramName(argv[0]), true)) return RefuseSecondInstance();
        return RelocateUpdate(&copy, szUnknown, bRelaunched);
    }
    if (req->FixFlag == 1) return UPDATE_FixHook(req->FixValue);
    if (req->UpdateType == 0) {
        ShowInformation(*req);
        req.reset();
        fflush(stdout);
        return 0;
    }

    const bool bFirstStage = (req->UpdateType & UPDATE_TYPE_UPDATE) != 0;
    // The instance check comes before the RAM copy: the copy replaces
    // /tmp/memupdate, the file a running update may have been started from.
    // The first pass keeps its lock open for the re-executed image.
    bool bChecked = InheritedInstanceCheck();
    if (!bChecked && !UPDATE_RunsFromRamCopy()) {
        if (AnotherInstanceRuns(ProgramName(argv[0]), bFirstStage)) return RefuseSecondInstance();
        bChecked = true;
    }
    if (UPDATE_RunFromMemory(argv, g_instanceLock.get()) != 0) {
        req.reset();
        // No other update runs (checked above), so nothing of it is in the way.
        ReportFailedRamCopy();
        UPDATE_Reboot();
        return -1;
    }
    if (!bChecked && AnotherInstanceRuns(ProgramName(argv[0]), bFirstStage)) return RefuseSecondInstance();
    if (UPDATE_OpenLog(platform::kUpdateLog) != 0) {
        printf("Open log file %s failed\n", platform::kUpdateLog);
        fflush(stdout);
    }
    UPDATE_LogStart(argc, argv, req.get());

    int iRet = UPDATE_CheckRemote(req.get());
    if (iRet != 0) {
        UPDATE_CloseLog();
        return iRet;
    }

    if (req->DebugFlag == 1 && req->CheckFlag == 1) {
        // The single-image load is nothing but a fetch and a flash write.
        UPDATE_LOG_NOTE("check-only run: -debug loads and writes an image, so nothing was fetched, erased or written");
        req.reset();
        UPDATE_CloseLog();
        return -1;
    }
    // A signal held during the writes ends the run after the closing steps below.
    UPDATE_EndAfterClosing();
    if (req->DebugFlag == 1) {
        iRet = UPDATE_LoadImage(req.get());
        if (iRet != 0) {
            UPDATE_LOG_ECHO("load or update failed!");
            req.reset();
            if (int sig = UPDATE_HeldSignal())
                UPDATE_LOG_NOTE("%s came during the flash write: ending without the reboot.", UPDATE_SignalName(sig));
            UPDATE_CloseLog();
            UPDATE_CleanAll();
            if (UPDATE_HeldSignal() == 0) RebootThroughShell();
            UPDATE_EndOnHeldSignal();
            return iRet;
        }
    } else {
        if (UPDATE_InitMutex() != 0) {
            UPDATE_LOG_ECHO("Init mutex failed!");
            req.reset();
            UPDATE_CloseLog();
            UPDATE_Reboot();
            return -1;
        }
        if (UPDATE_StartThread(UPDATE_LoadUpdate, req.get()) != 0) {
            UPDATE_LOG_ECHO("load or update failed!");
            req.reset();
            UPDATE_CloseLog();
            UPDATE_Reboot();
            return -1;
        }
        iRet = UPDATE_Watch();
        // The thread still records the versions and removes the package after
        // its 100. Leaving before that would let the process end under it: a
        // relaunched tool's late removal of Program.bin could then hit the
        // package its first stage has just given its name back.
        if (iRet == 0 && !UPDATE_WaitThreadEnd(kThreadEndWait))
            UPDATE_LOG_NOTE("update thread still busy after %u s, going on", kThreadEndWait);
        if (iRet != 0) {
            if (req->CheckFlag == 0) {
                // Held signal: no reboot follows (CloseRun).
                if (UPDATE_HeldSignal() == 0) {
                    UPDATE_LOG_ECHO("Update failed. System reboot soon...");
                    // Nothing was written: a check-only run would have found
                    // the same failure without costing the recorder a reboot.
                    if (!UPDATE_FlashWritesBegan() && !bRelaunched)
                        UPDATE_LOG_NOTE("nothing was written; next time `%s` tells this without a reboot",
                                        UPDATE_CheckCommandText(argc, argv).c_str());
                }
                req->RebootFlag = 1;
            } else {
                UPDATE_LOG_ECHO("load or update failed!err:%d", iRet);
                req->RebootFlag = 0;
                UPDATE_CleanAll();
            }
        }
    }

    iRet = CloseRun(*req, iRet);
    req.reset();
    UPDATE_CloseLog();
    UPDATE_EndOnHeldSignal();
    return iRet;
}
