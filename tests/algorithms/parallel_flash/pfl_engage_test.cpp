// The parallel flash loader road through the run driver (JTAG mode): an FPGA configured with a
// loader image between two other devices, its CFI flash erased, programmed, verified, blank
// checked and examined, over a table of flash parts (both command sets, x8, x16, x32, a pair of
// x16 chips, top and bottom boot, with and without a write buffer); programming faults, INI
// overrides, two loaders in one chain, hub and server faults, user stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_bitfield.h>
#include <zofos/cfg.h>

#include "sim/flash/cfi_nor.h"
#include "sim/models/debug_hub.h"
#include "sim/models/pfl_loader.h"
#include "support/family_test.h"

namespace {

struct Part {
    const char* part;
    bool pair;
    unsigned version;
};

std::ostream& operator<<(std::ostream& os, const Part& p) {
    return os << p.part << (p.pair ? "x2" : "") << "/v" << p.version;
}

std::string cfi_device_for(std::uint64_t bytes) {
    const std::uint64_t mbit = bytes * 8 >> 20;
    return mbit >= 1024 ? "CFI_" + std::to_string(mbit >> 10) + "Gb"
                        : "CFI_" + std::to_string(mbit) + "Mb";
}

class PflEngage : public tamsel::testing::FAMILY_TEST {
  protected:
    // An FPGA with its loader (flashes) between two generic devices; returns its element.
    PGM_CHAIN_ELEMENT* loader_fpga(const char* name, const nlohmann::json& flashes,
                                   unsigned version,
                                   const nlohmann::json& extra = nlohmann::json::object()) {
        nlohmann::json node = {{"type", "pfl"},
                               {"id", 5},
                               {"version", version},
                               {"loader", "pfl"},
                               {"flashes", flashes}};
        for (const auto& [k, v] : extra.items()) {
            node[k] = v;
        }
        m_fpgas.push_back(static_cast<unsigned>(m_chain.size()));
        PGM_CHAIN_ELEMENT* e =
            add_device(name, 0, "debug_hub", {{"nodes", {node}}, {"loaded", {"pfl"}}});
        e->set_pfl(true);
        return e;
    }
    // The usual chain: VF5C40, the loader FPGA with one flash of this part, VF5C40.
    PGM_CHAIN_ELEMENT* chain(const Part& p,
                             const nlohmann::json& extra = nlohmann::json::object()) {
        add_device("VF5C40", 0);
        nlohmann::json f = {{"part", p.part}};
        if (p.pair) {
            f["pair"] = true;
        }
        PGM_CHAIN_ELEMENT* e = loader_fpga("VF2A20", nlohmann::json::array({f}), p.version, extra);
        add_device("VF5C40", 0);
        return e;
    }
    sim::PflLoaderNode& node(std::size_t k = 0) {
        return *dynamic_cast<sim::DebugHub&>(cable().device(m_fpgas.at(k)))
                    .find_node<sim::PflLoaderNode>();
    }
    std::uint64_t flash_bytes(std::size_t k = 0) {
        const sim::PflLoaderNode::Flash& f = node(k).flash(0);
        return f.chips[0]->params().size_bytes() * f.chips.size();
    }
    // Gives the element the flash's programming data (the whole flash) and pages over it, each
    // [start, start + n) with the operations.
    void pages(PGM_CHAIN_ELEMENT* e, std::uint64_t flash,
               const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges, unsigned ops,
               std::uint8_t seed = 1) {
        std::vector<std::uint8_t> image(flash, 0xFF);
        for (const auto& [start, n] : ranges) {
            for (std::uint64_t i = 0; i < n; ++i) {
                image[start + i] = static_cast<std::uint8_t>((start + i) * 31 + seed + (i >> 9));
            }
            // The page's last bytes stay blank: the step stops at its last programmed byte.
            for (std::uint64_t i = n > 40 ? n - 40 : n; i < n; ++i) {
                image[start + i] = 0xFF;
            }
            PGM_CHILD child;
            child.kind = 4;
            child.op_mask = ops;
            child.display_name = "CFI flash";
            child.start_addr = start;
            child.bitstream_size = n * 8;
            child.device = PGM_DEVICE_INDEX::lookup_device(cfi_device_for(flash));
            e->add_child(child);
        }
        auto* bf = new PGMIO_BITFIELD("test", 8 * flash);
        bf->init_sec_bitfield(image.data(), 0);
        e->set_bitfield(bf);
        m_image = image;
    }
    std::string texts() const {
        std::string s;
        for (const auto& t : m_messages.texts()) {
            s += t + "\n";
        }
        return s;
    }
    bool posted_text(const std::string& part) const {
        for (const auto& t : m_messages.texts()) {
            if (t.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // Pages near both ends of the flash, each over several of the small blocks there (the boot
    // blocks of either orientation, the upper die's reversed regions): a wrong geometry leaves
    // a block unerased.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> two_ends(std::uint64_t flash) {
        return {{0x100, 20000}, {flash - 40000, 40000}};
    }

    std::vector<unsigned> m_fpgas;
    std::vector<std::uint8_t> m_image;
};

class PflParts : public PflEngage, public ::testing::WithParamInterface<Part> {};

TEST_P(PflParts, EraseProgramAndVerifyLeaveTheFlashEqualToTheImage) {
    PGM_CHAIN_ELEMENT* e = chain(GetParam());
    const std::uint64_t bytes = flash_bytes();
    pages(e, bytes, two_ends(bytes), PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
    // Old contents everywhere: only the erase can bring the blocks back.
    node().set_image(0, std::vector<std::uint8_t>(bytes, 0x00));
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << texts();
    const std::vector<std::uint8_t> cells = node().image(0);
    for (const auto& [start, n] : two_ends(bytes)) {
        // The whole blocks around the pages: the page data, blank elsewhere.
        const std::uint64_t lo =
            node().flash(0).chips[0]->block_of(start / node().flash(0).chips.size()).first *
            node().flash(0).chips.size();
        for (std::uint64_t i = lo; i < start + n; ++i) {
            ASSERT_EQ(cells[i], m_image[i]) << "byte " << i << "\n" << texts();
        }
    }
    EXPECT_EQ(cells[bytes / 2], 0x00);  // no page there: never erased
    EXPECT_TRUE(posted_text("verify on flash device 1")) << texts();
    EXPECT_TRUE(node().flash(0).chips[0]->in_read_array());
}

INSTANTIATE_TEST_SUITE_P(
    Flashes, PflParts,
    ::testing::Values(Part{"TVF128P16", false, 6},  // Talvo, block locking, write buffer
                      Part{"TVF32P16", true, 6},    // two x16 chips as one 32-bit flash
                      Part{"TVF64S16T", false, 6},  // standard set, top boot, buffer
                      Part{"TVF64S16B", false, 4},  // standard set, bottom boot, words, old IP
                      Part{"TVF64S32", false, 6},   // x32, standard set
                      Part{"TVF08C8", false, 6},    // x8, words
                      Part{"TVF64Q16", false, 6},   // command set 0x0200
                      Part{"TVF64D16", false, 6},   // two dies
                      Part{"SPA128N16", false, 6},  // AMD, write buffer, extended ids
                      Part{"SPA32B16T", false, 7},  // AMD, top boot, words
                      Part{"SPA16B8", false, 6}));  // AMD, x8

TEST_F(PflEngage, CrcVerifyFindsAFlippedBitAndNamesItsBlock) {
    cfg_set_user_ini_int_value(80, 1);
    PGM_CHAIN_ELEMENT* e = chain({"TVF32P16", false, 6});
    const std::uint64_t bytes = flash_bytes();
    pages(e, bytes, {{0x10000, 9000}}, PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << texts();
    EXPECT_EQ(text_of("IPGME_PERFORMING_VERIFY"), "Performing CRC verification on device(s)")
        << texts();
    std::uint8_t cell = static_cast<std::uint8_t>(m_image[0x10000 + 5000] & 0xFE);
    if (cell == m_image[0x10000 + 5000]) {
        cell = 0;
    }
    node().flash(0).chips[0]->set_memory(0x10000 + 5000, &cell, 1);
    e->children()[0].op_mask = PGM_OP_VERIFY;
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of("EPGME_OPERATION_FAILED_FOR_DEVICE"),
              "Verify (Block 0x00011000-0x00011800) failure on device number 2")
        << texts();
    cfg_set_user_ini_int_value(80, 0);
}

TEST_F(PflEngage, ReadBackVerifyNamesTheFirstDifferingByte) {
    PGM_CHAIN_ELEMENT* e = chain({"SPA16B8", false, 6});
    const std::uint64_t bytes = flash_bytes();
    pages(e, bytes, {{0x3000, 3000}}, PGM_OP_VERIFY);
    node().set_image(0, m_image);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << texts();
    EXPECT_EQ(text_of("IPGME_PERFORMING_VERIFY"), "Performing verification on device(s)");
    std::uint8_t cell = 0x00;
    node().flash(0).chips[0]->set_memory(0x3000 + 77, &cell, 1);
    node().flash(0).chips[0]->set_memory(0x3000 + 99, &cell, 1);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of("EPGME_OPERATION_FAILED_FOR_DEVICE"),
              "Verify (address 0x0000304D)  failure on device number 2")
        << texts();
}

TEST_F(PflEngage, BlankCheckPassesABlankFlashAndNamesAProgrammedByte) {
    PGM_CHAIN_ELEMENT* e = chain({"TVF128P16", false, 6});
    const std::uint64_t bytes = flash_bytes();
    pages(e, bytes, {{0x20000, 5000}}, PGM_OP_BLANK_CHECK);
    for (bool crc : {false, true}) {
        cfg_set_user_ini_int_value(92, crc ? 0x100 : 0);
        ASSERT_TRUE(engage(PGM_MODE_JTAG)) << texts();
        EXPECT_TRUE(posted("IPGME_PERFORMING_BLANK_CHECK"));
    }
    std::uint8_t cell = 0x7E;
    node().flash(0).chips[0]->set_memory(0x20000 + 4000, &cell, 1);
    for (bool crc : {false, true}) {
        SCOPED_TRACE(crc);
        cfg_set_user_ini_int_value(92, crc ? 0x100 : 0);
        EXPECT_FALSE(engage(PGM_MODE_JTAG));
        EXPECT_EQ(text_of("EPGME_OPERATION_FAILED_FOR_DEVICE"),
                  crc ? "Blank-Check (Block 0x00020800-0x00021000) failure on device number 2"
                      : "Blank-Check (address 0x00020FA0)  failure on device number 2")
            << texts();
    }
    cfg_set_user_ini_int_value(92, 0);
}

TEST_F(PflEngage, ExamineReadsTheCoveredBlocksIntoTheElement) {
    PGM_CHAIN_ELEMENT* e = chain({"SPA32B16T", false, 6});
    const std::uint64_t bytes = flash_bytes();
    std::vector<std::uint8_t> cells(bytes, 0xFF);
    for (std::size_t i = 0; i < 20000; ++i) {
        cells[i] = static_cast<std::uint8_t>(i * 3);
    }
    node().set_image(0, cells);
    PGM_CHILD child;
    child.kind = 4;
    child.op_mask = PGM_OP_EXAMINE;
    child.display_name = "CFI flash";
    child.bitstream_size = 16384 * 8;
    child.device = PGM_DEVICE_INDEX::lookup_device(cfi_device_for(bytes));
    e->add_child(child);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << texts();
    const PGMIO_BITFIELD* bf = e->get_bitfield();
    ASSERT_NE(bf, nullptr);
    ASSERT_EQ(bf->get_sec_bit_size(0), bytes * 8);
    EXPECT_EQ(
        std::vector<std::uint8_t>(bf->get_sec_base_address(0), bf->get_sec_base_address(0) + 16384),
        std::vector<std::uint8_t>(cells.begin(), cells.begin() + 16384));
    EXPECT_TRUE(posted_text("examine on flash device 1 (SPA32B16T) at device chain position 2"))
        << texts();
}

TEST_F(PflEngage, ProgramErrorStatusIsRetriedOnceAndThenFailsTheRun) {
    PGM_CHAIN_ELEMENT* e = chain({"TVF08C8", false, 6});
    pages(e, flash_bytes(), {{0x8000, 600}}, PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
    // The first pulse fails; the second, with the longest time, succeeds.
    node().set_fault("program_error", {{"count", 1}});
    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << texts();
    node().set_fault("program_error", {{"count", true}});
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of("EPGME_OPERATION_FAILED_FOR_DEVICE"), "Program failure on device number 2")
        << texts();
    EXPECT_TRUE(posted_text("programming flash memory at byte address 0x00008000")) << texts();
}

TEST_F(PflEngage, RetryCountOfOneFailsAtTheFirstBadPulse) {
    m_settings.set("PGM_PFL_PGM_N_RETRY", "1");
    PGM_CHAIN_ELEMENT* e = chain({"TVF08C8", false, 6});
    pages(e, flash_bytes(), {{0x8000, 600}}, PGM_OP_ERASE | PGM_OP_PROGRAM);
    node().set_fault("program_error", {{"count", 1}});
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of("EPGME_OPERATION_FAILED_FOR_DEVICE"), "Program failure on device number 2")
        << texts();
    EXPECT_TRUE(posted_text("programming flash memory at byte address 0x00008000")) << texts();
    EXPECT_FALSE(posted("IPGME_PERFORMING_VERIFY"));
}

TEST_F(PflEngage, AnEraseThatFailsOnceIsTriedAgain) {
    PGM_CHAIN_ELEMENT* e = chain({"TVF32P16", false, 6});
    pages(e, flash_bytes(), {{0x40000, 3000}}, PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
    node().set_image(0, std::vector<std::uint8_t>(flash_bytes(), 0x00));
    node().set_fault("erase_error", {{"count", 1}});
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << texts();
}

class PflBadBlock : public PflEngage, public ::testing::WithParamInterface<const char*> {};

TEST_P(PflBadBlock, ABlockThatWillNotEraseFailsAfterTwoTries) {
    PGM_CHAIN_ELEMENT* e = chain({GetParam(), false, 6});
    pages(e, flash_bytes(), {{0x40000, 300}}, PGM_OP_ERASE | PGM_OP_PROGRAM);
    node().set_fault("bad_block", {{"address", 0x40000}});
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of("EPGME_OPERATION_FAILED_FOR_DEVICE"), "Erase failure on device number 2")
        << texts();
    EXPECT_FALSE(posted("IPGME_PERFORMING_PROGRAM"));
}

INSTANTIATE_TEST_SUITE_P(BothSets, PflBadBlock, ::testing::Values("TVF32P16", "SPA16B8"));

TEST_F(PflEngage, AWordPulseOverrideShorterThanTheFlashLosesTheWords) {
    PGM_CHAIN_ELEMENT* e = chain({"SPA32B16T", false, 6});
    pages(e, flash_bytes(), {{0x1000, 400}}, PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
    m_settings.set("PGM_FLASH_WORD_PGM_PULSE_US", "5");
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted_text("Verify (address 0x00001")) << texts();
    m_settings.set("PGM_FLASH_WORD_PGM_PULSE_US", "0");
    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << texts();
}

TEST_F(PflEngage, TwoLoadersAreEachServedByTheirOwnSession) {
    PGM_CHAIN_ELEMENT* a =
        loader_fpga("VF2A20", nlohmann::json::array({{{"part", "TVF32P16"}}}), 6);
    add_device("VF5C40", 0);
    PGM_CHAIN_ELEMENT* b =
        loader_fpga("VF2A20", nlohmann::json::array({{{"part", "TVF32P16"}, {"pair", true}}}), 6);
    pages(a, flash_bytes(0), {{0, 3000}}, PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY, 1);
    const auto image_a = m_image;
    pages(b, flash_bytes(1), {{0x20000, 3000}}, PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY, 9);
    const auto image_b = m_image;
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << texts();
    const auto cells_a = node(0).image(0), cells_b = node(1).image(0);
    EXPECT_TRUE(std::equal(image_a.begin(), image_a.begin() + 3000, cells_a.begin()));
    EXPECT_TRUE(std::equal(image_b.begin() + 0x20000, image_b.begin() + 0x20000 + 3000,
                           cells_b.begin() + 0x20000));
    EXPECT_TRUE(posted_text("at device chain position 1 is successful")) << texts();
    EXPECT_TRUE(posted_text("at device chain position 3 is successful")) << texts();
}

TEST_F(PflEngage, AFileLargerThanTheLoaderReachesFailsBeforeTheFlashIsTouched) {
    // The loader's address bus reaches 8 Mbit of the 32-Mbit flash.
    PGM_CHAIN_ELEMENT* e = chain({"TVF32P16", false, 6}, {{"address_bits", 19}});
    pages(e, flash_bytes(), {{0, 100}}, PGM_OP_ERASE | PGM_OP_PROGRAM);
    node().set_image(0, std::vector<std::uint8_t>(flash_bytes(), 0x00));
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted("EPGME_IP_POF_SIZE_MISMATCH")) << texts();
    EXPECT_EQ(node().image(0)[0], 0x00);
}

TEST_F(PflEngage, FlashDataMadeForANewerLoaderAreRefusedBeforeTheFlashIsTouched) {
    PGM_CHAIN_ELEMENT* e = chain({"TVF32P16", false, 6});
    pages(e, flash_bytes(), {{0, 100}}, PGM_OP_ERASE | PGM_OP_PROGRAM);
    node().set_image(0, std::vector<std::uint8_t>(flash_bytes(), 0x00));
    ASSERT_TRUE(e->get_bitfield()->set_sec_pfl_ip_version(0, 7));
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of("EPGME_OPERATION_FAILED_FOR_DEVICE"),
              "continue - POF created for PFL version 7 but PFL IP is version 6 - failure on "
              "device number 2")
        << texts();
    EXPECT_EQ(node().image(0)[0], 0x00);
    // Data made for this version or an older one are programmed.
    e->get_bitfield()->set_sec_pfl_ip_version(0, 6);
    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << texts();
}

TEST_F(PflEngage, AnUnknownFlashIsNotAccepted) {
    nlohmann::json f = {{"part", "TVF32P16"}, {"device", "0x1234"}};
    add_device("VF5C40", 0);
    PGM_CHAIN_ELEMENT* e = loader_fpga("VF2A20", nlohmann::json::array({f}), 6);
    pages(e, flash_bytes(), {{0, 100}}, PGM_OP_PROGRAM);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted("EPGME_CANT_RECOGNIZE_FLASH_DEVICE")) << texts();
    EXPECT_TRUE(posted_text("Using default flash programming values")) << texts();
}

// The user's flash list beside the user-profile settings file.
void write_user_flash(const std::string& dir, const std::string& text) {
    std::ofstream(dir + "/user_flash.json") << text;
}

std::string user_flash(const nlohmann::json& flashes) {
    return nlohmann::json{{"format", "tamsel-user-flash"}, {"version", 1}, {"flashes", flashes}}
        .dump();
}

TEST_F(PflEngage, AFlashOnlyTheUserListKnowsIsIdentifiedFromItAndProgrammed) {
    // A Talvo part the built-in list does not know (device code 0x89F0).
    nlohmann::json f = {{"part", "TVF32P16"}, {"device", "0x89F0"}};
    add_device("VF5C40", 0);
    PGM_CHAIN_ELEMENT* e = loader_fpga("VF2A20", nlohmann::json::array({f}), 6);
    pages(e, flash_bytes(), {{0x20000, 9000}}, PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
    auto list = [](unsigned buffer_typical_us) {
        return user_flash(nlohmann::json::array({// Same codes, other command set: not this flash.
                                                 {{"name", "BOARD_AMD"},
                                                  {"command_set", "amd"},
                                                  {"manufacturer", "0x89"},
                                                  {"device", "0x89F0"},
                                                  {"word_typical_us", 1},
                                                  {"word_max_us", 1},
                                                  {"buffer_typical_us", 1},
                                                  {"buffer_max_us", 1}},
                                                 {{"name", "BOARD_NOR"},
                                                  {"command_set", "talvo"},
                                                  {"manufacturer", "0x89"},
                                                  {"device", "0x89F0"},
                                                  {"word_typical_us", 40},
                                                  {"word_max_us", 200},
                                                  {"buffer_typical_us", buffer_typical_us},
                                                  {"buffer_max_us", 600}}}));
    };
    // The list's times are the ones used: no status is checked for a user flash, so a buffer
    // time shorter than the flash's loses the next buffer.
    write_user_flash(m_settings.directory(), list(20));
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted_text("Device 2 CFI Flash 1 is BOARD_NOR (16 bits data bus)")) << texts();
    EXPECT_TRUE(posted_text("Verify (address 0x000")) << texts();
    write_user_flash(m_settings.directory(), list(150));
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << texts();
    EXPECT_FALSE(posted_text("Using default flash programming values")) << texts();
    const std::vector<std::uint8_t> cells = node().image(0);
    EXPECT_TRUE(std::equal(m_image.begin() + 0x20000, m_image.begin() + 0x20000 + 9000,
                           cells.begin() + 0x20000));
}

TEST_F(PflEngage, AnAmdUserFlashMatchesOnItsExtendedCodesAndABrokenListIsNamedAndUnused) {
    nlohmann::json f = {{"part", "SPA128N16"}, {"device", "0x22F0"}, {"ext2", "0x0005"}};
    add_device("VF5C40", 0);
    PGM_CHAIN_ELEMENT* e = loader_fpga("VF2A20", nlohmann::json::array({f}), 6);
    pages(e, flash_bytes(), {{0x1000, 3000}}, PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
    const unsigned ext1 = node().flash(0).chips[0]->params().ext1;
    auto entry = [&](const char* name, unsigned ext2) {
        return nlohmann::json{
            {"name", name},           {"command_set", "amd"},  {"manufacturer", "0x01"},
            {"device", "0x22F0"},     {"word_typical_us", 60}, {"word_max_us", 300},
            {"buffer_typical_us", 0}, {"buffer_max_us", 0},    {"extended_id", ext1 << 16 | ext2}};
    };
    write_user_flash(
        m_settings.directory(),
        user_flash(nlohmann::json::array({entry("OTHER_EXT", 6), entry("BOARD_SPA", 5)})));
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << texts();
    EXPECT_TRUE(posted_text("Device 2 CFI Flash 1 is BOARD_SPA (16 bits data bus)")) << texts();
    // One bad entry: the whole list is refused with its reason, and the flash is unknown again.
    write_user_flash(m_settings.directory(),
                     user_flash(nlohmann::json::array({entry("BOARD_SPA", 5), {{"name", ""}}})));
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted_text("User flash list not used: ")) << texts();
    EXPECT_TRUE(posted_text("user_flash.json: flash 2: the name must be")) << texts();
    EXPECT_TRUE(posted("EPGME_CANT_RECOGNIZE_FLASH_DEVICE")) << texts();
}

TEST_F(PflEngage, NoGrantTimesOut) {
    PGM_CHAIN_ELEMENT* e = chain({"TVF32P16", false, 6}, {{"grant_us", nullptr}});
    pages(e, flash_bytes(), {{0, 100}}, PGM_OP_PROGRAM);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted("EPGME_FLASH_ACCESS_TIME_OUT")) << texts();
}

TEST_F(PflEngage, UserStopLeavesNothingHeldAndTheFlashInReadMode) {
    PGM_CHAIN_ELEMENT* e = chain({"TVF128P16", false, 6});
    pages(e, flash_bytes(), {{0, 300000}}, PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
    stop_at_first_progress();
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted("IPGME_OPERATION_CANCELLED")) << texts();
    EXPECT_TRUE(node().flash(0).chips[0]->in_read_array());
}

class PflFaults : public PflEngage, public ::testing::WithParamInterface<const char*> {};

TEST_P(PflFaults, EveryFailureFailsTheRunAndLeavesNothingHeld) {
    cfg_set_user_ini_int_value(80, 1);
    PGM_CHAIN_ELEMENT* e = chain({"TVF32P16", false, 6});
    pages(e, flash_bytes(), {{0x20000, 64}}, PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
    tamsel::testing::FAULT_SWEEP sweep;
    sweep.calls = GetParam();
    // The cable clock is only measured: without it the cable counts as a slow one.
    sweep.tolerated.insert({"zep_lock_chain#1", "zep_get_parameter#1"});
    // The hub library closes a handle a second time when the first close fails.
    sweep.tolerated.insert({"zep_close_device#1", "zep_close_device#2"});
    sweep.before_each = [&] {
        node().set_image(0, std::vector<std::uint8_t>(flash_bytes(), 0xFF));
    };
    EXPECT_GT(sweep_faults(sweep), 100u);
    cfg_set_user_ini_int_value(80, 0);
}

INSTANTIATE_TEST_SUITE_P(HubAndServer, PflFaults, ::testing::Values("sld_*", "zep_*"));

// ---- the loader's programming state machine ------------------------------------------------

bool entered_state_machine(sim::PflLoaderNode& n) {
    const auto& h = n.instructions();
    return std::find(h.begin(), h.end(), 63u) != h.end();
}

class PflStateMachine : public PflEngage, public ::testing::WithParamInterface<Part> {};

TEST_P(PflStateMachine, ProgramsTheFlashEqualToTheImage) {
    m_settings.set("PGME_PFL_Q26_AREA_PROGRAMMING", "off");
    // A FIFO that this page never fills, whatever the cable: the overflow has its own test.
    PGM_CHAIN_ELEMENT* e = chain(GetParam(), {{"fifo_words", 1 << 16}});
    const std::uint64_t bytes = flash_bytes();
    // A page that starts inside a write buffer: words up to the buffer's end, then buffers.
    pages(e, bytes, {{0x10008, 9000}, {bytes - 3000, 3000}},
          PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
    node().set_image(0, std::vector<std::uint8_t>(bytes, 0x00));
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << texts();
    EXPECT_TRUE(entered_state_machine(node()));
    EXPECT_FALSE(node().in_state_machine());
    const std::vector<std::uint8_t> cells = node().image(0);
    for (std::uint64_t i = 0x10008; i < 0x10008 + 9000; ++i) {
        ASSERT_EQ(cells[i], m_image[i]) << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(CommandSets, PflStateMachine,
                         ::testing::Values(Part{"TVF32P16", false, 8},   // Talvo, buffers
                                           Part{"TVF08C8", false, 5},    // Talvo, words, x8
                                           Part{"SPA128N16", false, 9},  // AMD, buffers
                                           Part{"SPA32B16T", false, 7},  // AMD, words
                                           Part{"TVF64Q16", false, 8},   // 0x0200, 64-byte buffers
                                           Part{"SPA16B8", false, 8}));  // AMD, words, x8

TEST_F(PflEngage, AFullFifoRaisesTheDelayAndTheRunStillSucceeds) {
    // Words come faster than the flash programs them.
    PGM_CHAIN_ELEMENT* e = chain({"TVF08C8", false, 5}, {{"fifo_words", 40}});
    pages(e, flash_bytes(), {{0x20000, 3000}}, PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << texts();
    EXPECT_GT(node().fifo_overflows(), 0u);
    // The first block overflows without a delay and is erased and sent again with one.
    EXPECT_TRUE(posted_text("reprogramming flash memory at byte address 0x00020000")) << texts();
    EXPECT_TRUE(
        posted_text("verify on flash device 1 (TVF08C8) at device chain position 2 is successful"));
}

TEST_F(PflEngage, AnErrorOnEveryAttemptFailsTheStateMachinePass) {
    PGM_CHAIN_ELEMENT* e = chain({"TVF32P16", false, 8});
    pages(e, flash_bytes(), {{0x20000, 1000}}, PGM_OP_ERASE | PGM_OP_PROGRAM);
    node().set_fault("program_error", {{"count", true}});
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of("EPGME_OPERATION_FAILED_FOR_DEVICE"), "Program failure on device number 2")
        << texts();
    EXPECT_TRUE(posted_text("reprogramming flash memory at byte address 0x00020000")) << texts();
}

TEST_F(PflEngage, TheStateMachineIsUsedByVersionAndCable) {
    struct Case {
        unsigned version;
        std::uint64_t tck_hz;
        bool used;
    };
    for (const Case& c :
         {Case{6, 6'000'000, false}, Case{7, 6'000'000, true}, Case{7, 24'000'000, false},
          Case{8, 24'000'000, true}, Case{4, 6'000'000, false}}) {
        SCOPED_TRACE(c.version);
        SCOPED_TRACE(c.tck_hz);
        m_chain.clear();
        m_owned.clear();
        m_configs.clear();
        m_fpgas.clear();
        use_bench(make_bench());
        ASSERT_TRUE(m_programmer.set_hardware(cable().persistent_id()));
        cable().set_tck_hz(c.tck_hz);
        PGM_CHAIN_ELEMENT* e = chain({"TVF32P16", false, c.version});
        pages(e, flash_bytes(), {{0x20000, 1000}}, PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
        ASSERT_TRUE(engage(PGM_MODE_JTAG)) << texts();
        EXPECT_EQ(entered_state_machine(node()), c.used);
    }
}

TEST_F(PflEngage, UserStopOnTheStateMachinePathLeavesNothingHeld) {
    PGM_CHAIN_ELEMENT* e = chain({"TVF32P16", false, 8});
    pages(e, flash_bytes(), {{0, 400000}}, PGM_OP_PROGRAM);
    stop_at_first_progress();
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted("IPGME_OPERATION_CANCELLED")) << texts();
}

}  // namespace

namespace {

struct SmSweep {
    const char* calls;
    unsigned per_function;  // 0: every call
};

std::ostream& operator<<(std::ostream& os, const SmSweep& s) {
    return os << s.calls << "/" << s.per_function;
}

class PflStateMachineFaults : public PflEngage, public ::testing::WithParamInterface<SmSweep> {};

TEST_P(PflStateMachineFaults, EveryFailureFailsTheRunAndLeavesNothingHeld) {
    PGM_CHAIN_ELEMENT* e = chain({"TVF32P16", false, 8});
    pages(e, flash_bytes(), {{0x20000, 64}}, PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
    tamsel::testing::FAULT_SWEEP sweep;
    sweep.calls = GetParam().calls;
    sweep.calls_per_function = GetParam().per_function;
    sweep.tolerated.insert({"zep_lock_chain#1", "zep_get_parameter#1"});
    sweep.tolerated.insert({"zep_close_device#1", "zep_close_device#2"});
    sweep.before_each = [&] {
        // Each run starts from a board just powered up: a failed run may leave the flash in
        // the middle of a command sequence (a buffer waiting for its words takes the next
        // run's first writes) and the loader's state machine entered.
        bench().clock().advance_ns(2'000'000'000);
        node().load_state(node().save_state());
        node().reset();
        node().set_image(0, std::vector<std::uint8_t>(flash_bytes(), 0xFF));
    };
    EXPECT_GT(sweep_faults(sweep), 15u);
    EXPECT_TRUE(entered_state_machine(node()));
}

// Every node instruction (each step of the state machine is one), and the first calls and the
// last of every other function (the classic sweeps above cover the rest).
INSTANTIATE_TEST_SUITE_P(HubAndServer, PflStateMachineFaults,
                         ::testing::Values(SmSweep{"sld_node_access_ir", 0}, SmSweep{"sld_*", 3},
                                           SmSweep{"zep_*", 3}));

}  // namespace
