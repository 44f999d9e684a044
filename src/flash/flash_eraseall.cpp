// Placeholder until the flash_eraseall applet lands.
#include <cstdio>

#include "flash/applets.h"

int UPDATE_FlashEraseallMain(int, char **)
{
    fprintf(stderr, "update: flash_eraseall: not built yet\n");
    return 1;
}
