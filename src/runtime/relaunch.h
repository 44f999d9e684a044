// Running from the RAM copy, the package's location and the start of the
// packaged update tool.
#pragma once

#include "update_types.h"

constexpr int SELF_PATH_LEN = 64;  // the own path: at most 63 characters

// 0 when already running from /tmp/memupdate or /tmp/busybox; otherwise
// re-executes from /tmp/memupdate, or returns the failure value.
int UPDATE_RunFromMemory(char **argv);
// Both outputs are UPDATE_TEXT_LEN buffers.
void UPDATE_GetPackagePath(const UpdateRequest *pstReq, char *pszServerName, char *pszLocalPath);
int UPDATE_LaunchUpdate(const char *pszBinDir, const char *pszUpdatePara);
