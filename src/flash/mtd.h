// The MTD layer: what a flash partition is (size, erase block, page and
// out-of-band sizes, bad blocks) and what it holds, read the way the writers
// lay data into it. Every call takes an open descriptor of an MTD character
// device, returns 0 (or a count) on success and a negative errno value on
// failure, and prints nothing: the caller decides what a failure means.
#pragma once

#include <cstddef>
#include <cstdint>

struct MTD_INFO_S {
    uint8_t ucType;        // MTD_NORFLASH, MTD_NANDFLASH, MTD_RAM, ...
    uint32_t ulFlags;
    uint64_t ullSize;      // bytes of the device
    uint32_t ulEraseSize;  // bytes of an erase block (never 0 on success)
    uint32_t ulWriteSize;  // bytes of a page (1 on NOR)
    uint32_t ulOobSize;    // out-of-band bytes per page (0 on NOR)
};

// MEMGETINFO. -ENOTTY for a file that is no MTD device; -EINVAL for a device
// that reports no erase block.
int MTD_GetInfo(int fd, MTD_INFO_S *pstInfo);

// MEMGETBADBLOCK for the erase block that holds ullOffset: 1 bad, 0 good,
// -EOPNOTSUPP when the driver keeps no bad-block table (NOR, RAM), another
// negative errno value on failure.
int MTD_IsBadBlock(int fd, uint64_t ullOffset);

// The bad erase blocks of the whole device into *pulCount. A driver without a
// bad-block table has none. 0 or a negative errno value.
int MTD_CountBadBlocks(int fd, const MTD_INFO_S &stInfo, uint32_t *pulCount);

// How much image data fits into the device's good blocks: bad blocks are
// skipped, and with bOobPages each page takes its out-of-band bytes from the
// image as well (page and OOB interleaved, as the NAND writer's "-o" reads
// them). Computed in 64 bits: nothing wraps for any 32-bit sizes.
uint64_t MTD_GoodCapacity(const MTD_INFO_S &stInfo, uint32_t ulBadBlocks, bool bOobPages);

// Reads exactly ulLen bytes at ullOffset; -EIO for a short read. ECC
// corrections and uncorrectable pages still deliver their data (the kernel
// does so), so a compare sees what a reader would get.
int MTD_Read(int fd, uint64_t ullOffset, void *pBuf, size_t ulLen);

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
int MTD_CompareSkipBad(int fd, const MTD_INFO_S &stInfo, uint64_t ullStart, int srcFd, uint64_t ullSrcOffset,
                       uint64_t ullLength, bool bOobPages, MTD_MISMATCH_S *pstWhere);

// Compares ullLength bytes of the image file at ullSrcOffset with any
// readable device (a UBI volume) from ullStart on, with no bad-block
// handling. Results as MTD_CompareSkipBad.
int MTD_CompareAt(int fd, uint64_t ullStart, int srcFd, uint64_t ullSrcOffset, uint64_t ullLength,
                  MTD_MISMATCH_S *pstWhere);
