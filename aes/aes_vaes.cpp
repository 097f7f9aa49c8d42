// The counter kernel on 256-bit AES instructions: two blocks per instruction, sixteen in
// flight. Built with -mavx2 -mvaes and used only when the processor and the system have them.
#include "aes_path.h"

#include <immintrin.h>

namespace {

// Encrypts a run of ready-made counter blocks and XORs the result into the input. The entry point
// at the end turns the round count into a template argument, the kernel takes sixteen blocks at a
// time and finishes the rest singly, and the registers are zeroed last.
__m128i load(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

__m256i load2(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

void store2(unsigned char* p, __m256i x) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), x);
}

// The round instructions treat each 128-bit half separately, so both halves need the same key.
__m256i key2(const unsigned char* rk, int r) {
    return _mm256_broadcastsi128_si256(load(rk + 16 * r));
}

template <int nr>
__m128i encrypt_one(__m128i x, const unsigned char* rk) {
    x = _mm_xor_si128(x, load(rk));
    for (int r = 1; r < nr; ++r)
        x = _mm_aesenc_si128(x, load(rk + 16 * r));
    return _mm_aesenclast_si128(x, load(rk + 16 * nr));
}

template <int nr>
void ctr_xor_n(const unsigned char* ctr, const unsigned char* in, unsigned char* out, std::size_t n,
               const unsigned char* rk) {
    constexpr int w = 8;  // registers, two blocks each
    std::size_t i = 0;
    // n counts blocks: 37 gives two batches of sixteen, then five single blocks.
    for (; i + 2 * w <= n; i += 2 * w) {
        const std::size_t o = 16 * i;
        __m256i b[w];
        const __m256i k0 = key2(rk, 0);
#pragma GCC unroll 8
        for (int j = 0; j < w; ++j)
            b[j] = _mm256_xor_si256(load2(ctr + o + 32 * j), k0);
#pragma GCC unroll 14
        for (int r = 1; r < nr; ++r) {
            const __m256i k = key2(rk, r);
#pragma GCC unroll 8
            // All eight registers finish a round before the next begins; they are independent, so
            // their instructions overlap in the pipeline.
            for (int j = 0; j < w; ++j)
                b[j] = _mm256_aesenc_epi128(b[j], k);
        }
        const __m256i k = key2(rk, nr);
#pragma GCC unroll 8
        // Each 32 input bytes are read before the same output range is written, so in may equal
        // out.
        for (int j = 0; j < w; ++j)
            store2(out + o + 32 * j,
                   _mm256_xor_si256(load2(in + o + 32 * j), _mm256_aesenclast_epi128(b[j], k)));
    }
    for (; i < n; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i),
                         _mm_xor_si128(load(in + 16 * i), encrypt_one<nr>(load(ctr + 16 * i), rk)));
}

}  // namespace

namespace keshrin {

void vaes_ctr_xor(const unsigned char* ctr, const unsigned char* in, unsigned char* out,
                  std::size_t n, const unsigned char* rk, int nr) {
    // Any count other than 10 or 12 runs as 14 rounds and reads 240 bytes of round keys.
    if (nr == 10)
        ctr_xor_n<10>(ctr, in, out, n, rk);
    else if (nr == 12)
        ctr_xor_n<12>(ctr, in, out, n, rk);
    else
        ctr_xor_n<14>(ctr, in, out, n, rk);
    // Round keys and keystream pass through the vector registers.
    _mm256_zeroall();
}

}  // namespace keshrin
