// Command runners: the shell call, the direct start of a program, and the
// fixed commands several steps share. All of them run a Command
// (runtime/command.h), under its one signal policy.
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/types.h>
#include <initializer_list>
#include <string>

#include "runtime/command.h"
#include "update_result.h"

constexpr int EXEC_MAX_WORDS = 30;       // words of one direct command
constexpr int EXEC_WORD_LEN = 64;        // slot size: 63 characters and the NUL
constexpr int EXEC_CMD_MAX_CHARS = 511;  // joined by single blanks

extern int bDaemonsStopped;

// Runs a command line through /bin/sh: 0, -1 (no shell, or ended by a signal),
// or the exit code 1-255.
int FUNC_System(const char *pszCmd);
// FUNC_System for a transfer client: the shell runs in a process group of its
// own, which a signal that ends the run stops with it. While it runs,
// pfnTick (if given) is called with pvTick a few times a second.
int FUNC_SystemTransfer(const char *pszCmd, void (*pfnTick)(void *) = nullptr, void *pvTick = nullptr);
// Whether FUNC_ExecCmd takes the words: 0, or -1 after its "Invalid
// argument" message (too long, too many or too long a word).
int FUNC_CheckCmd(const char *const *ppszWords, int iCount);
// Starts the words directly (no shell) after checking the word limits.
int FUNC_ExecCmd(const char *const *ppszWords, int iCount);
int FUNC_ExecCmd(std::initializer_list<const char *> words);
// Starts argv[0] with argv (ended by nullptr) and waits: the exit code, -1 when
// killed or not waitable, or the negative creation result.
int FUNC_ExecArgv(char *const *ppszArgv);
// The words (program path first) started like FUNC_ExecArgv, without the word
// limits of FUNC_ExecCmd: for commands that carry paths of any length.
int FUNC_ExecWords(const char *const *ppszWords, int iCount);
// A runner's result for a message: "exit status 3", "result -1 (ended by a
// signal or not started)", "result -12 (Cannot allocate memory)".
std::string UPDATE_DescribeStatus(int iStatus);
// A step's failure for the log, naming its origin: "the package copy changed
// (check; code -1)", "relocate the package: exit status 2 of the command
// (code -1)".
std::string UPDATE_DescribeResult(const UpdateResult &stResult);
// FUNC_ExecCmd with the program's standard output (and with bStderrToo its
// standard error) taken into the update log, a log entry per line; each line
// goes to pfnLine (if given) as well. For a terminal that shows the step, not
// a device program's every line.
int FUNC_ExecCmdLogged(const char *const *ppszWords, int iCount, bool bStderrToo,
                       void (*pfnLine)(const char *, void *) = nullptr, void *pvLine = nullptr);
// FUNC_System with the command's standard output and error into the update
// log, a log entry per line.
int FUNC_SystemLogged(const char *pszCmd);
// FUNC_ExecWords for a program that may ask on the console (the packaged
// tool's prompt): it stays in the console's process group also while the
// run holds its ending signals.
int FUNC_ExecWordsOnConsole(const char *const *ppszWords, int iCount);
// The same; a program ended by a signal gives -1 with the signal in
// *piSignal (0 otherwise) and no message: the caller judges that end.
int FUNC_ExecWordsOnConsole(const char *const *ppszWords, int iCount, int *piSignal);
// The words joined by single blanks: the form a direct command is logged in.
std::string FUNC_JoinWords(const char *const *ppszWords, int iCount);

// The output of a command line, read like popen(pszCmd, "r"): a plain
// command (see UPDATE_SplitPlainCommand) starts its program directly, anything
// else goes through the shell. Closing waits for the command.
class CmdOutput {
public:
    explicit CmdOutput(const char *pszCmd);
    ~CmdOutput();
    CmdOutput(const CmdOutput &) = delete;
    CmdOutput &operator=(const CmdOutput &) = delete;
    // The stream, or nullptr when no command could be started.
    FILE *get() const { return file_; }
    explicit operator bool() const { return file_ != nullptr; }
    void reset();
    // Closes the stream and waits: the command's result as FUNC_System gives
    // it (a command whose output was left unread may end on the closed pipe);
    // -1 when none was started.
    int Finish();

private:
    FILE *file_ = nullptr;
    RunningCommand running_;
};

// Reads the first line a shell command prints (at most size - 1 characters);
// returns the number of characters read, 0 when nothing came, -1 when the pipe
// could not be opened.
int UPDATE_ReadCmdLine(const char *pszCmd, char *pszBuf, size_t size);

void FUNC_StopDaemons();
int UPDATE_CleanPackage();
int UPDATE_CleanAll();

// Process count of a running program name, or -1.
int FUNC_CountPid(const char *pszName);
