// Encoding a request back into command words (szUpdatePara) for the packaged
// or relaunched update tool. Every operation appends to a NUL-terminated
// RequestText.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "update_types.h"

// Appends the word and one blank when both fit whole, and says whether they
// did: a word cut short would reach the other tool as a different word.
bool UPDATE_AppendWholeWord(RequestText &szText, std::string_view word);
// A word of the relaunch text as it is stored there: unchanged when it needs
// nothing, otherwise single-quoted like a shell word, so an empty word or one
// with blanks or quotes in it stays one word ('' 'a b' 'it'\''s').
std::string UPDATE_RelaunchWord(std::string_view word);
// The words of a relaunch text: blanks separate, quoted parts as above. False
// for a text whose quote is not closed.
bool UPDATE_SplitRelaunchWords(std::string_view text, std::vector<std::string> *pWords);
// The relaunch word of one kind value ("all " for UPDATE_TYPE_ALL); any other
// value appends "all ", or nothing when bNoDefault is set.
void UPDATE_AppendTypeWord(unsigned ulType, bool bNoDefault, RequestText &szText);
void UPDATE_AppendFlagWords(unsigned ulForce, unsigned ulReboot, RequestText &szText);
void UPDATE_EncodePara(const UpdateRequest *pstReq, const char *pszUnknown, RequestText &szText);
