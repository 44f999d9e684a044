// The simulated MTD flash of fake_mtd.h.
#include "fake_mtd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fakemtd {
namespace {

// The devices of the living Flash, null when there is none. Open dereferences it unchecked, which
// holds because kFakeOps is installed only during a Flash's lifetime.
std::map<std::string, Device> *g_devices = nullptr;
// The pointers lead into the Flash's map, whose elements stay in place when others are added.
// Closing a descriptor does not remove its entry.
std::map<int, Device *> g_open;  // descriptors of simulated devices
MTD_OPS_S g_kernel;              // the operations the simulation stands in for

Device *Find(int fd)
{
    auto it = g_open.find(fd);
    return it == g_open.end() ? nullptr : it->second;
}

bool IsNand(const Device &d) { return d.type == MTD_TYPE_NAND; }

// A device offset as a position in the held bytes; false below them.
bool Held(const Device &d, uint64_t *pullOffset)
{
    // Tests fill small devices with heldFrom 0, where nothing changes. With heldFrom 0x100000,
    // offset 0x120000 becomes position 0x20000 in data.
    if (*pullOffset < d.heldFrom) return false;
    *pullOffset -= d.heldFrom;
    return true;
}

int Open(const char *pszPath, int iFlags)
{
    auto it = g_devices->find(pszPath);
    if (it == g_devices->end()) {
        int fd = g_kernel.pfnOpen(pszPath, iFlags);
        // The system reuses closed descriptor numbers; a leftover entry would send this real
        // file's operations to a simulated device.
        if (fd >= 0) g_open.erase(fd);
        return fd;
    }
    // A character device stands in for the flash, as the real one is one.
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -errno;
    g_open[fd] = &it->second;
    return fd;
}

// The size reported includes the part below heldFrom, so callers see the full device. NOR reports
// a write size of 1 and no OOB bytes.
int GetInfo(int fd, MTD_INFO_S *pstInfo)
{
    Device *d = Find(fd);
    if (!d) return g_kernel.pfnGetInfo(fd, pstInfo);
    *pstInfo = {d->type, 0, d->heldFrom + d->data.size(), d->eraseSize, IsNand(*d) ? d->pageSize : 1u,
                IsNand(*d) ? d->oobSize : 0u};
    return 0;
}

int Erase(int fd, uint64_t ullStart, uint64_t ullLength)
{
    Device *d = Find(fd);
    if (!d) return g_kernel.pfnErase(fd, ullStart, ullLength);
    // Counted before any check, so refused requests also advance the number that failErase refers
    // to.
    if (++d->erases == d->failErase) return -EIO;
    if (!Held(*d, &ullStart)) return -EFAULT;
    // The length is compared with the room left rather than added to the start, so a huge length
    // cannot wrap around.
    if (ullLength == 0 || ullStart % d->eraseSize || ullLength % d->eraseSize || ullStart >= d->data.size() ||
        ullLength > d->data.size() - ullStart)
        return -EINVAL;
    // Inside the device's bytes from here on, so every position fits a size_t.
    const size_t start = static_cast<size_t>(ullStart), end = start + static_cast<size_t>(ullLength);
    for (size_t block = start; block < end; block += d->eraseSize) {
        // Blocks before the bad one stay erased and recorded. With three blocks and the second
        // bad, the first is erased and the third is untouched.
        if (d->bad.count(d->heldFrom + block)) return -EIO;
        memset(&d->data[block], 0xff, d->eraseSize);
        if (IsNand(*d))
            for (size_t page = block / d->pageSize; page < (block + d->eraseSize) / d->pageSize; ++page)
                d->pageWritten[page] = false;
        d->erased.push_back(d->heldFrom + block);
    }
    return 0;
}

// Works in device offsets, as bad does, and rounds down to the block: with 0x20000 blocks, 0x21000
// asks about 0x20000.
int IsBad(int fd, uint64_t ullOffset)
{
    Device *d = Find(fd);
    if (!d) return g_kernel.pfnIsBad(fd, ullOffset);
    if (!d->badBlockTable) return -EOPNOTSUPP;
    if (ullOffset >= d->heldFrom + d->data.size()) return -EINVAL;
    if (ullOffset < d->heldFrom) return -EFAULT;
    return d->bad.count(ullOffset - ullOffset % d->eraseSize) ? 1 : 0;
}

// Records the range and answers unlockResult; Write does not check whether a range was unlocked.
int Unlock(int fd, uint64_t ullStart, uint64_t ullLength)
{
    Device *d = Find(fd);
    if (!d) return g_kernel.pfnUnlock(fd, ullStart, ullLength);
    d->unlocked.emplace_back(ullStart, ullLength);
    return d->unlockResult;
}

ssize_t Fail(int err) { return -err; }

ssize_t Read(int fd, void *pBuf, size_t ulLen, uint64_t ullOffset)
{
    Device *d = Find(fd);
    if (!d) return g_kernel.pfnRead(fd, pBuf, ulLen, ullOffset);
    if (!Held(*d, &ullOffset)) return Fail(EFAULT);
    if (ullOffset >= d->data.size()) return 0;
    const size_t at = static_cast<size_t>(ullOffset);  // below the device's size
    // A read across the end is cut short, and one starting at the end returns 0, as for a file.
    const size_t n = std::min(ulLen, d->data.size() - at);
    memcpy(pBuf, &d->data[at], n);
    return static_cast<ssize_t>(n);
}

ssize_t Write(int fd, const void *pBuf, size_t ulLen, uint64_t ullOffset)
{
    Device *d = Find(fd);
    if (!d) return g_kernel.pfnWrite(fd, pBuf, ulLen, ullOffset);
    ++d->writes;
    if (d->writes == d->failWrite) return Fail(EIO);
    if (!Held(*d, &ullOffset)) return Fail(EFAULT);
    if (ullOffset >= d->data.size()) return Fail(ENOSPC);
    const size_t at = static_cast<size_t>(ullOffset);  // below the device's size
    const size_t n = std::min(ulLen, d->data.size() - at);
    // Starts at the block holding the first byte and checks every block touched before any byte
    // changes. The set holds device offsets, hence heldFrom is added back.
    for (size_t block = at - at % d->eraseSize; block < at + n; block += d->eraseSize)
        if (d->bad.count(d->heldFrom + block)) return Fail(EIO);
    if (IsNand(*d)) {
        // Checked on the length already cut at the device's end.
        if (at % d->pageSize || n % d->pageSize) return Fail(EINVAL);
        for (size_t page = at / d->pageSize; page < (at + n) / d->pageSize; ++page) {
            if (d->pageWritten[page]) return Fail(EIO);
            d->pageWritten[page] = true;
        }
    }
    std::string bytes(static_cast<const char *>(pBuf), n);
    // The write still reports full success, so only reading back reveals the flipped bit.
    if (d->writes == d->corruptWrite) bytes[n / 2] ^= 0x01;
    // Programming only clears bits; on an erased NAND page that is the data.
    for (size_t i = 0; i < n; ++i) d->data[at + i] &= bytes[i];
    return static_cast<ssize_t>(n);
}

constexpr MTD_OPS_S kFakeOps = {Open, GetInfo, Erase, IsBad, Unlock, Read, Write};

}  // namespace

// The device is erased, but pageWritten stays empty until Flash::Add sizes it.
Device Nand(size_t size, uint32_t eraseSize, uint32_t pageSize)
{
    Device d;
    d.eraseSize = eraseSize;
    d.pageSize = pageSize;
    d.data.assign(size, '\xff');
    return d;
}

Device Nor(size_t size, uint32_t eraseSize)
{
    Device d;
    d.type = MTD_TYPE_NOR;
    d.eraseSize = eraseSize;
    d.badBlockTable = false;
    d.data.assign(size, '\xff');
    return d;
}

Flash::Flash()
{
    EXPECT_EQ(g_devices, nullptr) << "one simulated flash at a time";
    // The kernel's table must be back in force before it is copied, so that g_kernel cannot hold
    // the simulation's own functions and call itself.
    MTD_SetOps(nullptr);
    g_kernel = MTD_Ops();
    g_devices = &devices_;
    g_open.clear();
    MTD_SetOps(&kFakeOps);
}

Flash::~Flash()
{
    MTD_SetOps(nullptr);
    g_devices = nullptr;
    // These pointers would dangle, as devices_ is destroyed right after this body.
    g_open.clear();
}

Device &Flash::Add(const std::string &path, Device device)
{
    // Pages written before the simulation starts count as written.
    if (IsNand(device)) {
        device.pageWritten.assign(device.data.size() / device.pageSize, false);
        for (size_t page = 0; page < device.pageWritten.size(); ++page) {
            auto from = device.data.begin() + static_cast<std::ptrdiff_t>(page * device.pageSize);
            // A page with nothing but 0xff bytes counts as erased and may still be written once.
            device.pageWritten[page] = std::any_of(from, from + device.pageSize, [](char c) { return c != '\xff'; });
        }
    }
    // Replacing a path assigns into the same element, so descriptors already open on it then see
    // the new device.
    return devices_[path] = std::move(device);
}

// Throws std::out_of_range for a path that was never added.
Device &Flash::At(const std::string &path) { return devices_.at(path); }

}  // namespace fakemtd
