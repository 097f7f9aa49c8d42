// Byte-code file helpers: text and word routines, header checks of both formats, the array
// compression round trip and note lookup, all on files made by the byte-code writer.
#include <climits>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo/pgmio_jbi.h"
#include "kelvo/pgmio_jbi_opcodes.h"
#include "kelvo/pgmio_jbi_writer.h"

namespace {

TEST(JbiHelpers, TextAndWordRoutines) {
    EXPECT_EQ(jbi_atol("123abc"), 123);
    EXPECT_EQ(jbi_atol("-5"), 0);
    EXPECT_EQ(jbi_atol(""), 0);
    EXPECT_EQ(jbi_stricmp("Do_Verify", "DO_VERIFY"), 0);
    EXPECT_NE(jbi_stricmp("DO_VERIFY", "DO_VERIF"), 0);
    char text[12];
    jbi_ltoa(text, INT32_MIN);
    EXPECT_STREQ(text, "-2147483648");
    jbi_ltoa(text, 0);
    EXPECT_STREQ(text, "0");
    jbi_strncpy(text, "abcdef", 4);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(jbi_strlen("abc"), 3);
    uint8_t w[4];
    jbi_make_dword(w, 0x11223344);
    EXPECT_EQ(w[0], 0x44);
    EXPECT_EQ(jbi_get_dword(w), 0x11223344);
}

PGMIO_JBI_WRITER sample(int format) {
    PGMIO_JBI_WRITER w(format);
    w.add_scalar("A", 7);
    w.add_array("B", 16, false);
    w.add_note("NOM_FREQUENCY", "10000000");
    if (format == 2) {
        const uint32_t p = w.add_procedure("MAIN", 0, w.here());
        w.add_action("PROGRAM", {p});
    }
    w.emit(JBI_OP_NOP);
    w.emit(JBI_OP_EXIT);
    return w;
}

TEST(JbiHeader, BothFormatsReadBack) {
    for (int format : {1, 2}) {
        const std::vector<uint8_t> file = sample(format).build();
        PGMIO_JBI_HEADER h;
        ASSERT_EQ(jbi_read_header(file.data(), int32_t(file.size()), &h), 0) << format;
        EXPECT_EQ(h.version, format - 1);
        EXPECT_EQ(h.symbol_count, 2u);
        EXPECT_EQ(h.note_count, 1u);
        EXPECT_EQ(h.action_count, format == 2 ? 1u : 0u);
        EXPECT_EQ(h.procedure_count, format == 2 ? 1u : 0u);
        EXPECT_EQ(h.code_end - h.code_section, 2u);
        EXPECT_EQ(h.code_end, file.size());
        EXPECT_STREQ(jbi_get_string(file.data(), int32_t(file.size()), h, 0), "A");
        EXPECT_EQ(jbi_get_string(file.data(), int32_t(file.size()), h, 100000), nullptr);
    }
}

TEST(JbiHeader, RejectsShortFilesAndTablesOutsideTheFile) {
    struct Case {
        const char* what;
        int format;
        std::function<void(std::vector<uint8_t>&, const PGMIO_JBI_WRITER&)> damage;
    };
    auto set = [](size_t field, uint32_t v) {
        return [field, v](std::vector<uint8_t>& f, const PGMIO_JBI_WRITER&) {
            PGMIO_JBI_WRITER::put_be32(f, field, v);
        };
    };
    const PGMIO_JBI_WRITER w1(1), w2(2);
    const Case cases[] = {
        {"52 bytes", 1, [](auto& f, auto&) { f.resize(52); }},
        {"bad signature", 1, [](auto& f, auto&) { f[3] = 0x02; }},
        {"format 2 header cut", 2, [](auto& f, auto&) { f.resize(60); }},
        {"string table past end", 1, set(w1.string_table_field(), 0x7FFFFFF0)},
        {"symbol count past end", 2, set(w2.symbol_count_field(), 0x10000000)},
        {"symbol table wraps", 1, set(w1.symbol_table_field(), 0xFFFFFFFF)},
        {"code start after code end", 2,
         [](auto& f, auto& w) {
             PGMIO_JBI_WRITER::put_be32(f, w.code_section_field(), uint32_t(f.size()));
             PGMIO_JBI_WRITER::put_be32(f, w.code_end_field(), uint32_t(f.size() - 1));
         }},
        {"code end past end", 1, set(w1.code_end_field(), 0x1000)},
        {"action count past end", 2, set(w2.action_count_field(), 1000)},
        {"procedure count past end", 2, set(w2.procedure_count_field(), 0xFFFFFFFF)},
        {"note count past end", 1, set(w1.note_count_field(), 50)},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> file = sample(c.format).build();
        c.damage(file, c.format == 1 ? w1 : w2);
        PGMIO_JBI_HEADER h;
        EXPECT_EQ(jbi_read_header(file.data(), int32_t(file.size()), &h), PGMIO_JBI_BAD_FILE)
            << c.what;
        char value[16];
        EXPECT_EQ(PGMIO_JBI_JTAG::jbi_get_note(file.data(), int32_t(file.size()), nullptr,
                                               "NOM_FREQUENCY", value, sizeof value),
                  PGMIO_JBI_BAD_FILE)
            << c.what;
    }
}

TEST(JbiCompression, RoundTripsAndShrinksRepetitiveData) {
    std::mt19937 rng(7);
    std::vector<uint8_t> random(5000);
    for (uint8_t& b : random) {
        b = uint8_t(rng());
    }
    std::vector<uint8_t> pattern;
    for (int i = 0; i < 3000; ++i) {
        pattern.push_back(uint8_t(i % 7 == 0 ? 0xA5 : i / 100));
    }
    const std::vector<std::vector<uint8_t>> inputs = {
        {}, {0x42}, {1, 2}, std::vector<uint8_t>(1000, 0), random, pattern};
    for (const auto& data : inputs) {
        const std::vector<uint8_t> block = PGMIO_JBI_WRITER::compress(data);
        std::vector<uint8_t> out(data.size() + 1, 0xEE);
        for (int v : {0, 1}) {
            EXPECT_EQ(PGMIO_JBI_JTAG::jbi_uncompress(block.data(), int32_t(block.size()),
                                                     out.data(), int32_t(data.size()), v),
                      int32_t(data.size()));
            EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
            EXPECT_EQ(out[data.size()], 0xEE) << "wrote past the output";
        }
    }
    EXPECT_LT(PGMIO_JBI_WRITER::compress(std::vector<uint8_t>(1000, 0)).size(), 40u);
}

TEST(JbiCompression, MalformedBlocksAreRejected) {
    // Length 6: literal "ab", then a copy of 4 from distance 2 -> "ababab".
    const std::vector<uint8_t> good = {6, 0, 0, 0, 0x01, 'a', 'b', 0x81, 2, 0};
    struct Case {
        const char* what;
        std::vector<uint8_t> block;
        int32_t out_length;
    };
    const Case cases[] = {
        {"length differs from expected", good, 7},
        {"distance before the output", {6, 0, 0, 0, 0x01, 'a', 'b', 0x81, 3, 0}, 6},
        {"distance zero", {6, 0, 0, 0, 0x01, 'a', 'b', 0x81, 0, 0}, 6},
        {"literal run past the input", {6, 0, 0, 0, 0x05, 'a', 'b'}, 6},
        {"copy past the output", {4, 0, 0, 0, 0x01, 'a', 'b', 0x81, 2, 0}, 4},
        {"distance cut off", {6, 0, 0, 0, 0x01, 'a', 'b', 0x81, 2}, 6},
        {"trailing bytes", {2, 0, 0, 0, 0x01, 'a', 'b', 0x00, 'c'}, 2},
        {"shorter than its length", {8, 0, 0, 0, 0x01, 'a', 'b'}, 8},
        {"no length word", {6, 0, 0}, 6},
    };
    std::vector<uint8_t> out(16);
    ASSERT_EQ(PGMIO_JBI_JTAG::jbi_uncompress(good.data(), int32_t(good.size()), out.data(), 6, 0),
              6);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 6), "ababab");
    for (const Case& c : cases) {
        const int32_t produced = PGMIO_JBI_JTAG::jbi_uncompress(
            c.block.data(), int32_t(c.block.size()), out.data(), c.out_length, 0);
        EXPECT_NE(produced, c.out_length) << c.what;
    }
}

TEST(JbiNotes, FoundIgnoringCaseCutToTheBufferOrAbsent) {
    PGMIO_JBI_WRITER w(2);
    w.add_note("MAX_FREQUENCY", "20000000");
    w.add_note("NEED_FREQUENCY_CONTROL", "0");
    const uint32_t p = w.add_procedure("MAIN", 0, 0);
    w.add_action("KEY_PROGRAM", {p});
    w.emit(JBI_OP_EXIT);
    std::vector<uint8_t> file = w.build();
    const int32_t size = int32_t(file.size());
    char value[1024];
    EXPECT_EQ(PGMIO_JBI_JTAG::jbi_get_note(file.data(), size, nullptr, "max_frequency", value,
                                           sizeof value),
              0);
    EXPECT_STREQ(value, "20000000");
    char small[4];
    EXPECT_EQ(PGMIO_JBI_JTAG::jbi_get_note(file.data(), size, nullptr, "MAX_FREQUENCY", small,
                                           sizeof small),
              0);
    EXPECT_STREQ(small, "200");
    EXPECT_EQ(PGMIO_JBI_JTAG::jbi_get_note(file.data(), size, nullptr, "MIN_FREQUENCY", value,
                                           sizeof value),
              PGMIO_JBI_NOTE_ABSENT);
    int32_t cursor = 1;  // search from the second note on
    EXPECT_EQ(PGMIO_JBI_JTAG::jbi_get_note(file.data(), size, &cursor, "MAX_FREQUENCY", value,
                                           sizeof value),
              PGMIO_JBI_NOTE_ABSENT);
    EXPECT_EQ(PGMIO_JBI_JTAG::jbi_get_note(file.data(), size, &cursor, "NEED_FREQUENCY_CONTROL",
                                           value, sizeof value),
              0);
    EXPECT_EQ(cursor, 2);
    // A note whose key points outside the string table is a bad file, not an absent note.
    PGMIO_JBI_HEADER h;
    ASSERT_EQ(jbi_read_header(file.data(), size, &h), 0);
    PGMIO_JBI_WRITER::put_be32(file, h.note_table, 0x00FFFFFF);
    EXPECT_EQ(PGMIO_JBI_JTAG::jbi_get_note(file.data(), size, nullptr, "MIN_FREQUENCY", value,
                                           sizeof value),
              PGMIO_JBI_BAD_FILE);
}

}  // namespace
