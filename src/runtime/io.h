// Whole reads and writes on descriptors: interrupted and partial transfers
// are carried on until the count is done; and files in memory read through
// their mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Writes all count bytes. Returns count; fewer when the file took no more
// (errno ENOSPC when a write made no progress, else the failed write's
// error); -1 when the first write failed.
ssize_t UPDATE_WriteAll(int fd, const void *pBuf, size_t count);
// Reads until count bytes or the end of the file; the bytes read, or -1 on a
// read error.
ssize_t UPDATE_ReadFull(int fd, void *pBuf, size_t count);

// A file read through windows of its mapping instead of read(), for a regular
// file whose pages live in memory (tmpfs, ramfs: every package fetched over
// the network lies there). On the recorder's cores copying each byte once
// more is most of the cost of a pass over a package. A file on a device (a
// local directory on a USB stick) is never mapped, so that an I/O error or a
// pulled medium is a failed read, not a fault in the middle of a check.
// Windows are at most UPDATE_MAP_WINDOW bytes: the mapped pages count in the
// tool's resident size while they are mapped (a 1 MiB window was most of the
// second stage's peak during its read-backs), so a pass keeps a small window
// and never needs much address space on a 32-bit recorder either. Below
// 256 KiB the mapping calls start to cost: on the ARM recorder a 48 MiB pass
// took 0.16 s with 1 MiB windows, 0.21 s with 256 KiB, 0.28 s with 128 KiB
// (as much as read() into a buffer).
constexpr size_t UPDATE_MAP_WINDOW = 256 * 1024;
class MappedFile {
public:
    explicit MappedFile(int fd);
    ~MappedFile();
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    // The file's size when it was opened here; 0 when it is not mapped.
    uint64_t Size() const { return bMappable_ ? ullSize_ : 0; }
    // The len bytes at ullOffset (len at most UPDATE_MAP_WINDOW / 2), or
    // nullptr when they are to be read instead: the file is not in memory,
    // they lie behind its size when it was opened here, or a mapping failed.
    // The pointer holds until the next call.
    const unsigned char *Bytes(uint64_t ullOffset, size_t len);

private:
    int fd_;
    bool bMappable_ = false;
    uint64_t ullSize_ = 0;
    uint64_t ullBase_ = 0;
    size_t ulMapped_ = 0;
    void *pMap_ = nullptr;
};
