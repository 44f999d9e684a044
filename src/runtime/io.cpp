// Whole reads and writes on descriptors.
#include "runtime/io.h"

#include <cerrno>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

// Loops write() and read() until the count is reached, and serves memory-backed files through one
// sliding read-only mapping. The MappedFile constructor decides whether mapping is possible;
// Bytes() then reuses or moves the window, and its nullptr tells the caller to read instead. The
// descriptor is borrowed: it must stay open while Bytes() is used and is not closed here.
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
            // Unlike a failed write, this drops the count of bytes already read.
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

MappedFile::MappedFile(int fd) : fd_(fd)
{
    struct stat st {};
    struct statfs fs {};
    // Leaving here keeps bMappable_ false, so Size() gives 0 and Bytes() nullptr.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fstatfs(fd, &fs) != 0) return;
    // f_type is a signed word on 32-bit systems; the magic numbers are its bits.
    const uint32_t ulType = static_cast<uint32_t>(fs.f_type);
    bMappable_ = ulType == TMPFS_MAGIC || ulType == RAMFS_MAGIC;
    ullSize_ = static_cast<uint64_t>(st.st_size);
}

MappedFile::~MappedFile()
{
    if (pMap_) munmap(pMap_, ulMapped_);
}

const unsigned char *MappedFile::Bytes(uint64_t ullOffset, size_t len)
{
    // Testing the offset first keeps the subtraction from wrapping.
    if (!bMappable_ || len > UPDATE_MAP_WINDOW / 2 || ullOffset > ullSize_ || len > ullSize_ - ullOffset)
        return nullptr;
    if (pMap_ && ullOffset >= ullBase_ && ullOffset + len <= ullBase_ + ulMapped_)
        return static_cast<const unsigned char *>(pMap_) + (ullOffset - ullBase_);
    if (pMap_) munmap(pMap_, ulMapped_);
    // Cleared so that the destructor does not unmap the old window again if mmap fails.
    pMap_ = nullptr;
    const long page = sysconf(_SC_PAGESIZE);
    const uint64_t ullPage = page > 0 ? static_cast<uint64_t>(page) : 4096;
    // mmap needs a page-aligned offset: with 4096-byte pages, offset 5000 gives base 4096 and a
    // pointer 904 bytes in.
    ullBase_ = ullOffset - ullOffset % ullPage;
    ulMapped_ = static_cast<size_t>(ullSize_ - ullBase_ < UPDATE_MAP_WINDOW ? ullSize_ - ullBase_ : UPDATE_MAP_WINDOW);
    void *p = mmap(nullptr, ulMapped_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd_, static_cast<off_t>(ullBase_));
    if (p == MAP_FAILED) {
        bMappable_ = false;  // read from here on
        return nullptr;
    }
    pMap_ = p;
    return static_cast<const unsigned char *>(pMap_) + (ullOffset - ullBase_);
}
