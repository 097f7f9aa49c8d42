// NUMOL7 and NOMAS CPLDs end to end: in a socket through the adapter's pins, driven by engage
// on a socket bench, with assertions on the pin-level model, the posted messages, the adapter's
// levels and the audit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>

#include <dirent.h>
#include <unistd.h>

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
        for (const std::string& p : tamsel::testing::parameter_sets(
                 const_cast<NumolSocketTest*>(this)->bench())) {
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
    for (const DEVICE_CASE& c : {DEVICE_CASE{"NUMOL7064", "NL7064 (41)"},
                                 DEVICE_CASE{"NOMAS32", "NM32 (41)"}}) {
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
    for (const CASE& c :
         {CASE{PGM_OP_PROGRAM | PGM_OP_VERIFY, {{"row", 7}, {"word", 3}, {"bit", 2}, {"value", 0}},
               "EPGME_JAM_DEVICE_VERIFY_ERROR"},
          CASE{PGM_OP_BLANK_CHECK, {{"row", 9}, {"word", 0}, {"bit", 0}, {"value", 0}},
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
