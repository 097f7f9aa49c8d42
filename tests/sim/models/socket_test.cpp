// The socket adapter model through the zep_ calls: what it refuses, how power and the JTAG pin
// channels connect the device in the socket, what the pin sense reports for each kind of socket
// contents, and the bench-file description.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/bench.h"
#include "sim/flash/spi_nor.h"
#include "sim/socket.h"
#include "support/bench_fixture.h"
#include "support/param_names.h"
#include "support/socket_bench.h"
#include "vesk/zep.h"

namespace {

using tamsel::testing::make_socket_bench;
using tamsel::testing::parameter_sets;

// Channels of the JTAG pins of adapter 150, as "C" takes them.
constexpr unsigned kVdnJtag = 4u << 24 | 5u << 16 | 6u << 8 | 7u;

class SocketModelTest : public tamsel::testing::BenchTest {
  protected:
    // Adapter 150 with a VDN2 seated. Nothing is powered or connected until a test sets the
    // parameters.
    std::shared_ptr<sim::Bench> make_bench() override { return make_socket_bench(150, "VDN2"); }

    // Hands back the error code instead of asserting on it, so that one helper serves both the
    // accepted and the refused sets.
    ZEP_ERROR put(const char* name, unsigned value) {
        return zep_set_parameter(chain(), name, value);
    }
    // Number of devices a chain read finds.
    unsigned devices_seen() {
        // The chain is locked for the read and released again before returning, so that a test can
        // call this repeatedly between its parameter sets.
        EXPECT_EQ(zep_lock_chain(chain(), 1000), ZEP_OK);
        unsigned n = 0;
        // The first call passes no records and learns the count. The second is made only when
        // records are asked for, so an empty chain ends with n = 0 after one call.
        ZEP_ERROR e = zep_read_device_chain(chain(), &n, nullptr, true);
        std::vector<ZEP_DEVICE> records(n);
        if (e == ZEP_ERR_NEED_RECORDS) {
            e = zep_read_device_chain(chain(), &n, records.data(), true);
        }
        EXPECT_EQ(e, ZEP_OK);
        EXPECT_EQ(zep_unlock_chain(chain()), ZEP_OK);
        if (n == 1) {
            // The mask drops the top four bits, which hold the version in a JTAG IDCODE.
            EXPECT_EQ(records[0].idcode & 0x0FFFFFFF, 0x04C210DDu);
        }
        return n;
    }
    void power_up(unsigned vcc_mv = 3300) {
        // "u" carries the millivolts above the low byte and the number of the level in it: 3300 mV
        // on level 3 is 3300 * 256 + 3 = 844803. The level is set before "x" switches the power
        // on, and "C" then connects the JTAG channels.
        ASSERT_EQ(put("u", vcc_mv << 8 | 3), ZEP_OK);
        ASSERT_EQ(put("x", 1), ZEP_OK);
        ASSERT_EQ(put("C", kVdnJtag), ZEP_OK);
    }
    // Runs a sense of the given channels; returns "c" and the words.
    std::pair<unsigned, std::vector<unsigned>> sense(const std::vector<unsigned>& channels) {
        unsigned highest = 0;
        for (unsigned c : channels) {
            highest = std::max(highest, c);
        }
        const unsigned words = highest / 16 + 1;
        std::vector<unsigned char> mask(4 + 2 * words, 0);
        mask[0] = static_cast<unsigned char>(words);
        for (unsigned c : channels) {
            mask[4 + 2 * (c / 16) + (c % 16) / 8] |= static_cast<unsigned char>(1u << (c % 8));
        }
        EXPECT_EQ(zep_set_parameter(chain(), "g", mask.data(), static_cast<unsigned>(mask.size())),
                  ZEP_OK);
        unsigned c = 0;
        EXPECT_EQ(zep_get_parameter(chain(), "c", &c), ZEP_OK);
        std::vector<unsigned> s(words);
        for (unsigned& w : s) {
            EXPECT_EQ(zep_get_parameter(chain(), "d", &w), ZEP_OK);
        }
        return {c, s};
    }
};

// What real adapter hardware cannot do is refused with 78 and leaves no trace in the log.
TEST_F(SocketModelTest, RefusesWhatTheAdapterCannotDo) {
    // Several rows lie just past a limit: 14001 mV on level 0 is refused where 14000 is accepted
    // further down. Fields are packed by shifts, so in "w" the bank is above bit 16 and in "j" the
    // pin is above bit 8.
    struct CASE {
        const char* name;
        unsigned value;
    } const refused[] = {
        {"E", 7},
        {"C", 0},
        {"C", 64u << 24 | 5u << 16 | 6u << 8 | 7u},
        {"z", 0},
        {"u", 14001u << 8 | 0},
        {"u", 7001u << 8 | 3},
        {"u", 100u << 8 | 4},
        {"x", 2},
        {"t", 0x10000},
        {"D", 1},
        {"w", 8u << 16 | 1},
        {"j", 64u << 8 | 1},
        {"j", 0u << 8 | 1},
        {"j", 5u << 8 | 2},
        {"i", 70u << 8 | 0},
        {"b", 1},
    };
    for (const CASE& c : refused) {
        EXPECT_EQ(put(c.name, c.value), ZEP_ERR_PARAM_REFUSED) << c.name << "=" << c.value;
    }
    unsigned v = 0;
    // "c" and "d" report the result of a sense, and no "g" has been accepted yet.
    EXPECT_EQ(zep_get_parameter(chain(), "c", &v), ZEP_ERR_PARAM_REFUSED);  // no sense yet
    EXPECT_EQ(zep_get_parameter(chain(), "d", &v), ZEP_ERR_PARAM_REFUSED);
    EXPECT_EQ(zep_get_parameter(chain(), "u", &v), ZEP_ERR_PARAM_REFUSED);  // write-only
    // Byte 0 announces two words, which would take 4 + 2 * 2 = 8 bytes, but the array has 6.
    const unsigned char short_mask[] = {2, 0, 0, 0, 0xFF, 0xFF};
    EXPECT_EQ(zep_set_parameter(chain(), "g", short_mask, sizeof short_mask),
              ZEP_ERR_PARAM_REFUSED);
    // Checked before the first accepted set, so that an entry left by a refused one can't hide
    // among the good ones.
    EXPECT_TRUE(parameter_sets(bench()).empty());

    // Accepted sets are kept and logged in order; "b" reports the adapter.
    EXPECT_EQ(put("u", 14000u << 8 | 0), ZEP_OK);
    // Bank 5 with value 2040, logged as the packed number 5 * 65536 + 2040 = 329720. Likewise pin
    // 9 at level 1 is 9 * 256 + 1 = 2305.
    EXPECT_EQ(put("w", 5u << 16 | 2040), ZEP_OK);
    EXPECT_EQ(put("j", 9u << 8 | 1), ZEP_OK);
    EXPECT_EQ(zep_get_parameter(chain(), "b", &v), ZEP_OK);
    EXPECT_EQ(v, 150u);
    // The log holds the sets alone; the read of "b" just before leaves no entry.
    EXPECT_EQ(parameter_sets(bench()),
              (std::vector<std::string>{"u=3584000", "w=329720", "j=2305"}));
    sim::SocketAdapter& s = tamsel::testing::socket_of(bench());
    EXPECT_EQ(s.level_mv(0), 14000u);
    EXPECT_EQ(s.bank_w(5), 2040u);
    EXPECT_EQ(s.pin_level(9), 1u);
    // Setting the level of a pin does not give it a mode.
    EXPECT_FALSE(s.pin_mode(9).has_value());
}

// The device answers on the chain only with power in its range and the right JTAG channels;
// a reset disconnects it again. A wait advances virtual time.
TEST_F(SocketModelTest, DeviceIsOnTheChainOnlyWhenPoweredAndWired) {
    // The device sits in the socket from the start, but without power and channels the chain read
    // finds nothing.
    EXPECT_EQ(devices_seen(), 0u);
    power_up();
    EXPECT_EQ(devices_seen(), 1u);

    // From here each fault is put right before the next is made, and the device must come back in
    // between, so every 0 has a single cause.
    EXPECT_EQ(put("C", 5u << 24 | 4u << 16 | 6u << 8 | 7u), ZEP_OK);  // tck and tdi swapped
    EXPECT_EQ(devices_seen(), 0u);
    EXPECT_EQ(put("C", kVdnJtag), ZEP_OK);
    EXPECT_EQ(put("u", 2500u << 8 | 3), ZEP_OK);  // below the device's supply range
    EXPECT_EQ(devices_seen(), 0u);
    EXPECT_EQ(put("u", 3300u << 8 | 3), ZEP_OK);
    EXPECT_EQ(devices_seen(), 1u);
    // Switching the power off and on keeps the level and the channels; the device returns without
    // a new "u" or "C".
    EXPECT_EQ(put("x", 0), ZEP_OK);
    EXPECT_EQ(devices_seen(), 0u);
    EXPECT_EQ(put("x", 1), ZEP_OK);
    EXPECT_EQ(devices_seen(), 1u);

    // The reset takes the power away as well.
    EXPECT_EQ(put("E", 255), ZEP_OK);
    EXPECT_FALSE(tamsel::testing::socket_of(bench()).powered());
    EXPECT_EQ(devices_seen(), 0u);

    const std::uint64_t before = bench().now_ns();
    EXPECT_EQ(put("y", 150000), ZEP_OK);
    // "y" counts microseconds: 150000 of them are 150000000 ns of virtual time.
    EXPECT_EQ(bench().now_ns() - before, 150000000u);
}

// The channels the VDN2 die touches on adapter 150: the adapter's JTAG pins and the die's.
const std::vector<unsigned> kVdn2Channels = {2, 3, 4, 5, 6, 7, 10, 11};

// One kind of socket contents with the sense made on it. The two expected results don't mirror
// each other: "c" counts among the sensed channels, while the words may also show contacts that
// were not asked for.
struct SENSE_CASE {
    std::string name;
    unsigned adapter;
    std::string device;
    // Chooses between the "generic" model and none for the device in the socket.
    bool jtag;
    sim::SocketConfig config;
    std::vector<unsigned> channels;  // sensed
    unsigned missing;                // expected "c"
    // In ascending order, as the test collects them.
    std::vector<unsigned> answered;  // expected channels in the sense words
};

// Lets GoogleTest name the case in a failure message.
void PrintTo(const SENSE_CASE& c, std::ostream* os) {
    *os << c.name;
}

// Builds its bench from the case itself, so every case gets a fresh socket. The test sets neither
// supply nor power: the sense works on an unpowered socket.
class SocketSenseTest : public tamsel::testing::BenchTest,
                        public ::testing::WithParamInterface<SENSE_CASE> {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override {
        const SENSE_CASE& c = GetParam();
        return make_socket_bench(c.adapter, c.device, c.jtag ? "generic" : nullptr, c.config);
    }
};

// Builds a changed configuration inside a table row. It takes a plain function pointer, so the
// lambda passed must not capture anything.
sim::SocketConfig with(void (*edit)(sim::SocketConfig&)) {
    sim::SocketConfig c;
    edit(c);
    return c;
}

// Sense words report every channel of their range that found a pin; "c" counts the sensed
// channels that found none.
TEST_P(SocketSenseTest, ReportsTheContactsOfTheSocketContents) {
    const SENSE_CASE& c = GetParam();
    unsigned highest = 0;
    for (unsigned ch : c.channels) {
        highest = std::max(highest, ch);
    }
    // A word covers 16 channels and the highest channel sets the number of words: 12 needs one, 18
    // needs two.
    const unsigned words = highest / 16 + 1;
    // Four header bytes, the first with the word count, then two bytes for each word, low byte
    // first.
    std::vector<unsigned char> mask(4 + 2 * words, 0);
    mask[0] = static_cast<unsigned char>(words);
    for (unsigned ch : c.channels) {
        // Channel 18 is bit 2 of word 1, so it sets 0x04 in byte 4 + 2 * 1 + 0 = 6.
        mask[4 + 2 * (ch / 16) + (ch % 16) / 8] |= static_cast<unsigned char>(1u << (ch % 8));
    }
    ASSERT_EQ(zep_set_parameter(chain(), "g", mask.data(), static_cast<unsigned>(mask.size())),
              ZEP_OK);
    unsigned missing = 0;
    // The count is of the channels in the mask, not of all channels the words cover.
    ASSERT_EQ(zep_get_parameter(chain(), "c", &missing), ZEP_OK);
    EXPECT_EQ(missing, c.missing);
    std::vector<unsigned> answered;
    for (unsigned w = 0; w < words; ++w) {
        unsigned word = 0;
        // Each read of "d" hands out the next word, so the loop must read exactly as many as the
        // mask announced.
        ASSERT_EQ(zep_get_parameter(chain(), "d", &word), ZEP_OK);
        for (unsigned b = 0; b < 16; ++b) {
            if (word & (1u << b)) {
                // The reverse of the packing above: word 1, bit 2 is 16 + 2 = 18.
                answered.push_back(16 * w + b);
            }
        }
    }
    EXPECT_EQ(answered, c.answered);
    unsigned past = 0;
    // One read past the last word is refused and does not start over with the first.
    EXPECT_EQ(zep_get_parameter(chain(), "d", &past), ZEP_ERR_PARAM_REFUSED);
}

// The expected numbers follow from the two lists. With the TDO pin open, channel 6 alone drops
// out, so one is missing. Backwards, 3, 5, 7 and 11 find no pin, so four are. In the row that
// senses 2 and 12, only 12 counts as missing, yet the words show all eight contacts of the VDN2.
INSTANTIATE_TEST_SUITE_P(
    Contents, SocketSenseTest,
    ::testing::Values(
        SENSE_CASE{"seated", 150, "VDN2", true, {}, kVdn2Channels, 0, kVdn2Channels},
        SENSE_CASE{"empty", 150, "", true, {}, kVdn2Channels, 8, {}},
        SENSE_CASE{"open tdo pin",
                   150,
                   "VDN2",
                   true,
                   with([](sim::SocketConfig& s) { s.open_pins = {"TDO"}; }),
                   kVdn2Channels,
                   1,
                   {2, 3, 4, 5, 7, 10, 11}},
        SENSE_CASE{"backwards",
                   150,
                   "VDN2",
                   true,
                   with([](sim::SocketConfig& s) { s.backwards = true; }),
                   kVdn2Channels,
                   4,
                   {2, 4, 6, 10}},
        SENSE_CASE{"a channel without a pin", 150, "VDN2", true, {}, {2, 12}, 1, kVdn2Channels},
        SENSE_CASE{"second seat of a dual-seat die",
                   150,
                   "VDN1A",
                   false,
                   with([](sim::SocketConfig& s) { s.seat = 1; }),
                   {2, 3, 16, 17, 18},
                   1,
                   {2, 3, 4, 5, 6, 7, 8, 9, 17, 18}},
        SENSE_CASE{"two devices",
                   150,
                   "VDN1A",
                   false,
                   with([](sim::SocketConfig& s) { s.second_device = true; }),
                   {2, 16, 17},
                   0,
                   {2, 3, 4, 5, 6, 7, 8, 9, 16, 17, 18}},
        SENSE_CASE{"a stray contact",
                   150,
                   "VDN1A",
                   false,
                   with([](sim::SocketConfig& s) { s.extra_contacts = {1}; }),
                   {2, 16, 17},
                   1,
                   {1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 18}}),
    tamsel::testing::CASE_NAME{});

// A serial flash in the socket answers only while the socket has power.
TEST(SocketFlashTest, FlashInTheSocketAnswersOnlyWithPower) {
    // No JTAG model is given: this test reaches the flash through active serial.
    auto bench = make_socket_bench(140, "VSC16", nullptr);
    sim::SpiNorParams params;
    params.silicon_id = 0x14;
    bench->cable(0).active_serial_flash = std::make_shared<sim::SpiNorFlash>(params);
    // A plain TEST has no fixture to install the bench, so it is made current here and has to be
    // taken back at the end.
    sim::set_current_bench(bench);
    ZEP_HARDWARE hw{};
    ASSERT_EQ(zep_find_hardware(1, &hw, 0), ZEP_OK);
    EXPECT_EQ(hw.features, 0x4u);
    ZEP_OPEN* open = nullptr;
    // The chain lock is held just for opening. The serial commands then run under the lock on the
    // handle.
    ASSERT_EQ(zep_lock_chain(hw.chain, 0), ZEP_OK);
    ASSERT_EQ(zep_open_entire_device_chain(hw.chain, &open, ZEP_CHAIN_ACTIVE_SERIAL, "t"), ZEP_OK);
    ASSERT_EQ(zep_unlock_chain(hw.chain), ZEP_OK);
    ASSERT_EQ(zep_lock(open, 0, 1), ZEP_OK);
    unsigned pins = 0;
    // Bit 1 is driven low for the whole session and raised again before the handle is closed.
    ASSERT_EQ(zep_direct_pin_control(open, 0x2, 0, &pins), ZEP_OK);
    auto silicon_id = [&] {
        // 0xAB with three dummy bytes is the usual serial flash command for the silicon ID: 32
        // bits go out and 8 come back.
        const unsigned char cmd[4] = {0xAB, 0, 0, 0};
        unsigned char id = 0;
        EXPECT_EQ(zep_active_serial_command(open, 32, cmd, 8, &id), ZEP_OK);
        return id;
    };
    // Without power nothing drives the data line and the read gives all ones.
    EXPECT_EQ(silicon_id(), 0xFF);
    // Supply and power are enough for the flash; no JTAG channels are set with "C".
    ASSERT_EQ(zep_set_parameter(hw.chain, "u", 3300u << 8 | 3), ZEP_OK);
    ASSERT_EQ(zep_set_parameter(hw.chain, "x", 1), ZEP_OK);
    EXPECT_EQ(silicon_id(), 0x14);
    ASSERT_EQ(zep_direct_pin_control(open, 0x2, 0x2, &pins), ZEP_OK);
    ASSERT_EQ(zep_close_device(open), ZEP_OK);
    // Checked after the close, so the audit covers the whole session.
    EXPECT_TRUE(bench->audit().clean()) << bench->audit().describe();
    sim::set_current_bench(nullptr);
}

// Bench files describe the socket; what cannot be a socket cable is refused with the place.
TEST(SocketBenchFileTest, ReadsTheSocketAndRefusesWhatCannotBe) {
    // One cable with feature 4, the bit a socket needs, and one VDN2 on its chain. The text passed
    // in must be a complete member, as it is placed before the closing brace.
    const auto cable = [](const std::string& extra) {
        return nlohmann::json::parse(
            R"({"cables": [ {"features": 4, "chain": [ {"device": "VDN2"} ], )" + extra + "} ]}");
    };
    auto b = sim::Bench::from_json(
        cable(R"("socket": {"adapter": 150, "open_pins": ["tdi"], "extra_contacts": [1]})"));
    ASSERT_NE(b->cable(0).socket, nullptr);
    // The cable's parameter calls go to the socket model itself, not to a second object.
    EXPECT_EQ(b->cable(0).parameter_hook, b->cable(0).socket.get());
    // The file says "tdi" in lower case; pin names are stored in upper case.
    EXPECT_EQ(b->cable(0).socket->config().open_pins, std::vector<std::string>{"TDI"});
    // The file names no device for the socket, so it comes from the cable's chain.
    ASSERT_NE(b->cable(0).socket->device(), nullptr);
    EXPECT_EQ(b->cable(0).socket->device()->name, "VDN2");

    // Each description comes with a piece of the message it must cause, so a refusal for some
    // other reason does not pass.
    const std::pair<std::string, std::string> refused[] = {
        {R"("socket": {"open_pins": []})", "needs \"adapter\""},
        {R"("socket": {"adapter": 150, "depth": 3})", "no key \"depth\""},
        {R"("socket": {"adapter": 150, "device": "VSC16"})", "is not the chain's VDN2"},
        {R"("socket": {"adapter": 150, "backwards": 1})", "must be true or false"},
    };
    for (const auto& [text, why] : refused) {
        try {
            sim::Bench::from_json(cable(text));
            ADD_FAILURE() << text;
        } catch (const sim::BenchError& e) {
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
            // The message must also say which cable is at fault, since a bench file can hold
            // several.
            EXPECT_NE(std::string(e.what()).find("bench cable 0"), std::string::npos) << e.what();
        }
    }
    // Here the feature bit is missing although a socket is described.
    const auto no_feature =
        nlohmann::json::parse(R"({"cables": [ {"socket": {"adapter": 150}, "chain": [] } ]})");
    EXPECT_THROW(sim::Bench::from_json(no_feature), sim::BenchError);
    // A socket cable with two devices on its chain is refused.
    const auto two = nlohmann::json::parse(
        R"({"cables": [ {"features": 4, "socket": {"adapter": 150},
                         "chain": [ {"device": "VDN2"}, {"device": "VDN2"} ] } ]})");
    EXPECT_THROW(sim::Bench::from_json(two), sim::BenchError);
}

}  // namespace
