// UpdateStatus and its lock.
#include "runtime/update_status.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "runtime/scoped_lock.h"
#include "update_error.h"

UPDATE_STATUS_S UpdateStatus = {0, 0, 0};
// Usable from process start: failures may be reported before any thread exists.
pthread_mutex_t UpdateStatusLock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Guarded by UpdateStatusLock. A waiter sleeps in poll() on an eventfd that
// every event makes readable, rather than on a condition variable: poll's time
// is the one every other wait of the tool keeps (the stall tests speed it up
// with libfaketime, which also moves the monotonic clock), and the lock is
// never released inside a library's wait. A clock set during the run neither
// stretches nor cuts a wait, as the deadline is on the monotonic clock.
uint32_t g_ulEvents = 0;
int g_iEventFd = -1;
pthread_once_t g_eventFdOnce = PTHREAD_ONCE_INIT;

void OpenEventFd()
{
    g_iEventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

int EventFd()
{
    pthread_once(&g_eventFdOnce, OpenEventFd);
    return g_iEventFd;
}

// Under the lock.
void CountEvent()
{
    ++g_ulEvents;
    const int iFd = EventFd();
    const uint64_t ullOne = 1;
    if (iFd >= 0 && write(iFd, &ullOne, sizeof ullOne) < 0) {
        // Only a full counter refuses (2^64 - 2 events): the waiter wakes anyway.
    }
}

int64_t MonotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool SeenChanged(uint32_t ulSeen)
{
    ScopedLock lock(UpdateStatusLock);
    return g_ulEvents != ulSeen;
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
    const int iFd = EventFd();
    const int64_t llDeadline = MonotonicMs() + ulMaxMs;
    for (;;) {
        if (SeenChanged(ulSeen)) return true;
        const int64_t llLeft = llDeadline - MonotonicMs();
        if (llLeft <= 0) return false;
        if (iFd < 0) {
            // No eventfd: the interval is still the upper bound.
            poll(nullptr, 0, static_cast<int>(llLeft));
            return SeenChanged(ulSeen);
        }
        pollfd stPoll{iFd, POLLIN, 0};
        const int iReady = poll(&stPoll, 1, static_cast<int>(llLeft));
        if (iReady > 0) {
            uint64_t ullCount = 0;
            if (read(iFd, &ullCount, sizeof ullCount) < 0) {
                // Another waiter took the wake-up first: the counter decides.
            }
        } else if (iReady < 0 && errno != EINTR) {
            return SeenChanged(ulSeen);
        }
    }
}
