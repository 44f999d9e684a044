// The main thread's watch over the update thread.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>

#include "engine/thread.h"
#include "runtime/status_files.h"
#include "runtime/log.h"
#include "runtime/update_status.h"
#include "update_error.h"
#include "update_progress.h"

static constexpr const char kLogUnit[] = "update";

namespace {

constexpr unsigned kCheckIntervalMs = 1000;
constexpr uint64_t kFailureShownMs = 300;

// The wait between two checks. Wait() returns true once a whole interval
// has passed since the last one, false when a report came first: the check
// then runs at once (the run's end is not held back to the next interval),
// without counting an interval against the stall limit.
class WatchPause {
public:
    virtual bool Wait(uint32_t ulSeenEvents) = 0;
    // A failure was seen: returns when the interval it came in ends, where
    // a polling check reads it. The run's 101 stays in the progress file
    // that long for an outside observer (a check-only run removes the file
    // right after), and the thread may still replace its code with the one
    // it ends on (a failed download reports 101 before the thread's own code).
    virtual void Settle() {}

protected:
    ~WatchPause() = default;
};

// Each pause is one interval, however long it takes (tests script them).
class CountedPause final : public WatchPause {
public:
    explicit CountedPause(void (*pfnPause)()) : pfnPause_(pfnPause) {}
    bool Wait(uint32_t) override
    {
        pfnPause_();
        return true;
    }

private:
    void (*pfnPause_)();
};

// Intervals on the monotonic clock, cut short by the update status's events.
class EventPause final : public WatchPause {
public:
    explicit EventPause(unsigned ulIntervalMs) : ulIntervalMs_(ulIntervalMs), ullNext_(NowMs() + ulIntervalMs) {}
    bool Wait(uint32_t ulSeenEvents) override
    {
        uint64_t ullNow = NowMs();
        if (ullNow < ullNext_) {
            if (UPDATE_WaitStatusEvent(ulSeenEvents, static_cast<unsigned>(ullNext_ - ullNow))) return false;
            ullNow = NowMs();
            if (ullNow < ullNext_) return false;  // cannot wait here: check again, count nothing
        }
        // A check that came late starts the next interval from now.
        ullNext_ = ullNow - ullNext_ < ulIntervalMs_ ? ullNext_ + ulIntervalMs_ : ullNow + ulIntervalMs_;
        return true;
    }
    void Settle() override
    {
        // A failure that comes just before the interval ends would be gone
        // from the progress file at once: it stays at least kFailureShownMs,
        // still within one interval of its report.
        const uint64_t ullEnd = std::max(ullNext_, NowMs() + kFailureShownMs);
        for (uint64_t ullNow = NowMs(); ullNow < ullEnd; ullNow = NowMs()) {
            const timespec stLeft = {static_cast<time_t>((ullEnd - ullNow) / 1000),
                                     static_cast<long>((ullEnd - ullNow) % 1000) * 1000000L};
            nanosleep(&stLeft, nullptr);
        }
    }

private:
    static uint64_t NowMs()
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    }
    const unsigned ulIntervalMs_;
    uint64_t ullNext_;
};

// Set while the packaged tool runs as second stage.
std::atomic<bool> g_bSecondStage{false};

// What the second stage last wrote into the progress file, while it runs.
// Its 100 and 101 are not this run's end: that comes when the thread has
// seen the second stage exit and reported for itself.
bool SecondStageRate(int32_t *plRate)
{
    uint32_t ulRate = 0;
    if (!g_bSecondStage || !UPDATE_ReadRateFile(&ulRate) || ulRate > UPDATE_RATE_DONE) return false;
    *plRate = static_cast<int32_t>(ulRate);
    return true;
}

int WatchLoop(WatchPause &pause)
{
    UPDATE_LOG_ECHO("Begin to start watch!");
    int32_t lBestRate = 0;
    int32_t lStageBest = -1;  // the second stage's best; -1 while none runs
    int iIdle = 0;
    bool bInterval = true;  // whether the pause before this check was a whole interval
    do {
        // A copy taken under the lock; the log write and the pause happen outside it.
        uint32_t ulEvents = 0;
        UPDATE_STATUS_S st = UPDATE_GetStatusAt(&ulEvents);
        if (st.ErrCode != 0) {
            pause.Settle();
            st = UPDATE_GetStatus();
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
        if (bProgress)
            iIdle = 0;
        else if (bInterval)
            ++iIdle;
        bInterval = pause.Wait(ulEvents);
    } while (iIdle <= WATCH_STALL_LIMIT);
    return UPDATE_ErrorCode(UpdateError::Stalled);
}

}  // namespace

void UPDATE_NoteSecondStage(bool bRunning) { g_bSecondStage = bRunning; }

int UPDATE_Watch() { return UPDATE_WatchEvery(kCheckIntervalMs); }

int UPDATE_WatchEvery(unsigned ulIntervalMs)
{
    EventPause pause(ulIntervalMs);
    return WatchLoop(pause);
}

int UPDATE_WatchWith(void (*pfnPause)())
{
    CountedPause pause(pfnPause);
    return WatchLoop(pause);
}
