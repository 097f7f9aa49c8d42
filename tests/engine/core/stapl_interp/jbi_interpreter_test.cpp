// The byte-code interpreter end to end: files made by the byte-code writer, played by a player
// whose whole-chain handle is open on the default bench.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo/pgmio_jbi.h"
#include "kelvo/pgmio_jbi_opcodes.h"
#include "kelvo/pgmio_jbi_writer.h"
#include "pgme_engine.h"
#include "pgme_jbi.h"
#include "sim/models/sram_fpga.h"
#include "support/engine_fixture.h"

namespace {

// One instruction: opcode, then its arguments.
using Code = std::vector<std::vector<uint32_t>>;

uint32_t u(int32_t v) {
    return uint32_t(v);
}

// Emits the code; returns the code offset of each instruction.
std::vector<uint32_t> assemble(PGMIO_JBI_WRITER& w, const Code& code) {
    std::vector<uint32_t> at;
    for (const auto& ins : code) {
        const uint8_t op = uint8_t(ins[0]);
        switch (ins.size()) {
            case 1:
                at.push_back(w.emit(op));
                break;
            case 2:
                at.push_back(w.emit(op, {ins[1]}));
                break;
            case 3:
                at.push_back(w.emit(op, {ins[1], ins[2]}));
                break;
            default:
                at.push_back(w.emit(op, {ins[1], ins[2], ins[3]}));
                break;
        }
    }
    return at;
}

struct Result {
    int status = -1;
    uint32_t address = 0;
    int32_t exit = -1;
};

std::vector<unsigned> g_percents;
void record_percent(unsigned percent) {
    g_percents.push_back(percent);
}

struct Hooked {
    std::string name;
    uint8_t first_byte = 0;
    int32_t a = 0, b = 0;
    void* user = nullptr;
};
Hooked g_hooked;
void record_export(const char* name, void* bits, int32_t a, int32_t b, void* user) {
    g_hooked = {name, *static_cast<uint8_t*>(bits), a, b, user};
}

class JbiInterpreterTest : public tamsel::testing::ENGINE_BENCH_TEST {
  protected:
    void SetUp() override {
        ENGINE_BENCH_TEST::SetUp();
        m_programmer = std::make_unique<PGME_PROGRAMMER>();
        ASSERT_TRUE(m_programmer->set_hardware(1));
        ASSERT_EQ(zep_open_entire_device_chain(chain(), &m_open, ZEP_CHAIN_JTAG, "JAM Player"), 0u);
        ASSERT_EQ(zep_lock(m_open, 1000, 0), 0u);
        m_player = std::make_unique<PGME_JBI_PLAYER>(m_programmer.get());
        m_player->set_open_handle(m_open);
        g_jam_estimate = 0;
        g_last_percent = 0;
    }
    void TearDown() override {
        m_player.reset();
        if (m_open != nullptr) {
            zep_close_device(m_open);
        }
        m_programmer.reset();
        ENGINE_BENCH_TEST::TearDown();
    }

    Result play(const std::vector<uint8_t>& file, const char* action = nullptr,
                std::vector<const char*> list = {}, void* user = nullptr) {
        std::vector<char*> entries;
        for (const char* e : list) {
            entries.push_back(const_cast<char*>(e));
        }
        entries.push_back(nullptr);
        Result r;
        r.exit = 0;
        r.status =
            m_player->play(file.data(), int32_t(file.size()), action,
                           list.empty() ? nullptr : entries.data(), &r.address, &r.exit, user);
        return r;
    }
    // A format-1 file of just this code (and the writer's symbols).
    Result run1(PGMIO_JBI_WRITER& w, const Code& code, std::vector<uint32_t>* at = nullptr) {
        std::vector<uint32_t> offsets = assemble(w, code);
        if (at != nullptr) {
            *at = offsets;
        }
        return play(w.build());
    }

    std::unique_ptr<PGME_PROGRAMMER> m_programmer;
    std::unique_ptr<PGME_JBI_PLAYER> m_player;
    ZEP_OPEN* m_open = nullptr;
};

TEST_F(JbiInterpreterTest, ArithmeticAndStackInstructions) {
    struct Case {
        const char* what;
        Code code;
        int32_t result;
    };
    const Case cases[] = {
        {"add", {{JBI_OP_PUSH, 5}, {JBI_OP_PUSH, 3}, {JBI_OP_ADD}}, 8},
        {"subtract wraps",
         {{JBI_OP_PUSH, u(INT32_MIN)}, {JBI_OP_PUSH, 1}, {JBI_OP_SUB}},
         INT32_MAX},
        {"multiply wraps", {{JBI_OP_PUSH, 0x10000}, {JBI_OP_PUSH, 0x10000}, {JBI_OP_MUL}}, 0},
        {"divide truncates", {{JBI_OP_PUSH, u(-7)}, {JBI_OP_PUSH, 2}, {JBI_OP_DIV}}, -3},
        {"remainder keeps sign", {{JBI_OP_PUSH, u(-7)}, {JBI_OP_PUSH, 2}, {JBI_OP_MOD}}, -1},
        {"shift left mod 32", {{JBI_OP_PUSH, 1}, {JBI_OP_PUSH, 33}, {JBI_OP_SHL}}, 2},
        {"shift right arithmetic", {{JBI_OP_PUSH, u(-8)}, {JBI_OP_PUSH, 1}, {JBI_OP_SHR}}, -4},
        {"complement", {{JBI_OP_PUSH, 0}, {JBI_OP_NOT}}, -1},
        {"and", {{JBI_OP_PUSH, 12}, {JBI_OP_PUSH, 10}, {JBI_OP_AND}}, 8},
        {"or", {{JBI_OP_PUSH, 12}, {JBI_OP_PUSH, 10}, {JBI_OP_OR}}, 14},
        {"xor", {{JBI_OP_PUSH, 12}, {JBI_OP_PUSH, 10}, {JBI_OP_XOR}}, 6},
        {"logical not", {{JBI_OP_PUSH, 5}, {JBI_OP_LOGICAL_NOT}}, 0},
        {"greater", {{JBI_OP_PUSH, 3}, {JBI_OP_PUSH, 2}, {JBI_OP_GT}}, 1},
        {"less, signed", {{JBI_OP_PUSH, u(-1)}, {JBI_OP_PUSH, 1}, {JBI_OP_LT}}, 1},
        {"equal", {{JBI_OP_PUSH, 4}, {JBI_OP_PUSH, 5}, {JBI_OP_EQ}}, 0},
        {"absolute", {{JBI_OP_PUSH, u(-5)}, {JBI_OP_ABS}}, 5},
        {"absolute of the most negative", {{JBI_OP_PUSH, u(INT32_MIN)}, {JBI_OP_ABS}}, INT32_MIN},
        {"swap", {{JBI_OP_PUSH, 1}, {JBI_OP_PUSH, 2}, {JBI_OP_SWAP}, {JBI_OP_SUB}}, 1},
        {"dup", {{JBI_OP_PUSH, 21}, {JBI_OP_DUP}, {JBI_OP_ADD}}, 42},
        {"pop", {{JBI_OP_PUSH, 3}, {JBI_OP_PUSH, 9}, {JBI_OP_POP}}, 3},
        {"push zero", {{JBI_OP_PUSH, 3}, {JBI_OP_PUSH_ZERO}}, 0},
        {"masked compare",
         {{JBI_OP_PUSH, 8},
          {JBI_OP_PUSH, 0x0F},
          {JBI_OP_PUSH, 0x35},
          {JBI_OP_PUSH, 0x25},
          {JBI_OP_COMPARE_MASKED}},
         1},
        {"copy below", {{JBI_OP_PUSH, 7}, {JBI_OP_PUSH, 9}, {JBI_OP_DUP_N, 1}, {JBI_OP_SUB}}, 2},
        {"swap below", {{JBI_OP_PUSH, 7}, {JBI_OP_PUSH, 9}, {JBI_OP_SWAP_N, 1}, {JBI_OP_SUB}}, 2},
    };
    for (const Case& c : cases) {
        PGMIO_JBI_WRITER w(1);
        Code code = c.code;
        code.push_back({JBI_OP_EXIT});
        const Result r = run1(w, code);
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.exit, c.result) << c.what;
    }
}

TEST_F(JbiInterpreterTest, ErrorsStopAtTheFaultyInstruction) {
    Code overflow;
    for (int i = 0; i < 128; ++i) {
        overflow.push_back({JBI_OP_PUSH, u(i)});
    }
    struct Case {
        const char* what;
        Code code;
        int status;
        size_t index;  // instruction reported by the error address
    };
    const Case cases[] = {
        {"division by zero",
         {{JBI_OP_PUSH, 1}, {JBI_OP_PUSH, 0}, {JBI_OP_DIV}},
         JBI_DIVIDE_BY_ZERO,
         2},
        {"remainder by zero",
         {{JBI_OP_PUSH, 1}, {JBI_OP_PUSH, 0}, {JBI_OP_MOD}},
         JBI_DIVIDE_BY_ZERO,
         2},
        {"most negative / -1",
         {{JBI_OP_PUSH, u(INT32_MIN)}, {JBI_OP_PUSH, u(-1)}, {JBI_OP_DIV}},
         JBI_INTEGER_OVERFLOW,
         2},
        {"too few entries", {{JBI_OP_PUSH, 1}, {JBI_OP_ADD}}, JBI_STACK_OVERFLOW, 1},
        {"exit on an empty stack", {{JBI_OP_EXIT}}, JBI_STACK_OVERFLOW, 0},
        {"128th push", overflow, JBI_STACK_OVERFLOW, 127},
        {"copy below the stack",
         {{JBI_OP_PUSH, 1}, {JBI_OP_DUP_N, 0xFFFFFFFF}},
         JBI_STACK_OVERFLOW,
         1},
        {"opcode 0x85", {{JBI_OP_PUSH, 1}, {0x85, 0, 0}}, JBI_ILLEGAL_OPCODE, 1},
        {"opcode 0x19", {{0x19}}, JBI_ILLEGAL_OPCODE, 0},
        {"opcode 0xC1", {{0xC1, 0, 0, 0}}, JBI_ILLEGAL_OPCODE, 0},
        {"jump past the code", {{JBI_OP_JUMP, 1000}}, JBI_BOUNDS_ERROR, 0},
        {"jump that wraps", {{JBI_OP_JUMP, 0xFFFFFFF0}}, JBI_BOUNDS_ERROR, 0},
        {"return to the code start", {{JBI_OP_PUSH, 0}, {JBI_OP_RETURN}}, JBI_BOUNDS_ERROR, 1},
        {"unknown symbol", {{JBI_OP_PUSH_VAR, 5}}, JBI_BOUNDS_ERROR, 0},
        {"string outside the file", {{JBI_OP_APPEND_STRING, 0xFFFFFF}}, JBI_BOUNDS_ERROR, 0},
        {"compare of 0 bits",
         {{JBI_OP_PUSH, 0},
          {JBI_OP_PUSH, 1},
          {JBI_OP_PUSH, 1},
          {JBI_OP_PUSH, 1},
          {JBI_OP_COMPARE_MASKED}},
         JBI_BOUNDS_ERROR,
         4},
        {"state 16", {{JBI_OP_STATE, 16}}, JBI_BOUNDS_ERROR, 0},
        {"running off the code", {{JBI_OP_PUSH, 1}, {JBI_OP_NOP}}, JBI_BOUNDS_ERROR, 2},
    };
    for (const Case& c : cases) {
        PGMIO_JBI_WRITER w(1);
        std::vector<uint32_t> at;
        const Result r = run1(w, c.code, &at);
        at.push_back(w.here());
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.address, at[c.index]) << c.what;
    }
    // An instruction whose arguments run past the code end.
    PGMIO_JBI_WRITER w(1);
    w.emit(JBI_OP_NOP);
    w.emit_bytes({JBI_OP_PUSH, 0, 0});
    const Result r = play(w.build());
    EXPECT_EQ(r.status, JBI_BOUNDS_ERROR);
    EXPECT_EQ(r.address, 1u);
}

TEST_F(JbiInterpreterTest, FileErrors) {
    PGMIO_JBI_WRITER w(2);
    const uint32_t p = w.add_procedure("MAIN", 0, 0);
    w.add_action("PROGRAM", {p, w.add_procedure("END", 0, 0)});
    w.add_bool_data("PACKED", std::vector<uint8_t>(64, 0x11), 0, true);
    w.emit(JBI_OP_PUSH, {0});
    w.emit(JBI_OP_EXIT);
    const std::vector<uint8_t> good = w.build();
    ASSERT_EQ(play(good, "PROGRAM").status, 0);

    PGMIO_JBI_HEADER h;
    ASSERT_EQ(jbi_read_header(good.data(), int32_t(good.size()), &h), 0);
    const size_t symbol = h.symbol_table;
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        const char* action;
        int status;
    };
    auto with = [&](size_t offset, uint32_t value) {
        std::vector<uint8_t> f = good;
        PGMIO_JBI_WRITER::put_be32(f, offset, value);
        return f;
    };
    std::vector<uint8_t> bad_signature(53, 0);
    const Case cases[] = {
        {"52 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 52), "PROGRAM",
         JBI_IO_ERROR},
        {"53 bytes, no signature", bad_signature, "PROGRAM", JBI_IO_ERROR},
        {"symbol count past the end", with(w.symbol_count_field(), 1000), "PROGRAM", JBI_IO_ERROR},
        {"compressed block past the end", with(symbol + 9, 0x7FFFFFFF), "PROGRAM",
         JBI_BOUNDS_ERROR},
        {"compressed length too large",
         with(h.data_section, 0x40),  // little-endian length word: 0x40000000
         "PROGRAM", JBI_OUT_OF_MEMORY},
        {"compressed block that does not unpack", with(h.data_section + 4, 0x7F000000), "PROGRAM",
         JBI_IO_ERROR},
        {"procedure start past the code", with(h.procedure_table + 9, 1000), "PROGRAM",
         JBI_BOUNDS_ERROR},
        {"first procedure outside the table", with(h.action_table + 8, 7), "PROGRAM",
         JBI_BOUNDS_ERROR},
        {"procedure chain loops", with(h.procedure_table + 13 + 4, 1), "PROGRAM", JBI_BOUNDS_ERROR},
        {"action name outside the file", with(h.action_table, 0xFFFFFF), "PROGRAM",
         JBI_BOUNDS_ERROR},
        {"null action", good, nullptr, JBI_ACTION_NOT_FOUND},
        {"unknown action", good, "VERIFY", JBI_ACTION_NOT_FOUND},
        {"no actions", with(w.action_count_field(), 0), "PROGRAM", JBI_ACTION_NOT_FOUND},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(play(c.file, c.action).status, c.status) << c.what;
    }
    EXPECT_TRUE(m_messages.posted().empty());
}

TEST_F(JbiInterpreterTest, BranchesCallsAndLoops) {
    enum { I, S };
    struct Case {
        const char* what;
        Code code;
        int32_t result;
    };
    // Offsets are fixed by the code: PSHL, CALL, JMP and NEXT take 5 bytes, the rest 1.
    const Case cases[] = {
        {"call then return continues after the call",
         {{JBI_OP_PUSH, 0},
          {JBI_OP_CALL, 17},
          {JBI_OP_PUSH, 1},
          {JBI_OP_ADD},
          {JBI_OP_EXIT},
          /*17*/ {JBI_OP_SWAP},
          {JBI_OP_PUSH, 41},
          {JBI_OP_ADD},
          {JBI_OP_SWAP},
          {JBI_OP_RETURN}},
         42},
        {"jump if zero taken",
         {{JBI_OP_PUSH, 0},
          {JBI_OP_JUMP_IF_ZERO, 17},
          {JBI_OP_PUSH, 5},
          {JBI_OP_EXIT},
          {JBI_OP_NOP},
          /*17*/ {JBI_OP_PUSH, 6},
          {JBI_OP_EXIT}},
         6},
        {"jump if zero not taken",
         {{JBI_OP_PUSH, 3},
          {JBI_OP_JUMP_IF_ZERO, 17},
          {JBI_OP_PUSH, 5},
          {JBI_OP_EXIT},
          {JBI_OP_NOP},
          /*17*/ {JBI_OP_PUSH, 6},
          {JBI_OP_EXIT}},
         5},
        // S = 0; I = 1; for I to 10: S += I.
        {"loop sums 1 to 10",
         {{JBI_OP_PUSH, 0},
          {JBI_OP_POP_VAR, S},
          {JBI_OP_PUSH, 1},
          {JBI_OP_POP_VAR, I},
          {JBI_OP_PUSH, 35},
          {JBI_OP_PUSH, 10},
          {JBI_OP_PUSH, 1},
          /*35*/ {JBI_OP_PUSH_VAR, S},
          {JBI_OP_PUSH_VAR, I},
          {JBI_OP_ADD},
          {JBI_OP_POP_VAR, S},
          {JBI_OP_NEXT, I},
          {JBI_OP_PUSH_VAR, S},
          {JBI_OP_EXIT}},
         55},
        {"loop counting down",
         {{JBI_OP_PUSH, 10},
          {JBI_OP_POP_VAR, S},
          {JBI_OP_PUSH, 3},
          {JBI_OP_POP_VAR, I},
          {JBI_OP_PUSH, 35},
          {JBI_OP_PUSH, 0},
          {JBI_OP_PUSH, u(-1)},
          /*35*/ {JBI_OP_PUSH_VAR, S},
          {JBI_OP_PUSH, 1},
          {JBI_OP_ADD},
          {JBI_OP_POP_VAR, S},
          {JBI_OP_NEXT, I},
          {JBI_OP_PUSH_VAR, S},
          {JBI_OP_EXIT}},
         14},
    };
    for (const Case& c : cases) {
        PGMIO_JBI_WRITER w(1);
        w.add_scalar("I", 0);
        w.add_scalar("S", 0);
        const Result r = run1(w, c.code);
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.exit, c.result) << c.what;
    }
}

TEST_F(JbiInterpreterTest, ArraysReadWriteCopyAndCompare) {
    enum { INTS, BITS, DATA, PACKED, PLAIN, OUT };
    std::vector<uint8_t> packed(101, 0);
    packed[100] = 0xC3;
    struct Case {
        const char* what;
        Code code;
        int status;
        int32_t result;
    };
    const Case cases[] = {
        {"integer element written and read",
         {{JBI_OP_PUSH, 99},
          {JBI_OP_PUSH, 2},
          {JBI_OP_POP_ELEMENT, INTS},
          {JBI_OP_PUSH, 2},
          {JBI_OP_PUSH_ELEMENT, INTS}},
         0,
         99},
        {"initial integer data", {{JBI_OP_PUSH, 1}, {JBI_OP_PUSH_ELEMENT, DATA}}, 0, 20},
        {"bits written and read",
         {{JBI_OP_PUSH, 0xB},
          {JBI_OP_PUSH, 4},
          {JBI_OP_PUSH, 4},
          {JBI_OP_POP_BITS, BITS},
          {JBI_OP_PUSH, 4},
          {JBI_OP_PUSH, 4},
          {JBI_OP_PUSH_BITS, BITS}},
         0,
         0xB},
        {"compressed array unpacked, size 8 x length",
         {{JBI_OP_PUSH, 800}, {JBI_OP_PUSH, 8}, {JBI_OP_PUSH_BITS, PACKED}},
         0,
         0xC3},
        {"plain initial bits",
         {{JBI_OP_PUSH, 4}, {JBI_OP_PUSH, 4}, {JBI_OP_PUSH_BITS, PLAIN}},
         0,
         0xF},
        {"copy into initial bits",
         {{JBI_OP_PUSH, 0xB},
          {JBI_OP_PUSH, 4},
          {JBI_OP_PUSH, 4},
          {JBI_OP_POP_BITS, BITS},
          {JBI_OP_PUSH, 0},
          {JBI_OP_PUSH, 4},
          {JBI_OP_PUSH, 4},
          {JBI_OP_COPY_BITS, BITS, PLAIN},
          {JBI_OP_PUSH, 0},
          {JBI_OP_PUSH, 8},
          {JBI_OP_PUSH_BITS, PLAIN}},
         0,
         0xFB},
        {"reversed copy",
         {{JBI_OP_PUSH, 1},
          {JBI_OP_PUSH, 0},
          {JBI_OP_PUSH, 4},
          {JBI_OP_POP_BITS, BITS},
          {JBI_OP_PUSH, 0},
          {JBI_OP_PUSH, 0},
          {JBI_OP_PUSH, 4},
          {JBI_OP_REVERSE_BITS, OUT, BITS},
          {JBI_OP_PUSH, 0},
          {JBI_OP_PUSH, 4},
          {JBI_OP_PUSH_BITS, OUT}},
         0,
         8},
        {"masked compare equal",
         {{JBI_OP_PUSH, 0xF0},
          {JBI_OP_PUSH, 0},
          {JBI_OP_PUSH, 8},
          {JBI_OP_POP_BITS, BITS},
          {JBI_OP_PUSH, 8},
          {JBI_OP_PUSH, 0},
          {JBI_OP_PUSH, 0},
          {JBI_OP_PUSH, 0},
          {JBI_OP_COMPARE, PLAIN, BITS, PLAIN}},
         0,
         1},
        {"masked compare differs",
         {{JBI_OP_PUSH, 0x70},
          {JBI_OP_PUSH, 0},
          {JBI_OP_PUSH, 8},
          {JBI_OP_POP_BITS, BITS},
          {JBI_OP_PUSH, 8},
          {JBI_OP_PUSH, 0},
          {JBI_OP_PUSH, 0},
          {JBI_OP_PUSH, 0},
          {JBI_OP_COMPARE, PLAIN, BITS, PLAIN}},
         0,
         0},
        {"grown array",
         {{JBI_OP_PUSH, 64},
          {JBI_OP_RESIZE, BITS},
          {JBI_OP_PUSH, 1},
          {JBI_OP_PUSH, 60},
          {JBI_OP_PUSH, 1},
          {JBI_OP_POP_BITS, BITS},
          {JBI_OP_PUSH, 60},
          {JBI_OP_PUSH, 1},
          {JBI_OP_PUSH_BITS, BITS}},
         0,
         1},
        {"integer index past the end",
         {{JBI_OP_PUSH, 4}, {JBI_OP_PUSH_ELEMENT, INTS}},
         JBI_BOUNDS_ERROR,
         0},
        {"negative integer index",
         {{JBI_OP_PUSH, u(-1)}, {JBI_OP_PUSH_ELEMENT, DATA}},
         JBI_BOUNDS_ERROR,
         0},
        {"bits past the end",
         {{JBI_OP_PUSH, 30}, {JBI_OP_PUSH, 4}, {JBI_OP_PUSH_BITS, BITS}},
         JBI_BOUNDS_ERROR,
         0},
        {"more than 32 bits",
         {{JBI_OP_PUSH, 0}, {JBI_OP_PUSH, 33}, {JBI_OP_PUSH_BITS, BITS}},
         JBI_BOUNDS_ERROR,
         0},
        {"bits of an integer array",
         {{JBI_OP_PUSH, 0}, {JBI_OP_PUSH, 4}, {JBI_OP_PUSH_BITS, INTS}},
         JBI_BOUNDS_ERROR,
         0},
        {"element of a Boolean array",
         {{JBI_OP_PUSH, 1}, {JBI_OP_PUSH, 0}, {JBI_OP_POP_ELEMENT, BITS}},
         JBI_BOUNDS_ERROR,
         0},
        {"copy past the destination",
         {{JBI_OP_PUSH, 30}, {JBI_OP_PUSH, 0}, {JBI_OP_PUSH, 4}, {JBI_OP_COPY_BITS, BITS, OUT}},
         JBI_BOUNDS_ERROR,
         0},
        {"copy of 0 bits",
         {{JBI_OP_PUSH, 0}, {JBI_OP_PUSH, 0}, {JBI_OP_PUSH, 0}, {JBI_OP_COPY_BITS, BITS, OUT}},
         JBI_BOUNDS_ERROR,
         0},
        {"array symbol outside the table",
         {{JBI_OP_PUSH, 0}, {JBI_OP_PUSH, 4}, {JBI_OP_PUSH_BITS, 99}},
         JBI_BOUNDS_ERROR,
         0},
        {"growth beyond memory",
         {{JBI_OP_PUSH, 0x7FFFFFFF}, {JBI_OP_RESIZE, INTS}},
         JBI_OUT_OF_MEMORY,
         0},
    };
    for (const Case& c : cases) {
        PGMIO_JBI_WRITER w(1);
        w.add_array("INTS", 4, true);
        w.add_array("BITS", 32, false);
        w.add_int_data("DATA", {10, 20, 30});
        w.add_bool_data("PACKED", packed, 0, true);
        w.add_bool_data("PLAIN", {0xF0}, 8, false);
        w.add_array("OUT", 16, false);
        Code code = c.code;
        code.push_back({JBI_OP_EXIT});
        assemble(w, code);
        const std::vector<uint8_t> file = w.build();
        const std::vector<uint8_t> before = file;
        const Result r = play(file);
        EXPECT_EQ(r.status, c.status) << c.what;
        if (c.status == 0) {
            EXPECT_EQ(r.exit, c.result) << c.what;
        }
        EXPECT_EQ(file, before) << c.what << ": the program was written";
    }
}

TEST_F(JbiInterpreterTest, MessagesAndExports) {
    PGMIO_JBI_WRITER w(1);
    const uint32_t block = w.add_bool_data("B", {0x5A}, 8, false);
    const std::string long_text(600, 'x');
    assemble(w, {{JBI_OP_APPEND_STRING, w.add_string("Value ")},
                 {JBI_OP_PUSH, 42},
                 {JBI_OP_PRINT_NUMBER},
                 {JBI_OP_PUSH, 'A'},
                 {JBI_OP_PRINT_CHAR},
                 {JBI_OP_PUSH, 0x100},
                 {JBI_OP_PRINT_CHAR},
                 {JBI_OP_PRINT},
                 {JBI_OP_APPEND_STRING, w.add_string(long_text)},
                 {JBI_OP_APPEND_STRING, w.add_string(long_text)},
                 {JBI_OP_PRINT},
                 {JBI_OP_PUSH, 7},
                 {JBI_OP_EXPORT, w.add_string("SOME_VALUE")},
                 {JBI_OP_PUSH, u(-3)},
                 {JBI_OP_PUSH, 12},
                 {JBI_OP_PUSH, block},
                 {JBI_OP_EXPORT_ARRAY, w.add_string("BLOCK")},
                 {JBI_OP_PUSH, 0},
                 {JBI_OP_EXIT}});
    m_player->set_export_array_hook(record_export);
    int user = 0;
    const Result r = play(w.build(), nullptr, {}, &user);
    ASSERT_EQ(r.status, 0);
    const std::vector<std::string> texts = m_messages.texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find("Value 42A\x7F"), std::string::npos) << texts[0];
    EXPECT_EQ(std::count(texts[1].begin(), texts[1].end(), 'x'), 1024);
    EXPECT_EQ(g_hooked.name, "BLOCK");
    EXPECT_EQ(g_hooked.first_byte, 0x5A);
    EXPECT_EQ(g_hooked.a, 12);
    EXPECT_EQ(g_hooked.b, -3);
    EXPECT_EQ(g_hooked.user, &user);
}

TEST_F(JbiInterpreterTest, ExitCodesOfBothFormats) {
    struct Case {
        int format;
        int32_t code, expected;
    };
    const Case cases[] = {{1, 11, 11}, {2, 11, 6}, {2, 4, 8}, {2, 15, 10}, {2, 3, 3}, {1, 4, 4}};
    for (const Case& c : cases) {
        PGMIO_JBI_WRITER w(c.format);
        if (c.format == 2) {
            w.add_action("PROGRAM", {w.add_procedure("MAIN", 0, 0)});
        }
        assemble(w, {{JBI_OP_PUSH, u(c.code)}, {JBI_OP_EXIT}});
        const Result r = play(w.build(), "PROGRAM");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.exit, c.expected) << c.format << " " << c.code;
    }
}

TEST_F(JbiInterpreterTest, Format1ListSetsSymbols) {
    struct Case {
        std::vector<const char*> list;
        int32_t result;
    };
    const Case cases[] = {{{}, 5},      {{"X=9"}, 9}, {{"x=12"}, 12},
                          {{"Y=3"}, 5}, {{"X"}, 5},   {{"X=7", "XX=1"}, 7}};
    for (const Case& c : cases) {
        PGMIO_JBI_WRITER w(1);
        const uint32_t x = w.add_scalar("X", 5);
        w.add_scalar("Y", 0);
        assemble(w, {{JBI_OP_PUSH_VAR, x}, {JBI_OP_EXIT}});
        const Result r = play(w.build(), nullptr, c.list);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.exit, c.result) << (c.list.empty() ? "" : c.list[0]);
    }
}

// Procedures MAIN (1), DO_VERIFY (16), DO_EXTRA (32) each add their bit to ACC and return;
// FINISH exits with ACC.
TEST_F(JbiInterpreterTest, ProceduresChosenFromTheList) {
    struct Case {
        uint8_t verify_attr, extra_attr;
        std::vector<const char*> list;
        int32_t result;
    };
    const Case cases[] = {
        {JBI_PROC_RECOMMENDED, JBI_PROC_OPTIONAL, {}, 17},
        {JBI_PROC_RECOMMENDED, JBI_PROC_OPTIONAL, {"DO_VERIFY=0"}, 1},
        {JBI_PROC_OPTIONAL, JBI_PROC_OPTIONAL, {}, 1},
        {JBI_PROC_OPTIONAL, JBI_PROC_OPTIONAL, {"DO_VERIFY=1"}, 17},
        {JBI_PROC_OPTIONAL, JBI_PROC_OPTIONAL, {"do_verify=1", "DO_EXTRA=1"}, 49},
        {0, JBI_PROC_RECOMMENDED, {"DO_VERIFY=0", "DO_EXTRA=0"}, 17},
    };
    for (const Case& c : cases) {
        PGMIO_JBI_WRITER w(2);
        const uint32_t acc = w.add_scalar("ACC", 0);
        std::vector<uint32_t> procedures;
        const std::pair<const char*, uint8_t> parts[] = {
            {"MAIN", 0}, {"DO_VERIFY", c.verify_attr}, {"DO_EXTRA", c.extra_attr}};
        uint32_t bit = 1;
        for (const auto& [name, attr] : parts) {
            procedures.push_back(w.add_procedure(name, attr, w.here()));
            assemble(w, {{JBI_OP_PUSH_VAR, acc},
                         {JBI_OP_PUSH, bit},
                         {JBI_OP_OR},
                         {JBI_OP_POP_VAR, acc},
                         {JBI_OP_RETURN}});
            bit = bit == 1 ? 16 : 32;
        }
        procedures.push_back(w.add_procedure("FINISH", 0, w.here()));
        assemble(w, {{JBI_OP_PUSH_VAR, acc}, {JBI_OP_EXIT}});
        w.add_action("PROGRAM", procedures);
        const Result r = play(w.build(), "program", c.list);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.exit, c.result) << int(c.verify_attr) << " " << int(c.extra_attr);
    }

    // Only optional procedures, none enabled: nothing runs (the code would fail).
    PGMIO_JBI_WRITER w(2);
    w.add_action("ERASE", {w.add_procedure("A", JBI_PROC_OPTIONAL, 0),
                           w.add_procedure("B", JBI_PROC_OPTIONAL, 0)});
    w.emit(0x19);
    const Result r = play(w.build(), "ERASE", {"A=0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.exit, 0);

    // The last procedure returning with an empty stack ends the run with exit code 0.
    PGMIO_JBI_WRITER last(2);
    last.add_action("PROGRAM", {last.add_procedure("MAIN", 0, 0)});
    last.emit(JBI_OP_RETURN);
    EXPECT_EQ(play(last.build(), "PROGRAM").status, 0);
}

TEST_F(JbiInterpreterTest, ProgressTickWithoutEstimate) {
    PGMIO_JBI_WRITER w(1);
    for (int i = 0; i < 998; ++i) {
        w.emit(JBI_OP_NOP);
    }
    assemble(w, {{JBI_OP_PUSH, 0}, {JBI_OP_EXIT}});  // 1000 instructions, 100 ticks
    g_percents.clear();
    m_programmer->set_progress_func(record_percent);
    const Result r = play(w.build());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(m_player->m_tick_count, 100u);
    EXPECT_EQ(g_jam_estimate, 100u);
    EXPECT_EQ(g_percents, (std::vector<unsigned>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(JbiInterpreterTest, ProgressTickFollowsTheEstimate) {
    PGMIO_JBI_WRITER w(1);
    for (int i = 0; i < 998; ++i) {
        w.emit(JBI_OP_NOP);
    }
    assemble(w, {{JBI_OP_PUSH, 0}, {JBI_OP_EXIT}});
    g_jam_estimate = 200;
    g_percents.clear();
    m_programmer->set_progress_func(record_percent);
    EXPECT_EQ(play(w.build()).status, 0);
    EXPECT_EQ(g_jam_estimate, 200u);
    ASSERT_FALSE(g_percents.empty());
    EXPECT_EQ(g_percents.front(), 1u);  // tick 2; tick 1 is 0 %, no change
    EXPECT_EQ(g_percents.back(), 50u);
}

TEST_F(JbiInterpreterTest, UserStopIsPolledEveryHundredInstructions) {
    PGMIO_JBI_WRITER w(1);
    for (int i = 0; i < 500; ++i) {
        w.emit(JBI_OP_NOP);
    }
    m_programmer->set_user_stop(true);
    const Result r = play(w.build());
    EXPECT_EQ(r.status, JBI_USER_ABORT);
    EXPECT_EQ(r.address, 99u);  // the 100th instruction
    EXPECT_EQ(m_player->m_tick_count, 10u);
}

// Format 2 operand orders, and scans through the bench chain (VF2A20 nearest TDI, VF5C40,
// NOID8 nearest TDO: after reset the DR path is NOID8's bypass bit, then the two IDCODEs).
TEST_F(JbiInterpreterTest, Format2OperandsAndScans) {
    enum { IN, CAP, BITS, OUT, MASK };
    const uint32_t vf2 = *cable().device(0).spec().idcode;
    const uint32_t vf5 = *cable().device(1).spec().idcode;
    struct Case {
        const char* what;
        Code code;
        int32_t result;
    };
    const Code write_b = {
        {JBI_OP_PUSH, 0xD}, {JBI_OP_PUSH, 4}, {JBI_OP_PUSH, 7}, {JBI_OP_POP_BITS, BITS}};
    auto with_b = [&](Code tail) {
        Code c = write_b;
        c.insert(c.end(), tail.begin(), tail.end());
        return c;
    };
    // Results avoid the exit codes format 2 translates.
    const Case cases[] = {
        {"bit range by start and end",
         with_b({{JBI_OP_PUSH, 4}, {JBI_OP_PUSH, 7}, {JBI_OP_PUSH_BITS, BITS}}), 0xD},
        {"copy by ranges",
         with_b({{JBI_OP_PUSH, 3},
                 {JBI_OP_PUSH, 0},
                 {JBI_OP_PUSH, 7},
                 {JBI_OP_PUSH, 4},
                 {JBI_OP_COPY_BITS, BITS, OUT},
                 {JBI_OP_PUSH, 0},
                 {JBI_OP_PUSH, 3},
                 {JBI_OP_PUSH_BITS, OUT}}),
         0xD},
        {"masked compare by ranges",
         with_b({{JBI_OP_PUSH, 3},
                 {JBI_OP_PUSH, 0},
                 {JBI_OP_PUSH, 7},
                 {JBI_OP_PUSH, 4},
                 {JBI_OP_COPY_BITS, BITS, OUT},
                 {JBI_OP_PUSH, 7},
                 {JBI_OP_PUSH, 0},
                 {JBI_OP_PUSH, 7},
                 {JBI_OP_PUSH, 4},
                 {JBI_OP_PUSH, 3},
                 {JBI_OP_PUSH, 0},
                 {JBI_OP_COMPARE, OUT, BITS, MASK}}),
         1},
        {"wait pops four",
         {{JBI_OP_PUSH, 5},
          {JBI_OP_PUSH, 0},
          {JBI_OP_PUSH, 0},
          {JBI_OP_PUSH, 10},
          {JBI_OP_PUSH, 5},
          {JBI_OP_WAIT, JBI_IDLE, JBI_IDLE}},
         5},
        {"array scan pops three",
         {{JBI_OP_PUSH, 5},
          {JBI_OP_PUSH, 8},
          {JBI_OP_PUSH, 99},
          {JBI_OP_PUSH, 0},
          {JBI_OP_DRSCAN, IN}},
         5},
        {"captured scan of the second IDCODE",
         {{JBI_OP_PUSH, 65},
          {JBI_OP_PUSH, 64},
          {JBI_OP_PUSH, 0},
          {JBI_OP_PUSH, 64},
          {JBI_OP_PUSH, 0},
          {JBI_OP_DRSCAN_CAPTURE, IN, CAP},
          {JBI_OP_PUSH, 1},
          {JBI_OP_PUSH, 32},
          {JBI_OP_PUSH_BITS, CAP}},
         int32_t(vf5)},
        {"captured scan of the first IDCODE",
         {{JBI_OP_PUSH, 65},
          {JBI_OP_PUSH, 64},
          {JBI_OP_PUSH, 0},
          {JBI_OP_PUSH, 64},
          {JBI_OP_PUSH, 0},
          {JBI_OP_DRSCAN_CAPTURE, IN, CAP},
          {JBI_OP_PUSH, 33},
          {JBI_OP_PUSH, 64},
          {JBI_OP_PUSH_BITS, CAP}},
         int32_t(vf2)},
        {"literal captured scan",
         {{JBI_OP_PUSH, 32}, {JBI_OP_PUSH, 0}, {JBI_OP_DRSCAN_VALUE_CAPTURE}},
         int32_t(vf5 << 1)},
    };
    for (const Case& c : cases) {
        PGMIO_JBI_WRITER w(2);
        w.add_array("IN", 80, false);
        w.add_array("CAP", 80, false);
        w.add_array("BITS", 32, false);
        w.add_array("OUT", 16, false);
        w.add_bool_data("MASK", {0xFF}, 8, false);
        w.add_action("PROGRAM", {w.add_procedure("MAIN", 0, 0)});
        Code code = c.code;
        code.push_back({JBI_OP_EXIT});
        assemble(w, code);
        const Result r = play(w.build(), "PROGRAM");
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.exit, c.result) << c.what;
        EXPECT_EQ(m_player->get_pending_bits(), 0) << c.what;
    }
}

// Paddings are bounded like arrays: four of 2^31 - 1 bits end the play at the first, as out of
// memory, without taking the memory.
TEST_F(JbiInterpreterTest, HugePaddingEndsAsOutOfMemory) {
    PGMIO_JBI_WRITER w(1);
    Code code;
    for (uint32_t op :
         {JBI_OP_PREDR_ONES, JBI_OP_POSTDR_ONES, JBI_OP_PREIR_ONES, JBI_OP_POSTIR_ONES}) {
        code.push_back({JBI_OP_PUSH, 0x7FFFFFFF});
        code.push_back({op});
    }
    code.push_back({JBI_OP_PUSH, 0});
    code.push_back({JBI_OP_EXIT});
    std::vector<uint32_t> at;
    const Result r = run1(w, code, &at);
    EXPECT_EQ(r.status, JBI_OUT_OF_MEMORY);
    EXPECT_EQ(r.address, at[1]);
}

// DRSTOP DRSHIFT, then two 16-bit DR scans behind a 1-bit preamble: the devices see two scans
// of 17 bits, and the player's TAP model stays where the TAP is.
TEST_F(JbiInterpreterTest, StopStateInTheShiftStateShiftsNoExtraBit) {
    PGMIO_JBI_WRITER w(2);
    w.add_action("PROGRAM", {w.add_procedure("MAIN", 0, 0)});
    assemble(w, {{JBI_OP_DRSTOP, JBI_DRSHIFT},
                 {JBI_OP_PUSH, 1},
                 {JBI_OP_PREDR_ONES},
                 {JBI_OP_PUSH, 16},
                 {JBI_OP_PUSH, 0x1111},
                 {JBI_OP_DRSCAN_VALUE},
                 {JBI_OP_PUSH, 16},
                 {JBI_OP_PUSH, 0x2222},
                 {JBI_OP_DRSCAN_VALUE},
                 {JBI_OP_PUSH, 0},
                 {JBI_OP_EXIT}});
    auto& fpga = dynamic_cast<sim::SramFpga&>(cable().device(0));
    fpga.clear_events();
    ASSERT_EQ(play(w.build(), "PROGRAM").status, 0);
    EXPECT_EQ(m_player->get_current_state(), JBI_DREXIT1);
    EXPECT_EQ(cable().device(0).state(), sim::Tap::Exit1DR);
    // The next walk ends the second scan.
    m_player->goto_state(JBI_IDLE, 0);
    ASSERT_EQ(m_player->flush(nullptr), 0);
    std::vector<uint64_t> lengths;
    for (const sim::SramFpga::Event& e : fpga.events()) {
        if (e.kind == sim::SramFpga::Event::Kind::Data) {
            lengths.push_back(e.length);
        }
    }
    EXPECT_EQ(lengths, (std::vector<uint64_t>{17, 17}));
}

TEST_F(JbiInterpreterTest, KeyProgramFrequencyControl) {
    using Notes = std::vector<std::pair<std::string, std::string>>;
    const Notes three = {
        {"MAX_FREQUENCY", "20000000"}, {"MIN_FREQUENCY", "1000000"}, {"NOM_FREQUENCY", "10000000"}};
    auto plus = [&](Notes extra) {
        Notes n = three;
        n.insert(n.end(), extra.begin(), extra.end());
        return n;
    };
    const std::vector<std::string> applied = {"Set_TCK_Frequency_KHz=10000",
                                              "Set_TCK_Frequency_Control=1",
                                              "Set_TCK_Frequency_Control=0"};
    struct Case {
        const char* what;
        Notes notes;
        const char* action;
        const char* refuse;
        int status;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"applied and undone", three, "KEY_PROGRAM", nullptr, 0, applied},
        {"needed", plus({{"NEED_FREQUENCY_CONTROL", "1"}}), "key_program", nullptr, 0, applied},
        {"not needed", plus({{"NEED_FREQUENCY_CONTROL", "0"}}), "KEY_PROGRAM", nullptr, 0, {}},
        {"a frequency missing", {three[0], three[2]}, "KEY_PROGRAM", nullptr, 0, {}},
        {"another action", three, "PROGRAM", nullptr, 0, {}},
        {"nominal 0",
         {three[0], three[1], {"NOM_FREQUENCY", "0"}},
         "KEY_PROGRAM",
         nullptr,
         0,
         {"Set_TCK_Frequency_Control=0", "Set_TCK_Frequency_Control=0"}},
        {"refused",
         three,
         "KEY_PROGRAM",
         "Set_TCK_Frequency_KHz",
         JBI_JTAG_SERVER_ERROR,
         {"Set_TCK_Frequency_Control=0"}},
    };
    for (const Case& c : cases) {
        PGMIO_JBI_WRITER w(2);
        const uint32_t main = w.add_procedure("MAIN", 0, 0);
        w.add_action("PROGRAM", {main});
        w.add_action("KEY_PROGRAM", {main});
        for (const auto& [key, value] : c.notes) {
            w.add_note(key, value);
        }
        assemble(w, {{JBI_OP_PUSH, 0}, {JBI_OP_EXIT}});
        cable().parameter_log.clear();
        if (c.refuse != nullptr) {
            cable().refuse_parameter(c.refuse);
        }
        m_messages.clear();
        const Result r = play(w.build(), c.action);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(cable().parameter_log, c.log) << c.what;
        const std::vector<std::string> texts = m_messages.texts();
        const bool refused_message =
            !texts.empty() &&
            texts.back().find("Current hardware doesn't support security key programming") !=
                std::string::npos;
        EXPECT_EQ(refused_message, c.refuse != nullptr) << c.what;
        // The handle is locked again: a scan still works.
        EXPECT_EQ(zep_run_test_idle(m_open, 1), 0u) << c.what;
    }
}

}  // namespace
