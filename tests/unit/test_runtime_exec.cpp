// The shell runner, the direct runner and their limits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "pkg_test_util.h"
#include "runtime/exec.h"
#include "runtime/shell.h"

namespace {

// Runs commands through FUNC_System and FUNC_ExecCmd and checks their results, output and limits,
// together with the helpers that split, quote, format and read command lines. Captured and
// ExecWords adapt a list of words to FUNC_ExecCmd and collect what it prints. FUNC_System is given
// whole command lines, and its results have to match the shell's whether or not a shell is
// involved. Several tests work on real files, which they quote with UPDATE_ShellWord and remove at
// the end.
std::string Captured(int (*fn)(const std::vector<std::string> &), const std::vector<std::string> &words, int *ret)
{
    testing::internal::CaptureStdout();
    *ret = fn(words);
    return testing::internal::GetCapturedStdout();
}

int ExecWords(const std::vector<std::string> &words)
{
    std::vector<const char *> v;
    // The pointers refer to the strings in words, which outlive the call. The count is passed
    // along, so no null pointer ends the list.
    for (const std::string &w : words) v.push_back(w.c_str());
    return FUNC_ExecCmd(v.data(), static_cast<int>(v.size()));
}

// An exit status of 255 and a death by signal must stay distinct: the first gives 255, the second
// -1.
TEST(FuncSystem, MapsExitStatusAndSignals)
{
    EXPECT_EQ(FUNC_System("true"), 0);
    EXPECT_EQ(FUNC_System("exit 3"), 3);
    EXPECT_EQ(FUNC_System("exit 255"), 255);
    EXPECT_EQ(FUNC_System("kill -9 $$"), -1);
}

// Plain commands start their program without the shell; the results must be
// the ones the shell would give.
TEST(FuncSystem, PlainCommandsKeepTheShellsResults)
{
    EXPECT_EQ(FUNC_System("sh -c 'exit 7'"), 7);
    EXPECT_EQ(FUNC_System("sh -c 'kill -9 $$'"), -1);
    // 2 is the code GNU ls itself gives for a missing operand; 127 and 126 below are the shell's
    // codes for a program not found and one that cannot be executed.
    EXPECT_EQ(FUNC_System("ls /nonexistent-update-dir"), 2);
    EXPECT_EQ(FUNC_System("no-such-update-program-x"), 127);
    EXPECT_EQ(FUNC_System("/nonexistent/program"), 127);
    EXPECT_EQ(FUNC_System("/etc/passwd"), 126);  // not executable

    std::string dir = testing::TempDir() + "plain-cmd";
    ASSERT_EQ(FUNC_System(("mkdir -p " + UPDATE_ShellWord(dir)).c_str()), 0);
    // A blank and an apostrophe in the name, so the path arrives whole only if the quoting holds.
    std::string file = dir + "/it's here";
    ASSERT_EQ(FUNC_System(("touch " + UPDATE_ShellWord(file)).c_str()), 0);
    EXPECT_EQ(access(file.c_str(), F_OK), 0);
    EXPECT_EQ(FUNC_System(("rm -rf " + UPDATE_ShellWord(dir)).c_str()), 0);
    EXPECT_NE(access(dir.c_str(), F_OK), 0);
}

// Gives an empty string for a file that cannot be opened as well as for an empty one.
std::string FileText(const std::string &path)
{
    std::string text;
    if (FILE *f = fopen(path.c_str(), "re")) {
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        fclose(f);
    }
    return text;
}

// One program whose output goes to one file: run directly, the file created
// or emptied first as the shell does it; anything else still goes through
// the shell, with its results.
TEST(FuncSystem, OutputIntoOneFileAsTheShellDoesIt)
{
    const std::string dir = testing::TempDir() + "redirect-cmd";
    ASSERT_EQ(FUNC_System(("mkdir -p " + UPDATE_ShellWord(dir)).c_str()), 0);
    const std::string out = dir + "/it's out", in = dir + "/in";
    ASSERT_EQ(FUNC_System(("printf 'one two\n' > " + UPDATE_ShellWord(in)).c_str()), 0);
    EXPECT_EQ(FileText(in), "one two\n");
    ASSERT_EQ(FUNC_System(("printf 'longer text' > " + UPDATE_ShellWord(out)).c_str()), 0);
    EXPECT_EQ(FUNC_System(("cat " + UPDATE_ShellWord(in) + " > " + UPDATE_ShellWord(out)).c_str()), 0);
    // The new text has 8 characters and the old one 11, so writing without emptying the file would
    // leave "ext" at the end.
    EXPECT_EQ(FileText(out), "one two\n");  // emptied, not overwritten in place
    EXPECT_EQ(FUNC_System(("ls /nonexistent-update-dir > " + UPDATE_ShellWord(out)).c_str()), 2);
    // The file is emptied even though the program fails, as the redirection takes effect before
    // the program starts.
    EXPECT_EQ(FileText(out), "");
    EXPECT_NE(FUNC_System(("true > " + UPDATE_ShellWord(dir + "/no/such/dir")).c_str()), 0);
    EXPECT_EQ(FUNC_System(("no-such-update-program-x > " + UPDATE_ShellWord(out)).c_str()), 127);
    // Appends to a file that has been empty since the failed ls above; the final "one two" depends
    // on that. No blank stands around the sign here, which must work too.
    EXPECT_EQ(FUNC_System(("printf one>>" + UPDATE_ShellWord(out)).c_str()), 0);
    EXPECT_EQ(FUNC_System(("printf ' two' >> " + UPDATE_ShellWord(out)).c_str()), 0);
    EXPECT_EQ(FileText(out), "one two");
    // Another descriptor, or two words after the sign, are the shell's.
    EXPECT_EQ(FUNC_System(("ls /nonexistent-update-dir 2>" + UPDATE_ShellWord(out)).c_str()), 2);
    EXPECT_NE(FileText(out).find("nonexistent-update-dir"), std::string::npos);
    // The shell takes just the word after the sign as the file and hands y to printf, which
    // repeats its format for it: x and y give "xy".
    EXPECT_EQ(FUNC_System(("printf %s x > " + UPDATE_ShellWord(out) + " y").c_str()), 0);
    EXPECT_EQ(FileText(out), "xy");
    EXPECT_EQ(FUNC_System(("rm -rf " + UPDATE_ShellWord(dir)).c_str()), 0);
}

// A command is plain when splitting it at blanks and removing single quotes gives what the shell
// would run. Shell builtins such as cd and exit are refused even when quoted, and so is a leading
// assignment, while if=/dev/zero is fine as an argument. Refusing costs nothing but a shell, so
// doubtful text like a#b is refused as well.
TEST(SplitPlainCommand, OnlyWhatTheShellTakesLiterally)
{
    struct Case {
        const char *cmd;
        bool plain;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"killall -9 jffs2_gcd_mtd0", true, {"killall", "-9", "jffs2_gcd_mtd0"}},
        {"  rm  -rf\t/tmp/a /tmp/b ", true, {"rm", "-rf", "/tmp/a", "/tmp/b"}},
        {"cp -f '/a b/x' '/tmp/y'z", true, {"cp", "-f", "/a b/x", "/tmp/yz"}},
        {"cat ''", true, {"cat", ""}},
        {"dd if=/dev/zero bs=1", true, {"dd", "if=/dev/zero", "bs=1"}},
        {"A=1 env", false, {}},
        {"echo hi", false, {}},
        {"'exit' 3", false, {}},
        {"cd /tmp", false, {}},
        {". /etc/profile", false, {}},
        {"pidof 'update' > /tmp/psResult", false, {}},
        {"mkdir -p /tmp; tftp", false, {}},
        {"a && b", false, {}},
        {"a | b", false, {}},
        {"ls *", false, {}},
        {"ls ~", false, {}},
        {"echo $HOME", false, {}},
        {"rm `x`", false, {}},
        {"rm \"x\"", false, {}},
        {"rm 'it'\\''s'", false, {}},
        {"rm 'open", false, {}},
        {"rm a#b", false, {}},
        {"rm a\nb", false, {}},
        {"", false, {}},
        {"   ", false, {}},
        {"'' x", false, {}},
        {"'a b' x", false, {}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> words;
        EXPECT_EQ(UPDATE_SplitPlainCommand(c.cmd, &words), c.plain) << c.cmd;
        // On a refusal the content of words is not checked, so callers should not rely on it.
        if (c.plain) {
            EXPECT_EQ(words, c.words) << c.cmd;
        }
    }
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
    // A program that cannot be started gives 1 here, unlike the 127 of FUNC_System.
    EXPECT_EQ(ret, 1);
    EXPECT_EQ(out, "Failed to exe cmd No such file or directory\n");
}

// A quiet terminal's runners: the program's output becomes log entries (and
// reaches the line callback), none of it is shown; results as the plain runners'.
TEST(LoggedRunners, OutputIntoTheLogResultsUnchanged)
{
    pkgtest::ScratchDir dir;
    std::vector<std::string> seen;
    auto collect = [](const char *pszLine, void *pv) { static_cast<std::vector<std::string> *>(pv)->push_back(pszLine); };
    pkgtest::LogCapture log(dir);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const char *write[] = {"/bin/sh", "-c", "echo 'Writing data to block 0'; echo oops >&2; echo; exit 4"};
    EXPECT_EQ(FUNC_ExecCmdLogged(write, 3, true, collect, &seen), 4);
    const char *keep[] = {"/bin/sh", "-c", "echo to-log; echo kept-on-stderr >&2"};
    EXPECT_EQ(FUNC_ExecCmdLogged(keep, 3, false), 0);
    EXPECT_EQ(FUNC_SystemLogged("echo no process found >&2; exit 1"), 1);
    const char *missing[] = {"/nonexistent/program"};
    EXPECT_EQ(FUNC_ExecCmdLogged(missing, 1, true), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(seen, (std::vector<std::string>{"Writing data to block 0", "oops"}));
    EXPECT_EQ(err, "kept-on-stderr\n");
    EXPECT_EQ(out, "Failed to exe cmd No such file or directory\n");  // the runner's own message stays
    for (const char *psz : {"update|Writing data to block 0", "update|oops", "update|to-log", "update|no process found"})
        EXPECT_TRUE(log.Has(psz)) << psz << "\n" << log.Joined();
}

// Inside the parentheses $$ is still the outer shell, so the background part wakes the shell that
// stops itself. The 0.2 seconds let the stop be seen first, and the 0.3 seconds after waking let
// the continuation be reported before the exit. The result has to be the 4 of the real end, not a
// value from the stop. Signal 19 is SIGSTOP on common Linux platforms.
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
    // Each round adds a blank and 63 letters. From the 9 characters of /bin/true, seven rounds
    // lead to 457, and an eighth would reach 521. The last word then fills up with 53 letters: 457
    // + 1 + 53 = 511.
    while (len + 1 + 63 <= 511) {
        words.push_back(a);
        len += 64;
    }
    words.push_back(std::string(511 - len - 1, 'b'));
    ASSERT_EQ(len + 1 + words.back().size(), 511u);
    EXPECT_EQ(Captured(ExecWords, words, &ret), "");
    EXPECT_EQ(ret, 0);
    // The last word now has 54 letters, well below the limit for one word, so the total of 512 is
    // what gets refused.
    words.back() += "b";
    EXPECT_EQ(Captured(ExecWords, words, &ret), "Invalid argument: cmd len 512\n");
    EXPECT_EQ(ret, -1);

    std::vector<std::string> thirty(30, "x");
    thirty[0] = "/bin/true";
    EXPECT_EQ(Captured(ExecWords, thirty, &ret), "");
    EXPECT_EQ(ret, 0);
    // The message counts from 0, so "arg num 30" is the 31st word. Thirty words including the
    // program are accepted.
    thirty.push_back("x");
    EXPECT_EQ(Captured(ExecWords, thirty, &ret), "Invalid argument: arg num 30 arg len 1\n");
    EXPECT_EQ(ret, -1);

    // 63 letters passed above, so 64 is the first length refused for a single word.
    EXPECT_EQ(Captured(ExecWords, {"/bin/true", "y", std::string(64, 'z')}, &ret),
              "Invalid argument: arg num 2 arg len 64\n");
    EXPECT_EQ(ret, -1);
}

// If the words were joined and split again at blanks, touch would create "a" and a separate "b",
// and the file checked here would be missing.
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
        // The bar marks where a value ends. printf repeats its format for each further argument,
        // so "a b" falling apart would give "a|b|" instead of "a b|".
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
    // The values that contain a touch command would have created this file if the shell had run
    // any of them.
    EXPECT_NE(access("/tmp/update-pwned", F_OK), 0);
}

// Eight bytes hold 7 characters and the NUL. One character more gives -1 and an empty buffer, so a
// shortened command can never be run by mistake.
TEST(FormatCmd, RefusesToCut)
{
    char buf[8];
    EXPECT_EQ(UPDATE_FormatCmd(buf, sizeof buf, "%s", "1234567"), 7);
    EXPECT_STREQ(buf, "1234567");
    EXPECT_EQ(UPDATE_FormatCmd(buf, sizeof buf, "%s", "12345678"), -1);
    EXPECT_STREQ(buf, "");
}

// Six bytes hold 5 characters and the NUL; the rest of the first line is dropped, and the second
// line does not appear. A command without output gives length 0.
TEST(ReadCmdLine, FirstLineBounded)
{
    char buf[6];
    EXPECT_EQ(UPDATE_ReadCmdLine("printf 'abcdefgh\\nxyz\\n'", buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(UPDATE_ReadCmdLine("true", buf, sizeof buf), 0);
}

// A plain command's output comes from its program started directly; what is
// not plain, or not found, still reads like popen's.
TEST(ReadCmdLine, PlainAndShellCommandsReadAlike)
{
    std::string file = testing::TempDir() + "read cmd line";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("first line\nsecond\n", f);
    fclose(f);
    char buf[64];
    std::string cat = "cat " + UPDATE_ShellWord(file);
    // The length includes the line end, which stays in the buffer: 10 characters and the newline
    // make 11.
    EXPECT_EQ(UPDATE_ReadCmdLine(cat.c_str(), buf, sizeof buf), 11);
    EXPECT_STREQ(buf, "first line\n");
    std::string tail = "cat " + UPDATE_ShellWord(file) + " | tail -n 1";
    EXPECT_EQ(UPDATE_ReadCmdLine(tail.c_str(), buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "second\n");
    // A program that is not found and one that fails without output both read as 0, so the caller
    // cannot tell them from a command that had nothing to print.
    EXPECT_EQ(UPDATE_ReadCmdLine("no-such-update-program-x", buf, sizeof buf), 0);
    EXPECT_EQ(UPDATE_ReadCmdLine("cat /nonexistent-update-file", buf, sizeof buf), 0);
    unlink(file.c_str());
    // Many reads in a row leave neither descriptors nor children behind.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(UPDATE_ReadCmdLine("cat /proc/self/stat", buf, sizeof buf), 63) << i;
    // -1 says that there is no child at all. A child still running would give 0, and one that
    // ended without being waited for would give its process id.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
