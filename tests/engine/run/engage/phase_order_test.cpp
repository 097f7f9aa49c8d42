// The phase tables through the real driver: what one family's failure means for the families
// before it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/models/sram_fpga.h"
#include "support/bench_fixture.h"
#include "support/family_test.h"

namespace {

using ::testing::Contains;
using PhaseOrderTest = tamsel::testing::FAMILY_TEST;

// The SRAM phase has configured its FPGA and waits for the finishing block to start it; the
// NUMIS phase after it fails. The FPGA is never started, and the failure path gives back the
// handles the SRAM object still holds.
TEST_F(PhaseOrderTest, AFailureBeforeTheFinishingBlockReleasesTheEarlierPhases) {
    add_device("VF2A20", PGM_OP_PROGRAM, "sram_fpga");
    add_device("NUMIS7128", PGM_OP_PROGRAM | PGM_OP_VERIFY, "numis_cpld",
               {{"silicon", {{"id", "NM7064"}}}});
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_THAT(ids(), Contains("EPGME_DEVICE_SIID_ERROR"));
    EXPECT_THAT(ids(), Contains("EPGME_OPERATION_FAILED"));
    EXPECT_FALSE(posted("IPGME_CONFIGURATION_SUCCEEDED"));
    EXPECT_FALSE(dynamic_cast<sim::SramFpga&>(cable().device(0)).user_mode());
    EXPECT_TRUE(tamsel::testing::check_audit(bench()));
}

}  // namespace
