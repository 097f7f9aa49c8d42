// The key-programming phase through the real run driver: last of the phase order, every
// server call failing in turn, and a user stop.
#include <gtest/gtest.h>

#include <kelvo/pgmio_bitfield.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/models/key_storage.h"
#include "sim/models/sram_fpga.h"
#include "support/bench_fixture.h"
#include "support/family_test.h"

namespace {

constexpr std::uint64_t kCableTckHz = 6000000;

class KeyRoad : public tamsel::testing::FAMILY_TEST {
  protected:
    // A key device and its element with a key file (the model's key length, the key-secure bit
    // when `secure`, a 10 MHz key clock).
    PGM_CHAIN_ELEMENT* add_key_device(const std::string& name, bool volatile_key, bool secure) {
        PGM_CHAIN_ELEMENT* e = add_device(name, PGM_OP_PROGRAM, "sram_fpga");
        e->set_ekp(true);
        e->set_configure_volatile_security_key(volatile_key);
        // The run driver numbers the positions; the element is the last one so far.
        const auto position = static_cast<unsigned>(m_chain.size() - 1);
        const unsigned bits = keys(position).config().key_bits;
        m_keys.resize(position + 1);
        m_keys[position] =
            tamsel::testing::config_data(bits / 8, static_cast<std::uint8_t>(0x40 + position));
        auto* bf = new PGMIO_BITFIELD();
        bf->set_kind("key");
        bf->add_section("key", 0, m_keys[position].data(), bits);
        bf->set_jam_device_type(secure ? 0x80 : 0);
        bf->set_tck_freq(10000000);
        e->set_bitfield(bf);
        return e;
    }
    sim::SramFpga& model(std::size_t i) { return dynamic_cast<sim::SramFpga&>(cable().device(i)); }
    sim::KeyStorage& keys(std::size_t i) { return *model(i).keys(); }
    // Blank fuses and no volatile key, as a fresh device.
    void blank(std::size_t i) {
        model(i).power_cycle();
        keys(i).load_state({{"fuses", 0}, {"volatile_key", false}});
    }

    std::vector<std::vector<std::uint8_t>> m_keys;
};

// The key devices are SRAM-configured FPGAs, which the chain rules allow only in JTAG mode.
TEST_F(KeyRoad, RunsLastAfterTheSramPhase) {
    add_key_device("VFL55", true, true);
    add_device("VF2A20", PGM_OP_PROGRAM, "sram_fpga");
    add_key_device("VFB17", false, false);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    EXPECT_EQ(keys(0).volatile_key(), m_keys[0]);
    EXPECT_EQ(keys(0).fuses(), sim::KeyStorage::kBit4) << "volatile-exclusive fuse";
    EXPECT_EQ(keys(2).nv_key(), m_keys[2]);
    EXPECT_TRUE(model(1).conf_done());
    const auto id = ids();
    const auto configured = std::find(id.begin(), id.end(), "IPGME_CONFIGURATION_SUCCEEDED");
    const auto key = std::find(id.begin(), id.end(), "IPGME_PERFORMING_PROGRAM_ON_DEVICE");
    EXPECT_LT(configured, key) << "key programming comes last";
    ASSERT_GE(id.size(), 2u);
    EXPECT_EQ(id[id.size() - 2], "IPGME_OPERATION_SUCCEEDED");
    EXPECT_EQ(cable().tck_hz(), kCableTckHz);
}

TEST_F(KeyRoad, EveryServerFaultFailsTheRun) {
    add_key_device("VFB17", false, true);
    add_key_device("VFK54", true, true);
    tamsel::testing::FAULT_SWEEP sweep;
    sweep.before_each = [&] {
        blank(0);
        blank(1);
    };
    EXPECT_GT(sweep_faults(sweep), 50u);
}

TEST_F(KeyRoad, UserStopAtTheFirstProgressCancelsTheRunBetweenDevices) {
    add_key_device("VFB17", false, false);
    add_key_device("VFL55", false, false);
    stop_at_first_progress();
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted("IPGME_OPERATION_CANCELLED"));
    EXPECT_EQ(keys(0).nv_key(), m_keys[0]) << "a started key is finished";
    EXPECT_TRUE(keys(1).nv_key().empty());
    EXPECT_EQ(keys(1).refusals(), 0u) << "the second device is never touched";
    EXPECT_EQ(cable().tck_hz(), kCableTckHz);
    const auto& log = cable().parameter_log;
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "Set_TCK_Frequency_Control=0");
    EXPECT_TRUE(tamsel::testing::check_audit(bench()));
}

}  // namespace
