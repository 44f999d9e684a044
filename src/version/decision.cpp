// The update decision: the board must be listed in the package's
// compatibility list and, unless forced, the package's PubVersion must be
// newer than the installed one.
#include "version/decision.h"

#include <cstring>
#include <string>
#include <string_view>

#include "package/package.h"
#include "package_format.h"
#include "platform.h"
#include "runtime/devinfo.h"
#include "runtime/text.h"
#include "runtime/log.h"
#include "version/ver_cmp.h"

static constexpr const char kLogUnit[] = "update";

// UPDATE_CheckUpdateValidWith both reads and writes this text and szImagePubVersion; the
// UPDATE_Decide functions leave the two alone and fill the caller's DecidedVersions instead.
char szLocalInnerVersion[129];
char szImagePubVersion[129];

namespace {

// One compatibility entry with its terminating NUL.
constexpr int kCompatEntryLen = PKG_COMPAT_NAME_CHARS + 1;

}  // namespace

// Walks the head once, writing a NUL over each '$' after the field before it has been copied out.
// "A$B$C$7" gives iFields 4 and szPub "C"; an empty head still counts as one field, and a trailing
// '$' adds an empty last field. The separators are gone afterwards, so a second call on the same
// buffer finds field 0 alone: take what is needed from pstFields.
void UPDATE_SplitVersionHead(char *pszHead, VersionHeadFields *pstFields)
{
    memset(pstFields, 0, sizeof *pstFields);
    // The package may fill the whole head without a NUL, so the search for one is bounded.
    const size_t len = strnlen(pszHead, PKG_VERSION_HEAD_LEN);
    size_t start = 0;
    int field = 0;
    for (;;) {
        size_t end = start;
        while (end < len && pszHead[end] != '$') ++end;
        std::string_view text(pszHead + start, end - start);
        switch (field) {
        case PKG_HEAD_INNER: UPDATE_CopyText(pstFields->szInner, text.substr(0, PKG_HEAD_INNER_CHARS)); break;
        case PKG_HEAD_UNUSED: UPDATE_CopyText(pstFields->szUnused, text.substr(0, PKG_HEAD_UNUSED_CHARS)); break;
        case PKG_HEAD_PUB: UPDATE_CopyText(pstFields->szPub, text.substr(0, PKG_HEAD_PUB_CHARS)); break;
        case PKG_HEAD_CRC: UPDATE_CopyText(pstFields->szCrcSum, text.substr(0, PKG_HEAD_CRC_CHARS)); break;
        default: break;  // fields behind the CRC are ignored
        }
        ++field;
        if (end >= len) break;
        pszHead[end] = '\0';
        start = end + 1;
    }
    // Counts the ignored fields behind the CRC too. Callers use it to tell a field that is absent
    // from one that is present but empty, since both read as "" here.
    pstFields->iFields = field;
    // The head is printed later as the package's InnerVersion: keep it to the
    // characters that count, and terminated within its 256 bytes.
    if (strnlen(pszHead, PKG_HEAD_INNER_CHARS + 1) > static_cast<size_t>(PKG_HEAD_INNER_CHARS))
        pszHead[PKG_HEAD_INNER_CHARS] = '\0';
}

// Compares the board type with one '$'-separated entry after another and stops at the first match
// or after PKG_COMPAT_MAX_ENTRIES. Each separator passed becomes a NUL, even the one behind a
// matching entry, so a second call on the same list sees its first entry alone.
int UPDATE_CheckCompatible(char *pszList, const char *pszBoardType)
{
    const size_t len = strnlen(pszList, PKG_COMPATLIST_LEN);
    size_t start = 0;
    std::string listed;  // the examined entries, for the technician
    for (int examined = 0; examined < PKG_COMPAT_MAX_ENTRIES; ++examined) {
        size_t end = start;
        while (end < len && pszList[end] != '$') ++end;
        // Noted before the separator is overwritten: it tells whether another entry follows, and
        // an end at len must not be written to.
        bool bMore = end < len;
        if (bMore) pszList[end] = '\0';
        char szEntry[kCompatEntryLen];
        UPDATE_CopyText(szEntry, std::string_view(pszList + start, end - start));
        UPDATE_LOG("Get compatible board type: %s, pszBoardType: %s", szEntry, pszBoardType);
        if (!listed.empty()) listed += ", ";
        listed += std::string("'") + szEntry + "'";
        // The comparison stops at a NUL, so a mere prefix does not match: board "AB" is refused by
        // entry "ABC". Names that agree in their first PKG_COMPAT_NAME_CHARS characters count as
        // equal.
        if (strncmp(pszBoardType, szEntry, PKG_COMPAT_NAME_CHARS) == 0) {
            UPDATE_LOG("Board Compatible");
            return 0;
        }
        if (!bMore) break;
        start = end + 1;
    }
    UPDATE_LOG_ECHO("Board type is not compatible.");
    UPDATE_LOG_NOTE("this recorder's board type is '%s' (%s); the package is for %s: fetch the package built for "
                    "this board",
                    pszBoardType, platform::kProcBoardType, listed.c_str());
    return -1;
}

namespace {

// How the installed version counts: compared with the package's, skipped
// (-force), or skipped because the package's own journal shows its update
// was begun and not finished, which leaves the version file saying nothing
// to trust.
enum class VersionRule { Compare, Forced, Completing };

// The one decision behind all entry points; eRule alone changes its course. Versions and CRC go
// into pstDecided before the board is judged, so an Incompatible result still carries them. The
// board check applies under every rule, and only Compare goes on to weigh the versions.
UpdateError Decide(const DecisionSources *pstSources, VersionRule eRule, char *pszHead, char *pszList,
                   DecidedVersions *pstDecided)
{
    uint32_t *puCrcNum = &pstDecided->ulCrcNum;
    DevInfoText szLocalPub = {};
    DevInfoText szLocalNew = {};
    DevInfoText szLocalInner = {};
    DevInfoDate szDate = {};
    DevInfoTime szTime = {};
    if (pstSources->pfnReadVersionFile(szLocalPub, szLocalNew, szLocalInner, szDate, szTime) != 0) {
        UPDATE_LOG("get Currentversion failed!");
        // A run cut off in the program write leaves no version file to read;
        // a forced run must still be able to put the firmware back.
        if (eRule == VersionRule::Compare) {
            UPDATE_LOG_NOTE("no installed version can be read (%s or %s): add -force to install the package by its "
                            "board alone",
                            platform::kVersionFile, platform::kVersionFileFallback);
            // Returns before the head is split or the board checked, so pstDecided, pszHead and
            // pszList are all still untouched.
            return UpdateError::NotNewer;
        }
        if (eRule == VersionRule::Forced)
            UPDATE_LOG_NOTE("no installed version can be read; forced, the package is judged by the board alone");
        // A failed read may have left part of a text behind; the installed InnerVersion is handed
        // on as empty instead.
        szLocalInner[0] = '\0';
    }
    UPDATE_CopyText(pstDecided->szLocalInner, szLocalInner);

    VersionHeadFields stFields;
    UPDATE_SplitVersionHead(pszHead, &stFields);
    // iFields is a count and PKG_HEAD_PUB an index, hence the strict comparison. The head "A$B$C"
    // has 3 fields: its PubVersion (index 2) is stored, while the CRC (index 3) is absent and
    // ulCrcNum keeps the caller's value.
    if (stFields.iFields > PKG_HEAD_PUB) UPDATE_CopyText(pstDecided->szImagePub, stFields.szPub);
    if (stFields.iFields > PKG_HEAD_CRC) {
        *puCrcNum = UPDATE_ParseCrcSum(stFields.szCrcSum);
        UPDATE_LOG("crcSum:%s, *puCrcNum:%u", stFields.szCrcSum, *puCrcNum);
    }

    DevInfoText szBoardType = {};
    pstSources->pfnGetBoardType(szBoardType);
    if (UPDATE_CheckCompatible(pszList, szBoardType) != 0) return UpdateError::Incompatible;
    if (eRule == VersionRule::Forced) return UpdateError::None;
    if (eRule == VersionRule::Completing) {
        UPDATE_LOG("Local PubVersion: %s, Image PubVersion: %s: not compared, the package completes its own update",
                   szLocalPub, stFields.szPub);
        return UpdateError::None;
    }

    UPDATE_LOG("BoardType:%s, \nLocal InnerVersion: %s, \nImage InnerVersion: %s, \nLocal PubVersion: %s, \nImage "
               "PubVersion: %s",
               szBoardType, szLocalInner, stFields.szInner, szLocalPub, stFields.szPub);
    // Strictly newer: equal versions and texts that do not parse give 0 and are refused, another
    // type gives -1. For package "B0123" over installed "B0122" both types are "01000" and the
    // values are "423000000" and "422000000", so the result is 1. A version ending in 'T' on
    // either side also gives 1.
    if (VER_CompareVersion(stFields.szPub, szLocalPub) > 0) return UpdateError::None;
    UPDATE_LOG_ECHO("Local version bigger than or equal as update version, not need update!");
    UPDATE_LOG_NOTE("the package's version '%s' is not newer than the installed '%s': add -force to install it "
                    "anyway (with -check as well, the run only tests it: nothing written, no reboot)",
                    stFields.szPub, szLocalPub);
    return UpdateError::NotNewer;
}

}  // namespace

// Only the value 1 forces; any other flag value compares the versions.
UpdateError UPDATE_DecideUpdateWith(const DecisionSources *pstSources, unsigned ulForceFlag, char *pszHead,
                                    char *pszList, DecidedVersions *pstDecided)
{
    return Decide(pstSources, ulForceFlag == 1 ? VersionRule::Forced : VersionRule::Compare, pszHead, pszList,
                  pstDecided);
}

UpdateError UPDATE_DecideCompletionWith(const DecisionSources *pstSources, char *pszHead, char *pszList,
                                        DecidedVersions *pstDecided)
{
    return Decide(pstSources, VersionRule::Completing, pszHead, pszList, pstDecided);
}

namespace {

// The device's own readers, used by the entry points that take no DecisionSources.
constexpr DecisionSources kDevice = {UPDATE_ReadVersionFile, UPDATE_GetBoardType};

}  // namespace

// Runs the decision on a local record, then publishes it to the process-wide texts and *puCrcNum.
// The caller must have set *puCrcNum beforehand, since it is read first.
UpdateError UPDATE_CheckUpdateValidWith(const DecisionSources *pstSources, unsigned ulForceFlag, char *pszHead,
                                        char *pszList, uint32_t *puCrcNum)
{
    // The process-wide texts are left as the decision leaves its record.
    DecidedVersions stDecided{};
    // The record starts from the current values because all three fields are copied back whatever
    // the result. If an unforced run finds no readable version, for instance, both texts and the
    // CRC come back unchanged.
    UPDATE_CopyText(stDecided.szLocalInner, szLocalInnerVersion);
    UPDATE_CopyText(stDecided.szImagePub, szImagePubVersion);
    stDecided.ulCrcNum = *puCrcNum;
    const UpdateError eRet = UPDATE_DecideUpdateWith(pstSources, ulForceFlag, pszHead, pszList, &stDecided);
    UPDATE_CopyText(szLocalInnerVersion, stDecided.szLocalInner);
    UPDATE_CopyText(szImagePubVersion, stDecided.szImagePub);
    *puCrcNum = stDecided.ulCrcNum;
    return eRet;
}

int UPDATE_CheckUpdateValid(unsigned ulForceFlag, char *pszHead, char *pszList, uint32_t *puCrcNum)
{
    return UPDATE_ErrorCode(UPDATE_CheckUpdateValidWith(&kDevice, ulForceFlag, pszHead, pszList, puCrcNum));
}

UpdateError UPDATE_DecideUpdate(unsigned ulForceFlag, char *pszHead, char *pszList, DecidedVersions *pstDecided)
{
    return UPDATE_DecideUpdateWith(&kDevice, ulForceFlag, pszHead, pszList, pstDecided);
}

UpdateError UPDATE_DecideCompletion(char *pszHead, char *pszList, DecidedVersions *pstDecided)
{
    return UPDATE_DecideCompletionWith(&kDevice, pszHead, pszList, pstDecided);
}
