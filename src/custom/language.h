// The device's language configuration: default and supported languages from
// its capability file, loaded as configuration information.
#pragma once

#include <cstdint>
#include <string>

constexpr int LANGUAGE_MASK_WORDS = 4;
constexpr uint8_t LANGUAGE_NONE = 255;
constexpr int LANGUAGE_SLOTS = 128;

struct LanguageEntry {
    int32_t index;
    char code[20];
};

// Reads the capability file and loads the result; every outcome is logged.
void UPDATE_LoadLanguageCfg();
// 0 with the mask and the default index filled; -1 leaving both untouched
// when the file is missing or unreadable, or the default is not supported.
int UPDATE_GetXmlLanguage(uint32_t *pulSupport, uint8_t *pucLanguage);
// Splits at commas (empty fields skipped) and converts the first count
// fields as unsigned decimal numbers into words; the rest keep their values.
void UPDATE_ParseLanguageList(const char *pszText, int iCount, uint32_t *pulWords);
int UPDATE_IsMaskEmpty(const uint32_t *pulWords, int iCount);
int UPDATE_IsLanguageSupported(const uint32_t *pulMask, unsigned uIndex);
// The code of the first table slot with this index, or nullptr.
const char *UPDATE_GetLanguageCode(int iIndex);

// --- Pieces of the above with their inputs handed in.

int UPDATE_GetXmlLanguageFrom(const char *pszDevCap, uint32_t *pulSupport, uint8_t *pucLanguage);
// The configuration-information file for a default index and a mask.
std::string UPDATE_FormatCfgInfo(uint8_t ucLanguage, const uint32_t *pulMask);
// An unsigned decimal number as strtoul reads it on the recorder: leading
// blanks, an optional sign, digits up to the first other character; a value
// beyond 32 bits reads as 0xffffffff, no digits as 0.
uint32_t UPDATE_ParseDecimal(const char *pszText);
