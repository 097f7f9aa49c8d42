// The bench itself: fast shifts against the bit path, bench files, device memories saved and
// loaded, faults from bench files, database entries, the virtual clock.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <unistd.h>

#include <gtest/gtest.h>

#include "modeno/gen_clock.h"
#include "sim/bench.h"
#include "sim/flash/spi_nor.h"
#include "sim/models/sram_fpga.h"
#include "support/param_names.h"

namespace {

// Instruction index 3 is the IDCODE instruction, set only when there is an idcode. A device
// without it comes out of reset in BYPASS, which the FastPath chains need for N.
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
    // The first callback fills the register from memory on capture, the second writes it back on
    // update. Both hold this, so they are bound to this one object and a copied or moved device
    // would still refer to the old one.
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
    // at() throws when "memory" is missing, so a damaged state does not quietly load as zero.
    void load_state(const nlohmann::json& j) override {
        memory = j.at("memory").get<std::uint64_t>();
    }
    // Public so that the tests can compare it with what was shifted in and change it behind the
    // TAP's back.
    std::uint64_t memory = 0;

  protected:
    // Codes other than 0x2 and 0x3 that get here fall back to the inherited bypass_. The casts
    // give both registers the base type, so that the branches of the conditional agree.
    sim::DataRegister& select_dr(std::uint32_t ir) override {
        return ir == 0x2   ? static_cast<sim::DataRegister&>(mem_)
               : ir == 0x3 ? static_cast<sim::DataRegister&>(long_)
                           : bypass_;
    }

  private:
    sim::ShiftRegisterDR mem_, long_;
};

// Initialising this constant registers the model before any test of this file runs, so bench files
// can name "scratch". The returned true only gives the initialiser a value. The model's JSON
// parameters are ignored.
const bool registered = [] {
    sim::register_model("scratch", [](const sim::DeviceSpec& s, const nlohmann::json&) {
        return std::make_unique<ScratchDevice>(s);
    });
    return true;
}();

// Each call builds a new device, so two chains made from the same specs share no state. Only the
// name "S" picks the scratch model.
std::unique_ptr<sim::Device> make(const sim::DeviceSpec& s) {
    return sim::make_device(s.name == "S" ? "scratch" : "generic", s);
}

// ir needs one entry for each device, as the test indexes both lists with the same position. The
// shifts run one after another without leaving Shift-DR, so each starts from the bits the one
// before left in the registers.
struct FastCase {
    std::vector<sim::DeviceSpec> devs;
    std::vector<std::uint32_t> ir;    // per position
    std::vector<std::size_t> shifts;  // successive DR shifts
};

// The chain's device names, "empty" for none.
std::string chain_name(const FastCase& c) {
    std::string out;
    for (const auto& d : c.devs) {
        out += (out.empty() ? "" : " ") + d.name;
    }
    return out.empty() ? "empty" : out;
}

// GoogleTest finds this by argument-dependent lookup and uses it to show a failing case. The first
// case prints as "chain A, IR 6h, DR shifts 1 31 32 33 200"; the stream goes back to decimal after
// each code, or the shift lengths would come out in hex.
void PrintTo(const FastCase& c, std::ostream* os) {
    *os << "chain " << chain_name(c) << ", IR" << (c.ir.empty() ? " none" : "");
    for (const std::uint32_t ir : c.ir) {
        *os << ' ' << std::hex << std::uppercase << ir << std::dec << std::nouppercase << 'h';
    }
    *os << ", DR shifts";
    for (const std::size_t n : c.shifts) {
        *os << ' ' << n;
    }
}

class FastPath : public ::testing::TestWithParam<FastCase> {};

// Two chains of equal devices get the same bits, one through whole shift() calls and the other
// clock by clock. The bit path is the reference: output bits and cycle counts must agree.
TEST_P(FastPath, EqualsBitPath) {
    const FastCase& tc = GetParam();
    sim::Chain fast, slow;
    for (const auto& d : tc.devs) {
        fast.add(make(d));
        slow.add(make(d));
    }
    std::size_t ir_bits = 0;
    sim::BitVec ir(64);
    // The last device's code goes into the lowest bits, because bit 0 is shifted first and travels
    // furthest. For A, S, N that puts 0xFF in bits 0 to 7, 0x3 in bits 8 to 11 and 0x006 in bits
    // 12 to 21, 22 bits in all. The 64-bit buffer limits the sum of the IR lengths in a case.
    for (std::size_t p = tc.devs.size(); p-- > 0;) {
        ir.set_u64(ir_bits, tc.ir[p], tc.devs[p].ir_length);
        ir_bits += tc.devs[p].ir_length;
    }
    // The seed depends only on the case, so a failure comes back with the same data on every run.
    std::mt19937_64 rng(ir_bits);
    for (sim::Chain* c : {&fast, &slow}) {
        c->go_to(sim::Tap::ShiftIR);
    }
    sim::BitVec out_fast(ir_bits), out_slow(ir_bits);
    // The final true leaves Shift-IR with the last bit, as the slow chain does by raising its
    // first argument when i + 1 equals ir_bits. With no devices ir_bits is 0 and neither chain is
    // clocked here.
    fast.shift(ir, 0, ir_bits, &out_fast, 0, true);
    for (std::size_t i = 0; i < ir_bits; ++i) {
        out_slow.set(i, slow.clock(i + 1 == ir_bits, ir.get(i)));
    }
    EXPECT_EQ(out_fast, out_slow);
    for (sim::Chain* c : {&fast, &slow}) {
        // The way from the IR side to Shift-DR leads through Update-IR, where the new codes take
        // effect, and then through Capture-DR.
        c->go_to(sim::Tap::ShiftDR);
    }
    // The lengths lie around the limits where a fast path can go wrong: 31, 32 and 33, then 64 and
    // 65, then 999, 1000 and 1001 around the scratch register. In the chain S, A the path is 64 +
    // 32 = 96 bits, so 64 is shorter than it and 130 longer.
    for (std::size_t n : tc.shifts) {
        sim::BitVec in(n), a(n), b(n);
        for (std::size_t i = 0; i < n; ++i) {
            in.set(i, rng() & 1);
        }
        // Off by a few bits in the buffers, as the server's pieces are.
        sim::BitVec in_off(n + 5), a_off(n + 3);
        // The input starts at bit 5 and the output at bit 3. The offsets differ, so using one in
        // place of the other would show in the comparison.
        sim::BitVec::copy(in_off, 5, in, 0, n);
        // The final false stays in Shift-DR. Leaving it would capture the registers again, and the
        // next shift would no longer continue from this one.
        fast.shift(in_off, 5, n, &a_off, 3, false);
        sim::BitVec::copy(a, 0, a_off, 3, n);
        for (std::size_t i = 0; i < n; ++i) {
            b.set(i, slow.clock(false, in.get(i)));
        }
        // Stops at the first difference, since later shifts start from register contents that
        // already disagree.
        ASSERT_EQ(a, b) << "shift of " << n;
    }
    // Equal data is not enough: cycles are turned into bench time, so the fast path has to count
    // every clock it skips over.
    EXPECT_EQ(fast.cycles(), slow.cycles());
}

const sim::DeviceSpec kA = spec("A", 10, 0x02A110DD);
const sim::DeviceSpec kN = spec("N", 8, std::nullopt);
// IEEE 1149.1 fixes bit 0 of an IDCODE at 1, which tells it from the 0 that a BYPASS register
// captures.
const sim::DeviceSpec kS = spec("S", 4, 0x0000ABCD | 1);

INSTANTIATE_TEST_SUITE_P(
    Chains, FastPath,
    ::testing::Values(FastCase{{kA}, {0x006}, {1, 31, 32, 33, 200}},
                      FastCase{{kA, kN}, {0x3FF, 0xFF}, {1, 2, 64, 65}},
                      FastCase{{kA, kS, kN}, {0x006, 0x3, 0xFF}, {999, 1000, 1, 1001, 5000, 7}},
                      FastCase{{kS, kA}, {0x2, 0x006}, {64, 130, 3}}, FastCase{{}, {}, {10, 100}}),
    [](const ::testing::TestParamInfo<FastCase>& info) {
        // The test name comes from the chain alone. GoogleTest wants unique names, so a second
        // case with the same devices in the same order would clash with the first.
        return tamsel::testing::test_name(chain_name(info.param));
    });

// X4 is described wholly in the bench file, while NOID8 gives only its name and takes the rest
// from the device database.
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
    // The file gives microseconds and the config holds nanoseconds: 50 becomes 50000.
    EXPECT_EQ(c->config().latency_ns, 50000u);
    EXPECT_TRUE(c->refused("Set_TCK_Frequency_Control"));
    EXPECT_EQ(c->parameter("g"), (std::vector<std::uint8_t>{1, 2, 3}));
    ASSERT_EQ(c->chain().size(), 2u);
    EXPECT_EQ(c->device(0).ir_length(), 4u);
    EXPECT_EQ(c->device(0).instruction(), 0x2u);   // IDCODE after reset
    EXPECT_EQ(c->device(1).instruction(), 0xFFu);  // no IDCODE: BYPASS
}

// The expected texts are fragments, so the wording around them may change. Where a chain has
// several devices, the fragment includes the position, which must point at the device with the bad
// fault and not at the first one.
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
        {R"({"cables": [ {"chain": [ {"device": "NOID8", "faults": []} ]} ]})",
         "\"faults\" must be an object"},
        {R"({"cables": [ {"chain": [ {"device": "NOID8"}, {"device": "NOID8", "faults":
             {"melted": true}} ]} ]})",
         "position 1 (NOID8): model \"generic\" has no fault \"melted\""},
        {R"({"cables": [ {"chain": [ {"device": "VF2A20", "faults": {"idcode": "0x1FFFFFFFF"}}
             ]} ]})",
         "position 0 (VF2A20): model \"generic\" has no fault \"idcode\" taking"},
        {R"({"cables": [ {"chain": [ {"device": "VF2A20", "model": "sram_fpga", "faults":
             {"ps_reject_at_bit": true}} ]} ]})",
         "(VF2A20): model \"sram_fpga\" has no fault \"ps_reject_at_bit\""},
    };
    for (const auto& c : cases) {
        try {
            sim::Bench::from_json(nlohmann::json::parse(c.json));
            // ADD_FAILURE lets the remaining cases run. An exception of another type is not caught
            // below and fails the test too, so malformed input has to surface as BenchError.
            ADD_FAILURE() << "accepted: " << c.json;
        } catch (const sim::BenchError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << e.what() << " for " << c.json;
        }
    }
}

TEST(BenchState, MemoriesSurviveSaveAndLoadAcrossBenches) {
    // The process id keeps test processes that run at the same time out of each other's files.
    const auto dir =
        std::filesystem::temp_directory_path() / ("tamsel-sim-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "bench.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // from_file reads it.
    std::ofstream(file) << R"({"state_file": "state.json", "cables": [ { "chain": [
        {"device": "S", "model": "scratch", "ir_length": 4},
        {"device": "NOID8"} ] } ]})";
    {
        auto b = sim::Bench::from_file(file.string());
        auto& d = dynamic_cast<ScratchDevice&>(b->cable(0).device(0));
        // Write 0x1122334455667788 through the TAP: IR 0x2 then a 64-bit DR.
        sim::Chain& c = b->cable(0).chain();
        c.go_to(sim::Tap::ShiftIR);
        // NOID8 at position 1 gets 0xFF (BYPASS) in the low 8 bits and S at position 0 gets 0x2 in
        // the 4 above them: 0x2FF, 12 bits.
        sim::BitVec ir = sim::BitVec::from_u64(0xFFu | (0x2u << 8), 12);
        c.shift(ir, 0, 12, nullptr, 0, true);
        c.go_to(sim::Tap::ShiftDR);
        sim::BitVec dr(65);
        dr.set_u64(1, 0x1122334455667788ull, 64);  // NOID8's BYPASS bit leads
        c.shift(dr, 0, 65, nullptr, 0, true);
        // Going to Run-Test/Idle passes Update-DR, which is when the scratch model stores the
        // register. Before this step memory still holds its old value.
        c.go_to(sim::Tap::RunTestIdle);
        EXPECT_EQ(d.memory, 0x1122334455667788ull);
    }  // saved here
    auto b2 = sim::Bench::from_file(file.string());
    EXPECT_EQ(dynamic_cast<ScratchDevice&>(b2->cable(0).device(0)).memory, 0x1122334455667788ull);
    // Explicit save/load and a state whose device has gone.
    dynamic_cast<ScratchDevice&>(b2->cable(0).device(0)).memory = 5;
    const nlohmann::json st = b2->save_state();
    // Clearing the value in between proves that the 5 below comes from load_state.
    dynamic_cast<ScratchDevice&>(b2->cable(0).device(0)).memory = 0;
    b2->load_state(st);
    EXPECT_EQ(dynamic_cast<ScratchDevice&>(b2->cable(0).device(0)).memory, 5u);
    EXPECT_THROW(b2->load_state(nlohmann::json::parse(R"({"devices": [ {"cable": 1} ]})")),
                 sim::BenchError);
    // With no state file named, the bench has nowhere to save when reset() destroys it, so nothing
    // is written to the directory about to be removed.
    b2->state_file.clear();
    b2.reset();
    std::filesystem::remove_all(dir);
}

// Shifts 32 bits out of position 0 of a one-device chain after reset (IDCODE selected).
std::uint32_t read_idcode(sim::Cable& c) {
    sim::Chain& ch = c.chain();
    // The reset drops whatever instruction an earlier scan left, so the next DR scan reads the
    // IDCODE of a device that has one.
    ch.go_to(sim::Tap::TestLogicReset);
    ch.go_to(sim::Tap::ShiftDR);
    sim::BitVec in(32), out(32);
    ch.shift(in, 0, 32, &out, 0, true);
    ch.go_to(sim::Tap::RunTestIdle);
    return static_cast<std::uint32_t>(out.get_u64(0, 32));
}

TEST(BenchFile, FaultsReachTheDeviceModels) {
    // Cables 1 and 2 give the same fault as hex text and as a JSON integer; 305419896 is
    // 0x12345678. Cables 3 and 4 hold the same model with faults set and with a fault given as
    // false.
    auto b = sim::Bench::from_json(nlohmann::json::parse(R"({"cables": [
        {"persistent_id": 1, "chain": [ {"device": "VF2A20", "faults": {"idcode": "0x0BADC0DD"}} ]},
        {"persistent_id": 2, "chain": [ {"device": "VF2A20", "faults": {"idcode": 305419896}} ]},
        {"persistent_id": 3, "chain": [ {"device": "VF2A20", "model": "sram_fpga",
            "faults": {"conf_done_stuck_low": true, "ps_refuse_at_reset": true}} ]},
        {"persistent_id": 4, "chain": [ {"device": "VF2A20", "model": "sram_fpga",
            "faults": {"ps_refuse_at_reset": false}} ]} ]})"));
    EXPECT_EQ(read_idcode(*b->find_cable(1)), 0x0BADC0DDu);
    EXPECT_EQ(read_idcode(*b->find_cable(2)), 0x12345678u);
    // Passive serial shows the refusal fault; the cleared one leaves the model as it was.
    const sim::BitVec bits(64);
    // Starts at a value the call would not give, so the 0 checked below must have been written by
    // passive_serial.
    std::size_t used = 99;
    EXPECT_EQ(b->find_cable(3)->device(0).passive_serial(bits, 0, used), 1u);
    EXPECT_EQ(used, 0u);
    EXPECT_NE(b->find_cable(4)->device(0).passive_serial(bits, 0, used), 1u);

    // A loaded memory does not undo a fault the bench file names.
    const auto configured = nlohmann::json::parse(R"({"devices": [
        {"cable": 3, "position": 0, "model": "sram_fpga",
         "state": {"conf_done": true, "user_mode": true, "memory": "00"}},
        {"cable": 4, "position": 0, "model": "sram_fpga",
         "state": {"conf_done": true, "user_mode": true, "memory": "00"}} ]})");
    // Both cables load the same configured state. Cable 4 shows that the state takes effect, and
    // cable 3 that conf_done_stuck_low still wins over it.
    b->load_state(configured);
    EXPECT_FALSE(dynamic_cast<sim::SramFpga&>(b->find_cable(3)->device(0)).conf_done());
    EXPECT_TRUE(dynamic_cast<sim::SramFpga&>(b->find_cable(4)->device(0)).conf_done());
}

TEST(DeviceDatabase, SpecCarriesTheEntryAndItsInfoRecord) {
    // The stray 7 among the info records is no object and must not stop the parse. The three
    // devices cover an info name that resolves, one that does not, and none at all.
    const auto db = sim::DeviceDatabase::parse(nlohmann::json::parse(R"({
        "device_info": [ {"name": "fast", "jtag_program_startup_tck": 256}, 7 ],
        "devices": [
          {"name": "A", "info": "fast", "jtag": {"ir_length": 10},
           "pcf": [ {"jtag_constants": {"dr_length": 12, "condone_index": 3}} ],
           "configuration": {"iocsr_bits": 96}},
          {"name": "B", "info": "missing", "jtag": {"ir_length": 4}},
          {"name": "C", "jtag": {"ir_length": 4}} ]})"));
    const auto a = db.find("A");
    // The lookup returns an optional; this has to hold before a is dereferenced below.
    ASSERT_TRUE(a);
    EXPECT_EQ(a->entry["pcf"][0]["jtag_constants"]["dr_length"], 12);
    EXPECT_EQ(a->entry["configuration"]["iocsr_bits"], 96);
    EXPECT_EQ(a->info["jtag_program_startup_tck"], 256);
    // An unresolved name stays in the entry while info is null, so it can still be told from a
    // device like C that names no record.
    EXPECT_EQ(db.find("B")->entry["info"], "missing");
    EXPECT_TRUE(db.find("B")->info.is_null());
    EXPECT_TRUE(db.find("C")->info.is_null());
    // The built-in demo devices and inline bench devices have no entry.
    EXPECT_TRUE(db.find("NOID8")->entry.is_null());

    // The shipped database reaches bench devices, overrides and all.
    auto b = sim::Bench::from_json(nlohmann::json::parse(
        R"({"cables": [ {"chain": [ {"device": "VF2A20", "ir_length": 10},
                                    {"device": "X", "ir_length": 4} ]} ]})"));
    // Giving ir_length in the bench file overrides that field only; the entry and info record from
    // the database still come along. X is unknown to the database, so its entry is null.
    const sim::DeviceSpec& vf2 = b->cable(0).device(0).spec();
    EXPECT_EQ(vf2.entry["pcf"][0]["jtag_constants"]["dr_length"], 10);
    EXPECT_EQ(vf2.info["jtag_program_startup_tck"], 256);
    EXPECT_TRUE(b->cable(0).device(1).spec().entry.is_null());
}

// Page-programs `data` at `address` through the flash's wire, at the bench's time.
void program_flash(sim::Bench& b, sim::SpiNorFlash& f, std::uint32_t address,
                   const std::vector<std::uint8_t>& data) {
    // 0x06 is the SPI NOR write enable. The flash ignores a page program without it and drops the
    // enable after each program, so it is sent every time, as a command of its own.
    const std::uint8_t wren = 0x06;
    f.transact(&wren, 1, nullptr, 0, b.now_ns());
    // 0x02 is page program, followed by a 24-bit address with the high byte first: 0x10100 goes
    // out as 01 01 00. The data should stay within one page, since SPI NOR parts wrap to the start
    // of the page at its end.
    std::vector<std::uint8_t> cmd = {0x02, static_cast<std::uint8_t>(address >> 16),
                                     static_cast<std::uint8_t>(address >> 8),
                                     static_cast<std::uint8_t>(address)};
    cmd.insert(cmd.end(), data.begin(), data.end());
    f.transact(cmd.data(), cmd.size(), nullptr, 0, b.now_ns());
    // Moves bench time past the programming period, so the flash is no longer busy when the caller
    // goes on.
    b.clock().advance_ns(f.params().page_program_ns);
}

TEST(BenchState, ActiveSerialFlashSurvivesSuccessiveBenches) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("tamsel-asf-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "bench.json";
    // Rewrites the same bench file with only the flash size changed, so each later bench finds the
    // state file of the one before it.
    const auto write_bench = [&](unsigned size) {
        std::ofstream(file) << R"({"state_file": "state.json", "cables": [
            {"persistent_id": 1, "active_serial_flash": {"size_bytes": )"
                            << size << R"(}, "chain": [ {"device": "NOID8"} ]},
            {"persistent_id": 2, "chain": []} ]})";
    };
    write_bench(1u << 20);
    {
        auto b = sim::Bench::from_file(file.string());
        ASSERT_TRUE(b->cable(0).active_serial_flash);
        program_flash(*b, *b->cable(0).active_serial_flash, 0x10100, {0x12, 0x34, 0x56});
    }  // saved here
    {
        auto b = sim::Bench::from_file(file.string());
        const auto mem = b->cable(0).active_serial_flash->memory();
        EXPECT_EQ(mem[0x10100], 0x12);
        EXPECT_EQ(mem[0x10102], 0x56);
        // Three bytes were programmed, at 0x10100 to 0x10102, so the next one still has its erased
        // value.
        EXPECT_EQ(mem[0x10103], 0xFF);
        EXPECT_EQ(mem[0], 0xFF);
        // Keeps this bench from saving again, so the next one meets the state written by the
        // first.
        b->state_file.clear();
    }
    // A flash of another size starts erased rather than taking a state that does not fit.
    write_bench(2u << 20);
    {
        auto b = sim::Bench::from_file(file.string());
        // The saved state held 0x12 here, so 0xFF shows that nothing of the 1 MiB image was taken
        // over into the 2 MiB flash.
        EXPECT_EQ(b->cable(0).active_serial_flash->memory()[0x10100], 0xFF);
        b->state_file.clear();
    }
    std::filesystem::remove_all(dir);

    // State files without flashes still load; broken flash entries are refused by name.
    auto b = sim::Bench::from_json(nlohmann::json::parse(
        R"({"cables": [ {"persistent_id": 1, "active_serial_flash": {"size_bytes": 65536}} ]})"));
    EXPECT_NO_THROW(b->load_state(nlohmann::json::parse(R"({"devices": []})")));
    // The last fragment is only the prefix that names the cable: a fault inside the flash's own
    // state must be reported with the flash it belongs to, whatever reason follows.
    const std::pair<const char*, const char*> bad[] = {
        {R"({"devices": [], "active_serial_flashes": {}})", "must be an array"},
        {R"({"devices": [], "active_serial_flashes": [ {"cable": 1} ]})", "malformed"},
        {R"({"devices": [], "active_serial_flashes": [ {"cable": 1, "size_bytes": 65536,
             "state": {"memory": [ {"offset": 65535, "data": "QUJD"} ]}} ]})",
         "active-serial flash of cable 1: "},
    };
    // One bench serves all the cases, so each refused load is followed by another on the same
    // object.
    for (const auto& [json, message] : bad) {
        try {
            b->load_state(nlohmann::json::parse(json));
            ADD_FAILURE() << "accepted: " << json;
        } catch (const sim::BenchError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

TEST(BenchClock, CurrentBenchDrivesTheProcessClock) {
    auto b = std::make_shared<sim::Bench>();
    sim::set_current_bench(b);
    // The start time need not be zero; the checks below work with differences from it.
    const auto t0 = gen_now_us();
    gen_sleep_us(5000000);  // five seconds, no wall time
    EXPECT_EQ(gen_now_us() - t0, 5000000u);
    EXPECT_EQ(b->clock().now_us(), t0 + 5000000u);
    sim::Cable& c = b->add_cable({.persistent_id = 1, .tck_hz = 3000000});
    c.chain().add_cycles(3);
    // add_cycles only counts clocks. This call turns the count into bench time at the cable's TCK
    // rate: 3 / 3000000 s is 1 µs, or 1000 ns.
    c.account_cycles();
    EXPECT_EQ(b->now_ns() - (t0 + 5000000u) * 1000, 1000u);  // 3 cycles at 3 MHz
    sim::set_current_bench(nullptr);
    // b still holds the bench, so its clock is alive and its address cannot have been reused by
    // the clock now in force.
    EXPECT_NE(&gen_clock(), static_cast<GEN_CLOCK*>(&b->clock()));
}

TEST(BenchClock, EnvironmentNamesTheBenchFile) {
    const auto file = std::filesystem::temp_directory_path() /
                      ("tamsel-env-" + std::to_string(::getpid()) + ".json");
    std::ofstream(file) << R"({"cables": [ {"persistent_id": 42, "chain": []} ]})";
    // Drops any bench an earlier test left in the process. Otherwise current_bench() could return
    // that one without looking at the environment.
    sim::set_current_bench(nullptr);
    ::setenv("TAMSEL_BENCH", file.c_str(), 1);
    // The bench is built from the file during this call, so the variable can be removed right
    // after it.
    auto b = sim::current_bench();
    ::unsetenv("TAMSEL_BENCH");
    EXPECT_NE(b->find_cable(42), nullptr);
    // The bench from the file would stay current even with the variable gone; dropping it makes
    // the next call choose again.
    sim::set_current_bench(nullptr);
    std::filesystem::remove(file);
    EXPECT_NE(sim::current_bench()->find_cable(1), nullptr);  // the default bench again
    // The current bench is shared by the whole process, so later tests must not inherit this one.
    sim::set_current_bench(nullptr);
}

}  // namespace
