// The MTD layer over the Linux MTD user interface.
#include "flash/mtd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "runtime/fd.h"
#include "runtime/io.h"

int MTD_GetInfo(int fd, MTD_INFO_S *pstInfo)
{
    mtd_info_user st{};
    if (ioctl(fd, MEMGETINFO, &st) < 0) return -errno;
    if (st.erasesize == 0) return -EINVAL;
    pstInfo->ucType = st.type;
    pstInfo->ulFlags = st.flags;
    pstInfo->ullSize = st.size;
    pstInfo->ulEraseSize = st.erasesize;
    pstInfo->ulWriteSize = st.writesize ? st.writesize : 1;
    pstInfo->ulOobSize = st.oobsize;
    return 0;
}

int MTD_IsBadBlock(int fd, uint64_t ullOffset)
{
    loff_t off = static_cast<loff_t>(ullOffset);
    int ret = ioctl(fd, MEMGETBADBLOCK, &off);
    if (ret < 0) return -errno;
    return ret > 0 ? 1 : 0;
}

int MTD_CountBadBlocks(int fd, const MTD_INFO_S &stInfo, uint32_t *pulCount)
{
    uint32_t ulBad = 0;
    for (uint64_t off = 0; off < stInfo.ullSize; off += stInfo.ulEraseSize) {
        int ret = MTD_IsBadBlock(fd, off);
        if (ret == -EOPNOTSUPP) break;  // no bad-block table: nothing is bad
        if (ret < 0) return ret;
        ulBad += static_cast<uint32_t>(ret);
    }
    *pulCount = ulBad;
    return 0;
}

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

int MTD_Read(int fd, uint64_t ullOffset, void *pBuf, size_t ulLen)
{
    auto *p = static_cast<unsigned char *>(pBuf);
    size_t done = 0;
    while (done < ulLen) {
        ssize_t n = pread(fd, p + done, ulLen - done, static_cast<off_t>(ullOffset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) return -EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

namespace {

constexpr size_t kCompareChunk = 65536;

// Reads n device bytes at ullDevPos and cmpLen image bytes at ullSrcPos and
// compares the first cmpLen: 0 when equal, 1 with *pstWhere set
// (ullImageDone: image bytes before the chunk), a negative errno value when
// a read failed.
int CompareChunk(int fd, uint64_t ullDevPos, size_t n, int srcFd, uint64_t ullSrcPos, size_t cmpLen,
                 uint64_t ullImageDone, unsigned char *pDev, unsigned char *pSrc, MTD_MISMATCH_S *pstWhere)
{
    int ret = MTD_Read(fd, ullDevPos, pDev, n);
    if (ret == 0) ret = MTD_Read(srcFd, ullSrcPos, pSrc, cmpLen);  // a plain file reads the same way
    if (ret != 0) return ret;
    if (memcmp(pDev, pSrc, cmpLen) == 0) return 0;
    size_t i = 0;
    while (pDev[i] == pSrc[i]) ++i;
    *pstWhere = {ullImageDone + i, ullDevPos + i, false};
    return 1;
}

}  // namespace

int MTD_CompareSkipBad(int fd, const MTD_INFO_S &stInfo, uint64_t ullStart, int srcFd, uint64_t ullSrcOffset,
                       uint64_t ullLength, bool bOobPages, MTD_MISMATCH_S *pstWhere)
{
    const uint64_t ullPage = bOobPages ? stInfo.ulWriteSize : 1;
    const uint64_t ullOob = bOobPages ? stInfo.ulOobSize : 0;
    // Image bytes per device byte unit: a page and its OOB bytes for OOB
    // images, one byte otherwise.
    const size_t chunk = bOobPages ? static_cast<size_t>(ullPage) : kCompareChunk;
    auto devBuf = UPDATE_ZeroAlloc(chunk);
    auto srcBuf = UPDATE_ZeroAlloc(chunk);
    if (!devBuf || !srcBuf) return -ENOMEM;

    uint64_t ullDone = 0;  // image bytes compared (OOB bytes included)
    uint64_t ullPos = ullStart;
    bool bCheckBad = true;
    while (ullDone < ullLength) {
        const uint64_t ullBlock = ullPos - ullPos % stInfo.ulEraseSize;
        if (ullPos >= stInfo.ullSize) {
            *pstWhere = {ullDone, ullPos, true};
            return 1;
        }
        if (bCheckBad) {
            int bad = MTD_IsBadBlock(fd, ullBlock);
            if (bad == -EOPNOTSUPP) {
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
            int ret = CompareChunk(fd, ullPos, n, srcFd, ullSrcOffset + ullDone, cmpLen, ullDone, devBuf.get(),
                                   srcBuf.get(), pstWhere);
            if (ret != 0) return ret;
            ullPos += n;
            ullDone += cmpLen;
            if (bOobPages) ullDone = std::min(ullLength, ullDone + ullOob);
        }
    }
    return 0;
}

int MTD_CompareAt(int fd, uint64_t ullStart, int srcFd, uint64_t ullSrcOffset, uint64_t ullLength,
                  MTD_MISMATCH_S *pstWhere)
{
    auto devBuf = UPDATE_ZeroAlloc(kCompareChunk);
    auto srcBuf = UPDATE_ZeroAlloc(kCompareChunk);
    if (!devBuf || !srcBuf) return -ENOMEM;
    for (uint64_t ullDone = 0; ullDone < ullLength;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(kCompareChunk, ullLength - ullDone));
        int ret = CompareChunk(fd, ullStart + ullDone, n, srcFd, ullSrcOffset + ullDone, n, ullDone, devBuf.get(),
                               srcBuf.get(), pstWhere);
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
