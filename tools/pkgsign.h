// Host side of package signatures: key pairs, signing a package (trailer and
// crcSum) or a raw image (IMAGE.sig), and reading a signature back. The
// trailer, the prehash and the key identifier are the recorder's own
// (src/package/signature.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "package/signature.h"

// NAME.key (the secret key, mode 0600) and NAME.pub; neither may exist yet.
// 0 with the key identifier's text, or -1 with the reason.
int PKG_KeyGen(const std::string &name, std::string *pKeyId, std::string *pErr);

// Signs a sound package with the secret key file and writes it to outPath
// (which may be the input): the trailer is added, or replaces the one the
// package carries, and crcSum is rewritten. The output appears complete or
// not at all. 0 with the key identifier's text, or -1 with the reason.
int PKG_SignPackage(const std::string &inPath, const std::string &keyPath, const std::string &outPath,
                    std::string *pKeyId, std::string *pErr);
// Writes IMAGE.sig, the detached signature of a raw image for "-debug"; the
// image's base name is signed with it.
int PKG_SignImage(const std::string &imagePath, const std::string &keyPath, std::string *pKeyId, std::string *pErr);

// What a package carries at its end.
struct PkgSignature {
    SigStatus status = SIG_ABSENT;  // SIG_OK: a well-formed trailer (not yet checked against a key)
    std::string keyId;        // when there is one
    uint64_t signedLen = 0;
};
PkgSignature PKG_ReadSignature(const std::string &path);

// The ring of the given public key files; 0, or -1 with the reason.
int PKG_LoadKeys(const std::vector<std::string> &paths, SIG_KEYRING_S *pRing, std::string *pErr);

// SHA-256 of [offset, offset + length) of a file as hex; empty when the
// range cannot be read whole.
std::string PKG_Sha256(const std::string &path, uint64_t offset, uint64_t length);
