// The log's message formatter on its own: printf formatting in which the text
// that %s and %c bring in is shown escaped (see log.cpp), open to the fuzz
// target that holds it against vsnprintf.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

std::string UPDATE_FormatLogText(const char *pszFormat, va_list ap);
// Outside text as the log shows it: control characters escaped, so that it
// stays on one line.
std::string UPDATE_ShownText(std::string_view text);
