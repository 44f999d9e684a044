// The hand-over of a checked package copy from a first stage to the packaged
// tool it starts. The first stage has counted the body CRC and the
// signature's prehash over its copy, /tmp/Program.bin; the packaged tool,
// given that same copy, takes those values instead of reading it once more,
// but only when it sees for itself that the file is the one they were
// counted over and that nothing has written it since: the file it opened is
// /tmp/Program.bin, owned by root and writable by root alone, and its
// device, inode, size, mode and modification time are the ones the first
// stage noted when it had it whole (every write and truncation moves the
// modification time; only root could set it back, and root could write the
// flash itself).
// The packaged tool still reads the trailer and the head from the file,
// loads its own trusted keys and verifies the signature against the handed
// prehash, and compares the body CRC with the head's crcSum, as a full check
// does. A file that is not the one named, a word that cannot be read, or
// none at all (a tool started by hand, or by an older first stage) is
// checked in full.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "engine/open_package.h"
#include "package/stream_digest.h"
#include "runtime/package_copy.h"
#include "update_result.h"

inline constexpr const char HANDOVER_VARIABLE[] = "UPDATE_CHECKED_COPY";

// The first stage's word on its copy; empty when it has nothing to hand
// over (no copy, the copy changed since it was kept, no counted body CRC).
std::string UPDATE_HandOverText(const OpenedPackage &stPkg);
// Whether the word describes the file in the state stNow; when it does, the
// digest takes its values.
bool UPDATE_AcceptHandOver(std::string_view text, const struct stat &stNow, PackageDigest *pstDigest);
// The packaged tool's side: takes the word from the environment (and removes
// it, so that no command the tool starts sees it) and accepts it for the copy.
bool UPDATE_TakeHandOver(const PackageCopy &stCopy, PackageDigest *pstDigest);
// Removes the word without taking it.
void UPDATE_DropHandOver();

// Puts the word into the environment for the launch of the packaged tool and
// takes it out again.
class HandOverScope {
public:
    explicit HandOverScope(const OpenedPackage &stPkg);
    ~HandOverScope();
    HandOverScope(const HandOverScope &) = delete;
    HandOverScope &operator=(const HandOverScope &) = delete;
};

// Success while the run's copy is as it was checked (or the package is read
// where it lies); otherwise the run stops: Failed after saying so. Asked
// before the packaged tool is extracted and before each image is written.
UpdateResult UPDATE_CheckCopyUnchanged(const OpenedPackage &stPkg);
