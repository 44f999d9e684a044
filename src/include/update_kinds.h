// The twelve update kinds: one row per kind bit, read by the command-line
// parser, the request encoder, the result summary, the run labels and the
// flash writers.
#pragma once

#include <cstdint>
#include <string_view>

#include "board.h"
#include "update_types.h"

constexpr int UPDATE_KIND_NO_PART = -1;  // the kind has no partition of its own

struct UpdateKind {
    uint32_t ulBit;
    // Command-line FILE words that select the kind; the first is also the
    // option word of the help text. Empty: the kind has no word of its own.
    std::string_view fileWords[3];
    std::string_view typeWord;     // relaunch word, with its blank; empty: none
    std::string_view summaryName;  // result summary; empty: not shown
    const char *pszKindName;       // sub-image kind, also the run label
    int partRole;                  // PartitionRole of its image, or UPDATE_KIND_NO_PART
};

// Row i is the kind of bit 1 << i.
inline constexpr UpdateKind kUpdateKinds[UPDATE_KIND_COUNT] = {
    {UPDATE_TYPE_UIMAGE, {"uImage"}, "uImage ", "uImage", "uImage.bin", PART_KERNEL},
    {UPDATE_TYPE_PROGRAM, {"program", "program.img"}, "program ", "program", "Program.bin", PART_PROGRAM},
    {UPDATE_TYPE_UBOOT, {"u-boot", "u-boot.bin", "uboot"}, "uboot ", "uboot", "Uboot.bin", PART_UBOOT},
    {UPDATE_TYPE_CONFIG, {"config", "config.img"}, "config ", "config", "Config.bin", PART_CONFIG},
    {UPDATE_TYPE_BOOTLOGO, {}, {}, "bootlogo", "Bootlog.bin", UPDATE_KIND_NO_PART},
    {UPDATE_TYPE_ACTIVEX, {"activex", "activex.img"}, "activex ", "activex", "Activex.bin", PART_ACTIVEX},
    {UPDATE_TYPE_UPDATE, {}, {}, {}, "Update.bin", UPDATE_KIND_NO_PART},
    {UPDATE_TYPE_OEM, {}, {}, "oem", "Oem.bin", UPDATE_KIND_NO_PART},
    {UPDATE_TYPE_SLAVE_UBOOT, {"slaveuboot"}, "slaveuboot ", "slave_uboot", "SlaveUboot.bin", PART_SLAVE_UBOOT},
    {UPDATE_TYPE_SLAVE_KERNEL, {"slavekernel"}, "slavekernel ", "slave_kernel", "SlaveKernel.bin",
     PART_SLAVE_KERNEL},
    {UPDATE_TYPE_SLAVE_PROGRAM, {"slaveprogram"}, "slaveprogram ", "slave_program", "SlaveProgram.bin",
     PART_SLAVE_PROGRAM},
    {UPDATE_TYPE_TVCONFIG, {"tvconfig", "tvconfig.img"}, {}, {}, "TvConfig.bin", PART_TVCONFIG},
};

constexpr bool UPDATE_KindRowsInBitOrder()
{
    for (int i = 0; i < UPDATE_KIND_COUNT; ++i)
        if (kUpdateKinds[i].ulBit != (1u << i)) return false;
    return true;
}
static_assert(UPDATE_KindRowsInBitOrder(), "kUpdateKinds: row i must be the kind of bit 1 << i");

// "all": the kinds of UPDATE_TYPE_ALL, one word and one run label for them.
inline constexpr std::string_view kAllFileWord = "all";
inline constexpr std::string_view kAllTypeWord = "all ";
inline constexpr const char kAllRunName[] = "All.bin";

// The row of a single kind bit, or nullptr for 0 or a combination.
constexpr const UpdateKind *UPDATE_FindKind(uint32_t ulBit)
{
    for (const UpdateKind &k : kUpdateKinds)
        if (k.ulBit == ulBit) return &k;
    return nullptr;
}

// The partition role of a single kind bit; UPDATE_KIND_NO_PART for a kind
// without one, for 0 and for a combination. Pointer-free, so it stays a
// constant expression in static_asserts under the sanitizers too.
constexpr int UPDATE_KindPartRole(uint32_t ulBit)
{
    for (const UpdateKind &k : kUpdateKinds)
        if (k.ulBit == ulBit) return k.partRole;
    return UPDATE_KIND_NO_PART;
}

// The row whose FILE words hold word, or nullptr.
constexpr const UpdateKind *UPDATE_FindKindWord(std::string_view word)
{
    for (const UpdateKind &k : kUpdateKinds)
        for (std::string_view w : k.fileWords)
            if (!w.empty() && w == word) return &k;
    return nullptr;
}

// The sub-image kind name of bit index i (0 to 11).
constexpr const char *UPDATE_KindName(int i) { return kUpdateKinds[i].pszKindName; }

// The name a flash step of the kind shows on the console: its summary name,
// else its first FILE word.
constexpr std::string_view UPDATE_KindStepName(uint32_t ulBit)
{
    const UpdateKind *k = UPDATE_FindKind(ulBit);
    if (!k) return {};
    return k->summaryName.empty() ? k->fileWords[0] : k->summaryName;
}
