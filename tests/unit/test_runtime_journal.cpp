// The update journal on its own: what is written reads back the same, what a
// cut can leave never reads as a journal (nor blocks the reader), and a
// journal names one package only.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "pkg_test_util.h"
#include "runtime/journal.h"
#include "version/decision.h"

namespace {

UPDATE_JOURNAL_S Sample()
{
    UPDATE_JOURNAL_S st = {};
    snprintf(st.szPub, sizeof st.szPub, "R1222P14");
    snprintf(st.szInner, sizeof st.szInner, "NEWINNER");
    st.ulCrcNum = 4294967295u;
    st.ulKinds = 0x0a3;
    st.iOwnerPid = 4321;
    snprintf(st.szBootId, sizeof st.szBootId, "0f1e2d3c-aaaa-bbbb-cccc-0123456789ab");
    return st;
}

std::string Slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void Put(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

void ExpectSame(const UPDATE_JOURNAL_S &a, const UPDATE_JOURNAL_S &b)
{
    EXPECT_STREQ(a.szPub, b.szPub);
    EXPECT_STREQ(a.szInner, b.szInner);
    EXPECT_EQ(a.ulCrcNum, b.ulCrcNum);
    EXPECT_EQ(a.ulKinds, b.ulKinds);
    EXPECT_EQ(a.iOwnerPid, b.iOwnerPid);
    EXPECT_STREQ(a.szBootId, b.szBootId);
}

class Journal : public testing::Test {
protected:
    std::string Path() const { return dir_ / "update.journal"; }
    JournalState Read(UPDATE_JOURNAL_S *pst) const { return JOURNAL_ReadAt(Path().c_str(), pst); }
    pkgtest::ScratchDir dir_;
};

TEST_F(Journal, RoundTripAndClear)
{
    UPDATE_JOURNAL_S got;
    EXPECT_EQ(Read(&got), JournalState::None);

    // Version texts are package bytes: blanks, line ends, '%' and 128
    // characters must survive as they are.
    UPDATE_JOURNAL_S st = Sample();
    ASSERT_TRUE(UPDATE_Ok(JOURNAL_WriteAt(Path().c_str(), st)));
    ASSERT_EQ(Read(&got), JournalState::Open);
    ExpectSame(got, st);
    snprintf(st.szPub, sizeof st.szPub, "V 1%%2\nPUB:X\t\x7f\xff");
    memset(st.szInner, 'I', sizeof st.szInner - 1);
    st.szInner[sizeof st.szInner - 1] = '\0';
    st.szBootId[0] = '\0';
    ASSERT_TRUE(UPDATE_Ok(JOURNAL_WriteAt(Path().c_str(), st)));
    ASSERT_EQ(Read(&got), JournalState::Open);
    ExpectSame(got, st);
    // One line per field however odd the texts; no temporary file left.
    const std::string text = Slurp(Path());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7) << text;
    struct stat sb;
    EXPECT_NE(stat((Path() + ".new").c_str(), &sb), 0);

    EXPECT_TRUE(UPDATE_Ok(JOURNAL_ClearAt(Path().c_str())));
    EXPECT_EQ(Read(&got), JournalState::None);
    EXPECT_TRUE(UPDATE_Ok(JOURNAL_ClearAt(Path().c_str()))) << "clearing twice is no failure";

    // A failure keeps the system's errno: the run reads EROFS from it after
    // the config write took the journal's file system.
    const std::string absent = dir_ / "no-such-dir/update.journal";
    const UpdateResult stWrite = JOURNAL_WriteAt(absent.c_str(), st);
    EXPECT_EQ(stWrite.eOrigin, FailureOrigin::System);
    EXPECT_EQ(stWrite.lDetail, ENOENT);
    EXPECT_EQ(UPDATE_ResultCode(stWrite), -1);
}

TEST_F(Journal, WhatACutLeavesIsNeverAJournal)
{
    const UPDATE_JOURNAL_S st = Sample();
    ASSERT_TRUE(UPDATE_Ok(JOURNAL_WriteAt(Path().c_str(), st)));
    const std::string whole = Slurp(Path());

    // Cut during the write of the next one: its temporary file is torn, the
    // journal it was to replace reads as before.
    Put(Path() + ".new", whole.substr(0, whole.size() / 2));
    UPDATE_JOURNAL_S got;
    ASSERT_EQ(Read(&got), JournalState::Open);
    ExpectSame(got, st);
    // And the next write replaces the torn file.
    ASSERT_TRUE(UPDATE_Ok(JOURNAL_WriteAt(Path().c_str(), st)));
    EXPECT_EQ(Slurp(Path()), whole);

    // A file system without an atomic rename could leave any prefix, or a
    // block of other bytes: each is no journal, never an error that stops.
    for (size_t len : {size_t{0}, size_t{1}, whole.size() / 2, whole.size() - 1}) {
        Put(Path(), whole.substr(0, len));
        EXPECT_EQ(Read(&got), JournalState::Unreadable) << len << " bytes";
        EXPECT_EQ(got.szPub[0], '\0');
    }
    std::string flipped = whole;
    flipped[whole.find("R1222") + 1] = '3';  // a version that passes every parse, not the sum
    Put(Path(), flipped);
    EXPECT_EQ(Read(&got), JournalState::Unreadable);
    Put(Path(), std::string(3000, 'x'));
    EXPECT_EQ(Read(&got), JournalState::Unreadable);
    // And it is replaced by the next write like any other.
    ASSERT_TRUE(UPDATE_Ok(JOURNAL_WriteAt(Path().c_str(), st)));
    EXPECT_EQ(Read(&got), JournalState::Open);
}

TEST_F(Journal, NamesOnePackage)
{
    const UPDATE_JOURNAL_S st = Sample();
    EXPECT_TRUE(JOURNAL_SamePackage(st, "R1222P14", "NEWINNER", 4294967295u));
    EXPECT_FALSE(JOURNAL_SamePackage(st, "R1222P15", "NEWINNER", 4294967295u));
    EXPECT_FALSE(JOURNAL_SamePackage(st, "R1222P14", "NEWINNER2", 4294967295u));
    EXPECT_FALSE(JOURNAL_SamePackage(st, "R1222P14", "NEWINNER", 1u));
    EXPECT_EQ(JOURNAL_Describe(st), "R1222P14 (inner version NEWINNER, body CRC 4294967295: uImage, program, activex, oem)");
}

TEST_F(Journal, OwnerIsTheProcessInThisBoot)
{
    UPDATE_JOURNAL_S st = Sample();
    JOURNAL_SetOwnerSelf(&st);
    EXPECT_EQ(st.iOwnerPid, getpid());
    EXPECT_FALSE(JOURNAL_OwnedByParent(st));
    st.iOwnerPid = getppid();
    EXPECT_TRUE(JOURNAL_OwnedByParent(st));
    // The same number in another boot is another process.
    st.szBootId[0] = st.szBootId[0] == '0' ? '1' : '0';
    EXPECT_FALSE(JOURNAL_OwnedByParent(st));
}

}  // namespace
