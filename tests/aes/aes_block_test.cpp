// The aes_ block-cipher functions and classes against FIPS-197 and OpenSSL.
#include "../support/param_names.h"
#include "keshrin/aes.h"
#include "keshrin/aes_path.h"
#include "openssl_oracle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

namespace {

using oracle::bytes;
using oracle::from_hex;

TEST(AesPath, RunsTheImplementationAskedFor) {
    const char* asked = std::getenv("KESHRIN_AES_PATH");
    if (asked == nullptr)
        GTEST_SKIP() << "no implementation asked for; running " << keshrin_aes_path();
    if (keshrin_aes_path_available(asked) == 0)
        GTEST_SKIP() << asked << " is not available on this processor; running "
                     << keshrin_aes_path();
    EXPECT_STREQ(keshrin_aes_path(), asked);
    EXPECT_EQ(keshrin_select_aes_path("no-such-path"), 1);
    EXPECT_STREQ(keshrin_aes_path(), asked);
    EXPECT_EQ(keshrin_aes_path_available("portable"), 1);
}

struct fips_vector {
    const char* name;
    const char* key;
    const char* cipher;
    unsigned char round_byte;
    // Last schedule word (key expansion examples).
    const char* last_word;
};

// FIPS-197 Appendix C (plaintext 00112233...ff) and the last words of Appendix A.
const fips_vector k_fips[] = {
    {"cipher_128", "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a", 160,
     nullptr},
    {"cipher_192", "000102030405060708090a0b0c0d0e0f1011121314151617",
     "dda97ca4864cdfe06eaf70a0ec0d7191", 192, nullptr},
    {"cipher_256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "8ea2b7ca516745bfeafc49904b496089", 224, nullptr},
    {"expansion_128", "2b7e151628aed2a6abf7158809cf4f3c", nullptr, 160, "b6630ca6"},
    {"expansion_192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", nullptr, 192, "01002202"},
    {"expansion_256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", nullptr,
     224, "706c631e"},
};

void PrintTo(const fips_vector& v, std::ostream* os) {
    *os << v.name << " key " << v.key;
}

const bytes k_plain = from_hex("00112233445566778899aabbccddeeff");

unsigned char gmul(unsigned char a, unsigned char b) {
    unsigned char r = 0;
    for (; b; b >>= 1) {
        if (b & 1)
            r ^= a;
        a = static_cast<unsigned char>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
    }
    return r;
}

void inv_mix_column(const unsigned char* in, unsigned char* out) {
    for (int r = 0; r < 4; ++r)
        out[r] = gmul(in[r], 14) ^ gmul(in[(r + 1) % 4], 11) ^ gmul(in[(r + 2) % 4], 13) ^
                 gmul(in[(r + 3) % 4], 9);
}

int rounds_of(unsigned char round_byte) {
    return round_byte / 16;
}

class FipsVectors : public ::testing::TestWithParam<fips_vector> {};

TEST_P(FipsVectors, FunctionsWithLengthInBytesAndBits) {
    const auto& v = GetParam();
    const bytes key = from_hex(v.key);
    const int len_bytes = static_cast<int>(key.size());
    for (int len : {len_bytes, 8 * len_bytes}) {
        aes_encrypt_ctx ecx{};
        aes_decrypt_ctx dcx{};
        ASSERT_EQ(aes_init(), 0);
        ASSERT_EQ(aes_encrypt_key(key.data(), len, &ecx), 0);
        ASSERT_EQ(aes_decrypt_key(key.data(), len, &dcx), 0);
        EXPECT_EQ(reinterpret_cast<const unsigned char*>(&ecx.inf)[0], v.round_byte);
        EXPECT_EQ(ecx.inf & 0xFFFFFF00u, 0u) << "bytes 1-3 of the information word";
        EXPECT_EQ(reinterpret_cast<const unsigned char*>(&dcx.inf)[0], v.round_byte);

        // The schedule in memory order: its first words are the key, its last word as in FIPS-197.
        const auto* ks = reinterpret_cast<const unsigned char*>(ecx.ks);
        EXPECT_EQ(0, std::memcmp(ks, key.data(), key.size()));
        if (v.last_word != nullptr) {
            const bytes last = from_hex(v.last_word);
            EXPECT_EQ(0, std::memcmp(ks + 16 * rounds_of(v.round_byte) + 12, last.data(), 4));
        }

        const bytes expected =
            v.cipher != nullptr ? from_hex(v.cipher) : oracle::ecb_encrypt(key, k_plain);
        unsigned char out[16], back[16];
        ASSERT_EQ(aes_encrypt(k_plain.data(), out, &ecx), 0);
        EXPECT_EQ(bytes(out, out + 16), expected);
        ASSERT_EQ(aes_decrypt(out, back, &dcx), 0);
        EXPECT_EQ(bytes(back, back + 16), k_plain);

        // In place.
        std::memcpy(out, k_plain.data(), 16);
        aes_encrypt(out, out, &ecx);
        EXPECT_EQ(bytes(out, out + 16), expected);
        aes_decrypt(out, out, &dcx);
        EXPECT_EQ(bytes(out, out + 16), k_plain);
    }
}

TEST_P(FipsVectors, ClassesAndFixedLengthFunctions) {
    const auto& v = GetParam();
    const bytes key = from_hex(v.key);
    AESencrypt e;
    AESdecrypt d;
    aes_encrypt_ctx ref{};
    switch (key.size()) {
        case 16:
            ASSERT_EQ(e.key128(key.data()), 0);
            ASSERT_EQ(d.key128(key.data()), 0);
            aes_encrypt_key128(key.data(), &ref);
            break;
        case 24:
            ASSERT_EQ(e.key192(key.data()), 0);
            ASSERT_EQ(d.key192(key.data()), 0);
            aes_encrypt_key192(key.data(), &ref);
            break;
        default:
            ASSERT_EQ(e.key256(key.data()), 0);
            ASSERT_EQ(d.key256(key.data()), 0);
            aes_encrypt_key256(key.data(), &ref);
    }
    EXPECT_EQ(0, std::memcmp(e.cx, &ref, sizeof ref));
    const bytes expected =
        v.cipher != nullptr ? from_hex(v.cipher) : oracle::ecb_encrypt(key, k_plain);
    unsigned char out[16], back[16];
    ASSERT_EQ(e.encrypt(k_plain.data(), out), 0);
    EXPECT_EQ(bytes(out, out + 16), expected);
    ASSERT_EQ(d.decrypt(out, back), 0);
    EXPECT_EQ(bytes(back, back + 16), k_plain);

    AESencrypt e2;
    AESdecrypt d2;
    ASSERT_EQ(e2.key(key.data(), static_cast<int>(8 * key.size())), 0);
    ASSERT_EQ(d2.key(key.data(), static_cast<int>(key.size())), 0);
    e2.encrypt(k_plain.data(), out);
    EXPECT_EQ(bytes(out, out + 16), expected);
    d2.decrypt(out, back);
    EXPECT_EQ(bytes(back, back + 16), k_plain);
}

INSTANTIATE_TEST_SUITE_P(Aes, FipsVectors, ::testing::ValuesIn(k_fips),
                         tamsel::testing::CASE_NAME{});

TEST(AesBlock, InverseScheduleMirrorsTheEncryptionSchedule) {
    // Equivalent inverse cipher: first and last round keys swapped, inner ones transformed.
    for (int len : {16, 24, 32}) {
        bytes key(static_cast<std::size_t>(len));
        for (int i = 0; i < len; ++i)
            key[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i * 37 + 5);
        aes_encrypt_ctx e{};
        aes_decrypt_ctx d{};
        aes_encrypt_key(key.data(), len, &e);
        aes_decrypt_key(key.data(), len, &d);
        const int nr = len / 4 + 6;
        EXPECT_EQ(0, std::memcmp(d.ks, e.ks + 4 * nr, 16)) << len;
        EXPECT_EQ(0, std::memcmp(d.ks + 4 * nr, e.ks, 16)) << len;
        const auto* ek = reinterpret_cast<const unsigned char*>(e.ks);
        const auto* dk = reinterpret_cast<const unsigned char*>(d.ks);
        for (int r = 1; r < nr; ++r)
            for (int c = 0; c < 4; ++c) {
                unsigned char col[4];
                inv_mix_column(ek + 16 * (nr - r) + 4 * c, col);
                EXPECT_EQ(0, std::memcmp(dk + 16 * r + 4 * c, col, 4)) << len << " round " << r;
            }
    }
}

TEST(AesBlock, AgreesWithOpenSslOnRandomKeysAndBlocks) {
    std::mt19937 rng(197);
    for (std::size_t len : {16u, 24u, 32u}) {
        for (int round = 0; round < 20; ++round) {
            bytes key(len), in(64);
            for (auto& b : key)
                b = static_cast<unsigned char>(rng());
            for (auto& b : in)
                b = static_cast<unsigned char>(rng());
            aes_encrypt_ctx e{};
            aes_decrypt_ctx d{};
            aes_encrypt_key(key.data(), static_cast<int>(len), &e);
            aes_decrypt_key(key.data(), static_cast<int>(len), &d);
            bytes out(64), back(64);
            for (int k = 0; k < 4; ++k) {
                aes_encrypt(in.data() + 16 * k, out.data() + 16 * k, &e);
                aes_decrypt(out.data() + 16 * k, back.data() + 16 * k, &d);
            }
            EXPECT_EQ(out, oracle::ecb_encrypt(key, in));
            EXPECT_EQ(back, in);
            EXPECT_EQ(oracle::ecb_decrypt(key, out), in);
        }
    }
}

TEST(AesBlock, LengthSpellingsAndRejections) {
    const bytes key = from_hex("000102030405060708090a0b0c0d0e0f1011121314151617");
    aes_encrypt_ctx a{}, b{};
    ASSERT_EQ(aes_encrypt_key(key.data(), 192, &a), 0);
    ASSERT_EQ(aes_encrypt_key(key.data(), 24, &b), 0);
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));

    for (int bad : {0, 8, 20, 64, 100, 512, -16}) {
        aes_encrypt_ctx e;
        aes_decrypt_ctx d;
        std::memset(&e, 0x5A, sizeof e);
        std::memset(&d, 0x5A, sizeof d);
        const aes_encrypt_ctx e0 = e;
        const aes_decrypt_ctx d0 = d;
        EXPECT_EQ(aes_encrypt_key(key.data(), bad, &e), 1) << bad;
        EXPECT_EQ(aes_decrypt_key(key.data(), bad, &d), 1) << bad;
        EXPECT_EQ(0, std::memcmp(&e, &e0, sizeof e)) << "context untouched for " << bad;
        EXPECT_EQ(0, std::memcmp(&d, &d0, sizeof d)) << "context untouched for " << bad;
    }
}

TEST(AesBlock, ContextWithoutValidRoundByteIsRefused) {
    unsigned char out[16];
    std::memset(out, 0xEE, sizeof out);
    aes_encrypt_ctx e{};
    aes_decrypt_ctx d{};
    EXPECT_EQ(aes_encrypt(k_plain.data(), out, &e), 1);
    EXPECT_EQ(aes_decrypt(k_plain.data(), out, &d), 1);
    for (unsigned char c : out)
        ASSERT_EQ(c, 0xEE);

    aes_encrypt_key128(k_plain.data(), &e);
    reinterpret_cast<unsigned char*>(&e.inf)[0] = 176;  // 11 rounds: not a valid count
    EXPECT_EQ(aes_encrypt(k_plain.data(), out, &e), 1);

    AESencrypt fresh;
    AESdecrypt fresh_d;
    EXPECT_EQ(fresh.encrypt(k_plain.data(), out), 1);
    EXPECT_EQ(fresh_d.decrypt(k_plain.data(), out), 1);
    for (unsigned char c : out)
        ASSERT_EQ(c, 0xEE);
}

}  // namespace
