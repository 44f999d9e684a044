// Slave board images: which of them a run writes, in which order, with the
// progress between them, and where a failure stops. The applet host
// /tmp/busybox is a stand-in that records its calls (hence the sandbox), and
// so is the read-back after each write; real writes are checked in tests/vrec.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "board.h"
#include "engine/dispatch.h"
#include "engine/run_flash.h"
#include "engine/slave.h"
#include "engine/update_run.h"
#include "flash/board_tables.h"
#include "flash/flash_writer.h"
#include "pkg_test_util.h"
#include "runtime/exec.h"
#include "sandboxed.h"
#include "update_types.h"

namespace {

constexpr const char kCalls[] = "/tmp/slave_calls";
constexpr const char kExitCode[] = "/tmp/slave_rc";

class SandboxedSlave : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        pkgtest::WriteAll("/tmp/busybox", std::string("#!/bin/sh\necho \"$*\" >>") + kCalls +
                                              "\n[ -e " + kExitCode + " ] && exit $(cat " + kExitCode + ")\nexit 0\n");
        chmod("/tmp/busybox", 0755);
        unlink(kCalls);
        unlink(kExitCode);
        ops_ = UPDATE_RunFlashOps();
        ops_.pfnReadBack = RecordReadBack;
        readBacks_.clear();
        // Slots 11, 12, 13 (slave boot loader, kernel, program) with telling offsets.
        for (uint32_t i = 0; i < 14; ++i) entries_[i] = FileStruct{{}, 0x100 + i, 0x1000 * i, 0x10000 * i, 0};
        table_ = FileTable{14, entries_};
    }
    void TearDown() override
    {
        unlink("/tmp/busybox");
    }

    // The device and offset a write is read back from.
    static int RecordReadBack(const FLASH_PLAN_S *p, const MTD_OPS_S &)
    {
        readBacks_ += std::string(p->pszTarget) + "@" + std::to_string(p->ulFlashOffset) + "\n";
        return 0;
    }
    static int32_t WriteRecordingReadBack(const BoardProfile *pstProfile, const FLASH_ROOT_S &stRoot,
                                          const char *pszDevice, const char *pszImage, uint32_t ulFlashType,
                                          uint32_t ulFileOffset, uint32_t ulLength, uint32_t ulFlashOffset)
    {
        return UPDATE_WriteFlashOn(pstProfile, stRoot, pszDevice, pszImage, ulFlashType, ulFileOffset, ulLength,
                                   ulFlashOffset, ops_);
    }
    static constexpr DISPATCH_OPS_S kWriteRecordingReadBack{WriteRecordingReadBack, FUNC_System,
                                                            UPDATE_ReadPlatformFacts, &kMtdKernelOps};
    static std::string readBacks_;
    static FLASH_OPS_S ops_;

    struct Ran {
        int rc;
        std::string calls;
        std::string rate;
        std::string log;
        std::string out;
    };

    Ran Run(int board, uint32_t type)
    {
        BoardProfile *pstBoard = nullptr;
        EXPECT_EQ(UPDATE_SelectBoardId(board, &pstBoard), 0);
        unlink(kCalls);
        UpdateRun run;
        run.pstBoard = pstBoard;
        run.pstDeviceOps = &kWriteRecordingReadBack;
        UPDATE_TASK_S task{};
        task.pstRun = &run;
        task.ulUpdateType = type;
        task.pszBinFile = "/tmp/Program.bin";
        task.pstFileStruct = &table_;
        Ran r;
        pkgtest::ScratchDir dir;
        {
            pkgtest::LogCapture log(dir);
            testing::internal::CaptureStdout();
            r.rc = UPDATE_UpdateSlave(&task);
            r.out = testing::internal::GetCapturedStdout();
            r.log = log.Joined();
        }
        r.calls = pkgtest::ReadAll(kCalls);
        r.rate = pkgtest::ReadAll("/tmp/update_rate.log");
        unlink("/tmp/update_rate.log");
        return r;
    }

    // The NOR write of slot N as the stand-in records it.
    static std::string NorWrite(uint32_t slot)
    {
        return "flashcp -g " + std::to_string(0x1000 * slot) + " -l " + std::to_string(0x100 + slot) + " -o " +
               std::to_string(0x10000 * slot) + " /tmp/Program.bin /dev/mtd0\n";
    }

    FileStruct entries_[14];
    FileTable table_{};
};

TEST_F(SandboxedSlave, WhichImagesARunWrites)
{
    const std::string kernel = NorWrite(12), program = NorWrite(13), uboot = NorWrite(11);
    struct Case {
        uint32_t type;
        std::string calls;
    };
    const Case cases[] = {
        {UPDATE_TYPE_ALL, kernel + program},  // kernel and program bits, not the boot loader
        {UPDATE_TYPE_UIMAGE, kernel},
        {UPDATE_TYPE_SLAVE_KERNEL, kernel},
        {UPDATE_TYPE_SLAVE_PROGRAM, program},
        {UPDATE_TYPE_UBOOT | UPDATE_TYPE_SLAVE_UBOOT, uboot},  // once
        {0x7ff, kernel + program + uboot},
        {UPDATE_TYPE_CONFIG | UPDATE_TYPE_ACTIVEX, ""},
    };
    for (const Case &c : cases) {
        readBacks_.clear();
        Ran r = Run(3, c.type);
        EXPECT_EQ(r.rc, 0) << std::hex << c.type;
        EXPECT_EQ(r.calls, c.calls) << std::hex << c.type;
        // Each image written is read back from the chip where it went.
        std::string wantReadBacks;
        for (uint32_t slot : {12u, 13u, 11u})
            if (c.calls.find(NorWrite(slot)) != std::string::npos)
                wantReadBacks += "/dev/mtd0@" + std::to_string(0x10000 * slot) + "\n";
        EXPECT_EQ(readBacks_, wantReadBacks) << std::hex << c.type;
        EXPECT_EQ(r.rate, "95") << std::hex << c.type;
    }
    Ran r = Run(3, UPDATE_TYPE_UIMAGE);
    EXPECT_NE(r.out.find("update slave uImage......\n"), std::string::npos) << r.out;
    EXPECT_NE(r.log.find("update|read FileName:, FileLength:268, FileOffset: 49152, FlashOffset:786432"),
              std::string::npos)
        << r.log;
}

TEST_F(SandboxedSlave, BoardWithoutSlavePartitionsWritesNothing)
{
    Ran r = Run(8, 0x7ff);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.calls, "");
    EXPECT_EQ(r.rate, "95");
    EXPECT_EQ(r.out, "");
}

TEST_F(SandboxedSlave, FailureStopsTheLaterImages)
{
    // Board 7 is NAND: the stand-in's erase fails with 6, a command's failure.
    pkgtest::WriteAll(kExitCode, "6");
    Ran r = Run(7, 0x7ff);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.calls, "flash_eraseall /dev/mtd10\n");
    EXPECT_NE(r.log.find("update|update slave uImage failed."), std::string::npos) << r.log;
    EXPECT_EQ(r.out.find("update slave uImage failed."), std::string::npos);  // log only
    EXPECT_EQ(r.log.find("slave program"), std::string::npos) << r.log;
    EXPECT_EQ(r.rate, "");  // no progress after a failure
}

std::string SandboxedSlave::readBacks_;
FLASH_OPS_S SandboxedSlave::ops_;

}  // namespace
