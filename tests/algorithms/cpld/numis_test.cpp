// NUMIS CPLDs end to end: chains of NUMIS elements run through engage on the bench, with
// assertions on the flash-array model, the posted messages and the audit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_bitfield.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cpld/pgme_numis_algorithm.h"
#include "pgme_engine.h"
#include "pgme_jtag.h"
#include "sim/bench.h"
#include "sim/models/numis_cpld.h"
#include "support/chain_elements.h"
#include "support/engine_fixture.h"
#include "support/param_names.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

PGME_PROGRAMMER* g_stop_target = nullptr;
void stop_at_first_progress(unsigned percent) {
    if (g_stop_target != nullptr && percent > 0) {
        g_stop_target->set_user_stop(true);
    }
}

// The most handles the bench saw open at a progress report.
sim::Bench* g_handle_bench = nullptr;
std::size_t g_most_open_handles = 0;
void count_open_handles(unsigned) {
    if (g_handle_bench != nullptr) {
        g_most_open_handles = std::max(g_most_open_handles, g_handle_bench->audit().open_handles);
    }
}

// Fills every pattern row of every tree with the same pseudo-random cells.
void fill_patterns(PGM_CHAIN_ELEMENT* e, unsigned seed) {
    PGMIO_PCF_INFO& pcf = *e->get_pcf_info();
    for (unsigned t = 0; t < pcf.get_n_trees(); ++t) {
        std::mt19937 gen(seed);
        for (PGMIO_PCF_ROW_RECORD& r : pcf.get_mapped_tree(t)->m_rows) {
            for (unsigned i = 0; i < r.m_pattern.size(); ++i) {
                r.m_pattern[i] = gen() & r.m_row_mask[i];
            }
        }
    }
}

class NumisTest : public tamsel::testing::ENGINE_BENCH_TEST {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override {
        return tamsel::testing::make_bench_with({});
    }

    void TearDown() override {
        g_stop_target = nullptr;
        g_handle_bench = nullptr;
        m_algorithm.reset();
        m_view.reset();
        ENGINE_BENCH_TEST::TearDown();
    }

    // A NUMIS device on the bench and its element, patterns filled from `seed`.
    PGM_CHAIN_ELEMENT* add(const std::string& name, unsigned mask, unsigned seed = 1,
                           const nlohmann::json& params = nlohmann::json::object()) {
        cable().add_device(name, "numis_cpld", params);
        PGM_CHAIN_ELEMENT* e = m_chain.add(name, mask);
        e->create_pcf_tree(true);
        fill_patterns(e, seed);
        return e;
    }
    sim::NumisCpld& model(std::size_t position) {
        return dynamic_cast<sim::NumisCpld&>(cable().device(position));
    }

    bool run(PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG) {
        EXPECT_TRUE(m_programmer.set_hardware(1));
        m_messages.clear();
        unsigned long sram_result = 0;
        return m_programmer.engage(mode, m_chain.elements(), false, &sram_result);
    }

    // An algorithm object over the test's chain, for steps the run driver does not offer.
    PGME_NUMIS_ALGORITHM& algorithm() {
        if (!m_algorithm) {
            EXPECT_TRUE(m_programmer.set_hardware(1));
            m_view = std::make_unique<PGME_JTAG_CHAIN>(m_chain.vector());
            m_algorithm = std::make_unique<PGME_NUMIS_ALGORITHM>(&m_programmer, m_view.get(),
                                                                 m_programmer.get_chain_id());
        }
        return *m_algorithm;
    }

    // Integer argument 1 of every message with this id.
    std::vector<long long> devices_of(const std::string& id) const {
        std::vector<long long> out;
        for (const auto& p : m_messages.posted()) {
            if (p.id == id && !p.args.empty()) {
                out.push_back(std::get<long long>(p.args[0]));
            }
        }
        return out;
    }
    std::vector<std::string> texts_of(const std::string& id) const {
        std::vector<std::string> out;
        for (const auto& p : m_messages.posted()) {
            if (p.id == id) {
                out.push_back(p.text);
            }
        }
        return out;
    }

    // The model's cells equal the element's patterns (current tree) under the row masks,
    // cell by cell through the model's own row layout.
    void expect_array_holds(const sim::NumisCpld& m, PGM_CHAIN_ELEMENT* e) {
        const PGMIO_PCF_INFO& pcf = *e->get_pcf_info();
        const PGMIO_PCF_MAPPED_DATA& mapped = *pcf.get_mapped_tree(pcf.get_device_tree());
        const PGMIO_PCF_FILE_INFO& tree0 = *pcf.get_tree(0);
        unsigned wrong = 0;
        for (unsigned k = 0; k < mapped.get_n_rows(); ++k) {
            const PGMIO_PCF_ROW_RECORD& r = mapped.m_rows[k];
            if (!r.has_pattern()) {
                continue;
            }
            for (unsigned c = 0; c < 80; ++c) {
                for (unsigned b = 0; b < m.blocks(); ++b) {
                    const bool want = (r.get_pattern()[c] >> b) & 1u;
                    wrong += m.cell(k, b, c) != want;
                }
            }
            unsigned run = 0;
            std::uint32_t previous = 0;
            for (unsigned g = 0; g < m.gia_bits(); ++g) {
                const std::uint32_t mask = tree0.get_gia_mask(g);
                run = mask == previous ? run + 1 : 0;
                previous = mask;
                wrong += m.gia(k, g) != ((r.get_pattern()[80 + run] & mask) != 0);
            }
        }
        EXPECT_EQ(wrong, 0u) << "cells that differ from the file";
    }

    tamsel::testing::CHAIN_ELEMENTS m_chain;
    PGME_PROGRAMMER m_programmer;
    std::unique_ptr<PGME_JTAG_CHAIN> m_view;
    std::unique_ptr<PGME_NUMIS_ALGORITHM> m_algorithm;
};

struct DEVICE_CASE {
    const char* name;
    const char* siid;
};
void PrintTo(const DEVICE_CASE& c, std::ostream* os) {
    *os << c.name;
}

class NumisDeviceTest : public NumisTest, public ::testing::WithParamInterface<DEVICE_CASE> {};

// Erase, program and verify leave the array equal to the file, in every block order; a second
// design over the first needs the erase the device's timing asks for; end writes the done row
// and leaves ISP.
TEST_P(NumisDeviceTest, ProgramAndVerifyLeaveTheArrayEqualToTheFile) {
    const DEVICE_CASE& c = GetParam();
    cable().add_device("NOID8", "generic");
    m_chain.add("NOID8", 0);
    PGM_CHAIN_ELEMENT* e = add(c.name, PGM_OP_PROGRAM | PGM_OP_VERIFY, 3);
    ASSERT_TRUE(run()) << ::testing::PrintToString(m_messages.texts());
    expect_array_holds(model(1), e);
    EXPECT_TRUE(model(1).done());
    EXPECT_FALSE(model(1).secured());
    EXPECT_FALSE(model(1).in_isp());
    EXPECT_THAT(texts_of("IPGME_DISPLAY_SIID"),
                ::testing::ElementsAre(std::string("Device 2 silicon ID is ") + c.siid));

    fill_patterns(e, 4);
    ASSERT_TRUE(run()) << ::testing::PrintToString(m_messages.texts());
    expect_array_holds(model(1), e);
}

INSTANTIATE_TEST_SUITE_P(Devices, NumisDeviceTest,
                         ::testing::Values(DEVICE_CASE{"MOPA64", "MOPA64 (41)"},
                                           DEVICE_CASE{"NUMIS7128", "NM7128 (42)"},
                                           DEVICE_CASE{"NASO128B", "NS128B (41)"},
                                           DEVICE_CASE{"NUMIS7512", "NM7512 (41)"}),
                         tamsel::testing::CASE_NAME{});

// Two NUMIS devices are handled one after the other, each with its own tree and timing.
TEST_F(NumisTest, EachElementOfAChainIsProgrammedOnItsOwn) {
    PGM_CHAIN_ELEMENT* a = add("NASO256", PGM_OP_PROGRAM | PGM_OP_VERIFY, 7);
    PGM_CHAIN_ELEMENT* b = add("MOPA64", PGM_OP_PROGRAM | PGM_OP_VERIFY, 8);
    ASSERT_TRUE(run()) << ::testing::PrintToString(m_messages.texts());
    expect_array_holds(model(0), a);
    expect_array_holds(model(1), b);
    EXPECT_EQ(devices_of("IPGME_PERFORMING_PROGRAM_ON_DEVICE"), (std::vector<long long>{1, 2}));
    EXPECT_TRUE(model(0).done() && model(1).done());
}

struct TIMING_CASE {
    const char* name;
    const char* device;
    nlohmann::json silicon;  // model override
    unsigned tree;
    std::uint32_t vpp, t_program, t_erase;
    const char* shown;  // the silicon ID as posted
};
void PrintTo(const TIMING_CASE& c, std::ostream* os) {
    *os << c.name;
}

class NumisTimingTest : public NumisTest, public ::testing::WithParamInterface<TIMING_CASE> {};

// The silicon ID picks the device tree (the last tree first) and the timing row the pulse and
// erase times; MOPA devices and trees without the device-timing flag use the fixed times.
TEST_P(NumisTimingTest, TheSiliconIdSelectsTheTreeAndTheTiming) {
    const TIMING_CASE& c = GetParam();
    PGM_CHAIN_ELEMENT* e = add(c.device, PGM_OP_VERIFY, 1, nlohmann::json{{"silicon", c.silicon}});
    PGME_NUMIS_ALGORITHM& a = algorithm();
    ASSERT_TRUE(a.initialize(0));
    ASSERT_EQ(a.read_siid(0), 1u);
    EXPECT_EQ(e->get_pcf_info()->get_device_tree(), c.tree);
    EXPECT_EQ(a.get_vpp(), c.vpp);
    EXPECT_EQ(a.get_t_program(), c.t_program);
    EXPECT_EQ(a.get_t_erase(), c.t_erase);
    EXPECT_THAT(texts_of("IPGME_DISPLAY_SIID"),
                ::testing::ElementsAre(std::string("Device 1 silicon ID is ") + c.shown));
    EXPECT_TRUE(a.end(DEFAULT_STATE));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NumisTimingTest,
    ::testing::Values(
        TIMING_CASE{"second_tree_matches", "NUMIS7128", nlohmann::json::object(), 1, 12500, 12, 20,
                    "NM7128 (42)"},
        TIMING_CASE{"first_tree_matches",
                    "NUMIS7128",
                    {{"revision", "0x41"}},
                    0,
                    12500,
                    12,
                    20,
                    "NM7128 (41)"},
        TIMING_CASE{"other_timing_row",
                    "NUMIS7128",
                    {{"timing", {"0xE0", "0x00"}}},
                    1,
                    11250,
                    2,
                    500,
                    "NM7128 (42)"},
        TIMING_CASE{"mopa_fixed_times",
                    "MOPA64",
                    {{"timing", {"0xFF", "0xFF"}}},
                    0,
                    11250,
                    10,
                    100,
                    "MOPA64 (41)"},
        // The revision shown is the file's, not the device's.
        TIMING_CASE{
            "lenient_last_word", "NASO256", {{"revision", "0x99"}}, 0, 12000, 6, 10, "NS256 (41)"}),
    tamsel::testing::CASE_NAME{});

// When two trees know the silicon ID, the last one is taken.
TEST_F(NumisTest, TheLastTreeThatKnowsTheSiliconIdIsTaken) {
    PGM_CHAIN_ELEMENT* e = add("NUMIS7128", PGM_OP_VERIFY);
    PGMIO_PCF_FILE_INFO& tree0 = *e->get_pcf_info()->get_tree(0);
    tree0.m_sid_values[8] = 0x42;
    PGME_NUMIS_ALGORITHM& a = algorithm();
    ASSERT_TRUE(a.initialize(0));
    ASSERT_EQ(a.read_siid(0), 1u);
    EXPECT_EQ(e->get_pcf_info()->get_device_tree(), 1u);
    EXPECT_TRUE(a.end(DEFAULT_STATE));
}

// A device whose silicon ID no tree knows is refused before anything reaches its array.
TEST_F(NumisTest, AWrongSiliconIdIsRefused) {
    cable().add_device("NOID8", "generic");
    m_chain.add("NOID8", 0);
    add("NUMIS7128", PGM_OP_PROGRAM | PGM_OP_VERIFY, 1, {{"silicon", {{"id", "NM7064"}}}});
    EXPECT_FALSE(run());
    EXPECT_EQ(devices_of("EPGME_DEVICE_SIID_ERROR"), (std::vector<long long>{2}));
    EXPECT_THAT(m_messages.ids(), Contains("EPGME_OPERATION_FAILED"));
    EXPECT_EQ(model(1).pulses(), 0u);
    EXPECT_TRUE(model(1).row(2).all_ones());
}

// A stuck cell fails the program step's verify with the device's number.
TEST_F(NumisTest, AStuckCellFailsVerifyWithTheDeviceNumber) {
    cable().add_device("NOID8", "generic");
    m_chain.add("NOID8", 0);
    PGM_CHAIN_ELEMENT* e = add("MOPA64", PGM_OP_PROGRAM | PGM_OP_VERIFY);
    e->get_pcf_info()->get_mapped_tree(0)->m_rows[5].get_pattern()[3] = 0;
    ASSERT_TRUE(
        model(1).set_fault("stuck", {{"row", 5}, {"bit", model(1).cell_bit(2, 3)}, {"value", 1}}));
    EXPECT_FALSE(run());
    EXPECT_EQ(devices_of("EPGME_DEVICE_VERIFY_ERROR"), (std::vector<long long>{2}));
    EXPECT_THAT(texts_of("EPGME_DEVICE_VERIFY_ERROR"),
                Contains("Verification failed for device number 2"));
    EXPECT_FALSE(model(1).done());

    // Programming checks its own rows even when no verify is asked for.
    e->set_operation_mask(PGM_OP_PROGRAM);
    EXPECT_FALSE(run());
    EXPECT_EQ(devices_of("EPGME_DEVICE_VERIFY_ERROR"), (std::vector<long long>{2}));

    // A verify after another step compares too: an erased device is not the file.
    ASSERT_TRUE(model(1).set_fault("stuck", nullptr));
    e->set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
    ASSERT_TRUE(run());
    e->set_operation_mask(PGM_OP_ERASE | PGM_OP_VERIFY);
    EXPECT_FALSE(run());
    EXPECT_EQ(devices_of("EPGME_DEVICE_VERIFY_ERROR"), (std::vector<long long>{2}));
}

// A pulse only clears cells: a second design programmed without an erase cannot be verified.
TEST_F(NumisTest, ProgrammingWithoutAnEraseCannotSetCells) {
    PGM_CHAIN_ELEMENT* e = add("MOPA64", PGM_OP_PROGRAM);
    ASSERT_TRUE(run());
    fill_patterns(e, 5);
    PGME_NUMIS_ALGORITHM& a = algorithm();
    ASSERT_TRUE(a.initialize(0) && a.read_siid(0) == 1);
    EXPECT_EQ(a.program(0), 0u);
    EXPECT_EQ(devices_of("EPGME_DEVICE_VERIFY_ERROR"), (std::vector<long long>{1}));
    a.end(DEFAULT_STATE);
}

// A row without pattern words is sent erased, never with the data of the row before; the
// verify of a later run also checks the done row that end wrote.
TEST_F(NumisTest, ARowWithoutPatternStaysErasedAndVerifyChecksTheDoneRow) {
    PGM_CHAIN_ELEMENT* e = add("MOPA64", PGM_OP_PROGRAM | PGM_OP_VERIFY);
    e->get_pcf_info()->get_mapped_tree(0)->m_rows[7].m_pattern.clear();
    ASSERT_TRUE(model(0).set_fault("pulse_fails", 0));
    ASSERT_TRUE(run()) << ::testing::PrintToString(m_messages.texts());
    EXPECT_TRUE(model(0).row(7).all_ones());
    expect_array_holds(model(0), e);
    EXPECT_FALSE(model(0).done());

    e->set_operation_mask(PGM_OP_VERIFY);
    EXPECT_FALSE(run());
    EXPECT_EQ(devices_of("EPGME_DEVICE_VERIFY_ERROR"), (std::vector<long long>{1}));
    ASSERT_TRUE(model(0).set_fault("pulse_fails", nullptr));
    e->set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
    ASSERT_TRUE(run());
    e->set_operation_mask(PGM_OP_VERIFY);
    EXPECT_TRUE(run()) << ::testing::PrintToString(m_messages.texts());
}

// Blank check passes on an erased device and fails once it is programmed; examine gives back
// what the array holds.
TEST_F(NumisTest, BlankCheckAndExamineReadWhatTheArrayHolds) {
    PGM_CHAIN_ELEMENT* e = add("NUMIS7128", PGM_OP_BLANK_CHECK);
    EXPECT_TRUE(run()) << ::testing::PrintToString(m_messages.texts());

    e->set_operation_mask(PGM_OP_PROGRAM);
    ASSERT_TRUE(run());
    PGMIO_PCF_INFO& pcf = *e->get_pcf_info();
    pcf.svf_update_tree(pcf.get_device_tree());
    const std::vector<std::uint8_t> written(pcf.get_jed_buf(),
                                            pcf.get_jed_buf() + pcf.get_jed_bits_size() / 8);

    e->set_operation_mask(PGM_OP_BLANK_CHECK);
    EXPECT_FALSE(run());
    EXPECT_EQ(devices_of("EPGME_DEVICE_BLANK_CHECK_ERROR"), (std::vector<long long>{1}));
    EXPECT_THAT(texts_of("IPGME_PERFORMING_BLANK_CHECK_ON_DEVICE"),
                ::testing::ElementsAre("Blank-checking device 1"));

    // The erase comes before the blank check, the blank check before programming.
    e->set_operation_mask(PGM_OP_BLANK_CHECK | PGM_OP_PROGRAM | PGM_OP_VERIFY);
    ASSERT_TRUE(run()) << ::testing::PrintToString(m_messages.texts());

    fill_patterns(e, 99);  // examine must not take these
    e->set_operation_mask(PGM_OP_EXAMINE);
    ASSERT_TRUE(run()) << ::testing::PrintToString(m_messages.texts());
    EXPECT_THAT(texts_of("IPGME_PERFORMING_EXAMINE_ON_DEVICE"),
                ::testing::ElementsAre("Examining device 1"));
    const PGMIO_BITFIELD* examined = e->get_bitfield();
    ASSERT_NE(examined, nullptr);
    EXPECT_EQ(examined->get_creator(), "Programmer");
    ASSERT_EQ(examined->get_bit_size(), written.size() * 8);
    EXPECT_EQ(std::vector<std::uint8_t>(examined->get_base_address(),
                                        examined->get_base_address() + written.size()),
              written);
}

// Securing hides the array (a security pulse cut short would not): a later verify and blank
// check fail, an erase opens it again. A secure request with a file verifies first.
TEST_F(NumisTest, SecureHidesTheArray) {
    PGM_CHAIN_ELEMENT* e = add("NASO256", PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_SECURE);
    ASSERT_TRUE(run()) << ::testing::PrintToString(m_messages.texts());
    EXPECT_TRUE(model(0).secured());
    EXPECT_TRUE(model(0).done());

    e->set_operation_mask(PGM_OP_VERIFY);
    EXPECT_FALSE(run());
    EXPECT_EQ(devices_of("EPGME_DEVICE_VERIFY_ERROR"), (std::vector<long long>{1}));

    e->set_operation_mask(PGM_OP_ERASE | PGM_OP_BLANK_CHECK);
    EXPECT_TRUE(run()) << ::testing::PrintToString(m_messages.texts());
    EXPECT_FALSE(model(0).secured());

    e->set_operation_mask(PGM_OP_PROGRAM);
    ASSERT_TRUE(run());
    e->set_path(FIO_PATH("design.tpf"));
    e->set_operation_mask(PGM_OP_SECURE);
    ASSERT_TRUE(run()) << ::testing::PrintToString(m_messages.texts());
    EXPECT_EQ(e->get_operation_mask(), unsigned{PGM_OP_SECURE | PGM_OP_VERIFY});
    EXPECT_THAT(texts_of("IPGME_PERFORMING_VERIFY_ON_DEVICE"),
                Contains("Performing verification on device 1"));
    EXPECT_TRUE(model(0).secured());
}

// A weak cell reads right normally; only a margin read catches it.
TEST_F(NumisTest, MarginReadsCatchAWeakCell) {
    PGM_CHAIN_ELEMENT* e = add("NUMIS7128", PGM_OP_PROGRAM);
    e->get_pcf_info()->get_mapped_tree(1)->m_rows[9].get_pattern()[40] = 0;
    ASSERT_TRUE(run());
    e->set_operation_mask(PGM_OP_VERIFY);
    {
        // Full program pulses leave no weak cell, in the design rows or the done row.
        PGME_NUMIS_ALGORITHM& a = algorithm();
        a.set_read_instruction(14);
        EXPECT_TRUE(a.initialize(0) && a.read_siid(0) == 1 && a.verify(0) == 1)
            << ::testing::PrintToString(m_messages.texts());
        a.end(DEFAULT_STATE);
    }
    ASSERT_TRUE(model(0).set_fault("weak", {{"row", 9}, {"bit", model(0).cell_bit(1, 40)}}));
    for (unsigned instruction : {15u, 14u}) {
        SCOPED_TRACE(instruction);
        m_messages.clear();
        PGME_NUMIS_ALGORITHM& a = algorithm();
        a.set_read_instruction(instruction);
        const bool ok = a.initialize(0) && a.read_siid(0) == 1 && a.verify(0) == 1;
        EXPECT_EQ(ok, instruction == 15u);
        a.end(DEFAULT_STATE);
    }
    EXPECT_THAT(texts_of("IPGME_PERFORMING_VERIFY_ON_DEVICE"),
                Contains("Performing high-margin verification on device 1"));
    EXPECT_EQ(devices_of("EPGME_DEVICE_VERIFY_ERROR"), (std::vector<long long>{1}));
}

// A NUMIS element gives its device back when its steps are done, not only at the end of the
// run: while a later family's phase works, only that family's device is open.
TEST_F(NumisTest, AnElementsDeviceIsGivenBackBeforeTheNextFamilyRuns) {
    add("MOPA64", PGM_OP_PROGRAM | PGM_OP_VERIFY);
    cable().add_device("tks240", "nabisu_cpld", nlohmann::json::object());
    PGM_CHAIN_ELEMENT* cpld = m_chain.add("tks240", PGM_OP_PROGRAM);
    cpld->create_pcf_tree(true);
    const PGMIO_PCF_FILE_INFO* rec = cpld->get_pcf_info()->get_tree(0);
    // Bits 0 to 2 of the first word (done and security) stay 1, as in a file.
    const std::vector<std::uint8_t> cfm(rec->get_device_bit_count() / 8, 0xA7);
    const std::vector<std::uint8_t> ufm(rec->get_tikis_constants()->get_ufm_bit_count() / 8, 0x3C);
    auto* bf = new PGMIO_BITFIELD;
    bf->add_section("cfm", 0, cfm.data(), 8ull * cfm.size());
    bf->add_section("ufm", 0, ufm.data(), 8ull * ufm.size());
    cpld->set_bitfield(bf);

    g_handle_bench = &bench();
    g_most_open_handles = 0;
    m_programmer.set_progress_func(&count_open_handles);
    ASSERT_TRUE(run()) << ::testing::PrintToString(m_messages.texts());
    expect_array_holds(model(0), &m_chain[0]);
    EXPECT_EQ(g_most_open_handles, 1u);
}

// A failed server call anywhere fails the run with an error message and gives everything back;
// so does a user stop.
TEST_F(NumisTest, AServerFailureOrAUserStopLeavesNothingHeld) {
    add("MOPA64", PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_SECURE);
    static const char* const calls[] = {
        "zep_read_device_chain",  "zep_open_device",        "zep_lock", "zep_unlock",
        "zep_access_ir_multiple", "zep_access_dr_multiple", "zep_delay"};
    unsigned fired = 0;
    for (const char* call : calls) {
        for (unsigned nth : {1u, 2u, 3u, 5u, 8u, 13u, 21u, 40u, 70u, 110u, 160u}) {
            SCOPED_TRACE(std::string(call) + " #" + std::to_string(nth));
            bench().inject_fault(call, nth, 70);
            const bool ok = run();
            const bool did_fire = bench().pending_faults() == 0;
            bench().clear_faults();
            ASSERT_TRUE(tamsel::testing::check_audit(bench()));
            if (!did_fire) {
                continue;
            }
            ++fired;
            EXPECT_FALSE(ok);
            EXPECT_THAT(m_messages.ids(), Contains("EPGME_OPERATION_FAILED"));
            EXPECT_THAT(m_messages.ids(), Not(Contains("IPGME_OPERATION_SUCCEEDED")));
        }
    }
    EXPECT_GT(fired, 30u);

    g_stop_target = &m_programmer;
    m_programmer.set_progress_func(&stop_at_first_progress);
    const std::uint64_t pulses = model(0).pulses();
    EXPECT_FALSE(run());
    EXPECT_THAT(m_messages.ids(), Contains("IPGME_OPERATION_CANCELLED"));
    EXPECT_EQ(model(0).pulses() - pulses, 1u) << "the stop ends programming after the row";
    EXPECT_TRUE(tamsel::testing::check_audit(bench()));
}

}  // namespace
