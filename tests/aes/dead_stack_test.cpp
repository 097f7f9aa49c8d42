// After each entry point returns, the stack below its caller holds no key material: not the
// key, nor a key derived from it, nor any of their round keys, in either byte order. The
// region is cleared before the call and copied right after it, without an intervening call.
#include "keshrin/aes.h"
#include "keshrin/pgmio_non_vol_encryption.h"
#include "openssl_oracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

struct PGM_AES_TEST_ACCESS {
    static void gen_ke_from_kd(unsigned char* ke, const unsigned char* kd, unsigned bits) {
        PGM_AES::gen_ke_from_kd(ke, kd, bits);
    }
};

namespace {

using oracle::bytes;
using oracle::from_hex;

constexpr std::size_t k_depth = 64 * 1024;

[[gnu::noinline]] __attribute__((no_sanitize("address"))) void clear_below() {
    unsigned char area[k_depth];
    std::memset(area, 0, sizeof area);
    asm volatile("" : : "r"(area) : "memory");
}

using action = void (*)(const void*);

// Copies the k_depth bytes below the stack pointer as fn left them.
[[gnu::noinline]] __attribute__((no_sanitize("address"))) void probe(action fn, const void* arg,
                                                                     unsigned char* copy) {
    clear_below();
    fn(arg);
    const unsigned char* sp;
#if defined(__x86_64__)
    asm volatile("mov %%rsp, %0" : "=r"(sp));
#else
    sp = static_cast<const unsigned char*>(__builtin_frame_address(0));
#endif
    const volatile unsigned char* from = sp - k_depth;
    for (std::size_t i = 0; i < k_depth; ++i)
        copy[i] = from[i];
}

struct secret {
    std::string name;
    bytes value;
};

// Every aligned word of each secret, as stored and byte-swapped (a word loaded most
// significant byte first; a reversed block or key).
std::unordered_map<std::uint32_t, std::string> words_of(const std::vector<secret>& secrets) {
    std::unordered_map<std::uint32_t, std::string> words;
    for (const auto& s : secrets)
        for (std::size_t i = 0; i + 4 <= s.value.size(); i += 4) {
            std::uint32_t w;
            std::memcpy(&w, s.value.data() + i, 4);
            if (w == 0 || w == 0xFFFFFFFFu)
                continue;
            words.emplace(w, s.name);
            words.emplace(__builtin_bswap32(w), s.name + " (byte-swapped)");
        }
    return words;
}

template <class F>
std::vector<std::string> leaks_after(const F& f, const std::vector<secret>& secrets) {
    const std::function<void()> call = f;
    std::vector<unsigned char> copy(k_depth);
    probe([](const void* a) { (*static_cast<const std::function<void()>*>(a))(); }, &call,
          copy.data());
    const auto words = words_of(secrets);
    std::vector<std::string> found;
    for (std::size_t off = 0; off + 4 <= k_depth; off += 4) {
        std::uint32_t w;
        std::memcpy(&w, copy.data() + off, 4);
        const auto it = words.find(w);
        if (it != words.end())
            found.push_back(it->second + " at sp-" + std::to_string(k_depth - off));
    }
    return found;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v)
        s += x + "\n";
    return s;
}

bytes random_bytes(std::mt19937& rng, std::size_t n) {
    bytes b(n);
    for (auto& x : b)
        x = static_cast<unsigned char>(rng());
    return b;
}

bytes slice(const bytes& b, std::size_t from, std::size_t n) {
    return bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

bytes enc_schedule(const bytes& key) {
    aes_encrypt_ctx cx{};
    aes_encrypt_key(key.data(), static_cast<int>(key.size()), &cx);
    const auto* p = reinterpret_cast<const unsigned char*>(cx.ks);
    return bytes(p, p + 16 * (key.size() / 4 + 7));
}

bytes dec_schedule(const bytes& key) {
    aes_decrypt_ctx cx{};
    aes_decrypt_key(key.data(), static_cast<int>(key.size()), &cx);
    const auto* p = reinterpret_cast<const unsigned char*>(cx.ks);
    return bytes(p, p + 16 * (key.size() / 4 + 7));
}

// A key with its round keys for both directions.
void add_key(std::vector<secret>& s, const std::string& name, const bytes& key) {
    s.push_back({name, key});
    s.push_back({name + " schedule", enc_schedule(key)});
    s.push_back({name + " inverse schedule", dec_schedule(key)});
}

[[gnu::noinline]] void leave_key_in_frame(const unsigned char* key) {
    unsigned char copy[32];
    std::memcpy(copy, key, sizeof copy);
    asm volatile("" : : "r"(copy) : "memory");
}

TEST(DeadStack, ProbeFindsAKeyLeftInADeadFrame) {
    std::mt19937 rng(1);
    const bytes key = random_bytes(rng, 32);
    const auto found = leaks_after([&] { leave_key_in_frame(key.data()); }, {{"key", key}});
    EXPECT_FALSE(found.empty());
}

TEST(DeadStack, BlockCipherFunctionsAndClasses) {
    std::mt19937 rng(2);
    for (std::size_t len : {16u, 24u, 32u}) {
        const bytes key = random_bytes(rng, len);
        std::vector<secret> secrets;
        add_key(secrets, "key", key);
        // Contexts in the caller's keeping are where the key belongs; here they are on the heap.
        auto ecx = std::make_unique<aes_encrypt_ctx>();
        auto dcx = std::make_unique<aes_decrypt_ctx>();
        const int n = static_cast<int>(len);
        EXPECT_EQ(joined(leaks_after([&] { aes_encrypt_key(key.data(), n, ecx.get()); }, secrets)),
                  "")
            << "aes_encrypt_key " << len;
        EXPECT_EQ(joined(leaks_after([&] { aes_decrypt_key(key.data(), n, dcx.get()); }, secrets)),
                  "")
            << "aes_decrypt_key " << len;
        // A zero block: after the first round-key addition the state is the key itself.
        auto blk = std::make_unique<std::array<unsigned char, 16>>();
        EXPECT_EQ(joined(leaks_after(
                      [&] {
                          blk->fill(0);
                          aes_encrypt(blk->data(), blk->data(), ecx.get());
                          aes_decrypt(blk->data(), blk->data(), dcx.get());
                      },
                      secrets)),
                  "")
            << "aes_encrypt / aes_decrypt " << len;
        EXPECT_EQ(joined(leaks_after(
                      [&] {
                          AESencrypt e;
                          AESdecrypt d;
                          e.key(key.data(), n);
                          d.key(key.data(), n);
                          unsigned char b[16] = {};
                          e.encrypt(b, b);
                          d.decrypt(b, b);
                      },
                      secrets)),
                  "")
            << "AESencrypt / AESdecrypt on the stack " << len;
    }
}

struct mode_case {
    const char* name;
    unsigned key_bits;
    unsigned long flags;
};

TEST(DeadStack, EveryModeOfTheEntryPoint) {
    std::mt19937 rng(3);
    // The golden key of the chained mode, whose generator output W is known.
    bytes key64(64);
    for (int i = 0; i < 64; ++i)
        key64[static_cast<std::size_t>(i)] = static_cast<unsigned char>(0x40 + i);
    const bytes iv8 = from_hex("f0e1d2c3b4a59687");
    const bytes info = from_hex("00112233445566778899aabbccddeeff");
    const bytes in = random_bytes(rng, 1210);
    const unsigned n_bits = 8 * 1210 - 3;

    std::vector<secret> secrets;
    const bytes k0 = slice(key64, 0, 16), k1 = slice(key64, 16, 16);
    add_key(secrets, "key bytes 0-15", k0);
    add_key(secrets, "128-bit working key", oracle::ecb_encrypt(k0, k1));
    const bytes kek = slice(key64, 0, 32);
    add_key(secrets, "key bytes 0-31", kek);
    secrets.push_back({"key bytes 32-63", slice(key64, 32, 32)});
    add_key(secrets, "256-bit working key", oracle::ecb_encrypt(kek, slice(key64, 32, 32)));
    bytes rk = kek;
    std::reverse(rk.begin(), rk.end());
    bytes m2(32), m3(32);
    PGM_AES_TEST_ACCESS::gen_ke_from_kd(m2.data(), rk.data(), 256);
    add_key(secrets, "M2", m2);
    const bytes m1 = oracle::ecb_decrypt(
        m2, from_hex("7e67523e30a560f441c35579bbcbc559b4ded46bbb38c4ac270963ad0cef9839"));
    add_key(secrets, "M1", m1);
    PGM_AES_TEST_ACCESS::gen_ke_from_kd(m3.data(), m1.data(), 256);
    add_key(secrets, "M3", m3);
    secrets.push_back({"initial chaining block", from_hex("f927ea9b9b83a39be7b1001f63b157ae")});

    const mode_case cases[] = {
        {"128-bit counter, derived key", 128, 0x04},
        {"128-bit counter, key as given", 128, 0x17},
        {"256-bit counter, generator both halves", 256, 0x07},
        {"256-bit counter, generator low half", 256, 0x05},
        {"256-bit counter, no generator", 256, 0x04},
        {"chained", 256, 0x08},
    };
    for (const auto& c : cases) {
        const bool chained = c.flags == 0x08;
        const bytes& iv = chained ? info : iv8;
        auto out = std::make_unique<bytes>(in.size() + 64);
        PGM_AES_ERROR_CODE rc = PGM_AES_ERROR_MODE;
        const auto found = leaks_after(
            [&] {
                PGM_AES aes;
                unsigned bits = 0;
                rc = aes.do_something(in.data(), out->data(), n_bits, &bits, key64.data(),
                                      c.key_bits, iv.data(), static_cast<unsigned>(8 * iv.size()),
                                      c.flags);
            },
            secrets);
        ASSERT_EQ(rc, PGM_AES_ERROR_NONE) << c.name;
        EXPECT_EQ(joined(found), "") << c.name;
    }
}

}  // namespace
