// Shell words, bounded command formatting and reading a command's first line.
#include "runtime/shell.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/fd.h"

namespace {

// Characters the shell takes literally wherever they stand in a word.
bool IsPlainChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return strchr("_./-+,:@%=", c) != nullptr && c != '\0';
}

// Names the shell runs itself (builtins, reserved words) rather than as a
// program found on PATH.
bool IsShellOwnName(std::string_view name)
{
    static constexpr std::string_view kOwn[] = {
        ".",        ":",      "alias",   "bg",     "break", "case",  "cd",     "chdir",  "command", "continue",
        "do",       "done",   "echo",    "elif",   "else",  "esac",  "eval",   "exec",   "exit",    "export",
        "false",    "fc",     "fg",      "fi",     "for",   "function", "getopts", "hash", "help",  "if",
        "in",       "jobs",   "kill",    "let",    "local", "printf", "pwd",   "read",   "readonly", "return",
        "select",   "set",    "shift",   "source", "test",  "then",  "time",   "times",  "trap",    "true",
        "type",     "ulimit", "umask",   "unalias", "unset", "until", "wait",  "while",
    };
    for (std::string_view own : kOwn)
        if (name == own) return true;
    return false;
}

}  // namespace

bool UPDATE_SplitPlainCommand(std::string_view cmd, std::vector<std::string> *pWords)
{
    pWords->clear();
    std::string word;
    bool bInWord = false;
    for (size_t i = 0; i < cmd.size(); ++i) {
        char c = cmd[i];
        if (c == ' ' || c == '\t') {
            if (bInWord) pWords->push_back(word);
            word.clear();
            bInWord = false;
        } else if (c == '\'') {
            size_t end = cmd.find('\'', i + 1);
            if (end == std::string_view::npos) return false;
            word.append(cmd.substr(i + 1, end - i - 1));
            bInWord = true;
            i = end;
        } else if (IsPlainChar(c)) {
            // An assignment before the program name changes its environment.
            if (c == '=' && pWords->empty()) return false;
            word += c;
            bInWord = true;
        } else {
            return false;
        }
    }
    if (bInWord) pWords->push_back(word);
    if (pWords->empty() || IsShellOwnName((*pWords)[0])) return false;
    // A quoted name that holds a blank or nothing is no plain program name.
    return (*pWords)[0].find_first_of(" \t") == std::string::npos && !(*pWords)[0].empty();
}

std::string UPDATE_ShellWord(std::string_view value)
{
    std::string word;
    word.reserve(value.size() + 2);
    word += '\'';
    for (char c : value) {
        if (c == '\'')
            word += "'\\''";
        else
            word += c;
    }
    word += '\'';
    return word;
}

int UPDATE_FormatCmd(char *pszBuf, size_t size, const char *pszFormat, ...)
{
    if (size == 0) return -1;
    va_list ap;
    va_start(ap, pszFormat);
    int n = vsnprintf(pszBuf, size, pszFormat, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        pszBuf[0] = '\0';
        return -1;
    }
    return n;
}
