// Every kind of command end a runner reports, and the update code each
// becomes: a failed command is never mistaken for one of the tool's own
// codes, and a second stage's exit status reads back as the code it ended with.
#include <gtest/gtest.h>

#include <cerrno>

#include "runtime/runner_code.h"
#include "update_error.h"

namespace {

struct Case {
    int iRunner;
    RunnerOutcome eOutcome;
    int iDetail;
    int32_t lCommandCode;
    int32_t lStageCode;
};

constexpr Case kCases[] = {
    {0, RunnerOutcome::Succeeded, 0, 0, 0},
    {1, RunnerOutcome::ExitStatus, 1, -1, -1},
    {2, RunnerOutcome::ExitStatus, 2, -1, 2},  // a transfer client's 2 is no short download
    {3, RunnerOutcome::ExitStatus, 3, -1, -1},
    {4, RunnerOutcome::ExitStatus, 4, -1, 4},
    {127, RunnerOutcome::ExitStatus, 127, -1, -1},
    {251, RunnerOutcome::ExitStatus, 251, -1, -5},
    {252, RunnerOutcome::ExitStatus, 252, -1, -4},
    {253, RunnerOutcome::ExitStatus, 253, -1, -3},
    {254, RunnerOutcome::ExitStatus, 254, -1, -2},
    {255, RunnerOutcome::ExitStatus, 255, -1, -1},
    {-1, RunnerOutcome::Signalled, 0, -1, -1},
    {-ENOENT, RunnerOutcome::StartFailed, ENOENT, -1, -1},  // not "not newer"
    {-EINTR, RunnerOutcome::StartFailed, EINTR, -1, -1},    // not "bad package"
    {-EIO, RunnerOutcome::StartFailed, EIO, -1, -1},        // not "stalled"
    {-ENOMEM, RunnerOutcome::StartFailed, ENOMEM, -1, -1},
};

TEST(RunnerCode, EveryKindToItsCode)
{
    for (const Case &c : kCases) {
        const RunnerResult r = UPDATE_RunnerResultOf(c.iRunner);
        EXPECT_EQ(r.eOutcome, c.eOutcome) << c.iRunner;
        EXPECT_EQ(r.iDetail, c.iDetail) << c.iRunner;
        EXPECT_EQ(UPDATE_CommandCode(c.iRunner), c.lCommandCode) << c.iRunner;
        EXPECT_EQ(UPDATE_StageCode(c.iRunner), c.lStageCode) << c.iRunner;
    }
}

TEST(RunnerCode, EveryCodeOfTheToolSurvivesItsExitStatus)
{
    for (UpdateError e : kUpdateErrors) {
        const int32_t lCode = UPDATE_ErrorCode(e);
        EXPECT_EQ(UPDATE_StageCode(UPDATE_ExitStatus(lCode)), lCode) << lCode;
    }
}

}  // namespace
