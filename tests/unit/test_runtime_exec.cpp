// The shell runner, the direct runner and their limits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "runtime/exec.h"
#include "runtime/shell.h"

namespace {

std::string Captured(int (*fn)(const std::vector<std::string> &), const std::vector<std::string> &words, int *ret)
{
    testing::internal::CaptureStdout();
    *ret = fn(words);
    return testing::internal::GetCapturedStdout();
}

int ExecWords(const std::vector<std::string> &words)
{
    std::vector<const char *> v;
    for (const std::string &w : words) v.push_back(w.c_str());
    return FUNC_ExecCmd(v.data(), static_cast<int>(v.size()));
}

TEST(FuncSystem, MapsExitStatusAndSignals)
{
    EXPECT_EQ(FUNC_System("true"), 0);
    EXPECT_EQ(FUNC_System("exit 3"), 3);
    EXPECT_EQ(FUNC_System("exit 255"), 255);
    EXPECT_EQ(FUNC_System("kill -9 $$"), -1);
}

TEST(FuncExecCmd, ExitCodesAndSignals)
{
    int ret = 0;
    EXPECT_EQ(Captured(ExecWords, {"/bin/sh", "-c", "exit 3"}, &ret), "");
    EXPECT_EQ(ret, 3);
    std::string out = Captured(ExecWords, {"/bin/sh", "-c", "kill -9 $$"}, &ret);
    EXPECT_EQ(ret, -1);
    EXPECT_NE(out.find("killed by signal 9"), std::string::npos) << out;
    out = Captured(ExecWords, {"/nonexistent/program"}, &ret);
    EXPECT_EQ(ret, 1);
    EXPECT_EQ(out, "Failed to exe cmd No such file or directory\n");
}

TEST(FuncExecCmd, StopAndContinueAreReportedThenWaitedFor)
{
    int ret = 0;
    std::string out =
        Captured(ExecWords, {"/bin/sh", "-c", "(sleep 0.2; kill -CONT $$) & kill -STOP $$; sleep 0.3; exit 4"}, &ret);
    EXPECT_EQ(ret, 4);
    EXPECT_NE(out.find("stopped by signal 19"), std::string::npos) << out;
    EXPECT_NE(out.find("continued by signal"), std::string::npos) << out;
}

TEST(FuncExecCmd, WordLimits)
{
    int ret = 0;
    // 511 characters joined is accepted, 512 rejected.
    std::string a(63, 'a');
    std::vector<std::string> words = {"/bin/true"};
    size_t len = words[0].size();
    while (len + 1 + 63 <= 511) {
        words.push_back(a);
        len += 64;
    }
    words.push_back(std::string(511 - len - 1, 'b'));
    ASSERT_EQ(len + 1 + words.back().size(), 511u);
    EXPECT_EQ(Captured(ExecWords, words, &ret), "");
    EXPECT_EQ(ret, 0);
    words.back() += "b";
    EXPECT_EQ(Captured(ExecWords, words, &ret), "Invalid argument: cmd len 512\n");
    EXPECT_EQ(ret, -1);

    std::vector<std::string> thirty(30, "x");
    thirty[0] = "/bin/true";
    EXPECT_EQ(Captured(ExecWords, thirty, &ret), "");
    EXPECT_EQ(ret, 0);
    thirty.push_back("x");
    EXPECT_EQ(Captured(ExecWords, thirty, &ret), "Invalid argument: arg num 30 arg len 1\n");
    EXPECT_EQ(ret, -1);

    EXPECT_EQ(Captured(ExecWords, {"/bin/true", "y", std::string(64, 'z')}, &ret),
              "Invalid argument: arg num 2 arg len 64\n");
    EXPECT_EQ(ret, -1);
}

TEST(FuncExecCmd, BlankInAPathStaysOneArgument)
{
    char dir[] = "/tmp/update-exec-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string target = std::string(dir) + "/a b";
    EXPECT_EQ(FUNC_ExecCmd({"/usr/bin/touch", target.c_str()}), 0);
    EXPECT_EQ(access(target.c_str(), F_OK), 0);
    unlink(target.c_str());
    rmdir(dir);
}

TEST(ShellWord, HostileValuesStayOneWord)
{
    const char *values[] = {
        "plain", "", "it's", "a b", "x;touch /tmp/update-pwned", "$(touch /tmp/update-pwned)", "`id`",
        "a\nb", "'\"'", "\\", "--", "*", "${HOME}",
    };
    const std::string file = "/tmp/update-shellword-probe";
    for (const char *v : values) {
        std::string run = "printf '%s|' " + UPDATE_ShellWord(v) + " > " + file;
        ASSERT_EQ(FUNC_System(run.c_str()), 0) << v;
        char got[256];
        FILE *f = fopen(file.c_str(), "r");
        ASSERT_NE(f, nullptr);
        size_t n = fread(got, 1, sizeof got, f);
        fclose(f);
        EXPECT_EQ(std::string(got, n), std::string(v) + "|") << v;
    }
    unlink(file.c_str());
    EXPECT_NE(access("/tmp/update-pwned", F_OK), 0);
}

TEST(FormatCmd, RefusesToCut)
{
    char buf[8];
    EXPECT_EQ(UPDATE_FormatCmd(buf, sizeof buf, "%s", "1234567"), 7);
    EXPECT_STREQ(buf, "1234567");
    EXPECT_EQ(UPDATE_FormatCmd(buf, sizeof buf, "%s", "12345678"), -1);
    EXPECT_STREQ(buf, "");
}

TEST(ReadCmdLine, FirstLineBounded)
{
    char buf[6];
    EXPECT_EQ(UPDATE_ReadCmdLine("printf 'abcdefgh\\nxyz\\n'", buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(UPDATE_ReadCmdLine("true", buf, sizeof buf), 0);
}

}  // namespace
