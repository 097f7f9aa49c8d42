// NABISU and PEVULI CPLDs end to end: elements with configuration and user flash images run
// through engage on the bench, with assertions on the flash model, the messages and the audit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_bitfield.h>
#include <zofos/cfg.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cpld/pgme_tikis_algorithm.h"
#include "pgme_engine.h"
#include "sim/bench.h"
#include "sim/models/nabisu_cpld.h"
#include "support/chain_elements.h"
#include "support/engine_fixture.h"
#include "support/param_names.h"

namespace {

using ::testing::Contains;
using ::testing::Not;

PGME_PROGRAMMER* g_stop_target = nullptr;
void stop_at_first_progress(unsigned percent) {
    if (g_stop_target != nullptr && percent > 0) {
        g_stop_target->set_user_stop(true);
    }
}

// Words 0 to 3 carry the done and security bits (bits 0, 1, 2 of word 0) at 1, as a file does.
std::vector<std::uint16_t> image(unsigned words, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint16_t> v(words);
    for (auto& w : v) {
        w = static_cast<std::uint16_t>(gen());
    }
    if (!v.empty()) {
        v[0] |= 0x7;
    }
    return v;
}

std::vector<std::uint8_t> bytes_of(const std::vector<std::uint16_t>& words) {
    std::vector<std::uint8_t> b;
    for (std::uint16_t w : words) {
        b.push_back(static_cast<std::uint8_t>(w));
        b.push_back(static_cast<std::uint8_t>(w >> 8));
    }
    return b;
}

class NabisuTest : public tamsel::testing::ENGINE_BENCH_TEST {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override {
        return tamsel::testing::make_bench_with({});
    }
    void TearDown() override {
        g_stop_target = nullptr;
        ENGINE_BENCH_TEST::TearDown();
    }

    struct DEVICE {
        PGM_CHAIN_ELEMENT* element;
        std::vector<std::uint16_t> cfm, ufm;
    };

    DEVICE& add(const std::string& name, unsigned mask, unsigned seed = 1,
                const nlohmann::json& params = nlohmann::json::object()) {
        cable().add_device(name, "nabisu_cpld", params);
        PGM_CHAIN_ELEMENT* e = m_chain.add(name, mask);
        e->create_pcf_tree(true);
        const PGMIO_PCF_FILE_INFO* rec = e->get_pcf_info()->get_tree(0);
        const unsigned cfm_words = static_cast<unsigned>(rec->get_device_bit_count() / 16);
        const unsigned ufm_words = rec->get_tikis_constants()->get_ufm_bit_count() / 16;
        DEVICE d{e, image(cfm_words, seed), image(ufm_words, seed + 100)};
        auto* bf = new PGMIO_BITFIELD;
        const auto c = bytes_of(d.cfm), u = bytes_of(d.ufm);
        bf->add_section("cfm", 0, c.data(), 8ull * c.size());
        bf->add_section("ufm", 0, u.data(), 8ull * u.size());
        e->set_bitfield(bf);
        m_devices.push_back(d);
        return m_devices.back();
    }
    sim::NabisuCpld& model(std::size_t position) {
        return dynamic_cast<sim::NabisuCpld&>(cable().device(position));
    }

    bool run() {
        EXPECT_TRUE(m_programmer.set_hardware(1));
        m_messages.clear();
        unsigned long sram_result = 0;
        return m_programmer.engage(PGM_MODE_JTAG, m_chain.elements(), false, &sram_result);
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

    // Words of the model equal the image; words 0 to 3 apart from the done and security bits.
    void expect_flash_holds(const sim::NabisuCpld& m, const DEVICE& d, bool cfm = true,
                            bool ufm = true) {
        unsigned wrong = 0;
        for (unsigned w = 0; cfm && w < d.cfm.size(); ++w) {
            const std::uint16_t mask = w == 0 ? 0xFFF8 : 0xFFFF;
            wrong += (m.word(w) & mask) != (d.cfm[w] & mask);
        }
        for (unsigned w = 0; ufm && w < d.ufm.size(); ++w) {
            wrong += m.word(m.ufm_start() + w) != d.ufm[w];
        }
        EXPECT_EQ(wrong, 0u) << "words that differ from the image";
    }

    tamsel::testing::CHAIN_ELEMENTS m_chain;
    std::vector<DEVICE> m_devices;
    PGME_PROGRAMMER m_programmer;
};

// Program (verified whatever the mask) leaves both flashes equal to the file, with the done
// bit written by end; devices of different sizes share the scans.
TEST_F(NabisuTest, ProgramLeavesBothFlashesEqualToTheFile) {
    m_devices.reserve(4);
    DEVICE& small = add("tks240", PGM_OP_PROGRAM, 1);
    DEVICE& large = add("tks570", PGM_OP_PROGRAM, 2);
    ASSERT_TRUE(run()) << ::testing::PrintToString(m_messages.texts());
    expect_flash_holds(model(0), small);
    expect_flash_holds(model(1), large);
    for (unsigned i = 0; i < 2; ++i) {
        EXPECT_TRUE(model(i).done());
        EXPECT_FALSE(model(i).secured());
        EXPECT_FALSE(model(i).in_isp());
        EXPECT_TRUE(model(i).user_mode());
    }
    EXPECT_THAT(texts_of("IPGME_DISPLAY_SIID"),
                ::testing::ElementsAre("Device 1 silicon ID is TKS0240A-2",
                                       "Device 2 silicon ID is TKS0570A-1"));
    EXPECT_THAT(m_messages.ids(), Contains("IPGME_PERFORMING_VERIFY"));

    // A verify of a later run expects the done bit programmed.
    small.element->set_operation_mask(PGM_OP_VERIFY);
    large.element->set_operation_mask(PGM_OP_VERIFY);
    EXPECT_TRUE(run()) << ::testing::PrintToString(m_messages.texts());
}

// The configuration and the user flash can be asked for alone, as the element's two children.
TEST_F(NabisuTest, EachFlashCanBeProgrammedAlone) {
    m_devices.reserve(2);
    DEVICE& d = add("tks240", 0, 3);
    PGM_CHILD cfm, ufm;
    cfm.op_mask = PGM_OP_PROGRAM;
    ufm.op_mask = 0;
    d.element->add_child(cfm);
    d.element->add_child(ufm);
    ASSERT_TRUE(run()) << ::testing::PrintToString(m_messages.texts());
    expect_flash_holds(model(0), d, true, false);
    EXPECT_EQ(model(0).word(model(0).ufm_start()), 0xFFFF);
    // The blank user flash does not make the device blank.
    d.element->set_child_operation_mask(0, PGM_OP_BLANK_CHECK);
    d.element->set_child_operation_mask(1, PGM_OP_BLANK_CHECK);
    EXPECT_FALSE(run());
    EXPECT_THAT(texts_of("EPGME_OPERATION_FAILED_FOR_DEVICE"),
                ::testing::ElementsAre("Blank-Check failure on device number 1"));

    d.element->set_child_operation_mask(0, 0);
    d.element->set_child_operation_mask(1, PGM_OP_PROGRAM);
    ASSERT_TRUE(run()) << ::testing::PrintToString(m_messages.texts());
    expect_flash_holds(model(0), d);
    EXPECT_TRUE(model(0).done()) << "the configuration flash was left as it was";
}

// A stuck cell fails the verify after programming with its message, and the device is erased.
TEST_F(NabisuTest, AStuckCellFailsVerifyAndTheDeviceIsErased) {
    m_devices.reserve(2);
    DEVICE& d = add("tks240", PGM_OP_PROGRAM | PGM_OP_VERIFY, 4);
    const bool bit = (d.cfm[700] >> 5) & 1u;
    ASSERT_TRUE(
        model(0).set_fault("stuck", {{"address", 700}, {"bit", 5}, {"value", bit ? 0 : 1}}));
    EXPECT_FALSE(run());
    EXPECT_THAT(texts_of("EPGME_OPERATION_FAILED_FOR_DEVICE"),
                ::testing::ElementsAre("Verify failure on device number 1"));
    EXPECT_EQ(model(0).word(12), 0xFFFF);
    EXPECT_FALSE(model(0).done());
    EXPECT_FALSE(model(0).in_isp());

    // The user flash is compared too.
    ASSERT_TRUE(model(0).set_fault("stuck", nullptr));
    const std::uint32_t at = model(0).ufm_start() + 300;
    ASSERT_TRUE(model(0).set_fault(
        "stuck", {{"address", at}, {"bit", 9}, {"value", (d.ufm[300] >> 9) & 1u ? 0 : 1}}));
    EXPECT_FALSE(run());
    EXPECT_THAT(texts_of("EPGME_OPERATION_FAILED_FOR_DEVICE"),
                ::testing::ElementsAre("Verify failure on device number 1"));

    // A done bit that does not take the end's write fails the run and erases the device.
    ASSERT_TRUE(model(0).set_fault("stuck", nullptr));
    ASSERT_TRUE(model(0).set_fault("stuck", {{"address", 0}, {"bit", 0}, {"value", 1}}));
    EXPECT_FALSE(run());
    EXPECT_THAT(texts_of("EPGME_OPERATION_FAILED_FOR_DEVICE"),
                ::testing::ElementsAre("Verify failure on device number 1"));
    EXPECT_EQ(model(0).word(12), 0xFFFF);
}

// Secure after verify in one run: the security bits are written, the done bit by end; the
// array is then hidden from a later verify.
TEST_F(NabisuTest, SecureThenVerifyFollowTheDoneAndSecurityRule) {
    m_devices.reserve(2);
    DEVICE& d = add("tks570", PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_SECURE, 5);
    ASSERT_TRUE(run()) << ::testing::PrintToString(m_messages.texts());
    EXPECT_TRUE(model(0).secured());
    EXPECT_TRUE(model(0).done());
    d.element->set_operation_mask(PGM_OP_VERIFY);
    EXPECT_FALSE(run());
    EXPECT_THAT(texts_of("EPGME_OPERATION_FAILED_FOR_DEVICE"),
                Contains("Verify failure on device number 1"));
}

// Blank check passes on an erased device and fails once it is programmed; examine gives back
// both flashes.
TEST_F(NabisuTest, BlankCheckAndExamineReadBothFlashes) {
    m_devices.reserve(2);
    DEVICE& d = add("tks1270", PGM_OP_BLANK_CHECK, 6);
    EXPECT_TRUE(run()) << ::testing::PrintToString(m_messages.texts());
    d.element->set_operation_mask(PGM_OP_PROGRAM);
    ASSERT_TRUE(run());
    d.element->set_operation_mask(PGM_OP_BLANK_CHECK);
    EXPECT_FALSE(run());
    EXPECT_THAT(texts_of("EPGME_OPERATION_FAILED_FOR_DEVICE"),
                ::testing::ElementsAre("Blank-Check failure on device number 1"));

    d.element->set_operation_mask(PGM_OP_EXAMINE);
    ASSERT_TRUE(run()) << ::testing::PrintToString(m_messages.texts());
    const PGMIO_BITFIELD* x = d.element->get_bitfield();
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(x->get_unvm_bit_size(), 16ull * d.ufm.size());
    EXPECT_EQ(
        std::vector<std::uint8_t>(x->get_base_address(), x->get_base_address() + 2 * d.cfm.size()),
        bytes_of(d.cfm));
    EXPECT_EQ(std::vector<std::uint8_t>(x->get_unvm_base_address(),
                                        x->get_unvm_base_address() + 2 * d.ufm.size()),
              bytes_of(d.ufm));
}

// Background programming keeps the user logic running and returns to user mode.
TEST_F(NabisuTest, BackgroundProgrammingLeavesTheUserLogicRunning) {
    m_devices.reserve(2);
    DEVICE& d = add("tks240", PGM_OP_PROGRAM, 7);
    d.element->set_back_ground_prog(true);
    ASSERT_TRUE(run()) << ::testing::PrintToString(m_messages.texts());
    expect_flash_holds(model(0), d);
    EXPECT_EQ(model(0).isp_entries(), 0u);
    EXPECT_FALSE(model(0).in_background_programming());
    EXPECT_TRUE(model(0).user_mode());
}

// Sample silicon needs programming data made for it; with it, its user flash gets the train of
// erase pulses it needs.
TEST_F(NabisuTest, AnEngineeringSampleNeedsItsFileFlag) {
    m_devices.reserve(2);
    const nlohmann::json sample = {{"silicon_id_bytes", "544b5331323730410000"},
                                   {"engineering_sample", true}};
    DEVICE& d = add("tks1270", PGM_OP_PROGRAM, 8, sample);
    EXPECT_FALSE(run());
    EXPECT_THAT(m_messages.ids(), Contains("EPGME_OPERATION_FAILED"));
    EXPECT_THAT(m_messages.ids(), Not(Contains("EPGME_DEVICE_SIID_ERROR")));
    EXPECT_EQ(model(0).programmed_words(), 0u);

    d.element->set_es_pof(true);
    ASSERT_TRUE(model(0).set_fault("stuck", nullptr));
    ASSERT_TRUE(run()) << ::testing::PrintToString(m_messages.texts());
    expect_flash_holds(model(0), d);
    // A second design over the first: the user flash only erases with the pulse train.
    DEVICE again = d;
    auto* bf = new PGMIO_BITFIELD;
    const auto c = bytes_of(image(static_cast<unsigned>(d.cfm.size()), 9));
    const auto u = bytes_of(image(static_cast<unsigned>(d.ufm.size()), 10));
    bf->add_section("cfm", 0, c.data(), 8ull * c.size());
    bf->add_section("ufm", 0, u.data(), 8ull * u.size());
    d.element->set_bitfield(bf);
    d.element->set_es_pof(true);
    ASSERT_TRUE(run()) << ::testing::PrintToString(m_messages.texts());
    again.cfm = image(static_cast<unsigned>(d.cfm.size()), 9);
    again.ufm = image(static_cast<unsigned>(d.ufm.size()), 10);
    expect_flash_holds(model(0), again);
}

// A PEVULI silicon ID is taken only with the design's software id.
TEST_F(NabisuTest, APevuliSiliconIdNeedsTheDesignsSoftwareId) {
    m_devices.reserve(2);
    DEVICE& d = add("PEV240", PGM_OP_PROGRAM, 11);
    d.element->set_flag(PGM_FLAG_SWID, 0x16);
    EXPECT_FALSE(run());
    EXPECT_THAT(texts_of("EPGME_DEVICE_SIID_ERROR"), ::testing::SizeIs(1));
    d.element->set_flag(PGM_FLAG_SWID, 0x1215);
    ASSERT_TRUE(run()) << ::testing::PrintToString(m_messages.texts());
    EXPECT_THAT(texts_of("IPGME_DISPLAY_SIID"),
                ::testing::ElementsAre("Device 1 silicon ID is PEV0240A-21"));
    expect_flash_holds(model(0), d);
}

// A VDNE answering in a NABISU position is refused with its message.
TEST_F(NabisuTest, AVdneAnsweringAsANabisuIsRefused) {
    m_devices.reserve(2);
    add("tks240", PGM_OP_PROGRAM, 1, {{"hub_words", {"0x08086E0A", 0}}});
    EXPECT_FALSE(run());
    EXPECT_THAT(
        texts_of("EPGME_TIKIS_SOKUS_ERROR"),
        ::testing::ElementsAre("Device 1 is detected as VDN device instead of Nabisu/Pevuli."));
    EXPECT_EQ(model(0).programmed_words(), 0u);
}

// A failed server call anywhere fails the run with an error and gives everything back; so does
// a user stop.
TEST_F(NabisuTest, AServerFailureOrAUserStopLeavesNothingHeld) {
    m_devices.reserve(2);
    add("tks240", PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_SECURE, 2);
    static const char* const calls[] = {
        "zep_read_device_chain",  "zep_open_device",        "zep_lock",  "zep_unlock",
        "zep_access_ir_multiple", "zep_access_dr_multiple", "zep_delay", "zep_flush"};
    unsigned fired = 0;
    for (const char* call : calls) {
        for (unsigned nth : {1u, 2u, 3u, 5u, 8u, 13u, 40u, 200u, 1000u, 1600u}) {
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
            EXPECT_FALSE(model(0).in_isp());
        }
    }
    EXPECT_GT(fired, 30u);

    g_stop_target = &m_programmer;
    m_programmer.set_progress_func(&stop_at_first_progress);
    EXPECT_FALSE(run());
    EXPECT_THAT(m_messages.ids(), Contains("IPGME_OPERATION_CANCELLED"));
    EXPECT_FALSE(model(0).in_isp());
}

}  // namespace
