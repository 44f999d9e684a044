// The flash applets: option values, usage, refused operands and the support
// routines, and their copies and erases on a simulated flash that keeps the
// chips' rules. Copies on real flash are tried in the virtual recorder
// (tests/vrec).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

#include "flash/applets.h"
#include "flash/flash_io.h"
#include "fake_mtd.h"
#include "pkg_test_util.h"
#include "runtime/io.h"

namespace {

// Runs the flashcp and flash_eraseall entry points inside the test process and checks their
// status, their output and what they leave on the device. RunApplet turns a word list into argc
// and argv and returns the results as one AppletRun. FlashAppletFiles supplies a small regular
// file; FlashcpOnFlash replaces its content with a larger source and adds a fake flash, while
// EraseallOnFlash needs the fake flash alone. A flash test adds its device, plants old data or a
// failure, runs the applet and then reads the device's records. The last tests check the fake
// itself, since the others rest on it.
struct AppletRun {
    int status;
    std::string out;
    std::string err;
};

AppletRun RunApplet(const std::function<int(int, char **)> &applet, std::vector<std::string> words)
{
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = applet(static_cast<int>(words.size()), argv.data());
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    return {status, out, err};
}

// Gives each test its own directory holding one ten-byte regular file, which can be opened and
// read but is no flash device.
class FlashAppletFiles : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into its argument, so this has to be a writable array and
        // not a literal.
        char tmpl[] = "/tmp/flash_applets.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        file_ = dir_ + "/image.bin";
        FILE *f = fopen(file_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // Exactly ten bytes with no newline; ReadExactReportsShortReads counts on that length.
        fputs("0123456789", f);
        fclose(f);
    }
    void TearDown() override
    {
        // rmdir removes only an empty directory, so the file has to go first.
        unlink(file_.c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
    std::string file_;
};

// The prefix picks the base, and parsing stops at the first character that is no digit of that
// base: "010" is 8, "12abc" is 12, and "0x" or "abc" give 0. A bad number is therefore not told
// apart from a real 0. A minus sign wraps within 32 bits, so "-2" becomes 0xfffffffe.
TEST(FlashParseNumber, BasePrefixesAndNonNumbers)
{
    struct Case {
        const char *text;
        uint32_t value;
    };
    const Case cases[] = {
        {"0", 0},
        {"10", 10},
        {"0x20000", 0x20000},
        {"0X1f", 0x1f},
        {"010", 8},
        {"09", 0},  // octal stops at 9
        {"0x", 0},
        {"abc", 0},
        {"", 0},
        {"12abc", 12},
        {"  42", 42},
        {"4294967295", 0xffffffffu},
        {"4294967296", 0xffffffffu},  // out of range saturates, as strtoul on the recorder
        {"0x1ffffffff", 0xffffffffu},
        {"-1", 0xffffffffu},
        {"-2", 0xfffffffeu},
    };
    for (const Case &c : cases) EXPECT_EQ(FLASH_ParseNumber(c.text), c.value) << '"' << c.text << '"';
}

// The usage text goes to stderr with status 1, for -h as well, and stdout stays empty. An option
// that follows the operands is still taken as an option, so the closing "-g" in "a b -g" counts as
// one without its value.
TEST(Flashcp, UsageForHelpUnknownOptionsAndMissingValues)
{
    const std::string usage = "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n";
    const std::vector<std::vector<std::string>> lines = {
        {"flashcp", "-h"},
        {"flashcp", "-v", "a", "b"},
        {"flashcp", "-x"},
        {"flashcp", "a", "b", "-g"},
        {"flashcp", "-l"},
    };
    for (const auto &line : lines) {
        AppletRun r = RunApplet(UPDATE_FlashcpMain, line);
        EXPECT_EQ(r.status, 1) << line[1];
        EXPECT_EQ(r.err, usage) << line[1];
        EXPECT_EQ(r.out, "") << line[1];
    }
    // The name shown is the applet's argument zero.
    EXPECT_EQ(RunApplet(UPDATE_FlashcpMain, {"/tmp/busybox", "-h"}).err,
              "Usage: /tmp/busybox [-v] -g file_offset -l file_length -o flash_offset\n");
}

// The cases show the order of the checks: the source is opened first, then the device, and only
// then is the device tested for being MTD. A missing operand acts as an empty path, so a lone
// source gets past the first open and fails on '' at the second. The last case shows that options
// in front of the operands do not disturb this order.
TEST_F(FlashAppletFiles, FlashcpRefusesOperandsBeforeTouchingAnything)
{
    const std::string missing = dir_ + "/missing";
    struct Case {
        std::vector<std::string> line;
        std::string err;
    };
    const Case cases[] = {
        {{"flashcp"}, "update: can't open '' (error No such file or directory)\n"},
        {{"flashcp", missing, "/dev/null"}, "update: can't open '" + missing + "' (error No such file or directory)\n"},
        {{"flashcp", file_}, "update: can't open '' (error No such file or directory)\n"},
        {{"flashcp", file_, dir_}, "update: can't open '" + dir_ + "' (error Is a directory)\n"},
        {{"flashcp", file_, file_}, "update: " + file_ + " is not a MTD flash device\n"},
        {{"flashcp", "-g", "4", "-l", "2", file_, "/dev/null"}, "update: /dev/null is not a MTD flash device\n"},
    };
    for (const Case &c : cases) {
        AppletRun r = RunApplet(UPDATE_FlashcpMain, c.line);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "") << c.err;
    }
}

// A regular file opens but fails the char device check; /dev/null passes that check and fails at
// the first MTD request. The extra word after /dev/null changes nothing.
TEST_F(FlashAppletFiles, FlashEraseallRefusesWhatIsNoMtdDevice)
{
    struct Case {
        std::vector<std::string> line;
        std::string err;
    };
    const Case cases[] = {
        {{"flash_eraseall"}, "update: can't open '' (error No such file or directory)\n"},
        {{"flash_eraseall", file_}, "update: " + file_ + ": not a char device\n"},
        // A directory cannot be opened for writing at all.
        {{"flash_eraseall", dir_}, "update: can't open '" + dir_ + "' (error Is a directory)\n"},
        // The error text is the kernel's (a user-mode emulator answers ENOSYS
        // for MTD requests where Linux answers ENOTTY): only the message's form is fixed.
        {{"flash_eraseall", "/dev/null", "ignored"}, "update: ioctl 0x80204d01 failed (error "},
    };
    for (const Case &c : cases) {
        AppletRun r = RunApplet(UPDATE_FlashEraseallMain, c.line);
        EXPECT_EQ(r.status, 1) << c.err;
        // An expected text that ends in a newline is a whole message and must match exactly; one
        // without it is only the fixed beginning, so just that many characters are compared.
        if (c.err.back() == '\n')
            EXPECT_EQ(r.err, c.err);
        else
            EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
        EXPECT_EQ(r.out, "") << c.err;
    }
}

// A read that cannot be filled is a failure with a message, not a smaller count: after 4 of the 10
// bytes are taken, asking for 7 returns -1.
TEST_F(FlashAppletFiles, ReadExactReportsShortReads)
{
    int fd = open(file_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[16] = {};
    testing::internal::CaptureStderr();
    EXPECT_EQ(FLASH_ReadExact(fd, buf, 4), 0);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(FLASH_ReadExact(fd, buf, 7), -1);  // 6 bytes are left
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "update: short read\n");
    close(fd);
}

TEST(FlashIo, SeekAndWriteFailures)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    testing::internal::CaptureStderr();
    // A pipe cannot be positioned, so lseek fails here whatever the offset is.
    EXPECT_EQ(FLASH_Seek(fds[0], 4096), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "update: lseek(4096) (error Illegal seek)\n");
    close(fds[0]);
    close(fds[1]);

    // Writes to /dev/full fail with ENOSPC, which gives a full device without filling one.
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    // Cleared so that the ENOSPC found below can only have been set by the write, and so that the
    // helper is shown to leave errno intact for its caller.
    errno = 0;
    EXPECT_EQ(UPDATE_WriteAll(full, "abc", 3), -1);
    EXPECT_EQ(errno, ENOSPC);
    close(full);
}

// --- On a simulated flash.

constexpr const char kDev[] = "/dev/mtd0";

// i * 7 alone repeats every 256 bytes, so a chunk copied from a wrong multiple of 256 would still
// compare equal. Adding i / 251 shifts the values from one stretch to the next: 8192 bytes further
// on, the byte differs by 32 or 33.
std::string Pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
}

class FlashcpOnFlash : public FlashAppletFiles {
protected:
    void SetUp() override
    {
        FlashAppletFiles::SetUp();
        source_ = Pattern(0x23456);
        pkgtest::WriteAll(file_, source_);
    }
    AppletRun Copy(std::vector<std::string> options)
    {
        std::vector<std::string> line = {"flashcp"};
        line.insert(line.end(), options.begin(), options.end());
        line.push_back(file_);
        line.push_back(kDev);
        return RunApplet([this](int argc, char **argv) { return UPDATE_FlashcpOn(flash_.Ops(), argc, argv); }, line);
    }
    fakemtd::Flash flash_;
    std::string source_;
};

TEST_F(FlashcpOnFlash, CopiesTheRegionIntoErasedBlocks)
{
    // A NOR chip of 0x10000-byte blocks holding old data everywhere.
    struct Case {
        std::vector<std::string> options;
        uint32_t fileOffset, length, flashOffset;
        std::vector<uint64_t> erased;
    };
    const Case cases[] = {
        {{}, 0, 0x23456, 0, {0, 0x10000, 0x20000}},                                   // no -l: the whole source
        {{"-l", "1", "-o", "0x30000"}, 0, 1, 0x30000, {0x30000}},              // one byte, one block
        {{"-g", "3", "-l", "0x20000", "-o", "0x10000"}, 3, 0x20000, 0x10000, {0x10000, 0x20000}},  // whole blocks
        {{"-g", "010", "-l", "8193", "-o", "0x20000"}, 8, 8193, 0x20000, {0x20000}},  // a chunk and one byte
    };
    for (const Case &c : cases) {
        fakemtd::Device &dev = flash_.Add(kDev, fakemtd::Nor(0x40000));
        const std::string old = Pattern(0x40000).substr(5) + "12345";
        dev.data = old;
        AppletRun r = Copy(c.options);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(dev.erased, c.erased);
        EXPECT_TRUE(dev.data.compare(c.flashOffset, c.length, source_, c.fileOffset, c.length) == 0);
        // The rest of the erased blocks reads erased, everything else as before.
        for (size_t i = 0; i < dev.data.size(); ++i) {
            if (i >= c.flashOffset && i < c.flashOffset + c.length) continue;
            bool bErased = false;
            for (uint64_t b : c.erased) bErased = bErased || (i >= b && i < b + dev.eraseSize);
            ASSERT_EQ(dev.data[i], bErased ? '\xff' : old[i]) << "byte " << i;
        }
    }
}

TEST_F(FlashcpOnFlash, RegionAcrossFourGiBIsErasedWhereItIsWritten)
{
    // A chip beyond 4 GiB, of which the simulation holds the blocks around
    // the 4 GiB mark: an erase position kept in 32 bits would come round to
    // the chip's first block.
    fakemtd::Device chip = fakemtd::Nor(0x40000);
    chip.heldFrom = 0xfffe0000;
    fakemtd::Device &dev = flash_.Add(kDev, std::move(chip));
    AppletRun r = Copy({"-l", "0x20000", "-o", "0xffff0000"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dev.erased, (std::vector<uint64_t>{0xffff0000, 0x100000000}));
    EXPECT_TRUE(dev.data.compare(0x10000, 0x20000, source_, 0, 0x20000) == 0);
}

// Sizes are shown in whole KiB, rounded down, with one line per chunk. 8193 bytes are a chunk of
// 8192 and one of 1, which gives 0/8 and then 8/8.
TEST_F(FlashcpOnFlash, ProgressLines)
{
    flash_.Add(kDev, fakemtd::Nor(0x40000));
    AppletRun r = Copy({"-l", "8193"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "\rErasing block: 1/1 (100%) \n"
              "\rWriting kb: 0/8 (0%) \rWriting kb: 8/8 (100%) \n"
              "\rVerifying kb: 0/8 (0%) \rVerifying kb: 8/8 (100%) \n");
    // A single byte rounds to a total of 0 KiB; the percentage must then be 0 and not a division
    // by zero.
    EXPECT_NE(Copy({"-l", "1"}).out.find("\rWriting kb: 0/0 (0%) \n"), std::string::npos);
}

// Each case stops at a different stage, and the erase count tells how far the copy got. The region
// check comes before any erase (0x3ff80 + 0x100 is 0x40080, past 0x40000), so its count is 0. The
// short source shows only on reading, after its block is erased: 0x23456 - 0x23000 leaves 0x456
// bytes where 0x1000 are asked for. 0x4000 bytes are two chunks, so a fault in the second write is
// reported at 0x2000.
TEST_F(FlashcpOnFlash, FailuresStopAtTheFirstWithTheirMessage)
{
    struct Case {
        const char *what;
        std::vector<std::string> options;
        // Sets up the fault on the new device before the copy runs. The lambdas capture nothing,
        // which is what lets them convert to a plain function pointer.
        void (*plant)(fakemtd::Device &);
        std::string err;
        int erases;  // erase requests made
    };
    const std::string dev = kDev;
    const Case cases[] = {
        {"offset off the block grid", {"-l", "16", "-o", "0x100"}, [](fakemtd::Device &) {},
         "update: erase error at 0x100 on " + dev + " (error Invalid argument)\n", 1},
        {"second block refuses its erase", {"-l", "0x20000"}, [](fakemtd::Device &d) { d.failErase = 2; },
         "update: erase error at 0x10000 on " + dev + " (error Input/output error)\n", 2},
        {"source shorter than the region", {"-g", "0x23000", "-l", "0x1000"}, [](fakemtd::Device &) {},
         "update: short read\n", 1},
        {"write fails", {"-l", "0x4000"}, [](fakemtd::Device &d) { d.failWrite = 2; },
         "update: write error at 0x2000 on " + dev + ", write returned -1 (error Input/output error)\n", 1},
        {"second chunk lands wrong", {"-l", "0x4000"}, [](fakemtd::Device &d) { d.corruptWrite = 2; },
         "update: verification mismatch at 0x2000\n", 1},
        {"region past the end of the chip", {"-l", "0x100", "-o", "0x3ff80"}, [](fakemtd::Device &) {},
         "update: region 0x3ff80+0x100 exceeds " + dev + " (size 0x40000)\n", 0},
    };
    for (const Case &c : cases) {
        fakemtd::Device &d = flash_.Add(kDev, fakemtd::Nor(0x40000));
        c.plant(d);
        AppletRun r = Copy(c.options);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        // Refused requests count too: the case whose second erase fails expects 2.
        EXPECT_EQ(d.erases, c.erases) << c.what;
    }
}

class EraseallOnFlash : public testing::Test {
protected:
    AppletRun Erase()
    {
        return RunApplet([this](int argc, char **argv) { return UPDATE_FlashEraseallOn(flash_.Ops(), argc, argv); },
                         {"flash_eraseall", kDev});
    }
    fakemtd::Flash flash_;
};

TEST_F(EraseallOnFlash, ErasesEveryGoodBlock)
{
    // NOR keeps no bad-block table: every block is erased.
    fakemtd::Device &nor = flash_.Add(kDev, fakemtd::Nor(0x40000));
    nor.data = Pattern(0x40000);
    AppletRun r = Erase();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nor.erased, (std::vector<uint64_t>{0, 0x10000, 0x20000, 0x30000}));
    EXPECT_EQ(nor.data, std::string(0x40000, '\xff'));
    // Each line shows the offset in hex and its share of the chip, 0x10000 of 0x40000 being 25%; a
    // closing line at the full size brings it to 100%.
    EXPECT_EQ(r.out,
              "\rErasing 64 Kibyte @ 0 -  0% complete.\rErasing 64 Kibyte @ 10000 - 25% complete."
              "\rErasing 64 Kibyte @ 20000 - 50% complete.\rErasing 64 Kibyte @ 30000 - 75% complete."
              "\rErasing 64 Kibyte @ 40000 - 100% complete.\n");

    // A bad NAND block is skipped, left as it is and shown by its offset.
    fakemtd::Device &nand = flash_.Add(kDev, fakemtd::Nand(0x60000));
    nand.data = Pattern(0x60000);
    nand.bad = {0x20000};
    r = Erase();
    EXPECT_EQ(r.status, 0) << r.err;
    // Only blocks really erased are recorded, so the bad one at 0x20000 must be absent here.
    EXPECT_EQ(nand.erased, (std::vector<uint64_t>{0, 0x40000}));
    EXPECT_TRUE(nand.data.compare(0x20000, 0x20000, Pattern(0x60000), 0x20000, 0x20000) == 0);
    // The skipped block has its message in place of a progress line, and the message goes to
    // stdout like the progress. 0x40000 of 0x60000 is 66.7%, cut to 66.
    EXPECT_EQ(r.out,
              "\rErasing 128 Kibyte @ 0 -  0% complete.update: \nSkipping bad block at 0x00020000\n"
              "\rErasing 128 Kibyte @ 40000 - 66% complete.\rErasing 128 Kibyte @ 60000 - 100% complete.\n");
}

// The bad-block check comes before the erase, so without a table the first block is not touched.
// With the second erase refused, one block has been erased and the third is not tried.
TEST_F(EraseallOnFlash, Failures)
{
    struct Case {
        const char *what;
        void (*plant)(fakemtd::Device &);
        std::string err;
        size_t erased;
    };
    const Case cases[] = {
        {"NAND without a bad-block table", [](fakemtd::Device &d) { d.badBlockTable = false; },
         "update: bad block check not available\n", 0},
        {"erase refused", [](fakemtd::Device &d) { d.failErase = 2; },
         "update: ioctl 0x40084d02 failed (error Input/output error)\n", 1},
    };
    for (const Case &c : cases) {
        fakemtd::Device &d = flash_.Add(kDev, fakemtd::Nand(0x60000));
        c.plant(d);
        AppletRun r = Erase();
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(d.erased.size(), c.erased) << c.what;
    }
}

TEST(FakeMtd, KeepsTheChipsWriteRules)
{
    fakemtd::Flash flash;
    flash.Add("/dev/mtd1", fakemtd::Nand(0x40000));
    flash.Add("/dev/mtd2", fakemtd::Nor(0x20000));
    const MTD_DEVICE_S nand = MTD_Open(flash.Ops(), "/dev/mtd1", O_RDWR);
    const MTD_DEVICE_S nor = MTD_Open(flash.Ops(), "/dev/mtd2", O_RDWR);
    ASSERT_TRUE(nand.fd);
    ASSERT_TRUE(nor.fd);
    const std::string page(2048, 'a');
    // A NAND page once between erases, whole pages only, nothing into a bad block.
    EXPECT_EQ(MTD_Write(nand, 0, page.data(), page.size()), 0);
    EXPECT_EQ(MTD_Write(nand, 0, page.data(), page.size()), -EIO);
    EXPECT_EQ(MTD_Write(nand, 4096, page.data(), 100), -EINVAL);
    EXPECT_EQ(MTD_Erase(nand, 0, 0x20000), 0);
    EXPECT_EQ(MTD_Write(nand, 0, page.data(), page.size()), 0);
    flash.At("/dev/mtd1").bad = {0x20000};
    EXPECT_EQ(MTD_Write(nand, 0x20000, page.data(), page.size()), -EIO);
    EXPECT_EQ(MTD_Erase(nand, 0, 0x40000), -EIO);
    EXPECT_EQ(MTD_IsBadBlock(nand, 0x20800), 1);
    // NOR only clears bits: over old data the read-back differs.
    EXPECT_EQ(MTD_Write(nor, 0, "\x0f", 1), 0);
    EXPECT_EQ(MTD_Write(nor, 0, "\xf1", 1), 0);
    size_t first = 99;
    EXPECT_EQ(MTD_CompareBuffer(nor, 0, "\xf1", 1, &first), 1);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(MTD_CompareBuffer(nor, 0, "\x01", 1), 0);
    EXPECT_EQ(MTD_IsBadBlock(nor, 0), -EOPNOTSUPP);
    EXPECT_EQ(MTD_CompareBuffer(nor, 0x1ffff, "\xff\xff", 2), -EIO);  // the device ends first
}

// The read-back takes the image from a package in RAM through its mapping
// and from any other file by reading it: the same answers either way, bad
// blocks skipped as written, the first difference named, a package that ends
// before the image a failed read.
TEST(FakeMtd, ReadBackFromAMappedOrAReadImage)
{
    fakemtd::Flash flash;
    fakemtd::Device &dev = flash.Add("/dev/mtd1", fakemtd::Nand(0x80000));
    dev.bad = {0x20000};
    // Longer than a mapped window, so that the comparison crosses window edges.
    std::string image(0x50000 + 100, '\0');
    static_assert(0x50000 > UPDATE_MAP_WINDOW, "the image spans more than one window");
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 31 + 7);
    const std::string head(4096, 'h');  // the image lies behind a head, as in a package
    // Written as the NAND writer does: the bad block skipped.
    dev.data.replace(0, 0x20000, image, 0, 0x20000);
    dev.data.replace(0x40000, image.size() - 0x20000, image, 0x20000, std::string::npos);

    pkgtest::ScratchDir dir;
    std::vector<std::string> places = {dir / "Program.bin"};
    struct statfs fs {};
    if (statfs("/dev/shm", &fs) == 0 && fs.f_type == 0x01021994)
        places.push_back("/dev/shm/update-readback-" + std::to_string(getpid()));
    for (const std::string &path : places) {
        {
            UniqueFd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            ASSERT_TRUE(out);
            const std::string bytes = head + image;
            ASSERT_EQ(write(out.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        }
        UniqueFd src(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        unlink(path.c_str());
        ASSERT_TRUE(src);
        const MTD_DEVICE_S mtd = MTD_Open(flash.Ops(), "/dev/mtd1", O_RDONLY);
        ASSERT_TRUE(mtd.fd);
        MTD_INFO_S info{};
        ASSERT_EQ(MTD_GetInfo(mtd, &info), 0);
        MTD_MISMATCH_S where{};
        EXPECT_EQ(MTD_CompareSkipBad(mtd, info, 0, src.get(), head.size(), image.size(), false, &where), 0) << path;

        dev.data[0x40000 + 0x10000 + 5] ^= 1;
        EXPECT_EQ(MTD_CompareSkipBad(mtd, info, 0, src.get(), head.size(), image.size(), false, &where), 1) << path;
        EXPECT_EQ(where.ullImageOffset, 0x30005u) << path;
        EXPECT_EQ(where.ullDeviceOffset, 0x50005u) << path;
        dev.data[0x40000 + 0x10000 + 5] ^= 1;

        EXPECT_EQ(MTD_CompareSkipBad(mtd, info, 0, src.get(), head.size(), image.size() + 1, false, &where), -EIO)
            << path;
    }
}

}  // namespace
