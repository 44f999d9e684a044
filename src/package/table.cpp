// Loading the sub-image table and looking entries up by slot.
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "package/package.h"
#include "runtime/fd.h"
#include "runtime/io.h"
#include "runtime/text.h"
#include "runtime/log.h"

static constexpr const char kLogUnit[] = "update";

namespace {

// A table of up to this many entries loads even when the file ends inside
// it (the missing entries read as zero): that covers the fifteen slots in use
// with room to spare. A larger count comes from a damaged or hostile package;
// its table must lie wholly in the file, so that count * 144 never asks for
// memory the file cannot back (up to 600 GiB, overflowing size_t on the
// 32-bit recorder).
constexpr uint32_t kShortTableEntries = 64;

bool TableFits(uint32_t ulCount, uint64_t fileSize)
{
    if (ulCount <= kShortTableEntries) return true;
    uint64_t end = UPDATE_TableEnd(ulCount);
    return end <= fileSize && end - PKG_TABLE_OFFSET <= SIZE_MAX;
}

}  // namespace

FileTable *UPDATE_GetFileStruct(const char *pszBinFile)
{
    UniqueFd fd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        const int iErr = errno;
        UPDATE_LOG_ECHO("Get patifition failed. BinFile:%s", pszBinFile);
        UPDATE_LOG_NOTE("cannot open the package %s: %s", pszBinFile, strerror(iErr));
        return nullptr;
    }
    if (lseek(fd.get(), PKG_COUNT_OFFSET, SEEK_SET) < 0) {
        const int iErr = errno;
        UPDATE_LOG_ECHO("lseek image file failed. BinFile:%s", pszBinFile);
        UPDATE_LOG_NOTE("cannot seek to the sub-image count of %s: %s", pszBinFile, strerror(iErr));
        return nullptr;
    }
    // A file that ends inside the count gives the count of the bytes present.
    unsigned char countBytes[4] = {};
    if (UPDATE_ReadFull(fd.get(), countBytes, sizeof countBytes) < 0) {
        const int iErr = errno;
        UPDATE_LOG_ECHO("Read image file failed. BinFile:%s", pszBinFile);
        UPDATE_LOG_NOTE("cannot read the sub-image count of %s: %s", pszBinFile, strerror(iErr));
        return nullptr;
    }
    uint32_t ulCount = uint32_t{countBytes[0]} | (uint32_t{countBytes[1]} << 8) | (uint32_t{countBytes[2]} << 16) |
                       (uint32_t{countBytes[3]} << 24);
    if (ulCount == 0) {
        UPDATE_LOG_ECHO("Read image file failed. BinFile:%s", pszBinFile);
        UPDATE_LOG_NOTE("the package %s lists no sub-images (count 0 at offset %u, file of %lld bytes)", pszBinFile,
                        static_cast<unsigned>(PKG_COUNT_OFFSET), static_cast<long long>(lseek(fd.get(), 0, SEEK_END)));
        return nullptr;
    }
    UPDATE_LOG_ECHO("sub image count %u", ulCount);

    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !TableFits(ulCount, static_cast<uint64_t>(st.st_size))) {
        UPDATE_LOG_NOTE("sub image table of %u entries does not fit in BinFile:%s", ulCount, pszBinFile);
        return nullptr;
    }

    size_t tableBytes = static_cast<size_t>(ulCount) * sizeof(FileStruct);
    auto table = UPDATE_ZeroAlloc<FileTable>(sizeof(FileTable));
    auto entries = UPDATE_ZeroAlloc<FileStruct>(tableBytes);
    if (!table || !entries) {
        UPDATE_LOG_ECHO("malloc pstFileStruct failed.");
        UPDATE_LOG_NOTE("no memory for the sub-image table of %s: %u entries", pszBinFile, ulCount);
        return nullptr;
    }
    // A short read is accepted: entries the file does not supply stay zero.
    if (UPDATE_ReadFull(fd.get(), entries.get(), tableBytes) < 0) {
        const int iErr = errno;
        UPDATE_LOG_ECHO("Read image file failed.");
        UPDATE_LOG_NOTE("cannot read the sub-image table of %s: %s", pszBinFile, strerror(iErr));
        return nullptr;
    }
    table->ulCount = ulCount;
    table->pstEntries = entries.release();
    return table.release();
}

void UPDATE_FreeFileStruct(FileTable *pstTable)
{
    if (!pstTable) return;
    free(pstTable->pstEntries);
    free(pstTable);
}

const FileStruct *UPDATE_GetSlot(const FileTable *pstTable, int32_t slot)
{
    static const FileStruct kEmpty{};
    if (!pstTable || !pstTable->pstEntries || slot < 0 || static_cast<uint32_t>(slot) >= pstTable->ulCount)
        return &kEmpty;
    return &pstTable->pstEntries[slot];
}

uint64_t UPDATE_TableEnd(uint32_t ulCount)
{
    return uint64_t{PKG_TABLE_OFFSET} + uint64_t{ulCount} * sizeof(FileStruct);
}

EntryFault UPDATE_EntryFault(const FileStruct &stEntry, uint32_t ulCount, uint64_t ullFileSize)
{
    if (stEntry.FileLength == 0) return ENTRY_SOUND;
    const uint64_t ullStart = stEntry.FileOffset;
    if (ullStart < PKG_HEADER_LEN) return ENTRY_OVER_HEADER;
    if (ullStart < UPDATE_TableEnd(ulCount)) return ENTRY_OVER_TABLE;
    // Both terms are below 2^32: the sum cannot wrap in 64 bits.
    if (ullStart + stEntry.FileLength > ullFileSize) return ENTRY_PAST_END;
    return ENTRY_SOUND;
}

const char *UPDATE_EntryFaultText(EntryFault fault)
{
    switch (fault) {
    case ENTRY_SOUND: return "lies inside the package";
    case ENTRY_OVER_HEADER: return "lies over the package head";
    case ENTRY_OVER_TABLE: return "lies over the sub-image table";
    case ENTRY_PAST_END: return "reaches behind the end of the package";
    }
    return "is damaged";
}

UpdateError UPDATE_CheckEntries(const FileTable *pstTable, const char *pszBinFile, const int32_t *pSlots, int iSlots)
{
    struct stat st;
    if (!pstTable || stat(pszBinFile, &st) != 0) {
        UPDATE_LOG_NOTE("update check table failed: cannot examine BinFile:%s.", pszBinFile);
        return UpdateError::BadPackage;
    }
    const uint64_t ullSize = static_cast<uint64_t>(st.st_size);
    for (int i = 0; i < iSlots; ++i) {
        const FileStruct *pstEntry = UPDATE_GetSlot(pstTable, pSlots[i]);
        EntryFault fault = UPDATE_EntryFault(*pstEntry, pstTable->ulCount, ullSize);
        if (fault == ENTRY_SOUND) continue;
        std::string name(UPDATE_FieldText(pstEntry->FileName, sizeof pstEntry->FileName));
        UPDATE_LOG_NOTE("update check table failed: sub image %d (%s) %s: FileOffset %u, FileLength %u, "
                        "table end %llu, package size %llu.",
                        static_cast<int>(pSlots[i]), name.c_str(), UPDATE_EntryFaultText(fault), pstEntry->FileOffset,
                        pstEntry->FileLength, static_cast<unsigned long long>(UPDATE_TableEnd(pstTable->ulCount)),
                        static_cast<unsigned long long>(ullSize));
        return UpdateError::BadPackage;
    }
    return UpdateError::None;
}
