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
#include "runtime/io.h"

enum ReadPassEnd : int {
    PASS_DONE = 0,   // read to the file's end, or to the end asked for
    PASS_NO_MEMORY,  // no read block
    PASS_SEEK,       // the file cannot be positioned (a pipe)
    PASS_READ,       // a read failed
};

// A mapped pass hands on half a window at a time, the most a window serves.
constexpr size_t PKG_MAPPED_BLOCK = PKG_IO_BLOCK < UPDATE_MAP_WINDOW / 2 ? PKG_IO_BLOCK : UPDATE_MAP_WINDOW / 2;

// Reads fd from ullFrom to its end, or to ullTo when that comes first;
// each(offset, data, len) sees every byte once, in order, in blocks of at
// most PKG_IO_BLOCK bytes. A file in memory is taken from its mapping, any
// other read through one page-aligned block. *pullEnd is where the reading
// stopped.
template <typename Each>
ReadPassEnd PKG_ReadPass(int fd, uint64_t ullFrom, uint64_t ullTo, uint64_t *pullEnd, Each each)
{
    uint64_t ullAt = ullFrom;
    {
        MappedFile map(fd);
        const uint64_t ullMapTo = ullTo < map.Size() ? ullTo : map.Size();
        while (ullAt < ullMapTo) {
            const size_t len =
                ullMapTo - ullAt < PKG_MAPPED_BLOCK ? static_cast<size_t>(ullMapTo - ullAt) : PKG_MAPPED_BLOCK;
            const unsigned char *p = map.Bytes(ullAt, len);
            if (!p) break;
            each(ullAt, p, len);
            ullAt += len;
        }
    }
    *pullEnd = ullAt;
    if (ullAt >= ullTo) return PASS_DONE;

    // What the mapping did not give is read: every byte of a file on a
    // device, the end of a file that is shorter than asked for.
    auto buffer = PKG_AllocIoBuffer(PKG_IO_BLOCK);
    if (!buffer) return PASS_NO_MEMORY;
    if (lseek(fd, static_cast<off_t>(ullAt), SEEK_SET) < 0) return PASS_SEEK;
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
