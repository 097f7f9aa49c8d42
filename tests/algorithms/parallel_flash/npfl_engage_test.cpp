// The NAND loader road through the run driver (JTAG mode): an FPGA whose debug hub carries the
// NAND loader, its NAND child erased, programmed and verified on large- and small-page parts
// with factory and developed bad blocks, the ECC of small-page parts, blank check, examine,
// 16-bit parts read back word by word, two devices in list order, write protect, a grant that
// never comes, every hub call failing in turn and a user stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_bitfield.h>
#include <murla/msg.h>
#include <zofos/cfg.h>

#include "parallel_flash/pgme_npfl_algorithm.h"
#include "sim/flash/nand.h"
#include "sim/models/debug_hub.h"
#include "sim/models/npfl_loader.h"
#include "support/chain_elements.h"
#include "support/family_test.h"

namespace {

constexpr unsigned kNeedErase = PGM_OP_ERASE | PGM_OP_PROGRAM;

// An image of `n` bytes whose pages (of `page` bytes) hold data only where `used` says so.
std::vector<std::uint8_t> image(std::size_t n, std::size_t page, unsigned seed) {
    std::vector<std::uint8_t> v(n, 0xFF);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t p = i / page;
        if (p % 5 == 0 || p % 7 == 3) {
            v[i] = static_cast<std::uint8_t>(i * 131 + seed * 29 + (i >> 9));
        }
    }
    return v;
}

class NpflEngage : public tamsel::testing::FAMILY_TEST {
  protected:
    struct Child {
        std::uint64_t start = 0;
        std::uint64_t size = 0;
        unsigned ops = kNeedErase | PGM_OP_VERIFY;
    };
    // An FPGA with the NAND loader of `part` on its hub (node parameters `node`), with one NAND
    // child per entry of `children` (the first named "NAND", the others page children) and the
    // image `data` (indexed by flash address).
    PGM_CHAIN_ELEMENT* add_fpga(const std::string& part, const std::vector<Child>& children,
                                const std::vector<std::uint8_t>& data,
                                nlohmann::json node = nlohmann::json::object()) {
        node["type"] = "npfl";
        if (!node.contains("id")) {
            node["id"] = 12;
        }
        node["version"] = 1;
        node["loader"] = "npfl";
        node["part"] = part;
        PGM_CHAIN_ELEMENT* e =
            add_device("VF2A20", 0, "debug_hub", {{"nodes", {node}}, {"loaded", {"npfl"}}});
        e->set_has_npfl_child(true);
        const sim::NandParams p = sim::NandParams::from_database(part);
        PGM_DEVICE* cfi =
            PGM_DEVICE_INDEX::lookup_device(DEV_DEVICE_CFI_BASE + std::countr_zero(p.density_mbit));
        for (std::size_t i = 0; i < children.size(); ++i) {
            PGM_CHILD c;
            c.kind = 4;
            c.device = cfi;
            c.display_name = i == 0 ? "NAND" : "page " + std::to_string(i);
            c.op_mask = children[i].ops;
            c.start_addr = children[i].start;
            c.bitstream_size = children[i].size * 8;
            e->add_child(c);
        }
        if (!data.empty()) {
            auto* bf = new PGMIO_BITFIELD("test", 8ull * data.size());
            bf->init_sec_bitfield(data.data(), 0);
            e->set_bitfield(bf);
        }
        return e;
    }
    sim::NpflLoaderNode& node(std::size_t position) {
        return *dynamic_cast<sim::DebugHub&>(cable().device(position))
                    .find_node<sim::NpflLoaderNode>();
    }
    sim::NandFlash& flash(std::size_t position) { return node(position).flash(); }
    std::vector<std::string> texts_of(const std::string& id) const {
        std::vector<std::string> out;
        for (const auto& p : m_messages.posted()) {
            if (p.id == id) {
                out.push_back(p.text);
            }
        }
        return out;
    }
    bool posted_text(const std::string& text) const {
        for (const auto& p : m_messages.posted()) {
            if (p.text.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // The bad-block table as the flash holds it at page `page` of `block` (x8).
    std::vector<std::uint16_t> table_at(std::size_t position, std::uint32_t block,
                                        std::uint32_t page = 0) {
        sim::NandFlash& f = flash(position);
        std::vector<std::uint16_t> v;
        const auto field = [&](unsigned k) {
            return static_cast<std::uint16_t>(f.word(block, page, 2 * k) << 8 |
                                              f.word(block, page, 2 * k + 1));
        };
        v.push_back(field(0));
        v.push_back(field(1));
        for (unsigned i = 0; i < v[1] && i < 64; ++i) {
            v.push_back(field(2 + 2 * i));
            v.push_back(field(3 + 2 * i));
        }
        return v;
    }
    // Bytes of a block's data area.
    std::vector<std::uint8_t> block_bytes(std::size_t position, std::uint32_t block, std::size_t n,
                                          std::size_t from = 0) {
        const sim::NandParams& p = flash(position).params();
        const std::uint64_t bb = std::uint64_t{p.page_words()} * p.word_bytes() * p.pages_per_block;
        return flash(position).data_bytes(block * bb + from, n);
    }
};

// NAND128W3B: 128 blocks of 64 pages of 2048 bytes; the loader's area is the last 2 % rounded
// up to 128 KiB: blocks 125 to 127.
constexpr std::uint32_t kLargeBlock = 64 * 2048;

TEST_F(NpflEngage, LargePageProgramsAroundAFactoryBadBlockAndRecordsIt) {
    add_device("VF5C40", 0);
    // The last two pages of block 1 and the first two of block 2.
    const std::uint64_t start = 2 * kLargeBlock - 2 * 2048;
    const std::uint64_t size = 4 * 2048;
    const auto data = image(start + size, 1, 1);
    add_fpga("NAND128W3B", {{start, size}}, data, {{"flash", {{"bad_blocks", {2}}}}});
    add_device("VF5C40", 0);

    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    const auto want = [&](std::uint64_t a, std::size_t n) {
        return std::vector<std::uint8_t>(data.begin() + a, data.begin() + a + n);
    };
    EXPECT_EQ(block_bytes(1, 1, 2 * 2048, kLargeBlock - 2 * 2048), want(start, 2 * 2048));
    // Block 2 failed its erase: its data went to the first block of the reserved area.
    EXPECT_EQ(block_bytes(1, 125, 2 * 2048), want(2 * kLargeBlock, 2 * 2048));
    EXPECT_EQ(block_bytes(1, 2, 16), std::vector<std::uint8_t>(16, 0xFF));
    // The device child was done: a complete table, in the highest block of the area, with its
    // copy at page 16.
    EXPECT_EQ(table_at(1, 127), (std::vector<std::uint16_t>{0xA101, 1, 2, 125}));
    EXPECT_EQ(table_at(1, 127, 16), table_at(1, 127));
    EXPECT_TRUE(
        posted_text("Reserved block start address (in byte addressing) specified in the "
                    "PFL IP is 0x00FA0000"));
    EXPECT_TRUE(
        posted_text("Programming NAND flash replaced block address 125 to replace bad "
                    "block address 2"));
    // The flash's own ECC stays off with the engine's ECC off.
    EXPECT_EQ(flash(1).feature(0x90), (std::vector<std::uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(m_progress.back(), 100u);
}

TEST_F(NpflEngage, AReplacedBlockIsProgrammedAndReadAtItsReplacementNextRun) {
    add_device("VF5C40", 0);
    const std::uint64_t start = kLargeBlock - 2048;
    const std::uint64_t size = 2 * 2048;
    auto data = image(start + size, 1, 2);
    add_fpga("NAND128W3B", {{start, size, kNeedErase}}, data, {{"flash", {{"bad_blocks", {1}}}}});
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    EXPECT_EQ(table_at(1, 127), (std::vector<std::uint16_t>{0xA101, 1, 1, 125}));

    // The next run finds the table: block 1 goes to 125 again, nothing new is recorded.
    for (auto& b : data) {
        b = static_cast<std::uint8_t>(b ^ 0x5A);
    }
    m_chain[1]->get_bitfield()->init_sec_bitfield(data.data(), 0);
    m_chain[1]->set_child_operation_mask(0, kNeedErase | PGM_OP_VERIFY);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    EXPECT_EQ(block_bytes(1, 125, 2048),
              std::vector<std::uint8_t>(data.begin() + kLargeBlock, data.end()));
    EXPECT_EQ(table_at(1, 127), (std::vector<std::uint16_t>{0xA101, 1, 1, 125}));
    EXPECT_TRUE(
        posted_text("Erasing the replaced block address 125 to replace the bad block "
                    "address 1"));
}

// NAND128W3A: 1024 blocks of 32 pages of 512 + 16 bytes; marker at spare byte 6; the loader's
// area is blocks 1000 to 1023.
constexpr std::uint32_t kSmallBlock = 32 * 512;

TEST_F(NpflEngage, SmallPageSkipsMarkedBlocksAndMovesAFailedProgram) {
    add_device("VF5C40", 0);
    // Page children only (the device child has no work): the second half of block 1 page 1 and
    // what follows, the end of block 1 into the marked block 2, and the start of block 3.
    const std::uint64_t end = 3 * kSmallBlock + 512;
    const auto data = image(end, 1, 3);
    add_fpga("NAND128W3A",
             {{0, 1u << 24, 0},
              {0x4300, 0x300},
              {2 * kSmallBlock - 512, 2 * 512},
              {3 * kSmallBlock, 512}},
             data, {{"flash", {{"bad_blocks", {2}}}}});
    flash(1).set_fault("fail_program", 3);

    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    const auto want = [&](std::uint64_t a, std::size_t n) {
        return std::vector<std::uint8_t>(data.begin() + a, data.begin() + a + n);
    };
    EXPECT_EQ(block_bytes(1, 1, 0x300, 0x300), want(0x4300, 0x300));
    EXPECT_EQ(block_bytes(1, 1, 0x100, 0x200), std::vector<std::uint8_t>(0x100, 0xFF));
    EXPECT_EQ(block_bytes(1, 1, 512, kSmallBlock - 512), want(2 * kSmallBlock - 512, 512));
    // Block 2 carries the factory marker: never erased, its data in the first area block; block
    // 3 failed a program: its data in the next one.
    EXPECT_EQ(flash(1).erases_of(2), 0u);
    EXPECT_EQ(block_bytes(1, 1000, 512), want(2 * kSmallBlock, 512));
    EXPECT_EQ(block_bytes(1, 1001, 512), want(3 * kSmallBlock, 512));
    // Page children alone: a partial table.
    EXPECT_EQ(table_at(1, 1023), (std::vector<std::uint16_t>{0xA100, 2, 2, 1000, 3, 1001}))
        << ::testing::PrintToString(texts_of("IPGME_JBI_MESSAGE"));
    EXPECT_TRUE(
        posted_text("Programming NAND flash replaced block address 1001 to replace bad "
                    "block address 3"));
}

TEST_F(NpflEngage, TheReservedAreaInsideAChildIsNeitherProgrammedNorRead) {
    add_device("VF5C40", 0);
    // The last block before the area and the area's first block, with data in both.
    const auto data = image(1001 * kSmallBlock, 512, 21);
    add_fpga("NAND128W3A", {{999 * kSmallBlock, 2 * kSmallBlock}}, data);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    EXPECT_EQ(block_bytes(1, 999, kSmallBlock),
              std::vector<std::uint8_t>(data.begin() + 999 * kSmallBlock,
                                        data.begin() + 1000 * kSmallBlock));
    EXPECT_EQ(block_bytes(1, 1000, kSmallBlock), std::vector<std::uint8_t>(kSmallBlock, 0xFF));
}

TEST_F(NpflEngage, SmallPageEccIsWrittenAndASingleBitErrorIsCorrected) {
    cfg_set_user_ini_int_value(82, 1);
    add_device("VF5C40", 0);
    const std::uint64_t size = 6 * 512;
    auto data = image(size, 1, 4);
    std::fill(data.begin() + 512, data.begin() + 1024, 0xFF);
    add_fpga("NAND128W3A", {{0, size, kNeedErase}}, data);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    // Page 0: codes of its four chunks in the spare area, the marker byte left alone.
    sim::NandFlash& f = flash(1);
    for (unsigned c = 0; c < 4; ++c) {
        std::uint8_t code[3];
        PGME_NPFL_ALGORITHM::compute_ecc(code, data.data() + 128 * c);
        const unsigned at = c == 0 ? 2 : 6 + 3 * (c - 1);
        for (unsigned k = 0; k < 3; ++k) {
            EXPECT_EQ(f.word(0, 0, 512 + at + k), code[k]) << "chunk " << c << " byte " << k;
        }
    }
    EXPECT_EQ(f.word(0, 0, 512 + 5), 0xFF);
    // An empty page still gets the codes of an erased page.
    EXPECT_EQ(f.word(0, 1, 512 + 2), 0x00);

    // A cell that reads back wrong is corrected by the code; two are not.
    f.set_fault("flip_bit", {{"block", 0}, {"page", 5}, {"column", 0x41}, {"bit", 3}});
    m_chain[1]->set_child_operation_mask(0, PGM_OP_VERIFY);
    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    f.set_fault("flip_bit", {{"block", 0}, {"page", 5}, {"column", 0x42}, {"bit", 0}});
    const std::uint32_t loads = f.page_loads(0, 5);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted("EPGME_OPERATION_FAILED"));
    EXPECT_EQ(f.page_loads(0, 5) - loads, 3u);  // read three times before it fails
}

TEST_F(NpflEngage, WithTheEccOnAPageWithoutCodesIsTakenAsItReads) {
    cfg_set_user_ini_int_value(82, 1);
    add_device("VF5C40", 0);
    const auto data = image(512, 1, 19);
    add_fpga("NAND128W3A", {{0, 512, PGM_OP_VERIFY}}, data);
    // Written by a tool that keeps no codes: the spare area reads erased.
    for (unsigned i = 0; i < 512; ++i) {
        flash(1).set_word(0, 0, i, data[i]);
    }
    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
}

TEST_F(NpflEngage, BlankCheckNamesTheFirstByteThatIsNotErased) {
    add_device("VF5C40", 0);
    add_fpga("NAND128W3B", {{0x40000, 2 * 2048 + 7, PGM_OP_BLANK_CHECK}}, {});
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    flash(1).set_word(2, 0, 5, 0xFE);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of("EPGME_OPERATION_FAILED_FOR_DEVICE"),
              "Blank-Check (address 0x00040005) failure on device number 2");
}

TEST_F(NpflEngage, ExamineReadsTheFlashIntoTheElement) {
    add_device("VF5C40", 0);
    const std::uint64_t size = 3 * 2048 + 100;
    const auto data = image(size, 1, 5);
    PGM_CHAIN_ELEMENT* e = add_fpga("NAND128W3B", {{0, size, kNeedErase}}, data);
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    e->set_bitfield(nullptr);
    e->set_child_operation_mask(0, PGM_OP_EXAMINE);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    ASSERT_NE(e->get_bitfield(), nullptr);
    const std::uint8_t* got = e->get_bitfield()->get_sec_base_address(0);
    EXPECT_EQ(std::vector<std::uint8_t>(got, got + size), data);
    EXPECT_EQ(e->get_pgme_nrb_start_addr(), 0xFA0000u);
    EXPECT_EQ(e->get_pgme_nrb_end_addr(), 0xFFFFFFu);
    EXPECT_EQ(e->get_pgme_max_nrb_addr(), 0xFFFFFFu);
    EXPECT_EQ(e->get_child_operation_mask(0), PGM_OP_EXAMINE);
}

// The engine's debug trace of the runs made while it lives.
class TRACE_FILE {
  public:
    TRACE_FILE() {
        char dir[] = "/tmp/npfl-trace-XXXXXX";
        if (mkdtemp(dir) != nullptr) {
            m_dir = dir;
            m_path = m_dir + "/trace.txt";
            setenv("MURLA_DEBUG_FILE", m_path.c_str(), 1);
            msg_set_debug_level(2);
        }
    }
    ~TRACE_FILE() {
        msg_set_debug_level(-1);
        unsetenv("MURLA_DEBUG_FILE");
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    TRACE_FILE(const TRACE_FILE&) = delete;
    TRACE_FILE& operator=(const TRACE_FILE&) = delete;
    // Lines that contain `text`.
    std::size_t count(const std::string& text) const {
        std::ifstream in(m_path);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }

  private:
    std::string m_dir;
    std::string m_path;
};

TEST_F(NpflEngage, TwoDevicesAreEachHandledOnceInListOrderAndAFailureStopsTheSecond) {
    const auto data = image(2048, 1, 6);
    add_fpga("NAND128W3B", {{0, 2048}}, data);
    add_device("VF5C40", 0);
    add_fpga("NAND128W3A", {{0, 1024}}, data);
    {
        TRACE_FILE trace;
        ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
        // One session per device, each traced.
        for (const char* line :
             {"NPFL initialization time    :", "NPFL flash erasure time     :",
              "NPFL flash programming time :", "NPFL flash verification time:",
              "NPFL release time           :", "NPFL overall operation time :"}) {
            EXPECT_EQ(trace.count(line), 2u) << line;
        }
        EXPECT_EQ(trace.count("NPFL flash examination time"), 0u);
        EXPECT_EQ(trace.count("The NAND flash silicon id is 0x0000ECD1"), 1u);
        EXPECT_EQ(trace.count("The NAND flash silicon id is 0x00002073"), 1u);
    }
    EXPECT_EQ(block_bytes(0, 0, 2048), data);
    EXPECT_EQ(block_bytes(2, 0, 1024),
              std::vector<std::uint8_t>(data.begin(), data.begin() + 1024));
    const auto jbi = texts_of("IPGME_JBI_MESSAGE");
    std::vector<std::string> programmed;
    for (const std::string& t : jbi) {
        if (t.find("Programming NAND flash device at device chain position") != std::string::npos) {
            programmed.push_back(t.substr(t.size() - 1));
        }
    }
    EXPECT_EQ(programmed, (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(jbi[0].find("Reserved block start address"),
              std::string("Programming status: ").size());
    // Each device's progress counts its own work: program and verify of each get near 100.
    EXPECT_TRUE(
        std::all_of(m_progress.begin(), m_progress.end(), [](unsigned p) { return p <= 100; }));
    EXPECT_EQ(std::count(m_progress.begin(), m_progress.end(), 99u), 4);

    // The first one write-protected: the run stops before the second is touched.
    const std::uint64_t second_loads = node(2).instruction_loads();
    flash(0).set_fault("write_protect", true);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted_text("Device is write-protected"));
    EXPECT_EQ(node(2).instruction_loads(), second_loads);
}

TEST_F(NpflEngage, AnFpgaWithoutTheLoaderStopsTheRunBeforeTheNextOne) {
    // The first FPGA's hub carries a node of the old id, which only the old-id setting accepts;
    // the third one a node of id 12 from another maker.
    const auto data = image(2048, 1, 15);
    add_fpga("NAND128W3B", {{0, 2048}}, data, {{"id", 7}});
    add_fpga("NAND128W3B", {{0, 2048}}, data);
    add_fpga("NAND128W3B", {{0, 2048}}, data, {{"manufacturer", 0x6F}});
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of("EPGME_SFL_NOT_FOUND"), "Flash Loader IP not loaded on device 1");
    EXPECT_EQ(node(1).instruction_loads(), 0u);
    EXPECT_EQ(block_bytes(0, 0, 16), std::vector<std::uint8_t>(16, 0xFF));

    m_settings.set("pgm_enable_old_pfl_node_id", "on");
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of("EPGME_SFL_NOT_FOUND"), "Flash Loader IP not loaded on device 3");
    EXPECT_EQ(block_bytes(0, 0, 2048), data);
    EXPECT_EQ(block_bytes(1, 0, 2048), data);
    EXPECT_EQ(node(2).instruction_loads(), 0u);
}

TEST_F(NpflEngage, AGrantThatNeverComesTimesOut) {
    add_device("VF5C40", 0);
    add_fpga("NAND128W3B", {{0, 2048}}, image(2048, 1, 7), {{"grant_us", nullptr}});
    const std::uint64_t start = bench().now_ns();
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    const double waited = static_cast<double>(bench().now_ns() - start) / 1e9;
    EXPECT_GT(waited, 60.0);
    EXPECT_LT(waited, 61.5);
    EXPECT_EQ(text_of("EPGME_FLASH_ACCESS_TIME_OUT"),
              "Failed to get access to the flash interface");
    EXPECT_FALSE(texts_of("IPGME_DISPLAY_SIID").empty());
}

TEST_F(NpflEngage, ALateGrantIsWaitedFor) {
    add_device("VF5C40", 0);
    add_fpga("NAND128W3B", {{0, 16, PGM_OP_BLANK_CHECK}}, {}, {{"grant_us", 1'900'000}});
    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    EXPECT_EQ(texts_of("IPGME_DISPLAY_SIID").size(), 4u);
}

// A complete, empty table in the last block of a NAND128W3B: nothing to write back.
void put_empty_table(sim::NandFlash& f) {
    const std::uint16_t bytes[4] = {0xA1, 0x01, 0x00, 0x00};
    for (std::uint32_t page : {0u, 16u}) {
        for (unsigned k = 0; k < 4; ++k) {
            f.set_word(127, page, k, bytes[k]);
        }
    }
}

TEST_F(NpflEngage, EveryHubCallFailingFailsTheRunAndLeavesNothingOpen) {
    add_device("VF5C40", 0);
    add_fpga("NAND128W3B", {{0, 16}}, image(16, 1, 8));
    put_empty_table(flash(1));
    tamsel::testing::FAULT_SWEEP sweep;
    sweep.calls = "sld_*";
    sweep.code = SLD_ERR_SERVER_BASE + 99;
    sweep.before_each = [&] { put_empty_table(flash(1)); };
    // The node's manual lock is a convenience: without it each scan locks the node itself.
    sweep.tolerated.insert("sld_node_lock_manual#1");
    EXPECT_GT(sweep_faults(sweep), 50u);
    // The server calls beneath the hub, and the device opens of the release.
    sweep.calls = "zep_*";
    sweep.code = ZEP_ERR_BAD_ARGUMENT;
    // zep_lock#2 is the node's manual lock again; the give-back calls the server may refuse
    // leave what they could not release to the server, as on every loader road.
    sweep.tolerated = {"zep_register_progress_callback", "zep_lock#2", "zep_close_device",
                       "zep_unlock", "zep_unlock_chain"};
    EXPECT_GT(sweep_faults(sweep), 50u);
}

TEST_F(NpflEngage, AUserStopEndsTheRunAndGivesTheNodeBack) {
    add_device("VF5C40", 0);
    add_fpga("NAND128W3B", {{kLargeBlock - 16, 32}}, image(kLargeBlock + 16, 1, 9));
    stop_at_first_progress();
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted("IPGME_OPERATION_CANCELLED"));
    // One block: the stop comes as the erase ends and the program writes nothing.
    m_chain[1]->children()[0].start_addr = 0;
    stop_at_first_progress();
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted("IPGME_OPERATION_CANCELLED"));
    EXPECT_EQ(flash(1).programs(), 0u);
}

TEST_F(NpflEngage, AReservedAreaStartInTheFileMustBeTheLoaders) {
    add_device("VF5C40", 0);
    const auto data = image(2048, 1, 17);
    PGM_CHAIN_ELEMENT* e = add_fpga("NAND128W3B", {{0, 2048}}, data);
    for (const std::uint64_t file_start : {0xF00000ull, 0xFA0000ull}) {
        auto* bf = new PGMIO_BITFIELD("test", 8ull * data.size());
        bf->init_sec_bitfield(data.data(), 0);
        bf->add_section("nrb", file_start, nullptr, 8 * 0x60000ull);
        e->set_bitfield(bf);
        const bool same = file_start == 0xFA0000;
        EXPECT_EQ(engage(PGM_MODE_JTAG), same) << ::testing::PrintToString(ids());
        EXPECT_EQ(posted_text("Reserved block start address mismatch - operation aborted"), !same);
        EXPECT_EQ(flash(1).erases() != 0, same);
    }
    EXPECT_TRUE(
        posted_text("Reserved block start address (in byte addressing) specified in the POF "
                    "file is 0x00FA0000"));
}

TEST_F(NpflEngage, APartialTableIsFoundAtItsCopyGrowsSortedAndMarkersStillCount) {
    add_device("VF5C40", 0);
    const auto data = image(7 * kSmallBlock, 1, 18);
    // A page child in block 4, whose factory marker is set.
    PGM_CHAIN_ELEMENT* e = add_fpga("NAND128W3A", {{0, 1u << 24, 0}, {4 * kSmallBlock, 512}}, data,
                                    {{"flash", {{"bad_blocks", {4}}}}});
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    EXPECT_EQ(table_at(1, 1023), (std::vector<std::uint16_t>{0xA100, 1, 4, 1000}));

    // The table's first page spoilt, so only its copy at page 16 is found; block 6 is marked
    // in its second page only, and a partial table does not say it is good.
    flash(1).set_word(1023, 0, 0, 0x00);
    flash(1).set_word(6, 1, 512 + 5, 0x00);
    e->children()[1].start_addr = 6 * kSmallBlock;
    e->set_child_operation_mask(1, kNeedErase | PGM_OP_VERIFY);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    EXPECT_EQ(flash(1).erases_of(6), 0u);
    EXPECT_EQ(table_at(1, 1023), (std::vector<std::uint16_t>{0xA100, 2, 4, 1000, 6, 1001}));
    EXPECT_EQ(table_at(1, 1023, 16), table_at(1, 1023));
    // The new replacement comes after the one in the table, whose data stay.
    const auto want = [&](std::uint64_t a) {
        return std::vector<std::uint8_t>(data.begin() + a, data.begin() + a + 512);
    };
    EXPECT_EQ(block_bytes(1, 1000, 512), want(4 * kSmallBlock));
    EXPECT_EQ(block_bytes(1, 1001, 512), want(6 * kSmallBlock));
}

TEST_F(NpflEngage, ConsecutiveCyclesOfOneKindLoadTheNodeInstructionOnce) {
    add_device("VF5C40", 0);
    add_fpga("NAND128W3B", {{0, 16, PGM_OP_BLANK_CHECK}}, {});
    for (unsigned i = 0; i < m_chain.size(); ++i) {
        m_chain[i]->set_position(i);
    }
    PGME_JTAG_CHAIN view(m_chain);
    PGME_NPFL_ALGORITHM a(&m_programmer, &view, m_programmer.get_chain_id(),
                          m_programmer.get_zep_pid());
    ASSERT_TRUE(a.initialize(1)) << ::testing::PrintToString(ids());
    const std::uint64_t loads = node(1).instruction_loads();
    std::uint32_t status = 0;
    EXPECT_TRUE(a.write_nand_command(a.node(), 0x70));
    EXPECT_TRUE(a.read_nand_status(a.node(), &status, false));  // 0x70 again, then a read
    EXPECT_EQ(status, 0xE0u);
    EXPECT_EQ(node(1).instruction_loads(), loads + 2);

    // A flash that stays busy fails its status check after two seconds.
    flash(1).set_fault("stay_busy", true);
    const std::uint64_t start = bench().now_ns();
    EXPECT_FALSE(a.erase_block(5));
    const double waited = static_cast<double>(bench().now_ns() - start) / 1e9;
    EXPECT_GT(waited, 2.0);
    EXPECT_LT(waited, 2.5);
    flash(1).set_fault("stay_busy", false);
    EXPECT_TRUE(a.end(1));
}

TEST_F(NpflEngage, NameQueryGivesTheGenericName) {
    add_device("VF5C40", 0);
    add_fpga("NAND256W3A", {{0, 16, PGM_OP_VERIFY}}, {});
    for (unsigned i = 0; i < m_chain.size(); ++i) {
        m_chain[i]->set_position(i);  // engage's chain check does this on a run
    }
    PGME_JTAG_CHAIN view(m_chain);
    PGME_NPFL_ALGORITHM a(&m_programmer, &view, m_programmer.get_chain_id(),
                          m_programmer.get_zep_pid());
    EXPECT_TRUE(a.initialize(1)) << ::testing::PrintToString(ids());
    a.end(1);
    EXPECT_EQ(a.get_nand_device_name(1), "NAND_256Mb");
    node(1).set_fault("grant_never", true);
    PGME_NPFL_ALGORITHM b(&m_programmer, &view, m_programmer.get_chain_id(),
                          m_programmer.get_zep_pid());
    EXPECT_EQ(b.get_nand_device_name(1), "");
}

TEST_F(NpflEngage, PageHeadersSkipUniformSegmentsAndStillFindADifference) {
    m_settings.set("PGME_NPFL_DISABLE_VERIFY_WITH_HEADER", "off");
    add_device("VF5C40", 0);
    // Page 0 data, page 1 erased, page 2 zeros in its first 512 bytes then data.
    auto data = image(3 * 2048, 1, 10);
    std::fill(data.begin() + 2048, data.begin() + 4096, 0xFF);
    std::fill(data.begin() + 4096, data.begin() + 4096 + 512, 0x00);
    add_fpga("NAND128W3B", {{0, data.size()}}, data);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    EXPECT_EQ(block_bytes(1, 0, data.size()), data);
    // The erased page is not programmed; the table takes two.
    EXPECT_EQ(flash(1).programs(), 2u + 2u);

    // A difference inside a uniform-looking segment is read, not assumed.
    flash(1).set_word(0, 2, 100, 0x10);
    m_chain[1]->set_child_operation_mask(0, PGM_OP_VERIFY);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of("EPGME_OPERATION_FAILED_FOR_DEVICE"),
              "Verify (address 0x00001064) failure on device number 2");

    // An erased page reads as all ones from its header alone.
    m_chain[1]->set_child_operation_mask(0, PGM_OP_BLANK_CHECK);
    m_chain[1]->children()[0].start_addr = 3 * 2048;
    const std::uint32_t loads3 = flash(1).page_loads(0, 3);
    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    EXPECT_EQ(flash(1).page_loads(0, 3) - loads3, 1u);

    // Header 0xF0FFFFFF (segments 0..11 all ones, 12..15 zeros in every 512-byte group) needs no
    // second page read; a page with two uniform segments has the others read in their places.
    std::vector<std::uint8_t> more(8 * 2048, 0xFF);
    for (std::size_t g = 0; g < 4; ++g) {
        std::fill_n(more.begin() + 6 * 2048 + g * 512 + 12 * 32, 4 * 32, 0x00);
        std::fill_n(more.begin() + 7 * 2048 + g * 512 + 32, 32, 0x00);
        for (std::size_t i = 64; i < 512; ++i) {
            more[7 * 2048 + g * 512 + i] = static_cast<std::uint8_t>(i * 7 + g);
        }
    }
    auto* bf = new PGMIO_BITFIELD("test", 8ull * more.size());
    bf->init_sec_bitfield(more.data(), 0);
    m_chain[1]->set_bitfield(bf);
    m_chain[1]->children()[0].start_addr = 6 * 2048;
    m_chain[1]->children()[0].bitstream_size = 8ull * 2 * 2048;
    m_chain[1]->set_child_operation_mask(0, kNeedErase | PGM_OP_VERIFY);
    const std::uint32_t loads6 = flash(1).page_loads(0, 6);
    const std::uint32_t loads7 = flash(1).page_loads(0, 7);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    EXPECT_EQ(block_bytes(1, 0, 2 * 2048, 6 * 2048),
              std::vector<std::uint8_t>(more.begin() + 6 * 2048, more.end()));
    EXPECT_EQ(flash(1).page_loads(0, 6) - loads6, 1u);
    EXPECT_EQ(flash(1).page_loads(0, 7) - loads7, 2u);
}

// 16-bit parts: the image's bytes pair into bus words low byte first, and every read-back
// compares them word by word.
struct SixteenBitCase {
    const char* part;
    std::uint64_t start;
    std::uint64_t size;  // odd: the child ends inside a word
    std::size_t data_page;
    std::uint32_t bad_block;
    std::uint32_t replacement;
    bool header;
};

void PrintTo(const SixteenBitCase& c, std::ostream* os) {
    *os << c.part << (c.header ? " with page headers" : "");
}

class NpflSixteenBit : public NpflEngage, public ::testing::WithParamInterface<SixteenBitCase> {};

TEST_P(NpflSixteenBit, ProgramsVerifiesExaminesAndBlankChecksWordByWord) {
    const SixteenBitCase& k = GetParam();
    if (k.header) {
        m_settings.set("PGME_NPFL_DISABLE_VERIFY_WITH_HEADER", "off");
    }
    add_device("VF5C40", 0);
    const auto data = image(k.start + k.size, k.data_page, 13);
    PGM_CHAIN_ELEMENT* e =
        add_fpga(k.part, {{k.start, k.size}}, data, {{"flash", {{"bad_blocks", {k.bad_block}}}}});
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());

    // The flash holds the image, the bad block's share in its replacement.
    const sim::NandParams& p = flash(1).params();
    const std::uint64_t bb = std::uint64_t{p.page_words()} * 2 * p.pages_per_block;
    for (std::uint64_t a = k.start; a < k.start + k.size; a += 97) {
        const auto block = static_cast<std::uint32_t>(a / bb);
        const std::uint32_t at = block == k.bad_block ? k.replacement : block;
        EXPECT_EQ(block_bytes(1, at, 1, a % bb)[0], data[a]) << "byte " << a;
    }
    EXPECT_EQ(flash(1).erases_of(k.replacement), 1u);
    EXPECT_TRUE(posted_text("replace bad block address " + std::to_string(k.bad_block)));

    e->set_bitfield(nullptr);
    e->set_child_operation_mask(0, PGM_OP_EXAMINE);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    ASSERT_NE(e->get_bitfield(), nullptr);
    const std::uint8_t* got = e->get_bitfield()->get_sec_base_address(0);
    EXPECT_EQ(std::vector<std::uint8_t>(got, got + k.size),
              std::vector<std::uint8_t>(data.begin() + k.start, data.end()));

    // The first byte that is not erased is named, in image bytes.
    std::uint64_t first = k.start;
    while (data[first] == 0xFF) {
        ++first;
    }
    e->set_child_operation_mask(0, PGM_OP_BLANK_CHECK);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    char want[96];
    std::snprintf(want, sizeof want, "Blank-Check (address 0x%08X) failure on device number 2",
                  static_cast<unsigned>(first));
    EXPECT_EQ(text_of("EPGME_OPERATION_FAILED_FOR_DEVICE"), want);

    // A cell of the high byte that reads wrong fails the verify at its byte.
    const std::uint64_t flipped = k.start + k.size - 2 - (k.start + k.size) % 2;
    const auto block = static_cast<std::uint32_t>(flipped / bb);
    const std::uint64_t in_block = flipped % bb;
    const std::uint64_t page_bytes = std::uint64_t{p.page_words()} * 2;
    flash(1).set_fault("flip_bit", {{"block", block == k.bad_block ? k.replacement : block},
                                    {"page", in_block / page_bytes},
                                    {"column", (in_block % page_bytes) / 2},
                                    {"bit", 9}});
    e->set_bitfield(nullptr);
    auto* bf = new PGMIO_BITFIELD("test", 8ull * data.size());
    bf->init_sec_bitfield(data.data(), 0);
    e->set_bitfield(bf);
    e->set_child_operation_mask(0, PGM_OP_VERIFY);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    std::snprintf(want, sizeof want, "Verify (address 0x%08X) failure on device number 2",
                  static_cast<unsigned>(flipped + 1));
    EXPECT_EQ(text_of("EPGME_OPERATION_FAILED_FOR_DEVICE"), want);
}

// NAND01GW4B: 1024 blocks of 64 pages of 1024 + 32 words, area blocks 1003 to 1023;
// NAND128W4A: 1024 blocks of 32 pages of 256 + 8 words, marker at spare byte 11, area blocks
// 1000 to 1023.
INSTANTIATE_TEST_SUITE_P(
    Parts, NpflSixteenBit,
    ::testing::Values(
        // Starts six bytes before the end of block 0's last page, runs into the bad block 1.
        SixteenBitCase{"NAND01GW4B", kLargeBlock - 6, 2 * 2048 + 101, 1, 1, 1003, false},
        // Whole pages through the page header, some of them erased.
        SixteenBitCase{"NAND01GW4B", kLargeBlock, 5 * 2048 + 33, 2048, 1, 1003, true},
        // Starts in the second half of block 1's last page and ends in the marked block 2.
        SixteenBitCase{"NAND128W4A", 2 * kSmallBlock - 0x100 + 4, 0x100 + 3 * 512 + 1, 1, 2, 1000,
                       false}),
    [](const ::testing::TestParamInfo<SixteenBitCase>& info) {
        return std::string(info.param.part) + (info.param.header ? "WithHeaders" : "");
    });

TEST_F(NpflEngage, ASixteenBitChildOnAnOddByteIsRefusedBeforeAnythingIsErased) {
    add_device("VF5C40", 0);
    const auto data = image(64, 1, 14);
    add_fpga("NAND01GW4B", {{1, 63}}, data);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of("EPGME_PROCESSING_ERROR"),
              "Programming error: NAND flash data at 0x00000001 does not start on a 16-bit word");
    EXPECT_EQ(flash(1).erases(), 0u);
}

TEST_F(NpflEngage, AReservedAreaPastTheFlashIsRefused) {
    add_device("VF5C40", 0);
    add_fpga("NAND128W3B", {{0, 16, PGM_OP_BLANK_CHECK}}, {}, {{"rba_start", 0xFE0000}});
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted_text("Reserved block start address 0x00FE0000 lies outside the NAND flash"));
}

TEST_F(NpflEngage, ATableEntryOutsideTheReservedAreaIsNotTrusted) {
    add_device("VF5C40", 0);
    const auto data = image(5 * kLargeBlock + 16, 1, 12);
    add_fpga("NAND128W3B", {{5 * kLargeBlock, 16, kNeedErase | PGM_OP_VERIFY}}, data);
    // "Block 5 lives in block 3": block 3 is no block of the area.
    const std::uint8_t table[8] = {0xA1, 0x01, 0x00, 0x01, 0x00, 0x05, 0x00, 0x03};
    for (unsigned k = 0; k < 8; ++k) {
        flash(1).set_word(127, 0, k, table[k]);
    }
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    EXPECT_EQ(block_bytes(1, 5, 16),
              std::vector<std::uint8_t>(data.begin() + 5 * kLargeBlock, data.end()));
    EXPECT_EQ(block_bytes(1, 3, 16), std::vector<std::uint8_t>(16, 0xFF));
    // Its block is where the new table goes.
    EXPECT_EQ(table_at(1, 127), (std::vector<std::uint16_t>{0xA101, 0}));
}

TEST_F(NpflEngage, WithNoBlockLeftForTheTableTheRunFailsAndReplacedDataStay) {
    add_device("VF5C40", 0);
    const auto data = image(4 * kLargeBlock, 1, 20);
    // The last 32 bytes of block 2 and the first 32 of block 3, both bad.
    add_fpga("NAND128W3B", {{3 * kLargeBlock - 32, 64, kNeedErase}}, data,
             {{"flash", {{"bad_blocks", {2, 3}}}}});
    flash(1).set_fault("fail_erase", 127);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    // Blocks 2 and 3 live in 125 and 126, which the table may not take.
    const auto want = [&](std::uint64_t a) {
        return std::vector<std::uint8_t>(data.begin() + a, data.begin() + a + 32);
    };
    EXPECT_EQ(block_bytes(1, 125, 32, kLargeBlock - 32), want(3 * kLargeBlock - 32));
    EXPECT_EQ(block_bytes(1, 126, 32), want(3 * kLargeBlock));
}

TEST_F(NpflEngage, AFullChipEraseAlsoErasesTheReservedAreaAndWritesNoTable) {
    add_device("VF5C40", 0);
    add_fpga("NAND128W3B", {{0, 128ull * kLargeBlock, PGM_OP_ERASE}}, {});
    put_empty_table(flash(1));
    // Without the setting the area and its table stay.
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    EXPECT_EQ(flash(1).erases_of(124), 1u);
    EXPECT_EQ(flash(1).erases_of(125) + flash(1).erases_of(126) + flash(1).erases_of(127), 0u);
    EXPECT_EQ(flash(1).word(127, 0, 0), 0xA1);

    m_settings.set("PGME_NPFL_FULL_CHIP_ERASE", "on");
    m_chain[1]->set_child_operation_mask(0, PGM_OP_ERASE);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    EXPECT_EQ(flash(1).erases_of(127), 1u);
    EXPECT_EQ(flash(1).erases_of(126), 1u);
    EXPECT_EQ(flash(1).word(127, 0, 0), 0xFF);
    EXPECT_EQ(flash(1).word(127, 16, 0), 0xFF);
}

TEST_F(NpflEngage, TheEccSettingTurnsOnTheLargePagePartsOwnEcc) {
    cfg_set_user_ini_int_value(82, 1);
    add_device("VF5C40", 0);
    add_fpga("NAND128W3B", {{0, 16, PGM_OP_BLANK_CHECK}}, {});
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    EXPECT_EQ(flash(1).feature(0x90), (std::vector<std::uint8_t>{0x08, 0, 0, 0}));
    EXPECT_FALSE(posted_text("Device recommends to rewrite"));
    // A page the flash's own ECC had to mend is named, and read as it comes.
    flash(1).set_fault("rewrite_advised", true);
    EXPECT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    EXPECT_TRUE(posted_text("Device recommends to rewrite"));
}

}  // namespace
