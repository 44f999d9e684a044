// The dispatcher's own path on board 8: the runs a request becomes, the
// images of each run in their fixed order, which failures stop the run, and
// the config remount per root file system, and the platform facts read once
// per run. The writer, the remount's shell and the platform probe are
// stand-ins that record what the dispatcher asks for; the rest (progress
// file, /tmp/oem) is real, hence the sandbox.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "board.h"
#include "bootenv/update_nvram.h"
#include "engine/dispatch.h"
#include "engine/update_run.h"
#include "fake_mtd.h"
#include "flash/board_tables.h"
#include "package/package.h"
#include "platform.h"
#include "pkg_test_util.h"
#include "runtime/signals.h"
#include "sandboxed.h"
#include "update_kinds.h"
#include "update_types.h"

namespace {

constexpr FLASH_ROOT_S kSquashfs{false, false, false, false, true};
constexpr FLASH_ROOT_S kSquashfsConfigOnUbi{false, false, true, false, true};
constexpr FLASH_ROOT_S kJffs2{false, false, false, true, false};
constexpr FLASH_ROOT_S kYaffs2{true, false, false, false, false};
constexpr FLASH_ROOT_S kUbiRoot{false, true, true, false, false};

// What the stand-ins saw, and how they answer.
std::vector<std::string> g_calls;
std::vector<std::string> g_rates;  // the progress file at each write
std::string g_failDevice;  // the writer fails for this device
int g_iFailCode = 0;
FLASH_ROOT_S g_stRoot = kSquashfs;
int g_iProbes = 0;
int g_iOtherRoots = 0;  // writes that were given a root other than the probed one
void (*g_pfnAtWrite)(const char *pszDevice) = nullptr;  // looks at the flash as each write starts

bool SameRoot(const FLASH_ROOT_S &a, const FLASH_ROOT_S &b)
{
    return a.bYaffs2 == b.bYaffs2 && a.bUbiRoot == b.bUbiRoot && a.bConfigOnUbi == b.bConfigOnUbi &&
           a.bJffs2 == b.bJffs2 && a.bSquashfs == b.bSquashfs;
}

int32_t RecordWrite(const BoardProfile *, const FLASH_ROOT_S &stRoot, const char *pszDevice, const char *, uint32_t,
                    uint32_t ulFileOffset, uint32_t ulLength, uint32_t)
{
    g_calls.push_back(std::string("write ") + pszDevice + " " + std::to_string(ulFileOffset) + "+" +
                      std::to_string(ulLength));
    if (!SameRoot(stRoot, g_stRoot)) ++g_iOtherRoots;
    g_rates.push_back(pkgtest::ReadAll("/tmp/update_rate.log"));
    if (g_pfnAtWrite) g_pfnAtWrite(pszDevice);
    return pszDevice == g_failDevice ? g_iFailCode : 0;
}
int RecordShell(const char *pszCmd)
{
    g_calls.push_back(std::string("sh ") + pszCmd);
    return 0;
}
PLATFORM_FACTS_S CountedProbe()
{
    ++g_iProbes;
    return {g_stRoot, 2};  // MTD devices
}

// The environment copies lie in the simulated flash where a test adds them.
constexpr DISPATCH_OPS_S kRecordingOps = {RecordWrite, RecordShell, CountedProbe, &fakemtd::kOps};

class SandboxedDispatch : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        ASSERT_EQ(UPDATE_SelectBoardId(8, &board_), 0);
        // The applet host the own path provides first; the writer never runs it.
        pkgtest::WriteAll("/tmp/busybox", "#!/bin/sh\nexit 0\n");
        chmod("/tmp/busybox", 0755);
        PkgDescription pkg;
        pkg.inner = "V5.0.1.251220";
        pkg.pub = "R1205P01";
        pkg.compat = {"VREC-NVR-B8"};
        pkg.align = 0x100;
        pkg.images = {pkgtest::Image(0, pkgtest::Bytes(0x100, 1)), pkgtest::Image(3, pkgtest::Bytes(0x300, 2)),
                      pkgtest::Image(4, pkgtest::Bytes(0x400, 3)), pkgtest::Image(5, pkgtest::Bytes(0x500, 4))};
        path_ = dir_ / "Program.bin";
        PkgBuilt built;
        std::string err;
        ASSERT_EQ(PKG_BuildPackage(pkg, path_, &err, &built), 0) << err;
        crc_ = built.bodyCrc;
        table_.reset(UPDATE_GetFileStruct(path_.c_str()));
        ASSERT_TRUE(table_);
        g_calls.clear();
        g_failDevice.clear();
        g_stRoot = kSquashfs;
    }
    void TearDown() override
    {
        unlink("/tmp/busybox");
        unlink("/tmp/update_rate.log");
    }

    // The request's runs through the dispatcher; result_ keeps what they came to.
    int Run(uint32_t ulType, bool bRewriteEnv = false)
    {
        UpdateRequest req{};
        req.UpdateType = static_cast<uint16_t>(ulType | UPDATE_TYPE_UPDATE);  // no packaged tool: own path
        UpdateRun run;
        run.pstBoard = board_;
        run.pstRequest = &req;
        run.pstDeviceOps = &kRecordingOps;
        run.bRewriteEnv = bRewriteEnv;
        snprintf(run.stVersions.szImagePub, sizeof run.stVersions.szImagePub, "R1205P01");  // a 512 KiB environment
        g_iProbes = 0;
        g_iOtherRoots = 0;
        UPDATE_TASK_S task{};
        task.pstRun = &run;
        task.pstRequest = &req;
        task.pszBinFile = path_.c_str();
        task.pstFileStruct = table_.get();
        task.ulCrcNum = crc_;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        result_ = UPDATE_DispatchAll(&task);
        err_ = testing::internal::GetCapturedStderr();
        out_ = testing::internal::GetCapturedStdout();
        return UPDATE_ResultCode(result_);
    }

    // The write of the package image in the slot into the device.
    std::string Write(const char *pszDevice, int32_t slot) const
    {
        const FileStruct *pstEntry = UPDATE_GetSlot(table_.get(), slot);
        return std::string("write ") + pszDevice + " " + std::to_string(pstEntry->FileOffset) + "+" +
               std::to_string(pstEntry->FileLength);
    }

    pkgtest::ScratchDir dir_;
    std::string path_;
    uint32_t crc_ = 0;
    FileTablePtr table_;
    std::string out_;
    std::string err_;
    UpdateResult result_;
    BoardProfile *board_ = nullptr;
};

const std::string kRemount = "sh mount -o remount,ro -t ";
const std::string kRemountTail = " /dev/mtdblock3 /var/runtime";

TEST_F(SandboxedDispatch, AllRunThenOneRunPerFurtherKindInFixedImageOrder)
{
    // Config has no image of its own: it is erased, after the remount the root calls for.
    struct Case {
        const char *what;
        FLASH_ROOT_S root;
        std::string remount;  // "" for none
    };
    const Case cases[] = {
        {"yaffs2", kYaffs2, kRemount + "yaffs2" + kRemountTail},
        {"jffs2", kJffs2, kRemount + "jffs2" + kRemountTail},
        {"squashfs", kSquashfs, kRemount + "jffs2" + kRemountTail},
        {"squashfs, config on UBI", kSquashfsConfigOnUbi, ""},
        {"UBI root", kUbiRoot, ""},
    };
    for (const Case &c : cases) {
        g_calls.clear();
        g_stRoot = c.root;
        ASSERT_EQ(Run(UPDATE_TYPE_ALL | UPDATE_TYPE_CONFIG | UPDATE_TYPE_UIMAGE), 0) << c.what << out_;
        std::vector<std::string> want = {Write("/dev/mtd4", 3), Write("/dev/mtd5", 4), Write("/dev/mtd6", 5)};
        if (!c.remount.empty()) want.push_back(c.remount);
        want.push_back("write /dev/mtd3 0+0");
        EXPECT_EQ(g_calls, want) << c.what;
        // Two runs, four writes and the remount choice: the platform is read once,
        // and each run stops the collectors of the devices counted then.
        EXPECT_EQ(g_iProbes, 1) << c.what;
        EXPECT_EQ(g_iOtherRoots, 0) << c.what;
        const std::string kStop1 = "kill cmd killall -9 jffs2_gcd_mtd1\n";
        EXPECT_NE(out_.find(kStop1, out_.find(kStop1) + 1), std::string::npos) << c.what << out_;  // twice
        EXPECT_EQ(out_.find("jffs2_gcd_mtd2"), std::string::npos) << c.what;
        EXPECT_NE(out_.find("remount config mtd as read-only\n"), std::string::npos) << c.what;
        EXPECT_EQ(out_.find("remount nothing\n") != std::string::npos, c.remount.empty()) << c.what << out_;
    }
    EXPECT_EQ(pkgtest::ReadAll("/tmp/update_rate.log"), "95");
}

TEST_F(SandboxedDispatch, ReportsOnlyNamedProgressThatRises)
{
    g_rates.clear();
    unlink("/tmp/update_rate.log");
    ASSERT_EQ(Run(UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT | UPDATE_TYPE_CONFIG), 0) << out_;
    g_rates.push_back(pkgtest::ReadAll("/tmp/update_rate.log"));
    // Before the first step nothing is written; then the value of the last
    // step before each write (the tvconfig step, without an image on this
    // board, follows the program's 65 with its 70), the slaves' 95 at the end.
    const std::vector<std::string> want = {"", "60", "70", "80", "85", "95"};
    EXPECT_EQ(g_rates, want);
    uint32_t ulLast = 0;
    for (size_t i = 1; i < g_rates.size(); ++i) {
        const uint32_t ulRate = static_cast<uint32_t>(std::stoul(g_rates[i]));
        EXPECT_GT(ulRate, ulLast);
        ulLast = ulRate;
    }
}

TEST_F(SandboxedDispatch, WhichFailuresStopTheRun)
{
    struct Case {
        const char *device;
        int rc;                          // of the whole request
        std::vector<std::string> calls;  // all that was asked for
        const char *reported;            // echoed run failure, or nullptr
    };
    const Case cases[] = {
        // The web resources and the config go on whatever the writer says.
        {"/dev/mtd6", 0, {Write("/dev/mtd4", 3), Write("/dev/mtd5", 4), Write("/dev/mtd6", 5), "config"}, nullptr},
        {"/dev/mtd3", 0, {Write("/dev/mtd4", 3), Write("/dev/mtd5", 4), Write("/dev/mtd6", 5), "config"}, nullptr},
        // The program stops the "all" run before the web resources, and the config run never starts.
        // The writer's 2 is a failure of the write, not the short download that code stands for.
        {"/dev/mtd5", -1, {Write("/dev/mtd4", 3), Write("/dev/mtd5", 4)}, "update All.bin failed! ulRet=-1\n"},
    };
    for (const Case &c : cases) {
        g_calls.clear();
        g_failDevice = c.device;
        g_iFailCode = 2;
        g_stRoot = kUbiRoot;
        EXPECT_EQ(Run(UPDATE_TYPE_ALL | UPDATE_TYPE_CONFIG), c.rc) << c.device;
        std::vector<std::string> want = c.calls;
        if (!want.empty() && want.back() == "config") want.back() = "write /dev/mtd3 0+0";
        EXPECT_EQ(g_calls, want) << c.device;
        if (c.reported) {
            EXPECT_NE(out_.find(c.reported), std::string::npos) << out_;
        }
    }
}

TEST_F(SandboxedDispatch, ACommandThatFailsInAStepFailsTheRunAsItsOwnKind)
{
    // Without an applet host in /tmp the own path copies itself there with
    // the system's cp. Its exit statuses share their numbers with update
    // codes (2 and 4 are the download codes; the runner's start failures,
    // -ENOENT and the like, are held to their kind by the RunnerCode table).
    // None may reach the request's result as such.
    struct Case {
        const char *what;
        const char *busybox;  // the system busybox's stand-in
        FailureOrigin origin;
        int32_t detail;
    };
    const Case cases[] = {
        // Executable, but its interpreter is missing: the runner's 1 for a program it cannot run.
        {"cp cannot be run", "#!/nonexistent/sh\n", FailureOrigin::CommandExit, 1},
        {"cp exits 2", "#!/bin/sh\nexit 2\n", FailureOrigin::CommandExit, 2},
        {"cp exits 4", "#!/bin/sh\nexit 4\n", FailureOrigin::CommandExit, 4},
    };
    const std::string saved = std::string(platform::kSystemBusybox) + ".real";
    ASSERT_EQ(rename(platform::kSystemBusybox, saved.c_str()), 0);
    unlink(platform::kAppletHost);
    for (const Case &c : cases) {
        pkgtest::WriteAll(platform::kSystemBusybox, c.busybox);
        chmod(platform::kSystemBusybox, 0755);
        g_calls.clear();
        EXPECT_EQ(Run(UPDATE_TYPE_ALL), UPDATE_ErrorCode(UpdateError::Failed)) << c.what << out_;
        EXPECT_EQ(result_.eOrigin, c.origin) << c.what;
        EXPECT_EQ(result_.lDetail, c.detail) << c.what;
        EXPECT_TRUE(g_calls.empty()) << c.what;
        EXPECT_NE(out_.find("update All.bin failed! ulRet=-1\n"), std::string::npos) << c.what << out_;
        unlink(platform::kSystemBusybox);
    }
    ASSERT_EQ(rename(saved.c_str(), platform::kSystemBusybox), 0);
}

TEST_F(SandboxedDispatch, MissingImageOfAStoppingStepWritesNothing)
{
    // The program stops the run when it fails, so a package without it is
    // refused before the kernel is written; a missing web image would not be.
    PkgDescription pkg;
    pkg.inner = "V5.0.1.251220";
    pkg.pub = "R1205P01";
    pkg.compat = {"VREC-NVR-B8"};
    pkg.images = {pkgtest::Image(3, pkgtest::Bytes(0x300, 2))};
    PkgBuilt built;
    std::string err;
    ASSERT_EQ(PKG_BuildPackage(pkg, path_, &err, &built), 0) << err;
    crc_ = built.bodyCrc;
    table_.reset(UPDATE_GetFileStruct(path_.c_str()));
    EXPECT_EQ(Run(UPDATE_TYPE_ALL), -1);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_NE(err_.find("the package has no Program.bin image"), std::string::npos) << err_;
}

// The room of each image is read from the flash the run's device operations
// reach: the kernel partition of the simulated flash, not the host's.
TEST_F(SandboxedDispatch, RoomIsCheckedOnTheRunsFlash)
{
    UpdateRun run;
    run.pstBoard = board_;
    run.pstDeviceOps = &kRecordingOps;
    struct Case {
        const char *what;
        std::set<uint64_t> bad;
        int rc;
    } cases[] = {{"one good block", {}, 0}, {"its only block bad", {0}, -1}};
    for (const Case &c : cases) {
        fakemtd::Flash flash;
        fakemtd::Device &kernel = flash.Add("/dev/mtd4", fakemtd::Nand(0x20000));
        kernel.bad = c.bad;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(UPDATE_ResultCode(UPDATE_CheckRequestFits(run, UPDATE_TYPE_UIMAGE, table_.get())), c.rc) << c.what;
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("larger than the partition's good blocks on /dev/mtd4") != std::string::npos, c.rc != 0)
            << c.what << ": " << err;
        EXPECT_EQ(kernel.erases, 0) << c.what;
    }
}

// The two environment copies of a boot loader update whose new boot loader
// reads 512 KiB, the installed one 128 KiB: as the boot loader is written
// the backup already passes at 512 KiB and the environment still at 128 KiB;
// afterwards both pass at 512 KiB. A failed boot loader write leaves both
// copies as they were.
fakemtd::Flash *g_pstEnvFlash = nullptr;
std::string g_bootLoaderDevice;
std::string g_aEnvAtWrite[2];

uint32_t CrcAt(const std::string &copy, uint32_t ulSize)
{
    return UPDATE_Crc32(0, reinterpret_cast<const unsigned char *>(copy.data()) + 4, ulSize - 4);
}
uint32_t Stored(const std::string &copy)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(copy[static_cast<size_t>(i)]);
    return v;
}

TEST_F(SandboxedDispatch, EnvironmentCopiesAroundTheBootLoaderWrite)
{
    const char *pszBootLoader = UPDATE_PartDevice(board_, PART_UBOOT);
    ASSERT_NE(pszBootLoader, nullptr);
    g_bootLoaderDevice = pszBootLoader;
    for (bool bFails : {false, true}) {
        SCOPED_TRACE(bFails ? "boot loader write fails" : "boot loader written");
        fakemtd::Flash flash;
        g_pstEnvFlash = &flash;
        std::string before[2];
        const char *apszEnv[2] = {"/dev/mtd2", "/dev/mtd7"};
        for (int i = 0; i < 2; ++i) {
            before[i] = pkgtest::Bytes(ENV_SIZE_LARGE, static_cast<uint8_t>(7 + i));
            for (size_t j = 4; j < before[i].size(); j += 97) before[i][j] = static_cast<char>(j * 31 + i);
            const uint32_t crc = CrcAt(before[i], ENV_SIZE_SMALL);
            for (int b = 0; b < 4; ++b) before[i][static_cast<size_t>(b)] = static_cast<char>(crc >> (8 * b));
            fakemtd::Device d = fakemtd::Nand(0);
            d.data = before[i];
            flash.Add(apszEnv[i], std::move(d));
        }
        g_pfnAtWrite = [](const char *pszDevice) {
            if (pszDevice != g_bootLoaderDevice) return;
            g_aEnvAtWrite[0] = g_pstEnvFlash->At("/dev/mtd2").data;
            g_aEnvAtWrite[1] = g_pstEnvFlash->At("/dev/mtd7").data;
        };
        g_aEnvAtWrite[0].clear();
        g_failDevice = bFails ? pszBootLoader : "";
        g_iFailCode = 7;
        const int rc = Run(UPDATE_TYPE_UBOOT, true);
        g_pfnAtWrite = nullptr;
        UPDATE_ReleaseEndSignals();
        ASSERT_FALSE(g_aEnvAtWrite[0].empty()) << "the boot loader was not written\n" << out_;
        EXPECT_EQ(g_aEnvAtWrite[0], before[0]) << "the installed boot loader's copy stays until the write";
        EXPECT_EQ(Stored(g_aEnvAtWrite[1]), CrcAt(before[1], ENV_SIZE_LARGE));
        if (bFails) {
            EXPECT_NE(rc, 0);
            EXPECT_TRUE(flash.At("/dev/mtd2").data == before[0]);
            EXPECT_TRUE(flash.At("/dev/mtd7").data == before[1]) << "the backup gets its old checksum back";
            EXPECT_EQ(out_.find("success to update envcrc"), std::string::npos) << out_;
        } else {
            EXPECT_EQ(rc, 0) << out_;
            for (int i = 0; i < 2; ++i) {
                const std::string &now = flash.At(apszEnv[i]).data;
                EXPECT_EQ(Stored(now), CrcAt(before[i], ENV_SIZE_LARGE)) << apszEnv[i];
                EXPECT_TRUE(now.compare(4, std::string::npos, before[i], 4, std::string::npos) == 0) << apszEnv[i];
            }
            EXPECT_NE(out_.find("\nsuccess to update envcrc bakenvcrc. \n"), std::string::npos) << out_;
        }
    }

    // The backup cannot be erased before the boot loader write: the boot
    // loader is not written, the run fails with -1 and the log names the
    // erase and its errno.
    pkgtest::ScratchDir dir;
    fakemtd::Flash flash;
    for (const char *pszEnv : {"/dev/mtd2", "/dev/mtd7"}) {
        std::string copy = pkgtest::Bytes(ENV_SIZE_LARGE, 7);
        const uint32_t crc = CrcAt(copy, ENV_SIZE_SMALL);
        for (int b = 0; b < 4; ++b) copy[static_cast<size_t>(b)] = static_cast<char>(crc >> (8 * b));
        fakemtd::Device d = fakemtd::Nand(0);
        d.data = copy;
        flash.Add(pszEnv, std::move(d));
    }
    flash.At("/dev/mtd7").failErase = 1;
    g_failDevice = "";
    g_calls.clear();
    std::string log;
    {
        pkgtest::LogCapture capture(dir);
        EXPECT_EQ(Run(UPDATE_TYPE_UBOOT, true), -1);
        log = capture.Joined();
    }
    UPDATE_ReleaseEndSignals();
    EXPECT_TRUE(g_calls.empty()) << "the boot loader was written";
    EXPECT_EQ(result_.eOrigin, FailureOrigin::System);
    EXPECT_EQ(result_.lDetail, EIO);
    EXPECT_NE(out_.find("\nfailed to update back env iRet -1.\n"), std::string::npos) << out_;
    EXPECT_NE(log.find("the environment rewrite failed: erase an environment copy: " + std::string(strerror(EIO)) +
                       " (errno 5; code -1)"),
              std::string::npos)
        << log;
}

}  // namespace
