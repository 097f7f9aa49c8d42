// PGM_AES: counter and chained modes for non-volatile key programming data.
#include "keshrin/pgmio_non_vol_encryption.h"

#include "aes_internal.h"
#include "aes_path.h"
#include "keshrin/aes.h"

#include <sys/mman.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <new>

namespace {

using namespace keshrin;

constexpr std::size_t k_page_size = 4096;

// Constants of the scheme. Every build must keep them, or encrypted images change.
// Taps of the 64-bit generator: x^64 + x^62 + x^41 + x^36 + x^25 + x^8 + 1, primitive.
constexpr unsigned k_lfsr_taps[6] = {63, 61, 40, 35, 24, 7};
constexpr unsigned k_ctr_steps_per_block = 16;
constexpr unsigned k_w_steps[4] = {67, 71, 73, 79};  // each read fills 8 bytes of W
constexpr unsigned k_v_steps[2] = {83, 89};          // each read fills 8 bytes of V

std::atomic<PGM_AES::page_release_observer> g_release_observer{nullptr};
std::atomic<void*> g_release_context{nullptr};

// Key material on the stack, wiped when it goes out of scope.
template <std::size_t N>
struct secret_bytes {
    unsigned char b[N];
    secret_bytes() { secure_wipe(b, N); }
    ~secret_bytes() { secure_wipe(b, N); }
    secret_bytes(const secret_bytes&) = delete;
    secret_bytes& operator=(const secret_bytes&) = delete;
};

template <typename T>
struct wiped : T {
    wiped() { secure_wipe(static_cast<T*>(this), sizeof(T)); }
    ~wiped() { secure_wipe(static_cast<T*>(this), sizeof(T)); }
    wiped(const wiped&) = delete;
    wiped& operator=(const wiped&) = delete;
};

std::uint64_t load_le64(const unsigned char* p) {
    return std::uint64_t(load_le32(p)) | (std::uint64_t(load_le32(p + 4)) << 32);
}

void store_le64(unsigned char* p, std::uint64_t v) {
    store_le32(p, static_cast<std::uint32_t>(v));
    store_le32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

std::uint64_t bit_reverse64(std::uint64_t v) {
    v = ((v >> 1) & 0x5555555555555555ull) | ((v & 0x5555555555555555ull) << 1);
    v = ((v >> 2) & 0x3333333333333333ull) | ((v & 0x3333333333333333ull) << 2);
    v = ((v >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((v & 0x0F0F0F0F0F0F0F0Full) << 4);
    v = ((v >> 8) & 0x00FF00FF00FF00FFull) | ((v & 0x00FF00FF00FF00FFull) << 8);
    v = ((v >> 16) & 0x0000FFFF0000FFFFull) | ((v & 0x0000FFFF0000FFFFull) << 16);
    return (v >> 32) | (v << 32);
}

// Generators are seeded and read bit-reversed: a seed value goes in reversed, a state comes out
// reversed, so an unstepped generator gives its seed value back.
struct lfsr64 : PGM_AES_LFSR {
    explicit lfsr64(std::uint64_t seed_value) : lfsr64(seed_value, secret_bytes<8>{}) {}
    std::uint64_t value() { return bit_reverse64(load_le64(get_state())); }

  private:
    lfsr64(std::uint64_t seed_value, secret_bytes<8>&& tmp)
        : PGM_AES_LFSR(6, k_lfsr_taps, fill(tmp, seed_value)) {}
    static const unsigned char* fill(secret_bytes<8>& tmp, std::uint64_t seed_value) {
        store_le64(tmp.b, bit_reverse64(seed_value));
        return tmp.b;
    }
};

// Block j of the input as the modes see it: 0xFF after the input, a partial last byte keeping
// its low bits from the input.
void padded_block(const unsigned char* in, unsigned n_in_bits, std::uint64_t j,
                  unsigned char* blk) {
    const std::uint64_t start = 16 * j;
    const std::uint64_t whole = n_in_bits / 8;
    if (start + 16 <= whole) {
        std::memcpy(blk, in + start, 16);
        return;
    }
    std::memset(blk, 0xFF, 16);
    for (std::uint64_t k = start; k < whole; ++k)
        blk[k - start] = in[k];
    const unsigned rest = n_in_bits % 8;
    if (rest != 0 && whole >= start && whole < start + 16) {
        const unsigned char low = static_cast<unsigned char>((1u << rest) - 1u);
        blk[whole - start] = static_cast<unsigned char>((in[whole] & low) | ~low);
    }
}

std::uint64_t block_count(unsigned n_in_bits) {
    return (std::uint64_t(n_in_bits) + 127) / 128;
}

// The output bit count is a 32-bit value: longer inputs cannot be described.
bool length_fits(unsigned n_in_bits) {
    return 128 * block_count(n_in_bits) <= UINT_MAX;
}

void xor_block(const unsigned char* a, const unsigned char* b, unsigned char* out) {
    std::uint64_t x[2], y[2];
    std::memcpy(x, a, 16);
    std::memcpy(y, b, 16);
    x[0] ^= y[0];
    x[1] ^= y[1];
    std::memcpy(out, x, 16);
}

void reverse_bytes(unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n / 2; ++i) {
        const unsigned char t = p[i];
        p[i] = p[n - 1 - i];
        p[n - 1 - i] = t;
    }
}

// SubWord works byte by byte, so the word's byte order does not matter.
std::uint32_t sub_word(std::uint32_t w) {
    return active_path().sub_word(w);
}

// Blocks whose counters are built at a time: counters are not secret, the buffer is small.
constexpr std::size_t k_chunk_blocks = 64;

// The 128-bit path's schedule in memory order, for the block cipher: a second copy inside the
// protected page, after the words the schedule itself uses.
constexpr std::size_t k_work_schedule_offset = 2048;

// Sixteen generator steps at once, on the value as read (the state bit-reversed). A step
// multiplies the state by x modulo p = x^64 + x^62 + x^41 + x^36 + x^25 + x^8 + 1, so sixteen
// steps shift it by 16 and fold the top 16 bits h back as h * (x^64 mod p); the fold's own
// overflow through x^62 repeats every two bits, hence the prefix XOR.
constexpr std::uint64_t advance16(std::uint64_t r) {
    std::uint64_t h = r << 48;
    h ^= h << 2;
    h ^= h << 4;
    h ^= h << 8;
    return (r >> 16) ^ (h >> 62) ^ h ^ (h >> 8) ^ (h >> 25) ^ (h >> 36) ^ (h >> 41);
}

// Counter blocks of the 128-bit path: the counter twice, little-endian; returns the next one.
std::uint64_t counter_blocks(std::uint64_t c, unsigned char* ctr, std::size_t n) {
#if defined(__x86_64__)
    // Written out: left to itself the vectoriser builds each block byte by byte.
    __m128i v = _mm_set1_epi64x(static_cast<long long>(c));
    const __m128i one = _mm_set1_epi64x(1);
    for (std::size_t k = 0; k < n; ++k, v = _mm_add_epi64(v, one))
        _mm_storeu_si128(reinterpret_cast<__m128i*>(ctr + 16 * k), v);
    return c + n;
#else
    for (std::size_t k = 0; k < n; ++k, ++c) {
        store_le64(ctr + 16 * k, c);
        store_le64(ctr + 16 * k + 8, c);
    }
    return c;
#endif
}

// Counter blocks of the 256-bit path: each half is the generator's value or the IV's bytes
// 0-7, by flag. `g` is the value for the first block; returns the value for the block after.
std::uint64_t generator_counters(std::uint64_t g, unsigned long flags, const unsigned char* iv,
                                 unsigned char* ctr, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k, g = advance16(g)) {
        unsigned char* c = ctr + 16 * k;
        if (flags & PGM_AES_FLAG_GEN_LOW)
            store_le64(c, g);
        else
            std::memcpy(c, iv, 8);
        if (flags & PGM_AES_FLAG_GEN_HIGH)
            store_le64(c + 8, g);
        else
            std::memcpy(c + 8, iv, 8);
    }
    return g;
}

#if defined(__x86_64__)
// The same with four independent chains: the state (not bit-reversed) of block k + 4 is that of
// block k times x^64 modulo p, which is a Barrett reduction of the state shifted up by 64 bits:
// two carry-less multiplications.
constexpr std::uint64_t k_poly_low = (1ull << 62) | (1ull << 41) | (1ull << 36) | (1ull << 25) |
                                     (1ull << 8) | 1ull;  // p - x^64 = x^64 mod p

// floor(x^128 / p) without its x^64 term.
constexpr std::uint64_t barrett_mu() {
    std::uint64_t hi = k_poly_low, lo = 0, mu = 0;  // x^128 - x^64 p, bits 0..127
    for (int k = 63; k >= 0; --k) {
        if ((hi >> k) & 1) {
            mu |= 1ull << k;
            hi ^= 1ull << k;
            lo ^= k_poly_low << k;
            if (k != 0)
                hi ^= k_poly_low >> (64 - k);
        }
    }
    return mu;
}

constexpr std::uint64_t k_mu = barrett_mu();

// Bit order of each 64-bit lane reversed: bits within bytes by nibble tables, then bytes.
__attribute__((target("ssse3"))) __m128i reverse_bits64(__m128i x) {
    const __m128i rev_lo = _mm_setr_epi8(0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15);
    const __m128i rev_hi = _mm_slli_epi16(rev_lo, 4);
    const __m128i low = _mm_set1_epi8(0x0F);
    const __m128i r =
        _mm_or_si128(_mm_shuffle_epi8(rev_hi, _mm_and_si128(x, low)),
                     _mm_shuffle_epi8(rev_lo, _mm_and_si128(_mm_srli_epi16(x, 4), low)));
    return _mm_shuffle_epi8(r, _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8));
}

// The low-half state times x^64 modulo p.
__attribute__((target("pclmul"))) __m128i times_x64(__m128i s) {
    const __m128i q = _mm_xor_si128(
        s, _mm_srli_si128(
               _mm_clmulepi64_si128(s, _mm_cvtsi64_si128(static_cast<long long>(k_mu)), 0x00), 8));
    return _mm_clmulepi64_si128(q, _mm_cvtsi64_si128(static_cast<long long>(k_poly_low)), 0x00);
}

// Four chains that stay in registers across chunks: chain j holds the state of block 4i + j.
struct generator_chains {
    __m128i st[4];
};

__attribute__((target("pclmul,ssse3"))) void chains_start(generator_chains& c, std::uint64_t g) {
    for (auto& s : c.st) {
        s = _mm_cvtsi64_si128(static_cast<long long>(bit_reverse64(g)));
        g = advance16(g);
    }
}

// n counter blocks, n a multiple of four; each half from the generator or the IV by Low, High.
template <bool Low, bool High>
__attribute__((target("pclmul,ssse3"))) void chains_fill(generator_chains& c,
                                                         const unsigned char* iv,
                                                         unsigned char* ctr, std::size_t n) {
    const __m128i ivv = _mm_set1_epi64x(static_cast<long long>(load_le64(iv)));
    __m128i s0 = c.st[0], s1 = c.st[1], s2 = c.st[2], s3 = c.st[3];
    const auto put = [&](unsigned char* at, __m128i v) {
        // v holds two values as read; the blocks differ only in which half takes them.
        __m128i b0, b1;
        if constexpr (Low && High) {
            b0 = _mm_unpacklo_epi64(v, v);
            b1 = _mm_unpackhi_epi64(v, v);
        } else if constexpr (Low) {
            b0 = _mm_unpacklo_epi64(v, ivv);
            b1 = _mm_unpackhi_epi64(v, ivv);
        } else if constexpr (High) {
            b0 = _mm_unpacklo_epi64(ivv, v);
            b1 = _mm_unpackhi_epi64(ivv, v);
        } else {
            b0 = b1 = ivv;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), b0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 16), b1);
    };
    for (std::size_t k = 0; k < n; k += 4, ctr += 64) {
        put(ctr, reverse_bits64(_mm_unpacklo_epi64(s0, s1)));
        put(ctr + 32, reverse_bits64(_mm_unpacklo_epi64(s2, s3)));
        s0 = times_x64(s0);
        s1 = times_x64(s1);
        s2 = times_x64(s2);
        s3 = times_x64(s3);
    }
    c.st[0] = s0;
    c.st[1] = s1;
    c.st[2] = s2;
    c.st[3] = s3;
}

// The same on 256-bit registers, two chains per register.
__attribute__((target("avx2,pclmul,vpclmulqdq"))) __m256i times_x64_wide(__m256i s) {
    const __m256i mu = _mm256_set1_epi64x(static_cast<long long>(k_mu));
    const __m256i poly = _mm256_set1_epi64x(static_cast<long long>(k_poly_low));
    const __m256i q =
        _mm256_xor_si256(s, _mm256_srli_si256(_mm256_clmulepi64_epi128(s, mu, 0x00), 8));
    return _mm256_clmulepi64_epi128(q, poly, 0x00);
}

__attribute__((target("avx2"))) __m256i reverse_bits64_wide(__m256i x) {
    const __m256i rev_lo = _mm256_setr_epi8(0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15, 0,
                                            8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15);
    const __m256i rev_hi = _mm256_slli_epi16(rev_lo, 4);
    const __m256i low = _mm256_set1_epi8(0x0F);
    const __m256i r = _mm256_or_si256(
        _mm256_shuffle_epi8(rev_hi, _mm256_and_si256(x, low)),
        _mm256_shuffle_epi8(rev_lo, _mm256_and_si256(_mm256_srli_epi16(x, 4), low)));
    return _mm256_shuffle_epi8(
        r, _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2,
                            1, 0, 15, 14, 13, 12, 11, 10, 9, 8));
}

template <bool Low, bool High>
__attribute__((target("avx2,pclmul,vpclmulqdq"))) void chains_fill_wide(generator_chains& c,
                                                                        const unsigned char* iv,
                                                                        unsigned char* ctr,
                                                                        std::size_t n) {
    const __m256i ivv = _mm256_set1_epi64x(static_cast<long long>(load_le64(iv)));
    // a = chains 0 | 1, b = chains 2 | 3, each state in the low half of its lane.
    __m256i a = _mm256_set_m128i(c.st[1], c.st[0]), b = _mm256_set_m128i(c.st[3], c.st[2]);
    for (std::size_t k = 0; k < n; k += 4, ctr += 64) {
        // Values as read: blocks 0, 2 | 1, 3.
        const __m256i v = reverse_bits64_wide(_mm256_unpacklo_epi64(a, b));
        __m256i b01, b23;
        if constexpr (Low && High) {
            b01 = _mm256_unpacklo_epi64(v, v);
            b23 = _mm256_unpackhi_epi64(v, v);
        } else if constexpr (Low) {
            b01 = _mm256_unpacklo_epi64(v, ivv);
            b23 = _mm256_unpackhi_epi64(v, ivv);
        } else if constexpr (High) {
            b01 = _mm256_unpacklo_epi64(ivv, v);
            b23 = _mm256_unpackhi_epi64(ivv, v);
        } else {
            b01 = b23 = ivv;
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(ctr), b01);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(ctr + 32), b23);
        a = times_x64_wide(a);
        b = times_x64_wide(b);
    }
    c.st[0] = _mm256_castsi256_si128(a);
    c.st[1] = _mm256_extracti128_si256(a, 1);
    c.st[2] = _mm256_castsi256_si128(b);
    c.st[3] = _mm256_extracti128_si256(b, 1);
    _mm256_zeroupper();
}

using chains_fill_fn = void (*)(generator_chains&, const unsigned char*, unsigned char*,
                                std::size_t);

chains_fill_fn chains_fill_for(unsigned long flags, bool wide) {
    const bool low = (flags & PGM_AES_FLAG_GEN_LOW) != 0;
    const bool high = (flags & PGM_AES_FLAG_GEN_HIGH) != 0;
    if (low && high)
        return wide ? chains_fill_wide<true, true> : chains_fill<true, true>;
    if (low)
        return wide ? chains_fill_wide<true, false> : chains_fill<true, false>;
    if (high)
        return wide ? chains_fill_wide<false, true> : chains_fill<false, true>;
    return wide ? chains_fill_wide<false, false> : chains_fill<false, false>;
}
#endif

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shift-register generator

PGM_AES_LFSR::PGM_AES_LFSR(unsigned n_taps, const unsigned* taps, const void* seed) {
    const unsigned top = (n_taps > 0 && taps != nullptr) ? taps[0] : 0;
    m_n_bits = top + 1;
    m_n_bytes = (top + 8) / 8;
    const unsigned rem = m_n_bits % 8;
    m_top_mask = static_cast<std::uint8_t>((1u << (rem == 0 ? 8 : rem)) - 1u);
    // One allocation for the three arrays, so a failed allocation leaks nothing.
    m_state = new unsigned char[3 * std::size_t(m_n_bytes)]();
    m_taps = m_state + m_n_bytes;
    m_seed = m_taps + m_n_bytes;
    for (unsigned i = 0; i < n_taps && taps != nullptr; ++i)
        if (taps[i] < m_n_bits)
            m_taps[taps[i] / 8] |= static_cast<unsigned char>(1u << (taps[i] % 8));
    if (seed != nullptr)
        std::memcpy(m_seed, seed, m_n_bytes);
    else
        m_seed[0] = 1;
    m_seed[m_n_bytes - 1] &= m_top_mask;
    std::memcpy(m_state, m_seed, m_n_bytes);
}

PGM_AES_LFSR::~PGM_AES_LFSR() {
    secure_wipe(m_state, 3 * std::size_t(m_n_bytes));
    delete[] m_state;
}

const unsigned char* PGM_AES_LFSR::get_state() {
    m_state[m_n_bytes - 1] &= m_top_mask;
    return m_state;
}

void PGM_AES_LFSR::step(unsigned n) {
    if (m_n_bits == 64) {
        // Same register as below, one machine word at a time.
        std::uint64_t s = load_le64(m_state);
        const std::uint64_t t = load_le64(m_taps);
        for (unsigned i = 0; i < n; ++i) {
            const std::uint64_t top = s >> 63;
            s = ((s ^ (t & (0 - top))) << 1) | top;
        }
        store_le64(m_state, s);
        return;
    }
    const unsigned top_byte = (m_n_bits - 1) / 8;
    const unsigned top_bit = (m_n_bits - 1) % 8;
    for (unsigned i = 0; i < n; ++i) {
        const unsigned t = (m_state[top_byte] >> top_bit) & 1u;
        if (t != 0)
            for (unsigned k = 0; k < m_n_bytes; ++k)
                m_state[k] ^= m_taps[k];
        unsigned carry = t;
        for (unsigned k = 0; k < m_n_bytes; ++k) {
            const unsigned out = m_state[k] >> 7;
            m_state[k] = static_cast<unsigned char>((m_state[k] << 1) | carry);
            carry = out;
        }
        m_state[m_n_bytes - 1] &= m_top_mask;
    }
}

// ---------------------------------------------------------------------------------------------
// Object and protected page

void PGM_AES::set_page_release_observer(page_release_observer observer, void* context) {
    g_release_context.store(context);
    g_release_observer.store(observer);
}

PGM_AES::PGM_AES()
    : m_support_type(PGM_AES_TYPE_AVAILABLE), m_key(nullptr), m_mapping_handle(nullptr) {
    m_key = new (std::nothrow) PGM_AES_KEY_STORE;
    if (m_key == nullptr) {
        m_support_type = PGM_AES_TYPE_UNAVAILABLE;
        return;
    }
    // Private and anonymous: never backed by a file, kept out of swap where the limit allows
    // and out of core dumps.
    void* page =
        mmap(nullptr, k_page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        m_support_type = PGM_AES_TYPE_UNAVAILABLE;
        return;
    }
    // A low RLIMIT_MEMLOCK makes mlock fail; the page is still private and excluded from dumps.
    (void)mlock(page, k_page_size);
    (void)madvise(page, k_page_size, MADV_DONTDUMP);
    m_mapping_handle = page;
    m_key->m_rk = static_cast<std::uint32_t*>(page);
}

PGM_AES::~PGM_AES() {
    if (m_mapping_handle != nullptr) {
        secure_wipe(m_mapping_handle, k_page_size);
        if (const auto observer = g_release_observer.load())
            observer(m_mapping_handle, k_page_size, g_release_context.load());
        (void)munlock(m_mapping_handle, k_page_size);
        (void)munmap(m_mapping_handle, k_page_size);
    }
    if (m_key != nullptr) {
        secure_wipe(m_key, sizeof *m_key);
        delete m_key;
    }
}

PGM_AES_TYPE_SUPPORTED PGM_AES::support_type() const {
    return m_support_type;
}

// ---------------------------------------------------------------------------------------------
// Entry point

PGM_AES_ERROR_CODE PGM_AES::do_something(const unsigned char* in_data, unsigned char* out_ptr,
                                         unsigned n_in_bits, unsigned* out_bit_count,
                                         const unsigned char* key, unsigned n_key_bits,
                                         const unsigned char* iv, unsigned n_iv_bits,
                                         unsigned long flags) {
    // The modes run one frame down, so that the stack they leave can be cleared here.
    const PGM_AES_ERROR_CODE rc =
        run_mode(in_data, out_ptr, n_in_bits, out_bit_count, key, n_key_bits, iv, n_iv_bits, flags);
    scrub_stack();
    return rc;
}

[[gnu::noinline]] PGM_AES_ERROR_CODE PGM_AES::run_mode(const unsigned char* in_data,
                                                       unsigned char* out_ptr, unsigned n_in_bits,
                                                       unsigned* out_bit_count,
                                                       const unsigned char* key,
                                                       unsigned n_key_bits, const unsigned char* iv,
                                                       unsigned n_iv_bits, unsigned long flags) {
    if (in_data == nullptr || out_ptr == nullptr || out_bit_count == nullptr || key == nullptr ||
        (n_key_bits != 128 && n_key_bits != 256) || iv == nullptr || n_iv_bits == 0 || flags == 0)
        return PGM_AES_ERROR_ARGUMENT;
    try {
        switch (flags & PGM_AES_FLAG_MODE_MASK) {
            case PGM_AES_FLAG_CTR:
                return do_aes_ctr_mode(in_data, out_ptr, n_in_bits, out_bit_count, key, n_key_bits,
                                       iv, n_iv_bits, flags);
            case PGM_AES_FLAG_CBC:
                return do_aes_cbc_mode(in_data, out_ptr, n_in_bits, out_bit_count, key, n_key_bits,
                                       iv, n_iv_bits, flags);
            default:
                return PGM_AES_ERROR_MODE;
        }
    } catch (const std::bad_alloc&) {
        return PGM_AES_ERROR_MEMORY;
    }
}

// ---------------------------------------------------------------------------------------------
// Counter mode

PGM_AES_ERROR_CODE PGM_AES::do_aes_ctr_mode(const unsigned char* in_data, unsigned char* out_ptr,
                                            unsigned n_in_bits, unsigned* out_bit_count,
                                            const unsigned char* key, unsigned n_key_bits,
                                            const unsigned char* iv, unsigned n_iv_bits,
                                            unsigned long flags) {
    if (in_data == nullptr || out_ptr == nullptr || out_bit_count == nullptr || key == nullptr ||
        (n_key_bits != 128 && n_key_bits != 256) || iv == nullptr || n_iv_bits != 64 ||
        flags == 0 || !length_fits(n_in_bits))
        return PGM_AES_ERROR_ARGUMENT;
    if (n_key_bits == 128)
        return ctr_128(in_data, out_ptr, n_in_bits, out_bit_count, key, iv, flags);
    return ctr_256(in_data, out_ptr, n_in_bits, out_bit_count, key, iv, flags);
}

int PGM_AES::key_init(unsigned* rk, const unsigned char* key, int n_key_bits) {
    for (int i = 0; i < 4; ++i)
        rk[i] = load_be32(key + 4 * i);
    if (n_key_bits != 128)
        return 0;
    for (int i = 4; i < 44; ++i) {
        std::uint32_t t = rk[i - 1];
        if (i % 4 == 0)
            t = sub_word(std::rotl(t, 8)) ^ (std::uint32_t(tables::rcon[i / 4]) << 24);
        rk[i] = rk[i - 4] ^ t;
    }
    return 10;
}

PGM_AES_ERROR_CODE PGM_AES::encrypt(const unsigned* rk, int n_rounds, const unsigned char* in,
                                    unsigned char* out) {
    if (n_rounds > 10 || n_rounds < 0)
        return PGM_AES_ERROR_ROUNDS;
    // Nine full rounds with words 4-39, the last one with the words of round n_rounds: the
    // same as ten rounds over this schedule in memory order.
    secret_bytes<176> sched;
    for (int i = 0; i < 40; ++i)
        store_be32(sched.b + 4 * i, rk[i]);
    for (int i = 0; i < 4; ++i)
        store_be32(sched.b + 160 + 4 * i, rk[4 * n_rounds + i]);
    const block_path& p = active_path();
    p.encrypt(in, out, sched.b, 10);
    return PGM_AES_ERROR_NONE;
}

PGM_AES_ERROR_CODE PGM_AES::make_key(unsigned char slot, int n_key_bits, const unsigned char* key,
                                     bool direct) {
    if (slot != 0)
        return PGM_AES_ERROR_KEY_SLOT;
    if (m_key == nullptr)
        return PGM_AES_ERROR_NO_KEY;
    if (m_key->m_rk == nullptr)
        return PGM_AES_ERROR_KEY_NOT_READY;
    m_key->m_key_slot = slot;
    m_key->m_n_rounds = key_init(m_key->m_rk, key, n_key_bits);
    if (!direct) {
        // The working key is the second key half encrypted under the first.
        secret_bytes<16> block;
        const PGM_AES_ERROR_CODE rc =
            encrypt(m_key->m_rk, m_key->m_n_rounds, key + n_key_bits / 8, block.b);
        if (rc != PGM_AES_ERROR_NONE)
            return rc;
        m_key->m_n_rounds = key_init(m_key->m_rk, block.b, n_key_bits);
    }
    return PGM_AES_ERROR_NONE;
}

PGM_AES_ERROR_CODE PGM_AES::init_counter(const unsigned char* iv, unsigned* low, unsigned* high) {
    *low = load_le32(iv);
    *high = load_le32(iv + 4);
    return PGM_AES_ERROR_NONE;
}

void PGM_AES::make_counter_array(unsigned low, unsigned high, unsigned char* block) {
    store_le32(block, low);
    store_le32(block + 4, high);
    store_le32(block + 8, low);
    store_le32(block + 12, high);
}

void PGM_AES::make_encrypted_bitstream(const unsigned char* data, const unsigned char* keystream,
                                       int offset, unsigned char* out) {
    for (int k = 0; k < 16; ++k)
        out[offset + k] = static_cast<unsigned char>(data[offset + k] ^ keystream[k]);
}

PGM_AES_ERROR_CODE PGM_AES::ctr_128(const unsigned char* in_data, unsigned char* out_ptr,
                                    unsigned n_in_bits, unsigned* out_bit_count,
                                    const unsigned char* key, const unsigned char* iv,
                                    unsigned long flags) {
    const std::uint64_t n_blocks = block_count(n_in_bits);
    *out_bit_count = static_cast<unsigned>(128 * n_blocks);
    if (n_in_bits == 0)
        return PGM_AES_ERROR_MEMORY;
    // Without the protected page there is nowhere to keep the round keys.
    if (m_key == nullptr || m_key->m_rk == nullptr || m_support_type != PGM_AES_TYPE_AVAILABLE)
        return PGM_AES_ERROR_KEY_NOT_READY;
    PGM_AES_ERROR_CODE rc = make_key(0, 128, key, (flags & PGM_AES_FLAG_DIRECT_KEY) != 0);
    if (rc != PGM_AES_ERROR_NONE || m_key->m_key_slot != 0)
        return PGM_AES_ERROR_KEY_NOT_READY;

    if (m_key->m_n_rounds != 10)
        return PGM_AES_ERROR_ROUNDS;
    unsigned char* sched = reinterpret_cast<unsigned char*>(m_key->m_rk) + k_work_schedule_offset;
    for (int i = 0; i < 44; ++i)
        store_be32(sched + 4 * i, m_key->m_rk[i]);

    const block_path& p = active_path();
    std::uint64_t counter = load_le64(iv);
    const std::uint64_t full = n_in_bits / 128;
    unsigned char ctr[16 * k_chunk_blocks];
    for (std::uint64_t j = 0; j < n_blocks;) {
        const std::uint64_t m = std::min<std::uint64_t>(k_chunk_blocks, n_blocks - j);
        counter = counter_blocks(counter, ctr, m);
        const std::uint64_t whole = std::min(m, full > j ? full - j : 0);
        if (whole != 0)
            p.ctr_xor(ctr, in_data + 16 * j, out_ptr + 16 * j, whole, sched, 10);
        if (whole < m) {
            // The last, padded block.
            unsigned char blk[16];
            padded_block(in_data, n_in_bits, j + whole, blk);
            p.ctr_xor(ctr + 16 * whole, blk, out_ptr + 16 * (j + whole), 1, sched, 10);
        }
        j += m;
    }
    secure_wipe(sched, 176);
    return PGM_AES_ERROR_NONE;
}

PGM_AES_ERROR_CODE PGM_AES::ctr_256(const unsigned char* in_data, unsigned char* out_ptr,
                                    unsigned n_in_bits, unsigned* out_bit_count,
                                    const unsigned char* key, const unsigned char* iv,
                                    unsigned long flags) {
    // Working key W: the second key half (bytes 32-63) encrypted under the first, block by
    // block.
    wiped<aes_encrypt_ctx> kek;
    aes_encrypt_key(key, 256, &kek);
    secret_bytes<32> w;
    std::memset(w.b, 0xFF, sizeof w.b);
    aes_encrypt(key + 32, w.b, &kek);
    aes_encrypt(key + 48, w.b + 16, &kek);
    wiped<aes_encrypt_ctx> cx;
    aes_encrypt_key(w.b, 256, &cx);

    const block_path& p = active_path();
    const unsigned char* rk = reinterpret_cast<const unsigned char*>(cx.ks);
    const std::uint64_t n_blocks = block_count(n_in_bits);
    const std::uint64_t full = n_in_bits / 128;
    // The generator as read: an unstepped generator gives the IV back.
    std::uint64_t g = load_le64(iv);
    unsigned char ctr[16 * k_chunk_blocks];
#if defined(__x86_64__)
    generator_chains chains;
    const chains_fill_fn fill =
        p.carryless_multiply ? chains_fill_for(flags, p.wide_carryless_multiply) : nullptr;
    if (fill != nullptr)
        chains_start(chains, g);
#endif
    for (std::uint64_t j = 0; j < n_blocks;) {
        const std::uint64_t m = std::min<std::uint64_t>(k_chunk_blocks, n_blocks - j);
#if defined(__x86_64__)
        // The chunk is a multiple of four blocks, so the last one may fill past m.
        static_assert(k_chunk_blocks % 4 == 0);
        if (fill != nullptr)
            fill(chains, iv, ctr, (m + 3) & ~std::uint64_t{3});
        else
            g = generator_counters(g, flags, iv, ctr, m);
#else
        g = generator_counters(g, flags, iv, ctr, m);
#endif
        const std::uint64_t whole = std::min(m, full > j ? full - j : 0);
        if (whole != 0)
            p.ctr_xor(ctr, in_data + 16 * j, out_ptr + 16 * j, whole, rk, 14);
        if (whole < m) {
            unsigned char blk[16];
            padded_block(in_data, n_in_bits, j + whole, blk);
            p.ctr_xor(ctr + 16 * whole, blk, out_ptr + 16 * (j + whole), 1, rk, 14);
        }
        j += m;
    }
    *out_bit_count = static_cast<unsigned>(128 * n_blocks);
    return PGM_AES_ERROR_NONE;
}

// ---------------------------------------------------------------------------------------------
// Chained mode

void PGM_AES::gen_ke_from_kd(unsigned char* ke_key, const unsigned char* kd_key,
                             unsigned n_key_bits) {
    if (ke_key == nullptr || kd_key == nullptr || n_key_bits != 256)
        return;
    // The last eight words of an AES-256 expansion (w52..w59); run the expansion backwards.
    std::uint32_t w[60];
    for (int i = 0; i < 8; ++i)
        w[52 + i] = load_be32(kd_key + 4 * i);
    for (int i = 59; i >= 8; --i) {
        std::uint32_t t = w[i - 1];
        if (i % 8 == 0)
            t = sub_word(std::rotl(t, 8)) ^ (std::uint32_t(tables::rcon[i / 8]) << 24);
        else if (i % 8 == 4)
            t = sub_word(t);
        w[i - 8] = w[i] ^ t;
    }
    for (int i = 0; i < 8; ++i)
        store_be32(ke_key + 4 * i, w[i]);
    secure_wipe(w, sizeof w);
}

namespace {

std::uint64_t seed_s1(const unsigned char* info) {
    if (info[7] < 0xC0)
        return load_le64(info);
    // Marked form: the odd bits of the whole information block.
    std::uint64_t s = 0;
    for (unsigned m = 0; m < 64; ++m) {
        const unsigned b = 2 * m + 1;
        s |= std::uint64_t((info[b / 8] >> (b % 8)) & 1u) << m;
    }
    return s;
}

std::uint64_t seed_s2(const unsigned char* info) {
    const unsigned f = info[8] | (unsigned(info[9]) << 8);
    unsigned k = 0;  // f's bits 15..1, reversed
    for (unsigned j = 0; j < 15; ++j)
        k |= ((f >> (15 - j)) & 1u) << j;
    std::uint64_t s = 0;
    for (unsigned l = 0; l < 60; ++l)
        s |= std::uint64_t((k >> (l % 15)) & 1u) << l;
    s |= std::uint64_t(f & 0xFu) << 60;
    return s;
}

}  // namespace

PGM_AES_ERROR_CODE PGM_AES::do_aes_cbc_mode(const unsigned char* in_data, unsigned char* out_ptr,
                                            unsigned n_in_bits, unsigned* out_bit_count,
                                            const unsigned char* key, unsigned n_key_bits,
                                            const unsigned char* info, unsigned n_info_bits,
                                            unsigned long flags) {
    if (in_data == nullptr || out_ptr == nullptr || out_bit_count == nullptr || key == nullptr ||
        n_key_bits != 256 || info == nullptr || n_info_bits != 128 || flags == 0 ||
        !length_fits(n_in_bits))
        return PGM_AES_ERROR_ARGUMENT;
    // The chain always enciphers a first block; there is none to read from an empty input.
    if (n_in_bits == 0)
        return PGM_AES_ERROR_MEMORY;

    secret_bytes<32> w, k, m1, m2, m3;
    secret_bytes<16> v, b;

    {
        lfsr64 gen(seed_s2(info));
        for (unsigned i = 0; i < 4; ++i) {
            gen.step(k_w_steps[i]);
            store_le64(w.b + 8 * i, gen.value());
        }
    }
    reverse_bytes(w.b, 32);

    std::memcpy(k.b, key, 32);
    reverse_bytes(k.b, 32);
    gen_ke_from_kd(m2.b, k.b, 256);

    {
        wiped<aes_decrypt_ctx> dx;
        aes_decrypt_key(m2.b, 256, &dx);
        aes_decrypt(w.b, m1.b, &dx);
        aes_decrypt(w.b + 16, m1.b + 16, &dx);
    }
    gen_ke_from_kd(m3.b, m1.b, 256);

    {
        lfsr64 gen(seed_s1(info));
        for (unsigned i = 0; i < 2; ++i) {
            gen.step(k_v_steps[i]);
            store_le64(v.b + 8 * i, gen.value());
        }
    }
    {
        wiped<aes_decrypt_ctx> dx;
        aes_decrypt_key(m3.b, 256, &dx);
        aes_decrypt(v.b, b.b, &dx);
    }
    wiped<aes_encrypt_ctx> cx;
    aes_encrypt_key(m3.b, 256, &cx);

    const std::uint64_t n_blocks = block_count(n_in_bits);
    unsigned char chain[16];
    std::memcpy(chain, b.b, 16);
    unsigned char blk[16];
    for (std::uint64_t j = 0; j < n_blocks; ++j) {
        padded_block(in_data, n_in_bits, j, blk);
        xor_block(blk, chain, blk);
        reverse_bytes(blk, 16);
        aes_encrypt(blk, chain, &cx);
        reverse_bytes(chain, 16);
        std::memcpy(out_ptr + 16 * j, chain, 16);
    }
    std::memcpy(out_ptr + 16 * n_blocks, chain, 16);
    secure_wipe(chain, sizeof chain);
    secure_wipe(blk, sizeof blk);
    *out_bit_count = static_cast<unsigned>(128 * n_blocks);
    return PGM_AES_ERROR_NONE;
}
