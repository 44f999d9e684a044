// Running from the RAM copy, the package's location and the start of the
// packaged update tool.
#pragma once

#include "update_types.h"

constexpr int SELF_PATH_LEN = 64;  // the own path: at most 63 characters

// The running executable's path; false after "read update link failed,
// error: %s".
bool UPDATE_ReadSelfPath(char (&szSelf)[SELF_PATH_LEN]);
// Whether the process runs from /tmp/memupdate or /tmp/busybox (also once
// another start has replaced the file it runs from).
bool UPDATE_RunsFromRamCopy();
// 0 when already running from /tmp/memupdate or /tmp/busybox; otherwise
// re-executes from /tmp/memupdate, or returns the failure value. A
// descriptor iKeepFd (>= 0) stays open in the re-executed image, its number
// in the environment as UPDATE_KEPT_FD_VAR; UPDATE_TakeKeptFd takes it there.
int UPDATE_RunFromMemory(char **argv, int iKeepFd = -1);
inline constexpr const char UPDATE_KEPT_FD_VAR[] = "UPDATE_KEPT_FD";
// The descriptor the image before the re-execution kept open for this one
// (close-on-exec again, the variable removed), or -1.
int UPDATE_TakeKeptFd();
// 0, or -1 (reported, both outputs empty) when the joined path would not fit
// whole.
int UPDATE_GetPackagePath(const UpdateRequest *pstReq, char (&szServerName)[UPDATE_TEXT_LEN],
                          char (&szLocalPath)[UPDATE_TEXT_LEN]);
// Starts the packaged tool in /tmp/busybox as second stage on the package in
// pszBinDir with the words of pszUpdatePara, and waits for it: its exit
// status, or -1 when it cannot be started (or the command would exceed 511
// characters).
int UPDATE_LaunchUpdate(const char *pszBinDir, const char *pszUpdatePara);
