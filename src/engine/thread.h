// The update thread, the watch over it, the operator prompt, the flash unlock
// and the result summary.
#pragma once

#include "update_types.h"

constexpr int ANSWER_LEN = 512;         // the answer: at most 511 characters and the NUL
constexpr int WATCH_STALL_LIMIT = 600;  // idle checks allowed; the 601st fails

using UpdateThreadBody = void *(*)(void *);

// Starts the body detached with its own heap copy of the request, which the
// body frees; 0, or -1 (the copy is then freed here).
int UPDATE_StartThread(UpdateThreadBody pfnBody, const UpdateRequest *pstReq);
// Thread body; owns (and frees) its request copy.
void *UPDATE_LoadUpdate(void *pvReq);

// Waits at most ulSeconds until UPDATE_LoadUpdate has done its last step
// (the update record, the package's removal): true as soon as it has, false
// on time-out.
bool UPDATE_WaitThreadEnd(unsigned ulSeconds);

// 0 when the thread succeeded, its ErrCode when it failed, -5 on a stall.
int UPDATE_Watch();
// Marks the packaged tool running as second stage (or no longer): while it
// runs, the watch counts a rise in the progress file it writes as progress.
void UPDATE_NoteSecondStage(bool bRunning);
// The same with checks at most ulIntervalMs apart: a report of the update
// thread is checked at once, so a run that succeeds ends when the thread
// reports it, not at the next interval; a failure ends the watch where its
// interval ends (the 101 stays visible that long). UPDATE_Watch checks every
// second.
int UPDATE_WatchEvery(unsigned ulIntervalMs);
// The same with the pause between checks supplied by the caller, each pause
// counted as one interval (tests script them).
int UPDATE_WatchWith(void (*pfnPause)());

// Whether the operator answered "yes" or "y".
bool UPDATE_Confirm();
// One answer line from standard input into ANSWER_LEN bytes, echoing as it
// goes. 0 at a carriage return, or at a Ctrl-C with the answer left empty
// (a "no"); -1 when the input ends or fails first, with the answer left
// empty. Characters beyond the 511th are dropped unechoed.
int UPDATE_ReadAnswer(char (&szAnswer)[ANSWER_LEN]);

void UPDATE_UnlockFlash();
void UPDATE_ShowResult(const UpdateRequest *pstReq);
