// The VDN1 socket model through the zep_ calls: pulses at the wrong levels or too short change
// nothing and leave the row unprogrammed, programming only clears bits, power loss forgets the
// sequence, and the cells survive a bench state save and load.

#include <gtest/gtest.h>

#include <vector>

#include "sim/bench.h"
#include "sim/models/vdn1.h"
#include "sim/socket.h"
#include "support/bench_fixture.h"
#include "support/socket_bench.h"
#include "vesk/zep.h"

namespace {

class Vdn1ModelTest : public tamsel::testing::BenchTest {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override {
        sim::SocketConfig config;
        config.model = "vdn1";
        config.params = {{"rows", 4u}, {"words", 16u}};
        return tamsel::testing::make_socket_bench(150, "VDN1", nullptr, config);
    }
    sim::Vdn1Device& vdn1() {
        return dynamic_cast<sim::Vdn1Device&>(*tamsel::testing::socket_of(bench()).device_model());
    }
    ZEP_ERROR put(const char* name, unsigned value) {
        return zep_set_parameter(chain(), name, value);
    }
    ZEP_ERROR put(const char* name, const std::vector<std::uint32_t>& words) {
        std::vector<unsigned char> b;
        for (std::uint32_t w : words) {
            for (int i = 0; i < 4; ++i) {
                b.push_back(static_cast<unsigned char>(w >> (8 * i)));
            }
        }
        return zep_set_parameter(chain(), name, b.data(), static_cast<unsigned>(b.size()));
    }
    unsigned get(const char* name) {
        unsigned v = 0;
        EXPECT_EQ(zep_get_parameter(chain(), name, &v), ZEP_OK);
        return v;
    }
    void power(unsigned vpp_mv) {
        ASSERT_EQ(put("u", 3300u << 8 | 3), ZEP_OK);
        ASSERT_EQ(put("u", vpp_mv << 8 | 0), ZEP_OK);
        ASSERT_EQ(put("x", 1), ZEP_OK);
        ASSERT_EQ(put("F", 0), ZEP_OK);
    }
    // Programs row 0 with two words; returns its status.
    unsigned program_row0(std::uint32_t a, std::uint32_t b) {
        EXPECT_EQ(put("I", 1), ZEP_OK);
        EXPECT_EQ(put("o", {2, 5, a, b}), ZEP_OK);
        EXPECT_EQ(put("J", 0), ZEP_OK);
        return get("f");
    }
};

TEST_F(Vdn1ModelTest, ProgramsOnlyAtItsLevelsAndOnlyClearsBits) {
    power(12500);
    ASSERT_EQ(put("H", 10), ZEP_OK);  // shorter than the device needs
    EXPECT_EQ(program_row0(0x1234, 0x00FF), 0u);
    EXPECT_EQ(vdn1().word(0, 0), 0xFFFFu);

    ASSERT_EQ(put("H", 100), ZEP_OK);
    ASSERT_EQ(put("u", 9000u << 8 | 0), ZEP_OK);  // VPP too low
    EXPECT_EQ(program_row0(0x1234, 0x00FF), 0u);
    EXPECT_EQ(vdn1().word(0, 1), 0xFFFFu);

    ASSERT_EQ(put("u", 12500u << 8 | 0), ZEP_OK);
    EXPECT_EQ(program_row0(0x1234, 0x00FF), 1u);
    EXPECT_EQ(vdn1().word(0, 0), 0x1234u);
    // Ones cannot come back: the row does not hold the new words.
    EXPECT_EQ(program_row0(0xFFFF, 0x000F), 0u);
    EXPECT_EQ(vdn1().word(0, 0), 0x1234u);
    EXPECT_EQ(vdn1().word(0, 1), 0x000Fu);

    // Reading needs "H" 0 and VPP down; the factory row holds the name and revision.
    ASSERT_EQ(put("m", {4, 3}), ZEP_OK);
    EXPECT_EQ(get("e"), 0xFFFFu) << "no read while programming";
    ASSERT_EQ(put("H", 0), ZEP_OK);
    ASSERT_EQ(put("u", 0u << 8 | 0), ZEP_OK);
    ASSERT_EQ(put("m", {4, 3}), ZEP_OK);
    EXPECT_EQ(get("e"), static_cast<unsigned>('1'));
    ASSERT_EQ(put("G", 0), ZEP_OK);
    ASSERT_EQ(put("n", {0, 2, 0xFFFF, 0xFFFF}), ZEP_OK);
    EXPECT_EQ(get("e"), 0x1234u);
    EXPECT_EQ(get("e"), 0x000Fu);
    unsigned v = 0;
    EXPECT_EQ(zep_get_parameter(chain(), "e", &v), ZEP_ERR_PARAM_REFUSED) << "past the read";
}

TEST_F(Vdn1ModelTest, AnswersOnlyAfterAResetAndWithEnoughPulses) {
    ASSERT_EQ(put("u", 3300u << 8 | 3), ZEP_OK);
    ASSERT_EQ(put("u", 12500u << 8 | 0), ZEP_OK);
    ASSERT_EQ(put("x", 1), ZEP_OK);
    ASSERT_EQ(put("H", 100), ZEP_OK);
    EXPECT_EQ(program_row0(0x1234, 0x00FF), 0u) << "the sequencer was not reset";
    EXPECT_EQ(vdn1().word(0, 0), 0xFFFFu);
    ASSERT_EQ(put("F", 0), ZEP_OK);
    // A limit below the two pulses a cell needs programs nothing.
    EXPECT_EQ(put("I", 1), ZEP_OK);
    EXPECT_EQ(put("o", {2, 1, 0x1234, 0x00FF}), ZEP_OK);
    EXPECT_EQ(put("J", 0), ZEP_OK);
    EXPECT_EQ(get("f"), 0u);
    EXPECT_EQ(program_row0(0x1234, 0x00FF), 1u);
    // A row read senses only the cells its masks name.
    ASSERT_EQ(put("H", 0), ZEP_OK);
    ASSERT_EQ(put("u", 0u << 8 | 0), ZEP_OK);
    ASSERT_EQ(put("G", 0), ZEP_OK);
    ASSERT_EQ(put("n", {0, 2, 0xFF00, 0xFFFF}), ZEP_OK);
    EXPECT_EQ(get("e"), 0x1200u);
    EXPECT_EQ(get("e"), 0x00FFu);
}

TEST_F(Vdn1ModelTest, PowerLossForgetsTheSequenceButNotTheCells) {
    power(12500);
    ASSERT_EQ(put("H", 100), ZEP_OK);
    EXPECT_EQ(program_row0(0x0F0F, 0xFFFF), 1u);
    ASSERT_EQ(put("x", 0), ZEP_OK);
    power(12500);
    EXPECT_EQ(put("o", {1, 5, 0}), ZEP_ERR_PARAM_REFUSED) << "no programming sequence";
    EXPECT_EQ(put("H", 100), ZEP_OK);

    const nlohmann::json state = bench().save_state();
    vdn1().set_word(0, 0, 0xFFFF);
    bench().load_state(state);
    EXPECT_EQ(vdn1().word(0, 0), 0x0F0Fu);
}

}  // namespace
