// UpdateStatus and its lock.
#include "update_status.h"

UPDATE_STATUS_S UpdateStatus = {0, 0, 0};
// Usable from process start: failures may be reported before any thread exists.
pthread_mutex_t UpdateStatusLock = PTHREAD_MUTEX_INITIALIZER;

int UPDATE_InitMutex() { return pthread_mutex_init(&UpdateStatusLock, nullptr); }

void UPDATE_SetStatus(int32_t lErrCode, int32_t lRate, int32_t lDone)
{
    pthread_mutex_lock(&UpdateStatusLock);
    if (lErrCode != 0) {
        UpdateStatus.ErrCode = lErrCode;
    } else {
        UpdateStatus.Rate = lRate;
        UpdateStatus.Done = lDone;
    }
    pthread_mutex_unlock(&UpdateStatusLock);
}

UPDATE_STATUS_S UPDATE_GetStatus()
{
    pthread_mutex_lock(&UpdateStatusLock);
    UPDATE_STATUS_S copy = UpdateStatus;
    pthread_mutex_unlock(&UpdateStatusLock);
    return copy;
}
