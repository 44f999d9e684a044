// The log's message formatter on its own: printf formatting in which the text
// that %s and %c bring in is shown escaped (see log.cpp), open to the fuzz
// target that holds it against vsnprintf.
#pragma once

#include <cstdarg>
#include <string>

std::string UPDATE_FormatLogText(const char *pszFormat, va_list ap);
