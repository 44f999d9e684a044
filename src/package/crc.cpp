// The two CRC-32 primitives: the package body CRC (MSB first, polynomial
// 0x04C11DB7, no reflection, no final XOR) and zlib's reflected CRC-32 for
// the boot loader environment.
//
// The body CRC is the longest computation of a check-only run, so it has a
// slicing-by-8 path everywhere and, on x86-64 CPUs with PCLMULQDQ, a
// carry-less-multiply fold chosen at run time whatever the build's baseline.
#include "package/crc.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "package/package.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define PKG_HAVE_CLMUL_PATH 1
#endif

namespace {

constexpr uint32_t kMpegPoly = 0x04C11DB7u;
constexpr uint32_t kZlibPoly = 0xEDB88320u;

// kMpeg[0] is the specified table: entry i is the register after byte i,
// placed in the top eight bits, went through eight steps of the polynomial.
// kMpeg[k][i] is the same byte followed by k zero bytes.
struct MpegTables {
    uint32_t t[8][256];
};

constexpr MpegTables MakeMpegTables()
{
    MpegTables m{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 24;
        for (int b = 0; b < 8; ++b) r = (r & 0x80000000u) ? (r << 1) ^ kMpegPoly : r << 1;
        m.t[0][i] = r;
    }
    for (int k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t prev = m.t[k - 1][i];
            m.t[k][i] = (prev << 8) ^ m.t[0][prev >> 24];
        }
    return m;
}

struct ZlibTable {
    uint32_t t[256];
};

constexpr ZlibTable MakeZlibTable()
{
    ZlibTable z{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int b = 0; b < 8; ++b) r = (r & 1u) ? (r >> 1) ^ kZlibPoly : r >> 1;
        z.t[i] = r;
    }
    return z;
}

constexpr MpegTables kMpeg = MakeMpegTables();
constexpr ZlibTable kZlib = MakeZlibTable();

inline uint32_t LoadBe32(const unsigned char *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

uint32_t PKG_CrcTable(const unsigned char *pData, size_t len, uint32_t ulValue)
{
    for (size_t i = 0; i < len; ++i) ulValue = (ulValue << 8) ^ kMpeg.t[0][(pData[i] ^ (ulValue >> 24)) & 0xFFu];
    return ulValue;
}

uint32_t PKG_CrcSlice8(const unsigned char *pData, size_t len, uint32_t ulValue)
{
    const auto &t = kMpeg.t;
    while (len >= 8) {
        uint32_t hi = ulValue ^ LoadBe32(pData);
        ulValue = t[7][hi >> 24] ^ t[6][(hi >> 16) & 0xFFu] ^ t[5][(hi >> 8) & 0xFFu] ^ t[4][hi & 0xFFu] ^
                  t[3][pData[4]] ^ t[2][pData[5]] ^ t[1][pData[6]] ^ t[0][pData[7]];
        pData += 8;
        len -= 8;
    }
    return PKG_CrcTable(pData, len, ulValue);
}

#if defined(PKG_HAVE_CLMUL_PATH)

namespace {

// The register after a message M of n bits, started from r0, is
// (r0 * x^n + M * x^32) mod P: XORing r0 into the first four bytes and
// computing with a zero start gives the same. The fold keeps a 128-bit
// remainder congruent to everything so far and multiplies the halves by
// x^k mod P to move them forward.
constexpr uint64_t XPowMod(unsigned n)
{
    uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & 0x100000000ull) r ^= 0x100000000ull | kMpegPoly;
    }
    return r;
}

// floor(x^64 / P), the Barrett constant.
constexpr uint64_t BarrettMu()
{
    unsigned __int128 rem = static_cast<unsigned __int128>(1) << 64;
    const unsigned __int128 poly = 0x100000000ull | kMpegPoly;
    uint64_t q = 0;
    for (int i = 32; i >= 0; --i) {
        if (rem & (static_cast<unsigned __int128>(1) << (32 + i))) {
            q |= 1ull << i;
            rem ^= poly << i;
        }
    }
    return q;
}

constexpr uint64_t kFold1024Hi = XPowMod(1024 + 64), kFold1024Lo = XPowMod(1024);
constexpr uint64_t kFold128Hi = XPowMod(128 + 64), kFold128Lo = XPowMod(128);
constexpr uint64_t kX96 = XPowMod(96), kX64 = XPowMod(64);
constexpr uint64_t kMu = BarrettMu();
constexpr uint64_t kPolyFull = 0x100000000ull | kMpegPoly;
static_assert(kMu == 0x104D101DFull, "Barrett constant of 0x04C11DB7");

#define PKG_CLMUL_TARGET __attribute__((target("pclmul,ssse3,sse4.1")))

PKG_CLMUL_TARGET inline __m128i LoadBe128(const unsigned char *p)
{
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), reverse);
}

PKG_CLMUL_TARGET inline __m128i Fold(__m128i x, __m128i k, __m128i next)
{
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

PKG_CLMUL_TARGET inline uint64_t Clmul64(uint64_t a, uint64_t b, uint64_t *pHi)
{
    __m128i r = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(a)),
                                     _mm_cvtsi64_si128(static_cast<long long>(b)), 0x00);
    *pHi = static_cast<uint64_t>(_mm_extract_epi64(r, 1));
    return static_cast<uint64_t>(_mm_cvtsi128_si64(r));
}

// The register value (X * x^32) mod P of a 128-bit remainder X.
PKG_CLMUL_TARGET inline uint32_t Reduce128(__m128i x)
{
    uint64_t hi = static_cast<uint64_t>(_mm_extract_epi64(x, 1));
    uint64_t lo = static_cast<uint64_t>(_mm_cvtsi128_si64(x));
    // X*x^32 = hi*x^96 + lo*x^32: at most 96 bits once hi*x^96 is reduced.
    uint64_t aHi;
    uint64_t aLo = Clmul64(hi, kX96, &aHi);
    uint64_t tLo = aLo ^ (lo << 32);
    uint64_t tHi = aHi ^ (lo >> 32);  // at most 32 bits
    uint64_t unused;
    uint64_t r = Clmul64(tHi, kX64, &unused) ^ tLo;  // 64 bits
    uint64_t qHi;
    uint64_t qLo = Clmul64(r >> 32, kMu, &qHi);
    uint64_t q = (qLo >> 32) | (qHi << 32);
    return static_cast<uint32_t>(r ^ Clmul64(q, kPolyFull, &unused));
}

}  // namespace

PKG_CLMUL_TARGET uint32_t PKG_CrcClmul(const unsigned char *pData, size_t len, uint32_t ulValue)
{
    constexpr size_t kLanes = 8;
    constexpr size_t kStride = kLanes * 16;
    if (len < 2 * kStride) return PKG_CrcSlice8(pData, len, ulValue);

    __m128i x[kLanes];
    for (size_t i = 0; i < kLanes; ++i) x[i] = LoadBe128(pData + 16 * i);
    x[0] = _mm_xor_si128(x[0], _mm_set_epi32(static_cast<int>(ulValue), 0, 0, 0));
    pData += kStride;
    len -= kStride;

    const __m128i k1024 = _mm_set_epi64x(static_cast<long long>(kFold1024Hi), static_cast<long long>(kFold1024Lo));
    while (len >= kStride) {
        for (size_t i = 0; i < kLanes; ++i) x[i] = Fold(x[i], k1024, LoadBe128(pData + 16 * i));
        pData += kStride;
        len -= kStride;
    }

    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128Hi), static_cast<long long>(kFold128Lo));
    __m128i acc = x[0];
    for (size_t i = 1; i < kLanes; ++i) acc = Fold(acc, k128, x[i]);
    while (len >= 16) {
        acc = Fold(acc, k128, LoadBe128(pData));
        pData += 16;
        len -= 16;
    }
    return PKG_CrcSlice8(pData, len, Reduce128(acc));
}

bool PKG_CrcClmulAvailable()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    return (ecx & bit_PCLMUL) && (ecx & bit_SSSE3) && (ecx & bit_SSE4_1);
}

#else

uint32_t PKG_CrcClmul(const unsigned char *pData, size_t len, uint32_t ulValue)
{
    return PKG_CrcSlice8(pData, len, ulValue);
}

bool PKG_CrcClmulAvailable() { return false; }

#endif

namespace {

using CrcFn = uint32_t (*)(const unsigned char *, size_t, uint32_t);

CrcFn SelectCrc() { return PKG_CrcClmulAvailable() ? PKG_CrcClmul : PKG_CrcSlice8; }

// Chosen once; the function-local static is initialised thread-safely.
CrcFn BodyCrc()
{
    static const CrcFn fn = SelectCrc();
    return fn;
}

}  // namespace

const char *PKG_CrcPathName() { return BodyCrc() == PKG_CrcClmul ? "pclmul" : "slice8"; }

uint32_t UPDATE_CrcCalc(const unsigned char *pData, size_t len, uint32_t ulValue)
{
    return BodyCrc()(pData, len, ulValue);
}

uint32_t UPDATE_Crc32(uint32_t ulCrc, const unsigned char *pData, size_t len)
{
    ulCrc = ~ulCrc;
    for (size_t i = 0; i < len; ++i) ulCrc = kZlib.t[(ulCrc ^ pData[i]) & 0xFFu] ^ (ulCrc >> 8);
    return ~ulCrc;
}

UniqueMalloc<unsigned char> PKG_AllocIoBuffer(size_t bytes)
{
    long page = sysconf(_SC_PAGESIZE);
    size_t align = page > 0 ? static_cast<size_t>(page) : 4096;
    void *p = nullptr;
    if (posix_memalign(&p, align, bytes) != 0) return UniqueMalloc<unsigned char>();
    memset(p, 0, bytes);
    return UniqueMalloc<unsigned char>(static_cast<unsigned char *>(p));
}
