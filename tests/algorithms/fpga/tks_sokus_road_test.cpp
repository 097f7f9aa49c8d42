// SOKUS configuration devices through the real run driver: a VDN device and a VDNE device
// behind its debug hub on one cable, each worked in its own pass; the shifter each cable
// selects; a word that stays busy; a wrong IDCODE; hub words that differ; the reverted
// algorithm (on its own chain and on one with a VDNE); every server call failing in turn and a
// user stop.
#include <gtest/gtest.h>

#include <kelvo/pgmio_bitfield.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sim/models/sokus.h"
#include "support/bench_fixture.h"
#include "support/family_test.h"

namespace {

constexpr std::size_t kPageBytes = 4096;
constexpr std::size_t kDoneByte = 0x10001;

// A device image: the given pages pseudo-random, the rest erased; the done bit left erased.
std::vector<std::uint8_t> image(std::size_t bytes, const std::vector<std::size_t>& pages,
                                unsigned seed) {
    std::vector<std::uint8_t> data(bytes, 0xFF);
    for (std::size_t p : pages) {
        for (std::size_t i = 0; i < kPageBytes; ++i) {
            data[p * kPageBytes + i] = static_cast<std::uint8_t>((i * 2654435761u + seed) >> 13);
        }
    }
    if (data.size() > kDoneByte) {
        data[kDoneByte] |= 0x20;
    }
    return data;
}

class SokusRoad : public tamsel::testing::FAMILY_TEST {
  protected:
    PGM_CHAIN_ELEMENT* add(const std::string& device, const std::string& model, unsigned op_mask,
                           const std::vector<std::uint8_t>& data,
                           const nlohmann::json& params = nlohmann::json::object()) {
        PGM_CHAIN_ELEMENT* e = add_device(device, op_mask, model, params);
        if (!data.empty()) {
            auto* bf = new PGMIO_BITFIELD;
            bf->set_device_name(device);
            bf->set_kind("flash");
            bf->add_section("flash", 0, data.data(), data.size() * 8);
            e->set_bitfield(bf);
        }
        return e;
    }
    sim::SokusNode& flash(std::size_t position) {
        sim::Device& d = cable().device(position);
        if (auto* v = dynamic_cast<sim::VdneDevice*>(&d)) {
            return v->flash();
        }
        return dynamic_cast<sim::SokusDevice&>(d).flash();
    }
    std::vector<std::uint8_t> memory(std::size_t position) {
        sim::SokusNode& f = flash(position);
        std::vector<std::uint8_t> out(2 * f.size_words());
        for (std::uint32_t w = 0; w < f.size_words(); ++w) {
            out[2 * w] = static_cast<std::uint8_t>(f.word(w));
            out[2 * w + 1] = static_cast<std::uint8_t>(f.word(w) >> 8);
        }
        return out;
    }
    // The image as the device holds it after a programming run: the done bit programmed.
    static std::vector<std::uint8_t> done(std::vector<std::uint8_t> data) {
        data[kDoneByte] &= static_cast<std::uint8_t>(~0x20);
        return data;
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
    static constexpr std::size_t kVdn4Bytes = 4194304 / 8;
};

TEST_F(SokusRoad, ProgramsBothKindsInTheirPassesAndTheDoneBitLast) {
    const unsigned all = PGM_OP_PROGRAM | PGM_OP_BLANK_CHECK | PGM_OP_VERIFY;
    const auto vdn = image(kVdn4Bytes, {0, 16, 127}, 1);
    const auto vdne = image(kVdn4Bytes, {1, 16, 40}, 2);
    PGM_CHAIN_ELEMENT* a = add("VDN4", "sokus", all, vdn);
    PGM_CHAIN_ELEMENT* b = add("VDNE4", "vdne", all, vdne);
    a->set_initiate_config(true);
    // Cells left from before, in the first and in later blocks: erased by the run.
    for (std::size_t p : {0, 1}) {
        flash(p).set_word(3, 0x1234);
        flash(p).set_word(0x9000, 0);
        flash(p).set_word(0x3F000, 0x00FF);
    }
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(m_messages.texts());

    EXPECT_EQ(memory(0), done(vdn));
    EXPECT_EQ(memory(1), done(vdne));
    // Verify ran before the done bit was written: it expected the bit erased, as in the file.
    EXPECT_TRUE(flash(0).done() && flash(1).done());
    EXPECT_EQ(flash(0).config_requests(), 1u);
    EXPECT_TRUE(flash(0).configured());
    EXPECT_EQ(flash(1).config_requests(), 0u) << "only the element that asks starts its FPGA";
    EXPECT_FALSE(flash(0).in_isc() || flash(1).in_isc());
    EXPECT_EQ(flash(1).ignored_words(), 0u) << "every block with data was set up first";
    EXPECT_EQ(texts_of("IPGME_DISPLAY_IDCODE"),
              (std::vector<std::string>{"Device 1 contains JTAG ID code 0x0100A0DD",
                                        "Device 2 contains JTAG ID code 0x020A40DD"}));
    EXPECT_EQ(
        texts_of("IPGME_DISPLAY_SIID"),
        (std::vector<std::string>{"Device 1 silicon ID is 0xA04", "Device 2 silicon ID is 0xE04"}));
    EXPECT_EQ(texts_of("IPGME_PERFORMING_ERASE").size(), 2u) << "one erase per pass";
    EXPECT_EQ(texts_of("IPGME_PERFORMING_BLANK_CHECK").size(), 2u);
    EXPECT_TRUE(posted("IPGME_OPERATION_SUCCEEDED"));

    // Examine hands back images that program back to the same device: the done bit erased.
    a->set_operation_mask(PGM_OP_EXAMINE);
    b->set_operation_mask(PGM_OP_EXAMINE);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(m_messages.texts());
    for (PGM_CHAIN_ELEMENT* e : {a, b}) {
        ASSERT_NE(e->get_bitfield(), nullptr);
        EXPECT_EQ(e->get_bitfield()->get_creator(), "Programmer");
        const std::vector<std::uint8_t> examined(
            e->get_bitfield()->get_base_address(),
            e->get_bitfield()->get_base_address() + e->get_bitfield()->get_byte_size());
        EXPECT_EQ(examined, e == a ? vdn : vdne);
    }

    // A later verify-only run expects the done bit programmed.
    a->set_operation_mask(PGM_OP_VERIFY);
    b->set_operation_mask(PGM_OP_VERIFY);
    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(m_messages.texts());
    flash(1).set_word(40 * 2048 + 7, 0);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(texts_of("EPGME_OPERATION_FAILED_FOR_DEVICE"),
              (std::vector<std::string>{"Verify failure on device number 2"}));

    // Programmed devices are not blank.
    a->set_operation_mask(PGM_OP_BLANK_CHECK);
    b->set_operation_mask(0);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(texts_of("EPGME_OPERATION_FAILED_FOR_DEVICE"),
              (std::vector<std::string>{"Blank-Check failure on device number 1"}));
}

TEST_F(SokusRoad, ManyPagesInARowKeepTheirWordsInPlace) {
    // Pages follow each other without a new address: the program register's own increment
    // carries the words across page boundaries.
    const auto data = image(kVdn4Bytes, {2, 3, 4, 5}, 9);
    add("VDN4", "sokus", PGM_OP_PROGRAM | PGM_OP_VERIFY, data);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(m_messages.texts());
    EXPECT_EQ(memory(0), done(data));
    EXPECT_EQ(flash(0).lost_words(), 0u);
}

struct ShifterCase {
    const char* label;
    unsigned features;
    const char* name;
    bool delayed;
};

class SokusShifter : public SokusRoad, public ::testing::WithParamInterface<ShifterCase> {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override {
        sim::CableConfig cfg;
        cfg.features = GetParam().features;
        cfg.name = GetParam().name;
        return tamsel::testing::make_bench_with({}, cfg);
    }
};

TEST_P(SokusShifter, TheCableRuleChoosesTheShifter) {
    const auto data = image(kVdn4Bytes, {0}, 3);
    add("VDNE4", "vdne", PGM_OP_PROGRAM | PGM_OP_VERIFY, data);
    const std::uint64_t trips = cable().stats().round_trips;
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(m_messages.texts());
    EXPECT_EQ(memory(0), done(data));
    EXPECT_EQ(flash(0).lost_words(), 0u);
    // The polled shifter reads the status after every word; the delayed one only waits.
    const std::uint64_t reads = cable().stats().round_trips - trips;
    if (GetParam().delayed) {
        EXPECT_LT(reads, 2048u);
    } else {
        EXPECT_GE(reads, 2048u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cables, SokusShifter,
                         ::testing::Values(ShifterCase{"polled", 0, "SimCable", false},
                                           ShifterCase{"feature", 0x400, "SimCable", true},
                                           ShifterCase{"tefex", 0, "USB-Tefex II", true}),
                         [](const ::testing::TestParamInfo<ShifterCase>& i) {
                             return std::string(i.param.label);
                         });

TEST_F(SokusRoad, AWordThatStaysBusyFailsItsPage) {
    add("VDN4", "sokus", PGM_OP_PROGRAM | PGM_OP_VERIFY, image(kVdn4Bytes, {0}, 4));
    ASSERT_TRUE(cable().device(0).set_fault("busy_word", 5));
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(texts_of("EPGME_OPERATION_FAILED_FOR_DEVICE"),
              (std::vector<std::string>{"Program failure on device number 1"}));
    EXPECT_FALSE(flash(0).done());
    EXPECT_TRUE(posted("EPGME_OPERATION_FAILED"));
}

TEST_F(SokusRoad, AWrongIdcodeStopsBeforeAnyFlashCommand) {
    // The chain file says VDN4 where the board has another device.
    add("VDN4", "sokus", PGM_OP_PROGRAM, image(kVdn4Bytes, {0}, 5));
    cable().add_device("VF5C40");
    add_element("VDN4", PGM_OP_PROGRAM);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_NE(
        text_of("EPGME_DEVICE_IDCODE_ERROR").find("Expected JTAG ID code 0x0100A0DD for device 2"),
        std::string::npos)
        << text_of("EPGME_DEVICE_IDCODE_ERROR");
    EXPECT_EQ(flash(0).erases(), 0u);
}

TEST_F(SokusRoad, HubWordsThatDifferAreNoVdne) {
    add("VDNE4", "vdne", PGM_OP_PROGRAM, image(kVdn4Bytes, {0}, 6),
        {{"hub_words", {"0x08086E0A", "0x03886E00"}}});
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of("EPGME_DEVICE_SLD_ERROR"), "Can't recognize SLD node for device 1");
    EXPECT_EQ(flash(0).erases(), 0u);
}

TEST_F(SokusRoad, FileKindAgainstSiliconKind) {
    // A VDN file on VDNE silicon passes by default, the reverse does not.
    add("VDN4", "vdne", PGM_OP_VERIFY, image(kVdn4Bytes, {}, 0));
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    m_settings.set("PGM_ALLOW_SOKUS_POF_IN_VDNE", "off");
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted("EPGME_DEVICE_SIID_ERROR"));
}

TEST_F(SokusRoad, AnUnlistedSiliconIdFails) {
    add("VDN4", "sokus", PGM_OP_VERIFY, image(kVdn4Bytes, {}, 0), {{"silicon_id", "0x0A16"}});
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(
        text_of("EPGME_DEVICE_SIID_ERROR").rfind("Can't recognize silicon ID for device 1", 0), 0u);
}

TEST_F(SokusRoad, TheRevertedAlgorithmKnowsNoVdne) {
    add("VDN4", "sokus", PGM_OP_PROGRAM, image(kVdn4Bytes, {0}, 7));
    add("VDNE4", "vdne", PGM_OP_PROGRAM, image(kVdn4Bytes, {0}, 8));
    m_settings.set("PGME_REVERT_SOKUS_ALGO", "on");
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_NE(text_of("EPGME_DEVICE_IDCODE_ERROR").find("device 2"), std::string::npos);
    EXPECT_EQ(flash(0).erases() + flash(1).erases(), 0u);
}

TEST_F(SokusRoad, TheRevertedAlgorithmProgramsDevicesOfTwoSizes) {
    // Pages in a row on the polled cable: each word lands where it belongs, also across pages.
    const auto small = image(kVdn4Bytes, {0, 1, 2, 16}, 11);
    const auto large = image(2 * kVdn4Bytes, {0, 1, 200}, 12);
    PGM_CHAIN_ELEMENT* a = add("VDN4", "sokus", PGM_OP_PROGRAM | PGM_OP_VERIFY, small);
    PGM_CHAIN_ELEMENT* b = add("VDN8", "sokus", PGM_OP_PROGRAM | PGM_OP_VERIFY, large);
    m_settings.set("PGME_REVERT_SOKUS_ALGO", "on");
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(m_messages.texts());
    EXPECT_EQ(memory(0), done(small));
    EXPECT_EQ(memory(1), done(large));
    EXPECT_EQ(flash(0).lost_words() + flash(1).lost_words(), 0u);
    EXPECT_EQ(texts_of("IPGME_PERFORMING_ERASE"),
              (std::vector<std::string>{"Erasing VDN4/8/16 configuration device(s)"}));
    EXPECT_FALSE(flash(0).in_isc() || flash(1).in_isc());
    // Blank check of a programmed device, and examine, in later runs.
    a->set_operation_mask(PGM_OP_BLANK_CHECK);
    b->set_operation_mask(0);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(texts_of("EPGME_OPERATION_FAILED_FOR_DEVICE"),
              (std::vector<std::string>{"Blank-Check failure on device number 1"}));
    a->set_operation_mask(PGM_OP_EXAMINE);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(m_messages.texts());
    const std::vector<std::uint8_t> examined(
        a->get_bitfield()->get_base_address(),
        a->get_bitfield()->get_base_address() + a->get_bitfield()->get_byte_size());
    EXPECT_EQ(examined, small);
}

TEST_F(SokusRoad, TheRevertedAlgorithmFailsOnEveryServerFaultAndGivesBackItsDevices) {
    add("VDN4", "sokus", PGM_OP_PROGRAM | PGM_OP_VERIFY, image(kVdn4Bytes, {}, 0),
        {{"erase_ms", 5}});
    m_settings.set("PGME_REVERT_SOKUS_ALGO", "on");
    tamsel::testing::FAULT_SWEEP sweep;
    sweep.tolerated.insert("zep_delay");
    EXPECT_GT(sweep_faults(sweep), 50u);
    EXPECT_TRUE(flash(0).done());
}

TEST_F(SokusRoad, EveryServerFaultFailsTheRunAndClosesTheChain) {
    // An erased image: the passes erase, program nothing, verify nothing and write the done bit.
    add("VDN4", "sokus", PGM_OP_PROGRAM | PGM_OP_VERIFY, image(kVdn4Bytes, {}, 0),
        {{"erase_ms", 5}});
    add("VDNE4", "vdne", PGM_OP_PROGRAM | PGM_OP_VERIFY, image(kVdn4Bytes, {}, 0),
        {{"erase_ms", 5}});
    tamsel::testing::FAULT_SWEEP sweep;
    // A failed wait is reported; the status reads after it decide.
    sweep.tolerated.insert("zep_delay");
    EXPECT_GT(sweep_faults(sweep), 100u);
    EXPECT_TRUE(flash(0).done() && flash(1).done());
}

TEST_F(SokusRoad, UserStopEndsTheRunAndClosesTheChain) {
    add("VDN4", "sokus", PGM_OP_PROGRAM, image(kVdn4Bytes, {0}, 10));
    stop_at_first_progress();
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted("IPGME_OPERATION_CANCELLED"));
    EXPECT_FALSE(flash(0).done());
    EXPECT_TRUE(tamsel::testing::check_audit(bench()));
}

}  // namespace
