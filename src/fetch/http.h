// HTTP and HTTPS download of the package with resume.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/status_files.h"

constexpr long HTTP_LOW_SPEED_LIMIT = 1;   // bytes per second ...
constexpr long HTTP_LOW_SPEED_TIME = 30;   // ... over this many seconds ends an attempt
constexpr long HTTP_MAX_REDIRS = 3;
constexpr int32_t HTTP_MIN_PACKAGE_LEN = 10240;
// libcurl's result for an attempt ended by the low-speed limit.
constexpr int HTTP_RESULT_TIMED_OUT = 28;

int UPDATE_HttpLoad(const char *pszUrl);
int UPDATE_HttpDownload(DownloadStat *pstStat);
// libcurl's write and transfer-progress callbacks; sizes are libcurl's
// curl_off_t, a signed 64-bit count.
size_t UPDATE_WriteData(char *pData, size_t size, size_t nmemb, void *pvFile);
int UPDATE_Progress(void *pvUser, int64_t llDlTotal, int64_t llDlNow, int64_t llUlTotal, int64_t llUlNow);

// Whether a finished download is long enough to be a package: the resume
// offset of the last attempt plus the length announced for that attempt
// (negative when the server announced none).
bool UPDATE_IsPlausibleLength(int32_t lResumeOffset, int64_t llLastAnnounced);
// Whether a stalled attempt is worth resuming (libcurl result, length
// announced for the attempt or -1, bytes received in it).
bool UPDATE_ShouldResume(int iCurlResult, int64_t llAnnounced, int64_t llReceived);
