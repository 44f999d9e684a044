// Role names of the sub-image slots ("kernel", "update", ...), resolved
// through a board profile: the same role lies at different slots on
// different boards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "board.h"

// A role is an update kind's image, named by the kind's role name
// (update_kinds.h); where it lies is the kind's slot on the board.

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

// The partition role (PartitionRole) whose image a slot holds on a board:
// the roles the writer puts data into (not config, which is only erased, nor
// the two members without a partition); -1 when none.
int PKG_SlotPartRole(const BoardProfile *pstBoard, int32_t slot);

// Whether an image fits the partition of its role in board id's flash
// layout: NAND its size (bad blocks are the recorder's to count), NOR
// FlashOffset + length inside the chip and the role's partition. Empty when
// it fits, else the reason.
std::string PKG_LayoutMisfit(int32_t boardId, int iPartRole, uint32_t ulLength, uint32_t ulFlashOffset);
// The FlashOffset a NOR board's writer needs for a role: the start of its
// partition; false when the board is no NOR board or has no such partition.
bool PKG_NorFlashOffset(int32_t boardId, int iPartRole, uint32_t *pulOffset);
