// The language configuration: the capability file's languages written as a
// configuration-information file, loaded, and removed again.
#include "custom/language.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "custom/custom.h"
#include "platform.h"
#include "runtime/exec.h"
#include "runtime/fd.h"
#include "runtime/log.h"

static constexpr const char kLogUnit[] = "update";

namespace {

// The languages that have a code; the table's remaining slots are empty.
constexpr std::string_view kCodes[] = {
    "ZH", "EN", "ZH_TW", "JA", "KO", "FR",  "ES", "RU",  "DE",  "FA", "PL", "ID",    "TH",   "PT", "AR", "IW", "IT", "EL",
    "CS", "TR", "DA",    "NO", "RO", "DU",  "SK", "HU",  "BUL", "CRO", "LV", "UK",   "SER", "VN", "UZ", "KK", "ES_MX",
    "PT_BR",
};

struct LanguageTable {
    LanguageEntry slots[LANGUAGE_SLOTS];
};

constexpr LanguageTable MakeTable()
{
    LanguageTable t{};
    int i = 0;
    for (std::string_view code : kCodes) {
        t.slots[i].index = i;
        for (size_t c = 0; c < code.size(); ++c) t.slots[i].code[c] = code[c];
        ++i;
    }
    return t;
}

constexpr LanguageTable kLanguages = MakeTable();
static_assert(sizeof kCodes / sizeof kCodes[0] == 36, "36 languages have a code");

}  // namespace

const char *UPDATE_GetLanguageCode(int iIndex)
{
    // Empty slots carry index 0 too; slot 0 comes first, so 0 still finds "ZH".
    for (const LanguageEntry &e : kLanguages.slots)
        if (e.index == iIndex) return e.code;
    return nullptr;
}

std::string UPDATE_FormatCfgInfo(uint8_t ucLanguage, const uint32_t *pulMask)
{
    std::string text = "@@\r\nE_CONFIG_VER:1.00\r\n";
    if (ucLanguage != LANGUAGE_NONE && ucLanguage < LANGUAGE_SLOTS) {
        // A supported language without a code has nothing to name it by: the
        // line is left out rather than written empty.
        if (const char *pszCode = UPDATE_GetLanguageCode(ucLanguage))
            text += std::string("DEFAULT_LANGUAGE:") + pszCode + "\r\n";
        else
            UPDATE_LOG("no language code for index %u", ucLanguage);
    }
    if (!UPDATE_IsMaskEmpty(pulMask, LANGUAGE_MASK_WORDS)) {
        char szLine[64];
        snprintf(szLine, sizeof szLine, "SUPPORT_LANGUAGE:%x,%x,%x,%x\r\n", pulMask[0], pulMask[1], pulMask[2],
                 pulMask[3]);
        text += szLine;
    }
    return text + "$$\r\n";
}

void UPDATE_LoadLanguageCfg()
{
    uint32_t aulMask[LANGUAGE_MASK_WORDS] = {};
    uint8_t ucLanguage = LANGUAGE_NONE;
    if (UPDATE_GetXmlLanguage(aulMask, &ucLanguage) != 0) return;
    UPDATE_LOG_ECHO("Get xml language default:%u, support:%u,%u,%u,%u.", ucLanguage, aulMask[0], aulMask[1],
                    aulMask[2], aulMask[3]);

    UniqueFile file(fopen(platform::kCfgInfo, "we"));
    if (!file) {
        UPDATE_LOG_ECHO("Failed to open %s.", platform::kCfgInfo);
        return;
    }
    std::string text = UPDATE_FormatCfgInfo(ucLanguage, aulMask);
    bool bWritten = fwrite(text.data(), 1, text.size(), file.get()) == text.size();
    bWritten = fclose(file.release()) == 0 && bWritten;
    if (!bWritten) {
        // A cut file would load a configuration nobody wrote.
        UPDATE_LOG_NOTE("Failed to write %s.", platform::kCfgInfo);
    } else {
        long lRet = UPDATE_LoadCfgInfo(platform::kCfgInfo);
        if (lRet != 0) UPDATE_LOG_ECHO("Failed to load %s, %ld.", platform::kCfgInfo, lRet);
    }
    FUNC_System((std::string("rm -f ") + platform::kCfgInfo).c_str());
}
