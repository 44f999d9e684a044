// The support routines of the flash applets. Each prints the applet's own
// message on standard error ("update: ..."); the applet then ends with
// status 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "runtime/fd.h"
#include "runtime/io.h"
#include "runtime/mtd.h"

// An option value as an unsigned 32-bit number: "0x"/"0X" hexadecimal, a
// leading "0" octal, otherwise decimal; text that is no number gives 0.
// Behaves like strtoul(psz, nullptr, 0) with a 32-bit unsigned long, so the
// tool reads its options the same on the recorder and on a 64-bit host.
uint32_t FLASH_ParseNumber(const char *psz);

// open-or-exit: the descriptor, or -1 after "update: can't open '%s' (error %s)".
int FLASH_Open(const char *pszPath, int iFlags);
// FLASH_Open for the MTD device, through the MTD layer and stMtd; same
// message. The device tests false when the open failed.
MTD_DEVICE_S FLASH_OpenDevice(const MTD_OPS_S &stMtd, const char *pszPath, int iFlags);
// seek-or-exit: positions from the start; 0, or -1 after "update: lseek(%lu) (error %s)".
int FLASH_Seek(int fd, uint32_t ulOffset);
// read-exactly-or-exit: 0 when count bytes arrived, or -1 after "update: short read".
// Interrupted reads are retried; end of file or an error ends the reading.
int FLASH_ReadExact(int fd, void *pBuf, size_t count);
// allocate-or-exit: a zero-filled block, or empty after "update: out-of-memory".
UniqueMalloc<unsigned char> FLASH_Alloc(size_t bytes);
