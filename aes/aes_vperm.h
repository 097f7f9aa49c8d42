// The constant-time software cipher over a 16-lane byte vector V (aes_vperm_tables.h explains
// the S-box). V provides load, store, splat, of(table), ^, &, srl4 (each lane >> 4),
// shuffle(table, index) with the semantics of a byte shuffle (index bit 7 gives 0, else
// table[index & 15]) and permute(x, constant pattern).
#pragma once

#include "aes_vperm_tables.h"

#include <cstddef>
#include <cstdint>

namespace keshrin::vperm {

template <class V>
struct cipher {
    struct lanes {
        V io, jo;
    };

    static lanes core(V x, const table& in_lo, const table& in_hi) {
        const V low = V::splat(0x0F);
        const V cb = V::shuffle(V::of(in_lo), x & low) ^ V::shuffle(V::of(in_hi), V::srl4(x));
        const V i = cb & low;
        const V j = V::srl4(cb);
        const V inv_t = V::of(inv);
        const V ck = V::shuffle(V::of(c_over), i ^ j);
        const V iak = V::shuffle(inv_t, i) ^ ck;
        const V jak = V::shuffle(inv_t, j) ^ ck;
        return {V::shuffle(inv_t, iak) ^ j, V::shuffle(inv_t, jak) ^ i};
    }

    static V out(const lanes& l, const table& t_io, const table& t_jo) {
        return V::shuffle(V::of(t_io), l.io) ^ V::shuffle(V::of(t_jo), l.jo);
    }

    // SubBytes, ShiftRows, MixColumns; the caller adds the round key.
    static V enc_round(V s) {
        const lanes l = core(V::permute(s, shift_rows), enc_in_lo, enc_in_hi);
        const V u = out(l, s1_io, s1_jo);  // S(x) + 0x63
        const V d = out(l, s2_io, s2_jo);  // 2 (S(x) + 0x63)
        // 2a ^ 3b ^ c ^ d per column; the constants sum to 0x63 in every lane.
        const V cd = u ^ V::permute(u, rot_rows);
        return d ^ V::permute(d ^ u, rot_rows) ^ V::permute(cd, rot_rows2) ^ V::splat(0x63);
    }

    static V enc_last(V s) {
        const lanes l = core(V::permute(s, shift_rows), enc_in_lo, enc_in_hi);
        return out(l, s1_io, s1_jo) ^ V::splat(0x63);
    }

    // Equivalent inverse cipher: InvSubBytes, InvShiftRows, InvMixColumns.
    static V dec_round(V s) {
        const lanes l = core(V::permute(s, inv_shift_rows), dec_in_lo, dec_in_hi);
        const V e = out(l, z14_io, z14_jo);
        const V b = out(l, z11_io, z11_jo);
        const V d = out(l, z13_io, z13_jo);
        const V n = out(l, z9_io, z9_jo);
        return e ^ V::permute(b ^ V::permute(d ^ V::permute(n, rot_rows), rot_rows), rot_rows);
    }

    static V dec_last(V s) {
        const lanes l = core(V::permute(s, inv_shift_rows), dec_in_lo, dec_in_hi);
        return out(l, z1_io, z1_jo);
    }

    static V encrypt(V s, const unsigned char* rk, int nr) {
        s = s ^ V::load(rk);
        for (int r = 1; r < nr; ++r)
            s = enc_round(s) ^ V::load(rk + 16 * r);
        return enc_last(s) ^ V::load(rk + 16 * nr);
    }

    static V decrypt(V s, const unsigned char* rk, int nr) {
        s = s ^ V::load(rk);
        for (int r = 1; r < nr; ++r)
            s = dec_round(s) ^ V::load(rk + 16 * r);
        return dec_last(s) ^ V::load(rk + 16 * nr);
    }

    // Two blocks per step, so that the two dependency chains overlap.
    static void ctr_xor(const unsigned char* ctr, const unsigned char* in, unsigned char* out,
                        std::size_t n, const unsigned char* rk, int nr) {
        std::size_t i = 0;
        for (; i + 2 <= n; i += 2) {
            const std::size_t o = 16 * i;
            V a = V::load(ctr + o) ^ V::load(rk);
            V b = V::load(ctr + o + 16) ^ V::load(rk);
            for (int r = 1; r < nr; ++r) {
                const V k = V::load(rk + 16 * r);
                a = enc_round(a) ^ k;
                b = enc_round(b) ^ k;
            }
            const V k = V::load(rk + 16 * nr);
            V::store(out + o, V::load(in + o) ^ enc_last(a) ^ k);
            V::store(out + o + 16, V::load(in + o + 16) ^ enc_last(b) ^ k);
        }
        if (i < n)
            V::store(out + 16 * i, V::load(in + 16 * i) ^ encrypt(V::load(ctr + 16 * i), rk, nr));
    }

    // SubWord on the four bytes of w.
    static std::uint32_t sub_word(std::uint32_t w) {
        const lanes l = core(V::from_word(w), enc_in_lo, enc_in_hi);
        return (out(l, s1_io, s1_jo) ^ V::splat(0x63)).low_word();
    }
};

}  // namespace keshrin::vperm
