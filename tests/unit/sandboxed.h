// Tests that write the recorder's fixed paths (/program, /.version, /tmp, ...)
// are named Sandboxed* and run only inside the device sandbox.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

class Sandboxed : public testing::Test {
protected:
    void SetUp() override
    {
        if (access("/run/sandbox", F_OK) != 0) GTEST_FAIL() << "run this test inside tests/sandbox/run";
    }
};
