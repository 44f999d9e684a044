// Getting the package onto a local file system and reading its head.
#pragma once

#include <cstddef>
#include <string>

constexpr int LOAD_CMD_LEN = 513;  // command buffer; the command itself is at most 511 characters
constexpr size_t FETCH_SHOWN_CMD_LEN = 1024;  // the masked form for the log may be longer than the real one

// Runs a transfer command up to three times, a second apart, with pszLocalPath
// named as the file coming in; 0 once a run succeeds, -1 when all failed
// (pReason, if given, then holds the client's last error line or its exit
// status). While it runs, a terminal shows the bytes that have arrived, and a
// package transfer keeps the progress file current. With bWidening the pauses
// between the runs are 1 and then 2 seconds and none follows the last (a
// server that is restarting gets the time it needs).
int UPDATE_RunTransfer(const char *pszCmd, const char *pszLocalPath, std::string *pReason = nullptr,
                       bool bWidening = false);
// "tftp of NAME from ADDRESS" or "ftp of NAME from ADDRESS as user USER": what
// a failed transfer was.
std::string UPDATE_DescribeTransfer(unsigned ulTransType, const char *pszRemote, const char *pszUser,
                                    const char *pszRemotePath);

int UPDATE_GetLoadCmd(unsigned ulTransType, const char *pszRemote, const char *pszUser, const char *pszPassword,
                      const char *pszFileName, const char *pszUrl, char *pszCmd);
int UPDATE_GetRemoteBinFile(unsigned ulTransType, const char *pszRemote, const char *pszUser,
                            const char *pszPassword, const char *pszFileName, const char *pszUrl);
// pszHead: 256 bytes, pszList: 1792 bytes, both zero-filled by the caller.
int UPDATE_GetPackageHead(unsigned ulTransType, const char *pszRemote, const char *pszUser,
                          const char *pszPassword, const char *pszFileName, const char *pszUrl, char *pszHead,
                          char *pszList);

// The shell command line of a TFTP or FTP fetch into /tmp/Program.bin; with
// bMaskPassword the FTP password is shown as asterisks (the form for the log).
// Returns 0, 1 for a transfer type that has no client command, or -1 when a
// value cannot be passed safely or the command would not fit (pszCmd is then
// empty).
int UPDATE_FormatLoadCmd(unsigned ulTransType, const char *pszRemote, const char *pszUser, const char *pszPassword,
                         const char *pszFileName, bool bMaskPassword, char *pszCmd, size_t size);
// The same for any remote file into a local path of the program's own
// (pszLocalPath is not quoted: it never comes from outside).
int UPDATE_FormatFetchCmd(unsigned ulTransType, const char *pszRemote, const char *pszUser, const char *pszPassword,
                          const char *pszRemotePath, const char *pszLocalPath, bool bMaskPassword, char *pszCmd,
                          size_t size);
