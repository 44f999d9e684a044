// The operator's in-place lines on a terminal.
#include "runtime/console.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

extern char **environ;

namespace {

// Children find the step here, so the applets of the packaged or running
// tool report in it without a word of their command lines changing.
constexpr const char kStepVariable[] = "UPDATE_STEP";
constexpr double kRedrawSeconds = 0.25;

double Since(const timespec &a, const timespec &b)
{
    return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
}

timespec Now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

double Mib(int64_t ll) { return static_cast<double>(ll) / (1024.0 * 1024.0); }

// An in-place line is on the terminal, not yet ended. Messages come from both
// threads.
std::atomic<bool> g_bLineOpen{false};

}  // namespace

bool UPDATE_ConsoleIsTerminal()
{
    // The in-place lines go to standard error, the messages to standard
    // output: both must be the operator's screen. A caller that takes either
    // into a file or a pipe gets the output it always got.
    static const bool bTerminal = isatty(STDOUT_FILENO) == 1 && isatty(STDERR_FILENO) == 1;
    return bTerminal;
}

namespace {
// "UPDATE_STEP=[2/4] program" while a step runs, else empty. Written and read
// by the update thread only.
char g_szStepEntry[96];
}  // namespace

const char *UPDATE_StepLabel()
{
    // The process that runs the steps knows its own; an applet started in a
    // step finds it in its environment.
    if (g_szStepEntry[0]) return g_szStepEntry + sizeof kStepVariable;
    const char *psz = getenv(kStepVariable);
    return psz && psz[0] ? psz : nullptr;
}

std::vector<char *> UPDATE_ChildEnvironment()
{
    std::vector<char *> env;
    const size_t nameLen = sizeof kStepVariable - 1;
    for (char **pp = environ; *pp; ++pp) {
        // An inherited label is replaced by ours, or dropped outside a step.
        if (strncmp(*pp, kStepVariable, nameLen) == 0 && (*pp)[nameLen] == '=') continue;
        env.push_back(*pp);
    }
    if (g_szStepEntry[0]) env.push_back(g_szStepEntry);
    env.push_back(nullptr);
    return env;
}

bool UPDATE_ShowStepProgress(const char *pszAction, unsigned uPercent)
{
    const char *pszLabel = UPDATE_StepLabel();
    // An applet started in a step has its standard output in the log (a
    // quiet terminal): the step's line needs standard error on the terminal.
    // The process that runs the steps asks as always.
    const bool bTerminal = g_szStepEntry[0] ? UPDATE_ConsoleIsTerminal() : isatty(STDERR_FILENO) == 1;
    if (!pszLabel || !bTerminal) return false;
    fprintf(stderr, "\r%s: %s %u %%  ", pszLabel, pszAction, uPercent);
    g_bLineOpen = true;
    return true;
}

bool UPDATE_EndStepProgress(const char *pszAction)
{
    if (!UPDATE_ShowStepProgress(pszAction, 100)) return false;
    // The step's line is complete: what comes next (the parent's messages
    // among them) starts a line of its own.
    g_bLineOpen = false;
    fputc('\n', stderr);
    return true;
}

namespace {
int g_iStep = 0;
int g_iSteps = 0;
}  // namespace

void UPDATE_PlanSteps(int iCount)
{
    g_iStep = 0;
    g_iSteps = iCount;
}

void UPDATE_EnterStep(std::string_view name)
{
    if (!UPDATE_ConsoleIsTerminal() || g_iSteps <= 0) return;
    if (g_iStep < g_iSteps) ++g_iStep;
    snprintf(g_szStepEntry, sizeof g_szStepEntry, "%s=[%d/%d] %.*s", kStepVariable, g_iStep, g_iSteps,
             static_cast<int>(name.size()), name.data());
}

void UPDATE_EndSteps()
{
    g_iStep = g_iSteps = 0;
    g_szStepEntry[0] = '\0';
}

void UPDATE_AnnounceStepAction(const char *pszAction)
{
    if (!g_szStepEntry[0] || !UPDATE_ConsoleIsTerminal()) return;
    UPDATE_ConsoleBreakLine();
    fprintf(stderr, "%s: %s\n", g_szStepEntry + sizeof kStepVariable, pszAction);
}

void UPDATE_FormatTransferLine(char *pszBuf, size_t size, const char *pszWhat, int64_t llDone, int64_t llTotal,
                               double dSeconds)
{
    double dRate = dSeconds > 0 ? Mib(llDone) / dSeconds : 0.0;
    if (llTotal > 0) {
        long long pct = llDone >= llTotal ? 100 : llDone * 100 / llTotal;
        snprintf(pszBuf, size, "%s: %lld of %lld bytes (%lld %%), %.1f MiB/s", pszWhat, static_cast<long long>(llDone),
                 static_cast<long long>(llTotal), pct, dRate);
    } else {
        snprintf(pszBuf, size, "%s: %lld bytes, %.1f MiB/s", pszWhat, static_cast<long long>(llDone), dRate);
    }
}

TransferMeter::TransferMeter(const char *pszWhat) : pszWhat_(pszWhat), start_(Now()) {}

TransferMeter::~TransferMeter() { End(); }

void TransferMeter::Show(int64_t llDone, int64_t llTotal)
{
    if (!UPDATE_ConsoleIsTerminal()) return;
    llDone_ = llDone;
    llTotal_ = llTotal;
    const timespec now = Now();
    if (bDrawn_ && Since(last_, now) < kRedrawSeconds) return;
    Draw(now);
}

void TransferMeter::Draw(const timespec &now)
{
    last_ = now;
    char szLine[160];
    UPDATE_FormatTransferLine(szLine, sizeof szLine, pszWhat_, llDone_, llTotal_, Since(start_, now));
    // Trailing blanks cover what a longer earlier line left.
    fprintf(stderr, "\r%s   ", szLine);
    llDrawnDone_ = llDone_;
    bDrawn_ = true;
    g_bLineOpen = true;
}

void UPDATE_ShowInPlace(const char *pszText)
{
    if (!UPDATE_ConsoleIsTerminal()) return;
    fprintf(stderr, "\r%s   ", pszText);
    g_bLineOpen = true;
}

void UPDATE_ConsoleBreakLine()
{
    if (g_bLineOpen.exchange(false)) fputc('\n', stderr);
}

void TransferMeter::End()
{
    if (!bDrawn_) return;
    // The last figures, unless the line already shows them: a complete
    // transfer ends on one complete line, not two.
    if (llDone_ != llDrawnDone_) Draw(Now());
    g_bLineOpen = false;
    fputc('\n', stderr);
    bDrawn_ = false;
}
