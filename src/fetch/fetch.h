// Getting the package onto a local file system and reading its head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "update_result.h"

class PackageDigest;

constexpr int LOAD_CMD_LEN = 513;  // command buffer; the command itself is at most 511 characters
constexpr size_t FETCH_SHOWN_CMD_LEN = 1024;  // the masked form for the log may be longer than the real one

// Runs a transfer command up to three times, a second apart, with pszLocalPath
// named as the file coming in; 0 once a run succeeds, -1 when all failed
// (pReason, if given, then holds the client's last error line or its exit
// status). While it runs, a terminal shows the bytes that have arrived, and a
// package transfer keeps the progress file current. With bWidening the pauses
// between the runs are 1 and then 2 seconds and none follows the last (a
// server that is restarting gets the time it needs). pszWhat, if given, names
// the transfer ("tftp of Program.bin from SERVER") in the note that opens
// each further attempt ("tftp attempt 2 of 3: Program.bin from ...").
bool UPDATE_RunTransfer(const char *pszCmd, const char *pszLocalPath, std::string *pReason = nullptr,
                        bool bWidening = false, const char *pszWhat = nullptr);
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

// Where the package of a run is fetched to and what counts it on its way:
// set by the package prologue for the length of its fetch. Without one the
// package goes to /tmp/Program.bin as it always did.
struct PackageIntake {
    const char *pszTarget;      // the path the transfer writes: the run's copy's descriptor
    const char *pszName;        // the copy's name, removed when a signal ends the transfer
    int iCopyFd;                // the copy's descriptor, followed while a client writes it
    PackageDigest *pstDigest;   // counts the bytes as they arrive; nullptr for none
};
void UPDATE_SetPackageIntake(const PackageIntake *pstIntake);
const PackageIntake *UPDATE_GetPackageIntake();
// The path a package transfer writes: the intake's target or /tmp/Program.bin.
const char *UPDATE_PackageTarget();

// The head of the package at pszPackage (pszShown names it in the messages):
// 256 bytes into pszHead and 1792 into pszList, as UPDATE_GetPackageHead
// reads them after its fetch; a failure (with the errno) after it is reported.
UpdateResult UPDATE_ReadPackageHead(const char *pszPackage, const char *pszShown, char *pszHead, char *pszList);
// A package copied as program.bin or PROGRAM.BIN is not found under its
// name: says so when such a file lies where the package was looked for.
void UPDATE_NoteOtherCase(const char *pszPath);

// Copies the package open at iSource into the intake's copy in one pass,
// counting it with the intake's digest; a failure (a read's or write's with
// its errno) after it is reported with pszShown.
UpdateResult UPDATE_CopyLocalPackage(int iSource, const char *pszShown, const PackageIntake &stIntake);
