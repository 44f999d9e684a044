// The command line: parsing into an UpdateRequest, the help text, the remote
// address check, the start-of-run lines and the encoding back into words.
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
// Append to a zero-filled UPDATE_TEXT_LEN buffer.
void UPDATE_AppendTypeWord(unsigned ulType, int bNoDefault, char *pszText);
void UPDATE_AppendFlagWords(unsigned ulForce, unsigned ulReboot, char *pszText);
void UPDATE_EncodePara(const UpdateRequest *pstReq, const char *pszUnknown, char *pszText);
