// The flash applets of the multi-call executable.
#pragma once

int UPDATE_FlashcpMain(int argc, char **argv);
int UPDATE_FlashEraseallMain(int argc, char **argv);
