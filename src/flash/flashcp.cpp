// The flashcp applet: erases the erase blocks a file region will occupy on an
// MTD device, writes the region and reads it back for comparison.
//
//   flashcp -g file_offset -l file_length -o flash_offset source device
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "flash/applets.h"
#include "flash/flash_io.h"
#include "runtime/console.h"
#include "runtime/fd.h"
#include "runtime/mtd.h"

namespace {

constexpr size_t kChunk = 8192;

struct FlashcpArgs {
    uint32_t ulFileOffset = 0;
    uint32_t ulLength = 0;  // 0: the whole source
    uint32_t ulFlashOffset = 0;
    const char *pszSource = "";
    const char *pszDevice = "";
};

// "\r%s: %lu/%lu (%u%%) ", flushed at once: the operator watches it move.
// Inside a step of an update run on a terminal, the step's line instead.
void ShowProgress(const char *pszLabel, const char *pszAction, uint32_t ulCurrent, uint32_t ulTotal)
{
    uint32_t ulPercent = ulTotal ? ulCurrent * 100u / ulTotal : ulCurrent * 100u;
    if (UPDATE_ShowStepProgress(pszAction, ulPercent)) return;
    printf("\r%s: %lu/%lu (%u%%) ", pszLabel, static_cast<unsigned long>(ulCurrent),
           static_cast<unsigned long>(ulTotal), ulPercent);
    fflush(stdout);
}

void EndProgress(const char *pszAction)
{
    if (UPDATE_EndStepProgress(pszAction)) return;
    printf("\n");
    fflush(stdout);
}

// 0, or 1 after the usage text.
int ParseArgs(int argc, char **argv, FlashcpArgs *pstArgs)
{
    const char *pszName = argc > 0 && argv[0] ? argv[0] : "flashcp";
    optind = 0;  // full restart of getopt: the applet may run after other parsing
    opterr = 0;
    int opt;
    while ((opt = getopt(argc, argv, ":hg:l:o:")) != -1) {
        switch (opt) {
        case 'g': pstArgs->ulFileOffset = FLASH_ParseNumber(optarg); break;
        case 'l': pstArgs->ulLength = FLASH_ParseNumber(optarg); break;
        case 'o': pstArgs->ulFlashOffset = FLASH_ParseNumber(optarg); break;
        default:
            fprintf(stderr, "Usage: %s [-v] -g file_offset -l file_length -o flash_offset\n", pszName);
            return 1;
        }
    }
    // A missing operand is an empty path, which the open then refuses.
    if (optind < argc) pstArgs->pszSource = argv[optind];
    if (optind + 1 < argc) pstArgs->pszDevice = argv[optind + 1];
    return 0;
}

int EraseRegion(int fdDev, const FlashcpArgs &stArgs, uint32_t ulEraseSize)
{
    // Counted in 64 bits: a region near 4 GiB must not wrap to a few blocks
    // and leave most of it unerased, nor a region across the 4 GiB mark of a
    // larger chip come round to its first blocks.
    uint32_t ulBlocks =
        static_cast<uint32_t>((static_cast<uint64_t>(ulEraseSize) + stArgs.ulLength - 1) / ulEraseSize);
    uint64_t ullStart = stArgs.ulFlashOffset;
    for (uint32_t i = 1; i <= ulBlocks; ++i) {
        ShowProgress("Erasing block", "erase", i, ulBlocks);
        int ret = MTD_Erase(fdDev, ullStart, ulEraseSize);
        if (ret != 0) {
            fprintf(stderr, "update: erase error at 0x%llx on %s (error %s)\n",
                    static_cast<unsigned long long>(ullStart), stArgs.pszDevice, strerror(-ret));
            return -1;
        }
        ullStart += ulEraseSize;
    }
    EndProgress("erase");
    return 0;
}

// One pass over the region: the write pass (verify false) or the verify pass.
int CopyPass(int fdSrc, int fdDev, const FlashcpArgs &stArgs, bool bVerify, unsigned char *pSrcBuf)
{
    if (FLASH_Seek(fdSrc, stArgs.ulFileOffset) != 0) return -1;
    const char *pszLabel = bVerify ? "Verifying kb" : "Writing kb";
    const char *pszAction = bVerify ? "verify" : "write";
    uint32_t ulDone = 0;
    size_t chunk = kChunk;
    while (ulDone != stArgs.ulLength) {
        uint32_t ulLeft = stArgs.ulLength - ulDone;
        if (ulLeft < chunk) chunk = ulLeft;
        ShowProgress(pszLabel, pszAction, ulDone / 1024, stArgs.ulLength / 1024);
        if (FLASH_ReadExact(fdSrc, pSrcBuf, chunk) != 0) return -1;
        const uint64_t ullAt = uint64_t{stArgs.ulFlashOffset} + ulDone;
        if (!bVerify) {
            size_t written = 0;
            int ret = MTD_Write(fdDev, ullAt, pSrcBuf, chunk, &written);
            if (ret != 0) {
                // The count written, or the failed call's -1 when nothing was.
                fprintf(stderr, "update: write error at 0x%lx on %s, write returned %d (error %s)\n",
                        static_cast<unsigned long>(ulDone), stArgs.pszDevice, written ? static_cast<int>(written) : -1,
                        strerror(-ret));
                return -1;
            }
        } else {
            int ret = MTD_CompareBuffer(fdDev, ullAt, pSrcBuf, chunk);
            if (ret < 0) {
                fprintf(stderr, "update: short read\n");
                return -1;
            }
            if (ret != 0) {
                fprintf(stderr, "update: verification mismatch at 0x%lx\n", static_cast<unsigned long>(ulDone));
                return -1;
            }
        }
        ulDone += static_cast<uint32_t>(chunk);
    }
    EndProgress(pszAction);
    return 0;
}

}  // namespace

int UPDATE_FlashcpMain(int argc, char **argv)
{
    auto pSrcBuf = FLASH_Alloc(kChunk);
    if (!pSrcBuf) return 1;

    FlashcpArgs stArgs;
    if (ParseArgs(argc, argv, &stArgs) != 0) return 1;

    UniqueFd fdSrc(FLASH_Open(stArgs.pszSource, O_RDONLY));
    if (!fdSrc) return 1;
    struct stat64 stSrc {};
    if (fstat64(fdSrc.get(), &stSrc) != 0) {
        fprintf(stderr, "update: can't open '%s' (error %s)\n", stArgs.pszSource, strerror(errno));
        return 1;
    }

    UniqueFd fdDev(FLASH_OpenDevice(stArgs.pszDevice, O_RDWR | O_SYNC));
    if (!fdDev) return 1;
    MTD_INFO_S stInfo{};
    // An erase size of 0 is no flash either (the layer refuses it).
    if (MTD_GetInfo(fdDev.get(), &stInfo) != 0) {
        fprintf(stderr, "update: %s is not a MTD flash device\n", stArgs.pszDevice);
        return 1;
    }

    if (stArgs.ulLength == 0) {
        if (static_cast<uint64_t>(stSrc.st_size) > UINT32_MAX) {
            // Cut to 32 bits the copy would end early and still report success.
            fprintf(stderr, "update: '%s' is too large\n", stArgs.pszSource);
            return 1;
        }
        stArgs.ulLength = static_cast<uint32_t>(stSrc.st_size);
    }

    // On NOR boards the device is the whole chip: a region running past its
    // end would erase every partition behind the target before the erase
    // fails at the end of the chip.
    uint64_t regionEnd = uint64_t{stArgs.ulFlashOffset} + stArgs.ulLength;
    if (regionEnd > stInfo.ullSize) {
        fprintf(stderr, "update: region 0x%llx+0x%llx exceeds %s (size 0x%llx)\n",
                static_cast<unsigned long long>(stArgs.ulFlashOffset), static_cast<unsigned long long>(stArgs.ulLength),
                stArgs.pszDevice, static_cast<unsigned long long>(stInfo.ullSize));
        return 1;
    }

    if (EraseRegion(fdDev.get(), stArgs, stInfo.ulEraseSize) != 0) return 1;
    if (CopyPass(fdSrc.get(), fdDev.get(), stArgs, false, pSrcBuf.get()) != 0) return 1;
    if (CopyPass(fdSrc.get(), fdDev.get(), stArgs, true, pSrcBuf.get()) != 0) return 1;
    return 0;
}
