// The boot loader environment: both copies' checksums for the environment
// size the package's version asks for.
#pragma once

// 1 when the environment copies must be rewritten, else 0. Reads the
// versions the update decision left behind.
int UPDATE_NeedUpdateEnv();
// Rewrites both environment copies; 0 on success, non-zero on failure.
int UPDATE_UpdateEnv();

// One value for the recorder's nvram device.
struct NVRAM_VALUE_S {
    char szName[64];
    char szValue[1024];
};
// Sets one nvram value; 0, or -1 on failure.
int SetEnvToFlash(const NVRAM_VALUE_S *pstValue);
