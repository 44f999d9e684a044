// Firmware version strings: parsing into type and value strings, and ordering.
#pragma once

constexpr int VER_TEXT_LEN = 129;  // callers' version buffers

// valueOut: 10 bytes, typeOut: 6 bytes. 1 when valid, 0 when not.
int VER_ParseVersion(const char *pszVersion, char *pszValue, char *pszType, int *piCFlag);
// 1: image newer (or a 'T' build); 0: equal or invalid; -1: missing, other type, older.
int VER_CompareVersion(const char *pszImageVer, const char *pszBoardVer);
