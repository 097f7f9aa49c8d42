#include "murla/msg.h"

#include "zofos/cfg.h"

#include <gtest/gtest.h>

#include "../../support/param_names.h"

#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace {

struct POSTED {
    MSG_KIND kind;
    unsigned number;
    std::string text;
};

// Records every posted message and puts the previous sink back afterwards.
class RECORDING_SINK {
  public:
    RECORDING_SINK() {
        m_previous = msg_set_sink([this](const MSG_BASE& m) {
            posted.push_back({m.kind(), m.number(), m.text()});
        });
    }
    ~RECORDING_SINK() { msg_set_sink(m_previous); }
    std::vector<POSTED> posted;

  private:
    MSG_SINK m_previous;
};

std::string temp_file(const std::string& contents) {
    char name[] = "/tmp/murla-test-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    close(fd);
    return name;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct FORMAT_CASE {
    const char* name;
    const char* format;
    std::vector<MSG_ARG> args;
    const char* expected;
};

void PrintTo(const FORMAT_CASE& c, std::ostream* os) {
    *os << c.name << ", " << c.args.size() << " argument(s): " << c.format;
}

class MsgFormat : public ::testing::TestWithParam<FORMAT_CASE> {};

TEST_P(MsgFormat, FillsPlaceholders) {
    const FORMAT_CASE& c = GetParam();
    MSG_I msg((std::string(c.format) + "/IPGME_TEST").c_str());
    msg.fill_args(c.args);
    EXPECT_EQ(msg.text(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MsgFormat,
    ::testing::Values(
        FORMAT_CASE{"no_placeholder", "Operation failed", {}, "Operation failed"},
        FORMAT_CASE{"integer",
                    "Configuration succeeded -- %1!d! device(s) configured",
                    {3LL},
                    "Configuration succeeded -- 3 device(s) configured"},
        // Argument order in the text differs from the argument list.
        FORMAT_CASE{"out_of_order",
                    "Can't program %2!s! device with %1!s! file",
                    {std::string("VDNS"), std::string("EPCX")},
                    "Can't program EPCX device with VDNS file"},
        // One argument used twice.
        FORMAT_CASE{"argument_used_twice",
                    "file, %1!d!Mb, larger than %2!d!Mb -- only the first %2!d!Mb",
                    {64LL, 32LL},
                    "file, 64Mb, larger than 32Mb -- only the first 32Mb"},
        // A missing argument stays visible.
        FORMAT_CASE{"missing_argument", "%1!d! and %2!s!", {5LL}, "5 and %2!s!"},
        FORMAT_CASE{"no_arguments", "Device %1!d! id 0x%2!s!", {}, "Device %1!d! id 0x%2!s!"},
        FORMAT_CASE{"unsigned", "%1!u!", {-1LL}, "4294967295"},
        FORMAT_CASE{"hex_both_cases", "%1!x!/%1!X!", {255LL}, "ff/FF"},
        FORMAT_CASE{"zero_padded_width", "0x%1!08X!", {0x1234ABLL}, "0x001234AB"},
        FORMAT_CASE{"left_aligned_width", "[%1!-4d!]", {7LL}, "[7   ]"},
        FORMAT_CASE{"percent_signs", "100%% done, 50% left", {}, "100% done, 50% left"},
        FORMAT_CASE{"bare_number", "bare %1 form", {std::string("text")}, "bare text form"},
        FORMAT_CASE{"two_digit_number",
                    "%10!d!",
                    {1LL, 2LL, 3LL, 4LL, 5LL, 6LL, 7LL, 8LL, 9LL, 10LL},
                    "10"},
        // A text in an integer slot and an integer in a text slot are shown as they are.
        FORMAT_CASE{"mismatched_types", "%1!d! %2!s!", {std::string("abc"), 42LL}, "abc 42"},
        // Not placeholders: an unknown conversion, an unclosed spec, a trailing percent.
        FORMAT_CASE{"unknown_or_unclosed", "%1!q! %1!d", {1LL}, "%1!q! %1!d"},
        FORMAT_CASE{"trailing_percent", "end %", {}, "end %"},
        FORMAT_CASE{"oversized_width", "%1!99999999d!", {1LL}, "%1!99999999d!"}),
    tamsel::testing::CASE_NAME{});

TEST(Msg, TextIdAndKind) {
    MSG_E e("Operation failed/EPGME_OPERATION_FAILED");
    EXPECT_EQ(e.kind(), MSG_KIND::ERROR);
    EXPECT_EQ(e.id(), "EPGME_OPERATION_FAILED");
    EXPECT_EQ(e.format(), "Operation failed");
    EXPECT_FALSE(e.is_null());

    // The id is what follows the last slash; the text may hold slashes of its own.
    MSG_W w("Use a/b or c/d/WPGME_TEST");
    EXPECT_EQ(w.kind(), MSG_KIND::WARNING);
    EXPECT_EQ(w.id(), "WPGME_TEST");
    EXPECT_EQ(w.format(), "Use a/b or c/d");

    MSG_O o("Prompt text/OPGME_P");
    EXPECT_EQ(o.kind(), MSG_KIND::PROMPT);
    MSG_I i("Info/IPGME_I");
    EXPECT_EQ(i.kind(), MSG_KIND::INFO);
}

TEST(Msg, PostGoesToSinkInOrderAndNullMessagesPostNothing) {
    RECORDING_SINK sink;
    MSG_I_NULL null_info;
    MSG_W_NULL null_warning;
    EXPECT_TRUE(null_info.is_null());
    EXPECT_EQ(null_info.kind(), MSG_KIND::INFO);
    EXPECT_EQ(null_warning.kind(), MSG_KIND::WARNING);
    EXPECT_TRUE(null_warning.id().empty());

    MSG_E e("Operation failed/EPGME_OPERATION_FAILED");
    e.set_number(209012);
    MSG_I i("Configuration succeeded -- %1!d! device(s) configured/IPGME_CONFIGURATION_SUCCEEDED");
    i.fill_args({2LL});
    i.set_number(209007);

    null_info.post();
    e.post();
    null_warning.post();
    i.post();

    ASSERT_EQ(sink.posted.size(), 2u);
    EXPECT_EQ(sink.posted[0].kind, MSG_KIND::ERROR);
    EXPECT_EQ(sink.posted[0].number, 209012u);
    EXPECT_EQ(sink.posted[1].text, "Configuration succeeded -- 2 device(s) configured");
}

TEST(Msg, DefaultSinkWritesOneReadableLine) {
    struct CASE {
        MSG_KIND kind;
        unsigned number;
        const char* line;
    };
    const CASE cases[] = {{MSG_KIND::ERROR, 209012, "Error (209012): x"},
                          {MSG_KIND::INFO, 209007, "Info (209007): x"},
                          {MSG_KIND::WARNING, 16139, "Warning (16139): x"},
                          {MSG_KIND::PROMPT, 209076, "Prompt (209076): x"},
                          {MSG_KIND::ERROR, 0, "Error: x"}};
    for (const CASE& c : cases) {
        std::unique_ptr<MSG_BASE> m;
        switch (c.kind) {
            case MSG_KIND::ERROR:
                m = std::make_unique<MSG_E>("x/EX");
                break;
            case MSG_KIND::INFO:
                m = std::make_unique<MSG_I>("x/IX");
                break;
            case MSG_KIND::WARNING:
                m = std::make_unique<MSG_W>("x/WX");
                break;
            case MSG_KIND::PROMPT:
                m = std::make_unique<MSG_O>("x/OX");
                break;
        }
        m->set_number(c.number);
        EXPECT_EQ(msg_format_line(*m), c.line);
    }

    MSG_SINK previous = msg_set_sink({});
    MSG_E e("Operation failed/EPGME_OPERATION_FAILED");
    e.set_number(209012);
    ::testing::internal::CaptureStderr();
    e.post();
    MSG_W_NULL().post();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error (209012): Operation failed\n");
    msg_set_sink(previous);
}

TEST(Msg, SinkSwapWhilePostingLosesNothing) {
    std::atomic<int> a{0}, b{0};
    MSG_SINK to_a = [&](const MSG_BASE&) { ++a; };
    MSG_SINK to_b = [&](const MSG_BASE&) { ++b; };
    MSG_SINK previous = msg_set_sink(to_a);
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([] {
            MSG_I m("tick/IX");
            for (int k = 0; k < 500; ++k)
                m.post();
        });
    for (int k = 0; k < 200; ++k)
        msg_set_sink(k % 2 ? to_a : to_b);
    for (auto& t : posters)
        t.join();
    msg_set_sink(previous);
    EXPECT_EQ(a + b, 2000);
}

TEST(MsgIndex, SuppressAndLoad) {
    MSG_INDEX& index = MSG_INDEX::get_default_index();
    index.clear();
    index.suppress(209016);
    EXPECT_TRUE(index.is_suppressed(209016));
    EXPECT_FALSE(index.is_suppressed(209017));
    index.unsuppress(209016);
    EXPECT_FALSE(index.is_suppressed(209016));

    const std::string good =
        temp_file("# suppressed by the user\n209016\n\n  209039  # examine lines\r\n16139");
    EXPECT_TRUE(index.load(good));
    EXPECT_TRUE(index.is_suppressed(209016));
    EXPECT_TRUE(index.is_suppressed(209039));
    EXPECT_TRUE(index.is_suppressed(16139));

    // A list with a bad line changes nothing.
    index.clear();
    const std::string bad = temp_file("209016\n20x9\n");
    EXPECT_FALSE(index.load(bad));
    EXPECT_FALSE(index.is_suppressed(209016));
    EXPECT_FALSE(index.load("/nonexistent/msg_index"));
    // A zero byte marks a damaged list: never a read before the line, never glued numbers.
    for (const std::string& damaged :
         {std::string("# a comment longer than sixteen\n\0", 34), std::string("12\0x\n34\n", 8)}) {
        const std::string path = temp_file(damaged);
        EXPECT_FALSE(index.load(path));
        std::remove(path.c_str());
    }
    EXPECT_FALSE(index.is_suppressed(1234));
    std::remove(good.c_str());
    std::remove(bad.c_str());
}

TEST(MsgRegistrar, RegistersForItsLifetime) {
    const unsigned numbers[] = {990001, 990002, 990003};
    const int kinds[] = {0, 1, 2};
    {
        MSG_ID_REGISTRAR outer(numbers, kinds, 3);
        int kind = -1;
        EXPECT_TRUE(msg_is_registered(990002, &kind));
        EXPECT_EQ(kind, 1);
        EXPECT_TRUE(msg_is_registered(990003));
        EXPECT_FALSE(msg_is_registered(990004));
        { MSG_ID_REGISTRAR inner(numbers, kinds, 1); }
        // Another registrar of the same number going away leaves this one's in place.
        EXPECT_TRUE(msg_is_registered(990001));
    }
    EXPECT_FALSE(msg_is_registered(990001));
    EXPECT_FALSE(msg_is_registered(990003));
}

TEST(MsgInternalError, ReportThrowsWithFields) {
    try {
        MSG_INTERNAL_ERROR::report("element != NULL", "PGME", "pgme_engine.cpp", 123);
        FAIL() << "report returned";
    } catch (const MSG_INTERNAL_ERROR& e) {
        EXPECT_EQ(e.expression(), "element != NULL");
        EXPECT_EQ(e.component(), "PGME");
        EXPECT_EQ(e.file(), "pgme_engine.cpp");
        EXPECT_EQ(e.line(), 123);
        EXPECT_NE(std::string(e.what()).find("element != NULL"), std::string::npos);
    }
    EXPECT_THROW(MSG_INTERNAL_ERROR::report(nullptr, nullptr, nullptr, 0), std::runtime_error);
}

class MsgDebug : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("MURLA_DEBUG_LEVEL");
        unsetenv("msg_debug_level");
        m_file = temp_file("");
        setenv("MURLA_DEBUG_FILE", m_file.c_str(), 1);
    }
    void TearDown() override {
        msg_set_debug_level(-1);
        unsetenv("MURLA_DEBUG_FILE");
        unsetenv("MURLA_DEBUG_LEVEL");
        std::remove(m_file.c_str());
    }
    std::string m_file;
};

TEST_F(MsgDebug, LevelGatesTracesAndEachLineHasTheComponent) {
    CFG_SCOPED_OVERRIDE settings;
    msg_local_debug("PGME", 1, "silent by default %d", 1);
    EXPECT_EQ(read_file(m_file), "");

    msg_set_debug_level(2);
    msg_local_debug("PGME", 2, "Adapter Id %d", 122);
    msg_local_debug("PGME", 3, "too detailed");
    msg_local_debug("PGME", 1, "two\nlines\n");
    EXPECT_EQ(read_file(m_file), "PGME: Adapter Id 122\nPGME: two\nPGME: lines\n");
}

TEST_F(MsgDebug, LevelFromEnvironmentThenSetting) {
    CFG_SCOPED_OVERRIDE settings;
    settings.set("msg_debug_level", "1");
    EXPECT_EQ(msg_get_debug_level(), 1);
    setenv("MURLA_DEBUG_LEVEL", "3", 1);
    EXPECT_EQ(msg_get_debug_level(), 3);
    msg_local_debug("X", 3, "shown");
    EXPECT_EQ(read_file(m_file), "X: shown\n");
}

}  // namespace
