// Where the package lies: its name on the server and its local path.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/relaunch.h"

namespace {

// Passes a transfer type, path flag and directory to UPDATE_GetPackagePath and checks the two
// texts it fills in. Get builds a fresh request for each call and returns both texts as strings,
// so the tests compare plain values. One test walks a table of type and flag pairs, the other the
// length limit.
struct Paths {
    std::string server, local;
};

Paths Get(unsigned trans, unsigned pathFlag, const std::string &path, int *pRet = nullptr)
{
    UpdateRequest req {};
    req.TransType = static_cast<uint16_t>(trans);
    req.PathFlag = static_cast<uint16_t>(pathFlag);
    // The request is zeroed first, so copying at most sizeof - 1 bytes leaves a NUL at the end
    // even if the path fills the field.
    strncpy(req.Path, path.c_str(), sizeof req.Path - 1);
    // Starting from "junk" shows an output that was never written: a refusal has to leave both
    // texts empty, not merely untouched.
    char server[UPDATE_TEXT_LEN] = "junk";
    char local[UPDATE_TEXT_LEN] = "junk";
    int ret = UPDATE_GetPackagePath(&req, server, local);
    if (pRet) *pRet = ret;
    return {server, local};
}

TEST(PackagePath, ByTransferAndPathFlag)
{
    struct Case {
        unsigned trans, pathFlag;
        const char *server, *local;
    } cases[] = {
        {0, 1, "fw/v2/Program.bin", "/tmp/Program.bin"},
        {1, 1, "fw/v2/Program.bin", "/tmp/Program.bin"},
        {4, 1, "fw/v2/Program.bin", "/tmp/Program.bin"},
        {3, 1, "fw/v2/Program.bin", "fw/v2/Program.bin"},  // used where it lies
        {2, 1, "fw/v2/Program.bin", "fw/v2/Program.bin"},
        {5, 1, "fw/v2/Program.bin", "fw/v2/Program.bin"},
        {5, 0, "/tmp/Program.bin", "/tmp/Program.bin"},
        {0, 0, "Program.bin", "/tmp/Program.bin"},
        {1, 0, "Program.bin", "/tmp/Program.bin"},
        {3, 0, "Program.bin", "/tmp/Program.bin"},
    };
    for (const Case &c : cases) {
        Paths p = Get(c.trans, c.pathFlag, "fw/v2");
        EXPECT_EQ(p.server, c.server) << c.trans << "/" << c.pathFlag;
        EXPECT_EQ(p.local, c.local) << c.trans << "/" << c.pathFlag;
    }
}

// A cut path would name another file: the joined path fits whole (499
// characters of directory and "/Program.bin" make 511) or is refused.
TEST(PackagePath, JoinedTextFitsWholeOrIsRefused)
{
    for (unsigned trans : {0u, 3u}) {
        int ret = 1;
        Paths p = Get(trans, 1, std::string(499, 'd'), &ret);
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(p.server, std::string(499, 'd') + "/Program.bin");

        testing::internal::CaptureStderr();
        p = Get(trans, 1, std::string(500, 'd'), &ret);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "package path too long: 512 characters, at most 511\n");
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(p.server, "");
        EXPECT_EQ(p.local, "");
    }
}

}  // namespace
