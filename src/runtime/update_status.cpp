// UpdateStatus and its lock.
#include "runtime/update_status.h"

#include "runtime/scoped_lock.h"
#include "update_error.h"

UPDATE_STATUS_S UpdateStatus = {0, 0, 0};
// Usable from process start: failures may be reported before any thread exists.
pthread_mutex_t UpdateStatusLock = PTHREAD_MUTEX_INITIALIZER;

// The lock is statically initialised and may already be held (a failure
// reported before the thread starts, the HTTP progress callback): initialising
// it again is undefined. Taking and releasing it shows that it works.
int UPDATE_InitMutex()
{
    int iRet = pthread_mutex_lock(&UpdateStatusLock);
    if (iRet != 0) return iRet;
    return pthread_mutex_unlock(&UpdateStatusLock);
}

void UPDATE_SetStatus(int32_t lErrCode, int32_t lRate, int32_t lDone)
{
    ScopedLock lock(UpdateStatusLock);
    if (lErrCode != 0) {
        UpdateStatus.ErrCode = lErrCode;
    } else {
        UpdateStatus.Rate = lRate;
        UpdateStatus.Done = lDone;
    }
}

void UPDATE_StoreFailure(int32_t lCode)
{
    ScopedLock lock(UpdateStatusLock);
    if (lCode != 0) {
        UpdateStatus.ErrCode = lCode;
    } else {
        UpdateStatus.ErrCode = UPDATE_ErrorCode(UpdateError::Failed);
        UpdateStatus.Rate = 0;
        UpdateStatus.Done = 0;
    }
}

UPDATE_STATUS_S UPDATE_GetStatus()
{
    ScopedLock lock(UpdateStatusLock);
    return UpdateStatus;
}
