// Placeholder until the flashcp applet lands.
#include <cstdio>

#include "flash/applets.h"

int UPDATE_FlashcpMain(int, char **)
{
    fprintf(stderr, "update: flashcp: not built yet\n");
    return 1;
}
