// Board profiles and flash layouts against the published tables.
#include <gtest/gtest.h>

#include <cstring>

#include "board.h"
#include "flash/board_tables.h"

namespace {

// Looks up board profiles and flash layouts by id and compares chosen entries with values written
// out here. A profile holds partition references, each a slot number and a device path; a layout
// holds partitions with their name, offset, size, erase size and flag. Selecting a board returns
// its profile, whose layout pointer leads to the layout with the same id. Failure messages carry
// the id and, for single entries, the position, so a wrong row can be found at once.
TEST(BoardTables, IndexLookups)
{
    for (int id = 0; id < 10; ++id) {
        EXPECT_NE(UPDATE_GetBoardProfile(id), nullptr) << id;
        EXPECT_NE(UPDATE_GetFlashLayout(id), nullptr) << id;
    }
    EXPECT_EQ(UPDATE_GetBoardProfile(10), nullptr);
    EXPECT_EQ(UPDATE_GetBoardProfile(-1), nullptr);
    EXPECT_EQ(UPDATE_GetFlashLayout(10), nullptr);
    // A refused selection must leave the caller's pointer alone, so it still has to be null
    // afterwards.
    BoardProfile *out = nullptr;
    EXPECT_EQ(UPDATE_SelectBoardId(10, &out), -1);
    EXPECT_EQ(out, nullptr);
}

// The profile handed out is the table's own entry and not a copy, since the pointers themselves
// are compared.
TEST(BoardTables, ActiveSelectionLinksTheLayout)
{
    BoardProfile *out = nullptr;
    ASSERT_EQ(UPDATE_SelectBoard(&out), 0);
    EXPECT_EQ(out, UPDATE_GetBoardProfile(BOARD_ID_ACTIVE));
    EXPECT_EQ(out->layout, UPDATE_GetFlashLayout(BOARD_ID_ACTIVE));
}

// The row number is the board id, so the order of these rows matters.
TEST(BoardTables, ProfileHeads)
{
    struct { uint32_t type, mask, reserved; } expect[10] = {
        {2, 0xff, 1}, {2, 0x1f, 1}, {2, 0x1f, 1}, {1, 0x7ff, 0}, {1, 0xff, 1},
        {1, 0x107f, 1}, {2, 0x8ff, 1}, {2, 0x7ff, 1}, {2, 0xff, 1}, {2, 0xdf, 1},
    };
    for (int id = 0; id < 10; ++id) {
        const BoardProfile *p = UPDATE_GetBoardProfile(id);
        EXPECT_EQ(p->flashType, expect[id].type) << id;
        EXPECT_EQ(p->supportMask, expect[id].mask) << id;
        EXPECT_EQ(p->reserved, expect[id].reserved) << id;
    }
}

// pos is the index into a profile's partitions, slot the number stored there; the two often
// differ, as in board 8, where position 3 holds slot 2.
struct RefCase {
    int board, pos, slot;
    const char *device;  // nullptr: no partition
};

// Slot 0 does not by itself mean that a partition is absent: board 8 has slot 0 both at position 0
// without a device and at position 1 with /dev/mtd1. Only the null device tells them apart.
TEST(BoardTables, PartitionReferences)
{
    const RefCase cases[] = {
        {8, 0, 0, nullptr},           {8, 1, 0, "/dev/mtd1"},        {8, 3, 2, "/dev/mtd3"},
        {8, 5, 4, "/dev/mtd5"},       {8, 6, 5, "/dev/mtd6"},        {8, 7, 9, "/dev/mtd7"},
        {8, 10, 0, nullptr},          {8, 13, 0, nullptr},           {1, 6, 0, nullptr},
        {1, 7, 9, "/dev/mtd6"},       {3, 7, 9, "/dev/mtd8"},        {3, 9, 7, "/dev/mtd2"},
        {3, 10, 11, "/dev/mtd9"},     {3, 12, 13, "/dev/mtd11"},     {4, 6, 5, "/dev/mtd7"},
        {5, 0, 0, "/dev/parttable"},  {5, 1, 1, "/dev/sda1"},        {5, 2, 10, "/dev/bootlogo_zh"},
        {5, 11, 14, "/dev/sda5"},     {5, 7, 0, nullptr},            {6, 2, 0, nullptr},
        {6, 13, 14, "/dev/mtd9"},     {7, 11, 12, "/dev/mtd10"},     {9, 6, 0, nullptr},
        {9, 2, 0, nullptr},
    };
    for (const RefCase &c : cases) {
        const PartitionRef &r = UPDATE_GetBoardProfile(c.board)->partitions[c.pos];
        EXPECT_EQ(r.slot, c.slot) << c.board << "/" << c.pos;
        if (c.device)
            EXPECT_STREQ(r.device, c.device) << c.board << "/" << c.pos;
        else
            EXPECT_EQ(r.device, nullptr) << c.board << "/" << c.pos;
    }
}

// layout is the id, pos the index into that layout's parts.
struct PartCase {
    int layout, pos;
    const char *name;
    uint32_t offset, size, erase, flag;
};

// Offsets and sizes are in bytes and can be added up: in layout 8, program starts at 0x1ec0000 and
// its 0x6140000 bytes end at 0x8000000, the size of the chip entry. Layout 5 has a named first
// entry of size 0, so a size of 0 alone does not mark an absent one.
TEST(BoardTables, LayoutEntries)
{
    const PartCase cases[] = {
        {8, 0, "chip", 0x0, 0x8000000, 0x20000, 1},
        {8, 5, "program", 0x1ec0000, 0x6140000, 0x20000, 1},
        {8, 12, "bootlogo_zh.gz", 0x1c0000, 0x80000, 0x20000, 0},
        {8, 15, "fenv", 0xc0000, 0x80000, 0x20000, 1},
        {8, 17, "erasecnt", 0x1d20000, 0x20000, 0x20000, 1},
        {3, 13, "bootlogo_en.gz", 0x80000, 0x10000, 0x10000, 1},  // layout 3 keeps logo flags at 1
        {3, 11, "program_slave", 0x1a00000, 0x600000, 0x10000, 1},
        {2, 4, "kernel", 0xb0000, 0x1b0000, 0x10000, 1},
        {5, 0, "ssd_or_emmc", 0x0, 0x0, 0x20000, 1},
        {5, 1, "boot", 0x100000, 0x4000000, 0x20000, 1},
        {5, 3, "cfg", 0x1c300000, 0x40000000, 0x20000, 1},
        {5, 5, "program", 0x80000000u, 0x40000000, 0x20000, 1},
        {5, 8, "custom", 0x5c600000, 0x100000, 0x20000, 0},
        {5, 10, "kernel_slave", 0xc300000, 0x8000000, 0x20000, 1},
        {6, 16, "tvconfig", 0x6980000, 0xa00000, 0x20000, 1},
        {7, 9, "uboot_slave", 0x7440000, 0x80000, 0x20000, 1},
        {9, 18, "panic", 0x1f40000, 0x100000, 0x20000, 1},
        {9, 19, "ubootbak", 0x380000, 0xc0000, 0x20000, 1},
    };
    for (const PartCase &c : cases) {
        const FlashPartition &p = UPDATE_GetFlashLayout(c.layout)->parts[c.pos];
        EXPECT_STREQ(p.name, c.name) << c.layout << "/" << c.pos;
        EXPECT_EQ(p.offset, c.offset) << c.layout << "/" << c.pos;
        EXPECT_EQ(p.size, c.size) << c.layout << "/" << c.pos;
        EXPECT_EQ(p.eraseSize, c.erase) << c.layout << "/" << c.pos;
        EXPECT_EQ(p.flag, c.flag) << c.layout << "/" << c.pos;
    }
}

TEST(BoardTables, AbsentEntriesAreAllZero)
{
    const FlashPartition zero{};
    for (int layout : {0, 4, 8}) {
        for (int pos : {9, 10, 11, 16, 18, 19}) {
            const FlashPartition &p = UPDATE_GetFlashLayout(layout)->parts[pos];
            // Comparing the raw bytes covers every field at once, the name included, and any field
            // added later.
            EXPECT_EQ(memcmp(&p, &zero, sizeof p), 0) << layout << "/" << pos;
        }
    }
    // The selected board never writes slave images.
    const FlashLayout *l8 = UPDATE_GetFlashLayout(8);
    // The three sizes are joined with OR, so the result is 0 only if each of them is 0.
    EXPECT_EQ(l8->parts[LAYOUT_UBOOT_SLAVE].size | l8->parts[LAYOUT_KERNEL_SLAVE].size |
                  l8->parts[LAYOUT_PROGRAM_SLAVE].size,
              0u);
}

}  // namespace
