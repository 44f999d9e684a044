// Progress file /tmp/update_rate.log and download status file
// /tmp/download_stat.log.
#pragma once

#include <cstdint>

#include "runtime/update_status.h"

int UPDATE_InitDownloadStat(DownloadStat *pstStat);
int UPDATE_WriteDownloadStat();
void UPDATE_ReadDownloadStat(uint32_t *pulRate, uint32_t *pulStat);
void UPDATE_MergeDownloadRate(uint32_t *pulRate);
void UPDATE_SetRate(uint32_t ulRate);
void UPDATE_Fail(int32_t lCode);
// The percentage the progress file holds (another process may be writing
// it): 0, or -1 when it is missing or holds no number.
int UPDATE_ReadRateFile(uint32_t *pulRate);
