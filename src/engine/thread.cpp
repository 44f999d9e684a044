// The update thread: fetch, judge and verify the package, then either stop
// (check-only run) or hand it to the dispatcher.
#include "engine/thread.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

#include "board.h"
#include "bootenv/update_nvram.h"
#include "engine/dispatch.h"
#include "engine/open_package.h"
#include "engine/run_journal.h"
#include "engine/update_run.h"
#include "flash/board_tables.h"
#include "package/package.h"
#include "runtime/devinfo.h"
#include "runtime/exec.h"
#include "runtime/fd.h"
#include "runtime/signals.h"
#include "runtime/status_files.h"
#include "runtime/text.h"
#include "runtime/log.h"
#include "runtime/update_status.h"
#include "update_progress.h"
#include "version/decision.h"

static constexpr const char kLogUnit[] = "update";

namespace {

struct AttrOwner {
    pthread_attr_t attr;
    bool bInit = false;
    ~AttrOwner() { if (bInit) pthread_attr_destroy(&attr); }
};

// Whether the boot loader environment needs new checksums for the versions
// the run decided on. The rewrite itself goes around the boot loader write
// (the dispatcher), so the installed boot loader keeps a valid copy until its
// successor is in place, and a declined prompt or an earlier failure leaves
// both copies as they are. A first stage leaves it to the packaged tool that
// writes the boot loader (and asks first); a check-only run writes nothing.
void PlanBootEnv(UpdateRun &run, bool bHandsOver, bool bCheckOnly)
{
    if (bCheckOnly) {
        UPDATE_LOG_NOTE("check-only run: the boot-loader environment is left as it is");
        return;
    }
    if (UPDATE_NeedUpdateEnvFor(run.stVersions.szLocalInner, run.stVersions.szImagePub) != 1) {
        UPDATE_LOG_ECHO("\nno need to update envcrc bakenvcrc. ");
        return;
    }
    if (bHandsOver)
        UPDATE_LOG_NOTE("the boot loader environment is left to the packaged tool, which writes the boot loader");
    else
        run.bRewriteEnv = true;
}

// The record of a complete update.
void WriteRecord(const char *pszUpgraded)
{
    InstalledVersions v;
    UPDATE_ReadInstalledVersions(v);
    UPDATE_WriteUpdateRecord(v.szInn, pszUpgraded);
}

bool CoversBoardAll(const BoardProfile *pstBoard, uint32_t ulType)
{
    return ((pstBoard->supportMask ^ ulType) & UPDATE_TYPE_ALL) == 0;
}

// What the thread adds to a failed step of the package prologue.
const char *OpenFailureText(OpenStep eStep)
{
    switch (eStep) {
    case OpenStep::Memory:
    case OpenStep::Head: return "compare version failed.";
    case OpenStep::Table: return "update failed! please try again!";
    default: return nullptr;
    }
}

// One run from the package path to the removal of the package. Every failure
// is reported through UPDATE_Fail by the caller with the code of the returned
// result; success means the run ended as it should.
UpdateResult RunUpdate(UpdateRun &run)
{
    // The run's own copy: the package's journal may add kinds to it.
    UpdateRequest stReq = *run.pstRequest;
    run.pstRequest = &stReq;
    const UpdateRequest &req = stReq;
    run.package = OpenPackage(req, *run.pstBoard);
    OpenedPackage &pkg = run.package;
    if (pkg.eFailed != OpenStep::None) {
        if (const char *pszText = OpenFailureText(pkg.eFailed)) UPDATE_LOG_ECHO("%s", pszText);
        return pkg.stResult;
    }
    RunJournal journal = UPDATE_FindRunJournal(pkg.stFields, req.CheckFlag == 1);
    UPDATE_CompleteJournalKinds(journal, &stReq);
    // A packaged tool under the stage that opened the journal decides as
    // always: that stage hands it -f when it completes an interrupted update.
    const bool bCompleting = journal.eRole == JournalRole::Completing;
    const FileTable *pstTable = pkg.table.get();
    // A head that points an image outside the package is a damaged package.
    const UpdateResult stEntries = UPDATE_CheckRequestTable(run.pstBoard, req.UpdateType, pstTable, pkg.szLocalPath);
    if (!UPDATE_Ok(stEntries)) {
        UPDATE_CleanAll();
        return stEntries;
    }

    if ((req.UpdateType & UPDATE_TYPE_UBOOT) && !(req.UpdateType & UPDATE_TYPE_UPDATE)) {
        UPDATE_LOG_ECHO("warning: it will be a risk to update u-boot!");
        if (!UPDATE_Confirm()) {
            UPDATE_LOG_ECHO("\r\nuser quit updating u-boot.bin!");
            return UPDATE_Refused(UpdateError::Failed, "the operator declined the boot loader update");
        }
    }

    const UpdateError eDecision =
        bCompleting ? UPDATE_DecideCompletion(pkg.szHead, pkg.compatList.get(), &run.stVersions)
                    : UPDATE_DecideUpdate(req.ForceFlag, pkg.szHead, pkg.compatList.get(), &run.stVersions);
    if (eDecision != UpdateError::None) {
        UPDATE_LOG_ECHO("check update valid failed.");
        return UPDATE_Refused(eDecision, "the update decision");
    }

    // The package is judged whole before the first change to the flash.
    const bool bCheckBody = req.CheckFlag == 1 || UPDATE_RunsCheckBody(run.pstBoard, &req, pstTable);
    if (bCheckBody) {
        const UpdateResult stBody = UPDATE_CheckBody(run.stVersions.ulCrcNum, pkg.szLocalPath, pkg.stBodyCrc);
        if (!UPDATE_Ok(stBody)) return stBody;
    }

    // Nothing is touched, the environment included, unless every image fits.
    // A first stage writes no image (the packaged tool checks them before it
    // does); a boot loader update is checked here too, before the packaged
    // tool asks the operator about it.
    const bool bFirstStage = UPDATE_IsFirstStage(run.pstBoard, req.UpdateType, pstTable);
    const bool bWritesHere = !bFirstStage || (req.UpdateType & UPDATE_TYPE_UBOOT);
    if (req.CheckFlag != 1 && bWritesHere) {
        const UpdateResult stFits = UPDATE_CheckRequestFits(run, req.UpdateType, pstTable);
        if (!UPDATE_Ok(stFits)) return stFits;
    }

    if (req.UpdateType & UPDATE_TYPE_UBOOT)
        PlanBootEnv(run, bFirstStage, req.CheckFlag == 1);
    pkg.compatList.reset();

    if (req.CheckFlag == 1) {
        pkg.table.reset();
        UPDATE_SetStatus(0, 0, 1);
        return UPDATE_Success();
    }

    if (bDaemonsStopped == 0) FUNC_StopDaemons();

    // A packaged tool that asks before the boot loader opens the journal
    // itself once it has its answer: a "no" there must leave none behind.
    if (bFirstStage && (req.UpdateType & UPDATE_TYPE_UBOOT))
        UPDATE_LOG("update journal left to the packaged tool, which asks before the boot loader");
    else
        UPDATE_OpenRunJournal(journal, req.UpdateType);
    // A packaged tool of an older version knows no journal and would judge
    // the half-written firmware by its version file.
    if (bCompleting) stReq.ForceFlag = 1;

    UPDATE_TASK_S stTask = {};
    stTask.pstRequest = &req;
    stTask.pszBinFile = pkg.szLocalPath;
    stTask.pstFileStruct = pstTable;
    stTask.ulCrcNum = run.stVersions.ulCrcNum;
    stTask.bBodyChecked = bCheckBody;
    stTask.pstRun = &run;
    const UpdateResult stWritten = UPDATE_DispatchAll(&stTask);
    if (!UPDATE_Ok(stWritten)) {
        UPDATE_LOG_ECHO("update failed! please try again!, ulRet=%d", UPDATE_ResultCode(stWritten));
        return stWritten;
    }
    // Every image read back; closed before the 100, after which the main
    // flow may reboot at once.
    UPDATE_CloseRunJournal(journal, req.UpdateType);

    // From the 100 on, the watch may end and the main flow may reboot.
    UPDATE_SetRate(UPDATE_RATE_WRITTEN);
    if (req.CheckFlag == 0) UPDATE_SetRate(UPDATE_RATE_DONE);

    if (CoversBoardAll(run.pstBoard, req.UpdateType)) WriteRecord(pkg.szHead);

    UPDATE_LOG_ECHO("done!");
    pkg.table.reset();
    UPDATE_CleanPackage();
    return UPDATE_Success();
}

}  // namespace

namespace {

// Set once the update thread has done its last step.
std::atomic<bool> g_bThreadEnded{false};

}  // namespace

namespace {

// The update thread's stack; its deepest step (the customization's copy
// block of 64 KiB, a TLS handshake) stays far below it.
constexpr size_t kUpdateThreadStack = 1024 * 1024;

// What the started thread runs: the body, then the mark of its end.
struct ThreadStart {
    UpdateThreadBody pfnBody;
    UpdateRequest *pstReq;
};

// The end is marked from a thread-specific destructor of the second round:
// after the libraries' own per-thread clean-up of the first (the TLS
// library's error state), which must not run while the process exits under
// it. The last round is left alone: a sanitizer runtime takes it for its own.
constexpr uintptr_t kEndRound = 2;
pthread_key_t g_endKey;
bool g_bEndKey = false;
pthread_once_t g_endKeyOnce = PTHREAD_ONCE_INIT;

void MarkEnd()
{
    g_bThreadEnded = true;
    UPDATE_NoteStatusEvent();
}

void MarkEndInLastRound(void *pvRound)
{
    const uintptr_t round = reinterpret_cast<uintptr_t>(pvRound);
    if (round < kEndRound && pthread_setspecific(g_endKey, reinterpret_cast<void *>(round + 1)) == 0)
        return;  // called again in the next round
    MarkEnd();
}

void CreateEndKey() { g_bEndKey = pthread_key_create(&g_endKey, MarkEndInLastRound) == 0; }

void *RunAndMarkEnd(void *pvStart)
{
    UniqueMalloc<ThreadStart> start(static_cast<ThreadStart *>(pvStart));
    pthread_once(&g_endKeyOnce, CreateEndKey);
    const bool bByKey = g_bEndKey && pthread_setspecific(g_endKey, reinterpret_cast<void *>(uintptr_t{1})) == 0;
    void *pvResult = start->pfnBody(start->pstReq);
    if (!bByKey) MarkEnd();
    return pvResult;
}

}  // namespace

int UPDATE_StartThread(UpdateThreadBody pfnBody, const UpdateRequest *pstReq)
{
    g_bThreadEnded = false;
    AttrOwner attr;
    if (pthread_attr_init(&attr.attr) != 0) return -1;
    attr.bInit = true;
    if (pthread_attr_setdetachstate(&attr.attr, PTHREAD_CREATE_DETACHED) != 0) return -1;
    // Below a huge page: in a default stack of 8 MiB a kernel with transparent
    // huge pages may back the first touch with 2 MiB at once, all of it
    // resident for the rest of the run. The thread uses well under 1/8 of this.
    if (pthread_attr_setstacksize(&attr.attr, kUpdateThreadStack) != 0) return -1;

    // The main flow may release its request while the thread still works.
    auto copy = UPDATE_ZeroAlloc<UpdateRequest>(sizeof(UpdateRequest));
    if (!copy) return -1;
    *copy = *pstReq;
    auto start = UPDATE_ZeroAlloc<ThreadStart>(sizeof(ThreadStart));
    if (!start) return -1;
    start->pfnBody = pfnBody;
    start->pstReq = copy.get();

    pthread_t thread;
    if (pthread_create(&thread, &attr.attr, RunAndMarkEnd, start.get()) != 0) return -1;
    copy.release();  // the body frees it
    start.release();
    return 0;
}


void *UPDATE_LoadUpdate(void *pvReq)
{
    UniqueMalloc<UpdateRequest> req(static_cast<UpdateRequest *>(pvReq));
    UPDATE_LOG("UPDATE_LoadUpdate");
    if (UPDATE_IsRemoteTrans(req->TransType) && bDaemonsStopped == 0) FUNC_StopDaemons();

    {
        // A signal held during the writes ends the run after its outcome is reported.
        FlashWritesScope writes;
        UpdateRun run;
        // The thread's entry takes the request alone: the board is read here,
        // once, and every step after reaches it through the run.
        run.pstBoard = pstBoardProfile;
        run.pstRequest = req.get();
        const UpdateResult stRun = RunUpdate(run);
        if (!UPDATE_Ok(stRun)) {
            UPDATE_LOG("the run failed: %s", UPDATE_DescribeResult(stRun).c_str());
            UPDATE_Fail(UPDATE_ResultCode(stRun));
        }
    }
    return nullptr;
}

bool UPDATE_WaitThreadEnd(unsigned ulSeconds)
{
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        // The events are read before the flag: an end after that read is an
        // event the wait below sees.
        const uint32_t ulEvents = UPDATE_StatusEvents();
        if (g_bThreadEnded) return true;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t llWaitedMs = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        const int64_t llLeftMs = static_cast<int64_t>(ulSeconds) * 1000 - llWaitedMs;
        if (llLeftMs <= 0) return false;
        UPDATE_WaitStatusEvent(ulEvents, static_cast<unsigned>(llLeftMs));
    }
}
