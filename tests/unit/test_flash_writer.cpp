// The flash writers: which commands they choose per board, partition and
// root file system, and how a plan runs (retries, erase failure, the config
// clean-up, sync_mmap) with a stand-in runner. On real MTD in tests/vrec.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "board.h"
#include "flash/board_tables.h"
#include "fake_mtd.h"
#include "flash/flash_writer.h"
#include "pkg_test_util.h"

namespace {

// {yaffs2, UBI root, config on UBI, jffs2, squashfs}
constexpr FLASH_ROOT_S kSquashfs{false, false, false, false, true};
// The initialisers are positional and all bool, so reordering the members of FLASH_ROOT_S would
// still compile and quietly turn one root into another.
constexpr FLASH_ROOT_S kJffs2{false, false, false, true, false};
constexpr FLASH_ROOT_S kYaffs2{true, false, false, false, false};
constexpr FLASH_ROOT_S kUbiRoot{false, true, false, false, false};
// Two flags are set here because where the config lives is separate from the root's type. For
// /dev/mtd3 on board 8 this value and kUbiRoot lead to the same plan, while plain squashfs leads
// to an erase.
constexpr FLASH_ROOT_S kConfigOnUbi{false, false, true, false, true};  // squashfs root

// Puts one space between words and none at the ends, so a command with iCount 0 gives "", which is
// how the tables below write "no command". A space inside a word looks the same as a separator
// here, so word boundaries have to be checked on apszWords itself.
std::string Join(const FLASH_CMD_S &cmd)
{
    std::string s;
    for (int i = 0; i < cmd.iCount; ++i) s += (i ? " " : "") + std::string(cmd.apszWords[i]);
    return s;
}

// One row: the inputs of UPDATE_PlanFlashWrite that vary, then the plan expected from them. Image
// path, skip, length and offset are the same for all rows and are set in the test's loop.
struct PlanCase {
    const char *what;
    int board;
    FlashSource source;
    FLASH_ROOT_S root;
    // The planner is given no role, just this path, and the role follows from the board's profile:
    // /dev/mtd9 is tvconfig on board 6 and matches nothing on board 8.
    const char *device;
    const char *erase;  // "" for none
    // On NOR the config's flash_eraseall stands here and not in the erase column, which puts it
    // under the retries of the write step.
    const char *write;  // "" for none
    // nullptr for a plan without a marker, unlike the two commands above, where "" means none.
    const char *marker;
    // In the rows where this is true both commands are empty: a config on UBI is cleaned by
    // removing files, not by erasing the partition.
    bool clearRuntime;
    bool syncMmap;
};

// The numbers in the command strings come from the test's call: 256 after -g, 4096 after -l, and
// 2555904 after -o, which is 0x270000 in decimal (39 * 65536). Changing an argument there means
// changing the strings here.
const PlanCase kPlanCases[] = {
    // NAND board 8, package writer.
    {"kernel, squashfs", 8, FLASH_FROM_PACKAGE, kSquashfs, "/dev/mtd4", "/tmp/busybox flash_eraseall /dev/mtd4",
     "/usr/sbin/nandwrite -p /dev/mtd4 -g 256 -l 4096 -m /tmp/Program.bin", nullptr, false, false},
    {"program, jffs2", 8, FLASH_FROM_PACKAGE, kJffs2, "/dev/mtd5", "/tmp/busybox flash_eraseall /dev/mtd5",
     "/usr/sbin/nandwrite -p /dev/mtd5 -g 256 -l 4096 -m /tmp/Program.bin", nullptr, false, false},
    {"program, yaffs2", 8, FLASH_FROM_PACKAGE, kYaffs2, "/dev/mtd5", "/tmp/busybox flash_eraseall /dev/mtd5",
     "/usr/sbin/nandwrite -o /dev/mtd5 -g 256 -l 4096 -m /tmp/Program.bin", "MTD_PROGRAM", false, false},
    {"ActiveX, yaffs2", 8, FLASH_FROM_PACKAGE, kYaffs2, "/dev/mtd6", "/tmp/busybox flash_eraseall /dev/mtd6",
     "/usr/sbin/nandwrite -o /dev/mtd6 -g 256 -l 4096 -m /tmp/Program.bin", "MTD_PROGRAM", false, false},
    {"kernel, yaffs2", 8, FLASH_FROM_PACKAGE, kYaffs2, "/dev/mtd4", "/tmp/busybox flash_eraseall /dev/mtd4",
     "/usr/sbin/nandwrite -p /dev/mtd4 -g 256 -l 4096 -m /tmp/Program.bin", nullptr, false, false},
    {"boot loader, UBI root", 8, FLASH_FROM_PACKAGE, kUbiRoot, "/dev/mtd1", "/tmp/busybox flash_eraseall /dev/mtd1",
     "/usr/sbin/nandwrite_mboot -g 256 -l 4096 -m /tmp/Program.bin", "MTD_BOOTLOAD", false, false},
    {"boot loader, squashfs", 8, FLASH_FROM_PACKAGE, kSquashfs, "/dev/mtd1", "/tmp/busybox flash_eraseall /dev/mtd1",
     "/usr/sbin/nandwrite -p /dev/mtd1 -g 256 -l 4096 -m /tmp/Program.bin", nullptr, false, false},
    {"kernel, UBI root", 8, FLASH_FROM_PACKAGE, kUbiRoot, "/dev/mtd4", "/tmp/busybox flash_eraseall /dev/mtd4",
     "/usr/sbin/nandwrite -p /dev/mtd4 -g 256 -l 4096 -m /tmp/Program.bin", nullptr, false, false},
    {"program, UBI root", 8, FLASH_FROM_PACKAGE, kUbiRoot, "/dev/mtd5", "/tmp/busybox flash_eraseall /dev/mtd5",
     "/usr/sbin/nandwrite -p /dev/mtd5 -g 256 -l 4096 -m /tmp/Program.bin", nullptr, false, false},
    {"config, squashfs", 8, FLASH_FROM_PACKAGE, kSquashfs, "/dev/mtd3", "/tmp/busybox flash_eraseall /dev/mtd3", "",
     nullptr, false, false},
    {"config on UBI", 8, FLASH_FROM_PACKAGE, kConfigOnUbi, "/dev/mtd3", "", "", nullptr, true, false},
    {"config, UBI root", 8, FLASH_FROM_PACKAGE, kUbiRoot, "/dev/mtd3", "", "", nullptr, true, false},
    // Board 6 has the tvconfig partition.
    {"tvconfig, UBI root", 6, FLASH_FROM_PACKAGE, kUbiRoot, "/dev/mtd9", "/tmp/busybox flash_eraseall /dev/mtd9",
     "/usr/sbin/ubiupdatevol /dev/ubi0_0 --skip 256 -s 4096 /tmp/Program.bin", "MTD_BOOTLOAD", false, true},
    {"tvconfig, squashfs", 6, FLASH_FROM_PACKAGE, kSquashfs, "/dev/mtd9", "/tmp/busybox flash_eraseall /dev/mtd9",
     "/usr/sbin/nandwrite -p /dev/mtd9 -g 256 -l 4096 -m /tmp/Program.bin", nullptr, false, false},
    // Board 7: a slave partition is no role of the writer's.
    {"slave program, yaffs2", 7, FLASH_FROM_PACKAGE, kYaffs2, "/dev/mtd11", "/tmp/busybox flash_eraseall /dev/mtd11",
     "/usr/sbin/nandwrite -p /dev/mtd11 -g 256 -l 4096 -m /tmp/Program.bin", nullptr, false, false},
    // The file writer looks at no root probe.
    {"file: program", 8, FLASH_FROM_FILE, kUbiRoot, "/dev/mtd5", "/bin/busybox flash_eraseall /dev/mtd5",
     "/usr/sbin/nandwrite -o /dev/mtd5 -g 256 -l 4096 -m /tmp/Program.bin", nullptr, false, false},
    {"file: boot loader", 8, FLASH_FROM_FILE, kUbiRoot, "/dev/mtd1", "/bin/busybox flash_eraseall /dev/mtd1",
     "/usr/sbin/nandwrite -p /dev/mtd1 -g 256 -l 4096 -m /tmp/Program.bin", nullptr, false, false},
    {"file: config", 8, FLASH_FROM_FILE, kConfigOnUbi, "/dev/mtd3", "/bin/busybox flash_eraseall /dev/mtd3", "",
     nullptr, false, false},
    // NOR board 3: the package region into the whole chip, the file into its partition.
    {"NOR kernel", 3, FLASH_FROM_PACKAGE, kJffs2, "/dev/mtd4", "",
     "/tmp/busybox flashcp -g 256 -l 4096 -o 2555904 /tmp/Program.bin /dev/mtd0", nullptr, false, false},
    {"NOR boot loader, UBI root", 3, FLASH_FROM_PACKAGE, kUbiRoot, "/dev/mtd1", "",
     "/tmp/busybox flashcp -g 256 -l 4096 -o 2555904 /tmp/Program.bin /dev/mtd0", nullptr, false, false},
    {"NOR config", 3, FLASH_FROM_PACKAGE, kConfigOnUbi, "/dev/mtd3", "", "/tmp/busybox flash_eraseall /dev/mtd3",
     nullptr, false, false},
    {"NOR file", 3, FLASH_FROM_FILE, kJffs2, "/dev/mtd4", "",
     "/bin/busybox flashcp -g 256 -l 4096 -o 2555904 /tmp/Program.bin /dev/mtd4", nullptr, false, false},
    {"NOR file config", 3, FLASH_FROM_FILE, kJffs2, "/dev/mtd3", "", "/bin/busybox flash_eraseall /dev/mtd3", nullptr,
     false, false},
    // Profile 5's block devices take the NOR procedure.
    {"block device", 5, FLASH_FROM_PACKAGE, kSquashfs, "/dev/sda3", "",
     "/tmp/busybox flashcp -g 256 -l 4096 -o 2555904 /tmp/Program.bin /dev/mtd0", nullptr, false, false},
};

// Runs each row through the planner alone; no command is executed. The flash type is taken from
// the board's profile, so a row picks the NAND or NOR procedure through its board number.
TEST(FlashPlan, CommandsPerBoardPartitionAndRoot)
{
    for (const PlanCase &c : kPlanCases) {
        const BoardProfile *profile = UPDATE_GetBoardProfile(c.board);
        // Fatal on purpose: the next call reads profile->flashType, so carrying on with a null
        // profile would crash the whole test program.
        ASSERT_NE(profile, nullptr);
        FLASH_PLAN_S plan;
        UPDATE_PlanFlashWrite(&plan, c.source, profile, c.root, c.device, "/tmp/Program.bin", profile->flashType, 256,
                              4096, 0x270000);
        EXPECT_EQ(Join(plan.stErase), c.erase) << c.what;
        EXPECT_EQ(Join(plan.stWrite), c.write) << c.what;
        // Both sides map null to "(none)", so a missing marker is compared like any other text and
        // a failure prints something readable.
        EXPECT_STREQ(plan.pszMarker ? plan.pszMarker : "(none)", c.marker ? c.marker : "(none)") << c.what;
        EXPECT_EQ(plan.bClearRuntime, c.clearRuntime) << c.what;
        EXPECT_EQ(plan.bSyncMmap, c.syncMmap) << c.what;
    }
}

// Checks the words one by one, since a joined string would look the same if the path had been
// split at its spaces. The numbers have the top bit set: printed as signed, 0xffffffff would come
// out as -1 and 0x80000000 as -2147483648.
TEST(FlashPlan, PathsStaySingleWordsAndNumbersUnsigned)
{
    const BoardProfile *profile = UPDATE_GetBoardProfile(8);
    FLASH_PLAN_S plan;
    const char *image = "/tmp/my image; rm -rf /";
    UPDATE_PlanFlashWrite(&plan, FLASH_FROM_PACKAGE, profile, kSquashfs, "/dev/mtd4", image, FLASH_TYPE_NAND,
                          0xffffffffu, 0x80000000u, 0);
    // Nine words: program, -p, device, -g, number, -l, number, -m, image. The count must hold
    // before indices 4, 6 and 8 are read, hence the fatal assertion; a path split at its spaces
    // would already raise it.
    ASSERT_EQ(plan.stWrite.iCount, 9);
    EXPECT_STREQ(plan.stWrite.apszWords[4], "4294967295");
    EXPECT_STREQ(plan.stWrite.apszWords[6], "2147483648");
    EXPECT_STREQ(plan.stWrite.apszWords[8], image);
}

// The fallback when a device has no role: a plain "nandwrite -p" into that same device. With
// kUbiRoot a wrong match would show, because the tvconfig role would choose ubiupdatevol and the
// config role would choose the runtime clean-up.
TEST(FlashPlan, DeviceMatchesNoRoleWithoutProfileOrDevice)
{
    FLASH_PLAN_S plan;
    // Profile 8 has no tvconfig device: an empty position matches nothing.
    UPDATE_PlanFlashWrite(&plan, FLASH_FROM_PACKAGE, UPDATE_GetBoardProfile(8), kUbiRoot, "/dev/mtd9", "img",
                          FLASH_TYPE_NAND, 0, 1, 0);
    EXPECT_EQ(Join(plan.stWrite), "/usr/sbin/nandwrite -p /dev/mtd9 -g 0 -l 1 -m img");
    // Without a profile /dev/mtd3 is not known as the config partition, so it gets an ordinary
    // image write and the runtime directory is left alone.
    UPDATE_PlanFlashWrite(&plan, FLASH_FROM_PACKAGE, nullptr, kUbiRoot, "/dev/mtd3", "img", FLASH_TYPE_NAND, 0, 1, 0);
    EXPECT_FALSE(plan.bClearRuntime);
    EXPECT_EQ(Join(plan.stWrite), "/usr/sbin/nandwrite -p /dev/mtd3 -g 0 -l 1 -m img");
}

// A stand-in for the runner: results in order (the last repeats), and what
// was asked of it.
struct FakeOps {
    // Indexed by the position of a call in the calls list. An empty list means that each command
    // succeeds.
    static std::vector<int> results;
    // Shared by Exec and System, so it shows the order across both. A System call therefore also
    // uses up one position in results.
    static std::vector<std::string> calls;
    // The sum of the seconds asked for, not the number of calls. Nothing sleeps, so ten failing
    // attempts run at once.
    static int pauses;
    static int systemResult;
    static int syncCalls;

    // Records the command first and then looks up its result, which is why the index is
    // calls.size() - 1.
    static int Exec(const char *const *words, int count)
    {
        std::string s;
        for (int i = 0; i < count; ++i) s += (i ? " " : "") + std::string(words[i]);
        calls.push_back(s);
        size_t i = calls.size() - 1;
        // Past the end the last entry repeats. With results {2, 0} the first call gives 2 and the
        // second and later ones give 0; with {3} each call gives 3.
        return results.empty() ? 0 : results[i < results.size() ? i : results.size() - 1];
    }
    static int System(const char *cmd)
    {
        // The prefix keeps a shell command apart from one run word by word, so a test notices if a
        // command moves from one way to the other.
        calls.push_back(std::string("sh: ") + cmd);
        return systemResult;
    }
    static void Pause(unsigned s) { pauses += static_cast<int>(s); }
    static int Sync()
    {
        ++syncCalls;
        return -1;  // refused: the writer must not mind
    }
    // The state is static and outlives a test, so this has to come before each run. It also clears
    // systemResult and readBackResult, so a test that wants them non-zero sets them after this
    // call.
    static void Reset(std::vector<int> r)
    {
        results = std::move(r);
        calls.clear();
        pauses = 0;
        systemResult = 0;
        syncCalls = 0;
        readBackResult = 0;
    }
    // 0 means that the flash matches the image; a test sets 1 to make a write that exited with 0
    // count as failed.
    static int ReadBack(const FLASH_PLAN_S *) { return readBackResult; }
    // Positional as well: the functions must stand in the order of FLASH_OPS_S's members.
    static constexpr FLASH_OPS_S kOps{Exec, System, Pause, Sync, ReadBack};
    static int readBackResult;
};
std::vector<int> FakeOps::results;
std::vector<std::string> FakeOps::calls;
int FakeOps::pauses;
int FakeOps::systemResult;
int FakeOps::syncCalls;
int FakeOps::readBackResult;

// What a run leaves behind: the return code, the log and the captured standard output. Log and
// output are kept apart because some texts must appear in just one of them, such as the marker or
// "err=5".
struct Ran {
    int rc;
    std::vector<std::string> log;  // messages only
    std::string out;
};

// Plans and runs in one go, with skip 0, length 2048 and offset 0, so the commands read "-g 0 -l
// 2048". The board must have a profile, as it is used without a check. Results are those given to
// the last FakeOps::Reset.
Ran RunPlan(int board, FlashSource source, FLASH_ROOT_S root, const char *device,
            const char *image = "/tmp/Program.bin")
{
    pkgtest::ScratchDir dir;
    Ran r;
    const BoardProfile *profile = UPDATE_GetBoardProfile(board);
    FLASH_PLAN_S plan;
    UPDATE_PlanFlashWrite(&plan, source, profile, root, device, image, profile->flashType, 0, 2048, 0);
    {
        // Declared in an inner block so that the capture ends before its scratch directory goes
        // away and before the result is returned.
        pkgtest::LogCapture log(dir);
        testing::internal::CaptureStdout();
        r.rc = UPDATE_RunFlashPlan(&plan, device, FakeOps::kOps);
        r.out = testing::internal::GetCapturedStdout();
        // Keeps what follows the first '|' of an entry. An entry without one is kept whole, since
        // npos + 1 wraps to 0.
        for (const std::string &e : log.Entries()) r.log.push_back(e.substr(e.find('|') + 1));
    }
    return r;
}

// The whole log of a NAND write that never succeeds, compared line by line. It has 24 entries:
// begin, the erase and the write command, ten failures, nine notices of a new erase, the final
// failure and the summary. The commands are logged once, not again for each retry.
TEST(FlashRun, NandWriteFailingTenTimes)
{
    std::vector<int> results;
    // Twenty results for ten pairs of erase and write. Were an erase left out or added, the pairs
    // would shift and a 7 would land on an erase.
    for (int i = 0; i < 10; ++i) results.insert(results.end(), {0, 7});  // every erase passes, every write fails
    FakeOps::Reset(results);
    Ran r = RunPlan(8, FLASH_FROM_PACKAGE, kSquashfs, "/dev/mtd4");
    EXPECT_EQ(r.rc, -1);
    std::vector<std::string> want = {"Begin write flash, mtd:/dev/mtd4", "/tmp/busybox flash_eraseall /dev/mtd4",
                                     "/usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l 2048 -m /tmp/Program.bin"};
    for (int i = 0; i < 10; ++i) {
        want.push_back("NAND flash write failed[" + std::to_string(i) + "].");
        // The failure index counts from 0 and the attempt number from 1, so failure [0] announces
        // attempt 2 and failure [8] attempt 10. After failure [9] no further attempt follows,
        // hence no line.
        if (i < 9) want.push_back("erasing /dev/mtd4 again before write attempt " + std::to_string(i + 2));
    }
    want.push_back("NAND flash write final failed.");
    // The added line names the device, the last result and the command.
    want.push_back("writing /dev/mtd4 failed 10 times, last: exit status 7 from "
                   "\"/usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l 2048 -m /tmp/Program.bin\"");
    EXPECT_EQ(r.log, want);
    // Every retry starts with an erase: erase, write, then nine times both.
    ASSERT_EQ(FakeOps::calls.size(), 20u);
    // want[1] is the erase and want[2] the write, so even calls must be the first and odd calls
    // the second.
    for (size_t i = 0; i < FakeOps::calls.size(); ++i)
        EXPECT_EQ(FakeOps::calls[i], want[1 + (i % 2)]) << i;
    // One second between two attempts and none after the tenth.
    EXPECT_EQ(FakeOps::pauses, 9);
    EXPECT_EQ(r.out.find("Write flash over."), std::string::npos);
}

// On NOR there is no separate erase command, so ten attempts are ten calls. The log has 14
// entries: begin, the command, ten failures at indices 2 to 11, the final failure and the summary.
// Unlike the NAND message, the failure line here carries the command's result.
TEST(FlashRun, NorWriteFailingTenTimesCarriesTheRunnerResult)
{
    FakeOps::Reset({3});
    Ran r = RunPlan(3, FLASH_FROM_PACKAGE, kJffs2, "/dev/mtd5");
    EXPECT_EQ(r.rc, -1);
    ASSERT_EQ(r.log.size(), 14u);
    EXPECT_EQ(r.log[2], "NOR flash write failed[0] error [3]");
    EXPECT_EQ(r.log[11], "NOR flash write failed[9] error [3]");
    EXPECT_EQ(r.log[12], "NOR flash write final failed.");
    // rfind with position 0 can match at the start alone, so this tests the beginning of the line
    // and leaves out the command's arguments.
    EXPECT_EQ(r.log[13].rfind("writing /dev/mtd5 failed 10 times, last: exit status 3 from \"/tmp/busybox flashcp ", 0),
              0u)
        << r.log[13];
    EXPECT_EQ(FakeOps::calls.size(), 10u);
    EXPECT_EQ(FakeOps::pauses, 9);
}

// The results fall into pairs: erase 0, write 1; erase 0, write 1; erase 0, write 0. That makes
// six calls with a pause after each of the two failed writes.
TEST(FlashRun, WriteThatSucceedsOnTheThirdAttempt)
{
    FakeOps::Reset({0, 1, 0, 1, 0, 0});  // erase, write, each retry erasing first
    Ran r = RunPlan(8, FLASH_FROM_PACKAGE, kYaffs2, "/dev/mtd5");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(FakeOps::calls.size(), 6u);
    EXPECT_EQ(FakeOps::pauses, 2);
    EXPECT_EQ(r.log.back(), "Write flash over.");
    // The marker goes to standard output only, before the command.
    EXPECT_NE(r.out.find("MTD_PROGRAM\n/usr/sbin/nandwrite -o"), std::string::npos) << r.out;
    for (const std::string &m : r.log) EXPECT_NE(m, "MTD_PROGRAM");
}

// A failed first erase ends the run at once: one call, no pause, no second try. The result 5 would
// repeat for any further command, but none may be asked for.
TEST(FlashRun, NandEraseFailureStopsBeforeAnyWrite)
{
    FakeOps::Reset({5});
    Ran r = RunPlan(8, FLASH_FROM_PACKAGE, kSquashfs, "/dev/mtd5");
    EXPECT_EQ(r.rc, -1);  // the exit status 5 is the log's, not the result's
    // Comparing the whole list proves both that the erase ran once and that no write followed it.
    EXPECT_EQ(FakeOps::calls, std::vector<std::string>{"/tmp/busybox flash_eraseall /dev/mtd5"});
    EXPECT_EQ(r.log.back(), "erasing /dev/mtd5 failed: exit status 5 from \"/tmp/busybox flash_eraseall /dev/mtd5\"");
    EXPECT_EQ(r.log[r.log.size() - 2], "Erase flash failed.");
    EXPECT_EQ(r.log[r.log.size() - 3], "Erase flash failed, err=5");
    EXPECT_EQ(r.out.find("err=5"), std::string::npos);  // log only
    EXPECT_NE(r.out.find("Erase flash failed."), std::string::npos);
    EXPECT_EQ(FakeOps::pauses, 0);
}

TEST(FlashRun, WriteTheRunnerWouldRefuseErasesNothing)
{
    // A package path of 64 characters is one word too long for the runner:
    // the partition must not be erased for a write that cannot start.
    const std::string longImage = "/mnt/usb/" + std::string(64 - 9 - 12, 'd') + "/Program.bin";
    ASSERT_EQ(longImage.size(), 64u);
    // Board 8 takes the NAND and board 3 the NOR procedure. The image is the word at index 8 in
    // both commands, so the same "arg num 8" is expected from each.
    for (int board : {8, 3}) {
        FakeOps::Reset({});
        Ran r = RunPlan(board, FLASH_FROM_PACKAGE, kSquashfs, "/dev/mtd4", longImage.c_str());
        EXPECT_EQ(r.rc, -1) << board;
        // The message is evaluated when the check fails, and then calls is not empty, so front()
        // has an element to return.
        EXPECT_TRUE(FakeOps::calls.empty()) << board << ": " << FakeOps::calls.front();
        EXPECT_EQ(FakeOps::pauses, 0) << board;
        ASSERT_FALSE(r.log.empty());
        EXPECT_EQ(r.log.back(), "Write flash refused, nothing erased.") << board;
        EXPECT_NE(r.out.find("Invalid argument: arg num 8 arg len 64\n"), std::string::npos) << r.out;
    }
    // One character less is taken.
    FakeOps::Reset({});
    // Dropping the leading slash leaves 63 characters. The temporary string lives until the full
    // expression ends, so the pointer is good for the whole of RunPlan.
    Ran r = RunPlan(8, FLASH_FROM_PACKAGE, kSquashfs, "/dev/mtd4", longImage.substr(1).c_str());
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(FakeOps::calls.size(), 2u);
}

// The removal goes through System, and its result 1 must neither fail the step nor add a log line.
// The run also ends without "Write flash over.", since nothing was written.
TEST(FlashRun, ConfigOnUbiEmptiesRuntimeWhateverTheRemovalGives)
{
    FakeOps::Reset({});
    FakeOps::systemResult = 1;
    Ran r = RunPlan(8, FLASH_FROM_PACKAGE, kConfigOnUbi, "/dev/mtd3");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(FakeOps::calls, std::vector<std::string>{"sh: rm -rf /var/runtime/*"});
    EXPECT_EQ(r.log, (std::vector<std::string>{"Begin write flash, mtd:/dev/mtd3", "rm -rf /var/runtime/*."}));
}

// Both boards clear the config with a single flash_eraseall and write no image. On NAND it is the
// erase step; on NOR it fills the write step, so a first result of 2 is logged as a write failure
// and tried again.
TEST(FlashRun, ConfigEraseOnlyOnNandAndRetriedOnNor)
{
    FakeOps::Reset({});
    Ran nand = RunPlan(8, FLASH_FROM_PACKAGE, kSquashfs, "/dev/mtd3");
    EXPECT_EQ(nand.rc, 0);
    EXPECT_EQ(FakeOps::calls, std::vector<std::string>{"/tmp/busybox flash_eraseall /dev/mtd3"});
    EXPECT_EQ(nand.log.back(), "Write flash over.");

    FakeOps::Reset({2, 0});
    Ran nor = RunPlan(3, FLASH_FROM_PACKAGE, kJffs2, "/dev/mtd3");
    EXPECT_EQ(nor.rc, 0);
    EXPECT_EQ(FakeOps::calls.size(), 2u);
    EXPECT_EQ(nor.log[2], "NOR flash write failed[0] error [2]");
    EXPECT_EQ(nor.log.back(), "Write flash over.");
}

// Sync always returns -1 here, so a result of 0 shows that the refusal is ignored. The call count
// shows that it was made once, and after a failed write not at all.
TEST(FlashRun, TvconfigOnUbiRootSetsSyncMmapAndIgnoresItsRefusal)
{
    FakeOps::Reset({});
    Ran r = RunPlan(6, FLASH_FROM_PACKAGE, kUbiRoot, "/dev/mtd9");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(FakeOps::syncCalls, 1);
    EXPECT_EQ(r.log.back(), "Write flash over.");

    // The erase gets 0 and the write 1. As the last result repeats, no later command can succeed
    // either.
    FakeOps::Reset({0, 1});  // a failed write sets nothing
    RunPlan(6, FLASH_FROM_PACKAGE, kUbiRoot, "/dev/mtd9");
    EXPECT_EQ(FakeOps::syncCalls, 0);
}

// An empty file gives 0 and an unreadable one -1, so a caller can tell them apart; a null path is
// answered with -1 too.
TEST(FlashWriter, FileSize)
{
    pkgtest::ScratchDir dir;
    pkgtest::WriteAll(dir / "img", std::string(12345, 'x'));
    pkgtest::WriteAll(dir / "empty", "");
    EXPECT_EQ(UPDATE_GetFileSize((dir / "img").c_str()), 12345);
    EXPECT_EQ(UPDATE_GetFileSize((dir / "empty").c_str()), 0);
    EXPECT_EQ(UPDATE_GetFileSize((dir / "missing").c_str()), -1);
    EXPECT_EQ(UPDATE_GetFileSize(nullptr), -1);
}

}  // namespace

namespace {

// The read-back is handed nothing but the plan, so the plan itself must say where the image ends
// up. That is often not the device asked for: a NOR package aimed at /dev/mtd4 lands in /dev/mtd0,
// and tvconfig on a UBI root in /dev/ubi0_0.
TEST(FlashPlan, WhereTheImageLands)
{
    struct Case {
        const char *what;
        int board;
        FlashSource source;
        FLASH_ROOT_S root;
        const char *device;
        FlashTarget target;
        // nullptr for the config rows, where the partition is erased and no image lands anywhere.
        // The role is still expected to be PART_CONFIG.
        const char *targetDevice;
        int role;
    } cases[] = {
        {"NAND page write", 8, FLASH_FROM_PACKAGE, kSquashfs, "/dev/mtd4", FLASH_TARGET_PAGES, "/dev/mtd4", PART_KERNEL},
        {"out-of-band write", 8, FLASH_FROM_PACKAGE, kYaffs2, "/dev/mtd6", FLASH_TARGET_OOB_PAGES, "/dev/mtd6",
         PART_ACTIVEX},
        {"boot-loader writer", 8, FLASH_FROM_PACKAGE, kUbiRoot, "/dev/mtd1", FLASH_TARGET_PAGES, "/dev/mtd1",
         PART_UBOOT},
        {"UBI volume", 6, FLASH_FROM_PACKAGE, kUbiRoot, "/dev/mtd9", FLASH_TARGET_UBI, "/dev/ubi0_0", PART_TVCONFIG},
        {"NAND config", 8, FLASH_FROM_PACKAGE, kSquashfs, "/dev/mtd3", FLASH_TARGET_NONE, nullptr, PART_CONFIG},
        {"NOR kernel into the chip", 3, FLASH_FROM_PACKAGE, kJffs2, "/dev/mtd4", FLASH_TARGET_NOR, "/dev/mtd0",
         PART_KERNEL},
        {"NOR slave kernel", 3, FLASH_FROM_PACKAGE, kJffs2, "/dev/mtd10", FLASH_TARGET_NOR, "/dev/mtd0",
         PART_SLAVE_KERNEL},
        {"NOR file into its partition", 3, FLASH_FROM_FILE, kJffs2, "/dev/mtd4", FLASH_TARGET_NOR, "/dev/mtd4",
         PART_KERNEL},
        {"NOR config", 3, FLASH_FROM_PACKAGE, kJffs2, "/dev/mtd3", FLASH_TARGET_NONE, nullptr, PART_CONFIG},
    };
    for (const Case &c : cases) {
        const BoardProfile *profile = UPDATE_GetBoardProfile(c.board);
        FLASH_PLAN_S plan;
        UPDATE_PlanFlashWrite(&plan, c.source, profile, c.root, c.device, "/tmp/Program.bin", profile->flashType, 256,
                              4096, 0x270000);
        EXPECT_EQ(plan.eTarget, c.target) << c.what;
        EXPECT_STREQ(plan.pszTarget ? plan.pszTarget : "(none)", c.targetDevice ? c.targetDevice : "(none)") << c.what;
        EXPECT_EQ(plan.iRole, c.role) << c.what;
    }
}

// The room is the number of good blocks times the block size: 64 blocks give 0x800000, and one bad
// block leaves 63 * 0x20000 = 0x7e0000. With out-of-band data it is counted in image bytes, 2112
// for each page of 2048.
TEST(FlashRoom, NandGoodBlocksAndOobPages)
{
    // Board 8's kernel partition: 8 MiB of 128 KiB blocks, 2 KiB pages, 64 OOB bytes.
    const MTD_INFO_S kernel{4, 0, 0x800000, 0x20000, 2048, 64};
    struct Case {
        const char *what;
        MTD_INFO_S info;
        // May exceed the number of blocks: 100 bad of 64 must give room 0, where a plain unsigned
        // subtraction would wrap to a huge value.
        uint32_t bad;
        bool oob;
        uint32_t length;
        // 64 bits wide because the room can pass what a 32-bit length holds: 0x7FFF blocks * 64
        // pages * 2112 bytes = 4429049856, above 4294967295. The room does not depend on the
        // length asked for.
        uint64_t room;
        bool fits;
    } cases[] = {
        {"exactly the partition", kernel, 0, false, 0x800000, 0x800000, true},
        {"9 MiB into 8 MiB", kernel, 0, false, 0x900000, 0x800000, false},
        {"one bad block takes a block", kernel, 1, false, 0x800000, 0x7e0000, false},
        {"up to the good blocks", kernel, 1, false, 0x7e0000, 0x7e0000, true},
        {"all blocks bad", kernel, 64, false, 1, 0, false},
        {"more bad than blocks", kernel, 100, false, 1, 0, false},
        // With out-of-band data each 2048-byte page takes 2112 image bytes.
        {"OOB image of the whole partition", kernel, 0, true, 4096u * 2112u, 4096ull * 2112, true},
        {"OOB image one page too long", kernel, 0, true, 4097u * 2112u, 4096ull * 2112, false},
        {"OOB, 8 MiB of page data only fits", kernel, 1, true, 0x800000, 63ull * 64 * 2112, true},
        // 4 GiB of good blocks is more than any 32-bit length: no wrap to 0.
        {"4 GiB device", {4, 0, 0x100000000ull, 0x20000, 2048, 64}, 0, false, 0xFFFFFFFFu, 0x100000000ull, true},
        {"OOB room beyond 32 bits", {4, 0, 0xFFFE0000ull, 0x20000, 2048, 64}, 0, true, 0xFFFFFFFFu,
         0x7FFFull * 64 * 2112, true},
    };
    for (const Case &c : cases) {
        FLASH_ROOM_S room{};
        UPDATE_NandRoom(c.info, c.bad, c.oob, c.length, &room);
        EXPECT_EQ(room.ullRoom, c.room) << c.what;
        // A null pszWhy means that the image fits. The wording of the reason is not compared here.
        EXPECT_EQ(room.pszWhy == nullptr, c.fits) << c.what;
    }
}

// Two limits apply in turn: the end of the chip and then the partition of the role. The kernel's
// runs from 0x270000 to 0x570000, so a length of 0x300000 just fits and an offset of 0x570000 is
// already outside.
TEST(FlashRoom, NorInsideChipAndRolePartition)
{
    const BoardProfile *profile = UPDATE_GetBoardProfile(3);
    ASSERT_NE(profile, nullptr);
    const FlashLayout *layout = UPDATE_GetFlashLayout(3);
    // The profile is const, so the layout is attached to a copy, which UPDATE_RolePartition then
    // searches for the role.
    BoardProfile linked = *profile;
    linked.layout = layout;
    const FlashPartition *kernel = UPDATE_RolePartition(&linked, PART_KERNEL);  // 0x270000, 3 MiB
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(kernel->offset, 0x270000u);
    EXPECT_EQ(UPDATE_RolePartition(&linked, PART_SLAVE_KERNEL)->offset, 0x1700000u);
    // 32 MiB. The case at 0x1ff0000 with length 0x20000 ends at 0x2010000, past this. It lies
    // outside the kernel partition too, yet the chip's message is expected, so the order of the
    // two checks matters.
    const uint64_t chip = 0x2000000;
    struct Case {
        const char *what;
        const FlashPartition *part;
        uint32_t offset, length;
        const char *why;
    } cases[] = {
        {"the whole kernel partition", kernel, 0x270000, 0x300000, nullptr},
        {"FlashOffset 0: the boot loader", kernel, 0, 0x1000, "outside the partition of its role"},
        {"FlashOffset 0x60000: the environment", kernel, 0x60000, 0x1000, "outside the partition of its role"},
        {"4 MiB kernel into 3 MiB", kernel, 0x270000, 0x400000, "outside the partition of its role"},
        {"at the program's offset", kernel, 0x570000, 0x1000, "outside the partition of its role"},
        {"behind the chip", kernel, 0x1ff0000, 0x20000, "behind the end of the flash chip"},
        // In 32 bits 0xFFFFF000 + 0x2000 wraps to 0x1000, inside every chip.
        {"end wrapping 32 bits", kernel, 0xFFFFF000u, 0x2000, "behind the end of the flash chip"},
        {"no partition of the role", nullptr, 0x270000, 16, "no partition of that role in the flash layout"},
    };
    for (const Case &c : cases) {
        FLASH_ROOM_S room{};
        UPDATE_NorRoom(chip, c.part, c.offset, c.length, &room);
        EXPECT_STREQ(room.pszWhy ? room.pszWhy : "(fits)", c.why ? c.why : "(fits)") << c.what;
    }
}

// Here the limit is the size of the partition's own device. A length of 0x10000 fills the 64 KiB
// exactly, and one byte more is refused.
TEST(FlashRoom, NorPartitionDeviceOffersItsWholeSize)
{
    // Board 3's file writer copies into the kernel partition's own device.
    struct Case {
        uint64_t heldFrom;  // the device is this much larger than the 64 KiB held
        uint32_t length;
        bool taken;
    } cases[] = {
        {0, 0x10000, true},
        {0, 0x10001, false},
        {0x100000000, 0x20000, true},  // 4 GiB + 64 KiB: its size is not cut to 32 bits
    };
    for (const Case &c : cases) {
        fakemtd::Flash flash;
        fakemtd::Device nor = fakemtd::Nor(0x10000);
        // Has to be set before the device is moved into flash on the next line.
        nor.heldFrom = c.heldFrom;
        flash.Add("/dev/mtd4", std::move(nor));
        pkgtest::ScratchDir dir;
        pkgtest::LogCapture log(dir);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int rc = UPDATE_CheckFlashFits(UPDATE_GetBoardProfile(3), FLASH_ROOT_S{}, FLASH_FROM_FILE, "uImage",
                                             "/dev/mtd4", FLASH_TYPE_NOR, 0, c.length, 0);
        testing::internal::GetCapturedStdout();
        // Fetched even where no text is expected, so that a failing case can show the reason the
        // check gave.
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.taken ? 0 : -1) << c.heldFrom << " " << c.length << ": " << err;
    }
}

// The exit status alone does not make a write good. Each of the ten commands returns 0, and the
// read-back turns each into a failure that goes through the usual retries.
TEST(FlashRun, ReadBackMismatchIsAFailedAttempt)
{
    FakeOps::Reset({0});
    FakeOps::readBackResult = 1;  // every write "succeeds" and reads back wrong
    Ran r = RunPlan(3, FLASH_FROM_PACKAGE, kJffs2, "/dev/mtd4");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(FakeOps::calls.size(), 10u);
    ASSERT_GE(r.log.size(), 2u);
    EXPECT_EQ(r.log[r.log.size() - 2], "NOR flash write final failed.");
    EXPECT_EQ(r.log.back(), "writing /dev/mtd4 failed 10 times, last: \"/tmp/busybox flashcp -g 0 -l 2048 -o 0 "
                            "/tmp/Program.bin /dev/mtd0\" ran, but the flash read back differs from the image");
    // The command itself exited with 0, so the logged error is -1 instead of an exit status, and
    // the summary says that it ran but the flash differs.
    EXPECT_EQ(r.log[2], "NOR flash write failed[0] error [-1]");
    EXPECT_EQ(r.out.find("Write flash over."), std::string::npos);
}

// The commands acting on a simulated NAND partition, with the real read-back:
// flash_eraseall erases its good blocks, nandwrite writes the image's pages
// into the good blocks from the start (failing, as the device does, on a
// page written since its last erase).
struct NandCommands {
    static std::vector<std::string> calls;

    // Returns 0 or 1 like a program's exit status. Bad blocks are passed over, and the first
    // failing erase ends the loop, leaving the blocks behind it as they were.
    static int Erase(const char *device)
    {
        int fd = MTD_Open(device, O_RDWR);
        if (fd < 0) return 1;
        MTD_INFO_S info{};
        int ret = MTD_GetInfo(fd, &info);
        for (uint64_t at = 0; ret == 0 && at < info.ullSize; at += info.ulEraseSize)
            if (MTD_IsBadBlock(fd, at) == 0) ret = MTD_Erase(fd, at, info.ulEraseSize);
        close(fd);
        return ret == 0 ? 0 : 1;
    }
    // Copies the image block by block. The position on the device and the number of bytes done
    // advance separately: a bad block moves the first and not the second, so the data that was due
    // there goes into the next good block.
    static int Write(const char *device, const char *image)
    {
        const std::string bytes = pkgtest::ReadAll(image);
        int fd = MTD_Open(device, O_RDWR);
        if (fd < 0) return 1;
        MTD_INFO_S info{};
        int ret = MTD_GetInfo(fd, &info);
        uint64_t at = 0;
        for (size_t done = 0; ret == 0 && done < bytes.size(); at += info.ulEraseSize) {
            // Comes before the bad-block query so that no offset beyond the device is asked about.
            // An image with more data than good blocks ends here as a failure.
            if (at >= info.ullSize) ret = -ENOSPC;
            // continue still runs the loop's step, so a bad block is skipped; after an error the
            // loop condition ends the loop.
            if (ret != 0 || MTD_IsBadBlock(fd, at) == 1) continue;
            // The last piece may be shorter than a block: for the image used below it is 4096
            // bytes.
            const size_t n = std::min<size_t>(info.ulEraseSize, bytes.size() - done);
            ret = MTD_Write(fd, at, bytes.data() + done, n);
            done += n;
        }
        close(fd);
        return ret == 0 ? 0 : 1;
    }
    // Tells the commands apart by their words: "busybox flash_eraseall device" has three, and
    // nandwrite has the device at index 2 and the image last. A change in the planner's word order
    // must be followed here.
    static int Exec(const char *const *words, int count)
    {
        std::string s;
        for (int i = 0; i < count; ++i) s += (i ? " " : "") + std::string(words[i]);
        calls.push_back(s);
        if (count == 3 && std::string(words[1]) == "flash_eraseall") return Erase(words[2]);
        if (std::string(words[0]) == "/usr/sbin/nandwrite") return Write(words[2], words[count - 1]);
        // The status a shell gives for an unknown command, so an unexpected one fails the run.
        return 127;
    }
    static int System(const char *) { return 0; }
    static void Pause(unsigned) {}
    static int Sync() { return 0; }
    // Same hooks as FakeOps::kOps except for the last, which is the real read-back and so compares
    // with what Write put on the simulated device.
    static constexpr FLASH_OPS_S kOps{Exec, System, Pause, Sync, UPDATE_ReadBackPlan};
};
std::vector<std::string> NandCommands::calls;

// A retry on blocks that still hold the previous attempt would fail in the simulated device, so
// the second write can succeed only if the erase ran again in between.
TEST(FlashRunOnNand, RetryAfterAMismatchStartsOnErasedBlocks)
{
    // Board 8's kernel partition (nandwrite -p) of eight blocks, one of them bad.
    const char *kDevice = "/dev/mtd4";
    const std::string kErase = "/bin/busybox flash_eraseall /dev/mtd4";  // the file writer's applet host
    pkgtest::ScratchDir dir;
    const std::string image = dir.path() + "/uImage";
    // Three full blocks and 4096 bytes, 397312 in all, so the image needs four good blocks and
    // ends inside the last one.
    std::string bytes(3 * 0x20000 + 4096, '\0');
    // i * 7 alone repeats every 256 bytes. Adding i / 4096 gives each 4096-byte stretch of this
    // image its own content, so a block written to the wrong place is noticed.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
    pkgtest::WriteAll(image, bytes);

    struct Case {
        const char *what;
        // 0 plants nothing. Write call 2 is the second block of the first attempt. Seven of the
        // eight blocks are good, so the first eraseall makes seven erase requests and number 8 is
        // the first one of the retry.
        int corruptWrite, failErase;  // planted faults: the n-th write call / erase request
        int rc;                       // a failed command is the step's -1, whatever its status
        std::vector<std::string> calls;
    };
    const std::string kWrite = "/usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l " + std::to_string(bytes.size()) + " -m " +
                               image;
    const Case cases[] = {
        {"a torn first write, read back wrong", 2, 0, 0, {kErase, kWrite, kErase, kWrite}},
        {"the erase before the retry fails: nothing written after it", 2, 8, -1, {kErase, kWrite, kErase}},
    };
    for (const Case &c : cases) {
        fakemtd::Flash flash;
        fakemtd::Device &dev = flash.Add(kDevice, fakemtd::Nand(8 * 0x20000));
        // Offset of block 1, the second of the eight, so the image has to step over it in the
        // middle.
        dev.bad = {0x20000};
        // Leaves the blocks in a written state, so the first attempt needs its erase as well.
        dev.data.replace(0, bytes.size(), std::string(bytes.size(), '\x5a'));  // an old image
        dev.corruptWrite = c.corruptWrite;
        dev.failErase = c.failErase;
        NandCommands::calls.clear();
        FLASH_PLAN_S plan;
        UPDATE_PlanFlashWrite(&plan, FLASH_FROM_FILE, UPDATE_GetBoardProfile(8), kSquashfs, kDevice, image.c_str(),
                              FLASH_TYPE_NAND, 0, static_cast<uint32_t>(bytes.size()), 0);
        testing::internal::CaptureStdout();
        int rc = UPDATE_RunFlashPlan(&plan, kDevice, NandCommands::kOps);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, c.rc) << c.what;
        EXPECT_EQ(NandCommands::calls, c.calls) << c.what;
        // After the failed erase the content of the partition is not defined by the test, so just
        // the list of calls is checked there.
        if (c.rc == 0) {
            // Block 1 is bad: the image lies in blocks 0, 2, 3 and 4.
            std::string got = dev.data.substr(0, 0x20000) + dev.data.substr(2 * 0x20000, bytes.size() - 0x20000);
            // A plain comparison inside EXPECT_TRUE keeps 388 KiB of binary data out of the
            // failure message.
            EXPECT_TRUE(got == bytes) << c.what;
        }
    }
}

// The lengths are judged by whole pages of 2112 bytes: 3 * 2112 passes, while 3 * 2048 = 6144 is
// two such pages and 1920 bytes over, although it would be whole pages without the out-of-band
// bytes.
TEST(FlashRoom, OobImageMustBeWholePagesBeforeTheErase)
{
    // Board 8's program partition takes the file writer's "nandwrite -o":
    // 2048-byte pages, each followed by its 64 OOB bytes in the image.
    fakemtd::Flash flash;
    // One device serves all four cases, so its erase counter at the end covers them together.
    fakemtd::Device &dev = flash.Add("/dev/mtd5", fakemtd::Nand(16 * 0x20000));
    struct Case {
        uint32_t length;
        bool taken;
    } cases[] = {{3 * 2112, true}, {64 * 2112, true}, {3 * 2048, false}, {2112 + 1, false}};
    for (const Case &c : cases) {
        pkgtest::ScratchDir dir;
        int rc;
        {
            pkgtest::LogCapture log(dir);
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            rc = UPDATE_CheckFlashFits(UPDATE_GetBoardProfile(8), FLASH_ROOT_S{}, FLASH_FROM_FILE, "program.img",
                                       "/dev/mtd5", FLASH_TYPE_NAND, 0, c.length, 0);
            testing::internal::GetCapturedStdout();
            std::string err = testing::internal::GetCapturedStderr();
            // The text is compared for refused lengths alone; for accepted ones the return code is
            // enough.
            if (!c.taken) {
                EXPECT_EQ(err, "update program.img refused: " + std::to_string(c.length) +
                                   " bytes are not whole pages of 2112 bytes (each page with its out-of-band bytes, "
                                   "as /usr/sbin/nandwrite writes them to /dev/mtd5), nothing erased.\n");
            }
        }
        EXPECT_EQ(rc, c.taken ? 0 : -1) << c.length;
    }
    // Holds for accepted lengths too: the check decides and leaves erasing to the run of the plan.
    EXPECT_EQ(dev.erases, 0);
}

}  // namespace
