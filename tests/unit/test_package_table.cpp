// Loading the sub-image table and looking entries up by slot, on packages
// made with the builder, well-formed and hostile.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "package/package.h"
#include "pkg_test_util.h"

namespace {

using pkgtest::Image;

struct Loaded {
    FileTablePtr table;
    std::string out;
    std::string err;
    std::string log;
};

Loaded Load(const pkgtest::ScratchDir &dir, const std::string &path)
{
    Loaded l;
    {
        pkgtest::LogCapture log(dir);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        l.table.reset(UPDATE_GetFileStruct(path.c_str()));
        l.err = testing::internal::GetCapturedStderr();
        l.out = testing::internal::GetCapturedStdout();
        l.log = log.Joined();
    }
    unlink((dir / "update.log").c_str());
    return l;
}

// Compares the entire entry, so a stray byte in the name or the flash offset counts as much as a
// length that is not zero.
bool IsZero(const FileStruct *e)
{
    static const FileStruct kZero{};
    return memcmp(e, &kZero, sizeof kZero) == 0;
}

// The common package: images in slots 0, 3 and 4 under a count of 11, which leaves eight entries
// without an image. Slot 0 holds the four characters of "boot", hence the FileLength of 4 expected
// by the tests.
PkgDescription ElevenSlots()
{
    PkgDescription pkg;
    pkg.inner = "I";
    pkg.pub = "R1205";
    pkg.compat = {"board-x"};
    pkg.images = {Image(0, "boot", "u-boot.bin"), Image(3, pkgtest::Bytes(5000, 3), "Update.bin"),
                   Image(4, pkgtest::Bytes(7000, 4), "root.img")};
    // Images are indexed by position in the list, not by slot: images[1] is the one in slot 3.
    pkg.images[1].flash = 0x100000;
    pkg.slots = 11;
    return pkg;
}

TEST(PackageTable, LoadsEntriesAsTheyStand)
{
    pkgtest::ScratchDir dir;
    pkgtest::Build(ElevenSlots(), dir / "Program.bin");
    Loaded l = Load(dir, dir / "Program.bin");
    // The lines below dereference the table, so a failed load has to end the test here.
    ASSERT_TRUE(l.table);
    EXPECT_EQ(l.table->ulCount, 11u);
    // Compared whole, so an additional line on the console fails the test, while the log is just
    // searched for its line.
    EXPECT_EQ(l.out, "sub image count 11\n");
    EXPECT_NE(l.log.find("update|sub image count 11"), std::string::npos);

    // Found by slot, never by name: "Update.bin" at slot 3 is the kernel slot.
    const FileStruct *k = UPDATE_GetSlot(l.table.get(), 3);
    EXPECT_STREQ(k->FileName, "Update.bin");
    EXPECT_EQ(k->FileLength, 5000u);
    EXPECT_EQ(k->FlashOffset, 0x100000u);
    EXPECT_GE(k->FileOffset, PKG_HEADER_LEN);
    EXPECT_EQ(UPDATE_GetSlot(l.table.get(), 0)->FileLength, 4u);
    EXPECT_TRUE(IsZero(UPDATE_GetSlot(l.table.get(), 10)));  // an empty customization slot

    // Slots at or beyond the count, negative ones and a missing table read as zero.
    for (int32_t slot : {11, 12, 14, 1000, INT32_MAX, -1, INT32_MIN}) EXPECT_TRUE(IsZero(UPDATE_GetSlot(l.table.get(), slot))) << slot;
    EXPECT_TRUE(IsZero(UPDATE_GetSlot(nullptr, 0)));
}

TEST(PackageTable, FifteenEntriesRunIntoTheBody)
{
    pkgtest::ScratchDir dir;
    PkgDescription pkg = ElevenSlots();
    // With the fixed slot count gone, the count follows from the highest slot in use: slot 14
    // gives 15 entries.
    pkg.slots.reset();
    pkg.images.push_back(Image(14, pkgtest::Bytes(300, 14), "tvconfig"));
    pkgtest::Build(pkg, dir / "Program.bin");
    Loaded l = Load(dir, dir / "Program.bin");
    ASSERT_TRUE(l.table);
    EXPECT_EQ(l.table->ulCount, 15u);
    const FileStruct *tv = UPDATE_GetSlot(l.table.get(), 14);
    EXPECT_STREQ(tv->FileName, "tvconfig");
    EXPECT_EQ(tv->FileLength, 300u);
    // 2052 + 15 * 144 = 4212. Fourteen entries would end at 4068, below the body at 4096, so entry
    // 14 is the one that straddles the boundary and pushes the first member back.
    EXPECT_GE(tv->FileOffset, 4212u);  // behind the table, which ends at 4212
    // The part of the table at and behind 4096 is covered by the body CRC.
    PkgInfo info;
    std::string err;
    // The inspection supplies the checksum that the unchanged file passes and the changed file
    // must then fail.
    ASSERT_EQ(PKG_InspectPackage(dir / "Program.bin", &info, &err), 0) << err;
    EXPECT_EQ(UPDATE_CheckCrc(info.crcSum, (dir / "Program.bin").c_str()), 0);
    std::string bytes = pkgtest::ReadAll(dir / "Program.bin");
    // Entry 14 covers bytes 4068 to 4211, and 4200 is in its part behind 4096. Flipping one bit
    // there has to break the body checksum although no member's content changed.
    bytes[4200] ^= 1;  // inside entry 14
    pkgtest::WriteAll(dir / "Program.bin", bytes);
    EXPECT_EQ(UPDATE_CheckCrc(info.crcSum, (dir / "Program.bin").c_str()), -1);
}

TEST(PackageTable, TableCutShortByTheEndOfTheFile)
{
    pkgtest::ScratchDir dir;
    PkgDescription pkg = ElevenSlots();
    // 2052 + 3 * 144 + 9 = 2493 bytes. The name stands first in an entry, so entry 3 keeps
    // "Update.bi" and loses its last letter and its length.
    pkg.truncate = PKG_TABLE_OFFSET + 3 * sizeof(FileStruct) + 9;  // nine bytes into entry 3
    pkgtest::Build(pkg, dir / "Program.bin");
    Loaded l = Load(dir, dir / "Program.bin");
    ASSERT_TRUE(l.table);
    EXPECT_EQ(l.table->ulCount, 11u);
    EXPECT_EQ(UPDATE_GetSlot(l.table.get(), 0)->FileLength, 4u);
    EXPECT_EQ(std::string(UPDATE_GetSlot(l.table.get(), 3)->FileName), "Update.bi");
    EXPECT_EQ(UPDATE_GetSlot(l.table.get(), 3)->FileLength, 0u);
    // These entries start behind the cut. They must read as zero, not as whatever the memory held
    // before.
    for (int32_t slot = 4; slot < 11; ++slot) EXPECT_TRUE(IsZero(UPDATE_GetSlot(l.table.get(), slot))) << slot;
}

// One package that must not load. An unset count or truncate leaves the builder's own value, so
// each row departs from ElevenSlots in just the fields it sets.
struct Refusal {
    const char *what;
    std::optional<uint32_t> count;
    std::optional<uint64_t> truncate;
    const char *message;  // followed by the package path
    const char *reason;   // begins the added line after it, "" for none
};

TEST(PackageTable, Refusals)
{
    pkgtest::ScratchDir dir;
    const Refusal cases[] = {
        {"count 0", 0u, std::nullopt, "Read image file failed. BinFile:", "the package "},
        {"ends at 2048", std::nullopt, 2048u, "Read image file failed. BinFile:", "the package "},
        {"empty file", std::nullopt, 0u, "Read image file failed. BinFile:", "the package "},
        // Counts whose table cannot lie in the file; on the 32-bit recorder
        // these products overflow (29826162 * 144 wraps to 32 bytes).
        {"count 2^32-1", 0xFFFFFFFFu, std::nullopt, "sub image table of 4294967295 entries does not fit in BinFile:",
         ""},
        {"count wrapping to 32 bytes", 29826162u, std::nullopt,
         "sub image table of 29826162 entries does not fit in BinFile:", ""},
        {"65 entries in a 4100-byte file", 65u, 4100u, "sub image table of 65 entries does not fit in BinFile:", ""},
    };
    const std::string path = dir / "Program.bin";
    for (const Refusal &c : cases) {
        PkgDescription pkg = ElevenSlots();
        pkg.count = c.count;
        pkg.truncate = c.truncate;
        pkgtest::Build(pkg, path);
        Loaded l = Load(dir, path);
        EXPECT_FALSE(l.table) << c.what;
        const std::string expected = c.message + path;
        EXPECT_NE(l.log.find("update|" + expected), std::string::npos) << c.what << "\n" << l.log;
        // The fixed message on standard output, the cause beside it on standard error.
        if (c.reason[0]) {
            EXPECT_NE(l.out.find(expected + "\n"), std::string::npos) << c.what << "\n" << l.out;
            EXPECT_EQ(l.err.rfind(c.reason, 0), 0u) << c.what << "\n" << l.err;
        } else {
            // A refusal of its own (no fixed message for it): standard error only.
            EXPECT_EQ(l.out.find(expected), std::string::npos) << c.what << "\n" << l.out;
            EXPECT_NE(l.err.find(expected), std::string::npos) << c.what << "\n" << l.err;
        }
    }
    Loaded l = Load(dir, dir / "missing.bin");
    EXPECT_FALSE(l.table);
    EXPECT_EQ(l.out, "Get patifition failed. BinFile:" + (dir / "missing.bin") + "\n");
    EXPECT_EQ(l.err, "cannot open the package " + (dir / "missing.bin") + ": No such file or directory\n");
}

TEST(PackageTable, ShortTablesOfPlausibleCountsLoad)
{
    // A count of a table the file does not hold whole still loads, with the
    // missing entries zero, as long as the count is plausible; a file that
    // ends inside the count reads the count from the bytes present.
    struct Case {
        uint32_t count;
        uint64_t truncate;
        // The count is little-endian at 2048, and bytes cut off read as zero. 0x0201 in a file of
        // 2049 bytes leaves just the byte 01, so the count is 1; 0x0300002f in 2051 bytes leaves
        // 2f 00 00, which is 47. The row with 64 entries in 2052 bytes holds no entry at all and
        // still loads, whereas Refusals expects 65 in a short file to fail.
        uint32_t expected;
    } cases[] = {
        {14, 2100, 14}, {15, 4100, 15}, {16, 4100, 16}, {64, 2052, 64},
        {0x0b, 2049, 0x0b}, {0x0200000b, 2050, 0x0b}, {0x0201, 2049, 0x01}, {0x0300002f, 2051, 0x2f},
    };
    pkgtest::ScratchDir dir;
    for (const Case &c : cases) {
        PkgDescription pkg = ElevenSlots();
        pkg.count = c.count;
        pkg.truncate = c.truncate;
        pkgtest::Build(pkg, dir / "Program.bin");
        Loaded l = Load(dir, dir / "Program.bin");
        ASSERT_TRUE(l.table) << c.count << " in " << c.truncate << "\n" << l.out;
        EXPECT_EQ(l.table->ulCount, c.expected);
        EXPECT_EQ(l.out, "sub image count " + std::to_string(c.expected) + "\n");
        for (uint32_t slot = 0; slot < c.expected && slot < 20; ++slot) {
            const FileStruct *e = UPDATE_GetSlot(l.table.get(), static_cast<int32_t>(slot));
            // Tests entries that start at or behind the cut. With 2100 bytes, entry 0 starts at
            // 2052 and is partly there, so it is left out; entry 1 starts at 2196 and must be
            // zero.
            if (PKG_TABLE_OFFSET + slot * sizeof(FileStruct) >= c.truncate) {
                EXPECT_TRUE(IsZero(e)) << slot;
            }
        }
    }
}

// The rules look at the position and length, so name and flash offset stay zero.
FileStruct Entry(uint32_t length, uint32_t offset)
{
    FileStruct e{};
    e.FileLength = length;
    e.FileOffset = offset;
    return e;
}

// The order of the rules shows in the rows: an empty entry is sound wherever it points, and the
// head is named before the table. The last row needs 64-bit arithmetic for the table end:
// 0x7FFFFFFF * 144 + 2052 is 309237647220, but cut to 32 bits it would be 1908, and the entry
// would seem to lie behind the table.
TEST(PackageTable, EntryRules)
{
    struct Case {
        const char *what;
        FileStruct entry;
        uint32_t count;
        uint64_t fileSize;
        EntryFault fault;
    } cases[] = {
        {"first body byte to the end", Entry(100, 4096), 11, 4196, ENTRY_SOUND},
        {"no bytes, pointing anywhere", Entry(0, 0xFFFFFFFFu), 11, 4096, ENTRY_SOUND},
        {"offset 0, over the head", Entry(16, 0), 11, 1 << 20, ENTRY_OVER_HEADER},
        {"one byte before the body", Entry(16, 4095), 11, 1 << 20, ENTRY_OVER_HEADER},
        {"inside a 15-entry table", Entry(16, 4096), 15, 1 << 20, ENTRY_OVER_TABLE},
        {"right behind a 15-entry table", Entry(16, 2052 + 15 * 144), 15, 1 << 20, ENTRY_SOUND},
        {"one byte past the end", Entry(101, 4096), 11, 4196, ENTRY_PAST_END},
        {"offset past the end", Entry(1, 8192), 11, 8192, ENTRY_PAST_END},
        // In 32 bits the end wraps to 0xFFF and would pass.
        {"offset + length wrapping 32 bits", Entry(0x2000, 0xFFFFF000u), 11, 1ull << 33, ENTRY_SOUND},
        {"offset + length wrapping, small file", Entry(0x2000, 0xFFFFF000u), 11, 1 << 20, ENTRY_PAST_END},
        {"length 2^32-1", Entry(0xFFFFFFFFu, 4096), 11, 1 << 20, ENTRY_PAST_END},
        {"huge count: table end beyond 32 bits", Entry(16, 0xFFFFFF00u), 0x7FFFFFFFu, 1ull << 40, ENTRY_OVER_TABLE},
    };
    for (const Case &c : cases) EXPECT_EQ(UPDATE_EntryFault(c.entry, c.count, c.fileSize), c.fault) << c.what;
}

TEST(PackageTable, CheckNamesTheFirstFaultyEntryAndSharedBytesPass)
{
    pkgtest::ScratchDir dir;
    PkgDescription pkg = ElevenSlots();
    // Slot 5 reuses the kernel's bytes, slot 6 points over the head, slot 7
    // behind the end.
    pkg.rawEntries = {{5, 5000, 4096 + 4, 0, "web"}, {6, 10, 0, 0, "head"}, {7, 10, 1u << 30, 0, "far"}};
    pkgtest::Build(pkg, dir / "Program.bin");
    Loaded l = Load(dir, dir / "Program.bin");
    ASSERT_TRUE(l.table);
    const std::string path = dir / "Program.bin";
    struct Case {
        std::vector<int32_t> slots;
        int rc;
        const char *message;
    } cases[] = {
        {{0, 3, 4, 5, 10, 40}, 0, nullptr},
        {{3, 6, 7}, -4, "update check table failed: sub image 6 (head) lies over the package head: "
                        "FileOffset 0, FileLength 10"},
        {{7}, -4, "update check table failed: sub image 7 (far) reaches behind the end of the package: "
                  "FileOffset 1073741824, FileLength 10"},
    };
    for (const Case &c : cases) {
        pkgtest::LogCapture log(dir);
        testing::internal::CaptureStderr();
        int rc = UPDATE_ErrorCode(
            UPDATE_CheckEntries(l.table.get(), path.c_str(), c.slots.data(), static_cast<int>(c.slots.size())));
        std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.rc);
        if (c.message) {
            EXPECT_EQ(out.rfind(c.message, 0), 0u) << out;
            EXPECT_NE(log.Joined().find(c.message), std::string::npos);
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

}  // namespace
