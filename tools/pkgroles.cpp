// Role names of the sub-image slots, resolved through the board profiles.
#include "pkgroles.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "flash/board_tables.h"
#include "flash/flash_writer.h"
#include "update_kinds.h"

namespace {

// Every role, in the order help texts list them.
constexpr KindList kRoleOrder = UPDATE_KindsInOrder(KindOrder::Role);

std::string_view RoleName(uint32_t ulKind) { return UPDATE_KindRow(ulKind).role.name; }

// A board has a role when it names a device for the partition that places
// the role's slot (for the update tool and the customization archive: the
// program's).
bool RoleSlot(const BoardProfile *pstBoard, uint32_t ulKind, int32_t *pSlot)
{
    // The kind's role number doubles as the index into the profile's partitions, so
    // UPDATE_KIND_NO_PART has to be ruled out before the array is touched. When the result is
    // false, *pSlot keeps its old value and must not be used.
    const int iRole = UPDATE_KindSlotRole(ulKind);
    if (iRole == UPDATE_KIND_NO_PART || !pstBoard->partitions[iRole].device) return false;
    *pSlot = UPDATE_SlotOf(pstBoard, ulKind);
    return true;
}

}  // namespace

const BoardProfile *PKG_BoardProfile(int32_t id) { return UPDATE_GetBoardProfile(id); }

int PKG_RoleSlot(const BoardProfile *pstBoard, std::string_view name, int32_t *pSlot)
{
    // The search stops at the first kind whose name matches, even if the board lacks it. That
    // keeps an unknown name (-1) apart from a known role without a device on this board (-2), and
    // PKG_ParseSlot words its error by that difference.
    for (uint32_t ulKind : kRoleOrder) {
        if (name != RoleName(ulKind)) continue;
        return RoleSlot(pstBoard, ulKind, pSlot) ? 0 : -2;
    }
    return -1;
}

int PKG_ParseSlot(const BoardProfile *pstBoard, int32_t boardId, std::string_view text, int32_t *pSlot,
                  std::string *pErr)
{
    // A leading digit decides for the number branch, so such text is not looked up as a role name.
    // The number is bounded by the int32_t range alone; whether a table has that slot is left to
    // the caller.
    if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
        std::string s(text);
        char *end = nullptr;
        errno = 0;
        unsigned long v = strtoul(s.c_str(), &end, 0);
        if (errno != 0 || *end != '\0' || v > 0x7fffffff) {
            *pErr = "bad slot \"" + s + "\"";
            return -1;
        }
        *pSlot = static_cast<int32_t>(v);
        return 0;
    }
    int rc = PKG_RoleSlot(pstBoard, text, pSlot);
    if (rc == -1) *pErr = "unknown role \"" + std::string(text) + "\" (roles: " + PKG_RoleList(pstBoard) + ")";
    if (rc == -2) *pErr = "board " + std::to_string(boardId) + " has no " + std::string(text) + " partition";
    return rc;
}

std::string PKG_SlotRoles(const BoardProfile *pstBoard, int32_t slot)
{
    std::string out;
    for (uint32_t ulKind : kRoleOrder) {
        int32_t s = 0;
        // s is meaningful only after RoleSlot returned true, hence the order of the two tests. Two
        // kinds that share a slot both land in the text, in kRoleOrder order.
        if (!RoleSlot(pstBoard, ulKind, &s) || s != slot) continue;
        if (!out.empty()) out += '/';
        out += RoleName(ulKind);
    }
    return out;
}

std::string PKG_RoleList(const BoardProfile *pstBoard)
{
    std::string out;
    for (uint32_t ulKind : kRoleOrder) {
        int32_t s = 0;
        if (!RoleSlot(pstBoard, ulKind, &s)) continue;
        if (!out.empty()) out += ", ";
        out += std::string(RoleName(ulKind)) + " " + std::to_string(s);
    }
    return out;
}

int PKG_SlotPartRole(const BoardProfile *pstBoard, int32_t slot)
{
    for (uint32_t ulKind : kRoleOrder) {
        const int part = UPDATE_KindPartRole(ulKind);
        // A kind that only erases puts no data into flash, so its partition must not become the
        // size limit of an image.
        if (part == UPDATE_KIND_NO_PART || UPDATE_KindRow(ulKind).step.bEraseOnly) continue;
        int32_t s = 0;
        if (RoleSlot(pstBoard, ulKind, &s) && s == slot) return part;
    }
    return -1;
}

namespace {

const FlashPartition *LayoutPart(int32_t boardId, int iPartRole)
{
    const FlashLayout *pstLayout = UPDATE_GetFlashLayout(boardId);
    const int pos = UPDATE_LayoutPosOfRole(iPartRole);
    // An entry of size 0 counts as no partition, the same as a role without a position in the
    // layout; callers see nullptr either way.
    if (!pstLayout || pos == LAYOUT_NONE || pstLayout->parts[pos].size == 0) return nullptr;
    return &pstLayout->parts[pos];
}

bool IsNorBoard(int32_t boardId)
{
    const BoardProfile *p = UPDATE_GetBoardProfile(boardId);
    return p && p->flashType == FLASH_TYPE_NOR;
}

}  // namespace

std::string PKG_LayoutMisfit(int32_t boardId, int iPartRole, uint32_t ulLength, uint32_t ulFlashOffset)
{
    const FlashPartition *pstPart = LayoutPart(boardId, iPartRole);
    char sz[256];
    // Off NOR, length against partition size is the entire test and ulFlashOffset is ignored. A
    // role without a layout entry sets no limit and passes.
    if (!IsNorBoard(boardId)) {
        if (!pstPart || ulLength <= pstPart->size) return {};
        snprintf(sz, sizeof sz, "%u bytes do not fit the %u-byte partition \"%s\"", ulLength, pstPart->size,
                 pstPart->name);
        return sz;
    }
    // The chip's map entry gives its size; a map without one sets no limit.
    const FlashPartition &chip = UPDATE_GetFlashLayout(boardId)->parts[0];
    // The sum is made in 64 bits because a chip may end exactly at 4 GiB: 0xff000000 + 0x1000000
    // is 0x100000000, which 32 bits would turn into 0.
    const uint64_t ullChip = chip.size ? uint64_t{chip.offset} + chip.size : UINT64_MAX;
    FLASH_ROOM_S room{};
    UPDATE_NorRoom(ullChip, pstPart, ulFlashOffset, ulLength, &room);
    if (!room.pszWhy) return {};
    snprintf(sz, sizeof sz, "FlashOffset 0x%x + %u bytes (to 0x%llx) lies %s", ulFlashOffset, ulLength,
             static_cast<unsigned long long>(room.ullNeed), room.pszWhy);
    std::string text = sz;
    if (pstPart) {
        // The printed end is exclusive: offset 0x80000 with size 0x40000 reads "0x80000 to
        // 0xc0000".
        snprintf(sz, sizeof sz, "; partition \"%s\" is 0x%x to 0x%llx", pstPart->name, pstPart->offset,
                 static_cast<unsigned long long>(uint64_t{pstPart->offset} + pstPart->size));
        text += sz;
    }
    return text;
}

bool PKG_NorFlashOffset(int32_t boardId, int iPartRole, uint32_t *pulOffset)
{
    const FlashPartition *pstPart = LayoutPart(boardId, iPartRole);
    // On false *pulOffset is left as it was, so the caller must test the result before using it.
    if (!IsNorBoard(boardId) || !pstPart) return false;
    *pulOffset = pstPart->offset;
    return true;
}
