// Authenticated packages: an Ed25519 signature over a streamed SHA-512
// prehash (libsodium's crypto_sign_init/update/final), carried in a trailer
// behind the last image of "Program.bin" or in a detached IMAGE.sig beside a
// raw image, checked against the public keys of the trust directory.
//
// Trailer (SIG_TRAILER_LEN bytes, the last bytes of a signed package and the
// whole of a detached signature), integers little-endian:
//   0   8  "UPDSIG01"
//   8   8  key identifier: the first 8 bytes of SHA-512(public key)
//   16  8  signed length: the bytes in front of the trailer (a package) or
//          the image's size (a detached signature)
//   24 64  Ed25519 signature
//
// What is signed, in this order: a context text ("update package v1\n" or
// "update image v1\n"), for a package the length of the covered head and the
// signed length, for an image the length of its base name, the name and its
// size; then for a package the version head up to and including its third '$'
// (all of it when it has none before its first NUL), then every byte from
// offset 256 to the trailer; for an image all of its bytes. So the head's
// fields 0-2, the compatibility list, the table and the images are covered,
// the crcSum text and the trailer are not: crcSum is written after signing
// and covers the trailer like any other body byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sodium.h>
#include <string>

#include "package/package.h"
#include "package/stream_digest.h"
#include "package_format.h"

constexpr size_t SIG_TRAILER_LEN = 88;
constexpr size_t SIG_KEY_ID_LEN = 8;
constexpr size_t SIG_KEY_ID_TEXT_LEN = 2 * SIG_KEY_ID_LEN + 1;
// Key files the trust directory may hold; a directory with more refuses
// every package rather than drop a key.
constexpr size_t SIG_MAX_KEYS = 256;
inline constexpr const char SIG_MAGIC[] = "UPDSIG01";  // 8 bytes, no NUL on disk
inline constexpr const char SIG_KEY_FILE_SUFFIX[] = ".pub";
inline constexpr const char SIG_DETACHED_SUFFIX[] = ".sig";
static_assert(sizeof SIG_MAGIC - 1 + SIG_KEY_ID_LEN + 8 + crypto_sign_BYTES == SIG_TRAILER_LEN, "trailer layout");

// Outcome of a check; each has its reason text (UPDATE_SigReason).
enum SigStatus : int {
    SIG_OK = 0,
    SIG_ABSENT,      // no trailer (an unsigned package) or no detached signature
    SIG_TRUNCATED,   // a trailer cut short
    SIG_LENGTH,      // the signed length is not what lies in front of the trailer
    SIG_UNTRUSTED,   // signed by a key that is not trusted
    SIG_MISMATCH,    // the signature does not match the bytes
    SIG_UNREADABLE,  // the package or the signature could not be read
    SIG_NO_TRUST,    // the trust directory could not be read
};
const char *UPDATE_SigReason(SigStatus status);

struct SIG_TRAILER_S {
    unsigned char aucKeyId[SIG_KEY_ID_LEN];
    uint64_t ullSignedLen;
    unsigned char aucSig[crypto_sign_BYTES];
};

// The trailer of a file of ullFileSize bytes from its last ulTailLen bytes
// (pass up to 2 * SIG_TRAILER_LEN so a cut trailer is told from none):
// SIG_OK, SIG_ABSENT, SIG_TRUNCATED or SIG_LENGTH. The signed length must be
// exactly what lies in front of the trailer.
SigStatus UPDATE_ParseSigTrailer(const unsigned char *pTail, size_t ulTailLen, uint64_t ullFileSize, SIG_TRAILER_S *pstOut);
void UPDATE_PutSigTrailer(const SIG_TRAILER_S *pst, unsigned char aucOut[SIG_TRAILER_LEN]);

struct SIG_KEY_S {
    unsigned char aucId[SIG_KEY_ID_LEN];
    unsigned char aucPublic[crypto_sign_PUBLICKEYBYTES];
};
struct SIG_KEYRING_S {
    uint32_t ulFiles;  // key files found, readable or not
    uint32_t ulCount;  // keys loaded
    SIG_KEY_S astKeys[SIG_MAX_KEYS];
};

void UPDATE_SigKeyId(const unsigned char aucPublic[crypto_sign_PUBLICKEYBYTES], unsigned char aucId[SIG_KEY_ID_LEN]);
void UPDATE_SigKeyIdText(const unsigned char aucId[SIG_KEY_ID_LEN], char szOut[SIG_KEY_ID_TEXT_LEN]);
// A public key file's text: "ed25519 " and 64 hex digits, then anything
// after a blank or the line's end. 0, or -1 when it is not one.
int UPDATE_ParsePublicKey(const char *pText, size_t len, unsigned char aucPublic[crypto_sign_PUBLICKEYBYTES]);
// Adds one public key file to the ring; 0, or -1 when it is unreadable or not
// a key (it still counts as a key file).
int UPDATE_AddKeyFile(const char *pszPath, SIG_KEYRING_S *pstRing);
// What a trust path holds.
enum TrustState : int {
    TRUST_BROKEN = -1,  // anything else: every package is refused
    TRUST_NONE = 0,     // no such path, or an empty directory: nothing is checked
    TRUST_KEYS = 1,     // a readable directory with at least one usable key
};
// Loads every key file ("*.pub", the suffix in any case) of the directory
// pszDir, up to SIG_MAX_KEYS. Anything at the path but a missing entry or an
// empty directory turns checking on: a path that is not a readable directory
// (a regular file, a link to nothing), a directory without a usable key, or
// one with more key files than SIG_MAX_KEYS is TRUST_BROKEN, with the reason
// in pReason.
TrustState UPDATE_LoadTrustedKeys(const char *pszDir, SIG_KEYRING_S *pstRing, std::string *pReason = nullptr);
const SIG_KEY_S *UPDATE_FindKey(const SIG_KEYRING_S *pstRing, const unsigned char aucId[SIG_KEY_ID_LEN]);

// Starts the prehash of a package with the given version head (its first
// 256 bytes) and signed length: everything the signature covers in front of
// the bytes from offset 256 on.
void UPDATE_SigStartPackage(crypto_sign_state *pstState, const unsigned char aucHead[PKG_VERSION_HEAD_LEN],
                            uint64_t ullSignedLen);
// The prehash of a package's signed part, read from fd (the trailer not
// included: ullSignedLen bytes from the file's start); 0, or -1 on a read
// failure or a file shorter than that. With pstBodyCrc the same read also
// counts the body CRC, to the file's end, and sets it only when it got there.
int UPDATE_SigDigestPackage(int fd, uint64_t ullSignedLen, crypto_sign_state *pstState,
                            CountedCrc *pstBodyCrc = nullptr);
// The prehash of a raw image of ullSize bytes named pszName (its base name).
int UPDATE_SigDigestImage(int fd, const char *pszName, uint64_t ullSize, crypto_sign_state *pstState);

// Checks a package file against the ring. The key identifier found (all
// zero without a trailer) goes to aucKeyId. A SigStatus. With pstBodyCrc the
// body CRC is counted in the same read where the signed part is read.
// A digest counted while the file arrived stands in for the read when it
// covers the whole file and the trailer's signed length (PackageDigest).
// pstVerified, when given, receives the prehash that verified.
SigStatus UPDATE_VerifyPackageFile(const char *pszBinFile, const SIG_KEYRING_S *pstRing, unsigned char aucKeyId[SIG_KEY_ID_LEN],
                             CountedCrc *pstBodyCrc = nullptr, const PackageDigest *pstStreamed = nullptr,
                             crypto_sign_state *pstVerified = nullptr);
SigStatus UPDATE_VerifyImageFile(const char *pszImage, const char *pszName, const char *pszSigFile,
                           const SIG_KEYRING_S *pstRing, unsigned char aucKeyId[SIG_KEY_ID_LEN]);

// ---- On the recorder, against platform::kTrustDir.

// Whether signatures are checked: anything but a missing trust path or an
// empty trust directory (a trust path that cannot be used keeps checking on,
// and every check fails). That they are not is logged once per process.
bool UPDATE_SignaturesRequired();
// 0 when the package may be used: signed by a trusted key, or no keys are
// trusted. Otherwise the reason and key identifier are logged and echoed,
// the package clean-up runs and the result is BadPackage.
// When it reads the package, the body CRC is counted in that read into
// pstBodyCrc for the CRC check that follows.
// pszShown names the package in the messages (the file it came as, where
// pszBinFile is the run's copy); pstStreamed and pstVerified as for
// UPDATE_VerifyPackageFile; *pbChecked tells whether a signature was checked.
struct PackageSigCheck {
    const char *pszShown = nullptr;
    const PackageDigest *pstStreamed = nullptr;
    crypto_sign_state *pstVerified = nullptr;
    bool bChecked = false;
};
UpdateError UPDATE_CheckPackageSignature(const char *pszBinFile, CountedCrc *pstBodyCrc = nullptr,
                                         PackageSigCheck *pstCheck = nullptr);
// The same for a raw image and its detached signature file: whether it may
// be written.
bool UPDATE_CheckImageSignature(const char *pszImage, const char *pszName, const char *pszSigFile);
