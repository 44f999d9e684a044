// Board profiles and flash layouts: which device holds which image on the
// board the tool was built for.
#pragma once

#include <cstdint>

enum : uint32_t {
    FLASH_TYPE_NOR = 1,   // writers use the built-in flashcp applet
    FLASH_TYPE_NAND = 2,  // writers use the device's NAND tools
};

// Positions of the partition references in a profile.
enum PartitionRole : int {
    PART_UBOOT = 1,
    PART_CONFIG = 3,
    PART_KERNEL = 4,
    PART_PROGRAM = 5,
    PART_ACTIVEX = 6,
    PART_SLAVE_UBOOT = 10,
    PART_SLAVE_KERNEL = 11,
    PART_SLAVE_PROGRAM = 12,
    PART_TVCONFIG = 13,
};
constexpr int BOARD_PARTITION_REFS = 14;

// Positions in a flash layout that are consulted.
enum LayoutRole : int {
    LAYOUT_NONE = -1,
    LAYOUT_UBOOT = 1,
    LAYOUT_CONFIG = 3,
    LAYOUT_KERNEL = 4,
    LAYOUT_PROGRAM = 5,
    LAYOUT_ACTIVEX = 6,
    LAYOUT_UBOOT_SLAVE = 9,
    LAYOUT_KERNEL_SLAVE = 10,
    LAYOUT_PROGRAM_SLAVE = 11,
    LAYOUT_TVCONFIG = 16,
};

// The layout position of a profile's partition role (the map the room of a
// NOR image is checked against), or LAYOUT_NONE.
constexpr int UPDATE_LayoutPosOfRole(int iRole)
{
    switch (iRole) {
    case PART_UBOOT: return LAYOUT_UBOOT;
    case PART_CONFIG: return LAYOUT_CONFIG;
    case PART_KERNEL: return LAYOUT_KERNEL;
    case PART_PROGRAM: return LAYOUT_PROGRAM;
    case PART_ACTIVEX: return LAYOUT_ACTIVEX;
    case PART_SLAVE_UBOOT: return LAYOUT_UBOOT_SLAVE;
    case PART_SLAVE_KERNEL: return LAYOUT_KERNEL_SLAVE;
    case PART_SLAVE_PROGRAM: return LAYOUT_PROGRAM_SLAVE;
    case PART_TVCONFIG: return LAYOUT_TVCONFIG;
    default: return LAYOUT_NONE;
    }
}
constexpr int FLASH_LAYOUT_ENTRIES = 20;
constexpr int FLASH_PART_NAME_LEN = 16;

// Offsets of the two package members found relative to the program slot.
constexpr int UPDATE_TOOL_SLOT_OFFSET = 4;
constexpr int CUSTOM_SLOT_OFFSET = 6;

struct PartitionRef {
    int32_t slot;         // sub-image slot in the package
    const char *device;   // nullptr: the board has no such partition
};

struct FlashPartition {
    char name[FLASH_PART_NAME_LEN];
    uint32_t offset;
    uint32_t size;
    uint32_t eraseSize;
    uint32_t flag;
};

struct FlashLayout {
    FlashPartition parts[FLASH_LAYOUT_ENTRIES];
};

struct BoardProfile {
    uint32_t reserved;
    uint32_t flashType;
    uint32_t supportMask;
    PartitionRef partitions[BOARD_PARTITION_REFS];
    const FlashLayout *layout;  // linked by UPDATE_SelectBoard
};

constexpr int32_t BOARD_ID_ACTIVE = UPDATE_BOARD_ID;

// The device text of a role, or nullptr.
inline const char *UPDATE_PartDevice(const BoardProfile *p, int role) { return p->partitions[role].device; }
