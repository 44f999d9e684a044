// The progress file, the download status file and the blend of the two, and
// the update record.
#include "runtime/status_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "platform.h"
#include "runtime/exec.h"
#include "runtime/fd.h"
#include "runtime/io.h"
#include "runtime/log_format.h"
#include "runtime/shell.h"
#include "runtime/log.h"
#include "runtime/update_status.h"
#include "update_error.h"
#include "update_progress.h"

static constexpr const char kLogUnit[] = "update";

DownloadStat stDownloadStat = {};

namespace {

constexpr const char kStatFormat[] = "Stat:%u,DownladRate:%u";
constexpr size_t kStatTextLen = 1000;

// The status file is rewritten whole on every report; synchronous, so a
// reader in another process never sees a write that is still in the cache.
UniqueFd OpenStatFile()
{
    return UniqueFd(open(platform::kDownloadStatFile, O_WRONLY | O_CREAT | O_TRUNC | O_SYNC | O_CLOEXEC, 0777));
}

bool WriteAll(int fd, const char *pszText, size_t len)
{
    return UPDATE_WriteAll(fd, pszText, len) == static_cast<ssize_t>(len);
}

}  // namespace

int UPDATE_InitDownloadStat(DownloadStat *pstStat)
{
    if (!pstStat) {
        UPDATE_LOG_ECHO("Invalid param.");
        return -1;
    }
    pstStat->TotalSize = 0;
    pstStat->NowSize = 0;
    pstStat->Stat = DL_STAT_INIT;
    pstStat->DownladRate = 0;
    memset(pstStat->DownloadUrl, 0, sizeof pstStat->DownloadUrl);
    memset(pstStat->SavePath, 0, sizeof pstStat->SavePath);

    char szText[kStatTextLen] = {};
    int len = snprintf(szText, sizeof szText, kStatFormat, pstStat->Stat, pstStat->DownladRate);
    if (len < 0 || static_cast<size_t>(len) >= sizeof szText) {
        UPDATE_LOG_ECHO("Invalid param, maxLen=%d, strLen=%d.", static_cast<int>(kStatTextLen), len);
        return -1;
    }

    UniqueFd fd = OpenStatFile();
    if (!fd) {
        UPDATE_LOG_ECHO("failed to open");
        return -1;
    }
    if (!WriteAll(fd.get(), szText, static_cast<size_t>(len))) {
        UPDATE_LOG_ECHO("failed to write");
        return -1;
    }
    return 0;
}

int UPDATE_WriteDownloadStat()
{
    char szText[kStatTextLen] = {};
    int len = snprintf(szText, sizeof szText, kStatFormat, stDownloadStat.Stat, stDownloadStat.DownladRate);
    if (len < 0) len = 0;

    UniqueFd fd = OpenStatFile();
    if (!fd) {
        UPDATE_LOG_ECHO("failed to open");
        return -1;
    }
    if (flock(fd.get(), LOCK_EX) == 0) {
        bool ok = WriteAll(fd.get(), szText, static_cast<size_t>(len));
        flock(fd.get(), LOCK_UN);
        if (!ok) {
            UPDATE_LOG_ECHO("failed to write");
            return -1;
        }
    }
    fd.reset();
    UPDATE_SetRate(UPDATE_RATE_DOWNLOADING);
    return 0;
}

void UPDATE_ReadDownloadStat(uint32_t *pulRate, uint32_t *pulStat)
{
    if (access(platform::kDownloadStatFile, F_OK) != 0) {
        *pulStat = DL_STAT_FAILED;
        *pulRate = 0;
        return;
    }
    UniqueFile file(fopen(platform::kDownloadStatFile, "re"));
    if (!file) {
        UPDATE_LOG_ECHO("failed to open");
        return;
    }
    unsigned stat = 0;
    unsigned rate = 0;
    // A value that cannot be scanned stays 0.
    int scanned = fscanf(file.get(), kStatFormat, &stat, &rate);
    (void)scanned;
    *pulStat = stat;
    *pulRate = rate;
}

void UPDATE_MergeDownloadRate(uint32_t *pulRate)
{
    uint32_t ulStat = DL_STAT_UNREADABLE;
    uint32_t ulDownRate = 0;
    UPDATE_ReadDownloadStat(&ulDownRate, &ulStat);
    if (ulStat == DL_STAT_OK || ulStat == DL_STAT_INIT) {
        // 64-bit sum: a garbled status file must not wrap the blend.
        *pulRate = static_cast<uint32_t>((static_cast<uint64_t>(*pulRate) + ulDownRate) / 2);
        return;
    }
    UPDATE_LOG_ECHO("Download failed err is[%u]", ulStat);
    char szCmd[128];
    if (UPDATE_FormatCmd(szCmd, sizeof szCmd, "rm -rf %s %s", platform::kTmpPackage, platform::kDownloadStatFile) >= 0)
        FUNC_System(szCmd);
    *pulRate = UPDATE_RATE_FAILED;
}

namespace {

void WriteRateFile(uint32_t ulRate)
{
    int fd = open(platform::kRateFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        UPDATE_LOG("failed to open %s fd %d ", platform::kRateFile, fd);
        return;
    }
    UniqueFd owner(fd);
    char szRate[16] = {};
    int len = snprintf(szRate, sizeof szRate, "%u", ulRate);
    if (len > 0 && !WriteAll(fd, szRate, static_cast<size_t>(len)))
        UPDATE_LOG("failed to write %s: %s", platform::kRateFile, strerror(errno));
}

}  // namespace

void UPDATE_SetRate(uint32_t ulRate)
{
    if (ulRate <= UPDATE_RATE_DONE && stDownloadStat.DownloadUrl[0] != '\0') UPDATE_MergeDownloadRate(&ulRate);
    WriteRateFile(ulRate);
    if (ulRate == UPDATE_RATE_FAILED)
        UPDATE_SetStatus(UPDATE_ErrorCode(UpdateError::Failed), 0, 0);
    else
        UPDATE_SetStatus(0, static_cast<int32_t>(ulRate), 0);
}

bool UPDATE_ReadRateFile(uint32_t *pulRate)
{
    UniqueFd fd(open(platform::kRateFile, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char szRate[16] = {};
    ssize_t n = UPDATE_ReadFull(fd.get(), szRate, sizeof szRate - 1);
    if (n <= 0) return false;
    uint32_t ulRate = 0;
    for (ssize_t i = 0; i < n; ++i) {
        if (szRate[i] < '0' || szRate[i] > '9' || ulRate > 100000) return false;
        ulRate = ulRate * 10 + static_cast<uint32_t>(szRate[i] - '0');
    }
    *pulRate = ulRate;
    return true;
}

void UPDATE_Fail(int32_t lCode)
{
    // The same end state as reporting 101 and then storing the code, but in
    // one step: the watch ends on the first code it sees, and a passing -1
    // would hide the real one from the caller's exit status.
    WriteRateFile(UPDATE_RATE_FAILED);
    UPDATE_StoreFailure(lCode);
}

namespace {
FILE *g_pfRecord = nullptr;  // closed again by the next call if a run left it open
}

void UPDATE_WriteUpdateRecord(const char *pszPrevious, const char *pszUpgraded)
{
    if (g_pfRecord) {
        fclose(g_pfRecord);
        g_pfRecord = nullptr;
    }
    g_pfRecord = fopen(platform::kUpdateRecord, "w+e");
    if (!g_pfRecord) {
        printf("Open recent update log file %s failed\n", platform::kUpdateRecord);
        fflush(stdout);
        return;
    }
    // The upgraded version is the package's text: one line each, whatever it holds.
    const std::string previous = UPDATE_ShownText(pszPrevious);
    const std::string upgraded = UPDATE_ShownText(pszUpgraded);
    fprintf(g_pfRecord, "Previous Verion: %s\n", previous.c_str());
    fprintf(g_pfRecord, "Upgraded Verion: %s\n", upgraded.c_str());
    fflush(g_pfRecord);
    char szCmd[128];
    if (UPDATE_FormatCmd(szCmd, sizeof szCmd, "date>>%s", platform::kUpdateRecord) >= 0) FUNC_System(szCmd);
    fclose(g_pfRecord);
    g_pfRecord = nullptr;
}
