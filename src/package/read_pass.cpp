/*
 * Accepts a descriptor for mapping only when it is a regular file on tmpfs or ramfs, and hands
 * back its size then.
 */
#include "package/read_pass.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

bool PKG_MappableFile(int fd, uint64_t *pullSize)
{
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0) return false;
    if (fs.f_type != TMPFS_MAGIC && fs.f_type != RAMFS_MAGIC) return false;
    *pullSize = static_cast<uint64_t>(st.st_size);
    return true;
}
