// One read of a file for every check that needs all of it: the body CRC and
// the signature's prehash take their bytes from the same pass, so a package
// is read once per stage, not once per check.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/mman.h>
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

// Where a pass may map the file instead of reading it: a regular file whose
// pages live in memory (tmpfs, ramfs), where every package fetched over the
// network lies. Mapping saves copying each byte once more, most of a pass's
// cost on the recorder's cores. A file on a device (a local directory on a
// USB stick) is read, so that an I/O error or a pulled medium is a failed
// read instead of a fault in the middle of a check. *pullSize is its size.
bool PKG_MappableFile(int fd, uint64_t *pullSize);

// The mapped form of PKG_ReadPass: windows of PKG_MAP_WINDOW bytes, so a
// large package never needs much address space on a 32-bit recorder, handed
// on in blocks of at most PKG_IO_BLOCK. *pullAt is where it stopped: ullTo,
// or the start of a window that could not be mapped.
constexpr uint64_t PKG_MAP_WINDOW = 16u * 1024 * 1024;
template <typename Each>
void PKG_MapPass(int fd, uint64_t ullFrom, uint64_t ullTo, uint64_t *pullAt, Each each)
{
    const long page = sysconf(_SC_PAGESIZE);
    const uint64_t ullPage = page > 0 ? static_cast<uint64_t>(page) : 4096;
    uint64_t ullAt = ullFrom;
    while (ullAt < ullTo) {
        const uint64_t base = ullAt - ullAt % ullPage;
        const uint64_t end = ullTo - base > PKG_MAP_WINDOW ? base + PKG_MAP_WINDOW : ullTo;
        void *pMap = mmap(nullptr, static_cast<size_t>(end - base), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd,
                          static_cast<off_t>(base));
        if (pMap == MAP_FAILED) break;
        const unsigned char *pWindow = static_cast<const unsigned char *>(pMap);
        while (ullAt < end) {
            const size_t len = end - ullAt < PKG_IO_BLOCK ? static_cast<size_t>(end - ullAt) : PKG_IO_BLOCK;
            each(ullAt, pWindow + (ullAt - base), len);
            ullAt += len;
        }
        munmap(pMap, static_cast<size_t>(end - base));
    }
    *pullAt = ullAt;
}

// Reads fd from ullFrom to its end, or to ullTo when that comes first;
// each(offset, data, len) sees every byte once, in order, in blocks of at
// most PKG_IO_BLOCK bytes. A file in memory is mapped, any other read through
// one page-aligned block. *pullEnd is where the reading stopped.
template <typename Each>
ReadPassEnd PKG_ReadPass(int fd, uint64_t ullFrom, uint64_t ullTo, uint64_t *pullEnd, Each each)
{
    uint64_t ullAt = ullFrom;
    uint64_t ullSize = 0;
    if (PKG_MappableFile(fd, &ullSize) && ullAt < ullTo && ullAt < ullSize)
        PKG_MapPass(fd, ullAt, ullTo < ullSize ? ullTo : ullSize, &ullAt, each);
    *pullEnd = ullAt;
    if (ullAt >= ullTo) return PASS_DONE;

    // What no mapping covered is read: every byte of a file on a device, a
    // window that could not be mapped, bytes behind the size seen above.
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
