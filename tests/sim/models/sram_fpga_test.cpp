// The SRAM FPGA model: configuration through the TAP (bit path and fast path, one scan,
// several scans, pieces of one shift), CONF_DONE in the status register, start-up, IDCODE,
// passive serial with its faults, the PUGABON internal-flash words, saved state.
#include <functional>
#include <numeric>
#include <optional>

#include <gtest/gtest.h>

#include "kelvo/sram_bitstream.h"
#include "sim/bench.h"
#include "sim/clock.h"
#include "sim/models/sram_fpga.h"
#include "support/bench_fixture.h"
#include "vesk/zep.h"

namespace {

using sim::BitVec;
using sim::SramFpga;
using sim::Tap;

// The rig loads these instruction values unchanged into the model's IR. kVf2Id is the IDCODE
// expected of VF2A20, read at the end of tests to show that the TAP still answers.
constexpr std::uint32_t kConfigure = 0x002;
constexpr std::uint32_t kStatus = 0x00A;
constexpr std::uint32_t kStartup = 0x003;
constexpr std::uint32_t kIdcode = 0x006;
constexpr std::uint32_t kVf2Id = 0x02A110DD;

// Deterministic test bytes, so a test can rebuild what it sent and compare it with the model's
// memory. With seed 1 the bytes start 17, 148, and v[8] is 1048 + 17 + 1 = 1066, kept as 42.
std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The i >> 3 term adds 32 to the sequence every 256 bytes, so it repeats only after 2048
        // bytes instead of 256.
        v[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + (i >> 3)) & 0xFF);
    }
    return v;
}

// Pad zeros, the framed data, trailing ones.
BitVec stream_of(const std::vector<std::uint8_t>& data, std::size_t lead, std::size_t trail) {
    const auto framed = sram_bitstream_build(data.data(), data.size());
    // The vector starts as zeros, so the lead bits need no write of their own; only the frame and
    // the ones after it are set below.
    BitVec s(lead + framed.size() * 8 + trail);
    s.set_from_bytes(lead, framed.data(), framed.size() * 8);
    s.fill(lead + framed.size() * 8, trail, true);
    return s;
}

std::vector<std::uint8_t> bytes_of(const BitVec& v) {
    // The 0xFF start value is for a bit count that is no multiple of 8: the unused bits of the
    // last byte are then meant to read as more trailing ones.
    std::vector<std::uint8_t> b((v.size() + 7) / 8, 0xFF);
    v.get_to_bytes(0, b.data(), v.size());
    return b;
}

// An unknown name fails the test through EXPECT and yields an empty spec. ASSERT cannot be used
// here because it returns without a value, and this function must return one.
sim::DeviceSpec db(const std::string& name) {
    auto s = sim::DeviceDatabase::instance().find(name);
    EXPECT_TRUE(s) << name;
    return s.value_or(sim::DeviceSpec{});
}

// A chain driven through its TAPs: either VF2A20 alone, or VF5C40 (generic), VF2A20 (the
// model), NOID8 (generic), position 0 nearest TDI. Other devices stay in BYPASS.
class Rig {
  public:
    // The model is given the address of the rig's own clock, so a Rig must stay where it was
    // built; a copy's model would still refer to the old clock.
    Rig(bool bit_path, bool alone, const std::string& name = "VF2A20",
        const nlohmann::json& params = nlohmann::json::object())
        : bit_path_(bit_path) {
        if (!alone) {
            chain_.add(sim::make_device("generic", db("VF5C40")));
        }
        // Taken before the model is added, so it is the model's own index: 0 when alone, 1 between
        // the two generic devices.
        pos_ = chain_.size();
        chain_.add(sim::make_device("sram_fpga", db(name), params));
        chain_.device(pos_).attach_clock(&clock_);
        if (!alone) {
            chain_.add(sim::make_device("generic", db("NOID8")));
        }
    }
    SramFpga& fpga() { return dynamic_cast<SramFpga&>(chain_.device(pos_)); }
    sim::Chain& chain() { return chain_; }
    sim::VirtualClock& clock() { return clock_; }

    // The configure instruction, then the idle clocks and the time the memory needs to clear.
    void configure() {
        // The instruction must come first, because the idle clocks and the time count only from
        // its loading. Both amounts are read from the model's config, so the wait stays right for
        // other devices and for overridden parameters.
        ir(kConfigure);
        chain_.idle(fpga().config().clear_idle);
        clock_.advance_ns(fpga().config().clear_us * 1000);
    }

    // Loads the instruction into the model; returns its captured IR.
    std::uint32_t ir(std::uint32_t op) {
        std::size_t total = 0, at = 0;
        for (std::size_t p = 0; p < chain_.size(); ++p) {
            total += chain_.device(p).ir_length();
        }
        BitVec in(total), out(total);
        // All ones is the BYPASS instruction, so each device other than the model keeps it; only
        // the model's slice is overwritten below.
        in.fill(0, total, true);
        // The first bits go to the device nearest TDO.
        for (std::size_t p = chain_.size(); p-- > 0;) {
            // Walks from the TDO end towards TDI, adding up IR lengths, until `at` is the offset
            // of the model's slice in the scan. In the three-device chain that is the IR length of
            // NOID8.
            const unsigned len = chain_.device(p).ir_length();
            if (p == pos_) {
                in.set_u64(at, op, len);
                // The same offset serves the output: the device nearest TDO also shifts its
                // captured bits out first, so the model's capture sits where its new instruction
                // was placed.
                capture_at_ = at;
            }
            at += len;
        }
        chain_.go_to(Tap::ShiftIR);
        shift(in, 0, total, out, true);
        // The way to Run-Test/Idle passes Update-IR, which puts the instruction in force. Callers
        // may therefore start counting idle clocks as soon as ir() returns.
        chain_.go_to(Tap::RunTestIdle);
        return static_cast<std::uint32_t>(out.get_u64(capture_at_, fpga().ir_length()));
    }

    // One DR scan of `data` into the model, shifted in pieces of the given sizes (the last
    // piece takes the rest) without leaving Shift-DR; returns what the model shifted out.
    BitVec dr(const BitVec& data, std::vector<std::size_t> pieces = {}) {
        // Each device in BYPASS adds one bit to the scan. With one neighbour on either side a
        // 32-bit scan takes 34 clocks: data goes in at offset 1, and the model's output is taken
        // from offset 1 as well. ir() must have run before, or the neighbours are not in BYPASS.
        const std::size_t after = chain_.size() - 1 - pos_, before = pos_;
        const std::size_t total = after + data.size() + before;
        BitVec in(total), out(total);
        BitVec::copy(in, after, data, 0, data.size());
        chain_.go_to(Tap::ShiftDR);
        std::size_t done = 0;
        for (std::size_t piece : pieces) {
            // At least one bit is held back for the final shift, since only that one raises TMS to
            // leave Shift-DR. Pieces {1, 999, 64} send 1064 bits and leave the rest to it.
            const std::size_t n = std::min(piece, total - done - 1);
            shift(in, done, n, out, false);
            done += n;
        }
        shift(in, done, total - done, out, true);
        chain_.go_to(Tap::RunTestIdle);
        BitVec mine(data.size());
        BitVec::copy(mine, 0, out, after, data.size());
        return mine;
    }

    // Replaces the current instruction with the status one, so a test that goes on to start-up has
    // to load its instruction afterwards. The scan length and the bit looked at follow the config:
    // bit 5 of 10 for VF2A20 unless overridden.
    bool status_conf_done() {
        ir(kStatus);
        const BitVec st = dr(BitVec(fpga().config().status_length));
        return st.get(fpga().config().condone_index);
    }

    std::uint32_t idcode() {
        ir(kIdcode);
        return static_cast<std::uint32_t>(dr(BitVec(32)).get_u64(0, 32));
    }

  private:
    // Moves the same bits either in one call or clock by clock, and both ways must fill `out`
    // alike. On the bit path `exit` raises TMS on the last bit only, so a piece in the middle of a
    // scan stays in Shift-DR.
    void shift(const BitVec& in, std::size_t off, std::size_t n, BitVec& out, bool exit) {
        if (!bit_path_) {
            chain_.shift(in, off, n, &out, off, exit);
            return;
        }
        for (std::size_t i = 0; i < n; ++i) {
            out.set(off + i, chain_.clock(exit && i + 1 == n, in.get(off + i)));
        }
    }

    bool bit_path_;
    // Declared before chain_ and so destroyed after it, because the model in the chain was handed
    // this clock's address.
    sim::VirtualClock clock_;
    sim::Chain chain_;
    std::size_t pos_ = 0;
    std::size_t capture_at_ = 0;
};

// Configuration through the TAP ----------------------------------------------------------

struct ConfigCase {
    const char* name;
    std::size_t lead = 0, trail = 32;
    // Bit positions in a mutation count from the start of the whole stream, so they include the
    // lead zeros.
    std::function<void(BitVec&)> mutate{};  // applied to the stream before shifting
    // These are end positions in the stream, not sizes. Such cases run with the model alone,
    // because with neighbours every scan would bring extra BYPASS bits into the middle of the
    // frame.
    std::vector<std::size_t> scans{};       // split points of separate scans (model alone)
    // These are sizes, unlike `scans`; the bits they leave over go in the last shift of the same
    // scan.
    std::vector<std::size_t> pieces{};      // pieces of one shift (three-device chain)
    // Name and argument for set_fault, applied before the configure instruction is loaded.
    std::optional<std::pair<const char*, nlohmann::json>> fault{};
    bool good = true;
    const char* error = "";
};

// Keeps the first n bits; n must not exceed the size of s.
BitVec cut(const BitVec& s, std::size_t n) {
    BitVec r(n);
    BitVec::copy(r, 0, s, 0, n);
    return r;
}

// VF2A20 takes 65,536 bits of configuration data.
const std::vector<std::uint8_t> kData = pattern(8192, 1);
// Not a multiple of 8, so the frame does not start on a byte boundary of the shifted stream and
// the model has to find it bit by bit.
constexpr std::size_t kLead = 7;

// The bit numbers are sums: lead zeros, then 64 bits ahead of the data, then the position in the
// data, so 7 + 64 + 13 = 84 is data bit 13. The corrupt fault takes its position without the lead.
// The truncated case sets trail to 0 so that all 40 bits cut off belong to the frame.
const ConfigCase kConfigCases[] = {
    {.name = "good", .lead = kLead},
    {.name = "no_padding", .lead = 0, .trail = 0},
    {.name = "flipped_data_bit",
     .lead = kLead,
     .mutate = [](BitVec& s) { s.set(kLead + 64 + 13, !s.get(kLead + 64 + 13)); },
     .good = false,
     .error = "crc mismatch"},
    {.name = "flipped_length_bit",
     .lead = kLead,
     .mutate = [](BitVec& s) { s.set(kLead + 32 + 2, !s.get(kLead + 32 + 2)); },
     .good = false},
    {.name = "truncated",
     .lead = kLead,
     .trail = 0,
     .mutate = [](BitVec& s) { s = cut(s, s.size() - 40); },
     .good = false,
     .error = "stream truncated"},
    {.name = "data_after_the_ones",
     .lead = kLead,
     .mutate =
         [](BitVec& s) {
             // Grows the stream by nine bits and sets the last eight, leaving bit n at 0. After
             // the trailing ones the device thus sees a 0 and then more ones, which it must not
             // take for padding.
             const std::size_t n = s.size();
             s.resize(n + 9);
             s.fill(n + 1, 8, true);
         },
     .good = false,
     .error = "unexpected data after the bitstream"},
    {.name = "split_scans", .lead = kLead, .scans = {100, 1001, 2000}},
    {.name = "split_scans_corrupt",
     .lead = kLead,
     .mutate = [](BitVec& s) { s.set(1500, !s.get(1500)); },
     .scans = {100, 1001, 2000},
     .good = false},
    {.name = "pieces", .lead = kLead, .pieces = {1, 999, 64}},
    {.name = "fault_corrupt",
     .lead = kLead,
     .fault = std::make_pair("corrupt", nlohmann::json(64 + 20)),
     .good = false,
     .error = "crc mismatch"},
    {.name = "fault_conf_done_stuck_low",
     .lead = kLead,
     .fault = std::make_pair("conf_done_stuck_low", nlohmann::json(true)),
     .good = false},
};

// GoogleTest finds this overload by argument type and shows the case name in failure messages
// instead of a dump of the struct's bytes.
void PrintTo(const ConfigCase& c, std::ostream* os) {
    *os << c.name;
}

class Configure : public ::testing::TestWithParam<std::tuple<ConfigCase, bool>> {};

TEST_P(Configure, ConfDoneOnlyForAWholeGoodBitstream) {
    const auto& [tc, bit_path] = GetParam();
    // The chain has three devices unless the case splits the stream into separate scans.
    Rig rig(bit_path, !tc.scans.empty());
    if (tc.fault) {
        // The fault is in place before any configuration bit arrives, and a name or argument the
        // model does not accept stops the test here.
        ASSERT_TRUE(rig.fpga().set_fault(tc.fault->first, tc.fault->second));
    }
    BitVec s = stream_of(kData, tc.lead, tc.trail);
    if (tc.mutate) {
        tc.mutate(s);
    }
    rig.configure();
    std::vector<std::size_t> cuts = tc.scans;
    // The end of the stream closes the last scan. Cuts {100, 1001, 2000} give scans of 100, 901
    // and 999 bits and then the remainder; without cuts there is one scan. The size is taken after
    // the mutation, which may have changed it.
    cuts.push_back(s.size());
    std::size_t from = 0;
    for (std::size_t to : cuts) {
        const BitVec part = [&] {
            BitVec p(to - from);
            BitVec::copy(p, 0, s, from, to - from);
            return p;
        }();
        const BitVec tdo = rig.dr(part, tc.pieces);
        EXPECT_EQ(tdo, BitVec(tdo.size()));  // TDO stays 0 while configuring
        from = to;
    }
    // Not an exact match, because in the three-device chain two BYPASS bits pass into the model
    // ahead of the data. They are zeros and so look like more lead padding.
    EXPECT_GE(rig.fpga().received_bits(), s.size());
    // Read through the TAP first and from the model's accessor afterwards, so the status register
    // and the internal flag are both held to the expected result.
    const bool done = rig.status_conf_done();
    EXPECT_EQ(done, tc.good);
    EXPECT_EQ(rig.fpga().conf_done(), tc.good);
    if (tc.good) {
        EXPECT_EQ(rig.fpga().memory(), kData);
        EXPECT_EQ(rig.fpga().last_error(), "");
    } else {
        // A refused stream must leave the memory empty. Cases with an injected fault are exempt:
        // for them the contents are not checked, only CONF_DONE and the error text.
        EXPECT_TRUE(tc.fault || rig.fpga().memory().empty());
        EXPECT_NE(rig.fpga().last_error().find(tc.error), std::string::npos)
            << rig.fpga().last_error();
    }
    // Whether configuration worked or failed, the TAP must still accept another instruction and
    // give the right ID.
    EXPECT_EQ(rig.idcode(), kVf2Id);
}

// Bool() runs every case once with clock-by-clock shifting and once with whole-range shifting. The
// suffix keeps the two test names distinct, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Cases, Configure,
                         ::testing::Combine(::testing::ValuesIn(kConfigCases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_bit_path" : "_fast_path");
                         });

// Loading the configure instruction must drop everything from the previous attempt, whether that
// was half a stream or a finished configuration.
TEST(SramFpga, LoadingConfigureAgainRestarts) {
    Rig rig(false, false);
    const BitVec good = stream_of(kData, 3, 32);
    const BitVec other = stream_of(pattern(100, 9), 0, 0);

    // Half of another stream, then a new start with the good one.
    rig.configure();
    // Stops in the middle of a frame. If the restart kept these bits, the good stream would be
    // read as the rest of that frame and fail.
    rig.dr(cut(other, other.size() / 2));
    rig.configure();
    rig.dr(good);
    EXPECT_TRUE(rig.status_conf_done());
    EXPECT_EQ(rig.fpga().memory(), kData);

    // A good stream, then the configure instruction again with nothing after it: the device
    // starts over and stays unconfigured.
    rig.configure();
    rig.dr(good);
    rig.configure();
    // Checked before the status read, so it shows that the instruction itself resets the count.
    EXPECT_EQ(rig.fpga().received_bits(), 0u);
    EXPECT_FALSE(rig.status_conf_done());
    EXPECT_TRUE(rig.fpga().memory().empty());
}

// After the configure instruction the memory clears: a device configured in Run-Test/Idle
// mode needs its 8192 idle clocks, every device its clear time; bits shifted before are lost.
TEST(SramFpga, ConfigurationDataOnlyAfterTheClearTimeAndIdleClocks) {
    struct Case {
        const char* device;
        std::uint64_t idle, us;
        bool good;
    };
    // Each limit is tried at its value and just short of it. The row with 8192 clocks and 99 us
    // must fail, so idle clocks do not stand in for elapsed time here. LKD16 has no idle
    // requirement and passes with 0 clocks once 100 us have gone by.
    const Case cases[] = {
        {"VF2A20", 8192, 100, true}, {"VF2A20", 8000, 100, false}, {"VF2A20", 8192, 99, false},
        {"VF2A20", 0, 0, false},     {"LKD16", 0, 100, true},      {"LKD16", 0, 99, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.device << " " << c.idle << " " << c.us);
        Rig rig(false, true, c.device);
        // Done by hand instead of through configure(), which would wait exactly as long as the
        // config asks and hide the short cases.
        rig.ir(kConfigure);
        rig.chain().idle(c.idle);
        rig.clock().advance_ns(c.us * 1000);
        rig.dr(stream_of(kData, 0, 32));
        EXPECT_EQ(rig.status_conf_done(), c.good);
    }
    // Both come from the database unless a bench file says otherwise.
    EXPECT_EQ(Rig(false, true).fpga().config().clear_idle, 8192u);
    EXPECT_EQ(Rig(false, true, "LKD16").fpga().config().clear_idle, 0u);
    EXPECT_EQ(Rig(false, true, "VF5C40").fpga().config().clear_us, 200u);
    // With both limits at 0 the data may follow the instruction directly, with no wait at all.
    Rig quick(false, true, "VF2A20", {{"clear_us", 0}, {"clear_idle", 0}});
    quick.ir(kConfigure);
    quick.dr(stream_of(kData, 0, 32));
    EXPECT_TRUE(quick.status_conf_done());
}

// A device that needs the factory instruction takes no configuration data before it.
TEST(SramFpga, FactoryInstructionBeforeConfiguration) {
    for (const bool factory : {false, true}) {
        SCOPED_TRACE(factory);
        Rig rig(false, true, "VF2F16");
        ASSERT_TRUE(rig.fpga().config().needs_factory);
        EXPECT_EQ(rig.fpga().config().status_length, 16u);
        if (factory) {
            // Must come before configure(). Without it the same good stream is shifted in but
            // CONF_DONE stays low, which the check below expects through `factory`.
            rig.ir(0x281);
        }
        rig.configure();
        rig.dr(stream_of(kData, 0, 32));
        EXPECT_EQ(rig.status_conf_done(), factory);
    }
    EXPECT_FALSE(Rig(false, true).fpga().config().needs_factory);
}

TEST(SramFpga, ConstantsComeFromTheDatabaseUnlessOverridden) {
    Rig vf2(false, true);
    EXPECT_EQ(vf2.fpga().config().status_length, 10u);
    EXPECT_EQ(vf2.fpga().config().condone_index, 5u);
    EXPECT_EQ(vf2.fpga().config().startup_tck, 256u);
    // Index 20 is the last bit of a 21-bit register. status_conf_done() takes both values from the
    // config, so the scan grows with the override.
    Rig over(false, true, "VF2A20", {{"status_length", 21}, {"condone_index", 20}});
    EXPECT_EQ(over.fpga().config().status_length, 21u);
    over.configure();
    over.dr(stream_of(kData, 0, 32));
    EXPECT_TRUE(over.status_conf_done());

    // A bench file names the model and its parameters.
    const auto bench = sim::Bench::from_json(nlohmann::json::parse(
        R"({"cables": [{"chain": [{"device": "VF2A20", "model": "sram_fpga",
                                    "params": {"startup_tck": 7}}]}]})"));
    EXPECT_EQ(dynamic_cast<SramFpga&>(bench->cable(0).device(0)).config().startup_tck, 7u);

    // Each of these must be refused when the device is made, not later in use. Index 10 lies just
    // outside the default 10-bit status register, whose bits run from 0 to 9.
    for (const auto& bad : {nlohmann::json{{"condone_index", 10}}, nlohmann::json{{"bogus", 1}},
                            nlohmann::json{{"pugabon", true}, {"flash_width", 96}},
                            nlohmann::json{{"pugabon", true}, {"flash_words", 16}}}) {
        EXPECT_THROW(sim::make_device("sram_fpga", db("VF2A20"), bad), sim::BenchError)
            << bad.dump();
    }
}

// The configuration memory has one size, the database's unless the bench names another: a
// good stream of any other length is refused, over JTAG and passive serial alike.
TEST(SramFpga, StreamOfAnotherLengthIsRefused) {
    // One byte below and one above the 8192 that fit, then a far larger stream. All are correctly
    // framed, so the length alone must cause the refusal.
    for (const std::size_t bytes : {8191u, 8193u, 1u << 20}) {
        SCOPED_TRACE(bytes);
        Rig rig(false, true);
        EXPECT_EQ(rig.fpga().config().bitstream_bits, 65536u);
        rig.configure();
        rig.dr(stream_of(pattern(bytes, 2), 0, 32));
        EXPECT_FALSE(rig.status_conf_done());
        EXPECT_NE(rig.fpga().last_error().find("the device takes 65536"), std::string::npos)
            << rig.fpga().last_error();
        EXPECT_TRUE(rig.fpga().memory().empty());

        sim::BitVec ps = stream_of(pattern(bytes, 2), 0, 0);
        std::size_t used = 0;
        // The model is called directly here, on the device that has just refused the JTAG stream.
        // The code 2 is also what the download reports for a refused stream in the passive serial
        // cases.
        EXPECT_EQ(rig.fpga().passive_serial(ps, 0, used), 2u);
        EXPECT_FALSE(rig.fpga().conf_done());
    }
    // 800 bits are the 100 bytes sent below: the bench's size replaces the database's and is not
    // just an upper limit on it.
    Rig small(false, true, "VF2A20", {{"bitstream_bits", 800}});
    small.configure();
    small.dr(stream_of(pattern(100, 2), 0, 32));
    EXPECT_TRUE(small.status_conf_done());
}

struct StartupCase {
    bool configured;
    std::uint64_t idle;
    bool user_mode;
};

TEST(SramFpga, StartupNeedsConfDoneAndItsIdleClocks) {
    // The limit is 256 clocks: 255 are too few, more do no harm, and without CONF_DONE even the
    // full number changes nothing.
    const StartupCase cases[] = {
        {false, 256, false}, {true, 255, false}, {true, 256, true}, {true, 5000, true}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(::testing::Message() << tc.configured << " " << tc.idle);
        Rig rig(false, false);
        rig.configure();
        // The unconfigured device gets only the first 200 bits of a good stream, so it has started
        // receiving but has no complete frame.
        rig.dr(tc.configured ? stream_of(kData, 0, 32) : cut(stream_of(kData, 0, 0), 200));
        EXPECT_EQ(rig.status_conf_done(), tc.configured);
        // The status read above replaced the instruction, so start-up is loaded only now and its
        // idle clocks count from here.
        rig.ir(kStartup);
        rig.chain().idle(tc.idle);
        EXPECT_EQ(rig.fpga().user_mode(), tc.user_mode);
        EXPECT_EQ(rig.idcode(), kVf2Id);
        EXPECT_EQ(rig.fpga().conf_done(), tc.configured);
    }
}

TEST(SramFpga, OtherInstructionsAreRecordedWithTheirRegisters) {
    // LKD16 has a 256-bit IOCSR.
    Rig rig(false, true, "LKD16");
    ASSERT_EQ(rig.fpga().config().iocsr_bits, 256u);
    const auto iocsr = [] {
        BitVec v(256);
        for (std::size_t i = 0; i < 256; i += 3) {
            v.set(i, true);
        }
        return v;
    }();
    // Looks the opcode up in the device's own spec. The result is dereferenced unchecked, so the
    // index must be one the device has.
    const auto op = [&](unsigned index) { return *rig.fpga().spec().opcode(index); };
    rig.ir(op(39));
    rig.ir(op(22));
    // Idle clocks leave no event: in the expected list the 256-bit data entry follows instruction
    // 22 directly.
    rig.chain().idle(4096);
    rig.dr(iocsr);
    rig.ir(kIdcode);
    rig.dr(BitVec(32));
    rig.ir(0x2EE);
    rig.ir(op(40));
    // BYPASS: one stage that captures 0.
    BitVec two(2);
    two.fill(0, 2, true);
    // The first bit out is the captured 0 and the second is the first 1 sent, one clock late. The
    // last bit sent stays in the register.
    const BitVec back = rig.dr(two);
    EXPECT_FALSE(back.get(0));
    EXPECT_TRUE(back.get(1));
    rig.ir(0x1EE);
    rig.ir(op(38));

    EXPECT_EQ(rig.fpga().iocsr(), iocsr);
    EXPECT_EQ(rig.fpga().iocsr_writes(), 1u);
    using K = SramFpga::Event::Kind;
    // The events are turned into tuples so that one comparison covers kind, index, opcode, length
    // and order together.
    std::vector<std::tuple<K, int, std::uint32_t, std::uint64_t>> seen;
    for (const auto& e : rig.fpga().events()) {
        seen.emplace_back(e.kind, e.index, e.opcode, e.length);
    }
    // The model is alone in its chain, so the data lengths are exactly the scan sizes 256, 32 and
    // 2. Opcodes 0x2EE and 0x1EE match no index and are recorded with -1 instead of being dropped.
    const std::vector<std::tuple<K, int, std::uint32_t, std::uint64_t>> want = {
        {K::Instruction, 3, kIdcode, 0},  // reset instruction at power-up
        {K::Instruction, 39, op(39), 0}, {K::Instruction, 22, op(22), 0},
        {K::Data, 22, op(22), 256},      {K::Instruction, 3, kIdcode, 0},
        {K::Data, 3, kIdcode, 32},       {K::Instruction, -1, 0x2EE, 0},
        {K::Instruction, 40, op(40), 0}, {K::Data, 40, op(40), 2},
        {K::Instruction, -1, 0x1EE, 0},  {K::Instruction, 38, op(38), 0},
    };
    EXPECT_EQ(seen, want);
}

// Through the JTAG server ----------------------------------------------------------------

std::shared_ptr<sim::Bench> three_device_bench() {
    // Every call builds the same layout with the model at position 1. The saved-state test depends
    // on this, since it loads one bench's state into another.
    auto b = std::make_shared<sim::Bench>();
    sim::Cable& c = b->add_cable(sim::CableConfig{});
    c.add_device("VF5C40");
    c.add_device("VF2A20", "sram_fpga");
    c.add_device("VF5C40");
    return b;
}

class SramFpgaServer : public tamsel::testing::BenchTest {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override { return three_device_bench(); }
    SramFpga& fpga() { return dynamic_cast<SramFpga&>(cable().device(1)); }

    // Puts the bytes together lowest first and masks off bits beyond the request. A shift of 1u by
    // 32 is undefined, so a 32-bit read returns before the mask is built. The result holds at most
    // 32 bits.
    std::uint32_t read(ZEP_OPEN* h, unsigned bits) {
        std::uint8_t buf[8] = {};
        EXPECT_EQ(zep_access_dr(h, bits, 0, 0, 0, nullptr, 0, bits, buf), ZEP_OK);
        std::uint32_t v = 0;
        for (unsigned i = 0; i < 4; ++i) {
            v |= static_cast<std::uint32_t>(buf[i]) << (8 * i);
        }
        return bits >= 32 ? v : v & ((1u << bits) - 1);
    }
};

TEST_F(SramFpgaServer, ConfiguresInPiecesStartsAndKeepsItsState) {
    ZEP_OPEN* h = open_locked(1);
    ASSERT_NE(h, nullptr);
    const auto data = pattern(8192, 3);
    const auto s = bytes_of(stream_of(data, 0, 32));
    const unsigned n = static_cast<unsigned>(s.size() * 8);
    ASSERT_EQ(zep_access_ir(h, kConfigure), ZEP_OK);
    // There is no separate wait for the clear time, so this idle run on the bench has to cover
    // that as well.
    ASSERT_EQ(zep_run_test_idle(h, 8192), ZEP_OK);
    // Pieces of 992 bits, as on a cable that limits one shift.
    for (unsigned off = 0; off < n; off += 992) {
        const unsigned len = std::min(992u, n - off);
        // The flags join the pieces into a single DR scan. The first test wins when off is 0,
        // which is right because the stream is much longer than one piece. As 992 is a multiple of
        // 8, off / 8 is always a whole byte.
        const unsigned flags = off == 0         ? ZEP_DR_FIRST
                               : off + len == n ? ZEP_DR_LAST
                                                : ZEP_DR_MIDDLE;
        ASSERT_EQ(zep_access_dr(h, len, flags, 0, len, s.data() + off / 8, 0, 0, nullptr), ZEP_OK)
            << zep_get_error_info();
    }
    ASSERT_EQ(zep_access_ir(h, kStatus), ZEP_OK);
    // Bit 5 of the 10-bit status register is CONF_DONE on this device, as condone_index says.
    EXPECT_EQ((read(h, 10) >> 5) & 1, 1u);
    ASSERT_EQ(zep_access_ir(h, kStartup), ZEP_OK);
    ASSERT_EQ(zep_run_test_idle(h, 256), ZEP_OK);
    EXPECT_TRUE(fpga().user_mode());
    ASSERT_EQ(zep_access_ir(h, kIdcode), ZEP_OK);
    EXPECT_EQ(read(h, 32), kVf2Id);
    close(h);
    EXPECT_EQ(fpga().memory(), data);

    // Saved and loaded into a fresh bench.
    auto other = three_device_bench();
    other->load_state(bench().save_state());
    auto& again = dynamic_cast<SramFpga&>(other->cable(0).device(1));
    EXPECT_EQ(again.memory(), data);
    EXPECT_TRUE(again.conf_done());
    EXPECT_TRUE(again.user_mode());

    // A text that is not hex, a number where a flag belongs, and a state with keys left out. Each
    // must throw, and the check after the loop shows that a failed load leaves the earlier memory
    // as it was.
    for (const auto& bad :
         {nlohmann::json{{"conf_done", true}, {"user_mode", false}, {"memory", "zz"}},
          nlohmann::json{{"conf_done", 1}, {"user_mode", false}, {"memory", ""}},
          nlohmann::json{{"memory", "00"}}}) {
        EXPECT_THROW(again.load_state(bad), sim::BenchError) << bad.dump();
    }
    EXPECT_EQ(again.memory(), data);
}

// Passive serial -------------------------------------------------------------------------

struct PsCase {
    const char* name;
    // With -1 no fault is set, and both devices are expected to configure.
    int device = -1;  // position the fault goes to
    const char* fault = "";
    nlohmann::json arg{};
    unsigned code = 0;
    // Bits the server reports: 0 none, 1 the first device's stream, 2 everything; plus extra.
    int sent_streams = 2;
    // Added to the total picked by sent_streams. A rejection at bit 100 of the second stream gives
    // the whole first stream plus 100.
    std::size_t extra = 0;
    bool first_done = true, second_done = true;
};

// A failure in the first device leaves the second unconfigured too, while a failure in the second
// leaves the first one running. The reported count depends on the kind of fault: corrupt data in
// the first device ends it after that stream, but CONF_DONE stuck low there still reports
// everything sent.
const PsCase kPsCases[] = {
    {.name = "good"},
    {.name = "refuse_at_reset",
     .device = 0,
     .fault = "ps_refuse_at_reset",
     .arg = true,
     .code = 1,
     .sent_streams = 0,
     .first_done = false,
     .second_done = false},
    {.name = "reject_at_bit_of_second",
     .device = 1,
     .fault = "ps_reject_at_bit",
     .arg = 100,
     .code = 2,
     .sent_streams = 1,
     .extra = 100,
     .second_done = false},
    {.name = "conf_done_low_first",
     .device = 0,
     .fault = "conf_done_stuck_low",
     .arg = true,
     .code = 2,
     .first_done = false,
     .second_done = false},
    {.name = "corrupt_first",
     .device = 0,
     .fault = "corrupt",
     .arg = 64 + 5,
     .code = 2,
     .sent_streams = 1,
     .first_done = false,
     .second_done = false},
    {.name = "corrupt_second",
     .device = 1,
     .fault = "corrupt",
     .arg = true,
     .code = 2,
     .second_done = false},
};

void PrintTo(const PsCase& c, std::ostream* os) {
    *os << c.name;
}

class PassiveSerial : public tamsel::testing::BenchTest,
                      public ::testing::WithParamInterface<PsCase> {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override {
        auto b = std::make_shared<sim::Bench>();
        sim::Cable& c = b->add_cable(sim::CableConfig{});
        c.add_device("VF2A20", "sram_fpga");
        c.add_device("VF5C40", "sram_fpga");
        return b;
    }
    SramFpga& fpga(std::size_t p) { return dynamic_cast<SramFpga&>(cable().device(p)); }
};

TEST_P(PassiveSerial, ConsumesItsOwnStreamAndReportsRefusals) {
    const PsCase& tc = GetParam();
    if (tc.device >= 0) {
        ASSERT_TRUE(fpga(tc.device).set_fault(tc.fault, tc.arg));
    }
    // VF5C40 takes twice the data of VF2A20. Distinct sizes and seeds would expose a device that
    // took its neighbour's stream.
    const auto d0 = pattern(8192, 4), d1 = pattern(16384, 5);  // their own sizes
    // The first stream ends in ones, the second starts right after them with its sync word.
    const BitVec s0 = stream_of(d0, 5, 8), s1 = stream_of(d1, 0, 16);
    BitVec all(s0.size() + s1.size());
    BitVec::copy(all, 0, s0, 0, s0.size());
    BitVec::copy(all, s0.size(), s1, 0, s1.size());
    const auto bytes = bytes_of(all);

    ZEP_OPEN* h = nullptr;
    ASSERT_EQ(
        zep_open_entire_device_chain(chain(), &h, ZEP_CHAIN_PASSIVE_SERIAL, "Velmora Programmer"),
        ZEP_OK);
    ASSERT_EQ(zep_lock(h, 10000, 1), ZEP_OK);
    // Starts at an arbitrary nonzero value, so a download that never writes the count cannot pass
    // the case that expects 0.
    unsigned sent = 12345;
    // The length is in bits and leaves out the padding of the last byte: 5 + 8 + 16 extra bits
    // around whole bytes do not end on a byte boundary.
    EXPECT_EQ(
        zep_passive_serial_download(h, bytes.data(), static_cast<unsigned>(all.size()), &sent),
        tc.code);
    close(h);

    const std::size_t streams[] = {0, s0.size(), all.size()};
    EXPECT_EQ(sent, streams[tc.sent_streams] + tc.extra);
    EXPECT_EQ(fpga(0).conf_done(), tc.first_done);
    EXPECT_EQ(fpga(1).conf_done(), tc.second_done);
    // No start-up instruction is sent here: in passive serial a device with CONF_DONE high must
    // reach user mode by itself.
    EXPECT_EQ(fpga(0).user_mode(), tc.first_done);
    if (tc.first_done) {
        EXPECT_EQ(fpga(0).memory(), d0);
    }
    if (tc.second_done) {
        EXPECT_EQ(fpga(1).memory(), d1);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PassiveSerial, ::testing::ValuesIn(kPsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// PUGABON internal flash ------------------------------------------------------------------

struct FlashCase {
    unsigned width;
    std::uint32_t v;
    std::uint32_t feature_address;
    // The order matches the `words` array in the test, so entry i is the address that receives
    // words[i].
    std::vector<std::uint32_t> addresses;  // of the four words, in programming order
};

void PrintTo(const FlashCase& c, std::ostream* os) {
    *os << "W" << c.width;
}

class PugabonFlash : public tamsel::testing::BenchTest,
                     public ::testing::WithParamInterface<FlashCase> {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override {
        auto b = std::make_shared<sim::Bench>();
        sim::Cable& c = b->add_cable(sim::CableConfig{});
        c.add_device("LKD16", "sram_fpga",
                     {{"pugabon", true},
                      {"flash_width", GetParam().width},
                      {"flash_v", GetParam().v},
                      {"feature_word", 0x13572468}});
        return b;
    }
    SramFpga& fpga() { return dynamic_cast<SramFpga&>(cable().device(0)); }
    std::uint32_t op(unsigned index) { return *fpga().spec().opcode(index); }

    // Returns the IR captured during the load, of which the test uses bit 2 to see whether the
    // flash holds a good image.
    unsigned ir(ZEP_OPEN* h, unsigned index) {
        unsigned cap = 0;
        EXPECT_EQ(zep_access_ir(h, op(index), &cap), ZEP_OK);
        return cap;
    }
    void write(ZEP_OPEN* h, unsigned bits, std::uint32_t v) {
        std::uint8_t buf[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 24)};
        EXPECT_EQ(zep_access_dr(h, bits, 0, 0, bits, buf, 0, 0, nullptr), ZEP_OK);
    }
    std::uint32_t read(ZEP_OPEN* h, unsigned bits) {
        std::uint8_t buf[4] = {};
        EXPECT_EQ(zep_access_dr(h, bits, 0, 0, 0, nullptr, 0, bits, buf), ZEP_OK);
        // The top byte is widened first, because shifting it as a plain int by 24 could run into
        // the sign bit.
        const std::uint32_t v = buf[0] | buf[1] << 8 | buf[2] << 16 | std::uint32_t{buf[3]} << 24;
        return bits >= 32 ? v : v & ((1u << bits) - 1);
    }
    // Most significant bit first.
    void address(ZEP_OPEN* h, std::uint32_t a) {
        std::uint32_t r = 0;
        for (unsigned i = 0; i < 23; ++i) {
            // Bit i moves to 22 - i, so address 1 is sent as 0x400000 and address 28 as 0x1C0000.
            // write() sends the lowest bit first, so this puts the highest address bit on the wire
            // first.
            r |= ((a >> i) & 1u) << (22 - i);
        }
        ir(h, SramFpga::kFlashAddress);
        write(h, 23, r);
    }
    // Follows the order the model needs: address, program instruction, data, wait, status. Returns
    // the status bit, which is 1 when the word was programmed and 0 when it was not. Too short a
    // wait leaves the word still in progress.
    std::uint32_t program(ZEP_OPEN* h, std::uint32_t a, std::uint32_t word, unsigned wait_us) {
        address(h, a);
        ir(h, SramFpga::kFlashProgram);
        write(h, 32, word);
        EXPECT_EQ(zep_delay(h, wait_us), ZEP_OK);
        ir(h, SramFpga::kFlashStatus);
        return read(h, 1);
    }
};

TEST_P(PugabonFlash, FeatureWordEraseAndTheFourWords) {
    const FlashCase& tc = GetParam();
    ZEP_OPEN* h = open_locked(0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ir(h, SramFpga::kEnableIsp) & 4u, 0u);  // erased flash: not good
    ASSERT_EQ(zep_delay(h, 10000), ZEP_OK);
    EXPECT_EQ(fpga().feature_address(), tc.feature_address);
    address(h, tc.feature_address);
    ir(h, SramFpga::kFlashRead);
    EXPECT_EQ(read(h, 32), 0x13572468u);

    // Erase: busy on the virtual clock for 350 ms.
    fpga().flash()[7] = 0x12345678;
    // The erase is started at address 0 but must also clear the word planted at address 7, so it
    // covers more than the addressed word.
    address(h, 0);
    ir(h, SramFpga::kFlashErase);
    ir(h, SramFpga::kFlashStatus);
    EXPECT_EQ(read(h, 1), 0u);
    ASSERT_EQ(zep_delay(h, 350000), ZEP_OK);
    // The status instruction is still loaded, so a second scan is enough: each scan captures the
    // current state anew.
    EXPECT_EQ(read(h, 1), 1u);
    EXPECT_EQ(fpga().flash()[7], 0xFFFFFFFFu);

    const std::uint32_t words[] = {0x6C48A50F, 0xFFF7E7FF, 0x6C48A50F, 0x6C48A50F};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(program(h, tc.addresses[i], words[i], 320), 1u) << i;
        EXPECT_EQ(fpga().flash()[tc.addresses[i]], words[i]);
    }
    // A word sent while the last one is still being programmed is ignored and flagged.
    address(h, 1);
    ir(h, SramFpga::kFlashProgram);
    // No delay follows, so the next program() call meets a flash that is still busy. Its word for
    // address 2 must be lost and its status 0, while this word for address 1 still completes.
    write(h, 32, 0);
    EXPECT_EQ(program(h, 2, 0x0, 320), 0u);
    EXPECT_EQ(fpga().flash()[1], 0u);
    EXPECT_EQ(fpga().flash()[2], 0xFFFFFFFFu);

    ir(h, SramFpga::kExitIsp);
    ASSERT_EQ(zep_delay(h, 350000), ZEP_OK);
    // Outside ISP a program word does nothing.
    program(h, 3, 0x0, 320);
    EXPECT_EQ(fpga().flash()[3], 0xFFFFFFFFu);
    // The same captured bit was 0 at the start of the test; after the four words it must be 1. The
    // extra word at address 1 does not spoil that.
    EXPECT_NE(ir(h, SramFpga::kIdcode) & 4u, 0u);
    EXPECT_TRUE(fpga().flash_good());
    close(h);

    // The flash survives a saved and loaded bench.
    auto copy = make_bench();
    // The copy comes from make_bench() as well, so it has the same width and parameters as the
    // bench whose state it takes.
    copy->load_state(bench().save_state());
    auto& again = dynamic_cast<SramFpga&>(copy->cable(0).device(0));
    EXPECT_EQ(again.flash(), fpga().flash());
    EXPECT_TRUE(again.flash_good());
}

// Most addresses at width 128 are twice those at width 64: 28 against 14, 0x200 against 0x100. The
// first is not, as 0xFD doubled is 0x1FA and the expected address is 0x1FB, so the lists cannot
// simply be scaled.
INSTANTIATE_TEST_SUITE_P(
    Widths, PugabonFlash,
    ::testing::Values(FlashCase{128, 0x800, 0x80009, {0x1FB, 28, 0x200, 0x204}},
                      FlashCase{64, 0x400, 0x80005, {0xFD, 14, 0x100, 0x102}}),
    [](const auto& info) { return "W" + std::to_string(info.param.width); });

}  // namespace
