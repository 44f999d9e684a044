// UpdateStatus: a stored failure survives later progress reports.
#include <gtest/gtest.h>

#include <thread>

#include "runtime/update_status.h"

namespace {

class UpdateStatusTest : public testing::Test {
protected:
    void SetUp() override { UpdateStatus = {0, 0, 0}; }
};

TEST_F(UpdateStatusTest, ErrorCodeAloneIsStoredAndKept)
{
    UPDATE_SetStatus(0, 50, 0);
    UPDATE_SetStatus(-3, 70, 1);  // only the code lands
    UPDATE_STATUS_S s = UPDATE_GetStatus();
    EXPECT_EQ(s.ErrCode, -3);
    EXPECT_EQ(s.Rate, 50);
    EXPECT_EQ(s.Done, 0);

    UPDATE_SetStatus(0, 70, 0);  // progress after a failure: the code stays
    s = UPDATE_GetStatus();
    EXPECT_EQ(s.ErrCode, -3);
    EXPECT_EQ(s.Rate, 70);

    UPDATE_SetStatus(-4, 0, 0);  // a later failure overwrites
    EXPECT_EQ(UPDATE_GetStatus().ErrCode, -4);
}

TEST_F(UpdateStatusTest, CheckOnlyDoneIsStoredWithRate)
{
    UPDATE_SetStatus(0, 0, 1);
    UPDATE_STATUS_S s = UPDATE_GetStatus();
    EXPECT_EQ(s.ErrCode, 0);
    EXPECT_EQ(s.Done, 1);
}

TEST_F(UpdateStatusTest, ReaderSeesWholeRecordsWhileWriterRuns)
{
    ASSERT_EQ(UPDATE_InitMutex(), 0);
    // The writer keeps Rate == Done * 1000 + small; a torn read would break it.
    std::thread writer([] {
        for (int i = 1; i <= 20000; ++i) UPDATE_SetStatus(0, (i % 2) * 1000 + i % 7, i % 2);
    });
    for (int i = 0; i < 20000; ++i) {
        UPDATE_STATUS_S s = UPDATE_GetStatus();
        ASSERT_EQ(s.Rate / 1000, s.Done);
    }
    writer.join();
}

}  // namespace
