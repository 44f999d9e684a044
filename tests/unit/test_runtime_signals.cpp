// The one signal policy of a run, in a child process of the test: before the
// flash writes a signal ends the run and the command it was running, shell or
// direct; once the writes have begun it is held until they are done, and a
// Ctrl-C for the whole process group does not reach the flash tool either.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "pkg_test_util.h"
#include "runtime/exec.h"
#include "runtime/signals.h"

namespace {

// Waits until the file has content, at most ten seconds.
bool WaitForFile(const std::string &path)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pkgtest::ReadAll(path).empty()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Whether the process ends (or is only left to be reaped) within two
// seconds; the commands of these tests take three.
bool EndsSoon(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string stat = pkgtest::ReadAll("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

struct Ended {
    int status;
    std::string out;
};

// Runs body in a child process of its own group that has the run's signal
// end installed; once marker has content, sends sig to the child (or its
// whole group) and waits for it.
template <typename Body>
Ended RunAndSignal(const std::string &marker, int sig, bool bWholeGroup, Body body)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);  // the notices
        close(fds[0]);
        close(fds[1]);
        UPDATE_ReleaseEndSignals();  // whatever earlier tests of this process left
        UPDATE_InstallSignalEnd();
        body();
        _exit(0);
    }
    close(fds[1]);
    Ended e{-1, ""};
    EXPECT_TRUE(WaitForFile(marker));
    kill(bWholeGroup ? -child : child, sig);
    waitpid(child, &e.status, 0);
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) e.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return e;
}

TEST(SignalPolicy, BeforeTheWritesASignalEndsTheRunAndItsCommand)
{
    pkgtest::ScratchDir dir;
    const std::string pid = dir / "pid", late = dir / "late";
    // A shell line (was ignored while the shell ran) and a direct command.
    const std::string line = "echo $$ > " + pid + "; sleep 3 > /dev/null; echo late > " + late;
    for (bool bShell : {true, false}) {
        unlink(pid.c_str());
        Ended e = RunAndSignal(pid, SIGINT, false, [&] {
            if (bShell) {
                FUNC_System(line.c_str());
            } else {
                const char *argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
                FUNC_ExecArgv(const_cast<char *const *>(argv));
            }
        });
        EXPECT_TRUE(WIFSIGNALED(e.status) && WTERMSIG(e.status) == SIGINT) << bShell << " " << e.status;
        EXPECT_TRUE(EndsSoon(std::stoi(pkgtest::ReadAll(pid)))) << bShell;  // ended with the run
        EXPECT_EQ(pkgtest::ReadAll(late), "") << bShell;
    }
}

TEST(SignalPolicy, OnceTheWritesBeganASignalWaitsForThem)
{
    pkgtest::ScratchDir dir;
    const std::string started = dir / "started", done = dir / "done", after = dir / "after";
    const std::string line = "echo $$ > " + started + "; sleep 0.3; echo done > " + done;
    struct Case {
        int sig;
        bool bWholeGroup;  // a Ctrl-C on the console reaches the flash tool too
        const char *held;
    };
    const Case cases[] = {
        {SIGINT, true, "SIGINT held: the flash writes go on, the update stops when they are done.\n"},
        {SIGTERM, false, "SIGTERM held: the flash writes go on, the update stops when they are done.\n"},
        {SIGHUP, true, "SIGHUP held: the flash writes go on, the update stops when they are done.\n"},
    };
    for (const Case &c : cases) {
        for (const std::string &f : {started, done, after}) unlink(f.c_str());
        Ended e = RunAndSignal(started, c.sig, c.bWholeGroup, [&] {
            UPDATE_HoldEndSignals();
            const char *argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
            FUNC_ExecArgv(const_cast<char *const *>(argv));
            pkgtest::WriteAll(after, "x");  // still part of the writes
            UPDATE_ReleaseEndSignals();
            pkgtest::WriteAll(dir / "never", "x");
        });
        EXPECT_TRUE(WIFSIGNALED(e.status) && WTERMSIG(e.status) == c.sig) << c.sig << " " << e.status;
        EXPECT_EQ(pkgtest::ReadAll(done), "done\n") << c.sig;
        EXPECT_EQ(pkgtest::ReadAll(after), "x") << c.sig;
        EXPECT_EQ(pkgtest::ReadAll(dir / "never"), "") << c.sig;
        EXPECT_NE(e.out.find(c.held), std::string::npos) << e.out;
    }
}

// In the main flow of a run the end of the writes does not end it: the held
// signal waits for the closing steps (which report what the writes did),
// then ends the run. A packaged tool's signal ends it the same way.
TEST(SignalPolicy, InTheMainFlowTheHeldSignalEndsTheRunAfterItsClosingSteps)
{
    pkgtest::ScratchDir dir;
    const std::string started = dir / "started", closing = dir / "closing";
    for (bool bAdopted : {false, true}) {
        for (const std::string &f : {started, closing}) unlink(f.c_str());
        Ended e = RunAndSignal(started, bAdopted ? SIGCONT : SIGTERM, false, [&] {
            UPDATE_EndAfterClosing();
            UPDATE_HoldEndSignals();
            pkgtest::WriteAll(started, "x");
            // The writes: the signal (or the packaged tool's) comes meanwhile.
            while (!bAdopted && UPDATE_HeldSignal() == 0) usleep(1000);
            if (bAdopted) {
                usleep(50 * 1000);
                UPDATE_HoldSignalOf(SIGINT);
            }
            UPDATE_ReleaseEndSignals();  // where the writes end
            pkgtest::WriteAll(closing, std::to_string(UPDATE_HeldSignal()));
            UPDATE_EndOnHeldSignal();
            pkgtest::WriteAll(dir / "never", "x");
        });
        const int sig = bAdopted ? SIGINT : SIGTERM;
        EXPECT_TRUE(WIFSIGNALED(e.status) && WTERMSIG(e.status) == sig) << bAdopted << " " << e.status;
        EXPECT_EQ(pkgtest::ReadAll(closing), std::to_string(sig)) << bAdopted;
        EXPECT_EQ(pkgtest::ReadAll(dir / "never"), "") << bAdopted;
    }
}

}  // namespace
