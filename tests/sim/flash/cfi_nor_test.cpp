// CFI NOR flash model: the behaviour of real parts the parallel flash loader relies on.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "sim/flash/cfi_nor.h"

namespace {

constexpr std::uint64_t kLater = std::uint64_t{1} << 40;  // past every busy period

TEST(CfiNor, ProgrammingOnlyClearsBits) {
    sim::CfiNorFlash chip(sim::CfiNorParams::from_database("TVF32P16"));
    const std::uint8_t old[2] = {0x0F, 0xF0};
    chip.set_memory(0, old, 2);
    chip.write(0, 0x40, 0);
    chip.write(0, 0x3C3C, 0);
    chip.write(0, 0xFF, kLater);
    EXPECT_EQ(chip.memory()[0], 0x0F & 0x3C);
    EXPECT_EQ(chip.memory()[1], 0xF0 & 0x3C);
}

TEST(CfiNor, ABufferCountLargerThanTheBufferIsRefusedAtOnce) {
    sim::CfiNorFlash chip(sim::CfiNorParams::from_database("TVF32P16"));  // 64-byte buffer
    chip.write(0, 0xE8, 0);
    chip.write(0, 63, 0);  // 64 words: 128 bytes
    EXPECT_NE(chip.status() & 0x30, 0);
    // What follows is a command again: a query answers.
    chip.write(0x55, 0x98, 0);
    EXPECT_EQ(chip.read(0x10, 0) & 0xFF, 'Q');
}

}  // namespace
