// The flash applets of the multi-call executable.
#pragma once

#include "runtime/mtd.h"

// The applets as the command line starts them: on the kernel's MTD devices.
int UPDATE_FlashcpMain(int argc, char **argv);
int UPDATE_FlashEraseallMain(int argc, char **argv);
// The same on the devices stMtd answers for.
int UPDATE_FlashcpOn(const MTD_OPS_S &stMtd, int argc, char **argv);
int UPDATE_FlashEraseallOn(const MTD_OPS_S &stMtd, int argc, char **argv);
