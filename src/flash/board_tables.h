// The board tables' accessors: the profile and layout of each board family
// and the one selected at start-up.
#pragma once

#include <cstdint>

#include "board.h"

extern BoardProfile *pstBoardProfile;

BoardProfile *UPDATE_GetBoardProfile(int32_t id);
const FlashLayout *UPDATE_GetFlashLayout(int32_t id);
// Selects BOARD_ID_ACTIVE in both tables and links them; 0, or -1 with *out unchanged.
int UPDATE_SelectBoard(BoardProfile **out);
// Same with an explicit id (tests select other boards through it).
int UPDATE_SelectBoardId(int32_t id, BoardProfile **out);
