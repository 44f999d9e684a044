// Loading the sub-image table and looking entries up by slot, on packages
// made with the builder, well-formed and hostile.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "package/package.h"
#include "pkg_test_util.h"

namespace {

using pkgtest::Image;

struct Loaded {
    FileTablePtr table;
    std::string out;
    std::string log;
};

Loaded Load(const pkgtest::ScratchDir &dir, const std::string &path)
{
    Loaded l;
    {
        pkgtest::LogCapture log(dir);
        testing::internal::CaptureStdout();
        l.table.reset(UPDATE_GetFileStruct(path.c_str()));
        l.out = testing::internal::GetCapturedStdout();
        l.log = log.Joined();
    }
    unlink((dir / "update.log").c_str());
    return l;
}

bool IsZero(const FileStruct *e)
{
    static const FileStruct kZero{};
    return memcmp(e, &kZero, sizeof kZero) == 0;
}

PkgDescription ElevenSlots()
{
    PkgDescription pkg;
    pkg.inner = "I";
    pkg.pub = "R1205";
    pkg.compat = {"board-x"};
    pkg.images = {Image(0, "boot", "u-boot.bin"), Image(3, pkgtest::Bytes(5000, 3), "Update.bin"),
                   Image(4, pkgtest::Bytes(7000, 4), "root.img")};
    pkg.images[1].flash = 0x100000;
    pkg.slots = 11;
    return pkg;
}

TEST(PackageTable, LoadsEntriesAsTheyStand)
{
    pkgtest::ScratchDir dir;
    pkgtest::Build(ElevenSlots(), dir / "Program.bin");
    Loaded l = Load(dir, dir / "Program.bin");
    ASSERT_TRUE(l.table);
    EXPECT_EQ(l.table->ulCount, 11u);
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
    pkg.slots.reset();
    pkg.images.push_back(Image(14, pkgtest::Bytes(300, 14), "tvconfig"));
    pkgtest::Build(pkg, dir / "Program.bin");
    Loaded l = Load(dir, dir / "Program.bin");
    ASSERT_TRUE(l.table);
    EXPECT_EQ(l.table->ulCount, 15u);
    const FileStruct *tv = UPDATE_GetSlot(l.table.get(), 14);
    EXPECT_STREQ(tv->FileName, "tvconfig");
    EXPECT_EQ(tv->FileLength, 300u);
    EXPECT_GE(tv->FileOffset, 4212u);  // behind the table, which ends at 4212
    // The part of the table at and behind 4096 is covered by the body CRC.
    PkgInfo info;
    std::string err;
    ASSERT_EQ(PKG_InspectPackage(dir / "Program.bin", &info, &err), 0) << err;
    EXPECT_EQ(UPDATE_CheckCrc(info.crcSum, (dir / "Program.bin").c_str()), 0);
    std::string bytes = pkgtest::ReadAll(dir / "Program.bin");
    bytes[4200] ^= 1;  // inside entry 14
    pkgtest::WriteAll(dir / "Program.bin", bytes);
    EXPECT_EQ(UPDATE_CheckCrc(info.crcSum, (dir / "Program.bin").c_str()), -1);
}

TEST(PackageTable, TableCutShortByTheEndOfTheFile)
{
    pkgtest::ScratchDir dir;
    PkgDescription pkg = ElevenSlots();
    pkg.truncate = PKG_TABLE_OFFSET + 3 * sizeof(FileStruct) + 9;  // nine bytes into entry 3
    pkgtest::Build(pkg, dir / "Program.bin");
    Loaded l = Load(dir, dir / "Program.bin");
    ASSERT_TRUE(l.table);
    EXPECT_EQ(l.table->ulCount, 11u);
    EXPECT_EQ(UPDATE_GetSlot(l.table.get(), 0)->FileLength, 4u);
    EXPECT_EQ(std::string(UPDATE_GetSlot(l.table.get(), 3)->FileName), "Update.bi");
    EXPECT_EQ(UPDATE_GetSlot(l.table.get(), 3)->FileLength, 0u);
    for (int32_t slot = 4; slot < 11; ++slot) EXPECT_TRUE(IsZero(UPDATE_GetSlot(l.table.get(), slot))) << slot;
}

struct Refusal {
    const char *what;
    std::optional<uint32_t> count;
    std::optional<uint64_t> truncate;
    const char *message;  // followed by the package path
};

TEST(PackageTable, Refusals)
{
    pkgtest::ScratchDir dir;
    const Refusal cases[] = {
        {"count 0", 0u, std::nullopt, "Read image file failed. BinFile:"},
        {"ends at 2048", std::nullopt, 2048u, "Read image file failed. BinFile:"},
        {"ends inside the count", std::nullopt, 2050u, "Read image file failed. BinFile:"},
        {"empty file", std::nullopt, 0u, "Read image file failed. BinFile:"},
        // Counts whose table cannot lie in the file; on the 32-bit recorder
        // these products overflow (29826162 * 144 wraps to 32 bytes).
        {"count 2^32-1", 0xFFFFFFFFu, std::nullopt, "sub image table of 4294967295 entries does not fit in BinFile:"},
        {"count wrapping to 32 bytes", 29826162u, std::nullopt,
         "sub image table of 29826162 entries does not fit in BinFile:"},
        {"15 entries in a 4100-byte file", 15u, 4100u, "sub image table of 15 entries does not fit in BinFile:"},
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
        EXPECT_NE(l.out.find(expected + "\n"), std::string::npos) << c.what << "\n" << l.out;
    }
    Loaded l = Load(dir, dir / "missing.bin");
    EXPECT_FALSE(l.table);
    EXPECT_EQ(l.out, "Get patifition failed. BinFile:" + (dir / "missing.bin") + "\n");
}

TEST(PackageTable, HeaderSizedTablesLoadFromShortFiles)
{
    // Up to fourteen entries the table lies inside the header: a file that
    // ends early still loads, with zero entries.
    pkgtest::ScratchDir dir;
    PkgDescription pkg = ElevenSlots();
    pkg.count = 14;
    pkg.truncate = 2100;
    pkgtest::Build(pkg, dir / "Program.bin");
    Loaded l = Load(dir, dir / "Program.bin");
    ASSERT_TRUE(l.table);
    EXPECT_EQ(l.table->ulCount, 14u);
    EXPECT_TRUE(IsZero(UPDATE_GetSlot(l.table.get(), 13)));
}

}  // namespace
