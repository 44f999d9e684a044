// The per-image dispatcher: the request becomes one "all" run and one run per
// further kind, each either handed to the packaged tool or written here.
#pragma once

#include <cstdint>

#include "package/package.h"
#include "update_types.h"

// The dispatch context the update thread builds and owns; the dispatcher
// changes only the two run fields.
struct UPDATE_TASK_S {
    const UpdateRequest *pstRequest;
    uint32_t ulUpdateType;        // kinds of the current run
    const char *pszFileName;      // label of the current run: "All.bin" or a kind name
    const char *pszBinFile;       // path of the package
    const FileTable *pstFileStruct;
    uint32_t ulCrcNum;            // body CRC taken from the version head
};

// 0, or the code of the first run that failed.
int UPDATE_UpdateAll(UPDATE_TASK_S *pstTask);
