// The constant-time software cipher over a byte vector V of V::blocks 16-byte blocks
// (aes_vperm_tables.h explains the S-box). V provides load, store, load_key (a round key in
// every block), splat, of(table) (in every block), ^, &, srl4 (each lane >> 4),
// shuffle(table, index) with the semantics of a byte shuffle within each block (index bit 7
// gives 0, else table[index & 15]) and permute(x, pattern).
//
// Between encryption rounds the state is kept in the S-box's coordinates (the map is linear,
// so MixColumns and the round-key addition carry over with round keys mapped the same way) and
// without ShiftRows applied (see lazy_rows).
#pragma once

#include "aes_internal.h"
#include "aes_vperm_tables.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace keshrin::vperm {

template <class V>
struct cipher {
    struct lanes {
        V io, jo;
    };

    // Coordinates byte i | k << 4 to the two lane values of the inverse.
    static lanes core(V y) {
        const V i = y & V::splat(0x0F);
        const V k = V::srl4(y);
        const V j = i ^ k;
        const V inv_t = V::of(inv);
        const V ck = V::shuffle(V::of(c_over), k);
        const V iak = V::shuffle(inv_t, i) ^ ck;
        const V jak = V::shuffle(inv_t, j) ^ ck;
        return {V::shuffle(inv_t, iak) ^ j, V::shuffle(inv_t, jak) ^ i};
    }

    static V basis(V x, const table& lo, const table& hi) {
        return V::shuffle(V::of(lo), x & V::splat(0x0F)) ^ V::shuffle(V::of(hi), V::srl4(x));
    }

    static V out(const lanes& l, const table& t_io, const table& t_jo) {
        return V::shuffle(V::of(t_io), l.io) ^ V::shuffle(V::of(t_jo), l.jo);
    }

    // Round key r (0 < r < nr) for the state as kept: moved like it, in coordinates, with
    // MixColumns' constant.
    static V inner_key(const unsigned char* rk, int r) {
        return basis(V::permute(V::load_key(rk), lazy.unshift[r & 3]), key_in_lo, enc_in_hi);
    }

    // SubBytes, ShiftRows, MixColumns into the layout of round r; the caller adds the key.
    static V enc_round(V y, int r) {
        const lanes l = core(y);
        const V u = out(l, bs1_io, bs1_jo);  // S(x) + 0x63
        const V d = out(l, bs2_io, bs2_jo);  // 2 (S(x) + 0x63)
        // 2a ^ 3b ^ c ^ d per column.
        const table& rot1 = lazy.rot1[r & 3];
        return d ^ V::permute(d ^ u, rot1) ^ V::permute(u ^ V::permute(u, rot1), lazy.rot2[r & 3]);
    }

    // Back in the standard basis and byte order; the caller adds the last round key and 0x63.
    static V enc_last(V y, int nr) {
        return V::permute(out(core(y), s1_io, s1_jo), lazy.shift[nr & 3]);
    }

    // Equivalent inverse cipher: InvSubBytes, InvShiftRows, InvMixColumns.
    static V dec_round(V s) {
        const lanes l = core(basis(V::permute(s, inv_shift_rows), dec_in_lo, dec_in_hi));
        const V e = out(l, z14_io, z14_jo);
        const V b = out(l, z11_io, z11_jo);
        const V d = out(l, z13_io, z13_jo);
        const V n = out(l, z9_io, z9_jo);
        return e ^ V::permute(b ^ V::permute(d ^ V::permute(n, rot_rows), rot_rows), rot_rows);
    }

    static V dec_last(V s) {
        const lanes l = core(basis(V::permute(s, inv_shift_rows), dec_in_lo, dec_in_hi));
        return out(l, z1_io, z1_jo);
    }

    // The inner round keys are mapped as they are used: that work does not wait for the state.
    template <int nr>
    static V encrypt_n(V s, const unsigned char* rk) {
        V y = basis(s ^ V::load(rk), enc_in_lo, enc_in_hi);
#pragma GCC unroll 13
        for (int r = 1; r < nr; ++r)
            y = enc_round(y, r) ^ inner_key(rk + 16 * r, r);
        return enc_last(y, nr) ^ V::load(rk + 16 * nr) ^ V::splat(0x63);
    }

    static V encrypt(V s, const unsigned char* rk, int nr) {
        return nr == 10   ? encrypt_n<10>(s, rk)
               : nr == 12 ? encrypt_n<12>(s, rk)
                          : encrypt_n<14>(s, rk);
    }

    static V decrypt(V s, const unsigned char* rk, int nr) {
        s = s ^ V::load(rk);
        for (int r = 1; r < nr; ++r)
            s = dec_round(s) ^ V::load(rk + 16 * r);
        return dec_last(s) ^ V::load(rk + 16 * nr);
    }

    // Two vectors per step, so that the two dependency chains overlap; the mapped round keys
    // are made once, and wiped. A vector holds V::blocks blocks; a short tail goes through a
    // buffer.
    static void ctr_xor(const unsigned char* ctr, const unsigned char* in, unsigned char* out,
                        std::size_t n, const unsigned char* rk, int nr) {
        constexpr std::size_t per = 2 * V::blocks;
        V k[15];
        k[0] = V::load_key(rk);
        for (int r = 1; r < nr; ++r)
            k[r] = inner_key(rk + 16 * r, r);
        k[nr] = V::load_key(rk + 16 * nr) ^ V::splat(0x63);
        const auto step = [&](const unsigned char* c, const unsigned char* x, unsigned char* o) {
            constexpr std::size_t h = 16 * V::blocks;
            V a = basis(V::load(c) ^ k[0], enc_in_lo, enc_in_hi);
            V b = basis(V::load(c + h) ^ k[0], enc_in_lo, enc_in_hi);
            for (int r = 1; r < nr; ++r) {
                a = enc_round(a, r) ^ k[r];
                b = enc_round(b, r) ^ k[r];
            }
            V::store(o, V::load(x) ^ enc_last(a, nr) ^ k[nr]);
            V::store(o + h, V::load(x + h) ^ enc_last(b, nr) ^ k[nr]);
        };
        std::size_t i = 0;
        for (; i + per <= n; i += per)
            step(ctr + 16 * i, in + 16 * i, out + 16 * i);
        if (i < n) {
            unsigned char c[16 * per] = {}, x[16 * per] = {};
            std::memcpy(c, ctr + 16 * i, 16 * (n - i));
            std::memcpy(x, in + 16 * i, 16 * (n - i));
            step(c, x, x);
            std::memcpy(out + 16 * i, x, 16 * (n - i));
            secure_wipe(x, sizeof x);
        }
        secure_wipe(k, sizeof k);
    }

    // SubWord on the four bytes of w.
    static std::uint32_t sub_word(std::uint32_t w) {
        const lanes l = core(basis(V::from_word(w), enc_in_lo, enc_in_hi));
        return (out(l, s1_io, s1_jo) ^ V::splat(0x63)).low_word();
    }
};

}  // namespace keshrin::vperm
