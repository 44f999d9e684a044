// Built instead of the libcurl download when the tool is linked without it
// (static builds): the cloud transfer fails plainly.
#include "fetch/http.h"

#include "runtime/secrets.h"
#include "runtime/log.h"
#include "update_error.h"

static constexpr const char kLogUnit[] = "update";

int UPDATE_HttpLoad(const char *pszUrl)
{
    UPDATE_LOG_NOTE("HTTP download not available in this build: %s", UPDATE_MaskUrl(pszUrl ? pszUrl : "").c_str());
    return UPDATE_ErrorCode(UpdateError::DownloadFailed);
}

int UPDATE_HttpLoadInto(const PackageIntake *, const char *pszUrl) { return UPDATE_HttpLoad(pszUrl); }

int UPDATE_HttpDownload(DownloadStat *) { return UPDATE_ErrorCode(UpdateError::DownloadFailed); }

size_t UPDATE_WriteData(char *, size_t, size_t, void *) { return 0; }

int UPDATE_Progress(void *, int64_t, int64_t, int64_t, int64_t) { return 0; }
