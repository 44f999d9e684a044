// Whether a package may be used as it lies: the body CRC check and where the
// package file is.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "package/crc.h"
#include "package/package.h"
#include "package/read_pass.h"
#include "platform.h"
#include "runtime/fd.h"
#include "runtime/text.h"
#include "runtime/log.h"

// Counts the CRC over a package's body, compares it with the expected value, and tells from the
// file system whether the package must first be copied into RAM. UPDATE_CheckCrc opens the file
// and UPDATE_CountFileCrc feeds each block of one read pass into a running value;
// UPDATE_CheckCountedCrc skips that read when an earlier pass has left a value. Both ways end in
// CompareCrc. UPDATE_NeedRelocate builds on the answer of UPDATE_CheckFs.
static constexpr const char kLogUnit[] = "update";

namespace {

constexpr uint32_t kTmpfsMagic = 0x01021994u;
constexpr uint32_t kRamfsMagic = 0x858458f6u;

// The file systems a package is commonly read from, by the type statfs gives.
struct FsKind {
    uint32_t ulMagic;
    const char *pszName;
};
constexpr FsKind kFsKinds[] = {
    {0x0000EF53u, "ext2/3/4"},   {0x00004d44u, "vfat"},     {0x5346544Eu, "ntfs"},
    {0x2011BAB0u, "exfat"},      {0x794c7630u, "overlayfs"}, {0x00006969u, "nfs"},
    {0xFF534D42u, "cifs"},       {0x000072b6u, "jffs2"},    {0x24051905u, "ubifs"},
    {0x73717368u, "squashfs"},   {0x5941ff53u, "yaffs2"},   {0x58465342u, "xfs"},
    {0x9123683Eu, "btrfs"},
};

const char *FsName(const char *pszPath)
{
    struct statfs st;
    if (statfs(pszPath, &st) != 0) return "a file system that cannot be examined";
    // Narrowed to 32 unsigned bits, so that a magic with its top bit set, such as 0xFF534D42,
    // matches however wide or signed f_type is.
    const uint32_t ulType = static_cast<uint32_t>(st.f_type);
    for (const FsKind &k : kFsKinds)
        if (k.ulMagic == ulType) return k.pszName;
    return "a disk file system";
}

}  // namespace

int UPDATE_CountFileCrc(int fd, uint32_t *pulCrc)
{
    // The CRC starts at all ones and has no final inversion, so the running value is the result. A
    // file that ends at or before PKG_HEADER_LEN leaves 0xFFFFFFFF.
    uint32_t ulValue = 0xFFFFFFFFu;
    uint64_t ullEnd = 0;
    auto count = [&](uint64_t, const unsigned char *p, size_t n) { ulValue = UPDATE_CrcCalc(p, n, ulValue); };
    // UINT64_MAX asks for everything up to the file's end. *pulCrc is written on PASS_DONE alone,
    // so a count broken off by an error does not reach the caller.
    switch (PKG_ReadPass(fd, PKG_HEADER_LEN, UINT64_MAX, &ullEnd, count)) {
    case PASS_DONE:
        *pulCrc = ulValue;
        return 0;
    case PASS_NO_MEMORY: UPDATE_Echo("malloc head memery failed!"); break;
    case PASS_SEEK: UPDATE_Echo("lseek packet file failed!"); break;
    case PASS_READ: UPDATE_Echo("read head file failed!"); break;
    }
    return -1;
}

namespace {

int CompareCrc(uint32_t ulExpected, uint32_t ulCounted)
{
    UPDATE_LOG("Read head crc: %u, count file crc: %u.", ulExpected, ulCounted);
    return ulExpected == ulCounted ? 0 : -1;
}

}  // namespace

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
    return CompareCrc(ulExpected, ulCounted);
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// For example "-1" has magnitude 1, negated to 2^64 - 1, whose low 32 bits are 0xFFFFFFFF;
// "4294967297" gives 1.
uint32_t UPDATE_ParseCrcSum(const char *pszText)
{
    const char *p = pszText;
    while (IsBlank(*p)) ++p;
    bool bNegative = false;
    if (*p == '+' || *p == '-') bNegative = *p++ == '-';
    // Like strtoll: out-of-range values saturate at the 64-bit limits.
    constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|
    uint64_t magnitude = 0;
    bool bSaturated = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // True when magnitude * 10 + digit would pass 2^63, asked without overflowing: after
        // 922337203685477580 an 8 still fits, a 9 saturates. Later digits are then only stepped
        // over.
        if (magnitude > (kMaxMagnitude - static_cast<uint64_t>(*p - '0')) / 10) bSaturated = true;
        if (!bSaturated) magnitude = magnitude * 10 + static_cast<uint64_t>(*p - '0');
    }
    uint64_t value;
    // A magnitude of 2^63 is kept only behind a minus sign; a positive value stops at 2^63 - 1.
    if (bNegative)
        value = bSaturated ? kMaxMagnitude : (~magnitude + 1);
    else
        value = (bSaturated || magnitude == kMaxMagnitude) ? kMaxMagnitude - 1 : magnitude;
    return static_cast<uint32_t>(value);
}

int UPDATE_CheckCountedCrc(uint32_t ulExpected, const char *pszBinFile, const CountedCrc &stCounted)
{
    return stCounted.bCounted ? CompareCrc(ulExpected, stCounted.ulValue) : UPDATE_CheckCrc(ulExpected, pszBinFile);
}

// 1 means tmpfs or ramfs. A failed statfs gives 0 just as a disk does, so UPDATE_NeedRelocate then
// asks for a copy.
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
    // Compared as text: another spelling of the same path goes on to the file system check.
    if (strcmp(pszPath, platform::kTmpPackage) == 0) return 0;
    if (UPDATE_CheckFs(pszPath) == 1) return 0;
    // The numbers above are for the log; the operator reads what happens next.
    UPDATE_LOG_NOTE("the package is not in RAM (on %s, not tmpfs or ramfs): copying the package to %s first",
                    FsName(pszPath), platform::kTmpDir);
    return 1;
}

int UPDATE_GetBinDir(const char *pszPath, char *pszBuf, size_t size)
{
    if (size <= 1) return -1;
    const char *pszName = strstr(pszPath, platform::kPackageName);
    if (!pszName) {
        UPDATE_LOG_ECHO("update invalid bin file %s (no %s).", pszPath, platform::kPackageName);
        return -1;
    }
    // The directory keeps its trailing slash: "/mnt/" in front of the name gives n = 5 and needs a
    // size of 6, for the closing NUL.
    size_t n = static_cast<size_t>(pszName - pszPath);
    if (n >= size) {
        UPDATE_LOG_ECHO("update invalid bin file %s (unexpected size %u, max %u).", pszPath, static_cast<unsigned>(n),
                        static_cast<unsigned>(size - 1));
        return -1;
    }
    if (n == 0)
        UPDATE_CopyText(pszBuf, size, ".");
    else
        UPDATE_CopyText(pszBuf, size, std::string_view(pszPath, n));
    return 0;
}
