// The command line: parsing into an UpdateRequest, the help text, the remote
// address check and the start-of-run lines. The encoding back into words is
// in runtime/request_words.h.
#pragma once

#include <cstddef>

#include "update_types.h"

constexpr const char UPDATE_TOOL_VERSION[] = "v2.01";

// 0, or -1 when an argument count check failed or a word was unrecognised
// (pszUnknown, a zero-filled UPDATE_TEXT_LEN buffer, then lists them).
int UPDATE_ParseArgs(int argc, const char *const *argv, UpdateRequest *pstReq, char *pszUnknown);
void UPDATE_Usage();
int UPDATE_CheckRemote(const UpdateRequest *pstReq);
int UPDATE_CheckIp(const char *pszIp);
void UPDATE_LogStart(int argc, const char *const *argv, const UpdateRequest *pstReq);
