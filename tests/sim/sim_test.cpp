// The bench itself: fast shifts against the bit path, bench files, device memories saved and
// loaded, the virtual clock.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <unistd.h>

#include <gtest/gtest.h>

#include "modeno/gen_clock.h"
#include "sim/bench.h"

namespace {

sim::DeviceSpec spec(const std::string& name, unsigned irl, std::optional<std::uint32_t> id) {
    sim::DeviceSpec s;
    s.name = name;
    s.ir_length = irl;
    s.idcode = id;
    if (id) {
        s.instructions[3] = 0x006;
    }
    return s;
}

// A model with memory: instruction 0x2 selects a 64-bit register that Update-DR stores in
// its memory (only when the scan wrote data); instruction 0x3 a 1000-bit scratch register.
class ScratchDevice : public sim::Device {
  public:
    explicit ScratchDevice(sim::DeviceSpec s)
        : Device(std::move(s)),
          mem_(
              64, [this](sim::BitVec& st) { st.set_u64(0, memory, 64); },
              [this](const sim::BitVec& st, bool written) {
                  if (written) {
                      memory = st.get_u64(0, 64);
                  }
              }),
          long_(1000) {}
    std::string model() const override { return "scratch"; }
    nlohmann::json save_state() const override { return {{"memory", memory}}; }
    void load_state(const nlohmann::json& j) override {
        memory = j.at("memory").get<std::uint64_t>();
    }
    std::uint64_t memory = 0;

  protected:
    sim::DataRegister& select_dr(std::uint32_t ir) override {
        return ir == 0x2   ? static_cast<sim::DataRegister&>(mem_)
               : ir == 0x3 ? static_cast<sim::DataRegister&>(long_)
                           : bypass_;
    }

  private:
    sim::ShiftRegisterDR mem_, long_;
};

const bool registered = [] {
    sim::register_model("scratch", [](const sim::DeviceSpec& s, const nlohmann::json&) {
        return std::make_unique<ScratchDevice>(s);
    });
    return true;
}();

std::unique_ptr<sim::Device> make(const sim::DeviceSpec& s) {
    return sim::make_device(s.name == "S" ? "scratch" : "generic", s);
}

struct FastCase {
    std::vector<sim::DeviceSpec> devs;
    std::vector<std::uint32_t> ir;    // per position
    std::vector<std::size_t> shifts;  // successive DR shifts
};

class FastPath : public ::testing::TestWithParam<FastCase> {};

TEST_P(FastPath, EqualsBitPath) {
    const FastCase& tc = GetParam();
    sim::Chain fast, slow;
    for (const auto& d : tc.devs) {
        fast.add(make(d));
        slow.add(make(d));
    }
    std::size_t ir_bits = 0;
    sim::BitVec ir(64);
    for (std::size_t p = tc.devs.size(); p-- > 0;) {
        ir.set_u64(ir_bits, tc.ir[p], tc.devs[p].ir_length);
        ir_bits += tc.devs[p].ir_length;
    }
    std::mt19937_64 rng(ir_bits);
    for (sim::Chain* c : {&fast, &slow}) {
        c->go_to(sim::Tap::ShiftIR);
    }
    sim::BitVec out_fast(ir_bits), out_slow(ir_bits);
    fast.shift(ir, 0, ir_bits, &out_fast, 0, true);
    for (std::size_t i = 0; i < ir_bits; ++i) {
        out_slow.set(i, slow.clock(i + 1 == ir_bits, ir.get(i)));
    }
    EXPECT_EQ(out_fast, out_slow);
    for (sim::Chain* c : {&fast, &slow}) {
        c->go_to(sim::Tap::ShiftDR);
    }
    for (std::size_t n : tc.shifts) {
        sim::BitVec in(n), a(n), b(n);
        for (std::size_t i = 0; i < n; ++i) {
            in.set(i, rng() & 1);
        }
        // Off by a few bits in the buffers, as the server's pieces are.
        sim::BitVec in_off(n + 5), a_off(n + 3);
        sim::BitVec::copy(in_off, 5, in, 0, n);
        fast.shift(in_off, 5, n, &a_off, 3, false);
        sim::BitVec::copy(a, 0, a_off, 3, n);
        for (std::size_t i = 0; i < n; ++i) {
            b.set(i, slow.clock(false, in.get(i)));
        }
        ASSERT_EQ(a, b) << "shift of " << n;
    }
    EXPECT_EQ(fast.cycles(), slow.cycles());
}

const sim::DeviceSpec kA = spec("A", 10, 0x02A110DD);
const sim::DeviceSpec kN = spec("N", 8, std::nullopt);
const sim::DeviceSpec kS = spec("S", 4, 0x0000ABCD | 1);

INSTANTIATE_TEST_SUITE_P(
    Chains, FastPath,
    ::testing::Values(FastCase{{kA}, {0x006}, {1, 31, 32, 33, 200}},
                      FastCase{{kA, kN}, {0x3FF, 0xFF}, {1, 2, 64, 65}},
                      FastCase{{kA, kS, kN}, {0x006, 0x3, 0xFF}, {999, 1000, 1, 1001, 5000, 7}},
                      FastCase{{kS, kA}, {0x2, 0x006}, {64, 130, 3}}, FastCase{{}, {}, {10, 100}}));

TEST(BenchFile, BuildsCablesAndChains) {
    auto b = sim::Bench::from_json(nlohmann::json::parse(R"({
        "format": 1,
        "cables": [ { "persistent_id": 7, "name": "Lab", "tck_hz": 1000000, "latency_us": 50,
                      "features": 4, "parameters": { "MaxShiftLen": 1024, "g": [1, 2, 3] },
                      "refuse": [ "Set_TCK_Frequency_Control" ],
                      "chain": [ { "device": "X4", "ir_length": 4, "idcode": "0x00001235",
                                   "instructions": { "3": "0x2" } },
                                 { "device": "NOID8" } ] } ] })"));
    ASSERT_EQ(b->cable_count(), 1u);
    sim::Cable* c = b->find_cable(7);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->config().features, 4u);
    EXPECT_EQ(c->config().latency_ns, 50000u);
    EXPECT_TRUE(c->refused("Set_TCK_Frequency_Control"));
    EXPECT_EQ(c->parameter("g"), (std::vector<std::uint8_t>{1, 2, 3}));
    ASSERT_EQ(c->chain().size(), 2u);
    EXPECT_EQ(c->device(0).ir_length(), 4u);
    EXPECT_EQ(c->device(0).instruction(), 0x2u);   // IDCODE after reset
    EXPECT_EQ(c->device(1).instruction(), 0xFFu);  // no IDCODE: BYPASS
}

TEST(BenchFile, RejectsMalformedInputWithClearMessages) {
    const struct {
        const char* json;
        const char* message;
    } cases[] = {
        {R"([])", "not a JSON object"},
        {R"({"format": 2, "cables": []})", "unsupported format"},
        {R"({"cables": {}})", "no \"cables\" array"},
        {R"({"cables": [ {"persistent_id": -1} ]})", "persistent_id"},
        {R"({"cables": [ {"tck_hz": 0} ]})", "tck_hz"},
        {R"({"cables": [ {"chain": [ {"device": "Nope"} ]} ]})", "no ir_length"},
        {R"({"cables": [ {"chain": [ {"device": "X", "ir_length": 1} ]} ]})", "IR length"},
        {R"({"cables": [ {"chain": [ {"device": "NOID8", "model": "flux"} ]} ]})",
         "unknown device model"},
        {R"({"cables": [ {"parameters": {"g": [300]}} ]})", "bytes 0..255"},
        {R"({"cables": [ {"persistent_id": 1}, {"persistent_id": 1} ]})", "two cables"},
        {R"({"cables": [ {"chain": [ {"device": "X", "ir_length": 4, "instructions":
             {"99": "0x1"}} ]} ]})",
         "instruction index"},
    };
    for (const auto& c : cases) {
        try {
            sim::Bench::from_json(nlohmann::json::parse(c.json));
            ADD_FAILURE() << "accepted: " << c.json;
        } catch (const sim::BenchError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << e.what() << " for " << c.json;
        }
    }
}

TEST(BenchState, MemoriesSurviveSaveAndLoadAcrossBenches) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("tamsel-sim-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "bench.json";
    std::ofstream(file) << R"({"state_file": "state.json", "cables": [ { "chain": [
        {"device": "S", "model": "scratch", "ir_length": 4},
        {"device": "NOID8"} ] } ]})";
    {
        auto b = sim::Bench::from_file(file.string());
        auto& d = dynamic_cast<ScratchDevice&>(b->cable(0).device(0));
        // Write 0x1122334455667788 through the TAP: IR 0x2 then a 64-bit DR.
        sim::Chain& c = b->cable(0).chain();
        c.go_to(sim::Tap::ShiftIR);
        sim::BitVec ir = sim::BitVec::from_u64(0xFFu | (0x2u << 8), 12);
        c.shift(ir, 0, 12, nullptr, 0, true);
        c.go_to(sim::Tap::ShiftDR);
        sim::BitVec dr(65);
        dr.set_u64(1, 0x1122334455667788ull, 64);  // NOID8's BYPASS bit leads
        c.shift(dr, 0, 65, nullptr, 0, true);
        c.go_to(sim::Tap::RunTestIdle);
        EXPECT_EQ(d.memory, 0x1122334455667788ull);
    }  // saved here
    auto b2 = sim::Bench::from_file(file.string());
    EXPECT_EQ(dynamic_cast<ScratchDevice&>(b2->cable(0).device(0)).memory, 0x1122334455667788ull);
    // Explicit save/load and a state whose device has gone.
    dynamic_cast<ScratchDevice&>(b2->cable(0).device(0)).memory = 5;
    const nlohmann::json st = b2->save_state();
    dynamic_cast<ScratchDevice&>(b2->cable(0).device(0)).memory = 0;
    b2->load_state(st);
    EXPECT_EQ(dynamic_cast<ScratchDevice&>(b2->cable(0).device(0)).memory, 5u);
    EXPECT_THROW(b2->load_state(nlohmann::json::parse(R"({"devices": [ {"cable": 1} ]})")),
                 sim::BenchError);
    b2->state_file.clear();
    b2.reset();
    std::filesystem::remove_all(dir);
}

TEST(BenchClock, CurrentBenchDrivesTheProcessClock) {
    auto b = std::make_shared<sim::Bench>();
    sim::set_current_bench(b);
    const auto t0 = gen_now_us();
    gen_sleep_us(5000000);  // five seconds, no wall time
    EXPECT_EQ(gen_now_us() - t0, 5000000u);
    EXPECT_EQ(b->clock().now_us(), t0 + 5000000u);
    sim::Cable& c = b->add_cable({.persistent_id = 1, .tck_hz = 3000000});
    c.chain().add_cycles(3);
    c.account_cycles();
    EXPECT_EQ(b->now_ns() - (t0 + 5000000u) * 1000, 1000u);  // 3 cycles at 3 MHz
    sim::set_current_bench(nullptr);
    EXPECT_NE(&gen_clock(), static_cast<GEN_CLOCK*>(&b->clock()));
}

TEST(BenchClock, EnvironmentNamesTheBenchFile) {
    const auto file = std::filesystem::temp_directory_path() /
                      ("tamsel-env-" + std::to_string(::getpid()) + ".json");
    std::ofstream(file) << R"({"cables": [ {"persistent_id": 42, "chain": []} ]})";
    sim::set_current_bench(nullptr);
    ::setenv("TAMSEL_BENCH", file.c_str(), 1);
    auto b = sim::current_bench();
    ::unsetenv("TAMSEL_BENCH");
    EXPECT_NE(b->find_cable(42), nullptr);
    sim::set_current_bench(nullptr);
    std::filesystem::remove(file);
    EXPECT_NE(sim::current_bench()->find_cable(1), nullptr);  // the default bench again
    sim::set_current_bench(nullptr);
}

}  // namespace
