// Reading the upgrade package: the sub-image table, the body CRC and the
// package's location, and copying members out into files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "package_format.h"

constexpr size_t PKG_IO_BLOCK = 262144;  // read and copy block

// The loaded sub-image table: the entries as they stand in the file, entries
// the file does not supply all zero.
struct FileTable {
    uint32_t ulCount;
    FileStruct *pstEntries;
};
void UPDATE_FreeFileStruct(FileTable *pstTable);
struct FileTableDeleter { void operator()(FileTable *p) const { UPDATE_FreeFileStruct(p); } };
using FileTablePtr = std::unique_ptr<FileTable, FileTableDeleter>;

// nullptr on failure (the reason is logged and echoed).
FileTable *UPDATE_GetFileStruct(const char *pszBinFile);
// The entry at a slot; a slot outside the table reads as an all-zero entry.
const FileStruct *UPDATE_GetSlot(const FileTable *pstTable, int32_t slot);

// Body CRC (CRC-32/MPEG-2) and the boot loader environment CRC (zlib's crc32).
uint32_t UPDATE_CrcCalc(const unsigned char *pData, size_t len, uint32_t ulValue);
int UPDATE_CountFileCrc(int fd, uint32_t *pulCrc);
int UPDATE_CheckCrc(uint32_t ulExpected, const char *pszBinFile);
uint32_t UPDATE_Crc32(uint32_t ulCrc, const unsigned char *pData, size_t len);

int UPDATE_CheckFs(const char *pszPath);
int UPDATE_NeedRelocate(const char *pszPath);
int UPDATE_GetBinDir(const char *pszPath, char *pszBuf, size_t size);

int UPDATE_UnpackFile(const char *pszBinFile, uint32_t ulFileOffset, uint32_t ulFileLength, const char *pszUnpackFileName);
int UPDATE_ReplaceUpdate(const FileStruct *pstEntry, const char *pszBinFile);
