// The one record the update thread and the watch share, and its lock.
#pragma once

#include <cstdint>
#include <pthread.h>

struct UPDATE_STATUS_S {
    int32_t ErrCode;
    int32_t Rate;
    int32_t Done;
};

extern UPDATE_STATUS_S UpdateStatus;
extern pthread_mutex_t UpdateStatusLock;

int UPDATE_InitMutex();
void UPDATE_SetStatus(int32_t lErrCode, int32_t lRate, int32_t lDone);
// A consistent copy of the record, taken under the lock.
UPDATE_STATUS_S UPDATE_GetStatus();
