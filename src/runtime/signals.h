// Ending a run on SIGTERM, SIGINT or SIGHUP without leaving a mess behind: the
// console gets back the settings the prompt changed, the commands the tool
// is running are stopped, and a package that was still coming in is removed
// (a later run would take the part for the whole). Then the process ends with
// the signal, as it would have without the handler.
//
// Once the run's flash writes have begun (UPDATE_HoldEndSignals), the three
// signals are held instead: the console is told, the writes go on, and the
// run ends on the first held signal when they are done
// (UPDATE_ReleaseEndSignals). A half-written recorder is worse than a late
// stop.
#pragma once

#include <sys/types.h>
#include <termios.h>

// Installs the handler for the three signals (and unblocks them: a tool
// started by a first stage that was holding them inherits them blocked).
void UPDATE_InstallSignalEnd();

// From now on the three signals are held; calling it again changes nothing.
void UPDATE_HoldEndSignals();
// Whether they are held, so commands start with them blocked.
bool UPDATE_EndSignalsHeld();
// Whether they were ever held in this process: its flash writes (or the
// hand-over to a packaged tool that writes) began.
bool UPDATE_FlashWritesBegan();
// No longer held: a signal that came meanwhile ends the run now.
void UPDATE_ReleaseEndSignals();

// The main flow of an update run: from now on a signal held during the writes
// does not end the run where they end (UPDATE_ReleaseEndSignals keeps holding
// it) but after the run's closing steps, when the main flow calls
// UPDATE_EndOnHeldSignal. A run whose writes succeeded then reports them.
void UPDATE_EndAfterClosing();
// The held signal that will end the run, or 0.
int UPDATE_HeldSignal();
// While the signals are held: sig ends the run as if it had come here (the
// packaged tool that wrote for this run ended on it). Nothing when one is held already.
void UPDATE_HoldSignalOf(int sig);
// Ends the run with the held signal now, if there is one; otherwise the
// signals are no longer held.
void UPDATE_EndOnHeldSignal();
// "SIGTERM", "SIGINT", "SIGHUP" (else "a signal"), and whether sig is one of the three.
const char *UPDATE_SignalName(int sig);
bool UPDATE_IsEndSignal(int sig);

// Releases them (if held) where it goes out of scope: at the end of the part
// of a run that writes flash.
class FlashWritesScope {
public:
    FlashWritesScope() = default;
    ~FlashWritesScope() { UPDATE_ReleaseEndSignals(); }
    FlashWritesScope(const FlashWritesScope &) = delete;
    FlashWritesScope &operator=(const FlashWritesScope &) = delete;
};

// A running command the end of the run must stop: kill(target, SIGTERM),
// so a process id or a negated process group. Returns its slot, or -1 when
// all are taken (then it is not stopped).
int UPDATE_AddRunningChild(pid_t target);
void UPDATE_RemoveRunningChild(int iSlot);

// The terminal settings to put back while the prompt holds the console, also
// when the process ends normally before the prompt is answered.
void UPDATE_HoldTerminal(const struct termios &stKept);
// Puts them back now (if still held).
void UPDATE_ReleaseTerminal();

// The file this run's transfer is writing (a path that stays valid), or
// nullptr when none is.
void UPDATE_SetIncomingFile(const char *pszPath);

// Names the file as coming in while it lives.
class IncomingFile {
public:
    explicit IncomingFile(const char *pszPath) { UPDATE_SetIncomingFile(pszPath); }
    ~IncomingFile() { UPDATE_SetIncomingFile(nullptr); }
    IncomingFile(const IncomingFile &) = delete;
    IncomingFile &operator=(const IncomingFile &) = delete;
};
