// The LOKUDA model through the zep_ calls: ISP gates the flash and takes its time, programming
// only clears bits and refuses the wrong region or a busy device, the address wraps inside its
// page, block and page erase and the full clear, the feature word, the done words that make
// the device start from its flash, the I/O clamp, and the faults.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/bench.h"
#include "sim/models/lokuda.h"
#include "support/bench_fixture.h"
#include "vesk/zep.h"

namespace {

class LokudaModelTest : public tamsel::testing::BenchTest {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override {
        auto b = std::make_shared<sim::Bench>();
        b->add_cable(sim::CableConfig{}).add_device("LKD02", "lokuda", nlohmann::json::object());
        return b;
    }
    void SetUp() override {
        BenchTest::SetUp();
        m_open = open_locked(0);
        ASSERT_NE(m_open, nullptr);
    }
    void TearDown() override {
        close(m_open);
        BenchTest::TearDown();
    }
    sim::LokudaFpga& dev() { return dynamic_cast<sim::LokudaFpga&>(cable().device(0)); }
    void ir(unsigned index) {
        ASSERT_EQ(zep_access_ir(m_open, *cable().device(0).spec().opcode(index)), ZEP_OK);
    }
    std::uint64_t dr(unsigned bits, std::uint64_t value) {
        std::vector<unsigned char> in((bits + 7) / 8 + 8, 0), out((bits + 7) / 8 + 8, 0);
        for (unsigned i = 0; i < 8; ++i) {
            in[i] = static_cast<unsigned char>(value >> (8 * i));
        }
        EXPECT_EQ(zep_access_dr(m_open, bits, 0, 0, bits, in.data(), 0, bits, out.data()), ZEP_OK);
        std::uint64_t v = 0;
        for (unsigned i = 0; i < 8; ++i) {
            v |= std::uint64_t{out[i]} << (8 * i);
        }
        return v;
    }
    void wait_us(unsigned us) { ASSERT_EQ(zep_delay(m_open, us), ZEP_OK); }
    // A 23-bit word address, most significant bit first.
    void address(std::uint32_t word) {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < 23; ++i) {
            v |= ((word >> i) & 1u) << (22 - i);
        }
        ir(10);
        dr(23, v);
    }
    void enter_isp() {
        ir(5);
        wait_us(10000);
    }
    void program(unsigned instruction, std::uint32_t byte_address,
                 const std::vector<std::uint32_t>& words) {
        address(byte_address / 4);
        ir(instruction);
        for (std::uint32_t w : words) {
            dr(32, w);
            wait_us(320);
        }
    }
    std::vector<std::uint32_t> read(std::uint32_t byte_address, unsigned n) {
        address(byte_address / 4);
        ir(15);
        std::vector<std::uint32_t> out;
        for (unsigned i = 0; i < n; ++i) {
            out.push_back(static_cast<std::uint32_t>(dr(32, 0)));
        }
        return out;
    }
    bool status() {
        ir(48);
        return dr(1, 0) == 1;
    }
    std::uint32_t block_start(unsigned b) { return dev().blocks()[b].start; }
    ZEP_OPEN* m_open = nullptr;
};

TEST_F(LokudaModelTest, ProgramsInIspOnlyClearsBitsAndKeepsToItsRegion) {
    const std::uint32_t ufm1 = block_start(1);
    program(44, ufm1, {0x12345678});  // outside ISP: nothing
    EXPECT_EQ(dev().word_at(ufm1), 0xFFFFFFFFu);
    ir(5);
    program(44, ufm1, {0x12345678});  // ISP not entered long enough yet
    EXPECT_EQ(dev().word_at(ufm1), 0xFFFFFFFFu);
    EXPECT_FALSE(status());
    wait_us(10000);
    program(44, ufm1, {0xFFFF0000, 0x00FF00FF});
    program(44, ufm1, {0xFF00FFFF});  // a second pass ANDs
    EXPECT_EQ(read(ufm1, 2), (std::vector<std::uint32_t>{0xFF000000, 0x00FF00FF}));
    EXPECT_TRUE(status());
    program(45, ufm1, {0});  // the option-block instruction does not reach a block
    program(44, 0, {0});     // nor ISC_PROGRAM the option block
    EXPECT_FALSE(status());
    EXPECT_EQ(dev().word_at(0), 0xFFFFFFFFu);
    EXPECT_EQ(dev().word_at(ufm1), 0xFF000000u);
    address(ufm1 / 4 + 2);
    ir(44);
    dr(32, 0);
    dr(32, 0);  // while the first word is still being written: lost
    wait_us(320);
    EXPECT_FALSE(status());
    EXPECT_EQ(dev().word_at(ufm1 + 8), 0u);
    EXPECT_EQ(dev().word_at(ufm1 + 12), 0xFFFFFFFFu);
}

TEST_F(LokudaModelTest, AddressWrapsInsideItsPageAndFeatureWordReads) {
    enter_isp();
    // Reads within page 0 (bytes 0..2047): the 513th read is the first word again.
    program(45, 0, {0xA5A5A5A5});
    address(0);
    ir(15);
    std::uint32_t first = 0, wrapped = 0;
    for (unsigned i = 0; i < 513; ++i) {
        const auto v = static_cast<std::uint32_t>(dr(32, 0));
        first = i == 0 ? v : first;
        wrapped = v;
    }
    EXPECT_EQ(first, 0xA5A5A5A5u);
    EXPECT_EQ(wrapped, 0xA5A5A5A5u);
    address(0x80005);  // 64-bit flash word
    ir(15);
    EXPECT_EQ(dr(32, 0), 0x4C4B4431u);
}

TEST_F(LokudaModelTest, ErasesBlocksPagesAndEverything) {
    enter_isp();
    for (unsigned b = 1; b <= 5; ++b) {
        program(44, block_start(b), {0, 0});
    }
    program(45, 0, {0});
    address((3u << 20) | 0x7FFFF);  // CFM2
    ir(11);
    wait_us(350000);
    EXPECT_EQ(dev().word_at(block_start(3)), 0xFFFFFFFFu);
    EXPECT_EQ(dev().word_at(block_start(4)), 0u);
    address(block_start(4) / 4 + 1);  // the page holding it
    ir(11);
    wait_us(350000);
    EXPECT_EQ(dev().word_at(block_start(4)), 0xFFFFFFFFu);
    EXPECT_EQ(dev().word_at(block_start(5)), 0u);
    EXPECT_EQ(dev().word_at(0), 0u);
    dev().set_fault("erase_refused", 5);
    address(0);
    ir(47);
    wait_us(350000);
    EXPECT_TRUE(status());
    EXPECT_EQ(dev().word_at(0), 0xFFFFFFFFu);
    EXPECT_EQ(dev().word_at(block_start(1)), 0xFFFFFFFFu);
    EXPECT_EQ(dev().word_at(block_start(5)), 0u);  // refused
    ASSERT_EQ(dev().erase_events().size(), 3u);
    EXPECT_EQ(dev().erase_events()[2].kind, sim::LokudaFpga::EraseEvent::Kind::Clear);
}

TEST_F(LokudaModelTest, DoneWordsMakeItStartFromItsFlash) {
    enter_isp();
    program(44, block_start(5), {0x11223344});
    ir(7);
    EXPECT_FALSE(dev().user_mode());  // no done words
    enter_isp();
    // 0xF0A51236, most significant bit first: the second one a 64-bit word further.
    program(45, dev().done_address(), {0x6C48A50F});
    program(45, dev().done_address() + 8, {0x6C48A50F});
    EXPECT_TRUE(dev().done_words_valid());
    EXPECT_FALSE(dev().user_mode());  // still in ISP
    ir(7);
    EXPECT_TRUE(dev().user_mode());
    EXPECT_EQ(dev().flash_configurations(), 1u);
    ASSERT_EQ(dev().memory().size(), 3u * 128);
    EXPECT_EQ(dev().memory()[2 * 128], 0x44);  // CFM0 follows CFM2 and CFM1
}

TEST_F(LokudaModelTest, ClampHoldsThePreloadUntilTheRegisterDrivesTheIos) {
    const unsigned bits = 3 * dev().bsr_cells();
    ir(1);
    const std::uint64_t captured = dr(bits, 0x5);
    EXPECT_EQ(captured & 1, 0u);  // cell 0 input low, cell 1 high
    EXPECT_EQ((captured >> 3) & 1, 1u);
    EXPECT_EQ(dev().preload().get_u64(0, 3), 0x5u);
    ir(6);
    EXPECT_TRUE(dev().clamped());
    wait_us(10000);
    ir(7);
    EXPECT_TRUE(dev().clamped());  // out of ISP, the I/Os stay held
    ir(2);
    EXPECT_FALSE(dev().clamped());
    dr(bits, 0x6);
    const auto& ev = dev().io_events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].kind, sim::LokudaFpga::IoEvent::Kind::Clamp);
    EXPECT_EQ(ev[1].kind, sim::LokudaFpga::IoEvent::Kind::Drive);
    EXPECT_EQ(ev[1].vector.get_u64(0, 3), 0x6u);
}

TEST_F(LokudaModelTest, FaultsAndState) {
    enter_isp();
    const std::uint32_t a = block_start(2);
    dev().set_fault("stuck_byte", a + 1);
    program(44, a, {0});
    EXPECT_TRUE(status());  // the status does not tell
    EXPECT_EQ(dev().word_at(a), 0x0000FF00u);
    dev().set_fault("status_fail", true);
    EXPECT_FALSE(status());
    EXPECT_FALSE(dev().set_fault("erase_refused", 6));
    const auto saved = dev().save_state();
    dev().flash_bytes()[a] = 0x77;
    dev().load_state(saved);
    EXPECT_EQ(dev().word_at(a), 0x0000FF00u);
    nlohmann::json bad = saved;
    bad["lokuda_flash"] = "00";
    EXPECT_THROW(dev().load_state(bad), sim::BenchError);
}

}  // namespace
