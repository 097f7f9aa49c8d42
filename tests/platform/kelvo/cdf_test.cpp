#include <gtest/gtest.h>

#include <memory>

#include "kelvo/pgmio_cdf.h"
#include "kelvo/pgmio_error.h"
#include "kelvo/pgmio_file.h"
#include "kelvo/sram_bitstream.h"
#include "kelvo_test_util.h"

namespace {

struct CHAIN {
    std::vector<PGM_CHAIN_ELEMENT*> elements;
    ~CHAIN() {
        for (auto* e : elements)
            delete e;
    }
};

PGM_UPDATE_DEVICE_CODE rename_old(std::string* name, std::string*, std::string*) {
    if (*name != "OLDNAME")
        return PGM_UPDATE_DEVICE_ABORT;
    *name = "VF5C40";
    return PGM_UPDATE_DEVICE_REPLACE;
}

}  // namespace

TEST(ChainFile, RoundTripsExactly) {
    SCRATCH_DIR dir;
    CHAIN chain;
    auto* a = new PGM_CHAIN_ELEMENT(PGM_DEVICE_INDEX::lookup_device("VF2A20"));
    a->set_path(FIO_PATH(dir.file("a.tpf")));
    a->set_operation_mask(PGM_OP_PROGRAM | 0x200);
    a->set_sfl(true);
    a->set_flag(PGM_FLAG_VAPEKAVES_SPECIAL_TREAT, 0x4);
    a->set_user_display_name("main fpga");
    a->set_ips_path(FIO_PATH(dir.file("pins.ips")));
    PGM_CHILD c;
    c.op_mask = PGM_OP_PROGRAM | PGM_OP_VERIFY;
    c.file = FIO_PATH(dir.file("flash.tpf"));
    c.display_name = "CFI flash";
    c.flash_map_type = 4;
    c.start_addr = 0x20000;
    c.bitstream_size = 8192;
    c.device = PGM_DEVICE_INDEX::lookup_device(DEV_DEVICE_CFI_BASE + 6);
    a->add_child(c);
    chain.elements.push_back(a);
    chain.elements.push_back(new PGM_CHAIN_ELEMENT(PGM_DEVICE_INDEX::lookup_device("NOID8")));

    const std::string path = dir.file("chain.cdf");
    std::string error;
    ASSERT_TRUE(PGMIO_CDF::write(path, PGM_MODE_JTAG, chain.elements, &error)) << error;
    PGM_PROGRAMMING_MODE mode = PGM_MODE_DOWNLOAD;
    CHAIN back;
    ASSERT_TRUE(PGMIO_CDF::read(path, mode, back.elements, nullptr, false, &error)) << error;
    EXPECT_EQ(mode, PGM_MODE_JTAG);
    ASSERT_EQ(back.elements.size(), 2u);
    const PGM_CHAIN_ELEMENT* r = back.elements[0];
    EXPECT_EQ(r->get_device(), a->get_device());
    EXPECT_EQ(r->get_path(), a->get_path());
    EXPECT_EQ(r->get_operation_mask(), a->get_operation_mask());
    EXPECT_TRUE(r->is_sfl());
    EXPECT_TRUE(r->vapekaves_special_treat(2));
    EXPECT_EQ(r->get_user_display_name(), "main fpga");
    EXPECT_EQ(r->get_ips_path(), a->get_ips_path());
    ASSERT_EQ(r->get_n_children(), 1u);
    EXPECT_EQ(r->children()[0], c);
    EXPECT_EQ(r->find_cfi_device_page(), 0);
    EXPECT_EQ(back.elements[1]->get_position(), 1u);
    EXPECT_EQ(PGMIO_CDF::to_text(mode, back.elements),
              PGMIO_CDF::to_text(PGM_MODE_JTAG, chain.elements));
}

TEST(ChainFile, RelativePathsAndDeviceUpdate) {
    SCRATCH_DIR dir;
    const std::string path =
        dir.write("c.cdf", R"({"format": "tamsel-chain", "version": 1, "mode": "DOWNLOAD",
      "chain": [{"device": "OLDNAME", "file": "sub/x.tsb", "operations": ["PROGRAM"], "op_bits": 2,
                 "ips_file": "pins.ips"}]})");
    PGM_PROGRAMMING_MODE mode;
    CHAIN chain;
    std::string error;
    EXPECT_FALSE(PGMIO_CDF::read(path, mode, chain.elements, nullptr, false, &error));
    EXPECT_NE(error.find("OLDNAME"), std::string::npos) << error;
    EXPECT_TRUE(chain.elements.empty());
    ASSERT_TRUE(PGMIO_CDF::read(path, mode, chain.elements, rename_old, false, &error)) << error;
    EXPECT_EQ(chain.elements[0]->get_device()->get_name(), "VF5C40");
    EXPECT_EQ(chain.elements[0]->get_path().text(), dir.file("sub/x.tsb"));
    EXPECT_EQ(chain.elements[0]->get_ips_path().text(), dir.file("pins.ips"));
    EXPECT_EQ(chain.elements[0]->get_operation_mask(), PGM_OP_PROGRAM | PGM_OP_VERIFY);
}

TEST(ChainFile, ErrorsNameTheFileAndPosition) {
    SCRATCH_DIR dir;
    const std::string head =
        R"({"format": "tamsel-chain", "version": 1, "mode": "JTAG", "chain": [{"device": "VF2A20"}, )";
    struct CASE {
        const char* label;
        std::string text;
        const char* error;
    };
    const CASE cases[] = {
        {"unknown operation", head + R"({"device": "VF2A20", "operations": ["FLY"]}]})",
         "position 1: unknown operation"},
        {"unknown flag", head + R"({"device": "VF2A20", "flags": {"wings": 1}}]})",
         "position 1: unknown flag"},
        {"bad child", head + R"({"device": "VF2A20", "children": [{"kind": "x"}]}]})",
         "position 1 child 0"},
        {"missing programming file", head + R"({"device": "VF2A20", "file": "none.tpf"}]})",
         "position 1"},
        {"unknown mode", R"({"format": "tamsel-chain", "version": 1, "mode": "FLY", "chain": []})",
         "mode"},
        {"not a chain file", R"({"chain": []})", "format"},
        {"truncated", head, "JSON"},
    };
    for (const CASE& c : cases) {
        const std::string path = dir.write("bad.cdf", c.text);
        PGM_PROGRAMMING_MODE mode;
        CHAIN chain;
        std::string error;
        EXPECT_FALSE(PGMIO_CDF::read(path, mode, chain.elements, nullptr, true, &error)) << c.label;
        EXPECT_TRUE(chain.elements.empty()) << c.label;
        EXPECT_NE(error.find(path), std::string::npos) << c.label << ": " << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.label << ": " << error;
    }
}

TEST(ChainFile, LoadsProgrammingFilesForADaisyChain) {
    SCRATCH_DIR dir;
    // A raw stream (no device named) and a container for VF5C40 with its 131,072 bits.
    const std::vector<uint8_t> config(16384, 0x5A);
    std::string error;
    ASSERT_TRUE(PGMIO_DEVICE_FILE_WRITER::write_sram_bitstream(dir.file("a.tsb"), config.data(), 50,
                                                               &error));
    PGMIO_BITFIELD bf;
    bf.set_device_name("VF5C40");
    bf.set_kind("sram");
    const std::vector<uint8_t> stream = sram_bitstream_build(config.data(), config.size());
    bf.add_section("sram", 0, stream.data(), stream.size() * 8);
    ASSERT_TRUE(PGMIO_DEVICE_FILE_WRITER::write_file(dir.file("b.tpf"), bf, &error));
    const std::string path = dir.write("c.cdf", R"({"format": "tamsel-chain", "version": 1,
        "mode": "DOWNLOAD", "chain": [
          {"device": "VF2A20", "file": "a.tsb", "operations": ["PROGRAM"]},
          {"file": "b.tpf", "operations": ["PROGRAM"]}]})");
    PGM_PROGRAMMING_MODE mode;
    CHAIN chain;
    ASSERT_TRUE(PGMIO_CDF::read(path, mode, chain.elements, nullptr, true, &error)) << error;
    // The second position takes its device from its file.
    EXPECT_EQ(chain.elements[1]->get_device()->get_name(), "VF5C40");
    bool ok = false;
    std::unique_ptr<PGMIO_BIT_VECTOR> v(
        PGMIO_F2P::create_concatenated_bitstream(&chain.elements, &ok, false, true, 0));
    ASSERT_TRUE(ok) << PGMIO_ERROR::last();
    EXPECT_EQ(v->n_bits(), 8 * (50 + 12) + 8 * (16384 + 12));
}
