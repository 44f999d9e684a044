// The log's message formatter: printf formatting in which the text that %s
// and %c bring in is shown escaped (see log.cpp). Every logged and echoed
// message is made by it; the fuzz target holds it against vsnprintf.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

std::string UPDATE_FormatLogText(const char *pszFormat, va_list ap);
// Outside text as the log shows it: control characters escaped, so that it
// stays on one line.
std::string UPDATE_ShownText(std::string_view text);
