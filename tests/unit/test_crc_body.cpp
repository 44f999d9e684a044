// The body CRC and the environment CRC: check values, and every fast form of
// the body CRC against the one-lookup-per-byte table.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <random>
#include <vector>

#include "package/crc.h"
#include "package/package.h"

namespace {

const unsigned char kCheck[] = "123456789";
constexpr size_t kCheckLen = 9;

using CrcFn = uint32_t (*)(const unsigned char *, size_t, uint32_t);
struct Form {
    const char *name;
    CrcFn fn;
};

std::vector<Form> FastForms()
{
    std::vector<Form> forms = {{"slice8", PKG_CrcSlice8}, {"UPDATE_CrcCalc", UPDATE_CrcCalc}};
    if (PKG_CrcClmulAvailable()) forms.push_back({"pclmul", PKG_CrcClmul});
    if (PKG_CrcVclmulAvailable()) forms.push_back({"vpclmul", PKG_CrcVclmul});
    return forms;
}

TEST(BodyCrc, CheckValues)
{
    // CRC-32/MPEG-2 check value; the empty body leaves the start value.
    EXPECT_EQ(PKG_CrcTable(kCheck, kCheckLen, 0xFFFFFFFFu), 0x0376E6E7u);
    for (const Form &f : FastForms()) {
        EXPECT_EQ(f.fn(kCheck, kCheckLen, 0xFFFFFFFFu), 0x0376E6E7u) << f.name;
        EXPECT_EQ(f.fn(kCheck, 0, 0xFFFFFFFFu), 0xFFFFFFFFu) << f.name;
    }
}

TEST(BodyCrc, FastFormsEqualTableOnRandomLengthsAlignmentsAndPieces)
{
    std::mt19937 rng(20240307);
    std::vector<unsigned char> data(70000 + 64);
    for (auto &b : data) b = static_cast<unsigned char>(rng());
    // Lengths around every threshold of the folds (16-byte blocks, 128- and
    // 256-byte strides, their two-stride minimums) and long random ones.
    std::vector<size_t> lengths = {0,   1,   3,   4,   7,   8,   15,  16,  17,  127, 128,  129,  255, 256,
                                   257, 271, 383, 384, 385, 511, 512, 513, 527, 767, 768, 1023, 4096};
    for (int i = 0; i < 40; ++i) lengths.push_back(rng() % 70000);
    for (const Form &f : FastForms()) {
        for (size_t len : lengths) {
            size_t align = rng() % 64;
            const unsigned char *p = data.data() + align;
            uint32_t start = static_cast<uint32_t>(rng());
            ASSERT_EQ(f.fn(p, len, start), PKG_CrcTable(p, len, start)) << f.name << " len " << len << " align " << align;
            // Continuing over a split equals one pass over the whole.
            size_t cut = len ? rng() % len : 0;
            uint32_t whole = PKG_CrcTable(p, len, 0xFFFFFFFFu);
            EXPECT_EQ(f.fn(p + cut, len - cut, f.fn(p, cut, 0xFFFFFFFFu)), whole) << f.name << " len " << len << " cut " << cut;
        }
    }
}

TEST(BodyCrc, AllOnesAndZerosAtFoldSizes)
{
    // Patterns that leave no carry-less product term cancelled by chance.
    for (unsigned char fill : std::initializer_list<unsigned char>{0x00, 0xFF, 0x80, 0x01}) {
        std::vector<unsigned char> data(1 << 16, fill);
        for (const Form &f : FastForms())
            for (size_t len : {256u, 1024u, 65536u}) EXPECT_EQ(f.fn(data.data(), len, 0xFFFFFFFFu), PKG_CrcTable(data.data(), len, 0xFFFFFFFFu)) << f.name;
    }
}

TEST(EnvCrc, ZlibCheckValuesAndContinuation)
{
    EXPECT_EQ(UPDATE_Crc32(0, kCheck, kCheckLen), 0xCBF43926u);
    EXPECT_EQ(UPDATE_Crc32(0, nullptr, 0), 0u);
    for (size_t cut = 0; cut <= kCheckLen; ++cut)
        EXPECT_EQ(UPDATE_Crc32(UPDATE_Crc32(0, kCheck, cut), kCheck + cut, kCheckLen - cut), 0xCBF43926u) << cut;
}

TEST(IoBuffer, PageAlignedAndZeroed)
{
    auto buf = PKG_AllocIoBuffer(PKG_IO_BLOCK);
    ASSERT_TRUE(buf);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buf.get()) % 4096, 0u);
    std::vector<unsigned char> zeros(PKG_IO_BLOCK, 0);
    EXPECT_EQ(memcmp(buf.get(), zeros.data(), PKG_IO_BLOCK), 0);
}

}  // namespace
