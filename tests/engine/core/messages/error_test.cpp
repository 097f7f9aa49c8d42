/*
 * Checks how server status codes become posted messages, and how the PGME assertion and trace
 * facilities behave. Two tables pair a code with the message it must post, and their tests clear
 * the recorder, report one code and hand the captured posts to expect_report. Another test
 * provokes a real lock conflict on a simulated bench, because that message names the application
 * holding the device. The remaining tests catch the thrown internal error and compare its parts,
 * or send the trace to a temporary file and read it back.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pgme_error.h"
#include "pgme_messages.h"
#include "sim/bench.h"
#include "support/message_recorder.h"

namespace {

using POSTED = tamsel::testing::POSTED_MESSAGE;

// googletest builds a new fixture object for each test, so every test starts with its own
// recorder.
class PgmeReporterTest : public ::testing::Test {
  protected:
    tamsel::testing::MESSAGE_RECORDER m_messages;
};

struct REPORT_CASE {
    unsigned code;
    unsigned number;  // 0: nothing is posted
    const char* id;
    const char* text;
};

// Codes 36 and 88 share one message, while 1 and 1000 exercise the fallback, whose text carries
// the code itself. Codes 43 and 50 have their own test, since their text depends on who holds the
// device.
const REPORT_CASE k_zep_cases[] = {
    {0, 0, nullptr, nullptr},
    {80, 0, nullptr, nullptr},
    {2, 209052, "EPGME_NOT_RESPONDING", "Device not responding"},
    {32, 209036, "EPGME_UNKNOWN_HARDWARE", "Unknown hardware detected"},
    {36, 209035, "EPGME_CHAIN_IN_USE", "Device chain in use"},
    {88, 209035, "EPGME_CHAIN_IN_USE", "Device chain in use"},
    {81, 209034, "EPGME_NET_DOWN", "Can't find JTAG Server"},
    {82, 209033, "IPGME_SERVER_ERROR", "JTAG Server not running"},
    {83, 209032, "EPGME_OUT_OF_MEMORY", "JTAG Server out of memory"},
    {85, 209041, "EPGME_PORT_IN_USE", "Selected port is busy"},
    {86, 209037, "EPGME_SERVER_HARDWARE_UNAVAILABLE",
     "JTAG Server can't access selected programming hardware"},
    {87, 209040, "EPGME_BAD_JTAG_CHAIN", "Can't access JTAG chain"},
    {90, 11098, "EPGME_HARDWARE_IS_DISABLED", "Selected on-board programming hardware is disabled"},
    {1, 209053, "EPGME_UNEXPECTED_ERROR", "Unexpected error in JTAG server -- error code 1"},
    {1000, 209053, "EPGME_UNEXPECTED_ERROR", "Unexpected error in JTAG server -- error code 1000"},
};

// The two reporters number their errors differently, so a code must go to the right one: 36 means
// a chain in use above but is unexpected here, and 1 is unknown hardware here but unexpected
// above.
const REPORT_CASE k_sld_cases[] = {
    {0, 0, nullptr, nullptr},
    {1, 209036, "EPGME_UNKNOWN_HARDWARE", "Unknown hardware detected"},
    {11, 209035, "EPGME_CHAIN_IN_USE", "Device chain in use"},
    {8, 209053, "EPGME_UNEXPECTED_ERROR", "Unexpected error in JTAG server -- error code 8"},
    {36, 209053, "EPGME_UNEXPECTED_ERROR", "Unexpected error in JTAG server -- error code 36"},
};

void expect_report(const std::vector<POSTED>& posted, const REPORT_CASE& c) {
    if (c.number == 0) {
        EXPECT_TRUE(posted.empty());
        return;
    }
    // Guards the indexing below. A failed ASSERT returns from this helper only, so the caller's
    // loop still goes on to its next row.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].number, c.number);
    EXPECT_EQ(posted[0].id, c.id);
    EXPECT_EQ(posted[0].text, c.text);
}

TEST_F(PgmeReporterTest, JtagServerCodesPostTheirMessage) {
    for (const REPORT_CASE& c : k_zep_cases) {
        SCOPED_TRACE(c.code);
        // The recorder keeps its posts across rows; without this the second posting row would see
        // two messages and fail the size check.
        m_messages.clear();
        report_zep_error(c.code);
        expect_report(m_messages.posted(), c);
    }
}

TEST_F(PgmeReporterTest, DebugHubCodesPostTheirMessage) {
    for (const REPORT_CASE& c : k_sld_cases) {
        SCOPED_TRACE(c.code);
        m_messages.clear();
        report_sld_error(c.code);
        expect_report(m_messages.posted(), c);
    }
}

// 43 and 50 name the application that holds the device: here a real refused lock on the bench.
TEST_F(PgmeReporterTest, DeviceInUseNamesTheHoldingApplication) {
    auto bench = sim::Bench::make_default();
    sim::set_current_bench(bench);
    ZEP_HARDWARE hw{};
    ASSERT_EQ(zep_find_hardware(1, &hw, 1000), ZEP_OK);
    ASSERT_EQ(zep_scan_device_chain(hw.chain), ZEP_OK);
    ZEP_OPEN* holder = nullptr;
    ZEP_OPEN* mine = nullptr;
    ASSERT_EQ(zep_open_device(hw.chain, 0, &holder, nullptr, 0, "Signal Probe"), ZEP_OK);
    ASSERT_EQ(zep_lock(holder, 1000, 1), ZEP_OK);
    ASSERT_EQ(zep_open_device(hw.chain, 0, &mine, nullptr, 0, "Velmora Programmer"), ZEP_OK);
    // The holder still has its lock, so this request through the second handle is refused. The
    // code is kept and checked after the cleanup.
    const ZEP_ERROR code = zep_lock(mine, 10, 1);
    report_zep_error(code);
    // The reporter is given only a number, so the holder's name has to reach it by another way.
    // Both reports therefore run while the holder is still open and locked.
    report_zep_error(50);
    EXPECT_EQ(zep_close_device(mine), ZEP_OK);
    EXPECT_EQ(zep_close_device(holder), ZEP_OK);
    EXPECT_TRUE(bench->audit().clean());
    // The bench is deselected before the size check below, because an ASSERT that fails there
    // leaves the test at once.
    sim::set_current_bench(nullptr);

    EXPECT_EQ(code, 43u);
    ASSERT_EQ(m_messages.posted().size(), 2u);
    for (const POSTED& posted : m_messages.posted()) {
        EXPECT_EQ(posted.number, 209042u);
        EXPECT_EQ(posted.id, "EPGME_DEVICE_IN_USE");
        EXPECT_EQ(posted.text, "Application Signal Probe is using the target device");
    }
}

TEST_F(PgmeReporterTest, SuppressedServerNotRunningPostsNothing) {
    // 209033 is what code 82 posts in k_zep_cases, so the silence comes from suppression and not
    // from a code that has no message, such as 80.
    MSG_INDEX::get_default_index().suppress(209033);
    report_zep_error(82);
    EXPECT_TRUE(m_messages.posted().empty());
}

TEST(PgmeInternalErrorTest, AssertReportsExpressionComponentFileAndLine) {
    const int value = 2;
    int line = 0;
    try {
        // Must stay directly above the macro: a line put between them would make the expected
        // number one too small.
        line = __LINE__ + 1;
        PGME_ASSERT(value == 3);
        FAIL() << "no internal error";
    } catch (const MSG_INTERNAL_ERROR& e) {
        // The text is the source expression, not its values: "value == 3" rather than "2 == 3".
        EXPECT_EQ(e.expression(), "value == 3");
        EXPECT_EQ(e.component(), "PGME");
        EXPECT_EQ(e.file(), __FILE__);
        EXPECT_EQ(e.line(), line);
    }
}

TEST(PgmeInternalErrorTest, HoldingAssertEvaluatesOnceAndContinues) {
    int calls = 0;
    // The side effect counts evaluations. One gives 1 == 1 and leaves calls at 1; a macro that
    // evaluated its argument twice would leave 2.
    EXPECT_NO_THROW(PGME_ASSERT(++calls == 1));
    EXPECT_EQ(calls, 1);
}

TEST(PgmeInternalErrorTest, SentenceIsReportedAsWritten) {
    int line = 0;
    try {
        line = __LINE__ + 1;
        PGME_INTERNAL_ERROR("virtual function not defined");
        FAIL() << "no internal error";
    } catch (const MSG_INTERNAL_ERROR& e) {
        EXPECT_EQ(e.expression(), "virtual function not defined");
        EXPECT_EQ(e.component(), "PGME");
        EXPECT_EQ(e.file(), __FILE__);
        EXPECT_EQ(e.line(), line);
    }
}

// The trace is written at level 2 under "PGME": shown at level 2, hidden at level 1.
TEST(PgmeDebugTraceTest, WritesFormattedLineAtLevelTwoUnderPgme) {
    // mkstemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/pgme_debug_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    setenv("MURLA_DEBUG_FILE", path, 1);
    msg_set_debug_level(1);
    pgme_debug("hidden %d", 7);
    msg_set_debug_level(2);
    pgme_debug("request_hardware(%d): Requesting hardware", 42);
    msg_set_debug_level(-1);
    unsetenv("MURLA_DEBUG_FILE");

    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    std::remove(path);
    std::string line;
    // The first line must already be the level 2 one, as the call made at level 1 wrote nothing.
    std::getline(content, line);
    EXPECT_NE(line.find("PGME"), std::string::npos) << line;
    EXPECT_NE(line.find("request_hardware(42): Requesting hardware"), std::string::npos) << line;
    // str() returns the whole buffer, including the line getline has consumed, so the complete
    // trace is searched.
    EXPECT_EQ(content.str().find("hidden"), std::string::npos);
}

}  // namespace
