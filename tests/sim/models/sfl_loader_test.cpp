// The serial flash loader's frame registers: a scan taken in pieces of any size (the server's
// fast path) plays the same clocks to the flash and shifts out the same bits as the same scan
// taken one clock at a time; a scan shorter than the latched frame plays only its own clocks.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "sim/chain.h"
#include "sim/clock.h"
#include "sim/device.h"
#include "sim/models/debug_hub.h"
#include "sim/models/sfl_loader.h"

namespace {

constexpr std::size_t kPage = 256;
constexpr std::size_t kPageFrame = 8 + 24 + 8 * kPage;

// One FPGA with an enhanced loader and one flash, driven scan by scan either through the
// fast path in the given pieces or one clock at a time.
class Rig {
  public:
    explicit Rig(std::vector<std::size_t> pieces) : pieces_(std::move(pieces)) {
        sim::SpiNorParams p;
        p.size_bytes = 1u << 20;
        p.page_program_ns = 1000;
        const auto spec = sim::DeviceDatabase::instance().find("VF2A20");
        EXPECT_TRUE(spec.has_value());
        auto d = sim::make_device("debug_hub", *spec,
                                  {{"nodes",
                                    {{{"type", "sfl"},
                                      {"id", 4},
                                      {"version", 1},
                                      {"loader", "sfl"},
                                      {"flashes", {p.to_json()}}}}},
                                   {"loaded", {"sfl"}}});
        d->attach_clock(&clock_);
        hub_ = dynamic_cast<sim::DebugHub*>(d.get());
        user0_ = *spec->opcode(sim::DebugHub::kUser0);
        user1_ = *spec->opcode(sim::DebugHub::kUser1);
        ir_bits_ = spec->ir_length;
        chain_.add(std::move(d));
    }

    sim::SflLoaderNode& node() { return *hub_->find_node<sim::SflLoaderNode>(); }
    void wait_ns(std::uint64_t ns) { clock_.advance_ns(ns); }

    // A loader instruction, then USER0 for its data register.
    void instruction(std::uint32_t value) {
        ir(user1_);
        const unsigned width = hub_->hub_ir_length();
        sim::BitVec v(width + hub_->address_bits());
        v.set_u64(0, value, width);
        v.set_u64(width, 1, hub_->address_bits());  // the only node: address 1
        dr(v);
        ir(user0_);
    }

    sim::BitVec dr(const sim::BitVec& in) {
        chain_.go_to(sim::Tap::ShiftDR);
        sim::BitVec out(in.size());
        if (pieces_.empty()) {
            for (std::size_t i = 0; i < in.size(); ++i) {
                out.set(i, chain_.clock(i + 1 == in.size(), in.get(i)));
            }
        } else {
            std::size_t at = 0;
            for (std::size_t k = 0; at < in.size(); ++k) {
                const std::size_t n = std::min(pieces_[k % pieces_.size()], in.size() - at);
                chain_.shift(in, at, n, &out, at, at + n == in.size());
                at += n;
            }
        }
        chain_.go_to(sim::Tap::RunTestIdle);
        return out;
    }

  private:
    void ir(std::uint32_t opcode) {
        chain_.go_to(sim::Tap::ShiftIR);
        const sim::BitVec in = sim::BitVec::from_u64(opcode, ir_bits_);
        chain_.shift(in, 0, ir_bits_, nullptr, 0, true);
        chain_.go_to(sim::Tap::RunTestIdle);
    }

    std::vector<std::size_t> pieces_;
    sim::VirtualClock clock_;
    sim::Chain chain_;
    sim::DebugHub* hub_ = nullptr;
    std::uint32_t user0_ = 0;
    std::uint32_t user1_ = 0;
    unsigned ir_bits_ = 0;
};

// Opcode and address most significant bit first, data bytes bit 0 first.
sim::BitVec frame(std::uint8_t opcode, std::uint32_t address, const std::vector<std::uint8_t>& data,
                  std::size_t length) {
    sim::BitVec f(length);
    for (unsigned i = 0; i < 8; ++i) {
        f.set(i, (opcode >> (7 - i)) & 1u);
    }
    for (unsigned i = 0; i < 24; ++i) {
        f.set(8 + i, (address >> (23 - i)) & 1u);
    }
    for (std::size_t j = 0; j < data.size(); ++j) {
        f.set_u64(32 + 8 * j, data[j], 8);
    }
    return f;
}

struct Outcome {
    std::vector<std::uint8_t> page;
    std::vector<sim::BitVec> captures;
    std::vector<std::uint8_t> memory;
};

// Write enable, a page program, the page read back whole, then a page program cut short three
// bits into its third data byte: chip select rises off a byte boundary, nothing is written.
Outcome run(std::vector<std::size_t> pieces) {
    Rig rig(std::move(pieces));
    std::mt19937 rng(7);
    std::vector<std::uint8_t> page(kPage);
    for (auto& b : page) {
        b = static_cast<std::uint8_t>(rng());
    }
    Outcome o;
    o.page = page;
    auto pair = [&](std::uint32_t load, std::uint32_t execute, const sim::BitVec& f,
                    std::size_t execute_bits) {
        rig.instruction(load);
        rig.dr(f);
        rig.instruction(execute);
        sim::BitVec e(execute_bits);
        o.captures.push_back(rig.dr(e));
    };
    pair(1, 16, frame(0x06, 0, {}, 8), 8);
    pair(4, 64, frame(0x02, 0x100, page, kPageFrame), kPageFrame);
    rig.wait_ns(1'000'000);
    pair(8, 128, frame(0x03, 0x100, {}, kPageFrame), kPageFrame + 1);
    pair(1, 16, frame(0x06, 0, {}, 8), 8);
    pair(4, 64, frame(0x02, 0x200, page, kPageFrame), 8 + 24 + 16 + 3);
    rig.wait_ns(1'000'000);
    const auto mem = rig.node().flash(0).memory();
    o.memory.assign(mem.begin(), mem.end());
    return o;
}

TEST(SflLoaderModel, ScanInPiecesEqualsScanClockByClock) {
    const Outcome slow = run({});
    // The page went in and comes back as it was sent, after the 33 header bits of the read
    // frame (both with each flash byte bit 0 first).
    ASSERT_EQ(slow.captures.size(), 5u);
    EXPECT_NE(slow.memory[0x100], 0xFF);
    EXPECT_EQ(slow.memory[0x200], 0xFF) << "a frame cut short is not programmed";
    const sim::BitVec& read = slow.captures[2];
    for (std::size_t j = 0; j < kPage; ++j) {
        ASSERT_EQ(read.get_u64(33 + 8 * j, 8), slow.page[j]) << "byte " << j;
    }
    EXPECT_TRUE(read.get(kPageFrame)) << "past the frame the register shifts ones";
    for (const std::vector<std::size_t>& pieces :
         {std::vector<std::size_t>{5000}, {1}, {7, 8, 13}, {64, 3}, {9, 1000}}) {
        const Outcome fast = run(pieces);
        EXPECT_EQ(fast.memory, slow.memory) << "pieces of " << pieces.front();
        ASSERT_EQ(fast.captures.size(), slow.captures.size());
        for (std::size_t k = 0; k < slow.captures.size(); ++k) {
            EXPECT_EQ(fast.captures[k], slow.captures[k])
                << "scan " << k << ", pieces of " << pieces.front();
        }
    }
}

}  // namespace
