// The boot loader environment: both copies' checksums for the environment
// size the package's version asks for.
#pragma once

// 1 when the environment copies must be rewritten, else 0. Reads the
// versions the update decision left behind.
int UPDATE_NeedUpdateEnv();
// Rewrites both environment copies; 0 on success, non-zero on failure.
int UPDATE_UpdateEnv();
