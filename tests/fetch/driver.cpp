// Calls the acquisition operations against the recorder's fixed paths, for
// the fetch suite; run only inside the device sandbox.
//
//   fetch_driver remote TRANS REMOTE USER PASSWORD NAME URL
//   fetch_driver head   TRANS REMOTE USER PASSWORD NAME URL
//   fetch_driver http   URL
//   fetch_driver http-refused-option NAME URL   (libcurl refuses option NAME)
//
// Prints "result=N" and "status=ERR/RATE/DONE" after the call; the update
// log is /var/log/update.log as in the tool.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "fetch/fetch.h"
#include "fetch/http.h"
#include "package_format.h"
#include "platform.h"
#include "runtime/log.h"
#include "runtime/update_status.h"
#ifdef FETCH_DRIVER_HTTP
#include "fetch/curl_owner.h"
#endif

#ifdef FETCH_DRIVER_HTTP
// A libcurl that cannot set one option (as one built without a protocol or
// TLS would); every other option is taken without being set, since the
// download must stop before it performs anything.
static std::string g_refusedOption;

static CURLcode RefusingSetopt(CURL *, CURLoption option, ...)
{
    struct Named {
        CURLoption option;
        const char *name;
    };
    static constexpr Named kNames[] = {
        {CURLOPT_URL, "CURLOPT_URL"},
        {CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER"},
        {CURLOPT_MAXREDIRS, "CURLOPT_MAXREDIRS"},
        {CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR"},
        {CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR"},
    };
    for (const Named &n : kNames)
        if (n.option == option && g_refusedOption == n.name) return CURLE_UNKNOWN_OPTION;
    return CURLE_OK;
}
#endif

static int Usage()
{
    fprintf(stderr, "usage: fetch_driver remote|head TRANS REMOTE USER PASSWORD NAME URL | http URL\n");
    return 64;
}

int main(int argc, char **argv)
{
    if (access("/run/sandbox", F_OK) != 0) {
        fprintf(stderr, "fetch_driver writes the recorder's fixed paths: run it inside tests/sandbox/run\n");
        return 70;
    }
    if (argc < 2) return Usage();
    std::string cmd = argv[1];
    if (UPDATE_OpenLog(platform::kUpdateLog) != 0) return 71;
    UPDATE_InitMutex();

    int result;
    if ((cmd == "remote" || cmd == "head") && argc == 8) {
        unsigned trans = static_cast<unsigned>(strtoul(argv[2], nullptr, 10));
        if (cmd == "remote") {
            result = UPDATE_GetRemoteBinFile(trans, argv[3], argv[4], argv[5], argv[6], argv[7]);
        } else {
            char szHead[PKG_VERSION_HEAD_LEN] = {};
            char szList[PKG_COMPATLIST_LEN] = {};
            result = UPDATE_GetPackageHead(trans, argv[3], argv[4], argv[5], argv[6], argv[7], szHead, szList);
            printf("head=%.*s\n", static_cast<int>(strnlen(szHead, sizeof szHead)), szHead);
            printf("list=%.*s\n", static_cast<int>(strnlen(szList, sizeof szList)), szList);
        }
    } else if (cmd == "http" && argc == 3) {
        result = UPDATE_HttpLoad(argv[2]);
#ifdef FETCH_DRIVER_HTTP
    } else if (cmd == "http-refused-option" && argc == 4) {
        g_refusedOption = argv[2];
        result = UPDATE_HttpLoadWith(nullptr, argv[3], RefusingSetopt);
#endif
    } else {
        UPDATE_CloseLog();
        return Usage();
    }
    UPDATE_STATUS_S s = UPDATE_GetStatus();
    printf("result=%d\nstatus=%d/%d/%d\n", result, s.ErrCode, s.Rate, s.Done);
    fflush(stdout);
    UPDATE_CloseLog();
    return 0;
}
