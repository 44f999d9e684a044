// The update thread, the watch over it, the operator prompt, the flash unlock
// and the result summary.
#pragma once

#include "update_types.h"

constexpr int ANSWER_LEN = 512;
constexpr int WATCH_STALL_LIMIT = 600;  // idle checks allowed; the 601st fails

using UpdateThreadBody = void *(*)(void *);

int UPDATE_StartThread(UpdateThreadBody pfnBody, const UpdateRequest *pstReq);
// Thread body; owns (and frees) its request copy.
void *UPDATE_LoadUpdate(void *pvReq);
int UPDATE_Watch();
int UPDATE_Confirm();
int UPDATE_ReadAnswer(char *pszAnswer);
void UPDATE_UnlockFlash();
void UPDATE_ShowResult(const UpdateRequest *pstReq);
