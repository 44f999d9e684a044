// The signature trailer parser on arbitrary file ends, and the whole package
// and image checks (trailer, key lookup, head and body prehash, the signature)
// on arbitrary files. The ring trusts whatever key identifier the input's
// trailer names, bound to one fixed public key, so every well-formed trailer
// reaches the signature check, which no input should pass.
#include <cstdlib>
#include <cstring>

#include "fuzz_common.h"
#include "package/signature.h"

namespace {

SIG_KEYRING_S g_stRing;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::Quiet();
    if (sodium_init() < 0) abort();
    static constexpr char kKey[] = "ed25519 71e2834468e844fe099ffa6cbc4b28201169ee0bdb7d6c815c11a2cdd51672b3 fuzz\n";
    g_stRing = {};
    if (UPDATE_ParsePublicKey(kKey, sizeof kKey - 1, g_stRing.astKeys[0].aucPublic) != 0) abort();
    UPDATE_SigKeyId(g_stRing.astKeys[0].aucPublic, g_stRing.astKeys[0].aucId);
    g_stRing.ulCount = g_stRing.ulFiles = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The tail as the whole file, and as the end of a larger one.
    const size_t tail = size < 2 * SIG_TRAILER_LEN ? size : 2 * SIG_TRAILER_LEN;
    for (uint64_t extra : {uint64_t{0}, uint64_t{size ? data[0] : 0u} * 4096u}) {
        SIG_TRAILER_S st;
        const uint64_t fileSize = size + extra;
        int status = UPDATE_ParseSigTrailer(data + size - tail, tail, fileSize, &st);
        if (status == SIG_OK && (fileSize < SIG_TRAILER_LEN || st.ullSignedLen != fileSize - SIG_TRAILER_LEN)) abort();
        if (status != SIG_OK && status != SIG_ABSENT && status != SIG_TRUNCATED && status != SIG_LENGTH) abort();
    }
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    UPDATE_ParsePublicKey(reinterpret_cast<const char *>(data), size, pk);

    SIG_TRAILER_S st;
    if (UPDATE_ParseSigTrailer(data + size - tail, tail, size, &st) == SIG_OK)
        memcpy(g_stRing.astKeys[0].aucId, st.aucKeyId, SIG_KEY_ID_LEN);
    fuzz::MemFile package(data, size);
    if (!package.ok()) return 0;
    unsigned char id[SIG_KEY_ID_LEN];
    if (UPDATE_VerifyPackageFile(package.path(), &g_stRing, id) == SIG_OK) abort();
    if (UPDATE_VerifyImageFile(package.path(), "uImage", package.path(), &g_stRing, id) == SIG_OK) abort();
    return 0;
}
