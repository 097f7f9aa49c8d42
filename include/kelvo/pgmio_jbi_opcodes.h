// Instruction codes and TAP state numbers of STAPL byte-code, shared by the player, the
// byte-code writer and the tests. The top two bits of an instruction code give the number of
// 32-bit arguments that follow it. The comment of a code gives its stack operands, top of the
// stack last; "f2" marks operands that only format-2 files push.
#pragma once

#include <cstdint>

// TAP controller states, numbered as the byte-code numbers them.
enum JBI_TAP_STATE : uint32_t {
    JBI_RESET = 0,
    JBI_IDLE = 1,
    JBI_DRSELECT = 2,
    JBI_DRCAPTURE = 3,
    JBI_DRSHIFT = 4,
    JBI_DREXIT1 = 5,
    JBI_DRPAUSE = 6,
    JBI_DREXIT2 = 7,
    JBI_DRUPDATE = 8,
    JBI_IRSELECT = 9,
    JBI_IRCAPTURE = 10,
    JBI_IRSHIFT = 11,
    JBI_IREXIT1 = 12,
    JBI_IRPAUSE = 13,
    JBI_IREXIT2 = 14,
    JBI_IRUPDATE = 15,
};

enum JBI_OPCODE : uint8_t {
    // No arguments.
    JBI_OP_NOP = 0x00,
    JBI_OP_DUP = 0x01,   // x -> x x
    JBI_OP_SWAP = 0x02,  // x y -> y x
    JBI_OP_ADD = 0x03,   // x y -> x+y (the same for the next eleven)
    JBI_OP_SUB = 0x04,
    JBI_OP_MUL = 0x05,
    JBI_OP_DIV = 0x06,
    JBI_OP_MOD = 0x07,
    JBI_OP_SHL = 0x08,
    JBI_OP_SHR = 0x09,  // arithmetic
    JBI_OP_NOT = 0x0A,  // bitwise complement of the top
    JBI_OP_AND = 0x0B,
    JBI_OP_OR = 0x0C,
    JBI_OP_XOR = 0x0D,
    JBI_OP_LOGICAL_NOT = 0x0E,
    JBI_OP_GT = 0x0F,
    JBI_OP_LT = 0x10,
    JBI_OP_RETURN = 0x11,                // position (format 2: none, next procedure)
    JBI_OP_COMPARE_MASKED = 0x12,        // count mask y x -> equal
    JBI_OP_PRINT_NUMBER = 0x13,          // x: appended to the message
    JBI_OP_PRINT = 0x14,                 // prints the message and clears it
    JBI_OP_DRSCAN_VALUE = 0x15,          // count value
    JBI_OP_DRSCAN_VALUE_CAPTURE = 0x16,  // count value -> captured
    JBI_OP_IRSCAN_VALUE = 0x17,          // count value
    JBI_OP_IRSCAN_VALUE_CAPTURE = 0x18,  // count value -> captured
    JBI_OP_PREDR_ONES = 0x1C,            // count
    JBI_OP_PREDR_VALUE = 0x1D,           // value count
    JBI_OP_POSTDR_ONES = 0x1E,
    JBI_OP_POSTDR_VALUE = 0x1F,
    JBI_OP_PREIR_ONES = 0x20,
    JBI_OP_PREIR_VALUE = 0x21,
    JBI_OP_POSTIR_ONES = 0x22,
    JBI_OP_POSTIR_VALUE = 0x23,
    JBI_OP_PRINT_CHAR = 0x24,  // character
    JBI_OP_EXIT = 0x25,        // exit code
    JBI_OP_EQ = 0x26,
    JBI_OP_POP = 0x27,
    JBI_OP_ABS = 0x2C,
    JBI_OP_SHUFFLE = 0x2D,  // the fixed reordering of a nine-entry frame
    JBI_OP_PUSH_ZERO = 0x2F,
    // One argument.
    JBI_OP_PUSH = 0x40,           // value
    JBI_OP_PUSH_VAR = 0x41,       // symbol
    JBI_OP_JUMP = 0x42,           // position
    JBI_OP_CALL = 0x43,           // position; pushes the return position
    JBI_OP_NEXT = 0x44,           // loop variable; top end step
    JBI_OP_APPEND_STRING = 0x45,  // string-table offset
    JBI_OP_STATE = 0x47,          // TAP state
    JBI_OP_STATE_2 = 0x48,        // TAP state (the same walk)
    JBI_OP_IRSTOP = 0x49,         // TAP state
    JBI_OP_DRSTOP = 0x4A,         // TAP state
    JBI_OP_SWAP_N = 0x4B,         // depth - 1
    JBI_OP_DUP_N = 0x4C,          // depth - 1
    JBI_OP_POP_VAR = 0x4D,        // symbol; value
    JBI_OP_POP_ELEMENT = 0x4E,    // integer array; value index
    JBI_OP_POP_BITS = 0x4F,       // Boolean array; value start end (format 1: count)
    JBI_OP_JUMP_IF_ZERO = 0x50,   // position; x
    JBI_OP_DRSCAN = 0x51,         // Boolean array; count (f2: unused) start
    JBI_OP_IRSCAN = 0x52,         // Boolean array; count (f2: unused) start
    JBI_OP_PREDR = 0x53,          // Boolean array; end start (format 1: count start)
    JBI_OP_POSTDR = 0x54,
    JBI_OP_PREIR = 0x55,
    JBI_OP_POSTIR = 0x56,
    JBI_OP_EXPORT = 0x57,        // key string; value
    JBI_OP_PUSH_ELEMENT = 0x58,  // integer array; index -> element
    JBI_OP_PUSH_BITS = 0x59,     // Boolean array; start end (format 1: count) -> bits
    JBI_OP_RESIZE = 0x5A,        // array; new size
    JBI_OP_EXPORT_ARRAY = 0x5C,  // key string; y x array-symbol
    // Two arguments.
    JBI_OP_COPY_BITS = 0x80,       // source, destination arrays; see the interpreter
    JBI_OP_REVERSE_BITS = 0x81,    // destination, source arrays; destination-start start count
    JBI_OP_DRSCAN_CAPTURE = 0x82,  // input, output arrays; count in-end in-start out-end out-start
    JBI_OP_IRSCAN_CAPTURE = 0x83,
    JBI_OP_WAIT = 0x84,  // wait state, end state; (f2: 0 0) microseconds cycles
    // Three arguments.
    JBI_OP_COMPARE = 0xC0,  // arrays, expected, mask; ranges (format 1: count starts)
};

// Number of 32-bit arguments that follow an instruction code.
inline constexpr unsigned jbi_argument_count(uint8_t opcode) {
    return opcode >> 6;
}

// Whether the player executes this instruction code (every other is an illegal instruction).
inline constexpr bool jbi_opcode_valid(uint8_t opcode) {
    return opcode <= JBI_OP_IRSCAN_VALUE_CAPTURE ||
           (opcode >= JBI_OP_PREDR_ONES && opcode <= JBI_OP_POP) || opcode == JBI_OP_ABS ||
           opcode == JBI_OP_SHUFFLE || opcode == JBI_OP_PUSH_ZERO ||
           (opcode >= JBI_OP_PUSH && opcode <= JBI_OP_APPEND_STRING) ||
           (opcode >= JBI_OP_STATE && opcode <= JBI_OP_RESIZE) || opcode == JBI_OP_EXPORT_ARRAY ||
           (opcode >= JBI_OP_COPY_BITS && opcode <= JBI_OP_WAIT) || opcode == JBI_OP_COMPARE;
}
