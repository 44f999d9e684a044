// A request encoded back into command words, for the copy of the tool that
// takes it over.
#include "runtime/request_words.h"

#include <cstring>

#include "runtime/text.h"
#include "update_kinds.h"

bool UPDATE_AppendWholeWord(char *pszText, std::string_view word)
{
    size_t used = strnlen(pszText, UPDATE_TEXT_LEN);
    if (used + word.size() + 1 > UPDATE_TEXT_LEN - 1) return false;
    memcpy(pszText + used, word.data(), word.size());
    pszText[used + word.size()] = ' ';
    pszText[used + word.size() + 1] = '\0';
    return true;
}

void UPDATE_AppendTypeWord(unsigned ulType, int bNoDefault, char *pszText)
{
    std::string_view word = ulType == UPDATE_TYPE_ALL ? kAllTypeWord : std::string_view();
    if (const UpdateKind *k = UPDATE_FindKind(ulType)) word = k->typeWord;
    if (word.empty() && !bNoDefault) word = kAllTypeWord;
    if (!word.empty()) UPDATE_AppendText(pszText, UPDATE_TEXT_LEN, word);
}

void UPDATE_AppendFlagWords(unsigned ulForce, unsigned ulReboot, char *pszText)
{
    if (ulForce == 1) UPDATE_AppendText(pszText, UPDATE_TEXT_LEN, " -f");
    UPDATE_AppendText(pszText, UPDATE_TEXT_LEN, ulReboot == 1 ? " -r" : " -w");
}

void UPDATE_EncodePara(const UpdateRequest *pstReq, const char *pszUnknown, char *pszText)
{
    UPDATE_AppendTypeWord(pstReq->UpdateType & ~static_cast<unsigned>(UPDATE_TYPE_UPDATE), 1, pszText);
    if (pstReq->ForceFlag == 1) UPDATE_AppendText(pszText, UPDATE_TEXT_LEN, "-f ");
    if (pstReq->RebootFlag == 0) UPDATE_AppendText(pszText, UPDATE_TEXT_LEN, "-w ");
    // The unrecognised words go on unchanged, empty words included, so the
    // packaged tool sees the words it was given. Should they not fit behind
    // the flag words, each goes on whole or not at all.
    std::string_view rest(pszUnknown, strnlen(pszUnknown, UPDATE_TEXT_LEN));
    size_t used = strnlen(pszText, UPDATE_TEXT_LEN);
    if (used + rest.size() <= UPDATE_TEXT_LEN - 1) {
        UPDATE_AppendText(pszText, UPDATE_TEXT_LEN, rest);
        return;
    }
    while (!rest.empty()) {
        size_t end = rest.find(' ');
        UPDATE_AppendWholeWord(pszText, rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
}
