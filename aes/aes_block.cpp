// Table-driven AES: four 1 KiB round tables per direction, all constant data.
#include "aes_internal.h"
#include "keshrin/aes.h"

#include <string.h>

namespace keshrin {

void secure_wipe(void* p, std::size_t n) noexcept {
    if (p != nullptr && n != 0)
        explicit_bzero(p, n);
}

}  // namespace keshrin

namespace {

using namespace keshrin;
using namespace keshrin::tables;

constexpr unsigned char k_bad_rounds = 0;

unsigned char* info_bytes(std::uint32_t* inf) {
    return reinterpret_cast<unsigned char*>(inf);
}
const unsigned char* info_bytes(const std::uint32_t* inf) {
    return reinterpret_cast<const unsigned char*>(inf);
}

// Number of rounds from a context's round byte, or 0 when it is not a valid one.
int rounds_of(const std::uint32_t* inf) {
    switch (info_bytes(inf)[0]) {
        case 160:
            return 10;
        case 192:
            return 12;
        case 224:
            return 14;
        default:
            return k_bad_rounds;
    }
}

void set_rounds(std::uint32_t* inf, int nr) {
    unsigned char* b = info_bytes(inf);
    b[0] = static_cast<unsigned char>(16 * nr);
    b[1] = b[2] = b[3] = 0;
}

std::uint32_t sub_word(std::uint32_t w) {
    return pack_le(sbox[w & 0xFF], sbox[(w >> 8) & 0xFF], sbox[(w >> 16) & 0xFF], sbox[w >> 24]);
}

// FIPS-197 key expansion into little-endian word values (row 0 in the low byte).
// Returns the number of rounds.
int expand(const unsigned char* key, int nk, std::uint32_t* w) {
    const int nr = nk + 6;
    const int total = 4 * (nr + 1);
    for (int i = 0; i < nk; ++i)
        w[i] = load_le32(key + 4 * i);
    for (int i = nk; i < total; ++i) {
        std::uint32_t t = w[i - 1];
        if (i % nk == 0)
            t = sub_word(std::rotr(t, 8)) ^ rcon[i / nk];
        else if (nk > 6 && i % nk == 4)
            t = sub_word(t);
        w[i] = w[i - nk] ^ t;
    }
    return nr;
}

int encrypt_key(const unsigned char* key, int nk, aes_encrypt_ctx* cx) {
    if (key == nullptr || cx == nullptr)
        return 1;
    std::uint32_t w[60];
    const int nr = expand(key, nk, w);
    const int total = 4 * (nr + 1);
    for (int i = 0; i < total; ++i)
        cx->ks[i] = ctx_word(w[i]);
    for (int i = total; i < 60; ++i)
        cx->ks[i] = 0;
    set_rounds(&cx->inf, nr);
    secure_wipe(w, sizeof w);
    return 0;
}

std::uint32_t inv_mix_word(std::uint32_t w) {
    return dec[0][sbox[w & 0xFF]] ^ dec[1][sbox[(w >> 8) & 0xFF]] ^ dec[2][sbox[(w >> 16) & 0xFF]] ^
           dec[3][sbox[w >> 24]];
}

// Equivalent inverse cipher: round keys in reverse order, the inner ones through
// InvMixColumns, so decryption rounds have the same shape as encryption rounds.
int decrypt_key(const unsigned char* key, int nk, aes_decrypt_ctx* cx) {
    if (key == nullptr || cx == nullptr)
        return 1;
    std::uint32_t w[60];
    const int nr = expand(key, nk, w);
    for (int r = 0; r <= nr; ++r)
        for (int c = 0; c < 4; ++c) {
            std::uint32_t v = w[4 * (nr - r) + c];
            if (r != 0 && r != nr)
                v = inv_mix_word(v);
            cx->ks[4 * r + c] = ctx_word(v);
        }
    for (int i = 4 * (nr + 1); i < 60; ++i)
        cx->ks[i] = 0;
    set_rounds(&cx->inf, nr);
    secure_wipe(w, sizeof w);
    return 0;
}

inline std::uint8_t b0(std::uint32_t x) {
    return static_cast<std::uint8_t>(x);
}
inline std::uint8_t b1(std::uint32_t x) {
    return static_cast<std::uint8_t>(x >> 8);
}
inline std::uint8_t b2(std::uint32_t x) {
    return static_cast<std::uint8_t>(x >> 16);
}
inline std::uint8_t b3(std::uint32_t x) {
    return static_cast<std::uint8_t>(x >> 24);
}

template <int nr>
void encrypt_rounds(const unsigned char* in, unsigned char* out, const std::uint32_t* rk) {
    const auto& T0 = enc[0];
    const auto& T1 = enc[1];
    const auto& T2 = enc[2];
    const auto& T3 = enc[3];
    std::uint32_t s0 = load_le32(in) ^ ctx_word(rk[0]);
    std::uint32_t s1 = load_le32(in + 4) ^ ctx_word(rk[1]);
    std::uint32_t s2 = load_le32(in + 8) ^ ctx_word(rk[2]);
    std::uint32_t s3 = load_le32(in + 12) ^ ctx_word(rk[3]);
    for (int r = 1; r < nr; ++r) {
        rk += 4;
        const std::uint32_t t0 =
            T0[b0(s0)] ^ T1[b1(s1)] ^ T2[b2(s2)] ^ T3[b3(s3)] ^ ctx_word(rk[0]);
        const std::uint32_t t1 =
            T0[b0(s1)] ^ T1[b1(s2)] ^ T2[b2(s3)] ^ T3[b3(s0)] ^ ctx_word(rk[1]);
        const std::uint32_t t2 =
            T0[b0(s2)] ^ T1[b1(s3)] ^ T2[b2(s0)] ^ T3[b3(s1)] ^ ctx_word(rk[2]);
        const std::uint32_t t3 =
            T0[b0(s3)] ^ T1[b1(s0)] ^ T2[b2(s1)] ^ T3[b3(s2)] ^ ctx_word(rk[3]);
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    const auto fin = [](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
        return pack_le(sbox[b0(a)], sbox[b1(b)], sbox[b2(c)], sbox[b3(d)]);
    };
    store_le32(out, fin(s0, s1, s2, s3) ^ ctx_word(rk[0]));
    store_le32(out + 4, fin(s1, s2, s3, s0) ^ ctx_word(rk[1]));
    store_le32(out + 8, fin(s2, s3, s0, s1) ^ ctx_word(rk[2]));
    store_le32(out + 12, fin(s3, s0, s1, s2) ^ ctx_word(rk[3]));
}

template <int nr>
void decrypt_rounds(const unsigned char* in, unsigned char* out, const std::uint32_t* rk) {
    const auto& T0 = dec[0];
    const auto& T1 = dec[1];
    const auto& T2 = dec[2];
    const auto& T3 = dec[3];
    std::uint32_t s0 = load_le32(in) ^ ctx_word(rk[0]);
    std::uint32_t s1 = load_le32(in + 4) ^ ctx_word(rk[1]);
    std::uint32_t s2 = load_le32(in + 8) ^ ctx_word(rk[2]);
    std::uint32_t s3 = load_le32(in + 12) ^ ctx_word(rk[3]);
    for (int r = 1; r < nr; ++r) {
        rk += 4;
        const std::uint32_t t0 =
            T0[b0(s0)] ^ T1[b1(s3)] ^ T2[b2(s2)] ^ T3[b3(s1)] ^ ctx_word(rk[0]);
        const std::uint32_t t1 =
            T0[b0(s1)] ^ T1[b1(s0)] ^ T2[b2(s3)] ^ T3[b3(s2)] ^ ctx_word(rk[1]);
        const std::uint32_t t2 =
            T0[b0(s2)] ^ T1[b1(s1)] ^ T2[b2(s0)] ^ T3[b3(s3)] ^ ctx_word(rk[2]);
        const std::uint32_t t3 =
            T0[b0(s3)] ^ T1[b1(s2)] ^ T2[b2(s1)] ^ T3[b3(s0)] ^ ctx_word(rk[3]);
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    const auto fin = [](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
        return pack_le(inv_sbox[b0(a)], inv_sbox[b1(b)], inv_sbox[b2(c)], inv_sbox[b3(d)]);
    };
    store_le32(out, fin(s0, s3, s2, s1) ^ ctx_word(rk[0]));
    store_le32(out + 4, fin(s1, s0, s3, s2) ^ ctx_word(rk[1]));
    store_le32(out + 8, fin(s2, s1, s0, s3) ^ ctx_word(rk[2]));
    store_le32(out + 12, fin(s3, s2, s1, s0) ^ ctx_word(rk[3]));
}

// Fixed round counts let the compiler unroll the rounds completely.
void encrypt_block(const unsigned char* in, unsigned char* out, const std::uint32_t* rk, int nr) {
    switch (nr) {
        case 10:
            encrypt_rounds<10>(in, out, rk);
            break;
        case 12:
            encrypt_rounds<12>(in, out, rk);
            break;
        default:
            encrypt_rounds<14>(in, out, rk);
            break;
    }
}

void decrypt_block(const unsigned char* in, unsigned char* out, const std::uint32_t* rk, int nr) {
    switch (nr) {
        case 10:
            decrypt_rounds<10>(in, out, rk);
            break;
        case 12:
            decrypt_rounds<12>(in, out, rk);
            break;
        default:
            decrypt_rounds<14>(in, out, rk);
            break;
    }
}

int nk_of_length(int key_len) {
    switch (key_len) {
        case 16:
        case 128:
            return 4;
        case 24:
        case 192:
            return 6;
        case 32:
        case 256:
            return 8;
        default:
            return 0;
    }
}

}  // namespace

extern "C" {

int aes_init(void) {
    return 0;
}

int aes_encrypt_key128(const unsigned char* key, aes_encrypt_ctx* cx) {
    return encrypt_key(key, 4, cx);
}
int aes_encrypt_key192(const unsigned char* key, aes_encrypt_ctx* cx) {
    return encrypt_key(key, 6, cx);
}
int aes_encrypt_key256(const unsigned char* key, aes_encrypt_ctx* cx) {
    return encrypt_key(key, 8, cx);
}

int aes_encrypt_key(const unsigned char* key, int key_len, aes_encrypt_ctx* cx) {
    const int nk = nk_of_length(key_len);
    return nk == 0 ? 1 : encrypt_key(key, nk, cx);
}

int aes_encrypt(const unsigned char* in, unsigned char* out, const aes_encrypt_ctx* cx) {
    if (in == nullptr || out == nullptr || cx == nullptr)
        return 1;
    const int nr = rounds_of(&cx->inf);
    if (nr == k_bad_rounds)
        return 1;
    encrypt_block(in, out, cx->ks, nr);
    return 0;
}

int aes_decrypt_key128(const unsigned char* key, aes_decrypt_ctx* cx) {
    return decrypt_key(key, 4, cx);
}
int aes_decrypt_key192(const unsigned char* key, aes_decrypt_ctx* cx) {
    return decrypt_key(key, 6, cx);
}
int aes_decrypt_key256(const unsigned char* key, aes_decrypt_ctx* cx) {
    return decrypt_key(key, 8, cx);
}

int aes_decrypt_key(const unsigned char* key, int key_len, aes_decrypt_ctx* cx) {
    const int nk = nk_of_length(key_len);
    return nk == 0 ? 1 : decrypt_key(key, nk, cx);
}

int aes_decrypt(const unsigned char* in, unsigned char* out, const aes_decrypt_ctx* cx) {
    if (in == nullptr || out == nullptr || cx == nullptr)
        return 1;
    const int nr = rounds_of(&cx->inf);
    if (nr == k_bad_rounds)
        return 1;
    decrypt_block(in, out, cx->ks, nr);
    return 0;
}

}  // extern "C"

AESencrypt::AESencrypt() {
    secure_wipe(cx, sizeof cx);
}
AESencrypt::~AESencrypt() {
    secure_wipe(cx, sizeof cx);
}
int AESencrypt::key128(const unsigned char* key) {
    return aes_encrypt_key128(key, cx);
}
int AESencrypt::key192(const unsigned char* key) {
    return aes_encrypt_key192(key, cx);
}
int AESencrypt::key256(const unsigned char* key) {
    return aes_encrypt_key256(key, cx);
}
int AESencrypt::key(const unsigned char* key, int length) {
    return aes_encrypt_key(key, length, cx);
}
int AESencrypt::encrypt(const unsigned char* in, unsigned char* out) const {
    return aes_encrypt(in, out, cx);
}

AESdecrypt::AESdecrypt() {
    secure_wipe(cx, sizeof cx);
}
AESdecrypt::~AESdecrypt() {
    secure_wipe(cx, sizeof cx);
}
int AESdecrypt::key128(const unsigned char* key) {
    return aes_decrypt_key128(key, cx);
}
int AESdecrypt::key192(const unsigned char* key) {
    return aes_decrypt_key192(key, cx);
}
int AESdecrypt::key256(const unsigned char* key) {
    return aes_decrypt_key256(key, cx);
}
int AESdecrypt::key(const unsigned char* key, int length) {
    return aes_decrypt_key(key, length, cx);
}
int AESdecrypt::decrypt(const unsigned char* in, unsigned char* out) const {
    return aes_decrypt(in, out, cx);
}
