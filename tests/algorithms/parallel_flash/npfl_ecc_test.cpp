// The NAND loader's own ECC over 128-byte chunks and the bad-block table sort: the codes of
// known chunks, a corrected single-bit error, a wrong stored code, an uncorrectable chunk and a
// stored code that holds no code.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "parallel_flash/pgme_npfl_algorithm.h"

namespace {

using Code = std::array<std::uint8_t, 3>;

Code ecc_of(const std::vector<std::uint8_t>& chunk) {
    Code c{};
    PGME_NPFL_ALGORITHM::compute_ecc(c.data(), chunk.data());
    return c;
}

TEST(NpflEcc, CodesOfKnownChunks) {
    // Parities as computed, no inversion: an erased chunk codes as 00 00 00.
    EXPECT_EQ(ecc_of(std::vector<std::uint8_t>(128, 0xFF)), (Code{0x00, 0x00, 0x00}));
    EXPECT_EQ(ecc_of(std::vector<std::uint8_t>(128, 0x00)), (Code{0x00, 0x00, 0x00}));
    // One byte 0x01 at offset 0: odd parity at an index with every address bit clear (the even
    // line parities LP0, LP2, ..., LP12), and bit 0 in CP0, CP2, CP4.
    std::vector<std::uint8_t> one(128, 0x00);
    one[0] = 0x01;
    EXPECT_EQ(ecc_of(one), (Code{0x55, 0x15, 0x54}));
    // At offset 127 (every address bit set): the odd line parities; bit 7: CP1, CP3, CP5.
    std::vector<std::uint8_t> last(128, 0x00);
    last[127] = 0x80;
    EXPECT_EQ(ecc_of(last), (Code{0xAA, 0x2A, 0xA8}));
}

TEST(NpflEcc, CorrectsASingleDataBitAndKeepsDataOnACodeError) {
    std::vector<std::uint8_t> chunk(128);
    for (unsigned i = 0; i < 128; ++i) {
        chunk[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    const Code stored = ecc_of(chunk);
    std::vector<std::uint8_t> bad = chunk;
    bad[0x41] ^= 1u << 3;
    const Code computed = ecc_of(bad);
    int bits = 0;
    for (unsigned k = 0; k < 3; ++k) {
        bits += __builtin_popcount(static_cast<unsigned>(computed[k] ^ stored[k]));
    }
    EXPECT_EQ(bits, 10);
    EXPECT_TRUE(PGME_NPFL_ALGORITHM::correct_ecc(computed.data(), stored.data(), bad.data()));
    EXPECT_EQ(bad, chunk);

    // One flipped bit in the stored code: the data are right and stay as they are.
    Code wrong = stored;
    wrong[2] ^= 0x80;
    std::vector<std::uint8_t> same = chunk;
    EXPECT_TRUE(PGME_NPFL_ALGORITHM::correct_ecc(stored.data(), wrong.data(), same.data()));
    EXPECT_EQ(same, chunk);

    // Two data bits: not correctable.
    std::vector<std::uint8_t> two = chunk;
    two[3] ^= 0x01;
    two[90] ^= 0x20;
    const Code c2 = ecc_of(two);
    EXPECT_FALSE(PGME_NPFL_ALGORITHM::correct_ecc(c2.data(), stored.data(), two.data()));
}

TEST(NpflEcc, CodesWithAReservedBitHoldNoCode) {
    const std::uint8_t erased[3] = {0xFF, 0xFF, 0xFF};
    const std::uint8_t high[3] = {0x00, 0x40, 0x00};
    const std::uint8_t low[3] = {0x00, 0x00, 0x01};
    const std::uint8_t good[3] = {0xFF, 0x3F, 0xFC};
    EXPECT_FALSE(PGME_NPFL_ALGORITHM::is_valid_ecc(erased));
    EXPECT_FALSE(PGME_NPFL_ALGORITHM::is_valid_ecc(high));
    EXPECT_FALSE(PGME_NPFL_ALGORITHM::is_valid_ecc(low));
    EXPECT_TRUE(PGME_NPFL_ALGORITHM::is_valid_ecc(good));
}

TEST(NpflBadBlockTable, SortsByBadBlockMovingTheReplacements) {
    std::vector<std::uint32_t> bad = {300, 5, 77, 5000, 1};
    std::vector<std::uint32_t> rep = {1009, 1008, 1010, 1011, 1012};
    PGME_NPFL_ALGORITHM::sort_bad_block_table(bad.data(), rep.data(), 0, 4);
    EXPECT_EQ(bad, (std::vector<std::uint32_t>{1, 5, 77, 300, 5000}));
    EXPECT_EQ(rep, (std::vector<std::uint32_t>{1012, 1008, 1010, 1009, 1011}));
}

}  // namespace
