// Package and image signatures: the trailer, the trusted keys and the check.
#include "package/signature.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "package/crc.h"
#include "package/package.h"
#include "package/read_pass.h"
#include "package_format.h"
#include "platform.h"
#include "runtime/exec.h"
#include "runtime/fd.h"
#include "runtime/log.h"
#include "update_types.h"

// Checks Ed25519 signatures of whole packages and of single images against the public keys in one
// directory. CheckTrusted loads the key ring and, if it is usable, calls UPDATE_VerifyPackageFile
// or UPDATE_VerifyImageFile, which parse the trailer, look its key id up in the ring, stream the
// signed bytes into a crypto_sign_state and leave the verdict to VerifyWith. A missing or empty
// directory turns checking off, while a broken one refuses everything. The ring is read afresh for
// each check; one atomic flag is kept between checks, so that the note about missing keys is
// logged once.
static constexpr const char kLogUnit[] = "update";

namespace {

// The trailer is laid out as magic, key id, signed length (8 bytes, little-endian) and signature.
// UPDATE_ParseSigTrailer and UPDATE_PutSigTrailer both use these offsets, so the two stay in step.
// The magic is taken without its closing NUL.
constexpr size_t kMagicLen = sizeof SIG_MAGIC - 1;
constexpr size_t kKeyIdAt = kMagicLen;
constexpr size_t kLengthAt = kKeyIdAt + SIG_KEY_ID_LEN;
constexpr size_t kSigAt = kLengthAt + 8;

// Each context text is the first thing hashed, so a signature made over a package cannot pass for
// one over an image, or the other way round.
constexpr const char kPackageContext[] = "update package v1\n";
constexpr const char kImageContext[] = "update image v1\n";
constexpr const char kKeyPrefix[] = "ed25519 ";
// A key file is a line; anything longer is not one.
constexpr size_t kMaxKeyFile = 4096;

struct Reason {
    int status;
    const char *pszText;
};
// A status without a row here is reported as "unknown signature failure".
constexpr Reason kReasons[] = {
    {SIG_OK, "signature valid"},
    {SIG_ABSENT, "no signature"},
    {SIG_TRUNCATED, "signature trailer cut short"},
    {SIG_LENGTH, "signed length does not match the file"},
    {SIG_UNTRUSTED, "signed by a key that is not trusted"},
    {SIG_MISMATCH, "signature does not match the contents"},
    {SIG_UNREADABLE, "file or signature unreadable"},
    {SIG_NO_TRUST, "trust directory unusable"},
};

uint64_t GetLe64(const unsigned char *p)
{
    uint64_t v = 0;
    // Built from the highest byte down, which makes the result independent of the host's byte
    // order and of alignment: the bytes 00 01 followed by six zeros give 256.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void PutLe(unsigned char *p, uint64_t v, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void UpdateLe(crypto_sign_state *pstState, uint64_t v, size_t bytes)
{
    // Room for eight bytes, so the width asked for must not exceed 8.
    unsigned char buf[8];
    PutLe(buf, v, bytes);
    crypto_sign_update(pstState, buf, bytes);
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// All of [offset, offset + len) or -1.
int ReadAt(int fd, unsigned char *p, size_t len, uint64_t offset)
{
    while (len > 0) {
        // pread leaves the descriptor's file position alone, so these reads do not disturb a pass
        // over the same file.
        ssize_t n = pread(fd, p, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // Reaching the end of the file early is a failure too, since the caller needs the full
        // length.
        if (n <= 0) return -1;
        p += n;
        len -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return 0;
}

// Feeds [offset, end) of the file to the hash; -1 when it has fewer bytes.
int DigestRange(int fd, uint64_t offset, uint64_t end, crypto_sign_state *pstState)
{
    uint64_t ullEnd = 0;
    auto hash = [&](uint64_t, const unsigned char *p, size_t n) { crypto_sign_update(pstState, p, n); };
    // PASS_DONE also comes back when the file ends early, so the place where the reading stopped
    // is compared as well.
    return PKG_ReadPass(fd, offset, end, &ullEnd, hash) == PASS_DONE && ullEnd == end ? 0 : -1;
}

// The head bytes the signature covers: through the third '$' in front of
// the first NUL (the crcSum text follows), else all of it.
size_t CoveredHeadLen(const unsigned char *pHead)
{
    // The crcSum text has to stay outside the signature: the body CRC covers the trailer, so it is
    // known only after signing. For "a$b$c$123" the third '$' is at index 5 and 6 bytes are
    // covered.
    int dollars = 0;
    for (size_t i = 0; i < PKG_VERSION_HEAD_LEN && pHead[i] != '\0'; ++i)
        if (pHead[i] == '$' && ++dollars == PKG_HEAD_CRC) return i + 1;
    return PKG_VERSION_HEAD_LEN;
}

int FileSize(int fd, uint64_t *pullSize)
{
    struct stat st;
    // Anything but a regular file is refused, because st_size gives no usable length for a pipe or
    // a device.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    *pullSize = static_cast<uint64_t>(st.st_size);
    return 0;
}

SigStatus ReadTrailer(int fd, uint64_t ullSize, SIG_TRAILER_S *pst)
{
    unsigned char tail[2 * SIG_TRAILER_LEN];
    // A file shorter than the buffer is read whole, from offset 0. An empty one reads nothing and
    // is reported as SIG_ABSENT.
    size_t len = ullSize < sizeof tail ? static_cast<size_t>(ullSize) : sizeof tail;
    if (ReadAt(fd, tail, len, ullSize - len) != 0) return SIG_UNREADABLE;
    return UPDATE_ParseSigTrailer(tail, len, ullSize, pst);
}

SigStatus VerifyWith(crypto_sign_state *pstState, const SIG_TRAILER_S &stTrailer, const SIG_KEYRING_S *pstRing)
{
    const SIG_KEY_S *pstKey = UPDATE_FindKey(pstRing, stTrailer.aucKeyId);
    if (!pstKey) return SIG_UNTRUSTED;
    return crypto_sign_final_verify(pstState, stTrailer.aucSig, pstKey->aucPublic) == 0 ? SIG_OK : SIG_MISMATCH;
}

// sodium_init picks the CPU's implementations; calling it again is harmless.
void InitSodium() { if (sodium_init() < 0) UPDATE_LOG("libsodium could not start"); }

}  // namespace

const char *UPDATE_SigReason(SigStatus status)
{
    for (const Reason &r : kReasons)
        if (r.status == status) return r.pszText;
    return "unknown signature failure";
}

SigStatus UPDATE_ParseSigTrailer(const unsigned char *pTail, size_t ulTailLen, uint64_t ullFileSize, SIG_TRAILER_S *pstOut)
{
    if (ulTailLen > ullFileSize) return SIG_UNREADABLE;
    if (ulTailLen >= SIG_TRAILER_LEN) {
        const unsigned char *p = pTail + ulTailLen - SIG_TRAILER_LEN;
        if (memcmp(p, SIG_MAGIC, kMagicLen) == 0) {
            // The fields are filled in before the length is judged, so they are valid on
            // SIG_LENGTH as well. UPDATE_VerifyPackageFile takes the key id for the log from
            // there, and UPDATE_VerifyImageFile depends on it for detached signatures.
            memcpy(pstOut->aucKeyId, p + kKeyIdAt, SIG_KEY_ID_LEN);
            pstOut->ullSignedLen = GetLe64(p + kLengthAt);
            memcpy(pstOut->aucSig, p + kSigAt, crypto_sign_BYTES);
            // The signed length must be exactly what lies in front of the trailer: with 1000 bytes
            // there, a trailer that states 999 or 1001 gives SIG_LENGTH.
            return pstOut->ullSignedLen == ullFileSize - SIG_TRAILER_LEN ? SIG_OK : SIG_LENGTH;
        }
    }
    // A magic with fewer bytes behind it than a trailer has: the end is cut.
    size_t from = ulTailLen > SIG_TRAILER_LEN - 1 ? ulTailLen - (SIG_TRAILER_LEN - 1) : 0;
    // The search covers the last SIG_TRAILER_LEN - 1 bytes, where a magic has too little behind it
    // for a whole trailer. A cut that falls inside the magic itself leaves nothing to find and
    // reads as SIG_ABSENT.
    for (size_t i = from; i + kMagicLen <= ulTailLen; ++i)
        if (memcmp(pTail + i, SIG_MAGIC, kMagicLen) == 0) return SIG_TRUNCATED;
    return SIG_ABSENT;
}

void UPDATE_PutSigTrailer(const SIG_TRAILER_S *pst, unsigned char aucOut[SIG_TRAILER_LEN])
{
    memcpy(aucOut, SIG_MAGIC, kMagicLen);
    memcpy(aucOut + kKeyIdAt, pst->aucKeyId, SIG_KEY_ID_LEN);
    PutLe(aucOut + kLengthAt, pst->ullSignedLen, 8);
    memcpy(aucOut + kSigAt, pst->aucSig, crypto_sign_BYTES);
}

void UPDATE_SigKeyId(const unsigned char aucPublic[crypto_sign_PUBLICKEYBYTES], unsigned char aucId[SIG_KEY_ID_LEN])
{
    // The id is the start of the public key's SHA-512, so it can be worked out from the key alone
    // and needs no place in the key file.
    unsigned char hash[crypto_hash_sha512_BYTES];
    crypto_hash_sha512(hash, aucPublic, crypto_sign_PUBLICKEYBYTES);
    memcpy(aucId, hash, SIG_KEY_ID_LEN);
}

void UPDATE_SigKeyIdText(const unsigned char aucId[SIG_KEY_ID_LEN], char szOut[SIG_KEY_ID_TEXT_LEN])
{
    // Two lowercase digits per byte, high half first: 0xA5 becomes "a5". The output needs 2 *
    // SIG_KEY_ID_LEN characters and the NUL.
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < SIG_KEY_ID_LEN; ++i) {
        szOut[2 * i] = kHex[aucId[i] >> 4];
        szOut[2 * i + 1] = kHex[aucId[i] & 0xF];
    }
    szOut[2 * SIG_KEY_ID_LEN] = '\0';
}

int UPDATE_ParsePublicKey(const char *pText, size_t len, unsigned char aucPublic[crypto_sign_PUBLICKEYBYTES])
{
    std::string_view text(pText, len);
    constexpr size_t kPrefix = sizeof kKeyPrefix - 1;
    constexpr size_t kDigits = 2 * crypto_sign_PUBLICKEYBYTES;
    // A text shorter than the prefix yields a shorter substr, which compares unequal. The size
    // test then makes sure that the digit loop below stays inside the text.
    if (text.substr(0, kPrefix) != kKeyPrefix || text.size() < kPrefix + kDigits) return -1;
    // A blank or line end must follow the digits, so a longer run of digits is refused instead of
    // being cut to size. What stands behind that blank is not looked at, which leaves room for a
    // remark.
    if (text.size() > kPrefix + kDigits) {
        char next = text[kPrefix + kDigits];
        if (next != ' ' && next != '\t' && next != '\n' && next != '\r') return -1;
    }
    // A bad digit ends the loop with the bytes before it already written, so aucPublic counts only
    // when 0 is returned.
    for (size_t i = 0; i < crypto_sign_PUBLICKEYBYTES; ++i) {
        int hi = HexValue(text[kPrefix + 2 * i]);
        int lo = HexValue(text[kPrefix + 2 * i + 1]);
        if (hi < 0 || lo < 0) return -1;
        aucPublic[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return 0;
}

int UPDATE_AddKeyFile(const char *pszPath, SIG_KEYRING_S *pstRing)
{
    // Counted before the file is looked at: unusable files and duplicates also use up the limit
    // that UPDATE_LoadTrustedKeys sets on ulFiles.
    ++pstRing->ulFiles;
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; FileSize then refuses
    // it as not regular.
    UniqueFd fd(open(pszPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    uint64_t ullSize = 0;
    if (!fd || FileSize(fd.get(), &ullSize) != 0 || ullSize > kMaxKeyFile) return -1;
    char text[kMaxKeyFile];
    if (ReadAt(fd.get(), reinterpret_cast<unsigned char *>(text), static_cast<size_t>(ullSize), 0) != 0) return -1;
    SIG_KEY_S stKey = {};
    if (UPDATE_ParsePublicKey(text, static_cast<size_t>(ullSize), stKey.aucPublic) != 0) return -1;
    UPDATE_SigKeyId(stKey.aucPublic, stKey.aucId);
    // A key already in the ring is a success and adds nothing. Asking this before the capacity
    // test lets a duplicate pass even when the ring is full.
    if (UPDATE_FindKey(pstRing, stKey.aucId)) return 0;
    if (pstRing->ulCount >= SIG_MAX_KEYS) return -1;
    pstRing->astKeys[pstRing->ulCount++] = stKey;
    return 0;
}

namespace {

bool IsKeyFileName(std::string_view name)
{
    constexpr size_t kSuffix = sizeof SIG_KEY_FILE_SUFFIX - 1;
    // Case is ignored, and a name that is nothing but the suffix does not count. The comparison is
    // bounded by kSuffix, so it needs no NUL behind the name.
    return name.size() > kSuffix && strncasecmp(name.data() + name.size() - kSuffix, SIG_KEY_FILE_SUFFIX, kSuffix) == 0;
}

TrustState Broken(std::string *pReason, std::string reason)
{
    if (pReason) *pReason = std::move(reason);
    return TRUST_BROKEN;
}

}  // namespace

TrustState UPDATE_LoadTrustedKeys(const char *pszDir, SIG_KEYRING_S *pstRing, std::string *pReason)
{
    *pstRing = {};
    // The path itself, not what a trailing slash would resolve it to.
    std::string path(pszDir);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat st {};
    // lstat and not stat: a link whose target is gone would give ENOENT under stat and look like a
    // missing directory, which turns checking off. Seen as a link, it ends in TRUST_BROKEN below.
    if (lstat(path.c_str(), &st) != 0) {
        // Only a path that does not exist means that no keys were set up. Other errors, such as a
        // denied access, must refuse packages and not let them through unchecked.
        if (errno == ENOENT) return TRUST_NONE;
        return Broken(pReason, strerror(errno));
    }
    if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0)
        return Broken(pReason, std::string("a link to nothing usable: ") + strerror(errno));
    if (!S_ISDIR(st.st_mode)) return Broken(pReason, "not a directory");
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(pszDir), closedir);
    if (!dir) return Broken(pReason, strerror(errno));
    uint32_t ulEntries = 0;
    // readdir returns null both at the end and on an error, and errno alone tells them apart, so
    // it has to be zero before each call.
    errno = 0;
    while (const dirent *pstEntry = readdir(dir.get())) {
        std::string_view name(pstEntry->d_name);
        if (name == "." || name == "..") continue;
        // Other files count too: a directory that holds just a text file is TRUST_BROKEN with "no
        // usable key", not TRUST_NONE.
        ++ulEntries;
        if (!IsKeyFileName(name)) continue;
        // Exactly SIG_MAX_KEYS files are still accepted. The ring may already hold keys when this
        // returns, so callers must go by the state and not by the ring's contents.
        if (pstRing->ulFiles >= SIG_MAX_KEYS)
            return Broken(pReason, "more than " + std::to_string(SIG_MAX_KEYS) + " key files");
        const std::string file = path + "/" + std::string(name);
        if (UPDATE_AddKeyFile(file.c_str(), pstRing) != 0)
            UPDATE_LOG_NOTE("trusted key file %s is not a usable key", file.c_str());
        // Reading the key file or logging may have set errno, which would pass for a readdir error
        // after the loop.
        errno = 0;
    }
    if (errno != 0) return Broken(pReason, strerror(errno));
    if (ulEntries == 0) return TRUST_NONE;
    if (pstRing->ulCount == 0) return Broken(pReason, "no usable key");
    return TRUST_KEYS;
}

const SIG_KEY_S *UPDATE_FindKey(const SIG_KEYRING_S *pstRing, const unsigned char aucId[SIG_KEY_ID_LEN])
{
    // Bounded by the array as well as by ulCount. The pointer returned leads into the ring and
    // lives no longer than it does.
    for (uint32_t i = 0; i < pstRing->ulCount && i < SIG_MAX_KEYS; ++i)
        if (memcmp(pstRing->astKeys[i].aucId, aucId, SIG_KEY_ID_LEN) == 0) return &pstRing->astKeys[i];
    return nullptr;
}

void UPDATE_SigStartPackage(crypto_sign_state *pstState, const unsigned char aucHead[PKG_VERSION_HEAD_LEN],
                            uint64_t ullSignedLen)
{
    // The hashed order is context, head length (4 bytes), signed length (8 bytes), covered head.
    // The signing side must feed the same; a change of order or width makes existing signatures
    // fail.
    const size_t ulHeadLen = CoveredHeadLen(aucHead);
    crypto_sign_init(pstState);
    crypto_sign_update(pstState, reinterpret_cast<const unsigned char *>(kPackageContext), sizeof kPackageContext - 1);
    UpdateLe(pstState, ulHeadLen, 4);
    UpdateLe(pstState, ullSignedLen, 8);
    crypto_sign_update(pstState, aucHead, ulHeadLen);
}

int UPDATE_SigDigestPackage(int fd, uint64_t ullSignedLen, crypto_sign_state *pstState, CountedCrc *pstBodyCrc)
{
    unsigned char head[PKG_VERSION_HEAD_LEN];
    if (ullSignedLen < PKG_VERSION_HEAD_LEN || ReadAt(fd, head, sizeof head, 0) != 0) return -1;
    UPDATE_SigStartPackage(pstState, head, ullSignedLen);
    // Without a CRC to count, the read can stop at the signed length and leave the trailer alone.
    if (!pstBodyCrc) return DigestRange(fd, PKG_VERSION_HEAD_LEN, ullSignedLen, pstState);

    // The body CRC runs on to the file's end (it covers the trailer) in the
    // same read: the signed part is [256, ullSignedLen), the body [4096, end).
    uint32_t ulCrc = 0xFFFFFFFFu;
    // A block may straddle either boundary. If the first one is 262144 bytes from offset 256, the
    // hash takes it all and the CRC skips 4096 - 256 = 3840 bytes. With 300000 bytes signed, a
    // block from 262400 to 300100 gives the hash 37600 bytes and the CRC all 37700.
    auto both = [&](uint64_t ullAt, const unsigned char *p, size_t n) {
        const uint64_t ullEnd = ullAt + n;
        if (ullAt < ullSignedLen) {
            const uint64_t ullTo = ullEnd < ullSignedLen ? ullEnd : ullSignedLen;
            crypto_sign_update(pstState, p, static_cast<size_t>(ullTo - ullAt));
        }
        if (ullEnd > PKG_HEADER_LEN) {
            const size_t skip = ullAt < PKG_HEADER_LEN ? static_cast<size_t>(PKG_HEADER_LEN - ullAt) : 0;
            ulCrc = UPDATE_CrcCalc(p + skip, n - skip, ulCrc);
        }
    };
    uint64_t ullEnd = 0;
    // The pass runs to the file's end whatever its size, so a file shorter than the signed length
    // shows only in ullEnd. The CRC is handed out after this test, never from a failed pass.
    if (PKG_ReadPass(fd, PKG_VERSION_HEAD_LEN, UINT64_MAX, &ullEnd, both) != PASS_DONE || ullEnd < ullSignedLen)
        return -1;
    *pstBodyCrc = {true, ulCrc};
    return 0;
}

int UPDATE_SigDigestImage(int fd, const char *pszName, uint64_t ullSize, crypto_sign_state *pstState)
{
    // The name is signed along with the contents, so an image signed under one name fails under
    // another. Its length goes in first and marks where the name ends and the size begins.
    const size_t ulNameLen = strlen(pszName);
    crypto_sign_init(pstState);
    crypto_sign_update(pstState, reinterpret_cast<const unsigned char *>(kImageContext), sizeof kImageContext - 1);
    UpdateLe(pstState, ulNameLen, 4);
    crypto_sign_update(pstState, reinterpret_cast<const unsigned char *>(pszName), ulNameLen);
    UpdateLe(pstState, ullSize, 8);
    return DigestRange(fd, 0, ullSize, pstState);
}

SigStatus UPDATE_VerifyPackageFile(const char *pszBinFile, const SIG_KEYRING_S *pstRing, unsigned char aucKeyId[SIG_KEY_ID_LEN],
                             CountedCrc *pstBodyCrc, const PackageDigest *pstStreamed, crypto_sign_state *pstVerified)
{
    InitSodium();
    // Cleared first, so that LogFailure can tell that no key id was read and print "none".
    memset(aucKeyId, 0, SIG_KEY_ID_LEN);
    UniqueFd fd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    uint64_t ullSize = 0;
    if (!fd || FileSize(fd.get(), &ullSize) != 0) return SIG_UNREADABLE;
    SIG_TRAILER_S stTrailer = {};
    SigStatus status = ReadTrailer(fd.get(), ullSize, &stTrailer);
    if (status == SIG_OK || status == SIG_LENGTH) memcpy(aucKeyId, stTrailer.aucKeyId, SIG_KEY_ID_LEN);
    if (status != SIG_OK) return status;
    // A signed part without even the version head signs no package.
    if (stTrailer.ullSignedLen < PKG_VERSION_HEAD_LEN) return SIG_LENGTH;
    // VerifyWith looks the key up again; asking here as well saves reading the whole package when
    // its key is not in the ring.
    if (!UPDATE_FindKey(pstRing, stTrailer.aucKeyId)) return SIG_UNTRUSTED;
    crypto_sign_state stState;
    uint32_t ulStreamedCrc = 0;
    // The streamed digest serves only if it yields everything asked for, the CRC included.
    // Otherwise the file is read, and UPDATE_SigStartPackage initialises stState anew, whatever an
    // attempt here left in it.
    if (pstStreamed && pstStreamed->SignState(ullSize, stTrailer.ullSignedLen, &stState) &&
        (!pstBodyCrc || pstStreamed->BodyCrc(ullSize, &ulStreamedCrc))) {
        if (pstBodyCrc) *pstBodyCrc = {true, ulStreamedCrc};
    } else if (UPDATE_SigDigestPackage(fd.get(), stTrailer.ullSignedLen, &stState, pstBodyCrc) != 0) {
        return SIG_UNREADABLE;
    }
    // Handed out before the verdict, so the caller may rely on it only when the result is SIG_OK.
    if (pstVerified) *pstVerified = stState;  // final_verify works on a copy of its own
    return VerifyWith(&stState, stTrailer, pstRing);
}

SigStatus UPDATE_VerifyImageFile(const char *pszImage, const char *pszName, const char *pszSigFile,
                           const SIG_KEYRING_S *pstRing, unsigned char aucKeyId[SIG_KEY_ID_LEN])
{
    InitSodium();
    memset(aucKeyId, 0, SIG_KEY_ID_LEN);
    UniqueFd sig(open(pszSigFile, O_RDONLY | O_CLOEXEC));
    uint64_t ullSigSize = 0;
    // A signature file that cannot be opened counts as no signature, while the same trouble with
    // the image is SIG_UNREADABLE.
    if (!sig || FileSize(sig.get(), &ullSigSize) != 0) return SIG_ABSENT;
    UniqueFd image(open(pszImage, O_RDONLY | O_CLOEXEC));
    uint64_t ullSize = 0;
    if (!image || FileSize(image.get(), &ullSize) != 0) return SIG_UNREADABLE;
    // A detached signature is a trailer alone, its signed length the image's.
    SIG_TRAILER_S stTrailer = {};
    SigStatus status = ReadTrailer(sig.get(), ullSigSize, &stTrailer);
    // The parser expects the signed length to match the bytes in front of the trailer, which are 0
    // in a detached signature. For an image of 5000 bytes it therefore reports SIG_LENGTH; this is
    // lifted when the file is one trailer long, and the 5000 is compared with the image's size
    // below.
    if (status == SIG_LENGTH) status = ullSigSize == SIG_TRAILER_LEN ? SIG_OK : SIG_LENGTH;
    if (status == SIG_OK) memcpy(aucKeyId, stTrailer.aucKeyId, SIG_KEY_ID_LEN);
    if (status == SIG_OK && stTrailer.ullSignedLen != ullSize) status = SIG_LENGTH;
    if (status != SIG_OK) return status;
    if (!UPDATE_FindKey(pstRing, stTrailer.aucKeyId)) return SIG_UNTRUSTED;
    crypto_sign_state stState;
    if (UPDATE_SigDigestImage(image.get(), pszName, ullSize, &stState) != 0) return SIG_UNREADABLE;
    return VerifyWith(&stState, stTrailer, pstRing);
}

namespace {

std::atomic<bool> g_bUncheckedLogged{false};

// The ring of the trust directory: a TrustState, the reason of a broken one
// logged and shown.
TrustState LoadRing(SIG_KEYRING_S *pstRing)
{
    std::string reason;
    const TrustState state = UPDATE_LoadTrustedKeys(platform::kTrustDir, pstRing, &reason);
    if (state == TRUST_BROKEN)
        UPDATE_LOG_NOTE("the trust path %s cannot be used (%s): every package is refused", platform::kTrustDir,
                        reason.c_str());
    return state;
}

void LogFailure(const char *pszWhat, const char *pszFile, SigStatus status, const unsigned char aucKeyId[SIG_KEY_ID_LEN])
{
    char szId[SIG_KEY_ID_TEXT_LEN];
    static constexpr unsigned char kNone[SIG_KEY_ID_LEN] = {};
    if (memcmp(aucKeyId, kNone, SIG_KEY_ID_LEN) == 0)
        memcpy(szId, "none", sizeof "none");
    else
        UPDATE_SigKeyIdText(aucKeyId, szId);
    UPDATE_LOG_NOTE("%s signature check failed: %s (key %s, file %s).", pszWhat, UPDATE_SigReason(status), szId, pszFile);
    // What the release engineer does about it.
    if (status == SIG_ABSENT || status == SIG_UNTRUSTED)
        UPDATE_LOG_NOTE("this recorder installs only signed packages: sign the %s with `pkgtool sign` by a key whose "
                        "public key is in %s",
                        pszWhat, platform::kTrustDir);
    else if (status == SIG_MISMATCH || status == SIG_LENGTH || status == SIG_TRUNCATED)
        UPDATE_LOG_NOTE("the %s changed after it was signed: fetch it again, or sign it again with `pkgtool sign`",
                        pszWhat);
}

// The ring's state; that nothing is checked is said once.
TrustState RingForCheck(SIG_KEYRING_S *pstRing)
{
    const TrustState state = LoadRing(pstRing);
    // exchange returns the old value, so a single caller logs the note even when several threads
    // get here together.
    if (state == TRUST_NONE && !g_bUncheckedLogged.exchange(true))
        UPDATE_LOG_NOTE("no trusted keys in %s: package signatures are not checked.", platform::kTrustDir);
    return state;
}

}  // namespace

bool UPDATE_SignaturesRequired()
{
    SIG_KEYRING_S stRing;
    // A broken directory also counts as required, since every package is refused then.
    return RingForCheck(&stRing) != TRUST_NONE;
}

namespace {

// Verifies against the trust directory's ring with verify(ring, keyId): true
// when no keys are trusted or it passed (logged with the key), otherwise
// false after the reason is logged and echoed.
template <typename Verify>
bool CheckTrusted(const char *pszWhat, const char *pszFile, Verify verify)
{
    SIG_KEYRING_S stRing;
    const TrustState eRing = RingForCheck(&stRing);
    // verify is not called here, so whatever it would fill in, such as the body CRC, stays as the
    // caller left it.
    if (eRing == TRUST_NONE) return true;
    unsigned char aucKeyId[SIG_KEY_ID_LEN] = {};
    const SigStatus status = eRing == TRUST_BROKEN ? SIG_NO_TRUST : verify(&stRing, aucKeyId);
    if (status != SIG_OK) {
        LogFailure(pszWhat, pszFile, status, aucKeyId);
        return false;
    }
    char szId[SIG_KEY_ID_TEXT_LEN];
    UPDATE_SigKeyIdText(aucKeyId, szId);
    UPDATE_LOG_NOTE("%s signed by trusted key %s.", pszWhat, szId);
    return true;
}

}  // namespace

UpdateError UPDATE_CheckPackageSignature(const char *pszBinFile, CountedCrc *pstBodyCrc, PackageSigCheck *pstCheck)
{
    // Stands in when the caller passes no PackageSigCheck, so the code below needs no null tests.
    PackageSigCheck stNone;
    PackageSigCheck &check = pstCheck ? *pstCheck : stNone;
    // Set again only when verify runs. This lets the caller tell a package that passed the check
    // from one let through because there are no keys.
    check.bChecked = false;
    auto verify = [&](const SIG_KEYRING_S *pstRing, unsigned char *pId) {
        check.bChecked = true;
        return UPDATE_VerifyPackageFile(pszBinFile, pstRing, pId, pstBodyCrc, check.pstStreamed, check.pstVerified);
    };
    // pszShown changes just the name in the log; the file opened is still pszBinFile.
    if (CheckTrusted("package", check.pszShown ? check.pszShown : pszBinFile, verify)) return UpdateError::None;
    UPDATE_CleanAll();
    return UpdateError::BadPackage;
}

bool UPDATE_CheckImageSignature(const char *pszImage, const char *pszName, const char *pszSigFile)
{
    auto verify = [&](const SIG_KEYRING_S *pstRing, unsigned char *pId) {
        return UPDATE_VerifyImageFile(pszImage, pszName, pszSigFile, pstRing, pId);
    };
    // A long name may be cut here, which affects the messages only: the hash takes pszName in
    // full.
    char szWhat[PKG_FILENAME_LEN];
    snprintf(szWhat, sizeof szWhat, "image %s", pszName);
    return CheckTrusted(szWhat, pszImage, verify);
}
