// Firmware version strings: parsing into type and value strings, and ordering.
#pragma once

constexpr int VER_TEXT_LEN = 129;  // callers' version buffers
constexpr int VER_VALUE_LEN = 10;  // the value string: 9 characters and the NUL
constexpr int VER_TYPE_LEN = 6;    // the type string: 5 characters and the NUL

// 1 when valid, 0 when not.
int VER_ParseVersion(const char *pszVersion, char (&szValue)[VER_VALUE_LEN], char (&szType)[VER_TYPE_LEN],
                     int *piCFlag);
// 1: image newer (or a 'T' build); 0: equal or invalid; -1: missing, other type, older.
int VER_CompareVersion(const char *pszImageVer, const char *pszBoardVer);
