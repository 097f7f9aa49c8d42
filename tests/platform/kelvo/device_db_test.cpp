#include <gtest/gtest.h>

#include "kelvo/pgm_chain_element.h"
#include "kelvo/pgm_device.h"
#include "kelvo_test_util.h"

TEST(DeviceDatabase, DefaultDatabaseHoldsTheSharedDevices) {
    ASSERT_NE(PGM_DEVICE_INDEX::database(), nullptr) << PGM_DEVICE_INDEX::load_error();
    struct CASE {
        const char* name;
        unsigned ir;
        uint32_t idcode;
        uint32_t mask;
    };
    for (const CASE& c :
         {CASE{"VF2A20", 10, 0x02A110DD, 0x0FFFFFFF}, CASE{"VF5C40", 10, 0x02B220DD, 0x0FFFFFFF}}) {
        const PGM_DEVICE* d = PGM_DEVICE_INDEX::lookup_device(c.name);
        ASSERT_NE(d, nullptr) << c.name;
        EXPECT_EQ(d->jtag_info()->m_ir_length, c.ir);
        ASSERT_EQ(d->jtag_info()->n_idcodes(), 1u);
        EXPECT_EQ(d->jtag_info()->idcode(0).value, c.idcode);
        EXPECT_EQ(d->jtag_info()->idcode(0).mask, c.mask);
        EXPECT_EQ(d->jtag_info()->instr_code(PGM_INSTR_IDCODE), 0x006u);
        EXPECT_NE(d->get_info()->sram_count, 0u);
        EXPECT_GT(d->get_info()->jtag_program_initialize_microsec, 0u);
        // Version bits of the IDCODE are masked off.
        EXPECT_TRUE(d->jtag_info()->compare_idcode(c.idcode | 0xF0000000u));
        EXPECT_FALSE(d->jtag_info()->compare_idcode(c.idcode ^ 0x100u));
    }
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device("VF5C40")->get_user_family_type(), 55u);
    const PGM_DEVICE* noid = PGM_DEVICE_INDEX::lookup_device("NOID8");
    ASSERT_NE(noid, nullptr);
    EXPECT_EQ(noid->jtag_info()->m_ir_length, 8u);
    EXPECT_EQ(noid->jtag_info()->n_idcodes(), 0u);
    EXPECT_TRUE(noid->jtag_info()->allow_none());
    // BYPASS is all ones of the IR length, also for an undefined entry.
    EXPECT_EQ(noid->jtag_info()->instr(PGM_INSTR_BYPASS).get_data_in_dword(0, 32), 0xFFu);
}

TEST(DeviceDatabase, LookupByNameAndNumber) {
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device(666u)->get_name(), "tks2210");
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device("TKS2210"), PGM_DEVICE_INDEX::lookup_device(666u));
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device("zmp110")->get_die_type(), 678u);
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device("VDN2")->get_user_family_type(), 22u);
    EXPECT_NE(PGM_DEVICE_INDEX::lookup_device("MULTIPLE"), nullptr);
    for (unsigned e = 3; e <= 10; ++e) {
        const PGM_DEVICE* cfi = PGM_DEVICE_INDEX::lookup_device(DEV_DEVICE_CFI_BASE + e);
        ASSERT_NE(cfi, nullptr) << e;
        EXPECT_EQ(cfi->get_user_family_type(), unsigned{DEV_FAMILY_TALVO_CFI});
        EXPECT_EQ(cfi->get_flash_bits(), (uint64_t{1} << e) << 20);
    }
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device("no such part"), nullptr);
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device(99999u), nullptr);
    // The SRAM algorithm's family walk finds the SRAM families.
    PGMIO_DEV_INFO_MANAGER mgr(false, 0);
    ASSERT_GE(mgr.size(), 68u);
    bool vf5 = false;
    for (unsigned i = 0; i < 68; ++i) {
        ASSERT_LT(mgr[i]->family, unsigned{DEV_FAMILY_MAX});
        vf5 |= mgr[i]->family == 55 && mgr[i]->jtag_program_initialize_microsec != 0;
    }
    EXPECT_TRUE(vf5);
    // Configuration constants reach the element's device trees.
    PGM_CHAIN_ELEMENT el(PGM_DEVICE_INDEX::lookup_device("VF2A20"));
    // The argument shapes the engine passes (scheme and flags as plain 0).
    ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(&el, true, nullptr, true, 0, false, false));
    ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(&el, true, nullptr, 0, 0, 0, 0));
    ASSERT_TRUE(el.create_chain_element(true, nullptr, true, 0, 0, 0));
    ASSERT_NE(el.get_pcf_info()->get_tree(0), nullptr);
    const PGMIO_JTAG_CONSTANTS* jc = el.get_pcf_info()->get_tree(0)->get_jtag_constants();
    EXPECT_GT(jc->m_dr_length, jc->m_condone_index);
    EXPECT_EQ(el.get_pcf_info()->get_tree(0)->get_jtag_idcode(), 0x02A110DDu);
    EXPECT_EQ(el.instr(PGM_INSTR_IDCODE).n_bits(), 10u);
    EXPECT_EQ(el.instr(PGM_INSTR_IDCODE).get_data_in_dword(0, 10), 0x006u);
    EXPECT_EQ(el.instr(PGM_INSTR_RESERVED_66).get_data_in_dword(0, 10), PGM_INSTR_UNDEFINED);
}

TEST(DeviceDatabase, UnknownIdcodeBecomesAUserDeviceUntilRemoved) {
    const unsigned before = PGM_DEVICE_INDEX::n_user_devices();
    // A known IDCODE gives the database device, not a user device.
    PGM_DEVICE* known = PGM_DEVICE_INDEX::lookup_unknown_device(0x12A110DD, true);
    ASSERT_NE(known, nullptr);
    EXPECT_EQ(known->get_name(), "VF2A20");
    EXPECT_FALSE(PGM_DEVICE_INDEX::remove_user_device(known));

    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_unknown_device(0x0BADC0DE, false), nullptr);
    PGM_DEVICE* user = PGM_DEVICE_INDEX::lookup_unknown_device(0x0BADC0DE, true, 6);
    ASSERT_NE(user, nullptr);
    EXPECT_TRUE(user->is_user_device());
    EXPECT_EQ(user->get_name(), "UNKNOWN_0BADC0DE");
    EXPECT_EQ(user->get_family_type(), unsigned{DEV_FAMILY_UNKNOWN});
    EXPECT_EQ(user->jtag_info()->m_ir_length, 6u);
    EXPECT_TRUE(user->jtag_info()->compare_idcode(0x0BADC0DE));
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device("UNKNOWN_0BADC0DE"), user);
    // A second lookup shares it; it lives until both are released.
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_unknown_device(0x0BADC0DE, true), user);
    EXPECT_EQ(PGM_DEVICE_INDEX::n_user_devices(), before + 1);
    EXPECT_TRUE(PGM_DEVICE_INDEX::remove_user_device(user));
    EXPECT_EQ(PGM_DEVICE_INDEX::n_user_devices(), before + 1);
    EXPECT_TRUE(PGM_DEVICE_INDEX::remove_user_device(user));
    EXPECT_EQ(PGM_DEVICE_INDEX::n_user_devices(), before);
    EXPECT_EQ(PGM_DEVICE_INDEX::lookup_device("UNKNOWN_0BADC0DE"), nullptr);
}

TEST(DeviceDatabase, BadEntryIsRejectedNamingIt) {
    SCRATCH_DIR dir;
    const std::string head =
        R"({"format": 1, "families": [{"number": 55, "name": "VF5"}, {"number": 1, "name": "GEN"}],
          "device_info": [{"name": "sram", "family": 55, "sram_count": 1}], "devices": [)";
    const std::string good =
        R"({"name": "GOOD1", "number": 10, "family": 1, "jtag": {"ir_length": 10, "idcodes": [{"value": "0x1234", "mask": "0xFFFF"}], "instructions": {"3": "0x006"}}})";
    struct CASE {
        const char* label;
        std::string device;
        const char* expect;  // in the error text besides the entry name
    };
    const CASE cases[] = {
        {"unknown family",
         R"({"name": "BAD", "number": 11, "family": 7, "jtag": {"ir_length": 10}})", "family"},
        {"duplicate name",
         R"({"name": "good1", "number": 11, "family": 1, "jtag": {"ir_length": 10}})", "twice"},
        {"duplicate number",
         R"({"name": "BAD", "number": 10, "family": 1, "jtag": {"ir_length": 10}})", "twice"},
        {"opcode wider than IR",
         R"({"name": "BAD", "number": 11, "family": 1, "jtag": {"ir_length": 4, "instructions": {"3": "0x1F"}}})",
         "IR length"},
        {"index past the list",
         R"({"name": "BAD", "number": 11, "family": 1, "jtag": {"ir_length": 10, "instructions": {"67": "0x1"}}})",
         "0 to 66"},
        {"bad hex",
         R"({"name": "BAD", "number": 11, "family": 1, "jtag": {"ir_length": 10, "idcodes": [{"value": "0xZZ"}]}})",
         "not a number"},
        {"no jtag", R"({"name": "BAD", "number": 11, "family": 1})", "jtag"},
        {"unknown info record",
         R"({"name": "BAD", "number": 11, "family": 55, "info": "nope", "jtag": {"ir_length": 10}})",
         "nope"},
        {"info record of another family",
         R"({"name": "BAD", "number": 11, "family": 1, "info": "sram", "jtag": {"ir_length": 10}})",
         "family 55"},
        {"SRAM device without size",
         R"({"name": "BAD", "number": 11, "family": 55, "info": "sram", "jtag": {"ir_length": 10}})",
         "bitstream_bits"},
        {"CONF_DONE outside status",
         R"({"name": "BAD", "number": 11, "family": 55, "jtag": {"ir_length": 10}, "pcf": [{"jtag_constants": {"dr_length": 4, "condone_index": 4}}]})",
         "CONF_DONE"},
    };
    for (const CASE& c : cases) {
        const std::string path = dir.write("bad.json", head + good + ",\n" + c.device + "]}");
        std::string error;
        EXPECT_EQ(PGM_DEVICE_DATABASE::load_from_file(path, &error), nullptr) << c.label;
        EXPECT_NE(error.find(path), std::string::npos) << c.label << ": " << error;
        EXPECT_NE(error.find("device entry 1"), std::string::npos) << c.label << ": " << error;
        EXPECT_NE(error.find(c.expect), std::string::npos) << c.label << ": " << error;
    }
    // A number too large to hold is refused like bad syntax, never thrown at the caller.
    std::string huge_error;
    EXPECT_EQ(PGM_DEVICE_DATABASE::load_from_text(R"({"format": 1e400})", "huge.json", &huge_error),
              nullptr);
    EXPECT_NE(huge_error.find("huge.json"), std::string::npos) << huge_error;
    std::string error;
    const std::string ok = dir.write("ok.json", head + good + "]}");
    auto db = PGM_DEVICE_DATABASE::load_from_file(ok, &error);
    ASSERT_NE(db, nullptr) << error;
    EXPECT_EQ(db->find("GOOD1")->jtag_info()->instr_code(PGM_INSTR_IDCODE), 0x006u);
    EXPECT_EQ(
        PGM_DEVICE_DATABASE::load_from_file(dir.write("junk.json", "{\"format\": 1,"), &error),
        nullptr);
    EXPECT_NE(error.find("JSON"), std::string::npos);
    EXPECT_EQ(PGM_DEVICE_DATABASE::load_from_file(dir.file("missing.json"), &error), nullptr);
    EXPECT_NE(error.find("missing.json"), std::string::npos);
}
