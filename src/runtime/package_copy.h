// The one copy of the package a run uses: /tmp/Program.bin, created afresh
// by the run (whatever lay there is removed first), owned by root and
// writable by root alone, filled once, and then read only through the run's
// one descriptor of it. Every later reader (the head, the table, the
// packaged tool's extraction, the writers and their read-backs, the commands
// they start) takes the descriptor's path, /proc/PID/fd/N, never a name: a
// medium that answers a second read differently, or a file renamed over the
// package or over /tmp/Program.bin, changes nothing the run reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

#include "runtime/fd.h"
#include "update_result.h"

constexpr size_t PACKAGE_COPY_PATH_LEN = 48;  // "/proc/" pid "/fd/" n

struct PackageCopy {
    UniqueFd fd;                                // the copy, read-write while it is filled
    char szPath[PACKAGE_COPY_PATH_LEN] = {};    // the descriptor's path, for every reader
    bool bKept = false;                         // whole; stKept noted
    struct stat stKept {};                      // its identity, size and times once whole
    // A copy of a local package is the run's alone: its name goes with it
    // (a fetched package stays in /tmp/Program.bin as it always did).
    bool bRemoveAtEnd = false;

    PackageCopy() = default;
    PackageCopy(PackageCopy &&other) noexcept;
    PackageCopy &operator=(PackageCopy &&other) noexcept;
    PackageCopy(const PackageCopy &) = delete;
    PackageCopy &operator=(const PackageCopy &) = delete;
    ~PackageCopy();

    explicit operator bool() const { return static_cast<bool>(fd); }

private:
    void RemoveName();
};

// Removes whatever lies at /tmp/Program.bin and creates it anew, empty, for
// this run alone (mode 0600); a failure carries the errno.
UpdateResult UPDATE_CreatePackageCopy(PackageCopy *pstCopy);
// Takes the open file as the run's copy when it already is one: the regular
// file /tmp/Program.bin, owned by root and writable by root alone (a first
// stage's copy, handed to its packaged tool): true and the copy set up (fd
// moved), else false and fd left as it is.
bool UPDATE_AdoptPackageCopy(UniqueFd &fd, PackageCopy *pstCopy);
// Notes the copy as whole: its state from now on tells whether anything
// wrote it. A failure carries the errno (ESTALE: the name is another file's).
UpdateResult UPDATE_KeepPackageCopy(PackageCopy *pstCopy);
// Whether the copy is still as it was kept, and /tmp/Program.bin still
// names it.
bool UPDATE_PackageCopyUnchanged(const PackageCopy &stCopy);
// Whether two states of a file say it is the same file with the same bytes
// as far as its metadata can tell: device, inode, size, owner, mode and the
// modification time (every write moves it; a second name or a rename does
// not change the bytes and is not counted).
bool UPDATE_SameFileState(const struct stat &a, const struct stat &b);
