// NUMOL7 and NOMAS CPLDs end to end: in a socket through the adapter's pins, driven by engage
// on a socket bench, with assertions on the pin-level model, the posted messages, the adapter's
// levels and the audit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>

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
