// Progress and download status files are not part of this build yet.
#include "runtime/status_files.h"

#include "engine/status.h"
#include "update_log.h"

static constexpr const char kLogUnit[] = "update";

DownloadStat stDownloadStat = {};

void UPDATE_SetRate(uint32_t ulRate)
{
    UPDATE_LOG_ECHO("UPDATE_SetRate: not available in this build (%u)", ulRate);
}

void UPDATE_Fail(int32_t lCode)
{
    UPDATE_LOG_ECHO("UPDATE_Fail: not available in this build (%d)", lCode);
    UPDATE_SetStatus(lCode != 0 ? lCode : -1, 0, 0);
}
