// The boot loader environment: the decision with the device handed in, and
// the rewrite of two copies on a simulated flash whose faults and bad blocks
// the test plants. Every outcome is judged on the bytes of both copies: one
// of them must always hold complete data with a valid checksum.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "bootenv/update_nvram.h"
#include "fake_mtd.h"
#include "pkg_test_util.h"

namespace {

// --- Decision.

std::string g_uboot;
std::string g_board;

int FakeUboot(DevInfoText &sz)
{
    snprintf(sz, sizeof sz, "%s", g_uboot.c_str());
    return 0;
}
int FakeBoard(DevInfoText &sz)
{
    snprintf(sz, sizeof sz, "%s", g_board.c_str());
    return 0;
}
constexpr EnvDecisionSources kFakeDevice = {FakeUboot, FakeBoard};

struct NeedCase {
    const char *what;
    const char *inner;
    const char *board;
    const char *pub;
    const char *uboot;
    int need;
    const char *echo;  // standard output
    uint32_t size;     // environment size for the package's version
};

TEST(EnvDecision, Table)
{
    const NeedCase cases[] = {
        {"first baseline, old package", "QTMPK715L042D09", "B", "V1.22.14", "UB58", 1, "Image need to update env\n",
         0x80000},
        {"second baseline with more characters", "WTMPK715L038D21X7", "B", "V1.22.14", "UB58", 1,
         "Image need to update env\n", 0x80000},
        {"fifteenth character differs", "WTMPK715L038D2X", "B", "V1.22.14", "UB58", 0, "", 0x80000},
        {"other firmware", "ZZZ", "B", "V1.22.14", "UB57", 0, "", 0x80000},
        {"exempt 32-channel board", "QTMPK715L042D09", "KTB-Q710-W24x32-C", "V1.22.14", "UB57", 0, "", 0x80000},
        {"exempt 64-channel board", "QTMPK715L042D09", "KTB-Q710-W24x64-C", "V1.21.00", "UB57", 0, "", 0x80000},
        {"a board type that only begins like an exempt one", "QTMPK715L042D09", "KTB-Q710-W24x32-CX", "V1.22.14",
         "UB58", 1, "Image need to update env\n", 0x80000},
        {"22.15, boot loader 57", "QTMPK715L042D09", "B", "V1.22.15", "UB57.1", 1, "Local need to update env\n",
         0x20000},
        {"22.15, boot loader 58", "QTMPK715L042D09", "B", "V1.22.15", "UB58.1", 0, "", 0x20000},
        {"23.00, boot loader 58", "QTMPK715L042D09", "B", "V1.23.00", "UB58", 0, "", 0x20000},
        {"21.99 is older", "QTMPK715L042D09", "B", "V1.21.99", "UB58", 1, "Image need to update env\n", 0x80000},
        {"short public version", "QTMPK715L042D09", "B", "V1.2", "UB58", 1, "Image need to update env\n", 0x80000},
        {"empty boot loader revision", "QTMPK715L042D09", "B", "V1.22.15", "", 1, "Local need to update env\n",
         0x20000},
    };
    for (const NeedCase &c : cases) {
        g_uboot = c.uboot;
        g_board = c.board;
        testing::internal::CaptureStdout();
        int need = UPDATE_NeedUpdateEnvWith(&kFakeDevice, c.inner, c.pub);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(need, c.need) << c.what;
        EXPECT_EQ(out, c.echo) << c.what;
        EXPECT_EQ(UPDATE_EnvSize(c.pub), c.size) << c.what;
    }
}

// --- Rewrite on a simulated flash.

constexpr uint32_t kBlock = 0x20000;
constexpr uint32_t kPartition = 0x80000;
constexpr const char kEnvPath[] = "/dev/mtd2";
constexpr const char kBakPath[] = "/dev/mtd7";

// An independent bitwise CRC-32 (reflected, polynomial 0xEDB88320).
uint32_t BitwiseCrc32(const std::string &data, size_t from, size_t to)
{
    uint32_t crc = 0xffffffffu;
    for (size_t i = from; i < to; ++i) {
        crc ^= static_cast<unsigned char>(data[i]);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

uint32_t StoredCrc(const std::string &copy)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(copy[i]);
    return v;
}

void StoreCrcAt(std::string &copy, uint32_t size)
{
    uint32_t crc = BitwiseCrc32(copy, 4, size);
    for (int i = 0; i < 4; ++i) copy[i] = static_cast<char>(crc >> (8 * i));
}

class EnvRewrite : public testing::Test {
protected:
    // Each copy its own random data, valid for the old (large) size as a
    // boot loader left it, on NAND unless a test says otherwise.
    void SetUp() override
    {
        std::mt19937 rng(7);
        for (std::string *s : {&env_, &bak_}) {
            s->resize(kPartition);
            for (char &c : *s) c = static_cast<char>(rng());
            StoreCrcAt(*s, ENV_SIZE_LARGE);
        }
        Store();
    }
    // Puts both copies on fresh devices of the given kind, faults cleared.
    void Store(uint8_t type = MTD_TYPE_NAND, uint32_t eraseSize = kBlock)
    {
        for (auto [path, bytes] : {std::pair{kEnvPath, &env_}, std::pair{kBakPath, &bak_}}) {
            fakemtd::Device d =
                type == MTD_TYPE_NAND ? fakemtd::Nand(0, eraseSize) : fakemtd::Nor(0, eraseSize);
            d.data = *bytes;
            flash_.Add(path, std::move(d));
        }
    }
    fakemtd::Device &Env() { return flash_.At(kEnvPath); }
    fakemtd::Device &Bak() { return flash_.At(kBakPath); }

    // The rewrite's code; its whole result stays in result_.
    int Run(uint32_t size)
    {
        ENV_TARGET_S target = {kEnvPath, kBakPath, &fakemtd::kOps};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        result_ = UPDATE_UpdateEnvOn(&target, size);
        err_ = testing::internal::GetCapturedStderr();
        out_ = testing::internal::GetCapturedStdout();
        return UPDATE_ResultCode(result_);
    }
    // A failure of the run (code -1) from that origin with that detail.
    void ExpectFailure(FailureOrigin eOrigin, int32_t lDetail, const std::string &what = "")
    {
        EXPECT_EQ(result_.eError, UpdateError::Failed) << what;
        EXPECT_EQ(result_.eOrigin, eOrigin) << what;
        EXPECT_EQ(result_.lDetail, lDetail) << what;
        EXPECT_NE(result_.pszWhat, nullptr) << what;
    }

    // The copy holds its own data with a valid checksum over S, and nothing
    // from S on has changed.
    void ExpectRewritten(fakemtd::Device &dev, const std::string &before, uint32_t size)
    {
        const std::string &now = dev.data;
        ASSERT_EQ(now.size(), before.size());
        EXPECT_EQ(StoredCrc(now), BitwiseCrc32(before, 4, size));
        EXPECT_TRUE(now.compare(4, std::string::npos, before, 4, std::string::npos) == 0);
    }
    void ExpectAsBefore(fakemtd::Device &dev, const std::string &before)
    {
        EXPECT_TRUE(dev.data == before) << (&dev == &Env() ? "Env" : "BakEnv") << " changed";
    }

    fakemtd::Flash flash_;
    std::string env_, bak_, out_, err_;
    UpdateResult result_;
};

TEST_F(EnvRewrite, BothSizes)
{
    // Copies valid at either size are rewritten for either size, on NAND and
    // on NOR with its smaller erase blocks.
    for (auto [type, eraseSize] : {std::pair{MTD_TYPE_NAND, kBlock}, std::pair{MTD_TYPE_NOR, 0x10000u}}) {
        for (uint32_t validAt : {ENV_SIZE_SMALL, ENV_SIZE_LARGE}) {
            for (uint32_t size : {ENV_SIZE_SMALL, ENV_SIZE_LARGE}) {
                SetUp();
                StoreCrcAt(env_, validAt);
                StoreCrcAt(bak_, validAt);
                Store(type, eraseSize);
                EXPECT_EQ(Run(size), 0) << out_;
                EXPECT_EQ(out_, "");
                ExpectRewritten(Env(), env_, size);
                ExpectRewritten(Bak(), bak_, size);
            }
        }
    }
}

// What an interrupted earlier rewrite can leave in one copy.
enum class Damage { Erased, TornErase, TornWrite };

void Spoil(std::string &copy, enum Damage how)
{
    switch (how) {
    case Damage::Erased: copy.assign(copy.size(), '\xff'); break;
    case Damage::TornErase: std::fill(copy.begin(), copy.begin() + kBlock, '\xff'); break;
    case Damage::TornWrite: std::fill(copy.begin() + kBlock / 2, copy.end(), '\xff'); break;
    }
}

TEST_F(EnvRewrite, CopyFailingItsChecksumIsRebuiltFromTheOther)
{
    for (bool bEnvBroken : {true, false}) {
        for (enum Damage how : {Damage::Erased, Damage::TornErase, Damage::TornWrite}) {
            const std::string what = std::string(bEnvBroken ? "Env" : "BakEnv") + " damage " +
                                     std::to_string(static_cast<int>(how));
            SetUp();
            std::string &broken = bEnvBroken ? env_ : bak_;
            const std::string &intact = bEnvBroken ? bak_ : env_;
            Spoil(broken, how);
            Store();
            EXPECT_EQ(Run(ENV_SIZE_SMALL), 0) << what << out_;
            EXPECT_EQ(out_, "") << what;
            EXPECT_EQ(err_, std::string(bEnvBroken ? "Env" : "BakEnv") +
                                " fails its checksum at 0x20000 and 0x80000 bytes: rebuilt from " +
                                (bEnvBroken ? "BakEnv" : "Env") + "\n")
                << what;
            // Both hold the intact copy's environment, valid for the new size.
            for (fakemtd::Device *dev : {&Env(), &Bak()}) {
                const std::string &now = dev->data;
                EXPECT_EQ(StoredCrc(now), BitwiseCrc32(intact, 4, ENV_SIZE_SMALL)) << what;
                EXPECT_TRUE(now.compare(4, ENV_SIZE_SMALL - 4, intact, 4, ENV_SIZE_SMALL - 4) == 0) << what;
            }
        }
    }
}

TEST_F(EnvRewrite, BrokenCopyGoesFirstSoTheIntactOneOutlivesAFailure)
{
    // The backup is broken; the rebuild of the backup fails its write: the
    // environment, still the only intact copy, was never touched.
    Spoil(bak_, Damage::Erased);
    Store();
    Bak().failWrite = 1;
    EXPECT_NE(Run(ENV_SIZE_SMALL), 0);
    ExpectAsBefore(Env(), env_);
    EXPECT_EQ(Env().erases + Bak().erases, 1);
}

TEST_F(EnvRewrite, NeitherCopyIntactWritesNothing)
{
    for (enum Damage how : {Damage::Erased, Damage::TornWrite}) {
        SetUp();
        Spoil(env_, how);
        Spoil(bak_, Damage::TornErase);
        Store();
        EXPECT_EQ(Run(ENV_SIZE_SMALL), -1);
        ExpectFailure(FailureOrigin::Check, 0);
        EXPECT_EQ(out_, "");
        EXPECT_EQ(err_,
                  "Env and BakEnv both fail their checksum at 0x20000 and 0x80000 bytes: no intact environment to "
                  "keep, nothing rewritten\n");
        EXPECT_EQ(Env().erases + Env().writes + Bak().erases + Bak().writes, 0);
        ExpectAsBefore(Env(), env_);
        ExpectAsBefore(Bak(), bak_);
    }
}

TEST_F(EnvRewrite, FailuresRestoreTheFailedCopyAndSpareTheOther)
{
    // Both copies valid at the small size, rewritten for the large one: the
    // backup goes first, the environment only once the backup reads back.
    struct Case {
        const char *what;
        void (*plan)(fakemtd::Device &env, fakemtd::Device &bak);
        const char *echo;
        const char *note;    // the added line on standard error
        bool bBakRewritten;  // else the backup is as before; the environment always is
        FailureOrigin eOrigin;  // the device's errno, or the tool's own finding
        int32_t lErrno;
    };
    const Case cases[] = {
        {"write of the environment fails", [](fakemtd::Device &e, fakemtd::Device &) { e.failWrite = 1; },
         "Failed to wirte bakenv\n", "", true, FailureOrigin::System, EIO},
        {"write of the backup fails", [](fakemtd::Device &, fakemtd::Device &b) { b.failWrite = 1; },
         "Failed to wirte bakenv\n", "", false, FailureOrigin::System, EIO},
        {"erase of the backup fails", [](fakemtd::Device &, fakemtd::Device &b) { b.failErase = 1; },
         "BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x80000), lRet=-1\n", "", false, FailureOrigin::System,
         EIO},
        {"bad block in the environment", [](fakemtd::Device &e, fakemtd::Device &) { e.bad = {kBlock}; },
         "Env Failed to erase flash stFhEraseInfo (0x0, 0x80000), lRet=-1\n", "", true, FailureOrigin::System, EIO},
        {"environment reads back wrong", [](fakemtd::Device &e, fakemtd::Device &) { e.corruptWrite = 1; },
         "", "Env Failed to verify flash\n", true, FailureOrigin::Check, 0},
    };
    for (const Case &c : cases) {
        SetUp();
        StoreCrcAt(env_, ENV_SIZE_SMALL);
        StoreCrcAt(bak_, ENV_SIZE_SMALL);
        Store();
        c.plan(Env(), Bak());
        EXPECT_EQ(Run(ENV_SIZE_LARGE), -1) << c.what;
        ExpectFailure(c.eOrigin, c.lErrno, c.what);
        EXPECT_EQ(out_, c.echo) << c.what;
        EXPECT_EQ(err_, c.note) << c.what;
        if (c.bBakRewritten)
            ExpectRewritten(Bak(), bak_, ENV_SIZE_LARGE);
        else
            ExpectAsBefore(Bak(), bak_);
        ExpectAsBefore(Env(), env_);
    }
}

TEST_F(EnvRewrite, BadBlockStaysAsTheFlashLeftIt)
{
    // The erase stops at the bad second block: the first block is written
    // back, the bad one and those behind it were never touched.
    StoreCrcAt(env_, ENV_SIZE_SMALL);
    StoreCrcAt(bak_, ENV_SIZE_SMALL);
    Store();
    Env().bad = {kBlock};
    EXPECT_NE(Run(ENV_SIZE_LARGE), 0);
    ExpectAsBefore(Env(), env_);
    EXPECT_EQ(Env().erased, (std::vector<uint64_t>{0, 0}));  // the erase, then the write-back
    // With S inside the first block the bad block does not matter.
    SetUp();
    Env().bad = {kBlock};
    EXPECT_EQ(Run(ENV_SIZE_SMALL), 0) << out_;
    ExpectRewritten(Env(), env_, ENV_SIZE_SMALL);
}

TEST_F(EnvRewrite, PartitionsSmallerThanTheSize)
{
    // Valid at the small size, asked for the large one: the erase cannot
    // reach that far and nothing changes.
    env_.resize(ENV_SIZE_SMALL);
    bak_.resize(ENV_SIZE_SMALL);
    StoreCrcAt(env_, ENV_SIZE_SMALL);
    StoreCrcAt(bak_, ENV_SIZE_SMALL);
    Store();
    EXPECT_EQ(Run(ENV_SIZE_LARGE), -1);
    ExpectFailure(FailureOrigin::System, EINVAL);  // the driver refuses a range past the end
    EXPECT_EQ(out_, "BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x80000), lRet=-1\n");
    ExpectAsBefore(Env(), env_);
    ExpectAsBefore(Bak(), bak_);
    // Too small for either size: no copy can be intact.
    env_.resize(0x10000);
    bak_.resize(0x10000);
    StoreCrcAt(env_, 0x10000);
    StoreCrcAt(bak_, 0x10000);
    Store(MTD_TYPE_NOR, 0x10000);
    EXPECT_EQ(Run(ENV_SIZE_SMALL), -1);
    EXPECT_EQ(err_.rfind("Env and BakEnv both fail their checksum", 0), 0u) << err_;
    ExpectAsBefore(Env(), env_);
    ExpectAsBefore(Bak(), bak_);
}

// The rewrite around a boot loader write: before it the installed boot
// loader (here the large size) keeps a valid copy, after it the package's
// boot loader has both; nothing valid at the new size is written again, and a
// failed boot loader write gives the installed one both copies back.
TEST_F(EnvRewrite, PhasesAroundTheBootLoaderWrite)
{
    const ENV_TARGET_S target = {kEnvPath, kBakPath, &fakemtd::kOps};
    auto phase = [&](EnvPhase e, unsigned *puStamped = nullptr) {
        testing::internal::CaptureStdout();
        const UpdateResult stPhase = UPDATE_RewriteEnvPhaseOn(&target, ENV_SIZE_SMALL, e, puStamped);
        out_ = testing::internal::GetCapturedStdout();
        return UPDATE_ResultCode(stPhase);
    };
    auto writes = [&] { return Env().erases + Env().writes + Bak().erases + Bak().writes; };

    unsigned uStamped = 0;
    ASSERT_EQ(phase(EnvPhase::BeforeBootLoader, &uStamped), 0) << out_;
    EXPECT_EQ(uStamped, 2u);
    ExpectAsBefore(Env(), env_);
    ExpectRewritten(Bak(), bak_, ENV_SIZE_SMALL);
    // The packaged tool after its first stage, or a rerun: nothing again.
    int iWrites = writes();
    ASSERT_EQ(phase(EnvPhase::BeforeBootLoader, &uStamped), 0);
    EXPECT_EQ(uStamped, 0u);
    EXPECT_EQ(writes(), iWrites);

    // The boot loader write failed: the backup as the installed one reads it.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(UPDATE_Ok(UPDATE_RevertEnvPhaseOn(&target, ENV_SIZE_SMALL, 2u)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "BakEnv gets its checksum over 0x80000 bytes back\n");
    ExpectAsBefore(Env(), env_);
    ExpectAsBefore(Bak(), bak_);

    // Written and read back: the environment follows, then nothing more.
    ASSERT_EQ(phase(EnvPhase::BeforeBootLoader), 0);
    ASSERT_EQ(phase(EnvPhase::AfterBootLoader), 0) << out_;
    ExpectRewritten(Env(), env_, ENV_SIZE_SMALL);
    ExpectRewritten(Bak(), bak_, ENV_SIZE_SMALL);
    iWrites = writes();
    for (EnvPhase e : {EnvPhase::BeforeBootLoader, EnvPhase::AfterBootLoader}) ASSERT_EQ(phase(e), 0);
    EXPECT_EQ(writes(), iWrites);

    // A broken environment beside a backup the installed boot loader reads:
    // the environment is rebuilt for the new size first, the backup waits.
    SetUp();
    Spoil(env_, Damage::Erased);
    Store();
    ASSERT_EQ(phase(EnvPhase::BeforeBootLoader, &uStamped), 0);
    EXPECT_EQ(uStamped, 0u);  // a rebuilt copy has nothing to give back
    EXPECT_EQ(StoredCrc(Env().data), BitwiseCrc32(bak_, 4, ENV_SIZE_SMALL));
    ExpectAsBefore(Bak(), bak_);
    ASSERT_EQ(phase(EnvPhase::AfterBootLoader), 0);
    ExpectRewritten(Bak(), bak_, ENV_SIZE_SMALL);
}

TEST_F(EnvRewrite, MissingPartition)
{
    pkgtest::ScratchDir dir;
    const std::string missing = dir / "mtd7";
    ENV_TARGET_S target = {kEnvPath, missing.c_str(), &fakemtd::kOps};
    testing::internal::CaptureStdout();
    result_ = UPDATE_UpdateEnvOn(&target, ENV_SIZE_SMALL);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to open " + missing + "\n");
    ExpectFailure(FailureOrigin::System, ENOENT);
    ExpectAsBefore(Env(), env_);
}

TEST(Nvram, DeviceMissing)
{
    NVRAM_VALUE_S v{};
    snprintf(v.szName, sizeof v.szName, "sync_mmap");
    testing::internal::CaptureStdout();
    const UpdateResult stSet = UPDATE_SetNvramOn("/nonexistent/hal_nvram", &v);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(UPDATE_ResultCode(stSet), -1);
    EXPECT_EQ(stSet.eOrigin, FailureOrigin::System);
    EXPECT_EQ(stSet.lDetail, ENOENT);
    EXPECT_EQ(out.rfind("open /nonexistent/hal_nvram failed in SetEnvToFlash at line ", 0), 0u) << out;
}

TEST(Nvram, RequestRefused)
{
    // /dev/null refuses every request: the kernel with ENOTTY, qemu-arm (which
    // runs the ARM build's unit tests) with ENOSYS for a request it does not
    // know. The message carries whichever answer came.
    NVRAM_VALUE_S v{};
    snprintf(v.szName, sizeof v.szName, "sync_mmap");
    snprintf(v.szValue, sizeof v.szValue, "1");
    int fd = open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_NE(ioctl(fd, 0x00040615, &v), 0);
    const int iRefused = errno;
    const std::string why = strerror(iRefused);
    close(fd);
    testing::internal::CaptureStdout();
    const UpdateResult stSet = UPDATE_SetNvramOn("/dev/null", &v);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed to set nvram value(1) of sync_mmap, errno(" + why + ")\n");
    EXPECT_EQ(UPDATE_ResultCode(stSet), -1);
    EXPECT_EQ(stSet.eOrigin, FailureOrigin::System);
    EXPECT_EQ(stSet.lDetail, iRefused);
}

}  // namespace
