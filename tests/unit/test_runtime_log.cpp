// Log entries: format, location, echo, closing and concurrent writers.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <new>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runtime/exec.h"
#include "runtime/log.h"
#include "runtime/memory.h"

static constexpr const char kLogUnit[] = "update";

// The log's time stamps come from time(): on the 32-bit recorder too it must
// reach past 2038.
static_assert(sizeof(time_t) == 8, "the build asks the C library for a 64-bit time_t");

namespace {

class LogFile : public testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/update-log-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = name;
    }
    void TearDown() override
    {
        UPDATE_CloseLog();
        unlink(path_.c_str());
    }
    std::vector<std::string> Lines()
    {
        std::ifstream in(path_);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    std::string path_;
};

TEST_F(LogFile, EntryFormatNamesUnitAndLine)
{
    ASSERT_EQ(UPDATE_OpenLog(path_.c_str()), 0);
    const int line = __LINE__ + 1;
    UPDATE_LOG("count %s %d %u", "x", -3, 7u);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m,
                                 std::regex(R"((\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\[update (\d+)\](.*))")))
        << lines[0];
    EXPECT_EQ(std::stoi(m[7]), line);
    EXPECT_EQ(m[8], "count x -3 7");
}

TEST_F(LogFile, EchoIsBareAndLogOnlyStaysQuiet)
{
    ASSERT_EQ(UPDATE_OpenLog(path_.c_str()), 0);
    testing::internal::CaptureStdout();
    UPDATE_LOG("quiet");
    UPDATE_LOG_ECHO("loud %d", 1);
    UPDATE_LOG_ECHO("\r\nuser quit");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "loud 1\n\r\nuser quit\n");
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 4u);  // the "\r\n" message begins a line segment of its own
    EXPECT_NE(lines[0].find("]quiet"), std::string::npos);
    EXPECT_NE(lines[1].find("]loud 1"), std::string::npos);
    EXPECT_EQ(lines[3], "user quit");
}

// An added line: the log and standard error, never standard output; with the
// log closed it still reaches standard error.
TEST_F(LogFile, NotesGoToStandardErrorAndTheLog)
{
    ASSERT_EQ(UPDATE_OpenLog(path_.c_str()), 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    UPDATE_LOG_ECHO("fixed");
    UPDATE_LOG_NOTE("cause %s", "x\ny");
    UPDATE_CloseLog();
    UPDATE_LOG_NOTE("after close");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cause x\\ny\nafter close\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "fixed\n");
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("]cause x\\ny"), std::string::npos) << lines[1];
}

TEST_F(LogFile, ClosedLogDropsEntriesButStillEchoes)
{
    UPDATE_CloseLog();
    testing::internal::CaptureStdout();
    UPDATE_LOG_ECHO("after close");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "after close\n");
    EXPECT_TRUE(Lines().empty());
}

// The long-lived log handle must not leak into the programs the tool starts
// (flash tools, the packaged second stage).
TEST_F(LogFile, ChildProgramsDoNotInheritTheLog)
{
    ASSERT_EQ(UPDATE_OpenLog(path_.c_str()), 0);
    std::string listing = path_ + ".fds";
    std::string cmd = "ls -l /proc/self/fd/ > " + listing;
    ASSERT_EQ(FUNC_System(cmd.c_str()), 0);
    std::ifstream in(listing);
    std::stringstream fds;
    fds << in.rdbuf();
    unlink(listing.c_str());
    EXPECT_NE(fds.str().find(listing), std::string::npos) << fds.str();  // the listing itself is seen
    EXPECT_EQ(fds.str().find(path_ + "\n"), std::string::npos) << fds.str();
}

TEST_F(LogFile, AppendsAcrossOpens)
{
    ASSERT_EQ(UPDATE_OpenLog(path_.c_str()), 0);
    UPDATE_LOG("first");
    UPDATE_CloseLog();
    ASSERT_EQ(UPDATE_OpenLog(path_.c_str()), 0);
    UPDATE_LOG("second");
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("first"), std::string::npos);
}

TEST_F(LogFile, LongMessagesAreWrittenWhole)
{
    ASSERT_EQ(UPDATE_OpenLog(path_.c_str()), 0);
    std::string big(5000, 'q');
    UPDATE_LOG("%s", big.c_str());
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(lines[0].size() - big.size()), big);
}

TEST_F(LogFile, EntriesOfTwoThreadsNeverMixAndCloseIsSafe)
{
    ASSERT_EQ(UPDATE_OpenLog(path_.c_str()), 0);
    auto writer = [](char c) {
        std::string text(300, c);
        for (int i = 0; i < 500; ++i) UPDATE_LOG("%s", text.c_str());
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    std::thread closer([] {
        usleep(2000);
        UPDATE_CloseLog();
    });
    a.join();
    b.join();
    closer.join();
    for (const std::string &l : Lines()) {
        std::string msg = l.substr(l.find(']') + 1);
        ASSERT_EQ(msg.size(), 300u);
        EXPECT_EQ(msg.find_first_not_of(msg[0]), std::string::npos);
    }
}

std::string Message(const std::vector<std::string> &lines)
{
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? "" : lines[0].substr(lines[0].find(']') + 1);
}

TEST_F(LogFile, ArgumentsFormatAsPrintfWould)
{
    ASSERT_EQ(UPDATE_OpenLog(path_.c_str()), 0);
    long long big = -1234567890123LL;
    size_t size = 42;
    UPDATE_LOG("%d|%5u|%-4s|%.*s|%*d|%lu|%zu|%lld|%#x|%08.3f|%c|%%|%p", -7, 3u, "ab", 2, "xyz", 4, 9, 5ul, size, big,
               255u, 3.14159, 'q', static_cast<void *>(nullptr));
    char expected[256];
    snprintf(expected, sizeof expected, "%d|%5u|%-4s|%.*s|%*d|%lu|%zu|%lld|%#x|%08.3f|%c|%%|%p", -7, 3u, "ab", 2, "xyz",
             4, 9, 5ul, size, big, 255u, 3.14159, 'q', static_cast<void *>(nullptr));
    EXPECT_EQ(Message(Lines()), expected);
}

TEST_F(LogFile, ControlCharactersOfArgumentsAreEscaped)
{
    ASSERT_EQ(UPDATE_OpenLog(path_.c_str()), 0);
    // The format's own line break stays (a message may begin with one); what
    // the arguments bring is shown escaped, so the entry stays one line.
    UPDATE_LOG("\nhead %s|%c|%.3s", "a\nb\r\t\x1b[2J\x7f", '\x01', "\n\nxyz");
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], R"(head a\nb\r\t\x1b[2J\x7f|\x01|\n\nx)");
}

TEST_F(LogFile, OutOfMemorySaysSoAndAborts)
{
    UPDATE_InstallOutOfMemoryHandler();
    EXPECT_EQ(std::get_new_handler(), &UPDATE_OutOfMemory);
    std::set_new_handler(nullptr);
    ASSERT_EQ(UPDATE_OpenLog(path_.c_str()), 0);
    // Only the start: an emulator may add its own line about the signal.
    EXPECT_DEATH(UPDATE_OutOfMemory(), "^update: out of memory\n");
    UPDATE_CloseLog();
    EXPECT_EQ(Lines(), std::vector<std::string>{"update: out of memory"});
}

}  // namespace
