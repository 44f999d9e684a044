// Whole reads and writes on descriptors.
#include "runtime/io.h"

#include <cerrno>
#include <unistd.h>

ssize_t UPDATE_WriteAll(int fd, const void *pBuf, size_t count)
{
    const auto *p = static_cast<const unsigned char *>(pBuf);
    size_t done = 0;
    while (done < count) {
        ssize_t n = write(fd, p + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done ? static_cast<ssize_t>(done) : n;
        if (n == 0) {
            // No progress and no error: the device is full.
            errno = ENOSPC;
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t UPDATE_ReadFull(int fd, void *pBuf, size_t count)
{
    auto *p = static_cast<unsigned char *>(pBuf);
    size_t done = 0;
    while (done < count) {
        ssize_t n = read(fd, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}
