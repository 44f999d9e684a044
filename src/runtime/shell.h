// Building shell command lines from outside values. Every value that did not
// come from the program's own constants goes through UPDATE_ShellWord, so the
// shell reads it as exactly one word, whatever it holds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/log.h"

// The value as one single-quoted shell word ('it'\''s').
std::string UPDATE_ShellWord(std::string_view value);

// The words of a command line that the shell would run as one program with
// no expansion, redirection or builtin: blank-separated words of plain
// characters and whole single-quoted parts. False for anything else (the
// command then needs the shell itself).
bool UPDATE_SplitPlainCommand(std::string_view cmd, std::vector<std::string> *pWords);

// snprintf into a fixed buffer that refuses to cut: returns the length, or -1
// when the text does not fit (the buffer then holds an empty text). A cut
// command line could run something other than what was built.
[[nodiscard]] int UPDATE_FormatCmd(char *pszBuf, size_t size, const char *pszFormat, ...) UPDATE_PRINTF(3, 4);
