// The libcurl side of the HTTP download: an owner for an easy handle (every
// return cleans it up), and the download with its option setter handed in.
#pragma once

#include <memory>

#include <curl/curl.h>

#include "runtime/update_status.h"

struct CurlCleanup {
    void operator()(CURL *curl) const { if (curl) curl_easy_cleanup(curl); }
};
using UniqueCurl = std::unique_ptr<CURL, CurlCleanup>;

// How a download sets its options: libcurl's own, or in a test one that
// refuses an option.
using CurlSetoptFn = CURLcode (*)(CURL *, CURLoption, ...);

struct PackageIntake;

// UPDATE_HttpLoadInto and UPDATE_HttpDownload with their options set through
// pfnSetopt; the plain ones use curl_easy_setopt. The package goes into
// pstIntake's copy (nullptr: the stat's SavePath as it is).
int UPDATE_HttpLoadWith(const PackageIntake *pstIntake, const char *pszUrl, CurlSetoptFn pfnSetopt);
int UPDATE_HttpDownloadWith(const PackageIntake *pstIntake, DownloadStat *pstStat, CurlSetoptFn pfnSetopt);
