// Bounded text helpers: fixed buffers are cut exactly at their limits.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

// Copies at most size - 1 characters and terminates; returns the length stored.
inline size_t UPDATE_CopyText(char *pszDst, size_t size, std::string_view src)
{
    if (size == 0) return 0;
    size_t n = src.size() < size - 1 ? src.size() : size - 1;
    if (n != 0) memcpy(pszDst, src.data(), n);  // an empty view may carry no pointer
    pszDst[n] = '\0';
    return n;
}

template <size_t N>
inline size_t UPDATE_CopyText(char (&dst)[N], std::string_view src) { return UPDATE_CopyText(dst, N, src); }

// Appends as much as fits behind the text already in the buffer.
inline size_t UPDATE_AppendText(char *pszDst, size_t size, std::string_view src)
{
    size_t used = strnlen(pszDst, size);
    if (used >= size) return used;
    return used + UPDATE_CopyText(pszDst + used, size - used, src);
}

template <size_t N>
inline size_t UPDATE_AppendText(char (&dst)[N], std::string_view src) { return UPDATE_AppendText(dst, N, src); }

// A fixed field that may lack its NUL: the text up to the first NUL or the end.
inline std::string_view UPDATE_FieldText(const char *p, size_t size) { return {p, strnlen(p, size)}; }
