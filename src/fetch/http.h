// HTTP and HTTPS download of the package with resume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/status_files.h"

constexpr long HTTP_LOW_SPEED_LIMIT = 1;   // bytes per second ...
constexpr long HTTP_LOW_SPEED_TIME = 30;   // ... over this many seconds ends an attempt
constexpr long HTTP_MAX_REDIRS = 3;
constexpr int32_t HTTP_MIN_PACKAGE_LEN = 10240;
// libcurl's result for an attempt ended by the low-speed limit.
constexpr int HTTP_RESULT_TIMED_OUT = 28;
// libcurl's results for a connection that broke off mid-body: the body ended
// short of its announced length, or reading from the connection failed.
constexpr int HTTP_RESULT_PARTIAL_FILE = 18;
constexpr int HTTP_RESULT_RECV_ERROR = 56;
// Results of an attempt that failed on the connection: refused or
// unreachable while the server restarts, broken during the TLS handshake,
// closed before any answer, broken while sending or receiving.
inline constexpr int HTTP_CONNECTION_FAILURES[] = {7, HTTP_RESULT_PARTIAL_FILE, 35, 52, 55, HTTP_RESULT_RECV_ERROR};
// After a broken connection the next attempt waits a moment, so a server
// that is restarting or shedding load is not hit again at once ...
constexpr unsigned HTTP_RETRY_PAUSE_MS = 1000;
// ... and attempts that bring no byte end the download after this many in a row.
constexpr uint32_t HTTP_MAX_EMPTY_ATTEMPTS = 5;
// A download whose first connections fail before any byte (a server that is
// restarting) is tried this many times in all, as the TFTP fetch is, with
// these pauses in front of the second and the third attempt.
constexpr uint32_t HTTP_UNSTARTED_ATTEMPTS = 3;
inline constexpr unsigned HTTP_UNSTARTED_PAUSE_MS[HTTP_UNSTARTED_ATTEMPTS - 1] = {1000, 2000};
// A server that answers resumes with the whole file but never sends all of it
// is asked at most this many times to start again.
constexpr uint32_t HTTP_MAX_RESTARTS = 3;
// libcurl's result for a range request the server answered without a range.
constexpr int HTTP_RESULT_RANGE_ERROR = 33;

int UPDATE_HttpLoad(const char *pszUrl);
int UPDATE_HttpDownload(DownloadStat *pstStat);
// libcurl's write and transfer-progress callbacks; sizes are libcurl's
// curl_off_t, a signed 64-bit count.
size_t UPDATE_WriteData(char *pData, size_t size, size_t nmemb, void *pvFile);
int UPDATE_Progress(void *pvUser, int64_t llDlTotal, int64_t llDlNow, int64_t llUlTotal, int64_t llUlNow);

// Whether a finished download is long enough to be a package: the resume
// offset of the last attempt plus the length announced for that attempt
// (negative when the server announced none).
bool UPDATE_IsPlausibleLength(int64_t llResumeOffset, int64_t llLastAnnounced);
// Whether a stalled or broken-off attempt is worth resuming (libcurl result,
// length announced for the attempt or -1, bytes received in it).
bool UPDATE_ShouldResume(int iCurlResult, int64_t llAnnounced, int64_t llReceived);
// Whether an attempt that brought nothing is tried again: only once the
// download has bytes stored (lStored) and the attempt failed on the
// connection, and while it is not the HTTP_MAX_EMPTY_ATTEMPTS-th empty
// attempt in a row (ulEmptyBefore: the empty ones right before it). A
// download that never got a byte is left to UPDATE_ShouldRetryUnstarted; a
// stall without a byte in the middle of a download ends it.
bool UPDATE_ShouldRetryEmpty(int iCurlResult, int32_t lStored, int64_t llReceived, uint32_t ulEmptyBefore);
// Whether the attempt ended on a broken or refused connection.
bool UPDATE_IsConnectionFailure(int iCurlResult);
// Whether a download that has not received a byte yet, in any attempt, is
// tried again after its ulAttempts-th attempt failed: only when that attempt
// failed on the connection or timed out, up to HTTP_UNSTARTED_ATTEMPTS in all.
bool UPDATE_ShouldRetryUnstarted(int iCurlResult, bool bStarted, uint32_t ulAttempts);

// A Content-Range answer header: "bytes FIRST-LAST/TOTAL" (llFirst and
// llLast -1 for "bytes */TOTAL"; llTotal -1 for an unknown total "*").
struct ContentRange {
    bool bPresent = false;
    int64_t llFirst = -1;
    int64_t llLast = -1;
    int64_t llTotal = -1;
};
// Parses a Content-Range header value; false when it is not one of those forms.
bool UPDATE_ParseContentRange(std::string_view value, ContentRange *pOut);

// What the download does with an attempt's answer.
enum class RangeAnswer {
    kStore,    // the bytes continue the file at the asked position
    kRestart,  // the whole file again: drop what is stored, store from byte 0
    kReject,   // bytes for some other position or file: the download fails
};
// The answer lStatus (with its Content-Range) to an attempt that asked for
// the bytes from llAsked on, when llTotal is the package size first
// announced (-1 when none was). A first attempt (llAsked 0) takes any answer.
// A resumed one continues only on 206 whose range starts at llAsked and
// whose total is llTotal; a 200 is the whole file again.
RangeAnswer UPDATE_JudgeRangeAnswer(int64_t llAsked, long lStatus, const ContentRange &range, int64_t llTotal);
