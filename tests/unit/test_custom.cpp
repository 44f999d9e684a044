// Vendor customization: the manufacturing-line keys, the identity carry-over
// from an nvram listing, the archive member check, and (in the sandbox) the
// whole archive applied through stand-ins of loadtools and flash_tool.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "custom/custom.h"
#include "pkg_test_util.h"
#include "sandboxed.h"
#include "zip_test_util.h"

namespace {

using ziptest::Build;
using ziptest::Dir;
using ziptest::File;
using ziptest::Link;

TEST(ManuInfo, LineKeys)
{
    EXPECT_EQ(UPDATE_ManuLineKey("MAC_ADDRESS:00:11\n"), "MAC_ADDRESS");
    EXPECT_EQ(UPDATE_ManuLineKey("::MAC_ADDRESS:x"), "MAC_ADDRESS");
    EXPECT_EQ(UPDATE_ManuLineKey("NO_COLON\n"), "NO_COLON\n");
    EXPECT_EQ(UPDATE_ManuLineKey(":::"), "");
    EXPECT_EQ(UPDATE_ManuLineKey(""), "");

    EXPECT_STREQ(UPDATE_CarriedKey("DEVICE_SERIAL_NUMBER"), "DEVICE_SERIAL_NUMBER");
    EXPECT_STREQ(UPDATE_CarriedKey("MAC_ADDRESS_EXTRA"), "MAC_ADDRESS");
    EXPECT_STREQ(UPDATE_CarriedKey("BOARD_SERIAL_NUMBER"), "BOARD_SERIAL_NUMBER");
    EXPECT_EQ(UPDATE_CarriedKey("MAC_ADDRES"), nullptr);
    EXPECT_EQ(UPDATE_CarriedKey("VENDOR"), nullptr);
}

TEST(ManuInfo, IdentityCarriedOverFromNvram)
{
    pkgtest::ScratchDir dir;
    // The nvram's last line has no newline; a line that only contains a key
    // further on must not be taken for it; regex characters in the listing
    // mean nothing.
    pkgtest::WriteAll(dir / "nvram", "X_MAC_ADDRESS:bad\n"
                                     "DEVICE_SERIAL_NUMBER:DEV-1\n"
                                     "MAC_ADDRESS:02:00:00:00:00:01\n"
                                     "BOARD_SERIAL_NUMBER:BS-9");
    pkgtest::WriteAll(dir / "manu", "VENDOR:acme\n"
                                    "DEVICE_SERIAL_NUMBER:VENDOR-SN\n"
                                    "MAC_ADDRESSES:ff:ff\n"
                                    "BOARD_SERIAL_NUMBER:VB\n"
                                    "TAIL:1\n");
    ASSERT_EQ(UPDATE_AdaptManuInfoWith((dir / "manu").c_str(), (dir / "out").c_str(), (dir / "nvram").c_str()), 0);
    EXPECT_EQ(pkgtest::ReadAll(dir / "out"), "VENDOR:acme\n"
                                             "DEVICE_SERIAL_NUMBER:DEV-1\n"
                                             "MAC_ADDRESS:02:00:00:00:00:01\n"
                                             "BOARD_SERIAL_NUMBER:BS-9\n"
                                             "TAIL:1\n");
    struct stat st {};
    ASSERT_EQ(stat((dir / "out").c_str(), &st), 0);

    // No listing: every vendor line stays.
    ASSERT_EQ(UPDATE_AdaptManuInfoWith((dir / "manu").c_str(), (dir / "out").c_str(), (dir / "none").c_str()), 0);
    EXPECT_EQ(pkgtest::ReadAll(dir / "out"), pkgtest::ReadAll(dir / "manu"));

    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_AdaptManuInfoWith((dir / "missing").c_str(), (dir / "out").c_str(), (dir / "nvram").c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Read MaunInfoFile: " + dir / "missing" + " failed\n");
}

TEST(ManuInfo, FirstNvramLineBeginningWithTheKey)
{
    pkgtest::ScratchDir dir;
    pkgtest::WriteAll(dir / "nvram", "MAC_ADDRESSX:one\nMAC_ADDRESS:two\n");
    pkgtest::WriteAll(dir / "manu", "MAC_ADDRESS:vendor\n");
    ASSERT_EQ(UPDATE_AdaptManuInfoWith((dir / "manu").c_str(), (dir / "out").c_str(), (dir / "nvram").c_str()), 0);
    // A longer nvram key begins with the key too; the listing's order decides.
    EXPECT_EQ(pkgtest::ReadAll(dir / "out"), "MAC_ADDRESSX:one\n");
}

struct ArchiveCase {
    const char *what;
    std::string bytes;
    bool bSound;
};

TEST(CustomArchive, MemberCheck)
{
    const std::string good = Build({Dir("oem/"), File("oem/manuinfo.txt", "A:1\n"), File("README", "x")});
    std::string renamed = Build({File("oem/a", "1")});
    const ArchiveCase cases[] = {
        {"plain oem archive with a member outside oem", good, true},
        {"empty archive", Build({}), true},
        {"absolute name", Build({File("/tmp/busybox", "x")}), false},
        {"parent directory", Build({File("../busybox", "x")}), false},
        {"parent inside oem", Build({File("oem/../../tmp/memupdate", "x")}), false},
        {"backslash parent", Build({File("oem\\..\\busybox", "x")}), false},
        {"backslash absolute", Build({File("\\busybox", "x")}), false},
        {"symbolic link", Build({Dir("oem/"), Link("oem/res.zip", "/tmp/busybox")}), false},
        {"device node", Build({{"oem/dev", "", 020644, 0, ""}}), false},
        {"local header names another member", Build({{"oem/a", "1", 0100644, 0, "busybox"}}), false},
        {"hidden data between members", Build({File("oem/a", "1"), File("oem/b", "2")}, "PK\x03\x04hidden"), false},
        {"member twice", Build({File("oem/a", "1"), File("oem/a", "2")}), false},
        {"member twice, once with //", Build({File("oem/a", "1"), File("oem//a", "2")}), false},
        {"member twice, once with /./", Build({File("oem/a", "1"), File("oem/./a", "2")}), false},
        {"member twice, once with \\", Build({File("oem/a", "1"), File("oem\\a", "2")}), false},
        {"directory twice", Build({Dir("oem/"), Dir("./oem/")}), false},
        {"names that only begin alike", Build({Dir("oem/"), File("oem/a", "1"), File("oem/a.", "2"),
                                               File("oem/.a", "3")}), true},
        {"truncated", good.substr(0, good.size() - 5), false},
        {"not a zip", "just text", false},
        {"empty file", "", false},
        {"end record with trailing garbage", good + "xx", false},
    };
    pkgtest::ScratchDir dir;
    for (const ArchiveCase &c : cases) {
        pkgtest::WriteAll(dir / "a.zip", c.bytes);
        EXPECT_EQ(UPDATE_CheckCustomArchive((dir / "a.zip").c_str()), c.bSound) << c.what;
    }
    EXPECT_FALSE(UPDATE_CheckCustomArchive((dir / "absent.zip").c_str()));
}

TEST(CustomArchive, ArchivesOfARealZipWriter)
{
    // Deflated members, and a streamed archive with data descriptors.
    pkgtest::ScratchDir dir;
    std::string cmd = "cd '" + dir.path() +
                      "' && python3 -c \"import zipfile,sys\n"
                      "z=zipfile.ZipFile('a.zip','w',zipfile.ZIP_DEFLATED)\n"
                      "z.writestr('oem/manuinfo.txt','A:1\\n'*100); z.writestr('oem/res.zip','r'*999); z.close()\n"
                      "s=zipfile.ZipFile(sys.stdout.buffer,'w',zipfile.ZIP_DEFLATED)\n"
                      "s.writestr('oem/cfginfo.txt','C'*500); s.writestr('oem/x','y'); s.close()\" > s.zip";
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_TRUE(UPDATE_CheckCustomArchive((dir / "a.zip").c_str()));
    EXPECT_TRUE(UPDATE_CheckCustomArchive((dir / "s.zip").c_str()));
}

TEST(CustomArchive, RoomTheMembersTakeUnpacked)
{
    // Whole pages per member, by the central directory's sizes.
    pkgtest::ScratchDir dir;
    pkgtest::WriteAll(dir / "a.zip", Build({Dir("oem/"), File("oem/a", std::string(5000, 'a')), File("b", "1")}));
    uint64_t room = 0;
    ASSERT_TRUE(UPDATE_CheckCustomArchive((dir / "a.zip").c_str(), &room));
    EXPECT_EQ(room, 4096u + (8192u + 4096u) + (4096u + 4096u));
}

// --- The whole archive in the sandbox.

constexpr const char kTools[] = "/run/custom-tools";

class SandboxedCustom : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(system("rm -rf /tmp/oem /tmp/bootlogo_non.gz /tmp/res_compress.tar.gz /run/custom-tools && "
                         "mkdir -p /run/custom-tools/got"),
                  0);
        // Each stand-in records its call and keeps a copy of what it got.
        Tool("loadtools", "cp \"$1\" " + std::string(kTools) + "/got/$2");
        Tool("flash_tool", "cp \"$2\" " + std::string(kTools) + "/got/");
        static std::string path = std::string(kTools) + ":" + getenv("PATH");
        setenv("PATH", path.c_str(), 1);
        pkgtest::WriteAll("/tmp/busybox", "ORIGINAL");
    }

    void Tool(const std::string &name, const std::string &body)
    {
        std::string file = std::string(kTools) + "/" + name;
        pkgtest::WriteAll(file, "#!/bin/sh\necho \"" + name + " $*\" >>" + kTools + "/calls\n" + body + "\n");
        chmod(file.c_str(), 0755);
    }

    int Load(const std::string &archive)
    {
        pkgtest::WriteAll("/tmp/custom.zip", archive);
        pkgtest::LogCapture log(dir_);
        int rc = UPDATE_LoadCustom("/tmp/custom.zip");
        log_ = log.Joined();
        return rc;
    }

    std::string Calls() const { return pkgtest::ReadAll(std::string(kTools) + "/calls"); }
    std::string Got(const std::string &name) const { return pkgtest::ReadAll(std::string(kTools) + "/got/" + name); }

    pkgtest::ScratchDir dir_;
    std::string log_;
};

TEST_F(SandboxedCustom, EveryPieceApplied)
{
    std::string res = "resource archive bytes";
    EXPECT_EQ(Load(Build({Dir("oem/"), File("oem/manuinfo.txt", "VENDOR:1\n"), File("oem/cfginfo.txt", "@@\r\n$$\r\n"),
                          File("oem/bootlogo_non.gz", "logo"), File("oem/res.zip", res), File("busybox", "EVIL"),
                          File("memupdate", "EVIL")})),
              0)
        << log_;
    EXPECT_EQ(Calls(), "loadtools /tmp/oem/manuinfoTmp.txt ManuInfo\n"
                       "loadtools /tmp/oem/cfginfo.txt CfgInfo\n"
                       "flash_tool w /tmp/bootlogo_non.gz\n"
                       "flash_tool w /tmp/res_compress.tar.gz\n");
    // Without an nvram listing the vendor's lines stay.
    EXPECT_EQ(Got("ManuInfo"), "VENDOR:1\n");
    EXPECT_EQ(Got("CfgInfo"), "@@\r\n$$\r\n");
    EXPECT_EQ(Got("bootlogo_non.gz"), "logo");
    ASSERT_EQ(system("mkdir -p /run/custom-tools/res && tar xzf /run/custom-tools/got/res_compress.tar.gz -C "
                     "/run/custom-tools/res"),
              0);
    EXPECT_EQ(Got("../res/res.zip"), res);
    // Members outside oem/ are never unpacked.
    EXPECT_EQ(pkgtest::ReadAll("/tmp/busybox"), "ORIGINAL");
    EXPECT_NE(access("/tmp/memupdate", F_OK), 0);
    EXPECT_NE(log_.find("update|unzip -p '/tmp/custom.zip' 'oem/*' </dev/null ."), std::string::npos) << log_;
}

TEST_F(SandboxedCustom, MissingPiecesAreSkipped)
{
    EXPECT_EQ(Load(Build({Dir("oem/"), File("oem/bootlogo_non.gz", "logo")})), 0) << log_;
    EXPECT_EQ(Calls(), "flash_tool w /tmp/bootlogo_non.gz\n");
    EXPECT_NE(log_.find("update|UPDATE_LoadManuInfo file : /tmp/oem/manuinfo.txt."), std::string::npos) << log_;
}

TEST_F(SandboxedCustom, FailedPieceDoesNotStopTheOthers)
{
    Tool("loadtools", "exit 3");
    EXPECT_EQ(Load(Build({Dir("oem/"), File("oem/manuinfo.txt", "A:1\n"), File("oem/cfginfo.txt", "C"),
                          File("oem/res.zip", "r")})),
              0);
    EXPECT_EQ(Calls(), "loadtools /tmp/oem/manuinfoTmp.txt ManuInfo\n"
                       "loadtools /tmp/oem/cfginfo.txt CfgInfo\n"
                       "flash_tool w /tmp/res_compress.tar.gz\n");
    EXPECT_NE(log_.find("update|UPDATE_LoadManuInfo failed.\n"), std::string::npos) << log_;
    EXPECT_NE(log_.find("update|UPDATE_LoadCfgInfo failed.\n"), std::string::npos) << log_;
}

// Standard input that is open but never answers, as a console nobody types
// on; a read from it would hang the test, which the alarm then ends.
class SilentStdin {
public:
    SilentStdin()
    {
        saved_ = dup(0);
        if (pipe(fds_) == 0) dup2(fds_[0], 0);
        alarm(60);
    }
    ~SilentStdin()
    {
        alarm(0);
        dup2(saved_, 0);
        close(saved_);
        close(fds_[0]);
        close(fds_[1]);
    }

private:
    int saved_ = -1;
    int fds_[2] = {-1, -1};
};

TEST_F(SandboxedCustom, UnzipNeverWaitsForAnAnswer)
{
    // A file already where a member goes makes unzip ask whether to replace
    // it; the question meets the end of its input, not the console.
    ASSERT_EQ(system("mkdir -p /tmp/oem && echo OLD:1 > /tmp/oem/manuinfo.txt"), 0);
    SilentStdin stdin;
    EXPECT_NE(Load(Build({Dir("oem/"), File("oem/cfginfo.txt", "C"), File("oem/manuinfo.txt", "A:1\n")})), 0);
    EXPECT_NE(log_.find("unzip -p '/tmp/custom.zip' 'oem/*' </dev/null ."), std::string::npos) << log_;
    EXPECT_NE(log_.find("update|tar file /tmp/custom.zip failed."), std::string::npos) << log_;
    // The file that was there stays; what the failed unpack made goes.
    EXPECT_EQ(pkgtest::ReadAll("/tmp/oem/manuinfo.txt"), "OLD:1\n");
    EXPECT_NE(access("/tmp/oem/cfginfo.txt", F_OK), 0);
}

TEST_F(SandboxedCustom, ArchiveLargerThanTmpAppliesNothing)
{
    // 4 MiB of zeros deflate to a few KiB; the archive lies outside /tmp,
    // which gets a RAM file system of its own of 3 MiB, then of 8 MiB.
    const std::string archive = std::string(kTools) + "/big.zip";
    std::string cmd = "python3 -c \"import zipfile\n"
                      "z=zipfile.ZipFile('" + archive + "','w',zipfile.ZIP_DEFLATED)\n"
                      "z.writestr('oem/manuinfo.txt','A:1\\n'); z.writestr('oem/res.zip',bytes(4<<20)); z.close()\"";
    ASSERT_EQ(system(cmd.c_str()), 0);
    for (const char *size : {"size=3m", "size=8m"}) {
        const bool bFits = strcmp(size, "size=8m") == 0;
        pkgtest::ScratchDir logDir;
        pkgtest::LogCapture log(logDir);
        SilentStdin stdin;
        ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, size), 0) << strerror(errno);
        int rc = UPDATE_LoadCustom(archive.c_str());
        bool bUnpacked = access("/tmp/oem/manuinfo.txt", F_OK) == 0;
        umount2("/tmp", MNT_DETACH);
        EXPECT_EQ(rc == 0, bFits) << size;
        EXPECT_EQ(bUnpacked, bFits) << size;
        EXPECT_EQ(log.Has("update|tar file " + archive + " failed."), !bFits) << size << log.Joined();
        EXPECT_EQ(Calls().find("ManuInfo") != std::string::npos, bFits) << size;
    }
}

// Archives whose members inflate past the sizes their directories declare
// (the room check trusts those): the unpack writes no byte beyond them, fails,
// and removes what it wrote. /tmp is a RAM file system of 8 MiB, the lies
// inflate to 64 MiB.
TEST_F(SandboxedCustom, MembersInflatingPastTheirDeclaredSizesAreCutOffAndRemoved)
{
    // Python's zip writer, then the uncompressed sizes of the chosen members
    // rewritten in their local headers and central directory entries.
    const std::string script = std::string(kTools) + "/lying_zip.py";
    pkgtest::WriteAll(script, R"(import json, struct, sys, zipfile
path, members, lies = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    for name, size in members:
        z.writestr(name, bytes(size))
b = bytearray(open(path, "rb").read())
for sig, size_at, name_len_at, name_at in ((b"PK", 22, 26, 30), (b"PK", 24, 28, 46)):
    i = b.find(sig)
    while i >= 0:
        n = struct.unpack_from("<H", b, i + name_len_at)[0]
        name = bytes(b[i + name_at:i + name_at + n]).decode()
        if name in lies:
            struct.pack_into("<I", b, i + size_at, lies[name])
        i = b.find(sig, i + 4)
open(path, "wb").write(b)
)");
    auto make = [&](const std::string &name, const std::string &members, const std::string &lies) {
        const std::string archive = std::string(kTools) + "/" + name;
        const std::string cmd = "python3 " + script + " " + archive + " '" + members + "' '" + lies + "'";
        EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
        return archive;
    };
    constexpr int kMiB64 = 64 << 20;
    const std::string big = std::to_string(kMiB64);
    struct Case {
        const char *what;
        std::string archive;
    } cases[] = {
        {"one member", make("one.zip", "[[\"oem/manuinfo.txt\", 4], [\"oem/res.zip\", " + big + "]]",
                            "{\"oem/res.zip\": 100}")},
        {"the first of two", make("first.zip", "[[\"oem/res.zip\", " + big + "], [\"oem/cfginfo.txt\", 10]]",
                                  "{\"oem/res.zip\": 100}")},
        {"two that trade sizes", make("trade.zip", "[[\"oem/cfginfo.txt\", 300], [\"oem/res.zip\", 100]]",
                                      "{\"oem/cfginfo.txt\": 100, \"oem/res.zip\": 300}")},
    };
    for (const Case &c : cases) {
        SetUp();
        pkgtest::ScratchDir logDir;
        pkgtest::LogCapture log(logDir);
        SilentStdin stdin;
        ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, "size=8m"), 0) << strerror(errno);
        const int rc = UPDATE_LoadCustom(c.archive.c_str());
        struct statfs st {};
        statfs("/tmp", &st);
        const uint64_t used = static_cast<uint64_t>(st.f_blocks - st.f_bfree) * st.f_bsize;
        const bool bLeft = access("/tmp/oem/res.zip", F_OK) == 0 || access("/tmp/oem/cfginfo.txt", F_OK) == 0 ||
                           access("/tmp/oem/manuinfo.txt", F_OK) == 0;
        umount2("/tmp", MNT_DETACH);
        EXPECT_NE(rc, 0) << c.what;
        EXPECT_TRUE(log.Has("update|tar file " + c.archive + " failed.")) << c.what << log.Joined();
        EXPECT_FALSE(bLeft) << c.what;
        EXPECT_LT(used, 64u * 1024) << c.what;
        EXPECT_EQ(Calls(), "") << c.what;
    }
}

TEST_F(SandboxedCustom, RefusedArchivesApplyNothing)
{
    const std::pair<const char *, std::string> cases[] = {
        {"unzip rejects it", Build({Dir("oem/"), {"oem/manuinfo.txt", "A:1\n", 0100644, 99, ""}})},
        {"absolute member", Build({File("oem/manuinfo.txt", "A:1\n"), File("/tmp/busybox", "EVIL")})},
        {"parent member", Build({File("oem/manuinfo.txt", "A:1\n"), File("oem/../busybox", "EVIL")})},
        {"link member", Build({File("oem/manuinfo.txt", "A:1\n"), Link("oem/cfginfo.txt", "/tmp/busybox")})},
        {"one file under two names", Build({File("oem/manuinfo.txt", "A:1\n"), File("oem/./manuinfo.txt", "B:2\n")})},
    };
    for (const auto &c : cases) {
        SetUp();
        EXPECT_NE(Load(c.second), 0) << c.first;
        EXPECT_NE(log_.find("update|tar file /tmp/custom.zip failed."), std::string::npos) << c.first << log_;
        EXPECT_EQ(log_.find("UPDATE_LoadManuInfo"), std::string::npos) << c.first << log_;
        EXPECT_EQ(Calls(), "") << c.first;
        EXPECT_EQ(pkgtest::ReadAll("/tmp/busybox"), "ORIGINAL") << c.first;
    }
}

}  // namespace
