// The operator prompt: the answer reader's key table, its bounds and its end
// at end of input, and the terminal modes around it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "engine/thread.h"

namespace {

// Standard input replaced by another descriptor for the life of the object.
class StdinFrom {
public:
    explicit StdinFrom(int fd) : saved_(dup(STDIN_FILENO)) { dup2(fd, STDIN_FILENO); }
    ~StdinFrom()
    {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

struct Answer {
    int ret;
    std::string text;
    std::string echo;
};

// Feeds the bytes through a pipe that ends after them.
Answer ReadFrom(const std::string &input)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // The pipe holds 64 KiB, more than any case writes.
    EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fds[1]);
    Answer a;
    struct {
        char szAnswer[ANSWER_LEN];
        char guard[16];
    } buf;
    memset(&buf, 'Z', sizeof buf);
    {
        StdinFrom in(fds[0]);
        testing::internal::CaptureStdout();
        a.ret = UPDATE_ReadAnswer(buf.szAnswer);
        a.echo = testing::internal::GetCapturedStdout();
    }
    close(fds[0]);
    // Nothing behind the answer buffer is touched.
    for (size_t i = 0; i < sizeof buf.guard; ++i) EXPECT_EQ(buf.guard[i], 'Z') << "byte " << ANSWER_LEN + i;
    a.text = buf.szAnswer;
    return a;
}

struct KeyCase {
    const char *name;
    std::string input;
    int ret;
    std::string text;
    std::string echo;
};

TEST(AnswerReader, KeyTable)
{
    const KeyCase cases[] = {
        {"y", "y\r", 0, "y", "y"},
        {"yes", "yes\r", 0, "yes", "yes"},
        {"empty", "\r", 0, "", ""},
        {"arrow keys change nothing", "\x1b[A\x1b[B\x1b[C\x1b[Dy\r", 0, "y", "y"},
        {"backspace on empty prints nothing", "\b\b\r", 0, "", ""},
        {"backspace removes the last", "yx\bes\r", 0, "yes", "yx\b \bes"},
        {"line feed, delete, controls ignored", std::string("\ny\x7f\x01\te\0s\r", 9), 0, "yes", "yes"},
        {"'[' is never stored", "[y[\r", 0, "y", "y"},
        {"A-D without escape are text", "ABCD\r", 0, "ABCD", "ABCD"},
        {"escape then other text keeps the flag", "\x1bx[A\r", 0, "x", "x"},
        {"bracket alone does not eat a letter", "\x1b[Zy\r", 0, "Zy", "Zy"},
        {"reading stops at the carriage return", "y\rgarbage", 0, "y", "y"},
        {"upper case is stored as typed", "YES\r", 0, "YES", "YES"},
        {"Ctrl-C is a no at once", "yes\x03y\r", 0, "", "yes"},
        {"end of input before CR", "yes", -1, "", "yes"},
        {"nothing at all", "", -1, "", ""},
    };
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = ReadFrom(c.input);
        EXPECT_EQ(a.ret, c.ret);
        EXPECT_EQ(a.text, c.text);
        EXPECT_EQ(a.echo, c.echo);
    }
}

TEST(AnswerReader, KeepsAtMost511Characters)
{
    Answer a = ReadFrom(std::string(600, 'a') + "\r");
    EXPECT_EQ(a.ret, 0);
    EXPECT_EQ(a.text, std::string(511, 'a'));
    EXPECT_EQ(a.echo, std::string(511, 'a'));

    // A full answer can still be corrected.
    a = ReadFrom(std::string(520, 'a') + "\bb\r");
    EXPECT_EQ(a.text, std::string(510, 'a') + "b");
}

// A pseudo-terminal as standard input; the test plays the operator on the master.
class PtyPrompt : public testing::Test {
protected:
    void SetUp() override
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave_, 0);
    }
    void TearDown() override
    {
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }
    // Types the keys once the prompt has put the terminal in raw mode (input
    // typed before that is discarded by the prompt, as on the device).
    std::thread TypeWhenRaw(std::string keys, bool bHangUp)
    {
        return std::thread([this, keys, bHangUp] {
            for (int i = 0; i < 5000; ++i) {
                struct termios t;
                if (tcgetattr(slave_, &t) == 0 && !(t.c_lflag & ICANON)) break;
                usleep(1000);
            }
            if (!keys.empty()) (void)!write(master_, keys.data(), keys.size());
            if (bHangUp) {
                close(master_);
                master_ = -1;
            }
        });
    }
    bool Confirm()
    {
        StdinFrom in(slave_);
        testing::internal::CaptureStdout();
        bool ret = UPDATE_Confirm();
        output_ = testing::internal::GetCapturedStdout();
        return ret;
    }
    int master_ = -1;
    int slave_ = -1;
    std::string output_;
};

TEST_F(PtyPrompt, AnswersAndRestoredTerminal)
{
    struct termios before;
    ASSERT_EQ(tcgetattr(slave_, &before), 0);
    const struct {
        const char *keys;
        bool yes;
    } cases[] = {{"y\r", true}, {"yes\r", true}, {"Y\r", false}, {"YES\r", false}, {"n\r", false}, {"\r", false},
                 {"\x1b[Ay\r", true}, {"\by\r", true}, {"yess\b\r", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.keys)));
        std::thread op = TypeWhenRaw(c.keys, false);
        EXPECT_EQ(Confirm(), c.yes);
        op.join();
        EXPECT_EQ(output_.rfind("\r\nplease make sure the device will not be powered off or rebooted while updating!"
                                "\r\nplease confirm (y/n):",
                                0),
                  0u)
            << output_;
        struct termios after;
        ASSERT_EQ(tcgetattr(slave_, &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_oflag, before.c_oflag);
    }
}

TEST_F(PtyPrompt, HangUpEndsTheReadAsNo)
{
    std::thread op = TypeWhenRaw("yes", true);  // no carriage return, then the line goes away
    EXPECT_FALSE(Confirm());
    op.join();
}

TEST(Prompt, NoTerminalStillAsksAndReads)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "y\r", 2), 2);
    close(fds[1]);
    bool ret;
    {
        StdinFrom in(fds[0]);
        testing::internal::CaptureStdout();
        ret = UPDATE_Confirm();
        testing::internal::GetCapturedStdout();
    }
    close(fds[0]);
    EXPECT_TRUE(ret);
}

}  // namespace
