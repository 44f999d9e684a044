// The MTD layer: what a flash partition is (size, erase block, page and
// out-of-band sizes, bad blocks), erasing, unlocking, writing and reading it
// at an offset, and reading back what was written. Both flash applets, the
// boot loader environment, the NOR unlock and the writers' capacity checks
// and read-backs reach the flash through it and nothing else.
//
// Every call takes a device from MTD_Open, returns 0 (or the count or answer
// it names) on success and a negative errno value on failure, and prints
// nothing: the caller decides what a failure means. The device requests go
// through the operations table the device was opened with: the kernel's
// (kMtdKernelOps) on the recorder, a simulated flash in tests. Whoever opens
// a device says which; there is no table in use by default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "runtime/fd.h"

// The request numbers of the Linux MTD interface, for the messages that
// name them.
constexpr unsigned MTD_REQUEST_GETINFO = 0x80204d01u;
constexpr unsigned MTD_REQUEST_ERASE = 0x40084d02u;

// Values of MTD_INFO_S::ucType.
constexpr uint8_t MTD_TYPE_NOR = 3;
constexpr uint8_t MTD_TYPE_NAND = 4;

struct MTD_INFO_S {
    uint8_t ucType;        // MTD_TYPE_NOR, MTD_TYPE_NAND, RAM, ...
    uint32_t ulFlags;
    uint64_t ullSize;      // bytes of the device
    uint32_t ulEraseSize;  // bytes of an erase block (never 0 on success)
    uint32_t ulWriteSize;  // bytes of a page (1 on NOR)
    uint32_t ulOobSize;    // out-of-band bytes per page (0 on NOR)
};

// The device side of the layer. Each entry answers as the Linux MTD
// character device does, but every failure as a negative errno value, never
// -1 and errno: reads and writes too.
struct MTD_OPS_S {
    int (*pfnOpen)(const char *pszPath, int iFlags);                 // descriptor, or -errno
    int (*pfnGetInfo)(int fd, MTD_INFO_S *pstInfo);                   // MEMGETINFO, raw
    int (*pfnErase)(int fd, uint64_t ullStart, uint64_t ullLength);   // MEMERASE
    int (*pfnIsBad)(int fd, uint64_t ullOffset);                      // MEMGETBADBLOCK: 1, 0
    int (*pfnUnlock)(int fd, uint64_t ullStart, uint64_t ullLength);  // MEMUNLOCK
    ssize_t (*pfnRead)(int fd, void *pBuf, size_t ulLen, uint64_t ullOffset);          // pread: bytes, or -errno
    ssize_t (*pfnWrite)(int fd, const void *pBuf, size_t ulLen, uint64_t ullOffset);  // pwrite: bytes, or -errno
};
// The Linux MTD character devices.
extern const MTD_OPS_S kMtdKernelOps;

// An open device and the table that answers for it; closing the owner
// closes the descriptor.
struct MTD_DEVICE_S {
    const MTD_OPS_S *pstOps = nullptr;
    UniqueFd fd;  // the descriptor, or the negative errno value of a failed open
};

// Opens a device through stOps (close-on-exec, large-file). A failed open
// leaves its negative errno value in fd (which then tests false).
MTD_DEVICE_S MTD_Open(const MTD_OPS_S &stOps, const char *pszPath, int iFlags);

// MEMGETINFO. -ENOTTY for a file that is no MTD device; -EINVAL for a device
// that reports no erase block.
int MTD_GetInfo(const MTD_DEVICE_S &dev, MTD_INFO_S *pstInfo);

// MEMERASE of ullLength bytes from ullStart (MEMERASE64 beyond 4 GiB). The
// driver erases block after block and stops at the first it cannot erase (a
// bad block: -EIO); a start or length off the erase-block grid, or a range
// past the end, is refused with -EINVAL before anything is erased.
int MTD_Erase(const MTD_DEVICE_S &dev, uint64_t ullStart, uint64_t ullLength);

// MEMGETBADBLOCK for the erase block that holds ullOffset: 1 bad, 0 good,
// -EOPNOTSUPP when the driver keeps no bad-block table (NOR, RAM), another
// negative errno value on failure.
int MTD_IsBadBlock(const MTD_DEVICE_S &dev, uint64_t ullOffset);

// MEMUNLOCK of the range: 0, -EOPNOTSUPP when the chip has no locking,
// -EOVERFLOW for a range the 32-bit request cannot carry.
int MTD_Unlock(const MTD_DEVICE_S &dev, uint64_t ullStart, uint64_t ullLength);

// Writes all ulLen bytes at ullOffset, interrupted writes continued. 0, or a
// negative errno value (-ENOSPC when the device takes no more bytes); *pulDone,
// when given, gets the bytes written either way. NAND takes whole pages once
// between erases, NOR only clears bits: what reads back is the caller's to
// check (MTD_CompareBuffer).
int MTD_Write(const MTD_DEVICE_S &dev, uint64_t ullOffset, const void *pBuf, size_t ulLen, size_t *pulDone = nullptr);

// Reads up to ulLen bytes at ullOffset, stopping early only at the end of
// the device: the count read, or a negative errno value. ECC corrections and
// uncorrectable pages still deliver their data (the kernel does so), so a
// compare sees what a reader would get.
ssize_t MTD_ReadSome(const MTD_DEVICE_S &dev, uint64_t ullOffset, void *pBuf, size_t ulLen);

// Reads exactly ulLen bytes at ullOffset; -EIO for a short read.
int MTD_Read(const MTD_DEVICE_S &dev, uint64_t ullOffset, void *pBuf, size_t ulLen);

// Reads ulLen device bytes at ullOffset back and compares them with pExpect:
// 0 when equal, 1 when not (*pulFirst, when given, gets the index of the
// first differing byte), or a negative errno value when the read failed
// (-EIO when the device ends first).
int MTD_CompareBuffer(const MTD_DEVICE_S &dev, uint64_t ullOffset, const void *pExpect, size_t ulLen,
                      size_t *pulFirst = nullptr);

// The bad erase blocks of the whole device into *pulCount. A driver without a
// bad-block table has none. 0 or a negative errno value.
int MTD_CountBadBlocks(const MTD_DEVICE_S &dev, const MTD_INFO_S &stInfo, uint32_t *pulCount);

// How much image data fits into the device's good blocks: bad blocks are
// skipped, and with bOobPages each page takes its out-of-band bytes from the
// image as well (page and OOB interleaved, as the NAND writer's "-o" reads
// them). Computed in 64 bits: nothing wraps for any 32-bit sizes.
uint64_t MTD_GoodCapacity(const MTD_INFO_S &stInfo, uint32_t ulBadBlocks, bool bOobPages);

// Where a read-back found the first difference.
struct MTD_MISMATCH_S {
    uint64_t ullImageOffset;   // bytes of the image before it
    uint64_t ullDeviceOffset;  // where it lies in the device (or its end)
    bool bPastEnd;             // the good blocks ended before the image
};

// Compares ullLength bytes of the image file at ullSrcOffset with the device
// contents from ullStart on, erase blocks the driver marks bad skipped as
// the NAND writer skips them. With bOobPages the image interleaves page and
// out-of-band bytes and only the page bytes are compared (the OOB area holds
// the driver's ECC as well). 0 when equal, 1 when not (pstWhere says where),
// or a negative errno value when a read failed.
int MTD_CompareSkipBad(const MTD_DEVICE_S &dev, const MTD_INFO_S &stInfo, uint64_t ullStart, int srcFd,
                       uint64_t ullSrcOffset, uint64_t ullLength, bool bOobPages, MTD_MISMATCH_S *pstWhere);

// Compares ullLength bytes of the image file at ullSrcOffset with any
// readable device (a UBI volume) from ullStart on, with no bad-block
// handling. Results as MTD_CompareSkipBad.
int MTD_CompareAt(const MTD_DEVICE_S &dev, uint64_t ullStart, int srcFd, uint64_t ullSrcOffset, uint64_t ullLength,
                  MTD_MISMATCH_S *pstWhere);
