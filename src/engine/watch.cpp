// The main thread's watch over the update thread.
#include <atomic>
#include <unistd.h>

#include "engine/thread.h"
#include "runtime/status_files.h"
#include "runtime/log.h"
#include "runtime/update_status.h"
#include "update_error.h"
#include "update_progress.h"

static constexpr const char kLogUnit[] = "update";

namespace {

void PauseOneSecond() { sleep(1); }

// Set while the packaged tool runs as second stage.
std::atomic<bool> g_bSecondStage{false};

// What the second stage last wrote into the progress file, while it runs.
// Its 100 and 101 are not this run's end: that comes when the thread has
// seen the second stage exit and reported for itself.
bool SecondStageRate(int32_t *plRate)
{
    uint32_t ulRate = 0;
    if (!g_bSecondStage || UPDATE_ReadRateFile(&ulRate) != 0 || ulRate > UPDATE_RATE_DONE) return false;
    *plRate = static_cast<int32_t>(ulRate);
    return true;
}

}  // namespace

void UPDATE_NoteSecondStage(bool bRunning) { g_bSecondStage = bRunning; }

int UPDATE_Watch() { return UPDATE_WatchWith(PauseOneSecond); }

int UPDATE_WatchWith(void (*pfnPause)())
{
    UPDATE_LOG_ECHO("Begin to start watch!");
    int32_t lBestRate = 0;
    int32_t lStageBest = -1;  // the second stage's best; -1 while none runs
    int iIdle = 0;
    do {
        // A copy taken under the lock; the log write and the pause happen outside it.
        UPDATE_STATUS_S st = UPDATE_GetStatus();
        if (st.ErrCode != 0) {
            UPDATE_LOG_ECHO("err:%d!", st.ErrCode);
            return st.ErrCode;
        }
        if (st.Done == 1 || st.Rate > static_cast<int32_t>(UPDATE_RATE_WRITTEN)) return 0;
        bool bProgress = false;
        if (st.Rate > lBestRate) {
            lBestRate = st.Rate;
            bProgress = true;
        }
        // The second stage does the work while this thread waits for it, so
        // its progress counts as ours: a second stage that keeps reporting
        // is never given up on.
        int32_t lStageRate = 0;
        if (SecondStageRate(&lStageRate)) {
            if (lStageRate > lStageBest) {
                lStageBest = lStageRate;
                bProgress = true;
            }
        } else if (!g_bSecondStage) {
            lStageBest = -1;
        }
        iIdle = bProgress ? 0 : iIdle + 1;
        pfnPause();
    } while (iIdle <= WATCH_STALL_LIMIT);
    return UPDATE_ErrorCode(UpdateError::Stalled);
}
