// What a runner's number says about an outside command, and the rules that
// turn it into an update code. The runners (runtime/exec.h) fold their
// CommandResult (runtime/command.h) into the specified int: 0, an exit status
// 1-255, -1 when the command was ended by a signal or could not be waited
// for, or the negative errno of a failed start. Those numbers share their
// range with the update codes (update_error.h): an exit status 2 or 4 would
// read as the download codes, -ENOENT, -EINTR and -EIO as "not newer", "bad
// package" and "stalled". So a step whose failure is a command's never
// returns the runner's number: it logs what the command came to
// (UPDATE_DescribeStatus) and returns UPDATE_CommandResult (an int edge:
// UPDATE_CommandCode).
#pragma once

#include <cstdint>

#include "update_error.h"
#include "update_result.h"

enum class RunnerOutcome : uint8_t {
    Succeeded,    // exit status 0
    ExitStatus,   // ran and exited with 1-255
    Signalled,    // ended by a signal, or not waitable (the runners' -1)
    StartFailed,  // never started
};

struct RunnerResult {
    RunnerOutcome eOutcome;
    int iDetail;  // ExitStatus: the status; StartFailed: the errno; else 0
};

constexpr RunnerResult UPDATE_RunnerResultOf(int iRunnerResult)
{
    if (iRunnerResult == 0) return {RunnerOutcome::Succeeded, 0};
    if (iRunnerResult > 0) return {RunnerOutcome::ExitStatus, iRunnerResult};
    if (iRunnerResult == -1) return {RunnerOutcome::Signalled, 0};
    return {RunnerOutcome::StartFailed, -iRunnerResult};
}

// The rule for a step that fails because an outside command failed: every
// kind of failure is UpdateError::Failed; the kind and its status or errno
// travel in the result's origin and detail, never as its code.
constexpr UpdateResult UPDATE_CommandResult(const RunnerResult &stResult, const char *pszWhat)
{
    switch (stResult.eOutcome) {
    case RunnerOutcome::Succeeded: return UPDATE_Success();
    case RunnerOutcome::ExitStatus: return {UpdateError::Failed, FailureOrigin::CommandExit, stResult.iDetail, pszWhat};
    case RunnerOutcome::Signalled: return {UpdateError::Failed, FailureOrigin::CommandSignal, 0, pszWhat};
    case RunnerOutcome::StartFailed: break;
    }
    return {UpdateError::Failed, FailureOrigin::CommandStart, stResult.iDetail, pszWhat};
}
constexpr UpdateResult UPDATE_CommandResult(int iRunnerResult, const char *pszWhat)
{
    return UPDATE_CommandResult(UPDATE_RunnerResultOf(iRunnerResult), pszWhat);
}
constexpr int32_t UPDATE_CommandCode(const RunnerResult &stResult)
{
    return UPDATE_ResultCode(UPDATE_CommandResult(stResult, nullptr));
}
constexpr int32_t UPDATE_CommandCode(int iRunnerResult)
{
    return UPDATE_CommandCode(UPDATE_RunnerResultOf(iRunnerResult));
}

// The rule for the packaged tool run as second stage: it is this tool, so its
// exit status is the low eight bits of the code it ended with
// (UPDATE_ExitStatus), and that code is read back. An exit status that is no
// code of the tool, a signal or a failed start is UpdateError::Failed.
constexpr UpdateResult UPDATE_StageResult(const RunnerResult &stResult, const char *pszWhat)
{
    if (stResult.eOutcome != RunnerOutcome::ExitStatus) return UPDATE_CommandResult(stResult, pszWhat);
    for (UpdateError error : kUpdateErrors)
        if (error != UpdateError::None && UPDATE_ExitStatus(UPDATE_ErrorCode(error)) == stResult.iDetail)
            return {error, FailureOrigin::Stage, stResult.iDetail, pszWhat};
    return {UpdateError::Failed, FailureOrigin::Stage, stResult.iDetail, pszWhat};
}
constexpr UpdateResult UPDATE_StageResult(int iRunnerResult, const char *pszWhat)
{
    return UPDATE_StageResult(UPDATE_RunnerResultOf(iRunnerResult), pszWhat);
}
constexpr int32_t UPDATE_StageCode(const RunnerResult &stResult)
{
    return UPDATE_ResultCode(UPDATE_StageResult(stResult, nullptr));
}
constexpr int32_t UPDATE_StageCode(int iRunnerResult) { return UPDATE_StageCode(UPDATE_RunnerResultOf(iRunnerResult)); }
