// One AES block in written-out AES instructions, for the AES-NI paths and for the aes_ entry
// points, which run it in place rather than through the path's function pointer: an indirect
// call per block halves the throughput of a caller that encrypts block by block.
// Plain inline assembly, so a file built without -maes may use it; call it only when the
// processor has the instructions.
#pragma once

namespace keshrin {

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

inline int aesni_encrypt_block(const unsigned char* in, unsigned char* out, const unsigned char* rk,
                               int nr) {
    KESHRIN_BLOCK("aesenc", "aesenclast")
    return 0;
}

inline int aesni_decrypt_block(const unsigned char* in, unsigned char* out, const unsigned char* rk,
                               int nr) {
    KESHRIN_BLOCK("aesdec", "aesdeclast")
    return 0;
}

#undef KESHRIN_FIRST
#undef KESHRIN_ROUND
#undef KESHRIN_NINE
#undef KESHRIN_END
#undef KESHRIN_ASM
#undef KESHRIN_BLOCK

}  // namespace keshrin
