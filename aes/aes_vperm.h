// The constant-time software cipher over a 16-lane byte vector V (aes_vperm_tables.h explains
// the S-box). V provides load, store, splat, of(table), ^, &, srl4 (each lane >> 4),
// shuffle(table, index) with the semantics of a byte shuffle (index bit 7 gives 0, else
// table[index & 15]) and permute(x, constant pattern).
//
// Between encryption rounds the state is kept in the S-box's coordinates (the map is linear,
// so MixColumns and the round-key addition carry over with round keys mapped the same way);
// ShiftRows is applied after the S-box, folded into the MixColumns byte moves.
#pragma once

#include "aes_internal.h"
#include "aes_vperm_tables.h"

#include <cstddef>
#include <cstdint>

namespace keshrin::vperm {

template <class V>
struct cipher {
    struct lanes {
        V io, jo;
    };

    // Coordinates byte i | j << 4 to the two lane values of the inverse.
    static lanes core(V y) {
        const V i = y & V::splat(0x0F);
        const V j = V::srl4(y);
        const V inv_t = V::of(inv);
        const V ck = V::shuffle(V::of(c_over), i ^ j);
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

    // Round key r (0 < r < nr) for a state in coordinates, with MixColumns' constant.
    static V inner_key(const unsigned char* rk) {
        return basis(V::load(rk), enc_in_lo, enc_in_hi) ^ V::splat(b63);
    }

    // SubBytes, ShiftRows, MixColumns in coordinates; the caller adds the round key.
    static V enc_round(V y) {
        const lanes l = core(y);
        const V u = out(l, bs1_io, bs1_jo);  // S(x) + 0x63
        const V d = out(l, bs2_io, bs2_jo);  // 2 (S(x) + 0x63)
        // 2a ^ 3b ^ c ^ d of the shifted columns.
        return (V::permute(d, shift_rows) ^ V::permute(u, sr_rot2)) ^
               (V::permute(d ^ u, sr_rot1) ^ V::permute(u, sr_rot3));
    }

    // Back in the standard basis; the caller adds the last round key and 0x63.
    static V enc_last(V y) { return V::permute(out(core(y), s1_io, s1_jo), shift_rows); }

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
    static V encrypt(V s, const unsigned char* rk, int nr) {
        V y = basis(s ^ V::load(rk), enc_in_lo, enc_in_hi);
        for (int r = 1; r < nr; ++r)
            y = enc_round(y) ^ inner_key(rk + 16 * r);
        return enc_last(y) ^ V::load(rk + 16 * nr) ^ V::splat(0x63);
    }

    static V decrypt(V s, const unsigned char* rk, int nr) {
        s = s ^ V::load(rk);
        for (int r = 1; r < nr; ++r)
            s = dec_round(s) ^ V::load(rk + 16 * r);
        return dec_last(s) ^ V::load(rk + 16 * nr);
    }

    // Two blocks per step, so that the two dependency chains overlap; the mapped round keys
    // are made once, and wiped.
    static void ctr_xor(const unsigned char* ctr, const unsigned char* in, unsigned char* out,
                        std::size_t n, const unsigned char* rk, int nr) {
        V k[15];
        k[0] = V::load(rk);
        for (int r = 1; r < nr; ++r)
            k[r] = inner_key(rk + 16 * r);
        k[nr] = V::load(rk + 16 * nr) ^ V::splat(0x63);
        std::size_t i = 0;
        for (; i + 2 <= n; i += 2) {
            const std::size_t o = 16 * i;
            V a = basis(V::load(ctr + o) ^ k[0], enc_in_lo, enc_in_hi);
            V b = basis(V::load(ctr + o + 16) ^ k[0], enc_in_lo, enc_in_hi);
            for (int r = 1; r < nr; ++r) {
                a = enc_round(a) ^ k[r];
                b = enc_round(b) ^ k[r];
            }
            V::store(out + o, V::load(in + o) ^ enc_last(a) ^ k[nr]);
            V::store(out + o + 16, V::load(in + o + 16) ^ enc_last(b) ^ k[nr]);
        }
        if (i < n)
            V::store(out + 16 * i, V::load(in + 16 * i) ^ encrypt(V::load(ctr + 16 * i), rk, nr));
        secure_wipe(k, sizeof k);
    }

    // SubWord on the four bytes of w.
    static std::uint32_t sub_word(std::uint32_t w) {
        const lanes l = core(basis(V::from_word(w), enc_in_lo, enc_in_hi));
        return (out(l, s1_io, s1_jo) ^ V::splat(0x63)).low_word();
    }
};

}  // namespace keshrin::vperm
