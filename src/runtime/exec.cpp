// The shell runner, the direct runner and the fixed commands.
#include "runtime/exec.h"

#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform.h"
#include "runtime/command.h"
#include "runtime/console.h"
#include "runtime/fd.h"
#include "runtime/shell.h"
#include "runtime/log.h"

static constexpr const char kLogUnit[] = "update";

int bDaemonsStopped = 0;

namespace {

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

// The status of a shell or of the one program it would have run: 0, -1 when
// nothing could be waited for or a signal ended it, or the exit code.
int MapSystemResult(const CommandResult &r)
{
    return r.end == CommandEnd::kExited ? r.value : -1;
}

// "COMMAND > FILE" or "COMMAND >> FILE" (blanks around the sign or not)
// where COMMAND is a plain program and FILE one plain word: the command, the
// file's name and whether it is appended to; false for any other command.
bool SplitOutputRedirect(std::string_view cmd, std::string *pCommand, std::string *pFile, bool *pbAppend)
{
    const size_t at = cmd.find('>');
    if (at == std::string_view::npos || at == 0) return false;
    *pbAppend = at + 1 < cmd.size() && cmd[at + 1] == '>';
    std::string_view left = cmd.substr(0, at), right = cmd.substr(at + (*pbAppend ? 2 : 1));
    // "ls 2>FILE" sends another descriptor there.
    const size_t wordStart = left.find_last_of(" \t") == std::string_view::npos ? 0 : left.find_last_of(" \t") + 1;
    if (wordStart < left.size() && left.substr(wordStart).find_first_not_of("0123456789") == std::string_view::npos)
        return false;
    std::vector<std::string> fileWords;
    if (right.find('>') != std::string_view::npos || !UPDATE_SplitPlainCommand(right, &fileWords) ||
        fileWords.size() != 1)
        return false;
    *pCommand = std::string(left);
    *pFile = fileWords[0];
    return true;
}

// Runs a plain command the shell would run as one program, as the shell
// would; false when it is none (or turns out not executable), so that the
// shell runs it and says why.
bool RunPlain(const char *pszCmd, int *pResult)
{
    std::string command = pszCmd, file;
    bool bAppend = false;
    const bool bRedirected = SplitOutputRedirect(pszCmd, &command, &file, &bAppend);
    std::vector<std::string> words;
    std::string path;
    if (!PlainProgram(command.c_str(), &words, &path)) return false;
    UniqueFd out;
    if (bRedirected) {
        // A file the shell could not create is its to report.
        out.reset(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (bAppend ? O_APPEND : O_TRUNC), 0666));
        if (!out) return false;
    }
    std::vector<char *> argv = ArgvOf(words);
    Command cmd = Command::Argv(argv.data(), path.c_str());
    if (out) cmd.StdoutTo(out.get());
    CommandResult r = UPDATE_RunCommand(cmd);
    if (r.end == CommandEnd::kNotExecutable) return false;
    *pResult = MapSystemResult(r);
    return true;
}

}  // namespace

int FUNC_System(const char *pszCmd)
{
    // A command that is one program and its plain words, its output perhaps
    // sent to or appended to one file, runs without the shell in between: the same program,
    // words, file and result, one process start less (on the recorder each
    // start is a noticeable part of a run).
    if (!pszCmd) return -1;
    int iResult = 0;
    if (RunPlain(pszCmd, &iResult)) return iResult;
    CommandResult r = UPDATE_RunCommand(Command::Shell(pszCmd));
    if (r.end == CommandEnd::kNotExecutable) return 127;  // as the shell reports a command it cannot run
    return MapSystemResult(r);
}

namespace {

// Starts the command with its output on a pipe; the read end as a stream, or
// nullptr when it could not be started.
FILE *StartReading(const Command &cmd, RunningCommand *pRunning, bool bStderrToo = false,
                   CommandResult *pStart = nullptr)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    Command reading = cmd;
    reading.StdoutTo(writeEnd.get());
    if (bStderrToo) reading.StderrTo(writeEnd.get());
    const CommandResult start = UPDATE_StartCommand(reading, pRunning);
    if (pStart) *pStart = start;
    if (start.end != CommandEnd::kExited) return nullptr;
    writeEnd.reset();
    FILE *file = fdopen(readEnd.get(), "r");
    if (!file) {
        readEnd.reset();  // the child then ends on a closed pipe
        UPDATE_WaitCommand(pRunning);
        return nullptr;
    }
    readEnd.release();
    return file;
}

}  // namespace

CmdOutput::CmdOutput(const char *pszCmd)
{
    std::vector<std::string> words;
    std::string path;
    if (PlainProgram(pszCmd, &words, &path)) {
        std::vector<char *> argv = ArgvOf(words);
        file_ = StartReading(Command::Argv(argv.data(), path.c_str()), &running_);
        if (file_) return;
    }
    file_ = StartReading(Command::Shell(pszCmd), &running_);
}

CmdOutput::~CmdOutput() { reset(); }

void CmdOutput::reset()
{
    if (!file_) return;
    fclose(file_);
    UPDATE_WaitCommand(&running_);
    file_ = nullptr;
}

int CmdOutput::Finish()
{
    if (!file_) return -1;
    fclose(file_);
    file_ = nullptr;
    return MapSystemResult(UPDATE_WaitCommand(&running_));
}

int UPDATE_ReadCmdLine(const char *pszCmd, char *pszBuf, size_t size)
{
    memset(pszBuf, 0, size);
    CmdOutput pipe(pszCmd);
    if (!pipe) return -1;
    if (!fgets(pszBuf, static_cast<int>(size), pipe.get())) {
        pszBuf[0] = '\0';
        return 0;
    }
    return static_cast<int>(strlen(pszBuf));
}

namespace {

// Each line the stream gives, as a log entry (and to pfnLine); the stream is
// closed.
void LogLines(FILE *pf, void (*pfnLine)(const char *, void *), void *pvLine)
{
    char szLine[512];
    while (fgets(szLine, sizeof szLine, pf)) {
        size_t len = strlen(szLine);
        while (len > 0 && (szLine[len - 1] == '\n' || szLine[len - 1] == '\r')) szLine[--len] = '\0';
        if (len == 0) continue;
        UPDATE_LOG("%s", szLine);
        if (pfnLine) pfnLine(szLine, pvLine);
    }
    fclose(pf);
}

}  // namespace

int FUNC_SystemLogged(const char *pszCmd)
{
    if (!pszCmd) return -1;
    RunningCommand running;
    FILE *pf = nullptr;
    std::vector<std::string> words;
    std::string path;
    if (PlainProgram(pszCmd, &words, &path)) {
        std::vector<char *> argv = ArgvOf(words);
        pf = StartReading(Command::Argv(argv.data(), path.c_str()), &running, true);
    }
    if (!pf) pf = StartReading(Command::Shell(pszCmd), &running, true);
    if (!pf) return -1;
    LogLines(pf, nullptr, nullptr);
    CommandResult r = UPDATE_WaitCommand(&running);
    if (r.end == CommandEnd::kNotExecutable) return 127;
    return MapSystemResult(r);
}

int FUNC_SystemTransfer(const char *pszCmd, void (*pfnTick)(void *), void *pvTick)
{
    return MapSystemResult(UPDATE_RunCommand(Command::Shell(pszCmd).OwnGroup().Ticking(pfnTick, pvTick)));
}

namespace {

// The messages and the result of a direct command that ended as r says; with
// piSignal a signal that ended it is stored there instead of reported.
int DirectResult(const CommandResult &r, int *piSignal = nullptr)
{
    if (piSignal) *piSignal = 0;
    switch (r.end) {
    case CommandEnd::kExited: return r.value;
    case CommandEnd::kSignalled:
        if (piSignal)
            *piSignal = r.value;
        else
            UPDATE_LOG_ECHO("%d killed by signal %d", static_cast<int>(r.pid), r.value);
        return -1;
    case CommandEnd::kNotCreated:
        UPDATE_LOG_ECHO("Failed to vfork %s", strerror(r.value));
        return -r.value;
    case CommandEnd::kNotExecutable:
        UPDATE_LOG_ECHO("Failed to exe cmd %s", strerror(r.value));
        return 1;
    case CommandEnd::kWaitFailed:
        UPDATE_LOG_ECHO("Failed to waitpid %s", strerror(r.value));
        return -1;
    case CommandEnd::kRefused: break;
    }
    return -1;
}

// Where vfork is only emulated (user-mode emulators fork instead), a failed
// exec surfaces as exit status 127 rather than as posix_spawn's result; the
// check keeps "cannot start" distinct from a program that exits non-zero.
bool Executable(const Command &cmd)
{
    if (access(cmd.Path(), X_OK) == 0) return true;
    UPDATE_LOG_ECHO("Failed to exe cmd %s", strerror(errno));
    return false;
}

// FUNC_ExecArgv's start, wait and messages for the command.
int RunDirect(const Command &cmd, int *piSignal = nullptr)
{
    if (piSignal) *piSignal = 0;
    if (!Executable(cmd)) return 1;
    // posix_spawn creates the child without copying our address space, and the
    // child never runs our code: it cannot touch the logger's lock or stdio.
    return DirectResult(UPDATE_RunCommand(cmd), piSignal);
}

std::vector<char *> WordVector(const char *const *ppszWords, int iCount)
{
    std::vector<char *> argv;
    argv.reserve(static_cast<size_t>(iCount) + 1);
    for (int i = 0; i < iCount; ++i) argv.push_back(const_cast<char *>(ppszWords[i]));
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

int FUNC_ExecArgv(char *const *ppszArgv) { return RunDirect(Command::Argv(ppszArgv).ReportStops()); }

int FUNC_CheckCmd(const char *const *ppszWords, int iCount)
{
    size_t cmdLen = 0;
    for (int i = 0; i < iCount; ++i) cmdLen += strlen(ppszWords[i]) + (i ? 1 : 0);
    if (cmdLen > EXEC_CMD_MAX_CHARS) {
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
    return FUNC_ExecArgv(WordVector(ppszWords, iCount).data());
}

int FUNC_ExecCmdLogged(const char *const *ppszWords, int iCount, bool bStderrToo,
                       void (*pfnLine)(const char *, void *), void *pvLine)
{
    if (FUNC_CheckCmd(ppszWords, iCount) != 0) return -1;
    std::vector<char *> argv = WordVector(ppszWords, iCount);
    const Command cmd = Command::Argv(argv.data()).ReportStops();
    if (!Executable(cmd)) return 1;
    RunningCommand running;
    CommandResult start{CommandEnd::kRefused, 0, -1};
    FILE *pf = StartReading(cmd, &running, bStderrToo, &start);
    if (!pf) return start.end == CommandEnd::kExited ? -1 : DirectResult(start);
    LogLines(pf, pfnLine, pvLine);
    return DirectResult(UPDATE_WaitCommand(&running));
}

int FUNC_ExecWordsOnConsole(const char *const *ppszWords, int iCount)
{
    if (iCount <= 0) return -1;
    return RunDirect(Command::Argv(WordVector(ppszWords, iCount).data()).ReportStops().OnConsole());
}

int FUNC_ExecWordsOnConsole(const char *const *ppszWords, int iCount, int *piSignal)
{
    *piSignal = 0;
    if (iCount <= 0) return -1;
    return RunDirect(Command::Argv(WordVector(ppszWords, iCount).data()).ReportStops().OnConsole(), piSignal);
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
    // On a terminal killall's "no process found" for a daemon that is not
    // running goes to the log, where it does not read as a failure.
    if (UPDATE_ConsoleIsTerminal())
        FUNC_SystemLogged("killall daemon core");
    else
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

namespace {

// Whether the process has ended and only waits to be reaped: a start that was
// refused before its parent collected it still carries the name.
bool IsZombie(long pid)
{
    char szPath[32];
    snprintf(szPath, sizeof szPath, platform::kProcStatFormat, static_cast<int>(pid));
    UniqueFile stat(fopen(szPath, "re"));
    char szStat[512] = {};
    if (!stat || !fgets(szStat, sizeof szStat, stat.get())) return false;
    const char *pszEnd = strrchr(szStat, ')');
    return pszEnd && pszEnd[1] == ' ' && pszEnd[2] == 'Z';
}

// The zombies among the process ids of a lookup's line: they run no update.
int CountZombies(const char *pszLine)
{
    int count = 0;
    for (const char *p = pszLine; *p;) {
        char *pszEnd = nullptr;
        long pid = strtol(p, &pszEnd, 10);
        if (pszEnd == p) break;
        if (pid > 0 && IsZombie(pid)) ++count;
        p = pszEnd;
    }
    return count;
}

}  // namespace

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
    count -= CountZombies(szLine);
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

std::string UPDATE_DescribeResult(const UpdateResult &stResult)
{
    const char *pszWhat = stResult.pszWhat ? stResult.pszWhat : "a step";
    const int iCode = UPDATE_ResultCode(stResult);
    const int iDetail = static_cast<int>(stResult.lDetail);
    char sz[256];
    switch (stResult.eOrigin) {
    case FailureOrigin::None: snprintf(sz, sizeof sz, "%s: no failure", pszWhat); break;
    case FailureOrigin::Check: snprintf(sz, sizeof sz, "%s (check; code %d)", pszWhat, iCode); break;
    case FailureOrigin::Operation: snprintf(sz, sizeof sz, "%s: answered %d (code %d)", pszWhat, iDetail, iCode); break;
    case FailureOrigin::System:
        snprintf(sz, sizeof sz, "%s: %s (errno %d; code %d)", pszWhat, strerror(iDetail), iDetail, iCode);
        break;
    case FailureOrigin::CommandExit:
        snprintf(sz, sizeof sz, "%s: exit status %d of the command (code %d)", pszWhat, iDetail, iCode);
        break;
    case FailureOrigin::CommandSignal:
        snprintf(sz, sizeof sz, "%s: the command was ended by a signal or could not be waited for (code %d)", pszWhat,
                 iCode);
        break;
    case FailureOrigin::CommandStart:
        snprintf(sz, sizeof sz, "%s: the command did not start: %s (code %d)", pszWhat, strerror(iDetail), iCode);
        break;
    case FailureOrigin::Stage:
        snprintf(sz, sizeof sz, "%s: exit status %d of the second stage (code %d)", pszWhat, iDetail, iCode);
        break;
    }
    return sz;
}
