// The JAM writer's byte-code output for a two-FPGA chain, played end to end through engage on
// a bench of SRAM FPGA models: the file configures both devices, a damaged bitstream fails the
// CONF_DONE check with its exit code's message, and a wrong device fails the IDCODE check.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgmio_bitfield.h>
#include <kelvo/pgmio_cdf.h>
#include <kelvo/pgmio_error.h>
#include <kelvo/pgmio_file.h>
#include <kelvo/pgmio_jam.h>
#include <kelvo/sram_bitstream.h>
#include <lazeba/fio_path.h>

#include "pgme_engine.h"
#include "pgme_jbi.h"
#include "sim/bench.h"
#include "sim/models/sram_fpga.h"
#include "support/engine_fixture.h"

namespace {

// Owns the elements through raw pointers: the destructor deletes each one, so copying is disabled,
// since two copies would delete the same elements twice. Code that takes an element out of the
// vector must delete it itself.
struct Chain {
    std::vector<PGM_CHAIN_ELEMENT*> elements;
    Chain() = default;
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;
    ~Chain() {
        for (auto* e : elements) {
            delete e;
        }
    }
};

// The demo chain's two FPGAs with their programming files (the third device is dropped).
void load_fpgas(Chain& chain) {
    PGM_PROGRAMMING_MODE mode{};
    std::string error;
    // ASSERT_ macros return from the enclosing function, so this helper has to return void and
    // hands its elements back through the chain parameter.
    ASSERT_TRUE(PGMIO_CDF::read(FIO_PATH(std::string(TAMSEL_SOURCE_DIR) + "/examples/demo.chain"),
                                mode, chain.elements, nullptr, true, &error))
        << error;
    ASSERT_EQ(chain.elements.size(), 3u);
    // Popping drops only the pointer, and the destructor no longer sees it afterwards, so the
    // element is deleted first. The two that remain line up by index with the two devices on the
    // bench.
    delete chain.elements.back();
    chain.elements.pop_back();
}

// The configuration data a device holds after taking this element's bitstream.
std::vector<std::uint8_t> configuration_data(const PGM_CHAIN_ELEMENT& e) {
    const PGMIO_BITFIELD* bf = e.get_bitfield();
    const auto s = static_cast<unsigned>(bf->find_section("sram"));
    const std::uint8_t* p = bf->get_sec_base_address(s);
    // The check also fills info with where the payload lies. The offset is in bits and the length
    // in bytes: a data_bit of 256 with data_bytes of 100 would return a copy of bytes 32 up to,
    // but not including, 132.
    SRAM_BITSTREAM_INFO info;
    EXPECT_TRUE(sram_bitstream_check(p, bf->get_sec_bit_size(s), &info)) << info.error;
    return {p + info.data_bit / 8, p + info.data_bit / 8 + info.data_bytes};
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
    // Binary mode and stream-buffer iterators keep every byte, whitespace included. A file that
    // cannot be opened gives an empty vector.
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

class JbcOutputTest : public tamsel::testing::ENGINE_BENCH_TEST {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override {
        auto b = std::make_shared<sim::Bench>();
        sim::Cable& c = b->add_cable({});
        // The name is read when the bench is built, so a derived fixture has to change it in its
        // constructor.
        c.add_device(m_first_device, "sram_fpga");
        c.add_device("VF5C40", "sram_fpga");
        return b;
    }
    void SetUp() override {
        ENGINE_BENCH_TEST::SetUp();
        // These are globals that outlive a single test, so they are reset to keep one run's
        // progress and action out of the next.
        g_last_percent = 0;
        g_jam_estimate = 0;
        g_jam_last_action = 0;
        ASSERT_TRUE(m_programmer.set_hardware(1));
        load_fpgas(m_chain);
    }

    // Writes the chain's byte-code to a .jbc file and plays it as a one-element STAPL chain.
    bool write_and_engage() {
        const std::string path = m_settings.directory() + "/chain.jbc";
        PGMIO_JAM jam;
        EXPECT_TRUE(jam.create_output_file(&m_chain.elements, FIO_PATH(path), true))
            << PGMIO_ERROR::last();
        auto element = std::make_unique<PGM_CHAIN_ELEMENT>();
        element->set_path(FIO_PATH(path));
        element->set_operation_mask(PGM_OP_PROGRAM);
        // Read back as a host reads a chain's file: the reader marks a file with a CONFIGURE
        // action as one, or the run would play nothing and call that a success.
        PGMIO_BITFIELD* data = nullptr;
        PGM_DEVICE* device = nullptr;
        std::string error;
        EXPECT_TRUE(
            PGMIO_DEVICE_FILE_READER::read_file(FIO_PATH(path), 0, &data, &device, "none", &error))
            << error;
        EXPECT_NE(data, nullptr);
        // EXPECT_ does not stop the function, so this return guards the dereferences below. The
        // caller sees the same false as for a failed run, which is why tests that expect failure
        // also compare outcome().
        if (data == nullptr)
            return false;
        EXPECT_EQ(data->get_jam_buffer(), read_bytes(path));
        EXPECT_EQ(data->get_jam_device_type(), 0x08u);
        element->set_bitfield(data);
        // The chain played holds just the .jbc element; m_chain only feeds the writer. The
        // unique_ptr keeps the element alive until engage returns.
        std::vector<PGM_CHAIN_ELEMENT*> chain{element.get()};
        // Cleared before the run so that outcome() reports this run's messages only.
        m_messages.clear();
        unsigned long sram_result = 0;
        return m_programmer.engage(PGM_MODE_JTAG, &chain, false, &sram_result);
    }
    // Message ids and printed texts between the run's start and end messages.
    std::vector<std::string> outcome() const {
        std::vector<std::string> out;
        const std::string prefix = "Programming status: ";
        for (const auto& p : m_messages.posted()) {
            if (p.id == "IPGME_JBI_MESSAGE") {
                // The prefix is cut only when it starts the text: "Programming status:
                // Unrecognized device in the chain" becomes "Unrecognized device in the chain",
                // while a text without it is kept whole.
                out.push_back(p.text.substr(p.text.find(prefix) == 0 ? prefix.size() : 0));
            } else if (p.id != "IPGME_PROG_START_TIME" && p.id != "IPGME_PROG_END_TIME") {
                out.push_back(p.id);
            }
        }
        return out;
    }
    sim::SramFpga& fpga(std::size_t i) {
        // The index follows the add_device order in make_bench. Casting to a reference throws
        // std::bad_cast if the device is another model, so no null check is needed.
        return dynamic_cast<sim::SramFpga&>(bench().cable(0).device(i));
    }

    std::string m_first_device = "VF2A20";
    PGME_PROGRAMMER m_programmer;
    Chain m_chain;
};

TEST_F(JbcOutputTest, ConfiguresBothDevicesOfTheChain) {
    ASSERT_TRUE(write_and_engage());
    // The whole list is compared, so one extra message, even a warning, fails the test.
    EXPECT_EQ(outcome(), std::vector<std::string>{"IPGME_OPERATION_SUCCEEDED"});
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(fpga(i).conf_done()) << i << ": " << fpga(i).last_error();
        EXPECT_TRUE(fpga(i).user_mode()) << i;
        EXPECT_EQ(fpga(i).memory(), configuration_data(*m_chain.elements[i])) << i;
    }
}

TEST_F(JbcOutputTest, DamagedBitstreamFailsTheConfDoneCheck) {
    PGMIO_BITFIELD* bf = m_chain.elements[1]->get_bitfield();
    const auto s = static_cast<unsigned>(bf->find_section("sram"));
    // Bits divided by 16 is half the size in bytes, so the hit lands mid-section: 8000 bits are
    // 1000 bytes, and byte 500 changes. The XOR flips one bit and leaves the size alone. It must
    // happen before write_and_engage, which writes the file from this buffer.
    bf->get_sec_base_address(s)[bf->get_sec_bit_size(s) / 16] ^= 0x10;

    EXPECT_FALSE(write_and_engage());
    EXPECT_EQ(outcome(),
              (std::vector<std::string>{"Device configuration failed: CONF_DONE did not rise",
                                        "EPGME_OPERATION_FAILED"}));
    // The damage is confined to the second element, so the first device still configures although
    // the run as a whole fails.
    EXPECT_TRUE(fpga(0).conf_done());
    EXPECT_FALSE(fpga(1).conf_done());
    EXPECT_EQ(fpga(1).last_error(), "crc mismatch");
    EXPECT_TRUE(fpga(1).memory().empty());
    EXPECT_FALSE(fpga(1).user_mode());
}

class JbcWrongDeviceTest : public JbcOutputTest {
  protected:
    // The member belongs to the base class, so it is assigned in the body, ahead of SetUp. The
    // bench then has two VF5C40 devices while the byte-code is still written for the unchanged
    // demo chain.
    JbcWrongDeviceTest() { m_first_device = "VF5C40"; }
};

TEST_F(JbcWrongDeviceTest, OtherDeviceOnTheBoardFailsTheIdcodeCheckBeforeAnyScan) {
    EXPECT_FALSE(write_and_engage());
    EXPECT_EQ(outcome(), (std::vector<std::string>{"Unrecognized device in the chain",
                                                   "EPGME_JAM_DEVICE_IDCODE_ERROR"}));
    EXPECT_FALSE(fpga(0).conf_done());
    EXPECT_FALSE(fpga(1).conf_done());
}

TEST(JbcWriter, RefusesWhatItCannotWriteAndLeavesNoFile) {
    CFG_SCOPED_OVERRIDE cfg;
    Chain chain;
    load_fpgas(chain);
    struct Case {
        const char* name;
        const char* file;
        bool byte_code;
        bool examine;
        // A fragment to look for in the last error, not the full message.
        const char* error;
    };
    // The first two cases pair a file name with the wrong byte_code flag. In the third, name and
    // flag agree, leaving examine as the only reason to refuse.
    const Case cases[] = {
        {"byte-code to a source name", "out.jam", true, false, ".jbc"},
        {"source to a byte-code name", "out.jbc", false, false, ".jbc"},
        {"examine", "out.jbc", true, true, "examined"},
    };
    for (const auto& c : cases) {
        // A new writer for each case keeps examine from carrying over.
        PGMIO_JAM jam;
        jam.examine = c.examine;
        const std::string path = cfg.directory() + "/" + c.file;
        EXPECT_FALSE(jam.create_output_file(&chain.elements, FIO_PATH(path), c.byte_code))
            << c.name;
        EXPECT_NE(PGMIO_ERROR::last().find(c.error), std::string::npos)
            << c.name << ": " << PGMIO_ERROR::last();
        EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    }
    // The file is the in-memory byte-code.
    PGMIO_JAM jam;
    std::vector<std::uint8_t> code;
    // Both calls get the same unchanged chain, so the file must match the buffer byte for byte.
    ASSERT_TRUE(jam.create_output_byte_code(&chain.elements, &code)) << PGMIO_ERROR::last();
    const std::string path = cfg.directory() + "/out.jbc";
    ASSERT_TRUE(jam.create_output_file(&chain.elements, FIO_PATH(path), true));
    EXPECT_EQ(read_bytes(path), code);
}

}  // namespace
