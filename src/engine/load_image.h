// "-debug": one raw image fetched by TFTP or FTP and written into its partition.
#pragma once

#include <cstddef>
#include <cstdint>

#include "board.h"
#include "update_result.h"
#include "update_types.h"

// 0 when the image was written, -1 for an unsupported kind or a failed
// download, otherwise the writer's code.
int UPDATE_LoadImage(const UpdateRequest *pstReq);
// The same on a given board profile (nullptr: no partition for any kind),
// with the failure's origin; UPDATE_LoadImage is its int edge.
UpdateResult UPDATE_LoadImageOn(const UpdateRequest *pstReq, const BoardProfile *pstBoard);

// ---- Pieces of the load, open to tests.

// A kind that can be loaded: its bit and the file name on the server; the
// local file is that name in /tmp, the partition the kind's own.
struct LOAD_KIND_S {
    uint32_t ulBit;
    const char *pszRemoteName;
};

// The first kind of the request in the kinds' load order, or nullptr.
const LOAD_KIND_S *UPDATE_SelectLoadKind(uint32_t ulUpdateType);

constexpr size_t LOAD_PATH_LEN = 512;
using LoadPath = char[LOAD_PATH_LEN];

// The remote and local paths of the kind for the request; false when the
// remote path would not fit (both are then empty).
bool UPDATE_GetLoadPaths(const UpdateRequest *pstReq, const LOAD_KIND_S *pstKind, LoadPath &szRemotePath,
                         LoadPath &szLocalPath);
