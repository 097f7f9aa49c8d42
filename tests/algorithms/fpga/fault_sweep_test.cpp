// Every server call of the FPGA roads failing in turn, through the real run driver: each fired
// fault fails the run with a message naming it and leaves nothing held.

#include <gtest/gtest.h>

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
