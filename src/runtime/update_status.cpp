// UpdateStatus and its lock.
#include "runtime/update_status.h"

#include <ctime>

#include "runtime/scoped_lock.h"
#include "update_error.h"

UPDATE_STATUS_S UpdateStatus = {0, 0, 0};
// Usable from process start: failures may be reported before any thread exists.
pthread_mutex_t UpdateStatusLock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Guarded by UpdateStatusLock. The condition waits on the monotonic clock, so
// a clock set during the run neither stretches nor cuts a wait.
uint32_t g_ulEvents = 0;
pthread_cond_t g_eventCond;
pthread_once_t g_eventCondOnce = PTHREAD_ONCE_INIT;

void InitEventCond()
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&g_eventCond, &attr);
    pthread_condattr_destroy(&attr);
}

pthread_cond_t &EventCond()
{
    pthread_once(&g_eventCondOnce, InitEventCond);
    return g_eventCond;
}

// Under the lock.
void CountEvent()
{
    ++g_ulEvents;
    pthread_cond_broadcast(&EventCond());
}

}  // namespace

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
    CountEvent();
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
    CountEvent();
}

UPDATE_STATUS_S UPDATE_GetStatus()
{
    ScopedLock lock(UpdateStatusLock);
    return UpdateStatus;
}

UPDATE_STATUS_S UPDATE_GetStatusAt(uint32_t *pulEvents)
{
    ScopedLock lock(UpdateStatusLock);
    *pulEvents = g_ulEvents;
    return UpdateStatus;
}

uint32_t UPDATE_StatusEvents()
{
    ScopedLock lock(UpdateStatusLock);
    return g_ulEvents;
}

void UPDATE_NoteStatusEvent()
{
    ScopedLock lock(UpdateStatusLock);
    CountEvent();
}

bool UPDATE_WaitStatusEvent(uint32_t ulSeen, unsigned ulMaxMs)
{
    pthread_cond_t &cond = EventCond();
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(ulMaxMs / 1000);
    deadline.tv_nsec += static_cast<long>(ulMaxMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    ScopedLock lock(UpdateStatusLock);
    while (g_ulEvents == ulSeen) {
        int ret = pthread_cond_timedwait(&cond, &UpdateStatusLock, &deadline);
        if (ret != 0) break;  // timed out (or a wait that cannot work: no busy loop)
    }
    return g_ulEvents != ulSeen;
}
