// The run driver end to end on the bench: posted messages in order, progress, device-model
// state and the bench audit (checked by the fixture after every test).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_bitfield.h>
#include <kelvo/sram_bitstream.h>
#include <murla/msg.h>
#include <zofos/cfg.h>

#include "pgme_engine.h"
#include "pgme_types.h"
#include "sim/flash/spi_nor.h"
#include "sim/models/sram_fpga.h"
#include "support/chain_elements.h"
#include "support/engine_fixture.h"
#include "support/param_names.h"

// Forwards to check_chain so that a test can ask for the verdict on a chain without a run, a cable
// or posted messages. It stands outside the unnamed namespace below, which would make it a
// different type, local to this translation unit.
struct PGME_PROGRAMMER_TEST_ACCESS {
    static bool check_chain(PGME_PROGRAMMER& p, PGM_PROGRAMMING_MODE mode, PGM_CHAIN* chain) {
        return p.check_chain(mode, chain);
    }
};

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Progress calls of the current test; the stop target gets a user stop at the first percent
// above 0 (the progress function is a plain function pointer).
std::vector<unsigned> g_progress;
// Null means that progress is recorded and nothing else happens. It points at a member of the
// running fixture, so SetUp and TearDown both clear it: a pointer left over from one test would
// name a destroyed programmer in the next.
PGME_PROGRAMMER* g_stop_target = nullptr;

// Runs inside engage, so the stop arrives while the algorithm is at work. A report of 0 is
// recorded but does not stop the run, which lets the work begin first. Later reports set the stop
// again, with no further effect on the record.
void record_progress(unsigned percent) {
    g_progress.push_back(percent);
    if (g_stop_target != nullptr && percent > 0) {
        g_stop_target->set_user_stop(true);
    }
}

// The kind is the same for every child made here, so the tests vary nothing but the mask.
PGM_CHILD flash_child(uint32_t mask) {
    PGM_CHILD child;
    child.kind = 4;
    child.op_mask = mask;
    return child;
}

// Makes a repeatable image that differs by seed. The values wrap at 256: with seed 0 they run 0,
// 7, 14 and so on, and byte 37 is 259 - 256 = 3. With seed 1 every byte is one higher, so images
// swapped between two devices do not compare equal.
std::vector<uint8_t> config_data(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return v;
}

const auto device = tamsel::testing::database_device;

// The engine-level messages of a run; the algorithms' own progress notes are left out.
bool is_run_level(const std::string& id) {
    // Ids are compared as whole strings. An id missing from this list is dropped by run_level_ids
    // without a word, so a new engine-level message has to be added here before the ordered lists
    // in the tests can notice it.
    static const char* const ids[] = {"IPGME_PROG_START_TIME",
                                      "IPGME_PROG_END_TIME",
                                      "EPGME_HARDWARE_UNAVAILABLE",
                                      "IPGME_OPERATION_SUCCEEDED",
                                      "EPGME_OPERATION_FAILED",
                                      "IPGME_OPERATION_CANCELLED",
                                      "IPGME_CONFIGURATION_SUCCEEDED",
                                      "EPGME_CONFIGURATION_FAILED",
                                      "EPGME_PASSIVESERIAL_NODATASENT",
                                      "EPGME_PASSIVESERIAL_FAILED",
                                      "EPGME_PASSIVESERIAL_FAILED_INDEX",
                                      "EPGME_CONDONE_ERROR",
                                      "EPGME_DEVICE_CONDONE_ERROR",
                                      "EPGME_MULTIPLE_CHAINS",
                                      "EPGME_PROCESSING_ERROR",
                                      "EPGME_CHAIN_IN_USE"};
    for (const char* i : ids) {
        if (id == i) {
            return true;
        }
    }
    return false;
}

// Keeps the bench and the host's chain in step. A test calls add or add_fpga for each device, then
// run, and then reads the outcome from run_level_ids, text_of, g_progress and the device models.
// The chain, the images and the programmer live as long as the test, so several runs in one test
// build on each other.
class EngageTest : public tamsel::testing::ENGINE_BENCH_TEST {
  protected:
    // The cable starts without devices, so the first device a test adds has position 0 in fpga().
    std::shared_ptr<sim::Bench> make_bench() override {
        return tamsel::testing::make_bench_with({});
    }

    // The progress record, the stop target and g_last_percent are globals that outlive a test, so
    // they are put back here; otherwise the percent reached by one test would decide which reports
    // the next one sees. Both outlets for progress, the function and the word, are attached so
    // that tests can compare them.
    void SetUp() override {
        ENGINE_BENCH_TEST::SetUp();
        g_progress.clear();
        g_stop_target = nullptr;
        g_last_percent = 0;
        m_programmer.set_progress_func(&record_progress);
        m_programmer.set_external_progress_meter(&m_percent_word);
    }

    // The pointer goes before the base class takes its part down, so that no progress call from
    // there on can reach the programmer.
    void TearDown() override {
        g_stop_target = nullptr;
        ENGINE_BENCH_TEST::TearDown();
    }

    // A database device on the bench and the matching element of the host's chain.
    // model null: the element only (for roads that never reach the cable).
    PGM_CHAIN_ELEMENT* add(const char* name, uint32_t mask, const char* model = "generic",
                           size_t config_bytes = 0) {
        if (model != nullptr) {
            // An SRAM part takes exactly the configuration given: a small variant keeps cases
            // short.
            nlohmann::json params = nlohmann::json::object();
            // The bit count describes the configuration data without the stream's framing: the 64
            // bytes that add_fpga uses by default give 512 bits. Other models get an empty
            // parameter object.
            if (config_bytes != 0 && std::string(model) == "sram_fpga") {
                params["bitstream_bits"] = 8 * config_bytes;
            }
            cable().add_device(name, model, params);
        }
        auto element = std::make_unique<PGM_CHAIN_ELEMENT>(device(name));
        element->create_pcf_tree(true);
        element->set_operation_mask(mask);
        if (config_bytes != 0) {
            // The seed is the chain length before this element joins it: 0 for the first element,
            // 1 for the second. Two FPGAs with images of equal length therefore still hold
            // different bytes.
            const auto data = config_data(config_bytes, static_cast<uint8_t>(m_chain.size()));
            m_configs.push_back(data);
            // The stream is longer than the data, as it carries 96 extra bits: 100 bytes become
            // 896 bits. m_configs keeps the plain data, because that is what the model's memory is
            // compared with.
            const auto stream = sram_bitstream_build(data.data(), data.size());
            auto* bf = new PGMIO_BITFIELD;
            bf->set_device_name(name);
            bf->set_kind("sram");
            bf->add_section("sram", 0, stream.data(), stream.size() * 8);
            element->set_bitfield(bf);
        } else {
            // An empty entry keeps m_configs parallel to m_chain, so that m_configs[i] belongs to
            // element i even behind elements without an image.
            m_configs.emplace_back();
        }
        // The chain holds plain pointers while m_elements owns the objects. The pointer is taken
        // before the move, which leaves the local variable empty; that is also why the return
        // value comes from the chain.
        m_chain.push_back(element.get());
        m_elements.push_back(std::move(element));
        return m_chain.back();
    }
    PGM_CHAIN_ELEMENT* add_fpga(const char* name, size_t config_bytes = 64) {
        return add(name, PGM_OP_PROGRAM, "sram_fpga", config_bytes);
    }
    // The position counts devices on the cable, not elements of the chain: an element added with a
    // null model takes no position here. The cast is to a reference, so asking for a device of
    // another model throws std::bad_cast instead of giving a null.
    sim::SramFpga& fpga(size_t position) {
        return dynamic_cast<sim::SramFpga&>(cable().device(position));
    }

    bool run(PGM_PROGRAMMING_MODE mode, bool select_hardware = true) {
        if (select_hardware) {
            // EXPECT is used because the ASSERT macros return without a value and do not compile
            // in a function returning bool.
            EXPECT_TRUE(m_programmer.set_hardware(1));
        }
        // Clearing after the hardware is selected leaves just what engage itself posts, so the id
        // lists and texts always describe the latest run. g_progress is not cleared here: a test
        // with several runs sees their reports together unless it clears the record itself.
        m_messages.clear();
        unsigned long sram_result = 0;
        return m_programmer.engage(mode, &m_chain, false, &sram_result);
    }

    // Keeps the order of posting and any repeats, so comparing with ElementsAre also catches a
    // message posted twice or in the wrong place.
    std::vector<std::string> run_level_ids() const {
        std::vector<std::string> ids;
        for (const auto& p : m_messages.posted()) {
            if (is_run_level(p.id)) {
                ids.push_back(p.id);
            }
        }
        return ids;
    }
    // Gives the text of the first message with this id, and an empty string when there is none, so
    // a check for a particular text also fails when the message was never posted.
    std::string text_of(const std::string& id) const {
        for (const auto& p : m_messages.posted()) {
            if (p.id == id) {
                return p.text;
            }
        }
        return "";
    }

    PGME_PROGRAMMER m_programmer;
    // Starts outside the range 0 to 100, so a comparison with 100 can hold only after the engine
    // has written the word.
    unsigned m_percent_word = 12345;
    PGM_CHAIN m_chain;
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> m_elements;
    // One entry for each call of add, in chain order, holding the bytes a configured device should
    // end up with.
    std::vector<std::vector<uint8_t>> m_configs;
};

// Start and end messages, forced progress, and the exits before any algorithm runs.
TEST_F(EngageTest, EmptyChainSucceedsInBothJtagModesWithProgressForcedTo0And100) {
    for (PGM_PROGRAMMING_MODE mode : {PGM_MODE_IN_SOCKET, PGM_MODE_JTAG}) {
        SCOPED_TRACE(pgm_mode_name(mode));
        // A value that is neither 0 nor 100 makes both forced reports a change, so both show in
        // the record. It is set again for each mode because the run before it has ended at 100.
        g_last_percent = 37;
        g_progress.clear();
        EXPECT_TRUE(run(mode));
        EXPECT_THAT(run_level_ids(),
                    ElementsAre("IPGME_PROG_START_TIME", "IPGME_OPERATION_SUCCEEDED",
                                "IPGME_PROG_END_TIME"));
        EXPECT_THAT(g_progress, ElementsAre(0u, 100u));
        EXPECT_EQ(m_percent_word, 100u);
        EXPECT_THAT(text_of("IPGME_PROG_START_TIME"),
                    HasSubstr("Started Programmer operation at "));
        EXPECT_THAT(text_of("IPGME_PROG_END_TIME"), HasSubstr("Ended Programmer operation at "));
    }
}

TEST_F(EngageTest, EarlyExitsPostOnlyTheirOwnMessages) {
    // Without a cable.
    add_fpga("VF2A20");
    // No hardware has been selected yet, which is why the message names it as Unknown. This has to
    // be the first run of the test: the programmer keeps the selection that a later run makes.
    EXPECT_FALSE(run(PGM_MODE_JTAG, false));
    EXPECT_THAT(run_level_ids(), ElementsAre("IPGME_PROG_START_TIME", "EPGME_HARDWARE_UNAVAILABLE",
                                             "IPGME_PROG_END_TIME"));
    EXPECT_EQ(text_of("EPGME_HARDWARE_UNAVAILABLE"), "Can't access programming hardware Unknown");

    // An illegal chain (an SRAM device may only be configured): no algorithm, no outcome.
    m_chain[0]->set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
    EXPECT_FALSE(run(PGM_MODE_JTAG));
    // Counts everything posted, not just the run-level ids, so a progress note from an algorithm
    // would show here too.
    EXPECT_EQ(m_messages.posted().size(), 2u);
    EXPECT_THAT(run_level_ids(), ElementsAre("IPGME_PROG_START_TIME", "IPGME_PROG_END_TIME"));
    EXPECT_FALSE(fpga(0).conf_done());
    // Covers both runs above, since nothing cleared the record between them: these exits come
    // before even the forced 0.
    EXPECT_TRUE(g_progress.empty());
}

TEST_F(EngageTest, UnknownModeIsAnInternalErrorReportedAsAFailedRun) {
    // Starting from true means that an exception leaving the run would fail the check of the
    // result as well. The chain is empty, so the mode alone brings the error about.
    bool result = true;
    EXPECT_NO_THROW(result = run(static_cast<PGM_PROGRAMMING_MODE>(7)));
    EXPECT_FALSE(result);
    EXPECT_THAT(run_level_ids(), ElementsAre("IPGME_PROG_START_TIME", "EPGME_PROCESSING_ERROR",
                                             "IPGME_PROG_END_TIME"));
    EXPECT_THAT(text_of("EPGME_PROCESSING_ERROR"), HasSubstr("Unknown programming mode"));
}

// JTAG configuration ------------------------------------------------------------------------

struct JTAG_CASE {
    const char* name;
    const char* fault;  // on the first FPGA, or null
    // Makes the fixture's programmer the stop target, so the first report above 0 stops the run.
    bool stop_during_shift;
    size_t first_config_bytes;  // the server reports progress only on long shifts
    bool result;
    // The complete run-level list in order of posting, not a selection from it.
    std::vector<std::string> ids;
    // Position 1 holds the device without IDCODE, which has no configuration to check; its entry
    // just keeps the numbering and is not read.
    std::vector<bool> configured;  // per chain position
};

// GoogleTest finds this by argument-dependent lookup when it describes a parameter, so it has to
// stay in the same namespace as the type.
void PrintTo(const JTAG_CASE& c, std::ostream* os) {
    *os << c.name << ": fault " << (c.fault ? c.fault : "none")
        << (c.stop_during_shift ? ", stopped during the shift" : "") << ", "
        << (c.result ? "succeeds" : "fails");
}

class JtagRunTest : public EngageTest, public ::testing::WithParamInterface<JTAG_CASE> {};

// Two FPGAs around a device without IDCODE (known to the server only once the engine defines
// it), configured over JTAG.
TEST_P(JtagRunTest, ConfiguresTheFpgasOrStopsAtTheFirstFailure) {
    const JTAG_CASE& c = GetParam();
    add_fpga("VF2A20", c.first_config_bytes);
    add("NOID8", 0);
    add_fpga("VF5C40", 300);
    // The models exist only once add_fpga has run, so the fault is set after the chain is built
    // and before the run.
    if (c.fault != nullptr) {
        ASSERT_TRUE(fpga(0).set_fault(c.fault, true));
    }
    g_stop_target = c.stop_during_shift ? &m_programmer : nullptr;

    EXPECT_EQ(run(PGM_MODE_JTAG), c.result);
    EXPECT_THAT(run_level_ids(), ElementsAreArray(c.ids));
    // The chain has three elements but the message counts two: the middle one has mask 0 and is
    // merely passed through.
    if (c.result) {
        EXPECT_EQ(text_of("IPGME_CONFIGURATION_SUCCEEDED"),
                  "Configuration succeeded -- 2 device(s) configured");
    }
    if (c.fault != nullptr) {
        EXPECT_THAT(text_of("EPGME_DEVICE_CONDONE_ERROR"), HasSubstr("in device 1."));
    }
    // Position 1 is left out because it is a generic model, and fpga(1) would throw. When the
    // first FPGA fails or is stopped, the third device must stay unconfigured too, as the expected
    // values of those cases say.
    for (size_t i : {0u, 2u}) {
        EXPECT_EQ(fpga(i).user_mode(), c.configured[i]) << i;
        if (c.configured[i]) {
            EXPECT_EQ(fpga(i).memory(), m_configs[i]) << i;
        }
    }
    // Progress passes each new percent once, and a run that reached 100 on its own is not
    // told 100 again at its end.
    EXPECT_EQ(std::adjacent_find(g_progress.begin(), g_progress.end()), g_progress.end());
    if (c.result) {
        ASSERT_FALSE(g_progress.empty());
        EXPECT_EQ(g_progress.back(), 100u);
        EXPECT_EQ(m_percent_word, 100u);
    } else if (!c.stop_during_shift) {
        // A failed run is not reported as complete (a long shift reports its own 100).
        EXPECT_THAT(g_progress, Not(Contains(100u)));
        EXPECT_NE(m_percent_word, 100u);
    }
}

// The stopped case needs its 600000 bytes, 4.8 million bits of data, because with a short shift
// there would be no report during the shift to trigger the stop. Its list has the cancelled
// message in place of the failed one: a user stop is not reported as a failure, although the run
// returns false.
INSTANTIATE_TEST_SUITE_P(
    Cases, JtagRunTest,
    ::testing::Values(JTAG_CASE{"good",
                                nullptr,
                                false,
                                200,
                                true,
                                {"IPGME_PROG_START_TIME", "IPGME_CONFIGURATION_SUCCEEDED",
                                 "IPGME_OPERATION_SUCCEEDED", "IPGME_PROG_END_TIME"},
                                {true, false, true}},
                      JTAG_CASE{"corrupted_bitstream",
                                "corrupt",
                                false,
                                200,
                                false,
                                {"IPGME_PROG_START_TIME", "EPGME_DEVICE_CONDONE_ERROR",
                                 "EPGME_OPERATION_FAILED", "IPGME_PROG_END_TIME"},
                                {false, false, false}},
                      JTAG_CASE{"user_stop_during_the_shift",
                                nullptr,
                                true,
                                600000,
                                false,
                                {"IPGME_PROG_START_TIME", "IPGME_OPERATION_CANCELLED",
                                 "IPGME_PROG_END_TIME"},
                                {false, false, false}}),
    tamsel::testing::CASE_NAME{});

// An SRAM image of a LOKUDA device passes the chain check with any mask holding program, but the
// SRAM algorithm cannot verify: the broken invariant fails the run instead of escaping.
TEST_F(EngageTest, InternalErrorInAPhaseFailsTheRunWithItsMessage) {
    // The program bit is what gets this element past the chain check; the same kind of image with
    // mask 0x02 alone is refused there, as the chain legality test shows. The verify bit then
    // reaches the algorithm. The null model puts no device on the cable.
    add("LKD16", PGM_OP_PROGRAM | PGM_OP_VERIFY, nullptr)->set_sram_pugabon(true);
    bool result = true;
    EXPECT_NO_THROW(result = run(PGM_MODE_JTAG));
    EXPECT_FALSE(result);
    EXPECT_THAT(run_level_ids(), ElementsAre("IPGME_PROG_START_TIME", "EPGME_PROCESSING_ERROR",
                                             "IPGME_PROG_END_TIME"));
    EXPECT_THAT(text_of("EPGME_PROCESSING_ERROR"), HasSubstr("Invalid operation"));
}

// Passive-serial download ----------------------------------------------------------------

TEST_F(EngageTest, DownloadConfiguresTheDaisyChainAndReportsProgressOnce) {
    add_fpga("VF2A20", 100);
    add_fpga("VF5C40", 100);
    EXPECT_TRUE(run(PGM_MODE_DOWNLOAD));
    // A download ends with the configuration message alone; the operation message that follows it
    // in JTAG mode is not posted here.
    EXPECT_THAT(run_level_ids(),
                ElementsAre("IPGME_PROG_START_TIME", "IPGME_CONFIGURATION_SUCCEEDED",
                            "IPGME_PROG_END_TIME"));
    EXPECT_EQ(text_of("IPGME_CONFIGURATION_SUCCEEDED"),
              "Configuration succeeded -- 2 device(s) configured");
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(fpga(i).conf_done()) << i;
        EXPECT_EQ(fpga(i).memory(), m_configs[i]) << i;
    }
    // Two equal streams: half way after the first device, all after the second. The server
    // already reached 100, so the end of the run does not report it again.
    EXPECT_THAT(g_progress, ElementsAre(50u, 100u));
    EXPECT_EQ(m_percent_word, 100u);
}

struct DOWNLOAD_FAULT {
    const char* name;
    // Counted from 0, while the messages count from 1: position 1 is reported as device number 2.
    size_t device;
    const char* fault;
    // True for a fault that is simply on, or the bit at which the device rejects. That bit counts
    // from the start of the device's own stream, while the message counts all bits sent: 300 bits
    // into the second stream is 896 + 300 = 1196.
    nlohmann::json arg;
    std::vector<std::string> ids;
    const char* refusal_text;  // EPGME_PASSIVESERIAL_FAILED, when posted
};

TEST_F(EngageTest, DownloadFailuresNameTheCauseAndTheFailingDevice) {
    const std::vector<DOWNLOAD_FAULT> cases = {
        {"reset refused",
         0,
         "ps_refuse_at_reset",
         true,
         {"IPGME_PROG_START_TIME", "EPGME_PASSIVESERIAL_NODATASENT", "EPGME_CONFIGURATION_FAILED",
          "IPGME_PROG_END_TIME"},
         nullptr},
        // Each stream is 96 + 8 * 100 = 896 bits: refused 300 bits into the second one.
        {"second device rejects",
         1,
         "ps_reject_at_bit",
         300,
         {"IPGME_PROG_START_TIME", "EPGME_PASSIVESERIAL_FAILED", "EPGME_PASSIVESERIAL_FAILED_INDEX",
          "EPGME_CONFIGURATION_FAILED", "IPGME_PROG_END_TIME"},
         "Device did not accept configuration data (after 1196 bits sent)"},
        // Refused at its first bit: the first device's stream went out whole.
        {"second device rejects at once",
         1,
         "ps_reject_at_bit",
         0,
         {"IPGME_PROG_START_TIME", "EPGME_PASSIVESERIAL_FAILED", "EPGME_PASSIVESERIAL_FAILED_INDEX",
          "EPGME_CONFIGURATION_FAILED", "IPGME_PROG_END_TIME"},
         "Device did not accept configuration data (after 896 bits sent)"},
        {"CONF_DONE stays low",
         1,
         "conf_done_stuck_low",
         true,
         {"IPGME_PROG_START_TIME", "EPGME_CONDONE_ERROR", "EPGME_CONFIGURATION_FAILED",
          "IPGME_PROG_END_TIME"},
         nullptr},
    };
    add_fpga("VF2A20", 100);
    add_fpga("VF5C40", 100);
    // The cases share one bench and one chain, so each sets its fault, runs, and takes the fault
    // away again at the end. A fault left in place would make the next case fail for the wrong
    // cause.
    for (const DOWNLOAD_FAULT& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fpga(c.device).set_fault(c.fault, c.arg));
        EXPECT_FALSE(run(PGM_MODE_DOWNLOAD));
        EXPECT_THAT(run_level_ids(), ElementsAreArray(c.ids));
        // The device number in the text below is fixed, which fits because the cases with a
        // refusal text all put the fault on position 1. A refusal at position 0 would need a
        // number of its own in the table.
        if (c.refusal_text != nullptr) {
            EXPECT_EQ(text_of("EPGME_PASSIVESERIAL_FAILED"), c.refusal_text);
            EXPECT_EQ(text_of("EPGME_PASSIVESERIAL_FAILED_INDEX"),
                      "Device number 2 failed to configure in passive serial chain");
        }
        // The audit runs after each failure, so a resource not given back is reported under the
        // name of the case that kept it rather than at the end of the test.
        EXPECT_TRUE(tamsel::testing::check_audit(bench()));
        ASSERT_TRUE(fpga(c.device).set_fault(c.fault, nullptr));
    }
}

// A device that is only on the JTAG chain (no configuration pins) is not on the passive-serial
// daisy chain: the download passes it by. A chain element without a stream cannot be part of
// the download, and the run says which one it is.
TEST_F(EngageTest, DownloadPassesJtagOnlyDevicesByAndNamesAnElementWithoutAStream) {
    add_fpga("VF2A20", 100);
    add_fpga("VF5C40", 100);
    // On the cable but not in the host's chain, so the two lists differ in length and the download
    // still has to match its two streams to the right devices.
    cable().add_device("NOID8", "generic");
    EXPECT_TRUE(run(PGM_MODE_DOWNLOAD));
    EXPECT_THAT(run_level_ids(),
                ElementsAre("IPGME_PROG_START_TIME", "IPGME_CONFIGURATION_SUCCEEDED",
                            "IPGME_PROG_END_TIME"));
    EXPECT_TRUE(fpga(0).conf_done());
    EXPECT_TRUE(fpga(1).conf_done());

    // The null model adds the element alone, as the device is already on the cable. The FPGAs are
    // not checked after this run because the first one left them configured.
    add("NOID8", 0, nullptr);
    EXPECT_FALSE(run(PGM_MODE_DOWNLOAD));
    EXPECT_THAT(run_level_ids(), ElementsAre("IPGME_PROG_START_TIME", "EPGME_PROCESSING_ERROR",
                                             "EPGME_CONFIGURATION_FAILED", "IPGME_PROG_END_TIME"));
    EXPECT_THAT(text_of("EPGME_PROCESSING_ERROR"),
                ::testing::HasSubstr("Chain element 3 (NOID8) has no SRAM bitstream"));
}

TEST_F(EngageTest, DownloadOnALockedChainPostsTheServerErrorAndGivesEverythingBack) {
    add_fpga("VF2A20");
    // The time is in microseconds, so this lock lasts 60 seconds, well past the ten that the run
    // waits.
    cable().hold_foreign_lock("Other Tool", 60u * 1000 * 1000, true);
    EXPECT_FALSE(run(PGM_MODE_DOWNLOAD));
    EXPECT_THAT(run_level_ids(), ElementsAre("IPGME_PROG_START_TIME", "EPGME_CHAIN_IN_USE",
                                             "EPGME_CONFIGURATION_FAILED", "IPGME_PROG_END_TIME"));
    EXPECT_FALSE(fpga(0).conf_done());

    // A lock given back within the ten seconds of the chain lock is waited for.
    cable().hold_foreign_lock("Other Tool", 5u * 1000 * 1000, true);
    // Taken before the run so that the difference shows the wait itself. At least five seconds on
    // the bench clock prove that the run did not go ahead under the other holder's lock. The limit
    // is 5,000,000,000 ns, more than 32 bits hold, hence the ull.
    const std::uint64_t start = bench().now_ns();
    EXPECT_TRUE(run(PGM_MODE_DOWNLOAD));
    EXPECT_GE(bench().now_ns() - start, 5ull * 1000 * 1000 * 1000);
    EXPECT_TRUE(fpga(0).conf_done());
}

// Without a bitstream to send nothing reaches the cable, and the run says so.
TEST_F(EngageTest, DownloadWithoutABitstreamFailsBeforeTheCable) {
    add_fpga("VF2A20");
    // The device is there but the element has no image. The first FPGA has one and must still
    // receive nothing, so the streams of the whole chain have to be settled before the first bit
    // is sent.
    add("VF5C40", PGM_OP_PROGRAM, "sram_fpga");
    EXPECT_FALSE(run(PGM_MODE_DOWNLOAD));
    EXPECT_THAT(run_level_ids(), ElementsAre("IPGME_PROG_START_TIME", "EPGME_PROCESSING_ERROR",
                                             "EPGME_CONFIGURATION_FAILED", "IPGME_PROG_END_TIME"));
    EXPECT_FALSE(fpga(0).conf_done());
    EXPECT_TRUE(fpga(0).memory().empty());
}

// Chain legality ---------------------------------------------------------------------------

struct CHAIN_CASE {
    const char* device;
    uint32_t mask;
    PGM_PROGRAMMING_MODE mode;
    bool legal;
};

TEST_F(EngageTest, CheckChainAppliesTheRulesOfEachFamilyAndMode) {
    // Several rows differ in one thing only. VF2A20 with mask 0x03 is refused in JTAG mode and
    // accepted for a download. VSC16 in a socket may have 0x08 alone but not 0x0C, and MOPA64 may
    // join 0x08 with 0x40 but not with 0x01. VFN60 may stand in a JTAG chain as long as nothing is
    // asked of it.
    const std::vector<CHAIN_CASE> cases = {
        {"VF2A20", 0x01, PGM_MODE_JTAG, true},       {"VF2A20", 0x00, PGM_MODE_JTAG, true},
        {"VF2A20", 0x03, PGM_MODE_JTAG, false},      {"VF2A20", 0x03, PGM_MODE_DOWNLOAD, true},
        {"VF2A20", 0x01, PGM_MODE_IN_SOCKET, false}, {"VF2A20", 0x01, PGM_MODE_ASC, false},
        {"VF2A20", 0x201, PGM_MODE_JTAG, true},      {"MOPA64", 0x48, PGM_MODE_JTAG, true},
        {"MOPA64", 0x09, PGM_MODE_JTAG, false},      {"MOPA64", 0x01, PGM_MODE_DOWNLOAD, false},
        {"VSC16", 0x0C, PGM_MODE_IN_SOCKET, false},  {"VSC16", 0x08, PGM_MODE_IN_SOCKET, true},
        {"VSC16", 0x85, PGM_MODE_IN_SOCKET, true},   {"VSC16", 0x01, PGM_MODE_ASC, true},
        {"VSC16", 0x01, PGM_MODE_JTAG, false},       {"VSC16", 0x01, PGM_MODE_DOWNLOAD, false},
        {"VFN60", 0x00, PGM_MODE_JTAG, true},        {"VFN60", 0x01, PGM_MODE_JTAG, false},
        {"MULTIPLE", 0x01, PGM_MODE_JTAG, true},     {"LKD16", 0x01, PGM_MODE_DOWNLOAD, true},
        {"LKD16", 0x01, PGM_MODE_IN_SOCKET, false},  {"LKD16", 0x02, PGM_MODE_JTAG, true},
        {"LKD16", 0x30, PGM_MODE_JTAG, false},
    };
    for (const CHAIN_CASE& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " mask " + std::to_string(c.mask) + " mode " +
                     std::to_string(c.mode));
        // The element lives on the stack and no device is added to the bench: the verdict comes
        // from the chain and the mode alone.
        PGM_CHAIN_ELEMENT element(device(c.device));
        element.set_operation_mask(c.mask);
        PGM_CHAIN chain{&element};
        EXPECT_EQ(PGME_PROGRAMMER_TEST_ACCESS::check_chain(m_programmer, c.mode, &chain), c.legal);
    }

    // A LOKUDA SRAM image is only configured; an SFL path reaches exactly one flash.
    PGM_CHAIN_ELEMENT image(device("LKD16"));
    // The flag makes the difference: the table above accepts LKD16 with mask 0x02 in JTAG mode
    // when it is not an SRAM image.
    image.set_sram_pugabon(true);
    image.set_operation_mask(0x02);
    PGM_CHAIN one{&image};
    EXPECT_FALSE(PGME_PROGRAMMER_TEST_ACCESS::check_chain(m_programmer, PGM_MODE_JTAG, &one));
    PGM_CHAIN_ELEMENT sfl(device("VSC16"));
    // With the flag set, the child's mask decides: 0x0C is refused and 0x08 accepted, as for VSC16
    // in a socket. The element's own mask is never set here.
    sfl.set_sfl(true);
    sfl.add_child(flash_child(0x0C));
    PGM_CHAIN sfl_chain{&sfl};
    EXPECT_FALSE(PGME_PROGRAMMER_TEST_ACCESS::check_chain(m_programmer, PGM_MODE_JTAG, &sfl_chain));
    sfl.set_child_operation_mask(0, 0x08);
    EXPECT_TRUE(PGME_PROGRAMMER_TEST_ACCESS::check_chain(m_programmer, PGM_MODE_JTAG, &sfl_chain));
    // A second flash is a malformed chain rather than a forbidden operation, so the answer is an
    // exception and not false, even though the first child is still legal.
    sfl.add_child(flash_child(0x01));
    EXPECT_THROW(PGME_PROGRAMMER_TEST_ACCESS::check_chain(m_programmer, PGM_MODE_JTAG, &sfl_chain),
                 MSG_INTERNAL_ERROR);

    // A LOKUDA element asks what its flash blocks ask: a block's mask counts as the element's.
    PGM_CHAIN_ELEMENT lokuda(device("LKD16"));
    lokuda.set_operation_mask(0);
    lokuda.add_child(flash_child(0x30));
    PGM_CHAIN lokuda_chain{&lokuda};
    EXPECT_FALSE(
        PGME_PROGRAMMER_TEST_ACCESS::check_chain(m_programmer, PGM_MODE_JTAG, &lokuda_chain));
    // The reverse of the step before: now the element's own mask is the one the table refuses and
    // the block's is legal. The chain passes, so the own mask does not count once there is a
    // block.
    lokuda.set_operation_mask(0x30);
    lokuda.set_child_operation_mask(0, PGM_OP_PROGRAM);
    EXPECT_TRUE(
        PGME_PROGRAMMER_TEST_ACCESS::check_chain(m_programmer, PGM_MODE_JTAG, &lokuda_chain));
    // Behind a serial flash loader it has exactly one flash, whatever its own mask says; an
    // examine of that flash stands alone.
    lokuda.set_sfl(true);
    // The element's own mask is still 0x30 from above, so the verdicts here can come from the
    // child alone.
    lokuda.set_child_operation_mask(0, 0x0C);
    EXPECT_FALSE(
        PGME_PROGRAMMER_TEST_ACCESS::check_chain(m_programmer, PGM_MODE_JTAG, &lokuda_chain));
    lokuda.set_child_operation_mask(0, PGM_OP_EXAMINE);
    EXPECT_TRUE(
        PGME_PROGRAMMER_TEST_ACCESS::check_chain(m_programmer, PGM_MODE_JTAG, &lokuda_chain));
    lokuda.add_child(flash_child(0x01));
    EXPECT_THROW(
        PGME_PROGRAMMER_TEST_ACCESS::check_chain(m_programmer, PGM_MODE_JTAG, &lokuda_chain),
        MSG_INTERNAL_ERROR);
}

TEST_F(EngageTest, CheckChainNumbersUpToTheFirstIllegalElement) {
    PGM_CHAIN_ELEMENT a(device("VF2A20")), b(device("VF2A20")), c(device("VF2A20"));
    b.set_operation_mask(PGM_OP_VERIFY);
    for (PGM_CHAIN_ELEMENT* e : {&a, &b, &c}) {
        // No element of a three-element chain can be given position 99, so it marks an element
        // that the check has not reached.
        e->set_position(99);
    }
    PGM_CHAIN chain{&a, &b, &c};
    EXPECT_FALSE(PGME_PROGRAMMER_TEST_ACCESS::check_chain(m_programmer, PGM_MODE_JTAG, &chain));
    // The position is written before the element is judged: the illegal one already has its number
    // 1, while the one behind it keeps 99. Callers can therefore not rely on the positions after a
    // refused chain.
    EXPECT_EQ(a.get_position(), 0u);
    EXPECT_EQ(b.get_position(), 1u);
    EXPECT_EQ(c.get_position(), 99u);
    PGM_CHAIN empty;
    EXPECT_TRUE(PGME_PROGRAMMER_TEST_ACCESS::check_chain(m_programmer, PGM_MODE_JTAG, &empty));
}

struct LEGAL_CASE {
    PGM_PROGRAMMING_MODE mode;
    const char* device;
    const char* extension;
    bool narrow;
    bool lokuda_program_only;
    bool legal;
    // Compared only when the row is legal; in a refused row the 0 is a filler, and the caller's
    // variable has to stay as it was.
    unsigned mask;
};

TEST_F(EngageTest, DeviceIsLegalAnswersTheLegalMaskByModeFamilyAndFile) {
    // The file narrows what a device may do: VSC16 in JTAG mode gets 0x8F with .tsc, 0x8C without
    // a file, and is refused with .tpf. The extension counts the same with or without its dot.
    // Legal with mask 0, as for VFN60, means that the device may stand in the chain though no
    // operation is open to it.
    const std::vector<LEGAL_CASE> cases = {
        {PGM_MODE_DOWNLOAD, "VF2A20", ".tsb", false, false, true, 0x01},
        {PGM_MODE_DOWNLOAD, "VF2A20", "tsb", false, false, true, 0x01},
        {PGM_MODE_DOWNLOAD, "VF2A20", ".tpf", false, false, false, 0},
        {PGM_MODE_DOWNLOAD, "LKD16", ".tsb", false, false, true, 0x01},
        {PGM_MODE_IN_SOCKET, "VSC16", "", false, false, true, 0x8F},
        {PGM_MODE_IN_SOCKET, "MOPA64", "", false, false, true, 0xBF},
        {PGM_MODE_IN_SOCKET, "NOMAS32", "", false, false, true, 0x17},
        {PGM_MODE_IN_SOCKET, "VF2A20", ".tsb", false, false, false, 0},
        {PGM_MODE_JTAG, "LKD16", ".tpf", false, false, true, 0x01},
        {PGM_MODE_JTAG, "LKD16", ".xyz", false, false, true, 0xCF},
        {PGM_MODE_JTAG, "LKD16", ".xyz", false, true, true, 0x01},
        {PGM_MODE_JTAG, "VF2A20", ".tpf", false, false, true, 0x01},
        {PGM_MODE_JTAG, "VSC16", ".tsc", false, false, true, 0x8F},
        {PGM_MODE_JTAG, "VSC16", "", false, false, true, 0x8C},
        {PGM_MODE_JTAG, "VSC16", "", true, false, false, 0},
        {PGM_MODE_JTAG, "VSC16", ".tpf", false, false, false, 0},
        {PGM_MODE_JTAG, "VDN2", "", false, false, true, 0x8F},
        {PGM_MODE_JTAG, "NOMAS32", "", false, false, true, 0x17},
        {PGM_MODE_JTAG, "NUMOL7064", "", false, false, true, 0x17},
        {PGM_MODE_IN_SOCKET, "VDN1", "", false, false, true, 0x8F},
        {PGM_MODE_IN_SOCKET, "VDN2", "", false, false, true, 0x8F},
        {PGM_MODE_IN_SOCKET, "VDNQ64", "", false, false, true, 0x8F},
        {PGM_MODE_IN_SOCKET, "VDN4", "", false, false, true, 0x8F},
        {PGM_MODE_JTAG, "NASO256", "", false, false, true, 0xFF},
        {PGM_MODE_JTAG, "tks240", "", false, false, true, 0xDF},
        {PGM_MODE_JTAG, "VFN60", "", false, false, true, 0},
        {PGM_MODE_ASC, "VSC16", "", false, false, true, 0x8F},
        {PGM_MODE_ASC, "VF2A20", "", false, false, false, 0},
    };
    for (const LEGAL_CASE& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " '" + c.extension + "' mode " +
                     std::to_string(c.mode));
        // Filled anew for each row with a value that no row expects, so a mask written on refusal,
        // or not written on success, shows.
        unsigned mask = 0xDEAD;
        EXPECT_EQ(PGME_PROGRAMMER::device_is_legal(c.mode, device(c.device), &mask, c.extension,
                                                   c.narrow, c.lokuda_program_only),
                  c.legal);
        EXPECT_EQ(mask, c.legal ? c.mask : 0xDEADu);
    }
}

TEST_F(EngageTest, DeviceIsLegalGuardsItsArgumentsAndTheInvalidFamily) {
    unsigned mask = 0;
    // Each of these three calls spoils one argument and keeps the others usable, so the exception
    // can be put down to that argument. They throw instead of returning false, which is kept for
    // devices that are merely not allowed.
    EXPECT_THROW(PGME_PROGRAMMER::device_is_legal(PGM_MODE_JTAG, nullptr, &mask, "", false, false),
                 MSG_INTERNAL_ERROR);
    EXPECT_THROW(PGME_PROGRAMMER::device_is_legal(PGM_MODE_JTAG, device("VF2A20"), nullptr, "",
                                                  false, false),
                 MSG_INTERNAL_ERROR);
    EXPECT_THROW(PGME_PROGRAMMER::device_is_legal(static_cast<PGM_PROGRAMMING_MODE>(9),
                                                  device("VF2A20"), &mask, "", false, false),
                 MSG_INTERNAL_ERROR);

    // A device of family type 0 is refused in JTAG mode unless the setting allows it.
    PGM_DEVICE invalid = *device("VFN60");
    invalid.m_family = 0;
    invalid.m_user_family = 0;
    mask = 0xDEAD;
    EXPECT_FALSE(
        PGME_PROGRAMMER::device_is_legal(PGM_MODE_JTAG, &invalid, &mask, "", false, false));
    m_settings.set("PGME_ALLOW_INVALID_FAMILY", "on");
    EXPECT_TRUE(PGME_PROGRAMMER::device_is_legal(PGM_MODE_JTAG, &invalid, &mask, "", false, false));
    // The variable still held 0xDEAD from before the refusal, so the 0 was written by the
    // accepting call: the setting lets the device into the chain without opening any operation to
    // it.
    EXPECT_EQ(mask, 0u);
    // A family past the database.
    invalid.m_family = DEV_FAMILY_MAX;
    EXPECT_THROW(PGME_PROGRAMMER::device_is_legal(PGM_MODE_JTAG, &invalid, &mask, "", false, false),
                 MSG_INTERNAL_ERROR);
}

// Roads without a built algorithm --------------------------------------------------------

// A STAPL element without byte-code fails rather than passing with nothing played; two
// elements with a STAPL file among them are refused before anything runs.
TEST_F(EngageTest, StaplRoadFailsWithoutByteCodeAndRefusesSeveralElements) {
    auto stapl = std::make_unique<PGM_CHAIN_ELEMENT>();
    stapl->set_path(FIO_PATH("design.JBC"));
    stapl->set_operation_mask(PGM_OP_PROGRAM);
    // The chain borrows this element; its owner is the local pointer and not m_elements, as add
    // was not used.
    m_chain.push_back(stapl.get());
    EXPECT_FALSE(run(PGM_MODE_JTAG));
    EXPECT_THAT(run_level_ids(), ElementsAre("IPGME_PROG_START_TIME", "EPGME_OPERATION_FAILED",
                                             "IPGME_PROG_END_TIME"));

    // Mask 0 is enough: the run is refused for the number of elements, whatever the second one is
    // asked to do.
    add("VF2A20", 0);
    EXPECT_FALSE(run(PGM_MODE_JTAG));
    EXPECT_THAT(run_level_ids(), ElementsAre("IPGME_PROG_START_TIME", "EPGME_MULTIPLE_CHAINS",
                                             "IPGME_PROG_END_TIME"));
    // The local element is destroyed at the end of this function while m_chain lives on in the
    // fixture, so the pointer is taken out before it dangles.
    m_chain.clear();
}

TEST_F(EngageTest, ActiveSerialWithoutWorkSucceedsAndWithWorkNeverReportsSuccess) {
    add("VSC16", 0, nullptr);
    EXPECT_TRUE(run(PGM_MODE_ASC));
    EXPECT_THAT(run_level_ids(), ElementsAre("IPGME_PROG_START_TIME", "IPGME_OPERATION_SUCCEEDED",
                                             "IPGME_PROG_END_TIME"));
    // The same element now asks for work. Nothing else has changed since the run that succeeded,
    // so the mask alone turns the outcome.
    m_chain[0]->set_operation_mask(PGM_OP_PROGRAM);
    EXPECT_FALSE(run(PGM_MODE_ASC));
    EXPECT_THAT(run_level_ids(), ElementsAre("IPGME_PROG_START_TIME", "EPGME_OPERATION_FAILED",
                                             "IPGME_PROG_END_TIME"));
}

enum UNSERVED_KIND { PLAIN, LOKUDA_KEY, LOKUDA_NO_KIND, UNIFIED, FLASH_CHILD };
struct UNSERVED_CASE {
    const char* name;
    const char* device;
    UNSERVED_KIND kind;
    // The words that complete the error text after "does", compared literally as part of the whole
    // message.
    const char* what;
};
void PrintTo(const UNSERVED_CASE& c, std::ostream* os) {
    *os << c.name;
}

class UnservedTest : public EngageTest, public ::testing::WithParamInterface<UNSERVED_CASE> {};

// The phases decide what a run serves. Work that none of them does fails the run before any
// device is touched, naming the element and what of it is not served; the FPGA ahead of it
// stays unconfigured.
TEST_P(UnservedTest, FailsTheRunNamingTheElementBeforeAnyWork) {
    const UNSERVED_CASE& c = GetParam();
    add_fpga("VF2A20");
    PGM_CHAIN_ELEMENT* e =
        c.kind == FLASH_CHILD ? add_fpga(c.device) : add(c.device, PGM_OP_PROGRAM);
    if (c.kind == LOKUDA_KEY) {
        e->set_ekp_pugabon(true);
    } else if (c.kind == UNIFIED) {
        e->set_use_unified_engine(true);
    } else if (c.kind == FLASH_CHILD) {
        // add_fpga gave the element a program mask and an image. Taking the mask away leaves the
        // flash child as the only work, so the message has to speak of the flash devices and not
        // of the element's own operations.
        e->set_operation_mask(0);
        e->set_pfl_ip_present(true);
        e->add_child(flash_child(PGM_OP_PROGRAM));
    }
    EXPECT_FALSE(run(PGM_MODE_JTAG));
    EXPECT_THAT(run_level_ids(), ElementsAre("IPGME_PROG_START_TIME", "EPGME_PROCESSING_ERROR",
                                             "EPGME_OPERATION_FAILED", "IPGME_PROG_END_TIME"));
    EXPECT_EQ(text_of("EPGME_PROCESSING_ERROR"),
              std::string("Programming error: device 2 (") + c.device +
                  ") cannot be served: no algorithm of this build does " + c.what +
                  " in JTAG mode");
    // The first FPGA could have been served on its own. That it is untouched shows that the whole
    // chain is checked before any phase starts, instead of the run failing on reaching device 2.
    EXPECT_FALSE(fpga(0).user_mode());
    EXPECT_TRUE(fpga(0).memory().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnservedTest,
    ::testing::Values(
        UNSERVED_CASE{"family_without_algorithm", "LKD16", PLAIN, "the operations asked of it"},
        UNSERVED_CASE{"lokuda_without_kind", "LKD16", LOKUDA_NO_KIND, "the operations asked of it"},
        UNSERVED_CASE{"unified_engine", "VF5C40", UNIFIED, "the operations asked of it"},
        UNSERVED_CASE{"flash_behind_a_loader", "VF5C40", FLASH_CHILD,
                      "the flash devices behind it"}),
    tamsel::testing::CASE_NAME{});

// "MULTIPLE" stands for devices the chain file does not describe: its mask is no work, and the
// FPGA beside it is configured.
TEST_F(EngageTest, ThePlaceholderDeviceIsNoWorkAndTheRestOfTheChainRuns) {
    add_fpga("VF2A20");
    // The null model keeps this name off the cable; the device added next takes the place it
    // stands for. The chain and the cable then both have two entries, though of different names.
    add("MULTIPLE", PGM_OP_PROGRAM | PGM_OP_VERIFY, nullptr);
    cable().add_device("NOID8", "generic");
    EXPECT_TRUE(run(PGM_MODE_JTAG));
    EXPECT_THAT(run_level_ids(),
                ElementsAre("IPGME_PROG_START_TIME", "IPGME_CONFIGURATION_SUCCEEDED",
                            "IPGME_OPERATION_SUCCEEDED", "IPGME_PROG_END_TIME"));
    EXPECT_TRUE(fpga(0).user_mode());
    EXPECT_EQ(fpga(0).memory(), m_configs[0]);
}

// Active serial in socket mode: erase, program and verify through the phase and its end in
// the finishing block; without a flash on the pins the first step fails the run.
TEST_F(EngageTest, SocketModeProgramsASerialConfigurationDeviceOverActiveSerial) {
    const sim::SpiNorParams params = sim::SpiNorParams::from_database("VSC16");
    // The image covers the whole flash, and 0xFF is what erased NOR flash reads as. Just the first
    // 5000 bytes carry a pattern, so the rest should look the same after programming as after the
    // erase.
    std::vector<uint8_t> image(params.size_bytes, 0xFF);
    for (size_t i = 0; i < 5000; ++i) {
        image[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    PGM_CHAIN_ELEMENT* element =
        add("VSC16", PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY, nullptr);
    // The length is given in bits, hence the factor of 8.
    auto* bf = new PGMIO_BITFIELD("image", 8ull * image.size());
    bf->init_sec_bitfield(image.data(), 0);
    element->set_bitfield(bf);

    EXPECT_FALSE(run(PGM_MODE_IN_SOCKET));
    EXPECT_THAT(run_level_ids(), ElementsAre("IPGME_PROG_START_TIME", "EPGME_OPERATION_FAILED",
                                             "IPGME_PROG_END_TIME"));
    // Checked between the two runs, as the failed one must also give everything back; ASSERT ends
    // the test here instead of starting the second run on a bench in a doubtful state.
    ASSERT_TRUE(tamsel::testing::check_audit(bench()));

    // The flash sits on the active-serial pins and not on the JTAG chain, so it is attached here
    // and not through add. The element and its image are those of the failed run, so the flash is
    // the one thing that changed.
    cable().active_serial_flash = std::make_shared<sim::SpiNorFlash>(params);
    EXPECT_TRUE(run(PGM_MODE_IN_SOCKET));
    EXPECT_THAT(run_level_ids(), ElementsAre("IPGME_PROG_START_TIME", "IPGME_OPERATION_SUCCEEDED",
                                             "IPGME_PROG_END_TIME"));
    // The flash takes each byte with its bits reversed (the image is LSB first on the wire).
    const auto memory = cable().active_serial_flash->memory();
    // The sizes have to agree before the bytes below are indexed, so a mismatch ends the test.
    ASSERT_EQ(memory.size(), image.size());
    // The first two bytes, the last one of the pattern and the first one after it. Byte 0 is 0x01
    // and arrives as 0x80; byte 1 is 0x0E and arrives as 0x70; byte 4999 is 0xDC and arrives as
    // 0x3B. Byte 5000 is 0xFF, the same either way, and shows that the pattern ends where it
    // should.
    for (size_t i : {size_t{0}, size_t{1}, size_t{4999}, size_t{5000}}) {
        uint8_t reversed = 0;
        for (unsigned b = 0; b < 8; ++b) {
            if (image[i] & (1u << b)) {
                reversed = static_cast<uint8_t>(reversed | (0x80u >> b));
            }
        }
        EXPECT_EQ(memory[i], reversed) << i;
    }
}

}  // namespace
