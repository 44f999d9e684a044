// Role names of the sub-image slots ("kernel", "update", ...), resolved
// through a board profile: the same role lies at different slots on
// different boards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "board.h"

// A role is an update kind's image; where it lies comes from the kind's
// partition (update_kinds.h), or for the two members without a partition of
// their own from the program's slot.
struct PkgRole {
    uint32_t ulKind;  // update-kind bit
    const char *name;
};

// Every role, in the order help texts list them.
extern const PkgRole kPkgRoles[11];

// The board profile of an id (0-9), or nullptr.
const BoardProfile *PKG_BoardProfile(int32_t id);

// The slot of a role on a board: 0, -1 for an unknown name, -2 when the board
// has no such partition.
int PKG_RoleSlot(const BoardProfile *pstBoard, std::string_view name, int32_t *pSlot);
// A role name or a slot number (decimal or 0x hexadecimal) as a slot; the
// reason in *pErr on failure.
int PKG_ParseSlot(const BoardProfile *pstBoard, int32_t boardId, std::string_view text, int32_t *pSlot,
                  std::string *pErr);
// The roles a slot holds on a board, joined by '/'; empty when none.
std::string PKG_SlotRoles(const BoardProfile *pstBoard, int32_t slot);
// "uboot 0, config 2, ..." for the roles the board has.
std::string PKG_RoleList(const BoardProfile *pstBoard);
