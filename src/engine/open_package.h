// The package prologue both the update thread and the relaunch take: where
// the package lies, its fetch or copy into the run's own copy (counting its
// checks on the way), its head, its signature and its sub-image table.
#pragma once

#include <cstdint>

#include "board.h"
#include "package/package.h"
#include "package/stream_digest.h"
#include "package_format.h"
#include "runtime/fd.h"
#include "runtime/package_copy.h"
#include "update_result.h"
#include "update_types.h"
#include "version/decision.h"

// The step of the prologue that failed, in the order they are taken. Each
// caller reports a failure with its own text.
enum class OpenStep : int {
    None,
    Memory,     // the compatibility list buffer
    Path,       // UPDATE_GetPackagePath
    Head,       // the fetch (or the copy of a local package) and the head
    Signature,  // UPDATE_CheckPackageSignature
    Table,      // UPDATE_GetFileStruct
};

// An opened package. The head is read once more than its text, so it always
// ends in a NUL; its fields are split from a copy, the head itself is left
// whole for the update decision (which cuts it to the InnerVersion).
struct OpenedPackage {
    UpdateResult stResult;  // what the failed step came to
    OpenStep eFailed = OpenStep::None;
    const BoardProfile *pstBoard = nullptr;
    char szServerName[UPDATE_TEXT_LEN] = {};
    char szLocalPath[UPDATE_TEXT_LEN] = {};
    char szHead[PKG_VERSION_HEAD_LEN + 1] = {};
    VersionHeadFields stFields = {};
    UniqueMalloc<char> compatList;  // PKG_COMPATLIST_LEN bytes
    FileTablePtr table;
    CountedCrc stBodyCrc;  // counted as the package arrived, or by the signature check's read
    // The run's copy at /tmp/Program.bin, which szLocalPath names through
    // its descriptor (/proc/PID/fd/N); not open when a local package is read
    // where it lies (no keys, no room).
    PackageCopy copy;
    char szShown[UPDATE_TEXT_LEN] = {};  // the name the package came under, for messages
    PackageDigest digest;                // the checks counted on the way in
    bool bHandedOver = false;            // the digest is a first stage's, over this same copy
    bool bSignVerified = false;          // a trusted key's signature verified stVerified
    crypto_sign_state stVerified = {};
};

// Takes the steps in order and stops at the first that fails (what it has
// taken so far stays in the record). A step reports its own failure; the
// caller adds its text and reports the code.
OpenedPackage OpenPackage(const UpdateRequest &stReq, const BoardProfile &stBoard);

// The table entry of a kind's member on the package's board.
const FileStruct *UPDATE_PackageEntry(const OpenedPackage &stPkg, uint32_t ulKind);
