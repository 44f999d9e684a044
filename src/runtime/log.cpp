// The update log and the echo.
#include "runtime/log.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform.h"
#include "runtime/console.h"
#include "runtime/fd.h"
#include "runtime/log_format.h"
#include "runtime/scoped_lock.h"

FILE *pfLogFile = nullptr;

namespace {

// Serialises entries against each other and against opening and closing the
// log; pfLogFile is read and written only under it.
pthread_mutex_t g_logLock = PTHREAD_MUTEX_INITIALIZER;
// Whether the log is open, for a lock-free look before formatting an entry
// that would be dropped; kept in step with pfLogFile under the lock.
std::atomic<bool> g_bLogOpen{false};

// Control characters that outside text brings into a message are shown
// escaped (\n, \r, \t, \xHH): a package or a command line can neither start a
// line of its own in the log nor send control sequences to the console. The
// program's own format text is written as it stands.
void AppendShown(std::string &out, std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += ch;
        }
    }
}

// One conversion of a printf format, with the width and precision taken from
// the arguments where it asks for them ('*').
struct Conversion {
    std::string directive;  // the conversion as written, e.g. "%-8.*s"
    int nStars = 0;
    int aiStars[2] = {};
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename T>
std::string FormatOne(const Conversion &conv, T value)
{
    auto run = [&](char *pBuf, size_t size) {
        const char *f = conv.directive.c_str();
        if (conv.nStars == 0) return snprintf(pBuf, size, f, value);
        if (conv.nStars == 1) return snprintf(pBuf, size, f, conv.aiStars[0], value);
        return snprintf(pBuf, size, f, conv.aiStars[0], conv.aiStars[1], value);
    };
    int n = run(nullptr, 0);
    if (n <= 0) return {};
    std::string text(static_cast<size_t>(n), '\0');
    run(text.data(), text.size() + 1);
    return text;
}
#pragma GCC diagnostic pop

enum class Length { kNone, kChar, kShort, kLong, kLongLong, kSize, kMax, kPtrDiff, kLongDouble };

Length ReadLength(const char *&p)
{
    switch (*p) {
    case 'h': ++p; if (*p == 'h') { ++p; return Length::kChar; } return Length::kShort;
    case 'l': ++p; if (*p == 'l') { ++p; return Length::kLongLong; } return Length::kLong;
    case 'z': ++p; return Length::kSize;
    case 'j': ++p; return Length::kMax;
    case 't': ++p; return Length::kPtrDiff;
    case 'L': ++p; return Length::kLongDouble;
    default: return Length::kNone;
    }
}

std::string FormatSigned(const Conversion &conv, Length len, va_list *ap)
{
    switch (len) {
    case Length::kLong: return FormatOne(conv, va_arg(*ap, long));
    case Length::kLongLong: return FormatOne(conv, va_arg(*ap, long long));
    case Length::kSize: return FormatOne(conv, va_arg(*ap, ssize_t));
    case Length::kMax: return FormatOne(conv, va_arg(*ap, intmax_t));
    case Length::kPtrDiff: return FormatOne(conv, va_arg(*ap, ptrdiff_t));
    default: return FormatOne(conv, va_arg(*ap, int));  // char and short arrive as int
    }
}

std::string FormatUnsigned(const Conversion &conv, Length len, va_list *ap)
{
    switch (len) {
    case Length::kLong: return FormatOne(conv, va_arg(*ap, unsigned long));
    case Length::kLongLong: return FormatOne(conv, va_arg(*ap, unsigned long long));
    case Length::kSize: return FormatOne(conv, va_arg(*ap, size_t));
    case Length::kMax: return FormatOne(conv, va_arg(*ap, uintmax_t));
    case Length::kPtrDiff: return FormatOne(conv, va_arg(*ap, ptrdiff_t));
    default: return FormatOne(conv, va_arg(*ap, unsigned));
    }
}

// Formats one conversion that starts at *pszAt ('%') and moves past it.
void AppendConversion(std::string &out, const char *&pszAt, va_list *ap)
{
    const char *start = pszAt;
    const char *p = start + 1;
    Conversion conv;
    p += strspn(p, "-+ #0");
    if (*p == '*') {
        conv.aiStars[conv.nStars++] = va_arg(*ap, int);
        ++p;
    } else {
        p += strspn(p, "0123456789");
    }
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            conv.aiStars[conv.nStars++] = va_arg(*ap, int);
            ++p;
        } else {
            p += strspn(p, "0123456789");
        }
    }
    Length len = ReadLength(p);
    char c = *p;
    if (c == '\0') {  // a '%' that ends the format: shown as written
        out += start;
        pszAt = p;
        return;
    }
    conv.directive.assign(start, static_cast<size_t>(p + 1 - start));
    pszAt = p + 1;
    switch (c) {
    case '%': out += '%'; break;
    case 'd': case 'i': out += FormatSigned(conv, len, ap); break;
    case 'u': case 'o': case 'x': case 'X': out += FormatUnsigned(conv, len, ap); break;
    case 'c': AppendShown(out, FormatOne(conv, va_arg(*ap, int))); break;
    case 's': AppendShown(out, FormatOne(conv, va_arg(*ap, const char *))); break;
    case 'p': out += FormatOne(conv, va_arg(*ap, void *)); break;
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
        out += len == Length::kLongDouble ? FormatOne(conv, va_arg(*ap, long double))
                                          : FormatOne(conv, va_arg(*ap, double));
        break;
    default: out += conv.directive; break;  // nothing the compiler's format check lets through
    }
}

void WriteEntry(const char *pszUnit, int iLine, const char *pszText)
{
    ScopedLock lock(g_logLock);
    if (!pfLogFile) return;
    time_t now = time(nullptr);
    struct tm tmNow;
    localtime_r(&now, &tmNow);
    char szDate[12];
    char szTime[12];
    // The modulo only tells the compiler the fields' ranges; real values pass unchanged.
    auto field = [](int v, unsigned limit) { return static_cast<unsigned>(v) % limit; };
    snprintf(szDate, sizeof szDate, "%.4u-%.2u-%.2u", field(tmNow.tm_year + 1900, 10000), field(tmNow.tm_mon + 1, 100),
             field(tmNow.tm_mday, 100));
    snprintf(szTime, sizeof szTime, "%.2u:%.2u:%.2u", field(tmNow.tm_hour, 100), field(tmNow.tm_min, 100),
             field(tmNow.tm_sec, 100));
    fprintf(pfLogFile, "%s %s[%s %d]%s\n", szDate, szTime, pszUnit, iLine, pszText);
    fflush(pfLogFile);
}

void EchoText(const char *pszText, FILE *pf = stdout)
{
    // One write per message, so lines of the two threads never mix.
    flockfile(pf);
    UPDATE_ConsoleBreakLine();
    fputs(pszText, pf);
    fputc('\n', pf);
    fflush(pf);
    funlockfile(pf);
}

}  // namespace

std::string UPDATE_FormatLogText(const char *pszFormat, va_list ap)
{
    std::string text;
    va_list args;
    va_copy(args, ap);
    const char *p = pszFormat;
    while (*p) {
        const char *pct = strchr(p, '%');
        if (!pct) {
            text += p;
            break;
        }
        text.append(p, static_cast<size_t>(pct - p));
        p = pct;
        AppendConversion(text, p, &args);
    }
    va_end(args);
    return text;
}

std::string UPDATE_ShownText(std::string_view text)
{
    std::string out;
    AppendShown(out, text);
    return out;
}

void UPDATE_LogWrite(const char *pszUnit, int iLine, const char *pszFormat, ...)
{
    if (!g_bLogOpen.load(std::memory_order_relaxed)) return;  // saves the formatting; WriteEntry checks again
    va_list ap;
    va_start(ap, pszFormat);
    const std::string msg = UPDATE_FormatLogText(pszFormat, ap);
    va_end(ap);
    WriteEntry(pszUnit, iLine, msg.c_str());
}

void UPDATE_LogEcho(const char *pszUnit, int iLine, const char *pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    const std::string msg = UPDATE_FormatLogText(pszFormat, ap);
    va_end(ap);
    WriteEntry(pszUnit, iLine, msg.c_str());
    EchoText(msg.c_str());
}

void UPDATE_LogNote(const char *pszUnit, int iLine, const char *pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    const std::string msg = UPDATE_FormatLogText(pszFormat, ap);
    va_end(ap);
    WriteEntry(pszUnit, iLine, msg.c_str());
    // Standard output carries the tool's own lines; what it adds goes here,
    // after what standard output holds so far.
    fflush(stdout);
    EchoText(msg.c_str(), stderr);
}

void UPDATE_Echo(const char *pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    const std::string msg = UPDATE_FormatLogText(pszFormat, ap);
    va_end(ap);
    EchoText(msg.c_str());
}

int UPDATE_OpenLog(const char *pszPath) { return UPDATE_OpenLogStream(fopen(pszPath, "a+e")); }

int UPDATE_OpenLogStream(FILE *pf)
{
    ScopedLock lock(g_logLock);
    if (pfLogFile) fclose(pfLogFile);
    pfLogFile = pf;
    g_bLogOpen = pf != nullptr;
    return pf ? 0 : -1;
}

void UPDATE_CloseLog()
{
    ScopedLock lock(g_logLock);
    if (pfLogFile) fclose(pfLogFile);
    pfLogFile = nullptr;
    g_bLogOpen = false;
}

const char *UPDATE_ToolErrorLog()
{
    // A redirection that the shell cannot open keeps it from starting the
    // tool at all; the run goes on without a log, so must the tool.
    UniqueFd probe(open(platform::kUpdateLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644));
    return probe ? platform::kUpdateLog : platform::kDevNull;
}
