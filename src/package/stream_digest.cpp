// The package's checks counted while it arrives.
#include "package/stream_digest.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "package/crc.h"
#include "package/package.h"
#include "package/signature.h"

PackageDigest::PackageDigest() { Reset(); }

void PackageDigest::Reset()
{
    ullFed_ = 0;
    ulCrc_ = 0xFFFFFFFFu;
    bBroken_ = false;
    bSignStarted_ = false;
    bSignLost_ = false;
}

void PackageDigest::ExpectSignedLength(uint64_t ullSignedLen)
{
    // A length learned late is taken while the bytes counted can still be
    // had; a different one once the hash has begun would count another
    // message.
    if (bSignStarted_ || ullSignedLen_ == ullSignedLen) return;
    ullSignedLen_ = ullSignedLen;
    bSignLost_ = false;
    if (ullFed_ >= PKG_VERSION_HEAD_LEN) StartSign(ullFed_);
}

void PackageDigest::StartSign(uint64_t ullCounted)
{
    // The head [0, 256) is at hand; what went by behind it is in the kept
    // header or, beyond it, in the copy.
    if (bSignStarted_ || bSignLost_ || ullSignedLen_ < PKG_VERSION_HEAD_LEN) return;
    if (ullCounted > PKG_HEADER_LEN && iCopyFd_ < 0) {
        bSignLost_ = true;
        return;
    }
    UPDATE_SigStartPackage(&stSign_, aucHeader_, ullSignedLen_);
    bSignStarted_ = true;
    const uint64_t ullKept = ullCounted < PKG_HEADER_LEN ? ullCounted : PKG_HEADER_LEN;
    if (ullKept > PKG_VERSION_HEAD_LEN)
        SignBytes(PKG_VERSION_HEAD_LEN, aucHeader_ + PKG_VERSION_HEAD_LEN,
                  static_cast<size_t>(ullKept - PKG_VERSION_HEAD_LEN));
    if (ullCounted > ullKept && !SignFromCopy(ullKept, ullCounted)) {
        bSignStarted_ = false;
        bSignLost_ = true;
    }
}

unsigned char *PackageDigest::ReadBlock()
{
    if (!readBlock_) readBlock_ = PKG_AllocIoBuffer(PKG_SMALL_IO_BLOCK);
    return readBlock_.get();
}

bool PackageDigest::SignFromCopy(uint64_t ullFrom, uint64_t ullTo)
{
    unsigned char *buffer = ReadBlock();
    if (!buffer) return false;
    while (ullFrom < ullTo) {
        const size_t want = ullTo - ullFrom < PKG_SMALL_IO_BLOCK ? static_cast<size_t>(ullTo - ullFrom) : PKG_SMALL_IO_BLOCK;
        const ssize_t n = pread(iCopyFd_, buffer, want, static_cast<off_t>(ullFrom));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        SignBytes(ullFrom, buffer, static_cast<size_t>(n));
        ullFrom += static_cast<uint64_t>(n);
    }
    return true;
}

void PackageDigest::SignBytes(uint64_t ullAt, const unsigned char *p, size_t len)
{
    // The signed part is [256, signed length): the head went in at the
    // start, the trailer is not in it.
    uint64_t ullEnd = ullAt + len < ullSignedLen_ ? ullAt + len : ullSignedLen_;
    if (ullAt < PKG_VERSION_HEAD_LEN) {
        const uint64_t ullSkip = PKG_VERSION_HEAD_LEN - ullAt;
        if (ullSkip >= len) return;
        p += ullSkip;
        ullAt = PKG_VERSION_HEAD_LEN;
    }
    if (ullAt >= ullEnd) return;
    crypto_sign_update(&stSign_, p, static_cast<size_t>(ullEnd - ullAt));
}

void PackageDigest::Feed(uint64_t ullAt, const unsigned char *p, size_t len)
{
    if (ullAt == 0 && ullFed_ != 0) Reset();
    if (bBroken_ || len == 0) return;
    if (ullAt != ullFed_) {
        bBroken_ = true;
        return;
    }
    // The header is kept until the signed length is known.
    const uint64_t ullEnd = ullAt + len;
    if (ullAt < PKG_HEADER_LEN) {
        const size_t keep = PKG_HEADER_LEN - ullAt < len ? static_cast<size_t>(PKG_HEADER_LEN - ullAt) : len;
        memcpy(aucHeader_ + ullAt, p, keep);
    }
    if (ullEnd > PKG_HEADER_LEN) {
        const size_t skip = ullAt < PKG_HEADER_LEN ? static_cast<size_t>(PKG_HEADER_LEN - ullAt) : 0;
        ulCrc_ = UPDATE_CrcCalc(p + skip, len - skip, ulCrc_);
    }
    // Once the head is here the hash can begin with what came before this
    // piece; the piece itself follows.
    if (!bSignStarted_ && ullEnd >= PKG_VERSION_HEAD_LEN) StartSign(ullAt < PKG_VERSION_HEAD_LEN ? 0 : ullAt);
    if (bSignStarted_) SignBytes(ullAt, p, len);
    ullFed_ = ullEnd;
}

int PackageDigest::CatchUp(int fd, uint64_t ullUpTo)
{
    if (bBroken_ || ullUpTo <= ullFed_) return 0;
    unsigned char *buffer = ReadBlock();
    if (!buffer) {
        bBroken_ = true;
        return -1;
    }
    while (ullFed_ < ullUpTo) {
        const size_t want = ullUpTo - ullFed_ < PKG_SMALL_IO_BLOCK ? static_cast<size_t>(ullUpTo - ullFed_) : PKG_SMALL_IO_BLOCK;
        const ssize_t n = pread(fd, buffer, want, static_cast<off_t>(ullFed_));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Shorter than it was a moment ago: the writer started again.
            if (n == 0) return 0;
            bBroken_ = true;
            return -1;
        }
        Feed(ullFed_, buffer, static_cast<size_t>(n));
    }
    return 0;
}

bool PackageDigest::BodyCrc(uint64_t ullSize, uint32_t *pulCrc) const
{
    if (bBroken_ || ullFed_ != ullSize) return false;
    *pulCrc = ulCrc_;
    return true;
}

bool PackageDigest::SignState(uint64_t ullSize, uint64_t ullSignedLen, crypto_sign_state *pstState) const
{
    if (bBroken_ || ullFed_ != ullSize || !bSignStarted_ || ullSignedLen != ullSignedLen_ || ullSignedLen > ullSize)
        return false;
    *pstState = stSign_;
    return true;
}

void PackageDigest::Adopt(uint64_t ullSize, uint32_t ulCrc, const crypto_sign_state *pstSign, uint64_t ullSignedLen)
{
    Reset();
    ullFed_ = ullSize;
    ulCrc_ = ulCrc;
    ullSignedLen_ = ullSignedLen;
    if (pstSign) {
        stSign_ = *pstSign;
        bSignStarted_ = true;
    }
}
