// The progress file, the download status file and their blend. These write
// /tmp/update_rate.log and /tmp/download_stat.log: sandbox only.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "runtime/status_files.h"
#include "sandboxed.h"
#include "runtime/log.h"
#include "runtime/update_status.h"

namespace {

constexpr const char kRate[] = "/tmp/update_rate.log";
constexpr const char kStat[] = "/tmp/download_stat.log";
constexpr const char kPackage[] = "/tmp/Program.bin";
constexpr const char kLog[] = "/tmp/status-test.log";

bool Exists(const char *path) { return access(path, F_OK) == 0; }

std::string ReadText(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteText(const char *path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

mode_t ModeOf(const char *path)
{
    struct stat st {};
    if (stat(path, &st) != 0) return 0;
    return st.st_mode & 07777;
}

class SandboxedStatusFiles : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        unlink(kRate);
        unlink(kStat);
        unlink(kPackage);
        unlink(kLog);
        UpdateStatus = {0, 0, 0};
        stDownloadStat = {};
        ASSERT_EQ(UPDATE_OpenLog(kLog), 0);
    }
    void TearDown() override
    {
        UPDATE_CloseLog();
        stDownloadStat = {};
        unlink(kStat);
    }
    std::string Log() { return ReadText(kLog); }
};

TEST_F(SandboxedStatusFiles, SetRateWithAndWithoutCloudDownload)
{
    struct Case {
        const char *name;
        bool cloud;
        const char *statFile;  // nullptr: no status file
        uint32_t rate;
        const char *written;
        int32_t errCode;
        int32_t storedRate;
        const char *message;   // logged, or nullptr for none
    } cases[] = {
        {"plain", false, nullptr, 60, "60", 0, 60, nullptr},
        {"plain ignores a failed download file", false, "Stat:4,DownladRate:0", 60, "60", 0, 60, nullptr},
        {"download finished", true, "Stat:0,DownladRate:100", 60, "80", 0, 80, nullptr},
        {"download running", true, "Stat:0,DownladRate:45", 0, "22", 0, 22, nullptr},
        {"download initialised", true, "Stat:1,DownladRate:0", 100, "50", 0, 50, nullptr},
        {"status file vanished", true, nullptr, 100, "101", -1, 0, "Download failed err is[4]"},
        {"download too small", true, "Stat:2,DownladRate:100", 60, "101", -1, 0, "Download failed err is[2]"},
        {"unscannable text reads as 0/0", true, "garbage", 40, "20", 0, 20, nullptr},
        {"failure never blends", true, nullptr, 101, "101", -1, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpdateStatus = {0, 0, 0};
        stDownloadStat = {};
        if (c.cloud) snprintf(stDownloadStat.DownloadUrl, sizeof stDownloadStat.DownloadUrl, "http://127.0.0.1/x");
        unlink(kStat);
        if (c.statFile) WriteText(kStat, c.statFile);
        WriteText(kPackage, "partial");
        size_t logBefore = Log().size();

        UPDATE_SetRate(c.rate);

        EXPECT_EQ(ReadText(kRate), c.written);
        UPDATE_STATUS_S s = UPDATE_GetStatus();
        EXPECT_EQ(s.ErrCode, c.errCode);
        EXPECT_EQ(s.Rate, c.storedRate);
        std::string newLog = Log().substr(logBefore);
        if (c.message) {
            EXPECT_NE(newLog.find(c.message), std::string::npos) << newLog;
            // The failed download's leftovers go.
            EXPECT_FALSE(Exists(kPackage));
            EXPECT_FALSE(Exists(kStat));
        } else {
            EXPECT_EQ(newLog.find("Download failed"), std::string::npos) << newLog;
            EXPECT_TRUE(Exists(kPackage));
        }
    }
}

TEST_F(SandboxedStatusFiles, StatusFileThatCannotBeOpenedCountsAsFailed)
{
    // A socket exists but cannot be opened, even by root.
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kStat);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);

    uint32_t rate = 77, stat = 66;
    UPDATE_ReadDownloadStat(&rate, &stat);
    EXPECT_EQ(rate, 77u);  // the caller's presets stay
    EXPECT_EQ(stat, 66u);

    snprintf(stDownloadStat.DownloadUrl, sizeof stDownloadStat.DownloadUrl, "http://127.0.0.1/x");
    UPDATE_SetRate(30);
    EXPECT_EQ(ReadText(kRate), "101");
    std::string log = Log();
    EXPECT_NE(log.find("failed to open"), std::string::npos) << log;
    EXPECT_NE(log.find("Download failed err is[5]"), std::string::npos) << log;
    close(sock);
}

TEST_F(SandboxedStatusFiles, FailStoresCodeAfterTheRate)
{
    UPDATE_SetRate(40);
    UPDATE_Fail(-3);
    EXPECT_EQ(ReadText(kRate), "101");
    UPDATE_STATUS_S s = UPDATE_GetStatus();
    EXPECT_EQ(s.ErrCode, -3);
    EXPECT_EQ(s.Rate, 40);

    UpdateStatus = {0, 0, 0};
    UPDATE_Fail(0);  // no code of its own: the rate's -1 stays
    EXPECT_EQ(UPDATE_GetStatus().ErrCode, -1);

    // A cloud run's failure report does not consult the download.
    UpdateStatus = {0, 0, 0};
    snprintf(stDownloadStat.DownloadUrl, sizeof stDownloadStat.DownloadUrl, "http://127.0.0.1/x");
    WriteText(kPackage, "kept");
    UPDATE_Fail(-4);
    EXPECT_EQ(UPDATE_GetStatus().ErrCode, -4);
    EXPECT_TRUE(Exists(kPackage));
}

// The watch ends on the first non-zero code it sees, so a failure report must
// never show a code other than its own, not even for a moment: a reader
// polling beside it in a loop would catch a passing -1.
TEST_F(SandboxedStatusFiles, WatcherSeesOnlyTheReportedCode)
{
    for (int round = 0; round < 2000; ++round) {
        UpdateStatus = {0, 0, 0};
        std::atomic<bool> bStarted{false};
        std::thread reporter([&] {
            bStarted = true;
            UPDATE_Fail(-3);
        });
        while (!bStarted) {
        }
        int32_t lSeen;
        while ((lSeen = UPDATE_GetStatus().ErrCode) == 0) {
        }
        reporter.join();
        ASSERT_EQ(lSeen, -3) << "round " << round;
    }
}

TEST_F(SandboxedStatusFiles, ExactTextsAndModes)
{
    mode_t old = umask(0);
    DownloadStat rec;
    memset(&rec, 0x5a, sizeof rec);
    ASSERT_EQ(UPDATE_InitDownloadStat(&rec), 0);
    EXPECT_EQ(rec.TotalSize, 0.0);
    EXPECT_EQ(rec.NowSize, 0.0);
    EXPECT_EQ(rec.Stat, DL_STAT_INIT);
    EXPECT_EQ(rec.DownladRate, 0u);
    EXPECT_EQ(rec.DownloadUrl[0], '\0');
    EXPECT_EQ(rec.DownloadUrl[255], '\0');
    EXPECT_EQ(rec.SavePath[127], '\0');
    EXPECT_EQ(ReadText(kStat), "Stat:1,DownladRate:0");
    EXPECT_EQ(ModeOf(kStat), 0777u);
    EXPECT_FALSE(Exists(kRate));  // initialising reports no progress

    // A longer old content is replaced whole.
    WriteText(kStat, "Stat:1,DownladRate:0 and a long tail");
    stDownloadStat.Stat = DL_STAT_OK;
    stDownloadStat.DownladRate = 37;
    ASSERT_EQ(UPDATE_WriteDownloadStat(), 0);
    EXPECT_EQ(ReadText(kStat), "Stat:0,DownladRate:37");
    // Each status write also refreshes the overall progress.
    EXPECT_EQ(ReadText(kRate), "0");
    EXPECT_EQ(ModeOf(kRate), 0644u);

    UPDATE_SetRate(4294967295u);
    EXPECT_EQ(ReadText(kRate), "4294967295");
    umask(old);

    EXPECT_EQ(UPDATE_InitDownloadStat(nullptr), -1);
    EXPECT_NE(Log().find("Invalid param."), std::string::npos);
}

TEST_F(SandboxedStatusFiles, RateFileReadBack)
{
    struct Case {
        const char *text;  // nullptr: no file
        bool bRead;
        uint32_t rate;
    } cases[] = {
        {nullptr, false, 7}, {"60", true, 60},     {"101", true, 101},
        {"", false, 7},      {"6x", false, 7},     {"99999999999", false, 7},
    };
    for (const Case &c : cases) {
        unlink(kRate);
        if (c.text) WriteText(kRate, c.text);
        uint32_t rate = 7;
        EXPECT_EQ(UPDATE_ReadRateFile(&rate), c.bRead) << (c.text ? c.text : "(none)");
        EXPECT_EQ(rate, c.rate) << (c.text ? c.text : "(none)");
    }
}

TEST_F(SandboxedStatusFiles, ReadBack)
{
    struct Case {
        const char *text;  // nullptr: no file
        uint32_t stat, rate;
    } cases[] = {
        {nullptr, DL_STAT_FAILED, 0},
        {"Stat:0,DownladRate:45", 0, 45},
        {"Stat:3", 3, 0},
        {"", 0, 0},
        {"DownladRate:45", 0, 0},
    };
    for (const Case &c : cases) {
        unlink(kStat);
        if (c.text) WriteText(kStat, c.text);
        uint32_t rate = 99, stat = 99;
        UPDATE_ReadDownloadStat(&rate, &stat);
        EXPECT_EQ(stat, c.stat) << (c.text ? c.text : "(none)");
        EXPECT_EQ(rate, c.rate) << (c.text ? c.text : "(none)");
    }
}

TEST_F(SandboxedStatusFiles, StatusWriterWaitsForTheFileLock)
{
    WriteText(kStat, "Stat:1,DownladRate:0");
    int holder = open(kStat, O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);

    stDownloadStat.Stat = DL_STAT_OK;
    stDownloadStat.DownladRate = 12;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        UPDATE_WriteDownloadStat();
        done = true;
    });
    usleep(200 * 1000);
    EXPECT_FALSE(done.load());
    EXPECT_EQ(ReadText(kStat).find("DownladRate:12"), std::string::npos);
    flock(holder, LOCK_UN);
    writer.join();
    close(holder);
    EXPECT_EQ(ReadText(kStat), "Stat:0,DownladRate:12");
}

}  // namespace
