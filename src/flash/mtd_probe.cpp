// MTD housekeeping: root file-system probes, config-on-UBI probe, MTD count
// and the stop of the jffs2 garbage-collector threads.
#include "flash/mtd_probe.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform.h"
#include "runtime/console.h"
#include "runtime/exec.h"
#include "runtime/fd.h"
#include "runtime/shell.h"
#include "runtime/log.h"

static constexpr const char kLogUnit[] = "update";

namespace {

// The first line of the command line file, at most 255 characters; false
// when nothing can be read.
bool ReadCmdline(const char *pszCmdlinePath, char (&szLine)[256])
{
    std::string cmd = "cat " + UPDATE_ShellWord(pszCmdlinePath);
    return UPDATE_ReadCmdLine(cmd.c_str(), szLine, sizeof szLine) > 0;
}

// A plain substring test, so "rootfstype=yaffs2" counts and so does the
// word inside a longer one.
bool HasWord(const char *pszLine, const char *pszWord) { return pszLine && strstr(pszLine, pszWord) != nullptr; }

}  // namespace

int32_t UPDATE_CmdlineHasWord(const char *pszCmdlinePath, const char *pszWord)
{
    char szLine[256];
    if (!ReadCmdline(pszCmdlinePath, szLine)) return -1;
    return HasWord(szLine, pszWord) ? 0 : -1;
}

FLASH_ROOT_S UPDATE_ProbeFlashRootIn(const char *pszCmdlinePath, const char *pszMountsPath)
{
    char szLine[256];
    const char *pszLine = ReadCmdline(pszCmdlinePath, szLine) ? szLine : nullptr;
    FLASH_ROOT_S st{};
    st.bYaffs2 = HasWord(pszLine, "yaffs2");
    st.bJffs2 = HasWord(pszLine, "jffs2");
    st.bSquashfs = HasWord(pszLine, "squashfs");
    st.bUbiRoot = !st.bYaffs2 && !st.bJffs2 && !st.bSquashfs;
    st.bConfigOnUbi = UPDATE_ConfigOnUbiIn(pszMountsPath) == 0;
    return st;
}

FLASH_ROOT_S UPDATE_ProbeFlashRoot() { return UPDATE_ProbeFlashRootIn(platform::kProcCmdline, platform::kProcMounts); }

PLATFORM_FACTS_S UPDATE_ReadPlatformFacts() { return {UPDATE_ProbeFlashRoot(), UPDATE_CountMtdDevices()}; }

int32_t UPDATE_RootfsIsYaffs2() { return UPDATE_CmdlineHasWord(platform::kProcCmdline, "yaffs2"); }
int32_t UPDATE_RootfsIsJffs2() { return UPDATE_CmdlineHasWord(platform::kProcCmdline, "jffs2"); }
int32_t UPDATE_RootfsIsSquashfs() { return UPDATE_CmdlineHasWord(platform::kProcCmdline, "squashfs"); }

int32_t UPDATE_ConfigOnUbiIn(const char *pszMountsPath)
{
    UniqueFile file(fopen(pszMountsPath, "re"));
    if (!file) {
        UPDATE_LOG("fopen %s is error \r\n", pszMountsPath);
        UPDATE_Echo("fopen %s is error \r", pszMountsPath);
        return -1;
    }
    // Pieces of at most 49 characters: the device and mount point open each
    // line, so the pattern always lies in a line's first piece.
    char szPiece[50];
    while (fgets(szPiece, sizeof szPiece, file.get())) {
        if (strstr(szPiece, "ubi1_0 /var/runtime")) return 0;
    }
    return -1;
}

int32_t UPDATE_ConfigOnUbi() { return UPDATE_ConfigOnUbiIn(platform::kProcMounts); }

int32_t UPDATE_CountMtdDevicesIn(const char *pszMtdPath)
{
    UniqueFile file(fopen(pszMtdPath, "re"));
    if (!file) {
        UPDATE_LOG_ECHO("Failed to open %s", strerror(errno));
        return 0;
    }
    char szPiece[512];
    int32_t count = 0;
    bool bLineStart = true;
    while (fgets(szPiece, sizeof szPiece, file.get())) {
        // Only a piece that begins a line counts: the rest of an overlong
        // line is no device.
        if (bLineStart && strncmp(szPiece, "mtd", 3) == 0) ++count;
        size_t len = strlen(szPiece);
        bLineStart = len > 0 && szPiece[len - 1] == '\n';
    }
    return count;
}

int32_t UPDATE_CountMtdDevices() { return UPDATE_CountMtdDevicesIn(platform::kProcMtd); }

void UPDATE_KillJffs2Gc() { UPDATE_KillJffs2GcOf(UPDATE_CountMtdDevices()); }

void UPDATE_KillJffs2GcOf(int32_t lCount)
{
    // On a terminal a pair of lines per device ("kill cmd ...", "no process
    // found") reads like a row of errors: there they go to the log, and one
    // line counts the devices.
    const bool bQuiet = UPDATE_ConsoleIsTerminal();
    for (int32_t n = 0; n < lCount; ++n) {
        char szCmd[64];
        if (UPDATE_FormatCmd(szCmd, sizeof szCmd, "killall -9 jffs2_gcd_mtd%d", static_cast<int>(n)) < 0) continue;
        if (!bQuiet) {
            UPDATE_LOG_ECHO("kill cmd %s", szCmd);
            FUNC_System(szCmd);
            continue;
        }
        UPDATE_LOG("kill cmd %s", szCmd);
        char szShown[64];
        snprintf(szShown, sizeof szShown, "stopping the flash garbage collectors: %d of %d", static_cast<int>(n + 1),
                 static_cast<int>(lCount));
        UPDATE_ShowInPlace(szShown);
        FUNC_SystemLogged(szCmd);
    }
    if (bQuiet) UPDATE_ConsoleBreakLine();
}
