// VDN2 configuration devices over JTAG through the real run driver: erase, program, verify,
// examine and blank check against the flash model, the silicon id of each revision, the
// "configured" mark written last, a stuck word, a short file, server failures and a user stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <kelvo/pgmio_bitfield.h>

#include <cstring>
#include <string>
#include <vector>

#include "fpga/pgme_cpld_algorithm.h"
#include "sim/models/vdn2.h"
#include "support/family_test.h"

namespace {

constexpr unsigned kWords = PGME_CPLD_ALGORITHM::IMAGE_WORDS;
constexpr std::uint64_t kMark = std::uint64_t{1} << 30;

// An image as a file carries it: pseudo-random words, word 0 without the "configured" mark.
std::vector<std::uint64_t> image(unsigned seed) {
    std::vector<std::uint64_t> w(kWords);
    std::uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
    for (auto& v : w) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v = x;
    }
    w[0] |= kMark;
    return w;
}

class Vdn2Road : public tamsel::testing::FAMILY_TEST {
  protected:
    PGM_CHAIN_ELEMENT* add_vdn2(unsigned op_mask, const std::vector<std::uint64_t>& words,
                                const nlohmann::json& params = nlohmann::json::object()) {
        PGM_CHAIN_ELEMENT* e = add_device("VDN2", op_mask, "vdn2", params);
        set_data(e, words);
        return e;
    }
    static void set_data(PGM_CHAIN_ELEMENT* e, const std::vector<std::uint64_t>& words) {
        auto* bf = new PGMIO_BITFIELD;
        bf->set_device_name("VDN2");
        bf->set_kind("flash");
        std::vector<std::uint8_t> bytes(words.size() * 8);
        std::memcpy(bytes.data(), words.data(), bytes.size());
        bf->add_section("main", 0, bytes.data(), bytes.size() * 8);
        e->set_bitfield(bf);
    }
    sim::Vdn2Device& model(std::size_t position) {
        return dynamic_cast<sim::Vdn2Device&>(cable().device(position));
    }
    // Words of the model that differ from `words`, word 0 compared with the mark as `marked`.
    unsigned differences(std::size_t position, std::vector<std::uint64_t> words, bool marked) {
        words[0] = marked ? words[0] & ~kMark : words[0] | kMark;
        unsigned n = 0;
        for (unsigned a = 0; a < kWords; ++a) {
            n += model(position).word(a) != words[a];
        }
        return n;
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
    static nlohmann::json quick(const char* revision = "D") {
        return {{"revision", revision}, {"erase_us", 2000u}};
    }
};

// Both revisions on one chain: revision C is read again from its address every chunk, and
// the image lands with the mark written by end, from which the devices start their FPGAs.
TEST_F(Vdn2Road, ProgramAndVerifyLeaveEachDeviceEqualToItsFile) {
    const auto a = image(1), b = image(2);
    add_vdn2(PGM_OP_PROGRAM | PGM_OP_VERIFY, a, quick("D"));
    add_vdn2(PGM_OP_PROGRAM | PGM_OP_VERIFY, b, quick("C"))->set_initiate_config(true);
    model(0).set_word(77, 0);  // an earlier design: the erase must clear it
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(m_messages.texts());
    EXPECT_EQ(differences(0, a, true), 0u);
    EXPECT_EQ(differences(1, b, true), 0u);
    EXPECT_EQ(
        texts_of("IPGME_DISPLAY_SIID"),
        (std::vector<std::string>{"Device 1 silicon ID is T4411", "Device 2 silicon ID is T4410"}));
    // Start of configuration goes to every device once one of them asks for it.
    EXPECT_TRUE(model(0).configured());
    EXPECT_TRUE(model(1).configured());
    EXPECT_FALSE(model(0).in_isp());
    EXPECT_EQ(model(0).lost_words(), 0u);
    EXPECT_EQ(model(1).lost_words(), 0u);
    EXPECT_TRUE(posted("IPGME_OPERATION_SUCCEEDED"));

    // A later run verifies both as programmed devices: the mark is expected clear.
    for (PGM_CHAIN_ELEMENT* e : m_chain) {
        e->set_operation_mask(PGM_OP_VERIFY);
    }
    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(m_messages.texts());
}

TEST_F(Vdn2Road, AStuckWordFailsVerifyAndTheMarkIsNotWritten) {
    const auto a = image(3);
    add_vdn2(PGM_OP_PROGRAM | PGM_OP_VERIFY, a, quick());
    // A bit that should be programmed to 0 stays 1.
    unsigned bit = 0;
    while ((a[20000] >> bit) & 1u) {
        ++bit;
    }
    ASSERT_TRUE(model(0).set_fault("stuck", {{"word", 20000u}, {"bit", bit}, {"value", 1u}}));
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(texts_of("EPGME_OPERATION_FAILED_FOR_DEVICE"),
              std::vector<std::string>{"Verify failure on device number 1"});
    EXPECT_NE(model(0).word(0) & kMark, 0u) << "a device that failed verify is not marked";
    EXPECT_TRUE(posted("EPGME_OPERATION_FAILED"));
}

TEST_F(Vdn2Road, EraseBlankCheckAndExamineReadTheWholeDevice) {
    const auto a = image(4);
    PGM_CHAIN_ELEMENT* e = add_vdn2(PGM_OP_PROGRAM, a, quick());
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(m_messages.texts());

    // A programmed device is not blank.
    e->set_operation_mask(PGM_OP_BLANK_CHECK);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(texts_of("EPGME_OPERATION_FAILED_FOR_DEVICE"),
              std::vector<std::string>{"Blank-Check failure on device number 1"});

    // Examine gives the image back as a file holds it (the mark bit set).
    e->set_operation_mask(PGM_OP_EXAMINE);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(m_messages.texts());
    const PGMIO_BITFIELD* read = e->get_bitfield();
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(read->get_byte_size(), std::size_t{kWords} * 8);
    EXPECT_EQ(std::memcmp(read->get_base_address(), a.data(), read->get_byte_size()), 0);

    e->set_operation_mask(PGM_OP_ERASE | PGM_OP_BLANK_CHECK);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(m_messages.texts());
    for (unsigned w = 0; w < kWords; w += 997) {
        EXPECT_EQ(model(0).word(w), ~0ull);
    }
}

TEST_F(Vdn2Road, AFailedEraseOrAShortFileStopsBeforeProgramming) {
    const auto a = image(5);
    add_vdn2(PGM_OP_PROGRAM, a, quick());
    model(0).set_word(9, 0x1234);
    ASSERT_TRUE(model(0).set_fault("erase_error", true));
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(model(0).word(9), 0x1234u);
    EXPECT_EQ(model(0).word(10), ~0ull) << "nothing was programmed";

    // A file shorter than the device is refused before the device is touched.
    ASSERT_TRUE(model(0).set_fault("erase_error", false));
    set_data(m_chain[0], std::vector<std::uint64_t>(kWords - 1, 0));
    bench().log().clear();
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_THAT(text_of("EPGME_PROCESSING_ERROR"),
                ::testing::HasSubstr("hold 211960 bytes, the device takes 211968"));
    EXPECT_EQ(model(0).word(9), 0x1234u);
    for (const auto& event : bench().log().events()) {
        EXPECT_NE(event.kind, sim::EventKind::IrLoad) << "a device was scanned";
    }
}

// A word that did not take shows in the status after the last word: a run without verify
// fails on it, and the device is not marked.
TEST_F(Vdn2Road, AWordThatDidNotTakeFailsProgramWithoutVerify) {
    add_vdn2(PGM_OP_PROGRAM, image(9), quick());
    ASSERT_TRUE(model(0).set_fault("program_error", kWords - 1));
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted("EPGME_OPERATION_FAILED"));
    EXPECT_NE(model(0).word(0) & kMark, 0u);
    EXPECT_FALSE(model(0).configured());
}

TEST_F(Vdn2Road, AnotherSiliconIdIsRefused) {
    add_vdn2(PGM_OP_VERIFY, image(6), quick());
    ASSERT_TRUE(model(0).set_fault("siid", 0x54343412u));
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted("EPGME_DEVICE_SIID_ERROR"));
}

TEST_F(Vdn2Road, EveryServerFaultFailsTheRunAndLeavesNothingHeld) {
    // An erase that is over at once: the runs make the same calls whatever the clock says.
    add_vdn2(PGM_OP_PROGRAM | PGM_OP_VERIFY, image(7), {{"erase_us", 0u}});
    tamsel::testing::FAULT_SWEEP sweep;
    // The image takes tens of thousands of scans: the first and the last call of each server
    // function are failed.
    sweep.calls_per_function = 1;
    sweep.tolerated.insert({"zep_close_device", "zep_unlock", "zep_unlock_chain"});
    EXPECT_GT(sweep_faults(sweep), 15u);
}

TEST_F(Vdn2Road, AUserStopEndsTheRunUnmarkedAndUnlocked) {
    const auto a = image(8);
    add_vdn2(PGM_OP_PROGRAM | PGM_OP_VERIFY, a, quick());
    stop_at_first_progress();
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted("IPGME_OPERATION_CANCELLED"));
    EXPECT_NE(model(0).word(0) & kMark, 0u);
    EXPECT_EQ(model(0).word(kWords - 1), ~0ull) << "the program stopped early";
}

}  // namespace
