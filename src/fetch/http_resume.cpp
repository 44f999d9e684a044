// The resume judgements of the HTTP download: plain arithmetic on the sizes
// libcurl reports, built with and without libcurl.
#include "fetch/http.h"

namespace {

// Sizes are compared as unsigned 32-bit values: a negative (unknown) size is 0.
uint32_t ToU32(int64_t llSize) { return llSize > 0 ? static_cast<uint32_t>(llSize) : 0; }

}  // namespace

bool UPDATE_ShouldResume(int iCurlResult, int64_t llAnnounced, int64_t llReceived)
{
    bool bResumable = iCurlResult == HTTP_RESULT_TIMED_OUT || iCurlResult == HTTP_RESULT_PARTIAL_FILE ||
                      iCurlResult == HTTP_RESULT_RECV_ERROR;
    return bResumable && ToU32(llReceived) != 0 && ToU32(llAnnounced) != ToU32(llReceived);
}

bool UPDATE_IsConnectionFailure(int iCurlResult)
{
    for (int c : HTTP_CONNECTION_FAILURES)
        if (iCurlResult == c) return true;
    return false;
}

bool UPDATE_ShouldRetryEmpty(int iCurlResult, int32_t lStored, int64_t llReceived, uint32_t ulEmptyBefore)
{
    return lStored > 0 && llReceived == 0 && UPDATE_IsConnectionFailure(iCurlResult) &&
           ulEmptyBefore + 1 < HTTP_MAX_EMPTY_ATTEMPTS;
}

bool UPDATE_IsPlausibleLength(int32_t lResumeOffset, int64_t llLastAnnounced)
{
    // No announced length tells nothing about the package: refused, as
    // before any resume.
    if (llLastAnnounced < 0) return false;
    return static_cast<int64_t>(lResumeOffset) + llLastAnnounced >= HTTP_MIN_PACKAGE_LEN;
}
