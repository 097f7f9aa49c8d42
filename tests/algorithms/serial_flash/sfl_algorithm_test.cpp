// Serial flash behind the serial flash loader of an FPGA, end to end through the algorithm on the
// bench: the FPGA (a debug hub configured with a loader image) sits in the middle of a chain of
// three, its loader node drives one to three flash models. Assertions are on the flash cells
// and registers, the posted messages and the bench audit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_bitfield.h>
#include <murla/msg.h>
#include <zofos/cfg.h>

#include "kelvo/sram_bitstream.h"
#include "pgme_engine.h"
#include "serial_flash/pgme_sfl_algorithm.h"
#include "sim/flash/spi_nor.h"
#include "sim/models/debug_hub.h"
#include "sim/models/sfl_loader.h"
#include "support/chain_elements.h"
#include "support/engine_fixture.h"

namespace {

// Positions count from 0 here and from 1 in the messages, so this FPGA appears as device 2 in the
// texts.
constexpr unsigned kFpga = 1;              // chain position of the FPGA with the loader
constexpr std::uint32_t kMbit = 1u << 17;  // bytes

// Flashes of the bench, each matching a record of data/serial_flash.json.
sim::SpiNorParams vsc4() {  // silicon ID 0x12
    sim::SpiNorParams p;
    p.name = "vsc4";
    p.silicon_id = 0x12;
    p.jedec_id = {0x00, 0x00, 0x00};
    // 4 * 131072 = 524288 bytes, which makes eight sectors of 64 KB.
    p.size_bytes = 4 * kMbit;
    p.bulk_erase_ns = 5'000'000;
    p.sector_erase_ns = 2'000'000;
    return p;
}
sim::SpiNorParams winbond64() {  // 0xEF 0x40 0x17
    sim::SpiNorParams p;
    p.name = "wb64";
    p.jedec_id = {0xEF, 0x40, 0x17};
    // 8 MiB, or 128 sectors of 64 KB; the sector numbers in the speed-mode and protection tests
    // rest on this.
    p.size_bytes = 64 * kMbit;
    p.bulk_erase_ns = 200'000'000;
    return p;
}
sim::SpiNorParams micron128() {  // 0x20 0xBA 0x18, "VDNQ128"
    sim::SpiNorParams p;
    p.name = "vdnq128";
    p.jedec_id = {0x20, 0xBA, 0x18};
    p.size_bytes = 128 * kMbit;
    p.micron_nvcr = true;
    p.flag_status = true;
    // Bits 2, 3, 4 and 6 of the status register are the protection bits. Bit 5 is kept apart in
    // tb_mask, so the two masks do not overlap.
    p.bp_mask = 0x5C;
    p.tb_mask = 0x20;
    p.protection_division = 8;
    return p;
}
sim::SpiNorParams spansion128() {  // 0x01 0x20 0x18, configuration register
    sim::SpiNorParams p;
    p.name = "sp128";
    p.jedec_id = {0x01, 0x20, 0x18};
    p.size_bytes = 128 * kMbit;
    p.config_register = true;
    p.protection_division = 8;
    return p;
}

sim::SpiNorParams spansion256() {  // 0x01 0x02 0x19, bank register for 4-byte addresses
    // Starts from the 128-megabit part to keep its configuration register and then replaces the
    // ID, the size and the protection division.
    sim::SpiNorParams p = spansion128();
    p.name = "sp256";
    p.jedec_id = {0x01, 0x02, 0x19};
    p.size_bytes = 256 * kMbit;
    p.four_byte = true;
    p.bank_register = true;
    // This part already has the value that the quad set-up aims for: 0x82 under the mask 0xC2, the
    // same pattern the test of the 128-megabit part expects after its run.
    p.config = 0x82;
    p.protection_division = 9;
    return p;
}
sim::SpiNorParams macronix256() {  // 0xC2 0x20 0x19, 4-byte addresses
    sim::SpiNorParams p;
    p.name = "mx256";
    p.jedec_id = {0xC2, 0x20, 0x19};
    p.size_bytes = 256 * kMbit;
    p.four_byte = true;
    p.bp_mask = 0x3C;
    p.protection_division = 9;
    return p;
}
sim::SpiNorParams micron256() {  // 0x20 0xBA 0x19, "VDNQ256": Micron register, 4-byte
    // Inherits the non-volatile register, the flag status and both protection masks from the
    // 128-megabit part.
    sim::SpiNorParams p = micron128();
    p.name = "vdnq256";
    p.jedec_id = {0x20, 0xBA, 0x19};
    p.size_bytes = 256 * kMbit;
    p.four_byte = true;
    p.protection_division = 9;
    return p;
}
// A programming-file device of its own size (and sector size), with a blank image.
struct FileDevice {
    // Copies a database record and gives it a file entry of its own under the name TESTFILE; the
    // device name and the entry name have to agree. The sector size defaults to 64 KB, and the
    // test of a refused size passes 0.
    FileDevice(const char* base, std::size_t bytes, unsigned sector_kbytes = 64) {
        auto info = std::make_unique<PGMIO_PCF_FILE_INFO>();
        info->m_name = "TESTFILE";
        info->m_device_bit_count = std::uint64_t{bytes} * 8;
        info->m_asc.sector_kbytes = static_cast<std::uint16_t>(sector_kbytes);
        pcf.add("TESTFILE", std::move(info));
        device = *tamsel::testing::database_device(base);
        device.m_name = "TESTFILE";
        // Points into this object, so a FileDevice must not be moved and has to outlive the
        // elements and the algorithm that use its device.
        device.m_pcf = &pcf;
        image.assign(bytes, 0xFF);
    }
    PGM_PCF_CONTAINER pcf;
    PGM_DEVICE device;
    std::vector<std::uint8_t> image;
};

// A programming file made for `flashes` cascaded 128-Mbit flashes.
struct CascadeFile : FileDevice {
    // The count is widened before the multiplication; three flashes give 3 * 16777216 = 50331648
    // bytes. In the image, flash n starts at n * 128 * kMbit.
    explicit CascadeFile(unsigned flashes)
        : FileDevice("VSC128", std::size_t{flashes} * 128 * kMbit) {}
};

// The tests fill this by position, as in {version, flashes, extra, latency}, so the order of the
// fields has to stay.
struct LoaderSetup {
    unsigned version = 1;
    std::vector<sim::SpiNorParams> flashes;
    nlohmann::json extra = nlohmann::json::object();  // more sfl node parameters
    std::uint64_t latency_us = 100;
    // A second FPGA with a loader in place of the last device (none when empty).
    std::vector<sim::SpiNorParams> second = {};
};

// A test calls build() for the simulated devices, elements() for the chain that describes them,
// and then run(), or algorithm() where it has to look between initialize and end. The two
// descriptions must list the same devices in the same order, because kFpga indexes both. What
// run() learns is copied into the last_ members, since the algorithm object is gone when it
// returns.
class SflRun : public tamsel::testing::ENGINE_BENCH_TEST {
  protected:
    // The bench starts without a cable, because build() adds one with the latency the test asks
    // for.
    std::shared_ptr<sim::Bench> make_bench() override { return std::make_shared<sim::Bench>(); }

    // The bench: VF5C40, the FPGA with its hub (another node, a node that looks like a loader
    // but comes from another maker, then the loader), VF5C40.
    void build(const LoaderSetup& s) {
        sim::CableConfig cfg;
        cfg.latency_ns = s.latency_us * 1000;
        sim::Cable& c = bench().add_cable(cfg);
        nlohmann::json flashes = nlohmann::json::array();
        for (const auto& f : s.flashes) {
            flashes.push_back(f.to_json());
        }
        nlohmann::json sfl = {{"type", "sfl"},
                              {"id", 4},
                              {"version", s.version},
                              {"loader", "sfl"},
                              {"flashes", flashes}};
        // Applied after the defaults, so a test can add a key such as grant_us or replace one that
        // is already there.
        for (const auto& [k, v] : s.extra.items()) {
            sfl[k] = v;
        }
        // The order of the nodes is their order on the hub, so the loader is third. The second
        // node shares its ID 4, which means a search by ID alone would stop too early.
        const nlohmann::json params = {{"nodes",
                                        {{{"id", 9}, {"ir_width", 6}},
                                         {{"id", 4}, {"manufacturer", 0x21}, {"ir_width", 4}},
                                         sfl}},
                                       {"loaded", {"sfl"}}};
        c.add_device("VF5C40");
        c.add_device("VF2A20", "debug_hub", params);
        if (s.second.empty()) {
            c.add_device("VF5C40");
        } else {
            // The second loader has the same version but does not get the extra parameters, so a
            // fault or a grant time set through them concerns the first FPGA only.
            nlohmann::json f2 = nlohmann::json::array();
            for (const auto& f : s.second) {
                f2.push_back(f.to_json());
            }
            c.add_device("VF2A20", "debug_hub",
                         {{"nodes",
                           {{{"type", "sfl"},
                             {"id", 4},
                             {"version", s.version},
                             {"loader", "sfl"},
                             {"flashes", f2}}}},
                          {"loaded", {"sfl"}}});
        }
        // The cable has to exist before the programmer can select it. A failed ASSERT leaves only
        // build(); the calling test goes on.
        ASSERT_TRUE(m_owner.set_hardware(1));
    }
    // Valid only when build() was given a second set of flashes; otherwise position 2 is a plain
    // device and the cast throws std::bad_cast.
    sim::SflLoaderNode& loader2() {
        return *dynamic_cast<sim::DebugHub&>(cable().device(2)).find_node<sim::SflLoaderNode>();
    }

    sim::DebugHub& hub() { return dynamic_cast<sim::DebugHub&>(cable().device(kFpga)); }
    sim::SflLoaderNode& loader() { return *hub().find_node<sim::SflLoaderNode>(); }
    sim::SpiNorFlash& flash(std::size_t cs = 0) { return loader().flash(cs); }

    // The chain elements: the FPGA carries the loader and one flash child of `device`.
    void elements(PGM_DEVICE* device, unsigned ops, const std::vector<std::uint8_t>& image,
                  unsigned cascaded = 1, PGM_DEVICE* second = nullptr) {
        // The elements follow the device order of build(): a plain device, the loader FPGA, then a
        // second loader or another plain device. The second loader takes the same operations and
        // image but always counts as one flash.
        m_chain->add("VF5C40", 0);
        loader_element(device, ops, image, cascaded);
        if (second) {
            loader_element(second, ops, image, 1);
        } else {
            m_chain->add("VF5C40", 0);
        }
    }
    // The operations are set on the element and on its flash child alike. The device is held by
    // pointer and must outlive the chain, and the image length is passed in bits.
    void loader_element(PGM_DEVICE* device, unsigned ops, const std::vector<std::uint8_t>& image,
                        unsigned cascaded) {
        PGM_CHAIN_ELEMENT* e = m_chain->add("VF2A20", ops);
        e->set_sfl(true);
        PGM_CHILD child;
        child.kind = 4;
        child.op_mask = ops;
        child.device = device;
        e->add_child(child);
        e->set_flag(PGM_FLAG_ASC_FLASH_COUNT, cascaded);
        auto* bf = new PGMIO_BITFIELD("test", 8ull * image.size());
        bf->init_sec_bitfield(image.data(), 0);
        e->set_bitfield(bf);
    }
    void elements(const char* device, unsigned ops, const std::vector<std::uint8_t>& image) {
        elements(tamsel::testing::database_device(device), ops, image);
    }
    // An image of the size the device's programming file gives.
    static std::vector<std::uint8_t> image_for(const char* device, std::uint8_t fill = 0xFF) {
        // The length comes from the first file entry of the device, in bits, so it fits the device
        // by construction and is not taken from the flash model.
        const PGM_DEVICE* d = tamsel::testing::database_device(device);
        const auto bits =
            d->get_pcf_info()->get_pcf_file_info(d->get_name())[0]->get_device_bit_count();
        return std::vector<std::uint8_t>(bits / 8, fill);
    }

    // Built over the present chain elements, so elements() comes first, and m_chain must not be
    // replaced while the returned object is in use.
    std::unique_ptr<PGME_SFL_ALGORITHM> algorithm() {
        return std::make_unique<PGME_SFL_ALGORITHM>(&m_owner, m_chain->elements(), chain(), 1);
    }
    // initialize, then erase when asked, then end (always).
    bool run(bool erase = true) {
        auto sfl = algorithm();
        bool ok = sfl->initialize(DEFAULT_STATE);
        if (ok && erase) {
            ok = sfl->erase(DEFAULT_STATE);
        }
        // The name is asked for only after a good run or when the flash manager has a mapping for
        // the FPGA. A run that failed before identification gives an empty name.
        last_name_ = ok || sfl->get_flash_manager()->get_flash_mapping_index(kFpga, true) !=
                                 PGMIO_FLASH_MANAGER::UNMAPPED
                         ? name_of(*sfl)
                         : "";
        // Read before end(), while the algorithm still holds what it found.
        last_detected_ = sfl->detected_flash_count(kFpga);
        last_hub_ = {sfl->hub_address_bits(kFpga), sfl->sfl_node_address(kFpga),
                     sfl->hub_ir_length(kFpga)};
        // Reached on failure as well, so a failed initialize or erase still gives back what it had
        // taken.
        sfl->end();
        return ok;
    }
    static std::string name_of(PGME_SFL_ALGORITHM& a) {
        return a.get_flash_manager()->sfl_get_device_name(kFpga);
    }

    bool posted(unsigned number) const {
        const auto numbers = m_messages.numbers();
        return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
    }
    std::string texts() const {
        std::string s;
        for (const auto& t : m_messages.texts()) {
            s += t + "\n";
        }
        return s;
    }
    bool blank(std::size_t cs = 0) {
        // Takes a copy of all cells once, so both iterators below belong to the same buffer.
        const auto m = flash(cs).memory();
        return std::all_of(m.begin(), m.end(), [](std::uint8_t b) { return b == 0xFF; });
    }

    PGME_PROGRAMMER m_owner;
    // Held by pointer so that a test with several runs can start again from an empty chain; adding
    // to the old one would describe more devices than the bench has.
    std::unique_ptr<tamsel::testing::CHAIN_ELEMENTS> m_chain =
        std::make_unique<tamsel::testing::CHAIN_ELEMENTS>();
    std::string last_name_;
    unsigned last_detected_ = 0;
    // Address bits of the hub, address of the loader node and instruction length of the hub, in
    // this order.
    std::vector<unsigned> last_hub_;
};

TEST_F(SflRun, FindsTheLoaderNodeBehindTheOthersOfItsHub) {
    build({1, {winbond64()}});
    elements("VSC64", PGM_OP_PROGRAM, image_for("VSC64"));
    ASSERT_TRUE(run(false)) << texts();
    // Three nodes: two address bits, the loader third (the second has id 4 from another maker).
    EXPECT_EQ(last_hub_, (std::vector<unsigned>{2, 3, 12}));
    EXPECT_EQ(last_name_, "WB_SERIAL_64");
    // The text gives 0x16 for a part whose JEDEC ID ends in 0x17: the message shows the silicon ID
    // and not the raw ID byte.
    EXPECT_NE(texts().find("Device 2 silicon ID is 0x16"), std::string::npos) << texts();
    EXPECT_TRUE(cable().device(0).model() == "generic");
}

TEST_F(SflRun, LoaderIsOnlyThereWhileTheFpgaHoldsTheLoaderImage) {
    build({1, {winbond64()}});
    elements("VSC64", PGM_OP_PROGRAM, image_for("VSC64"));
    // Configured with a design of its own, the FPGA has no loader: the hub lists two nodes.
    sim::DebugHub& h = hub();
    // Changes only the configuration memory in the saved state and loads it back, so the hub is
    // the same apart from the design the FPGA holds.
    nlohmann::json state = h.save_state();
    std::vector<std::uint8_t> other(64, 0x5A);
    state["memory"] = [&] {
        std::string hex;
        for (std::uint8_t b : other) {
            // Two hex digits and the terminating zero; the 64 bytes become a string of 128
            // characters.
            char buf[3];
            std::snprintf(buf, sizeof buf, "%02x", b);
            hex += buf;
        }
        return hex;
    }();
    h.load_state(state);
    // The loader node is gone, while the two nodes that do not depend on a loader image remain.
    EXPECT_EQ(h.present().size(), 2u);
    EXPECT_FALSE(run(false));
    EXPECT_TRUE(posted(209062)) << texts();
    EXPECT_NE(texts().find("Flash Loader IP not loaded on device 2"), std::string::npos);
}

TEST_F(SflRun, EndStartsConfigurationFromTheFlashWhenAsked) {
    build({1, {vsc4()}});
    // The flash holds a loader image: the FPGA configures from it and has its loader again.
    const auto data = sim::loader_image({"sfl"}, 8192);  // VF2A20 takes 65,536 bits
    const auto framed = sram_bitstream_build(data.data(), data.size());
    std::vector<std::uint8_t> cells(framed.size());
    // The cells hold every byte of the framed stream with its bits reversed, so 0x01 is stored as
    // 0x80. The comparison with the original data at the end only holds if configuration undoes
    // both the framing and this reversal.
    for (std::size_t i = 0; i < framed.size(); ++i) {
        std::uint8_t v = framed[i], r = 0;
        for (unsigned b = 0; b < 8; ++b) {
            r = static_cast<std::uint8_t>(r | (((v >> b) & 1u) << (7 - b)));
        }
        cells[i] = r;
    }
    flash().set_memory(0, cells);
    elements("VSC4", PGM_OP_PROGRAM, image_for("VSC4"));
    (*m_chain)[kFpga].set_initiate_config(true);
    // Run without the erase, which would wipe the stream that end() is about to configure the FPGA
    // from.
    ASSERT_TRUE(run(false)) << texts();
    EXPECT_EQ(hub().config_requests(), 1u);
    EXPECT_TRUE(hub().user_mode());
    EXPECT_EQ(hub().memory(), data);
    // All three nodes again, so the loader came back with the image read from the flash.
    EXPECT_EQ(hub().present().size(), 3u);
}

TEST_F(SflRun, FlashesKeepTheirCellsInTheSavedState) {
    build({1, {vsc4(), vsc4()}});
    flash(1).set_memory(100, std::vector<std::uint8_t>{1, 2, 3});
    const nlohmann::json state = hub().save_state();
    flash(1).set_memory(100, std::vector<std::uint8_t>{9, 9, 9});
    hub().load_state(state);
    // Address 101 is the second of the three bytes written at 100, so the saved 2 has replaced the
    // later 9.
    EXPECT_EQ(flash(1).memory()[101], 2);
    nlohmann::json bad = state;
    // A state with fewer nodes than the hub has does not fit it and must be refused.
    bad["nodes"] = nlohmann::json::array();
    EXPECT_THROW(hub().load_state(bad), sim::BenchError);
}

struct IdCase {
    const char* name;
    unsigned version;
    std::vector<sim::SpiNorParams> flashes;
    const char* device;  // programming-file device
    const char* flash_name;
    const char* siid;  // text of the silicon-ID message
    // Flash count reported after the run. The version 0 rows expect 0 and the others 1, even
    // though each bench has one flash.
    unsigned detected;
};

class SflIdentify : public SflRun, public ::testing::WithParamInterface<IdCase> {};

TEST_P(SflIdentify, NamesTheFlashAndShowsItsSiliconId) {
    const IdCase& c = GetParam();
    build({c.version, c.flashes});
    elements(c.device, PGM_OP_PROGRAM, image_for(c.device));
    ASSERT_TRUE(run(false)) << texts();
    EXPECT_EQ(last_name_, c.flash_name);
    EXPECT_NE(texts().find(std::string("Device 2 silicon ID is ") + c.siid), std::string::npos)
        << texts();
    EXPECT_EQ(last_detected_, c.detected);
}

// The same parts run on loader versions 0, 1 and 2, so the name and the silicon ID must not depend
// on how the loader reaches the flash. The first field becomes part of the test name and has to be
// unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(
    Parts, SflIdentify,
    ::testing::Values(
        IdCase{"BasicSiliconId", 0, {vsc4()}, "VSC4", "VSC4", "0x12", 0},
        IdCase{"BasicJedec", 0, {winbond64()}, "VSC64", "WB_SERIAL_64", "0x16", 0},
        IdCase{"BasicSpansion", 0, {spansion128()}, "VSC128", "SP_SERIAL_128", "0x18", 0},
        IdCase{"BasicMicron", 0, {micron128()}, "VSC128", "VDNQ128", "0x18", 0},
        IdCase{"EnhancedSiliconId", 1, {vsc4()}, "VSC4", "VSC4", "0x12", 1},
        IdCase{"EnhancedJedec", 1, {winbond64()}, "VSC64", "WB_SERIAL_64", "0x16", 1},
        IdCase{"SpeedModeJedec", 2, {winbond64()}, "VSC64", "WB_SERIAL_64", "0x16", 1}),
    [](const auto& info) { return info.param.name; });

TEST_F(SflRun, SiliconIdOfANewerFileDeviceIsCheckedByJedec) {
    // VSC16 programming files belong to flashes identified by JEDEC: a 0x14 silicon ID alone
    // (the VSC16 record) does not do.
    sim::SpiNorParams p = vsc4();
    // The silicon ID would match, but the model keeps the zero JEDEC bytes of the smaller part, so
    // the second check must turn it down.
    p.silicon_id = 0x14;
    p.size_bytes = 16 * kMbit;
    build({1, {p}});
    elements("VSC16", PGM_OP_PROGRAM, image_for("VSC16"));
    EXPECT_FALSE(run(false));
    EXPECT_TRUE(posted(209025)) << texts();
}

TEST_F(SflRun, MicronFlashLeftInQuadModeIsBroughtBackAndConfigured) {
    sim::SpiNorParams p = micron128();
    p.nvcr = 0xFFF7;  // quad I/O protocol from power-up
    build({1, {p}});
    // Makes sure the flash really powers up on four lines; without that the recovery would have
    // nothing to do and the test would prove nothing.
    ASSERT_EQ(flash().protocol_lines(), 4u);
    elements("VSC128", PGM_OP_PROGRAM, image_for("VSC128"));
    ASSERT_TRUE(run(false)) << texts();
    EXPECT_EQ(last_name_, "VDNQ128");
    EXPECT_NE(texts().find("Device 2 silicon ID is 0x18"), std::string::npos) << texts();
    EXPECT_EQ(flash().protocol_lines(), 1u);
    // The recovery wrote E0 0xEF, E1 0xCF; the check then set the value of the FPGA's mode:
    // mode 0 expects E0 0xEE under 0x1E (E0 bit 0 and E1 bits 4-7 kept).
    EXPECT_EQ(flash().nv_config() & 0xFF, 0xEFu);
    EXPECT_EQ(flash().nv_config() >> 8, 0xCFu);
    // The register is loaded again at power-up, so one line after the cycle proves that the
    // recovery lasts and did not change the running mode alone.
    flash().power_cycle();
    EXPECT_EQ(flash().protocol_lines(), 1u);
}

TEST_F(SflRun, MicronQuadFlashWithoutRecoveryIsNotRecognised) {
    sim::SpiNorParams p = micron128();
    p.nvcr = 0xFFF7;
    // Same flash as in the test before, with the recovery switched off on the loader; the flash
    // must stay on four lines and go unrecognised.
    build({1, {p}, {{"io_recovery", false}}});
    elements("VSC128", PGM_OP_PROGRAM, image_for("VSC128"));
    EXPECT_FALSE(run(false));
    EXPECT_TRUE(posted(209025)) << texts();
    EXPECT_EQ(flash().protocol_lines(), 4u);
}

TEST_F(SflRun, SpansionConfigurationRegisterIsSetForQuad) {
    build({1, {spansion128()}});
    elements("VSC128", PGM_OP_PROGRAM, image_for("VSC128"));
    ASSERT_TRUE(run(false)) << texts();
    EXPECT_EQ(last_name_, "SP_SERIAL_128");
    // Under the mask 0xC2, bits 7 and 1 must be set and bit 6 clear; the other bits may hold
    // anything.
    EXPECT_EQ(flash().config() & 0xC2, 0x82);
}

TEST_F(SflRun, ThreeCascadedFlashesAreIdentifiedTogether) {
    build({1, {spansion128(), spansion128(), spansion128()}});
    CascadeFile file(3);
    // The count of 3 must agree with both the bench and the size of the file, as the refusal tests
    // below show.
    elements(&file.device, PGM_OP_PROGRAM, file.image, 3);
    ASSERT_TRUE(run(false)) << texts();
    EXPECT_EQ(last_detected_, 3u);
    // Every chip select is looked at, because a set-up that reached only the first flash would
    // still give the right count.
    for (unsigned cs = 0; cs < 3; ++cs) {
        EXPECT_EQ(flash(cs).config() & 0xC2, 0x82) << cs;
    }
}

TEST_F(SflRun, CascadedFlashesThatDifferAreRefused) {
    // Both parts have 128 megabits, so the total size fits the file and only the differing IDs can
    // cause the refusal.
    build({1, {spansion128(), micron128()}});
    CascadeFile file(2);
    elements(&file.device, PGM_OP_PROGRAM, file.image, 2);
    EXPECT_FALSE(run(false));
    EXPECT_TRUE(posted(16280)) << texts();
}

TEST_F(SflRun, ChipSelectCountOutsideOneToEightCountsAsOne) {
    // 12 is beyond the limit of eight, so the loader is taken to have one chip select and the run
    // goes on.
    build({1, {winbond64()}, {{"chip_selects", 12}}});
    elements("VSC64", PGM_OP_PROGRAM, image_for("VSC64"));
    ASSERT_TRUE(run(false)) << texts();
    EXPECT_EQ(last_detected_, 1u);
}

TEST_F(SflRun, ChipSelectsWithoutAFlashEndTheProbe) {
    // Three chip selects but two flashes: the empty third one must end the probe quietly, without
    // the message for an unrecognised flash.
    build({1, {spansion128(), spansion128()}, {{"chip_selects", 3}}});
    CascadeFile file(2);
    elements(&file.device, PGM_OP_PROGRAM, file.image, 2);
    ASSERT_TRUE(run(false)) << texts();
    EXPECT_EQ(last_detected_, 2u);
    EXPECT_EQ(last_name_, "SP_SERIAL_128");
    EXPECT_FALSE(posted(209025)) << texts();
}

TEST_F(SflRun, FileForOneFlashOnAMultiFlashLoaderNeedsTheLargeFlashes) {
    build({1, {winbond64(), winbond64()}});
    elements("VSC64", PGM_OP_PROGRAM, image_for("VSC64"));
    EXPECT_FALSE(run(false));
    EXPECT_TRUE(posted(16281)) << texts();
    // The text gives count and size of both sides, one flash of 64 megabits in the file against
    // two on the board.
    EXPECT_NE(texts().find("Expected serial flash of 1 64 Mb, but found serial flash devices of 2 "
                           "64 Mb"),
              std::string::npos)
        << texts();
}

TEST_F(SflRun, FileForSeveralFlashesOnASingleFlashLoaderIsRefused) {
    build({1, {spansion128()}});
    // The reverse of the previous mismatch: the file expects two flashes and the loader has one,
    // which has a message number of its own.
    CascadeFile file(2);
    elements(&file.device, PGM_OP_PROGRAM, file.image, 2);
    EXPECT_FALSE(run(false));
    EXPECT_TRUE(posted(16284)) << texts();
}

TEST_F(SflRun, GrantThatNeverComesFailsWithItsMessage) {
    // A null grant time means that access is never granted.
    build({1, {winbond64()}, {{"grant_us", nullptr}}});
    elements("VSC64", PGM_OP_PROGRAM, image_for("VSC64"));
    const std::uint64_t t0 = bench().now_ns();
    EXPECT_FALSE(run(false));
    EXPECT_TRUE(posted(209075)) << texts();
    EXPECT_NE(texts().find("Serial Flash Loader Active Serial Memory Interface on device 2 is not "
                           "granted ."),
              std::string::npos);
    // Five seconds on the bench clock, so the wait is simulated and takes no such time in reality.
    EXPECT_GT(bench().now_ns() - t0, 5'000'000'000ull);
}

TEST_F(SflRun, GrantAfterTwoSecondsIsWaitedFor) {
    // 2000000 microseconds are two seconds, well inside the five-second limit of the test before.
    build({1, {winbond64()}, {{"grant_us", 2'000'000}}});
    elements("VSC64", PGM_OP_PROGRAM, image_for("VSC64"));
    ASSERT_TRUE(run(false)) << texts();
    EXPECT_EQ(last_name_, "WB_SERIAL_64");
}

// ---- erase -------------------------------------------------------------------------------------

class SflErase : public SflRun, public ::testing::WithParamInterface<unsigned> {};

TEST_P(SflErase, BulkEraseLeavesTheFlashErased) {
    build({GetParam(), {winbond64()}});
    // All 8 MiB are preset to zero, so a single sector left out would show in blank().
    flash().set_memory(0, std::vector<std::uint8_t>(64 * kMbit, 0x00));
    elements("VSC64", PGM_OP_ERASE, image_for("VSC64"));
    m_settings.set("perform_enhanced_asc_bulk_erase", "on");
    ASSERT_TRUE(run()) << texts();
    EXPECT_TRUE(blank());
    EXPECT_TRUE(posted(209044));
}

// Loaders without speed mode, asked for sector erase.
class SflSectorLoop : public SflRun, public ::testing::WithParamInterface<unsigned> {};

TEST_P(SflSectorLoop, ErasesEverySectorOfTheImage) {
    m_settings.set("perform_asc_sector_erase", "on");
    build({GetParam(), {vsc4()}});
    // Fills all eight sectors, so the loop has to reach the last one as well.
    flash().set_memory(0, std::vector<std::uint8_t>(4 * kMbit, 0x00));
    elements("VSC4", PGM_OP_ERASE, image_for("VSC4"));
    ASSERT_TRUE(run()) << texts();
    EXPECT_TRUE(blank());
}

TEST_P(SflErase, PartialLastSectorIsErasedToo) {
    if (GetParam() == 2) {
        m_settings.set("perform_asc_sector_erase", "off");
    } else {
        m_settings.set("perform_asc_sector_erase", "on");
    }
    build({GetParam(), {vsc4()}});
    flash().set_memory(0, std::vector<std::uint8_t>(4 * kMbit, 0x00));
    // 480 KB are 491520 bytes; divided by 65536 that is 7.5, so a count rounded down would stop
    // after sector 6.
    FileDevice file("VSC4", 480 * 1024);  // seven and a half sectors
    // Data in the last half sector, so that a loader which skips blank parts of the image still
    // has to erase it.
    file.image.back() = 0x00;
    elements(&file.device, PGM_OP_ERASE | PGM_OP_PROGRAM, file.image);
    ASSERT_TRUE(run()) << texts();
    // The first byte of sector 7, at 458752, and the last byte of the file, at 491519, lie on
    // either side of the half sector.
    EXPECT_EQ(flash().memory()[7 * 0x10000], 0xFF);
    EXPECT_EQ(flash().memory()[480 * 1024 - 1], 0xFF);
}

TEST_F(SflRun, ZeroSectorSizeIsRefused) {
    m_settings.set("perform_asc_sector_erase", "on");
    build({0, {vsc4()}});
    // The third argument is the sector size of the file, here 0.
    FileDevice file("VSC4", 512 * 1024, 0);
    elements(&file.device, PGM_OP_ERASE, file.image);
    auto sfl = algorithm();
    ASSERT_TRUE(sfl->initialize(DEFAULT_STATE)) << texts();
    // The size is first needed by the erase, so initialize succeeds and the error comes here.
    // end() is still called, as the algorithm holds its resources at this point.
    EXPECT_THROW(sfl->erase(DEFAULT_STATE), MSG_INTERNAL_ERROR);
    sfl->end();
}

TEST_F(SflRun, SpeedModeErasesOnlyTheSectorsTheImageUses) {
    build({2, {winbond64()}});
    flash().set_memory(0, std::vector<std::uint8_t>(64 * kMbit, 0x00));
    auto image = image_for("VSC64");
    // Offset 65541 lies in sector 1. The last byte of the 8 MiB image lies in sector 127, so
    // sectors 1 and 127 are the only ones with data.
    image[0x10000 + 5] = 0x12;  // sector 1
    image.back() = 0x34;        // the last sector
    elements("VSC64", PGM_OP_ERASE | PGM_OP_PROGRAM, image);
    ASSERT_TRUE(run()) << texts();
    const auto m = flash().memory();
    // Tests the whole 64 KB of a sector, so a partial erase would fail both the kept and the
    // erased case.
    auto sector_is = [&](std::size_t s, std::uint8_t v) {
        return std::all_of(m.begin() + s * 0x10000, m.begin() + (s + 1) * 0x10000,
                           [v](std::uint8_t b) { return b == v; });
    };
    EXPECT_TRUE(sector_is(0, 0x00));
    EXPECT_TRUE(sector_is(1, 0xFF));
    EXPECT_TRUE(sector_is(2, 0x00));
    EXPECT_TRUE(sector_is(127, 0xFF));
}

TEST_F(SflRun, FlashThatStaysBusyFailsTheEraseInSimulatedTime) {
    // Long round trips keep the number of polls small: the time-out is on the bench clock.
    build({1, {winbond64()}, {}, 200'000});
    elements("VSC64", PGM_OP_ERASE, image_for("VSC64"));
    m_settings.set("perform_enhanced_asc_bulk_erase", "on");
    auto sfl = algorithm();
    ASSERT_TRUE(sfl->initialize(DEFAULT_STATE)) << texts();
    // Set only after initialize, so the flash still answers as ready while it is being identified.
    flash().set_stay_busy(true);
    const std::uint64_t t0 = bench().now_ns();
    EXPECT_FALSE(sfl->erase(DEFAULT_STATE));
    EXPECT_GT(bench().now_ns() - t0, 400'000'000'000ull);
    // The upper bound catches a wait that runs far beyond its limit, the lower one a wait that
    // gives up early.
    EXPECT_LT(bench().now_ns() - t0, 410'000'000'000ull);
    sfl->end();
}

// ---- protection
// ----------------------------------------------------------------------------------

TEST_P(SflErase, ProtectedFlashIsNotErased) {
    sim::SpiNorParams p = winbond64();
    // Sets status bits 2 to 4, the strongest level those three bits can give.
    p.status = 0x1C;
    build({GetParam(), {p}});
    flash().set_memory(0, std::vector<std::uint8_t>(4096, 0x00));
    elements("VSC64", PGM_OP_ERASE, image_for("VSC64"));
    EXPECT_FALSE(run());
    EXPECT_TRUE(posted(209077)) << texts();
    EXPECT_EQ(flash().memory()[0], 0x00);
}

TEST_F(SflRun, UserSetting81ClearsTheProtectionAndErases) {
    cfg_set_user_ini_int_value(81, 1);
    sim::SpiNorParams p = winbond64();
    p.status = 0x1C;
    build({1, {p}});
    flash().set_memory(0, std::vector<std::uint8_t>(4096, 0x00));
    elements("VSC64", PGM_OP_ERASE, image_for("VSC64"));
    const bool ok = run();
    // The setting is global, so it is put back before the assertion. A failing ASSERT returns from
    // the test at once and would otherwise leave it on for the tests that follow.
    cfg_set_user_ini_int_value(81, 0);
    ASSERT_TRUE(ok) << texts();
    EXPECT_FALSE(posted(209077));
    EXPECT_TRUE(blank());
}

TEST_F(SflRun, SpeedModeSectorEraseFollowsTheImageAcrossCascadedFlashes) {
    build({2, {spansion128(), spansion128()}});
    flash(0).set_memory(0, std::vector<std::uint8_t>(0x20000, 0x00));
    flash(1).set_memory(0, std::vector<std::uint8_t>(0x20000, 0x00));
    CascadeFile file(2);
    // The two data bytes are neighbours in the file, at 16777215 and 16777216, but lie on
    // different flashes, so the sector address has to start again at 0 for the second one.
    file.image[128 * kMbit - 1] = 0x01;  // the last sector of chip select 0
    file.image[128 * kMbit] = 0x02;      // the first of chip select 1
    elements(&file.device, PGM_OP_ERASE | PGM_OP_PROGRAM, file.image, 2);
    // Presets the last sector of the first flash; it would be blank from the start otherwise, and
    // the check for 0xFF would pass without an erase.
    flash(0).set_memory(128 * kMbit - 0x10000, std::vector<std::uint8_t>(0x10000, 0x00));
    ASSERT_TRUE(run()) << texts();
    EXPECT_EQ(flash(0).memory()[0], 0x00);                // blank image sector: kept
    EXPECT_EQ(flash(0).memory()[128 * kMbit - 1], 0xFF);  // erased
    EXPECT_EQ(flash(1).memory()[0], 0xFF);                // erased at address 0 of CS1
    EXPECT_EQ(flash(1).memory()[0x10000], 0x00);          // next sector kept
}

TEST_F(SflRun, PartlyProtectedFlashIsErasedWhereTheImageLeavesTheProtectedSectorsBlank) {
    // Level 1 of 7 protects the top 128 >> 6 = 2 sectors of the 64-Mbit flash.
    sim::SpiNorParams p = winbond64();
    // Bit 2 is the lowest protection bit, so this value is level 1. With the division 7 the shift
    // is 7 - 1 = 6, and 128 >> 6 = 2 protected sectors, numbers 126 and 127.
    p.status = 0x04;
    p.protection_division = 7;
    // The case that must succeed comes first, so the protection message cannot already have been
    // posted by the other case when it is checked for.
    for (bool data_on_top : {false, true}) {
        SCOPED_TRACE(data_on_top);
        if (!data_on_top) {
            // The bench is built once and used for both cases; building again would add a second
            // cable.
            build({2, {p}});
        }
        // Preset again for each case, since the first one erases these sectors.
        flash().set_memory(0, std::vector<std::uint8_t>(0x20000, 0x00));
        auto image = image_for("VSC64");
        image[5] = 0x12;
        if (data_on_top) {
            // The last byte of the image falls into sector 127, one of the two protected ones, so
            // this file cannot be served.
            image[64 * kMbit - 1] = 0x34;
        }
        // A new chain for each case, as elements() appends to the one that is there.
        m_chain = std::make_unique<tamsel::testing::CHAIN_ELEMENTS>();
        elements("VSC64", PGM_OP_ERASE | PGM_OP_PROGRAM, image);
        EXPECT_EQ(run(), !data_on_top) << texts();
        EXPECT_EQ(posted(209077), data_on_top) << texts();
        EXPECT_EQ(flash().memory()[0], data_on_top ? 0x00 : 0xFF);
    }
}

struct FourByteCase {
    const char* name;
    sim::SpiNorParams flash;
    const char* flash_name;
    bool left_in_4byte;  // after the run's end
};

class SflFourByte : public SflRun, public ::testing::WithParamInterface<FourByteCase> {};

TEST_P(SflFourByte, FlashAndLoaderSwitchToFourByteAddresses) {
    const FourByteCase& c = GetParam();
    build({3, {c.flash}});
    elements("VSC256", PGM_OP_PROGRAM, image_for("VSC256"));
    // Works with the algorithm directly and not through run(), because the 4-byte mode has to be
    // seen between initialize and end.
    auto sfl = algorithm();
    ASSERT_TRUE(sfl->initialize(DEFAULT_STATE)) << texts();
    EXPECT_EQ(name_of(*sfl), c.flash_name);
    EXPECT_TRUE(flash().four_byte_mode());
    // Flash and loader must switch together: if only one side used the fourth address byte, the
    // other would take address bits for data.
    EXPECT_TRUE(loader().address_32());
    sfl->end();
    EXPECT_EQ(flash().four_byte_mode(), c.left_in_4byte);
}

// The same run for three ways of switching; only the last part is expected to stay in 4-byte mode
// after the end.
INSTANTIATE_TEST_SUITE_P(
    Makers, SflFourByte,
    ::testing::Values(FourByteCase{"Spansion", spansion256(), "SP_SERIAL_256", false},
                      FourByteCase{"Macronix", macronix256(), "MX_SERIAL_256", false},
                      FourByteCase{"Micron", micron256(), "VDNQ256", true}),
    [](const auto& info) { return info.param.name; });

TEST_F(SflRun, FourByteFlashNeedsTheLatestLoader) {
    // Version 2 is one below the version used for the 4-byte tests, and the flash is one that
    // version 3 accepts.
    build({2, {macronix256()}});
    elements("VSC256", PGM_OP_PROGRAM, image_for("VSC256"));
    EXPECT_FALSE(run(false));
    EXPECT_TRUE(posted(209080)) << texts();
    EXPECT_NE(texts().find("Can't perform operation on VDNS256 with current SFL IP version for "
                           "device 2"),
              std::string::npos);
    // The refusal comes before the flash is touched, so it keeps its 3-byte addresses.
    EXPECT_FALSE(flash().four_byte_mode());
}

TEST_F(SflRun, BankWriteReachesOnlyTheSpansionFlash) {
    // Two FPGAs with loaders: a Spansion flash behind one, a Macronix flash behind the other.
    LoaderSetup s{3, {spansion256()}};
    s.second = {macronix256()};
    build(s);
    PGM_DEVICE* vsc256 = tamsel::testing::database_device("VSC256");
    // Both elements share one device record and one image, so the two FPGAs differ only in the
    // flash behind them.
    elements(vsc256, PGM_OP_PROGRAM, image_for("VSC256"), 1, vsc256);
    auto sfl = algorithm();
    ASSERT_TRUE(sfl->initialize(DEFAULT_STATE)) << texts();
    EXPECT_TRUE(flash().four_byte_mode());
    EXPECT_TRUE(loader2().flash(0).four_byte_mode());
    sfl->end();
    // Each flash leaves the 4-byte mode in its own way, and both are checked because a command
    // meant for one must not keep the other from being reset.
    EXPECT_FALSE(flash().four_byte_mode());
    EXPECT_FALSE(loader2().flash(0).four_byte_mode());
}

TEST_F(SflRun, StatusReadThatFailsIsNoReadyAnswer) {
    build({1, {winbond64()}});
    elements("VSC64", PGM_OP_ERASE, image_for("VSC64"));
    m_settings.set("perform_enhanced_asc_bulk_erase", "on");
    auto sfl = algorithm();
    ASSERT_TRUE(sfl->initialize(DEFAULT_STATE)) << texts();
    // Keeps the ready polls going long enough for the faults below to meet them.
    flash().set_stay_busy(true);
    // Four scans in a row fail somewhere in the ready polls: one of them is a status read.
    for (unsigned nth = 60; nth < 64; ++nth) {
        bench().inject_fault("zep_access_dr", nth, 86);
    }
    const std::uint64_t t0 = bench().now_ns();
    EXPECT_FALSE(sfl->erase(DEFAULT_STATE));
    // Ten seconds against a time-out of more than 400 seconds, so the failed read itself must have
    // ended the wait.
    EXPECT_LT(bench().now_ns() - t0, 10'000'000'000ull);  // at once, not at the time-out
    // The faults are removed before end(), so that the closing calls run undisturbed.
    bench().clear_faults();
    sfl->end();
}

TEST_F(SflRun, UserStopEndsTheEraseWait) {
    build({1, {winbond64()}});
    elements("VSC64", PGM_OP_ERASE, image_for("VSC64"));
    m_settings.set("perform_enhanced_asc_bulk_erase", "on");
    auto sfl = algorithm();
    ASSERT_TRUE(sfl->initialize(DEFAULT_STATE)) << texts();
    // Set after initialize, so that the stop meets the erase and not the identification.
    m_owner.set_user_stop(true);
    EXPECT_FALSE(sfl->erase(DEFAULT_STATE));
    m_owner.set_user_stop(false);
    // The erase must give back the lock by itself when it is stopped; this is checked before
    // end(), which could hide a lock left behind.
    EXPECT_FALSE(sfl->handle_locked());
    sfl->end();
}

// A failure of any server call (the hub library's ones included) fails the run or leaves it
// done; nothing is held afterwards, and a run reported as good has erased the flash.
TEST_P(SflErase, ServerFailureAtEachCallLeavesNothingHeld) {
    build({GetParam(), {vsc4()}});
    auto image = image_for("VSC4");
    image[0] = 0x00;  // a speed-mode loader erases only where the image has data
    const char* functions[] = {
        "zep_lock_chain",   "zep_unlock_chain", "zep_open_device", "zep_open_entire_device_chain",
        "zep_close_device", "zep_lock",         "zep_unlock",      "zep_access_ir",
        "zep_access_dr",    "zep_delay",        "zep_flush",       "zep_read_device_chain"};
    for (const char* fn : functions) {
        // Early calls are hit closely and later ones at growing distances. Twelve functions with
        // eleven positions give 132 runs for each loader version.
        for (unsigned nth : {1u, 2u, 3u, 5u, 8u, 13u, 21u, 34u, 55u, 89u, 144u}) {
            SCOPED_TRACE(std::string(fn) + " #" + std::to_string(nth));
            // Loader, cells and chain are renewed for every run, so a failure cannot come from
            // what the run before it left.
            loader().reset();
            flash().set_memory(0, std::vector<std::uint8_t>(4096, 0x00));
            m_chain = std::make_unique<tamsel::testing::CHAIN_ELEMENTS>();
            elements("VSC4", PGM_OP_ERASE, image);
            bench().inject_fault(fn, nth, 86);
            const bool ok = run();
            // Cleared whether or not the fault was reached; one left pending would strike in the
            // next run.
            bench().clear_faults();
            ASSERT_TRUE(tamsel::testing::check_audit(bench()));
            // The call number may be higher than the run ever reaches, or the failure may be
            // survived, so success is allowed, but then the flash must really be erased.
            if (ok) {
                EXPECT_EQ(flash().memory()[0], 0xFF);
            }
        }
    }
}

// Runs every SflErase test on loader versions 0, 1 and 2; the tests with a sector loop leave out
// version 2, which has speed mode.
INSTANTIATE_TEST_SUITE_P(Versions, SflErase, ::testing::Values(0u, 1u, 2u));
INSTANTIATE_TEST_SUITE_P(Versions, SflSectorLoop, ::testing::Values(0u, 1u));

}  // namespace
