// The package prologue the update thread and the relaunch share: each step
// that fails gives each caller its own text and the step's code, and what
// the prologue hands on (paths, head fields, table, counted CRC).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/relocate_update.h"
#include "engine/open_package.h"
#include "engine/thread.h"
#include "flash/board_tables.h"
#include "package/package.h"
#include "pkg_test_util.h"
#include "pkgsign.h"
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
    };
    // The update thread's body on a copy of the request, as the main flow starts it.
    static Outcome Thread(const UpdateRequest &req)
    {
        UpdateStatus = {};
        auto *pstCopy = static_cast<UpdateRequest *>(calloc(1, sizeof req));
        *pstCopy = req;
        testing::internal::CaptureStdout();
        UPDATE_LoadUpdate(pstCopy);
        return {UpdateStatus.ErrCode, testing::internal::GetCapturedStdout()};
    }
    static Outcome Relocate(const UpdateRequest &req)
    {
        UpdateStatus = {};
        testing::internal::CaptureStdout();
        int rc = RelocateUpdate(&req, "", false);
        Outcome o{UpdateStatus.ErrCode, testing::internal::GetCapturedStdout()};
        EXPECT_EQ(rc, o.code);
        return o;
    }

    pkgtest::ScratchDir dir_;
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
    };
    const std::string longDir = dir_ / std::string(505, 'd');
    const Case cases[] = {
        {"path too long", OpenStep::Path, longDir, nullptr, false, nullptr, nullptr, -1},
        {"no package", OpenStep::Head, dir_ / "empty", nullptr, false, kThreadText, kRelocateText, 0},
        {"not signed", OpenStep::Signature, dir_ / "unsigned", &sound, true, nullptr, nullptr, -4},
        {"no table", OpenStep::Table, dir_ / "notable", &noTable, false, kTableText, kTableText, -1},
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
        const int code = c.code != 0 ? c.code : pkg.iResult;
        EXPECT_NE(code, 0) << c.what;
        EXPECT_EQ(pkg.iResult, code) << c.what;

        const Outcome thread = Thread(req);
        const Outcome relocate = Relocate(req);
        EXPECT_EQ(thread.code, code) << c.what;
        EXPECT_EQ(relocate.code, code) << c.what;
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
    EXPECT_EQ(pkg.iResult, 0);
    EXPECT_EQ(std::string(pkg.szLocalPath), dir_ / "Program.bin");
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

}  // namespace
