// The block-cipher implementations and the one chosen for this process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace keshrin {

// Round keys are (nr + 1) x 16 bytes in memory order: the FIPS-197 schedule for encryption,
// the equivalent inverse cipher's schedule for decryption.
struct block_path {
    const char* name;
    // One block; the result is 0, so that the C functions can end in a jump to these.
    int (*encrypt)(const unsigned char* in, unsigned char* out, const unsigned char* rk, int nr);
    int (*decrypt)(const unsigned char* in, unsigned char* out, const unsigned char* rk, int nr);
    // out = in XOR E(ctr), n blocks of each.
    void (*ctr_xor)(const unsigned char* ctr, const unsigned char* in, unsigned char* out,
                    std::size_t n, const unsigned char* rk, int nr);
    // SubWord on the four bytes of a word (their order does not matter).
    std::uint32_t (*sub_word)(std::uint32_t w);
    // The processor has carry-less multiplication (every one with the AES instructions).
    bool carryless_multiply;
    // ... and on 256-bit registers (every one with the 256-bit AES instructions).
    bool wide_carryless_multiply;
    // One block is aesni_encrypt_block / aesni_decrypt_block (aes_ni_block.h).
    bool aes_instructions;
};

// The one-block functions leave no key material behind, neither on the stack nor in a
// register; a path whose state lives in memory clears the stack itself after each block.

// Chosen at first use: KESHRIN_AES_PATH when it names an available path, else the fastest.
// Until then g_active_path is k_first_use_path, whose functions choose and pass the call on,
// so the one-block calls need no test of their own.
__attribute__((visibility("hidden"))) extern std::atomic<const block_path*> g_active_path;
extern const block_path k_first_use_path;
const block_path& choose_path() noexcept;

inline const block_path& active_path() noexcept {
    const block_path* p = g_active_path.load(std::memory_order_acquire);
    return p != &k_first_use_path ? *p : choose_path();
}

// For calling a function of the path (not for reading its other fields).
inline const block_path& path_for_call() noexcept {
    return *g_active_path.load(std::memory_order_acquire);
}

#if defined(__x86_64__) || defined(__i386__)
extern const block_path k_vaes_path;
extern const block_path k_aesni_path;
extern const block_path k_avx2_path;
extern const block_path k_ssse3_path;

// The counter kernel of k_vaes_path (256-bit AES instructions).
void vaes_ctr_xor(const unsigned char* ctr, const unsigned char* in, unsigned char* out,
                  std::size_t n, const unsigned char* rk, int nr);
#endif
extern const block_path k_portable_path;

// Clears the stack just below the caller's frame, where a function that has returned kept its
// spills and temporaries, and the caller-saved registers. Call it from the function that
// called the key handling one, never from that function itself.
void scrub_stack() noexcept;

}  // namespace keshrin
