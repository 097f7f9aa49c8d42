// AES instructions. Built with -maes -mssse3 and used only when the processor has them. The
// round keys are read from the schedule at each use, so no copy of them is made on the stack.
#include "aes_ni_block.h"
#include "aes_path.h"

#include <tmmintrin.h>
#include <wmmintrin.h>

namespace {

using keshrin::aesni_decrypt_block;
using keshrin::aesni_encrypt_block;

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

int encrypt(const unsigned char* in, unsigned char* out, const unsigned char* rk, int nr) {
    return aesni_encrypt_block(in, out, rk, nr);
}

int decrypt(const unsigned char* in, unsigned char* out, const unsigned char* rk, int nr) {
    return aesni_decrypt_block(in, out, rk, nr);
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

const block_path k_aesni_path = {"aesni", encrypt, decrypt, ctr_xor, sub_word, true, false, true};
// The same with the counter kernel on 256-bit registers.
const block_path k_vaes_path = {"vaes", encrypt, decrypt, vaes_ctr_xor, sub_word, true, true, true};

}  // namespace keshrin
