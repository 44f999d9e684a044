// The failures of an update run, each with the code it has at the edges: the
// results of the tool's named operations, the code UPDATE_Fail stores for the
// watch, and the exit status (the code's low eight bits, so -4 exits 252).
// Internal steps return an UpdateError; an edge turns it into its code with
// UPDATE_ErrorCode and nowhere else.
#pragma once

#include <cstdint>

enum class UpdateError : int32_t {
    None = 0,
    Failed = -1,          // any failure without a code of its own
    NotNewer = -2,        // the package is not newer, or no installed version can be read
    Incompatible = -3,    // the board type is not in the package's list
    BadPackage = -4,      // body CRC, signature or sub-image table does not hold
    Stalled = -5,         // no progress for the watch's whole stall limit
    DownloadShort = 2,    // the HTTP server announced less than a package
    DownloadFailed = 4,   // the HTTP transfer failed
};

// Each value is its code: the enumerators above are the one table.
constexpr int32_t UPDATE_ErrorCode(UpdateError error) { return static_cast<int32_t>(error); }

// Every enumerator, for reading a code back from an exit status.
inline constexpr UpdateError kUpdateErrors[] = {
    UpdateError::None,       UpdateError::Failed,  UpdateError::NotNewer,      UpdateError::Incompatible,
    UpdateError::BadPackage, UpdateError::Stalled, UpdateError::DownloadShort, UpdateError::DownloadFailed,
};

// The process exit status a result ends the tool with.
constexpr int UPDATE_ExitStatus(int32_t lCode) { return static_cast<int>(static_cast<uint32_t>(lCode) & 0xffu); }
