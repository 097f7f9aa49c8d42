// Programming-data records of the row-organised CPLD and configuration-device families: the
// geometry of a device tree, its data fields, and the mapped data (word records and row
// records) that the algorithms read and fill. docs/file-formats.md describes how a programming
// file carries them.
#pragma once

#include <cstdint>
#include <vector>

// Geometry of one device tree.
class PGMIO_DEVICE_CONSTANTS {
  public:
    static constexpr unsigned MAX_ADDRESS_BITS = 320;
    static constexpr unsigned MAX_ROW_BITS = 4096;
    // A column word holds one bit per block.
    static constexpr unsigned MAX_BLOCKS = 32;

    unsigned get_n_blocks() const { return m_blocks; }
    unsigned get_n_gia_bits() const { return m_gia_bits; }
    unsigned get_n_address_bits() const { return m_address_bits; }
    // Bits of one row in the data register.
    unsigned get_row_bits() const { return m_blocks * 80 + m_gia_bits; }

    unsigned m_blocks = 0;        // B: 80-bit segments of a row
    unsigned m_gia_bits = 0;      // G
    unsigned m_address_bits = 0;  // A: bits of the row-address register
};

// One data field of a tree: a rectangle of row records (columns) and words (rows).
class PGMIO_PCF_FIELD {
  public:
    // A field whose cells the verify mask forces.
    static constexpr uint16_t FLAG_VERIFY_MASK = 0x400;
    // A field that holds silicon-ID words.
    static constexpr uint16_t FLAG_SILICON_ID = 0x10;

    uint16_t get_start_col() const { return m_start_col; }
    uint16_t get_start_row() const { return m_start_row; }
    uint16_t get_n_cols() const { return m_n_cols; }
    uint16_t get_n_rows() const { return m_n_rows; }
    uint32_t get_mask() const { return m_mask; }
    uint16_t get_flags() const { return m_flags; }

    uint16_t m_start_col = 0;
    uint16_t m_start_row = 0;
    uint16_t m_n_cols = 0;
    uint16_t m_n_rows = 0;
    uint32_t m_mask = 0;
    uint16_t m_flags = 0;
};

// Words at fixed places of a row: silicon-ID, security and program-done words. Word i sits at
// column (or row-byte address) get_first_column() + i of row get_row().
class PGMIO_PCF_WORD_RECORD {
  public:
    uint32_t get_row() const { return m_row; }
    uint32_t get_first_column() const { return m_first_column; }
    uint32_t get_n_words() const { return static_cast<uint32_t>(m_data.size()); }
    uint32_t* get_data() { return m_data.data(); }
    const uint32_t* get_data() const { return m_data.data(); }
    const uint32_t* get_mask() const { return m_mask.data(); }

    uint32_t m_row = 0;
    uint32_t m_first_column = 0;
    std::vector<uint32_t> m_data;  // the silicon-ID family writes what it read here
    std::vector<uint32_t> m_mask;  // same length as m_data
};

// One row of the array as column words from get_base_column() on: what to program (may be
// absent), what was read back, and which cells belong to the row.
class PGMIO_PCF_ROW_RECORD {
  public:
    uint32_t get_base_column() const { return m_base_column; }
    uint32_t get_n_words() const { return m_n_words; }
    bool has_pattern() const { return !m_pattern.empty(); }
    // Null when the row has no pattern words.
    uint32_t* get_pattern() { return m_pattern.empty() ? nullptr : m_pattern.data(); }
    const uint32_t* get_pattern() const { return m_pattern.empty() ? nullptr : m_pattern.data(); }
    uint32_t* get_read_back() { return m_read_back.data(); }
    const uint32_t* get_read_back() const { return m_read_back.data(); }
    const uint32_t* get_verify_mask() const { return m_verify_mask.data(); }
    const uint32_t* get_row_mask() const { return m_row_mask.data(); }

    uint32_t m_base_column = 0;
    uint32_t m_n_words = 0;
    std::vector<uint32_t> m_pattern;      // n words, or empty
    std::vector<uint32_t> m_read_back;    // n words
    std::vector<uint32_t> m_verify_mask;  // n words: cells compared after programming
    std::vector<uint32_t> m_row_mask;     // n words: the cells of the row
};

// The mapped data of one device tree. Row record k describes row k.
class PGMIO_PCF_MAPPED_DATA {
  public:
    // Column-word buffers of the algorithms hold this many words.
    static constexpr unsigned MAX_ROW_WORDS = 256;

    unsigned get_n_sid_words() const { return static_cast<unsigned>(m_sid_words.size()); }
    unsigned get_n_security_words() const { return static_cast<unsigned>(m_security_words.size()); }
    unsigned get_n_done_words() const { return static_cast<unsigned>(m_done_words.size()); }
    unsigned get_n_rows() const { return static_cast<unsigned>(m_rows.size()); }
    // Sum of the word counts of the silicon-ID records.
    unsigned get_total_sid_words() const;
    // Sum of the word counts of the rows that have pattern words.
    uint64_t get_total_pattern_words() const;

    std::vector<PGMIO_PCF_WORD_RECORD> m_sid_words;
    std::vector<PGMIO_PCF_WORD_RECORD> m_security_words;
    std::vector<PGMIO_PCF_WORD_RECORD> m_done_words;
    std::vector<PGMIO_PCF_ROW_RECORD> m_rows;
};
