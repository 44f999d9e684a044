// Every fixed path of the recorder and every device program the tool calls,
// named once. Nothing else in the tree spells these out.
#pragma once

namespace platform {

// Work files in RAM.
inline constexpr const char kTmpDir[] = "/tmp";
inline constexpr const char kPackageName[] = "Program.bin";
inline constexpr const char kTmpPackage[] = "/tmp/Program.bin";
inline constexpr const char kMemCopy[] = "/tmp/memupdate";
inline constexpr const char kAppletHost[] = "/tmp/busybox";  // packaged tool or our own copy
inline constexpr const char kTmpUpdate[] = "/tmp/update";
inline constexpr const char kCustomZip[] = "/tmp/custom.zip";
inline constexpr const char kOemDir[] = "/tmp/oem";
inline constexpr const char kPsResult[] = "/tmp/psResult";
inline constexpr const char kInstanceLock[] = "/tmp/update.lock";  // held by the running update
inline constexpr const char kRebootScript[] = "/tmp/reboot";
inline constexpr const char kCfgInfo[] = "/tmp/cfginfo.txt";  // built from the capability file

// The customization archive unpacks below kTmpDir; only its "oem/" members.
inline constexpr const char kOemMembers[] = "oem/";
inline constexpr const char kManuInfo[] = "/tmp/oem/manuinfo.txt";
inline constexpr const char kManuInfoTmp[] = "/tmp/oem/manuinfoTmp.txt";
inline constexpr const char kOemCfgInfo[] = "/tmp/oem/cfginfo.txt";
inline constexpr const char kBootLogoName[] = "bootlogo_non.gz";
inline constexpr const char kResName[] = "res.zip";
inline constexpr const char kResPackName[] = "res_compress.tar.gz";

// Status and log files.
inline constexpr const char kUpdateLog[] = "/var/log/update.log";
inline constexpr const char kUpdateRecord[] = "/var/runtime/log/update_record.log";
inline constexpr const char kRateFile[] = "/tmp/update_rate.log";
inline constexpr const char kDownloadStatFile[] = "/tmp/download_stat.log";
inline constexpr const char kDevNull[] = "/dev/null";

// What the installed firmware and the kernel show.
inline constexpr const char kVersionFile[] = "/program/.version";
inline constexpr const char kVersionFileFallback[] = "/.version";
inline constexpr const char kProcBoardType[] = "/proc/board_type";
inline constexpr const char kProcUbootRev[] = "/proc/uboot_rev";
inline constexpr const char kProcCmdline[] = "/proc/cmdline";
inline constexpr const char kProcMounts[] = "/proc/mounts";
inline constexpr const char kProcMtd[] = "/proc/mtd";
inline constexpr const char kProcNvram[] = "/proc/nvram";
inline constexpr const char kProcResetFile[] = "/proc/rmc/test";
inline constexpr const char kSelfExe[] = "/proc/self/exe";
inline constexpr const char kProcExeFormat[] = "/proc/%d/exe";  // a process's running image, by pid
inline constexpr const char kProcStatFormat[] = "/proc/%d/stat";
inline constexpr const char kDevCap[] = "/var/devcap/devcap.xml";
inline constexpr const char kRuntimeDir[] = "/var/runtime";
// The update journal, on the config partition's file system (written as
// "update.journal.new" beside it first).
inline constexpr const char kJournalFile[] = "/var/runtime/update.journal";
inline constexpr const char kBootId[] = "/proc/sys/kernel/random/boot_id";
// Public keys a package must be signed by ("*.pub"); in the program file
// system, so firmware carries its own trust and an update can rotate it.
inline constexpr const char kTrustDir[] = "/program/update-keys/";

// Flash and driver devices.
inline constexpr const char kWholeChip[] = "/dev/mtd0";
inline constexpr const char kEnvDevice[] = "/dev/mtd2";
inline constexpr const char kBackEnvDevice[] = "/dev/mtd7";
inline constexpr const char kConfigBlockDevice[] = "/dev/mtdblock3";  // mounted on kRuntimeDir
inline constexpr const char kNvramDevice[] = "/dev/hal_nvram";
inline constexpr const char kUbiVolume[] = "/dev/ubi0_0";
inline constexpr const char kUbiVolumeSysfs[] = "/sys/class/ubi/ubi0_0";  // its reserved_ebs, usable_eb_size

// The shell of command lines.
inline constexpr const char kShell[] = "/bin/sh";
// libcurl, loaded on the first HTTP transfer rather than at every start.
inline constexpr const char kLibCurl[] = "libcurl.so.4";

// Device programs started without a shell (full paths).
inline constexpr const char kSystemBusybox[] = "/bin/busybox";  // also the copy tool: "cp"
inline constexpr const char kNandWrite[] = "/usr/sbin/nandwrite";
inline constexpr const char kNandWriteMboot[] = "/usr/sbin/nandwrite_mboot";
inline constexpr const char kUbiUpdateVol[] = "/usr/sbin/ubiupdatevol";

// The vendor's tools, run through the shell by name (found on PATH).
inline constexpr const char kLoadTools[] = "loadtools";  // FILE ManuInfo|CfgInfo
inline constexpr const char kFlashTool[] = "flash_tool";  // w FILE

}  // namespace platform
