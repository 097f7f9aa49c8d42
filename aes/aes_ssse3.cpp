// The constant-time software cipher on SSSE3 byte shuffles. Built with -mssse3 and used only
// when the processor has SSSE3; everything here is local to this file or a template
// instantiated on its own vector type.
#include "aes_path.h"
#include "aes_vperm.h"

#include <tmmintrin.h>

namespace {

// Adapts a 16-byte SSE register to the vector interface that the cipher template expects, so the
// template's rounds run here one block per vector. The wrappers below load a block, run the
// template, store the result and then clear the registers. They are published through the path
// record at the end.
struct v128 {
    __m128i v;

    static v128 load(const unsigned char* p) {
        return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))};
    }
    static v128 load_key(const unsigned char* p) { return load(p); }
    static constexpr std::size_t blocks = 1;
    static void store(unsigned char* p, v128 x) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x.v);
    }
    static v128 of(const keshrin::vperm::table& t) { return load(t.data()); }
    static v128 splat(std::uint8_t b) { return {_mm_set1_epi8(static_cast<char>(b))}; }
    // The other twelve bytes become zero; they pass through the S-box too, and low_word drops
    // them.
    static v128 from_word(std::uint32_t w) { return {_mm_cvtsi32_si128(static_cast<int>(w))}; }
    std::uint32_t low_word() const { return static_cast<std::uint32_t>(_mm_cvtsi128_si32(v)); }

    friend v128 operator^(v128 a, v128 b) { return {_mm_xor_si128(a.v, b.v)}; }
    friend v128 operator&(v128 a, v128 b) { return {_mm_and_si128(a.v, b.v)}; }
    // SSE has no per-byte shift, so 16-bit lanes are shifted and the mask removes bits that
    // crossed over from the neighbouring byte: 0xAB12 becomes 0x0AB1, then 0x0A01.
    static v128 srl4(v128 a) { return {_mm_and_si128(_mm_srli_epi16(a.v, 4), splat(0x0F).v)}; }
    static v128 shuffle(v128 t, v128 idx) { return {_mm_shuffle_epi8(t.v, idx.v)}; }
    static v128 permute(v128 x, const keshrin::vperm::table& m) { return shuffle(x, of(m)); }
};

using cipher = keshrin::vperm::cipher<v128>;

// Round keys and states pass through vector registers; none is left in one.
void clear_vector_registers() {
    // The clobber list tells the compiler that no live value survives in these registers.
    asm volatile(
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
        "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
        "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
        "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
        "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
        "pxor %%xmm15, %%xmm15"
        :
        :
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
          "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

int encrypt(const unsigned char* in, unsigned char* out, const unsigned char* rk, int nr) {
    // The whole input block is loaded before the store, so in and out may be the same block.
    v128::store(out, cipher::encrypt(v128::load(in), rk, nr));
    clear_vector_registers();
    return 0;
}

int decrypt(const unsigned char* in, unsigned char* out, const unsigned char* rk, int nr) {
    v128::store(out, cipher::decrypt(v128::load(in), rk, nr));
    clear_vector_registers();
    return 0;
}

void ctr_xor(const unsigned char* ctr, const unsigned char* in, unsigned char* out, std::size_t n,
             const unsigned char* rk, int nr) {
    // ctr holds n ready-made counter blocks, not one to be incremented. With n = 5, two steps take
    // two blocks each and the last goes through the padded buffer.
    cipher::ctr_xor(ctr, in, out, n, rk, nr);
    clear_vector_registers();
}

}  // namespace

namespace keshrin {

// Entries are positional and must keep the field order of block_path.
const block_path k_ssse3_path = {"ssse3",          encrypt, decrypt, ctr_xor,
                                 cipher::sub_word, false,   false,   false};

}  // namespace keshrin
