// One way to start a program and wait for it. Every runner of the tool
// (FUNC_System, FUNC_SystemTransfer, FUNC_ExecArgv, FUNC_ExecCmd, CmdOutput)
// is a thin wrapper that builds a Command and maps its typed result to the
// codes its callers know.
//
// Signals: while a command runs, SIGTERM, SIGINT and SIGHUP end the run as
// runtime/signals.h describes, and the child is ended with it (its whole
// group when it has one of its own). Once the run holds those signals (its
// flash writes have begun), a child starts with them blocked and in a process
// group of its own, so a Ctrl-C on the console does not cut a flash tool (or
// the shell of a command line) short either; only a command that may ask on
// the console stays in the console's group.
#pragma once

#include <array>
#include <cstddef>
#include <sys/types.h>

class Command {
public:
    // The program at pszPath (by default ppszArgv[0]) with the words (ended
    // by nullptr), no shell.
    static Command Argv(char *const *ppszArgv, const char *pszPath = nullptr);
    // A command line for the shell: only a line built from the program's own
    // constants, or with every outside value quoted by UPDATE_ShellWord.
    static Command Shell(const char *pszLine);

    // The child gets a process group of its own, stopped whole when the run
    // ends on a signal, and the default action for the ending signals even
    // where this process was started with them ignored.
    Command &OwnGroup() { bOwnGroup_ = true; return *this; }
    // Stops and continues of the child are reported ("%d stopped by signal
    // %d", "%d continued by signal") and waited through.
    Command &ReportStops() { bReportStops_ = true; return *this; }
    // The child's standard output goes to the descriptor.
    Command &StdoutTo(int fd) { iStdout_ = fd; return *this; }
    // The child's standard error goes to the descriptor.
    Command &StderrTo(int fd) { iStderr_ = fd; return *this; }
    // The child may read the console (the packaged tool's prompt): it stays
    // in this process's group while the ending signals are held.
    Command &OnConsole() { bOnConsole_ = true; return *this; }
    // While the child runs, pfnTick(pvTick) is called about every kTickMs
    // (a transfer's progress line and file); nullptr for none.
    Command &Ticking(void (*pfnTick)(void *), void *pvTick)
    {
        pfnTick_ = pfnTick;
        pvTick_ = pvTick;
        return *this;
    }
    static constexpr int kTickMs = 250;

    // The file executed: word 0, or the platform's shell for a shell line.
    const char *Path() const { return pszPath_; }
    char *const *ArgvWords() const { return ppszArgv_; }
    bool IsOwnGroup() const { return bOwnGroup_; }
    bool ReportsStops() const { return bReportStops_; }
    bool IsOnConsole() const { return bOnConsole_; }
    int Stdout() const { return iStdout_; }
    int Stderr() const { return iStderr_; }
    void (*TickFunction() const)(void *) { return pfnTick_; }
    void *TickArgument() const { return pvTick_; }

    Command(const Command &other);
    Command &operator=(const Command &) = delete;

private:
    Command() = default;
    const char *pszPath_ = nullptr;
    char *const *ppszArgv_ = nullptr;
    std::array<const char *, 4> shellArgv_{};  // "sh" "-c" line, for Shell()
    bool bOwnGroup_ = false;
    bool bReportStops_ = false;
    bool bOnConsole_ = false;
    int iStdout_ = -1;
    int iStderr_ = -1;
    void (*pfnTick_)(void *) = nullptr;
    void *pvTick_ = nullptr;
};

enum class CommandEnd {
    kExited,         // value: the exit code
    kSignalled,      // value: the signal that ended it
    kRefused,        // no program named, nothing started
    kNotCreated,     // no child could be made; value: the error number
    kNotExecutable,  // the program could not be executed; value: the error number
    kWaitFailed,     // value: the error number
};

struct CommandResult {
    CommandEnd end;
    int value;
    pid_t pid;  // the child, where one was made
};

// A started command, waited for by UPDATE_WaitCommand.
struct RunningCommand {
    pid_t pid = -1;
    int iSlot = -1;  // its entry among the children a signal end stops
    bool bReportStops = false;
    void (*pfnTick)(void *) = nullptr;
    void *pvTick = nullptr;
};

// Starts the command; kExited with value 0 when it runs (the child is then
// in *pRunning), otherwise why not.
CommandResult UPDATE_StartCommand(const Command &cmd, RunningCommand *pRunning);
// Waits until the started command has ended.
CommandResult UPDATE_WaitCommand(RunningCommand *pRunning);
// Both in one.
CommandResult UPDATE_RunCommand(const Command &cmd);
