// What an internal step of the tool comes to: the update error it means at
// the edges, and where the failure came from, so that an errno or a
// command's exit status travels beside the code instead of as one. Only the
// tool's named operations answer an int (their code, UPDATE_ResultCode); every
// other step that can fail returns an UpdateResult.
#pragma once

#include <cstdint>

#include "update_error.h"

// Where a failure arose. The update error says what it means for the run;
// the origin says which kind of thing failed and what lDetail holds.
enum class FailureOrigin : uint8_t {
    None,           // no failure
    Check,          // the tool's own finding: a check, a decision, a bound
    Operation,      // an operation's int answer said it failed (lDetail: that answer)
    System,         // a system call failed (lDetail: its errno)
    CommandExit,    // an outside command exited non-zero (lDetail: its status)
    CommandSignal,  // an outside command was ended by a signal or could not be waited for
    CommandStart,   // an outside command never started (lDetail: the errno)
    Stage,          // the packaged tool as second stage ended with the error (lDetail: its status)
};

struct UpdateResult {
    UpdateError eError = UpdateError::None;
    FailureOrigin eOrigin = FailureOrigin::None;
    int32_t lDetail = 0;
    const char *pszWhat = nullptr;  // a fixed text naming the step, or none
};

constexpr bool UPDATE_Ok(const UpdateResult &stResult) { return stResult.eError == UpdateError::None; }

// The code the result has at the edges.
constexpr int32_t UPDATE_ResultCode(const UpdateResult &stResult) { return UPDATE_ErrorCode(stResult.eError); }

constexpr UpdateResult UPDATE_Success() { return {}; }

// What a check of the tool's own found (None: it passed).
constexpr UpdateResult UPDATE_Refused(UpdateError eError, const char *pszWhat)
{
    if (eError == UpdateError::None) return {};
    return {eError, FailureOrigin::Check, 0, pszWhat};
}

// A failed system call: the run fails (-1), the errno goes with it.
constexpr UpdateResult UPDATE_SystemFailure(int iErrno, const char *pszWhat)
{
    return {UpdateError::Failed, FailureOrigin::System, iErrno, pszWhat};
}

// The error a code of the tool's own stands for, read back (a named
// operation's int result, a stage's exit status turned back into its code);
// a value that is no code of the tool is Failed.
constexpr UpdateError UPDATE_ErrorOfCode(int32_t lCode)
{
    for (UpdateError error : kUpdateErrors)
        if (UPDATE_ErrorCode(error) == lCode) return error;
    return UpdateError::Failed;
}

// The answer of a named operation whose int is an update code (0 is
// success), such as the package fetch with the HTTP download's 2 and 4.
constexpr UpdateResult UPDATE_CodeResult(int32_t lCode, const char *pszWhat)
{
    if (lCode == 0) return {};
    return {UPDATE_ErrorOfCode(lCode), FailureOrigin::Operation, lCode, pszWhat};
}

// The answer of an operation that says only whether it worked (0, or -1 or
// a value of its own): every failure is Failed, the value goes beside it.
// Never for a runner's number: that is runtime/runner_code.h's.
constexpr UpdateResult UPDATE_OperationResult(int32_t lResult, const char *pszWhat)
{
    if (lResult == 0) return {};
    return {UpdateError::Failed, FailureOrigin::Operation, lResult, pszWhat};
}
