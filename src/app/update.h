// The process entry: the applet table, the main flow of an update request and
// the reboot routine.
#pragma once

using AppletEntry = int (*)(int argc, char **argv);

struct Applet {
    const char *pszName;
    AppletEntry pfnEntry;
};

// The entry operation of the applet named exactly so, or nullptr.
AppletEntry UPDATE_FindApplet(const char *pszName);
// The "update" applet: one update request from start to end.
int UPDATE_Main(int argc, char **argv);
void UPDATE_Reboot();
int UPDATE_FixHook(unsigned ulFixValue);
