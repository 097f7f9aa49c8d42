// Serial-flash database: loading the shipped file, refusing bad ones, and mapping identification
// bytes to records in database order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "kelvo/pgm_chain_element.h"
#include "kelvo/pgm_device.h"
#include "kelvo/pgmio_flash_manager.h"
#include "murla/msg.h"
#include "zofos/cfg.h"

namespace {

PGMIO_SFL_FLASH_INFO jedec(const char* name, uint8_t cap, uint8_t type, uint8_t mfc,
                           uint8_t type_index = 1) {
    PGMIO_SFL_FLASH_INFO f;
    f.manufacturer_name = "M";
    f.device_name = name;
    f.memory_id = cap;
    f.memory_id_index = 0;
    f.memory_type = type;
    f.memory_type_index = type_index;
    f.mfc_id = mfc;
    f.mfc_id_index = 2;
    f.device_bit_size = 1u << 24;
    f.device_sector_byte = 1u << 16;
    return f;
}

PGMIO_SFL_FLASH_INFO silicon(const char* name, uint8_t sid) {
    PGMIO_SFL_FLASH_INFO f = jedec(name, sid, 0, 0);
    f.silicon_id = 1;
    return f;
}

TEST(FlashDatabase, ShippedFileLoadsAndCoversTheFlows) {
    CFG_SCOPED_OVERRIDE cfg;
    PGMIO_FLASH_MANAGER m(true, 1, false, false);
    ASSERT_EQ(m.get_load_error(), "");
    ASSERT_GT(m.get_flash_database_size(), 5u);
    const PGMIO_SFL_FLASH_INFO* db = m.get_flash_database();
    std::set<std::string> kinds;
    std::set<std::string> names;
    for (unsigned i = 0; i < m.get_flash_database_size(); ++i) {
        const auto& f = db[i];
        EXPECT_TRUE(names.insert(f.device_name).second) << f.device_name << " twice";
        if (f.silicon_id)
            kinds.insert("silicon_id");
        if (f.micron_flow)
            kinds.insert("micron");
        if (f.micron_flow && f.byte4_addressing)
            kinds.insert("micron4");
        if (f.spansion_flow)
            kinds.insert("spansion");
        if (f.aai_mode)
            kinds.insert("aai");
        if (f.half_size)
            kinds.insert("half");
        if (f.flag_status)
            kinds.insert("flag");
        if (f.startup_protected)
            kinds.insert("protected");
        if (f.byte4_addressing && f.manufacturer_name.rfind("MACRONIX", 0) == 0)
            kinds.insert("macronix4");
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"silicon_id", "micron", "micron4", "spansion", "aai",
                                            "half", "flag", "protected", "macronix4"}));
}

TEST(FlashDatabase, BadFilesAreRefusedWithTheRecord) {
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"[1]", "not a JSON object"},
        {R"({"format": 2, "flashes": []})", "\"format\""},
        {R"({"format": 1})", "\"flashes\""},
        {R"({"format": 1, "flashes": [{"device_name": "X"}]})", "flash 0: missing"},
        {R"({"format": 1, "flashes": [{"manufacturer_name": "A", "device_name": "X",
            "memory_id": 256, "memory_id_index": 0, "device_bit_size": 8388608,
            "device_sector_byte": 65536}]})",
         "\"memory_id\" out of range"},
        {R"({"format": 1, "flashes": [{"manufacturer_name": "A", "device_name": "X",
            "memory_id": 1, "memory_id_index": 3, "device_bit_size": 8388608,
            "device_sector_byte": 65536}]})",
         "memory_id_index"},
        {R"({"format": 1, "flashes": [{"manufacturer_name": "A", "device_name": "X",
            "memory_id": 1, "memory_id_index": 0, "device_bit_size": 8388608,
            "device_sector_byte": 1000}]})",
         "device_sector_byte"},
        {R"({"format": 1, "flashes": [{"manufacturer_name": "A", "device_name": "X",
            "memory_id": 1, "memory_id_index": 0, "device_bit_size": 8388608,
            "device_sector_byte": 0}]})",
         "device_sector_byte"},
        {R"({"format": 1, "flashes": [{"manufacturer_name": "A", "device_name": "X",
            "memory_id": 1, "memory_id_index": 0, "device_bit_size": 8388608,
            "device_sector_byte": 65536, "aai_mode": 1}]})",
         "\"aai_mode\" is not true or false"},
        {"{\"format\": 1, \"flashes\": [", "not valid JSON"},
    };
    for (const auto& c : cases) {
        std::vector<PGMIO_SFL_FLASH_INFO> out;
        std::string error;
        EXPECT_FALSE(PGMIO_FLASH_MANAGER::load_database_text(c.text, "t.json", &out, &error))
            << c.text;
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
        EXPECT_EQ(error.rfind("t.json: ", 0), 0u) << error;
    }
}

TEST(FlashDatabase, MissingFileLeavesAnEmptyDatabaseAndSaysWhy) {
    CFG_SCOPED_OVERRIDE cfg;
    const char* old = std::getenv("TAMSEL_DATA_DIR");
    const std::string saved = old ? old : "";
    setenv("TAMSEL_DATA_DIR", "/nonexistent-flash-dir", 1);
    PGMIO_FLASH_MANAGER m(true, 1, false, false);
    if (old)
        setenv("TAMSEL_DATA_DIR", saved.c_str(), 1);
    else
        unsetenv("TAMSEL_DATA_DIR");
    EXPECT_EQ(m.get_flash_database_size(), 0u);
    EXPECT_EQ(m.get_flash_database(), nullptr);
    EXPECT_NE(m.get_load_error().find("serial_flash.json"), std::string::npos);
    const uint8_t id[3] = {0x14, 0, 0};
    EXPECT_FALSE(m.flash_id_database_mapping(true, 0, id));
}

TEST(FlashMapping, FirstMatchInDatabaseOrder) {
    PGMIO_FLASH_MANAGER m(false, 2, false, false);
    m.set_flash_database({
        silicon("SID14", 0x14),
        jedec("A", 0x18, 0xBA, 0x20),
        jedec("B", 0x18, 0xBA, 0x20),           // shadowed by A
        jedec("ANYTYPE", 0x15, 0, 0x9D, 0xFF),  // type not compared
        jedec("JEDEC14", 0x14, 0x25, 0x1F),
    });
    const struct {
        bool by_sid;
        uint8_t id[3];
        unsigned expect;  // UNMAPPED: no match
    } cases[] = {
        {true, {0x14, 0, 0}, 0},
        {true, {0x18, 0xBA, 0x20}, PGMIO_FLASH_MANAGER::UNMAPPED},  // JEDEC records not by SID
        {false, {0x14, 0x25, 0x1F}, 4},                             // SID record not by JEDEC
        {false, {0x18, 0xBA, 0x20}, 1},
        {false, {0x18, 0xBB, 0x20}, PGMIO_FLASH_MANAGER::UNMAPPED},
        {false, {0x15, 0x77, 0x9D}, 3},
        {false, {0x15, 0x77, 0x9E}, PGMIO_FLASH_MANAGER::UNMAPPED},
    };
    for (const auto& c : cases) {
        // A stale mapping must not survive a failed identification.
        m.set_flash_mapping_index(1, 2);
        EXPECT_EQ(m.flash_id_database_mapping(c.by_sid, 1, c.id),
                  c.expect != PGMIO_FLASH_MANAGER::UNMAPPED);
        EXPECT_EQ(m.get_flash_mapping_index(1, true), c.expect);
    }
    EXPECT_EQ(m.get_flash_mapping_index(0, true), PGMIO_FLASH_MANAGER::UNMAPPED);
}

TEST(FlashMapping, FieldsOfTheMappedRecordAndLongestProgramTime) {
    PGMIO_FLASH_MANAGER m(false, 3, false, false);
    auto a = jedec("A", 1, 2, 3);
    a.program_utime = 700;
    a.byte4_addressing = 1;
    auto b = jedec("B", 4, 5, 6);
    b.program_utime = 900;
    m.set_flash_database({a, b});
    EXPECT_EQ(m.sfl_get_chain_longest_program_utime(), 0u);
    m.set_flash_mapping_index(0, 0);
    m.set_flash_mapping_index(2, 1);
    EXPECT_EQ(m.sfl_get_device_name(0), "A");
    EXPECT_TRUE(m.sfl_get_byte4_addressing(0));
    EXPECT_FALSE(m.sfl_get_byte4_addressing(2));
    EXPECT_EQ(m.sfl_get_chain_longest_program_utime(), 900u);
}

TEST(FlashMapping, UnmappedOrOutOfRangeIsAnInternalError) {
    PGMIO_FLASH_MANAGER m(false, 1, false, false);
    m.set_flash_database({jedec("A", 1, 2, 3)});
    EXPECT_THROW(m.get_flash_mapping_index(0, false), MSG_INTERNAL_ERROR);
    EXPECT_THROW(m.sfl_get_device_name(0), MSG_INTERNAL_ERROR);
    EXPECT_THROW(m.get_flash_mapping_index(1, true), MSG_INTERNAL_ERROR);
    EXPECT_THROW(m.set_flash_mapping_index(0, 1), MSG_INTERNAL_ERROR);
    const uint8_t id[3] = {1, 2, 3};
    EXPECT_THROW(m.flash_id_database_mapping(false, 1, id), MSG_INTERNAL_ERROR);
}

TEST(AscElementInfo, ModeWordFileGeometryAndFlashDevice) {
    PGM_DEVICE* vsc = PGM_DEVICE_INDEX::lookup_device("VSC16");
    ASSERT_NE(vsc, nullptr);
    const auto& files = vsc->get_pcf_info()->get_pcf_file_info("VSC16");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]->get_device_bit_count(), 16u << 20);
    EXPECT_EQ(files[0]->get_asc_info().page_bytes, 256u);
    EXPECT_EQ(files[0]->get_asc_info().sector_kbytes, 64u);

    PGM_CHAIN_ELEMENT e(vsc);
    EXPECT_EQ(e.get_asc_mode_info(), 0u);
    e.set_flag(pgm_flag_from_name("asc_mode_info"), 0x20D);
    EXPECT_EQ(e.get_asc_mode_info(), 0x20Du);
    unsigned count = 0;
    EXPECT_EQ(e.get_asc_dev_info(&count), vsc);
    EXPECT_EQ(count, 1u);
    PGM_CHILD flash;
    flash.device = PGM_DEVICE_INDEX::lookup_device("VSC64");
    e.add_child(flash);
    e.set_flag(PGM_FLAG_ASC_FLASH_COUNT, 2);
    EXPECT_EQ(e.get_asc_dev_info(&count), flash.device);
    EXPECT_EQ(count, 2u);
}

}  // namespace
