// HTTP and HTTPS download of the package into /tmp/Program.bin, resumed from
// the bytes received so far when a transfer stalls.
#include "fetch/http.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

// The download reads the classic double-valued progress and size values.
#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>

#include "platform.h"
#include "runtime/exec.h"
#include "runtime/fd.h"
#include "runtime/text.h"
#include "update_log.h"
#include "update_status.h"

static constexpr const char kLogUnit[] = "update";

namespace {

constexpr useconds_t kBlockPauseUs = 1000;
constexpr size_t kUrlBufLen = 256;

// libcurl reports sizes as doubles and an unknown length as -1. Out-of-range
// double to integer conversions are undefined, so they are done by hand: a
// negative or unknown value becomes 0.
uint32_t ToU32(double d)
{
    if (!(d > 0)) return 0;
    if (d >= 18446744073709551616.0) return UINT32_MAX;
    return static_cast<uint32_t>(static_cast<uint64_t>(d));
}

int64_t ToI64(double d)
{
    if (d != d) return -1;
    if (d <= -9.2e18) return INT64_MIN;
    if (d >= 9.2e18) return INT64_MAX;
    return static_cast<int64_t>(d);
}

void SetDownloadState(DownloadStat *pstStat, uint32_t ulStat)
{
    pthread_mutex_lock(&UpdateStatusLock);
    pstStat->Stat = ulStat;
    pthread_mutex_unlock(&UpdateStatusLock);
}

double InfoDouble(CURL *curl, CURLINFO info, double dDefault)
{
    double d = dDefault;
    if (curl_easy_getinfo(curl, info, &d) != CURLE_OK) return dDefault;
    return d;
}

}  // namespace

bool UPDATE_ShouldResume(int iCurlResult, double dAnnounced, double dReceived)
{
    return iCurlResult == CURLE_OPERATION_TIMEDOUT && ToU32(dReceived) != 0 && ToU32(dAnnounced) != ToU32(dReceived);
}

bool UPDATE_IsPlausibleLength(int32_t lResumeOffset, double dLastAnnounced)
{
    int64_t announced = ToI64(dLastAnnounced);
    // No announced length tells nothing about the package: refused, as
    // before any resume.
    if (announced < 0) return false;
    return static_cast<int64_t>(lResumeOffset) + announced >= HTTP_MIN_PACKAGE_LEN;
}

size_t UPDATE_WriteData(char *pData, size_t size, size_t nmemb, void *pvFile)
{
    FILE *pf = static_cast<FILE *>(pvFile);
    size_t written = fwrite(pData, size, nmemb, pf);
    fflush(pf);
    usleep(kBlockPauseUs);
    return written;
}

int UPDATE_Progress(void *, double dlTotal, double dlNow, double, double)
{
    pthread_mutex_lock(&UpdateStatusLock);
    stDownloadStat.Stat = DL_STAT_OK;
    stDownloadStat.TotalSize = dlTotal;
    stDownloadStat.NowSize = dlNow;
    stDownloadStat.DownladRate = dlTotal != 0 ? ToU32(dlNow * 100 / dlTotal) : 0;
    pthread_mutex_unlock(&UpdateStatusLock);
    UPDATE_WriteDownloadStat();
    return 0;
}

int UPDATE_HttpDownload(DownloadStat *pstStat)
{
    if (!pstStat) {
        UPDATE_LOG_ECHO("Invalid param.");
        return -1;
    }
    UniqueFile file(fopen(pstStat->SavePath, "w+b"));
    if (!file) {
        UPDATE_LOG_ECHO("Fail to open file");
        return -1;
    }
    // Unbuffered for the whole download: every block reaches the file as it
    // comes, so the resume offset is what the file holds.
    setvbuf(file.get(), nullptr, _IONBF, 0);

    CURL *curl = curl_easy_init();
    if (!curl) {
        file.reset();
        UPDATE_LOG_ECHO("NULL pointer");
        return -1;
    }

    char szUrl[kUrlBufLen] = {};
    UPDATE_CopyText(szUrl, UPDATE_FieldText(pstStat->DownloadUrl, sizeof pstStat->DownloadUrl));
    curl_easy_setopt(curl, CURLOPT_URL, szUrl);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, UPDATE_WriteData);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, HTTP_LOW_SPEED_LIMIT);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, HTTP_LOW_SPEED_TIME);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, file.get());
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_PROGRESSFUNCTION, UPDATE_Progress);
    curl_easy_setopt(curl, CURLOPT_PROGRESSDATA, pstStat);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, HTTP_MAX_REDIRS);

    int32_t lReceived = 0;     // bytes stored by all finished attempts: the next resume offset
    int32_t lLastOffset = 0;   // where the last attempt started
    CURLcode res;
    bool bResume;
    do {
        lLastOffset = lReceived;
        res = curl_easy_perform(curl);
        long lHttpCode = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &lHttpCode);
        if (res != CURLE_OK || lHttpCode != 200)
            UPDATE_LOG_ECHO("Http breakpoint transmission fails. err is %d/%d", static_cast<int>(res),
                            static_cast<int>(lHttpCode));

        double dAnnounced = InfoDouble(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD, -1);
        double dReceived = InfoDouble(curl, CURLINFO_SIZE_DOWNLOAD, 0);
        bResume = UPDATE_ShouldResume(res, dAnnounced, dReceived);
        int64_t llNext = static_cast<int64_t>(lReceived) + ToI64(dReceived);
        if (llNext < 0 || llNext > INT32_MAX) {
            // The offset cannot be given to libcurl on this platform: a resume
            // would write the rest at the wrong place.
            UPDATE_LOG_ECHO("resume offset out of range");
            bResume = false;
        } else {
            lReceived = static_cast<int32_t>(llNext);
            curl_easy_setopt(curl, CURLOPT_RESUME_FROM, static_cast<long>(lReceived));
        }
    } while (bResume);

    if (res != CURLE_OK) {
        curl_easy_cleanup(curl);
        SetDownloadState(pstStat, DL_STAT_FAILED);
        file.reset();
        UPDATE_WriteDownloadStat();
        char szCmd[128];
        snprintf(szCmd, sizeof szCmd, "rm -rf %s %s", platform::kTmpPackage, platform::kDownloadStatFile);
        FUNC_System(szCmd);
        UPDATE_LOG_ECHO("Fail to call curl_easy_perform, err:%d", static_cast<int>(res));
        return DL_STAT_FAILED;
    }

    // The whole package length, not only the remainder a resumed attempt
    // announced: a complete package whose last piece is small is no error
    // page.
    double dLastAnnounced = InfoDouble(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD, -1);
    if (UPDATE_IsPlausibleLength(lLastOffset, dLastAnnounced)) {
        SetDownloadState(pstStat, DL_STAT_OK);
    } else {
        SetDownloadState(pstStat, DL_STAT_TOO_SMALL);
        UPDATE_WriteDownloadStat();
        UPDATE_LOG_ECHO("File too small, maybe no file on website.");
    }
    curl_easy_cleanup(curl);
    file.reset();
    return static_cast<int>(pstStat->Stat);
}

int UPDATE_HttpLoad(const char *pszUrl)
{
    if (access(platform::kTmpPackage, F_OK) == 0) return 0;

    int iRet = UPDATE_InitDownloadStat(&stDownloadStat);
    if (iRet != 0) {
        UPDATE_LOG_ECHO("failed to init download stat");
        return iRet;
    }
    UPDATE_CopyText(stDownloadStat.DownloadUrl, pszUrl ? pszUrl : "");
    UPDATE_CopyText(stDownloadStat.SavePath, platform::kTmpPackage);
    return UPDATE_HttpDownload(&stDownloadStat);
}
