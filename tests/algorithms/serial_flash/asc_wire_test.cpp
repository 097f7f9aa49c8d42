// The cable's active-serial path as the JTAG-server stand-in gives it: commands reach the
// cable's flash only under pin control, bytes go MSB first, and status polls repeat on the
// cable (a count of 0 still reads once).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sim/flash/spi_nor.h"
#include "support/bench_fixture.h"
#include "vesk/zep.h"

namespace {

class AscWire : public tamsel::testing::BenchTest {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override {
        auto b = tamsel::testing::make_bench_with({});
        sim::SpiNorParams p;
        p.jedec_id = {0xC2, 0x20, 0x15};
        p.size_bytes = 1u << 20;
        b->cable(0).active_serial_flash = std::make_shared<sim::SpiNorFlash>(p);
        return b;
    }
    void SetUp() override {
        BenchTest::SetUp();
        ZEP_CHAIN* ch = chain();
        ASSERT_EQ(zep_lock_chain(ch, 1000), ZEP_OK);
        ASSERT_EQ(zep_open_entire_device_chain(ch, &h, ZEP_CHAIN_ACTIVE_SERIAL, "test"), ZEP_OK);
        ASSERT_EQ(zep_unlock_chain(ch), ZEP_OK);
        ASSERT_EQ(zep_lock(h, 1000, 1), ZEP_OK);
    }
    void TearDown() override {
        unsigned levels = 0;
        zep_direct_pin_control(h, 0x2, 0x2, &levels);
        close(h);
        BenchTest::TearDown();
    }
    void pin(unsigned value) {
        unsigned levels = 0;
        ASSERT_EQ(zep_direct_pin_control(h, 0x2, value, &levels), ZEP_OK);
    }
    sim::SpiNorFlash& flash() { return *cable().active_serial_flash; }
    ZEP_OPEN* h = nullptr;
};

TEST_F(AscWire, FlashAnswersOnlyUnderPinControl) {
    const unsigned char jedec = 0x9F;
    unsigned char id[3] = {};
    ASSERT_EQ(zep_active_serial_command(h, 8, &jedec, 24, id), ZEP_OK);
    EXPECT_EQ(id[0], 0xFF);  // the pins are the FPGA's: the line reads high
    const unsigned char wren = 0x06;
    ASSERT_EQ(zep_active_serial_command(h, 8, &wren, 0, nullptr), ZEP_OK);
    EXPECT_FALSE(flash().write_enabled());

    pin(0);
    ASSERT_EQ(zep_active_serial_command(h, 8, &jedec, 24, id), ZEP_OK);
    EXPECT_EQ(id[0], 0xC2);
    EXPECT_EQ(id[1], 0x20);
    EXPECT_EQ(id[2], 0x15);
    // A 12-bit read keeps the first 12 bits, packed from the most significant end.
    ASSERT_EQ(zep_active_serial_command(h, 8, &jedec, 12, id), ZEP_OK);
    EXPECT_EQ(id[0], 0xC2);
    EXPECT_EQ(id[1], 0x20);
}

TEST_F(AscWire, PageProgramLandsMsbFirstAtTheAddress) {
    pin(0);
    const unsigned char wren = 0x06;
    const unsigned char pp[6] = {0x02, 0x01, 0x02, 0x03, 0xA5, 0x3C};
    ASSERT_EQ(zep_active_serial_command(h, 8, &wren, 0, nullptr), ZEP_OK);
    ASSERT_EQ(zep_active_serial_command(h, 48, pp, 0, nullptr), ZEP_OK);
    const unsigned char status = 0x05, mask = 0x01, value = 0x00, zero = 0;
    unsigned char s = 0;
    ASSERT_EQ(
        zep_active_serial_command_repeat(h, 8, &status, 8, &s, &mask, &value, &zero, &zero, 1000),
        ZEP_OK);
    EXPECT_EQ(flash().memory()[0x010203], 0xA5);
    EXPECT_EQ(flash().memory()[0x010204], 0x3C);
}

// The flash sees every clock: a command with bits past its last whole byte does nothing, and a
// command whose bits run on into the read is read across the byte boundary.
TEST_F(AscWire, BitsPastTheLastWholeByteReachTheFlash) {
    pin(0);
    const unsigned char wren[2] = {0x06, 0x00};
    ASSERT_EQ(zep_active_serial_command(h, 9, wren, 0, nullptr), ZEP_OK);
    EXPECT_FALSE(flash().write_enabled()) << "chip select rose off a byte boundary";
    ASSERT_EQ(zep_active_serial_command(h, 8, wren, 0, nullptr), ZEP_OK);
    EXPECT_TRUE(flash().write_enabled());
    const unsigned char pp[7] = {0x02, 0x00, 0x00, 0x40, 0x5A, 0x00, 0x00};
    ASSERT_EQ(zep_active_serial_command(h, 41, pp, 0, nullptr), ZEP_OK);
    EXPECT_EQ(flash().memory()[0x40], 0xFF) << "not programmed";

    // 0x9F cut to its first 4 bits runs on into the read: the flash sees 0x90, not its ID
    // command, and the line stays high.
    const unsigned char half = 0x90;
    unsigned char id[2] = {0xAA, 0xAA};
    ASSERT_EQ(zep_active_serial_command(h, 4, &half, 12, id), ZEP_OK);
    EXPECT_EQ(id[0], 0xFF);
    EXPECT_EQ(id[1] & 0xF0, 0xF0);
}

// A status read held over the end of a program sees WIP (and the write-enable latch) fall.
TEST_F(AscWire, HeldStatusReadSeesTheCycleEnd) {
    pin(0);
    const unsigned char wren = 0x06;
    const unsigned char pp[5] = {0x02, 0x00, 0x00, 0x10, 0x33};
    ASSERT_EQ(zep_active_serial_command(h, 8, &wren, 0, nullptr), ZEP_OK);
    ASSERT_EQ(zep_active_serial_command(h, 40, pp, 0, nullptr), ZEP_OK);
    // 300 us of program at 6 MHz: 1.33 us a byte, so 300 bytes cover it.
    const unsigned char rdsr = 0x05;
    std::vector<unsigned char> s(300);
    ASSERT_EQ(zep_active_serial_command(h, 8, &rdsr, 8 * 300, s.data()), ZEP_OK);
    EXPECT_EQ(s.front(), 0x03);
    EXPECT_EQ(s.back(), 0x00);
    EXPECT_EQ(flash().memory()[0x10], 0x33);
}

TEST_F(AscWire, RepeatCountOfZeroStillReadsOnce) {
    pin(0);
    flash().set_stay_busy(true);
    const unsigned char status = 0x05, busy = 0x01, ready = 0x00, zero = 0;
    unsigned char s = 0;
    const std::uint64_t rt = cable().stats().round_trips;
    EXPECT_EQ(
        zep_active_serial_command_repeat(h, 8, &status, 8, &s, &busy, &ready, &zero, &zero, 0),
        ZEP_ERR_NOT_RESPONDING);
    EXPECT_EQ(s & 0x01, 0x01);
    EXPECT_EQ(cable().stats().round_trips, rt + 1);  // the cable repeats, the host waits once
    flash().set_stay_busy(false);
    const unsigned char bp = 0x1C;
    EXPECT_EQ(zep_active_serial_command_repeat(h, 8, &status, 8, &s, &bp, &ready, &zero, &zero, 0),
              ZEP_OK);
}

TEST_F(AscWire, UnlockedHandleIsRefused) {
    ASSERT_EQ(zep_unlock(h), ZEP_OK);
    const unsigned char jedec = 0x9F;
    unsigned char id[3] = {};
    EXPECT_EQ(zep_active_serial_command(h, 8, &jedec, 24, id), ZEP_ERR_NOT_LOCKED);
    ASSERT_EQ(zep_lock(h, 1000, 1), ZEP_OK);
}

}  // namespace
