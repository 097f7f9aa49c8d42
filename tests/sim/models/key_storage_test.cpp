// Key and fuse storage of the SRAM FPGA model, driven through the JTAG server on the bench:
// what each key-programming code takes to program a key or blow a fuse, what it refuses, the
// fuse sense behind the status register, the compare read of code 4, faults, saved state and
// power cycles.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/bench.h"
#include "sim/models/key_storage.h"
#include "sim/models/sram_fpga.h"
#include "support/bench_fixture.h"
#include "support/param_names.h"
#include "vesk/zep.h"

namespace {

using sim::KeyStorage;

// The entry of the device's opcode table that the last tests select before they read the 32-bit
// IDCODE.
constexpr unsigned kIdcodeIndex = 3;

// Test key of the given length, rounded up to whole bytes. A byte depends on its index and the
// seed alone, so a shorter key is the start of a longer one with the same seed. With seed 1, byte
// 0 is 0xA5 ^ 11 = 0xAE and byte 1 is 0xA5 ^ 48 = 0x95.
std::vector<std::uint8_t> key_bytes(unsigned bits, unsigned seed) {
    std::vector<std::uint8_t> k((bits + 7) / 8);
    for (std::size_t i = 0; i < k.size(); ++i) {
        k[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 37 + seed * 11));
    }
    return k;
}

class KeyStorageTest : public tamsel::testing::BenchTest {
  protected:
    // The bench starts without a cable, because each test picks its own device and adds it later.
    std::shared_ptr<sim::Bench> make_bench() override { return std::make_shared<sim::Bench>(); }

    void TearDown() override {
        // The handle is still null in a test that adds its device without make(), so there may be
        // nothing to close. It is closed before the base fixture takes its own part down.
        if (m_open != nullptr) {
            close(m_open);
            m_open = nullptr;
        }
        BenchTest::TearDown();
    }

    // One device with the SRAM FPGA model and a locked handle on it.
    void make(const std::string& device, const nlohmann::json& keys = nlohmann::json::object()) {
        m_device = device;
        bench().add_cable({});
        nlohmann::json params = nlohmann::json::object();
        // The "keys" entry is passed only when a test sets something, so the other tests run with
        // what the model chooses for the device.
        if (!keys.empty()) {
            params["keys"] = keys;
        }
        cable().add_device(device, "sram_fpga", params);
        m_open = open_locked(0);
        ASSERT_NE(m_open, nullptr);
    }
    // The reference cast throws std::bad_cast if device 0 is another model. Both accessors need
    // make() to have run.
    sim::SramFpga& fpga() { return dynamic_cast<sim::SramFpga&>(cable().device(0)); }
    KeyStorage& keys() { return *fpga().keys(); }

    // An undefined entry loads BYPASS.
    void ir(unsigned index) {
        const auto& spec = cable().device(0).spec();
        // The tests use the same instruction indices for every family, and a family need not
        // define them all.
        const std::uint32_t op = spec.opcode(index).value_or(spec.bypass());
        ASSERT_EQ(zep_access_ir(m_open, op), ZEP_OK) << zep_get_error_info();
    }
    void idle(unsigned n) { ASSERT_EQ(zep_run_test_idle(m_open, n), ZEP_OK); }
    void delay_us(unsigned us) { ASSERT_EQ(zep_delay(m_open, us), ZEP_OK); }
    void pins(unsigned value) {
        unsigned read = 0;
        // The mask 24 covers bits 3 and 4. pins(16) therefore drives bit 4 high and bit 3 low, and
        // pins(24) drives both high.
        ASSERT_EQ(zep_direct_pin_control(m_open, 24, value, &read), ZEP_OK);
    }
    void write(unsigned bits, const std::vector<std::uint8_t>& data) {
        // The scan is as long as the data written and reads nothing back. The vector must hold at
        // least that many bits, since its size is not checked here.
        ASSERT_EQ(zep_access_dr(m_open, bits, 0, 0, bits, data.data(), 0, 0, nullptr), ZEP_OK);
    }
    // Takes the scan length from the model's configuration, not from the vector, so the key passed
    // must be of the device's own key length.
    void write(const std::vector<std::uint8_t>& key) { write(keys().config().key_bits, key); }
    std::uint32_t read(unsigned bits) {
        // Four bytes limit a read to 32 bits. The first bit shifted out ends up in bit 0, and the
        // top byte is widened before its shift so that it can't run into the sign bit of an int.
        std::uint8_t b[4] = {};
        EXPECT_EQ(zep_access_dr(m_open, bits, 0, 0, 0, nullptr, 0, bits, b), ZEP_OK);
        return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    }
    // Status after a completed fuse sense.
    std::uint32_t sensed_status() {
        ir(KeyStorage::kSense);
        // Long enough for a sense to finish; 10000 us is too short, as the status test below
        // shows.
        delay_us(60000);
        ir(KeyStorage::kStatus);
        return read(keys().config().status_bits);
    }
    void enter_programming_mode() {
        // Codes up to 3 enter through one instruction and the higher codes through another; the
        // tests call this helper so that they need not know which.
        ir(keys().config().code <= 3 ? KeyStorage::kProgramMode : KeyStorage::kConfigIo);
    }
    void enter_key_mode() {
        enter_programming_mode();
        ir(KeyStorage::kKeyMode);
        // Key mode takes effect after these clocks. With 90 of them the key sequence is refused,
        // as the key_mode_not_settled case shows.
        idle(100);
    }

    std::string m_device;
    ZEP_OPEN* m_open = nullptr;
};

// Codes 1, 2 and 4: programming mode, key mode, the enable, the key, then enough idle clocks. Each
// case leaves out or shortens one part; only the whole sequence programs the key.
struct NV_CASE {
    const char* name;
    // The defaults describe a complete sequence that is nevertheless expected to fail, so a row
    // names just the part it spoils. Rows fill the fields by position; a new field belongs at the
    // end, or the existing values shift.
    unsigned mode_idle = 100;
    bool arm = true;
    // Added to the 128 key bits: -1 gives a scan of 127 bits.
    int key_bits_delta = 0;
    unsigned idle = 1024;
    bool reset_before_key = false;
    bool instruction_between = false;
    bool programs = false;
    bool programming_mode = true;
};

// GoogleTest finds this by its name and signature and prints the case name on a failure instead of
// the raw bytes of the struct.
void PrintTo(const NV_CASE& c, std::ostream* os) {
    *os << c.name;
}

class NvKeySequence : public KeyStorageTest, public ::testing::WithParamInterface<NV_CASE> {};

TEST_P(NvKeySequence, OnlyTheWholeSequenceProgramsTheKey) {
    const NV_CASE& c = GetParam();
    make("VFB17");
    const auto key = key_bytes(128, 1);
    if (c.programming_mode) {
        enter_programming_mode();
    }
    ir(KeyStorage::kKeyMode);
    // Key mode is entered step by step here, not through enter_key_mode(), because the cases vary
    // its clock count and may skip programming mode.
    idle(c.mode_idle);
    if (c.arm) {
        ir(KeyStorage::kArmKey);
    }
    if (c.reset_before_key) {
        ASSERT_EQ(zep_test_logic_reset(m_open), ZEP_OK);
    }
    ir(KeyStorage::kKeyProgram);
    // The 256-bit pattern starts with the same 16 bytes as the 128-bit key, so the data stays
    // right while the delta changes the length of the scan.
    write(static_cast<unsigned>(128 + c.key_bits_delta), key_bytes(256, 1));
    // The clocks still add up to the full number, 500 + 524 = 1024, but another instruction splits
    // them. c.idle must be at least 500 here, as the unsigned subtraction would wrap.
    if (c.instruction_between) {
        idle(500);
        ir(KeyStorage::kStatus);
        idle(c.idle - 500);
    } else {
        idle(c.idle);
    }
    if (c.programs) {
        // 10 is bits 1 and 3. The sense comes first because the status register does not follow
        // the fuses by itself.
        EXPECT_EQ(sensed_status(), 10u);
        EXPECT_EQ(keys().nv_key(), key);
        EXPECT_EQ(keys().refusals(), 0u);
    } else {
        EXPECT_EQ(sensed_status(), 0u);
        EXPECT_TRUE(keys().nv_key().empty());
        // One spoiled step can make later ones be refused too, so the test asks for at least one
        // refusal and not for an exact count.
        EXPECT_GE(keys().refusals(), 1u);
    }
}

// The eighth value is the expected result and is true in the first row alone. The last row has to
// write out its false to reach the ninth field, programming_mode.
INSTANTIATE_TEST_SUITE_P(
    Code1, NvKeySequence,
    ::testing::Values(NV_CASE{"whole_sequence", 100, true, 0, 1024, false, false, true},
                      NV_CASE{"too_few_idle_clocks", 100, true, 0, 1000},
                      NV_CASE{"key_mode_not_settled", 90}, NV_CASE{"no_enable", 100, false},
                      NV_CASE{"key_one_bit_short", 100, true, -1},
                      NV_CASE{"reset_after_enable", 100, true, 0, 1024, true},
                      NV_CASE{"instruction_before_the_clocks", 100, true, 0, 1024, false, true},
                      NV_CASE{"outside_programming_mode", 100, true, 0, 1024, false, false, false,
                              false}),
    tamsel::testing::CASE_NAME{});

TEST_F(KeyStorageTest, StatusShowsWhatTheLastCompletedSenseLatched) {
    make("VFB17");
    enter_key_mode();
    // The volatile key needs no enable instruction, unlike the non-volatile one.
    ir(KeyStorage::kVolatileKey);
    write(key_bytes(128, 2));
    idle(1024);
    EXPECT_TRUE(keys().has_volatile_key());
    // No sense yet: the status register still shows the state at power-up.
    ir(KeyStorage::kStatus);
    EXPECT_EQ(read(4), 0u);
    // A sense read too early is still running.
    ir(KeyStorage::kSense);
    // Loading the status instruction does not stop the sense. The two waits add up to 60000 us,
    // and the second read needs no new instruction because the status register is still selected.
    delay_us(10000);
    ir(KeyStorage::kStatus);
    EXPECT_EQ(read(4), 0u);
    delay_us(50000);
    EXPECT_EQ(read(4), 1u);
}

TEST_F(KeyStorageTest, Code4CompareReadLeadsWithTheReadyBit) {
    make("VFC18");
    enter_key_mode();
    ir(KeyStorage::kVolatileKey);
    write(key_bytes(256, 3));
    idle(1024);
    ir(KeyStorage::kSense);
    delay_us(60000);
    ir(KeyStorage::kStatus);
    // Plain read: the nine status bits (volatile key, key mode).
    EXPECT_EQ(read(9), 0x101u);
    // A scan that writes a compare value reads ten: ready (0), then the status.
    const std::vector<std::uint8_t> compare = {17, 0};
    std::uint8_t got[2] = {};
    // Ten bits are scanned, nine written and ten read. The ready bit comes out first and moves the
    // status up by one: 0x101 becomes 0x202, which is 0x02 in both bytes.
    ASSERT_EQ(zep_access_dr(m_open, 10, 0, 0, 9, compare.data(), 0, 10, got), ZEP_OK);
    EXPECT_EQ(got[0] | got[1] << 8, 0x101u << 1);
    // While a sense runs the ready bit is 1.
    ir(KeyStorage::kSense);
    // No wait before this, so the sense is still running when the scan is taken. Only the ready
    // bit is checked.
    ir(KeyStorage::kStatus);
    ASSERT_EQ(zep_access_dr(m_open, 10, 0, 0, 9, compare.data(), 0, 10, got), ZEP_OK);
    EXPECT_EQ(got[0] & 1, 1);
}

TEST_F(KeyStorageTest, Code0BlowsOnlyWhileItsProgrammingPinsAreDriven) {
    make("VFA16");
    const auto key = key_bytes(128, 4);
    enter_programming_mode();
    ir(KeyStorage::kKeyProgram);
    write(key);
    // The same key and clocks as in the second attempt below; the pins are the one difference.
    ASSERT_EQ(zep_run_test_idle(m_open, 256, 3), ZEP_OK);
    EXPECT_EQ(sensed_status(), 0u) << "pins idle: nothing blown";

    ir(KeyStorage::kKeyProgram);
    // The pins are driven before the key is shifted in and stay so through the clocks, then return
    // to 24 before the sense.
    pins(16);
    write(key);
    ASSERT_EQ(zep_run_test_idle(m_open, 256, 3), ZEP_OK);
    pins(24);
    EXPECT_EQ(sensed_status(), 8u);
    EXPECT_EQ(keys().nv_key(), key);

    ir(KeyStorage::kSecurityFuse);
    // One drive of the pins serves both fuse instructions. The fuses add bits 1 and 2 to the key's
    // bit 3: 8 + 4 + 2 = 14.
    pins(16);
    idle(100);
    ir(KeyStorage::kTamperFuseCode0);
    idle(100);
    pins(24);
    EXPECT_EQ(sensed_status(), 14u);
}

TEST_F(KeyStorageTest, FusesOnlyTakeOnesAndAStuckFuseNeverBlows) {
    make("VFL55", {{"fuses", 0x20}});
    // A known fuse name is accepted and an unknown one gives false, so a misspelt fault can't pass
    // unnoticed.
    ASSERT_TRUE(fpga().set_fault("fuse_stuck", "security"));
    EXPECT_FALSE(fpga().set_fault("fuse_stuck", "no_such_fuse"));
    enter_key_mode();
    ir(KeyStorage::kSecurityFuse);
    idle(100);
    ir(KeyStorage::kVolatileExclusiveFuse);
    idle(100);
    // The preset fuse stays, the stuck one stays clear, the other blows.
    EXPECT_EQ(sensed_status(), 0x30u);

    // A second non-volatile key mixes into the first: fuses are never cleared.
    const auto first = key_bytes(256, 5), second = key_bytes(256, 6);
    // The enable is given again for the second key, while key mode stays on from before the loop.
    for (const auto* k : {&first, &second}) {
        ir(KeyStorage::kArmKey);
        ir(KeyStorage::kKeyProgram);
        write(*k);
        idle(1024);
    }
    std::vector<std::uint8_t> mixed(first.size());
    // The expected key is the OR of both. In byte 0, 0x92 from seed 5 and 0xE7 from seed 6 give
    // 0xF7.
    std::transform(first.begin(), first.end(), second.begin(), mixed.begin(),
                   [](std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>(a | b); });
    EXPECT_EQ(keys().nv_key(), mixed);
}

TEST_F(KeyStorageTest, Code5NeedsEveryPulseOfTheKey) {
    make("VFK54");
    const auto key = key_bytes(256, 7);
    // The key scan with its 10000 clocks is the first pulse, so the loop starts at 1 and adds the
    // others, each a one-bit scan followed by the same clocks. A 256-bit key takes 264 pulses in
    // all.
    auto program = [&](unsigned pulses) {
        enter_key_mode();
        ir(KeyStorage::kArmKeyCode5);
        ir(KeyStorage::kKeyProgram);
        write(key);
        idle(10000);
        const std::vector<std::uint8_t> zero = {0};
        for (unsigned i = 1; i < pulses; ++i) {
            write(1, zero);
            idle(10000);
        }
        ir(KeyStorage::kBypass);
    };
    program(263);
    EXPECT_EQ(sensed_status(), KeyStorage::kCode5NvErrorBit | 2u) << "some key fuses blown";
    // A partly blown key is not reported as a key, even though its fuses show in the status.
    EXPECT_TRUE(keys().nv_key().empty());
    // Both runs enter the modes from reset. The second can complete the first because it sends the
    // same key, and blowing the same ones again changes nothing.
    ASSERT_EQ(zep_test_logic_reset(m_open), ZEP_OK);

    program(264);
    // Bits 1 and 3 must both be set; the other status bits are left unchecked.
    EXPECT_EQ(sensed_status() & 0xAu, 0xAu);
    EXPECT_EQ(keys().nv_key(), key);
}

TEST_F(KeyStorageTest, SavedStateKeepsFusesButNoKeyAndPowerLosesTheVolatileKey) {
    make("VFB17");
    enter_key_mode();
    const auto nv = key_bytes(128, 8), vol = key_bytes(128, 9);
    ir(KeyStorage::kArmKey);
    ir(KeyStorage::kKeyProgram);
    write(nv);
    idle(1024);
    ir(KeyStorage::kVolatileKey);
    write(vol);
    idle(1024);

    const std::string saved = bench().save_state().dump();
    // Looks for the first four bytes of each key as lower-case hex, high digit first. For seed 8
    // that text is fdd80762.
    for (const auto* k : {&nv, &vol}) {
        std::string hex;
        for (std::uint8_t b : *k) {
            static const char d[] = "0123456789abcdef";
            hex += d[b >> 4];
            hex += d[b & 15];
        }
        EXPECT_EQ(saved.find(hex.substr(0, 8)), std::string::npos) << "key bytes in the state";
    }
    const auto state = bench().save_state();
    // The state goes back into the bench it came from, which has not lost power, so the volatile
    // key is still there afterwards.
    bench().load_state(state);
    EXPECT_EQ(keys().fuses(), KeyStorage::kNvKeyBits);
    EXPECT_TRUE(keys().has_volatile_key()) << "the board stayed powered";

    fpga().power_cycle();
    EXPECT_FALSE(keys().has_volatile_key());
    // No sense instruction is given here: the status shows the fuses straight after power-up.
    EXPECT_EQ(keys().status(), KeyStorage::kNvKeyBits);
    EXPECT_FALSE(keys().key_mode());
}

TEST_F(KeyStorageTest, IdcodeCanWaitForFactoryMode) {
    make("VFR63", {{"idcode_needs_factory", true}});
    ir(kIdcodeIndex);
    EXPECT_EQ(read(32), 0u);
    ir(KeyStorage::kFactory);
    // 90000 clocks are not enough and the IDCODE still reads 0; the second try gives 100000.
    idle(90000);
    ir(kIdcodeIndex);
    EXPECT_EQ(read(32), 0u);
    ir(KeyStorage::kFactory);
    idle(100000);
    ir(kIdcodeIndex);
    EXPECT_EQ(read(32), *cable().device(0).spec().idcode);
}

TEST_F(KeyStorageTest, BadParametersAreRefusedWithTheirName) {
    bench().add_cable({});
    try {
        cable().add_device("VFB17", "sram_fpga", {{"keys", {{"key_bitz", 3}}}});
        // Reached only if add_device() did not throw, which would mean that the misspelt key was
        // accepted.
        ADD_FAILURE() << "accepted";
    } catch (const sim::BenchError& e) {
        EXPECT_NE(std::string(e.what()).find("key_bitz"), std::string::npos) << e.what();
    }
    EXPECT_THROW(cable().add_device("NOID8", "sram_fpga", {{"keys", {{"key_bits", 3}}}}),
                 sim::BenchError);
}

}  // namespace
