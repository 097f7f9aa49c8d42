// The constant-time software cipher in plain C++: the byte shuffle is emulated lane by lane
// with shifts and masks (no memory addressed by key or data). Slow; for processors without
// SSSE3.
#include "aes_internal.h"
#include "aes_path.h"
#include "aes_vperm.h"

namespace {

std::uint64_t load_le64(const unsigned char* p) {
    return std::uint64_t(keshrin::load_le32(p)) | (std::uint64_t(keshrin::load_le32(p + 4)) << 32);
}

void store_le64(unsigned char* p, std::uint64_t v) {
    keshrin::store_le32(p, static_cast<std::uint32_t>(v));
    keshrin::store_le32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

constexpr std::uint64_t k_low_nibbles = 0x0F0F0F0F0F0F0F0Full;

// Lanes 0-7 in w[0], 8-15 in w[1], lane k in bits 8k.
struct v64x2 {
    std::uint64_t w[2];

    static v64x2 load(const unsigned char* p) { return {{load_le64(p), load_le64(p + 8)}}; }
    static v64x2 load_key(const unsigned char* p) { return load(p); }
    static constexpr std::size_t blocks = 1;
    static void store(unsigned char* p, v64x2 x) {
        store_le64(p, x.w[0]);
        store_le64(p + 8, x.w[1]);
    }
    static v64x2 of(const keshrin::vperm::table& t) { return load(t.data()); }
    static v64x2 splat(std::uint8_t b) {
        const std::uint64_t x = 0x0101010101010101ull * b;
        return {{x, x}};
    }
    static v64x2 from_word(std::uint32_t v) { return {{v, 0}}; }
    std::uint32_t low_word() const { return static_cast<std::uint32_t>(w[0]); }

    friend v64x2 operator^(v64x2 a, v64x2 b) { return {{a.w[0] ^ b.w[0], a.w[1] ^ b.w[1]}}; }
    friend v64x2 operator&(v64x2 a, v64x2 b) { return {{a.w[0] & b.w[0], a.w[1] & b.w[1]}}; }
    static v64x2 srl4(v64x2 a) {
        return {{(a.w[0] >> 4) & k_low_nibbles, (a.w[1] >> 4) & k_low_nibbles}};
    }

    // One lane: both table halves are read whatever the index; the half is chosen by mask and
    // the byte by a shift.
    static std::uint64_t lane(const v64x2& t, unsigned idx) {
        const std::uint64_t hi = 0 - std::uint64_t((idx >> 3) & 1);
        const std::uint64_t half = (t.w[0] & ~hi) | (t.w[1] & hi);
        const std::uint64_t keep = std::uint64_t((idx >> 7) & 1) - 1;
        return (half >> (8 * (idx & 7))) & 0xFF & keep;
    }

    static v64x2 shuffle(v64x2 t, v64x2 idx) {
        v64x2 r{{0, 0}};
        for (int h = 0; h < 2; ++h)
            for (int k = 0; k < 8; ++k)
                r.w[h] |= lane(t, static_cast<unsigned>(idx.w[h] >> (8 * k)) & 0xFF) << (8 * k);
        return r;
    }

    // A fixed pattern: the lanes move by constant positions.
    static v64x2 permute(v64x2 x, const keshrin::vperm::table& m) {
        v64x2 r{{0, 0}};
        for (int k = 0; k < 16; ++k) {
            const std::uint64_t b = (x.w[m[k] / 8] >> (8 * (m[k] % 8))) & 0xFF;
            r.w[k / 8] |= b << (8 * (k % 8));
        }
        return r;
    }
};

using cipher = keshrin::vperm::cipher<v64x2>;

[[gnu::noinline]] void encrypt_block(const unsigned char* in, unsigned char* out,
                                     const unsigned char* rk, int nr) {
    v64x2::store(out, cipher::encrypt(v64x2::load(in), rk, nr));
}

[[gnu::noinline]] void decrypt_block(const unsigned char* in, unsigned char* out,
                                     const unsigned char* rk, int nr) {
    v64x2::store(out, cipher::decrypt(v64x2::load(in), rk, nr));
}

// The lanes live in memory, so each block is followed by clearing the stack it used.
int encrypt(const unsigned char* in, unsigned char* out, const unsigned char* rk, int nr) {
    encrypt_block(in, out, rk, nr);
    keshrin::scrub_stack();
    return 0;
}

int decrypt(const unsigned char* in, unsigned char* out, const unsigned char* rk, int nr) {
    decrypt_block(in, out, rk, nr);
    keshrin::scrub_stack();
    return 0;
}

}  // namespace

namespace keshrin {

const block_path k_portable_path = {"portable",       encrypt, decrypt, cipher::ctr_xor,
                                    cipher::sub_word, false,   false,   false};

}  // namespace keshrin
