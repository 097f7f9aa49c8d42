// Tables of the constant-time software cipher, derived here from the field arithmetic of
// FIPS-197 and checked against the S-box for every input at compile time.
//
// The S-box inverse is taken in GF(2^8) seen as GF(16)^2 over the normal basis {t, t^16}
// (t + t^16 = 1): with x = i*t + j*t^16 and k = i + j, the lane values
//   io = j + 1/(1/i + c/k),  jo = i + 1/(1/j + c/k)       (c = 1 / (t * t^16))
// determine 1/x linearly through 1/io and 1/jo. Every step is a function of one nibble, i.e.
// a 16-entry table that a byte shuffle applies to all lanes at once: no memory is addressed by
// key or data. "1/0" is the lane value 0x80, which a shuffle turns into 0 on the next look-up;
// that makes the formulas right for the zero cases too.
#pragma once

#include "aes_internal.h"

#include <array>
#include <cstdint>

namespace keshrin::vperm {

using table = std::array<std::uint8_t, 16>;

inline constexpr std::uint8_t k_inf = 0x80;

namespace derive {

using tables::gmul;

constexpr std::uint8_t power(std::uint8_t a, unsigned n) {
    std::uint8_t r = 1;
    for (unsigned i = 0; i < n; ++i)
        r = gmul(r, a);
    return r;
}

constexpr std::uint8_t inverse(std::uint8_t a) {
    return a == 0 ? 0 : power(a, 254);
}

// GF(16) is the subfield {y : y^16 = y}; nibble n stands for the sum of n's bits times w^bit,
// w = 3^17 generating it.
inline constexpr std::uint8_t w = power(3, 17);

constexpr std::uint8_t from_nibble(unsigned n) {
    std::uint8_t r = 0;
    for (unsigned b = 0; b < 4; ++b)
        if ((n >> b) & 1)
            r ^= power(w, b);
    return r;
}

constexpr std::uint8_t to_nibble(std::uint8_t y) {
    for (unsigned n = 0; n < 16; ++n)
        if (from_nibble(n) == y)
            return static_cast<std::uint8_t>(n);
    return 0xFF;  // not in the subfield
}

constexpr std::uint8_t find_theta() {
    for (unsigned t = 0; t < 256; ++t)
        if ((t ^ power(static_cast<std::uint8_t>(t), 16)) == 1)
            return static_cast<std::uint8_t>(t);
    return 0;
}

inline constexpr std::uint8_t theta = find_theta();
inline constexpr std::uint8_t theta16 = power(theta, 16);
inline constexpr std::uint8_t nu = gmul(theta, theta16);  // in GF(16)
inline constexpr std::uint8_t c = inverse(nu);

// Coordinates byte (i | k << 4) of x = i*t + j*t^16, k = i + j, as a table over all bytes (the
// map is linear, so the lanes use it as two nibble tables). k rather than j comes first in the
// chain of look-ups, so it is the one read straight from the byte.
constexpr std::array<std::uint8_t, 256> make_coordinates() {
    std::array<std::uint8_t, 256> to{};
    for (unsigned cb = 0; cb < 256; ++cb) {
        const unsigned i = cb & 15, k = cb >> 4;
        const std::uint8_t x = gmul(from_nibble(i), theta) ^ gmul(from_nibble(i ^ k), theta16);
        to[x] = static_cast<std::uint8_t>(cb);
    }
    return to;
}

inline constexpr auto coordinates = make_coordinates();

// Linear part of the S-box's affine map and its inverse.
constexpr std::uint8_t affine_linear(std::uint8_t b) {
    std::uint8_t r = 0;
    for (int i = 0; i < 5; ++i) {
        r ^= b;
        b = static_cast<std::uint8_t>((b << 1) | (b >> 7));
    }
    return r;
}

constexpr std::uint8_t affine_linear_inverse(std::uint8_t y) {
    for (unsigned x = 0; x < 256; ++x)
        if (affine_linear(static_cast<std::uint8_t>(x)) == y)
            return static_cast<std::uint8_t>(x);
    return 0;
}

// Contributions of 1/io and 1/jo to the inverse (u*t + v*t^16 with u = Q + nu(P+Q),
// v = P + nu(P+Q), P = 1/io, Q = 1/jo).
constexpr std::uint8_t from_io(unsigned n) {
    const std::uint8_t p = inverse(from_nibble(n));
    return gmul(gmul(nu, p), theta) ^ gmul(p ^ gmul(nu, p), theta16);
}

constexpr std::uint8_t from_jo(unsigned n) {
    const std::uint8_t q = inverse(from_nibble(n));
    return gmul(q ^ gmul(nu, q), theta) ^ gmul(gmul(nu, q), theta16);
}

template <class F>
constexpr table make(F f) {
    table t{};
    for (unsigned n = 0; n < 16; ++n)
        t[n] = f(n);
    return t;
}

}  // namespace derive

// Input: standard byte to coordinates, by low and high nibble.
inline constexpr table enc_in_lo = derive::make([](unsigned n) { return derive::coordinates[n]; });
inline constexpr table enc_in_hi =
    derive::make([](unsigned n) { return derive::coordinates[n << 4]; });
// Inverse cipher: the inverse affine map (with its constant 0x05) folded in.
inline constexpr table dec_in_lo = derive::make([](unsigned n) {
    return derive::coordinates[derive::affine_linear_inverse(static_cast<std::uint8_t>(n)) ^ 0x05];
});
inline constexpr table dec_in_hi = derive::make([](unsigned n) {
    return derive::coordinates[derive::affine_linear_inverse(static_cast<std::uint8_t>(n << 4))];
});

inline constexpr table inv = derive::make([](unsigned n) -> std::uint8_t {
    return n == 0 ? k_inf : derive::to_nibble(derive::inverse(derive::from_nibble(n)));
});
inline constexpr table c_over = derive::make([](unsigned n) -> std::uint8_t {
    return n == 0 ? k_inf
                  : derive::to_nibble(
                        derive::gmul(derive::c, derive::inverse(derive::from_nibble(n))));
});

// Outputs, each the XOR of an io table and a jo table: the S-box without its constant 0x63,
// twice that, and the inverse times the inverse-MixColumns coefficients.
template <std::uint8_t factor, bool affine>
constexpr table out_io() {
    return derive::make([](unsigned n) {
        const std::uint8_t z = derive::from_io(n);
        return derive::gmul(factor, affine ? derive::affine_linear(z) : z);
    });
}
template <std::uint8_t factor, bool affine>
constexpr table out_jo() {
    return derive::make([](unsigned n) {
        const std::uint8_t z = derive::from_jo(n);
        return derive::gmul(factor, affine ? derive::affine_linear(z) : z);
    });
}

inline constexpr table s1_io = out_io<1, true>(), s1_jo = out_jo<1, true>();
inline constexpr table s2_io = out_io<2, true>(), s2_jo = out_jo<2, true>();
// The same two in the coordinates, for a state kept in them between rounds.
constexpr table in_coordinates(const table& t) {
    return derive::make([&t](unsigned n) { return derive::coordinates[t[n]]; });
}
inline constexpr table bs1_io = in_coordinates(s1_io), bs1_jo = in_coordinates(s1_jo);
inline constexpr table bs2_io = in_coordinates(s2_io), bs2_jo = in_coordinates(s2_jo);
inline constexpr std::uint8_t b63 = derive::coordinates[0x63];
// Round keys of the inner rounds to coordinates, with MixColumns' constant 0x63 folded in (the
// low-nibble look-up never has bit 7 set, so it always contributes).
inline constexpr table key_in_lo =
    derive::make([](unsigned n) -> std::uint8_t { return derive::coordinates[n] ^ b63; });
inline constexpr table z1_io = out_io<1, false>(), z1_jo = out_jo<1, false>();
inline constexpr table z9_io = out_io<9, false>(), z9_jo = out_jo<9, false>();
inline constexpr table z11_io = out_io<11, false>(), z11_jo = out_jo<11, false>();
inline constexpr table z13_io = out_io<13, false>(), z13_jo = out_jo<13, false>();
inline constexpr table z14_io = out_io<14, false>(), z14_jo = out_jo<14, false>();

// Byte permutations of the state (byte 4c + r is row r of column c).
inline constexpr table shift_rows = derive::make(
    [](unsigned n) { return static_cast<std::uint8_t>(4 * ((n / 4 + n % 4) % 4) + n % 4); });
inline constexpr table inv_shift_rows = derive::make(
    [](unsigned n) { return static_cast<std::uint8_t>(4 * ((n / 4 + 4 - n % 4) % 4) + n % 4); });
// Row r of each column takes row r + 1.
inline constexpr table rot_rows = derive::make(
    [](unsigned n) { return static_cast<std::uint8_t>(4 * (n / 4) + (n % 4 + 1) % 4); });
inline constexpr table rot_rows2 = derive::make(
    [](unsigned n) { return static_cast<std::uint8_t>(4 * (n / 4) + (n % 4 + 2) % 4); });

inline constexpr table rot_rows3 = derive::make(
    [](unsigned n) { return static_cast<std::uint8_t>(4 * (n / 4) + (n % 4 + 3) % 4); });

// Byte patterns compose: applying `first`, then `then`.
constexpr table compose(const table& first, const table& then) {
    return derive::make([&](unsigned n) { return first[then[n]]; });
}

// The encryption keeps its state with ShiftRows not yet applied: before round r it is the true
// state moved by ShiftRows^-r, so ShiftRows itself costs nothing and MixColumns' row rotation
// becomes ShiftRows^-r rot ShiftRows^r (ShiftRows^4 is the identity).
struct lazy_rows {
    std::array<table, 4> shift;    // ShiftRows^q
    std::array<table, 4> unshift;  // ShiftRows^-q
    std::array<table, 4> rot1, rot2, rot3;
};

constexpr lazy_rows make_lazy_rows() {
    lazy_rows l{};
    l.shift[0] = l.unshift[0] =
        derive::make([](unsigned n) { return static_cast<std::uint8_t>(n); });
    for (int q = 1; q < 4; ++q) {
        l.shift[q] = compose(l.shift[q - 1], shift_rows);
        l.unshift[q] = compose(l.unshift[q - 1], inv_shift_rows);
    }
    for (int q = 0; q < 4; ++q) {
        l.rot1[q] = compose(compose(l.shift[q], rot_rows), l.unshift[q]);
        l.rot2[q] = compose(compose(l.shift[q], rot_rows2), l.unshift[q]);
        l.rot3[q] = compose(compose(l.shift[q], rot_rows3), l.unshift[q]);
    }
    return l;
}

inline constexpr lazy_rows lazy = make_lazy_rows();
static_assert(compose(lazy.shift[3], shift_rows) == lazy.shift[0]);
static_assert(compose(lazy.rot1[1], lazy.rot1[1]) == lazy.rot2[1]);

// One lane of the cipher's S-box step, with a shuffle's semantics, for the checks below.
namespace check {

constexpr std::uint8_t look(const table& t, std::uint8_t idx) {
    return (idx & 0x80) ? 0 : t[idx & 15];
}

struct io_jo {
    std::uint8_t io, jo;
};

constexpr io_jo core(const table& lo, const table& hi, std::uint8_t x) {
    const std::uint8_t cb = look(lo, x & 15) ^ look(hi, x >> 4);
    const std::uint8_t i = cb & 15, k = cb >> 4, j = i ^ k;
    const std::uint8_t ck = look(c_over, k);
    const std::uint8_t iak = look(inv, i) ^ ck, jak = look(inv, j) ^ ck;
    return {static_cast<std::uint8_t>(look(inv, iak) ^ j),
            static_cast<std::uint8_t>(look(inv, jak) ^ i)};
}

constexpr bool sbox_matches() {
    for (unsigned x = 0; x < 256; ++x) {
        const auto r = core(enc_in_lo, enc_in_hi, static_cast<std::uint8_t>(x));
        if ((look(s1_io, r.io) ^ look(s1_jo, r.jo) ^ 0x63) != tables::sbox[x])
            return false;
        if ((look(s2_io, r.io) ^ look(s2_jo, r.jo)) != derive::gmul(2, tables::sbox[x] ^ 0x63))
            return false;
    }
    return true;
}

constexpr bool inv_sbox_matches() {
    for (unsigned x = 0; x < 256; ++x) {
        const auto r = core(dec_in_lo, dec_in_hi, static_cast<std::uint8_t>(x));
        const std::uint8_t z = tables::inv_sbox[x];
        if ((look(z1_io, r.io) ^ look(z1_jo, r.jo)) != z ||
            (look(z9_io, r.io) ^ look(z9_jo, r.jo)) != derive::gmul(9, z) ||
            (look(z11_io, r.io) ^ look(z11_jo, r.jo)) != derive::gmul(11, z) ||
            (look(z13_io, r.io) ^ look(z13_jo, r.jo)) != derive::gmul(13, z) ||
            (look(z14_io, r.io) ^ look(z14_jo, r.jo)) != derive::gmul(14, z))
            return false;
    }
    return true;
}

}  // namespace check

static_assert(derive::theta != 0 && derive::to_nibble(derive::nu) != 0xFF);
static_assert(check::sbox_matches(), "vector-permute S-box differs from FIPS-197");
static_assert(check::inv_sbox_matches(), "vector-permute inverse S-box differs from FIPS-197");

}  // namespace keshrin::vperm
