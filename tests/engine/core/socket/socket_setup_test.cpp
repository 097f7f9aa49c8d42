// The in-socket adapter layer on a bench with a socket cable: the parameter sequence of every
// family's set-up, identification, each sense outcome with its message, level sets, a server
// failure at each parameter call, the device-tree rounds of request_hardware, and whole runs
// (a STAPL file and active serial) through the socket.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_adapter.h>
#include <kelvo/pgmio_bitfield.h>
#include <lazeba/fio_path.h>

#include "kelvo/pgmio_jbi_opcodes.h"
#include "kelvo/pgmio_jbi_writer.h"
#include "pgme_algorithm.h"
#include "pgme_engine.h"
#include "pgme_socket_adapter.h"
#include "sim/flash/spi_nor.h"
#include "support/chain_elements.h"
#include "support/engine_fixture.h"
#include "support/param_names.h"
#include "support/socket_bench.h"

namespace {

using tamsel::testing::make_socket_bench;
using tamsel::testing::parameter_sets;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using SEQUENCE = std::vector<std::string>;

// Expected entries: "name=value"; a leading '~' marks a step whose failure the set-up ignores;
// the entry "|" marks the point after which a failure no longer fails the set-up.
std::string p(const char* name, std::uint32_t value) {
    return std::string(name) + "=" + std::to_string(value);
}
std::string unchecked(const std::string& entry) {
    return "~" + entry;
}
const std::string kCommit = "|";

SEQUENCE cat(std::initializer_list<SEQUENCE> parts) {
    SEQUENCE all;
    for (const SEQUENCE& s : parts) {
        all.insert(all.end(), s.begin(), s.end());
    }
    return all;
}
// set_channel_levels (a, b, c, d): generator 3, 0, 1, 2 with a wait after the first and last.
SEQUENCE levels(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                bool checked = true) {
    SEQUENCE s = {p("u", a << 8 | 3), p("y", 1000),       p("u", c << 8 | 0),
                  p("u", d << 8 | 1), p("u", b << 8 | 2), p("y", 1000)};
    if (!checked) {
        for (std::string& e : s) {
            e = unchecked(e);
        }
    }
    return s;
}
std::uint32_t jtag(std::uint32_t tck, std::uint32_t tdi, std::uint32_t tdo, std::uint32_t tms) {
    return tck << 24 | tdi << 16 | tdo << 8 | tms;
}
std::string sense(unsigned words) {
    return "g=<" + std::to_string(4 + 2 * words) + " bytes>";
}

// The shared sequences of the adapter's set-ups.
SEQUENCE adapter_122_levels() {
    return {p("u", 3300u << 8 | 2), p("y", 1000), p("t", 896)};
}
SEQUENCE numis_timing(bool adapter_122) {
    return cat({{p("t", 1279)},
                adapter_122 ? adapter_122_levels() : SEQUENCE{},
                {p("x", 1), unchecked(p("y", 10000)), p("D", 255), unchecked(p("y", 150000))}});
}
SEQUENCE vdn_timing() {
    return {p("t", 1279),    p("x", 1),       p("y", 10000),   p("w", 0x305FA), p("w", 0x400FF),
            p("w", 0x504FB), p("v", 0x30DF2), p("v", 0x400FF), p("v", 0x504FB), p("y", 200000),
            p("w", 0x30001), p("y", 1000),    p("w", 0x30100), p("y", 200000)};
}
SEQUENCE vdn1_finish() {
    return {p("x", 1),       p("y", 10000),   p("w", 0x305FA), p("w", 0x400FF), p("w", 0x504FB),
            p("v", 0x30DF2), p("v", 0x400FF), p("v", 0x507F8), p("t", 769),     p("y", 1000)};
}
SEQUENCE vdn2_finish() {
    return {p("w", 0x30400), p("w", 0x40000), p("w", 0x50400), p("v", 0x30DF2),
            p("v", 0x400FF), p("v", 0x507F8), p("y", 1000),    p("w", 0x30500),
            p("y", 1000),    p("t", 513),     p("t", 770),     p("y", 1000)};
}
SEQUENCE sokus_pins() {
    return {p("t", 1279),         p("x", 1),
            p("y", 100000),       p("j", 12u << 8 | 1),
            p("i", 12u << 8 | 1), p("j", 13u << 8 | 1),
            p("i", 13u << 8 | 1), p("y", 10000),
            p("A", 255),          p("y", 10000)};
}

const std::uint32_t kNumisJtag = jtag(20, 21, 22, 23);
const std::uint32_t kVdnJtag = jtag(4, 5, 6, 7);

enum class ROAD { REQUEST, VDN_ADAPTER, STAPL };

struct SETUP_CASE {
    std::string name;
    ROAD road;
    unsigned adapter;
    std::string device;
    bool jtag_device;   // the device is on the cable's chain (else it only sits in the socket)
    unsigned rounds;    // device trees request_hardware may try
    SEQUENCE expected;  // every parameter set, in order
};

void PrintTo(const SETUP_CASE& c, std::ostream* os) {
    *os << c.name;
}

std::vector<SETUP_CASE> setup_cases() {
    return {
        {"NUMIS request", ROAD::REQUEST, 122, "MOPA64", true, 1,
         cat({{p("E", 255), p("C", kNumisJtag), p("z", 5000), sense(2)},
              levels(5000, 0, 0, 0),
              numis_timing(true),
              levels(5000, 5000, 0, 0),
              adapter_122_levels(),
              {p("x", 1), unchecked(p("y", 10000)), p("j", 30u << 8 | 1), p("y", 10000),
               p("t", 769), p("y", 1000)}})},
        {"NUMOL7 request",
         ROAD::REQUEST,
         131,
         "NUMOL7064",
         false,
         1,
         {p("E", 255), p("C", kNumisJtag), p("z", 5000), sense(7)}},
        {"NOMAS request",
         ROAD::REQUEST,
         131,
         "NOMAS32",
         false,
         2,
         {p("E", 255), p("C", kNumisJtag), p("z", 5000), sense(7)}},
        {"serial configuration device request", ROAD::REQUEST, 140, "VSC16", false, 1,
         cat({{p("E", 255), p("C", jtag(6, 5, 2, 1)), p("z", 3300), sense(1)},
              levels(3300, 0, 0, 0),
              {kCommit, p("t", 1279), p("x", 1), p("y", 100000), p("A", 255), p("j", 3u << 8 | 1),
               p("i", 3u << 8 | 0), p("j", 7u << 8 | 1), p("i", 7u << 8 | 0), p("j", 1u << 8 | 1),
               p("i", 1u << 8 | 1), p("y", 10000)}})},
        {"VDN1 adapter", ROAD::VDN_ADAPTER, 150, "VDN1", false, 1,
         cat({{p("E", 255), p("C", kVdnJtag), p("z", 3300), sense(1)},
              levels(3300, 0, 0, 0),
              vdn_timing(),
              levels(3300, 3300, 0, 0),
              vdn1_finish()})},
        {"VDN2 request", ROAD::REQUEST, 150, "VDN2", true, 2,
         cat({{p("E", 255), p("C", kVdnJtag), p("z", 3300), sense(1)},
              levels(3300, 0, 0, 0),
              vdn_timing(),
              levels(3300, 3300, 0, 0),
              vdn2_finish()})},
        {"SOKUS request", ROAD::REQUEST, 160, "VDN4", true, 1,
         cat({{p("E", 255), p("C", kVdnJtag), p("z", 3300), sense(1)},
              levels(3300, 0, 0, 0),
              {kCommit},
              sokus_pins()})},
        // The STAPL road keeps no adapter id, so adapter 122 adds nothing there.
        {"NUMIS STAPL", ROAD::STAPL, 122, "NUMIS7128", true, 1,
         cat({{unchecked(p("C", kNumisJtag)), sense(2), kCommit},
              levels(5000, 0, 0, 0, false),
              numis_timing(false),
              levels(5000, 3300, 0, 0, false),
              {p("j", 30u << 8 | 1), p("y", 10000), p("t", 769), p("y", 1000)}})},
        {"VDN1 STAPL", ROAD::STAPL, 150, "VDN1", false, 1,
         cat({{unchecked(p("C", kVdnJtag)), sense(1)},
              levels(3300, 0, 0, 0, false),
              vdn_timing(),
              levels(3300, 3300, 0, 0, false),
              vdn2_finish()})},
        {"SOKUS STAPL", ROAD::STAPL, 160, "VDN4", true, 1,
         cat({{unchecked(p("C", kVdnJtag)), sense(1), kCommit},
              levels(3300, 0, 0, 0, false),
              sokus_pins()})},
    };
}

// The sets of an expected sequence without the markers.
SEQUENCE sets_of(const SEQUENCE& expected) {
    SEQUENCE out;
    for (const std::string& e : expected) {
        if (e != kCommit) {
            out.push_back(e[0] == '~' ? e.substr(1) : e);
        }
    }
    return out;
}

// What a refused nth set (1-based) does to the set-up.
enum class SET_FAILURE { FAILS, IGNORED, AFTER_COMMIT };
SET_FAILURE set_failure(const SEQUENCE& expected, unsigned nth) {
    bool committed = false;
    unsigned n = 0;
    for (const std::string& e : expected) {
        if (e == kCommit) {
            committed = true;
            continue;
        }
        if (++n == nth) {
            return e[0] == '~' ? SET_FAILURE::IGNORED
                   : committed ? SET_FAILURE::AFTER_COMMIT
                               : SET_FAILURE::FAILS;
        }
    }
    return SET_FAILURE::IGNORED;
}

class SocketTest : public tamsel::testing::ENGINE_BENCH_TEST {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override { return make_socket_bench(150, "VDN2"); }

    void TearDown() override {
        EXPECT_EQ(PGMIO_ADAPTER_MANAGER::get_instance()->get_session_count(), 0u);
        ENGINE_BENCH_TEST::TearDown();
    }

    void socket(unsigned adapter, const std::string& device, bool jtag_device,
                sim::SocketConfig config = {}) {
        use_bench(make_socket_bench(adapter, device, jtag_device ? "generic" : nullptr, config));
        ASSERT_TRUE(m_programmer.set_hardware(1));
        m_messages.clear();
    }
    PGM_CHAIN_ELEMENT* element(const std::string& device, unsigned mask = PGM_OP_PROGRAM) {
        m_elements = std::make_unique<tamsel::testing::CHAIN_ELEMENTS>();
        PGM_CHAIN_ELEMENT* e = m_elements->add(device, mask);
        e->create_pcf_tree(true);
        return e;
    }
    // request_hardware of an algorithm over the one element, giving the chain back after it.
    bool request(PGM_CHAIN_ELEMENT* e) {
        PGME_ALGORITHM algorithm(&m_programmer, &m_elements->vector(), m_programmer.get_chain_id(),
                                 "TEST", "socket test", "1.0", false);
        EXPECT_EQ(e, m_elements->vector().front());
        const bool ok = algorithm.request_hardware();
        if (ok) {
            algorithm.release_hardware();
        }
        return ok;
    }
    bool run_setup(ROAD road, PGM_CHAIN_ELEMENT* e) {
        switch (road) {
            case ROAD::REQUEST:
                return request(e);
            case ROAD::VDN_ADAPTER: {
                PGME_VDN_SOCKET_ADAPTER adapter(e, nullptr, m_programmer.get_chain_id());
                return adapter.setup();
            }
            case ROAD::STAPL: {
                PGME_JAM_SOCKET_ADAPTER adapter(e, m_programmer.get_chain_id(), nullptr);
                return adapter.setup();
            }
        }
        return false;
    }
    sim::SocketAdapter& the_socket() { return tamsel::testing::socket_of(bench()); }
    std::vector<std::string> error_ids() const {
        std::vector<std::string> out;
        for (const auto& m : m_messages.posted()) {
            if (m.id[0] == 'E') {
                out.push_back(m.id);
            }
        }
        return out;
    }

    PGME_PROGRAMMER m_programmer;
    std::unique_ptr<tamsel::testing::CHAIN_ELEMENTS> m_elements;
};

class SocketSetupTest : public SocketTest, public ::testing::WithParamInterface<SETUP_CASE> {};

// Each family's set-up sends the parameters of its sequence, in order, and succeeds on a socket
// holding its device.
TEST_P(SocketSetupTest, SendsTheFamilySequence) {
    const SETUP_CASE& c = GetParam();
    socket(c.adapter, c.device, c.jtag_device);
    EXPECT_TRUE(run_setup(c.road, element(c.device)));
    EXPECT_EQ(parameter_sets(bench()), sets_of(c.expected));
    EXPECT_TRUE(error_ids().empty()) << ::testing::PrintToString(m_messages.ids());
    if (c.jtag_device) {
        EXPECT_TRUE(the_socket().jtag_connected());
    }
}

// A refused parameter or a failed read at any call of a set-up fails it (but for the steps it
// ignores, the steps after its commit point and a later device tree), and nothing is held.
TEST_P(SocketSetupTest, ServerFailureAtEachParameterCallLeavesNothingHeld) {
    const SETUP_CASE& c = GetParam();
    for (const char* function : {"zep_set_parameter", "zep_get_parameter"}) {
        unsigned fired = 0;
        for (unsigned nth = 1; nth < 200; ++nth) {
            socket(c.adapter, c.device, c.jtag_device);
            bench().inject_fault(function, nth, ZEP_ERR_PARAM_REFUSED);
            const bool ok = run_setup(c.road, element(c.device));
            if (bench().pending_faults() != 0) {
                bench().clear_faults();
                break;
            }
            ++fired;
            const SET_FAILURE effect = std::string(function) == "zep_set_parameter"
                                           ? set_failure(c.expected, nth)
                                           : SET_FAILURE::FAILS;
            // After the commit point the set-up succeeds; on the request path the chain read
            // then decides, which a socket left unpowered fails.
            if (!(effect == SET_FAILURE::AFTER_COMMIT && c.road == ROAD::REQUEST &&
                  c.jtag_device)) {
                EXPECT_EQ(ok, c.rounds > 1 || effect != SET_FAILURE::FAILS)
                    << function << " call " << nth;
            }
            EXPECT_TRUE(bench().audit().clean()) << function << " call " << nth;
            EXPECT_EQ(PGMIO_ADAPTER_MANAGER::get_instance()->get_session_count(), 0u);
        }
        EXPECT_GE(fired, 2u) << function;
    }
}

INSTANTIATE_TEST_SUITE_P(Families, SocketSetupTest, ::testing::ValuesIn(setup_cases()),
                         tamsel::testing::CASE_NAME{});

// Identification: an id no adapter has, a device the adapter does not take (also by its pin
// count), and a device of a die-only package, which is checked by its die type alone.
TEST_F(SocketTest, IdentificationRefusesUnknownAdaptersAndDevices) {
    socket(999, "VDN2", true);
    EXPECT_FALSE(request(element("VDN2")));
    EXPECT_THAT(error_ids(), ElementsAre("EPGME_UNSUPPORTED_ADAPTER", "EPGME_UNSUPPORTED_ADAPTER"));
    EXPECT_THAT(m_messages.texts().front(), HasSubstr("Adapter not recognized"));
    EXPECT_THAT(parameter_sets(bench()), ElementsAre("E=255", "E=255"));  // one per device tree

    socket(122, "VDN4", true);
    EXPECT_FALSE(request(element("VDN4")));
    EXPECT_THAT(error_ids(), ElementsAre("EPGME_WRONG_ADAPTER_ERROR"));
    EXPECT_THAT(m_messages.texts().front(),
                HasSubstr("Current adapter cannot be used with device VDN4"));
    EXPECT_THAT(parameter_sets(bench()), ElementsAre("E=255"));  // no "C" for a wrong device

    // The same die in a package the socket does not take, then in a die-only package.
    PGM_DEVICE odd = *tamsel::testing::database_device("NUMIS7128");
    odd.m_pins = 68;
    socket(122, "NUMIS7128", true);
    PGM_CHAIN_ELEMENT* e = element("");
    e->set_device(&odd);
    e->create_pcf_tree(true);
    PGME_CPLD_SOCKET_ADAPTER wrong(e, nullptr, m_programmer.get_chain_id());
    EXPECT_FALSE(wrong.identify());
    EXPECT_THAT(error_ids(), ElementsAre("EPGME_WRONG_ADAPTER_ERROR"));
    odd.m_pkg_type = 19;
    m_messages.clear();
    PGME_CPLD_SOCKET_ADAPTER die_only(e, nullptr, m_programmer.get_chain_id());
    EXPECT_TRUE(die_only.identify());
    EXPECT_EQ(die_only.get_adapter_id(), 122u);
    EXPECT_TRUE(error_ids().empty());
}

struct SENSE_CASE {
    std::string name;
    unsigned adapter;
    std::string device;
    bool jtag_device;
    sim::SocketConfig config;
    std::vector<std::string> errors;  // posted by the request path
};

void PrintTo(const SENSE_CASE& c, std::ostream* os) {
    *os << c.name;
}

sim::SocketConfig with(void (*edit)(sim::SocketConfig&)) {
    sim::SocketConfig c;
    edit(c);
    return c;
}

class SocketSenseTest : public SocketTest, public ::testing::WithParamInterface<SENSE_CASE> {};

// Every sense outcome with its message, including the seat rules of the die types that have
// them; a failed sense ends the set-up before any level is driven.
TEST_P(SocketSenseTest, PostsTheOutcomeOfTheSense) {
    const SENSE_CASE& c = GetParam();
    socket(c.adapter, c.device, c.jtag_device, c.config);
    const std::string device = c.device.empty() ? "VDN2" : c.device;
    PGM_CHAIN_ELEMENT* e = element(device);
    PGME_VDN_SOCKET_ADAPTER vdn(e, nullptr, m_programmer.get_chain_id());
    PGME_CONFIG_SOCKET_ADAPTER config(e, nullptr, m_programmer.get_chain_id());
    const bool ok = c.adapter == 160 ? config.setup_sokus() : vdn.setup();
    EXPECT_EQ(ok, c.errors.empty());
    EXPECT_EQ(error_ids(), c.errors);
    if (!ok) {
        EXPECT_EQ(the_socket().level_mv(3), 0u);
        EXPECT_FALSE(the_socket().outputs_on());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SocketSenseTest,
    ::testing::Values(SENSE_CASE{"device seated", 150, "VDN2", true, {}, {}},
                      SENSE_CASE{"empty socket", 150, "", true, {}, {"EPGME_SOCKET_EMPTY"}},
                      SENSE_CASE{"backwards",
                                 150,
                                 "VDN2",
                                 true,
                                 with([](sim::SocketConfig& s) { s.backwards = true; }),
                                 {"EPGME_FAILED_CONTINUITY"}},
                      SENSE_CASE{"pin without contact",
                                 150,
                                 "VDN2",
                                 true,
                                 with([](sim::SocketConfig& s) { s.open_pins = {"VCCIO"}; }),
                                 {"EPGME_FAILED_CONTINUITY"}},
                      SENSE_CASE{"dual seat, first place", 150, "VDN1A", false, {}, {}},
                      SENSE_CASE{"dual seat, second place",
                                 150,
                                 "VDN1A",
                                 false,
                                 with([](sim::SocketConfig& s) { s.seat = 1; }),
                                 {}},
                      SENSE_CASE{"dual seat, two devices",
                                 150,
                                 "VDN1A",
                                 false,
                                 with([](sim::SocketConfig& s) { s.second_device = true; }),
                                 {"EPGME_MULTIPLE_DEVICES"}},
                      SENSE_CASE{"dual seat, a device across channel 1",
                                 150,
                                 "VDN1A",
                                 false,
                                 with([](sim::SocketConfig& s) { s.extra_contacts = {1}; }),
                                 {"EPGME_MULTIPLE_DEVICES"}},
                      SENSE_CASE{"dual seat, seated but a pin open",
                                 150,
                                 "VDN1A",
                                 false,
                                 with([](sim::SocketConfig& s) { s.open_pins = {"NCS"}; }),
                                 {"EPGME_FAILED_CONTINUITY"}},
                      SENSE_CASE{
                          "dual seat, nothing seated", 150, "", false, {}, {"EPGME_SOCKET_EMPTY"}},
                      SENSE_CASE{"seat-sensing die, one place", 160, "VDN32", true, {}, {}},
                      SENSE_CASE{"seat-sensing die, a pin open",
                                 160,
                                 "VDN32",
                                 true,
                                 with([](sim::SocketConfig& s) { s.open_pins = {"VCCIO"}; }),
                                 {"EPGME_FAILED_CONTINUITY"}},
                      // Both places answer: the ordinary rule, which a full socket passes.
                      SENSE_CASE{"seat-sensing die, both places",
                                 160,
                                 "VDN32",
                                 true,
                                 with([](sim::SocketConfig& s) { s.second_device = true; }),
                                 {}},
                      SENSE_CASE{"ordinary die, a pin open",
                                 160,
                                 "VDN4",
                                 true,
                                 with([](sim::SocketConfig& s) { s.open_pins = {"NBYTESELECT"}; }),
                                 {"EPGME_FAILED_CONTINUITY"}}),
    tamsel::testing::CASE_NAME{});

// On the STAPL road a VDN socket that fails its sense is reported as a device in backwards.
TEST_F(SocketTest, StaplRoadReportsAFailedVdnSenseAsBackwards) {
    sim::SocketConfig turned;
    turned.backwards = true;
    socket(150, "VDN2", true, turned);
    PGME_JAM_SOCKET_ADAPTER adapter(element("VDN2"), m_programmer.get_chain_id(), nullptr);
    EXPECT_FALSE(adapter.setup());
    EXPECT_THAT(error_ids(), ElementsAre("EPGME_FAILED_CONTINUITY", "EPGME_BACKWARDS_CHECK_ERROR"));
    EXPECT_THAT(m_messages.texts().back(),
                HasSubstr("Orientation of device in socket is backwards"));
}

// Level sets: width 16 drives generator 2 from the primary word, any other width from its
// alternate; a set above 15 touches nothing.
TEST_F(SocketTest, LevelSetsTakeTheWordOfTheirDataWidth) {
    socket(122, "NUMIS7128", true);
    PGM_CHAIN_ELEMENT* e = element("NUMIS7128");  // words 5 and 6: 5000 and 3300
    PGME_CPLD_SOCKET_ADAPTER adapter(e, nullptr, m_programmer.get_chain_id());
    EXPECT_TRUE(adapter.apply_level_set({1, 16}));
    EXPECT_EQ(the_socket().level_mv(3), 5000u);
    EXPECT_EQ(the_socket().level_mv(2), 5000u);
    EXPECT_TRUE(adapter.apply_level_set({1, 8}));
    EXPECT_EQ(the_socket().level_mv(2), 3300u);
    EXPECT_TRUE(adapter.apply_level_set({0, 16}));
    EXPECT_EQ(the_socket().level_mv(3), 5000u);
    EXPECT_EQ(the_socket().level_mv(2), 0u);
    EXPECT_EQ(parameter_sets(bench()),
              cat({levels(5000, 5000, 0, 0), levels(5000, 3300, 0, 0), levels(5000, 0, 0, 0)}));
    EXPECT_FALSE(adapter.apply_level_set({16, 16}));
    EXPECT_EQ(parameter_sets(bench()).size(), 18u);
    // A level the generator cannot make stops the set at once.
    EXPECT_EQ(adapter.set_channel_levels(9000, 0, 0, 0), ZEP_ERR_PARAM_REFUSED);
    EXPECT_EQ(parameter_sets(bench()).size(), 18u);
}

// Pins: one rule for "no channel" (a pin the adapter lacks): a level is skipped, a mode fails.
TEST_F(SocketTest, PinsWithoutAChannelAreSkippedOrRefused) {
    socket(122, "NUMIS7128", true);
    PGME_CPLD_SOCKET_ADAPTER adapter(element("NUMIS7128"), nullptr, m_programmer.get_chain_id());
    EXPECT_EQ(adapter.set_pin_level("NTPW", 1), ZEP_OK);  // before identification: no mapping
    ASSERT_TRUE(adapter.identify());
    EXPECT_EQ(adapter.set_pin_level("NWP", 1), ZEP_OK);
    EXPECT_EQ(adapter.set_pin_mode("NWP", 1), PGME_ADAPTER_NO_CHANNEL);
    EXPECT_EQ(adapter.set_pin_level("NTPW", 7), ZEP_OK);
    EXPECT_EQ(adapter.set_pin_mode("ntpw", 1), ZEP_OK);
    EXPECT_EQ(the_socket().pin_level(30), 0u);
    EXPECT_EQ(the_socket().pin_mode(30), 1u);
    EXPECT_EQ(parameter_sets(bench()),
              (SEQUENCE{p("E", 255), p("C", kNumisJtag), p("j", 30u << 8), p("i", 30u << 8 | 1)}));
}

// Device trees: rounds run from the last tree to the first, NOMAS always on tree 1 and NUMOL7
// on tree 0; a tree the element lacks fails the round instead of escaping.
TEST_F(SocketTest, RequestTriesTheDeviceTreesOfTheFamily) {
    sim::SocketConfig empty;
    socket(150, "", true, empty);
    PGM_CHAIN_ELEMENT* vdn2 = element("VDN2");
    ASSERT_EQ(vdn2->get_pcf_info()->get_n_trees(), 2u);
    EXPECT_FALSE(request(vdn2));
    EXPECT_THAT(error_ids(), ElementsAre("EPGME_SOCKET_EMPTY", "EPGME_SOCKET_EMPTY"));
    EXPECT_EQ(vdn2->get_pcf_info()->get_device_tree(), 0u);  // the last round's

    socket(150, "VDN2", true);
    vdn2 = element("VDN2");
    EXPECT_TRUE(request(vdn2));
    EXPECT_EQ(vdn2->get_pcf_info()->get_device_tree(), 1u);  // the first round succeeded

    socket(131, "NOMAS32", false);
    PGM_CHAIN_ELEMENT* nomas = element("NOMAS32");
    EXPECT_TRUE(request(nomas));
    EXPECT_EQ(nomas->get_pcf_info()->get_device_tree(), 1u);
    // A NOMAS element with one tree: the round fails, no exception leaves the engine.
    const PGMIO_PCF_FILE_INFO tree0 = *nomas->get_pcf_info()->get_tree(0);
    *nomas->get_pcf_info() = PGMIO_PCF_INFO();
    nomas->get_pcf_info()->add_tree(tree0);
    m_messages.clear();
    EXPECT_FALSE(request(nomas));
    EXPECT_EQ(parameter_sets(bench()).size(), 4u);  // only the first request's
    EXPECT_TRUE(error_ids().empty());
    EXPECT_TRUE(tamsel::testing::check_audit(bench()));

    // A family without a socket set-up is refused.
    socket(150, "VDN2", true);
    EXPECT_FALSE(request(element("VF2A20")));
    EXPECT_TRUE(parameter_sets(bench()).empty());
}

// The device answers the chain read only after its set-up: the request path compares its
// IDCODE through the socket.
TEST_F(SocketTest, RequestReadsTheChainThroughTheSocket) {
    socket(160, "VDN4", true);
    EXPECT_TRUE(request(element("VDN4")));
    EXPECT_TRUE(the_socket().jtag_connected());
    // The socket holds another device than the one described: its IDCODE gives it away.
    socket(160, "VDN32", true);
    EXPECT_FALSE(request(element("VDN4")));
    EXPECT_THAT(error_ids(), ElementsAre("EPGME_DEVICE_IDCODE_ERROR"));
}

// End to end through engage -------------------------------------------------------------------

class SocketRunTest : public SocketTest {
  protected:
    bool engage(PGM_CHAIN_ELEMENT* e) {
        m_chain = {e};
        m_messages.clear();
        return m_programmer.engage(PGM_MODE_IN_SOCKET, &m_chain, false, nullptr);
    }
    std::vector<std::string> printed() const {
        std::vector<std::string> out;
        for (const auto& m : m_messages.posted()) {
            if (m.id == "IPGME_JBI_MESSAGE") {
                out.push_back(m.text.substr(std::string("Programming status: ").size()));
            }
        }
        return out;
    }
    // A file whose VERIFY action prints the IDCODE of the chain's one device.
    PGM_CHAIN_ELEMENT* stapl_element(const std::string& device) {
        PGMIO_JBI_WRITER w(2);
        const uint32_t main = w.add_procedure("MAIN", 0, w.here());
        w.emit(JBI_OP_PUSH, {10});
        w.emit(JBI_OP_PUSH, {0x006});
        w.emit(JBI_OP_IRSCAN_VALUE);
        w.emit(JBI_OP_PUSH, {32});
        w.emit(JBI_OP_PUSH, {0});
        w.emit(JBI_OP_DRSCAN_VALUE_CAPTURE);
        w.emit(JBI_OP_PRINT_NUMBER);
        w.emit(JBI_OP_PRINT);
        w.emit(JBI_OP_RETURN);
        w.add_action("VERIFY", {main});
        PGM_CHAIN_ELEMENT* e = element(device, PGM_OP_VERIFY);
        e->set_path(FIO_PATH("design.jbc"));
        auto* data = new PGMIO_BITFIELD;
        data->set_kind("jbc");
        data->set_jam_buffer(w.build());
        e->set_bitfield(data);
        return e;
    }
    PGM_CHAIN m_chain;
};

// A STAPL file plays through the socket once the set-up has powered and wired the device: the
// IDCODE it reads is the device's.
TEST_F(SocketRunTest, StaplFilePlaysThroughTheSocket) {
    socket(150, "VDN2", true);
    EXPECT_TRUE(engage(stapl_element("VDN2")));
    EXPECT_EQ(printed(), std::vector<std::string>{std::to_string(0x04C210DD)});
    EXPECT_TRUE(the_socket().jtag_connected());

    // An empty socket: nothing is played and the run fails with the reason.
    socket(150, "", true);
    EXPECT_FALSE(engage(stapl_element("VDN2")));
    EXPECT_TRUE(printed().empty());
    EXPECT_THAT(error_ids(), ElementsAre("EPGME_SOCKET_EMPTY", "EPGME_BACKWARDS_CHECK_ERROR",
                                         "EPGME_OPERATION_FAILED"));
}

// Socket mode programs a serial configuration device in the socket over active serial.
TEST_F(SocketRunTest, ActiveSerialProgramsTheFlashInTheSocket) {
    for (const bool seated : {true, false}) {
        SCOPED_TRACE(seated ? "seated" : "empty");
        socket(140, seated ? "VSC16" : "", false);
        sim::SpiNorParams params;
        params.silicon_id = 0x14;
        params.size_bytes = 2u << 20;
        bench().cable(0).active_serial_flash = std::make_shared<sim::SpiNorFlash>(params);
        std::vector<uint8_t> image(params.size_bytes, 0xFF);
        for (size_t i = 0; i < 4096; ++i) {
            image[i] = static_cast<uint8_t>(i * 7 + 3);
        }
        PGM_CHAIN_ELEMENT* e = element("VSC16", PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
        auto* bf = new PGMIO_BITFIELD("image", 8ull * image.size());
        bf->init_sec_bitfield(image.data(), 0);
        e->set_bitfield(bf);
        EXPECT_EQ(engage(e), seated);
        const auto memory = bench().cable(0).active_serial_flash->memory();
        EXPECT_EQ(memory[1] != 0xFF, seated);
        if (!seated) {
            EXPECT_THAT(error_ids(), ElementsAre("EPGME_SOCKET_EMPTY", "EPGME_OPERATION_FAILED"));
        }
    }
}

}  // namespace
