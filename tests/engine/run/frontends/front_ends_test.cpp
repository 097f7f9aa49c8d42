/*
 * Drives the programmer's host-facing calls with the demo chain and its programming files: reading
 * and saving chain files, completing elements from a device or a file, and writing SVF, Jam and
 * SRAM files. The tests judge a call by its return value, by the text in PGMIO_ERROR::last() and
 * by what is on disk afterwards. read_back and config_of turn a written file into plain
 * configuration bytes, so a container and a raw bitstream can be compared with each other. Each
 * test opens with its own CFG_SCOPED_OVERRIDE, whose directory takes the files it writes. The last
 * error outlives the call that set it, so the tests that loop over several failing writes or reads
 * of one kind clear it first where an old message could match.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kelvo/pgm_chain_element.h"
#include "kelvo/pgmio_cdf.h"
#include "kelvo/pgmio_error.h"
#include "kelvo/pgmio_file.h"
#include "kelvo/sram_bitstream.h"
#include "pgme_engine.h"
#include "support/owned_elements.h"
#include "zofos/cfg.h"

namespace {

// Only read from: a test that needs to write beside these files copies them into its scratch
// directory first.
const std::string kExamples = std::string(TAMSEL_SOURCE_DIR) + "/examples";

using tamsel::testing::OWNED_ELEMENTS;

// A file that cannot be opened gives an empty string, the same as an empty file, so a caller that
// cares about the difference has to check existence separately.
std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The callback has no argument for host context, so it leaves the name it was asked about here for
// the test to look at.
std::string g_seen_name;
PGM_UPDATE_DEVICE_CODE replace_with_vf2a20(std::string* name, std::string*, std::string*) {
    // Must come before the assignment below: name carries the unknown device in and the
    // replacement out.
    g_seen_name = *name;
    *name = "VF2A20";
    return PGM_UPDATE_DEVICE_REPLACE;
}

// Saves a chain and reads it again, then compares the two element by element; the second half
// covers a device name that the lookup cannot resolve.
TEST(FrontEnds, ChainFileRoundTripKeepsEveryElement) {
    CFG_SCOPED_OVERRIDE cfg;
    PGME_PROGRAMMER programmer;
    OWNED_ELEMENTS first;
    PGM_PROGRAMMING_MODE mode{};
    ASSERT_TRUE(programmer.read_cdf(FIO_PATH(kExamples + "/demo.chain"), mode, first.elements,
                                    nullptr, true))
        << PGMIO_ERROR::last();
    ASSERT_EQ(first.elements.size(), 3u);
    // Changed after the read, so the saved file has to carry a set flag and an empty operation
    // mask.
    first.elements[1]->set_flag(PGM_FLAG_USE_CONFIG_IO, 1);
    first.elements[2]->set_operation_mask(0);

    const std::string path = cfg.directory() + "/saved.chain";
    ASSERT_TRUE(programmer.write_cdf(FIO_PATH(path), PGM_MODE_JTAG, first.elements));
    OWNED_ELEMENTS second;
    // Starts as a mode other than the one saved, so the check below passes only if the read sets
    // it.
    PGM_PROGRAMMING_MODE mode2 = PGM_MODE_DOWNLOAD;
    ASSERT_TRUE(programmer.read_cdf(FIO_PATH(path), mode2, second.elements, nullptr, false))
        << PGMIO_ERROR::last();
    EXPECT_EQ(mode2, PGM_MODE_JTAG);
    // Fatal on purpose: the loop indexes the second chain with the size of the first.
    ASSERT_EQ(second.elements.size(), first.elements.size());
    for (std::size_t i = 0; i < first.elements.size(); ++i) {
        SCOPED_TRACE(i);
        const PGM_CHAIN_ELEMENT& a = *first.elements[i];
        const PGM_CHAIN_ELEMENT& b = *second.elements[i];
        EXPECT_EQ(a.get_device(), b.get_device());
        EXPECT_EQ(a.get_operation_mask(), b.get_operation_mask());
        // The saved chain lies in another directory than the demo chain, so the stored path text
        // may differ; the full paths must not.
        EXPECT_EQ(FIO_PATH(a.get_path()).get_full_path(), FIO_PATH(b.get_path()).get_full_path());
        for (unsigned f = 0; f < PGM_FLAG_COUNT; ++f) {
            EXPECT_EQ(a.get_flag(PGM_ELEMENT_FLAG(f)), b.get_flag(PGM_ELEMENT_FLAG(f))) << f;
        }
    }
    // Catches a difference in anything else that to_text writes but the loop does not compare.
    EXPECT_EQ(PGMIO_CDF::to_text(PGM_MODE_JTAG, first.elements),
              PGMIO_CDF::to_text(PGM_MODE_JTAG, second.elements));

    // A device the database does not know: the host's callback names another one; without a
    // callback the read fails and appends nothing.
    const std::string unknown = cfg.directory() + "/unknown.chain";
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the read below opens it.
    std::ofstream(unknown) << R"({"format": "tamsel-chain", "version": 1, "mode": "JTAG",
        "chain": [{"device": "NO_SUCH_PART", "operations": []}]})";
    OWNED_ELEMENTS replaced;
    ASSERT_TRUE(programmer.read_cdf(FIO_PATH(unknown), mode, replaced.elements,
                                    &replace_with_vf2a20, false))
        << PGMIO_ERROR::last();
    EXPECT_EQ(g_seen_name, "NO_SUCH_PART");
    ASSERT_EQ(replaced.elements.size(), 1u);
    EXPECT_EQ(replaced.elements[0]->get_device(), PGM_DEVICE_INDEX::lookup_device("VF2A20"));
    OWNED_ELEMENTS refused;
    EXPECT_FALSE(programmer.read_cdf(FIO_PATH(unknown), mode, refused.elements, nullptr, false));
    EXPECT_TRUE(refused.elements.empty());
    // The message has to name the part, since the host has no other hint about which element was
    // refused.
    EXPECT_NE(PGMIO_ERROR::last().find("NO_SUCH_PART"), std::string::npos);
}

// The function reports its call as an internal error by exception, and the caller's vector must
// still be empty afterwards.
TEST(FrontEnds, ObsoleteChainFileReaderIsAnInternalError) {
    CFG_SCOPED_OVERRIDE cfg;
    OWNED_ELEMENTS chain;
    PGM_PROGRAMMING_MODE mode{};
    try {
        PGME_PROGRAMMER::old_read_cdf(FIO_PATH(kExamples + "/demo.chain"), mode, chain.elements);
        FAIL() << "old_read_cdf returned";
    } catch (const MSG_INTERNAL_ERROR& e) {
        EXPECT_EQ(e.expression(), "obsolete function");
        EXPECT_EQ(e.component(), "PGME");
    }
    EXPECT_TRUE(chain.elements.empty());
}

// Runs lookup_device over combinations of a device already set, a file, and the two switches, and
// checks what the element holds after success and after failure.
TEST(FrontEnds, LookupDeviceCompletesElements) {
    CFG_SCOPED_OVERRIDE cfg;
    PGME_PROGRAMMER programmer;
    PGM_DEVICE* vf2 = PGM_DEVICE_INDEX::lookup_device("VF2A20");
    // The lookup takes a number as well as a name; the name check below ties 1002 to VF5C40.
    PGM_DEVICE* vf5 = PGM_DEVICE_INDEX::lookup_device(DEV_DEVICE_ENUM(1002));
    ASSERT_NE(vf2, nullptr);
    ASSERT_NE(vf5, nullptr);
    EXPECT_EQ(vf5->get_name(), "VF5C40");
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device("NO_SUCH_PART"), nullptr);

    struct Case {
        const char* name;
        PGM_DEVICE* device;  // the element's device before the call
        const char* file;    // "" = none
        bool replace;        // lookup_device's first bool: create_chain_element's fourth
        bool load;           // lookup_device's second bool: create_chain_element's second
        bool ok;
        PGM_DEVICE* device_after;
        bool has_data;
    };
    const std::string vf2_file = kExamples + "/vf2a20.tpf";
    // In the refused row the element has VF5C40, the file names VF2A20 and replacing is off: the
    // call fails, VF5C40 stays and no data is attached. With loading off the same pair succeeds,
    // because the file's device does not come into play. The last row starts with a null device,
    // as the lookup of NO_SUCH_PART was just shown to give, and has no file to supply one.
    const Case cases[] = {
        {"file names the device", nullptr, "vf2a20.tpf", false, true, true, vf2, true},
        {"same device", vf2, "vf2a20.tpf", false, true, true, vf2, true},
        {"other device refused", vf5, "vf2a20.tpf", false, true, false, vf5, false},
        {"other device replaced", vf5, "vf2a20.tpf", true, true, true, vf2, true},
        {"no load keeps the device", vf5, "vf2a20.tpf", false, false, true, vf5, false},
        {"missing file", vf2, "missing.tpf", false, true, false, vf2, false},
        {"unknown name, no file", PGM_DEVICE_INDEX::lookup_device("NO_SUCH_PART"), "", false, true,
         false, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PGM_CHAIN_ELEMENT e(c.device);
        // An empty name leaves the path unset, which is a different input from a path to a missing
        // file.
        if (*c.file) {
            e.set_path(FIO_PATH(kExamples + "/" + c.file));
        }
        EXPECT_EQ(
            programmer.lookup_device(&e, PGMIO_CONFIG_SCHEME_DEFAULT, c.replace, c.load, false),
            c.ok);
        EXPECT_EQ(e.get_device(), c.device_after);
        EXPECT_EQ(e.get_bitfield() != nullptr, c.has_data);
        // Success must also leave the element with the instructions of its final device. In the
        // replaced row that means VF2A20's code and not that of VF5C40, which it began with; in
        // the row without loading it means the kept device's code although no data was read.
        if (c.ok && c.device_after) {
            EXPECT_EQ(e.instr(3).get_data_in_dword(0, 10),
                      c.device_after->jtag_info()->instr_code(3));
        }
    }
}

// The older entry point is static and takes only the element. It gets the device from the file
// when the element has none, and a failed read must leave the element's device and data alone.
TEST(FrontEnds, OldLookupDeviceReadsTheElementsFile) {
    CFG_SCOPED_OVERRIDE cfg;
    PGM_CHAIN_ELEMENT e;
    e.set_path(FIO_PATH(kExamples + "/vf5c40.tpf"));
    ASSERT_TRUE(PGME_PROGRAMMER::old_lookup_device(&e)) << PGMIO_ERROR::last();
    ASSERT_NE(e.get_device(), nullptr);
    EXPECT_EQ(e.get_device()->get_name(), "VF5C40");
    EXPECT_NE(e.get_bitfield(), nullptr);

    // A missing file changes nothing.
    PGM_DEVICE* vf2 = PGM_DEVICE_INDEX::lookup_device("VF2A20");
    PGM_CHAIN_ELEMENT missing(vf2);
    missing.set_path(FIO_PATH(cfg.directory() + "/none.tpf"));
    EXPECT_FALSE(PGME_PROGRAMMER::old_lookup_device(&missing));
    EXPECT_EQ(missing.get_device(), vf2);
    EXPECT_EQ(missing.get_bitfield(), nullptr);

    try {
        // A null element is a caller's error and raises an exception instead of returning false.
        // The expression text is compared literally, so rewording that check in the engine means
        // changing this test too.
        PGME_PROGRAMMER::old_lookup_device(nullptr);
        FAIL() << "no internal error";
    } catch (const MSG_INTERNAL_ERROR& err) {
        EXPECT_EQ(err.expression(), "element != NULL");
    }
}

// Checks the text written for a whole chain by looking for literal fragments, so a change in
// number format or spacing fails here even when the values are the same.
TEST(FrontEnds, OutputFilesForTheChain) {
    CFG_SCOPED_OVERRIDE cfg;
    PGME_PROGRAMMER programmer;
    OWNED_ELEMENTS chain;
    PGM_PROGRAMMING_MODE mode{};
    ASSERT_TRUE(programmer.read_cdf(FIO_PATH(kExamples + "/demo.chain"), mode, chain.elements,
                                    nullptr, true));

    // The SVF clock is 10 MHz whatever else the host passes.
    const std::string svf = cfg.directory() + "/out.svf";
    // The 2500 comes out as 2.500 V, so the voltage is passed in millivolts; the final 100 is the
    // clock count of the RUNTEST lines.
    ASSERT_TRUE(
        programmer.generate_svf_files(&chain.elements, FIO_PATH(svf), 2500, true, "host text", 100))
        << PGMIO_ERROR::last();
    const std::string text = read_file(svf);
    EXPECT_NE(text.find("FREQUENCY 1.00E+07 HZ;"), std::string::npos);
    EXPECT_NE(text.find("! host text"), std::string::npos);
    EXPECT_NE(text.find("! Supply voltage 2.500 V"), std::string::npos);
    EXPECT_NE(text.find("RUNTEST 100 TCK;"), std::string::npos);  // c: idle after each SIR
    // Waits state their time too: VF2A20's 100 us after the configure instruction.
    EXPECT_NE(text.find(" TCK 1.00E-04 SEC;"), std::string::npos);
    // The engine's settings change the replay as they change the engine's road: extra clocks
    // move the family-55 alignment of VF5C40's configuration scan.
    EXPECT_NE(text.find("SDR 131225 "), std::string::npos);
    // Three extra clocks make the scan three bits shorter: 131225 becomes 131222.
    cfg.set("PGME_JTAG_PGM_EXTRA_TCK_CYCLES", "3");
    ASSERT_TRUE(programmer.generate_svf_files(&chain.elements, FIO_PATH(svf), 0, true, "", 0));
    EXPECT_NE(read_file(svf).find("SDR 131222 "), std::string::npos);
    // Put back so that the rest of the test runs without the extra clocks.
    cfg.set("PGME_JTAG_PGM_EXTRA_TCK_CYCLES", "0");

    const std::string jam = cfg.directory() + "/out.jam";
    ASSERT_TRUE(programmer.generate_jam_files(&chain.elements, FIO_PATH(jam)))
        << PGMIO_ERROR::last();
    const std::string stapl = read_file(jam);
    for (const char* must : {"ACTION CONFIGURE = DO_CONFIGURE;", "PROCEDURE DO_CONFIGURE",
                             "IRSCAN 28, $", "COMPARE", "EXIT 10;", "ENDPROC;"}) {
        EXPECT_NE(stapl.find(must), std::string::npos) << must;
    }

    // A chain the writers cannot replay leaves no file.
    chain.elements[0]->set_operation_mask(PGM_OP_VERIFY);
    const std::string bad = cfg.directory() + "/bad.svf";
    // Both writers are aimed at the same path, so the single existence check after them covers
    // both.
    EXPECT_FALSE(programmer.generate_svf_files(&chain.elements, FIO_PATH(bad), 0, false, "", 0));
    EXPECT_FALSE(programmer.generate_jam_files(&chain.elements, FIO_PATH(bad)));
    EXPECT_FALSE(std::filesystem::exists(bad));
}

// The configuration data inside an element's SRAM bitstream.
std::vector<uint8_t> config_of(const PGMIO_BITFIELD& bf) {
    // A negative index means that the bitfield has no section of that name.
    const int s = bf.find_section("sram");
    EXPECT_GE(s, 0);
    // EXPECT_GE records the failure but does not stop, and the fatal assertions cannot be used in
    // a function that returns a value. Without this return, the negative index would be cast to a
    // huge unsigned section number.
    if (s < 0) {
        return {};
    }
    const uint8_t* stream = bf.get_sec_base_address(static_cast<unsigned>(s));
    SRAM_BITSTREAM_INFO info;
    // The check also fills info, which says at which bit the configuration data begin and how many
    // bytes they take.
    EXPECT_TRUE(sram_bitstream_check(stream, bf.get_sec_bit_size(static_cast<unsigned>(s)), &info))
        << info.error;
    std::vector<uint8_t> data(info.data_bytes);
    for (size_t i = 0; i < data.size(); ++i) {
        // data_bit is a bit offset and need not be a multiple of 8, so the bytes cannot be taken
        // by plain indexing. With data_bit 35, for example, byte 2 begins at bit 51.
        data[i] = sram_bitstream_detail::byte_at(stream, info.data_bit + 8 * i);
    }
    return data;
}

// Reads a file back as the programmer would, for the given device (null: as the file says).
std::unique_ptr<PGMIO_BITFIELD> read_back(const std::string& path, PGM_DEVICE** device) {
    // Starts null, so a read that delivers nothing gives the caller a null pointer; callers test
    // for that with ASSERT_NE before using the result.
    PGMIO_BITFIELD* bf = nullptr;
    std::string error;
    EXPECT_TRUE(PGMIO_DEVICE_FILE_READER::read_file(FIO_PATH(path), 0, &bf, device, "none", &error))
        << error;
    // The reader hands out a raw pointer, and this is where it gets an owner.
    return std::unique_ptr<PGMIO_BITFIELD>(bf);
}

bool is_container(const std::string& path) {
    const std::string bytes = read_file(path);
    // The explicit length means the magic needs no terminating null. A file shorter than four
    // bytes compares unequal and does not throw.
    return bytes.compare(0, 4, std::string(PGMIO_CONTAINER_MAGIC, 4)) == 0;
}

// Takes one design from container to raw bitstream and back, checking that the configuration bytes
// survive, then tries an explicit format, a stream that is not byte-aligned and a container with a
// second section.
TEST(FrontEnds, ConvertSramFilesBetweenContainerAndRawBitstream) {
    CFG_SCOPED_OVERRIDE cfg;
    PGME_PROGRAMMER programmer;
    const std::string dir = cfg.directory();
    PGM_DEVICE* vf2 = PGM_DEVICE_INDEX::lookup_device("VF2A20");
    OWNED_ELEMENTS chain;
    chain.elements.push_back(new PGM_CHAIN_ELEMENT(vf2));
    chain.elements[0]->set_path(FIO_PATH(kExamples + "/vf2a20.tpf"));
    ASSERT_TRUE(PGME_PROGRAMMER::old_lookup_device(chain.elements[0])) << PGMIO_ERROR::last();
    const std::vector<uint8_t> config = config_of(*chain.elements[0]->get_bitfield());
    // config_of returns an empty vector on failure, and later comparisons of two empty vectors
    // would pass without proving anything.
    ASSERT_FALSE(config.empty());

    // Container to raw bitstream, the format taken from the extension: exactly one stream.
    const std::string raw = dir + "/design.tsb";
    ASSERT_TRUE(programmer.convert_sram_files(&chain.elements, nullptr, FIO_PATH(raw)))
        << PGMIO_ERROR::last();
    // The expected stream is rebuilt from the configuration bytes alone and compared with the
    // whole file, so stray bytes before or after it would show.
    const std::vector<uint8_t> stream = sram_bitstream_build(config.data(), config.size());
    EXPECT_EQ(read_file(raw), std::string(stream.begin(), stream.end()));

    // Back to a container through an element that holds the raw file and its device.
    OWNED_ELEMENTS from_raw;
    from_raw.elements.push_back(new PGM_CHAIN_ELEMENT(vf2));
    from_raw.elements[0]->set_path(FIO_PATH(raw));
    ASSERT_TRUE(PGME_PROGRAMMER::old_lookup_device(from_raw.elements[0])) << PGMIO_ERROR::last();
    const std::string tpf = dir + "/again.tpf";
    ASSERT_TRUE(programmer.convert_sram_files(&from_raw.elements, nullptr, FIO_PATH(tpf)))
        << PGMIO_ERROR::last();
    // Null on entry, so the device found afterwards can only have come from the container itself.
    PGM_DEVICE* named = nullptr;
    auto back = read_back(tpf, &named);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(named, vf2);
    EXPECT_EQ(back->get_kind(), "sram");
    EXPECT_EQ(config_of(*back), config);

    // The options choose the format whatever the extension says.
    PGMIO_FILE_OPTIONS options;
    options.output_type = FIO_EXTENSION_TYPE_INFO::FIO_EXT_PROGRAMMING_FILE;
    const std::string odd = dir + "/design.bin";
    ASSERT_TRUE(programmer.convert_sram_files(&from_raw.elements, &options, FIO_PATH(odd)));
    EXPECT_TRUE(is_container(odd));

    // A stream behind pad bits that are not whole bytes comes out without them.
    std::vector<uint8_t> shifted(stream.size() + 1, 0);
    // Moves the stream up by three bits, lowest bit first: the low five bits of a byte go to the
    // top of byte i and its upper three to the bottom of byte i + 1. A byte 0xA5 becomes 0x28 with
    // 0x05 in the next byte. The extra byte in shifted takes the last three bits.
    for (size_t i = 0; i < stream.size(); ++i) {
        shifted[i] |= static_cast<uint8_t>(stream[i] << 3);
        shifted[i + 1] |= static_cast<uint8_t>(stream[i] >> 5);
    }
    auto* padded = new PGMIO_BITFIELD;
    padded->set_kind("sram");
    padded->set_device_name("VF2A20");
    // Section sizes are in bits, so the three pad bits are counted in with the stream.
    padded->add_section("sram", 0, shifted.data(), stream.size() * 8 + 3);
    // The contents do not matter here; the first 40 bits of the configuration simply serve as data
    // for a second section.
    padded->add_section("key", 0x100, config.data(), 40);
    // The element's path still names the raw file, but the conversion has to use the data in
    // memory: the key section exists nowhere else.
    from_raw.elements[0]->set_bitfield(padded);
    const std::string unpadded = dir + "/unpadded.tsb";
    ASSERT_TRUE(programmer.convert_sram_files(&from_raw.elements, nullptr, FIO_PATH(unpadded)))
        << PGMIO_ERROR::last();
    EXPECT_EQ(read_file(unpadded), std::string(stream.begin(), stream.end()));
    // A container keeps the other sections.
    const std::string keep = dir + "/keep.tpf";
    ASSERT_TRUE(programmer.convert_sram_files(&from_raw.elements, nullptr, FIO_PATH(keep)));
    // named still holds VF2A20 from the earlier read, so this time the reader is given a device
    // instead of taking it from the file.
    back = read_back(keep, &named);
    ASSERT_NE(back, nullptr);
    const int key = back->find_section("key");
    ASSERT_GE(key, 0);
    EXPECT_EQ(back->get_sec_start_address(static_cast<unsigned>(key)), 0x100u);
    EXPECT_EQ(back->get_sec_bit_size(static_cast<unsigned>(key)), 40u);
    EXPECT_EQ(config_of(*back), config);
}

// Covers the naming of the outputs of a chain, and the rule that a conversion writes all of its
// files or changes none.
TEST(FrontEnds, ConvertSramFilesOfAChainGivesOneFilePerDevice) {
    CFG_SCOPED_OVERRIDE cfg;
    PGME_PROGRAMMER programmer;
    const std::string dir = cfg.directory();
    OWNED_ELEMENTS chain;
    PGM_PROGRAMMING_MODE mode{};
    ASSERT_TRUE(programmer.read_cdf(FIO_PATH(kExamples + "/demo.chain"), mode, chain.elements,
                                    nullptr, true));
    ASSERT_EQ(chain.elements.size(), 3u);  // two FPGAs, then a device without SRAM data
    ASSERT_TRUE(programmer.convert_sram_files(&chain.elements, nullptr, FIO_PATH(dir + "/all.tsb")))
        << PGMIO_ERROR::last();
    // The position in the chain, counted from 1, goes before the extension: all.tsb becomes
    // all_1.tsb and all_2.tsb. The plain name is not used, and the third device has nothing to
    // write.
    EXPECT_FALSE(std::filesystem::exists(dir + "/all.tsb"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/all_3.tsb"));
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // The device comes from the chain element and is passed to read_back, as the raw files are
        // read for a known device. The local copy keeps the reader from writing into the element.
        PGM_DEVICE* device = chain.elements[i]->get_device();
        auto back = read_back(dir + "/all_" + std::to_string(i + 1) + ".tsb", &device);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(config_of(*back), config_of(*chain.elements[i]->get_bitfield()));
    }

    // When a later output cannot be written, nothing is: a new earlier one is not left behind,
    // and one that existed before the call keeps what it held.
    std::filesystem::create_directory(dir + "/half_2.tpf");
    EXPECT_FALSE(
        programmer.convert_sram_files(&chain.elements, nullptr, FIO_PATH(dir + "/half.tpf")));
    EXPECT_FALSE(std::filesystem::exists(dir + "/half_1.tpf"));
    EXPECT_NE(PGMIO_ERROR::last().find("half_2.tpf"), std::string::npos) << PGMIO_ERROR::last();
    // The same failure again, now with an older file under the first output's name.
    std::ofstream(dir + "/half_1.tpf") << "kept";
    EXPECT_FALSE(
        programmer.convert_sram_files(&chain.elements, nullptr, FIO_PATH(dir + "/half.tpf")));
    EXPECT_EQ(read_file(dir + "/half_1.tpf"), "kept");
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/half_2.tpf"));
}

// Each row of the table has one thing wrong and must fail with a message that tells which, leaving
// no output behind.
TEST(FrontEnds, ConvertSramFilesRefusesWhatItCannotConvert) {
    CFG_SCOPED_OVERRIDE cfg;
    PGME_PROGRAMMER programmer;
    const std::string dir = cfg.directory();
    PGM_DEVICE* vf2 = PGM_DEVICE_INDEX::lookup_device("VF2A20");
    PGM_DEVICE* noid = PGM_DEVICE_INDEX::lookup_device("NOID8");
    ASSERT_NE(noid, nullptr);

    // An element holding a raw bitstream, for a given device.
    const std::string raw = dir + "/in.tsb";
    const std::vector<uint8_t> config(32, 0xA5);
    ASSERT_TRUE(PGMIO_DEVICE_FILE_WRITER::write_sram_bitstream(FIO_PATH(raw), config.data(),
                                                               config.size()));
    // Reads the raw file with a null device and sets the data on the element directly. That allows
    // pairings such as SRAM data on a device without SRAM, which the refusal rows need.
    auto raw_element = [&](PGM_DEVICE* device) {
        auto* e = new PGM_CHAIN_ELEMENT(device);
        e->set_path(FIO_PATH(raw));
        PGMIO_BITFIELD* bf = nullptr;
        PGM_DEVICE* none = nullptr;
        EXPECT_TRUE(PGMIO_DEVICE_FILE_READER::read_file(FIO_PATH(raw), 0, &bf, &none));
        e->set_bitfield(bf);
        return e;
    };

    // no_data has a device but no bitfield; the other three share the same stream and differ only
    // in their device, so a different result comes from the device or the target.
    OWNED_ELEMENTS no_device, not_sram, no_data, good;
    no_device.elements.push_back(raw_element(nullptr));
    not_sram.elements.push_back(raw_element(noid));
    no_data.elements.push_back(new PGM_CHAIN_ELEMENT(noid));
    good.elements.push_back(raw_element(vf2));
    struct Case {
        const char* name;
        const std::vector<PGM_CHAIN_ELEMENT*>* chain;
        const char* file;
        const char* reason;
    };
    // The reason is a fragment that the error must contain. For the directory that does not exist
    // it is the output path itself, so the message has to say where writing failed.
    const Case cases[] = {
        {"null chain", nullptr, "x.tsb", "no chain"},
        {"no SRAM data", &no_data.elements, "x.tsb", "no SRAM programming data"},
        {"not an SRAM format", &good.elements, "x.svf", "neither"},
        {"no extension", &good.elements, "x", "neither"},
        {"container without a device", &no_device.elements, "x.tpf", "has no device"},
        {"container for a device without SRAM", &not_sram.elements, "x.tpf", "not SRAM"},
        {"directory that does not exist", &good.elements, "none/x.tsb", "none/x.tsb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir + "/" + c.file;
        EXPECT_FALSE(programmer.convert_sram_files(c.chain, nullptr, FIO_PATH(out)));
        EXPECT_NE(PGMIO_ERROR::last().find(c.reason), std::string::npos) << PGMIO_ERROR::last();
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    // A raw bitstream needs no device.
    EXPECT_TRUE(
        programmer.convert_sram_files(&no_device.elements, nullptr, FIO_PATH(dir + "/x.tsb")));
}

// A scratch copy of the demo chain and its programming files, read with the files.
struct SCRATCH_CHAIN {
    // Fatal assertions cannot be used in a constructor, so the outcome of the read is kept in ok
    // and the test has to assert it before using the chain.
    explicit SCRATCH_CHAIN(const std::string& dir) : dir(dir) {
        // The chain finds its programming files beside itself, so with copies here a test can
        // offer them as targets without touching the examples.
        for (const char* f : {"demo.chain", "vf2a20.tpf", "vf5c40.tpf"}) {
            std::filesystem::copy_file(kExamples + "/" + f, dir + "/" + f);
        }
        PGM_PROGRAMMING_MODE mode{};
        ok = PGMIO_CDF::read(FIO_PATH(dir + "/demo.chain"), mode, chain.elements, nullptr, true);
    }
    std::string dir;
    OWNED_ELEMENTS chain;
    bool ok = false;
};

// Every writer of an output refuses a target that is not a new path or a regular file, or that
// is one of the chain's own files, and leaves it as it was.
TEST(FrontEnds, OutputsNeverReplaceWhatTheyMustNot) {
    CFG_SCOPED_OVERRIDE cfg;
    PGME_PROGRAMMER programmer;
    SCRATCH_CHAIN s(cfg.directory());
    ASSERT_TRUE(s.ok) << PGMIO_ERROR::last();
    const std::string dir = s.dir;
    const std::string input = dir + "/vf2a20.tpf";
    const std::string input_bytes = read_file(input);
    std::ofstream(dir + "/target.txt") << "target";
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir + "/dir");
    std::filesystem::create_symlink(dir + "/target.txt", dir + "/link");
    // A second name for the same file: comparing path names alone would not recognise it as an
    // input.
    std::filesystem::create_hard_link(input, dir + "/hard.tpf");

    using WRITER = std::function<bool(const std::string&)>;
    // Gives the three writers one signature, so each of them is tried on every target below.
    const std::pair<const char*, WRITER> writers[] = {
        {"svf",
         [&](const std::string& out) {
             return programmer.generate_svf_files(&s.chain.elements, FIO_PATH(out), 0, true, "", 0);
         }},
        {"jam",
         [&](const std::string& out) {
             return programmer.generate_jam_files(&s.chain.elements, FIO_PATH(out));
         }},
        {"cdf",
         [&](const std::string& out) {
             return programmer.write_cdf(FIO_PATH(out), PGM_MODE_JTAG, s.chain.elements);
         }},
    };
    struct Target {
        const char* name;
        const char* reason;
    };
    const Target targets[] = {
        {"fifo", "not a regular file"}, {"dir", "directory"},       {"link", "symbolic link"},
        {"vf2a20.tpf", "input file"},   {"hard.tpf", "input file"},
    };
    for (const auto& [writer, write] : writers) {
        for (const Target& t : targets) {
            SCOPED_TRACE(std::string(writer) + " onto " + t.name);
            const std::string out = dir + "/" + t.name;
            // Without this, the message of the previous round could satisfy the check for this
            // one.
            PGMIO_ERROR::clear();
            EXPECT_FALSE(write(out));
            EXPECT_NE(PGMIO_ERROR::last().find(t.reason), std::string::npos) << PGMIO_ERROR::last();
        }
    }
    // Checked after all writers have run, so damage by any of them shows. For the link, both the
    // link itself and the file it points to must be unchanged.
    EXPECT_TRUE(std::filesystem::is_fifo(dir + "/fifo"));
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/dir"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir + "/link"));
    EXPECT_EQ(read_file(dir + "/target.txt"), "target");
    EXPECT_EQ(read_file(input), input_bytes);
    EXPECT_EQ(read_file(dir + "/hard.tpf"), input_bytes);

    // A raw bitstream of the first element only, onto its own programming file.
    OWNED_ELEMENTS first;
    PGM_PROGRAMMING_MODE mode{};
    ASSERT_TRUE(
        PGMIO_CDF::read(FIO_PATH(dir + "/demo.chain"), mode, first.elements, nullptr, true));
    // The vector holds plain pointers, so shrinking it frees nothing: the two elements are deleted
    // by hand and then dropped so that their owner does not delete them again. One element is
    // needed because a chain with several SRAM devices would write own_1.tsb and so on, and would
    // not hit own.tsb.
    delete first.elements[1];
    delete first.elements[2];
    first.elements.resize(1);
    // A container under a raw bitstream's extension. That does no harm, since the element's data
    // are already loaded and only the path matters for the refusal.
    std::filesystem::copy_file(input, dir + "/own.tsb");
    first.elements[0]->set_path(FIO_PATH(dir + "/own.tsb"));
    const std::string own = read_file(dir + "/own.tsb");
    EXPECT_FALSE(
        programmer.convert_sram_files(&first.elements, nullptr, FIO_PATH(dir + "/own.tsb")));
    EXPECT_EQ(read_file(dir + "/own.tsb"), own);

    // A regular file is replaced, a new path made; no temporary file stays beside them.
    for (const auto& [writer, write] : writers) {
        SCOPED_TRACE(writer);
        EXPECT_TRUE(write(dir + "/target.txt")) << PGMIO_ERROR::last();
        EXPECT_NE(read_file(dir + "/target.txt"), "target");
        EXPECT_TRUE(write(dir + "/new." + writer)) << PGMIO_ERROR::last();
    }
    // The refused writes above used the same directory, so this also finds temporary files that
    // they left behind.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
}

// Inputs that are not regular files are refused at once, never waited on.
TEST(FrontEnds, InputsMustBeRegularFiles) {
    CFG_SCOPED_OVERRIDE cfg;
    const std::string dir = cfg.directory();
    ASSERT_EQ(mkfifo((dir + "/fifo.chain").c_str(), 0600), 0);
    std::filesystem::create_directory(dir + "/dir.chain");
    // This chain file is itself regular, but the programming file it names is the fifo made next.
    // The check must therefore reach files that are opened through the chain as well.
    std::filesystem::copy_file(kExamples + "/demo.chain", dir + "/demo.chain");
    ASSERT_EQ(mkfifo((dir + "/vf2a20.tpf").c_str(), 0600), 0);
    struct Case {
        const char* file;
        const char* reason;
    };
    const Case cases[] = {
        {"fifo.chain", "fifo.chain: it is not a regular file"},
        {"dir.chain", "dir.chain: it is a directory"},
        {"demo.chain", "vf2a20.tpf: it is not a regular file"},  // its programming file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        OWNED_ELEMENTS chain;
        PGM_PROGRAMMING_MODE mode{};
        // Keeps the message of the previous case from being taken for this one's.
        PGMIO_ERROR::clear();
        EXPECT_FALSE(
            PGMIO_CDF::read(FIO_PATH(dir + "/" + c.file), mode, chain.elements, nullptr, true));
        EXPECT_NE(PGMIO_ERROR::last().find(c.reason), std::string::npos) << PGMIO_ERROR::last();
    }
}

// JSON holds only UTF-8; names on Linux may be any bytes. The writers say so instead of throwing.
TEST(FrontEnds, NamesThatAreNotUtf8AreRefusedByTheJsonWriters) {
    CFG_SCOPED_OVERRIDE cfg;
    PGME_PROGRAMMER programmer;
    SCRATCH_CHAIN s(cfg.directory());
    ASSERT_TRUE(s.ok) << PGMIO_ERROR::last();
    const std::string out = s.dir + "/out.chain";

    // The byte 0xFF never occurs in UTF-8.
    s.chain.elements[0]->set_user_display_name("bad \xff name");
    EXPECT_FALSE(programmer.write_cdf(FIO_PATH(out), PGM_MODE_JTAG, s.chain.elements));
    EXPECT_NE(PGMIO_ERROR::last().find("UTF-8"), std::string::npos) << PGMIO_ERROR::last();
    // Cleared so that the next refusal can only be due to the path.
    s.chain.elements[0]->set_user_display_name("");
    // 0xC3 begins a two-byte sequence and needs a second byte from 0x80 to 0xBF; the bracket is
    // 0x28, so the sequence is broken.
    s.chain.elements[1]->set_path(FIO_PATH(s.dir + "/\xc3("));
    EXPECT_FALSE(programmer.write_cdf(FIO_PATH(out), PGM_MODE_JTAG, s.chain.elements));
    EXPECT_NE(PGMIO_ERROR::last().find("UTF-8"), std::string::npos) << PGMIO_ERROR::last();
    EXPECT_FALSE(std::filesystem::exists(out));

    // A copy, so the bad kind does not reach the element in the chain.
    PGMIO_BITFIELD bf(*s.chain.elements[0]->get_bitfield());
    bf.set_kind("\xfe");
    EXPECT_FALSE(PGMIO_DEVICE_FILE_WRITER::write_file(FIO_PATH(s.dir + "/x.tpf"), bf));
    EXPECT_NE(PGMIO_ERROR::last().find("UTF-8"), std::string::npos) << PGMIO_ERROR::last();
    EXPECT_FALSE(std::filesystem::exists(s.dir + "/x.tpf"));
}

}  // namespace
