// Active-serial programming end to end: the steps of a mode-3 run, in the run driver's order, on
// a bench cable whose active-serial pins reach a serial NOR flash model. Assertions are on the
// flash memory, the posted messages and the bench audit (no handle, lock or pin left behind).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_bitfield.h>
#include <murla/msg.h>
#include <zofos/cfg.h>

#include "pgme_engine.h"
#include "serial_flash/pgme_asc_algorithm.h"
#include "sim/flash/spi_nor.h"
#include "support/chain_elements.h"
#include "support/engine_fixture.h"

namespace {

std::uint8_t rev(std::uint8_t v) {
    std::uint8_t r = 0;
    for (unsigned b = 0; b < 8; ++b)
        if (v & (1u << b))
            r |= static_cast<std::uint8_t>(1u << (7 - b));
    return r;
}

std::vector<std::uint8_t> reversed(const std::vector<std::uint8_t>& v) {
    std::vector<std::uint8_t> out(v.size());
    std::transform(v.begin(), v.end(), out.begin(), rev);
    return out;
}

// Random data in the given byte ranges, blank (0xFF) elsewhere.
std::vector<std::uint8_t> image_with(
    std::uint32_t size, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges,
    unsigned seed = 7) {
    std::vector<std::uint8_t> image(size, 0xFF);
    std::mt19937 rng(seed);
    for (auto [from, to] : ranges)
        for (std::uint32_t i = from; i < to; ++i)
            image[i] = static_cast<std::uint8_t>(rng());
    return image;
}

// Flashes of the bench, built from their records in data/serial_flash.json.
sim::SpiNorParams plain16() {  // silicon ID 0x14
    return sim::SpiNorParams::from_database("VSC16");
}
sim::SpiNorParams micron128() {  // 0x20 0xBA 0x18
    return sim::SpiNorParams::from_database("VDNQ128");
}
sim::SpiNorParams sst32() {  // 0xBF 0x25 0x4A, AAI, powers up protected
    return sim::SpiNorParams::from_database("SST_SERIAL_32");
}
sim::SpiNorParams atmel8() {  // 0x1F 0x25 0x14, half size
    return sim::SpiNorParams::from_database("AT_SERIAL_8");
}
sim::SpiNorParams spansion128() {  // 0x01 0x20 0x18, configuration register
    return sim::SpiNorParams::from_database("SP_SERIAL_128");
}
sim::SpiNorParams macronix256() {  // 0xC2 0x20 0x19, 4-byte addresses
    return sim::SpiNorParams::from_database("MX_SERIAL_256");
}

class AscRun : public tamsel::testing::ENGINE_BENCH_TEST {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override {
        return tamsel::testing::make_bench_with({});
    }
    void SetUp() override {
        ENGINE_BENCH_TEST::SetUp();
        ASSERT_TRUE(m_owner.set_hardware(1));
    }

    sim::SpiNorFlash& attach(const sim::SpiNorParams& p) {
        cable().active_serial_flash = std::make_shared<sim::SpiNorFlash>(p);
        return *cable().active_serial_flash;
    }
    sim::SpiNorFlash& flash() { return *cable().active_serial_flash; }

    // The serial configuration device of the run with its programming data (cases that make
    // another clear the chain first: the device is always at position 0).
    PGM_CHAIN_ELEMENT& element(const char* device, unsigned ops,
                               const std::vector<std::uint8_t>& image) {
        PGM_CHAIN_ELEMENT* e = m_chain.add(device, ops);
        if (!image.empty()) {
            auto* bf = new PGMIO_BITFIELD("test", 8ull * image.size());
            bf->init_sec_bitfield(image.data(), 0);
            e->set_bitfield(bf);
        }
        return *e;
    }

    // The mode-3 road, through the run driver.
    bool run() { return m_owner.engage(PGM_MODE_ASC, m_chain.elements(), false, nullptr); }

    // A failed run: a message naming the cause, then "Operation failed" and the end message.
    void expect_failure_outcome() const {
        const auto ids = m_messages.ids();
        ASSERT_GE(ids.size(), 4u) << all_texts();
        EXPECT_EQ(ids[ids.size() - 2], "EPGME_OPERATION_FAILED") << all_texts();
        EXPECT_EQ(ids.back(), "IPGME_PROG_END_TIME");
        EXPECT_TRUE(std::any_of(ids.begin(), ids.end() - 2,
                                [](const std::string& id) { return id[0] == 'E'; }))
            << "no message names the cause:\n"
            << all_texts();
    }

    bool posted(unsigned number) const {
        const auto numbers = m_messages.numbers();
        return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
    }
    std::string all_texts() const {
        std::string s;
        for (const auto& t : m_messages.texts())
            s += t + "\n";
        return s;
    }
    std::vector<std::uint8_t> memory() const {
        auto m = cable_flash()->memory();
        return {m.begin(), m.end()};
    }
    const sim::SpiNorFlash* cable_flash() const {
        return const_cast<AscRun*>(this)->cable().active_serial_flash.get();
    }

    static constexpr unsigned k_erase_program_verify =
        PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY;

    PGME_PROGRAMMER m_owner;
    tamsel::testing::CHAIN_ELEMENTS m_chain;
};

TEST_F(AscRun, EraseProgramVerifyThenExamineGivesTheImageBack) {
    attach(plain16());
    const auto image =
        image_with(2u << 20, {{0, 70000}, {300000, 300003}, {(2u << 20) - 5, 2u << 20}});
    // Old contents everywhere: the erase must clear what the image leaves blank.
    flash().set_memory(0, std::vector<std::uint8_t>(2u << 20, 0x00));
    element("VSC16", k_erase_program_verify, image);
    ASSERT_TRUE(run()) << all_texts();
    EXPECT_EQ(memory(), reversed(image));
    EXPECT_TRUE(posted(209018)) << all_texts();
    EXPECT_NE(all_texts().find("Device 1 silicon ID is 0x14"), std::string::npos);
    EXPECT_FALSE(posted(209027));

    m_chain[0].set_operation_mask(PGM_OP_EXAMINE);
    m_chain[0].set_bitfield(nullptr);
    ASSERT_TRUE(run()) << all_texts();
    const PGMIO_BITFIELD* examined = m_chain[0].get_bitfield();
    ASSERT_NE(examined, nullptr);
    EXPECT_EQ(examined->get_creator(), "Programmer");
    EXPECT_EQ(examined->get_bit_size(), 16ull << 20);
    EXPECT_EQ(std::vector<std::uint8_t>(examined->get_base_address(),
                                        examined->get_base_address() + image.size()),
              image);
}

TEST_F(AscRun, BulkEraseWhenBothSectorSettingsAreOff) {
    m_settings.set("pgme_asc_sector_mode", "off");
    attach(plain16());
    flash().set_memory(0, std::vector<std::uint8_t>(2u << 20, 0x00));
    element("VSC16", PGM_OP_ERASE | PGM_OP_BLANK_CHECK, {});
    ASSERT_TRUE(run()) << all_texts();
    EXPECT_EQ(memory(), std::vector<std::uint8_t>(2u << 20, 0xFF));
}

TEST_F(AscRun, FlippedBitFailsVerifyWithItsMessage) {
    attach(plain16());
    const auto image = image_with(2u << 20, {{0, 4096}});
    flash().add_read_flip(3000, 5);
    element("VSC16", k_erase_program_verify, image);
    EXPECT_FALSE(run());
    EXPECT_TRUE(posted(209027)) << all_texts();
    EXPECT_NE(all_texts().find("Verification failed for device number 1"), std::string::npos);
}

TEST_F(AscRun, BlankCheckFindsProgrammedData) {
    attach(plain16());
    flash().set_memory(123456, std::vector<std::uint8_t>{0x7E});
    element("VSC16", PGM_OP_BLANK_CHECK, {});
    EXPECT_FALSE(run());
    EXPECT_TRUE(posted(209026)) << all_texts();
}

TEST_F(AscRun, ProtectedFlashPostsItsProtectionErrorAndKeepsItsData) {
    auto p = plain16();
    p.status = 0x1C;  // every block protected
    attach(p);
    flash().set_memory(0, std::vector<std::uint8_t>(4096, 0x00));
    element("VSC16", k_erase_program_verify, image_with(2u << 20, {{0, 4096}}));
    EXPECT_FALSE(run());
    EXPECT_TRUE(posted(209077)) << all_texts();
    EXPECT_EQ(memory()[0], 0x00);
}

TEST_F(AscRun, UserSetting81ClearsTheProtectionInstead) {
    cfg_set_user_ini_int_value(81, 1);
    auto p = plain16();
    p.status = 0x1C;
    attach(p);
    const auto image = image_with(2u << 20, {{0, 4096}});
    element("VSC16", k_erase_program_verify, image);
    ASSERT_TRUE(run()) << all_texts();
    EXPECT_FALSE(posted(209077));
    EXPECT_EQ(memory(), reversed(image));
}

TEST_F(AscRun, AaiFlashWithABlankGapProgramsRight) {
    attach(sst32());
    // Data, a blank gap (the sequence ends there), data again from an odd word, blank tail.
    const auto image = image_with(4u << 20, {{0, 1000}, {1100, 3001}, {(4u << 20) - 2, 4u << 20}});
    element("VSC32", k_erase_program_verify, image);
    ASSERT_TRUE(run()) << all_texts();
    EXPECT_EQ(memory(), reversed(image));
    // A start-up-protected part is unprotected at initialize.
    EXPECT_EQ(flash().status(bench().now_ns()) & 0x3C, 0);
}

TEST_F(AscRun, MicronWithAWrongConfigurationRegisterIsCorrected) {
    const struct {
        std::uint32_t mode_word;
        std::uint16_t before;
        std::uint16_t after;  // low byte = first byte on the wire
    } cases[] = {
        // Other modes: bits 1..4 must read 0111; address-mode bit and dummy cycles are kept.
        {0, 0xA0FD, 0xAFEF},
        // Mode 7 with 8 dummy cycles: E0 0xEF, E1 0x8F.
        {7 | (8u << 9), 0xFFFF, 0x8FEF},
    };
    for (const auto& c : cases) {
        auto p = micron128();
        p.nvcr = c.before;
        attach(p);
        auto& e = element("VSC128", PGM_OP_PROGRAM | PGM_OP_VERIFY,
                          image_with(16u << 20, {{65536, 65536 + 600}}));
        e.set_asc_mode_info(c.mode_word);
        ASSERT_TRUE(run()) << all_texts();
        EXPECT_EQ(flash().nv_config(), c.after) << std::hex << c.mode_word;
        EXPECT_EQ(memory()[65536], rev(e.get_bitfield()->get_base_address()[65536]));
        m_chain.vector().clear();
    }
}

TEST_F(AscRun, MicronWithTheRightConfigurationIsLeftAlone) {
    auto p = micron128();
    p.nvcr = 0xFFEF;
    attach(p);
    element("VSC128", PGM_OP_VERIFY, std::vector<std::uint8_t>(16u << 20, 0xFF));
    ASSERT_TRUE(run()) << all_texts();
    EXPECT_EQ(flash().nv_config(), 0xFFEF);
}

TEST_F(AscRun, SpansionConfigurationRegisterIsSetForTheBoot) {
    attach(spansion128());
    element("VSC128", PGM_OP_VERIFY, std::vector<std::uint8_t>(16u << 20, 0xFF));
    ASSERT_TRUE(run()) << all_texts();
    EXPECT_EQ(flash().config() & 0xC2, 0x82);
}

TEST_F(AscRun, FourByteFlashProgramsItsTopSector) {
    attach(macronix256());
    const std::uint32_t top = (32u << 20) - 65536;
    const auto image = image_with(32u << 20, {{100, 300}, {top + 10, top + 900}});
    element("VSC256", PGM_OP_PROGRAM | PGM_OP_VERIFY, image);
    ASSERT_TRUE(run()) << all_texts();
    EXPECT_EQ(memory(), reversed(image));
    EXPECT_FALSE(flash().four_byte_mode());  // left as the FPGA expects it
}

TEST_F(AscRun, HalfSizeFlashTakesTheFirstHalfOfA16MbitFile) {
    attach(atmel8());
    const auto image = image_with(2u << 20, {{0, 5000}, {(1u << 20) - 10, (1u << 20) + 10}});
    element("VSC16", k_erase_program_verify | PGM_OP_BLANK_CHECK, image);
    // Blank check runs before program in the road: the flash starts blank.
    ASSERT_TRUE(run()) << all_texts();
    EXPECT_TRUE(posted(209074)) << all_texts();
    const auto m = memory();
    EXPECT_EQ(std::vector<std::uint8_t>(m.begin(), m.end()),
              reversed(std::vector<std::uint8_t>(image.begin(), image.begin() + (1u << 20))));

    m_chain[0].set_operation_mask(PGM_OP_EXAMINE);
    ASSERT_TRUE(run()) << all_texts();
    const PGMIO_BITFIELD* examined = m_chain[0].get_bitfield();
    ASSERT_EQ(examined->get_byte_size(), 2u << 20);
    const std::uint8_t* x = examined->get_base_address();
    EXPECT_TRUE(std::equal(x, x + (1u << 20), image.begin()));
    EXPECT_TRUE(
        std::all_of(x + (1u << 20), x + (2u << 20), [](std::uint8_t v) { return v == 0xFF; }));
}

// An image that ends inside a sector: that sector holds image bytes and is erased too.
TEST_F(AscRun, PartialLastSectorIsErased) {
    PGM_PCF_CONTAINER files;
    auto info = std::make_unique<PGMIO_PCF_FILE_INFO>();
    const std::uint32_t bytes = (1u << 20) + 256;
    info->m_device_bit_count = 8ull * bytes;
    files.add("ODDSIZE", std::move(info));
    PGM_DEVICE odd;
    odd.m_name = "ODDSIZE";
    odd.m_family = odd.m_user_family = DEV_FAMILY_SERIAL_CONFIG;
    odd.m_pcf = &files;

    attach(plain16());
    flash().set_memory(0, std::vector<std::uint8_t>(2u << 20, 0x00));
    const auto image = image_with(bytes, {{0, 16}, {bytes - 256, bytes}});
    auto& e = element("VSC16", k_erase_program_verify, image);
    e.set_device(&odd);
    ASSERT_TRUE(run()) << all_texts();
    const auto m = memory();
    EXPECT_EQ(std::vector<std::uint8_t>(m.begin(), m.begin() + bytes), reversed(image));
    EXPECT_EQ(m[bytes], 0xFF);               // rest of the last sector erased
    EXPECT_EQ(m[(1u << 20) + 65536], 0x00);  // the sector after it untouched
}

TEST_F(AscRun, FileForTheWrongSideOf256MbitIsRefused) {
    attach(macronix256());
    element("VSC128", PGM_OP_PROGRAM, image_with(16u << 20, {{0, 16}}));
    EXPECT_FALSE(run());
    EXPECT_TRUE(posted(209025)) << all_texts();
}

TEST_F(AscRun, UnknownFlashPostsItsMessage) {
    sim::SpiNorParams p = plain16();
    p.silicon_id.reset();
    p.jedec_id = {0x12, 0x34, 0x56};
    attach(p);
    element("VSC16", k_erase_program_verify, image_with(2u << 20, {{0, 16}}));
    EXPECT_FALSE(run());
    EXPECT_TRUE(posted(209025)) << all_texts();
    EXPECT_NE(all_texts().find("Can't recognize silicon ID for device 1."), std::string::npos);
}

TEST_F(AscRun, NoFlashOnThePinsFailsCleanly) {
    element("VSC16", PGM_OP_PROGRAM, image_with(2u << 20, {{0, 16}}));
    EXPECT_FALSE(run());
    // Nothing answers on the pins: the flash cannot be identified, and the run says so.
    EXPECT_TRUE(posted(209025)) << all_texts();  // EPGME_DEVICE_SIID_ERROR
    expect_failure_outcome();
}

TEST_F(AscRun, ShortProgrammingDataIsRefusedWithAReason) {
    attach(plain16());
    element("VSC16", PGM_OP_PROGRAM, std::vector<std::uint8_t>(1000, 0));
    EXPECT_FALSE(run());
    EXPECT_TRUE(posted(209004)) << all_texts();
}

// A stop left over from an earlier run is cleared when the run starts: the flash is programmed.
TEST_F(AscRun, StaleUserStopIsClearedAtTheStart) {
    attach(plain16());
    const auto image = image_with(2u << 20, {{0, 4096}});
    element("VSC16", k_erase_program_verify, image);
    m_owner.set_user_stop(true);
    EXPECT_TRUE(run()) << all_texts();
    EXPECT_FALSE(m_owner.get_user_stop());
    EXPECT_EQ(memory(), reversed(image));
    EXPECT_FALSE(posted(209028)) << all_texts();  // "Operation canceled"
}

// Every injected server failure ends the run with the pin given back and nothing left open; the
// fixture's audit checks the last part.
TEST_F(AscRun, InjectedFailuresReleaseThePin) {
    const struct {
        const char* function;
        unsigned nth;
        unsigned code;
    } cases[] = {
        {"zep_lock_chain", 1, ZEP_ERR_CHAIN_IN_USE},
        {"zep_open_entire_device_chain", 1, ZEP_ERR_OPEN_FAILED},
        {"zep_lock", 1, ZEP_ERR_DEVICE_IN_USE},
        {"zep_direct_pin_control", 1, ZEP_ERR_BAD_ARGUMENT},
        {"zep_active_serial_command", 1, ZEP_ERR_BAD_ARGUMENT},   // write disable of read_siid
        {"zep_active_serial_command", 2, ZEP_ERR_BAD_ARGUMENT},   // signature
        {"zep_active_serial_command", 5, ZEP_ERR_BAD_ARGUMENT},   // during erase
        {"zep_active_serial_command", 80, ZEP_ERR_BAD_ARGUMENT},  // during program
        {"zep_active_serial_command_repeat", 1, ZEP_ERR_BAD_ARGUMENT},    // protection check
        {"zep_active_serial_command_repeat", 3, ZEP_ERR_NOT_RESPONDING},  // sector erase poll
        {"zep_active_serial_command_repeat", 40, ZEP_ERR_BAD_ARGUMENT},   // page poll
        {"zep_direct_pin_control", 2, ZEP_ERR_BAD_ARGUMENT},  // release at end: the close retries
    };
    attach(plain16());
    element("VSC16", k_erase_program_verify, image_with(2u << 20, {{0, 70000}}));
    for (const auto& c : cases) {
        bench().clear_faults();
        bench().inject_fault(c.function, c.nth, c.code);
        m_messages.clear();
        EXPECT_FALSE(run()) << c.function << " #" << c.nth;
        const sim::Audit a = bench().audit();
        EXPECT_TRUE(a.clean()) << c.function << " #" << c.nth << ": " << a.describe();
        SCOPED_TRACE(std::string(c.function) + " #" + std::to_string(c.nth));
        expect_failure_outcome();
    }
    bench().clear_faults();
}

TEST_F(AscRun, NothingToDoTouchesNothing) {
    attach(plain16());
    element("VSC16", 0, {});
    bench().record_calls(true);
    EXPECT_TRUE(run());
    EXPECT_EQ(m_messages.ids(),
              (std::vector<std::string>{"IPGME_PROG_START_TIME", "IPGME_OPERATION_SUCCEEDED",
                                        "IPGME_PROG_END_TIME"}));
    EXPECT_TRUE(bench().call_log().empty());
    bench().clear_faults();
}

TEST(AscCommands, BuildersAndBitReversal) {
    std::uint8_t buf[8] = {};
    const std::uint8_t data[2] = {0xA1, 0xB2};
    PGME_ASC_ALGORITHM::load_flash_instruction(0x02, buf, 32, 0x01020304, 2, data);
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 7),
              (std::vector<std::uint8_t>{0x02, 0x01, 0x02, 0x03, 0x04, 0xA1, 0xB2}));
    PGME_ASC_ALGORITHM::load_flash_instruction(0xD8, buf, 24, 0x01020304, 0, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 4),
              (std::vector<std::uint8_t>{0xD8, 0x02, 0x03, 0x04}));
    EXPECT_THROW(PGME_ASC_ALGORITHM::load_flash_instruction(0x02, buf, 20, 0, 0, nullptr),
                 MSG_INTERNAL_ERROR);
    EXPECT_THROW(PGME_ASC_ALGORITHM::load_instruction_with_data(0xAD, nullptr, 2, data),
                 MSG_INTERNAL_ERROR);
    const std::uint8_t src[3] = {0x01, 0x80, 0x35};
    std::uint8_t dst[3] = {};
    PGME_ASC_ALGORITHM::array_reverse_bits(src, dst, 3);
    EXPECT_EQ(std::vector<std::uint8_t>(dst, dst + 3),
              (std::vector<std::uint8_t>{0x80, 0x01, 0xAC}));
}

}  // namespace

namespace {

// The same road through the run driver: engage in mode 3.
class AscEngage : public AscRun {
  protected:
    bool engage() { return m_owner.engage(PGM_MODE_ASC, m_chain.elements(), false, nullptr); }
};

TEST_F(AscEngage, Mode3ProgramsAndVerifies) {
    attach(plain16());
    const auto image = image_with(2u << 20, {{0, 9000}, {(2u << 20) - 300, 2u << 20}});
    element("VSC16", k_erase_program_verify, image);
    ASSERT_TRUE(engage()) << all_texts();
    EXPECT_EQ(memory(), reversed(image));
    EXPECT_TRUE(posted(209011)) << all_texts();  // "Successfully performed operation(s)"
}

std::vector<unsigned> g_progress;
void record_progress(unsigned percent) {
    g_progress.push_back(percent);
}

bool saw_progress(unsigned percent) {
    return std::find(g_progress.begin(), g_progress.end(), percent) != g_progress.end();
}

// The host raises the stop from its progress callback, once programming ("Programming device
// 1" posted) is a tenth done.
PGME_PROGRAMMER* g_stop_owner = nullptr;
const tamsel::testing::MESSAGE_RECORDER* g_stop_messages = nullptr;
void stop_at_ten(unsigned percent) {
    if (percent < 10 || percent >= 100 || !g_stop_owner)
        return;
    const auto numbers = g_stop_messages->numbers();
    if (std::find(numbers.begin(), numbers.end(), 209024u) != numbers.end())
        g_stop_owner->set_user_stop(true);
}

TEST_F(AscEngage, UserStopDuringProgramCancelsTheRun) {
    attach(plain16());
    const auto image = image_with(2u << 20, {{0, 2u << 20}});
    element("VSC16", PGM_OP_PROGRAM | PGM_OP_VERIFY, image);
    g_stop_owner = &m_owner;
    g_stop_messages = &m_messages;
    m_owner.set_progress_func(stop_at_ten);
    EXPECT_FALSE(engage());
    g_stop_owner = nullptr;
    EXPECT_TRUE(posted(209028)) << all_texts();  // "Operation canceled"
    EXPECT_FALSE(posted(209012)) << all_texts();
    EXPECT_FALSE(posted(209021)) << all_texts();  // verify never started
    const auto m = memory();
    EXPECT_EQ(m[0], rev(image[0]));
    EXPECT_EQ(m[(2u << 20) - 1], 0xFF);  // the last page was never sent
}

// A flag-status flash is erased sector by sector even with both sector settings off: progress
// climbs through the sectors (a bulk erase reports one percent per poll attempt).
TEST_F(AscEngage, FlagStatusFlashErasesBySectorsWithSectorModeOff) {
    m_settings.set("pgme_asc_sector_mode", "off");
    auto p = micron128();
    p.nvcr = 0xFFEF;
    attach(p);
    flash().set_memory(0, std::vector<std::uint8_t>(4096, 0x00));
    flash().set_memory((16u << 20) - 4096, std::vector<std::uint8_t>(4096, 0x00));
    element("VSC128", PGM_OP_ERASE, {});
    g_progress.clear();
    m_owner.set_progress_func(record_progress);
    ASSERT_TRUE(engage()) << all_texts();
    EXPECT_EQ(memory(), std::vector<std::uint8_t>(16u << 20, 0xFF));
    EXPECT_TRUE(saw_progress(50));
}

// A bulk erase that never finishes: 100 poll attempts, each reporting its number as the
// percentage, then the run fails with no message of the erase's own.
TEST_F(AscEngage, BulkEraseThatNeverFinishesFailsAfterItsAttempts) {
    m_settings.set("pgme_asc_sector_mode", "off");
    auto p = plain16();
    p.bulk_erase_ns = 100'000'000'000'000ull;
    attach(p);
    element("VSC16", PGM_OP_ERASE, {});
    g_progress.clear();
    m_owner.set_progress_func(record_progress);
    EXPECT_FALSE(engage());
    EXPECT_TRUE(saw_progress(99));
    const auto numbers = m_messages.numbers();
    const auto erase_message = std::find(numbers.begin(), numbers.end(), 209044u);
    ASSERT_NE(erase_message, numbers.end()) << all_texts();
    // The reason, then the run's outcome.
    ASSERT_GE(numbers.end() - erase_message, 3) << all_texts();
    EXPECT_EQ(erase_message[1], 209052u) << all_texts();  // "Device not responding"
    EXPECT_EQ(erase_message[2], 209012u) << all_texts();  // "Operation failed"
}

// Every flash at the longest times of its own database record (page program, sector erase,
// bulk erase): the polls' counts must cover them at any cable clock.
TEST_F(AscEngage, FlashesAtTheLongestTimesOfTheirRecordsWorkAtAnyClock) {
    struct SLOW_FLASH {
        const char* device;
        sim::SpiNorParams (*params)();
        // program_utime (us), sec_erase_time (ms), bulk_erase_time (10 ms) of the record
        std::uint64_t program_us, sector_ms, bulk_10ms;
    };
    const SLOW_FLASH flashes[] = {
        {"VSC16", plain16, 5000, 3000, 400},
        {"VSC128", micron128, 5000, 3000, 25000},
        {"VSC32", sst32, 100, 1000, 500},
        {"VSC16", atmel8, 5000, 2000, 600},
    };
    for (const std::uint64_t tck : {6'000'000ull, 12'000'000ull, 24'000'000ull}) {
        for (const SLOW_FLASH& f : flashes) {
            auto p = f.params();
            // The half-size flash takes a 16-Mbit file of which it holds the first half.
            const std::uint32_t file_bytes = p.size_bytes == (1u << 20) ? 2u << 20 : p.size_bytes;
            const auto image = image_with(file_bytes, {{0, 4096}});
            // The flash takes the record's times: its maximum, the worst case.
            EXPECT_EQ(p.page_program_max_ns, f.program_us * 1000);
            EXPECT_EQ(p.sector_erase_max_ns, f.sector_ms * 1'000'000);
            EXPECT_EQ(p.bulk_erase_max_ns, f.bulk_10ms * 10'000'000);
            p.maximum_times = true;
            // Bulk erase where the flash has it; the flag-status flash erases by sectors.
            SCOPED_TRACE(std::string(p.name) + " at " + std::to_string(tck) + " Hz");
            m_settings.set("pgme_asc_sector_mode", p.flag_status ? "on" : "off");
            cable().set_tck_hz(tck);
            attach(p);
            flash().set_memory(0, std::vector<std::uint8_t>(8192, 0x00));
            m_chain.vector().clear();
            element(f.device, k_erase_program_verify, image);
            m_messages.clear();
            EXPECT_TRUE(engage()) << all_texts();
            const auto held = memory();
            const auto expected = reversed(image);
            EXPECT_TRUE(std::equal(held.begin(), held.end(), expected.begin()));
        }
    }
}

// The overwrite setting replaces the automatic choice; only then is the integer register value
// read, high byte first on the wire.
TEST_F(AscEngage, MicronOverwriteSettingsChooseTheRegisterValue) {
    const struct {
        const char* overwrite;
        std::uint16_t after;  // low byte = first byte on the wire
    } cases[] = {
        {"on", 0x8FEF},   // 0xB1 0xEF 0x8F from "PGM_VDNQ_REG_VALUE" 0xEF8F
        {"off", 0xAFEF},  // automatic (mode 0): the value is not read
    };
    for (const auto& c : cases) {
        m_settings.set("PGM_VDNQ_OVERWRITE_AUTO_SETTING", c.overwrite);
        m_settings.set("PGM_VDNQ_REG_VALUE", "0xEF8F");
        auto p = micron128();
        p.nvcr = 0xA0FD;
        attach(p);
        element("VSC128", PGM_OP_VERIFY, std::vector<std::uint8_t>(16u << 20, 0xFF));
        ASSERT_TRUE(engage()) << c.overwrite << "\n" << all_texts();
        EXPECT_EQ(flash().nv_config(), c.after) << c.overwrite;
        m_chain.vector().clear();
    }
}

// A Spansion configuration register that already reads 0x82 under 0xC2 is not written: the
// status register (written by the same command) keeps its protection bits.
TEST_F(AscEngage, SpansionRightConfigurationIsLeftAlone) {
    auto p = spansion128();
    p.config = 0x82;
    p.status = 0x1C;
    attach(p);
    element("VSC128", PGM_OP_VERIFY, std::vector<std::uint8_t>(16u << 20, 0xFF));
    ASSERT_TRUE(engage()) << all_texts();
    EXPECT_EQ(flash().status(bench().now_ns()) & 0x1C, 0x1C);
    EXPECT_EQ(flash().config(), 0x82);
}

// A flash child that covers part of the image: only the sector it touches is erased, only its
// pages are programmed, and the rest of the flash keeps its old contents.
TEST_F(AscEngage, FlashChildDecidesWhatIsWorkedOn) {
    attach(plain16());
    flash().set_memory(0, std::vector<std::uint8_t>(2u << 20, 0x00));
    const std::uint32_t start = 0x10000 + 100, bytes = 1000;
    const auto image = image_with(2u << 20, {{start, start + bytes}});
    auto& e = element("VSC16", 0, image);
    PGM_CHILD child;
    child.op_mask = k_erase_program_verify;
    child.start_addr = start;
    child.bitstream_size = 8ull * bytes;
    e.add_child(child);
    ASSERT_TRUE(engage()) << all_texts();
    const auto m = memory();
    const auto want = reversed(image);
    EXPECT_TRUE(std::equal(m.begin() + 0x10000, m.begin() + 0x20000, want.begin() + 0x10000));
    EXPECT_EQ(m[0x10000 - 1], 0x00);  // the sectors around it are not erased
    EXPECT_EQ(m[0x20000], 0x00);
}

// A server error while the flash is read for its ID: the error, then the identification
// failure, then the run's outcome.
TEST_F(AscEngage, FailedIdReadIsReportedAsAnUnidentifiedFlash) {
    const struct {
        sim::SpiNorParams flash;
        unsigned nth;  // active-serial command that fails: 2 = 0xAB, 3 = 0x9F
    } cases[] = {{plain16(), 2}, {micron128(), 3}};
    for (const auto& c : cases) {
        attach(c.flash);
        element(c.nth == 2 ? "VSC16" : "VSC128", PGM_OP_PROGRAM, {});
        bench().clear_faults();
        bench().inject_fault("zep_active_serial_command", c.nth, ZEP_ERR_BAD_ARGUMENT);
        m_messages.clear();
        EXPECT_FALSE(engage());
        const auto numbers = m_messages.numbers();
        const auto error = std::find(numbers.begin(), numbers.end(), 209053u);
        ASSERT_NE(error, numbers.end()) << c.nth << "\n" << all_texts();
        ASSERT_GE(numbers.end() - error, 3) << all_texts();
        EXPECT_EQ(error[1], 209025u) << all_texts();
        EXPECT_EQ(error[2], 209012u) << all_texts();
        m_chain.vector().clear();
    }
    bench().clear_faults();
}

// Without its flash database every flash is unknown: the run says why, then that the flash is
// not recognised.
TEST_F(AscRun, MissingFlashDatabaseIsNamed) {
    attach(plain16());
    element("VSC16", PGM_OP_PROGRAM, image_with(2u << 20, {{0, 16}}));
    const char* old = std::getenv("TAMSEL_DATA_DIR");
    const std::string saved = old ? old : "";
    setenv("TAMSEL_DATA_DIR", "/nonexistent-flash-dir", 1);
    auto asc = std::make_unique<PGME_ASC_ALGORITHM>(&m_owner, m_chain.elements(), chain());
    if (old)
        setenv("TAMSEL_DATA_DIR", saved.c_str(), 1);
    else
        unsetenv("TAMSEL_DATA_DIR");
    EXPECT_FALSE(asc->initialize());
    asc->unlock_devices(true);
    const auto& messages = m_messages.posted();
    ASSERT_EQ(messages.size(), 2u) << all_texts();
    EXPECT_EQ(messages[0].number, 209004u);
    EXPECT_NE(messages[0].text.find("serial_flash.json"), std::string::npos) << messages[0].text;
    EXPECT_EQ(messages[1].number, 209025u);
}

TEST_F(AscEngage, Mode3VerifyFailureFailsTheRun) {
    attach(plain16());
    flash().add_read_flip(100, 0);
    element("VSC16", k_erase_program_verify, image_with(2u << 20, {{0, 4096}}));
    EXPECT_FALSE(engage());
    EXPECT_TRUE(posted(209027)) << all_texts();
    EXPECT_TRUE(posted(209012)) << all_texts();  // "Operation failed"
}

}  // namespace
