// The end of a run on a signal. The handler only uses calls that are safe in
// a signal handler; everything it needs is set beforehand.
#include "runtime/signals.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

struct termios g_stKept;
std::atomic<bool> g_bTerminalHeld{false};
std::atomic<pid_t> g_transferGroup{0};
std::atomic<const char *> g_pszIncoming{nullptr};

void RestoreTerminal()
{
    if (g_bTerminalHeld.exchange(false)) tcsetattr(STDIN_FILENO, TCSANOW, &g_stKept);
}

void EndOnSignal(int sig)
{
    RestoreTerminal();
    pid_t group = g_transferGroup.load();
    if (group > 0) kill(-group, SIGTERM);
    if (const char *pszIncoming = g_pszIncoming.load()) unlink(pszIncoming);
    // Ended by the signal itself: whoever started the tool sees the usual status.
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void UPDATE_InstallSignalEnd()
{
    struct sigaction sa = {};
    sa.sa_handler = EndOnSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : kEndSignals) sigaddset(&sa.sa_mask, sig);  // one end at a time
    for (int sig : kEndSignals) sigaction(sig, &sa, nullptr);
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

void UPDATE_SetTransferGroup(pid_t group) { g_transferGroup = group; }

void UPDATE_SetIncomingFile(const char *pszPath) { g_pszIncoming = pszPath; }
