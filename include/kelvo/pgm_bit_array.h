// Bit buffers of the data model. Bit 0 is bit 0 (least significant) of byte 0 and is the
// first bit shifted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class PGM_BIT_ARRAY {
  public:
    PGM_BIT_ARRAY() = default;
    explicit PGM_BIT_ARRAY(uint32_t n_bits, bool value = false) { init_array(n_bits, value); }

    // Sets the length and every bit to value.
    void init_array(uint32_t n_bits, bool value = false);
    // Changes the length, keeping the bits that remain; new bits are value.
    void resize(uint32_t n_bits, bool value = false);
    // Clears every bit to 0; the length stays.
    void erase();
    // Sets every bit to 1; the length stays.
    void fill_ones();

    uint32_t n_bits() const { return m_n_bits; }
    uint32_t size() const { return m_n_bits; }
    uint32_t n_bytes() const { return static_cast<uint32_t>(m_bytes.size()); }

    // Bits past the end read as 0. Writing past the end throws std::out_of_range.
    bool get_bit(uint32_t index) const;
    void set_bit(uint32_t index, bool value);
    bool operator[](uint32_t index) const { return get_bit(index); }

    // Up to 32 (16) bits from bit offset, bit offset + i becoming bit i of the result.
    uint32_t get_data_in_dword(uint32_t offset, uint32_t n_bits) const;
    uint16_t get_data_in_word(uint32_t offset, uint32_t n_bits) const;
    void set_data_in_dword(uint32_t offset, uint32_t n_bits, uint32_t value);
    // Copies n_bits bits from src (bit 0 of byte 0 first) to bit offset of this array.
    void set_data_from_bytes(uint32_t offset, const uint8_t* src, uint32_t n_bits);

    // True when the first count bits (at most this array's length) equal expected wherever
    // mask (if given) holds a 1. An expected or mask array shorter than that compares false.
    bool compare(const PGM_BIT_ARRAY& expected, const PGM_BIT_ARRAY* mask = nullptr,
                 uint32_t count = 0xFFFFFFFFu) const;
    bool compare(const PGM_BIT_ARRAY& expected, const PGM_BIT_ARRAY& mask,
                 uint32_t count = 0xFFFFFFFFu) const {
        return compare(expected, &mask, count);
    }
    bool operator==(const PGM_BIT_ARRAY& other) const {
        return m_n_bits == other.m_n_bits && m_bytes == other.m_bytes;
    }

    // Raw bytes for the scan layer; bits past n_bits in the last byte are kept 0.
    uint8_t* get_base_address() { return m_bytes.data(); }
    const uint8_t* get_base_address() const { return m_bytes.data(); }

  private:
    void clear_tail();
    std::vector<uint8_t> m_bytes;
    uint32_t m_n_bits = 0;
};

// A bit stream for a device: word 0 holds the length in bits, the data bytes follow.
class PGMIO_BIT_VECTOR {
  public:
    PGMIO_BIT_VECTOR() : m_words(1, 0) {}
    explicit PGMIO_BIT_VECTOR(uint32_t n_bits);

    uint32_t get_word(uint32_t index) const { return index < m_words.size() ? m_words[index] : 0; }
    uint32_t n_bits() const { return m_words[0]; }
    uint32_t n_bytes() const { return (m_words[0] + 7) / 8; }
    uint8_t* get_base_address() { return reinterpret_cast<uint8_t*>(m_words.data() + 1); }
    const uint8_t* get_base_address() const {
        return reinterpret_cast<const uint8_t*>(m_words.data() + 1);
    }
    bool get_bit(uint32_t index) const;

  private:
    std::vector<uint32_t> m_words;
};
