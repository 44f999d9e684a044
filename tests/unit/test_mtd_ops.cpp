// The MTD operations table's one convention, for the kernel's table and the
// simulated flash alike: every failure is a negative errno value in the
// result, whatever errno holds; the layer above passes it on as it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fake_mtd.h"
#include "pkg_test_util.h"
#include "runtime/mtd.h"

namespace {

// Every entry on a path or descriptor that is none: -ENOENT and -EBADF, with
// errno set to something else before each call. A user-mode emulator (the
// ARM unit tests) answers the MTD requests themselves -ENOSYS.
void ExpectNegativeErrnoAnswers(const MTD_OPS_S &ops, const char *pszTable)
{
    char buf[16] = {};
    MTD_INFO_S st{};
    struct Entry {
        const char *name;
        long long (*call)(const MTD_OPS_S &, char *, MTD_INFO_S *);
        int err;
        bool bRequest;  // an MTD request (ioctl)
    };
    static constexpr Entry kEntries[] = {
        {"open",
         [](const MTD_OPS_S &o, char *, MTD_INFO_S *) -> long long { return o.pfnOpen("/nonexistent/mtd0", O_RDONLY); },
         ENOENT, false},
        {"getinfo", [](const MTD_OPS_S &o, char *, MTD_INFO_S *p) -> long long { return o.pfnGetInfo(-1, p); }, EBADF,
         true},
        {"erase", [](const MTD_OPS_S &o, char *, MTD_INFO_S *) -> long long { return o.pfnErase(-1, 0, 4096); }, EBADF,
         true},
        {"isbad", [](const MTD_OPS_S &o, char *, MTD_INFO_S *) -> long long { return o.pfnIsBad(-1, 0); }, EBADF, true},
        {"unlock", [](const MTD_OPS_S &o, char *, MTD_INFO_S *) -> long long { return o.pfnUnlock(-1, 0, 4096); },
         EBADF, true},
        {"read", [](const MTD_OPS_S &o, char *b, MTD_INFO_S *) -> long long { return o.pfnRead(-1, b, 16, 0); }, EBADF,
         false},
        {"write", [](const MTD_OPS_S &o, char *b, MTD_INFO_S *) -> long long { return o.pfnWrite(-1, b, 16, 0); },
         EBADF, false},
    };
    for (const Entry &e : kEntries) {
        errno = EPERM;
        const long long result = e.call(ops, buf, &st);
        if (e.bRequest && result == -ENOSYS) continue;
        EXPECT_EQ(result, -e.err) << pszTable << " " << e.name;
    }
}

TEST(MtdOps, KernelTableAnswersNegativeErrno)
{
    ExpectNegativeErrnoAnswers(kMtdKernelOps, "kernel");
    // A plain file opens but is no MTD device; a read-only one refuses writes.
    pkgtest::ScratchDir dir;
    const std::string path = dir / "plain";
    pkgtest::WriteAll(path, std::string(64, 'x'));
    const MTD_DEVICE_S dev = MTD_Open(kMtdKernelOps, path.c_str(), O_RDONLY);
    ASSERT_TRUE(dev.fd);
    MTD_INFO_S st{};
    const int info = MTD_GetInfo(dev, &st);
    EXPECT_TRUE(info == -ENOTTY || info == -ENOSYS) << info;
    EXPECT_EQ(MTD_Write(dev, 0, "y", 1, nullptr), -EBADF);
    // A failed open carries its errno value.
    EXPECT_EQ(MTD_Open(kMtdKernelOps, (dir / "none").c_str(), O_RDONLY).fd.get(), -ENOENT);
}

TEST(MtdOps, SimulatedTableAnswersNegativeErrno)
{
    fakemtd::Flash flash;
    ExpectNegativeErrnoAnswers(flash.Ops(), "simulated");
    fakemtd::Device &nand = flash.Add("/dev/mtd5", fakemtd::Nand(4 * 0x20000));
    nand.failWrite = 1;
    nand.failErase = 1;
    nand.badBlockTable = false;
    const MTD_DEVICE_S dev = MTD_Open(flash.Ops(), "/dev/mtd5", O_RDWR);
    ASSERT_TRUE(dev.fd);
    const std::string page(2048, '\0');
    // The planted faults, through the table's entry and through the layer.
    errno = 0;
    EXPECT_EQ(flash.Ops().pfnWrite(dev.fd.get(), page.data(), page.size(), 0), -EIO);
    EXPECT_EQ(MTD_Erase(dev, 0, 0x20000), -EIO);
    EXPECT_EQ(MTD_IsBadBlock(dev, 0), -EOPNOTSUPP);
    EXPECT_EQ(MTD_Write(dev, 4 * 0x20000, page.data(), page.size(), nullptr), -ENOSPC);
}

}  // namespace
