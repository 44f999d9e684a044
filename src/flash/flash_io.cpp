// Support routines shared by the flashcp and flash_eraseall applets.
#include "flash/flash_io.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "runtime/io.h"
#include "runtime/mtd.h"

// Parses option text into 32-bit numbers and wraps opening, seeking, exact reading and allocation,
// so that a failure is printed once and handed back as -1 or an empty block. Nothing here ends the
// process: the caller checks each result, owns the descriptor or block it receives and decides how
// to stop.
uint32_t FLASH_ParseNumber(const char *psz)
{
    if (!psz) return 0;
    const char *p = psz;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    unsigned base = 10;
    // A hex digit must follow the x. "0x1F" gives 31, while "0xg" takes the octal branch, reads
    // the 0, stops at the x and gives 0.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && isxdigit(static_cast<unsigned char>(p[2]))) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    uint64_t value = 0;
    bool overflow = false;
    for (;; ++p) {
        unsigned digit;
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'z')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'Z')
            digit = c - 'A' + 10;
        else
            break;
        if (digit >= base) break;
        value = value * base + digit;
        // Clamping at each digit keeps the next product far below 64 bits, so a text of any length
        // can't wrap back into range; the flag remembers that it happened.
        if (value > UINT32_MAX) overflow = true, value = UINT32_MAX;
    }
    // Out of range saturates; a minus sign negates modulo 2^32.
    if (overflow) return UINT32_MAX;
    uint32_t v = static_cast<uint32_t>(value);
    return negative ? static_cast<uint32_t>(0u - v) : v;
}

int FLASH_Open(const char *pszPath, int iFlags)
{
    int fd = open(pszPath, iFlags | O_LARGEFILE);
    if (fd < 0) fprintf(stderr, "update: can't open '%s' (error %s)\n", pszPath, strerror(errno));
    return fd;
}

MTD_DEVICE_S FLASH_OpenDevice(const MTD_OPS_S &stMtd, const char *pszPath, int iFlags)
{
    MTD_DEVICE_S dev = MTD_Open(stMtd, pszPath, iFlags);
    if (!dev.fd) fprintf(stderr, "update: can't open '%s' (error %s)\n", pszPath, strerror(-dev.fd.get()));
    return dev;
}

int FLASH_Seek(int fd, uint32_t ulOffset)
{
    // 64-bit positions: offsets of 2 GiB and more stay valid on the 32-bit recorder.
    if (lseek64(fd, static_cast<off64_t>(ulOffset), SEEK_SET) != static_cast<off64_t>(ulOffset)) {
        fprintf(stderr, "update: lseek(%lu) (error %s)\n", static_cast<unsigned long>(ulOffset), strerror(errno));
        return -1;
    }
    return 0;
}

int FLASH_ReadExact(int fd, void *pBuf, size_t count)
{
    // The signed comparison catches a short count and a negative result alike.
    if (UPDATE_ReadFull(fd, pBuf, count) != static_cast<ssize_t>(count)) {
        fprintf(stderr, "update: short read\n");
        return -1;
    }
    return 0;
}

UniqueMalloc<unsigned char> FLASH_Alloc(size_t bytes)
{
    auto block = UPDATE_ZeroAlloc(bytes);
    if (!block) fprintf(stderr, "update: out-of-memory\n");
    return block;
}
