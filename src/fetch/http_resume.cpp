// The resume judgements of the HTTP download: plain arithmetic on the sizes
// libcurl reports, built with and without libcurl.
#include "fetch/http.h"

#include <charconv>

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

bool UPDATE_IsPlausibleLength(int64_t llResumeOffset, int64_t llLastAnnounced)
{
    // No announced length tells nothing about the package: refused, as
    // before any resume.
    if (llLastAnnounced < 0) return false;
    return llResumeOffset + llLastAnnounced >= HTTP_MIN_PACKAGE_LEN;
}

bool UPDATE_ShouldRetryUnstarted(int iCurlResult, bool bStarted, uint32_t ulAttempts)
{
    const bool bNoAnswer = UPDATE_IsConnectionFailure(iCurlResult) || iCurlResult == HTTP_RESULT_TIMED_OUT;
    return !bStarted && bNoAnswer && ulAttempts < HTTP_UNSTARTED_ATTEMPTS;
}

namespace {

// A decimal count at the front of text, taken off it; -1 when there is none.
int64_t TakeCount(std::string_view *pText)
{
    int64_t ll = -1;
    const char *pBegin = pText->data();
    const auto [pEnd, ec] = std::from_chars(pBegin, pBegin + pText->size(), ll);
    if (ec != std::errc() || pEnd == pBegin || ll < 0) return -1;
    pText->remove_prefix(static_cast<size_t>(pEnd - pBegin));
    return ll;
}

bool TakeChar(std::string_view *pText, char c)
{
    if (pText->empty() || pText->front() != c) return false;
    pText->remove_prefix(1);
    return true;
}

void TrimBlanks(std::string_view *pText)
{
    while (!pText->empty() && (pText->front() == ' ' || pText->front() == '\t')) pText->remove_prefix(1);
    while (!pText->empty() && (pText->back() == ' ' || pText->back() == '\t' || pText->back() == '\r' ||
                               pText->back() == '\n'))
        pText->remove_suffix(1);
}

}  // namespace

bool UPDATE_ParseContentRange(std::string_view value, ContentRange *pOut)
{
    *pOut = {};
    TrimBlanks(&value);
    constexpr std::string_view kUnit = "bytes ";
    if (value.size() < kUnit.size()) return false;
    for (size_t i = 0; i < kUnit.size(); ++i)
        if ((value[i] | 0x20) != kUnit[i]) return false;  // the unit in any case
    value.remove_prefix(kUnit.size());
    TrimBlanks(&value);
    ContentRange range;
    range.bPresent = true;
    if (!TakeChar(&value, '*')) {
        range.llFirst = TakeCount(&value);
        if (range.llFirst < 0 || !TakeChar(&value, '-')) return false;
        range.llLast = TakeCount(&value);
        if (range.llLast < range.llFirst) return false;
    }
    if (!TakeChar(&value, '/')) return false;
    if (!TakeChar(&value, '*')) {
        range.llTotal = TakeCount(&value);
        if (range.llTotal < 0 || (range.llLast >= 0 && range.llLast >= range.llTotal)) return false;
    }
    if (!value.empty()) return false;
    *pOut = range;
    return true;
}

RangeAnswer UPDATE_JudgeRangeAnswer(int64_t llAsked, long lStatus, const ContentRange &range, int64_t llTotal)
{
    if (llAsked <= 0) return RangeAnswer::kStore;
    if (lStatus == 200) return RangeAnswer::kRestart;
    const bool bContinues = lStatus == 206 && range.bPresent && range.llFirst == llAsked && llTotal >= 0 &&
                            range.llTotal == llTotal;
    return bContinues ? RangeAnswer::kStore : RangeAnswer::kReject;
}
