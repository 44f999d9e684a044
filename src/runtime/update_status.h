// The records the update thread, the watch and the HTTP progress callback
// share: the update status with its one lock, and the download record.
#pragma once

#include <cstdint>
#include <pthread.h>

struct UPDATE_STATUS_S {
    int32_t ErrCode;
    int32_t Rate;
    int32_t Done;
};

extern UPDATE_STATUS_S UpdateStatus;
// The program's only mutex: it guards UpdateStatus and stDownloadStat.
extern pthread_mutex_t UpdateStatusLock;

// 0 when the lock is usable, else the failure value of taking it.
int UPDATE_InitMutex();
void UPDATE_SetStatus(int32_t lErrCode, int32_t lRate, int32_t lDone);
// A failure in one lock hold, as UPDATE_SetStatus (-1, 0, 0) followed by
// UPDATE_SetStatus (lCode, 0, 0) would leave it: lCode, or -1 with Rate and
// Done cleared when lCode is 0.
void UPDATE_StoreFailure(int32_t lCode);
// A consistent copy of the record, taken under the lock.
UPDATE_STATUS_S UPDATE_GetStatus();

// Every change of the record (and every UPDATE_NoteStatusEvent) counts one
// event, so a reader can sleep until the next one instead of polling.
// The copy with the count of events it includes.
UPDATE_STATUS_S UPDATE_GetStatusAt(uint32_t *pulEvents);
// The events so far.
uint32_t UPDATE_StatusEvents();
// Counts an event that is not a change of the record (the update thread's
// end) and wakes the waiters.
void UPDATE_NoteStatusEvent();
// Waits until the count of events differs from ulSeen, at most ulMaxMs
// (a monotonic clock): true when it does.
bool UPDATE_WaitStatusEvent(uint32_t ulSeen, unsigned ulMaxMs);

enum : uint32_t {
    DL_STAT_OK = 0,
    DL_STAT_INIT = 1,
    DL_STAT_TOO_SMALL = 2,
    DL_STAT_FAILED = 4,
    DL_STAT_UNREADABLE = 5,
};

struct DownloadStat {
    double TotalSize;
    double NowSize;
    uint32_t DownladRate;
    uint32_t Stat;
    char DownloadUrl[256];
    char SavePath[128];
};

extern DownloadStat stDownloadStat;
