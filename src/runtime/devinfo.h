// What the installed firmware says about itself: the version file, the board
// type and the boot loader revision.
#pragma once

constexpr int DEVINFO_TEXT_LEN = 128;  // versions, board type, boot loader revision
constexpr int DEVINFO_DATE_LEN = 11;   // YYYY-MM-DD
constexpr int DEVINFO_TIME_LEN = 9;    // hh:mm:ss

using DevInfoText = char[DEVINFO_TEXT_LEN];
using DevInfoDate = char[DEVINFO_DATE_LEN];
using DevInfoTime = char[DEVINFO_TIME_LEN];

int UPDATE_ReadVersionFile(DevInfoText &szPub, DevInfoText &szNew, DevInfoText &szInn, DevInfoDate &szDate,
                           DevInfoTime &szTime);
// The same for a version file at another path (the host package tool).
int UPDATE_ReadVersionFileAt(const char *pszFile, DevInfoText &szPub, DevInfoText &szNew, DevInfoText &szInn,
                             DevInfoDate &szDate, DevInfoTime &szTime);

// The version file's values with the presets every reader starts from.
struct InstalledVersions {
    char szPub[DEVINFO_TEXT_LEN] = "Unknown";
    char szNew[DEVINFO_TEXT_LEN] = "Unknown";
    char szInn[DEVINFO_TEXT_LEN] = "Unknown";
    char szDate[DEVINFO_DATE_LEN] = "";
    char szTime[DEVINFO_TIME_LEN] = "";
};
inline int UPDATE_ReadInstalledVersions(InstalledVersions &v)
{
    return UPDATE_ReadVersionFile(v.szPub, v.szNew, v.szInn, v.szDate, v.szTime);
}
int UPDATE_GetBoardType(DevInfoText &szBoardType);
int UPDATE_GetUbootVersion(DevInfoText &szUbootVer);
