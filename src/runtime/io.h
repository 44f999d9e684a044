// Whole reads and writes on descriptors: interrupted and partial transfers
// are carried on until the count is done.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Writes all count bytes. Returns count; fewer when the file took no more
// (errno ENOSPC when a write made no progress, else the failed write's
// error); -1 when the first write failed.
ssize_t UPDATE_WriteAll(int fd, const void *pBuf, size_t count);
// Reads until count bytes or the end of the file; the bytes read, or -1 on a
// read error.
ssize_t UPDATE_ReadFull(int fd, void *pBuf, size_t count);
