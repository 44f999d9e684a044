// The MTD layer over the Linux MTD user interface.
#include "runtime/mtd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "runtime/fd.h"
#include "runtime/io.h"

// Drives flash devices through a table of operations, of which kMtdKernelOps is the one that talks
// to the kernel by ioctl, pread and pwrite. The table's functions return a negative errno value on
// failure, and the MTD_ functions hand that on while adding the loops that short or interrupted
// transfers need. Image comparison runs in layers: MTD_CompareSkipBad and MTD_CompareAt walk the
// image, CompareChunk fetches its bytes, and CompareThrough reads the device and finds the first
// difference. A comparison gives 0 for equal, 1 for a mismatch and a negative value when it could
// not be carried out.
static_assert(MEMGETINFO == MTD_REQUEST_GETINFO, "MTD ABI");
static_assert(MEMERASE == MTD_REQUEST_ERASE, "MTD ABI");
static_assert(MEMGETBADBLOCK == 0x40084d0bu, "MTD ABI");
static_assert(MTD_NORFLASH == MTD_TYPE_NOR && MTD_NANDFLASH == MTD_TYPE_NAND, "MTD ABI");

namespace {

int KernelOpen(const char *pszPath, int iFlags)
{
    // O_CLOEXEC keeps the device from staying open in a program that this process executes.
    int fd = open(pszPath, iFlags | O_CLOEXEC | O_LARGEFILE);
    return fd < 0 ? -errno : fd;
}

// The result is filled by position, so the member order of MTD_INFO_S must stay as it is used
// here. After a failed request *pstInfo is unchanged.
int KernelGetInfo(int fd, MTD_INFO_S *pstInfo)
{
    mtd_info_user st{};
    if (ioctl(fd, MEMGETINFO, &st) < 0) return -errno;
    *pstInfo = {st.type, st.flags, st.size, st.erasesize, st.writesize, st.oobsize};
    return 0;
}

// Compares with what is left above the start instead of adding, so the sum cannot wrap. The end
// itself must fit: start 0xffff0000 leaves 0xffff, so a length of 0x10000 is turned down.
bool Fits32(uint64_t ullStart, uint64_t ullLength)
{
    return ullStart <= UINT32_MAX && ullLength <= UINT32_MAX - ullStart;
}

// The 64-bit request is used only for a range the 32-bit one cannot express, so a driver that
// lacks MEMERASE64 still erases everything below that limit.
int KernelErase(int fd, uint64_t ullStart, uint64_t ullLength)
{
    int ret;
    if (Fits32(ullStart, ullLength)) {
        erase_info_user st{static_cast<uint32_t>(ullStart), static_cast<uint32_t>(ullLength)};
        ret = ioctl(fd, MEMERASE, &st);
    } else {
        erase_info_user64 st{ullStart, ullLength};
        ret = ioctl(fd, MEMERASE64, &st);
    }
    return ret < 0 ? -errno : 0;
}

int KernelIsBad(int fd, uint64_t ullOffset)
{
    loff_t off = static_cast<loff_t>(ullOffset);
    int ret = ioctl(fd, MEMGETBADBLOCK, &off);
    if (ret < 0) return -errno;
    // Brought down to exactly 1, because MTD_CountBadBlocks adds the results up and
    // MTD_CompareSkipBad tests for 1.
    return ret > 0 ? 1 : 0;
}

int KernelUnlock(int fd, uint64_t ullStart, uint64_t ullLength)
{
    // The request carries 32-bit fields; a larger range is refused here, since the casts below
    // would cut it down to a different area.
    if (!Fits32(ullStart, ullLength)) return -EOVERFLOW;
    erase_info_user st{static_cast<uint32_t>(ullStart), static_cast<uint32_t>(ullLength)};
    return ioctl(fd, MEMUNLOCK, &st) < 0 ? -errno : 0;
}

ssize_t KernelRead(int fd, void *pBuf, size_t ulLen, uint64_t ullOffset)
{
    ssize_t n = pread(fd, pBuf, ulLen, static_cast<off_t>(ullOffset));
    return n < 0 ? -errno : n;
}

ssize_t KernelWrite(int fd, const void *pBuf, size_t ulLen, uint64_t ullOffset)
{
    ssize_t n = pwrite(fd, pBuf, ulLen, static_cast<off_t>(ullOffset));
    return n < 0 ? -errno : n;
}

}  // namespace

// Filled by position. Erase and unlock have the same signature, so swapping them would still
// compile.
const MTD_OPS_S kMtdKernelOps = {KernelOpen, KernelGetInfo, KernelErase, KernelIsBad,
                                 KernelUnlock, KernelRead,    KernelWrite};

// The device keeps the address of the table, not a copy, so stOps must outlive it. When opening
// fails, the negative errno value goes to reset in place of a descriptor.
MTD_DEVICE_S MTD_Open(const MTD_OPS_S &stOps, const char *pszPath, int iFlags)
{
    MTD_DEVICE_S dev;
    dev.pstOps = &stOps;
    dev.fd.reset(stOps.pfnOpen(pszPath, iFlags));
    return dev;
}

// Works on a local copy, so *pstInfo is written only on success and then holds nonzero erase and
// write sizes.
int MTD_GetInfo(const MTD_DEVICE_S &dev, MTD_INFO_S *pstInfo)
{
    MTD_INFO_S st{};
    int ret = dev.pstOps->pfnGetInfo(dev.fd.get(), &st);
    if (ret != 0) return ret;
    // The block loops step by the erase size and take remainders by it; zero would hang the one
    // and divide by zero in the other.
    if (st.ulEraseSize == 0) return -EINVAL;
    if (st.ulWriteSize == 0) st.ulWriteSize = 1;
    *pstInfo = st;
    return 0;
}

int MTD_Erase(const MTD_DEVICE_S &dev, uint64_t ullStart, uint64_t ullLength)
{
    return dev.pstOps->pfnErase(dev.fd.get(), ullStart, ullLength);
}

int MTD_IsBadBlock(const MTD_DEVICE_S &dev, uint64_t ullOffset)
{
    return dev.pstOps->pfnIsBad(dev.fd.get(), ullOffset);
}

int MTD_Unlock(const MTD_DEVICE_S &dev, uint64_t ullStart, uint64_t ullLength)
{
    return dev.pstOps->pfnUnlock(dev.fd.get(), ullStart, ullLength);
}

// Repeats short writes until all is written. *pulDone is set on failure too: if 4096 of 10000
// bytes went out before an error, it is 4096 and the error is returned.
int MTD_Write(const MTD_DEVICE_S &dev, uint64_t ullOffset, const void *pBuf, size_t ulLen, size_t *pulDone)
{
    const auto *p = static_cast<const unsigned char *>(pBuf);
    size_t done = 0;
    int ret = 0;
    while (done < ulLen) {
        ssize_t n = dev.pstOps->pfnWrite(dev.fd.get(), p + done, ulLen - done, ullOffset + done);
        if (n == -EINTR) continue;
        if (n <= 0) {
            ret = n < 0 ? static_cast<int>(n) : -ENOSPC;  // no progress and no error: the device is full
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (pulDone) *pulDone = done;
    return ret;
}

// The end of the device gives a short count, not an error; a read error drops the count of what
// was read before it.
ssize_t MTD_ReadSome(const MTD_DEVICE_S &dev, uint64_t ullOffset, void *pBuf, size_t ulLen)
{
    auto *p = static_cast<unsigned char *>(pBuf);
    size_t done = 0;
    while (done < ulLen) {
        ssize_t n = dev.pstOps->pfnRead(dev.fd.get(), p + done, ulLen - done, ullOffset + done);
        if (n == -EINTR) continue;
        if (n < 0) return n;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int MTD_Read(const MTD_DEVICE_S &dev, uint64_t ullOffset, void *pBuf, size_t ulLen)
{
    ssize_t n = MTD_ReadSome(dev, ullOffset, pBuf, ulLen);
    if (n < 0) return static_cast<int>(n);
    // MTD_CompareAt relies on a short read arriving as -EIO.
    return static_cast<size_t>(n) == ulLen ? 0 : -EIO;
}

namespace {

// MTD_CompareBuffer through a scratch buffer of the caller's.
int CompareThrough(const MTD_DEVICE_S &dev, uint64_t ullOffset, const unsigned char *pWant, size_t ulLen,
                   unsigned char *pScratch, size_t ulScratch, size_t *pulFirst)
{
    for (size_t done = 0; done < ulLen;) {
        const size_t n = std::min(ulScratch, ulLen - done);
        int ret = MTD_Read(dev, ullOffset + done, pScratch, n);
        if (ret != 0) return ret;
        if (memcmp(pScratch, pWant + done, n) != 0) {
            // memcmp has shown that a difference exists, so the scan needs no bound. With 8192
            // bytes already equal and i stopping at 5, the reported offset is 8197.
            size_t i = 0;
            while (pScratch[i] == pWant[done + i]) ++i;
            if (pulFirst) *pulFirst = done + i;
            return 1;
        }
        done += n;
    }
    return 0;
}

}  // namespace

int MTD_CompareBuffer(const MTD_DEVICE_S &dev, uint64_t ullOffset, const void *pExpect, size_t ulLen, size_t *pulFirst)
{
    // flashcp's chunk: its verify pass reads each chunk back in one request.
    unsigned char aucScratch[8192];
    return CompareThrough(dev, ullOffset, static_cast<const unsigned char *>(pExpect), ulLen, aucScratch,
                          sizeof aucScratch, pulFirst);
}

// *pulCount is written only on success.
int MTD_CountBadBlocks(const MTD_DEVICE_S &dev, const MTD_INFO_S &stInfo, uint32_t *pulCount)
{
    uint32_t ulBad = 0;
    for (uint64_t off = 0; off < stInfo.ullSize; off += stInfo.ulEraseSize) {
        int ret = MTD_IsBadBlock(dev, off);
        if (ret == -EOPNOTSUPP) break;  // no bad-block table: nothing is bad
        if (ret < 0) return ret;
        ulBad += static_cast<uint32_t>(ret);
    }
    *pulCount = ulBad;
    return 0;
}

// 1024 blocks of 128 KiB with 4 bad leave 1020, or 133693440 bytes. With OOB pages of 2048 + 64
// bytes, each block holds 64 pages of 2112 bytes, giving 137871360 image bytes. More bad blocks
// than blocks gives 0.
uint64_t MTD_GoodCapacity(const MTD_INFO_S &stInfo, uint32_t ulBadBlocks, bool bOobPages)
{
    if (stInfo.ulEraseSize == 0) return 0;
    const uint64_t ullBlocks = stInfo.ullSize / stInfo.ulEraseSize;
    const uint64_t ullGood = ullBlocks > ulBadBlocks ? ullBlocks - ulBadBlocks : 0;
    if (!bOobPages) return ullGood * stInfo.ulEraseSize;
    const uint64_t ullPage = stInfo.ulWriteSize ? stInfo.ulWriteSize : 1;
    const uint64_t ullPagesPerBlock = stInfo.ulEraseSize / ullPage;
    return ullGood * ullPagesPerBlock * (ullPage + stInfo.ulOobSize);
}

namespace {

constexpr size_t kCompareChunk = 65536;
static_assert(kCompareChunk <= UPDATE_MAP_WINDOW / 2, "a chunk of a mapped image lies in one window");

// The image's side of a comparison: its mapping where the file is in memory,
// else chunks read into a buffer that is only allocated then (a mapped pass
// needs no second buffer beside its window).
struct CompareSource {
    MappedFile map;
    int fd;
    size_t ulChunk;
    UniqueMalloc<unsigned char> buffer;

    CompareSource(int srcFd, size_t chunk) : map(srcFd), fd(srcFd), ulChunk(chunk) {}
};

// Reads cmpLen image bytes at ullSrcPos and compares them with the device
// from ullDevPos: 0 when equal, 1 with *pstWhere set (ullImageDone: image
// bytes before the chunk), a negative errno value when a read failed.
int CompareChunk(const MTD_DEVICE_S &dev, uint64_t ullDevPos, CompareSource &src, uint64_t ullSrcPos, size_t cmpLen,
                 uint64_t ullImageDone, unsigned char *pDev, size_t ulDevBuf, MTD_MISMATCH_S *pstWhere)
{
    // The image is a plain file: read it as one, whatever device layer is in use.
    const unsigned char *pWant = src.map.Bytes(ullSrcPos, cmpLen);
    // Allocated at the first chunk the mapping does not supply and reused afterwards; cmpLen must
    // therefore never exceed ulChunk.
    if (!pWant && !src.buffer) {
        src.buffer = UPDATE_ZeroAlloc(src.ulChunk);
        if (!src.buffer) return -ENOMEM;
    }
    unsigned char *pSrc = src.buffer.get();
    // Skipped when the mapping supplied the bytes. pWant is set only once the whole chunk is in,
    // so cmpLen must not be 0.
    for (size_t got = 0; !pWant && got < cmpLen;) {
        ssize_t n = pread(src.fd, pSrc + got, cmpLen - got, static_cast<off_t>(ullSrcPos + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) return -EIO;
        got += static_cast<size_t>(n);
        if (got == cmpLen) pWant = pSrc;
    }
    size_t i = 0;
    int ret = CompareThrough(dev, ullDevPos, pWant, cmpLen, pDev, ulDevBuf, &i);
    if (ret == 1) *pstWhere = {ullImageDone + i, ullDevPos + i, false};
    return ret;
}

}  // namespace

// Bad blocks move the device position but not the image position: with 0x20000-byte blocks and
// block 1 bad, image offset 0x20000 is compared at device offset 0x40000. stInfo needs the nonzero
// sizes that MTD_GetInfo ensures.
int MTD_CompareSkipBad(const MTD_DEVICE_S &dev, const MTD_INFO_S &stInfo, uint64_t ullStart, int srcFd,
                       uint64_t ullSrcOffset, uint64_t ullLength, bool bOobPages, MTD_MISMATCH_S *pstWhere)
{
    const uint64_t ullPage = bOobPages ? stInfo.ulWriteSize : 1;
    const uint64_t ullOob = bOobPages ? stInfo.ulOobSize : 0;
    // Image bytes per device byte unit: a page and its OOB bytes for OOB
    // images, one byte otherwise.
    const size_t chunk = bOobPages ? static_cast<size_t>(ullPage) : kCompareChunk;
    auto devBuf = UPDATE_ZeroAlloc(chunk);
    if (!devBuf) return -ENOMEM;
    CompareSource src(srcFd, chunk);

    uint64_t ullDone = 0;  // image bytes compared (OOB bytes included)
    uint64_t ullPos = ullStart;
    bool bCheckBad = true;
    while (ullDone < ullLength) {
        const uint64_t ullBlock = ullPos - ullPos % stInfo.ulEraseSize;
        // Image bytes remain but the device has ended; the true in the third member tells this
        // from a differing byte.
        if (ullPos >= stInfo.ullSize) {
            *pstWhere = {ullDone, ullPos, true};
            return 1;
        }
        if (bCheckBad) {
            int bad = MTD_IsBadBlock(dev, ullBlock);
            if (bad == -EOPNOTSUPP) {
                // Without bad-block support the answer would be the same for each block, so it is
                // not asked again.
                bCheckBad = false;
            } else if (bad < 0) {
                return bad;
            } else if (bad == 1) {
                ullPos = ullBlock + stInfo.ulEraseSize;
                continue;
            }
        }
        // Through the end of this block, a chunk at a time.
        const uint64_t ullBlockEnd = std::min<uint64_t>(ullBlock + stInfo.ulEraseSize, stInfo.ullSize);
        while (ullPos < ullBlockEnd && ullDone < ullLength) {
            const uint64_t ullImageLeft = ullLength - ullDone;
            size_t n = static_cast<size_t>(std::min<uint64_t>({chunk, ullBlockEnd - ullPos,
                                                               bOobPages ? ullPage : ullImageLeft}));
            // The last image page may be short: only its bytes count.
            const size_t cmpLen = static_cast<size_t>(std::min<uint64_t>(n, ullImageLeft));
            int ret = CompareChunk(dev, ullPos, src, ullSrcOffset + ullDone, cmpLen, ullDone, devBuf.get(), chunk,
                                   pstWhere);
            if (ret != 0) return ret;
            // The device moves by the full page even when the last image page was shorter.
            ullPos += n;
            ullDone += cmpLen;
            // OOB bytes are stepped over, not compared: with 2048 + 64 the image advances by 2112
            // while the device advances by 2048. The cap keeps an image that ends inside its OOB
            // bytes from overshooting ullLength.
            if (bOobPages) ullDone = std::min(ullLength, ullDone + ullOob);
        }
    }
    return 0;
}

// Compares at straight offsets, without asking for bad blocks.
int MTD_CompareAt(const MTD_DEVICE_S &dev, uint64_t ullStart, int srcFd, uint64_t ullSrcOffset, uint64_t ullLength,
                  MTD_MISMATCH_S *pstWhere)
{
    auto devBuf = UPDATE_ZeroAlloc(kCompareChunk);
    if (!devBuf) return -ENOMEM;
    CompareSource src(srcFd, kCompareChunk);
    for (uint64_t ullDone = 0; ullDone < ullLength;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(kCompareChunk, ullLength - ullDone));
        int ret = CompareChunk(dev, ullStart + ullDone, src, ullSrcOffset + ullDone, n, ullDone, devBuf.get(),
                               kCompareChunk, pstWhere);
        // The position reported is the start of the chunk, not the exact end: a 100000-byte volume
        // against a 150000-byte image gives 65536.
        if (ret == -EIO) {
            // A volume reads short at its end (or the package did: the
            // image is not there to compare either way).
            *pstWhere = {ullDone, ullStart + ullDone, true};
            return 1;
        }
        if (ret != 0) return ret;
        ullDone += n;
    }
    return 0;
}
