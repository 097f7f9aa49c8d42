// The VDN2 model through the zep_ calls: ISP and programming mode gate the flash, programming
// only clears bits and loses words sent while busy, reads move on by themselves (within a
// 128-word chunk on revision C), a bulk erase keeps the device busy, and start of configuration
// follows the "configured" mark.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/bench.h"
#include "sim/models/vdn2.h"
#include "support/bench_fixture.h"
#include "vesk/zep.h"

namespace {

class Vdn2ModelTest : public tamsel::testing::BenchTest {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override {
        auto b = std::make_shared<sim::Bench>();
        b->add_cable(sim::CableConfig{}).add_device("VDN2", "vdn2", params());
        return b;
    }
    virtual nlohmann::json params() { return nlohmann::json::object(); }
    void SetUp() override {
        BenchTest::SetUp();
        m_open = open_locked(0);
        ASSERT_NE(m_open, nullptr);
    }
    void TearDown() override {
        close(m_open);
        BenchTest::TearDown();
    }
    sim::Vdn2Device& vdn2() { return dynamic_cast<sim::Vdn2Device&>(cable().device(0)); }
    void ir(unsigned index) {
        ASSERT_EQ(zep_access_ir(m_open, *cable().device(0).spec().opcode(index)), ZEP_OK);
    }
    std::uint64_t dr(unsigned bits, std::uint64_t value) {
        unsigned char in[8], out[8] = {};
        for (unsigned i = 0; i < 8; ++i) {
            in[i] = static_cast<unsigned char>(value >> (8 * i));
        }
        EXPECT_EQ(zep_access_dr(m_open, bits, 0, 0, bits, in, 0, bits, out), ZEP_OK);
        std::uint64_t v = 0;
        for (unsigned i = 0; i < 8; ++i) {
            v |= std::uint64_t{out[i]} << (8 * i);
        }
        return v;
    }
    void wait_us(unsigned us) { ASSERT_EQ(zep_delay(m_open, us), ZEP_OK); }
    void program(const std::vector<std::uint64_t>& words) {
        ir(9);
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (i == 0) {
                ir(8);  // the first word is only held ...
            }
            dr(64, words[i]);
            if (i == 0) {
                ir(12);  // ... until the program instruction
            }
            wait_us(500);
        }
    }
    std::vector<std::uint64_t> read(std::uint32_t address, unsigned n) {
        ir(9);
        ir(10);
        dr(15, address);
        ir(15);
        std::vector<std::uint64_t> out;
        for (unsigned i = 0; i < n; ++i) {
            out.push_back(dr(64, 0));
        }
        return out;
    }
    ZEP_OPEN* m_open = nullptr;
};

TEST_F(Vdn2ModelTest, ProgramsOnlyInIspAndModeAndOnlyClearsBits) {
    program({0x1234});  // outside ISP: nothing
    EXPECT_EQ(vdn2().word(0), ~0ull);
    ir(5);
    EXPECT_EQ(dr(32, 0), 0u);  // not the silicon ID register yet
    ir(17);
    EXPECT_EQ(dr(32, 0), 0x54343411u);
    program({0xFFFFFFFF0000FFFFull, 0x00FF, 0xF0F0});
    EXPECT_EQ(vdn2().word(0), 0xFFFFFFFF0000FFFFull);
    EXPECT_EQ(vdn2().word(1), 0x00FFu);
    program({0xFFFFFFFFFFFFFF00ull});  // a second pass ANDs
    EXPECT_EQ(vdn2().word(0), 0xFFFFFFFF0000FF00ull);
    EXPECT_EQ(read(0, 3), (std::vector<std::uint64_t>{0xFFFFFFFF0000FF00ull, 0xFF, 0xF0F0}));

    // Words sent while the last is still being written are lost.
    ir(9);
    ir(8);
    dr(64, 0);
    ir(12);
    dr(64, 0);
    EXPECT_EQ(vdn2().lost_words(), 1u);
    EXPECT_EQ(vdn2().word(1), 0xFFu);
}

TEST_F(Vdn2ModelTest, BulkEraseKeepsTheDeviceBusyThenErasesEverything) {
    ir(5);
    program({0, 0});
    // The erase needs ISP, not programming mode.
    ir(7);
    ir(5);
    ir(11);
    ir(16);
    EXPECT_EQ(dr(3, 0), 4u);  // busy
    wait_us(1000000);
    EXPECT_EQ(dr(3, 0), 0u);
    EXPECT_EQ(vdn2().word(0), ~0ull);

    cable().device(0).set_fault("erase_error", true);
    program({0});
    ir(11);
    wait_us(1000000);
    ir(16);
    EXPECT_EQ(dr(3, 0), 3u);
    EXPECT_EQ(vdn2().word(0), 0u);
}

TEST_F(Vdn2ModelTest, StartsConfigurationOnlyFromAMarkedDevice) {
    ir(5);
    program({~0ull});
    ir(7);
    ir(18);
    ASSERT_EQ(zep_run_test_idle(m_open, 256), ZEP_OK);
    EXPECT_FALSE(vdn2().configured());
    ir(5);
    program({~(1ull << 30)});
    ir(7);
    ir(18);
    ASSERT_EQ(zep_run_test_idle(m_open, 255), ZEP_OK);
    EXPECT_FALSE(vdn2().configured()) << "it takes 256 clocks";
    ASSERT_EQ(zep_run_test_idle(m_open, 1), ZEP_OK);
    EXPECT_TRUE(vdn2().configured());
}

TEST_F(Vdn2ModelTest, AWordHeldUnderTheStartInstructionNeedsTheProgramInstruction) {
    ir(5);
    ir(9);
    ir(8);
    dr(64, 0x55);
    wait_us(500);
    EXPECT_EQ(vdn2().word(0), ~0ull);
    ir(12);
    EXPECT_EQ(vdn2().word(0), 0x55u);
    // A word that does not take raises the error bits.
    ASSERT_TRUE(vdn2().set_fault("program_error", 1u));
    wait_us(500);
    dr(64, 0);
    wait_us(500);
    ir(16);
    EXPECT_EQ(dr(3, 0), 3u);
    EXPECT_EQ(vdn2().word(1), ~0ull);
}

class Vdn2RevCTest : public Vdn2ModelTest {
  protected:
    nlohmann::json params() override { return {{"revision", "C"}}; }
};

TEST_F(Vdn2RevCTest, ReadsComeRoundWithinAChunk) {
    ir(5);
    ir(17);
    EXPECT_EQ(dr(32, 0), 0x54343410u);
    vdn2().set_word(0, 7);
    vdn2().set_word(128, 9);
    const auto words = read(127, 2);
    EXPECT_EQ(words[1], 7u);  // address 128 is never reached without setting it
    EXPECT_EQ(read(128, 1)[0], 9u);
}

}  // namespace
