#include <gtest/gtest.h>

#include "kelvo/pgm_bit_array.h"

TEST(BitArray, BitZeroIsTheLowBitOfByteZero) {
    PGM_BIT_ARRAY a(12);
    a.set_bit(0, true);
    a.set_bit(9, true);
    EXPECT_EQ(a.get_base_address()[0], 0x01);
    EXPECT_EQ(a.get_base_address()[1], 0x02);
    EXPECT_EQ(a.n_bytes(), 2u);
    EXPECT_TRUE(a[9]);
    EXPECT_FALSE(a.get_bit(100));  // past the end reads 0
    EXPECT_THROW(a.set_bit(12, true), std::out_of_range);
}

TEST(BitArray, DwordAndWordReadsAcrossBytes) {
    PGM_BIT_ARRAY a(64);
    a.set_data_in_dword(5, 32, 0xDEADBEEF);
    EXPECT_EQ(a.get_data_in_dword(5, 32), 0xDEADBEEFu);
    EXPECT_EQ(a.get_data_in_dword(5, 8), 0xEFu);
    EXPECT_EQ(a.get_data_in_word(13, 16), 0xADBEu);
    EXPECT_EQ(a.get_data_in_dword(0, 5), 0u);
    // Reads running past the end give 0 for the missing bits.
    EXPECT_EQ(a.get_data_in_dword(60, 32), 0u);
    EXPECT_THROW(a.set_data_in_dword(40, 32, 1), std::out_of_range);
}

TEST(BitArray, ResizeKeepsBitsAndInitialisesNewOnes) {
    PGM_BIT_ARRAY a(3, true);
    EXPECT_EQ(a.get_base_address()[0], 0x07);  // unused bits of the last byte stay 0
    a.resize(10, false);
    EXPECT_EQ(a.get_data_in_dword(0, 10), 0x007u);
    a.resize(12, true);
    EXPECT_EQ(a.get_data_in_dword(0, 12), 0xC07u);
    a.resize(2);
    EXPECT_EQ(a.get_base_address()[0], 0x03);
    a.resize(9);
    EXPECT_EQ(a.get_data_in_dword(0, 9), 0x003u);  // shrunk bits do not come back
    a.erase();
    EXPECT_EQ(a.n_bits(), 9u);
    EXPECT_EQ(a.get_data_in_dword(0, 9), 0u);
}

TEST(BitArray, CompareHonoursMaskAndCount) {
    PGM_BIT_ARRAY got(20), want(20), mask(20, true);
    got.set_data_in_dword(0, 20, 0xABCDE);
    want.set_data_in_dword(0, 20, 0xABCDF);  // bit 0 differs
    EXPECT_FALSE(got.compare(want));
    EXPECT_FALSE(got.compare(want, &mask));
    mask.set_bit(0, false);
    EXPECT_TRUE(got.compare(want, &mask));
    want.set_bit(19, false);  // in the last partial byte
    EXPECT_FALSE(got.compare(want, &mask));
    EXPECT_TRUE(got.compare(want, &mask, 19));
    // A shorter expected array cannot match.
    PGM_BIT_ARRAY short_want(8);
    EXPECT_FALSE(got.compare(short_want));
    EXPECT_TRUE(got.compare(want, nullptr, 0));
}

TEST(BitVector, WordZeroIsTheLength) {
    PGMIO_BIT_VECTOR v(70);
    EXPECT_EQ(v.get_word(0), 70u);
    EXPECT_EQ(v.n_bytes(), 9u);
    v.get_base_address()[8] = 0x20;
    EXPECT_TRUE(v.get_bit(69));
    EXPECT_FALSE(v.get_bit(70));
}
