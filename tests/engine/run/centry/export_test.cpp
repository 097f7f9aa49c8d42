// The C entry points on the bench: one device of the physical chain programmed from a file and
// from an in-memory image, the failures before a run, and the engineering-sample check. The
// fixture's audit runs after every case.

#include <dirent.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_bitfield.h>
#include <kelvo/pgmio_error.h>
#include <kelvo/pgmio_file.h>
#include <kelvo/pgmio_pof_image_writer.h>
#include <kelvo/sram_bitstream.h>
#include <murla/msg.h>
#include <zofos/cfg.h>

#include "pgme_export.h"
#include "pgme_types.h"
#include "private_tmpdir.h"
#include "sim/flash/spi_nor.h"
#include "sim/models/debug_hub.h"
#include "sim/models/sfl_loader.h"
#include "sim/models/sram_fpga.h"
#include "sim/models/x4v_fpga.h"
#include "support/chain_elements.h"
#include "support/engine_fixture.h"
#include "support/param_names.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

std::vector<uint8_t> config_data(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(seed + i * 13);
    }
    return v;
}

// A programming-file container for an SRAM device, as bytes.
std::vector<uint8_t> sram_container(const char* device, const std::vector<uint8_t>& config) {
    const auto stream = sram_bitstream_build(config.data(), config.size());
    PGMIO_BITFIELD bf;
    bf.set_device_name(device);
    bf.set_kind("sram");
    bf.add_section("sram", 0, stream.data(), stream.size() * 8);
    return PGMIO_DEVICE_FILE_WRITER::to_bytes(bf);
}

// The same container as an in-memory image: its prefix, then the container.
std::vector<uint8_t> sram_image(const char* device, const std::vector<uint8_t>& config) {
    const auto container = sram_container(device, config);
    const std::string prefix = PGMIO_POF_IMAGE_WRITER::image_prefix(container.size());
    std::vector<uint8_t> image(prefix.begin(), prefix.end());
    image.insert(image.end(), container.begin(), container.end());
    return image;
}

// Files in a directory, without "." and "..".
std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") {
                names.push_back(n);
            }
        }
        closedir(d);
    }
    return names;
}

class ExportTest : public tamsel::testing::ENGINE_BENCH_TEST {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override {
        return tamsel::testing::make_bench_with({});
    }

    void SetUp() override {
        ENGINE_BENCH_TEST::SetUp();
        // Temporary files go to a directory of this test, so that leftovers show.
        m_tmpdir.emplace("centry_test");
        m_tmp = m_tmpdir->path();
        ASSERT_FALSE(m_tmp.empty());
        // What the run has made by its start, behind the recorder (m_messages).
        m_recorder = msg_set_sink([this](const MSG_BASE& m) {
            m_recorder(m);
            if (m.id() == "IPGME_PROG_START_TIME") {
                m_files_during_run = files_in(m_tmp);
                m_user_devices_during_run = PGM_DEVICE_INDEX::n_user_devices();
            }
        });
    }

    void TearDown() override {
        if (m_recorder) {
            msg_set_sink(m_recorder);
        }
        m_tmpdir.reset();
        if (!m_file.empty()) {
            unlink(m_file.c_str());
        }
        ENGINE_BENCH_TEST::TearDown();
    }

    sim::SramFpga& fpga(size_t position) {
        return dynamic_cast<sim::SramFpga&>(cable().device(position));
    }
    // Writes bytes as a programming file beside the temporary directory.
    std::string write_file(const std::vector<uint8_t>& bytes) {
        m_file = m_tmp + "_design.tpf";
        std::ofstream(m_file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return m_file;
    }
    std::optional<PRIVATE_TMPDIR> m_tmpdir;
    std::string m_tmp;
    MSG_SINK m_recorder;
    std::vector<std::string> m_files_during_run;
    unsigned m_user_devices_during_run = 0;
    std::string m_file;
};

// Programming ---------------------------------------------------------------------------------

struct SOURCE_CASE {
    const char* name;
    bool in_memory;
    bool through_export;  // the simplified export with its result flag
};

void PrintTo(const SOURCE_CASE& c, std::ostream* os) {
    *os << c.name;
}

class ProgramSourceTest : public ExportTest, public ::testing::WithParamInterface<SOURCE_CASE> {};

// The second device of a two-device chain, configured from the file or the image; the first
// takes part in BYPASS.
TEST_P(ProgramSourceTest, ConfiguresTheChosenDeviceAndLeavesNoTemporaryFile) {
    const SOURCE_CASE c = GetParam();
    cable().add_device("VF5C40", "sram_fpga");
    cable().add_device("VF2A20", "sram_fpga");
    const auto config = config_data(8192, 3);
    const auto image = sram_image("VF2A20", config);
    std::string path;
    const char* arg = reinterpret_cast<const char*>(image.data());
    if (!c.in_memory) {
        path = write_file(sram_container("VF2A20", config));
        arg = path.c_str();
    }
    unsigned percent = 7;
    bool ok = false;
    if (c.through_export) {
        bool result = false;
        ok = pgme_export_program_device_in_chain(1, 1, arg, &percent, &result);
        EXPECT_EQ(result, ok);
    } else {
        unsigned long sram_result = 0;
        ok = pgme_program_device_in_chain(1, 1, arg, &percent, DEFAULT_STATE, &sram_result);
    }
    EXPECT_TRUE(ok);
    EXPECT_EQ(percent, 100u);
    EXPECT_THAT(m_messages.ids(), Contains("IPGME_CONFIGURATION_SUCCEEDED"));
    EXPECT_THAT(m_messages.ids(), Contains("IPGME_OPERATION_SUCCEEDED"));
    EXPECT_TRUE(fpga(1).conf_done());
    EXPECT_EQ(fpga(1).memory(), config);
    EXPECT_FALSE(fpga(0).conf_done());
    // The image lay in a temporary file during the run only.
    EXPECT_EQ(m_files_during_run.size(), c.in_memory ? 1u : 0u);
    EXPECT_THAT(files_in(m_tmp), IsEmpty());
    EXPECT_EQ(cable().chain_locks, 0);
}

INSTANTIATE_TEST_SUITE_P(Sources, ProgramSourceTest,
                         ::testing::Values(SOURCE_CASE{"File", false, false},
                                           SOURCE_CASE{"Image", true, false},
                                           SOURCE_CASE{"ImageThroughExport", true, true}),
                         tamsel::testing::CASE_NAME{});

// The operation mask goes to the device's flash children; with its top bit the device itself
// does nothing, else it keeps the file's programming.
TEST_F(ExportTest, TopBitOfTheOperationMaskLeavesTheDeviceAlone) {
    cable().add_device("VF2A20", "sram_fpga");
    const auto config = config_data(8192, 11);
    const auto image = sram_image("VF2A20", config);
    const char* arg = reinterpret_cast<const char*>(image.data());
    EXPECT_TRUE(pgme_program_device_in_chain(1, 0, arg, nullptr, 0x80000003u, nullptr));
    EXPECT_FALSE(fpga(0).conf_done());
    EXPECT_THAT(m_messages.ids(), Not(Contains("IPGME_CONFIGURATION_SUCCEEDED")));
    EXPECT_TRUE(pgme_program_device_in_chain(1, 0, arg, nullptr, PGM_OP_VERIFY, nullptr));
    EXPECT_EQ(fpga(0).memory(), config);
    EXPECT_THAT(files_in(m_tmp), IsEmpty());
}

// An indirect configuration file (the FPGA's flash behind its loader): the operation mask is
// the flash child's. With the top bit the FPGA keeps its design; the mask alone decides what
// the flash gets.
TEST_F(ExportTest, OperationMaskGoesToTheFlashChildOfAnIndirectFile) {
    const nlohmann::json flash = {{"name", "VSC1"},         {"silicon_id", "0x10"},
                                  {"jedec_id", {0, 0, 0}},  {"size_bytes", 131072},
                                  {"page_program_us", 300}, {"sector_erase_us", 100000}};
    cable().add_device(
        "VF2A20", "debug_hub",
        {{"nodes",
          {{{"type", "sfl"}, {"id", 4}, {"version", 2}, {"loader", "sfl"}, {"flashes", {flash}}}}},
         {"loaded", {"sfl"}}});
    auto& loader = *dynamic_cast<sim::DebugHub&>(cable().device(0)).find_node<sim::SflLoaderNode>();
    const auto image = config_data(131072, 3);
    PGMIO_BITFIELD bf;
    bf.set_device_name("VF2A20");
    bf.set_kind("flash");
    bf.add_section("main", 0, image.data(), image.size() * 8);
    bf.set_file_flag("sfl", 1);
    bf.add_file_child({4, "VSC1", "serial flash"});
    const std::string path = write_file(PGMIO_DEVICE_FILE_WRITER::to_bytes(bf));

    const unsigned children_only = 0x80000000u;
    EXPECT_TRUE(pgme_program_device_in_chain(
        1, 0, path.c_str(), nullptr, children_only | PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY,
        nullptr))
        << ::testing::PrintToString(m_messages.texts());
    const auto cells = loader.flash(0).memory();
    ASSERT_EQ(cells.size(), image.size());
    for (size_t i : {size_t{0}, size_t{4097}, image.size() - 1}) {
        uint8_t reversed = 0;
        for (unsigned b = 0; b < 8; ++b) {
            reversed = static_cast<uint8_t>(reversed | (((cells[i] >> b) & 1u) << (7 - b)));
        }
        EXPECT_EQ(reversed, image[i]) << i;
    }
    EXPECT_THAT(m_messages.ids(), Not(Contains("IPGME_CONFIGURATION_SUCCEEDED")));

    // A verify-only mask reads the flash back and finds a cell that changed.
    loader.flash(0).add_read_flip(5000, 2);
    m_messages.clear();
    EXPECT_FALSE(pgme_program_device_in_chain(1, 0, path.c_str(), nullptr,
                                              children_only | PGM_OP_VERIFY, nullptr));
    EXPECT_THAT(m_messages.ids(), Contains("EPGME_OPERATION_FAILED"));
}

// A run that fails, and an image the file reader refuses: the temporary file goes either way.
TEST_F(ExportTest, TemporaryFileIsRemovedWhenTheRunOrTheImageFails) {
    cable().add_device("VF2A20", "sram_fpga");
    ASSERT_TRUE(fpga(0).set_fault("conf_done_stuck_low", true));
    auto image = sram_image("VF2A20", config_data(8192, 9));
    unsigned percent = 0;
    EXPECT_FALSE(pgme_program_device_in_chain(1, 0, reinterpret_cast<const char*>(image.data()),
                                              &percent, DEFAULT_STATE, nullptr));
    EXPECT_THAT(m_messages.ids(), Contains("EPGME_OPERATION_FAILED"));
    EXPECT_EQ(m_files_during_run.size(), 1u);
    EXPECT_THAT(files_in(m_tmp), IsEmpty());

    // A damaged image never reaches a run and posts nothing of its own.
    m_messages.clear();
    image.back() ^= 0x5A;
    bool result = true;
    EXPECT_FALSE(pgme_export_program_device_in_chain(
        1, 0, reinterpret_cast<const char*>(image.data()), &percent, &result));
    EXPECT_FALSE(result);
    EXPECT_THAT(m_messages.ids(), IsEmpty());
    EXPECT_THAT(PGMIO_ERROR::last(), ::testing::HasSubstr("pgmimage"));
    EXPECT_THAT(files_in(m_tmp), IsEmpty());
}

// A device the database does not know: made for the run from its IDCODE, removed afterwards.
TEST_F(ExportTest, UnknownIdcodeIsAUserDeviceForTheRunOnly) {
    sim::DeviceSpec mystery;
    mystery.name = "MYSTERY";
    mystery.ir_length = 6;
    mystery.idcode = 0x1234A0FFu;
    mystery.instructions = {{3, 0x06}};
    cable().add_device(sim::make_device("generic", mystery));
    cable().add_device("VF2A20", "sram_fpga");
    ASSERT_EQ(PGM_DEVICE_INDEX::n_user_devices(), 0u);
    const auto config = config_data(8192, 5);
    const auto image = sram_image("VF2A20", config);
    EXPECT_TRUE(pgme_program_device_in_chain(1, 1, reinterpret_cast<const char*>(image.data()),
                                             nullptr, DEFAULT_STATE, nullptr));
    EXPECT_EQ(m_user_devices_during_run, 1u);
    EXPECT_EQ(PGM_DEVICE_INDEX::n_user_devices(), 0u);
    EXPECT_EQ(fpga(1).memory(), config);
}

// Failures before any run: the one message, no run, nothing configured, no file left.
struct REFUSAL_CASE {
    const char* name;
    unsigned long hardware_id;
    unsigned index;
    const char* fault;  // zep_ call that fails once (null: none)
    bool foreign_lock;  // another client holds the chain
};

void PrintTo(const REFUSAL_CASE& c, std::ostream* os) {
    *os << c.name;
}

class RefusalTest : public ExportTest, public ::testing::WithParamInterface<REFUSAL_CASE> {};

TEST_P(RefusalTest, PostsCannotInvokeAndRunsNothing) {
    const REFUSAL_CASE c = GetParam();
    cable().add_device("VF5C40", "sram_fpga");
    cable().add_device("VF2A20", "sram_fpga");
    if (c.fault) {
        bench().inject_fault(c.fault, 1, 86);
    }
    if (c.foreign_lock) {
        cable().hold_foreign_lock("Other Tool", UINT64_MAX, true);
    }
    const auto image = sram_image("VF2A20", config_data(8192, 1));
    bool result = true;
    unsigned percent = 55;
    EXPECT_FALSE(pgme_export_program_device_in_chain(
        c.hardware_id, c.index, reinterpret_cast<const char*>(image.data()), &percent, &result));
    EXPECT_FALSE(result);
    EXPECT_THAT(m_messages.ids(), ElementsAre("EPGME_VINIX_OPEN_PROGRAMMER_FAILURE"));
    EXPECT_EQ(percent, 55u);
    EXPECT_FALSE(fpga(1).conf_done());
    EXPECT_THAT(files_in(m_tmp), IsEmpty());
    EXPECT_EQ(cable().chain_locks, 0);
    cable().foreign.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusalTest,
    ::testing::Values(REFUSAL_CASE{"IndexEqualToChainLength", 1, 2, nullptr, false},
                      REFUSAL_CASE{"UnknownCable", 9, 1, nullptr, false},
                      REFUSAL_CASE{"IdBeyond32Bits", 0x100000001ul, 1, nullptr, false},
                      REFUSAL_CASE{"ChainHeldByAnotherClient", 1, 1, nullptr, true},
                      REFUSAL_CASE{"ChainReadFails", 1, 1, "zep_read_device_chain", false}),
    tamsel::testing::CASE_NAME{});

// The chain is read under a lock that waits 3 s for another client to let go.
TEST_F(ExportTest, ChainReadWaitsThreeSecondsForTheLock) {
    cable().add_device("VF2A20", "sram_fpga");
    const auto image = sram_image("VF2A20", config_data(8192, 21));
    const struct {
        uint64_t held_ms;
        bool ok;
    } cases[] = {{3100, false}, {2900, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held_ms);
        m_messages.clear();
        cable().hold_foreign_lock("Other Tool", c.held_ms * 1000, true);
        EXPECT_EQ(pgme_program_device_in_chain(1, 0, reinterpret_cast<const char*>(image.data()),
                                               nullptr, DEFAULT_STATE, nullptr),
                  c.ok);
        EXPECT_EQ(fpga(0).conf_done(), c.ok);
        if (!c.ok) {
            EXPECT_THAT(m_messages.ids(), ElementsAre("EPGME_VINIX_OPEN_PROGRAMMER_FAILURE"));
        }
        cable().foreign.reset();
    }
}

// Engineering-sample check -----------------------------------------------------------------

class X4vTest : public ExportTest {
  protected:
    // The bench chain and the host's matching elements (no operations), numbered in chain order.
    void build(const std::vector<std::pair<const char*, const char*>>& chain) {
        for (const auto& [name, model] : chain) {
            cable().add_device(name, model);
            m_chain.add(name, 0);
        }
    }
    std::string device_name(size_t i) { return m_chain[i].get_device()->get_name(); }

    tamsel::testing::CHAIN_ELEMENTS m_chain;
};

struct X4V_CASE {
    const char* name;
    std::vector<std::pair<const char*, const char*>> chain;
    int es_position;  // -1: none
};

void PrintTo(const X4V_CASE& c, std::ostream* os) {
    *os << c.name;
}

class X4vCaseTest : public X4vTest, public ::testing::WithParamInterface<X4V_CASE> {};

// Only a 1317-bit register makes the sample, wherever it stands in the chain.
TEST_P(X4vCaseTest, RecognisesTheSampleByItsRegisterLength) {
    const X4V_CASE& c = GetParam();
    build(c.chain);
    std::vector<std::string> before;
    for (size_t i = 0; i < m_chain.vector().size(); ++i) {
        before.push_back(device_name(i));
    }
    EXPECT_TRUE(pgme_check_for_x4v_device(chain(), m_chain.elements()));
    for (size_t i = 0; i < m_chain.vector().size(); ++i) {
        SCOPED_TRACE(i);
        if (static_cast<int>(i) == c.es_position) {
            EXPECT_EQ(device_name(i), "zmp110");
            EXPECT_EQ(m_chain[i].get_user_display_name(), "ZMP110-ES");
        } else {
            EXPECT_EQ(device_name(i), before[i]);
            EXPECT_EQ(m_chain[i].get_user_display_name(), "");
        }
        if (auto* x4v = dynamic_cast<sim::X4vFpga*>(&cable().device(i))) {
            EXPECT_EQ(x4v->bsr_scans(), 1u);
        }
    }
    EXPECT_THAT(m_messages.ids(), IsEmpty());
    EXPECT_EQ(cable().chain_locks, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Chains, X4vCaseTest,
    ::testing::Values(X4V_CASE{"SampleAlone", {{"VF2X10", "x4v_es"}}, 0},
                      X4V_CASE{"ProductionAlone", {{"VF2X10", "x4v"}}, -1},
                      X4V_CASE{"SampleBetweenTwo",
                               {{"VF2A20", "generic"}, {"VF2X10", "x4v_es"}, {"VF5C40", "generic"}},
                               1},
                      X4V_CASE{"SampleNearTdi",
                               {{"VF2X10", "x4v_es"}, {"VF2A20", "generic"}, {"VF5C40", "generic"}},
                               0},
                      X4V_CASE{"SampleNearTdoAfterAProductionPart",
                               {{"VF2X10", "x4v"}, {"VF2A20", "generic"}, {"VF2X10", "x4v_es"}},
                               2},
                      X4V_CASE{"NoDieType678", {{"VF2A20", "generic"}, {"VF5C40", "generic"}}, -1}),
    tamsel::testing::CASE_NAME{});

// A server error at any call of the check: false, every handle closed, and a chain lock the
// check did not take is left alone.
TEST_F(X4vTest, ServerErrorClosesWhatWasOpenedAndUnlocksOnlyWhatWasLocked) {
    // An unlock the server refuses would leave the lock held whatever the client does: not
    // injected.
    const std::pair<const char*, unsigned> calls[] = {
        {"zep_lock_chain", 1},  {"zep_read_device_chain", 1}, {"zep_read_device_chain", 2},
        {"zep_open_device", 1}, {"zep_open_device", 2},       {"zep_lock", 1},
        {"zep_access_ir", 1},   {"zep_access_dr", 1},         {"zep_unlock", 1},
    };
    build({{"VF2A20", "generic"}, {"VF2X10", "x4v_es"}});
    for (const auto& [call, nth] : calls) {
        SCOPED_TRACE(std::string(call) + " #" + std::to_string(nth));
        m_chain[1].set_device(tamsel::testing::database_device("VF2X10"));
        // When the check cannot take the chain lock, the test's own lock shows an unlock the
        // check owes nobody.
        const bool own_lock = std::string(call) == "zep_lock_chain";
        if (own_lock) {
            ASSERT_EQ(zep_lock_chain(chain(), 0), 0u);
        }
        bench().inject_fault(call, nth, 86);
        EXPECT_FALSE(pgme_check_for_x4v_device(chain(), m_chain.elements()));
        EXPECT_EQ(cable().chain_locks, own_lock ? 1 : 0);
        if (own_lock) {
            ASSERT_EQ(zep_unlock_chain(chain()), 0u);
        }
        EXPECT_TRUE(bench().handles().empty());
        bench().clear_faults();
    }
    EXPECT_THAT(m_messages.ids(), IsEmpty());
}

// The check waits 10 s for another client's chain lock.
TEST_F(X4vTest, WaitsTenSecondsForTheChainLock) {
    build({{"VF2X10", "x4v_es"}});
    const struct {
        uint64_t held_ms;
        bool ok;
    } cases[] = {{9900, true}, {10100, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held_ms);
        m_chain[0].set_device(tamsel::testing::database_device("VF2X10"));
        cable().hold_foreign_lock("Other Tool", c.held_ms * 1000, true);
        EXPECT_EQ(pgme_check_for_x4v_device(chain(), m_chain.elements()), c.ok);
        EXPECT_EQ(device_name(0), c.ok ? "zmp110" : "VF2X10");
        cable().foreign.reset();
    }
    EXPECT_THAT(m_messages.ids(), IsEmpty());
}

TEST_F(X4vTest, NullArgumentsAreRefused) {
    build({{"VF2X10", "x4v_es"}});
    EXPECT_FALSE(pgme_check_for_x4v_device(nullptr, m_chain.elements()));
    EXPECT_FALSE(pgme_check_for_x4v_device(chain(), nullptr));
    EXPECT_EQ(device_name(0), "VF2X10");
}

}  // namespace
