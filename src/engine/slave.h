// The slave board's boot loader, kernel and program images: written with
// their master counterparts where the layout has a partition for them.
#pragma once

#include <cstdint>

#include "engine/dispatch.h"

// 0 when every selected image was written (or none was selected), else the
// writer's code of the first failure; the later slave images are then left.
int32_t UPDATE_UpdateSlave(const UPDATE_TASK_S *pstTask);
