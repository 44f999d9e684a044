// The resume judgements of the HTTP download: plain arithmetic on the sizes
// libcurl reports, built with and without libcurl.
#include "fetch/http.h"

namespace {

// Sizes are compared as unsigned 32-bit values: a negative (unknown) size is 0.
uint32_t ToU32(int64_t llSize) { return llSize > 0 ? static_cast<uint32_t>(llSize) : 0; }

}  // namespace

bool UPDATE_ShouldResume(int iCurlResult, int64_t llAnnounced, int64_t llReceived)
{
    return iCurlResult == HTTP_RESULT_TIMED_OUT && ToU32(llReceived) != 0 && ToU32(llAnnounced) != ToU32(llReceived);
}

bool UPDATE_IsPlausibleLength(int32_t lResumeOffset, int64_t llLastAnnounced)
{
    // No announced length tells nothing about the package: refused, as
    // before any resume.
    if (llLastAnnounced < 0) return false;
    return static_cast<int64_t>(lResumeOffset) + llLastAnnounced >= HTTP_MIN_PACKAGE_LEN;
}
