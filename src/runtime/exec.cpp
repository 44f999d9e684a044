// The shell runner, the direct runner and the fixed commands.
#include "runtime/exec.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform.h"
#include "runtime/fd.h"
#include "runtime/shell.h"
#include "runtime/signals.h"
#include "update_log.h"

extern char **environ;

static constexpr const char kLogUnit[] = "update";

int bDaemonsStopped = 0;

int FUNC_System(const char *pszCmd)
{
    int status = system(pszCmd);
    if (status == 0) return 0;
    if (status < 0) return -1;
    if ((status & 0x7f) != 0) return -1;  // ended or stopped by a signal
    return (status >> 8) & 0xff;
}

namespace {

// posix_spawn reports a failed exec as its own result; these mean that no
// child could be made at all.
bool IsCreationFailure(int err) { return err == EAGAIN || err == ENOMEM || err == ENOSYS; }

// Blocks the signals that end a run for as long as it lives.
class EndSignalsBlocked {
public:
    EndSignalsBlocked()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~EndSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    EndSignalsBlocked(const EndSignalsBlocked &) = delete;
    EndSignalsBlocked &operator=(const EndSignalsBlocked &) = delete;

private:
    sigset_t old_;
};

// Starts the shell on the command in a process group of its own (the shell's
// pid) with the default signal actions; 0 or the posix_spawn error.
int SpawnShellGroup(const char *pszCmd, pid_t *pPid)
{
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return ENOMEM;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    char szShell[] = "sh";
    char szDashC[] = "-c";
    char *argv[] = {szShell, szDashC, const_cast<char *>(pszCmd), nullptr};
    int err = posix_spawn(pPid, platform::kShell, nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    return err;
}

}  // namespace

int FUNC_SystemTransfer(const char *pszCmd)
{
    pid_t pid = -1;
    {
        // This thread takes no ending signal before the group is registered.
        EndSignalsBlocked blocked;
        if (SpawnShellGroup(pszCmd, &pid) != 0) return -1;
        UPDATE_SetTransferGroup(pid);
    }
    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    UPDATE_SetTransferGroup(0);
    if (got != pid) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;  // ended by a signal
}

int FUNC_ExecArgv(char *const *ppszArgv)
{
    // Where vfork is only emulated (user-mode emulators fork instead), a failed
    // exec surfaces as exit status 127 rather than as posix_spawn's result; the
    // check keeps "cannot start" distinct from a program that exits non-zero.
    if (access(ppszArgv[0], X_OK) != 0) {
        UPDATE_LOG_ECHO("Failed to exe cmd %s", strerror(errno));
        return 1;
    }
    pid_t pid = -1;
    // posix_spawn creates the child without copying our address space, and the
    // child never runs our code: it cannot touch the logger's lock or stdio.
    int err = posix_spawn(&pid, ppszArgv[0], nullptr, nullptr, ppszArgv, environ);
    if (err != 0) {
        if (IsCreationFailure(err)) {
            UPDATE_LOG_ECHO("Failed to vfork %s", strerror(err));
            return -err;
        }
        UPDATE_LOG_ECHO("Failed to exe cmd %s", strerror(err));
        return 1;
    }
    for (;;) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WUNTRACED | WCONTINUED);
        if (got != pid) {
            if (got < 0 && errno == EINTR) continue;
            UPDATE_LOG_ECHO("Failed to waitpid %s", strerror(errno));
            return -1;
        }
        if (WIFSIGNALED(status)) {
            UPDATE_LOG_ECHO("%d killed by signal %d", static_cast<int>(pid), WTERMSIG(status));
            return -1;
        }
        if (WIFSTOPPED(status)) {
            UPDATE_LOG_ECHO("%d stopped by signal %d", static_cast<int>(pid), WSTOPSIG(status));
            continue;
        }
        if (WIFCONTINUED(status)) {
            UPDATE_LOG_ECHO("%d continued by signal", static_cast<int>(pid));
            continue;
        }
        if (WIFEXITED(status)) return WEXITSTATUS(status);
    }
}

int FUNC_CheckCmd(const char *const *ppszWords, int iCount)
{
    size_t cmdLen = 0;
    for (int i = 0; i < iCount; ++i) cmdLen += strlen(ppszWords[i]) + (i ? 1 : 0);
    if (cmdLen > EXEC_MAX_CMD_LEN) {
        UPDATE_LOG_ECHO("Invalid argument: cmd len %d", static_cast<int>(cmdLen));
        return -1;
    }
    for (int i = 0; i < iCount; ++i) {
        size_t len = strlen(ppszWords[i]);
        if (i >= EXEC_MAX_WORDS || len >= EXEC_WORD_LEN) {
            UPDATE_LOG_ECHO("Invalid argument: arg num %d arg len %d", i, static_cast<int>(len));
            return -1;
        }
    }
    return iCount > 0 ? 0 : -1;
}

int FUNC_ExecCmd(const char *const *ppszWords, int iCount)
{
    if (FUNC_CheckCmd(ppszWords, iCount) != 0) return -1;

    constexpr int kSlots = EXEC_MAX_WORDS + 1;
    // One block for the word slots and the reference vector.
    struct WordVector {
        char aszWords[kSlots][EXEC_WORD_LEN];
        char *apszArgv[kSlots];
    };
    auto vec = UPDATE_ZeroAlloc<WordVector>(sizeof(WordVector));
    if (!vec) return errno;

    for (int i = 0; i < iCount; ++i) {
        memcpy(vec->aszWords[i], ppszWords[i], strlen(ppszWords[i]) + 1);
        vec->apszArgv[i] = vec->aszWords[i];
    }
    vec->apszArgv[iCount] = nullptr;
    return FUNC_ExecArgv(vec->apszArgv);
}

int FUNC_ExecCmd(std::initializer_list<const char *> words)
{
    return FUNC_ExecCmd(words.begin(), static_cast<int>(words.size()));
}

int FUNC_ExecWords(const char *const *ppszWords, int iCount)
{
    if (iCount <= 0) return -1;
    std::vector<char *> argv;
    argv.reserve(static_cast<size_t>(iCount) + 1);
    for (int i = 0; i < iCount; ++i) argv.push_back(const_cast<char *>(ppszWords[i]));
    argv.push_back(nullptr);
    return FUNC_ExecArgv(argv.data());
}

std::string FUNC_JoinWords(const char *const *ppszWords, int iCount)
{
    std::string text;
    for (int i = 0; i < iCount; ++i) {
        if (i) text += ' ';
        text += ppszWords[i];
    }
    return text;
}

void FUNC_StopDaemons()
{
    bDaemonsStopped = 1;
    FUNC_System("killall daemon core");
    sleep(1);
}

int UPDATE_CleanPackage()
{
    char szCmd[128];
    if (UPDATE_FormatCmd(szCmd, sizeof szCmd, "rm -rf %s %s", platform::kTmpPackage, platform::kPsResult) < 0)
        return -1;
    return FUNC_System(szCmd);
}

int UPDATE_CleanAll()
{
    UPDATE_CleanPackage();
    char szCmd[128];
    if (UPDATE_FormatCmd(szCmd, sizeof szCmd, "rm -rf %s", platform::kRateFile) < 0) return -1;
    return FUNC_System(szCmd);
}

int FUNC_CountPid(const char *pszName)
{
    if (!pszName) return -1;
    std::string cmd = "pidof " + UPDATE_ShellWord(pszName) + " > " + platform::kPsResult;
    FUNC_System(cmd.c_str());

    std::string catCmd = std::string("cat ") + platform::kPsResult;
    UniquePipe pipe(popen(catCmd.c_str(), "r"));
    if (!pipe) {
        UPDATE_LOG("FUNC_CountPid(),open pipeline err");
        return -1;
    }
    char szLine[500] = {};
    if (!fgets(szLine, sizeof szLine, pipe.get())) {
        UPDATE_LOG("fgets psResult file failed");
        return -1;
    }
    pipe.reset();

    int count = 0;
    if (szLine[0] != '\0' && szLine[0] != '\n') {
        count = 1;
        for (const char *p = szLine; *p; ++p)
            if (*p == ' ') ++count;
    }
    UPDATE_LOG("Runing %s count is: %d", pszName, count);
    char szRm[64];
    if (UPDATE_FormatCmd(szRm, sizeof szRm, "rm -rf %s", platform::kPsResult) >= 0) FUNC_System(szRm);
    return count;
}
