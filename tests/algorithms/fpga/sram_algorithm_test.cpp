// SRAM configuration over JTAG, end to end on the bench: elements with real bitstreams, the
// run driver's SRAM phase object (or engage itself), and assertions on the device models, the
// posted messages and the audit.
#include <gtest/gtest.h>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>
#include <kelvo/sram_bitstream.h>
#include <murla/msg.h>
#include <zofos/cfg.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fpga/pgme_sram_algorithm.h"
#include "fpga/pgme_sram_phase.h"
#include "pgme_engine.h"
#include "pgme_jtag.h"
#include "pgme_messages.h"
#include "sim/bench.h"
#include "sim/models/sram_fpga.h"
#include "support/chain_elements.h"
#include "support/engine_fixture.h"
#include "support/param_names.h"

namespace {

using tamsel::testing::MESSAGE_RECORDER;

// Integer argument 1 of every message with this id, in posting order.
std::vector<long long> first_args(const MESSAGE_RECORDER& messages, const std::string& id) {
    std::vector<long long> out;
    for (const auto& p : messages.posted()) {
        if (p.id == id && !p.args.empty()) {
            out.push_back(std::get<long long>(p.args[0]));
        }
    }
    return out;
}

bool has(const MESSAGE_RECORDER& messages, const std::string& id) {
    const auto ids = messages.ids();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = 0x9E3779B9u * (seed + 1);
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return v;
}

// Instruction-list indices of the instructions a model saw, in order.
std::vector<int> instructions(const sim::SramFpga& m) {
    std::vector<int> out;
    for (const auto& e : m.events()) {
        if (e.kind == sim::SramFpga::Event::Kind::Instruction) {
            out.push_back(e.index);
        }
    }
    return out;
}

std::vector<std::uint32_t> opcodes(const sim::SramFpga& m) {
    std::vector<std::uint32_t> out;
    for (const auto& e : m.events()) {
        if (e.kind == sim::SramFpga::Event::Kind::Instruction) {
            out.push_back(e.opcode);
        }
    }
    return out;
}

// Lengths of the data scans a model took under one instruction.
std::vector<std::uint64_t> scans_under(const sim::SramFpga& m, int index) {
    std::vector<std::uint64_t> out;
    for (const auto& e : m.events()) {
        if (e.kind == sim::SramFpga::Event::Kind::Data && e.index == index) {
            out.push_back(e.length);
        }
    }
    return out;
}

long count_of(const std::vector<int>& v, int x) {
    return std::count(v.begin(), v.end(), x);
}

// A case clears the recorder (m_messages) where it starts to look at the messages.
class SramTest : public tamsel::testing::ENGINE_BENCH_TEST {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override { return std::make_shared<sim::Bench>(); }

    void TearDown() override {
        m_phase.reset();
        m_sram.reset();
        m_view.reset();
        m_programmer.reset();
        tamsel::testing::BenchTest::TearDown();
    }

    sim::Cable& make_cable(const std::string& name = "SimCable", std::uint64_t tck = 24000000) {
        sim::CableConfig cfg;
        cfg.name = name;
        cfg.tck_hz = tck;
        return bench().add_cable(cfg);
    }

    // A device on the cable with the SRAM model and its element with a bitstream of n bytes of
    // configuration data. `device` (when given) replaces the database device of the element.
    PGM_CHAIN_ELEMENT* add(const std::string& name, std::size_t n_bytes,
                           const nlohmann::json& params = nlohmann::json::object(),
                           PGM_DEVICE* device = nullptr) {
        // The bench part takes exactly the n bytes given: a small variant keeps cases short.
        nlohmann::json sized = params;
        if (!sized.contains("bitstream_bits")) {
            sized["bitstream_bits"] = 8 * n_bytes;
        }
        cable().add_device(name, "sram_fpga", sized);
        PGM_CHAIN_ELEMENT* e = device ? m_chain.add(device) : m_chain.add(name);
        e->create_pcf_tree();
        m_data.push_back(pattern(n_bytes, e->get_position()));
        const std::vector<std::uint8_t> stream =
            sram_bitstream_build(m_data.back().data(), m_data.back().size());
        auto* bf = new PGMIO_BITFIELD();
        bf->add_section("sram", 0, stream.data(), 8ull * stream.size());
        e->set_bitfield(bf);
        return e;
    }

    sim::SramFpga& model(std::size_t i) { return dynamic_cast<sim::SramFpga&>(cable().device(i)); }

    PGME_PROGRAMMER& programmer() {
        if (!m_programmer) {
            m_programmer = std::make_unique<PGME_PROGRAMMER>();
            EXPECT_TRUE(m_programmer->set_hardware(1));
            m_view = std::make_unique<PGME_JTAG_CHAIN>(m_chain.vector());
        }
        return *m_programmer;
    }

    // The object of the last run's phase, or one of its own before any run.
    PGME_JTAG_SRAM_ALGORITHM& sram() {
        if (m_phase) {
            return m_phase->algorithm();
        }
        if (!m_sram) {
            m_sram = std::make_unique<PGME_JTAG_SRAM_ALGORITHM>(&programmer(), m_view.get(),
                                                                programmer().get_chain_id());
        }
        return *m_sram;
    }

    // The run driver's SRAM phase object, as the driver runs it: its place in the phase order,
    // its finishing-block entry, and the failure path.
    bool run(bool two_pass = false, unsigned long* out = nullptr) {
        unsigned long unused = 0;
        PGME_RUN r{&programmer(),
                   PGM_MODE_JTAG,
                   m_chain.elements(),
                   m_view.get(),
                   programmer().get_chain_id(),
                   programmer().get_zep_pid(),
                   two_pass,
                   out != nullptr ? out : &unused};
        m_phase = std::make_unique<PGME_SRAM_PHASE>(r);
        m_phase->run(r);
        m_phase->finish(r);
        if (!r.flag) {
            m_phase->release();
        }
        return r.flag;
    }

    tamsel::testing::CHAIN_ELEMENTS m_chain;
    std::vector<std::vector<std::uint8_t>> m_data;
    std::unique_ptr<PGME_PROGRAMMER> m_programmer;
    std::unique_ptr<PGME_JTAG_CHAIN> m_view;
    std::unique_ptr<PGME_JTAG_SRAM_ALGORITHM> m_sram;
    std::unique_ptr<PGME_SRAM_PHASE> m_phase;
};

// The main paths over devices of different status geometry: 10-bit status with CONF_DONE at
// bit 5 (VF2A20, VF5C40), a 16-bit one at bit 11 behind the factory instruction (VF2F16), and
// a 24-bit one at bit 3 with a prepad, programmed twice when the run allows (VF2T24).
struct DEVICES_CASE {
    const char* name;
    const char* first;
    const char* second;
};

void PrintTo(const DEVICES_CASE& c, std::ostream* os) {
    *os << c.name;
}

class SramDevicesTest : public SramTest, public ::testing::WithParamInterface<DEVICES_CASE> {};

TEST_P(SramDevicesTest, ConfiguresTwoDevicesAndStartsThem) {
    make_cable();
    add(GetParam().first, 4096);
    add(GetParam().second, 3000);
    m_messages.clear();
    unsigned long out = 0xF0;
    ASSERT_TRUE(run(false, &out));

    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(model(i).conf_done()) << i << ": " << model(i).last_error();
        EXPECT_TRUE(model(i).user_mode()) << i;
        EXPECT_EQ(model(i).memory(), m_data[i]) << i;
        // One scan carries the whole bitstream.
        EXPECT_EQ(scans_under(model(i), sim::SramFpga::kConfigure).size(), 1u) << i;
    }
    EXPECT_EQ(first_args(m_messages, "IPGME_JTAG_CONFIG_STARTED"), (std::vector<long long>{1, 2}));
    EXPECT_EQ(first_args(m_messages, "IPGME_CONFIGURATION_SUCCEEDED"), (std::vector<long long>{2}));
    EXPECT_FALSE(has(m_messages, "EPGME_DEVICE_CONDONE_ERROR"));
    EXPECT_EQ(out, 0xF0ul) << "no internal flash was touched";
}

// Through the run driver: the same chain, configured by engage in JTAG mode.
TEST_F(SramTest, EngageConfiguresTheChain) {
    make_cable();
    add("VF2A20", 1024);
    add("VF5C40", 2048);
    PGME_PROGRAMMER programmer;
    ASSERT_TRUE(programmer.set_hardware(1));
    m_messages.clear();
    unsigned long out = 0;
    ASSERT_TRUE(programmer.engage(PGM_MODE_JTAG, m_chain.elements(), false, &out));
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(model(i).user_mode()) << i;
        EXPECT_EQ(model(i).memory(), m_data[i]) << i;
    }
    EXPECT_EQ(first_args(m_messages, "IPGME_CONFIGURATION_SUCCEEDED"), (std::vector<long long>{2}));
    EXPECT_TRUE(has(m_messages, "IPGME_OPERATION_SUCCEEDED"));
}

TEST_P(SramDevicesTest, CorruptedBitstreamReportsItsPosition) {
    make_cable();
    add(GetParam().first, 512);
    add(GetParam().second, 512);
    add(GetParam().first, 512);
    // A data byte of the second device's file changes after its checksum was made.
    m_chain[1].get_bitfield()->get_base_address()[20] ^= 0x10;
    PGME_PROGRAMMER programmer;
    ASSERT_TRUE(programmer.set_hardware(1));
    m_messages.clear();
    EXPECT_FALSE(programmer.engage(PGM_MODE_JTAG, m_chain.elements(), false, nullptr));

    EXPECT_TRUE(model(0).conf_done());
    EXPECT_FALSE(model(1).conf_done());
    EXPECT_TRUE(model(1).memory().empty());
    EXPECT_EQ(first_args(m_messages, "EPGME_DEVICE_CONDONE_ERROR"), (std::vector<long long>{2}));
    // The first failure stops the walk.
    EXPECT_TRUE(scans_under(model(2), sim::SramFpga::kConfigure).empty());
    EXPECT_FALSE(has(m_messages, "IPGME_CONFIGURATION_SUCCEEDED"));
    EXPECT_TRUE(has(m_messages, "EPGME_OPERATION_FAILED"));
}

INSTANTIATE_TEST_SUITE_P(
    Devices, SramDevicesTest,
    ::testing::Values(DEVICES_CASE{"ten_bit_status", "VF2A20", "VF5C40"},
                      DEVICES_CASE{"sixteen_bit_status_and_factory_step", "VF2F16", "VF2A20"},
                      DEVICES_CASE{"twenty_four_bit_status_and_prepad", "VF2T24", "VF2F16"}),
    tamsel::testing::CASE_NAME{});

TEST_F(SramTest, ElementWithoutBitstreamFails) {
    make_cable();
    add("VF2A20", 64);
    add("VF2A20", 64)->set_bitfield(nullptr);
    m_messages.clear();
    EXPECT_FALSE(run());
    EXPECT_TRUE(model(0).conf_done());
    EXPECT_TRUE(scans_under(model(1), sim::SramFpga::kConfigure).empty());
    EXPECT_EQ(first_args(m_messages, "IPGME_JTAG_CONFIG_STARTED"), (std::vector<long long>{1}));
}

TEST_F(SramTest, InvalidOperationIsAnInternalError) {
    make_cable();
    add("VF2A20", 64)->set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
    m_programmer = std::make_unique<PGME_PROGRAMMER>();
    m_view = std::make_unique<PGME_JTAG_CHAIN>(m_chain.vector());
    EXPECT_THROW(PGME_JTAG_SRAM_ALGORITHM(m_programmer.get(), m_view.get(), nullptr),
                 MSG_INTERNAL_ERROR);
}

TEST_F(SramTest, EraseOnlyElementIsNotConfigured) {
    make_cable();
    add("VF2A20", 64)->set_operation_mask(PGM_OP_ERASE);
    add("VF2A20", 64);
    EXPECT_FALSE(sram().set_active_device(0, DEFAULT_STATE));
    EXPECT_TRUE(sram().set_active_device(1, DEFAULT_STATE));
    EXPECT_EQ(sram().reset_active_device(), true);
}

// Family-55 devices get leading zeros so that the shift, counted with the extra TCK cycles
// and their chain position, ends on a byte boundary.
struct PAD_CASE {
    int extra_tck;
    std::vector<unsigned> expected_pad;  // by chain position 0..8
};

void PrintTo(const PAD_CASE& c, std::ostream* os) {
    *os << "extra TCK " << c.extra_tck << ", pads";
    for (const unsigned p : c.expected_pad) {
        *os << " " << p;
    }
}

class SramPaddingTest : public SramTest, public ::testing::WithParamInterface<PAD_CASE> {};

TEST_P(SramPaddingTest, LeadingZerosByPosition) {
    const PAD_CASE& c = GetParam();
    m_settings.set("PGME_JTAG_PGM_EXTRA_TCK_CYCLES", std::to_string(c.extra_tck).c_str());
    make_cable();
    for (int i = 0; i < 9; ++i) {
        add(i == 4 ? "VF2A20" : "VF5C40", 100);
    }
    ASSERT_TRUE(run());
    const std::uint64_t stream_bits = 8ull * (100 + 12);
    const unsigned prepad_55 =
        PGM_DEVICE_INDEX::lookup_device("VF5C40")->get_info()->jtag_configuration_prepad_bits;
    for (unsigned p = 0; p < 9; ++p) {
        const auto scans = scans_under(model(p), sim::SramFpga::kConfigure);
        ASSERT_EQ(scans.size(), 1u) << p;
        const std::uint64_t prepad = p == 4 ? 0 : prepad_55;
        // Every device of the chain sees the eight BYPASS bits of the others as well.
        EXPECT_EQ(scans[0], c.expected_pad[p] + prepad + stream_bits + 32 + 8) << "position " << p;
        EXPECT_EQ(model(p).memory(), m_data[p]) << p;
    }
}

INSTANTIATE_TEST_SUITE_P(Family55, SramPaddingTest,
                         ::testing::Values(
                             // Position 4 holds a device of another family: never padded.
                             PAD_CASE{0, {0, 7, 6, 5, 0, 3, 2, 1, 0}},
                             PAD_CASE{3, {5, 4, 3, 2, 0, 0, 7, 6, 5}},
                             PAD_CASE{-1, {1, 0, 7, 6, 0, 4, 3, 2, 1}}),
                         [](const auto& info) {
                             const int n = info.param.extra_tck;
                             return "ExtraTck" +
                                    (n < 0 ? "Minus" + std::to_string(-n) : std::to_string(n));
                         });

// The config-io instruction goes right before the configure instruction of every device when
// the setting asks for it or any active element needs it.
struct CONFIG_IO_CASE {
    const char* name;
    bool setting;
    bool element_flag;
};

void PrintTo(const CONFIG_IO_CASE& c, std::ostream* os) {
    *os << "setting " << (c.setting ? "on" : "off") << ", element flag "
        << (c.element_flag ? "on" : "off");
}

class SramConfigIoTest : public SramTest, public ::testing::WithParamInterface<CONFIG_IO_CASE> {};

TEST_P(SramConfigIoTest, LoadedBeforeTheConfigureInstruction) {
    const CONFIG_IO_CASE c = GetParam();
    if (c.setting) {
        m_settings.set("HALT_ON_CHIP_CC", "on");
    }
    make_cable();
    add("VF2A20", 64);
    add("VF2A20", 64)->set_use_config_io(c.element_flag);
    ASSERT_TRUE(run());
    const bool expected = c.setting || c.element_flag;
    EXPECT_EQ(sram().get_use_config_io(), expected);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto seen = instructions(model(i));
        const auto configure = std::find(seen.begin(), seen.end(), sim::SramFpga::kConfigure);
        ASSERT_NE(configure, seen.end()) << i;
        ASSERT_NE(configure, seen.begin()) << i;
        EXPECT_EQ(*(configure - 1) == sim::SramFpga::kConfigIo, expected) << i;
        EXPECT_EQ(count_of(seen, sim::SramFpga::kConfigIo), expected ? 1 : 0) << i;
        EXPECT_TRUE(model(i).conf_done()) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, SramConfigIoTest,
                         ::testing::Values(CONFIG_IO_CASE{"Neither", false, false},
                                           CONFIG_IO_CASE{"Setting", true, false},
                                           CONFIG_IO_CASE{"ElementFlag", false, true}),
                         tamsel::testing::CASE_NAME{});

TEST_F(SramTest, PorDelayLoadsTheConfigureInstructionTwice) {
    m_settings.set("PGME_JTAG_PGM_POR_DELAY", "2500");
    make_cable();
    add("VF2A20", 256);
    const std::uint64_t t0 = bench().now_ns();
    ASSERT_TRUE(run());
    const auto seen = instructions(model(0));
    EXPECT_EQ(count_of(seen, sim::SramFpga::kConfigure), 2);
    // Both loads come before the data and the data follows the second one.
    const auto first = std::find(seen.begin(), seen.end(), sim::SramFpga::kConfigure);
    ASSERT_NE(first, seen.end());
    EXPECT_EQ(*(first + 1), sim::SramFpga::kConfigure);
    EXPECT_TRUE(model(0).conf_done());
    EXPECT_GE(bench().now_ns() - t0, 2500000u);
}

TEST_F(SramTest, ClkusrSkipsTheConfDoneRead) {
    m_settings.set("use_clkusr_during_programming", "on");
    make_cable();
    add("VF2A20", 256);
    // Even a stream the device refuses counts: the status is not read.
    m_chain[0].get_bitfield()->get_base_address()[16] ^= 0x01;
    m_messages.clear();
    PGME_JTAG_SRAM_ALGORITHM& a = sram();
    ASSERT_TRUE(a.initialize_devices());
    EXPECT_EQ(a.program(DEFAULT_STATE, nullptr), 1u);
    EXPECT_EQ(count_of(instructions(model(0)), sim::SramFpga::kStatus), 0);
    EXPECT_FALSE(has(m_messages, "EPGME_DEVICE_CONDONE_ERROR"));
    a.unlock_devices(true);
}

TEST_F(SramTest, TwoPassDeviceCountsOnce) {
    make_cable();
    PGM_DEVICE twice = *PGM_DEVICE_INDEX::lookup_device("VF2A20");
    PGMIO_DEVICE_INFO info = *twice.get_info();
    info.fi_program_twice = true;
    twice.m_info = &info;
    add("VF2A20", 300, nlohmann::json::object(), &twice);
    add("VF2A20", 300);
    m_messages.clear();
    ASSERT_TRUE(run(true));

    // Two configurations of the first device with a start-up between them.
    const auto seen = instructions(model(0));
    EXPECT_EQ(scans_under(model(0), sim::SramFpga::kConfigure).size(), 2u);
    const auto first = std::find(seen.begin(), seen.end(), sim::SramFpga::kConfigure);
    const auto startup = std::find(first, seen.end(), sim::SramFpga::kStartup);
    EXPECT_NE(std::find(startup, seen.end(), sim::SramFpga::kConfigure), seen.end());
    EXPECT_EQ(scans_under(model(1), sim::SramFpga::kConfigure).size(), 1u);
    EXPECT_EQ(first_args(m_messages, "IPGME_JTAG_CONFIG_STARTED"),
              (std::vector<long long>{1, 1, 2}));
    EXPECT_EQ(first_args(m_messages, "IPGME_CONFIGURATION_SUCCEEDED"), (std::vector<long long>{2}));
    EXPECT_TRUE(sram().get_lock_at_initialize());
    EXPECT_TRUE(sram().get_unlock_at_end());
    EXPECT_EQ(m_chain[0].get_option_bit(NPCF_OB_DATA_DISABLE_COL_BITS_UPDATED), 0u);
    EXPECT_EQ(model(0).memory(), m_data[0]);
}

// The host raises the stop while the bitstream streams; the device fails after the shift and
// the run is reported as canceled.
PGME_PROGRAMMER* g_stopping_programmer = nullptr;

TEST_F(SramTest, UserStopDuringTheShiftFailsTheDevice) {
    make_cable();
    add("VF2A20", 1 << 20);  // long enough for the server to report progress
    add("VF2A20", 64);
    PGME_PROGRAMMER programmer;
    ASSERT_TRUE(programmer.set_hardware(1));
    g_stopping_programmer = &programmer;
    programmer.set_progress_func([](unsigned percent) {
        if (percent > 0) {
            g_stopping_programmer->set_user_stop(true);
        }
    });
    m_messages.clear();
    EXPECT_FALSE(programmer.engage(PGM_MODE_JTAG, m_chain.elements(), false, nullptr));
    g_stopping_programmer = nullptr;
    // The data went out, but the device was not counted, its status never read and the next
    // device never started.
    EXPECT_EQ(scans_under(model(0), sim::SramFpga::kConfigure).size(), 1u);
    EXPECT_EQ(count_of(instructions(model(0)), sim::SramFpga::kStatus), 0);
    EXPECT_TRUE(scans_under(model(1), sim::SramFpga::kConfigure).empty());
    EXPECT_FALSE(has(m_messages, "IPGME_CONFIGURATION_SUCCEEDED"));
    EXPECT_TRUE(has(m_messages, "IPGME_OPERATION_CANCELLED"));
    EXPECT_FALSE(has(m_messages, "EPGME_OPERATION_FAILED"));
}

TEST_F(SramTest, ProgressComesFromTheServer) {
    static std::vector<unsigned> percents;
    percents.clear();
    make_cable();
    add("VF2A20", 1 << 20);  // long enough for the server to report progress
    sram();
    m_programmer->set_progress_func([](unsigned p) { percents.push_back(p); });
    g_last_percent.store(37);
    ASSERT_TRUE(run());
    ASSERT_GE(percents.size(), 3u);
    EXPECT_EQ(percents.front(), 0u);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_GE(percents.back(), 99u);
}

// SRAM-configured PUGABON: the internal flash gets its four marker words unless the device
// says (captured IR bit 2) that it already holds them.
class SramPugabonTest : public SramTest {
  protected:
    // The database's LKD16, whose second configuration entry holds the internal-flash constants
    // (W = 128, V = 0x800). The element expects the feature-ID word of those constants.
    PGM_CHAIN_ELEMENT* add_pugabon(bool flash_good,
                                   nlohmann::json params = nlohmann::json::object(),
                                   PGM_DEVICE* device = nullptr) {
        params["pugabon"] = true;
        params["flash_good"] = flash_good;
        PGM_CHAIN_ELEMENT* e = add("LKD16", 1024, params, device);
        e->set_sram_pugabon(true);
        const auto& entries = e->get_device()->get_pcf_info()->get_pcf_file_info("lkd16");
        if (entries.size() >= 2 && entries[1]->get_internal_flash_constants() != nullptr) {
            e->set_flag(PGM_FLAG_PB_FID,
                        entries[1]->get_internal_flash_constants()->get_feature_id());
        }
        return e;
    }

    // A copy of LKD16 whose second configuration entry is `flash` (null: none).
    PGM_DEVICE* lkd16_with(const PGMIO_INTERNAL_FLASH_CONSTANTS* flash) {
        m_device = *PGM_DEVICE_INDEX::lookup_device("LKD16");
        const auto& entries = m_device.get_pcf_info()->get_pcf_file_info("lkd16");
        EXPECT_FALSE(entries.empty());
        m_container.add("LKD16", std::make_unique<PGMIO_PCF_FILE_INFO>(*entries[0]));
        auto second = std::make_unique<PGMIO_PCF_FILE_INFO>();
        second->m_name = "LKD16";
        if (flash != nullptr) {
            second->m_has_internal_flash = true;
            second->m_internal_flash = *flash;
        }
        m_container.add("LKD16", std::move(second));
        m_device.m_pcf = &m_container;
        return &m_device;
    }

    PGM_DEVICE m_device;
    PGM_PCF_CONTAINER m_container;
};

TEST_F(SramPugabonTest, DatabaseHoldsTheFlashConstantsTheDeviceReports) {
    const PGM_DEVICE* d = PGM_DEVICE_INDEX::lookup_device("LKD16");
    ASSERT_NE(d, nullptr);
    const auto& entries = d->get_pcf_info()->get_pcf_file_info("LKD16");
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0]->get_internal_flash_constants(), nullptr);
    const PGMIO_INTERNAL_FLASH_CONSTANTS* flash = entries[1]->get_internal_flash_constants();
    ASSERT_NE(flash, nullptr);
    unsigned width = 0, v = 0;
    ASSERT_TRUE(flash->get_block_info(8, width, v));
    EXPECT_EQ(width, 128u);
    EXPECT_EQ(v, 0x800u);
    EXPECT_FALSE(flash->get_block_info(PGMIO_INTERNAL_FLASH_CONSTANTS::N_ENTRIES, width, v));
    // The simulated device reports the same feature word and uses the same geometry.
    const sim::SramFpga::Config model;
    EXPECT_EQ(flash->get_feature_id(), model.feature_word);
    EXPECT_EQ(width, model.flash_width);
    EXPECT_EQ(v, model.flash_v);
}

TEST_F(SramPugabonTest, WritesTheFourMarkerWords) {
    make_cable();
    add_pugabon(false);
    const std::vector<std::uint32_t> before = model(0).flash();
    unsigned long out = 0;
    ASSERT_TRUE(run(false, &out));
    EXPECT_EQ(out & 1ul, 1ul);

    const std::uint32_t addresses[4] = {0x1FB, 28, 0x200, 0x204};
    const std::uint32_t words[4] = {0x6C48A50F, 0xFFF7E7FF, 0x6C48A50F, 0x6C48A50F};
    std::vector<std::uint32_t> expected(before.size(), 0xFFFFFFFFu);
    for (int i = 0; i < 4; ++i) {
        expected[addresses[i]] = words[i];
    }
    EXPECT_EQ(model(0).flash(), expected);
    EXPECT_TRUE(model(0).flash_good());
    EXPECT_FALSE(model(0).in_isp());
    EXPECT_EQ(model(0).memory(), m_data[0]);

    std::uint32_t computed[4];
    PGME_JTAG_SRAM_ALGORITHM::internal_flash_addresses(128, 0x800, computed);
    EXPECT_EQ(std::vector<std::uint32_t>(computed, computed + 4),
              std::vector<std::uint32_t>(addresses, addresses + 4));
    EXPECT_EQ(PGME_JTAG_SRAM_ALGORITHM::feature_word_address(128), 0x80009u);
    EXPECT_EQ(PGME_JTAG_SRAM_ALGORITHM::feature_word_address(64), 0x80005u);
}

TEST_F(SramPugabonTest, LeavesAGoodFlashUntouched) {
    make_cable();
    add_pugabon(true);
    const std::vector<std::uint32_t> before = model(0).flash();
    unsigned long out = 1;
    ASSERT_TRUE(run(false, &out));
    EXPECT_EQ(out & 1ul, 0ul);
    EXPECT_EQ(model(0).flash(), before);
    EXPECT_EQ(count_of(instructions(model(0)), sim::SramFpga::kFlashErase), 0);
    EXPECT_EQ(count_of(instructions(model(0)), sim::SramFpga::kFlashProgram), 0);
    EXPECT_FALSE(model(0).in_isp());
    EXPECT_TRUE(model(0).conf_done());
}

TEST_F(SramPugabonTest, UnknownFeatureWordStopsBeforeTheBitstream) {
    make_cable();
    add_pugabon(false)->set_flag(PGM_FLAG_PB_FID, 0x12345678);
    const std::vector<std::uint32_t> before = model(0).flash();
    EXPECT_FALSE(run());
    EXPECT_EQ(model(0).flash(), before);
    EXPECT_FALSE(model(0).in_isp());
    EXPECT_TRUE(scans_under(model(0), sim::SramFpga::kConfigure).empty());
}

// A marker word that does not take while the flash reports the program done: the check of the
// IR capture after the IDCODE reads finds the flash unmarked and stops before the bitstream.
TEST_F(SramPugabonTest, MarkerWordThatDoesNotTakeFailsTheFinalCheck) {
    make_cable();
    add_pugabon(false);
    ASSERT_TRUE(
        model(0).set_fault("flash_stuck_word", nlohmann::json(model(0).flash_mark_addresses()[2])));
    EXPECT_FALSE(run());
    EXPECT_FALSE(model(0).flash_good());
    EXPECT_FALSE(model(0).in_isp());
    EXPECT_TRUE(scans_under(model(0), sim::SramFpga::kConfigure).empty());
}

// Devices that need them get the IOCSR image after start-up and the oscillator bypass before
// and after configuration, each through a private handle.
TEST_F(SramPugabonTest, IocsrAndOscillatorBypass) {
    make_cable();
    PGM_CHAIN_ELEMENT* e = add_pugabon(true);
    add("VF2A20", 128);
    e->set_flag(PGM_FLAG_VAPEKAVES_SPECIAL_TREAT, (1u << 0) | (1u << 2));
    const std::uint32_t n = e->get_iocsr_size();
    ASSERT_GT(n, 0u);
    const std::vector<std::uint8_t> iocsr = pattern(n / 8, 99);
    e->get_bitfield()->add_section("iocsr", 0, iocsr.data(), n);
    ASSERT_TRUE(run());

    EXPECT_EQ(model(0).iocsr_writes(), 1u);
    for (std::uint32_t i = 0; i < n; ++i) {
        ASSERT_EQ(model(0).iocsr().get(i), ((iocsr[i / 8] >> (i % 8)) & 1) != 0) << i;
    }
    EXPECT_EQ(model(1).iocsr_writes(), 0u);
    const auto ops = opcodes(model(0));
    const auto before = std::find(ops.begin(), ops.end(), 0x2EEu);
    const auto after = std::find(ops.begin(), ops.end(), 0x1EEu);
    const std::uint32_t program_op = e->get_device()->jtag_info()->instr_code(PGM_INSTR_PROGRAM);
    const auto configure = std::find(ops.begin(), ops.end(), program_op);
    ASSERT_NE(before, ops.end());
    ASSERT_NE(after, ops.end());
    EXPECT_LT(before, configure);
    EXPECT_LT(configure, after);
    const auto vf2_ops = opcodes(model(1));
    EXPECT_EQ(std::count(vf2_ops.begin(), vf2_ops.end(), 0x2EEu), 0);
    EXPECT_TRUE(model(0).conf_done());
    EXPECT_TRUE(model(1).conf_done());
}

// The database's internal-flash records: what a good one gives, and bad ones refused with the
// entry named.
std::string database_with_flash(const std::string& internal_flash) {
    return R"({"format": 1, "families": [{"number": 61, "name": "LKD"}],
               "devices": [{"name": "LKX", "number": 7, "family": 61,
                            "jtag": {"ir_length": 10},
                            "pcf": [{}, {"internal_flash": )" +
           internal_flash + "}]}]}";
}

TEST(SramFlashConstantsDatabase, RecordIsReadAndCheckedWhenLoaded) {
    std::string error;
    auto db =
        PGM_DEVICE_DATABASE::load_from_text(database_with_flash(R"({"feature_id": "0x12345678",
                                "blocks": {"8": {"size": 64, "start": "0x400"},
                                           "1": {"size": 1024, "start": 16}}})"),
                                            "flash.json", &error);
    ASSERT_NE(db, nullptr) << error;
    const auto& entries = db->pcf_container()->get_pcf_file_info("lkx");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]->get_internal_flash_constants(), nullptr);
    const PGMIO_INTERNAL_FLASH_CONSTANTS* flash = entries[1]->get_internal_flash_constants();
    ASSERT_NE(flash, nullptr);
    EXPECT_EQ(flash->get_feature_id(), 0x12345678u);
    unsigned size = 0, start = 0;
    ASSERT_TRUE(flash->get_block_info(8, size, start));
    EXPECT_EQ(size, 64u);
    EXPECT_EQ(start, 0x400u);
    ASSERT_TRUE(flash->get_block_info(1, size, start));
    EXPECT_EQ(size, 1024u);
    EXPECT_EQ(start, 16u);
    ASSERT_TRUE(flash->get_block_info(6, size, start));  // not listed
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(start, 0u);

    const struct {
        const char* record;
        const char* expected;
    } bad[] = {
        {R"([])", "internal_flash: not an object"},
        {R"({"blocks": []})", "\"blocks\" is not an object"},
        {R"({"blocks": {"9": {"size": 1, "start": 0}}})", "block entry \"9\" is not 0 to 8"},
        {R"({"blocks": {"x": {"size": 1, "start": 0}}})", "block entry \"x\""},
        {R"({"blocks": {"8": {"start": 0}}})", "block 8: missing \"size\""},
        {R"({"blocks": {"8": 128}})", "block 8: not an object"},
        {R"({"blocks": {"8": {"size": 128, "start": "0x100000000"}}})", "out of range"},
        {R"({"feature_id": -1})", "\"feature_id\" is negative"},
    };
    for (const auto& c : bad) {
        error.clear();
        EXPECT_EQ(PGM_DEVICE_DATABASE::load_from_text(database_with_flash(c.record), "flash.json",
                                                      &error),
                  nullptr)
            << c.record;
        EXPECT_NE(error.find("device entry 0 (\"LKX\") pcf entry 1 internal_flash"),
                  std::string::npos)
            << error;
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.record << ": " << error;
    }
}

// Through the run driver: an SRAM-configured PUGABON device behind another FPGA. Its
// internal-flash instructions are not in the other device's list, yet must be claimed.
TEST_F(SramPugabonTest, BehindAnotherFpga) {
    make_cable();
    add("VF2A20", 256);
    add_pugabon(false);
    PGME_PROGRAMMER programmer;
    ASSERT_TRUE(programmer.set_hardware(1));
    m_messages.clear();
    unsigned long out = 0;
    ASSERT_TRUE(programmer.engage(PGM_MODE_JTAG, m_chain.elements(), false, &out));
    EXPECT_EQ(out & 1ul, 1ul);
    EXPECT_TRUE(model(1).flash_good());
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(model(i).user_mode()) << i;
        EXPECT_EQ(model(i).memory(), m_data[i]) << i;
    }
    EXPECT_FALSE(has(m_messages, "EPGME_UNEXPECTED_ERROR"));
    EXPECT_EQ(first_args(m_messages, "IPGME_CONFIGURATION_SUCCEEDED"), (std::vector<long long>{2}));
}

// The marker words follow the width and block value of the device's flash constants.
struct FLASH_GEOMETRY {
    unsigned width;
    unsigned v;
};

void PrintTo(const FLASH_GEOMETRY& g, std::ostream* os) {
    *os << "width " << g.width << ", block value 0x" << std::hex << g.v << std::dec;
}

class SramFlashGeometryTest : public SramPugabonTest,
                              public ::testing::WithParamInterface<FLASH_GEOMETRY> {};

TEST_P(SramFlashGeometryTest, MarksWhereTheConstantsSay) {
    const FLASH_GEOMETRY g = GetParam();
    PGMIO_INTERNAL_FLASH_CONSTANTS flash;
    flash.m_blocks[8] = {g.width, g.v};
    flash.m_feature_id = 0x4C4B4431;
    make_cable();
    add_pugabon(false, {{"flash_width", g.width}, {"flash_v", g.v}}, lkd16_with(&flash));
    unsigned long out = 0;
    ASSERT_TRUE(run(false, &out));
    EXPECT_EQ(out & 1ul, 1ul);
    EXPECT_TRUE(model(0).flash_good());
    // Nothing but the four marks was programmed.
    const auto marks = model(0).flash_mark_addresses();
    for (std::size_t a = 0; a < model(0).flash().size(); ++a) {
        if (std::find(marks.begin(), marks.end(), a) == marks.end()) {
            ASSERT_EQ(model(0).flash()[a], 0xFFFFFFFFu) << a;
        }
    }
    EXPECT_TRUE(model(0).conf_done());
}

INSTANTIATE_TEST_SUITE_P(Geometries, SramFlashGeometryTest,
                         ::testing::Values(FLASH_GEOMETRY{128, 0x800}, FLASH_GEOMETRY{64, 0x400},
                                           FLASH_GEOMETRY{128, 0x1000}),
                         [](const auto& info) {
                             return "Width" + std::to_string(info.param.width) + "_V" +
                                    std::to_string(info.param.v);
                         });

// Through the run driver: a device without internal-flash constants is a broken invariant,
// reported as such, with nothing left open and the flash not entered.
TEST_F(SramPugabonTest, MissingFlashConstantsIsAnInternalError) {
    make_cable();
    add_pugabon(false, nlohmann::json::object(), lkd16_with(nullptr));
    m_chain[0].set_flag(PGM_FLAG_PB_FID, 0x4C4B4431);
    PGME_PROGRAMMER programmer;
    ASSERT_TRUE(programmer.set_hardware(1));
    m_messages.clear();
    EXPECT_FALSE(programmer.engage(PGM_MODE_JTAG, m_chain.elements(), false, nullptr));
    bool reported = false;
    for (const auto& p : m_messages.posted()) {
        if (p.id == "EPGME_PROCESSING_ERROR") {
            reported = std::get<std::string>(p.args.at(0)).find("flash_constant != NULL") !=
                       std::string::npos;
        }
    }
    EXPECT_TRUE(reported);
    EXPECT_EQ(count_of(instructions(model(0)), sim::SramFpga::kEnableIsp), 0);
    EXPECT_TRUE(scans_under(model(0), sim::SramFpga::kConfigure).empty());
}

// A failed IOCSR write fails the run, but the oscillator bypass after configuration still
// reaches the devices that need it.
TEST_F(SramPugabonTest, BypassAfterConfigurationFollowsAFailedIocsrWrite) {
    make_cable();
    PGM_CHAIN_ELEMENT* e = add_pugabon(true);
    e->set_flag(PGM_FLAG_VAPEKAVES_SPECIAL_TREAT, (1u << 0) | (1u << 2));
    const std::vector<std::uint8_t> iocsr = pattern(e->get_iocsr_size() / 8, 7);
    e->get_bitfield()->add_section("iocsr", 0, iocsr.data(), e->get_iocsr_size());
    // zep_access_ir calls: 1 the bypass before configuration, 2 the first of the IOCSR write.
    bench().inject_fault("zep_access_ir", 2, ZEP_ERR_NOT_RESPONDING);
    m_messages.clear();
    EXPECT_FALSE(run());
    EXPECT_TRUE(model(0).conf_done());
    EXPECT_EQ(model(0).iocsr_writes(), 0u);
    const auto ops = opcodes(model(0));
    EXPECT_EQ(std::count(ops.begin(), ops.end(), 0x2EEu), 1);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), 0x1EEu), 1);
    EXPECT_FALSE(has(m_messages, "IPGME_CONFIGURATION_SUCCEEDED"));
}

// Devices whose configuration logic sits behind an active parallel flash get the disengage
// instruction before configuring and the engage instruction after a failed configuration, also
// when the failure comes before the disengage.
struct APF_CASE {
    const char* what;
    bool pugabon_bad_fid;  // the internal-flash step fails before any configure instruction
    bool corrupt;          // the device refuses the stream
    bool ok;
};

void PrintTo(const APF_CASE& c, std::ostream* os) {
    *os << c.what;
}

class SramApfTest : public SramPugabonTest, public ::testing::WithParamInterface<APF_CASE> {};

TEST_P(SramApfTest, EngageFollowsAFailedConfiguration) {
    const APF_CASE& c = GetParam();
    make_cable();
    const char* name = c.pugabon_bad_fid ? "LKD16" : "VF2A20";
    m_device = *PGM_DEVICE_INDEX::lookup_device(name);
    PGMIO_DEVICE_INFO info = *m_device.get_info();
    info.issue_apf_disengage = true;
    m_device.m_info = &info;
    if (c.pugabon_bad_fid) {
        add_pugabon(false, nlohmann::json::object(), &m_device)->set_flag(PGM_FLAG_PB_FID, 1);
    } else {
        add(name, 200, nlohmann::json::object(), &m_device);
    }
    if (c.corrupt) {
        model(0).set_fault("corrupt", true);
    }
    EXPECT_EQ(run(), c.ok) << c.what;
    const auto seen = instructions(model(0));
    const auto disengage = std::find(seen.begin(), seen.end(), PGM_INSTR_APF_DISENGAGE);
    const auto configure = std::find(seen.begin(), seen.end(), sim::SramFpga::kConfigure);
    const long engages = count_of(seen, PGM_INSTR_APF_ENGAGE);
    if (c.pugabon_bad_fid) {
        EXPECT_EQ(disengage, seen.end()) << c.what;
        EXPECT_EQ(configure, seen.end()) << c.what;
    } else {
        ASSERT_NE(disengage, seen.end()) << c.what;
        EXPECT_LT(disengage, configure) << c.what;
    }
    EXPECT_EQ(engages, c.ok ? 0 : 1) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, SramApfTest,
                         ::testing::Values(APF_CASE{"configured", false, false, true},
                                           APF_CASE{"stream refused", false, true, false},
                                           APF_CASE{"internal flash refused", true, false, false}),
                         [](const auto& info) {
                             return tamsel::testing::test_name(info.param.what);
                         });

// A failure of the private bypass handle (its lock refused, or the instruction refused) stops
// the run before any bitstream; whatever was opened is given back.
struct BYPASS_FAULT {
    const char* function;
    unsigned nth;
    ZEP_ERROR code;
};

void PrintTo(const BYPASS_FAULT& f, std::ostream* os) {
    *os << f.function << " #" << f.nth << " fails with " << f.code;
}

class SramBypassFaultTest : public SramTest, public ::testing::WithParamInterface<BYPASS_FAULT> {};

TEST_P(SramBypassFaultTest, FailsTheRunAndReleasesTheHandle) {
    make_cable();
    add("VF2A20", 64)->set_flag(PGM_FLAG_VAPEKAVES_SPECIAL_TREAT, 1u << 2);
    bench().inject_fault(GetParam().function, GetParam().nth, GetParam().code);
    EXPECT_FALSE(run());
    EXPECT_TRUE(scans_under(model(0), sim::SramFpga::kConfigure).empty());
    EXPECT_EQ(bench().handles().size(), 0u);
}

// The first handle lock is taken by unlock_devices_and_close, the second by the bypass open.
INSTANTIATE_TEST_SUITE_P(Faults, SramBypassFaultTest,
                         ::testing::Values(BYPASS_FAULT{"zep_access_ir", 1, ZEP_ERR_NOT_RESPONDING},
                                           BYPASS_FAULT{"zep_lock", 2, ZEP_ERR_DEVICE_IN_USE},
                                           BYPASS_FAULT{"zep_open_device", 2, ZEP_ERR_OPEN_FAILED}),
                         [](const auto& info) {
                             return std::string(info.param.function) + "_" +
                                    std::to_string(info.param.nth);
                         });

// The old network cable limits one shift; bitstreams above 0x6000000 bits go in pieces.
class SramShiftLimitTest : public SramTest {
  protected:
    static constexpr std::size_t kBigBytes = (0x6000000 / 8) + 4096;

    void add_big() { add("VF2A20", kBigBytes); }
    std::uint64_t big_scan_bits() const { return 8ull * (kBigBytes + 12) + 32; }
    std::size_t dr_scans_of(unsigned position) {
        std::size_t n = 0;
        for (const auto& ev : bench().log().events()) {
            if (ev.kind == sim::EventKind::DrScan && ev.position == static_cast<int>(position)) {
                ++n;
            }
        }
        return n;
    }
};

TEST_F(SramShiftLimitTest, CableLimitSplitsOneScan) {
    sim::Cable& c = make_cable("EthernetTefex");
    c.set_parameter("MaxShiftLen", 1 << 20);
    add_big();
    ASSERT_TRUE(run());
    EXPECT_TRUE(sram().is_shift_limited_cable());
    EXPECT_EQ(sram().get_cable_max_shift(), 1u << 20);
    // One Shift-DR for the device, made of pieces the cable can take.
    EXPECT_EQ(scans_under(model(0), sim::SramFpga::kConfigure),
              (std::vector<std::uint64_t>{big_scan_bits()}));
    EXPECT_GE(dr_scans_of(0), big_scan_bits() / (1 << 20));
    EXPECT_EQ(model(0).memory(), m_data[0]);
}

TEST_F(SramShiftLimitTest, SettingChunksWhenTheCableTellsNothing) {
    m_settings.set("pgme_sram_max_shift_size", "16777230");
    make_cable("EthernetTefex");
    add_big();
    ASSERT_TRUE(run());
    EXPECT_EQ(sram().get_ini_max_shift(), 16777216u);
    const auto scans = scans_under(model(0), sim::SramFpga::kConfigure);
    const std::uint64_t total = big_scan_bits();
    ASSERT_EQ(scans.size(), (total + 16777215) / 16777216);
    EXPECT_EQ(scans.front(), 16777216u);
    EXPECT_EQ(scans.back(), total - 16777216ull * (scans.size() - 1));
    EXPECT_EQ(model(0).memory(), m_data[0]);
}

// A stop raised while the first piece streams is honoured after the last piece: the device
// gets its whole stream, is not counted, and the run is canceled.
PGME_PROGRAMMER* g_chunk_stopper = nullptr;

TEST_F(SramShiftLimitTest, UserStopWaitsForTheLastPiece) {
    m_settings.set("pgme_sram_max_shift_size", "33554432");
    make_cable("EthernetTefex");
    add_big();
    PGME_PROGRAMMER programmer;
    ASSERT_TRUE(programmer.set_hardware(1));
    g_chunk_stopper = &programmer;
    programmer.set_progress_func([](unsigned percent) {
        if (percent > 0) {
            g_chunk_stopper->set_user_stop(true);
        }
    });
    m_messages.clear();
    EXPECT_FALSE(programmer.engage(PGM_MODE_JTAG, m_chain.elements(), false, nullptr));
    g_chunk_stopper = nullptr;
    const auto scans = scans_under(model(0), sim::SramFpga::kConfigure);
    EXPECT_EQ(scans.size(), (big_scan_bits() + 33554431) / 33554432);
    std::uint64_t total = 0;
    for (const std::uint64_t n : scans) {
        total += n;
    }
    EXPECT_EQ(total, big_scan_bits());
    EXPECT_EQ(count_of(instructions(model(0)), sim::SramFpga::kStatus), 0);
    EXPECT_TRUE(has(m_messages, "IPGME_OPERATION_CANCELLED"));
    EXPECT_FALSE(has(m_messages, "IPGME_CONFIGURATION_SUCCEEDED"));
}

TEST_F(SramShiftLimitTest, NoLimitKnownIsTooLarge) {
    make_cable("EthernetTefex");
    add_big();
    m_messages.clear();
    EXPECT_FALSE(run());
    ASSERT_TRUE(has(m_messages, "EPGME_PGME_SRAM_DEVICE_TOO_LARGE"));
    for (const auto& p : m_messages.posted()) {
        if (p.id == "EPGME_PGME_SRAM_DEVICE_TOO_LARGE") {
            ASSERT_EQ(p.args.size(), 2u);
            EXPECT_EQ(std::get<std::string>(p.args[0]), "VF2A20");
            EXPECT_EQ(std::get<long long>(p.args[1]), 1);
        }
    }
    EXPECT_TRUE(scans_under(model(0), sim::SramFpga::kConfigure).empty());
}

TEST_F(SramShiftLimitTest, SecondGenerationCableIsNeverLimited) {
    sim::Cable& c = make_cable("EthernetTefex II");
    c.set_parameter("MaxShiftLen", 1000);
    add_big();
    ASSERT_TRUE(run());
    EXPECT_FALSE(sram().is_shift_limited_cable());
    EXPECT_EQ(sram().get_cable_max_shift(), 0u);
    EXPECT_EQ(scans_under(model(0), sim::SramFpga::kConfigure),
              (std::vector<std::uint64_t>{big_scan_bits()}));
    EXPECT_EQ(model(0).memory(), m_data[0]);
}

struct CABLE_CASE {
    const char* name;
    bool limited;
};

void PrintTo(const CABLE_CASE& c, std::ostream* os) {
    *os << '"' << c.name << '"' << (c.limited ? " limited" : " not limited");
}

class SramCableNameTest : public SramTest, public ::testing::WithParamInterface<CABLE_CASE> {};

TEST_P(SramCableNameTest, OnlyTheOldNetworkCableIsLimited) {
    sim::Cable& c = make_cable(GetParam().name);
    c.set_parameter("MaxShiftLen", 1000);
    add("VF2A20", 64);
    ASSERT_TRUE(run());
    EXPECT_EQ(sram().is_shift_limited_cable(), GetParam().limited);
    EXPECT_EQ(sram().get_cable_max_shift(), GetParam().limited ? 992u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Names, SramCableNameTest,
                         ::testing::Values(CABLE_CASE{"EthernetTefex", true},
                                           CABLE_CASE{"EthernetTefex II", false},
                                           CABLE_CASE{"EthernetTefexII", false},
                                           CABLE_CASE{"USB-Tefex", false},
                                           CABLE_CASE{"SimCable", false}),
                         tamsel::testing::CASE_NAME{});

}  // namespace
