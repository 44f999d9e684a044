// HTTP and HTTPS download of the package into /tmp/Program.bin, resumed from
// the bytes received so far when a transfer stalls or its connection breaks.
#include "fetch/http.h"
#include "fetch/fetch.h"
#include "package/signature.h"
#include "package/stream_digest.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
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

namespace {

// One download across its attempts: what the file holds and what the
// running attempt's answer says about the bytes it brings.
struct Transfer {
    FILE *pFile = nullptr;
    CURL *curl = nullptr;
    int64_t llAsked = 0;     // where the running attempt asked to start
    int64_t llStored = 0;    // bytes the file holds
    int64_t llTotal = -1;    // the package size the first answer announced
    bool bStarted = false;   // a byte of the package came in some attempt
    bool bJudged = false;    // the running attempt's answer is judged
    uint32_t ulRestarts = 0; // answers that started the file again
    long lStatus = 0;        // status of the running attempt's last answer
    ContentRange range;      // and its Content-Range
    std::string rejected;    // why an answer was refused
};

void BeginAttempt(Transfer *pt)
{
    pt->llAsked = pt->llStored;
    pt->bJudged = false;
    pt->lStatus = 0;
    pt->range = {};
}

// The whole file's size as an accepted first answer announces it.
int64_t AnnouncedTotal(const Transfer &t)
{
    if (t.lStatus == 206 && t.range.bPresent) return t.range.llTotal;
    return InfoSize(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, -1);
}

std::string RangeText(const ContentRange &range)
{
    if (!range.bPresent) return "no Content-Range";
    std::string text = "Content-Range bytes ";
    text += range.llFirst < 0 ? std::string("*") : std::to_string(range.llFirst) + "-" + std::to_string(range.llLast);
    text += "/" + (range.llTotal < 0 ? std::string("*") : std::to_string(range.llTotal));
    return text;
}

// Drops what the file holds: the next byte stored is the file's first.
bool Truncate(Transfer *pt)
{
    fflush(pt->pFile);
    if (ftruncate(fileno(pt->pFile), 0) != 0 || fseeko(pt->pFile, 0, SEEK_SET) != 0) return false;
    pt->llStored = 0;
    return true;
}

// Judges the running attempt's answer once, before any of its bytes is
// stored; false when the download must stop.
bool Judge(Transfer *pt)
{
    pt->bJudged = true;
    switch (UPDATE_JudgeRangeAnswer(pt->llAsked, pt->lStatus, pt->range, pt->llTotal)) {
    case RangeAnswer::kStore:
        if (pt->llAsked == 0) pt->llTotal = AnnouncedTotal(*pt);
        return true;
    case RangeAnswer::kRestart:
        if (++pt->ulRestarts > HTTP_MAX_RESTARTS) {
            pt->rejected = "the server answered " + std::to_string(pt->ulRestarts) +
                           " resumes with the whole file and never sent all of it";
            return false;
        }
        UPDATE_LOG_NOTE("the server answered the resume from byte %lld with the whole file: starting again from "
                        "byte 0", static_cast<long long>(pt->llAsked));
        if (!Truncate(pt)) {
            pt->rejected = std::string("cannot empty the partial package: ") + strerror(errno);
            return false;
        }
        pt->llAsked = 0;
        pt->llTotal = AnnouncedTotal(*pt);
        return true;
    case RangeAnswer::kReject:
        break;
    }
    pt->rejected = "the answer to the resume from byte " + std::to_string(pt->llAsked) + " of " +
                   (pt->llTotal < 0 ? std::string("an unknown size") : std::to_string(pt->llTotal) + " bytes") +
                   " was HTTP " + std::to_string(pt->lStatus) + " with " + RangeText(pt->range);
    return false;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (tolower(static_cast<unsigned char>(text[i])) != tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// libcurl's header callback: every answer of an attempt (redirects too)
// begins with its status line; the last answer's is the one whose body comes.
size_t TakeHeader(char *pData, size_t size, size_t nmemb, void *pv)
{
    Transfer *pt = static_cast<Transfer *>(pv);
    const std::string_view line(pData, size * nmemb);
    constexpr std::string_view kRange = "Content-Range:";
    if (StartsWithNoCase(line, "HTTP/")) {
        const size_t blank = line.find(' ');
        pt->lStatus = blank == std::string_view::npos ? 0 : strtol(std::string(line.substr(blank + 1, 3)).c_str(), nullptr, 10);
        pt->range = {};
    } else if (StartsWithNoCase(line, kRange)) {
        if (!UPDATE_ParseContentRange(line.substr(kRange.size()), &pt->range)) pt->range = {true, -1, -1, -1};
    }
    return size * nmemb;
}

// libcurl's write callback: the attempt's answer is judged before its
// first byte is stored.
size_t StoreBody(char *pData, size_t size, size_t nmemb, void *pv)
{
    Transfer *pt = static_cast<Transfer *>(pv);
    if (!pt->bJudged && !Judge(pt)) return 0;  // libcurl ends the attempt with a write error
    const size_t written = UPDATE_WriteData(pData, size, nmemb, pt->pFile);
    pt->llStored += static_cast<int64_t>(written * size);
    if (written > 0) pt->bStarted = true;
    return written;
}

// Sets libcurl options, keeping the first that could not be set.
struct OptionSetter {
    CURL *curl;
    CURLcode res = CURLE_OK;
    const char *pszFailed = nullptr;

    template <typename T>
    void operator()(CURLoption option, const char *pszName, T value)
    {
        if (res != CURLE_OK) return;
        res = UPDATE_CurlSetopt(curl, option, value);
        if (res != CURLE_OK) pszFailed = pszName;
    }
};

#define HTTP_OPTION(set, option, value) set(option, #option, value)

bool SetOptions(CURL *curl, const char *pszUrl, Transfer *pt, char *pszCurlError, std::string *pReason)
{
    OptionSetter set{curl};
    HTTP_OPTION(set, CURLOPT_URL, pszUrl);
    HTTP_OPTION(set, CURLOPT_WRITEFUNCTION, StoreBody);
    HTTP_OPTION(set, CURLOPT_NOSIGNAL, 1L);
    HTTP_OPTION(set, CURLOPT_LOW_SPEED_LIMIT, HTTP_LOW_SPEED_LIMIT);
    HTTP_OPTION(set, CURLOPT_LOW_SPEED_TIME, HTTP_LOW_SPEED_TIME);
    HTTP_OPTION(set, CURLOPT_WRITEDATA, static_cast<void *>(pt));
    HTTP_OPTION(set, CURLOPT_HEADERFUNCTION, TakeHeader);
    HTTP_OPTION(set, CURLOPT_HEADERDATA, static_cast<void *>(pt));
    HTTP_OPTION(set, CURLOPT_NOPROGRESS, 0L);
    HTTP_OPTION(set, CURLOPT_XFERINFOFUNCTION, UPDATE_Progress);
    HTTP_OPTION(set, CURLOPT_XFERINFODATA, static_cast<void *>(nullptr));
    HTTP_OPTION(set, CURLOPT_FOLLOWLOCATION, 1L);
    HTTP_OPTION(set, CURLOPT_MAXREDIRS, HTTP_MAX_REDIRS);
    HTTP_OPTION(set, CURLOPT_ERRORBUFFER, pszCurlError);
    // The library's defaults verify the certificate and the host name; they
    // are asked for all the same, so a library built otherwise cannot turn
    // them off unnoticed.
    HTTP_OPTION(set, CURLOPT_SSL_VERIFYPEER, 1L);
    HTTP_OPTION(set, CURLOPT_SSL_VERIFYHOST, 2L);
    // The package comes over HTTP or HTTPS only, also behind a redirect: a
    // file:// address would copy any local file (or /dev/zero) into /tmp.
#if LIBCURL_VERSION_NUM >= 0x075500
    HTTP_OPTION(set, CURLOPT_PROTOCOLS_STR, "http,https");
    HTTP_OPTION(set, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    HTTP_OPTION(set, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    HTTP_OPTION(set, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    if (set.res == CURLE_OK) return true;
    *pReason = std::string("cannot set libcurl option ") + set.pszFailed + ": " + curl_easy_strerror(set.res);
    return false;
}

#undef HTTP_OPTION

// The failure of a download whose file must go: the package part and the
// status file are removed, the status reports the failure. iCurlResult is
// libcurl's result when a transfer failed, kNotPerformed when the download
// itself ended it.
constexpr int kNotPerformed = -1;

int FailDownload(DownloadStat *pstStat, UniqueFile *pFile, int iCurlResult, const std::string &reason)
{
    SetDownloadState(pstStat, DL_STAT_FAILED);
    pFile->reset();
    UPDATE_WriteDownloadStat();
    char szCmd[128];
    if (UPDATE_FormatCmd(szCmd, sizeof szCmd, "rm -rf %s %s", platform::kTmpPackage, platform::kDownloadStatFile) >= 0)
        FUNC_System(szCmd);
    if (iCurlResult != kNotPerformed) UPDATE_LOG_ECHO("Fail to call curl_easy_perform, err:%d", iCurlResult);
    UPDATE_LOG_NOTE("download of %s failed: %s", ShownUrl(pstStat).c_str(), reason.c_str());
    return UPDATE_ErrorCode(UpdateError::DownloadFailed);
}

}  // namespace

CURLcode (*UPDATE_CurlSetopt)(CURL *, CURLoption, ...) = curl_easy_setopt;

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
    Transfer transfer;
    transfer.pFile = file.get();
    transfer.curl = curl;
    std::string optionFailure;
    if (!SetOptions(curl, szUrl, &transfer, szCurlError, &optionFailure)) {
        owner.reset();
        return FailDownload(pstStat, &file, kNotPerformed, optionFailure);
    }

    uint32_t ulEmptyAttempts = 0;  // failed attempts in a row that brought nothing
    uint32_t ulAttempts = 0;
    CURLcode res;
    bool bResume;
    do {
        BeginAttempt(&transfer);
        ++ulAttempts;
        szCurlError[0] = '\0';
        res = curl_easy_perform(curl);
        long lHttpCode = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &lHttpCode);
        if (res != CURLE_OK || lHttpCode != 200)
            UPDATE_LOG_ECHO("Http breakpoint transmission fails. err is %d/%d", static_cast<int>(res),
                            static_cast<int>(lHttpCode));
        if (!transfer.rejected.empty()) break;  // an answer for other bytes: nothing more is asked

        curl_off_t llAnnounced = InfoSize(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, -1);
        curl_off_t llReceived = InfoSize(curl, CURLINFO_SIZE_DOWNLOAD_T, 0);
        bool bRestart = false;
        if (!transfer.bJudged && transfer.lStatus != 0 && transfer.llAsked > 0) {
            // An answer without a body byte (libcurl refuses a 200 to a range
            // request itself) is judged as well.
            const int64_t llBefore = transfer.llStored;
            if (!Judge(&transfer)) break;
            bRestart = transfer.llStored != llBefore;  // the whole file again, from its first byte
        }
        const int32_t lStored = static_cast<int32_t>(std::min<int64_t>(transfer.llStored, INT32_MAX));
        if (bRestart) {
            res = CURLE_OK;
            bResume = true;
        } else if (UPDATE_ShouldResume(res, llAnnounced, llReceived)) {
            bResume = true;
            ulEmptyAttempts = 0;
        } else if (UPDATE_ShouldRetryEmpty(res, lStored, llReceived, ulEmptyAttempts)) {
            bResume = true;
            ++ulEmptyAttempts;
        } else {
            bResume = UPDATE_ShouldRetryUnstarted(res, transfer.bStarted, ulAttempts);
        }
        if (transfer.llStored > INT32_MAX) {
            // The resume offset is 32-bit: past it, a resume would write the
            // rest at the wrong place.
            UPDATE_LOG_NOTE("resume offset out of range");
            bResume = false;
        } else if (const CURLcode set = UPDATE_CurlSetopt(curl, CURLOPT_RESUME_FROM_LARGE,
                                                         static_cast<curl_off_t>(transfer.llStored));
                   set != CURLE_OK && bResume) {
            transfer.rejected = std::string("cannot set libcurl option CURLOPT_RESUME_FROM_LARGE: ") +
                                curl_easy_strerror(set);
            break;
        }
        // The operator sees the download go on, and why it had to.
        if (bResume) {
            const char *pszWhy = bRestart          ? "the server sent the whole file"
                                 : szCurlError[0] ? szCurlError
                                                  : curl_easy_strerror(res);
            UPDATE_LOG_NOTE("http attempt %u: %s from byte %lld (attempt %u: %s)", ulAttempts + 1,
                            ShownUrl(pstStat).c_str(), static_cast<long long>(transfer.llStored), ulAttempts, pszWhy);
        }
        if (bResume && !transfer.bStarted && ulAttempts <= std::size(HTTP_UNSTARTED_PAUSE_MS))
            usleep(HTTP_UNSTARTED_PAUSE_MS[ulAttempts - 1] * 1000);
        else if (bResume && UPDATE_IsConnectionFailure(res))
            usleep(HTTP_RETRY_PAUSE_MS * 1000);
    } while (bResume);

    meter.End();
    if (!transfer.rejected.empty() && res == CURLE_OK) res = CURLE_RANGE_ERROR;
    if (res != CURLE_OK) {
        std::string reason = transfer.rejected;
        if (reason.empty()) reason = szCurlError[0] ? szCurlError : curl_easy_strerror(res);
        owner.reset();
        return FailDownload(pstStat, &file, res, reason);
    }

    // The whole package length, not only the remainder a resumed attempt
    // announced: a complete package whose last piece is small is no error
    // page.
    curl_off_t llLastAnnounced = InfoSize(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, -1);
    if (UPDATE_IsPlausibleLength(transfer.llAsked, llLastAnnounced)) {
        SetDownloadState(pstStat, DL_STAT_OK);
    } else {
        SetDownloadState(pstStat, DL_STAT_TOO_SMALL);
        UPDATE_WriteDownloadStat();
        UPDATE_LOG_ECHO("File too small, maybe no file on website.");
        long lHttpCode = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &lHttpCode);
        const std::string length = llLastAnnounced < 0 ? std::string("no length")
                                                       : "a length of " + std::to_string(llLastAnnounced) + " bytes";
        UPDATE_LOG_NOTE("download of %s: the server answered HTTP %ld with %s", ShownUrl(pstStat).c_str(),
                        lHttpCode, length.c_str());
        owner.reset();
        file.reset();
        return UPDATE_ErrorCode(UpdateError::DownloadShort);
    }
    if (transfer.llStored != transfer.llTotal) {
        // Checked before anything reads the package: a file of another size
        // is not the package the server announced.
        owner.reset();
        return FailDownload(pstStat, &file, kNotPerformed,
                            "stored " + std::to_string(transfer.llStored) + " bytes of the " +
                                std::to_string(transfer.llTotal) + " the server announced");
    }
    owner.reset();
    file.reset();
    return 0;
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
