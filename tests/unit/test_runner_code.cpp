// Every kind of command end a runner reports, and the update code each
// becomes: a failed command is never mistaken for one of the tool's own
// codes, and a second stage's exit status reads back as the code it ended with.
// Then every kind of failure a step can return, with the code it has at the
// edges and what the log says it came from.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "runtime/exec.h"
#include "runtime/runner_code.h"
#include "update_error.h"
#include "update_result.h"

namespace {

constexpr FailureOrigin kNone = FailureOrigin::None;
constexpr FailureOrigin kExit = FailureOrigin::CommandExit;
constexpr FailureOrigin kSignal = FailureOrigin::CommandSignal;
constexpr FailureOrigin kStart = FailureOrigin::CommandStart;

struct Case {
    int iRunner;
    RunnerOutcome eOutcome;
    int iDetail;
    int32_t lCommandCode;
    int32_t lStageCode;
    FailureOrigin eCommandOrigin;  // of the command's result; a stage's exit status is FailureOrigin::Stage
};

constexpr Case kCases[] = {
    {0, RunnerOutcome::Succeeded, 0, 0, 0, kNone},
    {1, RunnerOutcome::ExitStatus, 1, -1, -1, kExit},
    {2, RunnerOutcome::ExitStatus, 2, -1, 2, kExit},  // a transfer client's 2 is no short download
    {3, RunnerOutcome::ExitStatus, 3, -1, -1, kExit},
    {4, RunnerOutcome::ExitStatus, 4, -1, 4, kExit},
    {127, RunnerOutcome::ExitStatus, 127, -1, -1, kExit},
    {251, RunnerOutcome::ExitStatus, 251, -1, -5, kExit},
    {252, RunnerOutcome::ExitStatus, 252, -1, -4, kExit},
    {253, RunnerOutcome::ExitStatus, 253, -1, -3, kExit},
    {254, RunnerOutcome::ExitStatus, 254, -1, -2, kExit},
    {255, RunnerOutcome::ExitStatus, 255, -1, -1, kExit},
    {-1, RunnerOutcome::Signalled, 0, -1, -1, kSignal},
    {-ENOENT, RunnerOutcome::StartFailed, ENOENT, -1, -1, kStart},  // not "not newer"
    {-EINTR, RunnerOutcome::StartFailed, EINTR, -1, -1, kStart},    // not "bad package"
    {-EIO, RunnerOutcome::StartFailed, EIO, -1, -1, kStart},        // not "stalled"
    {-ENOMEM, RunnerOutcome::StartFailed, ENOMEM, -1, -1, kStart},
};

TEST(RunnerCode, EveryKindToItsCode)
{
    for (const Case &c : kCases) {
        const RunnerResult r = UPDATE_RunnerResultOf(c.iRunner);
        EXPECT_EQ(r.eOutcome, c.eOutcome) << c.iRunner;
        EXPECT_EQ(r.iDetail, c.iDetail) << c.iRunner;
        EXPECT_EQ(UPDATE_CommandCode(c.iRunner), c.lCommandCode) << c.iRunner;
        EXPECT_EQ(UPDATE_StageCode(c.iRunner), c.lStageCode) << c.iRunner;
        // The result keeps the kind and its status or errno beside the code.
        const UpdateResult command = UPDATE_CommandResult(c.iRunner, "cp");
        EXPECT_EQ(UPDATE_ResultCode(command), c.lCommandCode) << c.iRunner;
        EXPECT_EQ(command.eOrigin, c.eCommandOrigin) << c.iRunner;
        EXPECT_EQ(command.lDetail, c.iDetail) << c.iRunner;
        const UpdateResult stage = UPDATE_StageResult(c.iRunner, "stage");
        EXPECT_EQ(UPDATE_ResultCode(stage), c.lStageCode) << c.iRunner;
        EXPECT_EQ(stage.eOrigin, c.eOutcome == RunnerOutcome::ExitStatus ? FailureOrigin::Stage : c.eCommandOrigin)
            << c.iRunner;
    }
}

TEST(RunnerCode, EveryCodeOfTheToolSurvivesItsExitStatus)
{
    for (UpdateError e : kUpdateErrors) {
        const int32_t lCode = UPDATE_ErrorCode(e);
        EXPECT_EQ(UPDATE_StageCode(UPDATE_ExitStatus(lCode)), lCode) << lCode;
    }
}

// Every kind of failure a step returns, the code it comes to at the edge,
// and the origin the log names.
TEST(StepResult, EveryKindOfFailureToItsCodeAndOrigin)
{
    struct StepCase {
        const char *what;
        UpdateResult result;
        int32_t lCode;
        const char *logged;  // part of UPDATE_DescribeResult
    };
    const StepCase cases[] = {
        {"success", UPDATE_Success(), 0, "no failure"},
        {"own check passed", UPDATE_Refused(UpdateError::None, "the sub-image table"), 0, "a step: no failure"},
        {"own check", UPDATE_Refused(UpdateError::NotNewer, "the update decision"), -2,
         "the update decision (check; code -2)"},
        {"own check, bad package", UPDATE_Refused(UpdateError::BadPackage, "the body CRC"), -4, "(check; code -4)"},
        // A system call's errno is never the code: ENOENT would read as "not newer", EIO as "stalled".
        {"open: ENOENT", UPDATE_SystemFailure(ENOENT, "open the package"), -1,
         "open the package: No such file or directory (errno 2; code -1)"},
        {"create: EIO", UPDATE_SystemFailure(EIO, "create"), -1, "(errno 5; code -1)"},
        // An operation that only says whether it worked: whatever it answers is a failure of its own.
        {"writer answers 2", UPDATE_OperationResult(2, "write the flash"), -1, "write the flash: answered 2 (code -1)"},
        {"writer answers -4", UPDATE_OperationResult(-4, "write"), -1, "answered -4 (code -1)"},
        // The fetch answers update codes: the HTTP download's own pass on.
        {"fetch: short download", UPDATE_CodeResult(2, "fetch"), 2, "answered 2 (code 2)"},
        {"fetch: failed download", UPDATE_CodeResult(4, "fetch"), 4, "answered 4 (code 4)"},
        {"fetch: failed", UPDATE_CodeResult(-1, "fetch"), -1, "answered -1 (code -1)"},
        {"fetch: no code of the tool", UPDATE_CodeResult(7, "fetch"), -1, "answered 7 (code -1)"},
        {"command exit 4", UPDATE_CommandResult(4, "cp"), -1, "cp: exit status 4 of the command (code -1)"},
        {"command start ENOENT", UPDATE_CommandResult(-ENOENT, "cp"), -1,
         "cp: the command did not start: No such file or directory (code -1)"},
        {"command signalled", UPDATE_CommandResult(-1, "cp"), -1, "ended by a signal"},
        {"stage ended -4", UPDATE_StageResult(252, "the packaged tool"), -4,
         "the packaged tool: exit status 252 of the second stage (code -4)"},
        {"stage exit 3", UPDATE_StageResult(3, "stage"), -1, "exit status 3 of the second stage (code -1)"},
    };
    for (const StepCase &c : cases) {
        EXPECT_EQ(UPDATE_ResultCode(c.result), c.lCode) << c.what;
        EXPECT_EQ(UPDATE_Ok(c.result), c.lCode == 0) << c.what;
        const std::string text = UPDATE_DescribeResult(c.result);
        EXPECT_NE(text.find(c.logged), std::string::npos) << c.what << ": " << text;
    }
}

}  // namespace
