// Progress file /tmp/update_rate.log, download status file
// /tmp/download_stat.log and the update record.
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
// it): false when it is missing or holds no number.
bool UPDATE_ReadRateFile(uint32_t *pulRate);
// Rewrites the update record with the versions before and after the update.
void UPDATE_WriteUpdateRecord(const char *pszPrevious, const char *pszUpgraded);
