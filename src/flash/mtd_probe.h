// Probes around the MTD devices, read from the kernel's files each time:
// the root file-system kind on the kernel command line, whether the
// configuration area is the UBI volume ubi1_0, the MTD device count, and the
// stop of the jffs2 garbage collectors before partitions are rewritten.
#pragma once

#include <cstdint>

// 0 when /proc/cmdline holds the word anywhere, else -1. A root that is none
// of the three is a UBI root.
int32_t UPDATE_RootfsIsYaffs2();
int32_t UPDATE_RootfsIsJffs2();
int32_t UPDATE_RootfsIsSquashfs();
// 0 when /proc/mounts shows "ubi1_0 /var/runtime", else -1.
int32_t UPDATE_ConfigOnUbi();
// Lines of /proc/mtd that start with "mtd"; 0 when it cannot be read.
int32_t UPDATE_CountMtdDevices();
// "killall -9 jffs2_gcd_mtdN" for every MTD device; results are ignored.
void UPDATE_KillJffs2Gc();

// The same probes on a named file, so they can be tried on fixture text.
int32_t UPDATE_CmdlineHasWord(const char *pszCmdlinePath, const char *pszWord);
int32_t UPDATE_ConfigOnUbiIn(const char *pszMountsPath);
int32_t UPDATE_CountMtdDevicesIn(const char *pszMtdPath);
