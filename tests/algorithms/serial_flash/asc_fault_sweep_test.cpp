// Every server call of the active-serial roads failing in turn, through the real run driver:
// each fired fault fails the run with a message naming it and leaves nothing held.

#include <gtest/gtest.h>

#include <kelvo/pgmio_bitfield.h>

#include "sim/flash/spi_nor.h"
#include "support/family_test.h"

namespace {

class AscFaultSweep : public tamsel::testing::FAMILY_TEST {
  protected:
    // A 2 MB flash on the cable's active-serial pins and a VSC16 element whose one child
    // region erases, programs and verifies a few hundred bytes of one sector.
    void SetUp() override {
        FAMILY_TEST::SetUp();
        const sim::SpiNorParams params = sim::SpiNorParams::from_database("VSC16");
        m_params = params;
        std::vector<std::uint8_t> image(params.size_bytes, 0xFF);
        for (std::size_t i = 0; i < 300; ++i) {
            image[i] = static_cast<std::uint8_t>(i * 13 + 1);
        }
        PGM_CHAIN_ELEMENT* e = add_element("VSC16", PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
        auto* bf = new PGMIO_BITFIELD("image", 8ull * image.size());
        bf->init_sec_bitfield(image.data(), 0);
        e->set_bitfield(bf);
        PGM_CHILD child;
        child.op_mask = e->get_operation_mask();
        child.start_addr = 0;
        child.bitstream_size = 8ull * 300;
        e->add_child(child);
    }

    // Each run finds the flash as it came: what an earlier run wrote changes the calls.
    unsigned sweep(PGM_PROGRAMMING_MODE mode) {
        tamsel::testing::FAULT_SWEEP s;
        s.mode = mode;
        s.before_each = [this] {
            cable().active_serial_flash = std::make_shared<sim::SpiNorFlash>(m_params);
        };
        return sweep_faults(s);
    }

    sim::SpiNorParams m_params;
};

TEST_F(AscFaultSweep, ActiveSerialMode) {
    EXPECT_GT(sweep(PGM_MODE_ASC), 10u);
}

TEST_F(AscFaultSweep, SocketMode) {
    EXPECT_GT(sweep(PGM_MODE_IN_SOCKET), 10u);
}

}  // namespace
