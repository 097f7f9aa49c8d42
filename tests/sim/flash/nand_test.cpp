// NAND flash model: the behaviour of real parts that the NAND loader road relies on, driven by
// bus cycles as the loader drives them.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/device.h"
#include "sim/flash/nand.h"
#include "sim/models/npfl_loader.h"

namespace {

constexpr std::uint64_t kUs = 1'000;

// A part on a bus with its own clock: every cycle moves time on by 100 ns.
class Bus {
  public:
    explicit Bus(sim::NandParams p) : f(std::move(p)) {}
    void cmd(std::uint8_t c) { f.command(c, tick()); }
    void addr(std::initializer_list<std::uint8_t> bytes) {
        for (std::uint8_t b : bytes) {
            f.address(b, tick());
        }
    }
    void data(std::initializer_list<std::uint16_t> words) {
        for (std::uint16_t w : words) {
            f.write(w, tick());
        }
    }
    std::uint16_t read() { return f.read(tick()); }
    void wait(std::uint64_t ns) { now += ns; }
    std::uint8_t status() {
        cmd(0x70);
        return static_cast<std::uint8_t>(read());
    }
    // Large-page cycles of block b, page p, column c.
    void large_address(std::uint32_t b, std::uint32_t p, std::uint32_t c) {
        const std::uint32_t row = b * 64 + p;
        addr({static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8),
              static_cast<std::uint8_t>(row), static_cast<std::uint8_t>(row >> 8)});
    }
    void large_program(std::uint32_t b, std::uint32_t p, std::uint32_t c,
                       std::initializer_list<std::uint16_t> words) {
        cmd(0x80);
        large_address(b, p, c);
        data(words);
        cmd(0x10);
    }
    void large_erase(std::uint32_t b) {
        const std::uint32_t row = b * 64;
        cmd(0x60);
        addr({static_cast<std::uint8_t>(row), static_cast<std::uint8_t>(row >> 8)});
        cmd(0xD0);
    }
    std::uint16_t large_read(std::uint32_t b, std::uint32_t p, std::uint32_t c) {
        cmd(0x00);
        large_address(b, p, c);
        cmd(0x30);
        wait(100 * kUs);
        return read();
    }

    sim::NandFlash f;
    std::uint64_t now = 0;

  private:
    std::uint64_t tick() { return now += 100; }
};

sim::NandParams large() {
    return sim::NandParams::from_database("NAND128W3B");
}
sim::NandParams small() {
    return sim::NandParams::from_database("NAND128W3A");
}

TEST(NandModel, ProgrammingOnlyClearsBitsAndEraseSetsThemAgain) {
    Bus bus(large());
    EXPECT_EQ(bus.large_read(3, 5, 7), 0xFF);
    bus.large_program(3, 5, 7, {0xF0, 0x3C});
    EXPECT_EQ(bus.status() & 0x41, 0x00);  // busy, no failure yet
    bus.wait(300 * kUs);
    EXPECT_EQ(bus.status(), 0xE0);  // ready, not write-protected, passed
    bus.large_program(3, 5, 7, {0x0F, 0xFF});
    bus.wait(300 * kUs);
    EXPECT_EQ(bus.large_read(3, 5, 7), 0x00);
    EXPECT_EQ(bus.read(), 0x3C);
    EXPECT_EQ(bus.read(), 0xFF);  // the next word, never written
    bus.large_erase(3);
    bus.wait(2000 * kUs);
    EXPECT_EQ(bus.status(), 0xE0);
    EXPECT_EQ(bus.large_read(3, 5, 7), 0xFF);
    EXPECT_EQ(bus.f.erases_of(3), 1u);
}

TEST(NandModel, WhileBusyCommandsAreIgnoredReadsGiveZerosAndStatusRepeats) {
    Bus bus(large());
    bus.large_program(1, 0, 0, {0x12});
    // Busy: status stays readable, an erase is not taken, nor is a switch back to data.
    EXPECT_EQ(bus.status() & 0x40, 0);
    bus.large_erase(1);
    bus.cmd(0x00);
    EXPECT_EQ(bus.read(), 0x80);
    bus.wait(300 * kUs);
    // The flash stays in status mode: a second read without a command repeats it.
    EXPECT_EQ(bus.read(), 0xE0);
    EXPECT_EQ(bus.read(), 0xE0);
    EXPECT_EQ(bus.f.erases(), 0u);
    EXPECT_EQ(bus.large_read(1, 0, 0), 0x12);
    // Data read while the page is still being fetched are zeros.
    bus.cmd(0x00);
    bus.large_address(1, 0, 0);
    bus.cmd(0x30);
    EXPECT_EQ(bus.read(), 0x00);
    // Without the confirm cycle no page is fetched.
    bus.wait(300 * kUs);
    bus.cmd(0x00);
    bus.large_address(1, 0, 0);
    bus.wait(300 * kUs);
    EXPECT_EQ(bus.read(), 0xFF);

    // 0x00 after a status read resumes the data where they stopped.
    bus.large_program(1, 1, 0, {0x21, 0x22, 0x23});
    bus.wait(300 * kUs);
    EXPECT_EQ(bus.large_read(1, 1, 0), 0x21);
    EXPECT_EQ(bus.status(), 0xE0);
    bus.cmd(0x00);
    EXPECT_EQ(bus.read(), 0x22);

    // A command out of sequence ends the program: the confirm that follows does nothing.
    bus.cmd(0x80);
    bus.large_address(1, 2, 0);
    bus.data({0x00});
    bus.cmd(0x30);
    bus.cmd(0x10);
    bus.wait(300 * kUs);
    EXPECT_EQ(bus.large_read(1, 2, 0), 0xFF);
}

TEST(NandModel, SmallPagePointersSelectTheHalfOrTheSpareAndFallBackAfterAProgram) {
    Bus bus(small());
    auto address = [&](std::uint32_t b, std::uint32_t p, std::uint8_t c) {
        const std::uint32_t row = b * 32 + p;
        bus.addr({c, static_cast<std::uint8_t>(row), static_cast<std::uint8_t>(row >> 8),
                  static_cast<std::uint8_t>(row >> 16)});
    };
    bus.cmd(0x01);  // second half
    bus.cmd(0x80);
    address(2, 3, 4);
    bus.data({0x5A});
    bus.cmd(0x10);
    bus.wait(300 * kUs);
    EXPECT_EQ(bus.f.word(2, 3, 256 + 4), 0x5A);
    // The pointer is back at the first half.
    bus.cmd(0x80);
    address(2, 3, 4);
    bus.data({0xA5});
    bus.cmd(0x10);
    bus.wait(300 * kUs);
    EXPECT_EQ(bus.f.word(2, 3, 4), 0xA5);
    // The spare pointer: column 5 of the spare area (the factory marker byte).
    bus.cmd(0x50);
    address(2, 3, 5);
    bus.wait(20 * kUs);
    EXPECT_EQ(bus.read(), 0xFF);
    bus.cmd(0x01);
    address(2, 3, 4);
    bus.wait(20 * kUs);
    EXPECT_EQ(bus.read(), 0x5A);
}

TEST(NandModel, FactoryBadBlocksWriteProtectAndInjectedFaults) {
    sim::NandParams p = small();
    p.bad_blocks = {7};
    Bus bus(p);
    // Marker byte 6 of the spare area, in pages 0 and 1 only.
    EXPECT_NE(bus.f.word(7, 0, 512 + 5), 0xFF);
    EXPECT_NE(bus.f.word(7, 1, 512 + 5), 0xFF);
    EXPECT_EQ(bus.f.word(7, 2, 512 + 5), 0xFF);
    EXPECT_EQ(bus.f.word(7, 0, 512 + 4), 0xFF);
    auto erase = [&](std::uint32_t b) {
        const std::uint32_t row = b * 32;
        bus.cmd(0x60);
        bus.addr({static_cast<std::uint8_t>(row), static_cast<std::uint8_t>(row >> 8),
                  static_cast<std::uint8_t>(row >> 16)});
        bus.cmd(0xD0);
        bus.wait(3000 * kUs);
        return bus.status();
    };
    EXPECT_EQ(erase(7), 0xE1);  // fails, the marker stays
    EXPECT_NE(bus.f.word(7, 0, 512 + 5), 0xFF);
    bus.cmd(0x00);
    bus.cmd(0x80);
    bus.addr({0, 7 * 32, 0, 0});  // block 7, page 0
    bus.data({0x00});
    bus.cmd(0x10);
    bus.wait(300 * kUs);
    EXPECT_EQ(bus.status(), 0xE1);  // a program fails there too
    EXPECT_EQ(bus.f.word(7, 0, 0), 0xFF);
    EXPECT_EQ(erase(8), 0xE0);

    bus.f.set_fault("fail_erase", 8);
    EXPECT_EQ(erase(8), 0xE1);
    bus.cmd(0xFF);  // a reset clears the failure
    bus.wait(100 * kUs);
    EXPECT_EQ(bus.status(), 0xE0);
    bus.f.set_word(9, 0, 0, 0x00);
    bus.f.set_fault("write_protect", true);
    EXPECT_EQ(erase(9) & 0x80, 0);  // write-protected: nothing erased, nothing programmed
    EXPECT_EQ(bus.f.word(9, 0, 0), 0x00);
    bus.cmd(0x00);
    bus.cmd(0x80);
    bus.addr({1, 32, 1, 0});  // column 1 of block 9, page 0
    bus.data({0x00});
    bus.cmd(0x10);
    bus.wait(300 * kUs);
    EXPECT_EQ(bus.status() & 0x80, 0);
    EXPECT_EQ(bus.f.word(9, 0, 1), 0xFF);
    bus.f.set_fault("write_protect", false);
    EXPECT_EQ(erase(9), 0xE0);
    EXPECT_EQ(bus.f.word(9, 0, 0), 0xFF);

    bus.f.set_fault("stay_busy", true);
    EXPECT_EQ(erase(9) & 0x40, 0);
    EXPECT_FALSE(bus.f.set_fault("no_such_fault", 1));
    EXPECT_THROW(bus.f.set_fault("bad_block", 1024), sim::BenchError);
}

TEST(NandModel, AFlippedCellReadsInvertedWhileItsContentStays) {
    sim::NandParams p = large();
    Bus bus(p);
    bus.f.set_fault("flip_bit", {{"block", 4}, {"page", 2}, {"column", 9}, {"bit", 3}});
    EXPECT_EQ(bus.large_read(4, 2, 8), 0xFF);
    EXPECT_EQ(bus.read(), 0xF7);
    EXPECT_EQ(bus.f.word(4, 2, 9), 0xFF);
}

TEST(NandModel, SixteenBitPartsWorkInWords) {
    Bus bus(sim::NandParams::from_database("NAND01GW4B"));
    bus.cmd(0x90);
    bus.addr({0x00});
    EXPECT_EQ(bus.read(), 0x2C);
    EXPECT_EQ(bus.read(), 0xC1);
    bus.large_program(2, 1, 3, {0xBEEF, 0x1234});
    bus.wait(300 * kUs);
    EXPECT_EQ(bus.large_read(2, 1, 3), 0xBEEF);
    EXPECT_EQ(bus.read(), 0x1234);
    const std::uint64_t at = (2ull * 64 + 1) * 2048 + 6;
    EXPECT_EQ(bus.f.data_bytes(at, 4), (std::vector<std::uint8_t>{0xEF, 0xBE, 0x34, 0x12}));
}

TEST(NandModel, StateIsSavedAndALoadChecksEverythingFirst) {
    Bus bus(large());
    bus.f.set_word(5, 6, 7, 0x42);
    const nlohmann::json saved = bus.f.save_state();
    sim::NandFlash other(large());
    other.set_word(9, 0, 0, 0x00);
    other.load_state(saved);
    EXPECT_EQ(other.word(5, 6, 7), 0x42);
    EXPECT_EQ(other.word(9, 0, 0), 0xFF);  // the state replaces the whole memory
    EXPECT_EQ(other.word(5, 6, 8), 0xFF);
    nlohmann::json bad = saved;
    bad["blocks"]["200"] = saved["blocks"]["5"];  // past the part
    EXPECT_THROW(other.load_state(bad), sim::BenchError);
    EXPECT_EQ(other.word(5, 6, 7), 0x42);
    EXPECT_THROW(sim::NandParams::from_json({{"name", "x"}, {"bus_width", 12}}), sim::BenchError);
}

// The loader node: bus cycles reach the flash only once the loader has been granted access.
TEST(NandLoaderNode, CyclesBeforeTheGrantDoNotReachTheFlash) {
    sim::NpflLoaderNode node(
        sim::HubNodeInfo{0x6E, 12, 1, 0},
        sim::NpflLoaderNode::config_from_json({{"part", "NAND128W3B"}, {"grant_us", 1000}}));
    std::uint64_t now = 0;
    node.set_clock([&] { return now; });
    auto scan = [&](std::uint32_t instruction, std::uint32_t value, unsigned bits) {
        node.ir(instruction);
        sim::DataRegister& dr = node.dr();
        dr.capture();
        std::uint32_t out = 0;
        for (unsigned i = 0; i < bits; ++i) {
            out |= static_cast<std::uint32_t>(dr.shift(((value >> i) & 1u) != 0)) << i;
        }
        dr.update(true);
        now += 1000;
        return out;
    };
    const std::uint32_t info = scan(17, 0, 17);
    EXPECT_EQ(info, (0xFA0000u / 0x20000) | 1u << 14);  // area start, large page, not granted
    scan(20, 0x70, 8);
    EXPECT_EQ(scan(19, 0, 8), 0x00u);  // nothing on the bus yet
    now += 1'000'000;
    EXPECT_EQ(scan(17, 0, 17) >> 16, 1u);
    EXPECT_EQ(scan(19, 0, 8), 0xFFu);  // no page and no status: the command never came
    scan(20, 0x80, 8);  // the program set-up reaches the flash now, the earlier cycles did not
    scan(21, 0x00, 8);
    scan(21, 0x00, 8);
    scan(21, 0x00, 8);
    scan(21, 0x00, 8);
    scan(18, 0x3C, 8);
    scan(20, 0x10, 8);
    now += 1'000'000;
    EXPECT_EQ(node.flash().word(0, 0, 0), 0x3C);
    EXPECT_EQ(node.flash().programs(), 1u);
}

}  // namespace
