// The serial flash loader road through the run driver (JTAG mode): an FPGA configured with a
// loader image in the middle of a chain of three, its flash child programmed, verified, blank
// checked and examined through each loader version; the flash probe; faults and user stop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_bitfield.h>
#include <murla/msg.h>
#include <retibor/kavel2.h>
#include <zofos/cfg.h>

#include "serial_flash/pgme_sfl_phase.h"
#include "sim/flash/spi_nor.h"
#include "sim/models/debug_hub.h"
#include "sim/models/sfl_loader.h"
#include "support/chain_elements.h"
#include "support/family_test.h"

namespace {

// One megabit is 1,048,576 bits, and divided by 8 that is 131,072 bytes, or 1 << 17. A size
// written 4 * kMbit is therefore a byte count, 524,288.
constexpr std::uint32_t kMbit = 1u << 17;  // bytes

// Mirrors the bit order of a byte: bit b moves to bit 7 - b, so 0x01 becomes 0x80 and 0x12 becomes
// 0x48. Applying it twice gives the byte back, which is why the same function serves both to load
// image bytes into cells and to read cells back as image bytes.
std::uint8_t rev(std::uint8_t v) {
    std::uint8_t r = 0;
    for (unsigned b = 0; b < 8; ++b) {
        r = static_cast<std::uint8_t>(r | (((v >> b) & 1u) << (7 - b)));
    }
    return r;
}

sim::SpiNorParams vsc4() {  // silicon ID 0x12 ("VSC4")
    sim::SpiNorParams p;
    p.name = "vsc4";
    p.silicon_id = 0x12;
    p.jedec_id = {0x00, 0x00, 0x00};
    p.size_bytes = 4 * kMbit;
    // Busy times are in nanoseconds: 20 us for a page, 2 ms for a sector, 5 ms for the whole chip.
    p.page_program_ns = 20'000;
    p.sector_erase_ns = 2'000'000;
    p.bulk_erase_ns = 5'000'000;
    return p;
}
sim::SpiNorParams micron256() {  // "VDNQ256": 0x20 0xBA 0x19, 4-byte addresses
    sim::SpiNorParams p;
    p.name = "vdnq256";
    p.jedec_id = {0x20, 0xBA, 0x19};
    // 256 Mbit is 33,554,432 bytes, twice the 16,777,216 that a 3-byte address can reach, hence
    // four_byte below.
    p.size_bytes = 256 * kMbit;
    p.micron_nvcr = true;
    p.flag_status = true;
    p.four_byte = true;
    p.bp_mask = 0x5C;
    p.tb_mask = 0x20;
    p.protection_division = 9;
    return p;
}
sim::SpiNorParams spansion128() {  // "SP_SERIAL_128"
    sim::SpiNorParams p;
    p.name = "sp128";
    p.jedec_id = {0x01, 0x20, 0x18};
    // 128 Mbit is 16,777,216 bytes, exactly the range of a 3-byte address, so this part does
    // without four_byte.
    p.size_bytes = 128 * kMbit;
    p.config_register = true;
    p.config = 0x82;
    p.protection_division = 8;
    p.page_program_ns = 20'000;
    return p;
}

// A programming-file device of its own size.
struct FileDevice {
    // `bytes` is the image capacity; it is widened to 64 bits before the multiplication by 8 so
    // that the bit count cannot overflow. 64 * 1024 bytes gives 524,288 bits.
    FileDevice(const char* base, std::size_t bytes) {
        auto info = std::make_unique<PGMIO_PCF_FILE_INFO>();
        info->m_name = "TESTFILE";
        info->m_device_bit_count = std::uint64_t{bytes} * 8;
        pcf.add("TESTFILE", std::move(info));
        // The database entry is copied, so renaming it and attaching the container changes this
        // object only.
        device = *tamsel::testing::database_device(base);
        device.m_name = "TESTFILE";
        // The device points at the container inside the same FileDevice. A copied or moved
        // FileDevice would still point at the container of the old one, so keep the object in
        // place and alive for as long as the chain uses it.
        device.m_pcf = &pcf;
    }
    PGM_PCF_CONTAINER pcf;
    PGM_DEVICE device;
};

// Base of the tests here. A test calls chain() first, since loader(), flash(), fpga() and cells()
// depend on the index it stores; it then prepares flash contents or faults, and runs engage().
class SflEngage : public tamsel::testing::FAMILY_TEST {
  protected:
    // VF5C40, the FPGA with its loader (version, flashes), VF5C40; the FPGA's element carries
    // one flash child with `ops` and the image.
    void chain(unsigned version, const std::vector<sim::SpiNorParams>& flashes, unsigned ops,
               const std::vector<std::uint8_t>& image, PGM_DEVICE* file_device,
               unsigned cascaded = 1, bool fpga_first = false) {
        // The simulated hub takes its flashes as JSON. Their order in the array is the chip select
        // order that flash(cs) and cells() use.
        nlohmann::json f = nlohmann::json::array();
        for (const auto& p : flashes) {
            f.push_back(p.to_json());
        }
        if (!fpga_first) {
            add_device("VF5C40", 0);
        }
        // Taken before the FPGA is added, so the current size is its index: 1 after a leading
        // VF5C40, or 0 with fpga_first. Messages count from one, so index 1 is reported as device
        // number 2.
        m_fpga = static_cast<unsigned>(m_chain.size());
        PGM_CHAIN_ELEMENT* e = add_device("VF2A20", 0, "debug_hub",
                                          {{"nodes",
                                            {{{"type", "sfl"},
                                              {"id", 4},
                                              {"version", version},
                                              {"loader", "sfl"},
                                              {"flashes", f}}}},
                                           {"loaded", {"sfl"}}});
        add_device("VF5C40", 0);
        e->set_sfl(true);
        PGM_CHILD child;
        child.kind = 4;
        child.op_mask = ops;
        // Only the pointer is stored, so the caller's FileDevice has to outlive every engage() on
        // this chain.
        child.device = file_device;
        e->add_child(child);
        e->set_flag(PGM_FLAG_ASC_FLASH_COUNT, cascaded);
        // The bitfield is sized in bits, and 8ull keeps the product in 64 bits. The image goes in
        // without bit reversal; only the flash cells hold the mirrored form.
        auto* bf = new PGMIO_BITFIELD("test", 8ull * image.size());
        bf->init_sec_bitfield(image.data(), 0);
        e->set_bitfield(bf);
        m_image = image;
    }
    // The cast is to a reference, so a device at m_fpga that is not a DebugHub throws
    // std::bad_cast instead of yielding a null pointer.
    sim::SflLoaderNode& loader() {
        return *dynamic_cast<sim::DebugHub&>(cable().device(m_fpga))
                    .find_node<sim::SflLoaderNode>();
    }
    sim::SpiNorFlash& flash(std::size_t cs = 0) { return loader().flash(cs); }
    PGM_CHAIN_ELEMENT& fpga() { return *m_chain[m_fpga]; }
    // The flash cells, chip select after chip select, as image bytes.
    std::vector<std::uint8_t> cells(std::size_t n) {
        // Stops as soon as n bytes are gathered, going on to the next chip select when one flash
        // runs out. If all flashes together hold fewer than n bytes the result is shorter, and a
        // comparison with the image fails.
        std::vector<std::uint8_t> out;
        for (std::size_t cs = 0; cs < loader().flash_count() && out.size() < n; ++cs) {
            const auto m = flash(cs).memory();
            for (std::size_t i = 0; i < m.size() && out.size() < n; ++i) {
                out.push_back(rev(m[i]));
            }
        }
        return out;
    }
    std::string texts() const {
        std::string s;
        for (const auto& t : m_messages.texts()) {
            s += t + "\n";
        }
        return s;
    }

    // Copy of the image last given to chain(), kept as the expected contents for the comparisons
    // after a run.
    std::vector<std::uint8_t> m_image;
    unsigned m_fpga = 1;
};

// An image with data in a few places, blank elsewhere, with its last page partly blank.
std::vector<std::uint8_t> sample_image(std::size_t n) {
    // n must be at least 3000: the first loop writes that many bytes unconditionally, and a value
    // below 700 would also make n - 700 wrap around. For n = 65,536 the second block covers 64,836
    // to 65,235 and leaves the last 300 bytes at 0xFF.
    std::vector<std::uint8_t> v(n, 0xFF);
    for (std::size_t i = 0; i < 3000; ++i) {
        v[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    for (std::size_t i = n - 700; i < n - 300; ++i) {
        v[i] = static_cast<std::uint8_t>(i * 13);
    }
    return v;
}

class SflVersions : public SflEngage, public ::testing::WithParamInterface<unsigned> {};

TEST_P(SflVersions, ProgramAndVerifyLeaveTheFlashEqualToTheImage) {
    FileDevice file("VSC4", 64 * 1024);
    chain(GetParam(), {vsc4()}, PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY,
          sample_image(64 * 1024), &file.device);
    // Programming NOR cells can only clear bits, so starting from all zeros makes the test depend
    // on the erase: without it no 0xFF of the image could appear.
    flash().set_memory(0, std::vector<std::uint8_t>(64 * 1024, 0x00));
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << texts();
    EXPECT_EQ(cells(m_image.size()), m_image);
    EXPECT_TRUE(posted("IPGME_PERFORMING_PROGRAM")) << texts();
    EXPECT_TRUE(posted("IPGME_PERFORMING_VERIFY")) << texts();
}

TEST_P(SflVersions, FlippedBitFailsVerifyNamingTheDevice) {
    FileDevice file("VSC4", 64 * 1024);
    chain(GetParam(), {vsc4()}, PGM_OP_VERIFY, sample_image(64 * 1024), &file.device);
    std::vector<std::uint8_t> cellsv(m_image.size());
    std::transform(m_image.begin(), m_image.end(), cellsv.begin(), rev);
    flash().set_memory(0, cellsv);
    // The cells already match the image, so the flip at byte 2500, inside the first data block, is
    // the only difference verify can find.
    flash().add_read_flip(2500, 3);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_NE(text_of("EPGME_DEVICE_VERIFY_ERROR").find("Verification failed for device number 2"),
              std::string::npos)
        << texts();
}

TEST_P(SflVersions, BlankCheckFindsAProgrammedByte) {
    FileDevice file("VSC4", 64 * 1024);
    chain(GetParam(), {vsc4()}, PGM_OP_BLANK_CHECK, std::vector<std::uint8_t>(64 * 1024, 0xFF),
          &file.device);
    // The first run has an untouched flash and must pass, which shows that the failure of the
    // second run comes from the byte written in between.
    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << texts();
    flash().set_memory(40000, std::vector<std::uint8_t>{0x7E});
    m_settings.set("perform_enhanced_asc_bulk_erase", "on");  // speed mode: every page
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_NE(text_of("EPGME_DEVICE_BLANK_CHECK_ERROR").find("Blank-Check failed on device 2"),
              std::string::npos)
        << texts();
}

TEST_P(SflVersions, ExamineReadsTheFlashIntoANewImage) {
    FileDevice file("VSC4", 64 * 1024);
    const auto image = sample_image(64 * 1024);
    // The element starts with an all 0xFF image, so the sample data found after the run can only
    // have come from the flash.
    chain(GetParam(), {vsc4()}, PGM_OP_EXAMINE, std::vector<std::uint8_t>(64 * 1024, 0xFF),
          &file.device);
    std::vector<std::uint8_t> cellsv(image.size());
    std::transform(image.begin(), image.end(), cellsv.begin(), rev);
    flash().set_memory(0, cellsv);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << texts();
    const PGMIO_BITFIELD* bf = fpga().get_bitfield();
    ASSERT_NE(bf, nullptr);
    EXPECT_EQ(bf->get_creator(), "Programmer");
    EXPECT_EQ(std::vector<std::uint8_t>(bf->get_sec_base_address(0),
                                        bf->get_sec_base_address(0) + image.size()),
              image);
}

// Every TEST_P above runs once per loader version, 16 cases in total. The body reads the version
// through GetParam().
INSTANTIATE_TEST_SUITE_P(Loaders, SflVersions, ::testing::Values(0u, 1u, 2u, 3u));

TEST_F(SflEngage, CrcVerifyFindsAFlippedBitOnTheSpeedModeLoader) {
    FileDevice file("VSC4", 64 * 1024);
    chain(2, {vsc4()}, PGM_OP_VERIFY, sample_image(64 * 1024), &file.device);
    for (bool bulk : {false, true}) {
        SCOPED_TRACE(bulk);
        m_settings.set("perform_enhanced_asc_bulk_erase", bulk ? "on" : "off");
        cfg_set_user_ini_int_value(80, 1);
        std::vector<std::uint8_t> cellsv(m_image.size());
        std::transform(m_image.begin(), m_image.end(), cellsv.begin(), rev);
        flash().set_memory(0, cellsv);
        EXPECT_TRUE(engage(PGM_MODE_JTAG)) << texts();
        // A plain pass would not tell which way the verify went; the "CRC " in the message text
        // does.
        EXPECT_NE(text_of("IPGME_PERFORMING_VERIFY").find("CRC "), std::string::npos) << texts();
        // 65,536 - 500 is 65,036, which lies in the second data block of sample_image.
        flash().add_read_flip(64 * 1024 - 500, 0);  // in the partly blank last page
        EXPECT_FALSE(engage(PGM_MODE_JTAG));
        EXPECT_NE(
            text_of("EPGME_DEVICE_VERIFY_ERROR").find("Verification failed for device number 2"),
            std::string::npos)
            << texts();
        // Without this the flip would carry over into the next pass of the loop, whose first
        // verify has to succeed.
        flash().clear_faults();
    }
}

TEST_F(SflEngage, SpeedModeProgramsAcrossCascadedFlashes) {
    FileDevice file("VSC128", 2 * 128 * kMbit);
    std::vector<std::uint8_t> image(2 * 128 * kMbit, 0xFF);
    for (std::size_t i = 0; i < 600; ++i) {
        // The 600 bytes straddle the boundary evenly: i = 0 to 299 fill the end of the first
        // flash, 300 to 599 the start of the second. Values wrap at 256, so the bytes checked
        // below are 43 for i = 299, 44 for 300 and 87 for 599.
        image[128 * kMbit - 300 + i] = static_cast<std::uint8_t>(i);  // across the boundary
    }
    chain(2, {spansion128(), spansion128()}, PGM_OP_PROGRAM, image, &file.device, 2);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << texts();
    EXPECT_EQ(rev(flash(0).memory()[128 * kMbit - 300]), 0);
    EXPECT_EQ(rev(flash(0).memory()[128 * kMbit - 1]), 299 & 0xFF);
    EXPECT_EQ(rev(flash(1).memory()[0]), 300 & 0xFF);
    EXPECT_EQ(rev(flash(1).memory()[299]), 599 & 0xFF);
    EXPECT_EQ(flash(1).memory()[300], 0xFF);
}

TEST_F(SflEngage, FlashProbeStoresTheCodeWithoutProgramming) {
    cfg_set_user_ini_int_value(92, 0x400);
    FileDevice file("VSC256", 256 * kMbit);
    // An all-zero image makes any programming visible, so a first cell still at 0xFF shows that
    // none took place. The FPGA goes first because the probe looks at device 0.
    chain(3, {micron256()}, PGM_OP_PROGRAM, std::vector<std::uint8_t>(256 * kMbit, 0x00),
          &file.device, 1, true);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << texts();
    // The new value is 0x400 with 3 << 11 (0x1800) added, 3 being the code pgme_sfl_probe_code
    // gives for VDNQ256.
    EXPECT_EQ(cfg_get_user_ini_int_value(92), 0x1C00);
    EXPECT_EQ(flash().memory()[0], 0xFF);
    EXPECT_FALSE(posted("IPGME_DISPLAY_SIID"));
}

TEST_F(SflEngage, ProbeCodesAndAProbeThatFindsNoLoader) {
    EXPECT_EQ(pgme_sfl_probe_code("VDNQ256"), 3u);
    EXPECT_EQ(pgme_sfl_probe_code("N25Q512"), 4u);
    EXPECT_EQ(pgme_sfl_probe_code(""), 0u);
    // An empty name is accepted and gives 0, whereas a name without a code throws.
    EXPECT_THROW(pgme_sfl_probe_code("WB_SERIAL_64"), MSG_INTERNAL_ERROR);
    cfg_set_user_ini_int_value(92, 0x400);
    FileDevice file("VSC4", 64 * 1024);
    chain(1, {vsc4()}, PGM_OP_PROGRAM, sample_image(64 * 1024), &file.device);
    // The probe names the flash of device 0, which has no loader here: code 0.
    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << texts();
    EXPECT_EQ(cfg_get_user_ini_int_value(92), 0x400);
}

TEST_F(SflEngage, SoftProcessorFlashChildIsDoneInTheSameRunAsTheLoader) {
    FileDevice file("VSC4", 64 * 1024);
    chain(1, {vsc4()}, PGM_OP_PROGRAM, sample_image(64 * 1024), &file.device);
    // The third device's soft processor has a flash of its own.
    char dir[] = "/tmp/sfl_ufp_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/app.flash";
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before the run reads it.
    std::ofstream(path, std::ios::binary).write("\x12\x34\x56", 3);
    PGM_CHAIN_ELEMENT* e = m_chain[2];
    e->set_has_ufp_child(true);
    e->set_flag(PGM_FLAG_UFP_INSTANCE_ID, 1);
    e->set_flag(PGM_FLAG_UFP_BASE_ADDRESS, 0x1000);
    e->set_flag(PGM_FLAG_UFP_CSR_BASE_ADDRESS, 0x2000);
    PGM_CHILD child;
    child.kind = 4;
    child.op_mask = PGM_OP_PROGRAM;
    child.file = path;
    child.display_name = "CFI_1Gb";
    e->add_child(child);
    // The store is a single shared instance. It is cleared before use so that earlier contents
    // cannot interfere, and again after the run so that nothing reaches later tests.
    KAVEL2_FLASH_STORE::instance().clear();
    KAVEL2_FLASH& soft =
        KAVEL2_FLASH_STORE::instance().attach({"SimCable on SIM-1 [SIM-1]", 3, 1, 0x1000}, 16);
    const bool ok = engage(PGM_MODE_JTAG);
    // The bytes are fetched before the store is cleared, and the assertions wait until the
    // directory is removed, so a failed run still cleans up.
    const auto bytes = soft.bytes();
    KAVEL2_FLASH_STORE::instance().clear();
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(ok) << texts();
    EXPECT_EQ(bytes[0], 0x12);
    EXPECT_EQ(bytes[2], 0x56);
    EXPECT_EQ(cells(m_image.size()), m_image);
}

TEST_F(SflEngage, UserStopLeavesNothingHeld) {
    FileDevice file("VSC4", 64 * 1024);
    chain(1, {vsc4()}, PGM_OP_PROGRAM | PGM_OP_VERIFY, sample_image(64 * 1024), &file.device);
    // Has to be armed before engage(). Verify is requested too, so its missing message shows that
    // the stop also ends the operations that follow.
    stop_at_first_progress();
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted("IPGME_OPERATION_CANCELLED")) << texts();
    EXPECT_FALSE(posted("IPGME_PERFORMING_VERIFY")) << texts();
    EXPECT_NE(cells(m_image.size()), m_image) << "the stop ends programming before the image is in";
}

TEST_F(SflEngage, EveryServerAndHubFailureFailsTheRunAndLeavesNothingHeld) {
    FileDevice file("VSC4", 1024);
    // The image is built by hand because sample_image needs at least 3000 bytes. One non-blank
    // byte is enough to give programming and verify some work, and the small size keeps the many
    // repeated runs short.
    std::vector<std::uint8_t> image(1024, 0xFF);
    image[10] = 0x12;
    chain(1, {vsc4()}, PGM_OP_PROGRAM | PGM_OP_VERIFY, image, &file.device);
    tamsel::testing::FAULT_SWEEP sweep;
    sweep.mode = PGM_MODE_JTAG;
    sweep.before_each = [&] {
        // A run stopped half way leaves the flash erasing: each run finds it powered up anew.
        flash().power_cycle();
        loader().reset();
        cable().scanned = false;  // every run reads the chain the same way
    };
    // Handles, locks and the chain lock are given back once more when the first try fails.
    sweep.tolerated.insert({"zep_close_device", "zep_unlock", "zep_unlock_chain", "sld_hub_close"});
    EXPECT_GT(sweep_faults(sweep), 0u);
    // Repeats the sweep with the same settings for the calls matching this pattern. Both results
    // must be above zero, so a sweep that comes back with nothing does not pass.
    sweep.calls = "sld_*";
    EXPECT_GT(sweep_faults(sweep), 0u);
}

}  // namespace
