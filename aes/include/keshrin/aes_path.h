// Which block-cipher implementation Keshrin runs. It is chosen once, at first use, from the
// processor: "vaes" (AES instructions, counter mode on 256-bit registers), else "aesni" (AES
// instructions), else "avx2" (constant-time byte shuffles, counter mode on 256-bit vectors),
// else "ssse3" (constant-time byte shuffles), else "portable" (constant-time, plain C++). The
// environment variable KESHRIN_AES_PATH set to one of these names asks for that one when the
// processor has it. All give the same results.
#pragma once

extern "C" {
// Name of the implementation in use.
const char* keshrin_aes_path(void);
// 1 when the named implementation can run on this processor, else 0.
int keshrin_aes_path_available(const char* name);
// Switches to the named implementation (tests and benchmarks): 0 done, 1 unknown or unavailable.
int keshrin_select_aes_path(const char* name);
}
