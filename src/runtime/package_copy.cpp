// The run's copy of the package.
#include "runtime/package_copy.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <unistd.h>

#include "platform.h"

namespace {

void SetPath(PackageCopy *pstCopy)
{
    snprintf(pstCopy->szPath, sizeof pstCopy->szPath, "/proc/%d/fd/%d", static_cast<int>(getpid()),
             pstCopy->fd.get());
}

bool SameTime(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

UpdateResult UPDATE_CreatePackageCopy(PackageCopy *pstCopy)
{
    constexpr const char kWhat[] = "create the package copy";
    if (unlink(platform::kTmpPackage) != 0 && errno != ENOENT) return UPDATE_SystemFailure(errno, kWhat);
    // Exclusive: if anything takes the name meanwhile, the run refuses.
    UniqueFd fd(open(platform::kTmpPackage, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return UPDATE_SystemFailure(errno, kWhat);
    pstCopy->fd = std::move(fd);
    pstCopy->bKept = false;
    SetPath(pstCopy);
    return UPDATE_Success();
}

bool UPDATE_AdoptPackageCopy(UniqueFd &fd, PackageCopy *pstCopy)
{
    struct stat st {}, stName {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
        return false;
    if (lstat(platform::kTmpPackage, &stName) != 0 || stName.st_dev != st.st_dev || stName.st_ino != st.st_ino)
        return false;
    pstCopy->fd = std::move(fd);
    pstCopy->bKept = true;
    pstCopy->stKept = st;
    SetPath(pstCopy);
    return true;
}

UpdateResult UPDATE_KeepPackageCopy(PackageCopy *pstCopy)
{
    constexpr const char kWhat[] = "keep the package copy";
    struct stat st {}, stName {};
    if (fstat(pstCopy->fd.get(), &st) != 0) return UPDATE_SystemFailure(errno, kWhat);
    // The transfer wrote the descriptor; the name must still be the copy,
    // since the packaged tool opens it by that name.
    if (lstat(platform::kTmpPackage, &stName) != 0 || stName.st_dev != st.st_dev || stName.st_ino != st.st_ino)
        return UPDATE_SystemFailure(ESTALE, kWhat);
    pstCopy->stKept = st;
    pstCopy->bKept = true;
    return UPDATE_Success();
}

bool UPDATE_SameFileState(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_uid == b.st_uid &&
           a.st_mode == b.st_mode && SameTime(a.st_mtim, b.st_mtim);
}

bool UPDATE_PackageCopyUnchanged(const PackageCopy &stCopy)
{
    struct stat st {}, stName {};
    if (!stCopy.bKept || fstat(stCopy.fd.get(), &st) != 0 || !UPDATE_SameFileState(st, stCopy.stKept)) return false;
    return lstat(platform::kTmpPackage, &stName) == 0 && stName.st_dev == st.st_dev && stName.st_ino == st.st_ino;
}

PackageCopy::PackageCopy(PackageCopy &&other) noexcept { *this = std::move(other); }

PackageCopy &PackageCopy::operator=(PackageCopy &&other) noexcept
{
    if (this == &other) return *this;
    RemoveName();
    fd = std::move(other.fd);
    memcpy(szPath, other.szPath, sizeof szPath);
    bKept = other.bKept;
    stKept = other.stKept;
    bRemoveAtEnd = std::exchange(other.bRemoveAtEnd, false);
    return *this;
}

PackageCopy::~PackageCopy() { RemoveName(); }

void PackageCopy::RemoveName()
{
    struct stat st {}, stName {};
    if (!bRemoveAtEnd || !fd || fstat(fd.get(), &st) != 0) return;
    bRemoveAtEnd = false;
    // Only while the name is still this copy: a later run's is not touched.
    if (lstat(platform::kTmpPackage, &stName) == 0 && stName.st_dev == st.st_dev && stName.st_ino == st.st_ino)
        unlink(platform::kTmpPackage);
}
