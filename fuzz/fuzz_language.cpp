// The language list parser on arbitrary text, and the support test of every
// index against the mask it yields: the parser fills at most the words asked
// for, never reads behind the text's NUL, and only indexes 0-127 can be
// supported.
#include <cstdlib>
#include <cstring>

#include "custom/language.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    // The first byte is the word count (0-7), the rest the attribute text in
    // a block of exactly its own size.
    int count = data[0] % 8;
    size_t len = strnlen(reinterpret_cast<const char *>(data + 1), size - 1);
    char *text = static_cast<char *>(malloc(len + 1));
    memcpy(text, data + 1, len);
    text[len] = '\0';

    uint32_t words[8];
    for (uint32_t &w : words) w = 0xa5a5a5a5u;
    UPDATE_ParseLanguageList(text, count, words);
    for (int i = count; i < 8; ++i)
        if (words[i] != 0xa5a5a5a5u) abort();

    uint32_t mask[LANGUAGE_MASK_WORDS] = {};
    UPDATE_ParseLanguageList(text, LANGUAGE_MASK_WORDS, mask);
    for (unsigned index = 0; index < 256; ++index) {
        int s = UPDATE_IsLanguageSupported(mask, index);
        if (s != 0 && s != 1) abort();
        if (index >= 128 && s) abort();
        if (index < 128 && s != static_cast<int>((mask[index / 32] >> (index % 32)) & 1u)) abort();
    }
    if (UPDATE_IsMaskEmpty(mask, LANGUAGE_MASK_WORDS) != (mask[0] == 0 && mask[1] == 0 && mask[2] == 0 && mask[3] == 0))
        abort();
    uint8_t language = static_cast<uint8_t>(UPDATE_ParseDecimal(text));
    std::string cfg = UPDATE_FormatCfgInfo(language, mask);
    if (cfg.rfind("@@\r\nE_CONFIG_VER:1.00\r\n", 0) != 0 || cfg.size() < 4 || cfg.compare(cfg.size() - 4, 4, "$$\r\n"))
        abort();
    free(text);
    return 0;
}
