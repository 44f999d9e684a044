// The flash writers as the engine runs them: the flash layer's writers with
// the real operations and the environment code's nvram setter, which the
// flash layer, its sibling, does not reach itself.
#pragma once

#include <cstdint>

#include "board.h"
#include "flash/flash_writer.h"
#include "flash/mtd_probe.h"

// The real operations of a write, "sync_mmap" set through the nvram device.
const FLASH_OPS_S &UPDATE_RunFlashOps();
// UPDATE_WriteFlashOn with those operations: the dispatcher's real writer.
int32_t UPDATE_WriteFlashForRun(const BoardProfile *pstProfile, const FLASH_ROOT_S &stRoot, const char *pszDevice,
                                const char *pszImagePath, uint32_t ulFlashType, uint32_t ulFileOffset,
                                uint32_t ulLength, uint32_t ulFlashOffset);

// Specified entry points with no profile in their interface (the tool itself
// runs the ones above; the recorder tests' probe calls these). They read the
// active board, and the package writer the root, once, at this edge. The
// package's region writer:
int32_t UPDATE_WriteFlash(const char *pszDevice, const char *pszImagePath, uint32_t ulFlashType,
                          uint32_t ulFileOffset, uint32_t ulLength, uint32_t ulFlashOffset);
// The writer of a separately fetched image file.
int32_t UPDATE_WriteFlashFile(const char *pszDevice, const char *pszImagePath, uint32_t ulFlashType,
                              uint32_t ulFileOffset, uint32_t ulLength, uint32_t ulFlashOffset);
