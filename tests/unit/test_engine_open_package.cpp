// The package prologue the update thread and the relaunch share: each step
// that fails gives each caller its own text and the step's code, and what
// the prologue hands on (paths, head fields, table, counted CRC).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "package/crc.h"
#include "runtime/fd.h"
#include "runtime/package_copy.h"

#include "app/relocate_update.h"
#include "engine/handover.h"
#include "engine/open_package.h"
#include "engine/thread.h"
#include "flash/board_tables.h"
#include "package/package.h"
#include "pkg_test_util.h"
#include "pkgsign.h"
#include "runtime/exec.h"
#include "runtime/text.h"
#include "runtime/update_status.h"
#include "sandboxed.h"
#include "update_kinds.h"

namespace {

constexpr const char kThreadText[] = "compare version failed.\n";
constexpr const char kRelocateText[] = "Get File failed.\n";
constexpr const char kTableText[] = "update failed! please try again!\n";

class SandboxedOpenPackage : public Sandboxed {
protected:
    // The two callers are entry points without a profile argument: they take
    // the one the board selection set.
    void SetUp() override
    {
        Sandboxed::SetUp();
        saved_ = pstBoardProfile;
        ASSERT_EQ(UPDATE_SelectBoardId(8, &board_), 0);
        pstBoardProfile = board_;
        ASSERT_EQ(system("rm -rf /program/update-keys"), 0);
    }
    void TearDown() override
    {
        pstBoardProfile = saved_;
        ASSERT_EQ(system("rm -rf /program/update-keys"), 0);
    }

    UpdateRequest Request(const std::string &dir) const
    {
        UpdateRequest req{};
        req.TransType = TRANS_LOCAL;
        req.PathFlag = 1;
        req.UpdateType = UPDATE_TYPE_ALL | UPDATE_TYPE_UPDATE;
        UPDATE_CopyText(req.Path, dir);
        return req;
    }

    struct Outcome {
        int code;  // what the caller reported to the watch
        std::string out;
        std::string log;
    };
    // The update thread's body on a copy of the request, as the main flow starts it.
    Outcome Thread(const UpdateRequest &req) const
    {
        UpdateStatus = {};
        auto *pstCopy = static_cast<UpdateRequest *>(calloc(1, sizeof req));
        *pstCopy = req;
        pkgtest::LogCapture log(logDir_);
        testing::internal::CaptureStdout();
        UPDATE_LoadUpdate(pstCopy);
        return {UpdateStatus.ErrCode, testing::internal::GetCapturedStdout(), log.Joined()};
    }
    Outcome Relocate(const UpdateRequest &req) const
    {
        UpdateStatus = {};
        pkgtest::LogCapture log(logDir_);
        testing::internal::CaptureStdout();
        int rc = RelocateUpdate(&req, "", false);
        Outcome o{UpdateStatus.ErrCode, testing::internal::GetCapturedStdout(), log.Joined()};
        EXPECT_EQ(rc, o.code);
        return o;
    }

    pkgtest::ScratchDir dir_;
    pkgtest::ScratchDir logDir_;
    BoardProfile *board_ = nullptr;
    BoardProfile *saved_ = nullptr;
};

bool EndsWith(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(SandboxedOpenPackage, EachFailedStepGivesEachCallerItsTextAndCode)
{
    PkgDescription sound;
    sound.compat = {"VREC-NVR-B8"};
    sound.images = {pkgtest::Image(3, pkgtest::Bytes(1000, 5))};
    PkgDescription noTable = sound;
    noTable.count = 100000;  // more entries than the file holds

    struct Case {
        const char *what;
        OpenStep step;
        std::string dir;
        const PkgDescription *pkg;  // nullptr: no Program.bin
        bool bTrustKey;             // the recorder trusts a key the package is not signed with
        const char *threadText;     // added by the thread, or nullptr
        const char *relocateText;   // added by the relaunch, or nullptr
        int code;                   // 0: the step's own, the same for both
        FailureOrigin origin;       // what the record says the failure came from
    };
    const std::string longDir = dir_ / std::string(505, 'd');
    const Case cases[] = {
        {"path too long", OpenStep::Path, longDir, nullptr, false, nullptr, nullptr, -1, FailureOrigin::Check},
        // The open's errno travels beside the code, not as it (-ENOENT would read as "not newer").
        {"no package", OpenStep::Head, dir_ / "empty", nullptr, false, kThreadText, kRelocateText, -1,
         FailureOrigin::System},
        {"not signed", OpenStep::Signature, dir_ / "unsigned", &sound, true, nullptr, nullptr, -4,
         FailureOrigin::Check},
        {"no table", OpenStep::Table, dir_ / "notable", &noTable, false, kTableText, kTableText, -1,
         FailureOrigin::Check},
    };
    std::string id, err;
    ASSERT_EQ(PKG_KeyGen(dir_ / "vendor", &id, &err), 0) << err;
    for (const Case &c : cases) {
        if (c.pkg) {
            ASSERT_EQ(system(("mkdir -p " + c.dir).c_str()), 0);
            pkgtest::Build(*c.pkg, c.dir + "/Program.bin");
        }
        if (c.bTrustKey) {
            ASSERT_EQ(system("mkdir -p /program/update-keys"), 0);
            pkgtest::WriteAll("/program/update-keys/vendor.pub", pkgtest::ReadAll(dir_ / "vendor.pub"));
        }
        const UpdateRequest req = Request(c.dir);
        testing::internal::CaptureStdout();
        OpenedPackage pkg = OpenPackage(req, *board_);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(pkg.eFailed, c.step) << c.what;
        const int code = c.code;
        EXPECT_EQ(UPDATE_ResultCode(pkg.stResult), code) << c.what;
        EXPECT_EQ(pkg.stResult.eOrigin, c.origin) << c.what;
        if (c.origin == FailureOrigin::System) {
            EXPECT_EQ(pkg.stResult.lDetail, ENOENT) << c.what;
        }

        const Outcome thread = Thread(req);
        const Outcome relocate = Relocate(req);
        EXPECT_EQ(thread.code, code) << c.what;
        EXPECT_EQ(relocate.code, code) << c.what;
        // Both callers log where the failure came from.
        const std::string origin = UPDATE_DescribeResult(pkg.stResult);
        EXPECT_NE(thread.log.find("update|the run failed: " + origin + "\n"), std::string::npos)
            << c.what << thread.log;
        EXPECT_NE(relocate.log.find("update|the relaunch failed: " + origin + "\n"), std::string::npos)
            << c.what << relocate.log;
        if (c.origin == FailureOrigin::System) {
            EXPECT_NE(origin.find("No such file or directory (errno 2; code -1)"), std::string::npos) << origin;
        }
        for (const char *pszText : {kThreadText, kRelocateText, kTableText}) {
            EXPECT_EQ(thread.out.find(pszText) != std::string::npos, c.threadText == pszText)
                << c.what << ": " << pszText << thread.out;
            EXPECT_EQ(relocate.out.find(pszText) != std::string::npos, c.relocateText == pszText)
                << c.what << ": " << pszText << relocate.out;
        }
        // A caller's text closes its output: nothing runs after the step.
        if (c.threadText) {
            EXPECT_TRUE(EndsWith(thread.out, c.threadText)) << c.what << thread.out;
        }
        if (c.relocateText) {
            EXPECT_TRUE(EndsWith(relocate.out, c.relocateText)) << c.what << relocate.out;
        }
        ASSERT_EQ(system("rm -rf /program/update-keys"), 0);
    }
}

TEST_F(SandboxedOpenPackage, HandsOnPathsHeadFieldsTableAndCountedCrc)
{
    PkgDescription desc;
    desc.inner = "INNER-NEW";
    desc.pub = "R1205";
    desc.compat = {"VREC-NVR-B8", "OTHER"};
    desc.images = {pkgtest::Image(3, pkgtest::Bytes(1000, 5)), pkgtest::Image(8, pkgtest::Bytes(300, 6))};
    std::string id, err;
    ASSERT_EQ(PKG_KeyGen(dir_ / "vendor", &id, &err), 0) << err;
    pkgtest::Build(desc, dir_ / "plain.bin");
    ASSERT_EQ(PKG_SignPackage(dir_ / "plain.bin", dir_ / "vendor.key", dir_ / "Program.bin", &id, &err), 0) << err;
    ASSERT_EQ(system("mkdir -p /program/update-keys"), 0);
    pkgtest::WriteAll("/program/update-keys/vendor.pub", pkgtest::ReadAll(dir_ / "vendor.pub"));

    testing::internal::CaptureStdout();
    OpenedPackage pkg = OpenPackage(Request(dir_.path()), *board_);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(pkg.eFailed, OpenStep::None);
    EXPECT_TRUE(UPDATE_Ok(pkg.stResult));
    // Every later step reads the run's copy through its descriptor; messages name the file.
    EXPECT_EQ(std::string(pkg.szLocalPath), pkg.copy.szPath);
    EXPECT_EQ(std::string(pkg.szShown), dir_ / "Program.bin");
    EXPECT_EQ(std::string(pkg.szServerName), dir_ / "Program.bin");
    // The head is left whole for the decision; its fields are split apart.
    EXPECT_EQ(std::string(pkg.szHead).substr(0, 10), "INNER-NEW$");
    EXPECT_STREQ(pkg.stFields.szInner, "INNER-NEW");
    EXPECT_STREQ(pkg.stFields.szPub, "R1205");
    EXPECT_EQ(UPDATE_ParseCrcSum(pkg.stFields.szCrcSum) != 0, true);
    EXPECT_EQ(std::string(pkg.compatList.get()), "VREC-NVR-B8$OTHER");
    ASSERT_TRUE(pkg.table);
    EXPECT_EQ(UPDATE_PackageEntry(pkg, UPDATE_TYPE_UIMAGE)->FileLength, 1000u);
    EXPECT_EQ(UPDATE_PackageEntry(pkg, UPDATE_TYPE_UPDATE)->FileLength, 300u);
    // The signature's read counted the body CRC, which matches the head.
    EXPECT_TRUE(pkg.stBodyCrc.bCounted);
    EXPECT_EQ(UPDATE_CheckCountedCrc(UPDATE_ParseCrcSum(pkg.stFields.szCrcSum), pkg.szLocalPath, pkg.stBodyCrc), 0);
}

// A signed package and a second one of other contents, the key trusted.
class SandboxedPackageCopy : public SandboxedOpenPackage {
protected:
    void SetUp() override
    {
        SandboxedOpenPackage::SetUp();
        std::string id, err;
        ASSERT_EQ(PKG_KeyGen(dir_ / "vendor", &id, &err), 0) << err;
        for (const char *name : {"good", "other"}) {
            PkgDescription desc;
            desc.compat = {"VREC-NVR-B8"};
            desc.images = {pkgtest::Image(3, pkgtest::Bytes(300000, name[0])), pkgtest::Image(8, pkgtest::Bytes(300, 6))};
            ASSERT_EQ(system(("mkdir -p " + dir_ / name).c_str()), 0);
            pkgtest::Build(desc, dir_ / "plain.bin");
            ASSERT_EQ(PKG_SignPackage(dir_ / "plain.bin", dir_ / "vendor.key", dir_ / (std::string(name) + "/Program.bin"), &id, &err),
                      0)
                << err;
        }
        good_ = pkgtest::ReadAll(dir_ / (std::string("good") + "/Program.bin"));
        Trust();
    }
    void Trust() const
    {
        ASSERT_EQ(system("mkdir -p /program/update-keys"), 0);
        pkgtest::WriteAll("/program/update-keys/vendor.pub", pkgtest::ReadAll(dir_ / "vendor.pub"));
    }
    OpenedPackage Open(const std::string &dir) const
    {
        // Standard output and, after it, what the tool adds on standard error.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        OpenedPackage pkg = OpenPackage(Request(dir), *board_);
        out_ = testing::internal::GetCapturedStdout();
        out_ += testing::internal::GetCapturedStderr();
        return pkg;
    }
    // The good package with a kernel byte changed and crcSum made to match:
    // only the signature tells it.
    std::string Tampered() const
    {
        std::string data = good_;
        data[PKG_HEADER_LEN + 1000] ^= 1;
        const uint32_t crc = PKG_CrcTable(reinterpret_cast<const unsigned char *>(data.data()) + PKG_HEADER_LEN,
                                          data.size() - PKG_HEADER_LEN, 0xFFFFFFFFu);
        // The head keeps its 256 bytes whatever the length of the new text.
        const size_t at = data.rfind('$', data.find('\0')) + 1;
        std::string head = data.substr(0, at) + std::to_string(crc);
        head.resize(PKG_VERSION_HEAD_LEN, '\0');
        data.replace(0, PKG_VERSION_HEAD_LEN, head);
        return data;
    }
    std::string good_;
    mutable std::string out_;
};

TEST_F(SandboxedPackageCopy, TheRunReadsOneCopyWhateverTheFileDoesAfterwards)
{
    for (bool bKeys : {true, false}) {
        if (!bKeys) {
            ASSERT_EQ(system("rm -rf /program/update-keys"), 0);
        }
        pkgtest::WriteAll("/tmp/Program.bin", "left by an earlier run");
        pkgtest::WriteAll(dir_ / (std::string("good") + "/Program.bin"), good_);
        OpenedPackage pkg = Open(dir_ / "good");
        ASSERT_EQ(pkg.eFailed, OpenStep::None) << out_;
        // The copy is /tmp/Program.bin, made anew for this run, root's alone.
        struct stat st {};
        ASSERT_EQ(stat("/tmp/Program.bin", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(pkgtest::ReadAll("/tmp/Program.bin"), good_);
        EXPECT_TRUE(UPDATE_PackageCopyUnchanged(pkg.copy));
        // Its CRC was counted while it was made, keys or none.
        EXPECT_TRUE(pkg.stBodyCrc.bCounted);
        EXPECT_EQ(UPDATE_CheckCountedCrc(UPDATE_ParseCrcSum(pkg.stFields.szCrcSum), pkg.szLocalPath, pkg.stBodyCrc), 0);

        // The file rewritten in place, then another renamed over it, and
        // another over /tmp/Program.bin: the run still reads what it checked.
        pkgtest::WriteAll(dir_ / (std::string("good") + "/Program.bin"), Tampered());
        EXPECT_EQ(pkgtest::ReadAll(pkg.szLocalPath), good_) << "rewritten in place";
        pkgtest::WriteAll(dir_ / "swap.bin", pkgtest::ReadAll(dir_ / (std::string("other") + "/Program.bin")));
        ASSERT_EQ(rename((dir_ / "swap.bin").c_str(), (dir_ / (std::string("good") + "/Program.bin")).c_str()), 0);
        EXPECT_EQ(pkgtest::ReadAll(pkg.szLocalPath), good_) << "renamed over";
        pkgtest::WriteAll(dir_ / "swap.bin", Tampered());
        ASSERT_EQ(rename((dir_ / "swap.bin").c_str(), "/tmp/Program.bin"), 0);
        EXPECT_EQ(pkgtest::ReadAll(pkg.szLocalPath), good_) << "renamed over the copy's name";
        // That is seen: the copy is not handed on.
        EXPECT_FALSE(UPDATE_PackageCopyUnchanged(pkg.copy));
        EXPECT_EQ(UPDATE_HandOverText(pkg), "");
    }
}

TEST_F(SandboxedPackageCopy, SecondStageTakesTheCheckOnlyForTheCopyThatWasChecked)
{
    const struct {
        const char *what;
        int word;            // 0: none (started by hand), 1: the first stage's, 2: another package's prehash, 3: garbage
        const char *change;  // done to /tmp/Program.bin after the first stage's check
        bool bHandedOver;
        OpenStep failed;
    } cases[] = {
        {"the checked copy with its word", 1, nullptr, true, OpenStep::None},
        {"the checked copy, started by hand", 0, nullptr, false, OpenStep::None},
        {"the copy rewritten after the check, with the word", 1, "rewrite", false, OpenStep::Signature},
        {"the copy rewritten after the check, started by hand", 0, "rewrite", false, OpenStep::Signature},
        {"a copy others may write, with the word", 1, "chmod", false, OpenStep::None},
        {"the checked copy with the prehash of another package", 2, nullptr, true, OpenStep::Signature},
        {"a word that cannot be read", 3, nullptr, false, OpenStep::None},
    };
    for (const auto &c : cases) {
        OpenedPackage other = Open(dir_ / "other");
        ASSERT_EQ(other.eFailed, OpenStep::None) << out_;
        const std::string otherWord = UPDATE_HandOverText(other);
        OpenedPackage first = Open(dir_ / "good");
        ASSERT_EQ(first.eFailed, OpenStep::None) << out_;
        ASSERT_TRUE(first.bSignVerified);
        const std::string word = UPDATE_HandOverText(first);
        ASSERT_FALSE(word.empty());
        std::string text;
        if (c.word == 1) text = word;
        if (c.word == 2) text = word.substr(0, word.rfind(' ')) + otherWord.substr(otherWord.rfind(' '));
        if (c.word == 3) text = "1 2 3";
        if (c.change && std::string(c.change) == "rewrite") {
            usleep(20000);  // a later tick of the file times
            const std::string bad = Tampered();
            UniqueFd fd(open("/tmp/Program.bin", O_WRONLY | O_CLOEXEC));
            ASSERT_EQ(pwrite(fd.get(), bad.data(), bad.size(), 0), static_cast<ssize_t>(bad.size()));
        }
        if (c.change && std::string(c.change) == "chmod") {
            ASSERT_EQ(chmod("/tmp/Program.bin", 0666), 0);
        }
        if (c.word)
            setenv(HANDOVER_VARIABLE, text.c_str(), 1);
        else
            unsetenv(HANDOVER_VARIABLE);
        OpenedPackage second = Open("/tmp");
        EXPECT_EQ(second.eFailed, c.failed) << c.what << out_;
        EXPECT_EQ(second.bHandedOver, c.bHandedOver) << c.what;
        // Whatever it was, no command the second stage starts sees the word.
        EXPECT_EQ(getenv(HANDOVER_VARIABLE), nullptr) << c.what;
        if (c.failed == OpenStep::Signature) {
            EXPECT_NE(out_.find("package signature check failed: signature does not match the contents"),
                      std::string::npos)
                << c.what << out_;
        }
        // A copy the run may take is read as it is, not copied once more.
        if (!c.change && c.failed == OpenStep::None) {
            struct stat a {}, b {};
            ASSERT_EQ(fstat(first.copy.fd.get(), &a), 0);
            ASSERT_EQ(fstat(second.copy.fd.get(), &b), 0);
            EXPECT_EQ(a.st_ino, b.st_ino) << c.what;
        }
    }
}

}  // namespace
