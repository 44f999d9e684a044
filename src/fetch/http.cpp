// HTTP and HTTPS download of the package into /tmp/Program.bin, resumed from
// the bytes received so far when a transfer stalls or its connection breaks.
#include "fetch/http.h"
#include "fetch/fetch.h"
#include "package/signature.h"
#include "package/stream_digest.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <unistd.h>

#include <curl/curl.h>

#include "fetch/curl_owner.h"
#include "platform.h"
#include "runtime/console.h"
#include "runtime/exec.h"
#include "runtime/fd.h"
#include "runtime/scoped_lock.h"
#include "runtime/secrets.h"
#include "runtime/shell.h"
#include "runtime/signals.h"
#include "runtime/text.h"
#include "runtime/log.h"
#include "runtime/update_status.h"
#include "update_error.h"

static constexpr const char kLogUnit[] = "update";

// A failed download's result is the state its status file shows.
static_assert(UPDATE_ErrorCode(UpdateError::DownloadShort) == DL_STAT_TOO_SMALL, "the result of a short download");
static_assert(UPDATE_ErrorCode(UpdateError::DownloadFailed) == DL_STAT_FAILED, "the result of a failed download");
static_assert(std::is_same_v<curl_off_t, int64_t>, "the callbacks are declared with curl_off_t as int64_t");
static_assert(CURLE_OPERATION_TIMEDOUT == HTTP_RESULT_TIMED_OUT, "libcurl's time-out result");
static_assert(HTTP_CONNECTION_FAILURES[0] == CURLE_COULDNT_CONNECT, "libcurl's result for a refused connection");
static_assert(HTTP_CONNECTION_FAILURES[1] == CURLE_PARTIAL_FILE, "libcurl's result for a body cut short");
static_assert(HTTP_CONNECTION_FAILURES[2] == CURLE_SSL_CONNECT_ERROR, "libcurl's result for a failed TLS handshake");
static_assert(HTTP_CONNECTION_FAILURES[3] == CURLE_GOT_NOTHING, "libcurl's result for a connection closed unanswered");
static_assert(HTTP_CONNECTION_FAILURES[4] == CURLE_SEND_ERROR, "libcurl's result for a failed send");
static_assert(HTTP_CONNECTION_FAILURES[5] == CURLE_RECV_ERROR, "libcurl's result for a failed receive");

namespace {

constexpr useconds_t kBlockPauseUs = 1000;
constexpr size_t kUrlBufLen = 256;

void SetDownloadState(DownloadStat *pstStat, uint32_t ulStat)
{
    ScopedLock lock(UpdateStatusLock);
    pstStat->Stat = ulStat;
}

// A size libcurl reports, or llDefault when it has none.
curl_off_t InfoSize(CURL *curl, CURLINFO info, curl_off_t llDefault)
{
    curl_off_t ll = llDefault;
    if (curl_easy_getinfo(curl, info, &ll) != CURLE_OK) return llDefault;
    return ll;
}

// The share of a transfer done, in percent, 0 while the total is unknown.
uint32_t Percent(int64_t llNow, int64_t llTotal)
{
    if (llTotal <= 0 || llNow <= 0) return 0;
    uint64_t now = static_cast<uint64_t>(llNow);
    uint64_t total = static_cast<uint64_t>(llTotal);
    uint64_t pct = now <= UINT64_MAX / 100 ? now * 100 / total : now / total * 100;
    return pct > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(pct);
}

// The operator's line of the running download (none without a terminal).
TransferMeter *g_pstMeter = nullptr;

// The download's address for a message: its secrets masked.
std::string ShownUrl(const DownloadStat *pstStat)
{
    return UPDATE_MaskUrl(UPDATE_FieldText(pstStat->DownloadUrl, sizeof pstStat->DownloadUrl));
}

}  // namespace

size_t UPDATE_WriteData(char *pData, size_t size, size_t nmemb, void *pvFile)
{
    FILE *pf = static_cast<FILE *>(pvFile);
    // The run's copy counts its checks as the bytes arrive, at the place
    // they take in the file (a download started again counts again).
    const PackageIntake *pstIntake = UPDATE_GetPackageIntake();
    const off_t llAt = pstIntake && pstIntake->pstDigest ? ftello(pf) : -1;
    size_t written = fwrite(pData, size, nmemb, pf);
    if (llAt >= 0)
        pstIntake->pstDigest->Feed(static_cast<uint64_t>(llAt), reinterpret_cast<const unsigned char *>(pData),
                                   written * size);
    fflush(pf);
    usleep(kBlockPauseUs);
    return written;
}

int UPDATE_Progress(void *, int64_t llDlTotal, int64_t llDlNow, int64_t, int64_t)
{
    {
        ScopedLock lock(UpdateStatusLock);
        stDownloadStat.Stat = DL_STAT_OK;
        stDownloadStat.TotalSize = static_cast<double>(llDlTotal);
        stDownloadStat.NowSize = static_cast<double>(llDlNow);
        stDownloadStat.DownladRate = Percent(llDlNow, llDlTotal);
    }
    UPDATE_WriteDownloadStat();
    if (g_pstMeter) g_pstMeter->Show(llDlNow, llDlTotal);
    // An attempt that began at the first byte announces the package's
    // length: a signed package's trailer is its last bytes.
    const PackageIntake *pstIntake = UPDATE_GetPackageIntake();
    if (pstIntake && pstIntake->pstDigest && llDlTotal > static_cast<int64_t>(SIG_TRAILER_LEN) &&
        pstIntake->pstDigest->Counted() == static_cast<uint64_t>(llDlNow))
        pstIntake->pstDigest->ExpectSignedLength(static_cast<uint64_t>(llDlTotal) - SIG_TRAILER_LEN);
    return 0;
}

int UPDATE_HttpDownload(DownloadStat *pstStat)
{
    if (!pstStat) {
        UPDATE_LOG_ECHO("Invalid param.");
        return -1;
    }
    // Until the transfer ends, the target holds a part of the package at most.
    const PackageIntake *pstIntake = UPDATE_GetPackageIntake();
    IncomingFile incoming(pstIntake ? pstIntake->pszName : pstStat->SavePath);
    UniqueFile file(fopen(pstStat->SavePath, "w+be"));
    if (!file) {
        UPDATE_LOG_ECHO("Fail to open file");
        return -1;
    }
    // Unbuffered for the whole download: every block reaches the file as it
    // comes, so the resume offset is what the file holds.
    setvbuf(file.get(), nullptr, _IONBF, 0);

    UniqueCurl owner(curl_easy_init());
    if (!owner) {
        file.reset();
        UPDATE_LOG_ECHO("NULL pointer");
        return -1;
    }
    CURL *curl = owner.get();
    TransferMeter meter("download");
    g_pstMeter = &meter;
    struct MeterRelease {
        ~MeterRelease() { g_pstMeter = nullptr; }
    } meterRelease;
    char szCurlError[CURL_ERROR_SIZE] = {};

    char szUrl[kUrlBufLen] = {};
    UPDATE_CopyText(szUrl, UPDATE_FieldText(pstStat->DownloadUrl, sizeof pstStat->DownloadUrl));
    curl_easy_setopt(curl, CURLOPT_URL, szUrl);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, UPDATE_WriteData);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, HTTP_LOW_SPEED_LIMIT);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, HTTP_LOW_SPEED_TIME);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, file.get());
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, UPDATE_Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, pstStat);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, HTTP_MAX_REDIRS);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, szCurlError);
    // The package comes over HTTP or HTTPS only, also behind a redirect: a
    // file:// address would copy any local file (or /dev/zero) into /tmp.
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif

    int32_t lReceived = 0;     // bytes stored by all finished attempts: the next resume offset
    int32_t lLastOffset = 0;   // where the last attempt started
    uint32_t ulEmptyAttempts = 0;  // failed attempts in a row that brought nothing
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

        curl_off_t llAnnounced = InfoSize(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, -1);
        curl_off_t llReceived = InfoSize(curl, CURLINFO_SIZE_DOWNLOAD_T, 0);
        bResume = UPDATE_ShouldResume(res, llAnnounced, llReceived);
        if (bResume) {
            ulEmptyAttempts = 0;
        } else if (UPDATE_ShouldRetryEmpty(res, lReceived, llReceived, ulEmptyAttempts)) {
            bResume = true;
            ++ulEmptyAttempts;
        }
        int64_t llNext = static_cast<int64_t>(lReceived) + llReceived;
        if (llNext < 0 || llNext > INT32_MAX) {
            // The received-bytes count is 32-bit: past it, a resume would
            // write the rest at the wrong place.
            UPDATE_LOG_ECHO("resume offset out of range");
            bResume = false;
        } else {
            lReceived = static_cast<int32_t>(llNext);
            curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(lReceived));
        }
        if (bResume && UPDATE_IsConnectionFailure(res)) usleep(HTTP_RETRY_PAUSE_MS * 1000);
    } while (bResume);

    meter.End();
    if (res != CURLE_OK) {
        const std::string reason = szCurlError[0] ? szCurlError : curl_easy_strerror(res);
        owner.reset();
        SetDownloadState(pstStat, DL_STAT_FAILED);
        file.reset();
        UPDATE_WriteDownloadStat();
        char szCmd[128];
        if (UPDATE_FormatCmd(szCmd, sizeof szCmd, "rm -rf %s %s", platform::kTmpPackage,
                             platform::kDownloadStatFile) >= 0)
            FUNC_System(szCmd);
        UPDATE_LOG_ECHO("Fail to call curl_easy_perform, err:%d", static_cast<int>(res));
        UPDATE_LOG_ECHO("download of %s failed: %s", ShownUrl(pstStat).c_str(), reason.c_str());
        return UPDATE_ErrorCode(UpdateError::DownloadFailed);
    }

    // The whole package length, not only the remainder a resumed attempt
    // announced: a complete package whose last piece is small is no error
    // page.
    curl_off_t llLastAnnounced = InfoSize(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, -1);
    if (UPDATE_IsPlausibleLength(lLastOffset, llLastAnnounced)) {
        SetDownloadState(pstStat, DL_STAT_OK);
    } else {
        SetDownloadState(pstStat, DL_STAT_TOO_SMALL);
        UPDATE_WriteDownloadStat();
        UPDATE_LOG_ECHO("File too small, maybe no file on website.");
        long lHttpCode = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &lHttpCode);
        const std::string length = llLastAnnounced < 0 ? std::string("no length")
                                                       : "a length of " + std::to_string(llLastAnnounced) + " bytes";
        UPDATE_LOG_ECHO("download of %s: the server answered HTTP %ld with %s", ShownUrl(pstStat).c_str(),
                        lHttpCode, length.c_str());
    }
    owner.reset();
    file.reset();
    return pstStat->Stat == DL_STAT_OK ? 0 : UPDATE_ErrorCode(UpdateError::DownloadShort);
}

int UPDATE_HttpLoad(const char *pszUrl)
{
    // A run fetches into its own copy: a file an earlier run left is never
    // taken for this run's package.
    if (!UPDATE_GetPackageIntake() && access(platform::kTmpPackage, F_OK) == 0) return 0;

    int iRet = UPDATE_InitDownloadStat(&stDownloadStat);
    if (iRet != 0) {
        UPDATE_LOG_ECHO("failed to init download stat");
        return iRet;
    }
    UPDATE_CopyText(stDownloadStat.DownloadUrl, pszUrl ? pszUrl : "");
    UPDATE_CopyText(stDownloadStat.SavePath, UPDATE_PackageTarget());
    return UPDATE_HttpDownload(&stDownloadStat);
}
