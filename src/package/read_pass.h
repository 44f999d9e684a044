// One read of a file for every check that needs all of it: the body CRC and
// the signature's prehash take their bytes from the same pass, so a package
// is read once per stage, not once per check.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <unistd.h>

#include "package/crc.h"
#include "package/package.h"

enum ReadPassEnd : int {
    PASS_DONE = 0,   // read to the file's end, or to the end asked for
    PASS_NO_MEMORY,  // no read block
    PASS_SEEK,       // the file cannot be positioned (a pipe)
    PASS_READ,       // a read failed
};

// Reads fd from ullFrom to its end, or to ullTo when that comes first,
// through one page-aligned block of PKG_IO_BLOCK bytes; each(offset, data,
// len) sees every byte once, in order. *pullEnd is where the reading stopped.
template <typename Each>
ReadPassEnd PKG_ReadPass(int fd, uint64_t ullFrom, uint64_t ullTo, uint64_t *pullEnd, Each each)
{
    *pullEnd = ullFrom;
    auto buffer = PKG_AllocIoBuffer(PKG_IO_BLOCK);
    if (!buffer) return PASS_NO_MEMORY;
    if (lseek(fd, static_cast<off_t>(ullFrom), SEEK_SET) < 0) return PASS_SEEK;
    uint64_t ullAt = ullFrom;
    while (ullAt < ullTo) {
        const size_t want = ullTo - ullAt < PKG_IO_BLOCK ? static_cast<size_t>(ullTo - ullAt) : PKG_IO_BLOCK;
        ssize_t n = read(fd, buffer.get(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            *pullEnd = ullAt;
            return PASS_READ;
        }
        if (n == 0) break;
        each(ullAt, buffer.get(), static_cast<size_t>(n));
        ullAt += static_cast<uint64_t>(n);
    }
    *pullEnd = ullAt;
    return PASS_DONE;
}
