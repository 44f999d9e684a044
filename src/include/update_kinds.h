// The twelve update kinds: one row per kind bit, carrying every fact the
// tool and the package builder know of a kind (command-line words, relaunch
// word, result summary, run label, partition and package slot, role name,
// help line, flash step, "-debug" file). Every other list of kinds is derived
// from these rows.
#pragma once

#include <cstdlib>
#include <cstdint>
#include <string_view>

#include "board.h"
#include "update_progress.h"
#include "update_types.h"

constexpr int UPDATE_KIND_NO_PART = -1;  // the kind has no partition of its own

// The kind's image as a role of the package builder's slot names.
struct KindRole {
    std::string_view name;  // empty: no role
    int rank;               // position in the builder's role lists, from 1
};

// The kind's line under FILE in the help text; a slave kind's line shows only
// on a board that supports it.
struct KindHelp {
    std::string_view text;  // empty: not listed
    int rank;               // position among the FILE lines, from 1
};

// The kind's flash step in a run that writes here. The slave steps (those
// with a master kind) run after all the others.
struct KindStep {
    int rank;                // run order, from 1; 0: no step of its own
    const char *pszAnnounce;
    bool bEchoEntry;         // the table entry is echoed, not only logged
    const char *pszFailed;   // nullptr: the result does not stop the run
    uint32_t ulRateAfter;    // 0: no progress report after the step
    bool bEraseOnly;         // the partition is only erased: no image needed
    uint32_t ulMasterBit;    // a slave kind: a run of this kind writes it too
};

// The kind as a single image of "-debug": fetched under its file name into
// /tmp and written into the kind's partition.
struct KindLoad {
    const char *pszRemoteName;  // nullptr: cannot be loaded so
    int rank;                   // the first kind of a request in this order is loaded
};

struct UpdateKind {
    uint32_t ulBit;
    // Command-line FILE words that select the kind; the first is also the
    // option word of the help text. Empty: the kind has no word of its own.
    std::string_view fileWords[3];
    std::string_view typeWord;     // relaunch word, with its blank; empty: none
    std::string_view summaryName;  // result summary; empty: not shown
    const char *pszKindName;       // sub-image kind, also the run label
    int partRole;                  // PartitionRole of its image, or UPDATE_KIND_NO_PART
    // A member without a partition lies this many slots after the program's
    // image; 0 for the others.
    int slotsAfterProgram;
    KindRole role;
    KindHelp help;
    KindStep step;
    KindLoad load;
};

// Row i is the kind of bit 1 << i.
inline constexpr UpdateKind kUpdateKinds[UPDATE_KIND_COUNT] = {
    {UPDATE_TYPE_UIMAGE, {"uImage"}, "uImage ", "uImage", "uImage.bin", PART_KERNEL, 0,
     {"kernel", 3},
     {"update uImage  of device", 1},
     {1, "update uImage......", true, "update uImage failed.", 60, false, 0},
     {"uImage", 1}},
    {UPDATE_TYPE_PROGRAM, {"program", "program.img"}, "program ", "program", "Program.bin", PART_PROGRAM, 0,
     {"program", 4},
     {"update program of device", 2},
     {2, "update program......", false, "update program failed.", 65, false, 0},
     {"program.img", 2}},
    {UPDATE_TYPE_UBOOT, {"u-boot", "u-boot.bin", "uboot"}, "uboot ", "uboot", "Uboot.bin", PART_UBOOT, 0,
     {"uboot", 1},
     {"update u-boot  of device", 4},
     {5, "loading u-boot.bin....", false, "update uboot failed.", 85, false, 0},
     {"u-boot.bin", 4}},
    {UPDATE_TYPE_CONFIG, {"config", "config.img"}, "config ", "config", "Config.bin", PART_CONFIG, 0,
     {"config", 2},
     {"update config of device", 3},
     {6, "loading config....", false, nullptr, 0, true, 0},
     {}},
    {UPDATE_TYPE_BOOTLOGO, {}, {}, "bootlogo", "Bootlog.bin", UPDATE_KIND_NO_PART, 0, {}, {}, {}, {}},
    {UPDATE_TYPE_ACTIVEX, {"activex", "activex.img"}, "activex ", "activex", "Activex.bin", PART_ACTIVEX, 0,
     {"web", 5},
     {"update activex and logo of device", 5},
     {4, "update web oem activex & logo......", false, nullptr, 80, false, 0},
     {"activex.img", 3}},
    {UPDATE_TYPE_UPDATE, {}, {}, {}, "Update.bin", UPDATE_KIND_NO_PART, UPDATE_TOOL_SLOT_OFFSET,
     {"update", 6}, {}, {}, {}},
    {UPDATE_TYPE_OEM, {}, {}, "oem", "Oem.bin", UPDATE_KIND_NO_PART, CUSTOM_SLOT_OFFSET,
     {"custom", 7}, {}, {}, {}},
    {UPDATE_TYPE_SLAVE_UBOOT, {"slaveuboot"}, "slaveuboot ", "slave_uboot", "SlaveUboot.bin", PART_SLAVE_UBOOT, 0,
     {"slave-uboot", 8},
     {"update slave uboot of device", 6},
     {9, "loading slave u-boot.bin....", false, "update uboot failed.", 0, false, UPDATE_TYPE_UBOOT},
     {"u-boot_slave.bin", 5}},
    {UPDATE_TYPE_SLAVE_KERNEL, {"slavekernel"}, "slavekernel ", "slave_kernel", "SlaveKernel.bin", PART_SLAVE_KERNEL,
     0,
     {"slave-kernel", 9},
     {"update slave kernel of device", 7},
     {7, "update slave uImage......", false, "update slave uImage failed.", 90, false, UPDATE_TYPE_UIMAGE},
     {"uImage_slave", 6}},
    {UPDATE_TYPE_SLAVE_PROGRAM, {"slaveprogram"}, "slaveprogram ", "slave_program", "SlaveProgram.bin",
     PART_SLAVE_PROGRAM, 0,
     {"slave-program", 10},
     {"update slave program of device", 8},
     {8, "update slave program......", false, "update slave program failed.", 95, false, UPDATE_TYPE_PROGRAM},
     {"program_slave.img", 7}},
    {UPDATE_TYPE_TVCONFIG, {"tvconfig", "tvconfig.img"}, {}, {}, "TvConfig.bin", PART_TVCONFIG, 0,
     {"tvconfig", 11},
     {},
     {3, "update tvconfig......", false, "update tvconfig failed.", 70, false, 0},
     {}},
};

// "all": the kinds of UPDATE_TYPE_ALL, one word, one help line and one run
// label for them.
inline constexpr std::string_view kAllFileWord = "all";
inline constexpr std::string_view kAllHelpText = "update uImage, program and webctrl of device";
inline constexpr std::string_view kAllTypeWord = "all ";
inline constexpr const char kAllRunName[] = "All.bin";

// ---- Orders derived from the rows. Kind bits rather than row pointers, so
// that they stay constant expressions in static_asserts under the sanitizers.

enum class KindOrder { Role, Help, Step, Load };

constexpr int UPDATE_KindRank(const UpdateKind &k, KindOrder order)
{
    switch (order) {
    case KindOrder::Role: return k.role.name.empty() ? 0 : k.role.rank;
    case KindOrder::Help: return k.help.text.empty() ? 0 : k.help.rank;
    case KindOrder::Step: return k.step.rank;
    case KindOrder::Load: return k.load.pszRemoteName ? k.load.rank : 0;
    }
    return 0;
}

// The kinds with a place in an order, in that order.
struct KindList {
    uint32_t aulBits[UPDATE_KIND_COUNT] = {};
    int iCount = 0;
    constexpr const uint32_t *begin() const { return aulBits; }
    constexpr const uint32_t *end() const { return aulBits + iCount; }
};

constexpr KindList UPDATE_KindsInOrder(KindOrder order)
{
    KindList list;
    for (int rank = 1; rank <= UPDATE_KIND_COUNT; ++rank)
        for (const UpdateKind &k : kUpdateKinds)
            if (UPDATE_KindRank(k, order) == rank) list.aulBits[list.iCount++] = k.ulBit;
    return list;
}

// ---- Consistency of the rows, checked where they are written.

constexpr bool UPDATE_KindRowsInBitOrder()
{
    for (int i = 0; i < UPDATE_KIND_COUNT; ++i)
        if (kUpdateKinds[i].ulBit != (1u << i)) return false;
    return true;
}
static_assert(UPDATE_KindRowsInBitOrder(), "kUpdateKinds: row i must be the kind of bit 1 << i");

// Every rank of an order is used once, without gaps, so the derived order
// holds every kind that has a place in it.
constexpr bool UPDATE_KindRanksDense(KindOrder order)
{
    int iRanked = 0;
    for (const UpdateKind &k : kUpdateKinds)
        if (UPDATE_KindRank(k, order) != 0) ++iRanked;
    return UPDATE_KindsInOrder(order).iCount == iRanked;
}
static_assert(UPDATE_KindRanksDense(KindOrder::Role) && UPDATE_KindRanksDense(KindOrder::Help) &&
                  UPDATE_KindRanksDense(KindOrder::Step) && UPDATE_KindRanksDense(KindOrder::Load),
              "kUpdateKinds: the ranks of an order run from 1 without gaps or repeats");

// The row index of a single kind bit, or -1 for 0 or a combination.
constexpr int UPDATE_KindIndex(uint32_t ulBit)
{
    for (int i = 0; i < UPDATE_KIND_COUNT; ++i)
        if (kUpdateKinds[i].ulBit == ulBit) return i;
    return -1;
}

constexpr bool UPDATE_IsSlaveKind(const UpdateKind &k) { return k.step.ulMasterBit != 0; }

// The slave steps come last, and every kind with a step, a "-debug" file or a
// slave's master has a partition to write.
constexpr bool UPDATE_KindStepsConsistent()
{
    bool bSlaveSeen = false;
    for (uint32_t ulBit : UPDATE_KindsInOrder(KindOrder::Step)) {
        const bool bSlave = UPDATE_IsSlaveKind(kUpdateKinds[UPDATE_KindIndex(ulBit)]);
        if (bSlaveSeen && !bSlave) return false;
        bSlaveSeen = bSlaveSeen || bSlave;
    }
    for (const UpdateKind &k : kUpdateKinds) {
        const bool bWritten = k.step.rank != 0 || k.load.pszRemoteName != nullptr;
        if (bWritten && k.partRole == UPDATE_KIND_NO_PART) return false;
        if (UPDATE_IsSlaveKind(k) && (k.step.rank == 0 || UPDATE_LayoutPosOfRole(k.partRole) == LAYOUT_NONE))
            return false;
    }
    return true;
}
static_assert(UPDATE_KindStepsConsistent(), "kUpdateKinds: slave steps last, written kinds have a partition");

// The kinds with a flash step, in run order: those of the own path, or the
// slave kinds.
constexpr KindList UPDATE_StepKinds(bool bSlaves)
{
    KindList list;
    for (uint32_t ulBit : UPDATE_KindsInOrder(KindOrder::Step))
        if (UPDATE_IsSlaveKind(kUpdateKinds[UPDATE_KindIndex(ulBit)]) == bSlaves) list.aulBits[list.iCount++] = ulBit;
    return list;
}
inline constexpr KindList kOwnStepKinds = UPDATE_StepKinds(false);
inline constexpr KindList kSlaveStepKinds = UPDATE_StepKinds(true);

// ---- Lookups.

// The row of a single kind bit, or nullptr for 0 or a combination.
constexpr const UpdateKind *UPDATE_FindKind(uint32_t ulBit)
{
    const int i = UPDATE_KindIndex(ulBit);
    return i < 0 ? nullptr : &kUpdateKinds[i];
}

// The row of a kind bit taken from the table's own lists (the step, help and
// load orders): always a single bit with a row. Another value is a fault of
// the caller and stops the program here rather than behind a null reference;
// bits from outside go through UPDATE_FindKind.
constexpr const UpdateKind &UPDATE_KindRow(uint32_t ulBit)
{
    const int i = UPDATE_KindIndex(ulBit);
    if (i < 0) std::abort();
    return kUpdateKinds[i];
}

// The partition role of a single kind bit; UPDATE_KIND_NO_PART for a kind
// without one, for 0 and for a combination. Pointer-free, so it stays a
// constant expression in static_asserts under the sanitizers too.
constexpr int UPDATE_KindPartRole(uint32_t ulBit)
{
    const int i = UPDATE_KindIndex(ulBit);
    return i < 0 ? UPDATE_KIND_NO_PART : kUpdateKinds[i].partRole;
}

// The partition whose slot places the kind's member in a package: its own,
// the program's for a member behind it, else UPDATE_KIND_NO_PART.
constexpr int UPDATE_KindSlotRole(uint32_t ulBit)
{
    const int i = UPDATE_KindIndex(ulBit);
    if (i < 0) return UPDATE_KIND_NO_PART;
    const UpdateKind &k = kUpdateKinds[i];
    if (k.partRole != UPDATE_KIND_NO_PART) return k.partRole;
    return k.slotsAfterProgram != 0 ? PART_PROGRAM : UPDATE_KIND_NO_PART;
}

// The package slot of a kind's member on a board, or -1 for a kind the
// package has no slot for.
constexpr int32_t UPDATE_SlotOf(const BoardProfile *pstProfile, uint32_t ulBit)
{
    const int iRole = UPDATE_KindSlotRole(ulBit);
    if (iRole == UPDATE_KIND_NO_PART) return -1;
    return pstProfile->partitions[iRole].slot + kUpdateKinds[UPDATE_KindIndex(ulBit)].slotsAfterProgram;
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

// ---- Progress.

// A kind step's report lies between the hand-over and the end, so the
// progress of a run only rises.
constexpr bool UPDATE_KindRatesInRange()
{
    for (const UpdateKind &k : kUpdateKinds)
        if (k.step.ulRateAfter != 0 &&
            (k.step.ulRateAfter <= UPDATE_RATE_HANDED_OVER || k.step.ulRateAfter >= UPDATE_RATE_WRITTEN))
            return false;
    return true;
}
static_assert(UPDATE_KindRatesInRange(), "kUpdateKinds: a step's progress lies between the hand-over and the end");
