// The slave board's boot loader, kernel and program images: written with
// their master counterparts where the layout has a partition for them.
#pragma once

#include <cstdint>

#include "board.h"
#include "engine/dispatch.h"
#include "update_result.h"

constexpr int SLAVE_KIND_COUNT = 3;

// The slave kinds a run of ulUpdateType writes, in the order they are
// written: selected by their own bit or their master's, on a board whose
// layout has their partition. Returns how many were stored in aulKinds.
int UPDATE_SlaveKindsToWrite(const BoardProfile *pstBoard, uint32_t ulUpdateType, uint32_t aulKinds[SLAVE_KIND_COUNT]);

// Success when every selected image was written (or none was selected),
// else the first failure; the later slave images are then left.
// UPDATE_UpdateSlave is its int edge.
UpdateResult UPDATE_WriteSlaveImages(const UPDATE_TASK_S *pstTask);
int32_t UPDATE_UpdateSlave(const UPDATE_TASK_S *pstTask);
