// The command line: parsing into an UpdateRequest, the help text, the remote
// address check and the start-of-run lines. The encoding back into words is
// in runtime/request_words.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "update_types.h"

constexpr const char UPDATE_TOOL_VERSION[] = "v2.01";

// 0, or -1 when an argument count check failed or a word was unrecognised
// (szUnknown, zero-filled, then lists them).
// *pbRelaunched, if given, tells whether the words carry "-loop", the mark of
// a second stage (the request alone cannot: without a FILE word its
// UpdateType is 0 like that of an information request).
int UPDATE_ParseArgs(int argc, const char *const *argv, UpdateRequest *pstReq, RequestText &szUnknown,
                     bool *pbRelaunched = nullptr);
// The line that names words the parser does not know, each with the known
// word it is closest to when one is a slip away:
// "unknown word 'al' (did you mean 'all'?); asking the package's own update tool".
// "" when pszUnknown holds no word.
std::string UPDATE_DescribeUnknownWords(const char *pszUnknown);
// The FILE word or option closest to word within a small edit distance, or "".
std::string_view UPDATE_LikelyWord(std::string_view word);
void UPDATE_Usage();
int UPDATE_CheckRemote(const UpdateRequest *pstReq);
int UPDATE_CheckIp(const char *pszIp);
void UPDATE_LogStart(int argc, const char *const *argv, const UpdateRequest *pstReq);
// The check-only form of the words after argv[0], as the operator would type
// it: "update -check -tftp SERVER all" (a password shown masked, words the
// shell would split quoted).
std::string UPDATE_CheckCommandText(int argc, const char *const *argv);
