// Runs the tool's MTD probes inside the virtual recorder, and sets nvram
// values through the board driver, for the scenarios in this directory.
//
//   vrec_probe probes           one line: yaffs2 jffs2 squashfs ubi count
//   vrec_probe kill-gc          UPDATE_KillJffs2Gc
//   vrec_probe nvram-set NAME VALUE
//   vrec_probe nvram-bad        an unknown request, to see it refused
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "flash/mtd_probe.h"
#include "platform.h"
#include "runtime/text.h"

namespace {

struct NvramRecord {
    char name[64];
    char value[1024];
};

int NvramSet(const char *pszName, const char *pszValue)
{
    NvramRecord rec{};
    UPDATE_CopyText(rec.name, pszName);
    UPDATE_CopyText(rec.value, pszValue);
    int fd = open(platform::kNvramDevice, O_RDWR);
    if (fd < 0) {
        fprintf(stderr, "open %s: %s\n", platform::kNvramDevice, strerror(errno));
        return 1;
    }
    int ret = ioctl(fd, 0x00040615, &rec);
    int err = errno;
    close(fd);
    if (ret != 0) {
        fprintf(stderr, "nvram set: %s\n", strerror(err));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "probes") == 0) {
        printf("yaffs2=%d jffs2=%d squashfs=%d ubi=%d count=%d\n", UPDATE_RootfsIsYaffs2(), UPDATE_RootfsIsJffs2(),
               UPDATE_RootfsIsSquashfs(), UPDATE_ConfigOnUbi(), UPDATE_CountMtdDevices());
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "kill-gc") == 0) {
        UPDATE_KillJffs2Gc();
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "nvram-set") == 0) return NvramSet(argv[2], argv[3]);
    if (argc == 2 && strcmp(argv[1], "nvram-bad") == 0) {
        // A request the driver does not know.
        int fd = open(platform::kNvramDevice, O_RDWR);
        if (fd < 0 || ioctl(fd, 0x1234, nullptr) == 0) return 1;
        fprintf(stderr, "nvram request 0x1234: %s\n", strerror(errno));
        close(fd);
        return 0;
    }
    fprintf(stderr, "usage: vrec_probe probes | kill-gc | nvram-set NAME VALUE | nvram-bad\n");
    return 2;
}
