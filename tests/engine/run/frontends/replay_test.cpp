// The replay writers do what the engine does: for a table of chains, the engine's own JTAG run
// on one bench and the STAPL byte-code replay of the same chain, played by the engine's player
// on a second bench, must show every device model the same instruction loads and data scans,
// wait the same times, and leave the devices in the same state. The SVF output is written from
// the same replay steps (and played through openocd in svf_test.cpp).
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kelvo/pgm_chain_element.h"
#include "kelvo/pgmio_bitfield.h"
#include "kelvo/pgmio_cdf.h"
#include "kelvo/pgmio_error.h"
#include "kelvo/pgmio_jam.h"
#include "kelvo/pgmio_svf.h"
#include "kelvo/sram_bitstream.h"
#include "lazeba/fio_path.h"
#include "pgme_engine.h"
#include "pgme_jbi.h"
#include "sim/bench.h"
#include "sim/models/sram_fpga.h"
#include "support/chain_elements.h"
#include "support/message_recorder.h"
#include "support/owned_elements.h"
#include "zofos/cfg.h"

namespace {

using tamsel::testing::OWNED_ELEMENTS;

// What one run did to the bench: per SRAM FPGA model its instruction loads and data scans, the
// waits, and the device states at the end.
struct TRACE {
    std::vector<std::string> device_events;
    std::vector<uint32_t> delays;
    std::vector<std::string> states;
};

// A device's history as a player of any kind shows it: the instructions it took and the
// lengths of its data scans. Two things are left out: the server's own chain reads (a reset,
// then an unwritten scan of 32 bits per device plus 64), which only the engine's client makes,
// and a reset instruction that another instruction replaces before any data scan.
std::vector<std::string> history(const sim::SramFpga& fpga, std::size_t chain_length,
                                 uint32_t reset_opcode) {
    const auto& events = fpga.events();
    std::vector<std::string> out;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& e = events[i];
        const bool next_is_probe =
            i + 1 < events.size() && events[i + 1].kind == sim::SramFpga::Event::Kind::Data &&
            !events[i + 1].written && events[i + 1].length == 32 * chain_length + 64;
        const bool next_is_instruction =
            i + 1 >= events.size() || events[i + 1].kind == sim::SramFpga::Event::Kind::Instruction;
        std::ostringstream s;
        if (e.kind == sim::SramFpga::Event::Kind::Instruction) {
            if (next_is_probe || (e.opcode == reset_opcode && next_is_instruction)) {
                continue;
            }
            s << "IR " << std::hex << e.opcode;
        } else {
            if (!e.written && e.length == 32 * chain_length + 64) {
                continue;
            }
            s << "DR " << e.length;
        }
        out.push_back(s.str());
    }
    return out;
}

TRACE trace_of(sim::Bench& bench) {
    TRACE t;
    sim::Cable& c = bench.cable(0);
    for (std::size_t p = 0; p < c.chain().size(); ++p) {
        auto* fpga = dynamic_cast<sim::SramFpga*>(&c.device(p));
        if (fpga == nullptr) {
            continue;
        }
        for (const std::string& e :
             history(*fpga, c.chain().size(), *fpga->spec().opcode(PGM_INSTR_IDCODE))) {
            t.device_events.push_back(std::to_string(p) + ": " + e);
        }
        std::ostringstream s;
        s << p << ": conf_done " << fpga->conf_done() << " user " << fpga->user_mode() << " memory "
          << fpga->memory().size() << " iocsr " << fpga->iocsr_writes();
        t.states.push_back(s.str());
    }
    for (const sim::Event& e : bench.log().events()) {
        if (e.kind == sim::EventKind::Delay && e.value != 0) {
            t.delays.push_back(e.value);
        }
    }
    return t;
}

// One device of a case: database name, bench model, operation mask, element set-up.
struct DEVICE {
    std::string name;
    std::string model = "sram_fpga";
    unsigned op_mask = PGM_OP_PROGRAM;
    std::function<void(PGM_CHAIN_ELEMENT&)> setup = {};
    nlohmann::json params = nlohmann::json::object();
};

struct CHAIN_CASE {
    const char* name;
    std::vector<DEVICE> devices;
    std::vector<std::pair<const char*, const char*>> settings = {};
    PGMIO_REPLAY_OPTIONS options = {};
};

std::vector<uint8_t> pattern(std::size_t n, unsigned seed) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>((i * 37 + seed * 11) % 251);
    }
    return v;
}

// The elements of a case: a bitstream of its own for every SRAM device.
void build(const CHAIN_CASE& c, tamsel::testing::CHAIN_ELEMENTS& chain) {
    for (std::size_t i = 0; i < c.devices.size(); ++i) {
        const DEVICE& d = c.devices[i];
        PGM_CHAIN_ELEMENT* e = chain.add(d.name, d.op_mask);
        e->create_pcf_tree();
        const PGMIO_DEVICE_INFO* info = e->get_device()->get_info();
        if (info != nullptr && info->sram_count != 0) {
            // Each device's own amount of configuration data.
            const std::vector<uint8_t> data =
                pattern((e->get_device()->get_bitstream_bits() + 7) / 8, static_cast<unsigned>(i));
            const std::vector<uint8_t> stream = sram_bitstream_build(data.data(), data.size());
            auto* bf = new PGMIO_BITFIELD();
            bf->add_section("sram", 0, stream.data(), 8ull * stream.size());
            if (e->get_iocsr_size() != 0) {
                const std::vector<uint8_t> io = pattern(e->get_iocsr_size() / 8, 99);
                bf->add_section("iocsr", 0, io.data(), e->get_iocsr_size());
            }
            e->set_bitfield(bf);
        }
        if (d.setup) {
            d.setup(*e);
        }
    }
}

class ReplayTest : public ::testing::Test {
  protected:
    std::shared_ptr<sim::Bench> make_bench(const CHAIN_CASE& c) {
        auto b = std::make_shared<sim::Bench>();
        sim::Cable& cable = b->add_cable({});
        for (const DEVICE& d : c.devices) {
            cable.add_device(d.name, d.model, d.params);
        }
        return b;
    }

    // The engine's own JTAG run of the chain.
    TRACE engine_run(const CHAIN_CASE& c, std::vector<PGM_CHAIN_ELEMENT*>& elements) {
        auto bench = make_bench(c);
        sim::set_current_bench(bench);
        PGME_PROGRAMMER programmer;
        EXPECT_TRUE(programmer.set_hardware(1));
        unsigned long sram_result = 0;
        m_messages.clear();
        EXPECT_TRUE(programmer.engage(PGM_MODE_JTAG, &elements, c.options.two_pass, &sram_result))
            << last_message();
        TRACE t = trace_of(*bench);
        sim::set_current_bench(nullptr);
        return t;
    }

    // The byte-code replay of the chain, played through the STAPL road.
    TRACE replay_run(const CHAIN_CASE& c, std::vector<PGM_CHAIN_ELEMENT*>& elements) {
        PGMIO_JAM jam;
        jam.replay = c.options;
        std::vector<uint8_t> code;
        EXPECT_TRUE(jam.create_output_byte_code(&elements, &code)) << PGMIO_ERROR::last();
        auto bench = make_bench(c);
        sim::set_current_bench(bench);
        PGME_PROGRAMMER programmer;
        EXPECT_TRUE(programmer.set_hardware(1));
        PGM_CHAIN_ELEMENT element;
        element.set_path(FIO_PATH("replay.jbc"));
        element.set_operation_mask(PGM_OP_PROGRAM);
        auto* data = new PGMIO_BITFIELD;
        data->set_kind("jbc");
        data->set_jam_buffer(code);
        data->set_jam_device_type(0x08);
        element.set_bitfield(data);
        std::vector<PGM_CHAIN_ELEMENT*> chain{&element};
        unsigned long sram_result = 0;
        m_messages.clear();
        EXPECT_TRUE(programmer.engage(PGM_MODE_JTAG, &chain, false, &sram_result))
            << last_message();
        TRACE t = trace_of(*bench);
        sim::set_current_bench(nullptr);
        return t;
    }

    std::string last_message() const {
        std::string all;
        for (const std::string& t : m_messages.texts()) {
            all += t + "\n";
        }
        return all;
    }

    CFG_SCOPED_OVERRIDE m_settings;
    tamsel::testing::MESSAGE_RECORDER m_messages;
};

// Element flag bits of the special treatments: IOCSR (bit 0), oscillator bypass (bit 2).
constexpr unsigned kIocsr = 1u << 0;
constexpr unsigned kIntosc = 1u << 2;

TEST_F(ReplayTest, ReplayDoesWhatTheEngineDoes) {
    auto flag = [](unsigned bits) {
        return [bits](PGM_CHAIN_ELEMENT& e) { e.set_flag(PGM_FLAG_VAPEKAVES_SPECIAL_TREAT, bits); };
    };
    // An SRAM-configured PUGABON element with the feature word its device answers.
    auto sram_pugabon = [](unsigned bits) {
        return [bits](PGM_CHAIN_ELEMENT& e) {
            e.set_sram_pugabon(true);
            e.set_flag(PGM_FLAG_VAPEKAVES_SPECIAL_TREAT, bits);
            const auto& entries = e.get_device()->get_pcf_info()->get_pcf_file_info("lkd16");
            ASSERT_GE(entries.size(), 2u);
            e.set_flag(PGM_FLAG_PB_FID,
                       entries[1]->get_internal_flash_constants()->get_feature_id());
        };
    };
    PGMIO_REPLAY_OPTIONS two;
    two.two_pass = true;
    PGMIO_REPLAY_OPTIONS extra3;
    extra3.extra_tck_cycles = 3;
    PGMIO_REPLAY_OPTIONS por;
    por.por_delay_us = 50;
    PGMIO_REPLAY_OPTIONS halt;
    halt.halt_on_chip_cc = true;
    PGMIO_REPLAY_OPTIONS clkusr;
    clkusr.skip_status_check = true;
    const CHAIN_CASE cases[] = {
        {"demo chain", {{"VF2A20"}, {"VF5C40"}, {"NOID8", "generic", 0}}},
        {"family 55 first and last", {{"VF5C40"}, {"VF2A20"}, {"VF5C40"}}},
        {"family 55 with extra clocks",
         {{"VF2A20"}, {"VF5C40"}},
         {{"PGME_JTAG_PGM_EXTRA_TCK_CYCLES", "3"}},
         extra3},
        {"a device left alone in the middle", {{"VF2A20"}, {"VF5C40", "sram_fpga", 0}, {"VFA16"}}},
        {"oscillator bypass", {{"VF2A20", "sram_fpga", PGM_OP_PROGRAM, flag(kIntosc)}, {"VF5C40"}}},
        {"SRAM-configured PUGABON: flash marks, IOCSR and bypass",
         {{"VF2A20"},
          {"LKD16",
           "sram_fpga",
           PGM_OP_PROGRAM,
           sram_pugabon(kIocsr | kIntosc),
           {{"pugabon", true}, {"flash_good", false}}}}},
        {"factory instruction and a 16-bit status register", {{"VF2F16"}, {"VF2A20"}}},
        {"a 24-bit status register and a prepad", {{"VF5C40"}, {"VF2T24"}}},
        {"two passes where allowed", {{"VF2T24"}, {"VF2F16"}}, {}, two},
        {"one pass where not", {{"VF2T24"}}},
        {"config-io element",
         {{"VF2A20"},
          {"VF5C40", "sram_fpga", PGM_OP_PROGRAM,
           [](PGM_CHAIN_ELEMENT& e) { e.set_flag(PGM_FLAG_USE_CONFIG_IO, 1); }}}},
        {"config-io setting", {{"VF2A20"}, {"VF5C40"}}, {{"HALT_ON_CHIP_CC", "on"}}, halt},
        {"power-on delay", {{"VF2A20"}}, {{"PGME_JTAG_PGM_POR_DELAY", "50"}}, por},
        {"no status check", {{"VF2A20"}}, {{"use_clkusr_during_programming", "on"}}, clkusr},
    };
    for (const CHAIN_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        CFG_SCOPED_OVERRIDE settings;
        for (const auto& [name, value] : c.settings) {
            settings.set(name, value);
        }
        tamsel::testing::CHAIN_ELEMENTS engine_chain, replay_chain;
        build(c, engine_chain);
        build(c, replay_chain);
        const TRACE engine = engine_run(c, engine_chain.vector());
        const TRACE replay = replay_run(c, replay_chain.vector());
        EXPECT_FALSE(engine.device_events.empty());
        EXPECT_EQ(replay.device_events, engine.device_events);
        EXPECT_EQ(replay.delays, engine.delays);
        EXPECT_EQ(replay.states, engine.states);
    }
}

}  // namespace
