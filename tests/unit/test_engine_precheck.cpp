// Which entries a request has checked against the package file before
// anything is touched: the images its runs write, the packaged tool when a
// first stage may run it, the customization archive when a run applies it.
#include <gtest/gtest.h>

#include <string>

#include "board.h"
#include "engine/dispatch.h"
#include "flash/board_tables.h"
#include "package/package.h"
#include "pkg_test_util.h"
#include "update_kinds.h"

namespace {

class RequestTable : public testing::Test {
protected:

    // A package whose entries are all sound but the one at badSlot, which
    // points over the head; the result of checking a request against it.
    int Check(int board, uint32_t request, int32_t badSlot)
    {
        BoardProfile *pstBoard = nullptr;
        EXPECT_EQ(UPDATE_SelectBoardId(board, &pstBoard), 0);
        PkgDescription pkg;
        pkg.inner = "I";
        pkg.pub = "R1205";
        pkg.compat = {"board-x"};
        for (int32_t slot = 0; slot < 15; ++slot)
            if (slot != badSlot) pkg.images.push_back(pkgtest::Image(slot, pkgtest::Bytes(100, slot)));
        pkg.rawEntries = {{static_cast<uint32_t>(badSlot), 100, 0, 0, "bad"}};
        pkg.slots = 15;
        pkgtest::ScratchDir dir;
        const std::string path = dir / "Program.bin";
        pkgtest::Build(pkg, path);
        FileTablePtr table(UPDATE_GetFileStruct(path.c_str()));
        EXPECT_TRUE(table);
        pkgtest::LogCapture log(dir);
        testing::internal::CaptureStdout();
        int rc = UPDATE_ResultCode(UPDATE_CheckRequestTable(pstBoard, request, table.get(), path.c_str()));
        testing::internal::GetCapturedStdout();
        return rc;
    }
};

TEST_F(RequestTable, ChecksWhatTheRunsRead)
{
    struct Case {
        const char *what;
        int board;
        uint32_t request;
        int32_t badSlot;
        int rc;
    } cases[] = {
        {"all: the kernel", 8, UPDATE_TYPE_ALL | UPDATE_TYPE_UPDATE, 3, -4},
        {"all: the web image", 8, UPDATE_TYPE_ALL | UPDATE_TYPE_UPDATE, 5, -4},
        {"first stage: the packaged tool", 8, UPDATE_TYPE_UIMAGE | UPDATE_TYPE_UPDATE, 8, -4},
        {"second stage: no tool is run", 8, UPDATE_TYPE_UIMAGE, 8, 0},
        {"kernel run: the customization archive", 8, UPDATE_TYPE_UIMAGE, 10, -4},
        {"boot loader run: no customization", 8, UPDATE_TYPE_UBOOT, 10, 0},
        {"kernel run: not the boot loader", 8, UPDATE_TYPE_UIMAGE, 0, 0},
        {"config is only erased", 8, UPDATE_TYPE_CONFIG, 2, 0},
        {"board 3 kernel run: its slave kernel", 3, UPDATE_TYPE_UIMAGE, 12, -4},
        {"board 3 kernel run: not the slave program", 3, UPDATE_TYPE_UIMAGE, 13, 0},
        {"board 8 has no slave kernel", 8, UPDATE_TYPE_UIMAGE, 12, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(Check(c.board, c.request, c.badSlot), c.rc) << c.what;
}

}  // namespace
