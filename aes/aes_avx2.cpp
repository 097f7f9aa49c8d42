// The constant-time software cipher on AVX2: the counter kernel with two blocks per 256-bit
// vector (the byte shuffle works within each 128-bit half), the one-block functions in
// three-operand instructions. Built with -mavx2 and used only when the processor and the
// system have it; everything here is local to this file or a template instantiated on its own
// vector type.
#include "aes_path.h"
#include "aes_vperm.h"

#include <immintrin.h>

namespace {

struct v256 {
    __m256i v;

    static constexpr std::size_t blocks = 2;

    static v256 load(const unsigned char* p) {
        return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))};
    }
    static v256 load_key(const unsigned char* p) {
        return {_mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))};
    }
    static void store(unsigned char* p, v256 x) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), x.v);
    }
    static v256 of(const keshrin::vperm::table& t) { return load_key(t.data()); }
    static v256 splat(std::uint8_t b) { return {_mm256_set1_epi8(static_cast<char>(b))}; }

    friend v256 operator^(v256 a, v256 b) { return {_mm256_xor_si256(a.v, b.v)}; }
    friend v256 operator&(v256 a, v256 b) { return {_mm256_and_si256(a.v, b.v)}; }
    static v256 srl4(v256 a) {
        return {_mm256_and_si256(_mm256_srli_epi16(a.v, 4), splat(0x0F).v)};
    }
    static v256 shuffle(v256 t, v256 idx) { return {_mm256_shuffle_epi8(t.v, idx.v)}; }
    static v256 permute(v256 x, const keshrin::vperm::table& m) { return shuffle(x, of(m)); }
};

// One block per vector: the SSSE3 cipher in three-operand (VEX) instructions, which need none
// of the register copies of the two-operand form.
struct v128 {
    __m128i v;

    static constexpr std::size_t blocks = 1;

    static v128 load(const unsigned char* p) {
        return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))};
    }
    static v128 load_key(const unsigned char* p) { return load(p); }
    static void store(unsigned char* p, v128 x) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x.v);
    }
    static v128 of(const keshrin::vperm::table& t) { return load(t.data()); }
    static v128 splat(std::uint8_t b) { return {_mm_set1_epi8(static_cast<char>(b))}; }
    static v128 from_word(std::uint32_t w) { return {_mm_cvtsi32_si128(static_cast<int>(w))}; }
    std::uint32_t low_word() const { return static_cast<std::uint32_t>(_mm_cvtsi128_si32(v)); }

    friend v128 operator^(v128 a, v128 b) { return {_mm_xor_si128(a.v, b.v)}; }
    friend v128 operator&(v128 a, v128 b) { return {_mm_and_si128(a.v, b.v)}; }
    static v128 srl4(v128 a) { return {_mm_and_si128(_mm_srli_epi16(a.v, 4), splat(0x0F).v)}; }
    static v128 shuffle(v128 t, v128 idx) { return {_mm_shuffle_epi8(t.v, idx.v)}; }
    static v128 permute(v128 x, const keshrin::vperm::table& m) { return shuffle(x, of(m)); }
};

using cipher1 = keshrin::vperm::cipher<v128>;

// Round keys and states pass through the vector registers; none is left in one.
int encrypt(const unsigned char* in, unsigned char* out, const unsigned char* rk, int nr) {
    v128::store(out, cipher1::encrypt(v128::load(in), rk, nr));
    _mm256_zeroall();
    return 0;
}

int decrypt(const unsigned char* in, unsigned char* out, const unsigned char* rk, int nr) {
    v128::store(out, cipher1::decrypt(v128::load(in), rk, nr));
    _mm256_zeroall();
    return 0;
}

std::uint32_t sub_word(std::uint32_t w) {
    const std::uint32_t r = cipher1::sub_word(w);
    _mm256_zeroall();
    return r;
}

void ctr_xor(const unsigned char* ctr, const unsigned char* in, unsigned char* out, std::size_t n,
             const unsigned char* rk, int nr) {
    keshrin::vperm::cipher<v256>::ctr_xor(ctr, in, out, n, rk, nr);
    _mm256_zeroall();
}

}  // namespace

namespace keshrin {

const block_path k_avx2_path = {"avx2", encrypt, decrypt, ctr_xor, sub_word, false, false, false};

}  // namespace keshrin
