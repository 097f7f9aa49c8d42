// AES instructions. Built with -maes -mssse3 and used only when the processor has them. The
// round keys are read from the schedule at each use, so no copy of them is made on the stack.
#include "aes_path.h"

#include <tmmintrin.h>
#include <wmmintrin.h>

namespace {

__m128i load(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

void store(unsigned char* p, __m128i x) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x);
}

__m128i key(const unsigned char* rk, int r) {
    return load(rk + 16 * r);
}

template <int nr>
__m128i encrypt_one(__m128i x, const unsigned char* rk) {
    x = _mm_xor_si128(x, key(rk, 0));
    for (int r = 1; r < nr; ++r)
        x = _mm_aesenc_si128(x, key(rk, r));
    return _mm_aesenclast_si128(x, key(rk, nr));
}

// One block in written-out instructions: the state in xmm0, each round key passing through
// xmm1, which is cleared at the end (a register saved later, by a signal or the dynamic
// linker, would otherwise put the last round key on the stack).
// clang-format off
#define KESHRIN_FIRST "movdqu (%[in]), %%xmm0\n\tmovdqu (%[rk]), %%xmm1\n\tpxor %%xmm1, %%xmm0\n\t"
#define KESHRIN_ROUND(op, off) "movdqu " #off "(%[rk]), %%xmm1\n\t" op " %%xmm1, %%xmm0\n\t"
#define KESHRIN_NINE(op) \
    KESHRIN_ROUND(op, 16) KESHRIN_ROUND(op, 32) KESHRIN_ROUND(op, 48) KESHRIN_ROUND(op, 64) \
    KESHRIN_ROUND(op, 80) KESHRIN_ROUND(op, 96) KESHRIN_ROUND(op, 112) KESHRIN_ROUND(op, 128) \
    KESHRIN_ROUND(op, 144)
#define KESHRIN_END "movdqu %%xmm0, (%[out])\n\tpxor %%xmm1, %%xmm1"
#define KESHRIN_ASM(rounds) \
    asm volatile(KESHRIN_FIRST rounds KESHRIN_END \
                 : : [in] "r"(in), [out] "r"(out), [rk] "r"(rk) : "xmm0", "xmm1", "memory")
#define KESHRIN_BLOCK(op, last) \
    switch (nr) { \
        case 10: \
            KESHRIN_ASM(KESHRIN_NINE(op) KESHRIN_ROUND(last, 160)); \
            break; \
        case 12: \
            KESHRIN_ASM(KESHRIN_NINE(op) KESHRIN_ROUND(op, 160) KESHRIN_ROUND(op, 176) \
                        KESHRIN_ROUND(last, 192)); \
            break; \
        default: \
            KESHRIN_ASM(KESHRIN_NINE(op) KESHRIN_ROUND(op, 160) KESHRIN_ROUND(op, 176) \
                        KESHRIN_ROUND(op, 192) KESHRIN_ROUND(op, 208) KESHRIN_ROUND(last, 224)); \
    }
// clang-format on

int encrypt(const unsigned char* in, unsigned char* out, const unsigned char* rk, int nr) {
    KESHRIN_BLOCK("aesenc", "aesenclast")
    return 0;
}

int decrypt(const unsigned char* in, unsigned char* out, const unsigned char* rk, int nr) {
    KESHRIN_BLOCK("aesdec", "aesdeclast")
    return 0;
}

void clear_vector_registers() {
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

// Eight blocks in flight hide the latency of the round instruction; fully unrolled, so that
// the blocks stay in registers.
template <int nr>
void ctr_xor_n(const unsigned char* ctr, const unsigned char* in, unsigned char* out, std::size_t n,
               const unsigned char* rk) {
    constexpr int w = 8;
    std::size_t i = 0;
    for (; i + w <= n; i += w) {
        const std::size_t o = 16 * i;
        __m128i b[w];
        const __m128i k0 = key(rk, 0);
#pragma GCC unroll 8
        for (int j = 0; j < w; ++j)
            b[j] = _mm_xor_si128(load(ctr + o + 16 * j), k0);
#pragma GCC unroll 14
        for (int r = 1; r < nr; ++r) {
            const __m128i k = key(rk, r);
#pragma GCC unroll 8
            for (int j = 0; j < w; ++j)
                b[j] = _mm_aesenc_si128(b[j], k);
        }
        const __m128i k = key(rk, nr);
#pragma GCC unroll 8
        for (int j = 0; j < w; ++j)
            store(out + o + 16 * j,
                  _mm_xor_si128(load(in + o + 16 * j), _mm_aesenclast_si128(b[j], k)));
    }
    for (; i < n; ++i)
        store(out + 16 * i,
              _mm_xor_si128(load(in + 16 * i), encrypt_one<nr>(load(ctr + 16 * i), rk)));
}

void ctr_xor(const unsigned char* ctr, const unsigned char* in, unsigned char* out, std::size_t n,
             const unsigned char* rk, int nr) {
    if (nr == 10)
        ctr_xor_n<10>(ctr, in, out, n, rk);
    else if (nr == 12)
        ctr_xor_n<12>(ctr, in, out, n, rk);
    else
        ctr_xor_n<14>(ctr, in, out, n, rk);
    clear_vector_registers();
}

// With the word in every column, ShiftRows moves nothing that matters and the last round
// with a zero key leaves SubBytes.
std::uint32_t sub_word(std::uint32_t w) {
    const __m128i x = _mm_set1_epi32(static_cast<int>(w));
    return static_cast<std::uint32_t>(
        _mm_cvtsi128_si32(_mm_aesenclast_si128(x, _mm_setzero_si128())));
}

}  // namespace

namespace keshrin {

const block_path k_aesni_path = {"aesni", encrypt, decrypt, ctr_xor, sub_word, true};
// The same with the counter kernel on 256-bit registers.
const block_path k_vaes_path = {"vaes", encrypt, decrypt, vaes_ctr_xor, sub_word, true};

}  // namespace keshrin
