// Whether a package may be installed on this board.
#pragma once

#include <cstdint>

extern char szLocalInnerVersion[129];
extern char szImagePubVersion[129];

// pszList is split in place; 0 when the board type is listed, else -1.
int UPDATE_CheckCompatible(char *pszList, const char *pszBoardType);
// 0 go ahead, -2 not newer / no installed version, -3 incompatible.
// pszHead (256 bytes) and pszList (1792 bytes) are split in place.
int UPDATE_CheckUpdateValid(unsigned ulForceFlag, char *pszHead, char *pszList, uint32_t *puCrcNum);
