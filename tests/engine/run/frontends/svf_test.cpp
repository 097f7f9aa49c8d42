/*
 * Checks the writers that turn a programming chain into SVF and STAPL text. Both writer tests load
 * the demo chain, look for key lines in the text, then hand over input that must be refused
 * without leaving a file. The replay tests go further: openocd plays the SVF through a
 * remote-bitbang server into a simulated bench, and the device models are compared with the
 * bitstreams of the loaded elements. Chain file and bench must list the devices in the same order,
 * because one index picks both the element and its model. Without openocd the replay tests are
 * skipped.
 */
#include "kelvo/pgmio_svf.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "kelvo/pgmio_cdf.h"
#include "kelvo/pgmio_error.h"
#include "kelvo/pgmio_jam.h"
#include "kelvo/sram_bitstream.h"
#include "openocd_runner.h"
#include "sim/bench.h"
#include "sim/models/sram_fpga.h"
#include "sim/remote_bitbang.h"
#include "support/owned_elements.h"
#include "zofos/cfg.h"

namespace {

using tamsel::testing::OWNED_ELEMENTS;

// The demo chain file with its programming files loaded: VF2A20 and VF5C40 to configure,
// NOID8 left alone.
void load_demo_chain(OWNED_ELEMENTS& chain) {
    PGM_PROGRAMMING_MODE mode{};
    std::string error;
    ASSERT_TRUE(PGMIO_CDF::read(FIO_PATH(std::string(TAMSEL_SOURCE_DIR) + "/examples/demo.chain"),
                                mode, chain.elements, nullptr, true, &error))
        << error;
    // The tests index elements 0 to 2 directly, so a chain file of another length must stop here.
    ASSERT_EQ(chain.elements.size(), 3u);
}

// The bench has a single cable: cable(0) here is the one the remote-bitbang server is given as
// number 1.
std::shared_ptr<sim::Bench> sram_bench() {
    auto b = std::make_shared<sim::Bench>();
    sim::Cable& c = b->add_cable({});
    c.add_device("VF2A20", "sram_fpga");
    c.add_device("VF5C40", "sram_fpga");
    c.add_device("NOID8");
    return b;
}

// The configuration data a device must hold after taking this element's bitstream.
std::vector<std::uint8_t> configuration_data(const PGM_CHAIN_ELEMENT& e) {
    // Call this only for an element that carries an "sram" section, such as the two FPGAs; the
    // section index is used without a further look.
    const PGMIO_BITFIELD* bf = e.get_bitfield();
    const int s = bf->find_section("sram");
    const std::uint8_t* p = bf->get_sec_base_address(static_cast<unsigned>(s));
    SRAM_BITSTREAM_INFO info;
    EXPECT_TRUE(sram_bitstream_check(p, bf->get_sec_bit_size(static_cast<unsigned>(s)), &info))
        << info.error;
    // data_bit is an offset in bits and data_bytes a length in bytes, so the header before the
    // data is skipped: an offset of 256 bits would start the copy at byte 32.
    return {p + info.data_bit / 8, p + info.data_bit / 8 + info.data_bytes};
}

std::string svf_text(const std::vector<PGM_CHAIN_ELEMENT*>& elements, bool check_idcode = true) {
    PGMIO_SVF svf(3300, check_idcode, 10000000, 0, false);
    std::string text;
    EXPECT_TRUE(svf.create_output_text(&elements, "demo chain", &text)) << PGMIO_ERROR::last();
    return text;
}

// Flips one hex digit in the middle of the longest data scan (the bitstream).
std::string corrupt_bitstream(std::string svf) {
    std::size_t best = std::string::npos, best_len = 0, pos = 0;
    while ((pos = svf.find("SDR ", pos)) != std::string::npos) {
        const std::size_t end = svf.find(';', pos);
        if (end - pos > best_len) {
            best_len = end - pos;
            best = pos;
        }
        pos = end;
    }
    // The 5 steps over "TDI (" itself; half the statement's length then lands well inside the
    // digits. The loop below moves on if that spot holds a line break instead of a digit.
    std::size_t at = svf.find("TDI (", best) + 5 + best_len / 2;
    while (!std::isxdigit(static_cast<unsigned char>(svf[at]))) {
        ++at;
    }
    // The digit changes whatever it was: 0 becomes 8 (one bit set), while A becomes 0 (two bits
    // cleared). The text keeps its length, so the scan still matches its declared bit count.
    svf[at] = svf[at] == '0' ? '8' : '0';
    return svf;
}

// The cast to a reference throws std::bad_cast when the device at i has another model, so a wrong
// index fails the test at once.
sim::SramFpga& fpga(sim::Bench& b, std::size_t i) {
    return dynamic_cast<sim::SramFpga&>(b.cable(0).device(i));
}

TEST(SvfWriter, WritesAStandardFileAndRefusesWhatItCannotReplay) {
    CFG_SCOPED_OVERRIDE cfg;
    OWNED_ELEMENTS chain;
    load_demo_chain(chain);
    const std::string text = svf_text(chain.elements);
    // The numbers follow from the chain and from svf_text: 28 instruction bits are 10 + 10 + 8 for
    // the three devices, 3300 mV prints as 3.300 V, and 10000000 as 1.00E+07 HZ.
    for (const char* must :
         {"FREQUENCY 1.00E+07 HZ;", "TRST OFF;", "ENDIR IDLE;", "ENDDR IDLE;", "STATE RESET;",
          "STATE IDLE;", "! demo chain", "! Supply voltage 3.300 V", "SIR 28 TDI (", "TDO (",
          "MASK (", "RUNTEST "}) {
        EXPECT_NE(text.find(must), std::string::npos) << must;
    }
    // Written to disk as well, and the file is the same text.
    const std::string path = cfg.directory() + "/demo.svf";
    // With a supply voltage of 0 the writer leaves out the supply line, which is why the file is
    // checked for the absence of "Supply" below.
    PGMIO_SVF writer(0, true, 10000000, 0, false);
    ASSERT_TRUE(writer.create_output_file(&chain.elements, "demo chain", FIO_PATH(path)));
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str().find("Supply"), std::string::npos);
    EXPECT_NE(ss.str().find("SDR "), std::string::npos);
    if (std::getenv("FRONTENDS_SHOW_SVF")) {
        std::printf("%s", text.c_str());
    }

    // What cannot be replayed is refused and leaves no file.
    struct Case {
        const char* name;
        std::function<void(std::vector<PGM_CHAIN_ELEMENT*>&)> change;
        const char* error;
    };
    // Messages count elements from 1, so v[2] is reported as element 3.
    const std::vector<Case> cases = {
        {"empty chain", [](auto& v) { v.clear(); }, "empty"},
        {"verify asked", [](auto& v) { v[0]->set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY); },
         "only SRAM configuration"},
        {"no device", [](auto& v) { v[2]->set_device(nullptr); }, "element 3 has no device"},
        {"no bitstream", [](auto& v) { v[1]->set_bitfield(nullptr); }, "no SRAM bitstream"},
        // The engine does not configure these through SRAM over JTAG.
        {"PUGABON element", [](auto& v) { v[0]->set_pugabon(true); }, "over JTAG"},
        {"EKP element", [](auto& v) { v[1]->set_flag(PGM_FLAG_EKP, 1); }, "over JTAG"},
    };
    for (const auto& c : cases) {
        // The setters change the elements themselves, so each case loads its own chain. The vector
        // v is a copy of the pointers: clearing it for the empty chain leaves fresh.elements
        // whole.
        OWNED_ELEMENTS fresh;
        load_demo_chain(fresh);
        std::vector<PGM_CHAIN_ELEMENT*> v = fresh.elements;
        c.change(v);
        const std::string bad = cfg.directory() + "/bad.svf";
        EXPECT_FALSE(writer.create_output_file(&v, "", FIO_PATH(bad))) << c.name;
        EXPECT_NE(PGMIO_ERROR::last().find(c.error), std::string::npos)
            << c.name << ": " << PGMIO_ERROR::last();
        EXPECT_FALSE(std::filesystem::exists(bad)) << c.name;
    }
    EXPECT_FALSE(writer.create_output_file(nullptr, "", FIO_PATH(path + "2")));
}

TEST(JamWriter, WritesTheSameScansAsStaplSourceAndRefusesWhatItCannot) {
    CFG_SCOPED_OVERRIDE cfg;
    OWNED_ELEMENTS chain;
    load_demo_chain(chain);
    PGMIO_JAM jam;
    std::string text;
    ASSERT_TRUE(jam.create_output_text(&chain.elements, &text)) << PGMIO_ERROR::last();
    // The configure instruction scan of VF2A20 is the one the SVF output has.
    EXPECT_NE(text.find("IRSCAN 28, $00BFFFF;"), std::string::npos);
    EXPECT_NE(text.find("DRSCAN 65666, SCAN_2[65665..0];"), std::string::npos);
    EXPECT_NE(text.find("IF (!CHECK_OK) THEN GOTO FAILED_10;"), std::string::npos);

    const std::string path = cfg.directory() + "/out.jam";
    struct Case {
        const char* name;
        std::function<void(PGMIO_JAM&)> set;
        bool byte_code;
    };
    const Case refused[] = {
        {"examine", [](PGMIO_JAM& j) { j.examine = true; }, false},
        {"blank check", [](PGMIO_JAM& j) { j.blank_check_pass = true; }, false},
        {"byte code", [](PGMIO_JAM&) {}, true},
    };
    // The refusals must run before the successful write below, since they share its path and check
    // that no file exists there. A new PGMIO_JAM for each case keeps one case's option from
    // reaching the next.
    for (const auto& c : refused) {
        PGMIO_JAM j;
        c.set(j);
        EXPECT_FALSE(j.create_output_file(&chain.elements, FIO_PATH(path), c.byte_code)) << c.name;
        EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    }
    ASSERT_TRUE(jam.create_output_file(&chain.elements, FIO_PATH(path), false));
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str(), text);
}

class SvfReplay : public ::testing::Test {
  protected:
    void SetUp() override {
        openocd_ = frontends_test::find_openocd();
        if (openocd_.empty()) {
            // Skipping in SetUp returns from it and keeps the test body from running, so the chain
            // is loaded only when it will be played.
            GTEST_SKIP() << "openocd is not installed";
        }
        load_demo_chain(chain_);
    }
    // Plays the SVF text through openocd against a fresh bench.
    frontends_test::OpenocdResult play(const std::string& svf) {
        const std::string path = cfg_.directory() + "/play.svf";
        // The temporary stream closes at the end of this statement, so the whole text is on disk
        // before openocd opens the file.
        std::ofstream(path) << svf;
        sim::RemoteBitbangServer server(*bench_, 1);
        EXPECT_TRUE(server.start(0)) << server.error();
        auto r = frontends_test::run_openocd(
            openocd_, server.port(),
            {"noid tap -irlen 8", "vf5 tap -irlen 10 -expected-id 0x02b220dd",
             "vf2 tap -irlen 10 -expected-id 0x02a110dd"},
            {"svf " + path + " quiet", "shutdown"}, 60000);
        // Keep this order: wait for the session to end, stop the server, and only then let the
        // caller read the device models, which the last scans may still be changing.
        frontends_test::wait_for_sessions(server, 1);
        server.stop();
        return r;
    }

    CFG_SCOPED_OVERRIDE cfg_;
    std::string openocd_;
    OWNED_ELEMENTS chain_;
    // The framework builds a new fixture for each test, so every test starts with unconfigured
    // devices. A second play() within one test would meet the state the first one left.
    std::shared_ptr<sim::Bench> bench_ = sram_bench();
};

TEST_F(SvfReplay, ConfiguresBothFpgas) {
    const auto r = play(svf_text(chain_.elements));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // Only indexes 0 and 1 are FPGAs; NOID8 at index 2 has no configuration to compare.
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(fpga(*bench_, i).conf_done()) << fpga(*bench_, i).last_error();
        EXPECT_TRUE(fpga(*bench_, i).user_mode());
        EXPECT_EQ(fpga(*bench_, i).memory(), configuration_data(*chain_.elements[i]));
    }
}

// The failure is checked from both ends: openocd's exit code and message show that a TDO
// comparison in the SVF caught it, and the bench shows which device refused the data and why.
TEST_F(SvfReplay, AFlippedBitstreamBitFailsTheConfDoneCheck) {
    const auto r = play(corrupt_bitstream(svf_text(chain_.elements, false)));
    EXPECT_NE(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("tdo check error"), std::string::npos) << r.output;
    // The longest scan is VF5C40's: it refused its bitstream and did not start (openocd may
    // check TDO only after later scans, so VF2A20 before it may be configured).
    EXPECT_FALSE(fpga(*bench_, 1).conf_done());
    EXPECT_EQ(fpga(*bench_, 1).last_error(), "crc mismatch");
    EXPECT_TRUE(fpga(*bench_, 1).memory().empty());
    EXPECT_FALSE(fpga(*bench_, 1).user_mode());
}

}  // namespace
