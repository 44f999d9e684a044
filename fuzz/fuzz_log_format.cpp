// The log's own printf formatter against the C library's: one conversion
// built from the input (flags, width and precision as digits or '*', length,
// conversion), literal text around it and a "%d" behind it, so a conversion
// that takes the wrong number or size of arguments shows in the marker. The
// text of %s and %c must come out as snprintf gives it with its control
// characters escaped; everything else byte for byte.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "runtime/log_format.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::Quiet();
    return 0;
}

namespace {

constexpr int kMarker = -271828;

struct Conv {
    char c;
    const char *lengths[9];  // the length modifiers the conversion takes
};

constexpr Conv kConvs[] = {
    {'d', {"", "hh", "h", "l", "ll", "z", "j", "t"}}, {'i', {"", "h", "l", "ll"}},
    {'u', {"", "hh", "h", "l", "ll", "z", "j", "t"}}, {'o', {"", "l", "ll"}},
    {'x', {"", "hh", "l", "ll", "z"}},                {'X', {"", "h", "j"}},
    {'c', {""}},                                      {'s', {""}},
    {'p', {""}},                                      {'f', {"", "L"}},
    {'e', {"", "L"}},                                 {'g', {"", "L"}},
    {'G', {"", "L"}},                                 {'a', {"", "L"}},
    {'%', {""}},
};

// The escape the log applies to outside text, written out independently.
std::string Shown(const std::string &text)
{
    std::string out;
    char buf[5];
    for (unsigned char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else out += static_cast<char>(c);
    }
    return out;
}

class Input {
public:
    Input(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
    template <typename T>
    T Value()
    {
        T v{};
        size_t n = std::min(sizeof v, static_cast<size_t>(end_ - p_));
        memcpy(&v, p_, n);
        p_ += n;
        return v;
    }
    // Up to max bytes of text without NUL (and without '%' for literal text).
    std::string Text(size_t max, bool bLiteral)
    {
        std::string s;
        size_t n = std::min<size_t>(Byte() % (max + 1), static_cast<size_t>(end_ - p_));
        for (size_t i = 0; i < n; ++i) {
            char c = static_cast<char>(*p_++);
            if (c == '\0' || (bLiteral && c == '%')) c = 'x';
            s += c;
        }
        return s;
    }

private:
    const uint8_t *p_;
    const uint8_t *end_;
};

std::string Logged(const char *pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    std::string s = UPDATE_FormatLogText(pszFormat, ap);
    va_end(ap);
    return s;
}

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#pragma clang diagnostic ignored "-Wformat-security"
// The directive alone through snprintf, and the whole format through the log.
template <typename... Args>
void Compare(const std::string &pre, const std::string &directive, const std::string &mid, bool bShown,
             Args... args)
{
    int n = snprintf(nullptr, 0, directive.c_str(), args...);
    if (n < 0) return;  // nothing the C library formats either
    std::string conv(static_cast<size_t>(n), '\0');
    snprintf(conv.data(), conv.size() + 1, directive.c_str(), args...);
    std::string want = pre + (bShown ? Shown(conv) : conv) + mid + std::to_string(kMarker);
    std::string format = pre + directive + mid + "%d";
    std::string got = Logged(format.c_str(), args..., kMarker);
    if (got != want) {
        fprintf(stderr, "format \"%s\": log \"%s\", snprintf \"%s\"\n", format.c_str(), got.c_str(), want.c_str());
        abort();
    }
}
#pragma clang diagnostic pop

template <typename T>
void WithStars(Input &in, int nStars, const std::string &pre, const std::string &dir, const std::string &mid,
               bool bShown, T value)
{
    // Widths and precisions from the arguments stay small: the point is
    // which argument is taken, not how much padding fits.
    int a = static_cast<int>(static_cast<int8_t>(in.Byte())) % 64;
    int b = static_cast<int>(static_cast<int8_t>(in.Byte())) % 64;
    if (nStars == 0) Compare(pre, dir, mid, bShown, value);
    else if (nStars == 1) Compare(pre, dir, mid, bShown, a, value);
    else Compare(pre, dir, mid, bShown, a, b, value);
}

template <typename T>
void Run(Input &in, int nStars, const std::string &pre, const std::string &dir, const std::string &mid, T value)
{
    WithStars(in, nStars, pre, dir, mid, false, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in(data, size);
    const Conv &conv = kConvs[in.Byte() % (sizeof kConvs / sizeof kConvs[0])];
    int nLengths = 0;
    while (nLengths < 9 && conv.lengths[nLengths]) ++nLengths;
    const std::string length = conv.lengths[in.Byte() % nLengths];

    std::string dir = "%";
    int nStars = 0;
    if (conv.c != '%') {
        uint8_t flags = in.Byte();
        for (int i = 0; i < 5; ++i)
            if (flags & (1u << i)) dir += "-+ #0"[i];
        uint8_t width = in.Byte();
        if (width % 3 == 1) dir += std::to_string(width / 3 % 40);
        if (width % 3 == 2) {
            dir += '*';
            ++nStars;
        }
        uint8_t precision = in.Byte();
        if (precision % 3 == 1) dir += "." + std::to_string(precision / 3 % 40);
        if (precision % 3 == 2) {
            dir += ".*";
            ++nStars;
        }
    }
    dir += length;
    dir += conv.c;
    const std::string pre = in.Text(16, true);
    const std::string mid = in.Text(16, true);

    switch (conv.c) {
    case '%': Compare(pre, dir, mid, false); break;
    case 'c': WithStars(in, nStars, pre, dir, mid, true, static_cast<int>(in.Byte())); break;
    case 's': {
        std::string text = in.Text(64, false);
        WithStars(in, nStars, pre, dir, mid, true, text.c_str());
        break;
    }
    case 'p': Run(in, nStars, pre, dir, mid, in.Value<void *>()); break;
    case 'f': case 'e': case 'g': case 'G': case 'a':
        if (length == "L") Run(in, nStars, pre, dir, mid, static_cast<long double>(in.Value<double>()));
        else Run(in, nStars, pre, dir, mid, in.Value<double>());
        break;
    default: {
        const bool bSigned = conv.c == 'd' || conv.c == 'i';
        if (length == "l") bSigned ? Run(in, nStars, pre, dir, mid, in.Value<long>())
                                   : Run(in, nStars, pre, dir, mid, in.Value<unsigned long>());
        else if (length == "ll") bSigned ? Run(in, nStars, pre, dir, mid, in.Value<long long>())
                                         : Run(in, nStars, pre, dir, mid, in.Value<unsigned long long>());
        else if (length == "z") bSigned ? Run(in, nStars, pre, dir, mid, in.Value<ssize_t>())
                                        : Run(in, nStars, pre, dir, mid, in.Value<size_t>());
        else if (length == "j") bSigned ? Run(in, nStars, pre, dir, mid, in.Value<intmax_t>())
                                        : Run(in, nStars, pre, dir, mid, in.Value<uintmax_t>());
        else if (length == "t") Run(in, nStars, pre, dir, mid, in.Value<ptrdiff_t>());
        else bSigned ? Run(in, nStars, pre, dir, mid, in.Value<int>()) : Run(in, nStars, pre, dir, mid, in.Value<unsigned>());
        break;
    }
    }
    return 0;
}
