// Ending a run on SIGTERM, SIGINT or SIGHUP without leaving a mess behind: the
// console gets back the settings the prompt changed, the transfer client the
// tool started is stopped, and a package that was still coming in is removed
// (a later run would take the part for the whole). Then the process ends with
// the signal, as it would have without the handler.
#pragma once

#include <sys/types.h>
#include <termios.h>

// Installs the handler for the three signals.
void UPDATE_InstallSignalEnd();

// The terminal settings to put back while the prompt holds the console, also
// when the process ends normally before the prompt is answered.
void UPDATE_HoldTerminal(const struct termios &stKept);
// Puts them back now (if still held).
void UPDATE_ReleaseTerminal();

// The process group of the running transfer client, or 0 when none runs.
void UPDATE_SetTransferGroup(pid_t group);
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
