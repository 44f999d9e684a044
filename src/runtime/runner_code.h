// What a runner's number says about an outside command, and the rules that
// turn it into an update code. The runners (runtime/exec.h) fold their
// CommandResult (runtime/command.h) into the specified int: 0, an exit status
// 1-255, -1 when the command was ended by a signal or could not be waited
// for, or the negative errno of a failed start. Those numbers share their
// range with the update codes (update_error.h): an exit status 2 or 4 would
// read as the download codes, -ENOENT, -EINTR and -EIO as "not newer", "bad
// package" and "stalled". So a step whose failure is a command's never
// returns the runner's number: it logs what the command came to
// (UPDATE_DescribeStatus) and returns UPDATE_CommandCode.
#pragma once

#include <cstdint>

#include "update_error.h"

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
// kind of failure is UpdateError::Failed; which kind it was stays in the log.
constexpr int32_t UPDATE_CommandCode(const RunnerResult &stResult)
{
    return stResult.eOutcome == RunnerOutcome::Succeeded ? UPDATE_ErrorCode(UpdateError::None)
                                                         : UPDATE_ErrorCode(UpdateError::Failed);
}
constexpr int32_t UPDATE_CommandCode(int iRunnerResult)
{
    return UPDATE_CommandCode(UPDATE_RunnerResultOf(iRunnerResult));
}

// The rule for the packaged tool run as second stage: it is this tool, so its
// exit status is the low eight bits of the code it ended with
// (UPDATE_ExitStatus), and that code is read back. An exit status that is no
// code of the tool, a signal or a failed start is UpdateError::Failed.
constexpr int32_t UPDATE_StageCode(const RunnerResult &stResult)
{
    if (stResult.eOutcome != RunnerOutcome::ExitStatus) return UPDATE_CommandCode(stResult);
    for (UpdateError error : kUpdateErrors)
        if (error != UpdateError::None && UPDATE_ExitStatus(UPDATE_ErrorCode(error)) == stResult.iDetail)
            return UPDATE_ErrorCode(error);
    return UPDATE_ErrorCode(UpdateError::Failed);
}
constexpr int32_t UPDATE_StageCode(int iRunnerResult) { return UPDATE_StageCode(UPDATE_RunnerResultOf(iRunnerResult)); }
