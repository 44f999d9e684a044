// Whether a package may be installed on this board.
#pragma once

#include <cstdint>

#include "package_format.h"
#include "runtime/devinfo.h"
#include "update_error.h"

extern char szLocalInnerVersion[129];
extern char szImagePubVersion[129];

// pszList is split in place; 0 when the board type is listed, else -1.
int UPDATE_CheckCompatible(char *pszList, const char *pszBoardType);
// 0 go ahead, -2 not newer / no installed version, -3 incompatible.
// pszHead (256 bytes) and pszList (1792 bytes) are split in place. A
// specified entry point: the tool itself runs UPDATE_CheckUpdateValidWith.
int UPDATE_CheckUpdateValid(unsigned ulForceFlag, char *pszHead, char *pszList, uint32_t *puCrcNum);

// What the decision hands on to the rest of the run: the installed
// InnerVersion, the package's PubVersion and the body CRC from its head. A
// field the decision does not reach stays as it was.
struct DecidedVersions {
    char szLocalInner[129];
    char szImagePub[129];
    uint32_t ulCrcNum;
};

// Where the decision learns what is installed: the device's own readers
// (runtime/devinfo.h) unless a test hands in others.
struct DecisionSources {
    int (*pfnReadVersionFile)(DevInfoText &szPub, DevInfoText &szNew, DevInfoText &szInn, DevInfoDate &szDate,
                              DevInfoTime &szTime);
    int (*pfnGetBoardType)(DevInfoText &szBoardType);
};
// The decision itself: None, NotNewer or Incompatible.
UpdateError UPDATE_CheckUpdateValidWith(const DecisionSources *pstSources, unsigned ulForceFlag, char *pszHead,
                                        char *pszList, uint32_t *puCrcNum);
// The decision of an update run, its versions into pstDecided instead of
// the process-wide texts.
UpdateError UPDATE_DecideUpdate(unsigned ulForceFlag, char *pszHead, char *pszList, DecidedVersions *pstDecided);
UpdateError UPDATE_DecideUpdateWith(const DecisionSources *pstSources, unsigned ulForceFlag, char *pszHead,
                                    char *pszList, DecidedVersions *pstDecided);
// The decision of a run that completes the package's own interrupted update
// (its journal is open): the board must be listed; the installed version is
// not compared and may be unreadable. None or Incompatible.
UpdateError UPDATE_DecideCompletion(char *pszHead, char *pszList, DecidedVersions *pstDecided);
UpdateError UPDATE_DecideCompletionWith(const DecisionSources *pstSources, char *pszHead, char *pszList,
                                        DecidedVersions *pstDecided);

// The fields of a version head, each cut to the characters that count.
struct VersionHeadFields {
    int iFields;          // how many '$'-separated fields the head has
    char szInner[PKG_HEAD_INNER_CHARS + 1];    // field 0
    char szUnused[PKG_HEAD_UNUSED_CHARS + 1];  // field 1
    char szPub[PKG_HEAD_PUB_CHARS + 1];        // field 2
    char szCrcSum[PKG_HEAD_CRC_CHARS + 1];     // field 3
};
// Splits the head in place at each '$' within its 256 bytes; afterwards the
// head reads as its field 0 alone, cut to 128 characters, and is terminated
// even when the package filled all 256 bytes.
void UPDATE_SplitVersionHead(char *pszHead, VersionHeadFields *pstFields);
