// The watch over the update thread: its end states and the stall limit,
// counted in checks rather than waited out in seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <thread>
#include <unistd.h>

#include "engine/thread.h"
#include "sandboxed.h"
#include "pkg_test_util.h"
#include "runtime/status_files.h"
#include "runtime/update_status.h"
#include "update_error.h"

namespace {

// The pause between checks runs the scripted thread's next move.
int g_iPauses;
std::function<void(int)> g_onPause;

void ScriptedPause()
{
    ++g_iPauses;
    if (g_onPause) g_onPause(g_iPauses);
}

struct Watched {
    int ret;
    int pauses;
    std::string echo;
};

Watched Watch(std::function<void(int)> onPause)
{
    UpdateStatus = {};
    g_iPauses = 0;
    g_onPause = std::move(onPause);
    testing::internal::CaptureStdout();
    int ret = UPDATE_WatchWith(ScriptedPause);
    std::string echo = testing::internal::GetCapturedStdout();
    g_onPause = nullptr;
    return {ret, g_iPauses, echo};
}

TEST(Watch, StallLimitCountsChecksWithoutARise)
{
    // 601 checks in a row without a higher rate fail; a first rate of 0 is no progress.
    Watched w = Watch(nullptr);
    EXPECT_EQ(w.ret, -5);
    EXPECT_EQ(w.pauses, 601);
    EXPECT_EQ(w.echo, "Begin to start watch!\n");

    // A rise at the 600th pause is seen at check 601, which restarts the count.
    w = Watch([](int n) { if (n == 600) UPDATE_SetStatus(0, 10, 0); });
    EXPECT_EQ(w.ret, -5);
    EXPECT_EQ(w.pauses, 600 + 1 + 601);

    // The same rate again is no progress; a lower one neither.
    w = Watch([](int n) {
        if (n == 1) UPDATE_SetStatus(0, 40, 0);
        if (n == 100) UPDATE_SetStatus(0, 40, 0);
        if (n == 200) UPDATE_SetStatus(0, 30, 0);
    });
    EXPECT_EQ(w.ret, -5);
    EXPECT_EQ(w.pauses, 1 + 1 + 601);

    // 99 is progress, not success.
    w = Watch([](int n) { if (n == 3) UPDATE_SetStatus(0, 99, 0); });
    EXPECT_EQ(w.ret, -5);
    EXPECT_EQ(w.pauses, 3 + 1 + 601);
}

TEST(Watch, EndStates)
{
    // Rate 100 ends the watch before the thread has finished its last steps.
    Watched w = Watch([](int n) { UPDATE_SetStatus(0, n * 10, 0); });
    EXPECT_EQ(w.ret, 0);
    EXPECT_EQ(w.pauses, 10);
    EXPECT_EQ(w.echo, "Begin to start watch!\n");

    // A check-only run ends with Done whatever the rate.
    w = Watch([](int n) { if (n == 2) UPDATE_SetStatus(0, 0, 1); });
    EXPECT_EQ(w.ret, 0);
    EXPECT_EQ(w.pauses, 2);

    // A failure is reported with its code, also after the rate reached 100 in the
    // same interval: the error is looked at first.
    w = Watch([](int n) {
        if (n == 5) {
            UPDATE_SetStatus(0, 100, 0);
            UPDATE_SetStatus(-3, 0, 0);
        }
    });
    EXPECT_EQ(w.ret, -3);
    EXPECT_EQ(w.pauses, 5);
    EXPECT_EQ(w.echo, "Begin to start watch!\nerr:-3!\n");

    // An error stored before the watch starts ends it at the first check.
    UpdateStatus = {};
    UPDATE_SetStatus(4, 0, 0);
    g_iPauses = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_WatchWith(ScriptedPause), 4);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Begin to start watch!\nerr:4!\n");
    EXPECT_EQ(g_iPauses, 0);
}

// What a second stage does to the progress file: rewrites it whole.
void StageWrites(const char *pszText)
{
    FILE *f = fopen("/tmp/update_rate.log", "w");
    ASSERT_NE(f, nullptr);
    fputs(pszText, f);
    fclose(f);
}

class SandboxedWatch : public Sandboxed {
protected:
    void TearDown() override
    {
        UPDATE_NoteSecondStage(false);
        unlink("/tmp/update_rate.log");
    }
};

TEST_F(SandboxedWatch, EveryErrorReachesTheWatchAndTheExitStatusAsItsCode)
{
    struct Case {
        UpdateError error;
        int32_t code;
        int exitStatus;
        int32_t watched;  // what the watch ends with after UPDATE_Fail (code)
    } cases[] = {
        {UpdateError::None, 0, 0, -1},  // a failure without a code still fails
        {UpdateError::Failed, -1, 255, -1},
        {UpdateError::NotNewer, -2, 254, -2},
        {UpdateError::Incompatible, -3, 253, -3},
        {UpdateError::BadPackage, -4, 252, -4},
        {UpdateError::Stalled, -5, 251, -5},
        {UpdateError::DownloadShort, 2, 2, 2},
        {UpdateError::DownloadFailed, 4, 4, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(UPDATE_ErrorCode(c.error), c.code);
        EXPECT_EQ(UPDATE_ExitStatus(UPDATE_ErrorCode(c.error)), c.exitStatus);
        Watched w = Watch([&](int n) {
            if (n == 1) UPDATE_Fail(UPDATE_ErrorCode(c.error));
        });
        EXPECT_EQ(w.ret, c.watched);
        EXPECT_EQ(pkgtest::ReadAll("/tmp/update_rate.log"), "101");
    }
    // An external command's exit status passed on keeps its low byte.
    EXPECT_EQ(UPDATE_ExitStatus(300), 44);
}

TEST_F(SandboxedWatch, SecondStageProgressKeepsTheWatchGoing)
{
    // The first stage stays at 20 while the second stage's reports rise every
    // 500 checks, well past the limit; its 100 and 101 end nothing. The end
    // is the first stage's own 100.
    UPDATE_SetStatus(0, 20, 0);
    StageWrites("20");
    UPDATE_NoteSecondStage(true);
    Watched w = Watch([](int n) {
        if (n == 1) UPDATE_SetStatus(0, 20, 0);
        if (n == 500) StageWrites("60");
        if (n == 1000) StageWrites("65");
        if (n == 1500) StageWrites("100");
        if (n == 1600) StageWrites("101");
        if (n == 1700) StageWrites("");
        if (n == 2000) UPDATE_SetStatus(0, 100, 0);
    });
    EXPECT_EQ(w.ret, 0);
    EXPECT_EQ(w.pauses, 2000);

    // The limit counts from the second stage's last report ...
    StageWrites("");
    w = Watch([](int n) {
        if (n == 1) UPDATE_SetStatus(0, 20, 0);
        if (n == 300) StageWrites("70");
    });
    EXPECT_EQ(w.ret, -5);
    EXPECT_EQ(w.pauses, 300 + 1 + 601);

    // ... and only while it runs.
    UPDATE_NoteSecondStage(false);
    w = Watch([](int n) {
        if (n == 1) UPDATE_SetStatus(0, 20, 0);
        if (n == 300) StageWrites("80");
    });
    EXPECT_EQ(w.ret, -5);
    EXPECT_EQ(w.pauses, 1 + 1 + 601);
}

// The pause waits until the other thread reported something new since the
// last pause, at most ten seconds (then every later pause returns at once and
// the test fails): the watch's stall count then depends on reports, never on
// how the two threads happen to be scheduled.
UPDATE_STATUS_S g_stLastSeen;
bool g_bPauseTimedOut;

bool Same(const UPDATE_STATUS_S &a, const UPDATE_STATUS_S &b)
{
    return a.ErrCode == b.ErrCode && a.Rate == b.Rate && a.Done == b.Done;
}

void PauseUntilReported()
{
    if (g_bPauseTimedOut) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    UPDATE_STATUS_S st;
    while (Same(st = UPDATE_GetStatus(), g_stLastSeen)) {
        if (std::chrono::steady_clock::now() > deadline) {
            g_bPauseTimedOut = true;
            return;
        }
        usleep(100);
    }
    g_stLastSeen = st;
}

// A real second thread reports through the lock while the watch polls.
TEST(Watch, ReportsFromAnotherThread)
{
    for (int32_t lFinal : {0, -4}) {
        SCOPED_TRACE(lFinal);
        UpdateStatus = {};
        g_stLastSeen = {};
        g_bPauseTimedOut = false;
        std::thread worker([&] {
            for (int32_t rate = 5; rate <= 60; rate += 5) {
                UPDATE_SetStatus(0, rate, 0);
                usleep(300);
            }
            if (lFinal == 0)
                UPDATE_SetStatus(0, 100, 0);
            else
                UPDATE_SetStatus(lFinal, 0, 0);
        });
        testing::internal::CaptureStdout();
        int ret = UPDATE_WatchWith(PauseUntilReported);
        testing::internal::GetCapturedStdout();
        worker.join();
        EXPECT_FALSE(g_bPauseTimedOut);
        EXPECT_EQ(ret, lFinal);
    }
}

// The real pause: the check interval is an upper bound, a report is looked
// at when it comes. With an interval of a minute a successful run can only
// end within the test's time on its report, and a stream of reports that
// are no progress must not count as intervals towards the stall limit. A
// failure ends the watch where its interval ends, with the code the thread
// ends on, also when a first report (a failed download's 101) stored another.
struct ThreadScript {
    unsigned intervalMs;
    int repeats;    // reports of the same rate, each no progress
    int32_t first;  // a failure reported first, or 0
    int32_t final;  // what the thread ends with: 100, or a failure code
};
ThreadScript g_script;

void *ScriptedThread(void *pvReq)
{
    free(pvReq);
    usleep(20 * 1000);
    for (int i = 0; i < g_script.repeats; ++i) UPDATE_SetStatus(0, 30, 0);
    if (g_script.first != 0) {
        UPDATE_SetStatus(g_script.first, 0, 0);
        usleep(20 * 1000);
    }
    if (g_script.final == 100)
        UPDATE_SetStatus(0, 100, 0);
    else
        UPDATE_StoreFailure(g_script.final);
    return nullptr;
}

TEST(Watch, EndsOnTheReportNotOnTheNextInterval)
{
    const ThreadScript cases[] = {
        {60 * 1000, 0, 0, 100},
        {60 * 1000, 2 * WATCH_STALL_LIMIT, 0, 100},
        {500, 0, 0, -4},
        {500, 0, -1, 4},
    };
    for (const ThreadScript &c : cases) {
        SCOPED_TRACE(c.final);
        UpdateStatus = {};
        UPDATE_SetStatus(0, 30, 0);
        g_script = c;
        const UpdateRequest req{};
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(UPDATE_StartThread(ScriptedThread, &req), 0);
        testing::internal::CaptureStdout();
        int ret = UPDATE_WatchEvery(c.intervalMs);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(UPDATE_WaitThreadEnd(60));
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(ret, c.final == 100 ? 0 : c.final);
        EXPECT_LT(waited, std::chrono::seconds(30));
    }
}

}  // namespace
