// Key pairs, package and image signatures on the host.
#include "pkgsign.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "package/crc.h"
#include "package/package.h"
#include "package_format.h"
#include "pkgbuild.h"
#include "runtime/fd.h"

namespace {

// Makes Ed25519 key pairs, signs packages and raw images, and reads signatures back. Both signing
// functions take the same path: read the secret key, put the key identifier into a trailer, digest
// the input, sign, wipe the key, and write through a TempOutput that is renamed over the target
// last. A package also needs a new crcSum, which can be known only after the trailer has gone into
// the body CRC. Key generation and signing call sodium_init before other libsodium work.
constexpr char kSecretPrefix[] = "ed25519-secret ";
constexpr char kPublicPrefix[] = "ed25519 ";

// Returns -1 so that callers can write "return Fail(...)"; pErr may be null when the reason is not
// wanted.
int Fail(std::string *pErr, std::string text)
{
    if (pErr) *pErr = std::move(text);
    return -1;
}

// Reads errno at the time of the call, so nothing that may change errno can stand between the
// failed call and this.
std::string Errno(const std::string &what) { return what + ": " + strerror(errno); }

// High nibble first: the byte 0xA5 becomes "a5", and the result has twice len characters.
std::string Hex(const unsigned char *p, size_t len)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < len; ++i) {
        s += kHex[p[i] >> 4];
        s += kHex[p[i] & 0xF];
    }
    return s;
}

std::string KeyIdText(const unsigned char *pId)
{
    char sz[SIG_KEY_ID_TEXT_LEN];
    UPDATE_SigKeyIdText(pId, sz);
    return sz;
}

// "dir/a.img" gives "a.img"; a path without a slash comes back whole.
std::string BaseName(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// write may take less than asked, so the rest is offered again until all is out. An interrupted
// call is repeated; a return of 0 counts as failure, which keeps the loop from spinning.
bool WriteAll(int fd, const void *pData, size_t len)
{
    const unsigned char *p = static_cast<const unsigned char *>(pData);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Reads at an explicit offset and leaves the descriptor's own position alone. Reaching the end of
// the file before len bytes is a failure, so true means the buffer is filled.
bool ReadAt(int fd, void *pData, size_t len, uint64_t offset)
{
    unsigned char *p = static_cast<unsigned char *>(pData);
    while (len > 0) {
        ssize_t n = pread(fd, p, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// A new file written whole: created exclusively (a key never replaces
// another) with the given mode.
int WriteNewFile(const std::string &path, const std::string &text, mode_t mode, std::string *pErr)
{
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) return Fail(pErr, Errno(path));
    // open takes the umask off the mode, so fchmod sets it exactly: under umask 077 a 0644 file
    // would otherwise end as 0600. fsync comes before success is reported.
    if (fchmod(fd.get(), mode) != 0 || !WriteAll(fd.get(), text.data(), text.size()) || fsync(fd.get()) != 0) {
        // unlink may overwrite errno, so the cause is kept for the message. The half-written file
        // has to go, or O_EXCL would refuse the next try.
        int err = errno;
        unlink(path.c_str());
        errno = err;
        return Fail(pErr, Errno(path));
    }
    return 0;
}

int ReadSecretKey(const std::string &path, unsigned char aucSecret[crypto_sign_SECRETKEYBYTES], std::string *pErr)
{
    UniqueFile f(fopen(path.c_str(), "re"));
    if (!f) return Fail(pErr, Errno(path));
    // Only the first line of the file is read; 512 bytes leave ample room for the prefix and the
    // 128 hex digits of a 64-byte key.
    char line[512] = {};
    if (!fgets(line, sizeof line, f.get())) return Fail(pErr, path + ": empty");
    const size_t kPrefix = sizeof kSecretPrefix - 1;
    if (strncmp(line, kSecretPrefix, kPrefix) != 0) return Fail(pErr, path + ": not a secret key (\"ed25519-secret HEX\")");
    size_t bin = 0;
    // The ignored characters let the line end pass. With a null end pointer sodium_hex2bin fails
    // on other trailing text, and the check of bin catches a key that is too short.
    if (sodium_hex2bin(aucSecret, crypto_sign_SECRETKEYBYTES, line + kPrefix, strlen(line + kPrefix), " \t\r\n", &bin,
                       nullptr) != 0 ||
        bin != crypto_sign_SECRETKEYBYTES)
        return Fail(pErr, path + ": not a secret key (\"ed25519-secret HEX\")");
    return 0;
}

// The key's own public half and identifier.
void PublicOf(const unsigned char *pSecret, unsigned char aucPublic[crypto_sign_PUBLICKEYBYTES],
              unsigned char aucId[SIG_KEY_ID_LEN])
{
    // libsodium keeps the public key inside the secret key, so it is copied out. The identifier
    // comes from the public half, as in PKG_KeyGen, and so both agree.
    crypto_sign_ed25519_sk_to_pk(aucPublic, pSecret);
    UPDATE_SigKeyId(aucPublic, aucId);
}

// A file beside outPath, renamed over it once complete.
struct TempOutput {
    // Non-empty while there is a temporary file to remove; Commit empties it once the file bears
    // its final name.
    std::string path;
    UniqueFd fd;
    int Open(const std::string &outPath, std::string *pErr)
    {
        struct stat st;
        // rename would replace a device or pipe by a plain file, so an existing target must be a
        // regular one. A target that does not exist yet passes.
        if (stat(outPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return Fail(pErr, outPath + ": not a regular file");
        // Same directory as the target, since rename works only within one file system.
        path = outPath + ".XXXXXX";
        fd.reset(mkostemp(&path[0], O_CLOEXEC));
        if (!fd) return Fail(pErr, Errno(outPath));
        // The umask can be read only by setting it, so it is set and put back at once. mkostemp
        // creates the file with mode 0600; with umask 022 it becomes 0644, as for a file made in
        // the usual way.
        mode_t mask = umask(0);
        umask(mask);
        fchmod(fd.get(), 0666 & ~mask);
        return 0;
    }
    int Commit(const std::string &outPath, std::string *pErr)
    {
        // The data is synced before the rename, so the target name does not come to stand for
        // unwritten content. release hands the descriptor over, which keeps UniqueFd from closing
        // it twice. On failure path stays set and the destructor removes the file.
        if (fsync(fd.get()) != 0 || close(fd.release()) != 0 || rename(path.c_str(), outPath.c_str()) != 0)
            return Fail(pErr, Errno(outPath));
        path.clear();
        return 0;
    }
    ~TempOutput()
    {
        if (!path.empty()) unlink(path.c_str());
    }
};

// The version head with crcSum set to the value: fields 0-2 unchanged, the
// fields behind field 3 kept.
int HeadWithCrc(const unsigned char *pHead, uint32_t ulCrc, unsigned char aucOut[PKG_VERSION_HEAD_LEN], std::string *pErr)
{
    // strnlen because a head that fills its whole area has no terminating NUL.
    std::string text(reinterpret_cast<const char *>(pHead), strnlen(reinterpret_cast<const char *>(pHead), PKG_VERSION_HEAD_LEN));
    size_t at = 0;
    for (int i = 0; i < PKG_HEAD_CRC; ++i) {
        at = text.find('$', at);
        if (at == std::string::npos) return Fail(pErr, "the version head has no crcSum field");
        ++at;
    }
    // In "A$B$C$123$x" at is 6 and end is 9, so the value 77 gives "A$B$C$77$x". Without a further
    // '$' the number closes the head.
    size_t end = text.find('$', at);
    std::string head = text.substr(0, at) + std::to_string(ulCrc) + (end == std::string::npos ? "" : text.substr(end));
    // The new number may have more digits than the old one, so the head can outgrow its area.
    if (head.size() > PKG_VERSION_HEAD_LEN) return Fail(pErr, "the version head would not hold the new crcSum");
    // Clears the bytes behind a head that became shorter.
    memset(aucOut, 0, PKG_VERSION_HEAD_LEN);
    memcpy(aucOut, head.data(), head.size());
    return 0;
}

// Copies [from, to) of in behind what out holds, the body CRC kept on the way.
bool CopyRange(int in, int out, uint64_t from, uint64_t to, unsigned char *pBuf, uint32_t *pulCrc)
{
    while (from < to) {
        size_t want = to - from < PKG_IO_BLOCK ? static_cast<size_t>(to - from) : PKG_IO_BLOCK;
        if (!ReadAt(in, pBuf, want, from)) return false;
        // The CRC starts at PKG_HEADER_LEN, which may fall inside a block. With a header of 100
        // bytes and blocks of 64, the block at 64 skips 36 bytes and adds 28. pBuf must hold
        // PKG_IO_BLOCK bytes.
        if (from + want > PKG_HEADER_LEN) {
            size_t skip = from < PKG_HEADER_LEN ? static_cast<size_t>(PKG_HEADER_LEN - from) : 0;
            *pulCrc = UPDATE_CrcCalc(pBuf + skip, want - skip, *pulCrc);
        }
        if (!WriteAll(out, pBuf, want)) return false;
        from += want;
    }
    return true;
}

}  // namespace

int PKG_KeyGen(const std::string &name, std::string *pKeyId, std::string *pErr)
{
    if (sodium_init() < 0) return Fail(pErr, "libsodium could not start");
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    unsigned char id[SIG_KEY_ID_LEN];
    UPDATE_SigKeyId(pk, id);
    std::string secretText = kSecretPrefix + Hex(sk, sizeof sk) + "\n";
    sodium_memzero(sk, sizeof sk);
    // The line is "ed25519 HEX NAME ID"; the name goes in without its directory.
    std::string publicText = kPublicPrefix + Hex(pk, sizeof pk) + " " + BaseName(name) + " " + KeyIdText(id) + "\n";
    int rc = WriteNewFile(name + ".key", secretText, 0600, pErr);
    // The text holds the secret key in hex, so it is wiped like sk, before the result of the write
    // is looked at.
    sodium_memzero(&secretText[0], secretText.size());
    if (rc != 0) return -1;
    if (WriteNewFile(name + ".pub", publicText, 0644, pErr) != 0) {
        // A .key left without its .pub would block a second run under the same name.
        unlink((name + ".key").c_str());
        return -1;
    }
    *pKeyId = KeyIdText(id);
    return 0;
}

int PKG_SignPackage(const std::string &inPath, const std::string &keyPath, const std::string &outPath,
                    std::string *pKeyId, std::string *pErr)
{
    if (sodium_init() < 0) return Fail(pErr, "libsodium could not start");
    // Signing a package that is already damaged would vouch for the damage.
    PkgInfo info;
    if (PKG_InspectPackage(inPath, &info, pErr) != 0) return -1;
    std::vector<std::string> problems = PKG_PackageProblems(info);
    if (!problems.empty()) return Fail(pErr, inPath + ": broken, not signed: " + problems[0]);
    PkgSignature old = PKG_ReadSignature(inPath);
    // A trailer that is present but not well formed stops the signing, since it gives no
    // dependable end of the signed data.
    if (old.status != SIG_OK && old.status != SIG_ABSENT)
        return Fail(pErr, inPath + ": " + UPDATE_SigReason(old.status) + ", not signed");
    // Without the old trailer the package ends at its signedLen; digest and copy both stop there,
    // so signing again replaces the trailer instead of stacking a second one.
    const uint64_t ullEnd = old.status == SIG_OK ? old.signedLen : info.size;

    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    if (ReadSecretKey(keyPath, sk, pErr) != 0) return -1;
    SIG_TRAILER_S stTrailer = {};
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    PublicOf(sk, pk, stTrailer.aucKeyId);
    stTrailer.ullSignedLen = ullEnd;

    UniqueFd in(open(inPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return Fail(pErr, Errno(inPath));
    crypto_sign_state st;
    int rc = UPDATE_SigDigestPackage(in.get(), ullEnd, &st);
    if (rc == 0) rc = crypto_sign_final_create(&st, stTrailer.aucSig, nullptr, sk);
    // Wiped before rc is tested, so the failure path leaves no key behind either.
    sodium_memzero(sk, sizeof sk);
    if (rc != 0) return Fail(pErr, inPath + ": could not be read to sign");

    TempOutput out;
    if (out.Open(outPath, pErr) != 0) return -1;
    auto buf = PKG_AllocIoBuffer(PKG_IO_BLOCK);
    if (!buf) return Fail(pErr, "out of memory");
    // Start value of the body CRC, carried through CopyRange and then over the trailer.
    uint32_t ulCrc = 0xFFFFFFFFu;
    unsigned char trailer[SIG_TRAILER_LEN];
    UPDATE_PutSigTrailer(&stTrailer, trailer);
    if (!CopyRange(in.get(), out.fd.get(), 0, ullEnd, buf.get(), &ulCrc) || !WriteAll(out.fd.get(), trailer, sizeof trailer))
        return Fail(pErr, Errno(outPath));
    // The trailer lies in the body, so crcSum has to cover it too.
    ulCrc = UPDATE_CrcCalc(trailer, sizeof trailer, ulCrc);
    unsigned char head[PKG_VERSION_HEAD_LEN];
    // The input is still readable under this descriptor even when outPath names the same file, as
    // that name is replaced only in Commit.
    if (!ReadAt(in.get(), head, sizeof head, 0)) return Fail(pErr, Errno(inPath));
    unsigned char newHead[PKG_VERSION_HEAD_LEN];
    if (HeadWithCrc(head, ulCrc, newHead, pErr) != 0) return -1;
    // Overwrites the head copied earlier. The CRC leaves the header out, so this does not upset
    // the value just computed.
    if (pwrite(out.fd.get(), newHead, sizeof newHead, 0) != static_cast<ssize_t>(sizeof newHead))
        return Fail(pErr, Errno(outPath));
    if (out.Commit(outPath, pErr) != 0) return -1;
    *pKeyId = KeyIdText(stTrailer.aucKeyId);
    return 0;
}

int PKG_SignImage(const std::string &imagePath, const std::string &keyPath, std::string *pKeyId, std::string *pErr)
{
    if (sodium_init() < 0) return Fail(pErr, "libsodium could not start");
    UniqueFd in(open(imagePath.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat stInfo;
    if (!in || fstat(in.get(), &stInfo) != 0) return Fail(pErr, Errno(imagePath));
    if (!S_ISREG(stInfo.st_mode)) return Fail(pErr, imagePath + ": not a regular file");
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    if (ReadSecretKey(keyPath, sk, pErr) != 0) return -1;
    SIG_TRAILER_S stTrailer = {};
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    PublicOf(sk, pk, stTrailer.aucKeyId);
    stTrailer.ullSignedLen = static_cast<uint64_t>(stInfo.st_size);
    crypto_sign_state st;
    // The base name goes into the digest, so the directory does not matter but a renamed image no
    // longer matches its signature.
    int rc = UPDATE_SigDigestImage(in.get(), BaseName(imagePath).c_str(), stTrailer.ullSignedLen, &st);
    if (rc == 0) rc = crypto_sign_final_create(&st, stTrailer.aucSig, nullptr, sk);
    sodium_memzero(sk, sizeof sk);
    if (rc != 0) return Fail(pErr, imagePath + ": could not be read to sign");

    const std::string sigPath = imagePath + SIG_DETACHED_SUFFIX;
    TempOutput out;
    if (out.Open(sigPath, pErr) != 0) return -1;
    unsigned char trailer[SIG_TRAILER_LEN];
    UPDATE_PutSigTrailer(&stTrailer, trailer);
    if (!WriteAll(out.fd.get(), trailer, sizeof trailer)) return Fail(pErr, Errno(sigPath));
    if (out.Commit(sigPath, pErr) != 0) return -1;
    *pKeyId = KeyIdText(stTrailer.aucKeyId);
    return 0;
}

PkgSignature PKG_ReadSignature(const std::string &path)
{
    PkgSignature sig;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0) {
        sig.status = SIG_UNREADABLE;
        return sig;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    unsigned char tail[2 * SIG_TRAILER_LEN];
    // A file shorter than two trailers is read whole; an empty one gives len 0, which ReadAt
    // accepts without reading.
    const size_t len = size < sizeof tail ? static_cast<size_t>(size) : sizeof tail;
    if (!ReadAt(fd.get(), tail, len, size - len)) {
        sig.status = SIG_UNREADABLE;
        return sig;
    }
    SIG_TRAILER_S stTrailer = {};
    sig.status = UPDATE_ParseSigTrailer(tail, len, size, &stTrailer);
    // In these two cases the trailer's fields are passed on, so a length mismatch can still be
    // reported together with its key.
    if (sig.status == SIG_OK || sig.status == SIG_LENGTH) {
        sig.keyId = KeyIdText(stTrailer.aucKeyId);
        sig.signedLen = stTrailer.ullSignedLen;
    }
    return sig;
}

int PKG_LoadKeys(const std::vector<std::string> &paths, SIG_KEYRING_S *pRing, std::string *pErr)
{
    *pRing = {};
    // Stops at the first bad file; the ring then holds the keys before it and is not meant for
    // use.
    for (const std::string &p : paths)
        if (UPDATE_AddKeyFile(p.c_str(), pRing) != 0) return Fail(pErr, p + ": not a public key (\"ed25519 HEX\")");
    return 0;
}

std::string PKG_Sha256(const std::string &path, uint64_t offset, uint64_t length)
{
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto buf = PKG_AllocIoBuffer(PKG_IO_BLOCK);
    // An empty string stands for failure. A length of 0 is no failure: it yields the hash of no
    // bytes.
    if (!fd || !buf) return "";
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    while (length > 0) {
        size_t want = length < PKG_IO_BLOCK ? static_cast<size_t>(length) : PKG_IO_BLOCK;
        if (!ReadAt(fd.get(), buf.get(), want, offset)) return "";
        crypto_hash_sha256_update(&st, buf.get(), want);
        offset += want;
        length -= want;
    }
    unsigned char hash[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&st, hash);
    return Hex(hash, sizeof hash);
}
