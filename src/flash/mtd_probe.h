// Probes around the MTD devices, read from the kernel's files each time:
// the root file-system kind on the kernel command line, whether the
// configuration area is the UBI volume ubi1_0, the MTD device count, and the
// stop of the jffs2 garbage collectors before partitions are rewritten.
#pragma once

#include <cstdint>

// 0 when /proc/cmdline holds the word anywhere, else -1. A root that is none
// of the three is a UBI root.
int32_t UPDATE_RootfsIsYaffs2();    // specified entry point; a run reads UPDATE_ReadPlatformFacts
int32_t UPDATE_RootfsIsJffs2();     // specified entry point; a run reads UPDATE_ReadPlatformFacts
int32_t UPDATE_RootfsIsSquashfs();  // specified entry point; a run reads UPDATE_ReadPlatformFacts
// 0 when /proc/mounts shows "ubi1_0 /var/runtime", else -1.
int32_t UPDATE_ConfigOnUbi();  // specified entry point; a run reads UPDATE_ReadPlatformFacts
// Lines of /proc/mtd that start with "mtd"; 0 when it cannot be read.
int32_t UPDATE_CountMtdDevices();
// "killall -9 jffs2_gcd_mtdN" for every MTD device; results are ignored.
void UPDATE_KillJffs2Gc();  // specified entry point; the tool itself runs UPDATE_KillJffs2GcOf
// The same for lCount devices, counted before.
void UPDATE_KillJffs2GcOf(int32_t lCount);

// The same probes on a named file, so they can be tried on fixture text.
int32_t UPDATE_CmdlineHasWord(const char *pszCmdlinePath, const char *pszWord);
int32_t UPDATE_ConfigOnUbiIn(const char *pszMountsPath);
int32_t UPDATE_CountMtdDevicesIn(const char *pszMtdPath);

// What the device booted with, as far as the writer cares.
struct FLASH_ROOT_S {
    bool bYaffs2;
    bool bUbiRoot;      // none of yaffs2, jffs2, squashfs
    bool bConfigOnUbi;  // /var/runtime is the UBI volume ubi1_0
    bool bJffs2;        // the words as the kernel command line shows them
    bool bSquashfs;
};

// The three root probes from one read of the kernel command line (one
// "cat /proc/cmdline") and the config-on-UBI probe.
FLASH_ROOT_S UPDATE_ProbeFlashRoot();
FLASH_ROOT_S UPDATE_ProbeFlashRootIn(const char *pszCmdlinePath, const char *pszMountsPath);

// The platform facts an update run reads once: neither the kernel command
// line nor the MTD table changes while the system runs, and the config
// mount keeps its device when the run remounts it read-only.
struct PLATFORM_FACTS_S {
    FLASH_ROOT_S stRoot;
    int32_t lMtdDevices;
};
PLATFORM_FACTS_S UPDATE_ReadPlatformFacts();
