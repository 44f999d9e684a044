// The single-image load's choices: the kind a request loads, its remote and
// local paths, the download command, and the refusals that come before
// anything is fetched or stopped. Downloads and writes run in tests/vrec.
#include <gtest/gtest.h>

#include <string>

#include "board.h"
#include "engine/load_image.h"
#include "fetch/fetch.h"
#include "flash/board_tables.h"
#include "pkg_test_util.h"
#include "runtime/exec.h"
#include "runtime/text.h"
#include "update_types.h"

namespace {

TEST(LoadImage, FirstKindInTableOrder)
{
    struct Case {
        uint32_t type;
        const char *remote;  // nullptr: not loadable
    };
    const Case cases[] = {
        {UPDATE_TYPE_PROGRAM | UPDATE_TYPE_UIMAGE, "uImage"},
        {UPDATE_TYPE_UBOOT | UPDATE_TYPE_ACTIVEX, "activex.img"},
        {UPDATE_TYPE_SLAVE_PROGRAM | UPDATE_TYPE_SLAVE_KERNEL, "uImage_slave"},
        {UPDATE_TYPE_SLAVE_UBOOT | UPDATE_TYPE_UBOOT, "u-boot.bin"},
        {UPDATE_TYPE_PROGRAM, "program.img"},
        {UPDATE_TYPE_SLAVE_UBOOT, "u-boot_slave.bin"},
        {UPDATE_TYPE_SLAVE_PROGRAM, "program_slave.img"},
        {UPDATE_TYPE_CONFIG, nullptr},
        {UPDATE_TYPE_TVCONFIG, nullptr},
        {UPDATE_TYPE_CONFIG | UPDATE_TYPE_TVCONFIG | UPDATE_TYPE_OEM | UPDATE_TYPE_BOOTLOGO, nullptr},
    };
    for (const Case &c : cases) {
        const LOAD_KIND_S *kind = UPDATE_SelectLoadKind(c.type);
        if (!c.remote) {
            EXPECT_EQ(kind, nullptr) << std::hex << c.type;
            continue;
        }
        ASSERT_NE(kind, nullptr) << std::hex << c.type;
        EXPECT_STREQ(kind->pszRemoteName, c.remote);
        UpdateRequest req{};
        char remote[LOAD_PATH_LEN], local[LOAD_PATH_LEN];
        ASSERT_TRUE(UPDATE_GetLoadPaths(&req, kind, remote, local));
        EXPECT_EQ(std::string(local), std::string("/tmp/") + c.remote);
    }
}

TEST(LoadImage, RemoteAndLocalPaths)
{
    struct Case {
        uint16_t trans, pathFlag;
        const char *path;
        const char *remote, *local;
    };
    const Case cases[] = {
        {TRANS_TFTP, 1, "images/new", "images/new/uImage", "/tmp/uImage"},
        {TRANS_FTP, 1, "fw", "fw/uImage", "/tmp/uImage"},
        {4, 1, "", "/uImage", "/tmp/uImage"},
        {TRANS_LOCAL, 1, "/mnt/usb", "/mnt/usb/uImage", ""},  // no local file: the write fails
        {TRANS_LOCAL, 0, "/mnt/usb", "uImage", "/tmp/uImage"},
        {TRANS_TFTP, 0, "ignored", "uImage", "/tmp/uImage"},
    };
    const LOAD_KIND_S *kind = UPDATE_SelectLoadKind(UPDATE_TYPE_UIMAGE);
    for (const Case &c : cases) {
        UpdateRequest req{};
        req.TransType = c.trans;
        req.PathFlag = c.pathFlag;
        UPDATE_CopyText(req.Path, c.path);
        char remote[LOAD_PATH_LEN] = "junk", local[LOAD_PATH_LEN] = "junk";
        EXPECT_TRUE(UPDATE_GetLoadPaths(&req, kind, remote, local)) << c.path;
        EXPECT_STREQ(remote, c.remote);
        EXPECT_STREQ(local, c.local);
    }

    // A directory that leaves no room for the name is refused, not cut.
    UpdateRequest req{};
    req.PathFlag = 1;
    std::string dir(LOAD_PATH_LEN - 7, 'd');  // with "/uImage": 512 characters
    UPDATE_CopyText(req.Path, dir);
    char remote[LOAD_PATH_LEN], local[LOAD_PATH_LEN];
    EXPECT_FALSE(UPDATE_GetLoadPaths(&req, kind, remote, local));
    EXPECT_STREQ(remote, "");
    UPDATE_CopyText(req.Path, dir.substr(1));
    EXPECT_TRUE(UPDATE_GetLoadPaths(&req, kind, remote, local));
    EXPECT_EQ(strlen(remote), LOAD_PATH_LEN - 1);
}

TEST(LoadImage, DownloadCommands)
{
    char cmd[LOAD_PATH_LEN];
    ASSERT_EQ(UPDATE_FormatFetchCmd(TRANS_TFTP, "127.0.0.1", "", "", "images/new/program.img", "/tmp/program.img",
                                    false, cmd, sizeof cmd),
              0);
    EXPECT_STREQ(cmd, "mkdir -p /tmp; tftp -g -r 'images/new/program.img' -l /tmp/program.img '127.0.0.1' -b 8192 "
                      "2>>/var/log/update.log");
    // The space in the password shows why the arguments are quoted: unquoted, the shell would
    // split it in two.
    ASSERT_EQ(UPDATE_FormatFetchCmd(TRANS_FTP, "127.0.0.1", "admin", "pa ss", "uImage", "/tmp/uImage", false, cmd,
                                    sizeof cmd),
              0);
    EXPECT_STREQ(cmd, "mkdir -p /tmp; ftpget -u 'admin' -p 'pa ss' '127.0.0.1' /tmp/uImage 'uImage' "
                      "2>>/var/log/update.log");
    // The flag set to true gives the form for display, with the password masked; the command to
    // run needs false.
    ASSERT_EQ(UPDATE_FormatFetchCmd(TRANS_FTP, "127.0.0.1", "admin", "pa ss", "uImage", "/tmp/uImage", true, cmd,
                                    sizeof cmd),
              0);
    EXPECT_EQ(std::string(cmd).find("pa ss"), std::string::npos) << cmd;
    EXPECT_NE(std::string(cmd).find("-p ****"), std::string::npos) << cmd;
    // A local transfer has nothing to download, which 1 tells apart from the 0 of a formatted
    // command.
    EXPECT_EQ(UPDATE_FormatFetchCmd(TRANS_LOCAL, "", "", "", "uImage", "/tmp/uImage", false, cmd, sizeof cmd), 1);
}

TEST(LoadImage, UnloadableKindRefusedBeforeAnything)
{
    BoardProfile *pstBoard = nullptr;
    ASSERT_EQ(UPDATE_SelectBoardId(8, &pstBoard), 0);
    // The config kind, and a slave kind on a board without slave partitions.
    for (uint16_t type : {uint16_t{UPDATE_TYPE_CONFIG}, uint16_t{UPDATE_TYPE_TVCONFIG},
                          uint16_t{UPDATE_TYPE_SLAVE_KERNEL}}) {
        pkgtest::ScratchDir dir;
        UpdateRequest req{};
        req.UpdateType = type;
        req.TransType = TRANS_TFTP;
        UPDATE_CopyText(req.Remote, "127.0.0.1");
        std::string log, out;
        int rc;
        {
            pkgtest::LogCapture capture(dir);
            testing::internal::CaptureStdout();
            rc = UPDATE_ResultCode(UPDATE_LoadImageOn(&req, pstBoard));
            out = testing::internal::GetCapturedStdout();
            log = capture.Joined();
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(log, "update|not support this type, please check you param!\n");
        EXPECT_EQ(out, "not support this type, please check you param!\n");
        EXPECT_EQ(bDaemonsStopped, 0);
    }
}

}  // namespace
