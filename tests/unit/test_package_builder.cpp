// The host package builder: what it refuses, and that what it writes reads
// back as it was meant, through the tool's own loader and CRC.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>

#include "package/package.h"
#include "pkg_test_util.h"
#include "version/decision.h"

namespace {

using pkgtest::Image;

// Builds one package with every text field set and reads it back three ways: PKG_InspectPackage
// for the summary, UPDATE_GetFileStruct for the table, and the raw head through
// UPDATE_SplitVersionHead. A layout change on one side only shows up as a difference between them.
TEST(PackageBuilder, RoundTripThroughTheToolsReaders)
{
    pkgtest::ScratchDir dir;
    // The odd 77 bytes make the image longer than one I/O block and no multiple of it, so
    // unpacking has to handle a short last block.
    pkgtest::WriteAll(dir / "kernel.img", pkgtest::Bytes(PKG_IO_BLOCK + 77, 1));
    PkgDescription pkg;
    pkg.inner = "V5.0.1.20240307";
    pkg.field1 = "build-17";
    pkg.pub = "R1205P01";
    pkg.compat = {"board-a", "board-x"};
    PkgImage kernel;
    kernel.slot = 3;
    kernel.path = dir / "kernel.img";
    kernel.flash = 0x40000;
    pkg.images = {kernel, Image(8, "tool-bytes", "Update.bin")};
    // Eleven entries cover slots 0 to 10, so slots 3 and 8 both have an entry and the others stay
    // without an image.
    pkg.slots = 11;
    pkg.align = 512;
    pkgtest::Build(pkg, dir / "Program.bin");

    PkgInfo info;
    std::string err;
    ASSERT_EQ(PKG_InspectPackage(dir / "Program.bin", &info, &err), 0) << err;
    EXPECT_EQ(info.headFields.size(), 4u);
    EXPECT_EQ(info.headFields[0], pkg.inner);
    EXPECT_EQ(info.headFields[1], pkg.field1);
    EXPECT_EQ(info.headFields[2], pkg.pub);
    EXPECT_EQ(info.headFields[3], std::to_string(info.bodyCrc));  // unsigned decimal
    EXPECT_EQ(info.compat, pkg.compat);
    EXPECT_EQ(info.count, 11u);
    // The first value is parsed from the head, the second counted over the body; both must agree
    // before the loader's own check below can pass.
    EXPECT_EQ(info.crcSum, info.bodyCrc);
    EXPECT_EQ(UPDATE_CheckCrc(info.crcSum, (dir / "Program.bin").c_str()), 0);

    FileTablePtr table(UPDATE_GetFileStruct((dir / "Program.bin").c_str()));
    ASSERT_TRUE(table);
    const FileStruct *k = UPDATE_GetSlot(table.get(), 3);
    EXPECT_STREQ(k->FileName, "kernel.img");
    EXPECT_EQ(k->FlashOffset, 0x40000u);
    // The builder rounds image starts up to pkg.align, which is 512 here.
    EXPECT_EQ(k->FileOffset % 512, 0u);
    EXPECT_STREQ(UPDATE_GetSlot(table.get(), 8)->FileName, "Update.bin");
    // The data lies where the table says.
    ASSERT_EQ(UPDATE_UnpackFile((dir / "Program.bin").c_str(), k->FileOffset, k->FileLength, (dir / "out").c_str()), 0);
    EXPECT_TRUE(pkgtest::ReadAll(dir / "out") == pkgtest::ReadAll(dir / "kernel.img"));

    // The decision reads the head as the builder meant it.
    char head[PKG_VERSION_HEAD_LEN];
    // The string from ReadAll lives until this statement ends, long enough for the copy. A built
    // package is longer than the head, so the copy stays inside it.
    memcpy(head, pkgtest::ReadAll(dir / "Program.bin").data(), sizeof head);
    VersionHeadFields fields;
    UPDATE_SplitVersionHead(head, &fields);
    EXPECT_STREQ(fields.szPub, "R1205P01");
    EXPECT_EQ(UPDATE_ParseCrcSum(fields.szCrcSum), info.bodyCrc);
}

// The same description is changed step by step, so a setting stays in force until it is reset.
// PKG_InspectPackage still returns 0 for these broken packages: it reports what it finds and
// leaves the judging to its caller.
TEST(PackageBuilder, BrokenFormsForTests)
{
    pkgtest::ScratchDir dir;
    const std::string path = dir / "Program.bin";
    PkgDescription pkg;
    pkg.inner = "I";
    pkg.pub = "R1205";
    pkg.images = {Image(4, pkgtest::Bytes(1000, 2))};
    PkgInfo info;
    std::string err;

    pkg.bCrcWrong = true;
    pkgtest::Build(pkg, path);
    ASSERT_EQ(PKG_InspectPackage(path, &info, &err), 0) << err;
    // The builder flips the lowest bit of the right value, so the stored sum differs from the body
    // CRC whatever that CRC is.
    EXPECT_EQ(info.crcSum, info.bodyCrc ^ 1u);

    pkg.bCrcWrong = false;
    // headRaw takes the place of the inner, field1 and pub fields, and %CRC% in it becomes the
    // body CRC. The fourth field is still read as crcSum although a fifth one follows.
    pkg.headRaw = std::string("a$b$c$%CRC%$e");
    pkgtest::Build(pkg, path);
    ASSERT_EQ(PKG_InspectPackage(path, &info, &err), 0) << err;
    EXPECT_EQ(info.headFields.size(), 5u);
    EXPECT_EQ(info.crcSum, info.bodyCrc);

    // With no NUL the reader has to stop at the field's length. With no '$' either there is no
    // fourth field, hence bHaveCrcSum is false below.
    pkg.headRaw = std::string(PKG_VERSION_HEAD_LEN, 'H');  // no NUL at all
    pkg.compatRaw = std::string(PKG_COMPATLIST_LEN, 'L');
    // A count this large cannot match a real table, so the reader must report the number but leave
    // the table out.
    pkg.count = 0xFFFFFFFFu;
    pkgtest::Build(pkg, path);
    ASSERT_EQ(PKG_InspectPackage(path, &info, &err), 0) << err;
    EXPECT_EQ(info.headText, std::string(PKG_VERSION_HEAD_LEN, 'H'));
    EXPECT_EQ(info.compatText.size(), PKG_COMPATLIST_LEN);
    EXPECT_EQ(info.count, 0xFFFFFFFFu);
    EXPECT_FALSE(info.bTableShown);
    EXPECT_FALSE(info.bHaveCrcSum);
}

struct Nonsense {
    const char *what;
    // Applied to a fresh description, so the expected error comes from this change alone. A plain
    // function pointer is enough because the lambdas capture nothing.
    void (*change)(PkgDescription &);
    // Compared as a whole, so rewording a message in the builder means changing it here too.
    const char *error;
};

TEST(PackageBuilder, RefusesNonsense)
{
    const Nonsense cases[] = {
        {"unknown slot", [](PkgDescription &s) { s.images = {Image(15, "x")}; }, "unknown slot 15 (known slots are 0 to 14)"},
        {"negative slot", [](PkgDescription &s) { s.images = {Image(-1, "x")}; }, "unknown slot -1 (known slots are 0 to 14)"},
        {"slot twice", [](PkgDescription &s) { s.images = {Image(3, "x"), Image(3, "y")}; }, "slot 3 is given twice (image)"},
        {"overlapping images",
         [](PkgDescription &s) {
             s.images = {Image(3, std::string(100, 'a')), Image(4, std::string(100, 'b'))};
             // The first image fills bytes 5000 to 5099 and the second starts at 5099, so they
             // share exactly one byte.
             s.images[0].at = 5000;
             s.images[1].at = 5099;
         },
         "images of slots 3 and 4 overlap"},
        {"image over the table",
         [](PkgDescription &s) {
             s.images = {Image(3, "x"), Image(14, "y")};
             // 4200 lies behind the 4096-byte header but still inside the table, which slot 14
             // stretches to fifteen entries.
             s.images[1].at = 4200;  // fifteen entries end at 4212
         },
         "image of slot 14 at 4200 overlaps the package header and table, which end at 4212"},
        {"image in the header",
         [](PkgDescription &s) {
             s.images = {Image(3, "x")};
             s.images[0].at = 100;
         },
         "image of slot 3 at 100 overlaps the package header and table, which end at 4096"},
        {"InnerVersion too long", [](PkgDescription &s) { s.inner = std::string(129, 'i'); },
         "InnerVersion of 129 characters is longer than 128"},
        {"field 1 too long", [](PkgDescription &s) { s.field1 = std::string(33, 'f'); }, "field 1 of 33 characters is longer than 32"},
        {"PubVersion too long", [](PkgDescription &s) { s.pub = std::string(129, 'p'); }, "PubVersion of 129 characters is longer than 128"},
        {"head too long",
         [](PkgDescription &s) {
             s.inner = std::string(128, 'i');
             // 128 + 0 + 120 characters, three '$' and up to ten digits of crcSum make 261. Both
             // long fields are within their own limit of 128, so only the sum is refused.
             s.pub = std::string(120, 'p');
         },
         "version head of up to 261 characters does not fit in 256"},
        {"'$' in a field", [](PkgDescription &s) { s.pub = "R1$205"; }, "PubVersion must not contain '$' or NUL"},
        {"board name too long", [](PkgDescription &s) { s.compat = {std::string(20, 'b')}; },
         "board type \"bbbbbbbbbbbbbbbbbbbb\": names have 1 to 19 characters"},
        {"empty board name", [](PkgDescription &s) { s.compat = {"a", ""}; }, "board type \"\": names have 1 to 19 characters"},
        {"65 board names", [](PkgDescription &s) { s.compat.assign(65, "b"); }, "65 board types: the tool examines at most 64"},
        {"name too long", [](PkgDescription &s) { s.images = {Image(3, "x", std::string(128, 'n'))}; },
         "name of slot 3 is longer than 127 characters"},
        {"too few slots",
         [](PkgDescription &s) {
             s.images = {Image(10, "x")};
             // Ten entries cover slots 0 to 9; slot 10 would need eleven.
             s.slots = 10;
         },
         "10 table entries leave no room for slot 10"},
        {"no slots", [](PkgDescription &s) { s.slots = 0; }, "a package has at least one table entry"},
        {"2 GiB",
         [](PkgDescription &s) {
             s.images = {Image(3, "xy")};
             // Two bytes from 2147483647 end at 2147483649, just past 2 GiB (2147483648). The sum
             // must not wrap in a signed 32-bit value.
             s.images[0].at = 0x7FFFFFFFu;
         },
         "image of slot 3 ends at 2147483649: packages of 2 GiB or more are not supported"},
    };
    // One directory serves all cases, so a file wrongly written by one case would also fail the
    // stat check of those after it.
    pkgtest::ScratchDir dir;
    for (const Nonsense &c : cases) {
        PkgDescription pkg;
        c.change(pkg);
        std::string err;
        EXPECT_EQ(PKG_BuildPackage(pkg, dir / "Program.bin", &err), -1) << c.what;
        EXPECT_EQ(err, c.error) << c.what;
        struct stat st;
        EXPECT_NE(stat((dir / "Program.bin").c_str(), &st), 0) << c.what << ": a refused package is not written";
    }
    PkgDescription pkg;
    PkgImage missing;
    missing.slot = 3;
    // The path is only tried when the package is built, so the error carries the system's reason
    // next to the file name.
    missing.path = dir / "no-such-image";
    pkg.images = {missing};
    std::string err;
    EXPECT_EQ(PKG_BuildPackage(pkg, dir / "Program.bin", &err), -1);
    EXPECT_EQ(err, "image " + (dir / "no-such-image") + ": No such file or directory");
}

}  // namespace
