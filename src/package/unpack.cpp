// Copying one member of the package into a file of its own.
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "package/crc.h"
#include "package/package.h"
#include "platform.h"
#include "runtime/fd.h"
#include "runtime/io.h"
#include "runtime/text.h"
#include "runtime/log.h"

static constexpr const char kLogUnit[] = "update";

namespace {

// The targets lie in /tmp, where anybody may have put a name first, and the
// packaged tool is run next. A file or link found there is removed, not
// written through: truncating a link would write wherever it points (the
// applet host is itself a link to the installed tool on some runs), and a
// file that stays somebody else's could be changed after it was written.
// A device (the tests' /dev/full) is opened as it is.
UniqueFd CreateTarget(const char *pszPath)
{
    struct stat st;
    if (lstat(pszPath, &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && unlink(pszPath) != 0 &&
        errno != ENOENT)
        return UniqueFd();
    UniqueFd fd(open(pszPath, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0777));
    if (!fd) return fd;
    // Put back between the removal and the open by somebody else.
    if (fstat(fd.get(), &st) != 0) return UniqueFd();
    if (S_ISREG(st.st_mode) && (st.st_uid != geteuid() || st.st_nlink != 1)) {
        errno = EEXIST;
        return UniqueFd();
    }
    return fd;
}

}  // namespace

int UPDATE_UnpackFile(const char *pszBinFile, uint32_t ulFileOffset, uint32_t ulFileLength, const char *pszUnpackFileName)
{
    auto buffer = PKG_AllocIoBuffer(PKG_SMALL_IO_BLOCK);
    if (!buffer) {
        UPDATE_Echo("malloc head memery failed!");
        return -1;
    }
    UniqueFd in(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!in) {
        const int iErr = errno;
        UPDATE_LOG_ECHO("Get Binfile: %s failed", pszBinFile);
        UPDATE_LOG_NOTE("cannot open the package %s: %s", pszBinFile, strerror(iErr));
        return -1;
    }
    // File positions are signed 32-bit on the recorder: an offset of 2 GiB or
    // more fails there, and is refused the same way everywhere.
    if (ulFileOffset > static_cast<uint32_t>(INT32_MAX) || lseek(in.get(), static_cast<off_t>(ulFileOffset), SEEK_SET) < 0) {
        const int iErr = ulFileOffset > static_cast<uint32_t>(INT32_MAX) ? EOVERFLOW : errno;
        UPDATE_LOG_ECHO("lseek image file failed. BinFile:%s", pszBinFile);
        UPDATE_LOG_NOTE("cannot seek to offset %u in %s: %s", ulFileOffset, pszBinFile, strerror(iErr));
        return -1;
    }
    UniqueFd out = CreateTarget(pszUnpackFileName);
    if (!out) {
        const int iErr = errno;
        UPDATE_LOG_ECHO("open pszUnpackFileName file:%s. fail", pszUnpackFileName);
        UPDATE_LOG_NOTE("cannot create %s: %s", pszUnpackFileName, strerror(iErr));
        return -1;
    }

    uint32_t ulRemaining = ulFileLength;
    for (;;) {
        ssize_t n = read(in.get(), buffer.get(), PKG_SMALL_IO_BLOCK);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int iErr = errno;
            UPDATE_LOG_ECHO("read bin file fail");
            UPDATE_LOG_NOTE("cannot read %s: %s", pszBinFile, strerror(iErr));
            return -1;
        }
        if (n == 0) break;  // the package ends before the member does
        size_t got = static_cast<size_t>(n);
        bool bLast = got >= ulRemaining;
        size_t put = bLast ? ulRemaining : got;
        ulRemaining -= static_cast<uint32_t>(put);
        // The extracted update tool is executed next: a short write would
        // leave a truncated program behind a success.
        if (UPDATE_WriteAll(out.get(), buffer.get(), put) != static_cast<ssize_t>(put)) {
            const int iErr = errno;
            UPDATE_LOG_ECHO("write new file fail");
            UPDATE_LOG_NOTE("cannot write %s: %s", pszUnpackFileName, strerror(iErr ? iErr : ENOSPC));
            return -1;
        }
        if (bLast) break;
    }
    return 0;
}

int UPDATE_ReplaceUpdate(const FileStruct *pstEntry, const char *pszBinFile)
{
    // The name comes from the package and need not be terminated.
    char szName[PKG_FILENAME_LEN + 1];
    UPDATE_CopyText(szName, UPDATE_FieldText(pstEntry->FileName, sizeof pstEntry->FileName));
    uint32_t ulLength = pstEntry->FileLength;
    uint32_t ulOffset = pstEntry->FileOffset;
    UPDATE_LOG("replace update ......");
    UPDATE_LOG("read FileName:%s, FileLength:%u, FileOffset: %u, pszBinFile: %s", szName, ulLength, ulOffset, pszBinFile);
    if (UPDATE_UnpackFile(pszBinFile, ulOffset, ulLength, platform::kAppletHost) != 0) {
        UPDATE_LOG("unpack update to %s failed.", platform::kAppletHost);
        return -1;
    }
    return 0;
}

UpdateToolLease::~UpdateToolLease() { unlink(platform::kAppletHost); }
