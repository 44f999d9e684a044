// What the installed firmware says about itself: the version file, the board
// type and the boot loader revision.
#pragma once

constexpr int DEVINFO_TEXT_LEN = 128;  // versions, board type, boot loader revision
constexpr int DEVINFO_DATE_LEN = 11;   // YYYY-MM-DD
constexpr int DEVINFO_TIME_LEN = 9;    // hh:mm:ss

// Buffers of DEVINFO_TEXT_LEN / DATE_LEN / TIME_LEN bytes.
int UPDATE_ReadVersionFile(char *pszPub, char *pszNew, char *pszInn, char *pszDate, char *pszTime);
int UPDATE_GetBoardType(char *pszBoardType);
int UPDATE_GetUbootVersion(char *pszUbootVer);
void UPDATE_ShowVersion(unsigned ulMode);
