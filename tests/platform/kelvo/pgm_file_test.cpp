#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>

#include "kelvo/pgmio_error.h"
#include "kelvo/pgmio_file.h"
#include "kelvo/pgmio_jbi_opcodes.h"
#include "kelvo/pgmio_jbi_writer.h"
#include "kelvo/sram_bitstream.h"
#include "kelvo_test_util.h"

namespace {

std::vector<uint8_t> config_data(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> d(n);
    for (size_t i = 0; i < n; ++i)
        d[i] = static_cast<uint8_t>(seed + i * 37);
    return d;
}

PGMIO_BITFIELD sram_bitfield(const char* device, const std::vector<uint8_t>& config) {
    const std::vector<uint8_t> stream = sram_bitstream_build(config.data(), config.size());
    PGMIO_BITFIELD bf;
    bf.set_device_name(device);
    bf.set_kind("sram");
    bf.add_section("sram", 0, stream.data(), stream.size() * 8);
    return bf;
}

void put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A container with the given metadata and payload and a correct header, so that only the
// metadata's own consistency is under test.
std::vector<uint8_t> container(const std::string& meta, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f(PGMIO_CONTAINER_HEADER_BYTES, 0);
    std::memcpy(f.data(), "TPGF", 4);
    f[4] = 1;
    put32(f, 8, static_cast<uint32_t>(meta.size()));
    put32(f, 12, static_cast<uint32_t>(payload.size()));
    f.insert(f.end(), meta.begin(), meta.end());
    f.insert(f.end(), payload.begin(), payload.end());
    put32(f, 16, sram_bitstream_crc32(f.data() + 20, f.size() - 20));
    return f;
}

}  // namespace

TEST(SramBitstream, CheckerAcceptsPaddingAndRejectsDamage) {
    const auto config = config_data(100);
    const std::vector<uint8_t> s = sram_bitstream_build(config.data(), config.size());
    SRAM_BITSTREAM_INFO info;
    ASSERT_TRUE(sram_bitstream_check(s.data(), s.size() * 8, &info)) << info.error;
    EXPECT_EQ(info.data_bytes, 100u);

    // 13 leading zeros and 32 trailing ones, as a host shifts it.
    PGM_BIT_ARRAY padded(13 + static_cast<uint32_t>(s.size()) * 8 + 32);
    padded.set_data_from_bytes(13, s.data(), static_cast<uint32_t>(s.size()) * 8);
    for (uint32_t i = padded.n_bits() - 32; i < padded.n_bits(); ++i)
        padded.set_bit(i, true);
    ASSERT_TRUE(sram_bitstream_check(padded.get_base_address(), padded.n_bits(), &info))
        << info.error;
    EXPECT_EQ(info.sync_bit, 13u);

    struct CASE {
        const char* label;
        size_t flip_bit;  // SIZE_MAX: none
        size_t n_bits;
        const char* error;
    };
    const size_t all = s.size() * 8;
    const CASE cases[] = {
        {"flipped data bit", 64 + 300, all, "crc"},
        {"flipped crc bit", all - 1, all, "crc"},
        {"flipped length bit", 32 + 3, all, ""},
        {"flipped sync bit", 5, all, "sync"},
        {"truncated", SIZE_MAX, all - 8, "truncated"},
        {"only the header", SIZE_MAX, 64, "short"},
        {"all zeros", SIZE_MAX, 0, "sync"},
    };
    for (const CASE& c : cases) {
        std::vector<uint8_t> d = s;
        if (c.flip_bit != SIZE_MAX)
            d[c.flip_bit / 8] ^= static_cast<uint8_t>(1u << (c.flip_bit % 8));
        EXPECT_FALSE(sram_bitstream_check(d.data(), c.n_bits, &info)) << c.label;
        EXPECT_NE(info.error.find(c.error), std::string::npos) << c.label << ": " << info.error;
    }
    // A zero bit after the stream is not padding.
    std::vector<uint8_t> tail = s;
    tail.push_back(0xFE);
    EXPECT_FALSE(sram_bitstream_check(tail.data(), tail.size() * 8, &info));
    tail.back() = 0xFF;
    EXPECT_TRUE(sram_bitstream_check(tail.data(), tail.size() * 8, &info));
}

TEST(ProgrammingFile, ContainerRoundTrip) {
    SCRATCH_DIR dir;
    PGMIO_BITFIELD bf = sram_bitfield("VF2A20", config_data(8192));  // its own size
    const auto key = config_data(32, 9);
    bf.add_section("key", 0x100, key.data(), 256);
    bf.add_section("odd", 0x80000, key.data(), 13);
    bf.set_jam_device_type(0x24);
    bf.set_file_flag("sfl", 1);
    bf.add_file_child({4, "VSC1", "serial flash"});
    const std::string path = dir.file("design.tpf");
    std::string error;
    ASSERT_TRUE(PGMIO_DEVICE_FILE_WRITER::write_file(path, bf, &error)) << error;

    PGMIO_BITFIELD* got = nullptr;
    PGM_DEVICE* dev = nullptr;
    ASSERT_TRUE(PGMIO_DEVICE_FILE_READER::read_file(path, 0, &got, &dev, "none", &error)) << error;
    std::unique_ptr<PGMIO_BITFIELD> owned(got);
    EXPECT_EQ(dev, PGM_DEVICE_INDEX::lookup_device("VF2A20"));
    EXPECT_EQ(got->get_kind(), "sram");
    EXPECT_EQ(got->get_jam_device_type(), 0x24u);
    ASSERT_EQ(got->get_n_sections(), 3u);
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(got->get_section(i)->name, bf.get_section(i)->name);
        EXPECT_EQ(got->get_sec_start_address(i), bf.get_sec_start_address(i));
        EXPECT_EQ(got->get_sec_bit_size(i), bf.get_sec_bit_size(i));
        EXPECT_EQ(0, std::memcmp(got->get_sec_base_address(i), bf.get_sec_base_address(i),
                                 got->get_section(i)->byte_size()));
    }
    EXPECT_EQ(got->get_key_bit_size(), 256u);
    EXPECT_EQ(got->get_file_flags(), bf.get_file_flags());
    EXPECT_EQ(got->get_file_children(), bf.get_file_children());

    // An element made from the file gets its device, data, trees, flags and children; the
    // children take no operations until asked.
    PGM_CHAIN_ELEMENT el;
    const FIO_PATH p(path);
    ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(&el, true, &p, false))
        << PGMIO_ERROR::last();
    EXPECT_EQ(el.get_device(), dev);
    EXPECT_EQ(el.get_bitstream_size(), bf.get_sec_bit_size(0));
    EXPECT_NE(el.get_filetime(), 0u);
    EXPECT_TRUE(el.is_sfl());
    ASSERT_EQ(el.get_n_children(4), 1u);
    EXPECT_EQ(el.children()[0].device, PGM_DEVICE_INDEX::lookup_device("VSC1"));
    EXPECT_EQ(el.get_child_user_display_name(0), "serial flash");
    EXPECT_EQ(el.get_child_operation_mask(0), 0u);
    // A file for another device is refused unless the element may take the file's device.
    PGM_CHAIN_ELEMENT other(PGM_DEVICE_INDEX::lookup_device("VF5C40"));
    EXPECT_FALSE(PGM_CHAIN_ELEMENT::create_chain_element(&other, true, &p, false));
    EXPECT_NE(PGMIO_ERROR::last().find("VF5C40"), std::string::npos);
    EXPECT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(&other, true, &p, true));
    EXPECT_EQ(other.get_device(), dev);
}

TEST(ProgrammingFile, DamagedFilesGiveClearErrors) {
    SCRATCH_DIR dir;
    const std::vector<uint8_t> good =
        PGMIO_DEVICE_FILE_WRITER::to_bytes(sram_bitfield("VF2A20", config_data(64)));
    const std::vector<uint8_t> pay(16, 0xA5);
    auto meta = [](const std::string& sections, const char* device = "VF2A20",
                   const char* kind = "raw") {
        return std::string(R"({"device": ")") + device + R"(", "kind": ")" + kind +
               R"(", "sections": [)" + sections + "]}";
    };
    struct CASE {
        const char* label;
        std::vector<uint8_t> bytes;
        const char* error;
    };
    std::vector<uint8_t> wrong_magic = good;
    wrong_magic[0] = 'X';
    std::vector<uint8_t> flipped = good;
    flipped.back() ^= 0x10;
    std::vector<uint8_t> long_meta = good;
    put32(long_meta, 8, 0x7FFFFFFF);
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    const CASE cases[] = {
        {"empty", {}, "not a programming file"},
        {"truncated header", std::vector<uint8_t>(good.begin(), good.begin() + 10), "truncated"},
        {"truncated data", std::vector<uint8_t>(good.begin(), good.end() - 3), "truncated"},
        {"trailing bytes", longer, "unexpected bytes"},
        {"wrong magic", wrong_magic, "not a programming file"},
        {"metadata length beyond the file", long_meta, "out of range"},
        {"flipped data bit", flipped, "checksum"},
        {"section beyond the data",
         container(meta(R"({"name": "a", "offset": 8, "bits": 128})"), pay), "past the end"},
        {"sections overlapping",
         container(
             meta(
                 R"({"name": "a", "offset": 0, "bits": 80}, {"name": "b", "offset": 8, "bits": 64})"),
             pay),
         "overlap"},
        {"bytes in no section", container(meta(R"({"name": "a", "offset": 0, "bits": 64})"), pay),
         "no section"},
        {"offset that wraps",
         container(meta(R"({"name": "a", "offset": 18446744073709551615, "bits": 8})"), pay),
         "out of range"},
        {"unknown device",
         container(meta(R"({"name": "a", "offset": 0, "bits": 128})", "NOPE"), pay), "NOPE"},
        {"damaged inner bitstream",
         container(meta(R"({"name": "sram", "offset": 0, "bits": 128})", "VF2A20", "sram"), pay),
         "SRAM bitstream"},
        {"SRAM data for a flash device",
         container(meta(R"({"name": "sram", "offset": 0, "bits": 128})", "VDN2", "sram"), pay),
         "not SRAM"},
        {"metadata not JSON", container("{nope", pay), "JSON"},
        {"unknown flag",
         container(R"({"device": "VF2A20", "flags": {"fly": 1}, "sections": [)"
                   R"({"name": "a", "offset": 0, "bits": 128}]})",
                   pay),
         "unknown flag \"fly\""},
        {"child of no device",
         container(R"({"device": "VF2A20", "children": [{"device": "NOPE"}], "sections": [)"
                   R"({"name": "a", "offset": 0, "bits": 128}]})",
                   pay),
         "child 0 names no device"},
        // A good stream, but VF2A20 takes 65,536 bits of configuration data, not 512.
        {"configuration of another size", good,
         "512 bits of configuration data, but VF2A20 "
         "takes 65536"},
    };
    for (const CASE& c : cases) {
        const std::string path = dir.write("bad.tpf", c.bytes);
        PGMIO_BITFIELD* bf = nullptr;
        PGM_DEVICE* dev = nullptr;
        std::string error;
        EXPECT_FALSE(PGMIO_DEVICE_FILE_READER::read_file(path, 0, &bf, &dev, "none", &error))
            << c.label;
        EXPECT_EQ(bf, nullptr) << c.label;
        EXPECT_NE(error.find(path), std::string::npos) << c.label << ": " << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.label << ": " << error;
    }
    PGMIO_BITFIELD* bf = nullptr;
    PGM_DEVICE* dev = nullptr;
    std::string error;
    EXPECT_FALSE(
        PGMIO_DEVICE_FILE_READER::read_file(dir.file("absent.tpf"), 0, &bf, &dev, "none", &error));
    EXPECT_NE(error.find("absent.tpf"), std::string::npos);
}

TEST(ProgrammingFile, RawBitstreamFile) {
    SCRATCH_DIR dir;
    const auto config = config_data(40);
    std::string error;
    const std::string path = dir.file("design.tsb");
    ASSERT_TRUE(
        PGMIO_DEVICE_FILE_WRITER::write_sram_bitstream(path, config.data(), config.size(), &error));
    PGM_CHAIN_ELEMENT el(PGM_DEVICE_INDEX::lookup_device("VF5C40"));
    const FIO_PATH p(path);
    ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(&el, true, &p, false))
        << PGMIO_ERROR::last();
    EXPECT_EQ(el.get_device()->get_name(), "VF5C40");
    EXPECT_EQ(el.get_bitstream_size(), 8 * (config.size() + 12));
}

// A STAPL file is taken whole when it is byte-code, whatever its extension, with the device
// type of the actions it offers; anything else is refused when read, naming the file.
TEST(ProgrammingFile, StaplFilesMustBeByteCode) {
    SCRATCH_DIR dir;
    PGMIO_JBI_WRITER w(2);
    w.add_action("CONFIGURE", {w.add_procedure("C", 0, w.here())});
    w.add_action("KEY_PROGRAM", {w.add_procedure("K", 0, w.here())});
    w.emit(JBI_OP_RETURN);
    const std::vector<uint8_t> code = w.build();
    for (const char* name : {"prog.jbc", "prog.jam"}) {
        const std::string path = dir.write(name, std::string(code.begin(), code.end()));
        PGM_CHAIN_ELEMENT stapl;
        const FIO_PATH jp(path);
        ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(&stapl, true, &jp, false))
            << PGMIO_ERROR::last();
        EXPECT_EQ(stapl.get_device(), nullptr);
        EXPECT_EQ(stapl.get_bitfield()->get_jam_buffer(), code);
        EXPECT_EQ(stapl.get_bitfield()->get_jam_device_type(), 0x28u) << name;
    }

    std::string random(3000, '\0');
    uint32_t x = 12345;
    for (char& c : random) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    struct Case {
        const char* name;
        std::string bytes;
        const char* why;
    };
    const Case cases[] = {
        {"random.jbc", random, "not STAPL byte-code (no valid byte-code header)"},
        {"random.jam", random, "not STAPL byte-code (no valid byte-code header)"},
        {"short.jbc", std::string("JAM\1 byte code"), "not STAPL byte-code"},
        {"source.jam", "NOTE \"CREATOR\" \"x\";\nACTION CONFIGURE = DO_CONFIGURE;\n",
         "this looks like STAPL source"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.write(c.name, c.bytes);
        PGM_CHAIN_ELEMENT stapl;
        const FIO_PATH jp(path);
        EXPECT_FALSE(PGM_CHAIN_ELEMENT::create_chain_element(&stapl, true, &jp, false)) << c.name;
        EXPECT_EQ(stapl.get_bitfield(), nullptr) << c.name;
        const std::string error = PGMIO_ERROR::last();
        EXPECT_NE(error.find("Programming file " + path + ": "), std::string::npos) << error;
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
}

TEST(ConcatenatedBitstream, PrepadBitsThenTheStream) {
    const auto config = config_data(33);
    PGM_CHAIN_ELEMENT el(PGM_DEVICE_INDEX::lookup_device("VF5C40"));
    el.set_bitfield(new PGMIO_BITFIELD(sram_bitfield("VF5C40", config)));
    const uint64_t stream_bits = el.get_bitstream_size();
    for (uint32_t prepad : {0u, 5u, 16u, 31u}) {
        bool ok = false;
        std::unique_ptr<PGMIO_BIT_VECTOR> v(
            PGMIO_F2P::create_concatenated_bitstream(&el, &ok, true, true, prepad));
        ASSERT_TRUE(ok);
        ASSERT_EQ(v->get_word(0), stream_bits + prepad);
        for (uint32_t i = 0; i < prepad; ++i)
            ASSERT_FALSE(v->get_bit(i)) << prepad;
        SRAM_BITSTREAM_INFO info;
        ASSERT_TRUE(sram_bitstream_check(v->get_base_address(), v->n_bits(), &info)) << info.error;
        EXPECT_EQ(info.sync_bit, prepad);
        if (prepad % 8 == 0) {
            EXPECT_EQ(0, std::memcmp(v->get_base_address() + info.data_bit / 8, config.data(),
                                     config.size()));
        }
    }
    // Without SRAM data the build fails and says which element.
    PGM_CHAIN_ELEMENT empty(PGM_DEVICE_INDEX::lookup_device("VF2A20"));
    empty.set_position(2);
    bool ok = true;
    EXPECT_EQ(PGMIO_F2P::create_concatenated_bitstream(&empty, &ok, true, true, 0), nullptr);
    EXPECT_FALSE(ok);
    EXPECT_NE(PGMIO_ERROR::last().find("element 3"), std::string::npos);
}

TEST(ConcatenatedBitstream, ChainInOrder) {
    PGM_CHAIN_ELEMENT a(PGM_DEVICE_INDEX::lookup_device("VF2A20")),
        b(PGM_DEVICE_INDEX::lookup_device("VF5C40"));
    a.set_bitfield(new PGMIO_BITFIELD(sram_bitfield("VF2A20", config_data(10, 1))));
    b.set_bitfield(new PGMIO_BITFIELD(sram_bitfield("VF5C40", config_data(20, 2))));
    const std::vector<PGM_CHAIN_ELEMENT*> chain = {&a, &b};
    bool ok = false;
    std::unique_ptr<PGMIO_BIT_VECTOR> v(PGMIO_F2P::create_concatenated_bitstream(chain, &ok));
    ASSERT_TRUE(ok);
    ASSERT_EQ(v->n_bits(), a.get_bitstream_size() + b.get_bitstream_size());
    SRAM_BITSTREAM_INFO info;
    EXPECT_TRUE(sram_bitstream_check(v->get_base_address(),
                                     static_cast<size_t>(a.get_bitstream_size()), &info));
    PGM_BIT_ARRAY second(static_cast<uint32_t>(b.get_bitstream_size()));
    for (uint32_t i = 0; i < second.n_bits(); ++i)
        second.set_bit(i, v->get_bit(static_cast<uint32_t>(a.get_bitstream_size()) + i));
    EXPECT_TRUE(sram_bitstream_check(second.get_base_address(), second.n_bits(), &info));
    EXPECT_EQ(info.data_bytes, 20u);
}
