// The result summary after a successful run and the flash unlock.
#include <gtest/gtest.h>

#include <string>

#include "board.h"
#include "engine/thread.h"
#include "fake_mtd.h"
#include "flash/board_tables.h"
#include "pkg_test_util.h"
#include "platform.h"
#include "sandboxed.h"
#include "update_types.h"

namespace {

// Selects another board for one test and puts the built-in one back.
class OnBoard {
public:
    // saved_ is initialised before the body runs, so it still holds the old pointer when the
    // selection overwrites the global. A failed selection is reported, but the test goes on.
    explicit OnBoard(int32_t id) : saved_(pstBoardProfile) { EXPECT_EQ(UPDATE_SelectBoardId(id, &pstBoardProfile), 0); }
    ~OnBoard() { pstBoardProfile = saved_; }

private:
    // Only the pointer is put back; changes made to a profile itself would outlive the object.
    BoardProfile *saved_;
};

// The request carries nothing but the type. The board comes from the global pstBoardProfile, so
// callers keep an OnBoard alive around the call.
std::string Summary(uint16_t type)
{
    UpdateRequest req = {};
    req.UpdateType = type;
    testing::internal::CaptureStdout();
    UPDATE_ShowResult(&req);
    return testing::internal::GetCapturedStdout();
}

// The match is on the exact mask and the lowest id wins, so the cases need no board numbers.
// Without a match the test is marked failed and goes on with board 0.
int32_t BoardWithMask(uint32_t mask)
{
    for (int32_t id = 0; id <= 9; ++id) {
        BoardProfile *p = UPDATE_GetBoardProfile(id);
        if (p && p->supportMask == mask) return id;
    }
    ADD_FAILURE() << "no board with supportMask " << mask;
    return 0;
}

int32_t BoardWithFlash(uint32_t flashType)
{
    for (int32_t id = 0; id <= 9; ++id) {
        BoardProfile *p = UPDATE_GetBoardProfile(id);
        if (p && p->flashType == flashType) return id;
    }
    ADD_FAILURE() << "no board with flash type " << flashType;
    return 0;
}

TEST(ResultSummary, ByKind)
{
    // "All" is 0x0a3 cut down to the board's mask: 0x0a3 & 0x1f = 0x003, so 0x003 is already
    // everything on that board. 0x0a7 contains 0x0a3 and still counts as all, while 0x0a2 lacks
    // bit 0x001 and is listed part by part. The rows with bit 0x040 expect no output.
    const struct {
        uint32_t mask;
        uint16_t type;
        const char *expected;
    } cases[] = {
        {0xff, 0x0a3, "update all success!\n"},
        {0xff, 0x0e3, ""},  // a first stage leaves the summary to its second stage
        {0xff, 0x044, ""},
        {0xff, 0x005, "update uImage success!\nupdate uboot success!\n"},
        {0xff, 0x018, "update config success!\nupdate bootlogo success!\n"},
        {0xff, 0x0a7, "update all success!\n"},  // all of the board's share, and more
        {0xff, 0x0a2, "update program success!\nupdate activex success!\nupdate oem success!\n"},
        {0x1f, 0x003, "update all success!\n"},  // the board's share of "all" is 0x003
        {0x7ff, 0x700, "update slave_uboot success!\nupdate slave_kernel success!\nupdate slave_program success!\n"},
        {0x8ff, 0x800, ""},  // tvconfig is not shown
        {0x8ff, 0x801, "update uImage success!\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "mask 0x" << c.mask << " type 0x" << c.type);
        OnBoard board(BoardWithMask(c.mask));
        EXPECT_EQ(Summary(c.type), c.expected);
    }
}

TEST(ResultSummary, FiledUnderUpdateComm)
{
    OnBoard board(BoardWithMask(0xff));
    pkgtest::ScratchDir dir;
    std::string log;
    {
        // The log must be read while the capture is alive, hence the string declared outside this
        // block.
        pkgtest::LogCapture capture(dir);
        Summary(0x0a3);
        Summary(0x005);
        log = capture.Joined();
    }
    EXPECT_EQ(log, "update_comm|update all success!\nupdate_comm|update uImage success!\nupdate_comm|update uboot success!\n");
}

TEST(UnlockFlash, NandBoardDoesNothing)
{
    // Both outcomes of the NOR path print a line, so silence shows that neither was reached.
    OnBoard board(BoardWithFlash(FLASH_TYPE_NAND));
    testing::internal::CaptureStdout();
    UPDATE_UnlockFlash();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The sandbox has no flash: the NOR path ends at the open.
TEST_F(Sandboxed, UnlockFlashNorWithoutDevice)
{
    OnBoard board(BoardWithFlash(FLASH_TYPE_NOR));
    testing::internal::CaptureStdout();
    UPDATE_UnlockFlash();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed to open /dev/mtd0, error No such file or directory!\n");
}

TEST(UnlockFlash, NorChipUnlockedOverItsWholeSize)
{
    OnBoard board(BoardWithFlash(FLASH_TYPE_NOR));
    fakemtd::Flash flash;
    for (int result : {0, -EOPNOTSUPP}) {
        fakemtd::Device &chip = flash.Add(platform::kWholeChip, fakemtd::Nor(0x1000000));
        chip.unlockResult = result;
        testing::internal::CaptureStdout();
        UPDATE_UnlockFlashOn(flash.Ops());
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  result ? "failed to unlock flash, error Operation not supported\n" : "unlock flash success!\n");
        EXPECT_EQ(chip.unlocked, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0x1000000}}));
    }
}

}  // namespace
