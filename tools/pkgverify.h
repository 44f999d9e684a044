// Whether a package is sound, lists a board and would be taken by a
// recorder with a given version file: the recorder's own checks, run on the
// host.
#pragma once

#include <string>
#include <vector>

#include "pkgbuild.h"

// Exit statuses of "pkgtool verify" (and "pkgtool show" for a broken package).
enum : int {
    PKG_STATUS_OK = 0,
    PKG_STATUS_BROKEN = 1,        // unreadable, cut, wrong crcSum, table or data behind the end
    PKG_STATUS_USAGE = 2,         // the command line
    PKG_STATUS_INCOMPATIBLE = 3,  // the board type is not in the compatibility list
    PKG_STATUS_NOT_NEWER = 4,     // the recorder would refuse it without -force
    PKG_STATUS_UNSIGNED = 5,      // --trust: not signed by one of the given keys
};

struct PkgVerdict {
    std::vector<std::string> problems;  // what makes the package broken
    int32_t boardId = 0;                // whose flash layout the images were checked against
    bool bBoardChecked = false;
    bool bListed = false;
    bool bInstalledChecked = false;
    int iDecision = 0;                  // the recorder's update decision: 0, -2 or -3
    std::string installedPub;           // PubVersion of the version file
    std::vector<std::string> log;       // what the recorder logs while it decides
    std::string reason;                 // the recorder's message that refuses it, "" when it takes it
    std::string installedFormat;        // why the version file is not one the recorder can compare, or ""
    int status = PKG_STATUS_OK;         // the gravest finding
};

// boardId: the profile and flash layout the images must fit (role slots,
// partition sizes, NOR flash offsets); pszBoard: a board type or nullptr; pszInstalled: a version file or nullptr
// (it needs a board type: the recorder's decision checks both). 0 with the
// verdict, or -1 with the reason when the package cannot be read at all.
int PKG_Verify(const std::string &path, int32_t boardId, const char *pszBoard, const char *pszInstalled, PkgInfo *pInfo,
               PkgVerdict *pVerdict, std::string *pErr);
