// Progress file /tmp/update_rate.log and download status file
// /tmp/download_stat.log.
#pragma once

#include <cstdint>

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

int UPDATE_InitDownloadStat(DownloadStat *pstStat);
int UPDATE_WriteDownloadStat();
void UPDATE_ReadDownloadStat(uint32_t *pulRate, uint32_t *pulStat);
void UPDATE_MergeDownloadRate(uint32_t *pulRate);
void UPDATE_SetRate(uint32_t ulRate);
void UPDATE_Fail(int32_t lCode);
