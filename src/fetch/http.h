// HTTP and HTTPS download of the package with resume.
#pragma once

#include <cstddef>

#include "runtime/status_files.h"

int UPDATE_HttpLoad(const char *pszUrl);
int UPDATE_HttpDownload(DownloadStat *pstStat);
size_t UPDATE_WriteData(void *pData, size_t size, size_t nmemb, void *pvFile);
int UPDATE_Progress(void *pvUser, double dlTotal, double dlNow, double ulTotal, double ulNow);
