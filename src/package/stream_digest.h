// The package's checks counted while its bytes arrive: the body CRC and the
// signature's prehash take each byte as the transfer (or the copy of a local
// package) puts it into the run's copy, so that once the transfer has ended
// the checks cost only what had not yet been counted.
//
// The prehash begins with the signed length, which only the trailer at the
// end states; the digest is told the length it expects (the end of the last
// image the table lists, the length a server announced less the trailer,
// the trailer of the local file) and keeps the head until then. At the end
// the counted values are used only when every byte of the finished file was
// counted, in order, in this attempt, and the trailer signs the length that
// was expected; otherwise the check reads the copy once as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sodium.h>

#include "package_format.h"
#include "runtime/fd.h"

class PackageDigest {
public:
    PackageDigest();
    // The transfer starts again from the file's first byte.
    void Reset();
    // The copy the bytes go to: a signed length learned once the header has
    // gone by is counted from what the copy holds.
    void ReadsBackFrom(int fd) { iCopyFd_ = fd; }
    // The signed length the prehash is to assume (0: not known yet).
    void ExpectSignedLength(uint64_t ullSignedLen);
    // Bytes [ullAt, ullAt + len) of the file as they reach the copy, in
    // order. Bytes at 0 start the count again; any other jump makes the
    // digest unusable (the check then reads the copy).
    void Feed(uint64_t ullAt, const unsigned char *p, size_t len);
    // Feeds what fd holds behind the bytes counted, up to ullUpTo (a file
    // that another process is writing). 0, or -1 when a read failed (the
    // digest is then unusable).
    int CatchUp(int fd, uint64_t ullUpTo);

    // Takes the values a first stage counted over this same copy of
    // ullSize bytes: its body CRC and, for a signed package, its prehash of
    // ullSignedLen bytes (nullptr for none).
    void Adopt(uint64_t ullSize, uint32_t ulCrc, const crypto_sign_state *pstSign, uint64_t ullSignedLen);

    uint64_t Counted() const { return ullFed_; }
    // The body CRC of a file of ullSize bytes, when every byte was counted.
    bool BodyCrc(uint64_t ullSize, uint32_t *pulCrc) const;
    // The prehash of a file of ullSize bytes whose trailer signs
    // ullSignedLen bytes, when it was counted for exactly that.
    bool SignState(uint64_t ullSize, uint64_t ullSignedLen, crypto_sign_state *pstState) const;

private:
    // Begins the prehash with the ullCounted bytes counted so far.
    void StartSign(uint64_t ullCounted);
    void SignBytes(uint64_t ullAt, const unsigned char *p, size_t len);
    bool SignFromCopy(uint64_t ullFrom, uint64_t ullTo);
    unsigned char *ReadBlock();

    uint64_t ullFed_ = 0;
    uint64_t ullSignedLen_ = 0;
    uint32_t ulCrc_ = 0xFFFFFFFFu;
    bool bBroken_ = false;
    bool bSignStarted_ = false;
    bool bSignLost_ = false;  // the header went by before the signed length was known
    int iCopyFd_ = -1;
    crypto_sign_state stSign_{};
    UniqueMalloc<unsigned char> readBlock_;  // CatchUp's, kept across calls
    unsigned char aucHeader_[PKG_HEADER_LEN] = {};
};
