// Pin-state files and the clamp vector they make: parsing against a device's register, the
// element's reading, and the bits make_bsr_vector sets from the states.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo/pgm_bit_array.h"
#include "kelvo/pgm_chain_element.h"
#include "kelvo/pgm_device.h"
#include "kelvo/pgmio_ips.h"
#include "kelvo_test_util.h"

namespace {

PGM_JTAG_BSR bsr_of(unsigned cells, std::vector<std::string> names = {}) {
    PGM_JTAG_BSR b;
    b.m_cells = cells;
    b.m_clamp_capable = true;
    b.m_pin_names = std::move(names);
    return b;
}

}  // namespace

TEST(PinStateFile, ParsesStatesByPinName) {
    const PGM_JTAG_BSR bsr = bsr_of(5, {"A", "", "C"});
    std::vector<uint8_t> states;
    std::string error;
    ASSERT_TRUE(
        pgmio_parse_ips("tamsel-pin-states 1\r\n# c\n\n  A\tHigh # on\nIO1 low\n"
                        "C tri\nIO3 sample",
                        bsr, &states, &error))
        << error;
    EXPECT_EQ(states, (std::vector<uint8_t>{PGM_PIN_HIGH, PGM_PIN_LOW, PGM_PIN_TRISTATE,
                                            PGM_PIN_HOLD, PGM_PIN_HOLD}));
}

TEST(PinStateFile, RefusesWhatItCannotUseNamingTheLine) {
    const PGM_JTAG_BSR bsr = bsr_of(4, {"A"});
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {"", "empty"},
        {"tamsel-pin-states 2\n", "line 1: not a pin-state file"},
        {"tamsel-pin-states 1\nIO0 high\n", "line 2: the device has no pin \"IO0\""},
        {"tamsel-pin-states 1\nIO4 high\n", "line 2: the device has no pin \"IO4\""},
        {"tamsel-pin-states 1\nA high\nA low\n", "line 3: pin \"A\" given twice"},
        {"tamsel-pin-states 1\nA high low\n", "line 2: expected a pin name and a state"},
        {"tamsel-pin-states 1\nA 1\n", "line 2: state \"1\" is not high, low, tri or sample"},
        {"tamsel-pin-states 1\nA hi" + std::string(1, '\0') + "gh\n", "line 2: not text"},
        {"tamsel-pin-states 1\n" + std::string(300, 'x') + "\n", "line 2: longer than 256"},
        {"tamsel-pin-states 1\n" + std::string(PGMIO_IPS_MAX_BYTES, '\n'), "larger than"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> states{9};
        std::string error;
        EXPECT_FALSE(pgmio_parse_ips(c.text, bsr, &states, &error)) << c.error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(states, std::vector<uint8_t>{9});
    }
}

// Each cell: input, output enable, output. Held cells drive what they captured with the
// enable as captured; the states drive or release their pins.
TEST(PinStateFile, ClampVectorTakesTheStatesAndHoldsTheRest) {
    PGM_JTAG_BSR bsr = bsr_of(5);
    bsr.m_pin_states = {PGM_PIN_HIGH, PGM_PIN_LOW, PGM_PIN_TRISTATE, PGM_PIN_HOLD};
    PGM_BIT_ARRAY v(15);
    const bool captured[15] = {0, 0, 0,  // a low input
                               1, 1, 1,  // driven high
                               1, 1, 1,  // driven high
                               1, 0, 0,  // input reading high
                               0, 1, 0};
    for (unsigned i = 0; i < 15; ++i) {
        v.set_bit(i, captured[i]);
    }
    bsr.make_bsr_vector(v, 0);
    const bool want[15] = {0, 1, 1, 1, 1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0};
    for (unsigned i = 0; i < 15; ++i) {
        EXPECT_EQ(v.get_bit(i), want[i]) << "bit " << i;
    }
}

TEST(PinStateFile, ElementReadsItsFileForItsDevice) {
    SCRATCH_DIR dir;
    PGM_CHAIN_ELEMENT e(PGM_DEVICE_INDEX::lookup_device("MOPA64"));
    e.set_operation_mask(PGM_OP_PROGRAM | PGM_OP_ISP_CLAMP);
    ASSERT_TRUE(e.read_ips_file(dir.write("ok.ips", "tamsel-pin-states 1\nP2 high\n")))
        << e.get_ips_error();
    const PGM_JTAG_BSR* bsr = e.get_jtag_bsr();
    ASSERT_NE(bsr, nullptr);
    EXPECT_TRUE(bsr->use_isp_clamp());
    ASSERT_EQ(bsr->m_pin_states.size(), bsr->n_bsr_cells());
    EXPECT_EQ(bsr->m_pin_states[1], PGM_PIN_HIGH);

    EXPECT_FALSE(e.read_ips_file(dir.write("bad.ips", "tamsel-pin-states 1\nIO1 high\n")));
    EXPECT_NE(e.get_ips_error().find("device 1 (MOPA64) pin-state file " + dir.file("bad.ips") +
                                     ": line 2: the device has no pin \"IO1\""),
              std::string::npos)
        << e.get_ips_error();
    EXPECT_FALSE(e.read_ips_file(dir.file("none.ips")));
    EXPECT_NE(e.get_ips_error().find("Can't open file"), std::string::npos);
    EXPECT_EQ(e.get_jtag_bsr()->m_pin_states[1], PGM_PIN_HIGH);  // the good states are kept

    PGM_CHAIN_ELEMENT plain(PGM_DEVICE_INDEX::lookup_device("NOID8"));
    EXPECT_FALSE(plain.read_ips_file(dir.file("ok.ips")));
    EXPECT_NE(plain.get_ips_error().find("no boundary-scan register"), std::string::npos);
}
