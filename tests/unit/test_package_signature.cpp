// Package and image signatures: the trailer parser, signing with the package
// tool's code and the recorder's verification, the trust directory.
#include <functional>

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

#include "package/crc.h"
#include "package/signature.h"
#include "pkg_test_util.h"
#include "pkgsign.h"
#include "runtime/fd.h"
#include "sandboxed.h"

namespace {

using pkgtest::Image;

// Packages and images are signed with the PKG_ functions and then checked with the UPDATE_
// functions, so both sides must agree on the trailer, the key texts and what a signature covers.
// The trailer and key text tests work on bytes in memory. The Signed fixture makes two key pairs,
// trusts one and signs a package that its tests change, cut or sign again before verifying.
// SandboxedSignature runs the whole check against the fixed directory /program/update-keys, where
// the files present decide whether signatures are required.
std::string TrailerBytes(uint64_t signedLen, unsigned char idByte = 0x11)
{
    SIG_TRAILER_S st = {};
    memset(st.aucKeyId, idByte, sizeof st.aucKeyId);
    st.ullSignedLen = signedLen;
    memset(st.aucSig, 0x5a, sizeof st.aucSig);
    unsigned char out[SIG_TRAILER_LEN];
    UPDATE_PutSigTrailer(&st, out);
    return std::string(reinterpret_cast<char *>(out), sizeof out);
}

// Hands the parser the end of the file, at most two trailer lengths, together with the full size,
// and returns its verdict alone. With a 5000-byte body and a whole trailer the tail starts at 5000
// - SIG_TRAILER_LEN, so body bytes precede the trailer and the parser has to find it at the end.
int Parse(const std::string &file, uint64_t fileSize)
{
    const size_t tail = file.size() < 2 * SIG_TRAILER_LEN ? file.size() : 2 * SIG_TRAILER_LEN;
    SIG_TRAILER_S st;
    return UPDATE_ParseSigTrailer(reinterpret_cast<const unsigned char *>(file.data()) + file.size() - tail, tail,
                                  fileSize, &st);
}

TEST(SigTrailer, ParsesWhatItFindsAtTheEnd)
{
    const std::string body = pkgtest::Bytes(5000, 3);
    const std::string good = body + TrailerBytes(body.size());
    // A trailer is accepted when its signed length plus its own size gives the file size: 5000
    // passes here, 5001 and 4999 do not. UINT64_MAX is there because adding the trailer's size to
    // it would wrap around to a small number. The eight characters of the magic at the end of a
    // file already count as a cut trailer, while the first seven alone count as no trailer.
    const struct {
        const char *what;
        std::string file;
        int expected;
    } cases[] = {
        {"a trailer behind the signed part", good, SIG_OK},
        {"no trailer", body, SIG_ABSENT},
        {"an empty file", "", SIG_ABSENT},
        {"a file shorter than a trailer", "UPDSIG0", SIG_ABSENT},
        {"cut by one byte", good.substr(0, good.size() - 1), SIG_TRUNCATED},
        {"cut to its magic", body + "UPDSIG01", SIG_TRUNCATED},
        {"a signed length past the file", body + TrailerBytes(body.size() + 1), SIG_LENGTH},
        {"a signed length short of the trailer", body + TrailerBytes(body.size() - 1), SIG_LENGTH},
        {"a huge signed length", body + TrailerBytes(UINT64_MAX), SIG_LENGTH},
        {"a trailer alone claiming a body", TrailerBytes(4096), SIG_LENGTH},
    };
    for (const auto &c : cases) EXPECT_EQ(Parse(c.file, c.file.size()), c.expected) << c.what;

    SIG_TRAILER_S st;
    // A tail of exactly one trailer is enough, without body bytes ahead of it. The fields are then
    // compared with what TrailerBytes put in; index 63 is the last byte of a 64-byte Ed25519
    // signature.
    const auto *p = reinterpret_cast<const unsigned char *>(good.data()) + good.size() - SIG_TRAILER_LEN;
    ASSERT_EQ(UPDATE_ParseSigTrailer(p, SIG_TRAILER_LEN, good.size(), &st), SIG_OK);
    EXPECT_EQ(st.ullSignedLen, body.size());
    EXPECT_EQ(st.aucKeyId[0], 0x11);
    EXPECT_EQ(st.aucSig[63], 0x5a);
}

TEST(SigKeys, PublicKeyText)
{
    const std::string hex(64, 'a');
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    // A key is the word ed25519, a space and exactly 64 hex digits, which make 32 bytes. Text may
    // follow after a space or a newline, but a 65th digit is refused, not cut off. A secret key's
    // text is refused by its first word, so it cannot be loaded as a public key by mistake.
    const struct {
        std::string text;
        int expected;
    } cases[] = {
        {"ed25519 " + hex, 0},
        {"ed25519 " + hex + "\n", 0},
        {"ed25519 " + hex + " vendor 0123\n", 0},
        {"ed25519 " + hex.substr(1), -1},
        {"ed25519 " + hex + "a", -1},
        {"ed25519 " + hex.substr(1) + "g", -1},
        {"ed25519-secret " + hex + hex, -1},
        {"", -1},
    };
    for (const auto &c : cases) EXPECT_EQ(UPDATE_ParsePublicKey(c.text.data(), c.text.size(), pk), c.expected) << c.text;
    // Two digits make one byte, so "aa" becomes 0xaa.
    EXPECT_EQ(pk[0], 0xaa);
}

// The ring holds the vendor key alone. The other key is just as well formed but not in it, which
// lets the tests tell an untrusted signature from a wrong one.
class Signed : public testing::Test {
protected:
    // The first image has to stay longer than 270000 bytes, because a later test changes the byte
    // at that distance into the body. The version texts are repeated in Tampered and in the crcSum
    // tests, so a change here must be made there too. keyId is the id reported by signing, which
    // verification must name again.
    void SetUp() override
    {
        std::string id, err;
        ASSERT_EQ(PKG_KeyGen(dir / "vendor", &id, &err), 0) << err;
        ASSERT_EQ(PKG_KeyGen(dir / "other", &id, &err), 0) << err;
        ASSERT_EQ(PKG_LoadKeys({dir / "vendor.pub"}, &ring, &err), 0) << err;
        PkgDescription pkg;
        pkg.inner = "INNER-NEW";
        pkg.pub = "R1205";
        pkg.compat = {"BOARD-A", "BOARD-B"};
        pkg.images = {Image(3, pkgtest::Bytes(300000, 1)), Image(8, pkgtest::Bytes(7000, 2))};
        pkg.slots = 11;
        pkgtest::Build(pkg, unsignedPath);
        ASSERT_EQ(PKG_SignPackage(unsignedPath, dir / "vendor.key", path, &keyId, &err), 0) << err;
    }

    // Checks against the fixture's ring and drops the key id. Tests that need the id or another
    // ring call UPDATE_VerifyPackageFile themselves.
    int Verify(const std::string &p) const
    {
        unsigned char id[SIG_KEY_ID_LEN];
        return UPDATE_VerifyPackageFile(p.c_str(), &ring, id);
    }

    // A copy with the bytes at an offset replaced and crcSum made to match
    // again, as someone who changes a package without the key would.
    std::string Tampered(size_t offset, const std::string &bytes) const
    {
        std::string data = pkgtest::ReadAll(path);
        data.replace(offset, bytes.size(), bytes);
        // The count runs to the end of the file, so the trailer is included just as crcSum of a
        // signed package includes it.
        const uint32_t crc = PKG_CrcTable(reinterpret_cast<const unsigned char *>(data.data()) + PKG_HEADER_LEN,
                                          data.size() - PKG_HEADER_LEN, 0xFFFFFFFFu);
        // The text before the number must be exactly what SetUp's description produces. Any other
        // text would break the signature by itself, and a case would then fail to verify for a
        // reason it does not mean to test.
        std::string head = "INNER-NEW$$R1205$" + std::to_string(crc);
        head.resize(PKG_VERSION_HEAD_LEN, '\0');
        // A change inside the version head must not be overwritten by the rebuilt text. It needs
        // no new crcSum either, because the header lies outside the body CRC.
        if (offset >= PKG_VERSION_HEAD_LEN) data.replace(0, head.size(), head);
        // The name comes from the offset alone, so a second call with the same offset in one test
        // replaces the first file.
        const std::string out = dir / ("tampered" + std::to_string(offset));
        pkgtest::WriteAll(out, data);
        return out;
    }

    // dir must stay ahead of the two paths: members are initialised in order of declaration and
    // the paths are built from it.
    pkgtest::ScratchDir dir;
    std::string unsignedPath = dir / "unsigned.bin";
    std::string path = dir / "Program.bin";
    std::string keyId;
    SIG_KEYRING_S ring;
};

TEST_F(Signed, SignedPackageVerifiesAndStaysSoundForKeylessRecorders)
{
    EXPECT_EQ(Verify(path), SIG_OK);
    PkgInfo info;
    std::string err;
    ASSERT_EQ(PKG_InspectPackage(path, &info, &err), 0) << err;
    EXPECT_TRUE(PKG_PackageProblems(info).empty());  // crcSum covers the trailer
    // Signing adds one trailer and nothing else to the file's length.
    EXPECT_EQ(info.size, pkgtest::ReadAll(unsignedPath).size() + SIG_TRAILER_LEN);
    EXPECT_EQ(PKG_ReadSignature(path).keyId, keyId);

    // Signed again, by the other key: the trailer is replaced, not added.
    const std::string again = dir / "again.bin";
    std::string otherId;
    ASSERT_EQ(PKG_SignPackage(path, dir / "other.key", again, &otherId, &err), 0) << err;
    EXPECT_EQ(pkgtest::ReadAll(again).size(), info.size);
    // The signature itself is good, but the ring holds the vendor key alone, so the verdict names
    // the missing trust and not a mismatch.
    EXPECT_EQ(Verify(again), SIG_UNTRUSTED);
    EXPECT_EQ(PKG_ReadSignature(again).keyId, otherId);
}

TEST_F(Signed, EveryInterpretedByteIsCovered)
{
    const std::string data = pkgtest::ReadAll(path);
    const size_t kernelAt = PKG_HEADER_LEN;
    // The replacements keep the file's length, so the trailer still parses and the verdict is a
    // mismatch rather than a length error. Offset 11 is the R of R1205: "INNER-NEW" has 9
    // characters and two $ follow. An XOR with 1 makes sure that a byte really changes whatever it
    // held; the fixed values must differ from what the package has there, such as 0x0c (12)
    // against the 11 slots set in SetUp.
    const struct {
        const char *what;
        size_t offset;
        std::string bytes;
    } cases[] = {
        {"InnerVersion", 0, "X"},
        {"PubVersion", 11, "9"},
        {"a board name", PKG_COMPATLIST_OFFSET, "X"},
        {"the sub-image count", PKG_COUNT_OFFSET, "\x0c"},
        {"an entry's offset", PKG_TABLE_OFFSET + 3 * sizeof(FileStruct) + 132, "\x01"},
        {"an image byte", kernelAt + 1000, std::string(1, static_cast<char>(data[kernelAt + 1000] ^ 1))},
        {"the last image byte", data.size() - SIG_TRAILER_LEN - 1, "\x7f"},
        {"the signature", data.size() - 1, std::string(1, static_cast<char>(data.back() ^ 1))},
    };
    for (const auto &c : cases) EXPECT_EQ(Verify(Tampered(c.offset, c.bytes)), SIG_MISMATCH) << c.what;
}

TEST_F(Signed, RefusedWithTheReason)
{
    const std::string data = pkgtest::ReadAll(path);
    const std::string cut = dir / "cut.bin";
    // Taking 10 bytes off the end leaves the trailer's beginning in place, so the file counts as
    // cut and not as unsigned.
    pkgtest::WriteAll(cut, data.substr(0, data.size() - 10));
    const std::string longer = dir / "longer.bin";
    std::string bytes = data;
    // One byte of the signed length is overwritten inside the trailer. The file keeps its size, so
    // the recorded length no longer fits it.
    bytes.replace(bytes.size() - SIG_TRAILER_LEN + 16, 1, "\xff");
    pkgtest::WriteAll(longer, bytes);
    std::string err;
    SIG_KEYRING_S other;
    ASSERT_EQ(PKG_LoadKeys({dir / "other.pub"}, &other, &err), 0) << err;
    unsigned char id[SIG_KEY_ID_LEN];

    EXPECT_EQ(Verify(unsignedPath), SIG_ABSENT);
    EXPECT_EQ(Verify(cut), SIG_TRUNCATED);
    EXPECT_EQ(Verify(longer), SIG_LENGTH);
    EXPECT_EQ(Verify(dir / "missing.bin"), SIG_UNREADABLE);
    // The key id is filled in although the key is not in the ring, and the text made from it below
    // depends on that.
    EXPECT_EQ(UPDATE_VerifyPackageFile(path.c_str(), &other, id), SIG_UNTRUSTED);
    char text[SIG_KEY_ID_TEXT_LEN];
    UPDATE_SigKeyIdText(id, text);
    EXPECT_EQ(text, keyId);  // named, so the log can say which key it was
}

TEST_F(Signed, CrcSumIsOutsideTheSignatureAndFieldsBehindItAreKept)
{
    // crcSum is written after signing: another value leaves the signature whole.
    std::string data = pkgtest::ReadAll(path);
    // The prefix has 9 + 2 + 5 + 1 = 17 characters, so index 17 is the first digit of crcSum.
    const size_t crcAt = std::string("INNER-NEW$$R1205$").size();
    // Picks 2 if the digit is 1 and 1 otherwise, so the digit is sure to change.
    data[crcAt] = data[crcAt] == '1' ? '2' : '1';
    const std::string other = dir / "crc.bin";
    pkgtest::WriteAll(other, data);
    EXPECT_EQ(Verify(other), SIG_OK);

    // Signing rewrites crcSum only; a field behind it survives.
    PkgDescription pkg;
    // The builder puts the body's CRC in place of %CRC%. The field behind it makes the text longer
    // than the usual head, which signing has to carry over when the new number may have more or
    // fewer digits.
    pkg.headRaw = "I$F$P$%CRC%$extra";
    pkg.compat = {"BOARD-A"};
    pkg.images = {Image(3, pkgtest::Bytes(100, 4))};
    pkgtest::Build(pkg, dir / "raw.bin");
    std::string id, err;
    // Input and output are the same path, so this also covers signing in place.
    ASSERT_EQ(PKG_SignPackage(dir / "raw.bin", dir / "vendor.key", dir / "raw.bin", &id, &err), 0) << err;
    PkgInfo info;
    ASSERT_EQ(PKG_InspectPackage(dir / "raw.bin", &info, &err), 0) << err;
    // bodyCrc is counted over the signed file and includes the trailer, so the text must hold the
    // new number and not the one the package was built with.
    EXPECT_EQ(info.headText, "I$F$P$" + std::to_string(info.bodyCrc) + "$extra");
    EXPECT_EQ(Verify(dir / "raw.bin"), SIG_OK);
}

// The recorder checks the signature and the body CRC in one read of the
// package: each check still fails on what it covers, and the CRC counted in
// that read is the one a read of its own counts.
TEST_F(Signed, OneReadCountsTheBodyCrcBesideTheSignature)
{
    const std::string data = pkgtest::ReadAll(path);
    const size_t crcAt = std::string("INNER-NEW$$R1205$").size();
    std::string crcSumChanged = data;
    crcSumChanged[crcAt] = crcSumChanged[crcAt] == '1' ? '2' : '1';
    std::string sigChanged = data;
    sigChanged.back() = static_cast<char>(sigChanged.back() ^ 1);
    pkgtest::WriteAll(dir / "crcsum.bin", crcSumChanged);
    pkgtest::WriteAll(dir / "sig.bin", sigChanged);
    // sig and crc are the results of the two checks, and the rows cover the four combinations.
    // crcSum lies outside the signature, so changing it fails the CRC alone. Tampered makes crcSum
    // match again, which leaves the signature to object. The signature bytes count towards the
    // body CRC, so damage there fails both.
    const struct {
        const char *what;
        std::string file;
        int sig;
        int crc;
    } cases[] = {
        {"a sound package", path, SIG_OK, 0},
        {"crcSum changed: the CRC check fails", dir / "crcsum.bin", SIG_OK, -1},
        {"an image byte changed, crcSum made to match: the signature fails", Tampered(PKG_HEADER_LEN + 270000, "\x01"),
         SIG_MISMATCH, 0},
        {"a signature byte changed: both fail", dir / "sig.bin", SIG_MISMATCH, -1},
    };
    for (const auto &c : cases) {
        CountedCrc counted;
        unsigned char id[SIG_KEY_ID_LEN];
        EXPECT_EQ(UPDATE_VerifyPackageFile(c.file.c_str(), &ring, id, &counted), c.sig) << c.what;
        // The CRC must be counted even when the signature turns out wrong, because the read has
        // gone through the whole body by then.
        ASSERT_TRUE(counted.bCounted) << c.what;
        uint32_t separate = 0;
        {
            UniqueFd fd(open(c.file.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(UPDATE_CountFileCrc(fd.get(), &separate), 0) << c.what;
        }
        EXPECT_EQ(counted.ulValue, separate) << c.what;
        // Twelve characters are enough for the at most ten digits of a 32-bit number. stoul stops
        // at the first character that is no digit, here the NUL padding of the head.
        const std::string head = pkgtest::ReadAll(c.file).substr(crcAt, 12);
        EXPECT_EQ(UPDATE_CheckCountedCrc(static_cast<uint32_t>(std::stoul(head)), c.file.c_str(), counted), c.crc)
            << c.what;
    }

    // Refused before the read: nothing counted, so the CRC check reads itself.
    CountedCrc counted;
    unsigned char id[SIG_KEY_ID_LEN];
    EXPECT_EQ(UPDATE_VerifyPackageFile(unsignedPath.c_str(), &ring, id, &counted), SIG_ABSENT);
    EXPECT_FALSE(counted.bCounted);
}

TEST_F(Signed, BrokenPackageIsNotSigned)
{
    PkgDescription pkg;
    pkg.compat = {"BOARD-A"};
    pkg.images = {Image(3, pkgtest::Bytes(100, 4))};
    // The package is built with a crcSum that does not fit its body. Signing writes a new crcSum,
    // so without this refusal it would turn a damaged package into one that passes both checks.
    pkg.bCrcWrong = true;
    pkgtest::Build(pkg, dir / "bad.bin");
    std::string id, err;
    EXPECT_EQ(PKG_SignPackage(dir / "bad.bin", dir / "vendor.key", dir / "out.bin", &id, &err), -1);
    EXPECT_NE(err.find("does not match crcSum"), std::string::npos) << err;
    // The refusal has to come before the output exists, leaving no half-made file to be taken for
    // a signed package.
    EXPECT_NE(access((dir / "out.bin").c_str(), F_OK), 0);
}

TEST_F(Signed, KeyFiles)
{
    struct stat st;
    ASSERT_EQ(stat((dir / "vendor.key").c_str(), &st), 0);
    // The secret key may be read and written by its owner and by nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string id, err;
    EXPECT_EQ(PKG_KeyGen(dir / "vendor", &id, &err), -1);  // never over an existing key
    const std::string keys = dir / "keys";
    ASSERT_EQ(mkdir(keys.c_str(), 0755), 0);
    SIG_KEYRING_S r;
    // An empty directory and a missing one give the same answer, and the trailing slash makes no
    // difference.
    EXPECT_EQ(UPDATE_LoadTrustedKeys((keys + "/").c_str(), &r), TRUST_NONE);
    EXPECT_EQ(UPDATE_LoadTrustedKeys((dir / "none").c_str(), &r), TRUST_NONE);

    pkgtest::WriteAll(keys + "/vendor.pub", pkgtest::ReadAll(dir / "vendor.pub"));
    // The same key under a second name: ulFiles counts both files, ulCount the key once. README is
    // neither counted nor an error.
    pkgtest::WriteAll(keys + "/copy.pub", pkgtest::ReadAll(dir / "vendor.pub"));
    pkgtest::WriteAll(keys + "/README", "not a key");
    EXPECT_EQ(UPDATE_LoadTrustedKeys(keys.c_str(), &r), TRUST_KEYS);
    EXPECT_EQ(r.ulFiles, 2u);
    EXPECT_EQ(r.ulCount, 1u);
}

// Every shape of the trust path: only a missing path or an empty directory
// leaves checking off; whatever else cannot give a key refuses every package.
TEST_F(Signed, TrustPathShapes)
{
    const std::string key = pkgtest::ReadAll(dir / "vendor.pub");
    const std::string t = dir / "trust";
    const std::string real = dir / "real";
    auto link = [](const std::string &to, const std::string &at) { ASSERT_EQ(symlink(to.c_str(), at.c_str()), 0); };
    // make creates one shape at the path t. reason has to occur in the text handed back; an empty
    // one is found in any string, so those rows leave the text unchecked.
    struct Case {
        const char *what;
        std::function<void()> make;
        int state;
        const char *reason;
    } cases[] = {
        {"missing", [] {}, TRUST_NONE, ""},
        {"empty directory", [&] { mkdir(t.c_str(), 0755); }, TRUST_NONE, ""},
        {"key named in capitals", [&] { mkdir(t.c_str(), 0755); pkgtest::WriteAll(t + "/vendor.PUB", key); },
         TRUST_KEYS, ""},
        {"regular file holding a key", [&] { pkgtest::WriteAll(t, key); }, TRUST_BROKEN, "not a directory"},
        {"dangling link", [&] { link(dir / "gone", t); }, TRUST_BROKEN, "a link to nothing"},
        {"link to a key directory", [&] {
             mkdir(real.c_str(), 0755);
             pkgtest::WriteAll(real + "/vendor.pub", key);
             link(real, t);
         }, TRUST_KEYS, ""},
        {"only a damaged key", [&] { mkdir(t.c_str(), 0755); pkgtest::WriteAll(t + "/vendor.pub", "ed25519 zz"); },
         TRUST_BROKEN, "no usable key"},
        {"only other files", [&] { mkdir(t.c_str(), 0755); pkgtest::WriteAll(t + "/vendor.key", key); },
         TRUST_BROKEN, "no usable key"},
        {"a key behind a damaged one", [&] {
             mkdir(t.c_str(), 0755);
             // A damaged key file does not spoil the directory as long as another file gives a
             // key. The row with the damaged file alone shows the other side of this rule.
             pkgtest::WriteAll(t + "/a.pub", "ed25519 zz");
             pkgtest::WriteAll(t + "/b.pub", key);
         }, TRUST_KEYS, ""},
    };
    for (const Case &c : cases) {
        // Each shape starts from nothing. For a link, rm removes the link and not its target, so
        // the directory behind it is named as well.
        ASSERT_EQ(system(("rm -rf '" + t + "' '" + real + "'").c_str()), 0);
        c.make();
        SIG_KEYRING_S r;
        std::string reason;
        // The slash changes what the system looks up: a dangling link with a slash behind it gives
        // "no such file", just like a missing path. Both spellings must still end in the same
        // state, or a broken link would switch checking off.
        for (const std::string &path : {t, t + "/"}) {
            EXPECT_EQ(UPDATE_LoadTrustedKeys(path.c_str(), &r, &reason), c.state) << c.what << " " << path;
            EXPECT_NE(reason.find(c.reason), std::string::npos) << c.what << ": " << reason;
        }
        if (c.state == TRUST_KEYS) {
            EXPECT_EQ(r.ulCount, 1u) << c.what;
        }
    }
}

// No key is dropped: every key file up to the limit is loaded, one more
// refuses rather than leave one out.
TEST_F(Signed, EveryKeyLoadedUpToTheDocumentedLimit)
{
    const std::string t = dir / "many";
    ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
    std::string id, err;
    for (size_t i = 0; i < SIG_MAX_KEYS; ++i) {
        const std::string base = t + "/k" + std::to_string(i);
        ASSERT_EQ(PKG_KeyGen(base, &id, &err), 0) << err;
        // Only public key files should stay in the directory, one for each key made.
        ASSERT_EQ(unlink((base + ".key").c_str()), 0);
    }
    SIG_KEYRING_S r;
    EXPECT_EQ(UPDATE_LoadTrustedKeys(t.c_str(), &r), TRUST_KEYS);
    EXPECT_EQ(r.ulCount, SIG_MAX_KEYS);
    EXPECT_GE(SIG_MAX_KEYS, 256u);
    unsigned char got[SIG_KEY_ID_LEN];
    // The vendor's file is one more than the limit, so the whole directory is refused, although
    // each file in it holds a good key.
    pkgtest::WriteAll(t + "/vendor.pub", pkgtest::ReadAll(dir / "vendor.pub"));
    std::string reason;
    EXPECT_EQ(UPDATE_LoadTrustedKeys(t.c_str(), &r, &reason), TRUST_BROKEN);
    EXPECT_EQ(reason, "more than 256 key files");
    // Removing one file brings the number back to the limit with the vendor's key among them, and
    // loading works again without any other step.
    ASSERT_EQ(unlink((t + "/k0.pub").c_str()), 0);
    EXPECT_EQ(UPDATE_LoadTrustedKeys(t.c_str(), &r), TRUST_KEYS);
    EXPECT_EQ(UPDATE_VerifyPackageFile(path.c_str(), &r, got), SIG_OK);  // the vendor's key, wherever it lies
}

TEST_F(Signed, DetachedImageSignature)
{
    const std::string image = dir / "uImage";
    pkgtest::WriteAll(image, pkgtest::Bytes(50000, 9));
    std::string id, err;
    // Signing leaves the image as it is and puts the signature beside it, under the image's name
    // with .sig added.
    ASSERT_EQ(PKG_SignImage(image, dir / "vendor.key", &id, &err), 0) << err;
    const std::string sig = image + ".sig";
    unsigned char got[SIG_KEY_ID_LEN];
    EXPECT_EQ(UPDATE_VerifyImageFile(image.c_str(), "uImage", sig.c_str(), &ring, got), SIG_OK);
    // The name is signed: a kernel's signature does not pass for the program.
    EXPECT_EQ(UPDATE_VerifyImageFile(image.c_str(), "program.img", sig.c_str(), &ring, got), SIG_MISMATCH);
    EXPECT_EQ(UPDATE_VerifyImageFile(image.c_str(), "uImage", (dir / "none.sig").c_str(), &ring, got), SIG_ABSENT);
    // One byte more than was signed is caught by the length recorded in the signature file.
    pkgtest::WriteAll(dir / "longer", pkgtest::ReadAll(image) + "x");
    EXPECT_EQ(UPDATE_VerifyImageFile((dir / "longer").c_str(), "uImage", sig.c_str(), &ring, got), SIG_LENGTH);
    // The first 40 bytes are less than a whole signature file, which is told apart from a missing
    // one.
    pkgtest::WriteAll(dir / "short.sig", pkgtest::ReadAll(sig).substr(0, 40));
    EXPECT_EQ(UPDATE_VerifyImageFile(image.c_str(), "uImage", (dir / "short.sig").c_str(), &ring, got), SIG_TRUNCATED);
    // A package's trailer is no image signature.
    EXPECT_EQ(UPDATE_VerifyImageFile(image.c_str(), "uImage", path.c_str(), &ring, got), SIG_LENGTH);
}

// These tests create and delete /program/update-keys by its absolute path, so they run inside the
// sandbox and not on the machine's own directory.
class SandboxedSignature : public Sandboxed {
protected:
    // A vendor key in the scratch directory and one package, unsigned
    // (Program.bin) and signed by that key (signed.bin).
    void SetUp() override
    {
        Sandboxed::SetUp();
        // A failed ASSERT in the base SetUp ends that function and not this one. Without this line
        // the key and package would be made although the sandbox is not there.
        if (HasFatalFailure()) return;
        std::string err;
        ASSERT_EQ(PKG_KeyGen(dir / "vendor", &id, &err), 0) << err;
        PkgDescription pkg;
        pkg.compat = {"BOARD-A"};
        pkg.images = {Image(3, pkgtest::Bytes(1000, 5))};
        pkgtest::Build(pkg, unsignedPkg);
        // id ends up as the id of the signing key, which the log line of an accepted package must
        // show.
        ASSERT_EQ(PKG_SignPackage(unsignedPkg, dir / "vendor.key", signedPkg, &id, &err), 0) << err;
    }
    pkgtest::ScratchDir dir;
    std::string id;
    const std::string unsignedPkg = dir / "Program.bin";
    const std::string signedPkg = dir / "signed.bin";
};

TEST_F(SandboxedSignature, RecorderCheckAgainstItsTrustDirectory)
{
    // Starts without a trust directory, whatever an earlier test left there.
    ASSERT_EQ(system("rm -rf /program/update-keys"), 0);

    pkgtest::LogCapture log(dir);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    CountedCrc uncounted;
    EXPECT_EQ(UPDATE_CheckPackageSignature(unsignedPkg.c_str(), &uncounted), UpdateError::None);  // no keys: as before
    EXPECT_FALSE(uncounted.bCounted);  // the CRC check reads the package itself
    // A second check without keys, so that the comparison further down can tell whether the notice
    // is repeated.
    EXPECT_EQ(UPDATE_CheckPackageSignature(unsignedPkg.c_str()), UpdateError::None);
    EXPECT_FALSE(UPDATE_SignaturesRequired());
    ASSERT_EQ(system("mkdir -p /program/update-keys"), 0);
    pkgtest::WriteAll("/program/update-keys/vendor.pub", pkgtest::ReadAll(dir / "vendor.pub"));
    // The key takes effect at once although checks have already run without one, so the answer
    // must come from the directory as it is now and not from a remembered state.
    EXPECT_TRUE(UPDATE_SignaturesRequired());
    CountedCrc counted;
    EXPECT_EQ(UPDATE_CheckPackageSignature(signedPkg.c_str(), &counted), UpdateError::None);
    EXPECT_TRUE(counted.bCounted);
    // The same file was accepted a moment ago. With a key in place, a missing signature is an
    // error.
    EXPECT_EQ(UPDATE_CheckPackageSignature(unsignedPkg.c_str()), UpdateError::BadPackage);
    const std::string noted = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const std::string text = log.Joined();
    // The full line is searched from the front and its opening words from the back. A second
    // notice would move the last place behind the first and make the two differ.
    EXPECT_EQ(text.find("no trusted keys in /program/update-keys/: package signatures are not checked."),
              text.rfind("no trusted keys"))
        << "logged once";
    EXPECT_NE(text.find("package signed by trusted key " + id + "."), std::string::npos) << text;
    EXPECT_NE(text.find("package signature check failed: no signature (key none, file " + unsignedPkg + ")."),
              std::string::npos)
        << text;
    EXPECT_NE(noted.find("package signature check failed: no signature"), std::string::npos) << noted;
    // And what to do about it, on the line after.
    EXPECT_NE(noted.find("no signature (key none, file " + unsignedPkg +
                       ").\nthis recorder installs only signed packages: sign the package with `pkgtool sign` by a "
                       "key whose public key is in /program/update-keys/\n"),
              std::string::npos)
        << noted;
    ASSERT_EQ(system("rm -rf /program/update-keys"), 0);
}

// A trust path that cannot give a key refuses the signed package as well as
// the unsigned one, with a line naming the path; an empty directory checks
// nothing.
TEST_F(SandboxedSignature, TrustPathThatCannotBeUsedRefusesEveryPackage)
{
    const std::string key = pkgtest::ReadAll(dir / "vendor.pub");
    // Each command makes one broken shape. In the last row the file holds a good key, but its name
    // ends in .txt and not in .pub, so it does not count as a key file.
    struct Case {
        const char *what;
        const char *make;  // shell, run with KEY naming the vendor's public key
        const char *reason;
    } cases[] = {
        {"a file holding a key", "cp \"$KEY\" /program/update-keys", "not a directory"},
        {"a dangling link", "ln -s /program/gone /program/update-keys", "a link to nothing usable"},
        {"a damaged key", "mkdir /program/update-keys && echo 'ed25519 zz' > /program/update-keys/v.pub",
         "no usable key"},
        {"no key file", "mkdir /program/update-keys && cp \"$KEY\" /program/update-keys/v.pub.txt", "no usable key"},
    };
    const std::string keyFile = dir / "vendor.pub";
    // The shell started by system inherits KEY, so the fixed command texts can name a file in the
    // scratch directory, whose path is known only at run time.
    setenv("KEY", keyFile.c_str(), 1);
    for (const Case &c : cases) {
        // Must run before each command, since mkdir and ln would fail on what the previous row
        // left behind.
        ASSERT_EQ(system("rm -rf /program/update-keys"), 0);
        ASSERT_EQ(system(c.make), 0) << c.what;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        // Signatures count as required although no key could be loaded. A damaged directory must
        // not be taken for one that was never set up.
        EXPECT_TRUE(UPDATE_SignaturesRequired()) << c.what;
        EXPECT_EQ(UPDATE_CheckPackageSignature(signedPkg.c_str()), UpdateError::BadPackage) << c.what;
        EXPECT_EQ(UPDATE_CheckPackageSignature(unsignedPkg.c_str()), UpdateError::BadPackage) << c.what;
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string note = testing::internal::GetCapturedStderr();
        EXPECT_NE(note.find(std::string("the trust path /program/update-keys/ cannot be used (") + c.reason),
                  std::string::npos)
            << c.what << ": " << note;
        EXPECT_EQ(out, "") << c.what;  // every line of it is an added one
        EXPECT_NE(note.find("package signature check failed: trust directory unusable"), std::string::npos) << note;
    }
    // The directory exists but is empty, which switches checking off again and lets the unsigned
    // package through.
    ASSERT_EQ(system("rm -rf /program/update-keys && mkdir /program/update-keys"), 0);
    EXPECT_FALSE(UPDATE_SignaturesRequired());
    EXPECT_EQ(UPDATE_CheckPackageSignature(unsignedPkg.c_str()), UpdateError::None);
    // The ending is recognised in capitals too. The two checks below show that the key is in use:
    // the unsigned package is refused and the signed one accepted.
    pkgtest::WriteAll("/program/update-keys/VENDOR.PUB", key);
    EXPECT_EQ(UPDATE_CheckPackageSignature(unsignedPkg.c_str()), UpdateError::BadPackage);
    EXPECT_EQ(UPDATE_CheckPackageSignature(signedPkg.c_str()), UpdateError::None);
    ASSERT_EQ(system("rm -rf /program/update-keys"), 0);
    // Takes the variable back out of the process environment, which later tests in the same run
    // share.
    unsetenv("KEY");
}

}  // namespace
