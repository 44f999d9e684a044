// The few libcurl entry points the HTTP transfer uses, loaded on first use.
//
// Linked at start, libcurl brings its whole chain of TLS, compression, name
// and directory libraries into every start of the tool (some 37 libraries),
// which on the recorder costs several times a start of /bin/true: the
// applets and every TFTP, FTP and local run paid for a transfer they never
// make. These definitions stand in for libcurl's own: the first call loads
// the system's libcurl and every call goes on to its function. When it
// cannot be loaded, curl_easy_init returns nullptr after saying why, which
// the transfer reports like any failed start of libcurl.
#define CURL_DISABLE_TYPECHECK  // these are the functions themselves, not checked calls
#include <curl/curl.h>

#include <cstdarg>
#include <dlfcn.h>
#include <mutex>

#include "platform.h"
#include "runtime/log.h"

static constexpr const char kLogUnit[] = "update";

namespace {

struct CurlEntries {
    CURL *(*easy_init)();
    CURLcode (*easy_setopt)(CURL *, CURLoption, ...);
    CURLcode (*easy_perform)(CURL *);
    CURLcode (*easy_getinfo)(CURL *, CURLINFO, ...);
    void (*easy_cleanup)(CURL *);
    const char *(*easy_strerror)(CURLcode);
    curl_version_info_data *(*version_info)(CURLversion);
};

template <typename Fn>
bool Find(void *lib, const char *pszName, Fn *pFn)
{
    *pFn = reinterpret_cast<Fn>(dlsym(lib, pszName));
    return *pFn != nullptr;
}

bool Load(CurlEntries *p)
{
    void *lib = dlopen(platform::kLibCurl, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        UPDATE_LOG_NOTE("cannot load %s: %s", platform::kLibCurl, dlerror());
        return false;
    }
    if (!Find(lib, "curl_easy_init", &p->easy_init) || !Find(lib, "curl_easy_setopt", &p->easy_setopt) ||
        !Find(lib, "curl_easy_perform", &p->easy_perform) || !Find(lib, "curl_easy_getinfo", &p->easy_getinfo) ||
        !Find(lib, "curl_easy_cleanup", &p->easy_cleanup) || !Find(lib, "curl_easy_strerror", &p->easy_strerror) ||
        !Find(lib, "curl_version_info", &p->version_info)) {
        UPDATE_LOG_NOTE("cannot load %s: %s", platform::kLibCurl, dlerror());
        return false;
    }
    // An older library would ignore options it does not know, such as the
    // limit to HTTP and HTTPS, and the transfer would run without them.
    const curl_version_info_data *pInfo = p->version_info(CURLVERSION_NOW);
    if (!pInfo || pInfo->version_num < LIBCURL_VERSION_NUM) {
        UPDATE_LOG_NOTE("cannot use %s %s: the tool was built for %s or later", platform::kLibCurl,
                        pInfo && pInfo->version ? pInfo->version : "?", LIBCURL_VERSION);
        return false;
    }
    return true;  // the library stays loaded for the process's lifetime
}

// The entries, or nullptr when libcurl cannot be used.
const CurlEntries *Entries()
{
    static CurlEntries entries;
    static bool bLoaded = false;
    static std::once_flag once;
    std::call_once(once, [] { bLoaded = Load(&entries); });
    return bLoaded ? &entries : nullptr;
}

// What an option's value is, by libcurl's numbering of option kinds.
enum class OptionArg { kLong, kPointer, kFunction, kOffset };

OptionArg ArgOf(CURLoption option)
{
    if (option < CURLOPTTYPE_OBJECTPOINT) return OptionArg::kLong;
    if (option < CURLOPTTYPE_FUNCTIONPOINT) return OptionArg::kPointer;
    if (option < CURLOPTTYPE_OFF_T) return OptionArg::kFunction;
    if (option < CURLOPTTYPE_BLOB) return OptionArg::kOffset;
    return OptionArg::kPointer;
}

}  // namespace

extern "C" {

CURL *curl_easy_init()
{
    const CurlEntries *p = Entries();
    return p ? p->easy_init() : nullptr;
}

CURLcode curl_easy_setopt(CURL *curl, CURLoption option, ...)
{
    const CurlEntries *p = Entries();
    if (!p) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, option);
    CURLcode res = CURLE_BAD_FUNCTION_ARGUMENT;
    switch (ArgOf(option)) {
    case OptionArg::kLong: res = p->easy_setopt(curl, option, va_arg(ap, long)); break;
    case OptionArg::kPointer: res = p->easy_setopt(curl, option, va_arg(ap, void *)); break;
    case OptionArg::kFunction: res = p->easy_setopt(curl, option, va_arg(ap, void (*)())); break;
    case OptionArg::kOffset: res = p->easy_setopt(curl, option, va_arg(ap, curl_off_t)); break;
    }
    va_end(ap);
    return res;
}

CURLcode curl_easy_perform(CURL *curl)
{
    const CurlEntries *p = Entries();
    return p ? p->easy_perform(curl) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_getinfo(CURL *curl, CURLINFO info, ...)
{
    const CurlEntries *p = Entries();
    if (!p) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, info);
    void *pvResult = va_arg(ap, void *);  // every query writes through one pointer
    va_end(ap);
    return p->easy_getinfo(curl, info, pvResult);
}

void curl_easy_cleanup(CURL *curl)
{
    if (const CurlEntries *p = Entries()) p->easy_cleanup(curl);
}

const char *curl_easy_strerror(CURLcode code)
{
    const CurlEntries *p = Entries();
    return p ? p->easy_strerror(code) : "libcurl could not be loaded";
}

}  // extern "C"
