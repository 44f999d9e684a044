// Firmware version strings: a type string that must match and a value string
// that is ordered, assembled by position from the version text.
#include "version/ver_cmp.h"

#include <cstring>

#include "runtime/log.h"

static constexpr const char kLogUnit[] = "ver_cmp";

namespace {

constexpr int kValueChars = VER_VALUE_LEN - 1;
constexpr int kTypeChars = VER_TYPE_LEN - 1;
constexpr int kShortType = 2, kShortValue = 7;
// Every position the grammar can reach (a C part behind P and L ends at 16).
constexpr size_t kParsedSpan = 17;

int LeadingDigit(char c)
{
    switch (c) {
    case 'D': return '0';
    case 'A': return '1';
    case 'T': return '2';
    case 'C': return '3';
    case 'B':
    case 'R': return '4';
    case 'E':
    case 'F': return '5';
    default: return -1;
    }
}

// Positions behind the terminating NUL read as NUL, without reading the
// caller's memory past it.
struct Positions {
    char c[kParsedSpan + 1] = {};
    explicit Positions(const char *psz) { memcpy(c, psz, strnlen(psz, kParsedSpan)); }
};

void TakeCPart(const Positions &v, size_t k, char (&szValue)[VER_VALUE_LEN], char (&szType)[VER_TYPE_LEN])
{
    memcpy(szType + 2, v.c + k, 3);
    memcpy(szValue + 7, v.c + k + 3, 2);
}

// Behind an L part only the end of the string or a C part may follow; such
// a C part does not count for the C indicator.
int TailCheck(const Positions &v, size_t k, char (&szValue)[VER_VALUE_LEN], char (&szType)[VER_TYPE_LEN])
{
    if (v.c[k] == '\0') return 1;
    if (v.c[k] == 'C') {
        TakeCPart(v, k + 1, szValue, szType);
        return 1;
    }
    return 0;
}

// The optional parts from position k on: a P part only directly behind the
// base, then an L part, then a C part; a C part that stands directly behind
// the base or the P part sets the C indicator.
int ParseParts(const Positions &v, size_t k, bool bAllowP, char (&szValue)[VER_VALUE_LEN], char (&szType)[VER_TYPE_LEN],
               int *piCFlag)
{
    switch (v.c[k]) {
    case '\0':
        return 1;
    case 'C':
        TakeCPart(v, k + 1, szValue, szType);
        *piCFlag = 1;
        return 1;
    case 'L':
        memcpy(szValue + 5, v.c + k + 1, 2);
        return TailCheck(v, k + 3, szValue, szType);
    case 'P':
        if (!bAllowP) return 0;
        memcpy(szValue + 3, v.c + k + 1, 2);
        return ParseParts(v, k + 3, false, szValue, szType, piCFlag);
    default:
        return 0;
    }
}

}  // namespace

int VER_ParseVersion(const char *pszVersion, char (&szValue)[VER_VALUE_LEN], char (&szType)[VER_TYPE_LEN], int *piCFlag)
{
    memset(szValue, '0', kValueChars);
    szValue[kValueChars] = '\0';
    memset(szType, '0', kTypeChars);
    szType[kTypeChars] = '\0';

    const Positions v(pszVersion);
    int digit = LeadingDigit(v.c[0]);
    if (digit < 0) return 0;
    szValue[0] = static_cast<char>(digit);
    memcpy(szType, v.c + 1, 2);
    memcpy(szValue + 1, v.c + 3, 2);

    return ParseParts(v, 5, true, szValue, szType, piCFlag);
}

int VER_CompareVersion(const char *pszImageVer, const char *pszBoardVer)
{
    if (!pszImageVer || !pszBoardVer) return -1;
    auto endsInT = [](const char *psz) {
        size_t n = strlen(psz);
        return n > 0 && psz[n - 1] == 'T';
    };
    if (endsInT(pszImageVer) || endsInT(pszBoardVer)) return 1;

    char szImgValue[VER_VALUE_LEN], szImgType[VER_TYPE_LEN];
    char szBrdValue[VER_VALUE_LEN], szBrdType[VER_TYPE_LEN];
    int iImgC = 0, iBrdC = 0;
    if (!VER_ParseVersion(pszImageVer, szImgValue, szImgType, &iImgC)) {
        UPDATE_LOG_ECHO("Invalid img version %s", pszImageVer);
        return 0;
    }
    if (!VER_ParseVersion(pszBoardVer, szBrdValue, szBrdType, &iBrdC)) {
        UPDATE_LOG_ECHO("Invalid board version %s", pszBoardVer);
        return 0;
    }
    UPDATE_LOG_ECHO("Image version %s (Type %s, Value %s, C %d), Board version %s (Type %s, Value %s, C %d)", pszImageVer,
                    szImgType, szImgValue, iImgC, pszBoardVer, szBrdType, szBrdValue, iBrdC);

    // Older installed firmware, and a C build installed under a plain
    // package, compare only the base fields.
    bool bShort = strcmp("41600", szBrdValue) > 0 || (iImgC != iBrdC && iBrdC == 1);
    size_t typeLen = bShort ? kShortType : kTypeChars;
    size_t valueLen = bShort ? kShortValue : kValueChars;

    if (strncmp(szImgType, szBrdType, typeLen) != 0) return -1;
    int cmp = strncmp(szImgValue, szBrdValue, valueLen);
    return cmp > 0 ? 1 : (cmp < 0 ? -1 : 0);
}
