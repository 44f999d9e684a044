// Shell words, bounded command formatting and reading a command's first line.
#include "runtime/shell.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/fd.h"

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

int UPDATE_ReadCmdLine(const char *pszCmd, char *pszBuf, size_t size)
{
    memset(pszBuf, 0, size);
    UniquePipe pipe(popen(pszCmd, "r"));
    if (!pipe) return -1;
    if (!fgets(pszBuf, static_cast<int>(size), pipe.get())) {
        pszBuf[0] = '\0';
        return 0;
    }
    return static_cast<int>(strlen(pszBuf));
}
