// Every server call of the FPGA roads failing in turn, through the real run driver: each fired
// fault fails the run with a message naming it and leaves nothing held.

#include <gtest/gtest.h>

#include <algorithm>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>

#include "sim/models/sram_fpga.h"
#include "support/bench_fixture.h"
#include "support/family_test.h"

namespace {

using FpgaFaultSweep = tamsel::testing::FAMILY_TEST;

// Two FPGAs around a device without IDCODE, which the engine defines to the server.
TEST_F(FpgaFaultSweep, SramOverJtag) {
    add_device("VF2A20", PGM_OP_PROGRAM, "sram_fpga");
    add_device("NOID8", 0);
    add_device("VF5C40", PGM_OP_PROGRAM, "sram_fpga", nlohmann::json::object(), 300);
    EXPECT_GT(sweep_faults(PGM_MODE_JTAG), 10u);
}

// An SRAM-configured PUGABON whose internal flash lacks its marker words: the flash is
// written (erase, program, their waits) before the bitstream.
TEST_F(FpgaFaultSweep, SramPugabonWritesItsInternalFlash) {
    PGM_CHAIN_ELEMENT* e = add_device("LKD16", PGM_OP_PROGRAM, "sram_fpga",
                                      {{"pugabon", true}, {"flash_good", false}}, 1024);
    e->set_sram_pugabon(true);
    const auto& entries = e->get_device()->get_pcf_info()->get_pcf_file_info("lkd16");
    ASSERT_GE(entries.size(), 2u);
    ASSERT_NE(entries[1]->get_internal_flash_constants(), nullptr);
    e->set_flag(PGM_FLAG_PB_FID, entries[1]->get_internal_flash_constants()->get_feature_id());
    tamsel::testing::FAULT_SWEEP sweep;
    // Each run finds the flash without its markers, as the first one did.
    sweep.before_each = [this] {
        auto& flash = dynamic_cast<sim::SramFpga&>(cable().device(0)).flash();
        std::fill(flash.begin(), flash.end(), 0xFFFFFFFFu);
    };
    EXPECT_GT(sweep_faults(sweep), 20u);
}

TEST_F(FpgaFaultSweep, PassiveSerial) {
    add_device("VF2A20", PGM_OP_PROGRAM, "sram_fpga");
    add_device("VF5C40", PGM_OP_PROGRAM, "sram_fpga", nlohmann::json::object(), 300);
    EXPECT_GT(sweep_faults(PGM_MODE_DOWNLOAD), 3u);
}

}  // namespace

namespace {

// A user stop at the first progress report: the run is cancelled, the device is not left in
// user mode, and nothing is held. (A passive-serial download is one server call: it has no
// point at which to stop.)
TEST_F(FpgaFaultSweep, UserStopAtTheFirstProgressCancelsTheRun) {
    add_device("VF2A20", PGM_OP_PROGRAM, "sram_fpga", nlohmann::json::object(), 600000);
    stop_at_first_progress();
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(ids(), (std::vector<std::string>{"IPGME_PROG_START_TIME", "IPGME_JTAG_CONFIG_STARTED",
                                               "IPGME_DISPLAY_IDCODE", "IPGME_OPERATION_CANCELLED",
                                               "IPGME_PROG_END_TIME"}));
    EXPECT_FALSE(dynamic_cast<sim::SramFpga&>(cable().device(0)).user_mode());
    EXPECT_TRUE(tamsel::testing::check_audit(bench()));
}

}  // namespace
