// Shared by the block cipher and PGM_AES: field arithmetic of FIPS-197 for tables built at
// compile time (nothing at run time looks up a table by key or data), byte-order helpers and
// the wipe for key material.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace keshrin {

// Clears key material; explicit_bzero is not removed by the optimiser as a dead store.
void secure_wipe(void* p, std::size_t n) noexcept;

constexpr std::uint32_t bswap32(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

namespace tables {

constexpr std::uint8_t xtime(std::uint8_t x) {
    return static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00));
}

constexpr std::uint8_t gmul(std::uint8_t a, std::uint8_t b) {
    std::uint8_t r = 0;
    while (b) {
        if (b & 1)
            r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

constexpr std::array<std::uint8_t, 256> make_sbox() {
    // Multiplicative inverses through powers of the generator 3 (0 maps to 0): linear work, so
    // every compiler's constant-evaluation budget suffices.
    std::array<std::uint8_t, 256> exp{}, log{};
    std::uint8_t p = 1;
    for (int i = 0; i < 255; ++i) {
        exp[i] = p;
        log[p] = static_cast<std::uint8_t>(i);
        p = static_cast<std::uint8_t>(p ^ xtime(p));
    }
    std::array<std::uint8_t, 256> s{};
    for (int x = 0; x < 256; ++x) {
        const std::uint8_t inv = x == 0 ? 0 : exp[(255 - log[x]) % 255];
        // The affine transformation.
        std::uint8_t b = inv, r = 0x63;
        for (int i = 0; i < 5; ++i) {
            r ^= b;
            b = static_cast<std::uint8_t>((b << 1) | (b >> 7));
        }
        s[x] = r;
    }
    return s;
}

// For compile-time derivations and checks only.
inline constexpr std::array<std::uint8_t, 256> sbox = make_sbox();

constexpr std::array<std::uint8_t, 256> make_inv_sbox() {
    std::array<std::uint8_t, 256> s{};
    for (int x = 0; x < 256; ++x)
        s[sbox[x]] = static_cast<std::uint8_t>(x);
    return s;
}

inline constexpr std::array<std::uint8_t, 256> inv_sbox = make_inv_sbox();

// Round constants of the key expansion (Rcon[i] for i = 1..10, as bytes).
inline constexpr std::uint8_t rcon[11] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10,
                                          0x20, 0x40, 0x80, 0x1B, 0x36};

}  // namespace tables

inline std::uint32_t load_le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

inline void store_le32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

inline std::uint32_t load_be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

inline void store_be32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// A context word holds schedule bytes in memory order; as a value it is the little-endian
// reading of those bytes on this host's order.
inline std::uint32_t ctx_word(std::uint32_t le_value) {
    if constexpr (std::endian::native == std::endian::little)
        return le_value;
    else
        return bswap32(le_value);
}

}  // namespace keshrin
