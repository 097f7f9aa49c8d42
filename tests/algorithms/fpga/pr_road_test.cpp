// Partial reconfiguration through the real run driver: an FPGA configured, then a region of it
// reconfigured through the controller node on its debug hub; damaged and incompatible streams,
// a controller that never gets ready, two FPGAs in list order, every hub call failing in turn
// and a user stop.
#include <gtest/gtest.h>

#include <kelvo/pgmio_bitfield.h>
#include <kelvo/pgmio_file.h>
#include <kelvo/pr_bitstream.h>
#include <kelvo/sram_bitstream.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/models/debug_hub.h"
#include "sim/models/pr_controller.h"
#include "support/bench_fixture.h"
#include "support/family_test.h"
#include "support/param_names.h"

namespace {

// Runs the driver's engage against simulated FPGAs and compares what reached the controller model
// with the data each stream was built from. add_fpga puts a device with one controller node on the
// chain, gives it a full design unless its mask is 0, and has write_pr store the partial stream in
// a file that engage reads. Devices therefore come first, then the faults set on their models,
// then engage. Results are read from two places: the model, through controller(), and the message
// recorder, through texts_of. The parameterized suites share this path and vary only the stream
// and the controller's abilities.
constexpr std::size_t kDesignBytes = 256;

// Only the low 16 bits of each product are kept, and the multiplier is odd, so neighbouring words
// always differ and there are no runs. With seed 1, word 0 is 40503 and word 1 is 40503 + 31153 -
// 65536 = 6120. Another small seed changes the word at every index, so data of two devices or two
// runs cannot be mistaken for each other.
std::vector<std::uint16_t> region_data(std::size_t n, unsigned seed) {
    std::vector<std::uint16_t> w(n);
    for (std::size_t i = 0; i < n; ++i) {
        w[i] = static_cast<std::uint16_t>(i * 2654435761u + seed * 40503u);
    }
    return w;
}

class PrRoad : public tamsel::testing::FAMILY_TEST {
  protected:
    // An FPGA with a debug hub holding the reconfiguration controller, configured by the run,
    // and its partial bitstream `stream` written to a file of the run.
    PGM_CHAIN_ELEMENT* add_fpga(const std::vector<std::uint16_t>& stream, unsigned version = 2,
                                unsigned op_mask = PGM_OP_PROGRAM,
                                const nlohmann::json& node = nlohmann::json::object()) {
        // These are the defaults of the node; update() then lays the caller's keys over them, so a
        // key in `node` wins over the same key here, and new keys such as enhanced_decompression
        // are added.
        nlohmann::json n = {{"type", "pr_controller"}, {"id", 113}, {"version", version}};
        n.update(node);
        // The model is sized in bits, 8 * 256 = 2048 here. The design built below asks for 256
        // bytes of configuration data, so the two sizes have to change together.
        const nlohmann::json params = {{"nodes", {n}}, {"bitstream_bits", 8 * kDesignBytes}};
        PGM_CHAIN_ELEMENT* e = add_device("VF2A20", op_mask, "debug_hub", params);
        // Taken after add_device, so it is the index of the new element. It also goes into the
        // configuration data as a seed, which varies the design from one FPGA to the next.
        const std::size_t position = m_chain.size() - 1;
        // With mask 0 the element gets no design, and a run then goes straight to the partial
        // reconfiguration.
        if (op_mask != 0) {
            const auto config =
                tamsel::testing::config_data(256, static_cast<std::uint8_t>(position));
            const auto sram = sram_bitstream_build(config.data(), config.size());
            auto* design = new PGMIO_BITFIELD;
            design->set_device_name("VF2A20");
            design->set_kind("sram");
            design->add_section("sram", 0, sram.data(), sram.size() * 8);
            e->set_bitfield(design);
        }
        write_pr(e, stream);
        e->set_prpof_operation_mask(PGM_OP_PROGRAM);
        return e;
    }
    // The element's partial bitstream file holds `stream`.
    void write_pr(PGM_CHAIN_ELEMENT* e, const std::vector<std::uint16_t>& stream) {
        // Can be called again for an element already on the chain: the path depends only on the
        // position, so the new stream replaces the old file and the next engage uses it.
        PGMIO_BITFIELD bf;
        bf.set_device_name("VF2A20");
        bf.set_kind("pr");
        std::vector<std::uint8_t> bytes(stream.size() * 2);
        for (std::size_t i = 0; i < stream.size(); ++i) {
            // Words go into the file low byte first: 0x1234 becomes 0x34, 0x12. The section length
            // below is in bits, so 1000 words give 2000 bytes and 16000 bits.
            bytes[2 * i] = static_cast<std::uint8_t>(stream[i]);
            bytes[2 * i + 1] = static_cast<std::uint8_t>(stream[i] >> 8);
        }
        bf.add_section("pr", 0, bytes.data(), bytes.size() * 8);
        // The element must already be in m_chain. Its index names the file, region0.tpf for the
        // first one, which keeps the streams of several FPGAs apart.
        const auto at = std::find(m_chain.begin(), m_chain.end(), e) - m_chain.begin();
        const std::string path = m_settings.directory() + "/region" + std::to_string(at) + ".tpf";
        std::string error;
        EXPECT_TRUE(PGMIO_DEVICE_FILE_WRITER::write_file(path, bf, &error)) << error;
        e->set_prpof(FIO_PATH(path));
        e->set_prpof_operation_mask(PGM_OP_PROGRAM);
    }
    sim::PrController& controller(std::size_t position) {
        // Casting to a reference throws std::bad_cast when the device is not a debug hub or its
        // node is not a controller, so a wrong set-up ends the test instead of giving a null
        // pointer. Node 0 is the one add_fpga made.
        auto& hub = dynamic_cast<sim::DebugHub&>(cable().device(position));
        return dynamic_cast<sim::PrController&>(hub.node(0));
    }
    // Keeps the posting order and repeated texts, so callers can check the exact sequence, the
    // number of messages or just the last one.
    std::vector<std::string> texts_of(const std::string& id) const {
        std::vector<std::string> out;
        for (const auto& p : m_messages.posted()) {
            if (p.id == id) {
                out.push_back(p.text);
            }
        }
        return out;
    }
};

// Region data in runs, as real region data often are: something for compression to take.
std::vector<std::uint16_t> runs_data(std::size_t n, unsigned seed) {
    // The integer division gives nine equal words in a row. With seed 3, words 0 to 8 are 3, words
    // 9 to 17 are 40506 and words 18 to 26 are 81009 - 65536 = 15473.
    std::vector<std::uint16_t> w(n);
    for (std::size_t i = 0; i < n; ++i) {
        w[i] = static_cast<std::uint16_t>((i / 9) * 40503u + seed);
    }
    return w;
}

// Must stay above the two strings built from it: namespace-scope objects of one source file are
// initialized in the order of their definitions.
const std::string kStatus = "Partial Reconfiguration status: ";
const std::string kDoubleCycle =
    kStatus + "Configuring Partial Reconfiguration Sobedel to handle double PR cycle";
const std::string kTwoDone = kStatus + "Found 2 PR_DONE instructions in the specified bitstream";

TEST_F(PrRoad, ReconfiguresTheRegionAfterConfiguringTheFpga) {
    const auto data = region_data(1000, 1);
    add_fpga(pr_bitstream_build(1, data.data(), data.size()));
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(m_messages.texts());
    EXPECT_EQ(controller(0).region(), data);
    EXPECT_TRUE(dynamic_cast<sim::SramFpga&>(cable().device(0)).conf_done());
    const auto id = ids();
    // Both iterators point into the same list, so comparing them compares posting order. If the
    // success message is missing, `configured` is end() and the check fails too.
    const auto configured = std::find(id.begin(), id.end(), "IPGME_CONFIGURATION_SUCCEEDED");
    const auto started = std::find(id.begin(), id.end(), "IPGME_PARTIAL_RECONFIG_STARTED");
    EXPECT_LT(configured, started);
    const auto info = texts_of("IPGME_PR_MESSAGE");
    // Compares the whole list, so an extra, missing or reordered sentence fails. The index in the
    // text counts from 1, while controller() counts from 0.
    EXPECT_EQ(info, (std::vector<std::string>{
                        kStatus + "Detected PR Sobedel is configured as External Host",
                        kStatus + "Detected PR_DONE goes high during operation",
                        kStatus + "Successfully performed Partial Reconfiguration operation at "
                                  "device index 1"}));
    EXPECT_TRUE(posted("IPGME_OPERATION_SUCCEEDED"));
}

// A stream the controller refuses fails with the sentence for the status it shows, and the
// region keeps what it had.
struct DAMAGE_CASE {
    const char* name;
    // Edits the finished stream in place, after any check values in it were computed, so those are
    // not brought up to date.
    std::function<void(std::vector<std::uint16_t>&)> damage;
    // The text without the kStatus prefix, which the test adds.
    const char* sentence;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in a failure instead
// of the raw bytes of the struct.
void PrintTo(const DAMAGE_CASE& c, std::ostream* os) {
    *os << c.name;
}

class DamagedStream : public PrRoad, public ::testing::WithParamInterface<DAMAGE_CASE> {};

TEST_P(DamagedStream, FailsWithTheSentenceForTheStatusSeen) {
    const auto data = region_data(600, 2);
    auto stream = pr_bitstream_build(1, data.data(), data.size());
    GetParam().damage(stream);
    add_fpga(stream);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    const auto errors = texts_of("EPGME_PR_ERROR_MESSAGE");
    // Stops here on a wrong count, because the lines below index both entries: first the reason,
    // then the closing sentence for the device.
    ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
    EXPECT_EQ(errors[0], kStatus + GetParam().sentence);
    EXPECT_EQ(errors[1],
              kStatus + "Failed to perform Partial Reconfiguration operation at device index 1");
    EXPECT_TRUE(controller(0).region().empty());
    EXPECT_TRUE(posted("EPGME_OPERATION_FAILED"));
}

// Each case touches a different part of the stream: bit 10 of word 100, word 1 (7, where the
// stream was built with 1), word 0, and the tail. The last case cuts 14 words off the end, and the
// failure then shows only as a time-out, not as an error status.
INSTANTIATE_TEST_SUITE_P(
    Streams, DamagedStream,
    ::testing::Values(DAMAGE_CASE{"data_word_flipped", [](auto& s) { s[100] ^= 0x0400; },
                                  "Detected CRC_ERROR goes high during operation"},
                      DAMAGE_CASE{"another_region", [](auto& s) { s[1] = 7; },
                                  "Detected incompatible PR bitstream during operation"},
                      DAMAGE_CASE{"no_sync_word", [](auto& s) { s[0] = 0x1234; },
                                  "Detected PR_ERROR goes high during operation"},
                      DAMAGE_CASE{"no_pr_done", [](auto& s) { s.resize(s.size() - 14); },
                                  "Timed out waiting for PR_DONE."}),
    tamsel::testing::CASE_NAME{});

// Every kind of stream the controller takes: compressed cycles, double cycles (the controller
// needs the double-cycle instruction and a pause between the cycles), enhanced compression
// (the host waits for the decompressor's FIFO), and the 15-bit status of version 1.
struct STREAM_CASE {
    const char* name;
    PR_BITSTREAM_OPTIONS options;
    // Goes to the controller node, not into the stream.
    unsigned version;
    // Whether the controller can decompress enhanced streams; the stream's own kind is set by
    // `options`.
    bool enhanced_controller;
};

void PrintTo(const STREAM_CASE& c, std::ostream* os) {
    *os << c.name;
}

class StreamKind : public PrRoad, public ::testing::WithParamInterface<STREAM_CASE> {};

TEST_P(StreamKind, ReconfiguresTheRegion) {
    const auto& c = GetParam();
    const auto data = runs_data(2000, 3);
    const auto stream = pr_bitstream_build(1, data.data(), data.size(), c.options);
    if (c.options.compressed || c.options.enhanced) {
        // Guards the premise of the case: 2000 data words must shrink below 1000 stream words.
        // Otherwise the run could pass without much compression being exercised.
        ASSERT_LT(stream.size(), data.size() / 2) << "the runs compress";
    }
    add_fpga(stream, c.version, PGM_OP_PROGRAM,
             {{"enhanced_decompression", c.enhanced_controller}});
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(m_messages.texts());
    EXPECT_EQ(controller(0).region(), data);
    EXPECT_EQ(controller(0).reconfigurations(), 1u);
    const auto info = texts_of("IPGME_PR_MESSAGE");
    // Both double-cycle sentences are expected exactly once for a double-cycle stream, and a
    // single-cycle stream must not produce them.
    const bool two = std::count(info.begin(), info.end(), kTwoDone) == 1;
    const bool double_cycle = std::count(info.begin(), info.end(), kDoubleCycle) == 1;
    EXPECT_EQ(two, c.options.double_cycle);
    EXPECT_EQ(double_cycle, c.options.double_cycle);
    EXPECT_EQ(info.back(), kStatus +
                               "Successfully performed Partial Reconfiguration operation at "
                               "device index 1");
}

// Each encoding appears with and without the double cycle, except that the plain single-cycle
// stream runs here on version 1 only; the first test covers it on version 2, the default of
// add_fpga. Only the enhanced cases turn on enhanced decompression.
INSTANTIATE_TEST_SUITE_P(
    Streams, StreamKind,
    ::testing::Values(
        STREAM_CASE{"plain_version_1", {}, 1, false},
        STREAM_CASE{"compressed", {.compressed = true}, 2, false},
        STREAM_CASE{"plain_double_cycle", {.double_cycle = true}, 2, false},
        STREAM_CASE{
            "compressed_double_cycle", {.compressed = true, .double_cycle = true}, 2, false},
        STREAM_CASE{"enhanced", {.enhanced = true}, 2, true},
        STREAM_CASE{"enhanced_double_cycle", {.enhanced = true, .double_cycle = true}, 2, true}),
    tamsel::testing::CASE_NAME{});

// An enhanced-compressed stream is refused before anything is sent when the controller cannot
// decompress it: version 1 never can, a later version says so in status bit 15.
TEST_F(PrRoad, EnhancedStreamIsRefusedWithoutEnhancedDecompression) {
    const auto data = runs_data(300, 4);
    const auto stream = pr_bitstream_build(1, data.data(), data.size(), {.enhanced = true});
    add_fpga(stream, 1);
    add_fpga(stream, 2);
    for (unsigned device = 0; device < 2; ++device) {
        for (unsigned other = 0; other < 2; ++other) {
            // One device per round takes part in the reconfiguration. With both enabled, the
            // refusal by the first would end the run and the version 2 controller would never be
            // tried.
            m_chain[other]->set_prpof_operation_mask(other == device ? unsigned{PGM_OP_PROGRAM}
                                                                     : 0u);
        }
        // Drops the messages of the previous round, so that the count of two errors below belongs
        // to this device.
        m_messages.clear();
        EXPECT_FALSE(engage(PGM_MODE_JTAG)) << device;
        const auto errors = texts_of("EPGME_PR_ERROR_MESSAGE");
        ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
        EXPECT_EQ(errors[0], kStatus +
                                 "This bitstream is enhanced compressed, but enhanced "
                                 "decompression isn't enabled in the PR IP.");
        EXPECT_TRUE(controller(device).region().empty());
        // Bit 4 is the freeze bit, as the saved-state test below shows by loading a frozen node.
        EXPECT_EQ(controller(device).status() & (1u << 4), 0u) << "nothing was started";
    }
}

// The setting asks for a double cycle whatever the stream holds: a stream of one cycle then
// leaves the controller waiting for the second, and a double-cycle stream still goes through.
TEST_F(PrRoad, DoubleCycleSettingReachesTheController) {
    m_settings.set("pgme_pr_double_cycle", "on");
    const auto data = runs_data(400, 5);
    add_fpga(pr_bitstream_build(1, data.data(), data.size()));
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    const auto errors = texts_of("EPGME_PR_ERROR_MESSAGE");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0], kStatus + "Timed out waiting for PR_DONE.");
    EXPECT_TRUE(controller(0).region().empty());
}

// The counterpart of the test above: setting and stream both ask for the double cycle, and the run
// must still succeed with the region holding the data.
TEST_F(PrRoad, DoubleCycleStreamWithTheSettingOn) {
    m_settings.set("pgme_pr_double_cycle", "on");
    const auto data = runs_data(400, 6);
    add_fpga(pr_bitstream_build(1, data.data(), data.size(), {.double_cycle = true}));
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(m_messages.texts());
    EXPECT_EQ(controller(0).region(), data);
}

// The region and a frozen controller outlive the session in the bench state; a controller an
// earlier session left frozen is reset before the next stream.
TEST_F(PrRoad, RegionAndFreezeAreKeptInTheBenchState) {
    const auto data = region_data(500, 9);
    // Mask 0 leaves out the configuration, so the runs of this test act on the controller as the
    // loaded or earlier state left it.
    add_fpga(pr_bitstream_build(1, data.data(), data.size()), 2, 0);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(m_messages.texts());
    // Taken after the good run and before the failing one, so loading it later has to bring back
    // both the region and the count of one reconfiguration.
    nlohmann::json saved = bench().save_state();

    controller(0).restart();
    ASSERT_TRUE(controller(0).set_fault("error_at_word", 20));
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    // A null value takes the fault away again; otherwise the later run with the new data would
    // fail at word 20 too.
    ASSERT_TRUE(controller(0).set_fault("error_at_word", nullptr));
    // 0x7C50 selects bits 4, 6 and 10 to 14. The expected value is 0x0840: bit 6 (idle) and bit 11
    // (PR_ERROR) set, bit 4 (frozen) clear. After the load below the same mask gives 0x1040, with
    // PR_DONE at bit 12 in place of the error.
    EXPECT_EQ(controller(0).status() & 0x7C50u, (1u << 6) | (1u << 11))
        << "reset, PR_ERROR latched";

    bench().load_state(saved);
    EXPECT_EQ(controller(0).region(), data);
    EXPECT_EQ(controller(0).reconfigurations(), 1u);
    EXPECT_EQ(controller(0).status() & 0x7C50u, (1u << 6) | (1u << 12)) << "idle, PR_DONE latched";

    // A reference into `saved`, so setting "frozen" changes the state that is loaded next. The
    // non-const operator[] creates a null value for a missing key instead of failing, which is why
    // the object check follows.
    nlohmann::json& node = saved["devices"][0]["state"]["nodes"][0];
    ASSERT_TRUE(node.is_object()) << saved.dump();
    node["frozen"] = true;
    bench().load_state(saved);
    EXPECT_EQ(controller(0).status() & ((1u << 4) | (1u << 6)), 1u << 4) << "frozen, not idle";
    const auto next = region_data(500, 10);
    write_pr(m_chain[0], pr_bitstream_build(1, next.data(), next.size()));
    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(m_messages.texts());
    EXPECT_EQ(controller(0).region(), next);

    // Each bad state starts from a fresh valid one and spoils a single field, so the exception can
    // only come from that field.
    nlohmann::json bad = controller(0).save_state();
    bad["region"] = "abc";
    EXPECT_THROW(controller(0).load_state(bad), sim::BenchError);
    bad = controller(0).save_state();
    bad["latched"] = 1;
    EXPECT_THROW(controller(0).load_state(bad), sim::BenchError);
    EXPECT_EQ(controller(0).region(), next) << "a refused state changes nothing";
}

TEST_F(PrRoad, ControllerThatNeverGetsReadyTimesOut) {
    const auto data = region_data(64, 3);
    add_fpga(pr_bitstream_build(1, data.data(), data.size()));
    ASSERT_TRUE(controller(0).set_fault("never_ready", true));
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted("EPGME_PR_ACCESS_TIMEOUT"));
    // A lower bound, because now_ns() counts from the start of the bench and includes the
    // configuration before the wait.
    EXPECT_GE(bench().now_ns(), 10'000'000'000ull) << "the ten seconds ran on the bench clock";
    EXPECT_TRUE(controller(0).region().empty());
}

TEST_F(PrRoad, TwoFpgasInListOrderAndAFailureStopsBeforeTheSecond) {
    // Different seeds and lengths, so swapped streams or a stream sent twice would show in the
    // regions.
    const auto first = region_data(300, 4), second = region_data(200, 5);
    add_fpga(pr_bitstream_build(1, first.data(), first.size()));
    add_fpga(pr_bitstream_build(1, second.data(), second.size()));
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    EXPECT_EQ(controller(0).region(), first);
    EXPECT_EQ(controller(1).region(), second);

    // Set only after a good run, so device 1 already has a count of 1; it must still be 1 after
    // the failing run.
    ASSERT_TRUE(controller(0).set_fault("error_at_word", 50));
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    std::vector<long long> started;
    for (const auto& p : m_messages.posted()) {
        if (p.id == "IPGME_PARTIAL_RECONFIG_STARTED") {
            // Argument 0 is the device index, counted from 1. std::get throws if the message holds
            // another type there.
            started.push_back(std::get<long long>(p.args[0]));
        }
    }
    EXPECT_EQ(started, (std::vector<long long>{1}));
    EXPECT_EQ(controller(1).reconfigurations(), 1u) << "the second device is not touched again";
}

TEST_F(PrRoad, EveryHubFaultFailsTheRunAndLeavesNoNodeOpen) {
    const auto data = region_data(120, 6);
    add_fpga(pr_bitstream_build(1, data.data(), data.size()));
    tamsel::testing::FAULT_SWEEP sweep;
    sweep.calls = "sld_*";
    sweep.code = 2;
    // Restarts the controller before each round, so that a stream broken off by one fault does not
    // affect the next.
    sweep.before_each = [&] { controller(0).restart(); };
    // The lower bound keeps the test from passing when the pattern matches hardly any calls.
    EXPECT_GT(sweep_faults(sweep), 10u);
}

TEST_F(PrRoad, UserStopAtTheFirstProgressEndsTheRunBeforeTheNextDevice) {
    // Running designs: no configuration, so the first progress is the first stream's.
    const auto first = region_data(300, 7), second = region_data(300, 8);
    add_fpga(pr_bitstream_build(1, first.data(), first.size()), 2, 0);
    add_fpga(pr_bitstream_build(1, second.data(), second.size()), 2, 0);
    // Has to come before engage, since the stop is raised from inside the run. The two region
    // checks below then show where it takes effect: between devices, not within a stream.
    stop_at_first_progress();
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted("IPGME_OPERATION_CANCELLED"));
    EXPECT_EQ(controller(0).region(), first) << "a started stream is finished";
    EXPECT_TRUE(controller(1).region().empty());
    EXPECT_TRUE(tamsel::testing::check_audit(bench()));
}

}  // namespace
