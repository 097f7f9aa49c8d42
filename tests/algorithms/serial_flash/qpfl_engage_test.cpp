// The quad-SPI flash loader road through the run driver (JTAG mode): an FPGA configured with a
// quad-SPI loader image in the middle of a chain of three, its flash child erased, programmed,
// verified (read back and on chip), blank checked and examined over one or two flashes; the
// set-up path of each maker in the built-in table; faults and user stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_bitfield.h>
#include <zofos/cfg.h>

#include "pgme_phase.h"
#include "serial_flash/pgme_qpfl_algorithm.h"
#include "serial_flash/pgme_qpfl_phase.h"
#include "sim/flash/spi_nor.h"
#include "sim/models/debug_hub.h"
#include "sim/models/qpfl_loader.h"
#include "support/chain_elements.h"
#include "support/family_test.h"

namespace {

// One megabit is 2^20 bits, so 2^17 = 131072 bytes; a size in megabits times this constant gives
// bytes, as in 8 * kMbit = 1048576.
constexpr std::uint32_t kMbit = 1u << 17;  // bytes

// Bit b of the input goes to bit 7 - b, so 0x12 (00010010) becomes 0x48 (01001000). Reversing
// twice gives the input back, which lets cells() and set_cells() share this helper, and 0xFF maps
// to itself, so blank stays blank.
std::uint8_t rev(std::uint8_t v) {
    std::uint8_t r = 0;
    for (unsigned b = 0; b < 8; ++b) {
        r = static_cast<std::uint8_t>(r | (((v >> b) & 1u) << (7 - b)));
    }
    return r;
}

// Common base of the parts below; each caller then switches on the registers its flash has. The
// times are in nanoseconds: 0.4 ms a page, 2 ms a sector or subsector, 20 ms for a bulk erase. The
// largest size used, 256 megabits, is 2^25 bytes and fits the 32-bit field.
sim::SpiNorParams part(const char* name, std::vector<std::uint8_t> id, std::uint32_t mbit) {
    sim::SpiNorParams p;
    p.name = name;
    p.jedec_id = std::move(id);
    p.size_bytes = mbit * kMbit;
    p.page_program_ns = 400'000;
    p.sector_erase_ns = 2'000'000;
    p.subsector_erase_ns = 2'000'000;
    p.bulk_erase_ns = 20'000'000;
    return p;
}
sim::SpiNorParams macronix8() {  // QSPI_8Mb, any select mask, 4 KB sectors
    auto p = part("mx8", {0xC2, 0x20, 0x14}, 8);
    p.subsector_4k = true;
    return p;
}
sim::SpiNorParams micron(std::uint32_t mbit) {  // Numonyx rows: 64 KB sectors, NV configuration
    auto p = part("n25q", {0x20, 0xBA, static_cast<std::uint8_t>(mbit == 256 ? 0x19 : 0x18)}, mbit);
    // The third ID byte is 0x19 for 256 megabits and 0x18 for any other size, so only 128 and 256
    // make sense here.
    p.micron_nvcr = true;
    // Three address bytes reach 2^24 bytes, which is exactly 128 megabits; only a larger part
    // needs the fourth byte.
    p.four_byte = mbit > 128;
    p.bp_mask = 0x5C;
    p.tb_mask = 0x20;
    return p;
}
sim::SpiNorParams spansion128(std::uint8_t extra) {  // extra 1: 64 KB sectors, 0: 256 KB
    auto p = part("s25fl128", {0x01, 0x20, 0x18, 0x4D, extra}, 128);
    // The sector size follows the fifth ID byte: any nonzero value gives 64 << 10 = 65536 bytes, 0
    // gives 256 << 10 = 262144.
    p.sector_size = extra ? 64u << 10 : 256u << 10;
    p.config_register = true;
    return p;
}
sim::SpiNorParams winbond16() {  // QSPI_16Mb, select mask 0x4
    auto p = part("w25q16", {0xEF, 0x40, 0x15}, 16);
    p.subsector_4k = true;
    p.config_register = true;
    return p;
}
sim::SpiNorParams atmel16() {  // QSPI_16Mb, select mask 0x2
    auto p = part("at25", {0x1F, 0x86, 0x00}, 16);
    p.subsector_4k = true;
    p.atmel_config = true;
    return p;
}

// A programming-file device of family 34 whose file has `bytes` bytes.
struct FileDevice {
    explicit FileDevice(std::size_t bytes) {
        auto info = std::make_unique<PGMIO_PCF_FILE_INFO>();
        info->m_name = "QSPI_TEST";
        // The size is kept in bits and widened before the multiplication: 2 MiB gives 16777216,
        // the 16Mb that the size mismatch message must show.
        info->m_device_bit_count = std::uint64_t{bytes} * 8;
        pcf.add("QSPI_TEST", std::move(info));
        // The database record is copied, so renaming it and giving it another file container
        // leaves the shared record as it was.
        device = *tamsel::testing::database_device("QSPI_16Mb");
        device.m_name = "QSPI_TEST";
        // The pointer goes to this object's own container, so a FileDevice has to stay where it
        // was built and outlive the chain elements that use its device.
        device.m_pcf = &pcf;
    }
    PGM_PCF_CONTAINER pcf;
    PGM_DEVICE device;
};

// An image with data in a few places, blank elsewhere, its last page partly filled.
std::vector<std::uint8_t> sample_image(std::size_t n) {
    std::vector<std::uint8_t> v(n, 0xFF);
    for (std::size_t i = 0; i < 3000 && i < n; ++i) {
        // Neighbouring bytes differ, so a shifted, swapped or unreversed byte shows up in a
        // comparison. Byte 0 is 0x01, stored as 0x80, which is why a cell 0 that still reads 0xFF
        // proves that nothing was programmed.
        v[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    // The subtraction is unsigned, so n must be at least 700; the smallest image made here has
    // 16384 bytes. For n = 65536 this fills bytes 64836 to 65235 and leaves the last 300 blank.
    for (std::size_t i = n - 700; i < n - 300; ++i) {
        v[i] = static_cast<std::uint8_t>(i * 13);
    }
    return v;
}

// The order of the flashes is their index in the node. The loader name has to be among the hub's
// "loaded" entries, or the FPGA is configured without this node.
nlohmann::json qpfl_node(const std::vector<sim::SpiNorParams>& flashes, unsigned id = 11) {
    nlohmann::json f = nlohmann::json::array();
    for (const auto& p : flashes) {
        f.push_back(p.to_json());
    }
    return {{"type", "qpfl"}, {"id", id}, {"loader", "qpfl"}, {"flashes", f}};
}

// A test calls chain() to put the simulated devices and the matching chain elements in place, may
// preset cells or settings, and then calls engage(). It judges the result by the posted messages
// and by the cells and registers reached through loader(). chain() is called once per test; later
// engage() calls run on the same flashes with whatever the earlier run left in them.
class QpflEngage : public tamsel::testing::FAMILY_TEST {
  protected:
    // VF5C40, the FPGA with its loader node (these flashes), VF5C40; the FPGA's element has
    // one quad-SPI child with `ops` and the image.
    PGM_CHAIN_ELEMENT* chain(const std::vector<sim::SpiNorParams>& flashes, unsigned ops,
                             const std::vector<std::uint8_t>& image, unsigned node_id = 11,
                             const nlohmann::json& node_extra = nlohmann::json::object()) {
        // Made before attach(), which points the flash child at this device; the size must be that
        // of the image.
        m_file = std::make_unique<FileDevice>(image.size());
        add_device("VF5C40", 0);
        // Taken before the FPGA is added, so it is the index the next device gets: 1 here.
        // Messages count from one and call the same position device 2.
        m_fpga = static_cast<unsigned>(m_chain.size());
        nlohmann::json node = qpfl_node(flashes, node_id);
        // Keys in node_extra replace or extend the defaults, for instance a grant time or a
        // switched-off retry.
        node.update(node_extra);
        PGM_CHAIN_ELEMENT* e =
            add_device("VF2A20", 0, "debug_hub",
                       {{"nodes", nlohmann::json::array({node})}, {"loaded", {"qpfl"}}});
        add_device("VF5C40", 0);
        attach(*e, ops, image);
        return e;
    }
    // Gives an element its flash child and its image. Tests that build their chain by hand call it
    // directly and must have set m_file first, since the child keeps a pointer into it.
    void attach(PGM_CHAIN_ELEMENT& e, unsigned ops, const std::vector<std::uint8_t>& image) {
        e.set_has_qpfl_child(true);
        PGM_CHILD child;
        child.kind = 4;
        child.op_mask = ops;
        child.device = &m_file->device;
        child.display_name = "QSPI flash";
        e.add_child(child);
        // The length is given in bits, hence the factor 8, and the bytes go into section 0, the
        // one the examine test reads back.
        auto* bf = new PGMIO_BITFIELD("test", 8ull * image.size());
        bf->init_sec_bitfield(image.data(), 0);
        e.set_bitfield(bf);
        // Kept because several tests pass a temporary image and compare the cells with it after
        // the run.
        m_image = image;
    }
    // The position must hold a debug hub with a quad-SPI node: on another kind of device the
    // reference cast throws std::bad_cast, and the node pointer is dereferenced without a check.
    sim::QpflLoaderNode& loader(unsigned position) {
        return *dynamic_cast<sim::DebugHub&>(cable().device(position))
                    .find_node<sim::QpflLoaderNode>();
    }
    sim::QpflLoaderNode& loader() { return loader(m_fpga); }
    sim::SpiNorFlash& flash(std::size_t i = 0) { return loader().flash(i); }
    PGM_CHAIN_ELEMENT& fpga() { return *m_chain[m_fpga]; }
    // Image byte k lives in flash k mod count at k / count, bit-reversed.
    std::vector<std::uint8_t> cells(std::size_t n) {
        const std::size_t count = loader().flash_count();
        std::vector<std::uint8_t> out(n);
        for (std::size_t k = 0; k < n; ++k) {
            // With two flashes, image byte 5 comes from flash 5 % 2 = 1 at address 5 / 2 = 2.
            out[k] = rev(flash(k % count).memory()[k / count]);
        }
        return out;
    }
    // The inverse of cells(): with two flashes, flash 0 gets bytes 0, 2, 4 and flash 1 gets bytes
    // 1, 3, 5, each from address 0 upwards. An odd image length leaves flash 1 one byte shorter,
    // and cells past the image keep their value.
    void set_cells(const std::vector<std::uint8_t>& image) {
        const std::size_t count = loader().flash_count();
        for (std::size_t f = 0; f < count; ++f) {
            std::vector<std::uint8_t> mem;
            for (std::size_t k = f; k < image.size(); k += count) {
                mem.push_back(rev(image[k]));
            }
            flash(f).set_memory(0, mem);
        }
    }
    std::string texts() const {
        std::string s;
        for (const auto& t : m_messages.texts()) {
            s += t + "\n";
        }
        return s;
    }

    std::unique_ptr<FileDevice> m_file;
    std::vector<std::uint8_t> m_image;
    // Starts at the position chain() arrives at; a test that adds its devices itself has to keep
    // this right, because loader(), flash() and cells() all go through it.
    unsigned m_fpga = 1;
};

// ---- one and two flashes ------------------------------------------------------------------------

struct Layout {
    unsigned flashes;
    bool on_chip;
};
// Google Test finds this overload by argument-dependent lookup and uses it to name the parameter
// in failure output instead of dumping its bytes.
void PrintTo(const Layout& l, std::ostream* os) {
    *os << l.flashes << (l.on_chip ? " flash(es), on-chip compare" : " flash(es), read back");
}

class QpflLayouts : public QpflEngage, public ::testing::WithParamInterface<Layout> {};

TEST_P(QpflLayouts, EraseProgramAndVerifyLeaveTheFlashesEqualToTheImage) {
    const Layout l = GetParam();
    // Not a whole number of pages: the last page is sent whole, padded blank.
    const auto image = sample_image(64 * 1024 - 104);
    chain(std::vector<sim::SpiNorParams>(l.flashes, macronix8()),
          PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY, image);
    // Programming can only clear bits, so cells preset to 0x00 match the image afterwards only if
    // the erase really ran. With two flashes each holds 32716 bytes of the image, so the preset 48
    // KB also run past its end, and address 32741, checked below, is blank only because its sector
    // was erased.
    for (unsigned f = 0; f < l.flashes; ++f) {
        flash(f).set_memory(0, std::vector<std::uint8_t>(48 * 1024, 0x00));
    }
    // Setting 80 picks the compare method: 1 compares on the chip, 0 reads the data back. It is
    // written in both cases, so the value of the previous parameter does not carry over.
    cfg_set_user_ini_int_value(80, l.on_chip ? 1 : 0);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << texts();
    EXPECT_EQ(cells(image.size()), image);
    // Past the file the erased cells stay blank.
    EXPECT_EQ(flash(0).memory()[(image.size() + 50) / l.flashes], 0xFF);
    EXPECT_NE(
        text_of("IPGME_PERFORMING_VERIFY_ON_DEVICE")
            .find(std::string(l.on_chip ? "on-chip" : "standard") + " verification on device 2"),
        std::string::npos)
        << texts();
    EXPECT_TRUE(posted("IPGME_PERFORMING_ERASE_ON_DEVICE"));
    EXPECT_TRUE(posted("IPGME_PERFORMING_PROGRAM_ON_DEVICE"));
    if (l.on_chip) {
        EXPECT_GT(loader().compared_bytes(), 0u);
    }
}

TEST_P(QpflLayouts, VerifyFindsAFlippedByteAndFailsOnTheDevice) {
    const Layout l = GetParam();
    // 240 pages of one flash, 120 of two: the last on-chip group is checked after the loop.
    const auto image = sample_image(60 * 1024);
    chain(std::vector<sim::SpiNorParams>(l.flashes, macronix8()), PGM_OP_VERIFY, image);
    set_cells(image);
    cfg_set_user_ini_int_value(80, l.on_chip ? 1 : 0);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << texts();
    // The first run passed on the same cells, so the second can only fail through this flip. The
    // offset 60940 falls in the second data block of the image: address 60940 of a single flash,
    // or 30470 of the second of two, which is image byte 60941.
    flash(l.flashes - 1).add_read_flip(static_cast<std::uint32_t>(60 * 1024 - 500) / l.flashes, 2);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_NE(text_of("IPGME_PERFORMING_VERIFY_ON_DEVICE").find("on device 2"), std::string::npos);
    EXPECT_TRUE(posted("EPGME_OPERATION_FAILED")) << texts();
}

TEST_P(QpflLayouts, BlankPagesAreNotProgrammed) {
    const Layout l = GetParam();
    const auto image = sample_image(64 * 1024);
    chain(std::vector<sim::SpiNorParams>(l.flashes, macronix8()), PGM_OP_PROGRAM, image);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << texts();
    // One loader page covers the same 256-byte page on all flashes, so it is 512 image bytes with
    // two. The image length is a multiple of both sizes, which keeps the range below inside the
    // image.
    const std::size_t page = 256 * l.flashes;
    std::uint64_t with_data = 0;
    for (std::size_t a = 0; a < image.size(); a += page) {
        with_data += std::any_of(image.begin() + a, image.begin() + a + page,
                                 [](std::uint8_t b) { return b != 0xFF; });
    }
    // One transfer for each page that holds data. With one flash these are pages 0 to 11 for the
    // first 3000 bytes and pages 253 and 254 for the second block, 14 in all; with two flashes
    // there are 8.
    EXPECT_EQ(loader().transfers(), with_data);
    EXPECT_EQ(cells(image.size()), image);
}

TEST_P(QpflLayouts, BlankCheckPassesOnBlankFlashesAndFindsAProgrammedByte) {
    const Layout l = GetParam();
    // The image is all zeros while the flashes are blank, so the check passes only if it compares
    // the cells with 0xFF and not with the file.
    chain(std::vector<sim::SpiNorParams>(l.flashes, macronix8()), PGM_OP_BLANK_CHECK,
          std::vector<std::uint8_t>(32 * 1024, 0x00));
    cfg_set_user_ini_int_value(80, l.on_chip ? 1 : 0);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << texts();
    // 0xFE has a single bit cleared. Address 5000 lies within the checked range in both layouts,
    // as the 32 KB image takes at least 16 KB of each flash.
    flash(0).set_memory(5000, std::vector<std::uint8_t>{0xFE});
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted("IPGME_PERFORMING_BLANK_CHECK_ON_DEVICE"));
}

TEST_P(QpflLayouts, ExamineReadsTheFlashesIntoANewImage) {
    const Layout l = GetParam();
    const auto image = sample_image(32 * 1024 - 40);
    // The element starts with a blank image, so data found in it afterwards must have been read
    // from the flashes.
    PGM_CHAIN_ELEMENT* e = chain(std::vector<sim::SpiNorParams>(l.flashes, macronix8()),
                                 PGM_OP_EXAMINE, std::vector<std::uint8_t>(image.size(), 0xFF));
    set_cells(image);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << texts();
    const PGMIO_BITFIELD* bf = e->get_bitfield();
    ASSERT_NE(bf, nullptr);
    EXPECT_EQ(bf->get_creator(), "Programmer");
    // The new image has the exact length of the file, 32728 bytes or 261824 bits, although that is
    // not a whole number of pages.
    ASSERT_EQ(bf->get_sec_bit_size(0), 8ull * image.size());
    EXPECT_EQ(std::vector<std::uint8_t>(bf->get_sec_base_address(0),
                                        bf->get_sec_base_address(0) + image.size()),
              image);
    EXPECT_EQ(e->get_child_operation_mask(0), unsigned{PGM_OP_EXAMINE});
    EXPECT_TRUE(e->has_qpfl_child());
}

INSTANTIATE_TEST_SUITE_P(Flashes, QpflLayouts,
                         ::testing::Values(Layout{1, false}, Layout{1, true}, Layout{2, false},
                                           Layout{2, true}));

// ---- identification and set-up ------------------------------------------------------------------

struct Maker {
    const char* what;
    sim::SpiNorParams part;
    // Value of PGM_PFL_QSPI_MFC for the run. It must include the select bit of a table row that
    // has one, 4 or 2 below; 0 will do for rows open to any mask.
    int mfc_setting;
    // Looks at the registers after the run. It is a plain function pointer, so the lambdas in the
    // table cannot capture anything.
    bool (*ready)(const sim::SpiNorFlash&);
    bool protect = true;  // the flash starts protected (else only its quad bit is to be set)
};
void PrintTo(const Maker& m, std::ostream* os) {
    *os << m.what;
}

class QpflMakers : public QpflEngage, public ::testing::WithParamInterface<Maker> {};

TEST_P(QpflMakers, SetUpPathLeavesTheFlashUnprotectedInQuadModeAndProgrammed) {
    const Maker& m = GetParam();
    m_settings.set("PGM_PFL_QSPI_MFC", std::to_string(m.mfc_setting).c_str());
    auto p = m.part;
    if (m.protect) {
        // Sets status bits 2 to 4. Were they still set when the erase and program commands come,
        // the cells could not end up equal to the image.
        p.status = 0x1C;  // protected until the set-up clears it
    }
    const auto image = sample_image(16 * 1024);
    chain({p}, PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY, image);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << texts();
    EXPECT_TRUE(m.ready(flash()));
    EXPECT_EQ(cells(image.size()), image);
}

// The first check masks the status with 0xFC, so bits 0 and 1 do not count; 0x40 then means that
// the quad bit is set and every protection bit is clear. The other checks look at one bit of the
// configuration register, or at the whole non-volatile value.
INSTANTIATE_TEST_SUITE_P(
    Table, QpflMakers,
    ::testing::Values(Maker{"Macronix: quad bit in the status register", macronix8(), 0,
                            [](const sim::SpiNorFlash& f) { return (f.status(0) & 0xFC) == 0x40; }},
                      Maker{"Spansion: quad bit in the configuration register", spansion128(1), 0,
                            [](const sim::SpiNorFlash& f) { return (f.config() & 0x02) != 0; }},
                      Maker{"Spansion with 256 KB sectors", spansion128(0), 0,
                            [](const sim::SpiNorFlash& f) { return (f.config() & 0x02) != 0; }},
                      Maker{"Winbond: quad bit in status register 2", winbond16(), 4,
                            [](const sim::SpiNorFlash& f) { return (f.config() & 0x02) != 0; }},
                      Maker{"Winbond, not protected: only the quad bit is written", winbond16(), 4,
                            [](const sim::SpiNorFlash& f) { return (f.config() & 0x02) != 0; },
                            false},
                      Maker{"Atmel: quad bit written with 0x3E", atmel16(), 2,
                            [](const sim::SpiNorFlash& f) { return (f.config() & 0x80) != 0; }},
                      Maker{"Micron: non-volatile configuration EF AF", micron(128), 0,
                            [](const sim::SpiNorFlash& f) {
                                // The register holds the first byte written in its low half, so
                                // the bytes EF AF read back as 0xAFEF.
                                return f.nv_config() == 0xAFEF && !f.four_byte_mode();
                            }},
                      Maker{"Micron 256 Mbit: 4-byte addresses, configuration EE AF", micron(256),
                            0,
                            [](const sim::SpiNorFlash& f) {
                                // EE differs from EF in bit 0 alone, and the larger part must also
                                // end in 4-byte address mode.
                                return f.nv_config() == 0xAFEE && f.four_byte_mode();
                            }}),
    [](const ::testing::TestParamInfo<Maker>& info) { return std::to_string(info.index); });

TEST_F(QpflEngage, ARowWithASelectMaskIsOnlyChosenUnderTheSetting) {
    const auto image = sample_image(16 * 1024);
    chain({winbond16()}, PGM_OP_PROGRAM, image);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));  // no row without the setting
    // The refused run comes before any programming, so the cells are still blank for the run that
    // succeeds.
    EXPECT_EQ(flash().memory()[0], 0xFF);
    m_settings.set("PGM_PFL_QSPI_MFC", "1");  // another maker's bit
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    m_settings.set("PGM_PFL_QSPI_MFC", "4");
    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << texts();
    EXPECT_EQ(cells(image.size()), image);
}

TEST_F(QpflEngage, TwoSpansionFlashesWithUniformSectorsEraseWholeSectorsOnBoth) {
    // Fifth ID byte 0: 256 KB sectors, so one sector block of the pair is 512 KB.
    chain({spansion128(0), spansion128(0)}, PGM_OP_ERASE | PGM_OP_PROGRAM,
          sample_image(600 * 1024));
    // The 600 KB image puts 300 KB on each flash, which takes two 256 KB sectors. Address 200 KB
    // is image offset 400 KB, where the sample is blank, so these zeros must be erased for the
    // comparison to hold.
    for (unsigned f = 0; f < 2; ++f) {
        flash(f).set_memory(200 * 1024, std::vector<std::uint8_t>(16, 0x00));
    }
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << texts();
    EXPECT_EQ(cells(m_image.size()), m_image);
}

TEST_F(QpflEngage, AFlashStuckInQuadModeIsBroughtBackAndIdentified) {
    auto p = micron(128);
    p.nvcr = 0xFFF7;  // quad protocol from power-up: single-line reads go unanswered
    const auto image = sample_image(16 * 1024);
    chain({p}, PGM_OP_PROGRAM, image);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << texts();
    // The flash is back on one line after the run, not just readable in its quad protocol.
    EXPECT_EQ(flash().protocol_lines(), 1u);
    EXPECT_EQ(cells(image.size()), image);
}

TEST_F(QpflEngage, WithoutRetryAStuckFlashIsNotIdentified) {
    auto p = micron(128);
    p.nvcr = 0xFFF7;
    chain({p}, PGM_OP_PROGRAM, sample_image(16 * 1024), 11, {{"retry_other_modes", false}});
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    // The flash is still in the protocol it powered up in, which ties the failure to the missing
    // retry.
    EXPECT_EQ(flash().protocol_lines(), 4u);
    EXPECT_TRUE(posted("EPGME_OPERATION_FAILED"));
}

TEST_F(QpflEngage, TwoFlashesThatAnswerDifferentIdsAreNotIdentified) {
    // This setting opens the row of the second part, so the refusal comes from the two IDs
    // disagreeing and not from a row that was out of reach.
    m_settings.set("PGM_PFL_QSPI_MFC", "4");
    chain({macronix8(), winbond16()}, PGM_OP_PROGRAM, sample_image(16 * 1024));
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(flash(0).memory()[0], 0xFF);
}

TEST_F(QpflEngage, PollingWaitsForASlowFlashWhereTheTableTimeIsTooShort) {
    auto slow = macronix8();
    slow.page_program_ns = 4'000'000;  // above the table's 3000 microseconds
    const auto image = sample_image(16 * 1024);
    chain({slow, slow}, PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY, image);
    // Each flash holds 8 KB of the image but has 16 KB preset to zero. The byte at 12 KB lies
    // beyond every sector the file needs, so it tells a bulk erase from a sector erase.
    for (unsigned f = 0; f < 2; ++f) {
        flash(f).set_memory(0, std::vector<std::uint8_t>(16 * 1024, 0x00));
    }
    EXPECT_FALSE(engage(PGM_MODE_JTAG));  // the fixed wait: pages written while busy are lost
    m_settings.set("PGM_QPFL_POLL_STATUS", "on");
    m_settings.set("PGM_QPFL_BULK_ERASE", "on");  // one bulk erase, though sectors were cheaper
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << texts();
    EXPECT_EQ(cells(image.size()), image);
    EXPECT_EQ(flash(1).memory()[12 * 1024], 0xFF);  // past the file: erased by the bulk erase
}

TEST_F(QpflEngage, AFileLargerThanTheFlashesIsRefused) {
    // 2 MiB of data is 16 megabits against a flash of 8 megabits; the message has to name both
    // sides, and the blank cell 0 shows that the refusal comes before programming.
    chain({macronix8()}, PGM_OP_PROGRAM, std::vector<std::uint8_t>(2 * 1024 * 1024, 0x00));
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_NE(text_of("EPGME_QPFL_POF_SIZE_MISMATCH").find("(16Mb)"), std::string::npos) << texts();
    EXPECT_NE(text_of("EPGME_QPFL_POF_SIZE_MISMATCH").find("QSPI_8Mb"), std::string::npos);
    EXPECT_EQ(flash().memory()[0], 0xFF);
}

// ---- the node ---------------------------------------------------------------------------------

TEST_F(QpflEngage, AnAbsentNodeIsNotFoundAndAnOldNodeIdOnlyUnderTheSetting) {
    // The node carries ID 6 in place of the default 11, and the same bench is then run again with
    // only the setting changed.
    chain({macronix8()}, PGM_OP_PROGRAM, sample_image(16 * 1024), 6);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_NE(text_of("EPGME_SFL_NOT_FOUND").find("device 2"), std::string::npos) << texts();
    m_settings.set("pgm_enable_old_pfl_node_id", "on");
    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << texts();
    EXPECT_EQ(cells(m_image.size()), m_image);
}

TEST_F(QpflEngage, AccessIsWaitedForAndAnAccessNeverGrantedFailsAfterFiveSeconds) {
    const auto image = sample_image(16 * 1024);
    // 1500000 microseconds are 1.5 seconds, inside the five-second limit. The second run has the
    // fault set, so its grant never comes.
    chain({macronix8()}, PGM_OP_PROGRAM, image, 11, {{"grant_us", 1'500'000}});
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << texts();
    EXPECT_EQ(cells(image.size()), image);
    cable().device(m_fpga).set_fault("grant_never", true);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_NE(text_of("EPGME_SFL_GRANTED_FAILED").find("device 2"), std::string::npos) << texts();
}

TEST_F(QpflEngage, TheNameQueryNamesTheFlashesAndGivesTheNodeBack) {
    chain({macronix8(), macronix8()}, PGM_OP_PROGRAM, sample_image(16 * 1024));
    {
        // The inner scope destroys the query before the bench audit below, so a handle or lock it
        // still held would show there.
        PGME_QPFL_ALGORITHM query(&m_programmer, &m_chain, m_programmer.get_chain_id());
        EXPECT_EQ(query.read_ip_flash_name(1), "QSPI_8Mb*2");
        EXPECT_FALSE(query.node_open());
        EXPECT_EQ(query.read_ip_flash_name(0), "");  // no hub there
    }
    EXPECT_TRUE(bench().audit().clean()) << bench().audit().describe();
    EXPECT_EQ(flash(0).memory()[0], 0xFF);  // a query programs nothing
}

TEST_F(QpflEngage, AnFpgaWithoutTheLoaderImageHasNoNode) {
    // Built by hand because chain() always marks the loader image as loaded; this hub lists the
    // node but has no "loaded" entry.
    m_file = std::make_unique<FileDevice>(16 * 1024);
    add_device("VF5C40", 0);
    attach(*add_device("VF2A20", 0, "debug_hub",
                       {{"nodes", nlohmann::json::array({qpfl_node({macronix8()})})}}),
           PGM_OP_PROGRAM, sample_image(16 * 1024));
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_NE(text_of("EPGME_SFL_NOT_FOUND").find("device 2"), std::string::npos) << texts();
}

TEST_F(QpflEngage, OnlyTheSelectedDeviceOfThreeIsInitializedAndEnded) {
    m_file = std::make_unique<FileDevice>(16 * 1024);
    const nlohmann::json hub = {{"nodes", nlohmann::json::array({qpfl_node({macronix8()})})},
                                {"loaded", {"qpfl"}}};
    // All three FPGAs carry the same hub and loader, and only the middle element gets a flash
    // child, so the empty instruction lists below prove that the others were left alone.
    for (unsigned i = 0; i < 3; ++i) {
        PGM_CHAIN_ELEMENT* e = add_device("VF2A20", 0, "debug_hub", hub);
        if (i == 1) {
            attach(*e, PGM_OP_PROGRAM, sample_image(16 * 1024));
        }
    }
    // chain() is not used here, so the index that loader() and cells() rely on is set by hand.
    m_fpga = 1;
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << texts();
    EXPECT_TRUE(loader(0).instructions().empty());
    EXPECT_TRUE(loader(2).instructions().empty());
    ASSERT_FALSE(loader(1).instructions().empty());
    EXPECT_EQ(loader(1).instructions().back(), 255u);  // released by end
    EXPECT_EQ(cells(m_image.size()), m_image);
}

TEST_F(QpflEngage, EndStartsConfigurationWhenTheElementAsksForIt) {
    PGM_CHAIN_ELEMENT* e = chain({macronix8()}, PGM_OP_PROGRAM, sample_image(16 * 1024));
    e->set_initiate_config(true);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << texts();
    EXPECT_EQ(dynamic_cast<sim::DebugHub&>(cable().device(m_fpga)).config_requests(), 1u);
}

TEST_F(QpflEngage, AnElementMarkedOnlyForTheParallelLoaderIsNotTheQuadSpiPhases) {
    add_device("VF5C40", 0);
    PGM_CHAIN_ELEMENT* e =
        add_device("VF2A20", 0, "debug_hub", {{"nodes", nlohmann::json::array()}});
    e->set_has_pfl_child(true);
    PGM_CHILD child;
    child.kind = 4;
    child.op_mask = PGM_OP_PROGRAM;
    child.device = tamsel::testing::database_device("CFI_8Mb");
    child.display_name = "CFI flash";
    e->add_child(child);
    unsigned long sram_result = 0;
    // The phase is asked directly, without a run. The structure holds pointers to the chain and to
    // a local variable, so it must not be used beyond this test.
    PGME_RUN run{&m_programmer, PGM_MODE_JTAG, &m_chain, nullptr, nullptr, 0, false, &sram_result};
    auto phase = pgme_make_qpfl_phase(run);
    EXPECT_EQ(phase->serves(run, 1), unsigned{PGME_SERVES_NOTHING});
    // The same element marked for the quad-SPI loader is.
    e->set_has_qpfl_child(true);
    EXPECT_EQ(phase->serves(run, 1), unsigned{PGME_SERVES_CHILDREN});
}

// ---- stop and faults ----------------------------------------------------------------------------

TEST_F(QpflEngage, UserStopLeavesNothingHeld) {
    chain({macronix8()}, PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY, sample_image(32 * 1024));
    stop_at_first_progress();
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted("IPGME_OPERATION_CANCELLED")) << texts();
    // Guards the next line, since back() on an empty list is undefined, and shows that the stop
    // came after the node had been opened.
    EXPECT_FALSE(loader().instructions().empty());
    EXPECT_EQ(loader().instructions().back(), 255u);
}

TEST_F(QpflEngage, EveryServerAndHubFailureFailsTheRunAndLeavesNothingHeld) {
    // The sweep repeats the whole run for each failing call, so the image is kept to 1 KB. Its two
    // data bytes fall into different 512-byte loader pages: byte 10 is address 5 and byte 700 is
    // address 350 of flash 0.
    std::vector<std::uint8_t> image(1024, 0xFF);
    image[10] = 0x12;
    image[700] = 0x34;
    chain({macronix8(), macronix8()}, PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY, image);
    tamsel::testing::FAULT_SWEEP sweep;
    sweep.mode = PGM_MODE_JTAG;
    // Every run finds the flashes as the first did (registers and cells, powered up anew).
    const nlohmann::json before[2] = {flash(0).save_state(), flash(1).save_state()};
    sweep.before_each = [&] {
        // The saved state brings back the blank cells and registers before the power cycle;
        // without this, a run would start from whatever the failed run before it had left.
        for (unsigned f = 0; f < 2; ++f) {
            flash(f).load_state(before[f]);
            flash(f).power_cycle();
        }
        loader().reset();
        cable().scanned = false;
    };
    // The hub library closes its own handles once more when the first try fails; the node
    // and hub are given back once more too.
    sweep.tolerated.insert(
        {"zep_close_device", "zep_unlock", "zep_unlock_chain", "sld_hub_close", "sld_node_close"});
    // A sweep that injected nothing would pass without testing anything, so the count must not be
    // zero.
    EXPECT_GT(sweep_faults(sweep), 0u);
    sweep.calls = "sld_*";
    EXPECT_GT(sweep_faults(sweep), 0u);
}

}  // namespace
