// The main thread's watch over the update thread.
#include <unistd.h>

#include "engine/thread.h"
#include "update_log.h"
#include "update_status.h"

static constexpr const char kLogUnit[] = "update";

namespace {

void PauseOneSecond() { sleep(1); }

}  // namespace

int UPDATE_Watch() { return UPDATE_WatchWith(PauseOneSecond); }

int UPDATE_WatchWith(void (*pfnPause)())
{
    UPDATE_LOG_ECHO("Begin to start watch!");
    int32_t lBestRate = 0;
    int iIdle = 0;
    do {
        // A copy taken under the lock; the log write and the pause happen outside it.
        UPDATE_STATUS_S st = UPDATE_GetStatus();
        if (st.ErrCode != 0) {
            UPDATE_LOG_ECHO("err:%d!", st.ErrCode);
            return st.ErrCode;
        }
        if (st.Done == 1 || st.Rate > 99) return 0;
        if (st.Rate > lBestRate) {
            lBestRate = st.Rate;
            iIdle = 0;
        } else {
            ++iIdle;
        }
        pfnPause();
    } while (iIdle <= WATCH_STALL_LIMIT);
    return WATCH_STALLED;
}
