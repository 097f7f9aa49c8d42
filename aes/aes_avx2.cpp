// The constant-time software cipher's counter kernel on AVX2: two blocks per 256-bit vector
// (the byte shuffle works within each 128-bit half). Built with -mavx2 and used only when the
// processor and the system have it; everything here is local to this file or a template
// instantiated on its own vector type.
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

}  // namespace

namespace keshrin {

void avx2_ctr_xor(const unsigned char* ctr, const unsigned char* in, unsigned char* out,
                  std::size_t n, const unsigned char* rk, int nr) {
    vperm::cipher<v256>::ctr_xor(ctr, in, out, n, rk, nr);
    // Round keys and states pass through the vector registers.
    _mm256_zeroall();
}

}  // namespace keshrin
