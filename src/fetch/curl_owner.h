// An owner for a libcurl easy handle: every return cleans it up.
#pragma once

#include <memory>

#include <curl/curl.h>

struct CurlCleanup {
    void operator()(CURL *curl) const { if (curl) curl_easy_cleanup(curl); }
};
using UniqueCurl = std::unique_ptr<CURL, CurlCleanup>;

// How the download sets its options: libcurl's own, or in a test one that
// refuses an option.
extern CURLcode (*UPDATE_CurlSetopt)(CURL *, CURLoption, ...);
