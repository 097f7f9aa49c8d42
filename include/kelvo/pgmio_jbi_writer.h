// Builds STAPL byte-code files (format 1 or 2) in memory: strings, symbols, initial array data
// (plain or compressed), actions with their procedures, notes and the instructions. The layout
// is the one the player and kelvo/pgmio_jbi.h read.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

// Symbol attributes the writer uses.
inline constexpr uint8_t JBI_ATTR_SCALAR = 0x04;
inline constexpr uint8_t JBI_ATTR_BOOL_ARRAY = 0x08;       // writable, zeroed
inline constexpr uint8_t JBI_ATTR_INT_ARRAY = 0x19;        // writable, zeroed
inline constexpr uint8_t JBI_ATTR_BOOL_DATA = 0x0C;        // initial bits, in place
inline constexpr uint8_t JBI_ATTR_BOOL_COMPRESSED = 0x0E;  // initial bits, compressed
inline constexpr uint8_t JBI_ATTR_INT_DATA = 0x1C;         // initial words, in place

inline constexpr uint8_t JBI_PROC_OPTIONAL = 1;
inline constexpr uint8_t JBI_PROC_RECOMMENDED = 2;

class PGMIO_JBI_WRITER {
  public:
    // format: 1 or 2 (std::invalid_argument otherwise).
    explicit PGMIO_JBI_WRITER(int format);

    int format() const { return m_format; }

    // Offset of text in the string table (each text stored once).
    uint32_t add_string(const std::string& text);
    // Bytes appended to the data section; returns their offset in it.
    uint32_t add_data(const std::vector<uint8_t>& bytes);

    // Symbols; each returns the symbol's index.
    uint32_t add_symbol(const std::string& name, uint8_t attribute, uint32_t value,
                        uint32_t dimension);
    uint32_t add_scalar(const std::string& name, int32_t value);
    // A zeroed writable array of dimension elements (bits, or 32-bit integers).
    uint32_t add_array(const std::string& name, uint32_t dimension, bool integer);
    // A Boolean array with initial bits (bit i is bit i % 8 of byte i / 8), stored plainly or
    // compressed. A compressed array's size is 8 x the byte count.
    uint32_t add_bool_data(const std::string& name, const std::vector<uint8_t>& bytes,
                           uint32_t bit_count, bool compressed);
    // An integer array with initial values (stored as 32-bit big-endian words).
    uint32_t add_int_data(const std::string& name, const std::vector<int32_t>& values);

    // Procedures and actions (format 2). A procedure's code starts at code_offset (relative to
    // the code section). An action chains its procedures in the given order; returns its index.
    uint32_t add_procedure(const std::string& name, uint8_t attribute, uint32_t code_offset);
    uint32_t add_action(const std::string& name, const std::vector<uint32_t>& procedures);

    void add_note(const std::string& key, const std::string& value);

    // Instructions. emit checks that the argument count matches the opcode's top two bits
    // (std::invalid_argument otherwise) and returns the instruction's code offset.
    uint32_t here() const { return uint32_t(m_code.size()); }
    uint32_t emit(uint8_t opcode, std::initializer_list<uint32_t> args = {});
    // Raw bytes (for malformed code).
    void emit_bytes(const std::vector<uint8_t>& bytes);
    // Replaces argument index of the instruction at code offset at (forward jumps).
    void patch(uint32_t at, int index, uint32_t value);

    // The whole file.
    std::vector<uint8_t> build() const;

    // Compressed block of data in the player's format: u32 little-endian length, then tokens.
    static std::vector<uint8_t> compress(const std::vector<uint8_t>& data);
    static void put_be32(std::vector<uint8_t>& out, size_t offset, uint32_t value);

    // Header field offsets for this format (absolute file offsets).
    size_t header_size() const;
    size_t string_table_field() const { return 4 + d(); }
    size_t note_table_field() const { return 8 + d(); }
    size_t symbol_table_field() const { return 16 + d(); }
    size_t data_section_field() const { return 20 + d(); }
    size_t code_section_field() const { return 24 + d(); }
    size_t code_end_field() const { return 28 + d(); }
    size_t action_count_field() const { return 40 + d(); }
    size_t procedure_count_field() const { return 44 + d(); }
    size_t note_count_field() const { return 44 + 2 * d(); }
    size_t symbol_count_field() const { return 48 + 2 * d(); }

  private:
    struct SYMBOL {
        uint8_t attribute;
        uint32_t name;
        uint32_t value;
        uint32_t dimension;
    };
    struct PROCEDURE {
        uint32_t name;
        uint32_t next;
        uint8_t attribute;
        uint32_t code_offset;
    };
    struct ACTION {
        uint32_t name;
        uint32_t first;
    };
    size_t d() const { return m_format == 2 ? 8 : 0; }

    int m_format;
    std::string m_strings;
    std::map<std::string, uint32_t> m_string_offsets;
    std::vector<uint8_t> m_data;
    std::vector<SYMBOL> m_symbols;
    std::vector<PROCEDURE> m_procedures;
    std::vector<ACTION> m_actions;
    std::vector<std::pair<uint32_t, uint32_t>> m_notes;
    std::vector<uint8_t> m_code;
};
