// Reading the upgrade package: the sub-image table, the body CRC and the
// package's location, and copying members out into files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "package_format.h"
#include "update_error.h"

constexpr size_t PKG_IO_BLOCK = 262144;  // read and copy block
// The block of the reads that gain nothing from a large one and would hold it
// beside the package's window or another block: following a file a transfer
// client writes (it comes in pieces of a few KiB), copying one member out.
constexpr size_t PKG_SMALL_IO_BLOCK = 65536;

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

// Where an entry's bytes may lie: inside the file (offset + length computed
// without overflow), in the body (at or behind 4096) and behind the end of a
// table of ulCount entries. Entries may share bytes. An entry without bytes
// is sound wherever it points.
enum EntryFault : int {
    ENTRY_SOUND = 0,
    ENTRY_OVER_HEADER,  // starts inside the first 4096 bytes
    ENTRY_OVER_TABLE,   // starts inside a table that runs on into the body
    ENTRY_PAST_END,     // reaches behind the end of the file
};
EntryFault UPDATE_EntryFault(const FileStruct &stEntry, uint32_t ulCount, uint64_t ullFileSize);
// Words for the fault: "lies over the package head", ...
const char *UPDATE_EntryFaultText(EntryFault fault);
// The end of a table of ulCount entries: where sub-image data may begin.
uint64_t UPDATE_TableEnd(uint32_t ulCount);

// Checks the entries at the given slots (the ones a run will read) against
// the package file. 0 when all are sound; otherwise the first faulty one is
// named in the log and on standard output and the result is BadPackage.
UpdateError UPDATE_CheckEntries(const FileTable *pstTable, const char *pszBinFile, const int32_t *pSlots, int iSlots);

// Body CRC (CRC-32/MPEG-2) and the boot loader environment CRC (zlib's crc32).
uint32_t UPDATE_CrcCalc(const unsigned char *pData, size_t len, uint32_t ulValue);
int UPDATE_CountFileCrc(int fd, uint32_t *pulCrc);
int UPDATE_CheckCrc(uint32_t ulExpected, const char *pszBinFile);

// A body CRC counted in the read that checked the package's signature, so
// that the CRC check after it compares instead of reading the file again.
struct CountedCrc {
    bool bCounted = false;
    uint32_t ulValue = 0;
};
// UPDATE_CheckCrc with the counted value where there is one.
int UPDATE_CheckCountedCrc(uint32_t ulExpected, const char *pszBinFile, const CountedCrc &stCounted);
// The body CRC as the package's version head writes it (its crcSum field):
// a signed 64-bit decimal (leading blanks and a sign allowed, stops at the
// first non-digit, no digits give 0), low 32 bits.
uint32_t UPDATE_ParseCrcSum(const char *pszText);
uint32_t UPDATE_Crc32(uint32_t ulCrc, const unsigned char *pData, size_t len);

int UPDATE_CheckFs(const char *pszPath);
int UPDATE_NeedRelocate(const char *pszPath);
int UPDATE_GetBinDir(const char *pszPath, char *pszBuf, size_t size);

int UPDATE_UnpackFile(const char *pszBinFile, uint32_t ulFileOffset, uint32_t ulFileLength, const char *pszUnpackFileName);
int UPDATE_ReplaceUpdate(const FileStruct *pstEntry, const char *pszBinFile);
// Held by a run that puts the packaged tool at /tmp/busybox: removes it when
// the run ends, so a later run never takes a stale tool as its applet host.
struct UpdateToolLease {
    UpdateToolLease() = default;
    UpdateToolLease(const UpdateToolLease &) = delete;
    UpdateToolLease &operator=(const UpdateToolLease &) = delete;
    ~UpdateToolLease();
};
