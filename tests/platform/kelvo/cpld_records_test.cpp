// CPLD device trees in a programming file: what a reader gets back, and the files it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "kelvo/pgm_chain_element.h"
#include "kelvo/pgmio_error.h"
#include "kelvo/pgmio_file.h"
#include "kelvo/sram_bitstream.h"

using nlohmann::json;

namespace {

// A small tree: 2 blocks, 4 GIA bits in two runs, 6 rows (rows 0 and 1 without pattern), one
// silicon-ID record of 2 words with two candidates.
json small_tree() {
    return json::parse(R"({
      "constants": {"blocks": 2, "gia_bits": 4, "address_bits": 8},
      "parameters": [{"words": [1, 2, 3], "flags": "0x50000", "erased_level": 1, "bulk_erase": 7},
                     {"flags": "0x80", "prog1_pulse_length": 9, "prog1_max_pulses": 4}],
      "fields": [{"start_col": 0, "start_row": 3, "n_cols": 2, "n_rows": 1, "flags": 16},
                 {"start_col": 2, "start_row": 80, "n_cols": 2, "n_rows": 2, "mask": "0x1",
                  "flags": 1024}],
      "sid_values": [65, 66, 65, 67],
      "gia_masks": "00000001*2 00000002*2",
      "sid_words": [{"row": 6, "column": 3, "data": "0*2", "mask": "ff*2"}],
      "security_words": [{"row": 1, "column": 0, "data": ["0xFFFFFFFE"], "mask": "0"}],
      "done_words": [{"row": 0, "column": 0, "data": "0*2", "mask": "0*2"}],
      "rows": {"count": 6, "pattern_from": 2, "words": 82, "mask": "00000003*80 00000003*2"}
    })");
}

std::vector<uint8_t> image(uint64_t words) {
    std::vector<uint8_t> jed(words * 4);
    for (size_t i = 0; i < jed.size(); ++i)
        jed[i] = static_cast<uint8_t>(i * 13 + 5);
    return jed;
}

void put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> container(const json& meta, const std::vector<uint8_t>& payload) {
    const std::string m = meta.dump();
    std::vector<uint8_t> f(PGMIO_CONTAINER_HEADER_BYTES, 0);
    std::memcpy(f.data(), "TPGF", 4);
    f[4] = 1;
    put32(f, 8, static_cast<uint32_t>(m.size()));
    put32(f, 12, static_cast<uint32_t>(payload.size()));
    f.insert(f.end(), m.begin(), m.end());
    f.insert(f.end(), payload.begin(), payload.end());
    put32(f, 16, sram_bitstream_crc32(f.data() + 20, f.size() - 20));
    return f;
}

// A CPLD file of the given trees with an image of `words` pattern words.
std::vector<uint8_t> cpld_file(const json& trees, uint64_t words) {
    json meta = {{"device", "MOPA64"}, {"kind", "cpld"}, {"trees", trees}};
    meta["sections"] = json::array();
    if (words)
        meta["sections"].push_back({{"name", "jed"}, {"offset", 0}, {"bits", words * 32}});
    return container(meta, image(words));
}

bool read(const std::vector<uint8_t>& bytes, std::unique_ptr<PGMIO_BITFIELD>* out,
          std::string* error) {
    PGMIO_BITFIELD* bf = nullptr;
    PGM_DEVICE* dev = nullptr;
    const bool ok =
        PGMIO_DEVICE_FILE_READER::read_bytes(bytes.data(), bytes.size(), "x.tpf", &bf, &dev, error);
    out->reset(bf);
    return ok;
}

}  // namespace

TEST(CpldRecords, AFileGivesTheElementItsTreesAndPatternsAndWritesBackTheSame) {
    std::unique_ptr<PGMIO_BITFIELD> bf;
    std::string error;
    ASSERT_TRUE(read(cpld_file(json::array({small_tree(), small_tree()}), 4 * 82), &bf, &error))
        << error;

    PGM_CHAIN_ELEMENT element(PGM_DEVICE_INDEX::lookup_device("MOPA64"));
    element.set_bitfield(new PGMIO_BITFIELD(*bf));
    ASSERT_TRUE(element.create_pcf_tree(true));
    PGMIO_PCF_INFO& pcf = *element.get_pcf_info();
    ASSERT_EQ(pcf.get_n_trees(), 2u);
    const PGMIO_PCF_FILE_INFO& t = *pcf.get_tree(1);
    EXPECT_EQ(t.get_device_constants()->get_row_bits(), 164u);
    EXPECT_EQ(t.get_n_parameter_records(), 2u);
    EXPECT_EQ(t.get_pcf_parameters()->get_word(2), 3u);
    EXPECT_EQ(t.get_pcf_parameters()->flags(), 0x50000u);
    EXPECT_EQ(t.get_pcf_parameters()->erased_level(), 1u);
    EXPECT_EQ(t.get_pcf_parameters()->bulk_erase(), 7u);
    EXPECT_TRUE(pcf.get_tree(1)->set_parameters(t.get_parameter_record(1)));
    EXPECT_EQ(t.get_pcf_parameters()->prog1_max_pulses(), 4u);
    EXPECT_EQ(t.get_sid_words_per_candidate(), 2u);
    EXPECT_EQ(t.get_n_sid_values(), 2u);
    EXPECT_EQ(t.get_sid_values()[3], 67u);
    EXPECT_EQ(t.get_gia_mask(2), 2u);
    EXPECT_EQ(t.get_gia_mask(4), 0u);

    const PGMIO_PCF_MAPPED_DATA& m = *pcf.get_mapped_tree(1);
    ASSERT_EQ(m.get_n_rows(), 6u);
    EXPECT_FALSE(m.m_rows[1].has_pattern());
    ASSERT_TRUE(m.m_rows[2].has_pattern());
    // The image is the pattern words row by row, little-endian: row 3 starts at word 82.
    const std::vector<uint8_t> jed = image(4 * 82);
    EXPECT_EQ(m.m_rows[3].get_pattern()[0], uint32_t(jed[328]) | uint32_t(jed[329]) << 8 |
                                                uint32_t(jed[330]) << 16 |
                                                uint32_t(jed[331]) << 24);
    EXPECT_EQ(m.m_rows[5].get_row_mask()[81], 3u);
    EXPECT_EQ(m.m_security_words[0].get_data()[0], 0xFFFFFFFEu);
    EXPECT_EQ(m.m_sid_words[0].get_mask()[1], 0xFFu);

    // A changed pattern goes into the image of that tree only when asked.
    pcf.get_mapped_tree(1)->m_rows[2].get_pattern()[0] = 0x12345678;
    EXPECT_EQ(pcf.get_jed_buf()[0], jed[0]);
    ASSERT_TRUE(pcf.svf_update_tree(1));
    EXPECT_EQ(pcf.get_jed_bits_size(), 4u * 82 * 32);
    EXPECT_EQ(pcf.get_jed_buf()[0], 0x78);

    // Writing what was read gives a file that reads back the same.
    const std::vector<uint8_t> again = PGMIO_DEVICE_FILE_WRITER::to_bytes(*bf);
    std::unique_ptr<PGMIO_BITFIELD> bf2;
    ASSERT_TRUE(read(again, &bf2, &error)) << error;
    EXPECT_EQ(PGMIO_PCF_TREES::to_json_text(*bf2->get_pcf_trees()),
              PGMIO_PCF_TREES::to_json_text(*bf->get_pcf_trees()));
    EXPECT_EQ(bf2->get_pcf_trees()->get_mapped_tree(0)->m_rows[4].m_pattern,
              bf->get_pcf_trees()->get_mapped_tree(0)->m_rows[4].m_pattern);
}

TEST(CpldRecords, TheDatabaseHoldsATemplateForEachNumisDevice) {
    for (const char* name : {"MOPA64", "NUMIS7128", "NASO256", "NASO128B", "NUMIS7512"}) {
        SCOPED_TRACE(name);
        PGM_CHAIN_ELEMENT element(PGM_DEVICE_INDEX::lookup_device(name));
        ASSERT_NE(element.get_device(), nullptr) << PGM_DEVICE_INDEX::load_error();
        ASSERT_TRUE(element.create_pcf_tree(true));
        ASSERT_GE(element.get_pcf_info()->get_n_trees(), 1u);
        const PGMIO_PCF_FILE_INFO& t = *element.get_pcf_info()->get_tree(0);
        EXPECT_TRUE(t.has_cpld_records());
        EXPECT_GE(t.get_n_sid_values(), 1u);
        EXPECT_GT(element.get_pcf_info()->get_mapped_tree(0)->get_total_pattern_words(), 0u);
    }
}

struct BAD_TREE {
    const char* what;
    const char* pointer;  // JSON pointer into the tree
    json value;
    const char* expect;  // part of the error
};

TEST(CpldRecords, ABadFileIsRefusedNamingTheFileAndTheFault) {
    const std::vector<BAD_TREE> cases = {
        {"address too long", "/constants/address_bits", 321, "address_bits"},
        {"no address", "/constants/address_bits", 0, "no row-address bits"},
        {"row too long", "/constants/gia_bits", 4096 - 160 + 1, "at most 4096"},
        {"blocks wider than a word", "/constants/blocks", 34, "blocks"},
        {"odd blocks", "/constants/blocks", 3, "odd block count"},
        {"more rows than addresses", "/rows/count", 9, "count"},
        {"row words past 255", "/rows/base", 200, "past word 255"},
        {"mask of the wrong length", "/rows/mask", "3*81", "81 words, 82 expected"},
        {"bad hexadecimal", "/rows/mask", "3x", "not a hexadecimal word"},
        {"word record past 255", "/security_words/0/column", 256, "past word 255"},
        {"word record row outside the address", "/sid_words/0/row", 8, "outside the 8-bit"},
        {"row bytes past the row", "/sid_words/0/column", 19, "row-byte addresses"},
        {"field columns past the rows", "/fields/1/start_col", 5, "columns reach past row 6"},
        {"field rows outside a row", "/fields/1/start_row", 81, "rows lie outside"},
        {"candidates and records disagree", "/fields/0/n_cols", 3, "words per candidate"},
        {"half a candidate", "/sid_values", json::array({65, 66, 65}), "whole candidates"},
        {"too few GIA masks", "/gia_masks", "1*2 2", "GIA masks"},
        {"GIA run past 255", "/constants/gia_bits", 200, "past column word 255"},
        {"a number too large", "/parameters/0/words/0", 65536, "out of range"},
        {"not a number", "/parameters/0/flags", "lots", "not a number"},
    };
    for (const BAD_TREE& c : cases) {
        SCOPED_TRACE(c.what);
        json tree = small_tree();
        tree[json::json_pointer(c.pointer)] = c.value;
        if (std::string(c.what) == "GIA run past 255")
            tree["gia_masks"] = "1*200";
        std::unique_ptr<PGMIO_BITFIELD> bf;
        std::string error;
        EXPECT_FALSE(read(cpld_file(json::array({tree}), 4 * 82), &bf, &error));
        EXPECT_NE(error.find("Programming file x.tpf"), std::string::npos) << error;
        EXPECT_NE(error.find(c.expect), std::string::npos) << error;
        EXPECT_EQ(bf, nullptr);
    }

    // The image must hold exactly the pattern words of every tree; a file needs a tree.
    std::unique_ptr<PGMIO_BITFIELD> bf;
    std::string error;
    EXPECT_FALSE(read(cpld_file(json::array({small_tree()}), 4 * 82 - 1), &bf, &error));
    EXPECT_NE(error.find("pattern bits"), std::string::npos) << error;
    EXPECT_FALSE(read(cpld_file(json::array(), 4 * 82), &bf, &error));
    EXPECT_NE(error.find("no device tree"), std::string::npos) << error;
    json no_trees = {{"device", "MOPA64"}, {"kind", "cpld"}, {"sections", json::array()}};
    EXPECT_FALSE(read(container(no_trees, {}), &bf, &error));
    EXPECT_NE(error.find("without device trees"), std::string::npos) << error;
}
