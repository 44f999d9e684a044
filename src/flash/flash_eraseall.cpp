// The flash_eraseall applet: erases every erase block of an MTD device,
// skipping the blocks the driver marks bad.
//
//   flash_eraseall device
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "flash/applets.h"
#include "flash/flash_io.h"
#include "runtime/console.h"
#include "runtime/fd.h"
#include "runtime/mtd.h"

namespace {

// The multiplication is done in 64 bits and the division rounds down: 0x2000000 of 0x8000000 gives
// 25, and 100 appears only once ullStart has reached ullSize.
void ShowProgress(uint32_t ulEraseSize, uint64_t ullStart, uint64_t ullSize)
{
    // Nothing to erase is complete.
    unsigned uPercent = ullSize ? static_cast<unsigned>(ullStart * 100u / ullSize) : 100u;
    // A true result means the step display has taken the value, so the text line is left out.
    if (UPDATE_ShowStepProgress("erase", uPercent)) return;
    printf("\rErasing %u Kibyte @ %x - %2u%% complete.", ulEraseSize / 1024, static_cast<unsigned>(ullStart),
           uPercent);
    // The line ends without a newline, so a line-buffered stdout would hold it back.
    fflush(stdout);
}

}  // namespace

int UPDATE_FlashEraseallMain(int argc, char **argv) { return UPDATE_FlashEraseallOn(kMtdKernelOps, argc, argv); }

int UPDATE_FlashEraseallOn(const MTD_OPS_S &stMtd, int argc, char **argv)
{
    const char *pszDevice = argc > 1 && argv[1] ? argv[1] : "";
    bool bCheckBad = true;
    bool bNand = false;

    MTD_DEVICE_S dev = FLASH_OpenDevice(stMtd, pszDevice, O_RDWR);
    if (!dev.fd) return 1;
    struct stat st {};
    if (fstat(dev.fd.get(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        fprintf(stderr, "update: %s: not a char device\n", pszDevice);
        return 1;
    }
    // An erase size of 0 is refused too: the loop below would never advance.
    MTD_INFO_S stInfo{};
    int ret = MTD_GetInfo(dev, &stInfo);
    if (ret != 0) {
        fprintf(stderr, "update: ioctl %#x failed (error %s)\n", MTD_REQUEST_GETINFO, strerror(-ret));
        return 1;
    }
    if (stInfo.ucType == MTD_TYPE_NAND) bNand = true;

    // 64-bit position: a size near 4 GiB must not wrap the loop around.
    uint64_t ullStart = 0;
    for (; ullStart < stInfo.ullSize; ullStart += stInfo.ulEraseSize) {
        if (bCheckBad) {
            ret = MTD_IsBadBlock(dev, ullStart);
            if (ret > 0) {
                printf("update: \nSkipping bad block at 0x%08x\n", static_cast<unsigned>(ullStart));
                fflush(stdout);
                continue;
            }
            if (ret < 0) {
                if (ret != -EOPNOTSUPP) {
                    fprintf(stderr, "update: MEMGETBADBLOCK error (error %s)\n", strerror(-ret));
                    return 1;
                }
                bCheckBad = false;
                if (bNand) {
                    fprintf(stderr, "update: bad block check not available\n");
                    return 1;
                }
            }
        }
        ShowProgress(stInfo.ulEraseSize, ullStart, stInfo.ullSize);
        ret = MTD_Erase(dev, ullStart, stInfo.ulEraseSize);
        if (ret != 0) {
            fprintf(stderr, "update: ioctl %#x failed (error %s)\n", MTD_REQUEST_ERASE, strerror(-ret));
            return 1;
        }
    }
    if (UPDATE_EndStepProgress("erase")) return 0;
    ShowProgress(stInfo.ulEraseSize, ullStart, stInfo.ullSize);
    printf("\n");
    fflush(stdout);
    return 0;
}
