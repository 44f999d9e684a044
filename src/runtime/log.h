// The logging service: time-stamped entries in /var/log/update.log naming the
// issuing unit and line, and the bare echo on standard output.
//
// Each source file names the unit its messages are filed under before it logs:
//     static constexpr const char kLogUnit[] = "update";
#pragma once

#include <cstdio>

#define UPDATE_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

extern FILE *pfLogFile;

// Writes one entry if the log is open; never fails towards the caller.
void UPDATE_LogWrite(const char *pszUnit, int iLine, const char *pszFormat, ...) UPDATE_PRINTF(3, 4);
// Writes one entry and echoes the same text as one line on standard output.
void UPDATE_LogEcho(const char *pszUnit, int iLine, const char *pszFormat, ...) UPDATE_PRINTF(3, 4);
// Writes one entry and shows the same text as one line on standard error:
// every line the operator reads besides the fixed messages (a cause, what to
// do next, a notice), so standard output carries only the fixed lines that
// scripts read by position. With the log closed the line still reaches
// standard error.
void UPDATE_LogNote(const char *pszUnit, int iLine, const char *pszFormat, ...) UPDATE_PRINTF(3, 4);
// Prints the text as one line on standard output, whether or not the log is open.
void UPDATE_Echo(const char *pszFormat, ...) UPDATE_PRINTF(1, 2);

// Opens the update log in append mode (closing an open handle first);
// returns 0 or -1.
int UPDATE_OpenLog(const char *pszPath);
// The same with a stream the log then owns (the host package tool gathers
// the entries in memory); nullptr gives -1.
int UPDATE_OpenLogStream(FILE *pf);
// Closes the log under the logging lock; later entries are dropped.
void UPDATE_CloseLog();

// Where an external tool's error output is appended: the update log when it
// can be opened for appending, otherwise /dev/null.
const char *UPDATE_ToolErrorLog();

#define UPDATE_LOG(...) UPDATE_LogWrite(kLogUnit, __LINE__, __VA_ARGS__)
#define UPDATE_LOG_ECHO(...) UPDATE_LogEcho(kLogUnit, __LINE__, __VA_ARGS__)
// An added line: the log and standard error, never standard output.
#define UPDATE_LOG_NOTE(...) UPDATE_LogNote(kLogUnit, __LINE__, __VA_ARGS__)
