// Getting the package onto a local file system and reading its head.
#pragma once

#include <cstddef>

constexpr int LOAD_CMD_LEN = 513;

int UPDATE_GetLoadCmd(unsigned ulTransType, const char *pszRemote, const char *pszUser, const char *pszPassword,
                      const char *pszFileName, const char *pszUrl, char *pszCmd);
int UPDATE_GetRemoteBinFile(unsigned ulTransType, const char *pszRemote, const char *pszUser,
                            const char *pszPassword, const char *pszFileName, const char *pszUrl);
// pszHead: 256 bytes, pszList: 1792 bytes, both zero-filled by the caller.
int UPDATE_GetPackageHead(unsigned ulTransType, const char *pszRemote, const char *pszUser,
                          const char *pszPassword, const char *pszFileName, const char *pszUrl, char *pszHead,
                          char *pszList);
