// Seeds of the play fuzz target (fuzz/jbi_play_fuzz.cpp): byte-code files made by the
// byte-code writer that reach every kind of instruction, each played as the target plays an
// input (first byte: the action; then the file) on the default bench, to its end.
//
// The committed corpus (fuzz/corpus/jbi_play_fuzz) is these seeds; to write them again, run
// this test with TAMSEL_WRITE_SEEDS naming that folder (--gtest_filter='JbiPlaySeeds.*').
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgmio_bitfield.h>
#include <kelvo/pgmio_cdf.h>
#include <kelvo/pgmio_error.h>
#include <kelvo/pgmio_jam.h>
#include <kelvo/pgmio_jbi_opcodes.h>
#include <kelvo/pgmio_jbi_writer.h>
#include <lazeba/fio_path.h>

#include "pgme_engine.h"
#include "pgme_jbi.h"
#include "sim/bench.h"
#include "support/engine_fixture.h"

namespace {

namespace fs = std::filesystem;

// Action selectors of the target's first byte.
enum : uint8_t {
    // The values are both the result of the selector modulo 9 in play() and the index into
    // kActionNames. A new action must be added to both lists in the same place, and the divisor
    // changed with them.
    PROGRAM,
    VERIFY,
    BLANKCHECK,
    CONFIGURE,
    READ_CHECKSUM,
    EXAMINE,
    KEY_PROGRAM,
    KEY_CONFIGURE,
    ERASE,
};
const char* const kActionNames[] = {"PROGRAM",     "VERIFY",        "BLANKCHECK",
                                    "CONFIGURE",   "READ_CHECKSUM", "EXAMINE",
                                    "KEY_PROGRAM", "KEY_CONFIGURE", "ERASE"};

using SEED = std::vector<uint8_t>;

// Puts the action in front of the file bytes: PROGRAM with a file starting 4A gives 00 4A and so
// on. play() takes the two apart again.
SEED seed(uint8_t action, const std::vector<uint8_t>& file) {
    SEED s{action};
    s.insert(s.end(), file.begin(), file.end());
    return s;
}

// Emits instructions; each instruction is its opcode and arguments.
void code(PGMIO_JBI_WRITER& w, const std::vector<std::vector<uint32_t>>& instructions) {
    // The number of entries picks the form: {JBI_OP_PUSH, 32} has two and is emitted with one
    // argument. Every list needs at least the opcode, and the default branch reads three
    // arguments, so it expects four entries.
    for (const auto& i : instructions) {
        const auto op = static_cast<uint8_t>(i[0]);
        switch (i.size()) {
            case 1:
                w.emit(op);
                break;
            case 2:
                w.emit(op, {i[1]});
                break;
            case 3:
                w.emit(op, {i[1], i[2]});
                break;
            default:
                w.emit(op, {i[1], i[2], i[3]});
                break;
        }
    }
}

// Holds the generators of the byte-code files, the map that names them and the player that runs
// them. The generators that need device data read it from the simulated cable, so their files fit
// the bench they are played on; the static ones depend on no device.
class JbiPlaySeeds : public tamsel::testing::ENGINE_BENCH_TEST {
  protected:
    // The hardware must be chosen before any play, since the session opens the chain through the
    // programmer's chain id.
    void SetUp() override {
        ENGINE_BENCH_TEST::SetUp();
        ASSERT_TRUE(m_programmer.set_hardware(1));
    }

    // Plays a seed as the fuzz target plays an input; true when the action succeeded.
    bool play(const SEED& s) {
        // Rebuilds the element a host would have made from a file, but with the bytes given in
        // memory; the path is only a name. The seed must hold at least its action byte.
        PGM_CHAIN_ELEMENT element;
        element.set_path(FIO_PATH("fuzz.jbc"));
        element.set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_BLANK_CHECK);
        auto* bits = new PGMIO_BITFIELD;
        bits->set_kind("jbc");
        // Skips the action byte, so the buffer starts with the file itself. A seed of one byte
        // gives an empty file, and the device type below then falls back to 0.
        bits->set_jam_buffer(std::vector<uint8_t>(s.begin() + 1, s.end()));
        bits->set_jam_device_type(s.size() > 1 ? s[1] : 0);
        element.set_bitfield(bits);
        // These are globals, so they are cleared before each play to keep one seed's progress and
        // estimate from reaching the next.
        g_last_percent = 0;
        g_jam_estimate = 0;
        // Declared after the element, so it is destroyed first and the element outlives every use
        // the session makes of it.
        PGME_JBI_SESSION session(&m_programmer);
        // The lock is tried only on an open chain. If either step fails, no action runs, but the
        // closing calls below still do.
        bool ok = session.open_chain(m_programmer.get_chain_id()) && session.lock();
        if (ok) {
            // The remainder gives every byte value an action: 9 is PROGRAM again, and 17 gives 8,
            // which is ERASE and lands in the default branch.
            switch (s[0] % 9) {
                case PROGRAM:
                    ok = session.run_program(&element);
                    break;
                case VERIFY:
                    ok = session.run_verify(&element);
                    break;
                case BLANKCHECK:
                    ok = session.run_blankcheck(&element);
                    break;
                case CONFIGURE:
                    ok = session.run_configure(&element);
                    break;
                case READ_CHECKSUM:
                    ok = session.run_read_checksum(&element);
                    break;
                case EXAMINE:
                    ok = session.run_examine(&element, nullptr);
                    break;
                case KEY_PROGRAM:
                    ok = session.run_key_program(&element);
                    break;
                case KEY_CONFIGURE:
                    ok = session.run_key_configure(&element);
                    break;
                default:
                    ok = session.run_erase(&element);
                    break;
            }
        }
        // Runs on success and failure alike, so the next seed finds the bench free.
        session.close();
        session.release_player();
        return ok;
    }

    // IR padding that leaves only `target` outside BYPASS, and its IDCODE instruction.
    void select_idcode(PGMIO_JBI_WRITER& w, unsigned target) {
        // The preamble covers the devices after the target and the postamble those before it. With
        // target 1, each side holds the instruction length of one neighbour and one DR bit.
        uint32_t pre = 0, post = 0;
        for (unsigned p = 0; p < 3; ++p) {
            if (p != target) {
                (p > target ? pre : post) += cable().device(p).ir_length();
            }
        }
        const sim::DeviceSpec& spec = cable().device(target).spec();
        // The value forms of the postamble want the count on top of the value. The count is pushed
        // first and SWAP turns the two round, which also exercises that instruction. The IR
        // postamble is ones, for BYPASS, while the DR postamble is zeros. The scan at the end
        // takes its length first and the opcode on top.
        code(w, {{JBI_OP_PUSH, pre},
                 {JBI_OP_PREIR_ONES},
                 {JBI_OP_PUSH, post},
                 {JBI_OP_PUSH, 0xFFFFFFFF},
                 {JBI_OP_SWAP},
                 {JBI_OP_POSTIR_VALUE},
                 {JBI_OP_PUSH, 2 - target},
                 {JBI_OP_PREDR_ONES},
                 {JBI_OP_PUSH, target},
                 {JBI_OP_PUSH, 0},
                 {JBI_OP_SWAP},
                 {JBI_OP_POSTDR_VALUE},
                 {JBI_OP_PUSH, spec.ir_length},
                 {JBI_OP_PUSH, *spec.opcode(3)},
                 {JBI_OP_IRSCAN_VALUE}});
    }

    // The demo chain's replay as the JAM writer writes it.
    std::vector<uint8_t> demo_replay() {
        PGM_PROGRAMMING_MODE mode{};
        std::vector<PGM_CHAIN_ELEMENT*> elements;
        std::string error;
        EXPECT_TRUE(
            PGMIO_CDF::read(FIO_PATH(std::string(TAMSEL_SOURCE_DIR) + "/examples/demo.chain"), mode,
                            elements, nullptr, true, &error))
            << error;
        PGMIO_JAM jam;
        std::vector<uint8_t> out;
        // A failed conversion is reported without leaving the function, so the elements read from
        // the chain file are still deleted below. They are plain pointers owned by this function.
        EXPECT_TRUE(jam.create_output_byte_code(&elements, &out)) << PGMIO_ERROR::last();
        for (auto* e : elements) {
            delete e;
        }
        return out;
    }

    // Scans: padding of both kinds, literal and array scans with and without capture, stop
    // states, waits and walks; the IDCODEs read must be the devices'.
    std::vector<uint8_t> scans() {
        PGMIO_JBI_WRITER w(2);
        // The last argument tells bit arrays (false) from integer arrays (true). These two hold 64
        // bits each, enough for the 32-bit scans that read IN and write OUT.
        const uint32_t in = w.add_array("IN", 64, false);
        const uint32_t out = w.add_array("OUT", 64, false);
        // All ones, so that padding taken from this array still puts the other devices into
        // BYPASS.
        const uint32_t expect = w.add_bool_data("EXPECT", {0xFF, 0xFF, 0xFF, 0xFF}, 32, false);
        // The procedure starts at the current end of the code, so it must be registered before the
        // first instruction is emitted.
        const uint32_t main = w.add_procedure("MAIN", 0, w.here());
        w.add_action("PROGRAM", {main});
        code(w, {{JBI_OP_DRSTOP, JBI_IDLE}, {JBI_OP_IRSTOP, JBI_IRPAUSE}});
        select_idcode(w, 1);
        // Length 32, then the value 0 to shift in. The capture leaves the bits read on the stack,
        // where the next instructions compare them with the IDCODE the bench gives for device 1.
        code(w, {{JBI_OP_PUSH, 32}, {JBI_OP_PUSH, 0}, {JBI_OP_DRSCAN_VALUE_CAPTURE}});
        code(w, {{JBI_OP_PUSH, *cable().device(1).spec().idcode},
                 {JBI_OP_EQ},
                 {JBI_OP_JUMP_IF_ZERO, 0}});
        // The jump is one opcode byte and a four-byte argument, so five bytes back is its own
        // address. The patch needs that address to replace the 0 target once the failure branch
        // has a place.
        const uint32_t jump = w.here() - 5;
        // Moves the target to position 0 and replaces all four paddings. The array scans that
        // follow rely on this selection until they load paddings of their own.
        select_idcode(w, 0);
        // Captured array scan: count, input end, input start, output end, output start.
        code(w, {{JBI_OP_PUSH, 32},
                 {JBI_OP_PUSH, 31},
                 {JBI_OP_PUSH, 0},
                 {JBI_OP_PUSH, 31},
                 {JBI_OP_PUSH, 0},
                 {JBI_OP_DRSCAN_CAPTURE, in, out},
                 {JBI_OP_PUSH, 0},
                 {JBI_OP_PUSH, 31},
                 {JBI_OP_PUSH_BITS, out},
                 {JBI_OP_POP},
                 // Array scans and padding from arrays.
                 {JBI_OP_PUSH, 31},
                 {JBI_OP_PUSH, 0},
                 {JBI_OP_PREDR, expect},
                 {JBI_OP_PUSH, 3},
                 {JBI_OP_PUSH, 0},
                 {JBI_OP_POSTIR, expect},
                 {JBI_OP_PUSH, 16},
                 {JBI_OP_PUSH, 0},
                 {JBI_OP_PUSH, 0},
                 {JBI_OP_DRSCAN, in},
                 {JBI_OP_PUSH, 4},
                 {JBI_OP_PUSH, 0},
                 {JBI_OP_PUSH, 0},
                 {JBI_OP_IRSCAN, in},
                 {JBI_OP_PUSH, 8},
                 {JBI_OP_PUSH, 0x5A},
                 {JBI_OP_IRSCAN_VALUE_CAPTURE},
                 {JBI_OP_POP},
                 {JBI_OP_DRSTOP, JBI_DRSHIFT},
                 {JBI_OP_PUSH, 8},
                 {JBI_OP_PUSH, 0xA5},
                 {JBI_OP_DRSCAN_VALUE},
                 {JBI_OP_DRSTOP, JBI_DRPAUSE},
                 {JBI_OP_PUSH, 8},
                 {JBI_OP_PUSH, 0xA5},
                 {JBI_OP_DRSCAN_VALUE},
                 // Waits: (f2: 0 0) microseconds cycles.
                 {JBI_OP_PUSH, 0},
                 {JBI_OP_PUSH, 0},
                 {JBI_OP_PUSH, 100},
                 {JBI_OP_PUSH, 20},
                 {JBI_OP_WAIT, JBI_IDLE, JBI_DRPAUSE},
                 {JBI_OP_STATE, JBI_IRPAUSE},
                 {JBI_OP_STATE_2, JBI_RESET},
                 {JBI_OP_STATE, JBI_IDLE},
                 {JBI_OP_PUSH, 0},
                 {JBI_OP_EXIT}});
        // The failure of the first compare exits with a code of its own.
        w.patch(jump, 0, w.here());
        // Reached only through the patched jump, as the main path has already exited with 0. The
        // nonzero code makes play() return false, so a wrong IDCODE fails the test.
        code(w, {{JBI_OP_PUSH, 6}, {JBI_OP_EXIT}});
        return w.build();
    }

    // Format 1: arithmetic, stack work, branches, a call, a loop and messages. The list sets
    // DO_PROGRAM, which picks the branch that exits with 0.
    static std::vector<uint8_t> format1_flow() {
        PGMIO_JBI_WRITER w(1);
        const uint32_t i = w.add_scalar("I", 0);
        const uint32_t sum = w.add_scalar("SUM", 0);
        // Starts at 0. Only a player that sets it from the action's list gets past the branch on
        // it; otherwise the file exits with 3 and the play fails.
        const uint32_t go = w.add_scalar("DO_PROGRAM", 0);
        code(w, {{JBI_OP_PUSH, 0}, {JBI_OP_POP_VAR, sum}, {JBI_OP_PUSH, 1}, {JBI_OP_POP_VAR, i}});
        // for I = 1 to 10: SUM += I (loop top, end, step on the stack).
        const uint32_t top_push = w.emit(JBI_OP_PUSH, {0});
        // The stack now holds the loop's top address, the end 10 and the step 1, in that order.
        // The address was pushed as 0, because the loop top is known only after these pushes; it
        // is patched in just below.
        code(w, {{JBI_OP_PUSH, 10}, {JBI_OP_PUSH, 1}});
        const uint32_t top = w.here();
        w.patch(top_push, 0, top);
        code(w, {{JBI_OP_PUSH_VAR, sum},
                 {JBI_OP_PUSH_VAR, i},
                 {JBI_OP_ADD},
                 {JBI_OP_POP_VAR, sum},
                 {JBI_OP_NEXT, i}});
        // emit returns the address of the instruction, which is kept because the routine is placed
        // after both exits and its address is not yet known.
        const uint32_t call = w.emit(JBI_OP_CALL, {0});
        code(w, {{JBI_OP_PUSH_VAR, go}, {JBI_OP_JUMP_IF_ZERO, 0}});
        // Again the address of the five-byte jump just emitted. Taking it after any further
        // instruction would patch the wrong place.
        const uint32_t skip = w.here() - 5;
        code(w, {{JBI_OP_PUSH, 0}, {JBI_OP_EXIT}});
        w.patch(skip, 0, w.here());
        // The branch for a DO_PROGRAM of 0. It also ends the main code, so that running on into
        // the called routine is impossible.
        code(w, {{JBI_OP_PUSH, 3}, {JBI_OP_EXIT}});
        // The called routine: every arithmetic and stack instruction once, then messages.
        w.patch(call, 0, w.here());
        // The first chain runs 7 - 3 = 4, times 6 = 24, over 5 = 4, modulo 3 = 1, shifted left 4 =
        // 16, right 1 = 8, inverted = -9, absolute 9, and 0xF0 = 0, or 1 = 1, xor 3 = 2. The
        // comparisons then use up that 2 and the last result is popped. In the masked compare, 5
        // and 0x15 agree in the low four bits that 0xF selects.
        code(w,
             {{JBI_OP_PUSH, 7},     {JBI_OP_PUSH, 3}, {JBI_OP_SUB},        {JBI_OP_PUSH, 6},
              {JBI_OP_MUL},         {JBI_OP_PUSH, 5}, {JBI_OP_DIV},        {JBI_OP_PUSH, 3},
              {JBI_OP_MOD},         {JBI_OP_PUSH, 4}, {JBI_OP_SHL},        {JBI_OP_PUSH, 1},
              {JBI_OP_SHR},         {JBI_OP_NOT},     {JBI_OP_ABS},        {JBI_OP_PUSH, 0xF0},
              {JBI_OP_AND},         {JBI_OP_PUSH, 1}, {JBI_OP_OR},         {JBI_OP_PUSH, 3},
              {JBI_OP_XOR},         {JBI_OP_DUP},     {JBI_OP_GT},         {JBI_OP_LOGICAL_NOT},
              {JBI_OP_PUSH_ZERO},   {JBI_OP_LT},      {JBI_OP_POP},        {JBI_OP_PUSH, 8},
              {JBI_OP_PUSH, 0xF},   {JBI_OP_PUSH, 5}, {JBI_OP_PUSH, 0x15}, {JBI_OP_COMPARE_MASKED},
              {JBI_OP_PRINT_NUMBER}});
        // Nine different values, with 1 on top, give the instructions that reorder the stack
        // something to move.
        code(w, {{JBI_OP_PUSH, 9},
                 {JBI_OP_PUSH, 8},
                 {JBI_OP_PUSH, 7},
                 {JBI_OP_PUSH, 6},
                 {JBI_OP_PUSH, 5},
                 {JBI_OP_PUSH, 4},
                 {JBI_OP_PUSH, 3},
                 {JBI_OP_PUSH, 2},
                 {JBI_OP_PUSH, 1},
                 {JBI_OP_SHUFFLE},
                 {JBI_OP_SWAP_N, 3},
                 {JBI_OP_DUP_N, 2}});
        for (int n = 0; n < 12; ++n) {
            w.emit(JBI_OP_POP);
        }
        // Builds one message in pieces, a string, the number 55 and a character, and PRINT sends
        // what has been gathered. RETURN then goes back to the branch on DO_PROGRAM.
        code(w, {{JBI_OP_APPEND_STRING, w.add_string("Sum ")},
                 {JBI_OP_PUSH_VAR, sum},
                 {JBI_OP_PRINT_NUMBER},
                 {JBI_OP_PUSH, '!'},
                 {JBI_OP_PRINT_CHAR},
                 {JBI_OP_PRINT},
                 {JBI_OP_NOP},
                 {JBI_OP_SWAP},
                 {JBI_OP_RETURN}});
        return w.build();
    }

    // Arrays of every storage kind: element and bit access, copies, growth, compares.
    static std::vector<uint8_t> arrays() {
        PGMIO_JBI_WRITER w(2);
        const uint32_t ints = w.add_array("INTS", 4, true);
        const uint32_t bits = w.add_array("BITS", 64, false);
        const uint32_t words = w.add_int_data("WORDS", {10, 20, 30});
        std::vector<uint8_t> packed(300);
        // Every seventh byte is 0xA5 and the others hold n / 50, so bytes 1 to 6 are 0 and byte
        // 299 is 5. The data thus has short runs of equal bytes with regular breaks, and not one
        // constant block.
        for (size_t n = 0; n < packed.size(); ++n) {
            packed[n] = static_cast<uint8_t>(n % 7 == 0 ? 0xA5 : n / 50);
        }
        const uint32_t big = w.add_bool_data("PACKED", packed, 0, true);
        const uint32_t plain = w.add_bool_data("PLAIN", {0xF0, 0x0F}, 16, false);
        // All sixteen bits set, so the compare below looks at every bit of PLAIN.
        const uint32_t mask = w.add_bool_data("MASK", {0xFF, 0xFF}, 16, false);
        // The procedure address is taken while the code is still empty, so MAIN begins with the
        // first instruction below.
        w.add_action("VERIFY", {w.add_procedure("MAIN", 0, w.here())});
        // Element access takes the index from the top of the stack: WORDS[1] is 20, and it is
        // stored with index 2 above it. The compare of PLAIN with itself finds them equal, so the
        // jump after it is not taken. The resizes come last and double BITS from 64 to 128 and
        // take INTS from 4 to 16.
        code(w, {// INTS[2] = WORDS[1]
                 {JBI_OP_PUSH, 1},
                 {JBI_OP_PUSH_ELEMENT, words},
                 {JBI_OP_PUSH, 2},
                 {JBI_OP_POP_ELEMENT, ints},
                 {JBI_OP_PUSH, 2},
                 {JBI_OP_PUSH_ELEMENT, ints},
                 {JBI_OP_POP},
                 // BITS[7..4] = 0xD, read back
                 {JBI_OP_PUSH, 0xD},
                 {JBI_OP_PUSH, 4},
                 {JBI_OP_PUSH, 7},
                 {JBI_OP_POP_BITS, bits},
                 {JBI_OP_PUSH, 4},
                 {JBI_OP_PUSH, 7},
                 {JBI_OP_PUSH_BITS, bits},
                 {JBI_OP_POP},
                 // Copy PACKED[15..0] to BITS[31..16]: source start, end, destination start, end.
                 {JBI_OP_PUSH, 31},
                 {JBI_OP_PUSH, 16},
                 {JBI_OP_PUSH, 15},
                 {JBI_OP_PUSH, 0},
                 {JBI_OP_COPY_BITS, big, bits},
                 // Reversed: destination start, source start, count.
                 {JBI_OP_PUSH, 40},
                 {JBI_OP_PUSH, 0},
                 {JBI_OP_PUSH, 16},
                 {JBI_OP_REVERSE_BITS, bits, plain},
                 // PLAIN against itself under MASK.
                 {JBI_OP_PUSH, 15},
                 {JBI_OP_PUSH, 0},
                 {JBI_OP_PUSH, 15},
                 {JBI_OP_PUSH, 0},
                 {JBI_OP_PUSH, 15},
                 {JBI_OP_PUSH, 0},
                 {JBI_OP_COMPARE, plain, plain, mask},
                 {JBI_OP_JUMP_IF_ZERO, 0},
                 // Growth of both kinds.
                 {JBI_OP_PUSH, 128},
                 {JBI_OP_RESIZE, bits},
                 {JBI_OP_PUSH, 16},
                 {JBI_OP_RESIZE, ints},
                 {JBI_OP_PUSH, 0},
                 {JBI_OP_EXIT}});
        return w.build();
    }

    // One file of every action: optional and recommended procedures that the list of each
    // action turns on or off.
    static std::vector<uint8_t> procedures() {
        PGMIO_JBI_WRITER w(2);
        const uint32_t count = w.add_scalar("COUNT", 0);
        std::vector<uint32_t> chain;
        // MAIN has no attribute and so runs in every action. The others are marked optional or
        // recommended, which lets an action's list switch them.
        const std::pair<const char*, uint8_t> procs[] = {{"MAIN", 0},
                                                         {"DO_ERASE", JBI_PROC_OPTIONAL},
                                                         {"DO_BLANKCHECK", JBI_PROC_OPTIONAL},
                                                         {"DO_PROGRAM", JBI_PROC_OPTIONAL},
                                                         {"DO_VERIFY", JBI_PROC_RECOMMENDED},
                                                         {"DO_READ_USERCODE", JBI_PROC_OPTIONAL},
                                                         {"DO_EXAMINE", JBI_PROC_OPTIONAL}};
        for (const auto& [name, attribute] : procs) {
            // The address is read before this procedure's body is emitted, so each entry points at
            // its own code. The ids are gathered in the order in which the procedures are to run.
            chain.push_back(w.add_procedure(name, attribute, w.here()));
            // Each body adds 1 to COUNT and prints its own name, so the messages show which
            // procedures ran. It returns instead of exiting, as an EXIT here would end the play
            // before the rest of the chain. A play of this file ends when the last procedure
            // returns.
            code(w, {{JBI_OP_PUSH_VAR, count},
                     {JBI_OP_PUSH, 1},
                     {JBI_OP_ADD},
                     {JBI_OP_POP_VAR, count},
                     {JBI_OP_APPEND_STRING, w.add_string(name)},
                     {JBI_OP_PRINT},
                     {JBI_OP_RETURN}});
        }
        // Every action gets the same full chain, so what differs between two plays of this file
        // comes from the action chosen and not from the code.
        for (const char* action : kActionNames) {
            w.add_action(action, chain);
        }
        return w.build();
    }

    // KEY_PROGRAM with the frequency notes: the TCK is set for the play and undone after it.
    static std::vector<uint8_t> key_program() {
        PGMIO_JBI_WRITER w(2);
        // Notes are text, so the frequencies are written as decimal strings. The nominal 6000000
        // lies between the minimum and the maximum.
        w.add_note("MAX_FREQUENCY", "10000000");
        w.add_note("MIN_FREQUENCY", "1000000");
        w.add_note("NOM_FREQUENCY", "6000000");
        w.add_note("NEED_FREQUENCY_CONTROL", "1");
        w.add_action("KEY_PROGRAM", {w.add_procedure("MAIN", 0, w.here())});
        // The body only goes to idle and exits with 0, since the notes are what this file is there
        // to exercise.
        code(w, {{JBI_OP_STATE, JBI_IDLE}, {JBI_OP_PUSH, 0}, {JBI_OP_EXIT}});
        return w.build();
    }

    // Exports: the nCS pin, a traced value and an array.
    static std::vector<uint8_t> exports() {
        PGMIO_JBI_WRITER w(2);
        const uint32_t data = w.add_bool_data("DATA", {0x12, 0x34}, 16, false);
        w.add_action("EXAMINE", {w.add_procedure("MAIN", 0, w.here())});
        // Each export pops the value pushed before it. SET_NCS is written low and then high, once
        // in capitals and once in small letters, so both spellings are played and the pin ends
        // high. For the array the instruction's argument is the exported name, so the array itself
        // is passed as a number on the stack.
        code(w, {{JBI_OP_PUSH, 0},
                 {JBI_OP_EXPORT, w.add_string("SET_NCS")},
                 {JBI_OP_PUSH, 1},
                 {JBI_OP_EXPORT, w.add_string("set_ncs")},
                 {JBI_OP_PUSH, 0x1234},
                 {JBI_OP_EXPORT, w.add_string("USERCODE")},
                 {JBI_OP_PUSH, 16},
                 {JBI_OP_PUSH, 0},
                 {JBI_OP_PUSH, data},
                 {JBI_OP_EXPORT_ARRAY, w.add_string("DATA")},
                 {JBI_OP_PUSH, 0},
                 {JBI_OP_EXIT}});
        return w.build();
    }

    // The keys become the file names when seeds are written, so they must be unique and valid as
    // names. There are 11 entries, five of them from the loop over the procedures file.
    std::map<std::string, SEED> seeds() {
        std::map<std::string, SEED> out;
        out["demo-configure"] = seed(CONFIGURE, demo_replay());
        out["scans-program"] = seed(PROGRAM, scans());
        out["format1-flow"] = seed(PROGRAM, format1_flow());
        out["arrays-verify"] = seed(VERIFY, arrays());
        // The same file five times, with only the first byte changed: ERASE gives
        // procedures-ERASE, which starts with 8.
        for (uint8_t action : {PROGRAM, BLANKCHECK, ERASE, EXAMINE, READ_CHECKSUM}) {
            out[std::string("procedures-") + kActionNames[action]] = seed(action, procedures());
        }
        out["key-program"] = seed(KEY_PROGRAM, key_program());
        out["exports-examine"] = seed(EXAMINE, exports());
        return out;
    }

    PGME_PROGRAMMER m_programmer;
};

TEST_F(JbiPlaySeeds, EverySeedPlaysToItsEnd) {
    const char* write_to = std::getenv("TAMSEL_WRITE_SEEDS");
    for (const auto& [name, s] : seeds()) {
        // A failed seed is reported with the last message posted, and the loop goes on to the
        // others. The list of messages may be empty, in which case only the name is shown.
        EXPECT_TRUE(play(s)) << name << ": "
                             << (m_messages.texts().empty() ? std::string()
                                                            : m_messages.texts().back());
        // Unset and empty both mean that nothing is written, so a normal run leaves the corpus
        // alone.
        if (write_to != nullptr && *write_to != '\0') {
            // Binary mode keeps the bytes unchanged on systems that translate line ends. The
            // stream does not create folders, so the one named must already exist.
            std::ofstream f(fs::path(write_to) / (name + ".seed"), std::ios::binary);
            f.write(reinterpret_cast<const char*>(s.data()), std::streamsize(s.size()));
        }
    }
}

// The committed seeds play as well: a change of the file format shows here first. (Inputs a
// fuzzer adds to the folder have other names and may end anyhow.)
TEST_F(JbiPlaySeeds, CommittedSeedsPlayToTheirEnd) {
    const fs::path dir = fs::path(TAMSEL_SOURCE_DIR) / "fuzz" / "corpus" / "jbi_play_fuzz";
    unsigned n = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        // Only the names this test writes are counted and played; anything else in the folder is
        // passed over.
        if (entry.path().extension() != ".seed") {
            continue;
        }
        std::ifstream f(entry.path(), std::ios::binary);
        // The stream buffer iterators read raw bytes, whereas formatted reading would skip those
        // that look like white space. The braces still pick the range constructor, as an iterator
        // does not convert to a byte.
        const SEED s{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
        // play() reads the first byte and copies from the second on, so an empty file must stop
        // the test here.
        ASSERT_FALSE(s.empty()) << entry.path();
        EXPECT_TRUE(play(s)) << entry.path();
        ++n;
    }
    // Catches a seed that was added, renamed or removed in seeds() without writing the folder
    // again. Only the number is compared, so a generator whose bytes changed still passes here
    // until its seed is written anew.
    EXPECT_EQ(n, seeds().size());
}

}  // namespace
