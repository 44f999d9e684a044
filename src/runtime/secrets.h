// How secrets look where the program shows a value that may hold one: the
// log, the console, a logged command line.
#pragma once

#include <string>
#include <string_view>

inline constexpr const char UPDATE_SECRET_MASK[] = "******";

// The address with the password of its user information and every value of
// its query shown as the mask: "http://fw:******@host/p?token=******".
// A text without "://" comes back unchanged.
std::string UPDATE_MaskUrl(std::string_view url);
