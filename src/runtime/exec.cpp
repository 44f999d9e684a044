// The shell runner, the direct runner and the fixed commands.
#include "runtime/exec.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform.h"
#include "runtime/console.h"
#include "runtime/fd.h"
#include "runtime/shell.h"
#include "runtime/signals.h"
#include "update_log.h"

extern char **environ;

static constexpr const char kLogUnit[] = "update";

int bDaemonsStopped = 0;

namespace {

// The status of a shell or of the one program it would have run: 0, -1 when
// nothing could be waited for or a signal ended it, or the exit code.
int MapSystemStatus(int status)
{
    if (status == 0) return 0;
    if (status < 0) return -1;
    if ((status & 0x7f) != 0) return -1;  // ended or stopped by a signal
    return (status >> 8) & 0xff;
}

// The executable a plain command names, looked up on PATH as the shell
// would; false when the shell should look for itself (and report it).
bool FindProgram(const std::string &name, std::string *pPath)
{
    auto usable = [](const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) {
        *pPath = name;
        return usable(name);
    }
    const char *pszPath = getenv("PATH");
    if (!pszPath) return false;  // the shell's own default list applies
    std::string_view rest(pszPath);
    for (;;) {
        size_t end = rest.find(':');
        std::string_view dir = rest.substr(0, end);
        std::string path = dir.empty() ? name : std::string(dir) + "/" + name;
        if (usable(path)) {
            *pPath = path;
            return true;
        }
        if (end == std::string_view::npos) return false;
        rest.remove_prefix(end + 1);
    }
}

// The words and program path of a command the shell would run as one plain
// program; false when the shell has to run it.
bool PlainProgram(const char *pszCmd, std::vector<std::string> *pWords, std::string *pPath)
{
    return UPDATE_SplitPlainCommand(pszCmd, pWords) && FindProgram((*pWords)[0], pPath);
}

// The argv form of the words (std::string or C strings), ended by nullptr; it
// points into them.
template <typename Words>
std::vector<char *> ArgvOf(const Words &words)
{
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (const auto &w : words) argv.push_back(const_cast<char *>(&w[0]));
    argv.push_back(nullptr);
    return argv;
}

// waitpid for the child, again after an interrupting signal; what waitpid
// returned last.
pid_t WaitChild(pid_t pid, int *pStatus, int options = 0)
{
    pid_t got;
    do {
        got = waitpid(pid, pStatus, options);
    } while (got < 0 && errno == EINTR);
    return got;
}

// What system() does around its child, shared by every thread that runs a
// command: SIGINT and SIGQUIT ignored by this process while any command runs,
// their earlier actions back when the last one ends.
std::mutex g_quitLock;
int g_iQuitHolders = 0;
struct sigaction g_stIntKept, g_stQuitKept;

class QuitSignalsIgnored {
public:
    QuitSignalsIgnored()
    {
        std::lock_guard<std::mutex> lock(g_quitLock);
        if (g_iQuitHolders++ == 0) {
            struct sigaction ignore = {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            sigaction(SIGINT, &ignore, &g_stIntKept);
            sigaction(SIGQUIT, &ignore, &g_stQuitKept);
        }
        bIntDefault_ = g_stIntKept.sa_handler != SIG_IGN;
        bQuitDefault_ = g_stQuitKept.sa_handler != SIG_IGN;
    }
    ~QuitSignalsIgnored()
    {
        std::lock_guard<std::mutex> lock(g_quitLock);
        if (--g_iQuitHolders == 0) {
            sigaction(SIGINT, &g_stIntKept, nullptr);
            sigaction(SIGQUIT, &g_stQuitKept, nullptr);
        }
    }
    QuitSignalsIgnored(const QuitSignalsIgnored &) = delete;
    QuitSignalsIgnored &operator=(const QuitSignalsIgnored &) = delete;
    // Whether the child takes the signal's default action (it was not ignored
    // before the command).
    bool IntDefault() const { return bIntDefault_; }
    bool QuitDefault() const { return bQuitDefault_; }

private:
    bool bIntDefault_ = true;
    bool bQuitDefault_ = true;
};

// posix_spawn reports a failed exec as its own result; these mean that no
// child could be made at all.
bool IsCreationFailure(int err) { return err == EAGAIN || err == ENOMEM || err == ENOSYS; }

// Starts the program with the words and waits, with the signal set-up of
// system(): SIGCHLD blocked and SIGINT/SIGQUIT ignored here meanwhile, the
// child with their default actions and this thread's signal mask. The wait
// status; -1 when no child could be made or waited for; -2 when the program
// could not be executed.
template <typename Words>
int RunWaited(const char *pszPath, const Words &words)
{
    std::vector<char *> argv = ArgvOf(words);

    QuitSignalsIgnored quit;
    sigset_t childBlocked, kept;
    sigemptyset(&childBlocked);
    sigaddset(&childBlocked, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &childBlocked, &kept);

    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) {
        pthread_sigmask(SIG_SETMASK, &kept, nullptr);
        return -1;
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    if (quit.IntDefault()) sigaddset(&defaults, SIGINT);
    if (quit.QuitDefault()) sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setsigmask(&attr, &kept);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    pid_t pid = -1;
    int err = posix_spawn(&pid, pszPath, nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    int status = -1;
    if (err == 0) {
        if (WaitChild(pid, &status) != pid) status = -1;
    } else if (!IsCreationFailure(err)) {
        status = -2;
    }
    pthread_sigmask(SIG_SETMASK, &kept, nullptr);
    return status;
}

}  // namespace

int FUNC_System(const char *pszCmd)
{
    // A command that is one program and its plain words runs without the
    // shell in between: the same program, words and result, one process
    // start less (on the recorder each start is a noticeable part of a run).
    if (!pszCmd) return -1;
    std::vector<std::string> words;
    std::string path;
    if (PlainProgram(pszCmd, &words, &path)) {
        int status = RunWaited(path.c_str(), words);
        if (status != -2) return MapSystemStatus(status);
        // Not executable after all: the shell tries and says why.
    }
    const std::array<const char *, 3> shellWords = {"sh", "-c", pszCmd};
    int status = RunWaited(platform::kShell, shellWords);
    if (status == -2) return 127;  // as the shell reports a command it cannot run
    return MapSystemStatus(status);
}

namespace {

// Starts the plain command's program with its output on a pipe; the read
// end as a stream, or nullptr when it could not be started.
FILE *SpawnReading(const std::string &path, const std::vector<std::string> &words, pid_t *pPid)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return nullptr;
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    std::vector<char *> argv = ArgvOf(words);
    int err = posix_spawn(pPid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return nullptr;
    writeEnd.reset();
    FILE *file = fdopen(readEnd.get(), "r");
    if (!file) {
        readEnd.reset();  // the child then ends on a closed pipe
        int status;
        WaitChild(*pPid, &status);
        return nullptr;
    }
    readEnd.release();
    return file;
}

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
    const std::array<const char *, 3> shellWords = {"sh", "-c", pszCmd};
    int err = posix_spawn(pPid, platform::kShell, nullptr, &attr, ArgvOf(shellWords).data(), environ);
    posix_spawnattr_destroy(&attr);
    return err;
}

}  // namespace

CmdOutput::CmdOutput(const char *pszCmd)
{
    std::vector<std::string> words;
    std::string path;
    if (PlainProgram(pszCmd, &words, &path)) {
        file_ = SpawnReading(path, words, &pid_);
        if (file_) return;
        pid_ = -1;
    }
    file_ = popen(pszCmd, "r");
}

CmdOutput::~CmdOutput() { reset(); }

void CmdOutput::reset()
{
    if (!file_) return;
    if (pid_ < 0) {
        pclose(file_);
    } else {
        fclose(file_);
        int status;
        WaitChild(pid_, &status);
    }
    file_ = nullptr;
    pid_ = -1;
}

namespace {

// Waits for the child, calling pfnTick about every iTickMs while it runs.
// A pidfd wakes us the moment the child ends; where the kernel has none, the
// wait polls at the same period.
pid_t WaitChildTicking(pid_t pid, int *pStatus, int iTickMs, void (*pfnTick)(void *), void *pvTick)
{
    if (!pfnTick) return WaitChild(pid, pStatus);
    UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        pid_t got = WaitChild(pid, pStatus, WNOHANG);
        if (got != 0) return got;
        pfnTick(pvTick);
        if (pidfd) {
            pollfd stPoll{pidfd.get(), POLLIN, 0};
            poll(&stPoll, 1, iTickMs);
        } else {
            usleep(static_cast<useconds_t>(iTickMs) * 1000u);
        }
    }
}

}  // namespace

int FUNC_SystemTransfer(const char *pszCmd, void (*pfnTick)(void *), void *pvTick)
{
    pid_t pid = -1;
    {
        // This thread takes no ending signal before the group is registered.
        EndSignalsBlocked blocked;
        if (SpawnShellGroup(pszCmd, &pid) != 0) return -1;
        UPDATE_SetTransferGroup(pid);
    }
    int status = 0;
    constexpr int kTickMs = 250;
    pid_t got = WaitChildTicking(pid, &status, kTickMs, pfnTick, pvTick);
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
    std::vector<char *> env = UPDATE_ChildEnvironment();
    int err = posix_spawn(&pid, ppszArgv[0], nullptr, nullptr, ppszArgv, env.data());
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
        if (WaitChild(pid, &status, WUNTRACED | WCONTINUED) != pid) {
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
    CmdOutput pipe(catCmd.c_str());
    if (!pipe) {
        UPDATE_LOG("FUNC_CountPid(),open pipeline err");
        return -1;
    }
    char szLine[500] = {};
    if (!fgets(szLine, sizeof szLine, pipe.get())) {
        UPDATE_LOG("fgets psResult file failed");
        // A full /tmp leaves the scratch file empty; the lookup's own output
        // still tells, and an update must not be taken for gone then.
        CmdOutput direct(("pidof " + UPDATE_ShellWord(pszName)).c_str());
        if (!direct || !fgets(szLine, sizeof szLine, direct.get())) return -1;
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

std::string UPDATE_DescribeStatus(int iStatus)
{
    char sz[128];
    if (iStatus >= 0)
        snprintf(sz, sizeof sz, "exit status %d", iStatus);
    else if (iStatus == -1)
        snprintf(sz, sizeof sz, "result -1 (ended by a signal or not started)");
    else
        snprintf(sz, sizeof sz, "result %d (%s)", iStatus, strerror(-iStatus));
    return sz;
}
