// Design-security key programming end to end on the bench: key elements with key files of our
// own, the key algorithm driven as the run's key-programming phase drives it (program, then
// end), and assertions on the key storage of the device models, the cable's TCK settings, the
// posted messages and the audit.
#include <gtest/gtest.h>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgmio_bitfield.h>
#include <murla/msg.h>
#include <zofos/cfg.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "fpga/pgme_ekp_algorithm.h"
#include "pgme_engine.h"
#include "pgme_jtag.h"
#include "pgme_messages.h"
#include "sim/bench.h"
#include "sim/models/key_storage.h"
#include "sim/models/sram_fpga.h"
#include "support/chain_elements.h"
#include "support/engine_fixture.h"
#include "support/param_names.h"

namespace {

using sim::KeyStorage;

constexpr std::uint32_t kKeyTckHz = 10000000;
constexpr std::uint64_t kCableTckHz = 6000000;

std::vector<std::uint8_t> key_of(unsigned bits, unsigned seed) {
    std::vector<std::uint8_t> k((bits + 7) / 8);
    std::uint32_t x = 0x6D2B79F5u * (seed + 1);
    for (auto& b : k) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x >> 8);
    }
    return k;
}

class EkpTest : public tamsel::testing::ENGINE_BENCH_TEST {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override {
        auto b = std::make_shared<sim::Bench>();
        sim::CableConfig cfg;
        cfg.tck_hz = kCableTckHz;
        b->add_cable(cfg);
        return b;
    }

    void TearDown() override {
        m_ekp.reset();
        m_view.reset();
        m_programmer.reset();
        tamsel::testing::BenchTest::TearDown();
    }

    // A key device on the cable and its element with a key file: the key (the model's key
    // length), fuse data for the families that take them, the key-secure bit when `secure`.
    PGM_CHAIN_ELEMENT* add(const std::string& name, bool volatile_key, bool secure,
                           const nlohmann::json& keys = nlohmann::json::object(),
                           unsigned file_key_bits = 0) {
        nlohmann::json params = nlohmann::json::object();
        if (!keys.empty()) {
            params["keys"] = keys;
        }
        cable().add_device(name, "sram_fpga", params);
        PGM_CHAIN_ELEMENT* e = m_chain.add(name);
        e->set_ekp(true);
        e->set_configure_volatile_security_key(volatile_key);
        const unsigned position = e->get_position();
        const unsigned key_bits =
            file_key_bits != 0 ? file_key_bits : model(position).keys()->config().key_bits;
        m_keys.resize(position + 1);
        m_fuses.resize(position + 1);
        m_keys[position] = key_of(key_bits, position);
        auto* bf = new PGMIO_BITFIELD();
        bf->set_kind("key");
        bf->add_section("key", 0, m_keys[position].data(), key_bits);
        if (model(position).keys()->config().code == 0) {
            m_fuses[position] = key_of(32, position + 100);
            bf->add_section("fuse", 0, m_fuses[position].data(), 32);
        }
        bf->set_jam_device_type(secure ? 0x80 : 0);
        bf->set_tck_freq(kKeyTckHz);
        e->set_bitfield(bf);
        return e;
    }

    sim::SramFpga& model(std::size_t i) { return dynamic_cast<sim::SramFpga&>(cable().device(i)); }
    KeyStorage& keys(std::size_t i) { return *model(i).keys(); }

    PGME_JTAG_EKP_ALGORITHM& ekp() {
        if (!m_ekp) {
            m_programmer = std::make_unique<PGME_PROGRAMMER>();
            EXPECT_TRUE(m_programmer->set_hardware(1));
            m_view = std::make_unique<PGME_JTAG_CHAIN>(m_chain.vector());
            m_ekp = std::make_unique<PGME_JTAG_EKP_ALGORITHM>(m_programmer.get(), m_view.get(),
                                                              m_programmer->get_chain_id());
        }
        return *m_ekp;
    }

    // The run's key-programming phase: program, then end; the flag holds only when end
    // succeeded and program returned the count. A failed run gives the devices back.
    bool run() {
        m_messages.clear();
        m_ekp.reset();
        PGME_JTAG_EKP_ALGORITHM& a = ekp();
        const unsigned n = a.n_active(DEFAULT_STATE, false, false, DEFAULT_STATE);
        bool flag = true;
        if (n != 0) {
            const unsigned done = a.program(DEFAULT_STATE);
            flag = a.end(DEFAULT_STATE) && done == n;
        }
        if (!flag) {
            a.unlock_devices(true);
        }
        return flag;
    }

    bool posted(const std::string& id) const {
        const auto ids = m_messages.ids();
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
    std::vector<std::string> status_texts() const {
        std::vector<std::string> out;
        for (const auto& p : m_messages.posted()) {
            if (p.id == "IPGME_JBI_MESSAGE") {
                out.push_back(p.text);
            }
        }
        return out;
    }
    bool tck_control_was_set() const {
        const auto& log = const_cast<EkpTest*>(this)->cable().parameter_log;
        return std::find(log.begin(), log.end(), "Set_TCK_Frequency_Control=1") != log.end();
    }
    // The cable runs at its own clock and the control is off (or was never switched on).
    void expect_cable_as_it_was() {
        EXPECT_EQ(cable().tck_hz(), kCableTckHz);
        const auto& log = cable().parameter_log;
        const auto on = std::find(log.rbegin(), log.rend(), "Set_TCK_Frequency_Control=1");
        const auto off = std::find(log.rbegin(), log.rend(), "Set_TCK_Frequency_Control=0");
        EXPECT_TRUE(on == log.rend() || off < on) << "the TCK control was left on";
    }

    tamsel::testing::CHAIN_ELEMENTS m_chain;
    std::vector<std::vector<std::uint8_t>> m_keys, m_fuses;
    std::unique_ptr<PGME_PROGRAMMER> m_programmer;
    std::unique_ptr<PGME_JTAG_CHAIN> m_view;
    std::unique_ptr<PGME_JTAG_EKP_ALGORITHM> m_ekp;
};

std::string sentence(unsigned state, unsigned device = 1) {
    return "Programming status: " + PGME_JTAG_EKP_ALGORITHM::key_state_sentence(state, device);
}

// One key programmed on one device of each key-programming code, then a second run on the same
// device: the status it reads must be decoded into the right sentence, and a non-volatile key
// is never programmed over.
struct KEY_CASE {
    const char* name;
    const char* device;
    bool volatile_key;
    bool secure;
    std::uint32_t fuses_after;  // the model's fuse bits after the first run
    bool secure_message;        // the first run programs a security fuse
    bool sets_tck;              // the first run switches the cable to the file's TCK
    unsigned second_state;      // state reported by the second run, 0 = none
    bool second_programs;       // the second run goes on and succeeds
    nlohmann::json keys = nlohmann::json::object();
};

void PrintTo(const KEY_CASE& c, std::ostream* os) {
    *os << c.name;
}

class KeyByCode : public EkpTest, public ::testing::WithParamInterface<KEY_CASE> {};

TEST_P(KeyByCode, ProgramsTheKeyAndReportsItNextTime) {
    const KEY_CASE& c = GetParam();
    add(c.device, c.volatile_key, c.secure, c.keys);

    ASSERT_TRUE(run()) << ::testing::PrintToString(m_messages.ids());
    EXPECT_TRUE(status_texts().empty()) << "a blank device has no status sentence";
    EXPECT_TRUE(posted("IPGME_PERFORMING_PROGRAM_ON_DEVICE"));
    EXPECT_EQ(posted("IPGME_PERFORMING_KEY_SECURE_PROGRAM_ON_DEVICE"), c.secure_message);
    EXPECT_FALSE(posted("EPGME_DEVICE_VERIFY_ERROR"));
    if (c.volatile_key) {
        EXPECT_EQ(keys(0).volatile_key(), m_keys[0]);
        EXPECT_TRUE(keys(0).nv_key().empty());
    } else {
        EXPECT_EQ(keys(0).nv_key(), m_keys[0]);
        EXPECT_FALSE(keys(0).has_volatile_key());
    }
    EXPECT_EQ(keys(0).fuses(), c.fuses_after);
    if (keys(0).config().code == 0) {
        EXPECT_EQ(keys(0).option_fuses(), m_fuses[0]);
    }
    EXPECT_EQ(tck_control_was_set(), c.sets_tck);
    expect_cable_as_it_was();

    const std::vector<std::uint8_t> nv_before = keys(0).nv_key();
    cable().parameter_log.clear();
    EXPECT_EQ(run(), c.second_programs) << ::testing::PrintToString(m_messages.ids());
    if (c.second_state == 0) {
        EXPECT_TRUE(status_texts().empty());
    } else {
        ASSERT_FALSE(status_texts().empty());
        EXPECT_EQ(status_texts().front(), sentence(c.second_state));
    }
    EXPECT_EQ(posted("IPGME_PERFORMING_PROGRAM_ON_DEVICE"), c.second_programs);
    EXPECT_EQ(keys(0).nv_key(), nv_before) << "a non-volatile key is never programmed over";
    expect_cable_as_it_was();
}

INSTANTIATE_TEST_SUITE_P(
    Codes, KeyByCode,
    ::testing::Values(
        // Code 0: fuse data and key with the programming pins; the second fuse is the tamper bit.
        KEY_CASE{"code0_fuse_key", "VFA16", false, false, 0x8, false, true, 9, false},
        KEY_CASE{"code0_fuse_key_secured", "VFA16", false, true, 0xE, true, true, 11, false},
        KEY_CASE{"code1_fuse_key_secured", "VFB17", false, true, 0xE, true, true, 11, false},
        KEY_CASE{"code1_volatile_key", "VFB17", true, true, 0x0, false, false, 1, true},
        KEY_CASE{"code2_fuse_key", "VFL55", false, false, 0xA, false, true, 9, false},
        KEY_CASE{"code2_volatile_key_exclusive", "VFL55", true, true, 0x10, true, true, 2, true},
        KEY_CASE{"code3_volatile_key", "VFR63", true, false, 0x0, false, false, 1, true},
        // Code 3 falls back to factory mode when the IDCODE does not answer.
        KEY_CASE{"code3_idcode_after_factory_mode",
                 "VFR63",
                 true,
                 false,
                 0x0,
                 false,
                 false,
                 1,
                 true,
                 {{"idcode_needs_factory", true}}},
        KEY_CASE{"code4_fuse_key_secured", "VFC18", false, true, 0xE, true, true, 11, false},
        KEY_CASE{"code4_volatile_key_exclusive", "VFE28", true, true, 0x10, true, true, 2, true},
        KEY_CASE{"code4_family51_factory_mode",
                 "VFP61",
                 false,
                 false,
                 0xA,
                 false,
                 true,
                 9,
                 false,
                 {{"idcode_needs_factory", true}}},
        KEY_CASE{"code5_fuse_key", "VFK54", false, false, 0xA, false, false, 9, false},
        KEY_CASE{"code5_fuse_key_tamper", "VFK54", false, true, 0x1A, false, false, 11, false},
        // The tamper fuse already set: the second run skips it and still counts the device.
        KEY_CASE{"code5_volatile_key_tamper", "VFK54", true, true, 0x10, false, false, 0, true}),
    tamsel::testing::CASE_NAME{});

TEST_F(EkpTest, TamperFuseAlreadySetIsSkippedWithAWarning) {
    add("VFK54", true, true, {{"fuses", 0x10}});
    ASSERT_TRUE(run());
    EXPECT_TRUE(posted("WPGME_SKIP_SECURED_FUSE_PROGRAM"));
    EXPECT_EQ(keys(0).volatile_key(), m_keys[0]);
}

// A device whose key state forbids programming is told why and never sees a key instruction.
struct STATE_CASE {
    const char* name;
    const char* device;
    bool volatile_key;
    bool secure;
    std::uint32_t fuses;  // status bits the device starts with
    unsigned state;
    bool programs;
};

void PrintTo(const STATE_CASE& c, std::ostream* os) {
    *os << c.name;
}

class StateBeforeProgramming : public EkpTest, public ::testing::WithParamInterface<STATE_CASE> {};

TEST_P(StateBeforeProgramming, IsReportedAndDecidesWhetherToGoOn) {
    const STATE_CASE& c = GetParam();
    add(c.device, c.volatile_key, c.secure, {{"fuses", c.fuses}});
    EXPECT_EQ(run(), c.programs) << ::testing::PrintToString(m_messages.ids());
    ASSERT_FALSE(status_texts().empty());
    EXPECT_EQ(status_texts().front(), sentence(c.state));
    bool key_instruction = false;
    for (const auto& e : model(0).events()) {
        key_instruction = key_instruction || (e.kind == sim::SramFpga::Event::Kind::Instruction &&
                                              (e.index == 30 || e.index == 31 || e.index == 32));
    }
    EXPECT_EQ(key_instruction, c.programs);
    EXPECT_EQ(keys(0).volatile_key().empty(), !(c.programs && c.volatile_key));
    expect_cable_as_it_was();
}

INSTANTIATE_TEST_SUITE_P(
    States, StateBeforeProgramming,
    ::testing::Values(
        STATE_CASE{"code0_fuse_key_exclusive", "VFA16", false, false, 0xC, 10, false},
        STATE_CASE{"code1_failed_fuse_key", "VFB17", false, false, 0x2, 23, false},
        STATE_CASE{"code2_reduced_jtag_with_file_tck", "VFL55", true, true, 0x20, 16, false},
        STATE_CASE{"code2_reduced_jtag_without_file_tck", "VFL55", true, false, 0x20, 16, true},
        STATE_CASE{"code4_locked_volatile_key", "VFC18", true, false, 0x51, 3, false},
        STATE_CASE{"code4_disabled", "VFD19", false, false, 0x80, 18, false},
        STATE_CASE{"code4_factory_test_disabled_volatile", "VFC18", true, false, 0x20, 17, false},
        STATE_CASE{"code5_failed_volatile_key", "VFK54", true, false, 0x8000, 22, false}),
    tamsel::testing::CASE_NAME{});

// The cable refuses one of the two TCK parameters: the user is told, nothing is programmed and
// the cable keeps its clock; with the setting that allows it the key is programmed at the
// cable's own clock and end leaves the control alone.
struct TCK_CASE {
    const char* name;
    const char* refused;
    bool allow_without_tck;
};

void PrintTo(const TCK_CASE& c, std::ostream* os) {
    *os << c.name;
}

class RefusedTck : public EkpTest, public ::testing::WithParamInterface<TCK_CASE> {};

TEST_P(RefusedTck, IsReportedAndLeavesTheCableAsItWas) {
    const TCK_CASE& c = GetParam();
    if (c.allow_without_tck) {
        m_settings.set("PGME_DISABLE_EKP_SNOB_MODE", "on");
    }
    cable().refuse_parameter(c.refused);
    add("VFB17", false, false);
    EXPECT_EQ(run(), c.allow_without_tck);
    const auto texts = status_texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0],
              "Programming status: Current hardware doesn't support security key "
              "programming");
    EXPECT_EQ(keys(0).nv_key().empty(), !c.allow_without_tck);
    EXPECT_EQ(cable().tck_hz(), kCableTckHz);
    for (const auto& entry : cable().parameter_log) {
        EXPECT_EQ(entry.rfind("Set_TCK_Frequency_Control", 0), std::string::npos) << entry;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Parameters, RefusedTck,
    ::testing::Values(TCK_CASE{"frequency_refused", "Set_TCK_Frequency_KHz", false},
                      TCK_CASE{"control_refused", "Set_TCK_Frequency_Control", false},
                      TCK_CASE{"control_refused_allowed", "Set_TCK_Frequency_Control", true}),
    tamsel::testing::CASE_NAME{});

TEST_F(EkpTest, KeyIsShiftedAtTheFileClockAndTheCableGetsItsOwnBack) {
    add("VFB17", false, false);
    ASSERT_TRUE(run());
    EXPECT_EQ(cable().parameter_log, (std::vector<std::string>{"Set_TCK_Frequency_KHz=10000",
                                                               "Set_TCK_Frequency_Control=1",
                                                               "Set_TCK_Frequency_Control=0"}));
    expect_cable_as_it_was();
}

// A key or fuse the device does not take fails the device with a verification error; the
// cable is restored.
struct STUCK_CASE {
    const char* name;
    const char* device;
    bool volatile_key;
    bool secure;
    const char* stuck;  // fuse group that will not blow, null for none
    nlohmann::json keys = nlohmann::json::object();
    unsigned file_key_bits = 0;  // a key file of another length than the device's key
};

void PrintTo(const STUCK_CASE& c, std::ostream* os) {
    *os << c.name;
}

class NotTaken : public EkpTest, public ::testing::WithParamInterface<STUCK_CASE> {};

TEST_P(NotTaken, FailsWithAVerificationError) {
    const STUCK_CASE& c = GetParam();
    add(c.device, c.volatile_key, c.secure, c.keys, c.file_key_bits);
    if (c.stuck != nullptr) {
        ASSERT_TRUE(model(0).set_fault("fuse_stuck", c.stuck));
    }
    EXPECT_FALSE(run());
    EXPECT_TRUE(posted("EPGME_DEVICE_VERIFY_ERROR")) << ::testing::PrintToString(m_messages.ids());
    for (const auto& p : m_messages.posted()) {
        if (p.id == "EPGME_DEVICE_VERIFY_ERROR") {
            EXPECT_EQ(p.text, "Verification failed for device number 1");
        }
    }
    expect_cable_as_it_was();
}

INSTANTIATE_TEST_SUITE_P(
    Devices, NotTaken,
    ::testing::Values(
        STUCK_CASE{"code0_tamper_fuse", "VFA16", false, true, "tamper"},
        STUCK_CASE{"code1_security_fuse", "VFB17", false, true, "security"},
        STUCK_CASE{"code2_key_fuses", "VFL55", false, true, "key"},
        STUCK_CASE{"code2_key_fuses_without_security_fuse", "VFL55", false, false, "key"},
        STUCK_CASE{"code4_volatile_exclusive_fuse", "VFC18", true, true, "volatile_exclusive"},
        STUCK_CASE{"code5_key_fuses", "VFK54", false, false, "key"},
        STUCK_CASE{"code5_tamper_fuse", "VFK54", false, true, "tamper"},
        // The device refuses a short key and its status stays 0: no success.
        STUCK_CASE{"code5_key_of_another_length",
                   "VFK54",
                   false,
                   false,
                   nullptr,
                   {{"key_bits", 512}},
                   256}),
    tamsel::testing::CASE_NAME{});

// Every byte sequence of four or more key bytes, searched in a text or a record.
bool holds_key_bytes(const std::string& haystack, const std::vector<std::uint8_t>& key) {
    for (std::size_t i = 0; i + 4 <= key.size(); ++i) {
        const std::string raw(reinterpret_cast<const char*>(key.data() + i), 4);
        char hex[9];
        std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", key[i], key[i + 1], key[i + 2],
                      key[i + 3]);
        char hex_up[9];
        std::snprintf(hex_up, sizeof hex_up, "%02X%02X%02X%02X", key[i], key[i + 1], key[i + 2],
                      key[i + 3]);
        if (haystack.find(raw) != std::string::npos || haystack.find(hex) != std::string::npos ||
            haystack.find(hex_up) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST_F(EkpTest, NoKeyByteInAnyTraceLogMessageOrSavedState) {
    const std::string trace_file = m_settings.directory() + "/trace.txt";
    ASSERT_EQ(setenv("MURLA_DEBUG_FILE", trace_file.c_str(), 1), 0);
    msg_set_debug_level(9);
    add("VFB17", false, true);
    add("VFK54", true, true);
    add("VFA16", false, false);
    bench().log().clear();
    const bool ok = run();
    msg_set_debug_level(-1);
    unsetenv("MURLA_DEBUG_FILE");
    ASSERT_TRUE(ok) << ::testing::PrintToString(m_messages.ids());

    std::ifstream in(trace_file);
    std::stringstream trace;
    trace << in.rdbuf();
    EXPECT_FALSE(trace.str().empty()) << "the run was traced";
    std::string records = trace.str() + bench().save_state().dump();
    for (const auto& p : m_messages.posted()) {
        records += p.text + "\n";
    }
    unsigned scans = 0;
    for (const auto& e : bench().log().events()) {
        if (e.kind == sim::EventKind::DrScan) {
            ++scans;
            EXPECT_FALSE(e.has_data) << "a scan of a key device carries its data in the log";
            records.append(reinterpret_cast<const char*>(&e.data), sizeof e.data);
        }
    }
    EXPECT_GT(scans, 0u);
    for (std::size_t i = 0; i < m_keys.size(); ++i) {
        EXPECT_FALSE(holds_key_bytes(records, m_keys[i])) << "key " << i;
    }
}

TEST_F(EkpTest, StopBetweenDevicesEndsTheRunWithTheCableRestored) {
    add("VFB17", false, false);
    add("VFL55", false, false);
    static PGME_PROGRAMMER* programmer = nullptr;
    ekp();
    programmer = m_programmer.get();
    m_programmer->set_progress_func([](unsigned percent) {
        if (percent > 0) {
            programmer->set_user_stop(true);
        }
    });
    m_messages.clear();
    const unsigned done = m_ekp->program(DEFAULT_STATE);
    EXPECT_TRUE(m_ekp->end(DEFAULT_STATE));
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(keys(0).nv_key(), m_keys[0]) << "the first device is finished";
    EXPECT_TRUE(keys(1).nv_key().empty()) << "the second is never started";
    EXPECT_EQ(keys(1).refusals(), 0u);
    expect_cable_as_it_was();
    m_programmer->set_progress_func(nullptr);
}

TEST_F(EkpTest, ProgrammingDataWithoutAKeyIsRefusedBeforeTheDeviceIsTouched) {
    PGM_CHAIN_ELEMENT* e = add("VFB17", false, false);
    auto* bf = new PGMIO_BITFIELD();
    bf->add_section("sram", 0, m_keys[0].data(), 64);
    e->set_bitfield(bf);
    add("VFA16", false, false);
    m_chain[1].get_bitfield()->set_tck_freq(0);
    EXPECT_FALSE(run());
    ASSERT_TRUE(posted("EPGME_PROCESSING_ERROR"));
    EXPECT_EQ(m_messages.texts().front(),
              "Programming error: the programming data of device 1 (VFB17) hold no "
              "design-security key");
    for (const auto& e : model(0).events()) {
        EXPECT_FALSE(e.kind == sim::SramFpga::Event::Kind::Instruction && e.index > 3)
            << "instruction " << e.index << " reached the device";
    }
}

TEST_F(EkpTest, TwoElementsAtOnePositionAreAnInternalError) {
    add("VFB17", false, false);
    add("VFL55", false, false);
    m_chain[1].set_position(0);
    ekp();
    EXPECT_THROW(m_ekp->set_active_device(0, DEFAULT_STATE), MSG_INTERNAL_ERROR);
    m_chain[1].set_position(1);
}

// A server error at any call of a key run fails it with a posted error, leaves nothing held and
// gives the cable its clock back.
TEST_F(EkpTest, ServerFailureAtEachCallFailsCleanly) {
    add("VFB17", false, true);
    add("VFK54", true, true);
    add("VFA16", false, true);
    const char* functions[] = {"zep_lock_chain",
                               "zep_unlock_chain",
                               "zep_set_parameter",
                               "zep_open_device",
                               "zep_close_device",
                               "zep_lock",
                               "zep_unlock",
                               "zep_set_secret",
                               "zep_test_logic_reset",
                               "zep_access_ir_multiple",
                               "zep_access_dr_multiple",
                               "zep_run_test_idle",
                               "zep_delay",
                               "zep_read_device_chain",
                               "zep_direct_pin_control"};
    unsigned fired = 0;
    for (const char* f : functions) {
        for (unsigned k = 1;; ++k) {
            for (std::size_t i = 0; i < 3; ++i) {
                model(i).power_cycle();
                keys(i).load_state({{"fuses", 0}, {"volatile_key", false}});
            }
            cable().parameter_log.clear();
            bench().clear_faults();
            bench().inject_fault(f, k, ZEP_ERR_BAD_ARGUMENT);
            const bool ok = run();
            // A fault that did not fire leaves a successful run.
            if (ok) {
                break;
            }
            ++fired;
            SCOPED_TRACE(std::string(f) + " #" + std::to_string(k));
            bool cause = false;
            for (const auto& p : m_messages.posted()) {
                cause = cause || p.id.rfind('E', 0) == 0;
            }
            const std::string name = f;
            // A chain read that fails after the server was told of devices without IDCODE is
            // not reported by the chain check.
            if (name != "zep_read_device_chain") {
                EXPECT_TRUE(cause) << "no error message";
            }
            // A failed give-back call leaves its lock, handle or clock on the server: the engine
            // can only report it. Set_TCK_Frequency_Control=0 is the fifth parameter call (two
            // devices set two parameters each).
            const bool gives_back = name == "zep_unlock_chain" || name == "zep_unlock" ||
                                    name == "zep_close_device" ||
                                    (name == "zep_set_parameter" && k == 5);
            if (!gives_back) {
                EXPECT_TRUE(tamsel::testing::check_audit(bench()));
                EXPECT_EQ(cable().tck_hz(), kCableTckHz);
            }
            tamsel::testing::release_everything(bench());
            if (k > 400) {
                ADD_FAILURE() << "no end";
                break;
            }
        }
    }
    bench().clear_faults();
    EXPECT_GT(fired, 50u);
}

}  // namespace
