// Choice of the block-cipher implementation, and the wipes.
#include "aes_path.h"

#include "aes_internal.h"
#include "keshrin/aes_path.h"

#include <string.h>

#include <atomic>
#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace keshrin {

void secure_wipe(void* p, std::size_t n) noexcept {
    // Null or an empty range is a no-op, so callers need no check of their own.
    if (p != nullptr && n != 0)
        explicit_bzero(p, n);
}

namespace {

// Deeper than any frame chain below the library's entry points, sanitizer builds included.
constexpr std::size_t k_scrub_bytes = 16384;

#if defined(__x86_64__) || defined(__i386__)
// AVX2, with the system saving the upper register halves.
bool has_avx2(unsigned leaf1_ecx) {
    constexpr unsigned k_osxsave = 1u << 27, k_avx = 1u << 28, k_avx2 = 1u << 5;
    // The OSXSAVE bit must be tested before xgetbv, which is an invalid instruction without it.
    if ((leaf1_ecx & (k_osxsave | k_avx)) != (k_osxsave | k_avx))
        return false;
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    asm volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    // Bits 1 and 2 say that the system saves the SSE and AVX state, and both are needed: a value
    // of 3 leaves only bit 1 after the mask and is refused.
    if ((xcr0_lo & 6u) != 6u)
        return false;
    unsigned a = 0, b = 0, c = 0, d = 0;
    // The call returns 0 when the processor lacks leaf 7, so b counts only after that test.
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & k_avx2) != 0;
}

// 256-bit AES and carry-less multiply instructions (processors have both or neither).
bool has_vaes(unsigned leaf1_ecx) {
    constexpr unsigned k_vaes = 1u << 9, k_vpclmulqdq = 1u << 10;
    unsigned a = 0, b = 0, c = 0, d = 0;
    return has_avx2(leaf1_ecx) && __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 &&
           (c & (k_vaes | k_vpclmulqdq)) == (k_vaes | k_vpclmulqdq);
}
#endif

// Paths are told apart by address, so p must be one of the global objects, not a copy.
bool available(const block_path& p) {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    const bool leaf1 = __get_cpuid(1, &a, &b, &c, &d) != 0;
    // PCLMUL is required as well because the AES paths declare carryless_multiply.
    const bool aesni = leaf1 && (c & bit_AES) != 0 && (c & bit_SSSE3) != 0 && (c & bit_PCLMUL) != 0;
    // The wide path shares its one-block and SubWord functions with the 128-bit one, so it needs
    // those features too.
    if (&p == &k_vaes_path)
        return aesni && has_vaes(c);
    if (&p == &k_aesni_path)
        return aesni;
    if (&p == &k_avx2_path)
        return leaf1 && (c & bit_SSSE3) != 0 && has_avx2(c);
    if (&p == &k_ssse3_path)
        return leaf1 && (c & bit_SSSE3) != 0;
#endif
    return &p == &k_portable_path;
}

// The order is the preference: choose takes the first available entry. The portable path comes
// last and is available everywhere, so the search succeeds.
const block_path* const k_paths[] = {
#if defined(__x86_64__) || defined(__i386__)
    &k_vaes_path,     &k_aesni_path, &k_avx2_path, &k_ssse3_path,
#endif
    &k_portable_path,
};

const block_path* find(const char* name) {
    // getenv returns null when the variable is unset, which then means no request.
    if (name == nullptr)
        return nullptr;
    for (const block_path* p : k_paths)
        if (std::strcmp(p->name, name) == 0)
            return p;
    return nullptr;
}

const block_path* choose() {
    const block_path* asked = find(std::getenv("KESHRIN_AES_PATH"));
    // A request that is unknown or can't run here is ignored without an error, and the automatic
    // choice follows.
    if (asked != nullptr && available(*asked))
        return asked;
    for (const block_path* p : k_paths)
        if (available(*p))
            return p;
    return &k_portable_path;
}

// choose_path replaces the active path before this call is passed on, so later calls that load the
// new pointer bypass the forwarder.
int first_encrypt(const unsigned char* in, unsigned char* out, const unsigned char* rk, int nr) {
    return choose_path().encrypt(in, out, rk, nr);
}

int first_decrypt(const unsigned char* in, unsigned char* out, const unsigned char* rk, int nr) {
    return choose_path().decrypt(in, out, rk, nr);
}

void first_ctr_xor(const unsigned char* ctr, const unsigned char* in, unsigned char* out,
                   std::size_t n, const unsigned char* rk, int nr) {
    choose_path().ctr_xor(ctr, in, out, n, rk, nr);
}

std::uint32_t first_sub_word(std::uint32_t w) {
    return choose_path().sub_word(w);
}

}  // namespace

const block_path k_first_use_path = {
    "", first_encrypt, first_decrypt, first_ctr_xor, first_sub_word, false, false, false};

// Initialised with a constant address, so it is already valid when another file's static
// constructor uses the cipher.
std::atomic<const block_path*> g_active_path{&k_first_use_path};

const block_path& choose_path() noexcept {
    // Racing first calls choose the same path.
    const block_path* p = choose();
    // Pairs with the acquire loads in active_path and path_for_call.
    g_active_path.store(p, std::memory_order_release);
    return *p;
}

// Not inlined, so the area is a frame of its own right below the caller's; not instrumented,
// so no redzone inside it is left uncleared.
[[gnu::noinline]] __attribute__((no_sanitize("address"))) void scrub_stack() noexcept {
    unsigned char area[k_scrub_bytes];
    explicit_bzero(area, sizeof area);
    // Tells the compiler that the cleared area is read, so the array and its clearing have to
    // stay.
    asm volatile("" : : "r"(area) : "memory");
#if defined(__x86_64__)
    // Remnants in caller-saved registers would otherwise reach the stack through the next
    // variadic call's register save area.
    asm volatile(
        "xor %%eax, %%eax\n\txor %%ecx, %%ecx\n\txor %%edx, %%edx\n\txor %%esi, %%esi\n\t"
        "xor %%edi, %%edi\n\txor %%r8d, %%r8d\n\txor %%r9d, %%r9d\n\txor %%r10d, %%r10d\n\t"
        "xor %%r11d, %%r11d\n\t"
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
        "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
        "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
        "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
        "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
        "pxor %%xmm15, %%xmm15"
        :
        :
        : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "xmm0", "xmm1", "xmm2",
          "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
          "xmm13", "xmm14", "xmm15", "cc");
#endif
}

}  // namespace keshrin

extern "C" {

// Goes through active_path, so asking for the name makes the choice if none has been made yet.
const char* keshrin_aes_path(void) {
    return keshrin::active_path().name;
}

int keshrin_aes_path_available(const char* name) {
    const keshrin::block_path* p = keshrin::find(name);
    return p != nullptr && keshrin::available(*p) ? 1 : 0;
}

// On failure returns 1 and the active path stays. Contexts keyed earlier remain usable after a
// switch, since the paths share one round-key layout. A call already running finishes on the path
// it loaded.
int keshrin_select_aes_path(const char* name) {
    const keshrin::block_path* p = keshrin::find(name);
    if (p == nullptr || !keshrin::available(*p))
        return 1;
    keshrin::g_active_path.store(p, std::memory_order_release);
    return 0;
}

}  // extern "C"
