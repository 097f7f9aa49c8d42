/*
 * Packs bits into bytes, lowest bit first, so bit i sits in byte i / 8 at position i % 8, and
 * moves runs of bits to and from integers and byte buffers. The unused high bits of the last byte
 * stay zero: filling with ones and resizing end in clear_tail, and writes are checked against the
 * size. Reads past the end give zero bits, while writes past the end throw std::out_of_range.
 */
#include "kelvo/pgm_bit_array.h"

#include <algorithm>
#include <stdexcept>
#include <string>

void PGM_BIT_ARRAY::init_array(uint32_t n_bits, bool value) {
    m_n_bits = n_bits;
    m_bytes.assign((static_cast<size_t>(n_bits) + 7) / 8, value ? 0xFF : 0x00);
    clear_tail();
}

void PGM_BIT_ARRAY::resize(uint32_t n_bits, bool value) {
    // New bits start at the old size and are set singly, because the last old byte may be part
    // used: growing from 5 to 12 bits with value true sets bits 5 to 11 and keeps 0 to 4.
    const uint32_t old = m_n_bits;
    m_bytes.resize((static_cast<size_t>(n_bits) + 7) / 8, 0);
    m_n_bits = n_bits;
    if (value)
        for (uint32_t i = old; i < n_bits; ++i)
            set_bit(i, true);
    clear_tail();
}

void PGM_BIT_ARRAY::erase() {
    std::fill(m_bytes.begin(), m_bytes.end(), 0);
}

void PGM_BIT_ARRAY::fill_ones() {
    std::fill(m_bytes.begin(), m_bytes.end(), 0xFF);
    clear_tail();
}

void PGM_BIT_ARRAY::clear_tail() {
    // A size divisible by 8 has no tail; for 13 bits the mask is (1 << 5) - 1 = 0x1F.
    if (m_n_bits % 8 && !m_bytes.empty())
        m_bytes.back() &= static_cast<uint8_t>((1u << (m_n_bits % 8)) - 1);
}

bool PGM_BIT_ARRAY::get_bit(uint32_t index) const {
    if (index >= m_n_bits)
        return false;
    return (m_bytes[index / 8] >> (index % 8)) & 1u;
}

void PGM_BIT_ARRAY::set_bit(uint32_t index, bool value) {
    if (index >= m_n_bits)
        throw std::out_of_range("bit " + std::to_string(index) + " past the end of a " +
                                std::to_string(m_n_bits) + "-bit array");
    const uint8_t m = static_cast<uint8_t>(1u << (index % 8));
    if (value)
        m_bytes[index / 8] |= m;
    else
        m_bytes[index / 8] &= static_cast<uint8_t>(~m);
}

uint32_t PGM_BIT_ARRAY::get_data_in_dword(uint32_t offset, uint32_t n_bits) const {
    if (offset >= m_n_bits)
        return 0;
    n_bits = std::min({n_bits, 32u, m_n_bits - offset});
    if (n_bits == 0)
        return 0;
    // At most five bytes hold 32 bits at any offset.
    const uint32_t first = offset / 8;
    const uint32_t last = (offset + n_bits - 1) / 8;
    uint64_t v = 0;
    for (uint32_t b = first; b <= last; ++b)
        v |= static_cast<uint64_t>(m_bytes[b]) << (8 * (b - first));
    v >>= offset % 8;
    // Four bits at offset 6 come from bytes 0 and 1, shifted right by 6 and masked with 0xF. For
    // 32 bits the cast alone trims v.
    return static_cast<uint32_t>(n_bits == 32 ? v : v & ((uint64_t{1} << n_bits) - 1));
}

uint16_t PGM_BIT_ARRAY::get_data_in_word(uint32_t offset, uint32_t n_bits) const {
    return static_cast<uint16_t>(get_data_in_dword(offset, std::min<uint32_t>(n_bits, 16)));
}

void PGM_BIT_ARRAY::set_data_in_dword(uint32_t offset, uint32_t n_bits, uint32_t value) {
    n_bits = std::min<uint32_t>(n_bits, 32);
    // The sum is taken in 64 bits so that a large offset cannot wrap and pass. Checking first also
    // means a refused call writes nothing.
    if (static_cast<uint64_t>(offset) + n_bits > m_n_bits)
        throw std::out_of_range("bits past the end of a " + std::to_string(m_n_bits) +
                                "-bit array");
    for (uint32_t i = 0; i < n_bits; ++i)
        set_bit(offset + i, (value >> i) & 1u);
}

void PGM_BIT_ARRAY::set_data_from_bytes(uint32_t offset, const uint8_t* src, uint32_t n_bits) {
    if (static_cast<uint64_t>(offset) + n_bits > m_n_bits)
        throw std::out_of_range("bits past the end of a " + std::to_string(m_n_bits) +
                                "-bit array");
    // With a byte-aligned target, only the last n_bits % 8 bits go singly, which leaves their
    // neighbours in that byte alone.
    if (offset % 8 == 0) {
        const uint32_t whole = n_bits / 8;
        std::copy(src, src + whole, m_bytes.begin() + offset / 8);
        for (uint32_t i = whole * 8; i < n_bits; ++i)
            set_bit(offset + i, (src[i / 8] >> (i % 8)) & 1u);
        return;
    }
    for (uint32_t i = 0; i < n_bits; ++i)
        set_bit(offset + i, (src[i / 8] >> (i % 8)) & 1u);
}

// Bits whose mask bit is clear are ignored. An expected array or mask shorter than the compared
// length gives false, and a count of zero gives true.
bool PGM_BIT_ARRAY::compare(const PGM_BIT_ARRAY& expected, const PGM_BIT_ARRAY* mask,
                            uint32_t count) const {
    const uint32_t n = std::min(count, m_n_bits);
    if (expected.m_n_bits < n || (mask && mask->m_n_bits < n))
        return false;
    const uint32_t whole = n / 8;
    for (uint32_t i = 0; i < whole; ++i) {
        const uint8_t m = mask ? mask->m_bytes[i] : 0xFF;
        if ((m_bytes[i] ^ expected.m_bytes[i]) & m)
            return false;
    }
    for (uint32_t i = whole * 8; i < n; ++i)
        if ((!mask || mask->get_bit(i)) && get_bit(i) != expected.get_bit(i))
            return false;
    return true;
}

PGMIO_BIT_VECTOR::PGMIO_BIT_VECTOR(uint32_t n_bits)
    : m_words(1 + (static_cast<size_t>(n_bits) + 31) / 32, 0) {
    // Word 0 holds the size in bits, ahead of the data: 33 bits take 1 + 2 words.
    m_words[0] = n_bits;
}

bool PGMIO_BIT_VECTOR::get_bit(uint32_t index) const {
    if (index >= n_bits())
        return false;
    return (get_base_address()[index / 8] >> (index % 8)) & 1u;
}
