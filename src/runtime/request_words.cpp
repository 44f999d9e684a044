// A request encoded back into command words, for the copy of the tool that
// takes it over.
#include "runtime/request_words.h"

#include <cstring>

#include "runtime/shell.h"
#include "runtime/text.h"
#include "update_kinds.h"

bool UPDATE_AppendWholeWord(RequestText &szText, std::string_view word)
{
    size_t used = strnlen(szText, sizeof szText);
    if (used + word.size() + 1 > sizeof szText - 1) return false;
    memcpy(szText + used, word.data(), word.size());
    szText[used + word.size()] = ' ';
    szText[used + word.size() + 1] = '\0';
    return true;
}

std::string UPDATE_RelaunchWord(std::string_view word)
{
    if (!word.empty() && word.find_first_of(" '\\") == std::string_view::npos) return std::string(word);
    return UPDATE_ShellWord(word);
}

bool UPDATE_SplitRelaunchWords(std::string_view text, std::vector<std::string> *pWords)
{
    std::string word;
    bool bInWord = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ') {
            if (bInWord) pWords->push_back(word);
            word.clear();
            bInWord = false;
        } else if (c == '\'') {
            size_t close = text.find('\'', i + 1);
            if (close == std::string_view::npos) return false;
            word.append(text.substr(i + 1, close - i - 1));
            i = close;
            bInWord = true;
        } else if (c == '\\' && i + 1 < text.size()) {
            word += text[++i];
            bInWord = true;
        } else {
            word += c;
            bInWord = true;
        }
    }
    if (bInWord) pWords->push_back(word);
    return true;
}

void UPDATE_AppendTypeWord(unsigned ulType, bool bNoDefault, RequestText &szText)
{
    std::string_view word = ulType == UPDATE_TYPE_ALL ? kAllTypeWord : std::string_view();
    if (const UpdateKind *k = UPDATE_FindKind(ulType)) word = k->typeWord;
    if (word.empty() && !bNoDefault) word = kAllTypeWord;
    if (!word.empty()) UPDATE_AppendText(szText, word);
}

void UPDATE_AppendFlagWords(unsigned ulForce, unsigned ulReboot, RequestText &szText)
{
    if (ulForce == 1) UPDATE_AppendText(szText, " -f");
    UPDATE_AppendText(szText, ulReboot == 1 ? " -r" : " -w");
}

void UPDATE_EncodePara(const UpdateRequest *pstReq, const char *pszUnknown, RequestText &szText)
{
    UPDATE_AppendTypeWord(pstReq->UpdateType & ~static_cast<unsigned>(UPDATE_TYPE_UPDATE), true, szText);
    if (pstReq->ForceFlag == 1) UPDATE_AppendText(szText, "-f ");
    if (pstReq->RebootFlag == 0) UPDATE_AppendText(szText, "-w ");
    // The unrecognised words go on as they were collected (each one relaunch
    // word, see UPDATE_RelaunchWord), so the packaged tool sees the words it
    // was given. Should they not fit behind the flag words, each goes on whole
    // or not at all.
    std::string_view rest(pszUnknown, strnlen(pszUnknown, UPDATE_TEXT_LEN));
    size_t used = strnlen(szText, sizeof szText);
    if (used + rest.size() <= sizeof szText - 1) {
        UPDATE_AppendText(szText, rest);
        return;
    }
    std::vector<std::string> words;
    UPDATE_SplitRelaunchWords(rest, &words);
    for (const std::string &word : words) UPDATE_AppendWholeWord(szText, UPDATE_RelaunchWord(word));
}
