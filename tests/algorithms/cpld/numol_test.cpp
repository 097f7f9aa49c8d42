// NUMOL7 and NOMAS CPLDs end to end: in a socket through the adapter's pins, driven by engage
// on a socket bench, with assertions on the pin-level model, the posted messages, the adapter's
// levels and the audit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cpld/pgme_numol_algorithm.h"
#include "pgme_engine.h"
#include "pgme_jtag.h"
#include "sim/bench.h"
#include "sim/models/numol_cpld.h"
#include "sim/socket.h"
#include "support/family_test.h"
#include "support/socket_bench.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr unsigned kAdapter = 131;

// Fills every pattern row of every tree with the same pseudo-random cells. A design never
// programs the SBI cell of its die (verify reads it as set).
void fill_patterns(PGM_CHAIN_ELEMENT* e, unsigned seed) {
    PGMIO_PCF_INFO& pcf = *e->get_pcf_info();
    for (unsigned t = 0; t < pcf.get_n_trees(); ++t) {
        std::mt19937 gen(seed);
        std::vector<PGMIO_PCF_ROW_RECORD>& rows = pcf.get_mapped_tree(t)->m_rows;
        for (PGMIO_PCF_ROW_RECORD& r : rows) {
            for (unsigned i = 0; i < r.m_pattern.size(); ++i) {
                r.m_pattern[i] = gen() & r.m_row_mask[i];
            }
        }
        const unsigned die = e->get_device()->get_die_type();
        if (die == 389 && rows.size() > 146) {
            rows[146].m_pattern[3] |= 0x002;
        } else if (die == 378 && rows.size() > 151) {
            rows[151].m_pattern[3] |= 0x200;
        }
    }
}

class NumolSocketTest : public tamsel::testing::FAMILY_TEST {
  protected:
    // A socket bench holding `device` (none: an empty socket) and one element for it.
    PGM_CHAIN_ELEMENT* socket(const std::string& device, unsigned mask,
                              const nlohmann::json& params = nlohmann::json::object(),
                              sim::SocketConfig config = {}, unsigned seed = 1) {
        auto b = std::make_shared<sim::Bench>();
        sim::CableConfig cfg;
        cfg.name = "SocketCable";
        cfg.features = 0x4;
        sim::Cable& c = b->add_cable(cfg);
        if (!device.empty() && !config.second_device) {
            c.add_device(device, "numol_cpld", params);
        }
        config.adapter = kAdapter;
        sim::install_socket(c, std::move(config));
        use_bench(b);
        EXPECT_TRUE(m_programmer.set_hardware(1));
        PGM_CHAIN_ELEMENT* e = add_element(device.empty() ? "NUMOL7064" : device, mask);
        fill_patterns(e, seed);
        return e;
    }
    sim::NumolCpld& model() { return dynamic_cast<sim::NumolCpld&>(cable().device(0)); }
    sim::SocketAdapter& adapter() { return *cable().socket; }

    // The model's cells equal the element's patterns (current tree) under the row masks.
    void expect_rows_hold(PGM_CHAIN_ELEMENT* e) {
        const PGMIO_PCF_INFO& pcf = *e->get_pcf_info();
        const PGMIO_PCF_MAPPED_DATA& mapped = *pcf.get_mapped_tree(pcf.get_device_tree());
        unsigned wrong = 0;
        for (unsigned r = 0; r < mapped.m_rows.size(); ++r) {
            const PGMIO_PCF_ROW_RECORD& row = mapped.m_rows[r];
            if (!row.has_pattern()) {
                continue;
            }
            for (unsigned w = 0; w < row.get_n_words(); ++w) {
                const std::uint32_t m = row.get_row_mask()[w];
                wrong += (model().row(r)[w] & m) != (row.get_pattern()[w] & m);
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
    bool any_level_raised() const {
        for (const std::string& p :
             tamsel::testing::parameter_sets(const_cast<NumolSocketTest*>(this)->bench())) {
            if (p.rfind("u=", 0) == 0 && (std::stoul(p.substr(2)) >> 8) != 0) {
                return true;
            }
        }
        return false;
    }
};

struct DEVICE_CASE {
    const char* device;
    const char* siid;
};

TEST_F(NumolSocketTest, ProgramsVerifiesAndBlankChecksEachDevice) {
    for (const DEVICE_CASE& c :
         {DEVICE_CASE{"NUMOL7064", "NL7064 (41)"}, DEVICE_CASE{"NOMAS32", "NM32 (41)"}}) {
        SCOPED_TRACE(c.device);
        m_chain.clear();
        PGM_CHAIN_ELEMENT* e =
            socket(c.device, PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_BLANK_CHECK);
        // Cells a blank check must find erased.
        sim::NumolCpld::Row dirty{};
        model().set_row(5, dirty);
        ASSERT_TRUE(engage(PGM_MODE_IN_SOCKET)) << ::testing::PrintToString(ids());
        expect_rows_hold(e);
        EXPECT_EQ(model().erases(), 1u);
        EXPECT_THAT(text_of("IPGME_DISPLAY_SIID"), HasSubstr(c.siid));
        EXPECT_TRUE(posted("IPGME_PERFORMING_BLANK_CHECK_ON_DEVICE"));
        EXPECT_TRUE(posted("IPGME_PERFORMING_PROGRAM_ON_DEVICE"));
        EXPECT_TRUE(posted("IPGME_PERFORMING_VERIFY_ON_DEVICE"));
        EXPECT_FALSE(model().secured());
        EXPECT_FALSE(adapter().outputs_on());
    }
}

}  // namespace

// Keeps only the first n row records of every tree: a short device for the long sweeps.
void shrink(PGM_CHAIN_ELEMENT* e, unsigned n) {
    PGMIO_PCF_INFO& pcf = *e->get_pcf_info();
    for (unsigned t = 0; t < pcf.get_n_trees(); ++t) {
        pcf.get_mapped_tree(t)->m_rows.resize(n);
    }
}

TEST_F(NumolSocketTest, EmptySocketOrBackwardsDeviceIsRefusedBeforeAnyLevel) {
    struct CASE {
        const char* device;
        bool backwards;
        const char* message;
    };
    for (const CASE& c : {CASE{"", false, "EPGME_SOCKET_EMPTY"},
                          CASE{"NUMOL7064", true, "EPGME_FAILED_CONTINUITY"}}) {
        SCOPED_TRACE(c.message);
        m_chain.clear();
        sim::SocketConfig config;
        config.backwards = c.backwards;
        socket(c.device, PGM_OP_PROGRAM | PGM_OP_VERIFY, {}, config);
        EXPECT_FALSE(engage(PGM_MODE_IN_SOCKET));
        EXPECT_TRUE(posted(c.message)) << ::testing::PrintToString(ids());
        EXPECT_FALSE(any_level_raised());
        EXPECT_FALSE(adapter().outputs_on());
        if (*c.device != 0) {
            EXPECT_EQ(model().erases(), 0u);
        }
    }
}

TEST_F(NumolSocketTest, PulsesAtTheWrongLevelOrTooShortLeaveTheCellsAndFailVerify) {
    struct CASE {
        const char* what;
        nlohmann::json params;
    };
    for (const CASE& c : {CASE{"cells need another Vpp", {{"vpp_mv", 11000}}},
                          CASE{"cells need a longer pulse", {{"t_program_us", 20000}}}}) {
        SCOPED_TRACE(c.what);
        m_chain.clear();
        PGM_CHAIN_ELEMENT* e = socket("NUMOL7064", PGM_OP_PROGRAM | PGM_OP_VERIFY, c.params);
        shrink(e, 8);
        EXPECT_FALSE(engage(PGM_MODE_IN_SOCKET));
        EXPECT_TRUE(posted("EPGME_DEVICE_VERIFY_ERROR")) << ::testing::PrintToString(ids());
        EXPECT_FALSE(adapter().outputs_on());
    }
}

// Rows from 89 on are read at the second level: a device of 92 rows has both kinds.
constexpr unsigned kSecondLevelRows = 92;

TEST_F(NumolSocketTest, ReadLevelFollowsTheOperation) {
    // Cells that read right only at the single-operation level (word 19, 5800 mV raised to
    // 5866 mV for the adapter's drop).
    const nlohmann::json strict = {{"sense_low_mv", {5830, 5900}}, {"sense_high_mv", {5830, 5900}}};
    PGM_CHAIN_ELEMENT* e = socket("NUMOL7064", PGM_OP_VERIFY, strict);
    shrink(e, kSecondLevelRows);
    const PGMIO_PCF_MAPPED_DATA& mapped =
        *e->get_pcf_info()->get_mapped_tree(e->get_pcf_info()->get_device_tree());
    for (unsigned r = 0; r < mapped.m_rows.size(); ++r) {
        if (mapped.m_rows[r].has_pattern()) {
            sim::NumolCpld::Row words{};
            for (unsigned w = 0; w < 80; ++w) {
                words[w] = mapped.m_rows[r].get_pattern()[w];
            }
            model().set_row(r, words);
        }
    }
    EXPECT_TRUE(engage(PGM_MODE_IN_SOCKET)) << ::testing::PrintToString(ids());
    // With another operation the rows are read at words 14 and 15, which these cells refuse.
    e->set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
    EXPECT_FALSE(engage(PGM_MODE_IN_SOCKET));
    EXPECT_TRUE(posted("EPGME_DEVICE_VERIFY_ERROR")) << ::testing::PrintToString(ids());
    // A blank check on its own reads at word 19 too (with others at words 24 and 25).
    m_chain.clear();
    shrink(socket("NUMOL7064", PGM_OP_BLANK_CHECK, strict), kSecondLevelRows);
    EXPECT_TRUE(engage(PGM_MODE_IN_SOCKET)) << ::testing::PrintToString(ids());
}

TEST_F(NumolSocketTest, BlankCheckTakesTheSbiCellAsSet) {
    // A die-389 device whose SBI cell (row 146, word 3, bit 0x002) reads programmed.
    PGM_CHAIN_ELEMENT* e = socket("NUMOL7064", PGM_OP_BLANK_CHECK);
    shrink(e, 147);
    model().set_fault("stuck", {{"row", 146}, {"word", 3}, {"bit", 1}, {"value", 0}});
    EXPECT_TRUE(engage(PGM_MODE_IN_SOCKET)) << ::testing::PrintToString(ids());
    // Any other cell that reads programmed fails it.
    model().set_fault("stuck", {{"row", 145}, {"word", 3}, {"bit", 1}, {"value", 0}});
    EXPECT_FALSE(engage(PGM_MODE_IN_SOCKET));
    EXPECT_TRUE(posted("EPGME_DEVICE_BLANK_CHECK_ERROR"));
    // A verify takes the SBI cell as set too, whatever the file has there.
    model().set_fault("stuck", nullptr);
    model().set_fault("stuck", {{"row", 146}, {"word", 3}, {"bit", 1}, {"value", 0}});
    e->set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
    EXPECT_TRUE(engage(PGM_MODE_IN_SOCKET)) << ::testing::PrintToString(ids());
}

TEST_F(NumolSocketTest, SecureProgramsTheCellsOfEveryRecord) {
    PGM_CHAIN_ELEMENT* e = socket("NUMOL7064", PGM_OP_PROGRAM | PGM_OP_SECURE);
    shrink(e, 4);
    // A second record on row 0 with cells of its own.
    PGMIO_PCF_MAPPED_DATA& mapped =
        *e->get_pcf_info()->get_mapped_tree(e->get_pcf_info()->get_device_tree());
    PGMIO_PCF_WORD_RECORD second = mapped.m_security_words.at(0);
    second.m_row = 0;
    second.m_mask.assign(16, 0x2);
    mapped.m_security_words.push_back(second);
    ASSERT_TRUE(engage(PGM_MODE_IN_SOCKET)) << ::testing::PrintToString(ids());
    EXPECT_TRUE(model().secured());
    for (unsigned i = 0; i < 16; ++i) {
        EXPECT_EQ(model().row(1)[5 * i], 0xFFFEu) << i;
        EXPECT_EQ(model().row(0)[5 * i], 0xFFFDu) << i;
        EXPECT_EQ(model().row(0)[5 * i + 1], 0xFFFFu) << i;
    }
}

TEST_F(NumolSocketTest, ADeviceWithAnotherSiliconIdIsRefusedBeforeAnyPulse) {
    struct CASE {
        const char* what;
        nlohmann::json silicon;
        bool lenient_last_word, accepted;
    };
    for (const CASE& c :
         {CASE{"another name", {{"id", "NL7032"}}, true, false},
          CASE{"another revision", {{"revision", "0x42"}}, false, false},
          CASE{"another revision, last word lenient", {{"revision", "0x42"}}, true, true}}) {
        SCOPED_TRACE(c.what);
        m_chain.clear();
        PGM_CHAIN_ELEMENT* e = socket("NUMOL7064", PGM_OP_PROGRAM, {{"silicon", c.silicon}});
        shrink(e, 4);
        if (c.lenient_last_word) {
            e->get_pcf_info()->get_tree(0)->get_pcf_parameters()->m_flags |=
                PGMIO_PCF_PARAMETERS::FLAG_LENIENT_LAST_SID;
        }
        EXPECT_EQ(engage(PGM_MODE_IN_SOCKET), c.accepted) << ::testing::PrintToString(ids());
        EXPECT_EQ(posted("EPGME_DEVICE_SIID_ERROR"), !c.accepted);
        EXPECT_EQ(model().erases(), c.accepted ? 1u : 0u);
        EXPECT_FALSE(adapter().outputs_on());
    }
}

TEST_F(NumolSocketTest, TimingComesFromTheDevicesTimingBytes) {
    struct CASE {
        const char* b8;
        const char* b9;
        std::uint32_t vpp, t_program, t_erase;
    };
    for (const CASE& c : {CASE{"0x25", "0xA0", 12500, 12, 20}, CASE{"0x00", "0x00", 11250, 2, 10},
                          CASE{"0xFF", "0xE0", 13000, 200, 500}}) {
        SCOPED_TRACE(c.b8);
        m_chain.clear();
        socket("NUMOL7064", PGM_OP_PROGRAM, {{"silicon", {{"timing", {c.b8, c.b9}}}}});
        PGME_JTAG_CHAIN view(m_chain);
        PGME_NUMOL_ALGORITHM numol(&m_programmer, &view, m_programmer.get_chain_id());
        EXPECT_TRUE(numol.initialize()) << ::testing::PrintToString(ids());
        EXPECT_EQ(numol.get_vcc(), 5000u);
        EXPECT_EQ(numol.get_vpp(), c.vpp);
        EXPECT_EQ(numol.get_t_program(), c.t_program);
        EXPECT_EQ(numol.get_t_erase(), c.t_erase);
        EXPECT_TRUE(numol.finish_socket());
        EXPECT_FALSE(adapter().outputs_on());
    }
}

TEST_F(NumolSocketTest, ProgrammingLevelsMakeUpForTheAdaptersDrop) {
    // Timing byte 9 asks for 12.75 V. The erase caps it at 12.5 V and Vcc at 4.75 V, with 2 V on
    // the sense channel; erase and program pulses drive Vpp raised by a fiftieth of what lies
    // above 5 V, the security pulse as it is.
    PGM_CHAIN_ELEMENT* e = socket("NUMOL7064", PGM_OP_PROGRAM | PGM_OP_SECURE,
                                  {{"silicon", {{"timing", {"0x25", "0xC0"}}}}});
    shrink(e, 4);
    ASSERT_TRUE(engage(PGM_MODE_IN_SOCKET)) << ::testing::PrintToString(ids());
    // Each level set starts with generator 3: {Vcc (3), Vpp (0), 1, 2}. Only the pulses raise
    // Vpp.
    std::vector<std::uint32_t> levels;
    for (const std::string& p : tamsel::testing::parameter_sets(bench())) {
        if (p.rfind("u=", 0) == 0) {
            levels.push_back(static_cast<std::uint32_t>(std::stoul(p.substr(2))));
        }
    }
    using SET = std::array<std::uint32_t, 4>;
    std::vector<SET> pulses;
    for (std::size_t i = 0; i + 3 < levels.size(); ++i) {
        const SET s = {levels[i], levels[i + 1], levels[i + 2], levels[i + 3]};
        if ((s[0] & 0xFF) == 3 && (s[1] & 0xFF) == 0 && (s[2] & 0xFF) == 1 && (s[3] & 0xFF) == 2 &&
            (s[1] >> 8) != 0) {
            pulses.push_back({s[0] >> 8, s[1] >> 8, s[2] >> 8, s[3] >> 8});
        }
    }
    EXPECT_EQ(pulses, (std::vector<SET>{{4750, 12650, 0, 2000},  // erase
                                        {5000, 12905, 0, 0},     // program
                                        {5000, 12750, 0, 0}}));  // secure
    expect_rows_hold(e);
    EXPECT_TRUE(model().secured());
    // The adapter's timing words and output switch, set once by the channel set-up.
    std::vector<std::string> timing;
    for (const std::string& p : tamsel::testing::parameter_sets(bench())) {
        if (p.rfind("t=", 0) == 0 || p.rfind("x=", 0) == 0) {
            timing.push_back(p);
        }
    }
    EXPECT_EQ(timing, (std::vector<std::string>{"t=1279", "x=1", "t=769", "t=896"}));
}

// Decodes the payload words of a batch of one-word commands.
std::vector<std::uint32_t> words_of(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        out.push_back(std::uint32_t{bytes[i]} | std::uint32_t{bytes[i + 1]} << 8 |
                      std::uint32_t{bytes[i + 2]} << 16 | std::uint32_t{bytes[i + 3]} << 24);
    }
    return out;
}

TEST_F(NumolSocketTest, RowSequencesTravelAsBatchesOfAdapterCommands) {
    socket("NUMOL7064", PGM_OP_PROGRAM);
    PGME_JTAG_CHAIN view(m_chain);
    PGME_NUMOL_ALGORITHM numol(&m_programmer, &view, m_programmer.get_chain_id());
    ASSERT_TRUE(numol.initialize());
    ASSERT_TRUE(numol.execute_queue(nullptr, 0));  // what the last read left queued
    adapter().record_batches(true);

    // Row 200: RDIN (channels 96 to 100) cleared, 110 RCK pulses, the bank value 16, one
    // pulse, RDIN cleared, then 200 - 128 pulses.
    ASSERT_TRUE(numol.select_row(200));
    ASSERT_TRUE(numol.execute_queue(nullptr, 0));
    ASSERT_EQ(adapter().batch_log().size(), 1u);
    EXPECT_EQ(adapter().batch_log()[0].first, "jjjjjLjjjjjLjjjjjLM");
    const std::vector<std::uint32_t> w = words_of(adapter().batch_log()[0].second);
    const std::uint32_t rck = 35;
    const std::vector<std::uint32_t> want = {
        96 << 8, 97 << 8, 98 << 8, 99 << 8, 100 << 8,     rck << 8 | 110,
        96 << 8, 97 << 8, 98 << 8, 99 << 8, 100 << 8 | 1, rck << 8 | 1,
        96 << 8, 97 << 8, 98 << 8, 99 << 8, 100 << 8,     rck << 8 | 72};
    EXPECT_EQ(w, want);

    // A 16-word pulse shifts 80 words, last first; words off the multiples of 5 are all ones.
    adapter().record_batches(true);
    std::uint32_t words[16];
    for (unsigned i = 0; i < 16; ++i) {
        words[i] = 0x1000u + i;
    }
    ASSERT_TRUE(numol.program_pulse(words, 16));
    ASSERT_TRUE(numol.execute_queue(nullptr, 0));
    std::vector<std::uint32_t> shifted;
    std::uint32_t sdin = 0;
    for (const auto& [name, payload] : adapter().batch_log()) {
        const std::vector<std::uint32_t> v = words_of(payload);
        for (std::size_t i = 0; i + 1 < name.size(); ++i) {
            const std::uint32_t channel = v[i] >> 8;
            if (name[i] == 'j' && channel >= 64 && channel < 80) {
                const std::uint32_t bit = 1u << (channel - 64);
                sdin = (v[i] & 1) ? (sdin | bit) : (sdin & ~bit);
            } else if (name[i] == 'L' && channel == 34 && shifted.size() < 80) {
                shifted.push_back(sdin);
            }
        }
    }
    ASSERT_EQ(shifted.size(), 80u);
    for (unsigned k = 0; k < 80; ++k) {
        const unsigned position = 79 - k;
        EXPECT_EQ(shifted[k], position % 5 == 0 ? 0x1000u + position / 5 : 0xFFFFu) << k;
    }

    // 130 commands: a batch of 120 and one of 10.
    adapter().record_batches(true);
    for (unsigned i = 0; i < 130; ++i) {
        numol.queue_wait(1);
    }
    ASSERT_TRUE(numol.execute_queue(nullptr, 0));
    ASSERT_EQ(adapter().batch_log().size(), 2u);
    EXPECT_EQ(adapter().batch_log()[0].first, std::string(120, 'y') + "M");
    EXPECT_EQ(adapter().batch_log()[1].first, std::string(10, 'y') + "M");
    EXPECT_TRUE(numol.finish_socket());
}

TEST_F(NumolSocketTest, ServerFailureAtEachCallLeavesTheSocketOffAndNothingHeld) {
    PGM_CHAIN_ELEMENT* e =
        socket("NUMOL7064", PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_BLANK_CHECK | PGM_OP_SECURE);
    shrink(e, 4);
    tamsel::testing::FAULT_SWEEP sweep;
    sweep.mode = PGM_MODE_IN_SOCKET;
    // The socket set-up of the request path fails without a message of its own on a server
    // error: identification ("E", "b", "C"), the supply word "z" and the pin sense ("g", "c"
    // and the seven sense words).
    for (unsigned i = 1; i <= 4; ++i) {
        sweep.silent.insert("zep_set_parameter#" + std::to_string(i));
    }
    for (unsigned i = 1; i <= 9; ++i) {
        sweep.silent.insert("zep_get_parameter#" + std::to_string(i));
    }
    unsigned runs = 0;
    sweep.before_each = [&] {
        // What the run before left: every level off.
        if (runs++ != 0) {
            EXPECT_FALSE(adapter().outputs_on()) << "after run " << runs - 1;
        }
    };
    EXPECT_GT(sweep_faults(sweep), 100u);
    EXPECT_FALSE(adapter().outputs_on());
}

TEST_F(NumolSocketTest, UserStopCancelsTheRunWithTheSocketOff) {
    PGM_CHAIN_ELEMENT* e = socket("NUMOL7064", PGM_OP_PROGRAM | PGM_OP_VERIFY);
    shrink(e, 12);
    stop_at_first_progress();
    EXPECT_FALSE(engage(PGM_MODE_IN_SOCKET));
    EXPECT_TRUE(posted("IPGME_OPERATION_CANCELLED")) << ::testing::PrintToString(ids());
    EXPECT_FALSE(posted("IPGME_PERFORMING_VERIFY_ON_DEVICE"));
    EXPECT_FALSE(adapter().outputs_on());
    // A row read stops as well, before it could compare anything.
    e->set_operation_mask(PGM_OP_VERIFY);
    stop_at_first_progress();
    EXPECT_FALSE(engage(PGM_MODE_IN_SOCKET));
    EXPECT_TRUE(posted("IPGME_OPERATION_CANCELLED")) << ::testing::PrintToString(ids());
    EXPECT_FALSE(posted("EPGME_DEVICE_VERIFY_ERROR"));
    EXPECT_FALSE(adapter().outputs_on());
}

// Over JTAG: the generated STAPL byte-code played by the engine's own player.
class NumolJtagTest : public tamsel::testing::FAMILY_TEST {
  protected:
    void SetUp() override {
        FAMILY_TEST::SetUp();
        char dir[] = "/tmp/numol-jam-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        const char* old = std::getenv("TMPDIR");
        m_old_tmpdir = old != nullptr ? old : "";
        m_had_tmpdir = old != nullptr;
        setenv("TMPDIR", m_dir.c_str(), 1);
    }
    void TearDown() override {
        if (m_had_tmpdir) {
            setenv("TMPDIR", m_old_tmpdir.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        rmdir(m_dir.c_str());
        FAMILY_TEST::TearDown();
    }
    PGM_CHAIN_ELEMENT* add(const std::string& name, unsigned mask, unsigned seed = 1,
                           const nlohmann::json& params = nlohmann::json::object()) {
        PGM_CHAIN_ELEMENT* e = add_device(name, mask, "numol_cpld", params);
        fill_patterns(e, seed);
        return e;
    }
    sim::NumolCpld& model(std::size_t position) {
        return dynamic_cast<sim::NumolCpld&>(cable().device(position));
    }
    // Files left in the temporary directory.
    unsigned left_over() const {
        unsigned n = 0;
        if (DIR* d = opendir(m_dir.c_str())) {
            while (dirent* entry = readdir(d)) {
                n += entry->d_name[0] != '.';
            }
            closedir(d);
        }
        return n;
    }
    void expect_rows_hold(const sim::NumolCpld& m, PGM_CHAIN_ELEMENT* e) {
        const PGMIO_PCF_INFO& pcf = *e->get_pcf_info();
        const PGMIO_PCF_MAPPED_DATA& mapped = *pcf.get_mapped_tree(pcf.get_device_tree());
        unsigned wrong = 0;
        for (unsigned r = 0; r < mapped.m_rows.size(); ++r) {
            const PGMIO_PCF_ROW_RECORD& row = mapped.m_rows[r];
            for (unsigned w = 0; row.has_pattern() && w < row.get_n_words(); ++w) {
                const std::uint32_t k = row.get_row_mask()[w];
                wrong += (m.row(r)[w] & k) != (row.get_pattern()[w] & k);
            }
        }
        EXPECT_EQ(wrong, 0u);
    }

    std::string m_dir;
    std::string m_old_tmpdir;
    bool m_had_tmpdir = false;
};

TEST_F(NumolJtagTest, GeneratedByteCodeProgramsAndVerifiesTheDevices) {
    PGM_CHAIN_ELEMENT* blank = add("NUMOL7064", PGM_OP_BLANK_CHECK, 1);
    add_device("VF5C40", 0);
    PGM_CHAIN_ELEMENT* target =
        add("NOMAS32", PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_SECURE, 2);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    expect_rows_hold(model(2), target);
    EXPECT_TRUE(model(2).secured());
    // The blank-check-only device took only its own pass: never erased nor pulsed.
    EXPECT_EQ(model(0).erases(), 0u);
    EXPECT_EQ(model(0).pulses(), 0u);
    EXPECT_EQ(model(2).erases(), 1u);
    (void)blank;
    EXPECT_EQ(left_over(), 0u);
}

TEST_F(NumolJtagTest, DamagedDeviceFailsWithThePlayersExitMessage) {
    struct CASE {
        unsigned mask;
        nlohmann::json fault;
        const char* message;
    };
    for (const CASE& c : {CASE{PGM_OP_PROGRAM | PGM_OP_VERIFY,
                               {{"row", 7}, {"word", 3}, {"bit", 2}, {"value", 0}},
                               "EPGME_JAM_DEVICE_VERIFY_ERROR"},
                          CASE{PGM_OP_BLANK_CHECK,
                               {{"row", 9}, {"word", 0}, {"bit", 0}, {"value", 0}},
                               "EPGME_JAM_DEVICE_BLANK_CHECK_ERROR"}}) {
        SCOPED_TRACE(c.message);
        use_bench(tamsel::testing::make_bench_with({}));
        ASSERT_TRUE(m_programmer.set_hardware(1));
        m_chain.clear();
        add("NUMOL7064", c.mask);
        model(0).set_fault("stuck", c.fault);
        EXPECT_FALSE(engage(PGM_MODE_JTAG));
        EXPECT_TRUE(posted(c.message)) << ::testing::PrintToString(ids());
        EXPECT_EQ(left_over(), 0u);
    }
}

TEST_F(NumolJtagTest, ExamineIsOnePassAndOnlyOneDeviceMayAskForIt) {
    add("NUMOL7064", PGM_OP_EXAMINE);
    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    EXPECT_EQ(model(0).erases(), 0u);
    add("NUMOL7064", PGM_OP_EXAMINE);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted("EPGME_MUTLIPLE_EXAMINE"));
    EXPECT_EQ(left_over(), 0u);
}
