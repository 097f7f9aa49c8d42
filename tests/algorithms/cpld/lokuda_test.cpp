// LOKUDA non-volatile FPGAs end to end: elements with a flash image run through engage on the
// bench, with assertions on the model's flash, its I/O and erase records, the messages, the
// progress and the audit.
#include <gtest/gtest.h>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_bitfield.h>
#include <pirule/sld.h>
#include <zofos/cfg.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cpld/pgme_pugabon_algorithm.h"
#include "sim/bench.h"
#include "sim/models/lokuda.h"
#include "support/family_test.h"

namespace {

using sim::LokudaFpga;

constexpr std::uint32_t kFeature = 0x4C4B4431;

// 16-byte option-block backup: the backup word's bytes at the odd offsets, each one's
// complement before it.
void put_backup(std::vector<std::uint8_t>& image, std::uint32_t at, std::uint64_t word) {
    for (unsigned k = 0; k < 8; ++k) {
        const auto b = static_cast<std::uint8_t>(word >> (8 * k));
        image[at + 2 * k + 1] = b;
        image[at + 2 * k] = static_cast<std::uint8_t>(~b);
    }
}

class LokudaTest : public tamsel::testing::FAMILY_TEST {
  protected:
    struct DEVICE {
        PGM_CHAIN_ELEMENT* element;
        std::vector<std::uint8_t> image;
    };

    // A LOKUDA device with an image: random blocks, an option block, a backup at CFM0.
    DEVICE& add(const std::string& name, unsigned mask, unsigned seed = 1,
                std::uint64_t backup = 0x0000000000000102ull,
                const nlohmann::json& params = nlohmann::json::object()) {
        PGM_CHAIN_ELEMENT* e = add_device(name, mask, "lokuda", params);
        e->set_pugabon(true);
        e->set_flag(PGM_FLAG_PB_FID, kFeature);
        LokudaFpga& m = model(m_devices.size());
        std::vector<std::uint8_t> image(m.flash_bytes().size(), 0xFF);
        std::mt19937 gen(seed);
        for (unsigned b = 0; b <= 5; ++b) {
            const auto& blk = m.blocks()[b];
            for (std::uint32_t i = 0; i < blk.bytes; ++i) {
                image[blk.start + i] = static_cast<std::uint8_t>(gen());
            }
        }
        put_backup(image, m.blocks()[5].start, backup);
        auto* bf = new PGMIO_BITFIELD;
        bf->set_device_name(name);
        bf->set_kind("flash");
        bf->add_section("main", 0, image.data(), 8ull * image.size());
        e->set_bitfield(bf);
        m_devices.push_back({e, image});
        return m_devices.back();
    }
    LokudaFpga& model(std::size_t position) {
        return dynamic_cast<LokudaFpga&>(cable().device(position));
    }
    // Blocks 1..5 and the option block of the model equal the image.
    void expect_programmed(std::size_t position, bool icb = true) {
        const LokudaFpga& m = model(position);
        const auto& image = m_devices[position].image;
        for (unsigned b = icb ? 0 : 1; b <= 5; ++b) {
            const auto& blk = m.blocks()[b];
            unsigned wrong = 0;
            for (std::uint32_t i = 0; i < blk.bytes; ++i) {
                wrong += m.flash_bytes()[blk.start + i] != image[blk.start + i];
            }
            EXPECT_EQ(wrong, 0u) << "device " << position << " block " << b;
        }
    }
    // Both done words or neither: a device is never left half marked.
    static bool half_marked(const LokudaFpga& m) {
        const std::uint32_t done = 0x6C48A50F;  // 0xF0A51236 as the flash keeps it
        const bool first = m.word_at(m.done_address()) == done;
        const bool second = m.word_at(m.done_address() + m.word_width() / 8) == done;
        return first != second;
    }
    void reset_models() {
        for (std::size_t p = 0; p < m_devices.size(); ++p) {
            auto& f = model(p).flash_bytes();
            std::fill(f.begin(), f.end(), 0xFF);
            model(p).clear_logs();
        }
    }
    std::vector<std::string> info_ids() const {
        std::vector<std::string> out;
        for (const auto& id : ids()) {
            if (id.rfind("IPGME_PERFORMING", 0) == 0) {
                out.push_back(id);
            }
        }
        return out;
    }
    std::vector<DEVICE> m_devices;
};

constexpr unsigned kProgram = PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_ERASE;

TEST_F(LokudaTest, ProgramsTheBlocksThenTheOptionBlockAndStartsFromFlash) {
    m_devices.reserve(2);
    add("LKD02", kProgram, 1);
    add("LKD16", kProgram, 2);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << testing::PrintToString(ids());
    for (std::size_t p = 0; p < 2; ++p) {
        SCOPED_TRACE(p);
        const LokudaFpga& m = model(p);
        expect_programmed(p);
        EXPECT_TRUE(m.done_words_valid());
        // The flash blocks first, the option block last, the done words after it.
        EXPECT_EQ(m.region_log(), (std::vector<int>{1, 2, 3, 4, 5, 0}));
        EXPECT_EQ(m.erase_events().size(), 1u);  // the option block asks for a full clear
        EXPECT_TRUE(m.user_mode());
        EXPECT_EQ(m.flash_configurations(), 1u);
        EXPECT_FALSE(m.clamped());
    }
    // The second done word one flash word after the first: 8 bytes (64-bit), 16 (128-bit).
    EXPECT_EQ(model(0).word_at(model(0).done_address() + 8), 0x6C48A50Fu);
    EXPECT_EQ(model(1).word_at(model(1).done_address() + 16), 0x6C48A50Fu);
    EXPECT_EQ(info_ids(),
              (std::vector<std::string>{"IPGME_PERFORMING_ERASE", "IPGME_PERFORMING_PROGRAM",
                                        "IPGME_PERFORMING_VERIFY", "IPGME_PERFORMING_PROGRAM"}));
    EXPECT_EQ(text_of("IPGME_PERFORMING_ERASE").find("LOKUDA") != std::string::npos, true);
    ASSERT_FALSE(m_progress.empty());
    EXPECT_EQ(m_progress.back(), 100u);
    EXPECT_TRUE(posted("IPGME_OPERATION_SUCCEEDED"));
}

TEST_F(LokudaTest, VerifyFailsOnAStuckCellNamingTheDeviceAndNothingIsMarkedDone) {
    m_devices.reserve(2);
    add("LKD02", kProgram, 1);
    add("LKD02", kProgram, 2);
    const std::uint32_t cell = model(1).blocks()[4].start + 5;
    ASSERT_NE(m_devices[1].image[cell], 0xFF);
    model(1).set_fault("stuck_byte", cell);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of("EPGME_OPERATION_FAILED_FOR_DEVICE"), "Verify failure on device number 2");
    for (std::size_t p = 0; p < 2; ++p) {
        EXPECT_FALSE(model(p).done_words_valid());
        EXPECT_FALSE(model(p).user_mode());
        EXPECT_FALSE(model(p).in_flash_isp());
    }
    EXPECT_TRUE(posted("EPGME_OPERATION_FAILED"));
}

TEST_F(LokudaTest, AFailedStatusAfterTheOptionBlockClearsTheDevice) {
    m_devices.reserve(1);
    add("LKD02", kProgram, 1);
    model(0).set_fault("status_fail", true);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    const LokudaFpga& m = model(0);
    // The blocks were written and verified; the status after the option block failed, so the
    // device was cleared and holds nothing it could start from.
    ASSERT_FALSE(m.erase_events().empty());
    EXPECT_EQ(m.erase_events().back().kind, LokudaFpga::EraseEvent::Kind::Clear);
    EXPECT_EQ(m.word_at(0), 0xFFFFFFFFu);
    EXPECT_EQ(m.word_at(m.blocks()[5].start), 0xFFFFFFFFu);
    EXPECT_FALSE(m.done_words_valid());
    EXPECT_FALSE(m.user_mode());
    EXPECT_TRUE(posted("EPGME_OPERATION_FAILED"));
}

TEST_F(LokudaTest, AFailedStatusOfTheOptionBlockAloneStopsBeforeTheDoneWords) {
    m_devices.reserve(1);
    add("LKD02", kProgram, 1);
    model(0).set_fault("icb_refused", true);  // the done bits would still take their words
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    const LokudaFpga& m = model(0);
    EXPECT_EQ(m.program_counts()[0], 0u);  // no done word after the failed option block
    ASSERT_FALSE(m.erase_events().empty());
    EXPECT_EQ(m.erase_events().back().kind, LokudaFpga::EraseEvent::Kind::Clear);
    EXPECT_EQ(m.word_at(m.blocks()[5].start), 0xFFFFFFFFu);
    EXPECT_FALSE(m.done_words_valid());
    EXPECT_FALSE(m.user_mode());
}

TEST_F(LokudaTest, AFeatureWordOtherThanTheFilesStopsBeforeAnythingIsWritten) {
    m_devices.reserve(1);
    add("LKD02", kProgram, 1).element->set_flag(PGM_FLAG_PB_FID, kFeature ^ 0x100);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted("EPGME_OPERATION_FAILED"));
    EXPECT_TRUE(model(0).erase_events().empty());
    EXPECT_TRUE(model(0).region_log().empty());
    EXPECT_FALSE(model(0).in_flash_isp());
}

TEST_F(LokudaTest, AnImageShorterThanTheFlashLeavesTheRestErased) {
    m_devices.reserve(1);
    DEVICE& d = add("LKD02", kProgram, 1);
    const LokudaFpga& m = model(0);
    // The image ends three bytes into the last word of CFM0.
    const std::uint32_t end = m.blocks()[5].start + m.blocks()[5].bytes - 3;
    auto* bf = new PGMIO_BITFIELD;
    bf->set_device_name("LKD02");
    bf->set_kind("flash");
    bf->add_section("main", 0, d.image.data(), 8ull * end);
    d.element->set_bitfield(bf);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << testing::PrintToString(ids());
    EXPECT_TRUE(std::equal(d.image.begin() + m.blocks()[5].start, d.image.begin() + end,
                           m.flash_bytes().begin() + m.blocks()[5].start));
    for (std::uint32_t a = end; a < m.blocks()[5].start + m.blocks()[5].bytes; ++a) {
        EXPECT_EQ(m.flash_bytes()[a], 0xFF) << a;
    }
    EXPECT_TRUE(m.done_words_valid());
}

TEST_F(LokudaTest, BlankCheckPassesAfterEraseAndNamesAProgrammedDevice) {
    m_devices.reserve(1);
    add("LKD02", PGM_OP_ERASE | PGM_OP_BLANK_CHECK, 1);
    model(0).flash_bytes()[model(0).blocks()[3].start] = 0x00;
    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << testing::PrintToString(ids());
    EXPECT_EQ(model(0).flash_bytes()[model(0).blocks()[3].start], 0xFF);
    EXPECT_FALSE(model(0).done_words_valid());  // nothing programmed: no done words
    model(0).flash_bytes()[model(0).blocks()[3].start] = 0x00;
    m_devices[0].element->set_operation_mask(PGM_OP_BLANK_CHECK);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of("EPGME_OPERATION_FAILED_FOR_DEVICE"),
              "Blank-Check failure on device number 1");
}

TEST_F(LokudaTest, ExamineReadsEveryBlockAndRebuildsTheOptionBlockFromItsBackup) {
    m_devices.reserve(1);
    // Backup word: FALLBACK_ADDR 0x5A, JTAG_SECURITY set, UWEN set, CFM_ADD 1.
    const std::uint64_t backup = 0x5Aull | (1ull << 8) | (1ull << 9) | (1ull << 10);
    add("LKD02", kProgram, 3, backup);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    m_devices[0].element->set_operation_mask(PGM_OP_EXAMINE);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << testing::PrintToString(ids());
    const PGMIO_BITFIELD* bf = m_devices[0].element->get_bitfield();
    ASSERT_NE(bf, nullptr);
    EXPECT_EQ(bf->get_creator(), "Programmer");
    const LokudaFpga& m = model(0);
    for (unsigned b = 1; b <= 5; ++b) {
        const auto& blk = m.blocks()[b];
        EXPECT_TRUE(std::equal(m.flash_bytes().begin() + blk.start,
                               m.flash_bytes().begin() + blk.start + blk.bytes,
                               bf->get_base_address() + blk.start))
            << "block " << b;
    }
    // CFM_ADD 1: the configuration image is CFM0 alone, the user flash UFM1 up to CFM1.
    EXPECT_EQ(bf->get_flash_mapping_text(),
              "bICB 00000000 00000800;mCFM0 00000400 00000400;tUFM 00000200 00001000;");
    // The option block is rebuilt, not read: ICB bit n lands bit-reversed in its 32-bit group.
    auto icb_bit = [&](unsigned n) {
        const unsigned at = 32 * (n / 32) + 31 - (n % 32);
        return (bf->get_base_address()[at / 8] >> (at % 8)) & 1u;
    };
    EXPECT_EQ(icb_bit(0), 0u);  // RESERVED1 cleared
    for (unsigned i = 0; i < 8; ++i) {
        EXPECT_EQ(icb_bit(32 + i), (0x5Au >> i) & 1u);  // FALLBACK_ADDR from the backup
    }
    for (unsigned i = 0; i < 32; ++i) {
        EXPECT_EQ(icb_bit(64 + i), (0xF0A51236u >> i) & 1u);  // JTAG_SECURITY on
    }
    EXPECT_EQ(icb_bit(96), 1u);  // PROGRAM_DONE is kept
    EXPECT_EQ(info_ids(), (std::vector<std::string>{"IPGME_PERFORMING_EXAMINE"}));
    EXPECT_FALSE(m.in_flash_isp());
}

TEST_F(LokudaTest, ExamineWithoutABackupMapsEveryBlock) {
    m_devices.reserve(1);
    add("LKD02", PGM_OP_EXAMINE, 3);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    const PGMIO_BITFIELD* bf = m_devices[0].element->get_bitfield();
    EXPECT_EQ(bf->get_flash_mapping_text(),
              "bICB 00000000 00000800;mCFM0 00000300 00000C00;tUFM 00000200 00000800;");
    EXPECT_EQ(bf->get_base_address()[0], 0xFF);  // the option block stays erased
}

TEST_F(LokudaTest, ABlockRangeRequestTouchesOnlyThoseBlocks) {
    m_devices.reserve(1);
    DEVICE& d = add("LKD02", 0, 4);
    LokudaFpga& m = model(0);
    // The device holds the file's option block and backup already, and other user flash.
    std::copy(d.image.begin(), d.image.begin() + m.blocks()[0].bytes, m.flash_bytes().begin());
    std::copy(d.image.begin() + m.blocks()[5].start, d.image.begin() + m.blocks()[5].start + 16,
              m.flash_bytes().begin() + m.blocks()[5].start);
    for (unsigned b = 1; b <= 2; ++b) {
        std::fill_n(m.flash_bytes().begin() + m.blocks()[b].start, m.blocks()[b].bytes, 0x3C);
    }
    PGM_CHILD child;
    child.kind = 4;
    child.op_mask = PGM_OP_PROGRAM | PGM_OP_VERIFY;
    child.flash_map_type = 4;
    child.start_addr = m.blocks()[3].start;
    child.bitstream_size = 8ull * 3 * 128;
    d.element->add_child(child);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << testing::PrintToString(ids());
    EXPECT_FALSE(posted("WPGME_ENFORCE_FULLCHIP_OPERATION"));
    for (unsigned b = 3; b <= 5; ++b) {
        const auto& blk = m.blocks()[b];
        EXPECT_TRUE(std::equal(d.image.begin() + blk.start, d.image.begin() + blk.start + blk.bytes,
                               m.flash_bytes().begin() + blk.start));
    }
    for (unsigned b = 1; b <= 2; ++b) {
        EXPECT_EQ(m.flash_bytes()[m.blocks()[b].start], 0x3C);
        EXPECT_EQ(m.program_counts()[b], 0u);
    }
    ASSERT_EQ(m.erase_events().size(), 3u);  // one block erase each, no clear
    EXPECT_EQ(m.erase_events()[0].address, m.blocks()[3].start);
    EXPECT_FALSE(m.done_words_valid());  // the option block was not programmed
}

TEST_F(LokudaTest, OnTheLargeDieAUserFlashBlockNeedsARangeOf6144Bytes) {
    CFG_SCOPED_OVERRIDE settings;
    settings.set("PGM_LOKUDA_POF_SPEEDMODE", "off");
    m_devices.reserve(1);
    DEVICE& d = add("LKD16", 0, 4);  // die 700
    LokudaFpga& m = model(0);
    std::copy(d.image.begin(), d.image.begin() + m.blocks()[0].bytes, m.flash_bytes().begin());
    std::copy(d.image.begin() + m.blocks()[5].start, d.image.begin() + m.blocks()[5].start + 16,
              m.flash_bytes().begin() + m.blocks()[5].start);
    auto range = [&](std::uint32_t start, std::uint64_t bytes) {
        PGM_CHILD child;
        child.kind = 4;
        child.op_mask = PGM_OP_PROGRAM | PGM_OP_VERIFY;
        child.flash_map_type = 4;
        child.start_addr = start;
        child.bitstream_size = 8 * bytes;
        d.element->add_child(child);
    };
    range(m.blocks()[2].start, m.blocks()[2].bytes);  // UFM0 exactly: not enough
    range(m.blocks()[1].start, 6144);                 // UFM1 and 2048 bytes more
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << testing::PrintToString(ids());
    EXPECT_GT(m.program_counts()[1], 0u);
    EXPECT_EQ(m.program_counts()[2], 0u);
    EXPECT_TRUE(std::equal(d.image.begin() + m.blocks()[1].start,
                           d.image.begin() + m.blocks()[1].start + m.blocks()[1].bytes,
                           m.flash_bytes().begin() + m.blocks()[1].start));
}

TEST_F(LokudaTest, ABadOptionBlockBackupTurnsARangeIntoTheWholeDevice) {
    m_devices.reserve(1);
    DEVICE& d = add("LKD02", 0, 4);
    LokudaFpga& m = model(0);
    PGM_CHILD child;
    child.kind = 4;
    child.op_mask = PGM_OP_PROGRAM | PGM_OP_VERIFY;
    child.flash_map_type = 4;
    child.start_addr = m.blocks()[3].start;
    child.bitstream_size = 8ull * 3 * 128;
    d.element->add_child(child);
    // The device's backup (erased) differs from the file's.
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << testing::PrintToString(ids());
    EXPECT_EQ(text_of("WPGME_ENFORCE_FULLCHIP_OPERATION"),
              "Perform full chip erase and program at device index 1");
    expect_programmed(0);
    ASSERT_FALSE(m.erase_events().empty());
    EXPECT_EQ(m.erase_events()[0].kind, LokudaFpga::EraseEvent::Kind::Clear);
    EXPECT_TRUE(m.done_words_valid());
    EXPECT_TRUE(m.user_mode());
}

struct CLAMP_CASE {
    bool setting_85;
    int setting_86;
    unsigned last_wait_us;
};

class LokudaClampTest : public LokudaTest, public testing::WithParamInterface<CLAMP_CASE> {};

TEST_P(LokudaClampTest, ReleasesTheIosInTwoStepsAndWaitsBeforeUserMode) {
    CFG_SCOPED_OVERRIDE settings;
    if (GetParam().setting_85) {
        cfg_set_user_ini_int_value(85, 1);
    }
    cfg_set_user_ini_int_value(86, GetParam().setting_86);
    m_devices.reserve(2);
    add("LKD16", kProgram | PGM_OP_ISP_CLAMP, 1);
    add("LKD02", kProgram, 2);  // no clamp asked: plain ISP
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << testing::PrintToString(ids());
    const LokudaFpga& m = model(0);
    const auto& ev = m.io_events();
    ASSERT_EQ(ev.size(), 3u);
    using K = LokudaFpga::IoEvent::Kind;
    auto cell = [](const sim::BitVec& v, unsigned c) { return v.get_u64(3 * c, 3); };
    // Special I/Os of LKD16: register bits 6 and 9, cells 2 and 3; output enable is bit 1 of a
    // cell, the output bit 2.
    EXPECT_EQ(ev[0].kind, K::Clamp);
    EXPECT_EQ(cell(ev[0].vector, 2) & 6u, 0u);
    EXPECT_EQ(cell(ev[0].vector, 3) & 6u, 0u);
    EXPECT_EQ(ev[1].kind, K::Drive);
    EXPECT_EQ(cell(ev[1].vector, 2) & 6u, 0u);  // first off
    EXPECT_EQ(cell(ev[1].vector, 3) & 6u, 6u);  // second high
    EXPECT_EQ(ev[2].kind, K::Drive);
    EXPECT_EQ(cell(ev[2].vector, 2) & 6u, 6u);  // both high
    EXPECT_EQ(cell(ev[2].vector, 3) & 6u, 6u);
    EXPECT_GE(ev[2].time_ns - ev[1].time_ns, 150000000u);
    EXPECT_TRUE(m.done_words_valid());
    EXPECT_TRUE(m.user_mode());
    EXPECT_EQ(model(1).io_events().front().kind, K::TriState);
    // The last wait before user mode.
    unsigned last_delay = 0;
    for (const auto& e : bench().log().events()) {
        if (e.kind == sim::EventKind::Delay) {
            last_delay = e.value;
        }
    }
    EXPECT_EQ(last_delay, GetParam().last_wait_us);
}

INSTANTIATE_TEST_SUITE_P(Settings, LokudaClampTest,
                         testing::Values(CLAMP_CASE{false, 5000, 20000},
                                         CLAMP_CASE{true, 5000, 5000}));

TEST_F(LokudaTest, BackgroundProgrammingKeepsTheDesignRunning) {
    m_devices.reserve(1);
    add("LKD02", kProgram | PGM_OP_ISP_CLAMP, 1).element->set_back_ground_prog(true);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << testing::PrintToString(ids());
    expect_programmed(0);
    EXPECT_TRUE(model(0).io_events().empty());  // no ISP, no clamp
    EXPECT_FALSE(model(0).in_background());
}

TEST_F(LokudaTest, PageEraseErasesEachPageOfABlock) {
    CFG_SCOPED_OVERRIDE settings;
    settings.set("PGME_LOKUDA_USE_PAGE_ERASE", "on");
    m_devices.reserve(1);
    DEVICE& d = add("LKD16", 0, 1);
    PGM_CHILD child;
    child.kind = 4;
    child.op_mask = PGM_OP_ERASE;
    child.flash_map_type = 4;
    child.start_addr = model(0).blocks()[3].start;
    child.bitstream_size = 8ull * model(0).blocks()[3].bytes;
    d.element->add_child(child);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << testing::PrintToString(ids());
    const auto& ev = model(0).erase_events();
    ASSERT_EQ(ev.size(), model(0).blocks()[3].bytes / 2048);
    for (std::size_t i = 0; i < ev.size(); ++i) {
        EXPECT_EQ(ev[i].kind, LokudaFpga::EraseEvent::Kind::Page);
        EXPECT_EQ(ev[i].address, model(0).blocks()[3].start + 2048 * i);
    }
}

TEST_F(LokudaTest, AWrongIdcodeStopsBeforeAnythingIsWritten) {
    // The chain file says LKD16 where an LKD02 sits.
    cable().add_device("LKD02", "lokuda", nlohmann::json::object());
    PGM_CHAIN_ELEMENT* e = add_element("LKD16", kProgram);
    e->set_pugabon(true);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(
        text_of("EPGME_DEVICE_IDCODE_ERROR").find("0x031050DD for device 1") != std::string::npos,
        true)
        << text_of("EPGME_DEVICE_IDCODE_ERROR");
    EXPECT_TRUE(model(0).erase_events().empty());
    EXPECT_FALSE(model(0).in_flash_isp());
}

TEST_F(LokudaTest, EveryServerFailureFailsTheRunAndLeavesNoDeviceHalfMarked) {
    m_devices.reserve(1);
    add("LKD02", kProgram | PGM_OP_ISP_CLAMP, 1);
    unsigned runs = 0;
    tamsel::testing::FAULT_SWEEP sweep;
    // The flush of the feature-ID address: by design only the read after it decides.
    sweep.tolerated.insert("zep_flush#5");
    sweep.before_each = [&] {
        if (runs++ > 0) {
            EXPECT_FALSE(half_marked(model(0)))
                << "after a failed "
                << (bench().fired_faults().empty()
                        ? std::string("nothing")
                        : bench().fired_faults().front().function + " #" +
                              std::to_string(bench().fired_faults().front().nth));
        }
        reset_models();
    };
    EXPECT_GT(sweep_faults(sweep), 0u);
    EXPECT_FALSE(half_marked(model(0)));
}

TEST_F(LokudaTest, AUserStopCancelsAndLeavesNothingMarked) {
    m_devices.reserve(1);
    add("LKD02", kProgram, 1);
    stop_at_first_progress();
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted("IPGME_OPERATION_CANCELLED"));
    EXPECT_FALSE(model(0).done_words_valid());
    EXPECT_FALSE(half_marked(model(0)));
    EXPECT_FALSE(model(0).in_flash_isp());
}

// Speed mode
// ---------------------------------------------------------------------------------------

// LKD16 devices, whose speed-mode image the data directory holds, with 1024-word IP memories:
// one chunk per user-flash block, four per configuration-flash block.
class LokudaSpeedTest : public LokudaTest {
  public:
    using LokudaTest::add;
    using LokudaTest::m_devices;

  protected:
    DEVICE& add_fast(unsigned mask, unsigned seed) {
        return add("LKD16", mask, seed, 0x0102, {{"pb_depth", 10}});
    }
    // The server calls the hub library makes for the IP's scans in a fault-free run, as
    // "function#i": the protocol survives one of them failing (the status is read again, the
    // block tried again).
    std::set<std::string> ip_scan_calls() {
        bench().clear_faults();
        bench().record_calls(true);
        EXPECT_TRUE(engage(PGM_MODE_JTAG));
        bench().record_calls(false);
        std::set<std::string> out;
        std::map<std::string, unsigned> seen;
        bool in_scan = false;
        for (const char* call : bench().call_log()) {
            const std::string c = call;
            const unsigned i = ++seen[c];
            if (c.rfind("sld_", 0) == 0) {
                in_scan = c == "sld_node_access_ir" || c == "sld_node_access_dr" ||
                          c == "sld_node_rti" || c == "sld_node_flush";
            } else if (in_scan) {
                out.insert(c + "#" + std::to_string(i));
            }
        }
        reset_models();
        return out;
    }
    unsigned ip_starts() {
        unsigned n = 0;
        for (std::size_t p = 0; p < m_devices.size(); ++p) {
            n += model(p).pb_ip().starts();
        }
        return n;
    }
};

TEST_F(LokudaSpeedTest, TheIpWritesEveryDevicesBlocksAfterItsOptionBlock) {
    m_devices.reserve(2);
    add_fast(kProgram, 1);
    add_fast(kProgram, 2);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << testing::PrintToString(ids());
    for (std::size_t p = 0; p < 2; ++p) {
        SCOPED_TRACE(p);
        LokudaFpga& m = model(p);
        expect_programmed(p);
        EXPECT_TRUE(m.done_words_valid());
        // The SRAM marks, the option block and the done words first, then the IP's blocks.
        EXPECT_EQ(m.region_log(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
        // One start to read the IP's information, one per block.
        EXPECT_EQ(m.pb_ip().starts(), 6u);
        EXPECT_EQ(m.pb_ip().chunks(), 14u);
        EXPECT_EQ(m.pb_ip().failures(), 0u);
        // Started from its flash after the IP was done: the design of the file runs.
        EXPECT_TRUE(m.user_mode());
        const auto& image = m_devices[p].image;
        std::vector<std::uint8_t> design(image.begin() + m.blocks()[3].start,
                                         image.begin() + m.blocks()[5].start + m.blocks()[5].bytes);
        EXPECT_TRUE(m.memory() == design);
        EXPECT_FALSE(m.in_flash_isp());
        EXPECT_FALSE(m.in_background());
    }
    EXPECT_FALSE(posted("EPGME_OPERATION_FAILED_FOR_DEVICE"));
    ASSERT_FALSE(m_progress.empty());
    EXPECT_EQ(m_progress.back(), 100u);
    EXPECT_TRUE(posted("IPGME_OPERATION_SUCCEEDED"));
}

TEST_F(LokudaSpeedTest, WithOneMemoryTheIpTakesOneChunkAtATime) {
    m_devices.reserve(1);
    add("LKD16", kProgram, 3, 0x0102, {{"pb_memories", 1}});  // 256-word chunks
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << testing::PrintToString(ids());
    expect_programmed(0);
    EXPECT_TRUE(model(0).done_words_valid());
    EXPECT_EQ(model(0).pb_ip().chunks(), 56u);
    EXPECT_EQ(model(0).pb_ip().failures(), 0u);
}

struct BLOCK_PATH_CASE {
    const char* name;
    unsigned mask;
    std::function<void(LokudaSpeedTest&, CFG_SCOPED_OVERRIDE&)> setup;
};

void PrintTo(const BLOCK_PATH_CASE& c, std::ostream* os) {
    *os << c.name;
}

class LokudaSpeedRefusedTest : public LokudaSpeedTest,
                               public testing::WithParamInterface<BLOCK_PATH_CASE> {};

TEST_P(LokudaSpeedRefusedTest, RunsTheBlockPath) {
    CFG_SCOPED_OVERRIDE settings;
    m_devices.reserve(2);
    add_fast(GetParam().mask, 1);
    GetParam().setup(*this, settings);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << testing::PrintToString(ids());
    EXPECT_EQ(ip_starts(), 0u);
    if (GetParam().mask & PGM_OP_PROGRAM) {
        expect_programmed(0);
        EXPECT_TRUE(model(0).done_words_valid());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, LokudaSpeedRefusedTest,
    testing::Values(
        BLOCK_PATH_CASE{"SettingOff", kProgram,
                        [](LokudaSpeedTest&, CFG_SCOPED_OVERRIDE& s) {
                            s.set("PGM_LOKUDA_POF_SPEEDMODE", "off");
                        }},
        BLOCK_PATH_CASE{"EraseAlone", PGM_OP_ERASE, [](LokudaSpeedTest&, CFG_SCOPED_OVERRIDE&) {}},
        BLOCK_PATH_CASE{"Examine", PGM_OP_EXAMINE, [](LokudaSpeedTest&, CFG_SCOPED_OVERRIDE&) {}},
        BLOCK_PATH_CASE{"BackgroundProgramming", kProgram,
                        [](LokudaSpeedTest& t, CFG_SCOPED_OVERRIDE&) {
                            t.m_devices[0].element->set_back_ground_prog(true);
                        }},
        BLOCK_PATH_CASE{"IoClamp", kProgram | PGM_OP_ISP_CLAMP,
                        [](LokudaSpeedTest&, CFG_SCOPED_OVERRIDE&) {}},
        // LKD02 has no speed-mode image: every device of the run takes the block path.
        BLOCK_PATH_CASE{
            "ADeviceWithoutImage", kProgram,
            [](LokudaSpeedTest& t, CFG_SCOPED_OVERRIDE&) { t.add("LKD02", kProgram, 2); }}),
    [](const testing::TestParamInfo<BLOCK_PATH_CASE>& i) { return i.param.name; });

TEST_F(LokudaSpeedTest, AFailedMemoryStatusFailsTheDeviceNamingItAndClearsIt) {
    m_devices.reserve(2);
    add_fast(kProgram, 1);
    add_fast(kProgram, 2);
    LokudaFpga& m = model(0);
    const std::uint32_t cell = m.blocks()[4].start + 9;
    ASSERT_NE(m_devices[0].image[cell], 0xFF);
    m.set_fault("stuck_byte", cell);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of("EPGME_OPERATION_FAILED_FOR_DEVICE"), "Program failure on device number 1");
    // The information, blocks 1..3 once, block 4 three times (the retries with an erase first).
    EXPECT_EQ(m.pb_ip().starts(), 7u);
    ASSERT_FALSE(m.erase_events().empty());
    EXPECT_EQ(m.erase_events().back().kind, LokudaFpga::EraseEvent::Kind::Clear);
    EXPECT_EQ(m.word_at(m.blocks()[1].start), 0xFFFFFFFFu);
    EXPECT_FALSE(m.done_words_valid());
    EXPECT_FALSE(m.user_mode());
    EXPECT_FALSE(m.in_flash_isp());
    // The run stops at the failed device.
    EXPECT_EQ(model(1).pb_ip().starts(), 0u);
    EXPECT_TRUE(posted("EPGME_OPERATION_FAILED"));
}

TEST_F(LokudaSpeedTest, AChunkThatFailsOnceIsWrittenAgainAfterAnErase) {
    m_devices.reserve(1);
    add_fast(kProgram, 1);
    model(0).set_fault("pb_ip_chunk_fail", 4);  // the second chunk of CFM2
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << testing::PrintToString(ids());
    expect_programmed(0);
    EXPECT_TRUE(model(0).done_words_valid());
    EXPECT_EQ(model(0).pb_ip().starts(), 7u);
    // The clear of the option-block update, then the erase of the retried block.
    const auto& ev = model(0).erase_events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev.back().kind, LokudaFpga::EraseEvent::Kind::Block);
    EXPECT_EQ(ev.back().address, model(0).blocks()[3].start);
}

TEST_F(LokudaSpeedTest, AMissingIpNodeFailsTheDeviceAndStopsTheRun) {
    m_devices.reserve(2);
    add_fast(kProgram, 1);
    add_fast(kProgram, 2);
    model(0).set_fault("pb_ip_absent", true);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of("EPGME_DEVICE_SLD_ERROR"), "Can't recognize SLD node for device 1");
    for (unsigned b = 1; b <= 5; ++b) {
        EXPECT_EQ(model(0).program_counts()[b], 0u);  // configured, and nothing more
    }
    EXPECT_EQ(model(1).pb_ip().starts(), 0u);
    EXPECT_FALSE(model(1).user_mode());  // not even configured
}

TEST_F(LokudaSpeedTest, AnSramConfigurationThatClearedTheFlashTurnsARangeIntoTheWholeDevice) {
    m_devices.reserve(1);
    DEVICE& d = add_fast(0, 4);
    LokudaFpga& m = model(0);
    // The option block and its backup match the file, so only the SRAM configuration's clear of
    // the unmarked flash asks for the whole device.
    std::copy(d.image.begin(), d.image.begin() + m.blocks()[0].bytes, m.flash_bytes().begin());
    std::copy(d.image.begin() + m.blocks()[5].start, d.image.begin() + m.blocks()[5].start + 16,
              m.flash_bytes().begin() + m.blocks()[5].start);
    PGM_CHILD child;
    child.kind = 4;
    child.op_mask = PGM_OP_PROGRAM | PGM_OP_VERIFY;
    child.flash_map_type = 4;
    child.start_addr = m.blocks()[3].start;
    child.bitstream_size = 8ull * 3 * m.blocks()[3].bytes;
    d.element->add_child(child);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << testing::PrintToString(ids());
    EXPECT_EQ(text_of("WPGME_ENFORCE_FULLCHIP_OPERATION"),
              "Perform full chip erase and program at device index 1");
    expect_programmed(0);
    EXPECT_TRUE(m.done_words_valid());
    EXPECT_EQ(m.pb_ip().starts(), 6u);
}

TEST_F(LokudaSpeedTest, ARangeOnAFlashThatTakesSramImagesKeepsTheOtherBlocks) {
    m_devices.reserve(1);
    DEVICE& d = add_fast(0, 4);
    LokudaFpga& m = model(0);
    // The file's option block lets the device take SRAM images: its marks (the SRAM options
    // word, a mark word before the done bits) are in it, and the device holds it with its done
    // words, so the SRAM configuration clears nothing.
    auto put = [&](std::vector<std::uint8_t>& v, std::uint32_t at, std::uint32_t w) {
        for (unsigned k = 0; k < 4; ++k) {
            v[at + k] = static_cast<std::uint8_t>(w >> (8 * k));
        }
    };
    put(d.image, 4 * 28, 0xFFF7E7FF);
    put(d.image, m.done_address() - 20, 0x6C48A50F);
    auto* bf = new PGMIO_BITFIELD;
    bf->set_device_name("LKD16");
    bf->set_kind("flash");
    bf->add_section("main", 0, d.image.data(), 8ull * d.image.size());
    d.element->set_bitfield(bf);
    std::copy(d.image.begin(), d.image.end(), m.flash_bytes().begin());
    put(m.flash_bytes(), m.done_address(), 0x6C48A50F);
    put(m.flash_bytes(), m.done_address() + 16, 0x6C48A50F);
    for (unsigned b = 3; b <= 5; ++b) {
        std::fill_n(m.flash_bytes().begin() + m.blocks()[b].start, m.blocks()[b].bytes, 0x3C);
    }
    // The option-block backup at the start of CFM0 is the file's.
    std::copy_n(d.image.begin() + m.blocks()[5].start, 16,
                m.flash_bytes().begin() + m.blocks()[5].start);
    PGM_CHILD child;
    child.kind = 4;
    child.op_mask = PGM_OP_PROGRAM | PGM_OP_VERIFY;
    child.flash_map_type = 4;
    child.start_addr = m.blocks()[3].start;
    child.bitstream_size = 8ull * 3 * m.blocks()[3].bytes;
    d.element->add_child(child);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << testing::PrintToString(ids());
    EXPECT_FALSE(posted("WPGME_ENFORCE_FULLCHIP_OPERATION"));
    expect_programmed(0);
    EXPECT_EQ(m.program_counts()[1], 0u);
    EXPECT_EQ(m.program_counts()[2], 0u);
    // The IP erased each block it wrote; the option block was neither cleared nor written.
    ASSERT_EQ(m.erase_events().size(), 3u);
    for (unsigned b = 3; b <= 5; ++b) {
        EXPECT_EQ(m.erase_events()[b - 3].kind, LokudaFpga::EraseEvent::Kind::Block);
        EXPECT_EQ(m.erase_events()[b - 3].address, m.blocks()[b].start);
    }
    EXPECT_EQ(m.program_counts()[0], 0u);
    EXPECT_TRUE(m.done_words_valid());
    EXPECT_TRUE(m.user_mode());
}

TEST_F(LokudaSpeedTest, EveryHubFailureLeavesNoNodeOpen) {
    m_devices.reserve(1);
    add_fast(kProgram, 1);
    tamsel::testing::FAULT_SWEEP sweep;
    sweep.calls = "sld_*";
    sweep.code = SLD_ERR_BAD_HANDLE;
    // The IP protocol reads its status again and tries a block three times: one failed scan
    // is survived by design. A close is tried twice; the unlock is done by the close as well.
    sweep.tolerated.insert({"sld_node_access_ir", "sld_node_access_dr", "sld_node_rti",
                            "sld_node_flush", "sld_node_unlock", "sld_node_close",
                            "sld_hub_close"});
    sweep.calls_per_function = 6;
    sweep.before_each = [&] { reset_models(); };
    EXPECT_GT(sweep_faults(sweep), 0u);
}

TEST_F(LokudaSpeedTest, EveryServerFailureFailsTheRunAndLeavesNothingHeld) {
    m_devices.reserve(1);
    add_fast(kProgram, 1);
    tamsel::testing::FAULT_SWEEP sweep;
    sweep.tolerated = ip_scan_calls();
    // The feature-ID address (only the read after it decides) and the unlocks before the SRAM
    // configuration (the devices are closed anyway).
    sweep.tolerated.insert(
        {"zep_register_progress_callback", "zep_flush#3", "zep_close_device", "zep_unlock"});
    sweep.calls_per_function = 4;
    sweep.before_each = [&] {
        EXPECT_FALSE(half_marked(model(0)));
        reset_models();
    };
    EXPECT_GT(sweep_faults(sweep), 0u);
}

TEST_F(LokudaSpeedTest, AUserStopCancelsAndLeavesNothingHeld) {
    m_devices.reserve(1);
    add_fast(kProgram, 1);
    stop_at_first_progress();
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted("IPGME_OPERATION_CANCELLED"));
    EXPECT_FALSE(model(0).done_words_valid());
    EXPECT_FALSE(half_marked(model(0)));
    EXPECT_FALSE(model(0).in_flash_isp());
    EXPECT_FALSE(model(0).in_background());
}

// Key programming --------------------------------------------------------------------------------

class LokudaKeyTest : public LokudaTest {
  protected:
    // A key image: the backup at the start of CFM0 (its address as the 23-bit DR holds it:
    // most significant bit first), 16 backup bytes and 128 option-block bytes.
    PGM_CHAIN_ELEMENT* add_key(const std::string& name, unsigned seed) {
        PGM_CHAIN_ELEMENT* e = add_device(name, PGM_OP_PROGRAM, "lokuda");
        e->set_ekp_pugabon(true);
        e->set_flag(PGM_FLAG_PB_FID, kFeature);
        const std::uint32_t word = model(m_chain.size() - 1).blocks()[5].start / 4;
        std::uint8_t addr[3] = {};
        for (unsigned i = 0; i < 23; ++i) {
            if ((word >> i) & 1u) {
                addr[(22 - i) / 8] =
                    static_cast<std::uint8_t>(addr[(22 - i) / 8] | (1u << ((22 - i) % 8)));
            }
        }
        std::mt19937 gen(seed);
        KEY k;
        for (auto& b : k.backup) {
            b = static_cast<std::uint8_t>(gen());
        }
        for (auto& b : k.icb) {
            b = static_cast<std::uint8_t>(gen());
        }
        auto* bf = new PGMIO_BITFIELD;
        bf->set_device_name(name);
        bf->add_section("pb_ekp_address", 0, addr, 24);
        bf->add_section("pb_ekp_backup", 0, k.backup.data(), 8 * 16);
        bf->add_section("pb_ekp_icb", 0, k.icb.data(), 8 * 128);
        e->set_bitfield(bf);
        m_keys.push_back(k);
        return e;
    }
    struct KEY {
        std::array<std::uint8_t, 16> backup;
        std::array<std::uint8_t, 128> icb;
    };
    // No 32-bit key word appears in the event log.
    void expect_no_key_in_log() {
        for (const auto& e : bench().log().events()) {
            if (!e.has_data) {
                continue;
            }
            for (const KEY& k : m_keys) {
                for (unsigned w = 0; w < 4; ++w) {
                    std::uint32_t v;
                    std::memcpy(&v, k.backup.data() + 4 * w, 4);
                    EXPECT_NE(static_cast<std::uint32_t>(e.data), v);
                    EXPECT_NE(static_cast<std::uint32_t>(e.data >> 32), v);
                }
                for (unsigned w = 0; w < 32; ++w) {
                    std::uint32_t v;
                    std::memcpy(&v, k.icb.data() + 4 * w, 4);
                    EXPECT_NE(static_cast<std::uint32_t>(e.data), v);
                }
            }
        }
    }
    std::vector<KEY> m_keys;
};

TEST_F(LokudaKeyTest, ProgramsTheKeyOfEveryDeviceAndReadsTheBackupBack) {
    m_keys.reserve(2);
    add_key("LKD02", 7);
    add_key("LKD16", 8);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << testing::PrintToString(ids());
    for (std::size_t p = 0; p < 2; ++p) {
        const LokudaFpga& m = model(p);
        const auto& f = m.flash_bytes();
        EXPECT_TRUE(std::equal(m_keys[p].backup.begin(), m_keys[p].backup.end(),
                               f.begin() + m.blocks()[5].start));
        EXPECT_TRUE(std::equal(m_keys[p].icb.begin(), m_keys[p].icb.end(), f.begin()));
        EXPECT_FALSE(m.in_flash_isp());
        EXPECT_EQ(m.erase_events().size(), 1u);  // the clear before the key
    }
    EXPECT_EQ(m_progress, (std::vector<unsigned>{25, 50, 75, 100}));
    expect_no_key_in_log();
}

TEST_F(LokudaKeyTest, AWrongBackupReadBackFailsAfterTheOptionBlockWords) {
    m_keys.reserve(1);
    add_key("LKD02", 7);
    // A backup byte that keeps its erased cells.
    unsigned at = 0;
    while (m_keys[0].backup[at] == 0xFF) {
        ++at;
    }
    model(0).set_fault("stuck_byte", model(0).blocks()[5].start + at);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(m_progress, (std::vector<unsigned>{25, 50, 100}));
    EXPECT_TRUE(
        std::equal(m_keys[0].icb.begin(), m_keys[0].icb.end(), model(0).flash_bytes().begin()));
    EXPECT_FALSE(model(0).in_flash_isp());
    expect_no_key_in_log();
}

TEST_F(LokudaKeyTest, EveryServerFailureFailsTheRunAndLeavesNothingHeld) {
    m_keys.reserve(1);
    add_key("LKD02", 7);
    tamsel::testing::FAULT_SWEEP sweep;
    sweep.tolerated.insert("zep_flush#3");  // the feature-ID address, as above (no clamp here)
    sweep.before_each = [&] {
        auto& f = model(0).flash_bytes();
        std::fill(f.begin(), f.end(), 0xFF);
    };
    EXPECT_GT(sweep_faults(sweep), 0u);
    expect_no_key_in_log();
}

TEST_F(LokudaKeyTest, AUserStopCancels) {
    m_keys.reserve(1);
    add_key("LKD02", 7);
    stop_at_first_progress();
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted("IPGME_OPERATION_CANCELLED"));
}

}  // namespace
