// SRAM configuration bitstream format, shared by the data model and the device models.
//
// Self-contained (standard library only, everything inline) so that the simulator can check
// what a device received without linking the data model.
//
// Stream order: bit k of a stream is bit (k % 8) of byte k / 8. Multi-byte fields are
// little-endian, so each field also goes least significant bit first.
//
//   sync     32 bits  SRAM_BITSTREAM_SYNC (its first bit is 1, so leading zeros are unambiguous)
//   length   32 bits  number of configuration data bytes L (at most SRAM_BITSTREAM_MAX_BYTES)
//   data     8*L bits
//   crc      32 bits  CRC-32 (IEEE 802.3, reflected, init and final xor 0xFFFFFFFF) over the
//                     four length bytes followed by the data bytes
//
// A device ignores any number of 0 bits before the sync word and any number of 1 bits after
// the crc; anything else makes the configuration invalid.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint32_t SRAM_BITSTREAM_SYNC = 0x3CA5965Bu;
inline constexpr uint32_t SRAM_BITSTREAM_MAX_BYTES = 64u * 1024u * 1024u;
inline constexpr size_t SRAM_BITSTREAM_OVERHEAD_BITS = 96;

namespace sram_bitstream_detail {

inline constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        t[i] = c;
    }
    return t;
}
inline constexpr std::array<uint32_t, 256> k_crc_table = make_crc_table();

// Byte at any bit offset; the caller guarantees offset + 8 <= the stream's bit count.
inline uint8_t byte_at(const uint8_t* s, size_t bit) {
    const size_t i = bit / 8;
    const unsigned sh = bit % 8;
    if (sh == 0)
        return s[i];
    return static_cast<uint8_t>((s[i] >> sh) | (s[i + 1] << (8 - sh)));
}

inline uint32_t word_at(const uint8_t* s, size_t bit) {
    uint32_t w = 0;
    for (unsigned b = 0; b < 4; ++b)
        w |= static_cast<uint32_t>(byte_at(s, bit + 8 * b)) << (8 * b);
    return w;
}

inline bool bit_at(const uint8_t* s, size_t bit) {
    return (s[bit / 8] >> (bit % 8)) & 1u;
}

}  // namespace sram_bitstream_detail

inline uint32_t sram_bitstream_crc32_update(uint32_t crc, const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i)
        crc = sram_bitstream_detail::k_crc_table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    return crc;
}

inline uint32_t sram_bitstream_crc32(const uint8_t* data, size_t n) {
    return sram_bitstream_crc32_update(0xFFFFFFFFu, data, n) ^ 0xFFFFFFFFu;
}

struct SRAM_BITSTREAM_INFO {
    size_t sync_bit = 0;  // stream bit where the sync word starts
    size_t data_bit = 0;  // stream bit where the configuration data starts
    uint32_t data_bytes = 0;
    size_t end_bit = 0;  // first bit after the crc
    std::string error;   // why the stream was refused
};

// True when the first n_bits of the stream hold one whole, uncorrupted bitstream.
inline bool sram_bitstream_check(const uint8_t* stream, size_t n_bits,
                                 SRAM_BITSTREAM_INFO* info = nullptr) {
    using namespace sram_bitstream_detail;
    SRAM_BITSTREAM_INFO local;
    SRAM_BITSTREAM_INFO& r = info ? *info : local;
    r = SRAM_BITSTREAM_INFO{};
    if (stream == nullptr && n_bits != 0) {
        r.error = "no stream";
        return false;
    }
    size_t p = 0;
    while (p < n_bits && !bit_at(stream, p))
        ++p;
    if (p == n_bits) {
        r.error = "no sync word";
        return false;
    }
    if (n_bits - p < SRAM_BITSTREAM_OVERHEAD_BITS) {
        r.error = "stream too short";
        return false;
    }
    r.sync_bit = p;
    if (word_at(stream, p) != SRAM_BITSTREAM_SYNC) {
        r.error = "bad sync word";
        return false;
    }
    const uint32_t len = word_at(stream, p + 32);
    if (len > SRAM_BITSTREAM_MAX_BYTES) {
        r.error = "length out of range";
        return false;
    }
    const size_t need = SRAM_BITSTREAM_OVERHEAD_BITS + 8 * static_cast<size_t>(len);
    if (n_bits - p < need) {
        r.error = "stream truncated";
        return false;
    }
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t b = 0; b < 4 + static_cast<size_t>(len); ++b) {
        const uint8_t v = byte_at(stream, p + 32 + 8 * b);
        crc = k_crc_table[(crc ^ v) & 0xFFu] ^ (crc >> 8);
    }
    crc ^= 0xFFFFFFFFu;
    const size_t crc_bit = p + 64 + 8 * static_cast<size_t>(len);
    if (word_at(stream, crc_bit) != crc) {
        r.error = "crc mismatch";
        return false;
    }
    for (size_t q = crc_bit + 32; q < n_bits; ++q) {
        if (!bit_at(stream, q)) {
            r.error = "unexpected data after the bitstream";
            return false;
        }
    }
    r.data_bit = p + 64;
    r.data_bytes = len;
    r.end_bit = crc_bit + 32;
    return true;
}

// Wraps configuration data into a bitstream (byte aligned, no padding).
inline std::vector<uint8_t> sram_bitstream_build(const uint8_t* data, size_t n_bytes) {
    std::vector<uint8_t> out;
    if (n_bytes > SRAM_BITSTREAM_MAX_BYTES)
        return out;
    out.reserve(12 + n_bytes);
    auto put32 = [&out](uint32_t w) {
        for (int b = 0; b < 4; ++b)
            out.push_back(static_cast<uint8_t>(w >> (8 * b)));
    };
    put32(SRAM_BITSTREAM_SYNC);
    put32(static_cast<uint32_t>(n_bytes));
    if (n_bytes)
        out.insert(out.end(), data, data + n_bytes);
    put32(sram_bitstream_crc32(out.data() + 4, 4 + n_bytes));
    return out;
}
