// Starting a command and waiting for it.
#include "runtime/command.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform.h"
#include "runtime/console.h"
#include "runtime/fd.h"
#include "runtime/signals.h"
#include "runtime/log.h"

// Turns a Command into a child process with posix_spawn and reports the outcome as a
// CommandResult. UPDATE_StartCommand prepares the signal mask, process group and output
// redirection, spawns the child and enters it among the running children. UPDATE_WaitCommand reaps
// it and takes it out again. The two share a RunningCommand, which is filled only by a successful
// start, so waiting makes sense only after one. UPDATE_RunCommand performs both in that order.
static constexpr const char kLogUnit[] = "update";

Command Command::Argv(char *const *ppszArgv, const char *pszPath)
{
    Command cmd;
    // With neither a path nor words the path stays null, and UPDATE_StartCommand answers kRefused
    // instead of spawning.
    cmd.pszPath_ = pszPath ? pszPath : ppszArgv ? ppszArgv[0] : nullptr;
    cmd.ppszArgv_ = ppszArgv;
    return cmd;
}

Command Command::Shell(const char *pszLine)
{
    Command cmd;
    // A null line leaves the path null, so the command is refused. The text itself is not copied:
    // pszLine must stay valid until the child has been spawned.
    cmd.pszPath_ = pszLine ? platform::kShell : nullptr;
    cmd.shellArgv_ = {"sh", "-c", pszLine, nullptr};
    cmd.ppszArgv_ = const_cast<char *const *>(cmd.shellArgv_.data());
    return cmd;
}

Command::Command(const Command &other)
    : pszPath_(other.pszPath_),
      ppszArgv_(other.ppszArgv_),
      shellArgv_(other.shellArgv_),
      bOwnGroup_(other.bOwnGroup_),
      bReportStops_(other.bReportStops_),
      bOnConsole_(other.bOnConsole_),
      iStdout_(other.iStdout_),
      iStderr_(other.iStderr_)
{
    if (other.ppszArgv_ == const_cast<char *const *>(other.shellArgv_.data()))
        ppszArgv_ = const_cast<char *const *>(shellArgv_.data());
}

namespace {

// posix_spawn reports a failed exec as its own result; these mean that no
// child could be made at all.
bool IsCreationFailure(int err) { return err == EAGAIN || err == ENOMEM || err == ENOSYS; }

void EndSignalSet(sigset_t *pSet)
{
    sigemptyset(pSet);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(pSet, sig);
}

// The ending signals stay blocked in this thread from before the child exists
// until it is registered, so an end never misses it.
class EndSignalsBlocked {
public:
    // The previous mask is kept in kept_, both for restoring it later and as the base of the
    // child's mask.
    EndSignalsBlocked()
    {
        sigset_t set;
        EndSignalSet(&set);
        pthread_sigmask(SIG_BLOCK, &set, &kept_);
    }
    ~EndSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &kept_, nullptr); }
    EndSignalsBlocked(const EndSignalsBlocked &) = delete;
    EndSignalsBlocked &operator=(const EndSignalsBlocked &) = delete;
    // The mask the child starts with: this thread's own, with the ending
    // signals blocked while the run holds them.
    sigset_t ChildMask() const
    {
        // Starting from kept_ rather than the current mask keeps this object's temporary block
        // from being inherited by the child.
        sigset_t mask = kept_;
        if (UPDATE_EndSignalsHeld()) {
            for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, sig);
        } else {
            // Unblocked explicitly, since this thread may have had them blocked even before the
            // constructor ran.
            for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigdelset(&mask, sig);
        }
        return mask;
    }

private:
    sigset_t kept_;
};

class SpawnSetup {
public:
    SpawnSetup()
    {
        // Each result is remembered separately, so the destructor destroys only what was really
        // initialised.
        bAttr_ = posix_spawnattr_init(&attr_) == 0;
        bActions_ = posix_spawn_file_actions_init(&actions_) == 0;
    }
    ~SpawnSetup()
    {
        if (bAttr_) posix_spawnattr_destroy(&attr_);
        if (bActions_) posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;
    bool ok() const { return bAttr_ && bActions_; }
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;

private:
    bool bAttr_ = false;
    bool bActions_ = false;
};

// Repeats a waitpid that a signal handler interrupted. With WNOHANG a result of 0 means that
// nothing has changed yet.
pid_t WaitChild(pid_t pid, int *pStatus, int options)
{
    pid_t got;
    do {
        got = waitpid(pid, pStatus, options);
    } while (got < 0 && errno == EINTR);
    return got;
}

// WaitChild calling pfnTick about every Command::kTickMs while the child
// runs. A pidfd wakes us the moment the child ends; where the kernel has
// none, the wait polls at the same period.
pid_t WaitChildTicking(pid_t pid, int *pStatus, int options, void (*pfnTick)(void *), void *pvTick)
{
    if (!pfnTick) return WaitChild(pid, pStatus, options);
    UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        // WNOHANG keeps this check from blocking, so the tick gets its turn. Both a state change
        // and an error leave the loop; a child that has already ended is reaped without a tick.
        pid_t got = WaitChild(pid, pStatus, options | WNOHANG);
        if (got != 0) return got;
        pfnTick(pvTick);
        if (pidfd) {
            // The poll result is not needed, as the next waitpid decides. A pidfd becomes readable
            // on exit but not on a stop, so a stop is noticed up to 250 ms later.
            pollfd stPoll{pidfd.get(), POLLIN, 0};
            poll(&stPoll, 1, Command::kTickMs);
        } else {
            usleep(static_cast<useconds_t>(Command::kTickMs) * 1000u);
        }
    }
}

}  // namespace

CommandResult UPDATE_StartCommand(const Command &cmd, RunningCommand *pRunning)
{
    const char *pszPath = cmd.Path();
    if (!pszPath) return {CommandEnd::kRefused, 0, -1};

    SpawnSetup setup;
    if (!setup.ok()) return {CommandEnd::kNotCreated, ENOMEM, -1};
    EndSignalsBlocked blocked;
    sigset_t mask = blocked.ChildMask();
    short flags = POSIX_SPAWN_SETSIGMASK;
    posix_spawnattr_setsigmask(&setup.attr_, &mask);
    const bool bOwnGroup = cmd.IsOwnGroup() || (UPDATE_EndSignalsHeld() && !cmd.IsOnConsole());
    if (bOwnGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&setup.attr_, 0);
    }
    if (cmd.IsOwnGroup()) {
        sigset_t defaults;
        EndSignalSet(&defaults);
        sigaddset(&defaults, SIGQUIT);
        flags |= POSIX_SPAWN_SETSIGDEF;
        posix_spawnattr_setsigdefault(&setup.attr_, &defaults);
    }
    posix_spawnattr_setflags(&setup.attr_, flags);
    if (cmd.Stdout() >= 0) posix_spawn_file_actions_adddup2(&setup.actions_, cmd.Stdout(), STDOUT_FILENO);
    if (cmd.Stderr() >= 0) posix_spawn_file_actions_adddup2(&setup.actions_, cmd.Stderr(), STDERR_FILENO);

    pid_t pid = -1;
    std::vector<char *> env = UPDATE_ChildEnvironment();
    int err = posix_spawn(&pid, pszPath, &setup.actions_, &setup.attr_, cmd.ArgvWords(), env.data());
    if (err != 0) return {IsCreationFailure(err) ? CommandEnd::kNotCreated : CommandEnd::kNotExecutable, err, -1};
    pRunning->pid = pid;
    pRunning->iSlot = UPDATE_AddRunningChild(bOwnGroup ? -pid : pid);
    pRunning->bReportStops = cmd.ReportsStops();
    pRunning->pfnTick = cmd.TickFunction();
    pRunning->pvTick = cmd.TickArgument();
    return {CommandEnd::kExited, 0, pid};
}

CommandResult UPDATE_WaitCommand(RunningCommand *pRunning)
{
    const int options = pRunning->bReportStops ? WUNTRACED | WCONTINUED : 0;
    const pid_t pid = pRunning->pid;
    CommandResult result = {CommandEnd::kWaitFailed, 0, pid};
    for (;;) {
        int status = 0;
        if (WaitChildTicking(pRunning->pid, &status, options, pRunning->pfnTick, pRunning->pvTick) != pRunning->pid) {
            result = {CommandEnd::kWaitFailed, errno, pid};
            break;
        }
        if (WIFSTOPPED(status)) {
            UPDATE_LOG_ECHO("%d stopped by signal %d", static_cast<int>(pRunning->pid), WSTOPSIG(status));
            continue;
        }
        if (WIFCONTINUED(status)) {
            UPDATE_LOG_ECHO("%d continued by signal", static_cast<int>(pRunning->pid));
            continue;
        }
        // Stops and continues are dealt with above, leaving two cases: exit code 3 gives {kExited,
        // 3}, death by SIGKILL gives {kSignalled, 9}.
        result = WIFSIGNALED(status) ? CommandResult{CommandEnd::kSignalled, WTERMSIG(status), pid}
                                     : CommandResult{CommandEnd::kExited, WEXITSTATUS(status), pid};
        break;
    }
    // Reached after a failed wait too, so the slot is given back on every path.
    UPDATE_RemoveRunningChild(pRunning->iSlot);
    pRunning->iSlot = -1;
    pRunning->pid = -1;
    return result;
}

CommandResult UPDATE_RunCommand(const Command &cmd)
{
    RunningCommand running;
    CommandResult started = UPDATE_StartCommand(cmd, &running);
    if (started.end != CommandEnd::kExited) return started;
    return UPDATE_WaitCommand(&running);
}
