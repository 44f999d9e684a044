// The flash_eraseall applet: erases every erase block of an MTD device,
// skipping the blocks the driver marks bad.
//
//   flash_eraseall device
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "flash/applets.h"
#include "flash/flash_io.h"
#include "runtime/console.h"
#include "runtime/fd.h"

static_assert(MEMGETINFO == 0x80204d01u, "MTD ABI");
static_assert(MEMERASE == 0x40084d02u, "MTD ABI");
static_assert(MEMGETBADBLOCK == 0x40084d0bu, "MTD ABI");

namespace {

void ShowProgress(uint32_t ulEraseSize, uint64_t ullStart, uint32_t ulSize)
{
    // Nothing to erase is complete.
    unsigned uPercent = ulSize ? static_cast<unsigned>(ullStart * 100u / ulSize) : 100u;
    if (UPDATE_ShowStepProgress("erase", uPercent)) return;
    printf("\rErasing %u Kibyte @ %x - %2u%% complete.", ulEraseSize / 1024, static_cast<unsigned>(ullStart),
           uPercent);
    fflush(stdout);
}

}  // namespace

int UPDATE_FlashEraseallMain(int argc, char **argv)
{
    const char *pszDevice = argc > 1 && argv[1] ? argv[1] : "";
    bool bCheckBad = true;
    bool bNand = false;

    UniqueFd fd(FLASH_Open(pszDevice, O_RDWR));
    if (!fd) return 1;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        fprintf(stderr, "update: %s: not a char device\n", pszDevice);
        return 1;
    }
    mtd_info_user stInfo{};
    if (ioctl(fd.get(), MEMGETINFO, &stInfo) < 0) {
        fprintf(stderr, "update: ioctl %#x failed (error %s)\n", static_cast<unsigned>(MEMGETINFO), strerror(errno));
        return 1;
    }
    if (stInfo.erasesize == 0) {
        // No erase unit: the loop below would never advance.
        fprintf(stderr, "update: ioctl %#x failed (error %s)\n", static_cast<unsigned>(MEMGETINFO), strerror(EINVAL));
        return 1;
    }
    if (stInfo.type == MTD_NANDFLASH) bNand = true;

    erase_info_user stRegion{};
    stRegion.length = stInfo.erasesize;
    // 64-bit position: a size near 4 GiB must not wrap the loop around.
    uint64_t ullStart = 0;
    for (; ullStart < stInfo.size; ullStart += stInfo.erasesize) {
        stRegion.start = static_cast<uint32_t>(ullStart);
        if (bCheckBad) {
            loff_t offset = static_cast<loff_t>(ullStart);
            int ret = ioctl(fd.get(), MEMGETBADBLOCK, &offset);
            if (ret > 0) {
                printf("update: \nSkipping bad block at 0x%08x\n", static_cast<unsigned>(stRegion.start));
                fflush(stdout);
                continue;
            }
            if (ret < 0) {
                if (errno != EOPNOTSUPP) {
                    fprintf(stderr, "update: MEMGETBADBLOCK error (error %s)\n", strerror(errno));
                    return 1;
                }
                bCheckBad = false;
                if (bNand) {
                    fprintf(stderr, "update: bad block check not available\n");
                    return 1;
                }
            }
        }
        ShowProgress(stInfo.erasesize, ullStart, stInfo.size);
        if (ioctl(fd.get(), MEMERASE, &stRegion) < 0) {
            fprintf(stderr, "update: ioctl %#x failed (error %s)\n", static_cast<unsigned>(MEMERASE), strerror(errno));
            return 1;
        }
    }
    ShowProgress(stInfo.erasesize, ullStart, stInfo.size);
    printf("\n");
    fflush(stdout);
    return 0;
}
