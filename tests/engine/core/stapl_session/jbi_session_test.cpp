// The STAPL player session and the STAPL road of a run, end to end on the bench: byte-code
// files written by the test are played through engage (or a session) and observed through the
// texts they print, the posted outcome, the progress and the bench audit.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgmio_bitfield.h>
#include <lazeba/fio_path.h>

#include "kelvo/pgmio_jbi_opcodes.h"
#include "kelvo/pgmio_jbi_writer.h"
#include "pgme_engine.h"
#include "pgme_jbi.h"
#include "sim/bench.h"
#include "support/engine_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const char* const kInitNames[] = {
    "DO_ERASE",
    "DO_BLANKCHECK",
    "DO_PROGRAM",
    "DO_VERIFY",
    "DO_SECURE",
    "DO_SECURE_ALL",
    "DO_CONFIGURE",
    "DO_BLANK_CHECK",
    "DO_READ_USERCODE",
    "DO_READ_UES",
    "DO_INIT_CONFIGURATION",
    "DO_EXAMINE",
    "DO_REAL_TIME_ISP",
    "DO_KEY_SECURE",
    "DO_HALT_ON_CHIP_CC",
    "DO_PFL_AT_HIGH_SPEED",
};
const char* const kActions[] = {"PROGRAM",     "VERIFY",        "BLANKCHECK",
                                "CONFIGURE",   "READ_CHECKSUM", "EXAMINE",
                                "KEY_PROGRAM", "KEY_CONFIGURE", "ERASE"};

std::vector<unsigned> g_progress;
void record_progress(unsigned percent) {
    g_progress.push_back(percent);
}

// Instructions emitted into a writer's code section.
class CODE {
  public:
    explicit CODE(PGMIO_JBI_WRITER& w) : m_w(w) {}
    CODE& op(uint8_t opcode, std::initializer_list<uint32_t> args = {}) {
        m_w.emit(opcode, args);
        return *this;
    }
    CODE& push(uint32_t value) { return op(JBI_OP_PUSH, {value}); }
    CODE& nops(int n) {
        for (int i = 0; i < n; ++i) {
            op(JBI_OP_NOP);
        }
        return *this;
    }
    CODE& print(const std::string& text) {
        return op(JBI_OP_APPEND_STRING, {m_w.add_string(text)}).op(JBI_OP_PRINT);
    }
    // Prints the top of the stack as a decimal number (and pops it).
    CODE& print_top() { return op(JBI_OP_PRINT_NUMBER).op(JBI_OP_PRINT); }
    CODE& exit(uint32_t code) { return push(code).op(JBI_OP_EXIT); }
    // Return with an empty stack: the next procedure of the action.
    CODE& ret() { return op(JBI_OP_RETURN); }

  private:
    PGMIO_JBI_WRITER& m_w;
};

// A procedure whose code starts at the writer's next instruction.
uint32_t procedure(PGMIO_JBI_WRITER& w, const std::string& name, uint8_t attribute = 0) {
    return w.add_procedure(name, attribute, w.here());
}

// Every action prints its own name and ends normally.
std::vector<uint8_t> naming_actions() {
    PGMIO_JBI_WRITER w(2);
    for (const char* action : kActions) {
        const uint32_t p = procedure(w, std::string("MAIN_") + action);
        CODE(w).print(action).ret();
        w.add_action(action, {p});
    }
    return w.build();
}

// Each action runs one optional procedure per initialisation variable, which prints the
// variable's name: the printed names are the variables set to 1.
std::vector<uint8_t> echo_init_file() {
    PGMIO_JBI_WRITER w(2);
    std::vector<uint32_t> procs;
    for (const char* name : kInitNames) {
        procs.push_back(procedure(w, name, JBI_PROC_OPTIONAL));
        CODE(w).print(name).ret();
    }
    for (const char* action : kActions) {
        w.add_action(action, procs);
    }
    return w.build();
}

// Exits every action with this exit code (a format-2 code, translated by the player).
std::vector<uint8_t> exit_file(uint32_t code) {
    PGMIO_JBI_WRITER w(2);
    const uint32_t p = procedure(w, "MAIN");
    CODE(w).exit(code);
    for (const char* action : kActions) {
        w.add_action(action, {p});
    }
    return w.build();
}

// One action of one procedure whose code `code` writes.
template <class F>
std::vector<uint8_t> single(const std::string& action, F code) {
    PGMIO_JBI_WRITER w(2);
    w.add_action(action, {procedure(w, "MAIN")});
    CODE c(w);
    code(c);
    return w.build();
}

class StaplTest : public tamsel::testing::ENGINE_BENCH_TEST {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override {
        return tamsel::testing::make_bench_with({"VF2A20"});
    }
    void SetUp() override {
        ENGINE_BENCH_TEST::SetUp();
        g_progress.clear();
        g_last_percent = 0;
        g_jam_estimate = 0;
        g_jam_last_action = 0;
        m_programmer.set_progress_func(&record_progress);
        ASSERT_TRUE(m_programmer.set_hardware(1));
    }

    // The element of a STAPL byte-code file.
    PGM_CHAIN_ELEMENT* stapl(const std::vector<uint8_t>& bytes, unsigned mask,
                             uint32_t device_type = 0x04) {
        auto element = std::make_unique<PGM_CHAIN_ELEMENT>();
        element->set_path(FIO_PATH("design.jbc"));
        element->set_operation_mask(mask);
        auto* data = new PGMIO_BITFIELD;
        data->set_kind("jbc");
        data->set_jam_buffer(bytes);
        data->set_jam_device_type(device_type);
        element->set_bitfield(data);
        m_elements.push_back(std::move(element));
        return m_elements.back().get();
    }
    bool engage_one(PGM_CHAIN_ELEMENT* element, PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG) {
        std::vector<PGM_CHAIN_ELEMENT*> chain{element};
        m_messages.clear();
        unsigned long sram_result = 0;
        return m_programmer.engage(mode, &chain, false, &sram_result);
    }
    // Texts posted between the run's start and end messages.
    std::vector<std::string> inner_texts() const {
        std::vector<std::string> out;
        for (const auto& p : m_messages.posted()) {
            if (p.id != "IPGME_PROG_START_TIME" && p.id != "IPGME_PROG_END_TIME") {
                out.push_back(p.id == "IPGME_JBI_MESSAGE" ? p.text.substr(20) : p.id);
            }
        }
        return out;
    }
    std::vector<std::string> printed() const {
        std::vector<std::string> out;
        for (const auto& p : m_messages.posted()) {
            if (p.id == "IPGME_JBI_MESSAGE") {
                out.push_back(p.text.substr(std::string("Programming status: ").size()));
            }
        }
        return out;
    }
    // Plays one action through a fresh session; false when the chain cannot be taken.
    bool play(PGM_CHAIN_ELEMENT* element, bool (PGME_JBI_SESSION::*action)(PGM_CHAIN_ELEMENT*)) {
        PGME_JBI_SESSION session(&m_programmer);
        bool ok = session.open_chain(m_programmer.get_chain_id()) && session.lock() &&
                  (session.*action)(element);
        session.close();
        session.release_player();
        return ok;
    }

    PGME_PROGRAMMER m_programmer;
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> m_elements;
};

std::set<std::string> ones(const std::vector<char*>& list) {
    std::set<std::string> out;
    for (const char* entry : list) {
        if (entry != nullptr && std::string(entry).ends_with("=1")) {
            out.insert(std::string(entry).substr(0, std::string(entry).size() - 2));
        }
    }
    return out;
}

TEST_F(StaplTest, InitListFollowsActionMaskAndElementFlags) {
    struct Case {
        unsigned action;
        unsigned mask;
        std::set<std::string> expected;
    };
    const Case cases[] = {
        {JBI_ACTION_PROGRAM,
         PGM_OP_PROGRAM,
         {"DO_ERASE", "DO_PROGRAM", "DO_READ_USERCODE", "DO_READ_UES"}},
        {JBI_ACTION_PROGRAM,
         PGM_OP_PROGRAM | PGM_OP_BLANK_CHECK | PGM_OP_VERIFY | PGM_OP_SECURE,
         {"DO_ERASE", "DO_PROGRAM", "DO_READ_USERCODE", "DO_READ_UES", "DO_BLANKCHECK",
          "DO_BLANK_CHECK", "DO_VERIFY", "DO_SECURE", "DO_SECURE_ALL"}},
        {JBI_ACTION_VERIFY, 0xFF, {"DO_VERIFY", "DO_READ_USERCODE", "DO_READ_UES"}},
        {JBI_ACTION_BLANKCHECK, 0, {"DO_BLANKCHECK", "DO_BLANK_CHECK"}},
        {JBI_ACTION_CONFIGURE, 0, {"DO_CONFIGURE", "DO_READ_USERCODE"}},
        {JBI_ACTION_READ_CHECKSUM, 0xFF, {}},
        {JBI_ACTION_EXAMINE, 0, {"DO_EXAMINE"}},
        {JBI_ACTION_KEY_CONFIGURE, 0xFF, {}},
        {JBI_ACTION_ERASE, PGM_OP_ERASE, {"DO_ERASE"}},
        {JBI_ACTION_ERASE,
         PGM_OP_ERASE | PGM_OP_BLANK_CHECK,
         {"DO_ERASE", "DO_BLANKCHECK", "DO_BLANK_CHECK"}},
    };
    PGM_CHAIN_ELEMENT* element = stapl({}, 0, 0x20);
    for (const Case& c : cases) {
        std::vector<std::string> storage;
        std::vector<char*> list;
        make_jam_init_list(nullptr, storage, list, c.action, c.mask, element);
        ASSERT_EQ(list.size(), 17u);
        EXPECT_EQ(list.back(), nullptr);
        for (unsigned i = 0; i < 16; ++i) {
            EXPECT_TRUE(std::string(list[i]).starts_with(std::string(kInitNames[i]) + "="));
        }
        EXPECT_EQ(ones(list), c.expected) << c.action << " mask " << c.mask;
    }

    // Element flags and the setting.
    std::vector<std::string> storage;
    std::vector<char*> list;
    element->set_back_ground_prog(true);
    element->set_initiate_config(true);
    make_jam_init_list(nullptr, storage, list, JBI_ACTION_PROGRAM, PGM_OP_PROGRAM, element);
    EXPECT_TRUE(ones(list).count("DO_REAL_TIME_ISP") && ones(list).count("DO_INIT_CONFIGURATION"));
    make_jam_init_list(nullptr, storage, list, JBI_ACTION_CONFIGURE, 0, element);
    EXPECT_FALSE(ones(list).count("DO_HALT_ON_CHIP_CC"));
    m_settings.set("HALT_ON_CHIP_CC", "on");
    make_jam_init_list(nullptr, storage, list, JBI_ACTION_CONFIGURE, 0, element);
    EXPECT_TRUE(ones(list).count("DO_HALT_ON_CHIP_CC"));
    PGM_CHAIN_ELEMENT* secure = stapl({}, 0, 0xA0);
    make_jam_init_list(nullptr, storage, list, JBI_ACTION_KEY_PROGRAM, 0, secure);
    EXPECT_TRUE(ones(list).count("DO_KEY_SECURE"));

    EXPECT_THROW(make_jam_init_list(nullptr, storage, list, 10, 0, element), MSG_INTERNAL_ERROR);
    EXPECT_THROW(make_jam_init_list(nullptr, storage, list, 1, 0, nullptr), MSG_INTERNAL_ERROR);
}

TEST_F(StaplTest, SessionOpensTheWholeChainAsJamPlayerAndNotesAFastClock) {
    const std::vector<uint8_t> file = echo_init_file();
    for (unsigned clock : {10000000u, 10000001u}) {
        cable().set_tck_hz(clock);
        PGME_JBI_SESSION session(&m_programmer);
        ASSERT_TRUE(session.open_chain(m_programmer.get_chain_id()));
        ASSERT_TRUE(session.lock());
        ASSERT_EQ(bench().handles().size(), 1u);
        const sim::OpenHandle& h = bench().handles().begin()->second;
        EXPECT_TRUE(h.entire);
        EXPECT_EQ(h.chain_type, 1u);
        EXPECT_EQ(h.application, "JAM Player");
        EXPECT_TRUE(h.locked);
        EXPECT_EQ(h.pack_style, 0u);
        EXPECT_EQ(cable().chain_locks, 0);
        EXPECT_EQ(session.get_fast_clock(), clock > 10000000u);

        m_messages.clear();
        EXPECT_TRUE(session.run_verify(stapl(file, PGM_OP_VERIFY)));
        std::vector<std::string> expected{"DO_VERIFY", "DO_READ_USERCODE", "DO_READ_UES"};
        if (clock > 10000000u) {
            expected.push_back("DO_PFL_AT_HIGH_SPEED");
        }
        EXPECT_EQ(printed(), expected);
        EXPECT_EQ(m_messages.ids().back(), "IPGME_OPERATION_SUCCEEDED");
        session.close();
        session.release_player();
        EXPECT_TRUE(bench().handles().empty());
    }
}

TEST_F(StaplTest, ChainServerErrorsFailTheOpenAndLeaveNothingHeld) {
    struct Case {
        const char* function;
        bool open_ok;
    };
    for (const Case& c : {Case{"zep_lock_chain", false},
                          Case{"zep_open_entire_device_chain", false}, Case{"zep_lock", true}}) {
        bench().inject_fault(c.function, 1, ZEP_ERR_BAD_HANDLE);
        m_messages.clear();
        PGME_JBI_SESSION session(&m_programmer);
        EXPECT_EQ(session.open_chain(m_programmer.get_chain_id()), c.open_ok) << c.function;
        if (c.open_ok) {
            EXPECT_FALSE(session.lock());
        }
        EXPECT_EQ(m_messages.posted().size(), 1u) << c.function;
        session.close();
        session.release_player();
        EXPECT_TRUE(bench().handles().empty());
        EXPECT_EQ(cable().chain_locks, 0);
        bench().clear_faults();
    }
}

TEST_F(StaplTest, OutcomeMessagesByExitCodeAndStatus) {
    struct Case {
        std::vector<uint8_t> file;
        bool ok;
        std::string id;
        std::string text;
    };
    const Case cases[] = {
        {exit_file(0), true, "IPGME_OPERATION_SUCCEEDED", ""},
        {exit_file(6), false, "EPGME_JAM_DEVICE_IDCODE_ERROR", ""},       // 6 -> 2
        {exit_file(10), false, "EPGME_OPERATION_FAILED", ""},             // 10 -> 4
        {exit_file(9), false, "EPGME_JAM_DEVICE_BLANK_CHECK_ERROR", ""},  // 9 -> 5
        {exit_file(11), false, "EPGME_JAM_DEVICE_VERIFY_ERROR", ""},      // 11 -> 6
        {exit_file(12), false, "EPGME_CONFIGURATION_FAILED", ""},         // 12 -> 9
        {exit_file(14), false, "EPGME_OPERATION_FAILED", ""},             // 14 -> 10
        // Exit codes without a message of their own still tell the user the run failed.
        {exit_file(7), false, "EPGME_OPERATION_FAILED", ""},  // 7 -> 3
        {exit_file(1), false, "EPGME_OPERATION_FAILED", ""},
        {single("PROGRAM",
                [](CODE& c) {
                    c.op(0x85, {0, 0});
                }),
         false, "EPGME_PROCESSING_ERROR", "Programming error: Illegal instruction code"},
        {single("PROGRAM", [](CODE& c) { c.push(1).op(JBI_OP_PUSH_ZERO).op(JBI_OP_DIV); }), false,
         "EPGME_PROCESSING_ERROR", "Programming error: Division by zero"},
        {single("ERASE", [](CODE& c) { c.ret(); }), false, "EPGME_PROCESSING_ERROR",
         "Programming error: ACTION statement not found"},
        {std::vector<uint8_t>(52, 0), false, "EPGME_PROCESSING_ERROR",
         "Programming error: File I/O error"},
    };
    for (const Case& c : cases) {
        g_last_percent = 0;
        g_progress.clear();
        m_messages.clear();
        EXPECT_EQ(play(stapl(c.file, PGM_OP_PROGRAM), &PGME_JBI_SESSION::run_program), c.ok);
        ASSERT_EQ(m_messages.posted().size(), 1u) << c.id;
        EXPECT_EQ(m_messages.posted()[0].id, c.id);
        if (!c.text.empty()) {
            EXPECT_EQ(m_messages.posted()[0].text, c.text);
        }
        ASSERT_FALSE(g_progress.empty());
        EXPECT_EQ(g_progress.back(), 100u);
    }
}

TEST_F(StaplTest, EstimateCarriesOverOnlyToTheSameAction) {
    const std::vector<uint8_t> file = [] {
        PGMIO_JBI_WRITER w(2);
        const uint32_t p35 = procedure(w, "P35");
        CODE(w).nops(34).ret();
        const uint32_t p55 = procedure(w, "P55");
        CODE(w).nops(54).ret();
        w.add_action("PROGRAM", {p35});
        w.add_action("VERIFY", {p55});
        w.add_action("READ_CHECKSUM", {p35});
        return w.build();
    }();
    PGM_CHAIN_ELEMENT* element = stapl(file, PGM_OP_PROGRAM);

    EXPECT_TRUE(play(element, &PGME_JBI_SESSION::run_program));
    EXPECT_EQ(g_jam_last_action, 1u);
    EXPECT_EQ(g_jam_estimate, 3u);  // 35 instructions: 3 ticks without an estimate
    EXPECT_TRUE(play(element, &PGME_JBI_SESSION::run_program));
    // The second run started from that estimate and grew it once it reached it.
    EXPECT_EQ(g_jam_estimate, 4u);
    EXPECT_TRUE(play(element, &PGME_JBI_SESSION::run_verify));
    EXPECT_EQ(g_jam_last_action, 2u);
    EXPECT_EQ(g_jam_estimate, 5u);  // started again without one
    EXPECT_TRUE(play(element, &PGME_JBI_SESSION::run_read_checksum));
    EXPECT_EQ(g_jam_last_action, 5u);
    EXPECT_EQ(g_jam_estimate, 3u);
}

TEST_F(StaplTest, CancelledRunPostsCancellationAndDropsTheEstimate) {
    g_jam_last_action = 1;
    g_jam_estimate = 500;
    m_programmer.set_user_stop(true);
    PGM_CHAIN_ELEMENT* element =
        stapl(single("PROGRAM", [](CODE& c) { c.nops(200).exit(0); }), PGM_OP_PROGRAM);
    m_messages.clear();
    EXPECT_FALSE(play(element, &PGME_JBI_SESSION::run_program));
    EXPECT_EQ(m_messages.ids(), std::vector<std::string>{"IPGME_OPERATION_CANCELLED"});
    EXPECT_EQ(g_jam_estimate, 0u);
    EXPECT_EQ(g_jam_last_action, 1u);
    EXPECT_EQ(g_progress.back(), 100u);
}

// The last batch of scans is sent when the play ends; a server that loses it fails the run
// (one DR scan, then an exit that would report success).
TEST_F(StaplTest, LostLastBatchFailsTheRun) {
    const std::vector<uint8_t> file =
        single("PROGRAM", [](CODE& c) { c.push(8).push(1).op(JBI_OP_DRSCAN_VALUE).exit(0); });
    bench().inject_fault("zep_any_sequence", 1, 5);
    EXPECT_FALSE(engage_one(stapl(file, PGM_OP_PROGRAM)));
    EXPECT_THAT(inner_texts(), ElementsAre("EPGME_UNEXPECTED_ERROR", "EPGME_PROCESSING_ERROR"));
    EXPECT_TRUE(bench().handles().empty());
}

// Several actions in one session: a percent the player reached in an earlier action is not
// reported again after the session's 100.
TEST_F(StaplTest, ProgressDoesNotFallBackBetweenActions) {
    PGMIO_JBI_WRITER w(2);
    w.add_action("CONFIGURE", {procedure(w, "C")});
    CODE(w).nops(110).ret();  // 11 ticks: 1 % at the tenth
    w.add_action("PROGRAM", {procedure(w, "P")});
    CODE(w).nops(30).ret();  // 3 more ticks: still 1 %
    EXPECT_TRUE(engage_one(stapl(w.build(), PGM_OP_PROGRAM, 0x0C)));
    EXPECT_THAT(g_progress, ElementsAre(1u, 100u));
}

// The road: which actions the operation mask and the file's device type select.
TEST_F(StaplTest, RoadPlaysTheActionsTheMaskSelects) {
    struct Case {
        unsigned mask;
        uint32_t device_type;
        bool volatile_key;
        std::vector<std::string> played;
    };
    const Case cases[] = {
        {PGM_OP_ERASE | PGM_OP_PROGRAM, 0x04, false, {"ERASE"}},
        {PGM_OP_PROGRAM | PGM_OP_VERIFY, 0x04, false, {"PROGRAM"}},
        {PGM_OP_PROGRAM, 0x0C, false, {"CONFIGURE", "PROGRAM"}},
        {PGM_OP_PROGRAM, 0x08, false, {"CONFIGURE"}},
        {PGM_OP_PROGRAM, 0x64, true, {"PROGRAM", "KEY_CONFIGURE"}},
        {PGM_OP_PROGRAM, 0x64, false, {"PROGRAM", "KEY_PROGRAM"}},
        {PGM_OP_BLANK_CHECK | PGM_OP_VERIFY, 0x04, false, {"BLANKCHECK"}},
        {PGM_OP_VERIFY | PGM_OP_READ_CHECKSUM, 0x04, false, {"VERIFY"}},
        {PGM_OP_READ_CHECKSUM, 0x04, false, {"READ_CHECKSUM"}},
        {PGM_OP_EXAMINE, 0x04, false, {}},
        {PGM_OP_SECURE, 0x04, false, {}},
    };
    const std::vector<uint8_t> file = naming_actions();
    for (const Case& c : cases) {
        PGM_CHAIN_ELEMENT* element = stapl(file, c.mask, c.device_type);
        element->set_configure_volatile_security_key(c.volatile_key);
        EXPECT_TRUE(engage_one(element)) << c.mask << " " << c.device_type;
        std::vector<std::string> expected;
        for (const std::string& action : c.played) {
            expected.push_back(action);
            expected.push_back("IPGME_OPERATION_SUCCEEDED");
        }
        EXPECT_EQ(inner_texts(), expected) << c.mask << " " << c.device_type;
        EXPECT_TRUE(bench().handles().empty());
    }
}

// PROGRAM of a file without an action for it (a key-configuration file without the volatile
// key, a file of other actions) plays nothing and fails the run with a message.
TEST_F(StaplTest, RoadFailsWhenTheFileOffersNoActionForTheRequest) {
    for (uint32_t device_type : {0x40u, 0x00u, 0x80u}) {
        EXPECT_FALSE(engage_one(stapl(naming_actions(), PGM_OP_PROGRAM, device_type)))
            << device_type;
        EXPECT_EQ(inner_texts(), std::vector<std::string>{"EPGME_PROCESSING_ERROR"});
        EXPECT_THAT(m_messages.texts(),
                    ::testing::Contains("Programming error: ACTION statement not found"));
        EXPECT_TRUE(bench().handles().empty());
    }
}

// Socket mode on a cable without a socket adapter: the set-up finds no adapter, nothing is
// played, and the chain is given back.
TEST_F(StaplTest, RoadInSocketModeRefusesACableWithoutAnAdapter) {
    EXPECT_FALSE(engage_one(stapl(naming_actions(), PGM_OP_VERIFY), PGM_MODE_IN_SOCKET));
    EXPECT_EQ(inner_texts(),
              (std::vector<std::string>{"EPGME_UNSUPPORTED_ADAPTER", "EPGME_OPERATION_FAILED"}));
    EXPECT_TRUE(printed().empty());
    EXPECT_TRUE(bench().handles().empty());
}

TEST_F(StaplTest, RoadStopsAtTheFirstFailedAction) {
    PGMIO_JBI_WRITER w(2);
    w.add_action("CONFIGURE", {procedure(w, "C")});
    CODE(w).exit(12);
    w.add_action("PROGRAM", {procedure(w, "P")});
    CODE(w).print("PROGRAM").ret();
    EXPECT_FALSE(engage_one(stapl(w.build(), PGM_OP_PROGRAM, 0x0C)));
    EXPECT_EQ(inner_texts(), std::vector<std::string>{"EPGME_CONFIGURATION_FAILED"});
}

TEST_F(StaplTest, RoadReadsTheIdcodeThroughTheBenchChain) {
    const sim::DeviceSpec& spec = cable().device(0).spec();
    const std::vector<uint8_t> file = single("PROGRAM", [&](CODE& c) {
        c.push(spec.ir_length).push(*spec.opcode(3)).op(JBI_OP_IRSCAN_VALUE);
        c.push(32).push(0).op(JBI_OP_DRSCAN_VALUE_CAPTURE).print_top();
        c.ret();
    });
    EXPECT_TRUE(engage_one(stapl(file, PGM_OP_PROGRAM)));
    EXPECT_EQ(printed(),
              std::vector<std::string>{std::to_string(static_cast<int32_t>(*spec.idcode))});
    EXPECT_EQ(cable().device(0).state(), sim::Tap::RunTestIdle);
}

TEST_F(StaplTest, RoadRefusesAFileThatWasNeverLoadedAndALockedChain) {
    auto element = std::make_unique<PGM_CHAIN_ELEMENT>();
    element->set_path(FIO_PATH("design.jbc"));
    element->set_operation_mask(PGM_OP_PROGRAM);
    EXPECT_FALSE(engage_one(element.get()));
    EXPECT_EQ(inner_texts(), std::vector<std::string>{"EPGME_OPERATION_FAILED"});

    cable().hold_foreign_lock("Other Tool", UINT64_MAX, true);
    EXPECT_FALSE(engage_one(stapl(naming_actions(), PGM_OP_PROGRAM)));
    EXPECT_EQ(inner_texts().size(), 1u);
    EXPECT_TRUE(inner_texts()[0].starts_with("EPGME_")) << inner_texts()[0];
    EXPECT_TRUE(bench().handles().empty());
    cable().foreign.reset();
}

TEST_F(StaplTest, RefusedTckFrequencyFailsKeyProgramming) {
    PGMIO_JBI_WRITER w(2);
    w.add_note("MAX_FREQUENCY", "10000000");
    w.add_note("MIN_FREQUENCY", "1000000");
    w.add_note("NOM_FREQUENCY", "6000000");
    w.add_action("KEY_PROGRAM", {procedure(w, "K")});
    CODE(w).ret();
    w.add_action("PROGRAM", {procedure(w, "P")});
    CODE(w).ret();
    const std::vector<uint8_t> file = w.build();

    EXPECT_TRUE(engage_one(stapl(file, PGM_OP_PROGRAM, 0x24)));
    EXPECT_THAT(cable().parameter_log,
                ElementsAre("Set_TCK_Frequency_KHz=6000", "Set_TCK_Frequency_Control=1",
                            "Set_TCK_Frequency_Control=0"));

    cable().refuse_parameter("Set_TCK_Frequency_Control");
    EXPECT_FALSE(engage_one(stapl(file, PGM_OP_PROGRAM, 0x24)));
    bool refused = false;
    for (const auto& p : m_messages.posted()) {
        refused =
            refused || p.text.find("Current hardware doesn't support security key programming") !=
                           std::string::npos;
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(m_messages.ids()[m_messages.ids().size() - 2], "EPGME_PROCESSING_ERROR");
    EXPECT_TRUE(bench().handles().empty());
}

}  // namespace
