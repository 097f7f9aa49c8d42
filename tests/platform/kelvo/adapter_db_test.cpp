// The adapter database: the shipped file, lookups inside sessions, and refused entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo/pgm_device.h"
#include "kelvo/pgmio_adapter.h"

namespace {

// Every socket family's devices are taken by an adapter of the shipped database, with the
// channels the engine reads.
TEST(AdapterDatabase, ShippedDatabaseTakesEverySocketFamily) {
    PGMIO_ADAPTER_MANAGER* m = PGMIO_ADAPTER_MANAGER::get_instance();
    EXPECT_EQ(m->get_adapter_info(122), nullptr) << "no session open";
    ASSERT_TRUE(m->begin()) << m->get_load_error();
    const struct {
        unsigned adapter;
        const char* device;
    } cases[] = {{122, "MOPA64"},    {122, "NUMIS7128"}, {122, "NASO256"}, {131, "NOMAS32"},
                 {131, "NUMOL7064"}, {140, "VSC16"},     {140, "VSC256"},  {150, "VDN1"},
                 {150, "VDN1A"},     {150, "VDN2"},      {160, "VDN4"},    {160, "VDN32"}};
    for (const auto& c : cases) {
        const PGMIO_ADAPTER_MAPPING* a = m->get_adapter_info(c.adapter);
        ASSERT_NE(a, nullptr) << c.adapter;
        const PGM_DEVICE* d = PGM_DEVICE_INDEX::lookup_device(c.device);
        ASSERT_NE(d, nullptr) << c.device;
        EXPECT_TRUE(a->is_device_supported(d->get_die_type(), d->get_n_pins())) << c.device;
        EXPECT_NE(a->get_p2c_list(d->get_die_type()), nullptr) << c.device;
        for (const char* pin : {"tck", "TDI", "tdo", "tms"}) {
            EXPECT_GE(a->get_pin_to_channel(pin), 1) << c.adapter << " " << pin;
        }
    }
    const PGMIO_ADAPTER_MAPPING* numis = m->get_adapter_info(122);
    EXPECT_EQ(numis->get_pin_to_channel("NTPW"), 30);
    EXPECT_EQ(numis->get_pin_to_channel("NWP"), -1);
    EXPECT_FALSE(numis->is_device_supported(383, 45));
    EXPECT_FALSE(numis->is_die_type_supported(301));
    EXPECT_EQ(numis->get_sco_list(383), nullptr);
    const PGMIO_ADAPTER_MAPPING* numol = m->get_adapter_info(131);
    ASSERT_NE(numol->get_sco_list(389), nullptr);
    EXPECT_EQ(numol->get_sco_list(389)->size(), 16u);
    EXPECT_EQ(numol->get_rdin_list(389)->at(4).mask, 16u);
    EXPECT_EQ(numol->get_rdo_sdo_list(389)->size(), 2u);
    EXPECT_EQ(numol->get_highest_channel_group(), 21u);
    EXPECT_EQ(m->get_adapter_info(9), nullptr);
    m->end();
    EXPECT_EQ(m->get_session_count(), 0u);
    m->end();  // an unpaired end does not wrap the count
    EXPECT_EQ(m->get_session_count(), 0u);
}

TEST(AdapterDatabase, RefusesMalformedEntriesNamingThem) {
    const std::string good_die = R"({"die": 7, "pins": [8], "p2c": [["VCC", 2]]})";
    const auto adapter = [&](const std::string& fields) {
        return R"({"format": 1, "adapters": [ {"id": 5, "channels": 32, "highest_group": 6,
                   "pins": [["tck", 1], ["tdi", 2], ["tdo", 3], ["tms", 4]], )" +
               fields + "} ]}";
    };
    std::vector<PGMIO_ADAPTER_MAPPING> out;
    std::string error;
    ASSERT_TRUE(PGMIO_ADAPTER_MANAGER::load_database_text(adapter(R"("dies": [)" + good_die + "]"),
                                                          "a.json", &out, &error))
        << error;
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].is_device_supported(7, 8));

    const std::pair<std::string, std::string> bad[] = {
        {adapter(R"("dies": [{"die": 7, "pins": [8], "p2c": [["VCC", 32]]}])"), "channel 32"},
        {adapter(R"("dies": [{"die": 7, "pins": [8], "p2c": [["VCC", 0]]}])"), "channel 0"},
        {adapter(R"("dies": [)" + good_die + "," + good_die + "]"), "given twice"},
        {adapter(R"("dies": [{"die": 7, "pins": [8], "p2c": [], "sco": [[300, 1]]}])"),
         "channel 300"},
        {adapter(R"("dies": [{"die": 7, "pins": [8], "p2c": [], "sdin": [[3, 0]]}])"), "mask 0"},
        {adapter(R"("dies": [{"die": 7, "pins": [8], "p2c": [["VCC"]]}])"), "[pin name, channel]"},
        {adapter(R"("dies": 3)"), "\"dies\" is not a list"},
        {R"({"adapters": [ {"id": 5, "channels": 32, "highest_group": 6, "pins": [], "dies": []} ]})",
         "JTAG pin \"tck\""},
        {R"({"adapters": [ {"id": 5, "channels": 4096, "highest_group": 6, "pins": [], "dies": []} ]})",
         "\"channels\" out of range"},
        {"[1, 2", "a.json"},
    };
    for (const auto& [text, why] : bad) {
        error.clear();
        EXPECT_FALSE(PGMIO_ADAPTER_MANAGER::load_database_text(text, "a.json", &out, &error))
            << text;
        EXPECT_NE(error.find(why), std::string::npos) << error;
        EXPECT_NE(error.find("a.json"), std::string::npos) << error;
    }
}

}  // namespace
