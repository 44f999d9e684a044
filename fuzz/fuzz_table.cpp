// The sub-image table loader on arbitrary package files, with slot lookups,
// the entry rules, the body CRC and the extraction of every entry the table
// names.
#include <cstdlib>
#include <cstring>

#include "fuzz_common.h"
#include "package/package.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::MemFile package(data, size);
    if (!package.ok()) return 0;
    FileTablePtr table(UPDATE_GetFileStruct(package.path()));
    uint32_t crc = 0;
    UPDATE_CheckCrc(0, package.path());
    if (!table) return 0;
    if (table->ulCount == 0) abort();

    fuzz::MemFile target(nullptr, 0);
    const int32_t slots[] = {-1, 0, 1, 2, 3, 4, 5, 8, 10, 11, 12, 13, 14, 15, 64, INT32_MAX,
                             static_cast<int32_t>(table->ulCount - 1), static_cast<int32_t>(table->ulCount)};
    bool bAllSound = true;
    for (int32_t slot : slots) {
        const FileStruct *e = UPDATE_GetSlot(table.get(), slot);
        // The table rules: a sound entry with bytes lies in the body, behind
        // the table and inside the file, whatever its fields add up to.
        const EntryFault fault = UPDATE_EntryFault(*e, table->ulCount, size);
        const uint64_t start = e->FileOffset, end = start + e->FileLength;
        const bool bInside = e->FileLength == 0 || (start >= PKG_HEADER_LEN &&
                                                    start >= UPDATE_TableEnd(table->ulCount) && end <= size);
        if ((fault == ENTRY_SOUND) != bInside) abort();
        bAllSound = bAllSound && bInside;
        // Every byte of the entry is readable; names need not end in NUL.
        crc = UPDATE_CrcCalc(reinterpret_cast<const unsigned char *>(e), sizeof *e, crc);
        if (slot < 0 || static_cast<uint32_t>(slot) >= table->ulCount) {
            static const FileStruct kZero{};
            if (memcmp(e, &kZero, sizeof kZero) != 0) abort();
        }
        // Keep extraction short: what matters is its bounds, not the copy.
        if (target.ok() && e->FileLength <= (1u << 20)) UPDATE_UnpackFile(package.path(), e->FileOffset, e->FileLength, target.path());
    }
    const int rc =
        UPDATE_ErrorCode(UPDATE_CheckEntries(table.get(), package.path(), slots, sizeof slots / sizeof slots[0]));
    if ((rc == 0) != bAllSound || (rc != 0 && rc != UPDATE_ErrorCode(UpdateError::BadPackage))) abort();
    (void)crc;
    return 0;
}
