// Reading the languages out of the device's capability file, and the support
// mask they come in.
#include <cstdio>
#include <cstring>
#include <mxml.h>
#include <memory>
#include <unistd.h>

#include "custom/language.h"
#include "platform.h"
#include "runtime/fd.h"
#include "runtime/log.h"

// Loads the capability XML into a tree, turns a comma-separated attribute into four mask words and
// an element's text into the default index, then cross-checks the two. Results collect in locals
// and reach the caller only after the last check passes, so a failed read leaves the caller's
// values alone. The parsing and mask helpers work on plain text and words, without the XML.
static constexpr const char kLogUnit[] = "update_comm";

namespace {

struct XmlDeleter { void operator()(mxml_node_t *p) const { mxmlDelete(p); } };
using XmlTree = std::unique_ptr<mxml_node_t, XmlDeleter>;

// The parser's own complaints belong in the log, not on the console.
void LogXmlError(const char *pszMessage) { UPDATE_LOG("%s", pszMessage); }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

uint32_t UPDATE_ParseDecimal(const char *pszText)
{
    const char *p = pszText;
    while (IsBlank(*p)) ++p;
    bool bNegative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        // Checked after each digit, so the 64-bit sum cannot wrap; this return also ignores a
        // minus sign.
        if (value > 0xffffffffu) return 0xffffffffu;
    }
    uint32_t v = static_cast<uint32_t>(value);
    // Negation wraps modulo 2^32: "-1" gives 0xffffffff.
    return bNegative ? 0u - v : v;
}

void UPDATE_ParseLanguageList(const char *pszText, int iCount, uint32_t *pulWords)
{
    if (!pszText || !pulWords) return;
    const char *p = pszText;
    for (int i = 0; i < iCount;) {
        while (*p == ',') ++p;
        if (*p == '\0') return;
        // A field without digits still takes a word, as 0; ",,5,7x" fills 5, then 7.
        pulWords[i++] = UPDATE_ParseDecimal(p);
        p += strcspn(p, ",");
    }
}

int UPDATE_IsMaskEmpty(const uint32_t *pulWords, int iCount)
{
    for (int i = 0; i < iCount; ++i)
        if (pulWords[i] != 0) return 0;
    return 1;
}

int UPDATE_IsLanguageSupported(const uint32_t *pulMask, unsigned uIndex)
{
    // Index 128 passes the first test but gives word 4, so the second rejects it; 0 to 127 remain.
    // Index 37 is bit 5 of word 1.
    if (uIndex > 128 || uIndex / 32 > 3) return 0;
    return (pulMask[uIndex / 32] >> (uIndex % 32)) & 1u;
}

int UPDATE_GetXmlLanguageFrom(const char *pszDevCap, uint32_t *pulSupport, uint8_t *pucLanguage)
{
    uint8_t ucDefault = LANGUAGE_NONE;
    uint32_t aulMask[LANGUAGE_MASK_WORDS] = {};

    if (access(pszDevCap, F_OK) != 0) {
        UPDATE_LOG_ECHO("%s inexistence", pszDevCap);
        return -1;
    }
    UniqueFile file(fopen(pszDevCap, "re"));
    if (!file) {
        UPDATE_LOG_ECHO("Failed to open file(%s)", pszDevCap);
        return -1;
    }
    mxmlSetErrorCallback(LogXmlError);
    // Loaded nodes hang below this element, so deleting it frees them all; the node and text
    // pointers found later are valid only while the tree lives.
    XmlTree tree(mxmlNewElement(MXML_NO_PARENT, "devcap"));
    if (!tree || !mxmlLoadFile(tree.get(), file.get(), MXML_TEXT_CALLBACK)) {
        UPDATE_LOG_ECHO("XmlNode is NULL.");
        return -1;
    }
    file.reset();

    mxml_node_t *custom = mxmlFindElement(tree.get(), tree.get(), "ACustomCfg", nullptr, nullptr, MXML_DESCEND);
    if (!custom)
        UPDATE_LOG_ECHO("A custom node is NULL.");
    else
        UPDATE_ParseLanguageList(mxmlElementGetAttr(custom, "SupportLanguage"), LANGUAGE_MASK_WORDS, aulMask);

    mxml_node_t *current = mxmlFindElement(tree.get(), tree.get(), "CurLanguage", nullptr, nullptr, MXML_DESCEND);
    if (!current) {
        UPDATE_LOG_ECHO("Current language node is NULL.");
    } else if (const char *pszText = mxmlGetText(current, nullptr)) {
        ucDefault = static_cast<uint8_t>(UPDATE_ParseDecimal(pszText));
    }

    if (ucDefault == LANGUAGE_NONE && UPDATE_IsMaskEmpty(aulMask, LANGUAGE_MASK_WORDS)) {
        UPDATE_LOG_ECHO("Default and support language are inexistence.");
        return -1;
    }
    // LANGUAGE_NONE fails here too, being above 127, so success needs both a default and its bit
    // in the mask.
    if (!UPDATE_IsLanguageSupported(aulMask, ucDefault)) {
        UPDATE_LOG_ECHO("Default language(%u) is not in support language(%u/%u/%u/%u).", ucDefault, aulMask[0],
                        aulMask[1], aulMask[2], aulMask[3]);
        return -1;
    }
    memcpy(pulSupport, aulMask, sizeof aulMask);
    *pucLanguage = ucDefault;
    return 0;
}

int UPDATE_GetXmlLanguage(uint32_t *pulSupport, uint8_t *pucLanguage)
{
    return UPDATE_GetXmlLanguageFrom(platform::kDevCap, pulSupport, pucLanguage);
}
