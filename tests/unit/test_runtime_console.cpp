// The operator's in-place transfer line.
#include <gtest/gtest.h>

#include <string>

#include "runtime/console.h"

namespace {

TEST(TransferLine, BytesTotalShareAndRate)
{
    struct Case {
        int64_t llDone, llTotal;
        double dSeconds;
        const char *pszWant;
    } cases[] = {
        {7340032, 15728640, 3.5, "download: 7340032 of 15728640 bytes (46 %), 2.0 MiB/s"},
        {0, 15728640, 0.0, "download: 0 of 15728640 bytes (0 %), 0.0 MiB/s"},
        // A file that grew past what its head announced shows complete, not over 100.
        {20000, 10000, 1.0, "download: 20000 of 10000 bytes (100 %), 0.0 MiB/s"},
        // No total known yet (HTTP without a length, TFTP before the head is in).
        {1048576, 0, 2.0, "download: 1048576 bytes, 0.5 MiB/s"},
        {1048576, -1, 2.0, "download: 1048576 bytes, 0.5 MiB/s"},
        // Past 4 GiB the figures stay whole.
        {5368709120LL, 10737418240LL, 1024.0, "download: 5368709120 of 10737418240 bytes (50 %), 5.0 MiB/s"},
    };
    for (const Case &c : cases) {
        char szLine[160];
        UPDATE_FormatTransferLine(szLine, sizeof szLine, "download", c.llDone, c.llTotal, c.dSeconds);
        EXPECT_STREQ(szLine, c.pszWant);
    }
}

// Without a terminal on standard output (as under ctest) nothing is drawn and
// no step is labelled: the output and the children's environment stay as
// they were.
TEST(TransferLine, NothingWithoutATerminal)
{
    if (UPDATE_ConsoleIsTerminal()) GTEST_SKIP() << "standard output is a terminal";
    testing::internal::CaptureStdout();
    {
        TransferMeter meter("download");
        meter.Show(10, 100);
        meter.End();
    }
    UPDATE_PlanSteps(3);
    UPDATE_EnterStep("program");
    EXPECT_FALSE(UPDATE_ShowStepProgress("erase", 51));
    UPDATE_AnnounceStepAction("write");
    UPDATE_EndSteps();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(UPDATE_StepLabel(), nullptr);
}

}  // namespace
