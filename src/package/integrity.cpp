// Whether a package may be used as it lies: the body CRC check and where the
// package file is.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "package/crc.h"
#include "package/package.h"
#include "platform.h"
#include "runtime/fd.h"
#include "runtime/text.h"
#include "runtime/log.h"

// Decides whether a package file can be used where it lies, and in which directory it sits. The
// CRC check opens the file, runs everything behind the header through UPDATE_CrcCalc block by
// block and compares the result with the value the caller supplies. The location check asks for a
// move unless the path is the fixed temporary one or its filesystem is tmpfs or ramfs. The
// functions share no state.
static constexpr const char kLogUnit[] = "update";

namespace {

constexpr uint32_t kTmpfsMagic = 0x01021994u;
constexpr uint32_t kRamfsMagic = 0x858458f6u;

}  // namespace

// Seeks from the start of the file, so the caller's offset does not matter, but it is left moved.
// *pulCrc is written only on success.
int UPDATE_CountFileCrc(int fd, uint32_t *pulCrc)
{
    auto buffer = PKG_AllocIoBuffer(PKG_IO_BLOCK);
    if (!buffer) {
        UPDATE_Echo("malloc head memery failed!");
        return -1;
    }
    if (lseek(fd, PKG_HEADER_LEN, SEEK_SET) < 0) {
        UPDATE_Echo("lseek packet file failed!");
        return -1;
    }
    // The register carries over from read to read, so short reads give the same CRC as full
    // blocks. With no bytes behind the header it stays 0xFFFFFFFF.
    uint32_t ulValue = 0xFFFFFFFFu;
    for (;;) {
        ssize_t n = read(fd, buffer.get(), PKG_IO_BLOCK);
        if (n < 0) {
            if (errno == EINTR) continue;
            UPDATE_Echo("read head file failed!");
            return -1;
        }
        if (n == 0) break;
        ulValue = UPDATE_CrcCalc(buffer.get(), static_cast<size_t>(n), ulValue);
    }
    *pulCrc = ulValue;
    return 0;
}

// A mismatch and an unreadable file both return -1; only the log tells them apart.
int UPDATE_CheckCrc(uint32_t ulExpected, const char *pszBinFile)
{
    uint32_t ulCounted = 0;
    {
        UniqueFd fd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
        if (!fd) {
            UPDATE_LOG("open file %s failed!", pszBinFile);
            return -1;
        }
        if (UPDATE_CountFileCrc(fd.get(), &ulCounted) != 0) {
            fd.reset();
            UPDATE_LOG("Count crc failed!");
            return -1;
        }
    }
    UPDATE_LOG("Read head crc: %u, count file crc: %u.", ulExpected, ulCounted);
    return ulExpected == ulCounted ? 0 : -1;
}

// A failed statfs also returns 0, so UPDATE_NeedRelocate then answers 1.
int UPDATE_CheckFs(const char *pszPath)
{
    struct statfs st;
    if (statfs(pszPath, &st) != 0) {
        int err = errno;
        UPDATE_LOG_ECHO("update check fs of file %s error %s.", pszPath, strerror(err));
        return 0;
    }
    // f_type is a signed word on 32-bit ARM: ramfs's magic reads negative there.
    uint32_t ulType = static_cast<uint32_t>(st.f_type);
    if (ulType == kTmpfsMagic || ulType == kRamfsMagic) return 1;
    UPDATE_LOG_ECHO("update file %s in fs 0x%lx (neither 0x%lx nor 0x%lx).", pszPath, static_cast<unsigned long>(ulType),
                    static_cast<unsigned long>(kTmpfsMagic), static_cast<unsigned long>(kRamfsMagic));
    return 0;
}

int UPDATE_NeedRelocate(const char *pszPath)
{
    if (strcmp(pszPath, platform::kTmpPackage) == 0) return 0;
    return UPDATE_CheckFs(pszPath) == 1 ? 0 : 1;
}

int UPDATE_GetBinDir(const char *pszPath, char *pszBuf, size_t size)
{
    if (size <= 1) return -1;
    const char *pszName = strstr(pszPath, platform::kPackageName);
    if (!pszName) {
        UPDATE_LOG_ECHO("update invalid bin file %s (no %s).", pszPath, platform::kPackageName);
        return -1;
    }
    size_t n = static_cast<size_t>(pszName - pszPath);
    // Leaves room for the terminator: with size 8, a 7-character prefix fits and 8 is refused.
    if (n >= size) {
        UPDATE_LOG_ECHO("update invalid bin file %s (unexpected size %u, max %u).", pszPath, static_cast<unsigned>(n),
                        static_cast<unsigned>(size - 1));
        return -1;
    }
    // A bare file name has no prefix and yields "."; otherwise the trailing slash stays, as in
    // "/tmp/".
    if (n == 0)
        UPDATE_CopyText(pszBuf, size, ".");
    else
        UPDATE_CopyText(pszBuf, size, std::string_view(pszPath, n));
    return 0;
}
