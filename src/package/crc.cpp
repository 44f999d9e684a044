// The two CRC-32 primitives: the package body CRC (MSB first, polynomial
// 0x04C11DB7, no reflection, no final XOR) and zlib's reflected CRC-32 for
// the boot loader environment.
//
// The body CRC is the longest computation of a check-only run, so it has a
// slicing-by-8 path everywhere and, on x86-64 CPUs with PCLMULQDQ, a
// carry-less-multiply fold, offered at run time whatever the build's baseline
// and taken when it is the faster here.
#if defined(__arm__) && defined(__thumb__) && !defined(__clang__)
// In A32 state the table loops measure markedly faster under emulation and no
// slower on the recorder's cores; the rest of the tool stays Thumb-2.
#pragma GCC target("arm")
#endif
#include "package/crc.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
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

// kMpeg[0] is the byte table of the package CRC: entry i is the register
// after byte i, placed in the top eight bits, went through eight steps of the
// polynomial.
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

// A word loaded in memory order, as the big-endian number the CRC reads.
inline uint32_t FromBe32(uint32_t w)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap32(w);
#else
    return w;
#endif
}

}  // namespace

uint32_t PKG_CrcTable(const unsigned char *pData, size_t len, uint32_t ulValue)
{
    for (size_t i = 0; i < len; ++i) ulValue = (ulValue << 8) ^ kMpeg.t[0][(pData[i] ^ (ulValue >> 24)) & 0xFFu];
    return ulValue;
}

uint32_t PKG_CrcSlice8(const unsigned char *pData, size_t len, uint32_t ulValue)
{
    // One base per table and whole-word loads keep the step to one
    // instruction per lookup on 32-bit ARM.
    const uint32_t *t0 = kMpeg.t[0], *t1 = kMpeg.t[1], *t2 = kMpeg.t[2], *t3 = kMpeg.t[3];
    const uint32_t *t4 = kMpeg.t[4], *t5 = kMpeg.t[5], *t6 = kMpeg.t[6], *t7 = kMpeg.t[7];
    const unsigned char *pEnd = pData + (len & ~size_t{7});
    while (pData != pEnd) {
        uint32_t hi, lo;
        memcpy(&hi, pData, 4);
        memcpy(&lo, pData + 4, 4);
        hi = FromBe32(hi) ^ ulValue;
        lo = FromBe32(lo);
        ulValue = t7[hi >> 24] ^ t6[(hi >> 16) & 0xFFu] ^ t5[(hi >> 8) & 0xFFu] ^ t4[hi & 0xFFu] ^ t3[lo >> 24] ^
                  t2[(lo >> 16) & 0xFFu] ^ t1[(lo >> 8) & 0xFFu] ^ t0[lo & 0xFFu];
        pData += 8;
    }
    return PKG_CrcTable(pData, len & 7, ulValue);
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

constexpr uint64_t kFold2048Hi = XPowMod(2048 + 64), kFold2048Lo = XPowMod(2048);
constexpr uint64_t kFold1024Hi = XPowMod(1024 + 64), kFold1024Lo = XPowMod(1024);
constexpr uint64_t kFold256Hi = XPowMod(256 + 64), kFold256Lo = XPowMod(256);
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
    // Eight independent 128-bit lanes hide the multiply's latency; they are
    // spelled out so that they stay in registers.
    constexpr size_t kStride = 8 * 16;
    if (len < 2 * kStride) return PKG_CrcSlice8(pData, len, ulValue);

    __m128i x0 = _mm_xor_si128(LoadBe128(pData), _mm_set_epi32(static_cast<int>(ulValue), 0, 0, 0));
    __m128i x1 = LoadBe128(pData + 16), x2 = LoadBe128(pData + 32), x3 = LoadBe128(pData + 48);
    __m128i x4 = LoadBe128(pData + 64), x5 = LoadBe128(pData + 80), x6 = LoadBe128(pData + 96);
    __m128i x7 = LoadBe128(pData + 112);
    pData += kStride;
    len -= kStride;

    const __m128i k1024 = _mm_set_epi64x(static_cast<long long>(kFold1024Hi), static_cast<long long>(kFold1024Lo));
    while (len >= kStride) {
        x0 = Fold(x0, k1024, LoadBe128(pData));
        x1 = Fold(x1, k1024, LoadBe128(pData + 16));
        x2 = Fold(x2, k1024, LoadBe128(pData + 32));
        x3 = Fold(x3, k1024, LoadBe128(pData + 48));
        x4 = Fold(x4, k1024, LoadBe128(pData + 64));
        x5 = Fold(x5, k1024, LoadBe128(pData + 80));
        x6 = Fold(x6, k1024, LoadBe128(pData + 96));
        x7 = Fold(x7, k1024, LoadBe128(pData + 112));
        pData += kStride;
        len -= kStride;
    }

    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128Hi), static_cast<long long>(kFold128Lo));
    __m128i acc = Fold(x0, k128, x1);
    acc = Fold(acc, k128, x2);
    acc = Fold(acc, k128, x3);
    acc = Fold(acc, k128, x4);
    acc = Fold(acc, k128, x5);
    acc = Fold(acc, k128, x6);
    acc = Fold(acc, k128, x7);
    while (len >= 16) {
        acc = Fold(acc, k128, LoadBe128(pData));
        pData += 16;
        len -= 16;
    }
    return PKG_CrcSlice8(pData, len, Reduce128(acc));
}

namespace {

#define PKG_VCLMUL_TARGET __attribute__((target("vpclmulqdq,pclmul,avx2,ssse3,sse4.1")))

PKG_VCLMUL_TARGET inline __m256i LoadBe256(const unsigned char *p)
{
    // Each 128-bit lane reversed on its own: two consecutive blocks.
    const __m256i reverse = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11,
                                             10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), reverse);
}

PKG_VCLMUL_TARGET inline __m256i Fold256(__m256i y, __m256i k, __m256i next)
{
    __m256i hi = _mm256_clmulepi64_epi128(y, k, 0x11);
    __m256i lo = _mm256_clmulepi64_epi128(y, k, 0x00);
    return _mm256_xor_si256(_mm256_xor_si256(hi, lo), next);
}

}  // namespace

// The same fold two blocks per instruction, on CPUs with VPCLMULQDQ.
PKG_VCLMUL_TARGET uint32_t PKG_CrcVclmul(const unsigned char *pData, size_t len, uint32_t ulValue)
{
    constexpr size_t kStride = 8 * 32;
    if (len < 2 * kStride) return PKG_CrcClmul(pData, len, ulValue);
    __m256i y0 = _mm256_xor_si256(LoadBe256(pData), _mm256_set_epi32(0, 0, 0, 0, static_cast<int>(ulValue), 0, 0, 0));
    __m256i y1 = LoadBe256(pData + 32), y2 = LoadBe256(pData + 64), y3 = LoadBe256(pData + 96);
    __m256i y4 = LoadBe256(pData + 128), y5 = LoadBe256(pData + 160), y6 = LoadBe256(pData + 192);
    __m256i y7 = LoadBe256(pData + 224);
    pData += kStride;
    len -= kStride;

    const __m256i k2048 = _mm256_set_epi64x(static_cast<long long>(kFold2048Hi), static_cast<long long>(kFold2048Lo),
                                            static_cast<long long>(kFold2048Hi), static_cast<long long>(kFold2048Lo));
    while (len >= kStride) {
        y0 = Fold256(y0, k2048, LoadBe256(pData));
        y1 = Fold256(y1, k2048, LoadBe256(pData + 32));
        y2 = Fold256(y2, k2048, LoadBe256(pData + 64));
        y3 = Fold256(y3, k2048, LoadBe256(pData + 96));
        y4 = Fold256(y4, k2048, LoadBe256(pData + 128));
        y5 = Fold256(y5, k2048, LoadBe256(pData + 160));
        y6 = Fold256(y6, k2048, LoadBe256(pData + 192));
        y7 = Fold256(y7, k2048, LoadBe256(pData + 224));
        pData += kStride;
        len -= kStride;
    }

    const __m256i k256 = _mm256_set_epi64x(static_cast<long long>(kFold256Hi), static_cast<long long>(kFold256Lo),
                                           static_cast<long long>(kFold256Hi), static_cast<long long>(kFold256Lo));
    __m256i acc = Fold256(y0, k256, y1);
    acc = Fold256(acc, k256, y2);
    acc = Fold256(acc, k256, y3);
    acc = Fold256(acc, k256, y4);
    acc = Fold256(acc, k256, y5);
    acc = Fold256(acc, k256, y6);
    acc = Fold256(acc, k256, y7);

    // The low lane precedes the high lane in the message.
    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128Hi), static_cast<long long>(kFold128Lo));
    __m128i x = Fold(_mm256_castsi256_si128(acc), k128, _mm256_extracti128_si256(acc, 1));
    while (len >= 16) {
        x = Fold(x, k128, LoadBe128(pData));
        pData += 16;
        len -= 16;
    }
    return PKG_CrcSlice8(pData, len, Reduce128(x));
}

namespace {

bool HaveVclmul()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    if (!(ecx & bit_OSXSAVE) || !(ecx & bit_AVX)) return false;
    unsigned xcr0Lo, xcr0Hi;
    __asm__ volatile("xgetbv" : "=a"(xcr0Lo), "=d"(xcr0Hi) : "c"(0));
    if ((xcr0Lo & 0x6u) != 0x6u) return false;  // the OS saves the YMM state
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    return (ebx & bit_AVX2) && (ecx & bit_VPCLMULQDQ);
}

bool HaveClmul()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    return (ecx & bit_PCLMUL) && (ecx & bit_SSSE3) && (ecx & bit_SSE4_1);
}

struct ClmulCaps {
    bool bClmul;
    bool bVclmul;
};

const ClmulCaps &Caps()
{
    static const ClmulCaps caps = {HaveClmul(), HaveClmul() && HaveVclmul()};
    return caps;
}

}  // namespace

bool PKG_CrcClmulAvailable() { return Caps().bClmul; }
bool PKG_CrcVclmulAvailable() { return Caps().bVclmul; }

#else

uint32_t PKG_CrcClmul(const unsigned char *pData, size_t len, uint32_t ulValue)
{
    return PKG_CrcSlice8(pData, len, ulValue);
}

uint32_t PKG_CrcVclmul(const unsigned char *pData, size_t len, uint32_t ulValue)
{
    return PKG_CrcSlice8(pData, len, ulValue);
}

bool PKG_CrcClmulAvailable() { return false; }
bool PKG_CrcVclmulAvailable() { return false; }

#endif

namespace {

using CrcFn = uint32_t (*)(const unsigned char *, size_t, uint32_t);

// Nanoseconds of the best of three runs of fn over the sample.
uint64_t BestRun(CrcFn fn, const unsigned char *pSample, size_t len)
{
    uint64_t best = UINT64_MAX;
    for (int i = 0; i < 3; ++i) {
        timespec t0{}, t1{};
        clock_gettime(CLOCK_MONOTONIC, &t0);
        volatile uint32_t sink = fn(pSample, len, 0);
        (void)sink;
        clock_gettime(CLOCK_MONOTONIC, &t1);
        const uint64_t ns = static_cast<uint64_t>(t1.tv_sec - t0.tv_sec) * 1000000000u +
                            static_cast<uint64_t>(t1.tv_nsec) - static_cast<uint64_t>(t0.tv_nsec);
        if (ns < best) best = ns;
    }
    return best;
}

// The carry-less forms win by far on the CPUs that have them, but where the
// instruction is only emulated (a virtual machine without hardware
// acceleration) they run at half the speed of slicing-by-8. So the forms this
// CPU offers are timed once on a small sample, well under a millisecond, and
// the fastest is kept; all of them give the same CRC.
CrcFn SelectCrc()
{
    CrcFn candidates[3] = {PKG_CrcSlice8};
    int count = 1;
    if (PKG_CrcClmulAvailable()) candidates[count++] = PKG_CrcClmul;
    if (PKG_CrcVclmulAvailable()) candidates[count++] = PKG_CrcVclmul;
    if (count == 1) return PKG_CrcSlice8;

    constexpr size_t kSample = 64 * 1024;
    auto sample = PKG_AllocIoBuffer(kSample);
    if (!sample) return candidates[count - 1];
    for (size_t i = 0; i < kSample; ++i) sample.get()[i] = static_cast<unsigned char>(i * 131u + (i >> 9));
    CrcFn best = candidates[count - 1];
    uint64_t bestNs = BestRun(best, sample.get(), kSample);
    for (int i = count - 2; i >= 0; --i) {
        const uint64_t ns = BestRun(candidates[i], sample.get(), kSample);
        if (ns < bestNs) {
            best = candidates[i];
            bestNs = ns;
        }
    }
    return best;
}

// Chosen once; the function-local static is initialised thread-safely.
CrcFn BodyCrc()
{
    static const CrcFn fn = SelectCrc();
    return fn;
}

}  // namespace

const char *PKG_CrcPathName()
{
    CrcFn fn = BodyCrc();
    return fn == PKG_CrcVclmul ? "vpclmul" : (fn == PKG_CrcClmul ? "pclmul" : "slice8");
}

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
