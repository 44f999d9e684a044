// The checks counted while a package arrives: the body CRC and the
// signature's prehash over bytes fed in pieces, across attempts that start
// again and resumes that continue, and over a file another process writes.
// What the digest gives must be what one read of the finished file gives,
// or nothing (the check then reads the file).
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "package/crc.h"
#include "package/signature.h"
#include "package/stream_digest.h"
#include "pkg_test_util.h"
#include "pkgsign.h"
#include "runtime/fd.h"

namespace {

using pkgtest::Image;

class StreamDigest : public testing::Test {
public:
    void SetUp() override
    {
        std::string id, err;
        ASSERT_EQ(PKG_KeyGen(dir / "vendor", &id, &err), 0) << err;
        ASSERT_EQ(PKG_LoadKeys({dir / "vendor.pub"}, &ring, &err), 0) << err;
        PkgDescription pkg;
        pkg.inner = "INNER-NEW";
        pkg.pub = "R1205";
        pkg.compat = {"BOARD-A"};
        pkg.images = {Image(3, pkgtest::Bytes(700000, 1)), Image(8, pkgtest::Bytes(9000, 2))};
        pkg.slots = 11;
        pkgtest::Build(pkg, dir / "plain.bin");
        ASSERT_EQ(PKG_SignPackage(dir / "plain.bin", dir / "vendor.key", dir / "Program.bin", &id, &err), 0) << err;
        data = pkgtest::ReadAll(dir / "Program.bin");
        signedLen = data.size() - SIG_TRAILER_LEN;
        crc = PKG_CrcTable(Bytes() + PKG_HEADER_LEN, data.size() - PKG_HEADER_LEN, 0xFFFFFFFFu);
    }

    const unsigned char *Bytes() const { return reinterpret_cast<const unsigned char *>(data.data()); }

    void FeedRange(PackageDigest &d, size_t from, size_t to, size_t piece) const
    {
        for (size_t at = from; at < to; at += piece) d.Feed(at, Bytes() + at, std::min(piece, to - at));
    }

    // The digest's prehash verifies against the trailer, and its CRC is the file's.
    bool Sound(const PackageDigest &d) const
    {
        crypto_sign_state st;
        uint32_t counted = 0;
        if (!d.SignState(data.size(), signedLen, &st) || !d.BodyCrc(data.size(), &counted) || counted != crc)
            return false;
        SIG_TRAILER_S trailer;
        if (UPDATE_ParseSigTrailer(Bytes() + signedLen, SIG_TRAILER_LEN, data.size(), &trailer) != SIG_OK) return false;
        return crypto_sign_final_verify(&st, trailer.aucSig, ring.astKeys[0].aucPublic) == 0;
    }

    pkgtest::ScratchDir dir;
    SIG_KEYRING_S ring;
    std::string data;
    uint64_t signedLen = 0;
    uint32_t crc = 0;
};

TEST_F(StreamDigest, PiecesAttemptsAndResumesCountAsOneRead)
{
    const size_t n = data.size();
    const struct {
        const char *what;
        void (*feed)(const StreamDigest &, PackageDigest &);
    } cases[] = {
        {"one piece", [](const StreamDigest &t, PackageDigest &d) { t.FeedRange(d, 0, t.data.size(), t.data.size()); }},
        {"single bytes over the header, then blocks",
         [](const StreamDigest &t, PackageDigest &d) {
             t.FeedRange(d, 0, 5000, 1);
             t.FeedRange(d, 5000, t.data.size(), 65536);
         }},
        {"odd pieces across the 256 and 4096 borders",
         [](const StreamDigest &t, PackageDigest &d) { t.FeedRange(d, 0, t.data.size(), 4095); }},
        {"an attempt that broke off, then a resume from the byte after it",
         [](const StreamDigest &t, PackageDigest &d) {
             t.FeedRange(d, 0, 300001, 8192);
             t.FeedRange(d, 300001, t.data.size(), 7777);
         }},
        {"an attempt that started again from the first byte",
         [](const StreamDigest &t, PackageDigest &d) {
             t.FeedRange(d, 0, 400000, 8192);
             t.FeedRange(d, 0, t.data.size(), 8192);
         }},
        {"a restart told by Reset, then resumed",
         [](const StreamDigest &t, PackageDigest &d) {
             t.FeedRange(d, 0, 100, 10);
             d.Reset();
             t.FeedRange(d, 0, 200000, 65536);
             t.FeedRange(d, 200000, t.data.size(), 65536);
         }},
    };
    for (const auto &c : cases) {
        PackageDigest d;
        d.ExpectSignedLength(signedLen);
        c.feed(*this, d);
        EXPECT_EQ(d.Counted(), n) << c.what;
        EXPECT_TRUE(Sound(d)) << c.what;
    }
}

TEST_F(StreamDigest, WhatIsNotOneOrderedReadGivesNothing)
{
    const struct {
        const char *what;
        uint64_t expected;  // the signed length the digest was told
        void (*feed)(const StreamDigest &, PackageDigest &);
        bool bCrc;          // the body CRC is still usable
    } cases[] = {
        {"a gap", 0, [](const StreamDigest &t, PackageDigest &d) {
             t.FeedRange(d, 0, 100000, 4096);
             t.FeedRange(d, 100001, t.data.size(), 4096);
         }, false},
        {"bytes rewritten in the middle", 0, [](const StreamDigest &t, PackageDigest &d) {
             t.FeedRange(d, 0, 100000, 4096);
             t.FeedRange(d, 50000, t.data.size(), 4096);
         }, false},
        {"the file cut short", 0, [](const StreamDigest &t, PackageDigest &d) {
             t.FeedRange(d, 0, t.data.size() - 1, 4096);
         }, false},
        {"another signed length expected", 1, [](const StreamDigest &t, PackageDigest &d) {
             t.FeedRange(d, 0, t.data.size(), 4096);
         }, true},
        {"the signed length learned after the header went by, with no copy to read back", 2,
         [](const StreamDigest &t, PackageDigest &d) {
             t.FeedRange(d, 0, 8192, 8192);
             d.ExpectSignedLength(t.signedLen);
             t.FeedRange(d, 8192, t.data.size(), 8192);
         }, true},
    };
    for (const auto &c : cases) {
        PackageDigest d;
        if (c.expected == 0) d.ExpectSignedLength(signedLen);
        if (c.expected == 1) d.ExpectSignedLength(signedLen - 1);
        c.feed(*this, d);
        crypto_sign_state st;
        uint32_t counted = 0;
        EXPECT_FALSE(d.SignState(data.size(), signedLen, &st)) << c.what;
        EXPECT_EQ(d.BodyCrc(data.size(), &counted), c.bCrc) << c.what;
        if (c.bCrc) {
            EXPECT_EQ(counted, crc) << c.what;
        }
    }

    // A byte that differs in the stream gives a prehash that does not verify.
    std::string changed = data;
    changed[PKG_HEADER_LEN + 123] ^= 1;
    PackageDigest d;
    d.ExpectSignedLength(signedLen);
    d.Feed(0, reinterpret_cast<const unsigned char *>(changed.data()), changed.size());
    std::swap(data, changed);
    const bool bSound = Sound(d);
    std::swap(data, changed);
    EXPECT_FALSE(bSound);
}

TEST_F(StreamDigest, FollowsAFileAnotherProcessWrites)
{
    const std::string path = dir / "growing.bin";
    UniqueFd out(open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
    UniqueFd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(out && in);
    PackageDigest d;
    d.ReadsBackFrom(in.get());
    // First attempt: 10 000 bytes, then the client starts the file again.
    ASSERT_EQ(write(out.get(), data.data(), 10000), 10000);
    d.CatchUp(in.get(), 10000);
    ASSERT_EQ(ftruncate(out.get(), 0), 0);
    ASSERT_EQ(lseek(out.get(), 0, SEEK_SET), 0);
    d.Reset();
    // Second attempt, followed tick by tick; the signed length is known only
    // once the table has come in, long after the header went by.
    size_t at = 0;
    for (size_t step : {3000u, 9000u, 200000u, 1u, 0u}) {
        const size_t len = step == 0 ? data.size() - at : step;
        ASSERT_EQ(write(out.get(), data.data() + at, len), static_cast<ssize_t>(len));
        at += len;
        if (at > 100000) d.ExpectSignedLength(signedLen);
        ASSERT_EQ(d.CatchUp(in.get(), at), 0);
    }
    EXPECT_TRUE(Sound(d));
}

}  // namespace
