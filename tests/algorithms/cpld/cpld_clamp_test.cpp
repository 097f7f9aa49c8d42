// The I/O clamp of the NUMIS and NABISU CPLDs through engage on the bench: the pins of a
// device asked to hold them keep the states of its pin-state file through ISP while its flash
// is programmed; without the clamp they float; the NABISU devices that float are driven high
// first (the I/O-sag preload); a pin-state file that cannot be used stops the run before any
// device is touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_bitfield.h>
#include <zofos/cfg.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "cpld/pgme_numis_algorithm.h"
#include "cpld/pgme_tikis_algorithm.h"
#include "pgme_jtag.h"
#include "sim/bench.h"
#include "sim/models/cpld_pins.h"
#include "sim/models/nabisu_cpld.h"
#include "sim/models/numis_cpld.h"
#include "support/family_test.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using Mode = sim::CpldPins::Mode;
using Level = sim::CpldPins::Level;

constexpr unsigned kProgram = PGM_OP_PROGRAM | PGM_OP_VERIFY;
constexpr std::uint32_t kSamplePreload = 0x005;
constexpr std::uint32_t kExtest = 0x000;

std::string levels(const std::vector<Level>& pins) {
    std::string s;
    for (Level l : pins) {
        s.push_back(sim::to_char(l));
    }
    return s;
}

std::string modes_of(const sim::CpldPins& io) {
    std::string s;
    for (const auto& e : io.events()) {
        s += std::string(s.empty() ? "" : " ") + sim::to_string(e.mode);
    }
    return s;
}

class CpldClampTest : public tamsel::testing::FAMILY_TEST {
  protected:
    void SetUp() override {
        FAMILY_TEST::SetUp();
        char dir[] = "/tmp/cpld-clamp-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override {
        for (const std::string& f : m_files) {
            std::remove(f.c_str());
        }
        rmdir(m_dir.c_str());
        FAMILY_TEST::TearDown();
    }

    // A pin-state file in the scratch folder.
    std::string pin_file(const std::string& name, const std::string& text) {
        const std::string path = m_dir + "/" + name;
        std::ofstream(path) << text;
        m_files.push_back(path);
        return path;
    }

    // A NUMIS device with pseudo-random rows.
    PGM_CHAIN_ELEMENT* add_numis(const std::string& name, unsigned mask, unsigned seed) {
        PGM_CHAIN_ELEMENT* e = add_device(name, mask, "numis_cpld");
        PGMIO_PCF_INFO& pcf = *e->get_pcf_info();
        for (unsigned t = 0; t < pcf.get_n_trees(); ++t) {
            std::mt19937 gen(seed);
            for (PGMIO_PCF_ROW_RECORD& r : pcf.get_mapped_tree(t)->m_rows) {
                for (unsigned i = 0; i < r.m_pattern.size(); ++i) {
                    r.m_pattern[i] = gen() & r.m_row_mask[i];
                }
            }
        }
        return e;
    }
    // A NABISU device with pseudo-random flash images; returns its CFM image.
    PGM_CHAIN_ELEMENT* add_nabisu(const std::string& name, unsigned mask, unsigned seed) {
        PGM_CHAIN_ELEMENT* e = add_device(name, mask, "nabisu_cpld");
        const PGMIO_PCF_FILE_INFO* rec = e->get_pcf_info()->get_tree(0);
        std::mt19937 gen(seed);
        std::vector<std::uint8_t> cfm(rec->get_device_bit_count() / 8);
        std::vector<std::uint8_t> ufm(rec->get_tikis_constants()->get_ufm_bit_count() / 8);
        for (auto& b : cfm) {
            b = static_cast<std::uint8_t>(gen());
        }
        for (auto& b : ufm) {
            b = static_cast<std::uint8_t>(gen());
        }
        cfm[0] |= 0x7;  // done and security bits erased, as a file has them
        auto* bf = new PGMIO_BITFIELD;
        bf->add_section("cfm", 0, cfm.data(), 8ull * cfm.size());
        bf->add_section("ufm", 0, ufm.data(), 8ull * ufm.size());
        e->set_bitfield(bf);
        m_cfm.resize(m_chain.size());
        m_cfm.back() = cfm;
        return e;
    }

    sim::NumisCpld& numis(std::size_t p) { return dynamic_cast<sim::NumisCpld&>(device(p)); }
    sim::NabisuCpld& nabisu(std::size_t p) { return dynamic_cast<sim::NabisuCpld&>(device(p)); }
    sim::Device& device(std::size_t p) { return cable().device(p); }

    // The rows a NUMIS model holds equal the element's patterns.
    bool numis_programmed(std::size_t p) {
        const PGMIO_PCF_INFO& pcf = *m_chain[p]->get_pcf_info();
        const PGMIO_PCF_MAPPED_DATA& mapped = *pcf.get_mapped_tree(pcf.get_device_tree());
        for (unsigned k = 0; k < mapped.get_n_rows(); ++k) {
            const PGMIO_PCF_ROW_RECORD& r = mapped.m_rows[k];
            for (unsigned c = 0; r.has_pattern() && c < 80; ++c) {
                for (unsigned b = 0; b < numis(p).blocks(); ++b) {
                    if (numis(p).cell(k, b, c) != (((r.get_pattern()[c] >> b) & 1u) != 0)) {
                        return false;
                    }
                }
            }
        }
        return numis(p).done();
    }
    bool nabisu_programmed(std::size_t p) {
        const std::vector<std::uint8_t>& cfm = m_cfm[p];
        for (unsigned w = 1; w < cfm.size() / 2; ++w) {
            if (nabisu(p).word(w) != (cfm[2 * w] | (cfm[2 * w + 1] << 8))) {
                return false;
            }
        }
        return nabisu(p).done();
    }

    // IR loads of one opcode at one chain position in the bench log.
    unsigned ir_loads(int position, std::uint32_t opcode) {
        unsigned n = 0;
        for (const sim::Event& e : bench().log().events()) {
            n += e.kind == sim::EventKind::IrLoad && e.position == position && e.value == opcode;
        }
        return n;
    }
    unsigned scans() {
        unsigned n = 0;
        for (const sim::Event& e : bench().log().events()) {
            n += e.kind == sim::EventKind::IrLoad || e.kind == sim::EventKind::DrScan;
        }
        return n;
    }

    // What the clamp holds: the pins as the design drives them, with the file's states.
    static std::string held(std::string user, const std::vector<std::pair<unsigned, char>>& set) {
        for (const auto& [cell, level] : set) {
            user[cell] = level;
        }
        return user;
    }

    std::string m_dir;
    std::vector<std::string> m_files;
    std::vector<std::vector<std::uint8_t>> m_cfm;
};

// NUMIS: the clamped device holds the file's states from ISP entry to ISP exit while its rows
// are programmed; the device beside it without the clamp floats; the bypassed one is left alone.
TEST_F(CpldClampTest, NumisPinsHoldTheFileStatesWhileTheRowsAreProgrammed) {
    PGM_CHAIN_ELEMENT* held_element = add_numis("NUMIS7128", kProgram | PGM_OP_ISP_CLAMP, 3);
    add_device("NOID8", 0);
    add_numis("MOPA64", kProgram, 4);
    // IO0 is driven low by the design, IO1 high, IO2 not at all (0, 1, Z repeated).
    held_element->set_ips_path(FIO_PATH(pin_file("numis.ips",
                                                 "tamsel-pin-states 1\n"
                                                 "# held through ISP\n"
                                                 "IO0 high\n"
                                                 "IO1 LOW\r\n"
                                                 "IO4 tri   # the design drives it high\n"
                                                 "IO5 high\n"
                                                 "IO6 sample\n\n")));
    const std::string user = levels(numis(0).io().pins());
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    EXPECT_TRUE(numis_programmed(0));
    EXPECT_TRUE(numis_programmed(2));

    const sim::CpldPins& io = numis(0).io();
    ASSERT_EQ(modes_of(io), "isp_held user");
    EXPECT_EQ(levels(io.events()[0].pins), held(user, {{0, '1'}, {1, '0'}, {4, 'Z'}, {5, '1'}}));
    EXPECT_EQ(levels(io.events()[1].pins), user);
    EXPECT_EQ(io.samples(), 2u);  // the sample, and the preload scan passing Capture-DR
    EXPECT_EQ(modes_of(numis(2).io()), "isp_float user");
    EXPECT_EQ(levels(numis(2).io().events()[0].pins), std::string(36, 'Z'));
    EXPECT_EQ(numis(2).io().samples(), 0u);
}

// Without a pin-state file the clamp holds every pin where the design had it; a device whose
// description cannot hold its pins floats under the clamp request; and without the request no
// boundary-scan instruction reaches the device, whatever file the element names.
TEST_F(CpldClampTest, NumisClampWithoutAFileHoldsThePinsAndOtherwiseNoScanIsMade) {
    add_numis("MOPA64", kProgram | PGM_OP_ISP_CLAMP, 1);
    add_numis("NASO256", kProgram | PGM_OP_ISP_CLAMP, 2);
    PGM_CHAIN_ELEMENT* plain = add_numis("NUMIS7128", kProgram, 3);
    plain->set_ips_path(FIO_PATH(pin_file("bad.ips", "not a pin-state file\n")));
    const std::string user = levels(numis(0).io().pins());
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    for (std::size_t p = 0; p < 3; ++p) {
        EXPECT_TRUE(numis_programmed(p)) << p;
    }
    ASSERT_EQ(modes_of(numis(0).io()), "isp_held user");
    EXPECT_EQ(levels(numis(0).io().events()[0].pins), user);
    EXPECT_EQ(modes_of(numis(1).io()), "isp_float user");
    EXPECT_EQ(modes_of(numis(2).io()), "isp_float user");
    EXPECT_EQ(ir_loads(1, kSamplePreload), 0u);
    EXPECT_EQ(ir_loads(2, kSamplePreload), 0u);
}

// NABISU: the clamped device holds its file's states; the other one, without the clamp, is
// driven high (the I/O-sag preload), goes back to its design when the clamp's sample puts it in
// BYPASS, and floats in ISP; both are programmed.
TEST_F(CpldClampTest, NabisuHoldsTheClampedPinsAndDrivesTheOthersHighBeforeIsp) {
    PGM_CHAIN_ELEMENT* e = add_nabisu("tks240", kProgram | PGM_OP_ISP_CLAMP, 5);
    add_device("NOID8", 0);
    add_nabisu("tks570", kProgram, 6);
    e->set_ips_path(FIO_PATH(pin_file("tks.ips", "tamsel-pin-states 1\nIO2 low\nIO79 high\n")));
    const std::string user = levels(nabisu(0).io().pins());
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    EXPECT_TRUE(nabisu_programmed(0));
    EXPECT_TRUE(nabisu_programmed(2));

    ASSERT_EQ(modes_of(nabisu(0).io()), "isp_held user");
    EXPECT_EQ(levels(nabisu(0).io().events()[0].pins), held(user, {{2, '0'}, {79, '1'}}));
    EXPECT_EQ(levels(nabisu(0).io().events()[1].pins), user);
    EXPECT_EQ(ir_loads(0, kExtest), 0u);

    const sim::CpldPins& sag = nabisu(2).io();
    ASSERT_EQ(modes_of(sag), "extest user isp_float user");
    EXPECT_EQ(levels(sag.events()[0].pins), std::string(76, '1'));
    EXPECT_EQ(levels(sag.events()[2].pins), std::string(76, 'Z'));
    EXPECT_EQ(ir_loads(2, kSamplePreload), 1u);  // its preload; the clamp samples only device 1
}

// The I/O-sag preload follows its setting; background programming touches no pin at all.
TEST_F(CpldClampTest, NabisuSagPreloadFollowsItsSettingAndBackgroundProgrammingLeavesThePins) {
    struct CASE {
        const char* sag;  // setting, null: default
        bool background;
        const char* modes;
        unsigned samples;  // SAMPLE/PRELOAD loads per device: the preload only
    };
    const CASE cases[] = {
        {nullptr, false, "extest isp_float user", 1},
        {"on", false, "extest isp_float user", 1},
        {"off", false, "isp_float user", 0},
        {nullptr, true, "", 0},
    };
    PGM_CHAIN_ELEMENT* e = add_nabisu("tks240", PGM_OP_PROGRAM, 8);
    PGM_CHAIN_ELEMENT* other = add_nabisu("tks570", PGM_OP_PROGRAM, 9);
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string(c.sag ? c.sag : "default") + (c.background ? " background" : ""));
        CFG_SCOPED_OVERRIDE settings;
        if (c.sag != nullptr) {
            settings.set("PGM_ENABLE_NABISU_IO_SAG_WORKAROUND", c.sag);
        }
        // In background programming even a clamp request touches no pin.
        e->set_operation_mask(PGM_OP_PROGRAM | (c.background ? unsigned{PGM_OP_ISP_CLAMP} : 0u));
        e->set_back_ground_prog(c.background);
        other->set_back_ground_prog(c.background);
        nabisu(0).io().clear_events();
        nabisu(1).io().clear_events();
        bench().log().clear();
        ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
        EXPECT_TRUE(nabisu_programmed(1));
        EXPECT_EQ(modes_of(nabisu(0).io()), c.modes);
        EXPECT_EQ(modes_of(nabisu(1).io()), c.modes);
        EXPECT_EQ(ir_loads(0, kSamplePreload), c.samples);
        EXPECT_EQ(ir_loads(1, kSamplePreload), c.samples);
    }
}

// A pin-state file that cannot be used stops the run with the reason before any scan.
TEST_F(CpldClampTest, AnUnusablePinStateFileFailsTheRunBeforeAnyDeviceIsTouched) {
    struct CASE {
        const char* name;
        const char* text;  // null: the file does not exist
        const char* reason;
    };
    const CASE cases[] = {
        {"missing.ips", nullptr, "Can't open file"},
        {"header.ips", "IO0 high\n", "line 1: not a pin-state file"},
        {"pin.ips", "tamsel-pin-states 1\nIO0 high\nIO99 low\n", "line 3: the device has no pin"},
        {"state.ips", "tamsel-pin-states 1\nIO0 up\n", "line 2: state \"up\" is not high"},
        {"twice.ips", "tamsel-pin-states 1\nIO0 high\nIO0 low\n", "line 3: pin \"IO0\" given"},
        {"words.ips", "tamsel-pin-states 1\nIO0\n", "line 2: expected a pin name and a state"},
        {"binary.ips", "tamsel-pin-states 1\nIO0 hi\x01gh\n", "line 2: not text"},
        {"empty.ips", "", "empty"},
    };
    add_nabisu("tks240", kProgram, 1);
    PGM_CHAIN_ELEMENT* numis_element = add_numis("NUMIS7128", kProgram | PGM_OP_ISP_CLAMP, 2);
    PGM_CHAIN_ELEMENT* nabisu_element = add_nabisu("tks570", kProgram | PGM_OP_ISP_CLAMP, 3);
    for (PGM_CHAIN_ELEMENT* e : {numis_element, nabisu_element}) {
        for (const CASE& c : cases) {
            SCOPED_TRACE(std::string(e->get_device()->name()) + " " + c.name);
            const std::string path =
                c.text != nullptr ? pin_file(c.name, c.text) : m_dir + "/" + c.name;
            e->set_ips_path(FIO_PATH(path));
            bench().log().clear();
            EXPECT_FALSE(engage(PGM_MODE_JTAG));
            const std::string message = text_of("EPGME_PROCESSING_ERROR");
            EXPECT_THAT(message, HasSubstr("device " + std::to_string(e->get_position() + 1) +
                                           " (" + e->get_device()->get_name() + ")"));
            EXPECT_THAT(message, HasSubstr(c.reason));
            EXPECT_TRUE(posted("EPGME_OPERATION_FAILED"));
            EXPECT_EQ(scans(), 0u);
            EXPECT_FALSE(nabisu(0).done());
        }
        e->set_ips_path(FIO_PATH());
    }
}

// initialize reads the pin-state file itself (the file may change after the run driver read
// it): a good one is held, a bad one fails initialize with its reason.
TEST_F(CpldClampTest, InitializeReadsThePinStateFileItself) {
    PGM_CHAIN_ELEMENT* a = add_numis("MOPA64", PGM_OP_PROGRAM | PGM_OP_ISP_CLAMP, 1);
    PGM_CHAIN_ELEMENT* b = add_nabisu("tks240", PGM_OP_PROGRAM | PGM_OP_ISP_CLAMP, 2);
    const std::string numis_user = levels(numis(0).io().pins());
    const std::string nabisu_user = levels(nabisu(1).io().pins());
    for (unsigned p = 0; p < m_chain.size(); ++p) {
        m_chain[p]->set_position(p);  // as the run driver's chain check does
    }
    PGME_JTAG_CHAIN view(m_chain);
    for (const bool good : {true, false}) {
        SCOPED_TRACE(good ? "good files" : "bad files");
        a->set_ips_path(FIO_PATH(
            pin_file(good ? "a.ips" : "a-bad.ips",
                     good ? "tamsel-pin-states 1\nP2 tri\n" : "tamsel-pin-states 1\nIO1 tri\n")));
        b->set_ips_path(FIO_PATH(
            pin_file(good ? "b.ips" : "b-bad.ips",
                     good ? "tamsel-pin-states 1\nIO0 high\n" : "tamsel-pin-states 1\nIO0 on\n")));
        numis(0).io().clear_events();
        nabisu(1).io().clear_events();
        m_messages.clear();
        {
            PGME_NUMIS_ALGORITHM numis_algorithm(&m_programmer, &view, m_programmer.get_chain_id());
            EXPECT_EQ(numis_algorithm.initialize(0), good);
            EXPECT_TRUE(numis_algorithm.end(DEFAULT_STATE));
        }
        {
            PGME_NABISU_ALGORITHM nabisu_algorithm(&m_programmer, &view,
                                                   m_programmer.get_chain_id(), false);
            EXPECT_EQ(nabisu_algorithm.initialize(DEFAULT_STATE), good);
            if (good) {
                EXPECT_TRUE(nabisu_algorithm.end(DEFAULT_STATE));
            }
        }
        if (good) {
            ASSERT_EQ(modes_of(numis(0).io()), "isp_held user");
            EXPECT_EQ(levels(numis(0).io().events()[0].pins), held(numis_user, {{1, 'Z'}}));
            ASSERT_EQ(modes_of(nabisu(1).io()), "isp_held user");
            EXPECT_EQ(levels(nabisu(1).io().events()[0].pins), held(nabisu_user, {{0, '1'}}));
        } else {
            EXPECT_EQ(modes_of(numis(0).io()), "");
            EXPECT_EQ(modes_of(nabisu(1).io()), "");
            const auto texts = m_messages.texts();
            EXPECT_THAT(texts, Contains(HasSubstr("device 1 (MOPA64) pin-state file")));
            EXPECT_THAT(texts, Contains(HasSubstr("device 2 (tks240) pin-state file")));
        }
    }
}

// Every failing server call over the clamp path of both families fails the run with a message
// of its own and leaves nothing open (the kit checks the audit after each run).
TEST_F(CpldClampTest, EveryServerFailureOverTheClampPathLeavesNothingHeld) {
    PGM_CHAIN_ELEMENT* a = add_numis("MOPA64", PGM_OP_PROGRAM | PGM_OP_ISP_CLAMP, 1);
    PGM_CHAIN_ELEMENT* b = add_nabisu("tks240", PGM_OP_PROGRAM | PGM_OP_ISP_CLAMP, 2);
    add_nabisu("tks570", PGM_OP_PROGRAM, 3);  // takes the I/O-sag preload
    a->set_ips_path(FIO_PATH(pin_file("a.ips", "tamsel-pin-states 1\nP1 high\n")));
    b->set_ips_path(FIO_PATH(pin_file("b.ips", "tamsel-pin-states 1\nIO0 high\n")));
    tamsel::testing::FAULT_SWEEP sweep;
    // Closing a device after its work is done is reported, not a failed run (the NUMIS phase
    // gives its devices back after each element).
    sweep.tolerated.insert("zep_close_device");
    sweep.calls_per_function = 30;
    EXPECT_GT(sweep_faults(sweep), 0u);
}

}  // namespace
