// The board profiles and flash layouts of every board family, and the
// start-up selection of the one this build is for.
#include "flash/board_tables.h"

namespace {

// The null device name marks absence, not the slot number, because slot 0 is in use: position 1 of
// profile 0 is Ref(0, "/dev/mtd1").
constexpr PartitionRef kNone = {0, nullptr};  // no such partition
// Slot and device are independent: in profile 3, positions 2, 8 and 9 name /dev/mtd2 with slots 1,
// 1 and 7, so a device name does not identify a position.
constexpr PartitionRef Ref(int32_t slot, const char *dev) { return {slot, dev}; }

// Partition references, positions 0-13 (roles in board.h).
BoardProfile g_astProfiles[10] = {
    // 0
    {1, FLASH_TYPE_NAND, 0xff,
     {kNone, Ref(0, "/dev/mtd1"), Ref(1, "/dev/mtd2"), Ref(2, "/dev/mtd3"), Ref(3, "/dev/mtd4"),
      Ref(4, "/dev/mtd5"), Ref(5, "/dev/mtd6"), Ref(9, "/dev/mtd7"), kNone, kNone, kNone, kNone, kNone, kNone},
     nullptr},
    // 1
    {1, FLASH_TYPE_NAND, 0x1f,
     {kNone, Ref(0, "/dev/mtd1"), Ref(1, "/dev/mtd2"), Ref(2, "/dev/mtd3"), Ref(3, "/dev/mtd4"),
      Ref(4, "/dev/mtd5"), kNone, Ref(9, "/dev/mtd6"), kNone, kNone, kNone, kNone, kNone, kNone},
     nullptr},
    // 2
    {1, FLASH_TYPE_NAND, 0x1f,
     {kNone, Ref(0, "/dev/mtd1"), Ref(1, "/dev/mtd2"), Ref(2, "/dev/mtd3"), Ref(3, "/dev/mtd4"),
      Ref(4, "/dev/mtd5"), Ref(5, "/dev/mtd6"), Ref(9, "/dev/mtd7"), kNone, kNone, kNone, kNone, kNone, kNone},
     nullptr},
    // 3
    {0, FLASH_TYPE_NOR, 0x7ff,
     {kNone, Ref(0, "/dev/mtd1"), Ref(1, "/dev/mtd2"), Ref(2, "/dev/mtd3"), Ref(3, "/dev/mtd4"),
      Ref(4, "/dev/mtd5"), Ref(5, "/dev/mtd6"), Ref(9, "/dev/mtd8"), Ref(1, "/dev/mtd2"), Ref(7, "/dev/mtd2"),
      Ref(11, "/dev/mtd9"), Ref(12, "/dev/mtd10"), Ref(13, "/dev/mtd11"), kNone},
     nullptr},
    // 4
    {1, FLASH_TYPE_NOR, 0xff,
     {kNone, Ref(0, "/dev/mtd1"), Ref(1, "/dev/mtd2"), Ref(2, "/dev/mtd3"), Ref(3, "/dev/mtd4"),
      Ref(4, "/dev/mtd5"), Ref(5, "/dev/mtd7"), Ref(9, "/dev/mtd8"), Ref(1, "/dev/mtd2"), Ref(7, "/dev/mtd2"),
      kNone, kNone, kNone, kNone},
     nullptr},
    // 5: block devices, written with the NOR procedure
    {1, FLASH_TYPE_NOR, 0x107f,
     {Ref(0, "/dev/parttable"), Ref(1, "/dev/sda1"), Ref(10, "/dev/bootlogo_zh"), Ref(2, "/dev/sda7"),
      Ref(3, "/dev/sda3"), Ref(4, "/dev/sda8"), Ref(5, "/dev/sda6"), kNone, Ref(6, "/dev/bootlogo_en"),
      Ref(7, "/dev/bootlogo_non"), kNone, Ref(14, "/dev/sda5"), kNone, kNone},
     nullptr},
    // 6
    {1, FLASH_TYPE_NAND, 0x8ff,
     {kNone, Ref(0, "/dev/mtd1"), kNone, Ref(2, "/dev/mtd3"), Ref(3, "/dev/mtd4"), Ref(4, "/dev/mtd5"),
      Ref(5, "/dev/mtd6"), Ref(9, "/dev/mtd7"), kNone, kNone, kNone, kNone, kNone, Ref(14, "/dev/mtd9")},
     nullptr},
    // 7
    {1, FLASH_TYPE_NAND, 0x7ff,
     {kNone, Ref(0, "/dev/mtd1"), Ref(1, "/dev/mtd2"), Ref(2, "/dev/mtd3"), Ref(3, "/dev/mtd4"),
      Ref(4, "/dev/mtd5"), Ref(5, "/dev/mtd6"), Ref(9, "/dev/mtd8"), Ref(1, "/dev/mtd2"), Ref(7, "/dev/mtd2"),
      Ref(11, "/dev/mtd9"), Ref(12, "/dev/mtd10"), Ref(13, "/dev/mtd11"), kNone},
     nullptr},
    // 8
    {1, FLASH_TYPE_NAND, 0xff,
     {kNone, Ref(0, "/dev/mtd1"), Ref(1, "/dev/mtd2"), Ref(2, "/dev/mtd3"), Ref(3, "/dev/mtd4"),
      Ref(4, "/dev/mtd5"), Ref(5, "/dev/mtd6"), Ref(9, "/dev/mtd7"), kNone, kNone, kNone, kNone, kNone, kNone},
     nullptr},
    // 9
    {1, FLASH_TYPE_NAND, 0xdf,
     {kNone, Ref(0, "/dev/mtd1"), kNone, Ref(2, "/dev/mtd3"), Ref(3, "/dev/mtd4"), Ref(4, "/dev/mtd5"), kNone,
      Ref(9, "/dev/mtd7"), kNone, kNone, kNone, kNone, kNone, kNone},
     nullptr},
};

// Erase sizes that kLayouts passes to MakeLayout: layouts 2, 3 and 4 use 64 KiB, the other seven
// 128 KiB.
constexpr uint32_t k64K = 0x10000;
constexpr uint32_t k128K = 0x20000;

// A layout with the common names at positions 0-19; eb is the erase size,
// logoFlag the flag of the three boot-logo entries.
struct LayoutRow {
    // Both are in bytes. In layout 0, uboot covers 0x0 up to 0xc0000, where env starts; env's
    // 0x80000 bytes then end at 0x140000, where bootlogo_non.gz starts.
    uint32_t offset, size;
};
// Absence needs a value of its own because {0, 0} is kept as an entry: position 0 of layout 5 uses
// it. C++ fills entries left off the end of a row with zeros, not with X, so trailing gaps have to
// be written out.
constexpr LayoutRow X = {0xffffffffu, 0xffffffffu};  // absent entry

// Turns one row of kRows into a full layout at compile time, since kLayouts is constexpr. The
// position in the row is the partition's identity: it picks the name and the flag here, and
// UPDATE_RolePartition later indexes parts by it. Inserting or reordering entries therefore means
// changing kNames, the position tests below and the rows together.
constexpr FlashLayout MakeLayout(const LayoutRow (&rows)[FLASH_LAYOUT_ENTRIES], uint32_t eb, uint32_t logoFlag,
                                 bool emmcNames, uint32_t customFlag)
{
    // One list serves all ten layouts, so a name's place must agree with the same column of kRows.
    constexpr const char *kNames[FLASH_LAYOUT_ENTRIES] = {
        "chip",     "uboot",          "env",            "config",          "kernel",
        "program",  "ActiveX",        "backenv",        "custom",          "uboot_slave",
        "kernel_slave", "program_slave", "bootlogo_zh.gz", "bootlogo_en.gz", "bootlogo_non.gz",
        "fenv",     "tvconfig",       "erasecnt",       "panic",           "ubootbak",
    };
    // The braces give each entry a defined start state. Skipped positions keep it, and the name
    // copy below relies on it for the terminating zero.
    FlashLayout layout{};
    for (int i = 0; i < FLASH_LAYOUT_ENTRIES; ++i) {
        // Both fields must match X. Skipping leaves a gap instead of closing up, so entries after
        // it keep their positions: in layout 9 position 6 is absent and position 7 is still
        // backenv.
        if (rows[i].offset == X.offset && rows[i].size == X.size) continue;
        const char *name = kNames[i];
        // Only layout 5 asks for these names. They replace those at positions 0, 1 and 3; its
        // other entries keep the common ones, such as kernel at position 4.
        if (emmcNames) {
            if (i == 0) name = "ssd_or_emmc";
            if (i == 1) name = "boot";
            if (i == 3) name = "cfg";
        }
        FlashPartition &p = layout.parts[i];
        // Copied by hand because strncpy cannot run in a constant expression. At most
        // FLASH_PART_NAME_LEN - 1 characters are taken, so a longer name is cut and the last byte
        // stays free for the terminator.
        for (int c = 0; c < FLASH_PART_NAME_LEN - 1 && name[c]; ++c) p.name[c] = name[c];
        p.offset = rows[i].offset;
        p.size = rows[i].size;
        // Entries get the layout's erase size even when they are smaller than a block. In layouts
        // 2 and 4 the three logos of 0x5000 bytes at 0x41000, 0x46000 and 0x4b000 lie inside env's
        // single 64 KiB block at 0x40000, so erasing that block clears env and the logos together.
        p.eraseSize = eb;
        // Positions 12 to 14 are the logos and position 8 is custom. Layout 0 gets 0 for its logos
        // and 1 elsewhere, layout 3 gets 1 throughout, and layout 5 gets 0 for both the logos and
        // custom.
        p.flag = (i >= 12 && i <= 14) ? logoFlag : (i == 8 ? customFlag : 1);
    }
    return layout;
}

// clang-format off
constexpr LayoutRow kRows[10][FLASH_LAYOUT_ENTRIES] = {
    // layout 0
    {{0x0, 0x8000000}, {0x0, 0xc0000}, {0xc0000, 0x80000}, {0x200000, 0x800000}, {0xa00000, 0x800000},
     {0x1200000, 0x6880000}, {0x7b00000, 0x500000}, {0x7aa0000, 0x20000}, {0x7ac0000, 0x40000}, X, X, X,
     {0x1c0000, 0x40000}, {0x180000, 0x40000}, {0x140000, 0x40000}, X, X, {0x7a80000, 0x20000}, X, X},
    // layout 1
    {{0x0, 0x8000000}, {0x0, 0xc0000}, {0xc0000, 0x80000}, {0x200000, 0xa00000}, {0xc00000, 0x800000},
     {0x1400000, 0x5f80000}, {0x7400000, 0xc00000}, {0x73a0000, 0x20000}, {0x73c0000, 0x40000}, X, X, X,
     {0x1c0000, 0x40000}, {0x180000, 0x40000}, {0x140000, 0x40000}, X, X, {0x7380000, 0x20000}, X, X},
    // layout 2
    {{0x0, 0x1000000}, {0x0, 0x40000}, {0x40000, 0x10000}, {0x50000, 0x60000}, {0xb0000, 0x1b0000},
     {0x260000, 0xc80000}, {0xf00000, 0x100000}, {0xee0000, 0x10000}, {0xef0000, 0x10000}, X, X, X,
     {0x41000, 0x5000}, {0x46000, 0x5000}, {0x4b000, 0x5000}, X, X, X, X, X},
    // layout 3
    {{0x0, 0x2000000}, {0x0, 0x60000}, {0x60000, 0x10000}, {0xa0000, 0x1d0000}, {0x270000, 0x300000},
     {0x570000, 0xf50000}, {0x14e0000, 0x200000}, {0x14c0000, 0x10000}, {0x14d0000, 0x10000},
     {0x16e0000, 0x20000}, {0x1700000, 0x300000}, {0x1a00000, 0x600000},
     {0x70000, 0x10000}, {0x80000, 0x10000}, {0x90000, 0x10000}, X, X, X, X, X},
    // layout 4
    {{0x0, 0x800000}, {0x0, 0x40000}, {0x40000, 0x10000}, {0x50000, 0x60000}, {0xb0000, 0x150000},
     {0x200000, 0x600000}, X, X, X, X, X, X,
     {0x41000, 0x5000}, {0x46000, 0x5000}, {0x4b000, 0x5000}, X, X, X, X, X},
    // layout 5
    {{0x0, 0x0}, {0x100000, 0x4000000}, {0x4100000, 0x100000}, {0x1c300000, 0x40000000}, {0x4200000, 0x8000000},
     {0x80000000, 0x40000000}, {0x14300000, 0x8000000}, {0xc200000, 0x100000}, {0x5c600000, 0x100000}, X,
     {0xc300000, 0x8000000}, X,
     {0x5c400000, 0x100000}, {0x5c300000, 0x100000}, {0x5c500000, 0x100000}, X, X, X, X, X},
    // layout 6
    {{0x1c0000, 0x7e40000}, {0x1c0000, 0x480000}, {0x840000, 0x80000}, {0xa40000, 0x800000}, {0x1240000, 0x1200000},
     {0x2440000, 0x4500000}, {0x7400000, 0xc00000}, {0x6960000, 0x20000}, {0x7380000, 0x80000}, X, X, X,
     {0x9c0000, 0x80000}, {0x940000, 0x80000}, {0x8c0000, 0x80000}, {0x640000, 0x200000}, {0x6980000, 0xa00000},
     {0x6940000, 0x20000}, X, X},
    // layout 7
    {{0x0, 0x8000000}, {0x0, 0xc0000}, {0xc0000, 0x80000}, {0x2c0000, 0xa00000}, {0xcc0000, 0x800000},
     {0x14c0000, 0x55e0000}, {0x6ac0000, 0x800000}, {0x72c0000, 0x80000}, {0x7340000, 0x100000},
     {0x7440000, 0x80000}, {0x74c0000, 0x300000}, {0x77c0000, 0x840000},
     {0x140000, 0x80000}, {0x1c0000, 0x80000}, {0x240000, 0x80000}, X, X, {0x6aa0000, 0x20000}, X, X},
    // layout 8
    {{0x0, 0x8000000}, {0x0, 0xc0000}, {0x140000, 0x80000}, {0x340000, 0xa00000}, {0xd40000, 0x800000},
     {0x1ec0000, 0x6140000}, {0x1540000, 0x7e0000}, {0x1d40000, 0x80000}, {0x1dc0000, 0x100000}, X, X, X,
     {0x1c0000, 0x80000}, {0x240000, 0x80000}, {0x2c0000, 0x80000}, {0xc0000, 0x80000}, X,
     {0x1d20000, 0x20000}, X, X},
    // layout 9
    {{0x2c0000, 0x7d40000}, {0x2c0000, 0xc0000}, {0x4c0000, 0x80000}, {0x6c0000, 0x1000000}, {0x16c0000, 0x800000},
     {0x2180000, 0x5e80000}, X, {0x1ec0000, 0x80000}, {0x2080000, 0x100000}, X, X, X,
     {0x640000, 0x80000}, {0x5c0000, 0x80000}, {0x540000, 0x80000}, {0x440000, 0x80000}, X,
     {0x2040000, 0x40000}, {0x1f40000, 0x100000}, {0x380000, 0xc0000}},
};
// clang-format on

constexpr FlashLayout kLayouts[10] = {
    MakeLayout(kRows[0], k128K, 0, false, 1), MakeLayout(kRows[1], k128K, 0, false, 1),
    MakeLayout(kRows[2], k64K, 0, false, 1),  MakeLayout(kRows[3], k64K, 1, false, 1),
    MakeLayout(kRows[4], k64K, 0, false, 1),  MakeLayout(kRows[5], k128K, 0, true, 0),
    MakeLayout(kRows[6], k128K, 0, false, 1), MakeLayout(kRows[7], k128K, 0, false, 1),
    MakeLayout(kRows[8], k128K, 0, false, 1), MakeLayout(kRows[9], k128K, 0, false, 1),
};

// The profile pointer is not const because selecting a board writes the layout link into the
// profile.
struct ProfileIndex {
    int32_t id;
    BoardProfile *profile;
};
// Layouts are compile-time constants, so this index hands them out read-only.
struct LayoutIndex {
    int32_t id;
    const FlashLayout *layout;
};

// Lookups compare the id field and take the first match, so ids must be unique while the order of
// the entries is free. A new board needs an entry here and one with the same id in kLayoutIndex;
// with only one of them, UPDATE_SelectBoardId returns -1.
const ProfileIndex kProfileIndex[10] = {
    {0, &g_astProfiles[0]}, {1, &g_astProfiles[1]}, {2, &g_astProfiles[2]}, {3, &g_astProfiles[3]},
    {4, &g_astProfiles[4]}, {5, &g_astProfiles[5]}, {6, &g_astProfiles[6]}, {7, &g_astProfiles[7]},
    {8, &g_astProfiles[8]}, {9, &g_astProfiles[9]},
};
constexpr LayoutIndex kLayoutIndex[10] = {
    {0, &kLayouts[0]}, {1, &kLayouts[1]}, {2, &kLayouts[2]}, {3, &kLayouts[3]}, {4, &kLayouts[4]},
    {5, &kLayouts[5]}, {6, &kLayouts[6]}, {7, &kLayouts[7]}, {8, &kLayouts[8]}, {9, &kLayouts[9]},
};

}  // namespace

// Null at start. The functions below do not assign it by name; UPDATE_SelectBoard sets it only if
// the caller passes its address as out.
BoardProfile *pstBoardProfile = nullptr;

// Returns a pointer into the static table, so the caller must not free it and changes made through
// it are seen by later lookups. The layout member is still null unless this board has been
// selected.
BoardProfile *UPDATE_GetBoardProfile(int32_t id)
{
    for (const ProfileIndex &e : kProfileIndex)
        if (e.id == id) return e.profile;
    // Reached for an id outside the table, such as -1 or 10.
    return nullptr;
}

// Searches by id separately from the profiles, so a layout can be read without selecting a board.
const FlashLayout *UPDATE_GetFlashLayout(int32_t id)
{
    for (const LayoutIndex &e : kLayoutIndex)
        if (e.id == id) return e.layout;
    return nullptr;
}

// Does both lookups before the first write, so a failure changes neither the profile nor *out.
// With id 5, profile 5 is linked to layout 5 and returned through out.
int UPDATE_SelectBoardId(int32_t id, BoardProfile **out)
{
    BoardProfile *profile = UPDATE_GetBoardProfile(id);
    if (!profile) return -1;
    const FlashLayout *layout = UPDATE_GetFlashLayout(id);
    if (!layout) return -1;
    // The initialisers leave this link null, and UPDATE_RolePartition finds no partition without
    // it. Selecting another board later does not undo the link.
    profile->layout = layout;
    *out = profile;
    return 0;
}

// out is written without a null check on success, so it must point to a valid pointer.
int UPDATE_SelectBoard(BoardProfile **out) { return UPDATE_SelectBoardId(BOARD_ID_ACTIVE, out); }
