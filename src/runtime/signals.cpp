// The end of a run on a signal. The handler only uses calls that are safe in
// a signal handler; everything it needs is set beforehand.
#include "runtime/signals.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "runtime/log.h"

static constexpr const char kLogUnit[] = "update";

namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int kChildSlots = 8;  // both threads' commands, with room to spare

struct termios g_stKept;
std::atomic<bool> g_bTerminalHeld{false};
std::atomic<pid_t> g_aChildren[kChildSlots];
std::atomic<const char *> g_pszIncoming{nullptr};
std::atomic<bool> g_bHeld{false};
std::atomic<bool> g_bEverHeld{false};
std::atomic<int> g_iHeldSignal{0};
std::atomic<bool> g_bEndAfterClosing{false};

void RestoreTerminal()
{
    if (g_bTerminalHeld.exchange(false)) tcsetattr(STDIN_FILENO, TCSANOW, &g_stKept);
}

// The operator's notices go to standard error: standard output carries only
// the run's fixed lines.
void Say(const char *pszText)
{
    ssize_t ignored = write(STDERR_FILENO, pszText, strlen(pszText));
    (void)ignored;
}

// "\nSIGINT ended the download; the part of /tmp/Program.bin that had come
// in is removed.\n", put together without anything a signal handler may not
// call.
void SayDownloadEnded(int sig, const char *pszIncoming)
{
    char szLine[320];
    size_t len = 0;
    auto add = [&](const char *psz) {
        while (*psz && len + 1 < sizeof szLine) szLine[len++] = *psz++;
    };
    add("\n");
    add(UPDATE_SignalName(sig));  // a switch of literals: safe here
    add(" ended the download; the part of ");
    add(pszIncoming);
    add(" that had come in is removed.\n");
    szLine[len] = '\0';
    Say(szLine);
}

const char *HeldText(int sig)
{
    switch (sig) {
    case SIGTERM: return "\nSIGTERM held: the flash writes go on, the update stops when they are done.\n";
    case SIGINT: return "\nSIGINT held: the flash writes go on, the update stops when they are done.\n";
    default: return "\nSIGHUP held: the flash writes go on, the update stops when they are done.\n";
    }
}

void EndNow(int sig)
{
    RestoreTerminal();
    for (std::atomic<pid_t> &child : g_aChildren) {
        pid_t target = child.load();
        if (target != 0) kill(target, SIGTERM);
    }
    if (const char *pszIncoming = g_pszIncoming.load()) {
        unlink(pszIncoming);
        SayDownloadEnded(sig, pszIncoming);
    }
    // Ended by the signal itself: whoever started the tool sees the usual status.
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

void EndOnSignal(int sig)
{
    if (g_bHeld.load()) {
        int none = 0;
        if (g_iHeldSignal.compare_exchange_strong(none, sig)) Say(HeldText(sig));
        return;
    }
    EndNow(sig);
}

}  // namespace

void UPDATE_InstallSignalEnd()
{
    struct sigaction sa = {};
    sa.sa_handler = EndOnSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : kEndSignals) sigaddset(&sa.sa_mask, sig);  // one end at a time
    for (int sig : kEndSignals) sigaction(sig, &sa, nullptr);
    pthread_sigmask(SIG_UNBLOCK, &sa.sa_mask, nullptr);
}

void UPDATE_HoldEndSignals()
{
    g_bEverHeld = true;
    g_bHeld = true;
}

bool UPDATE_FlashWritesBegan() { return g_bEverHeld.load(); }

bool UPDATE_EndSignalsHeld() { return g_bHeld.load(); }

void UPDATE_ReleaseEndSignals()
{
    // The run's own closing steps report what it did before the held signal ends it.
    if (g_bEndAfterClosing.load() && g_iHeldSignal.load() != 0) return;
    if (!g_bHeld.exchange(false)) return;
    int sig = g_iHeldSignal.exchange(0);
    if (sig != 0) {
        // The handler told the console; the log learns it here, where writing it is safe.
        UPDATE_LOG("%s came during the flash writes and was held; the run ends with it now.", UPDATE_SignalName(sig));
        // The same end as the handler's, with the signals kept off meanwhile.
        sigset_t set, old;
        sigemptyset(&set);
        for (int s : kEndSignals) sigaddset(&set, s);
        pthread_sigmask(SIG_BLOCK, &set, &old);
        EndNow(sig);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
}

void UPDATE_EndAfterClosing() { g_bEndAfterClosing = true; }

int UPDATE_HeldSignal() { return g_bHeld.load() ? g_iHeldSignal.load() : 0; }

void UPDATE_HoldSignalOf(int sig)
{
    if (!g_bHeld.load()) return;
    int none = 0;
    g_iHeldSignal.compare_exchange_strong(none, sig);
}

void UPDATE_EndOnHeldSignal()
{
    g_bEndAfterClosing = false;
    UPDATE_ReleaseEndSignals();
}

const char *UPDATE_SignalName(int sig)
{
    switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

bool UPDATE_IsEndSignal(int sig)
{
    for (int s : kEndSignals)
        if (s == sig) return true;
    return false;
}

void UPDATE_HoldTerminal(const struct termios &stKept)
{
    // A prompt that nobody answers outlives the watch: the console must not be
    // left without echo when the process ends meanwhile.
    static bool bRegistered = false;
    if (!bRegistered) bRegistered = atexit(RestoreTerminal) == 0;
    g_stKept = stKept;
    g_bTerminalHeld = true;
}

void UPDATE_ReleaseTerminal() { RestoreTerminal(); }

int UPDATE_AddRunningChild(pid_t target)
{
    for (int i = 0; i < kChildSlots; ++i) {
        pid_t none = 0;
        if (g_aChildren[i].compare_exchange_strong(none, target)) return i;
    }
    return -1;
}

void UPDATE_RemoveRunningChild(int iSlot)
{
    if (iSlot >= 0 && iSlot < kChildSlots) g_aChildren[iSlot] = 0;
}

void UPDATE_SetIncomingFile(const char *pszPath) { g_pszIncoming = pszPath; }
