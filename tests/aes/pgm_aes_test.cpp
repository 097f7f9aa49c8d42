// PGM_AES: counter and chained modes against OpenSSL, golden vectors of the scheme (from
// tests/aes/reference.py), result codes and the protected key page.
#include "keshrin/aes.h"
#include "keshrin/pgmio_non_vol_encryption.h"
#include "openssl_oracle.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>

// Forwards to internals of PGM_AES, so that the tests can drive the block primitives without going
// through do_something. key and support return references, which lets a test swap a member to fake
// a broken state and put it back; page returns a copy of the pointer.
struct PGM_AES_TEST_ACCESS {
    static PGM_AES_KEY_STORE*& key(PGM_AES& a) { return a.m_key; }
    static void* page(PGM_AES& a) { return a.m_mapping_handle; }
    static PGM_AES_TYPE_SUPPORTED& support(PGM_AES& a) { return a.m_support_type; }
    static int key_init(PGM_AES& a, unsigned* rk, const unsigned char* k, int bits) {
        return a.key_init(rk, k, bits);
    }
    static PGM_AES_ERROR_CODE encrypt(PGM_AES& a, const unsigned* rk, int nr,
                                      const unsigned char* in, unsigned char* out) {
        return a.encrypt(rk, nr, in, out);
    }
    // The key size is fixed at 128 bits here, so k must point to at least 16 bytes.
    static PGM_AES_ERROR_CODE make_key(PGM_AES& a, unsigned char slot, const unsigned char* k,
                                       bool direct) {
        return a.make_key(slot, 128, k, direct);
    }
    static void gen_ke_from_kd(unsigned char* ke, const unsigned char* kd, unsigned bits) {
        PGM_AES::gen_ke_from_kd(ke, kd, bits);
    }
    // Runs the two counter steps in the order they depend on each other: the IV is split into two
    // 32-bit words, then the words are laid out as one 16-byte counter block.
    static void counter_helpers(PGM_AES& a, const unsigned char* iv, unsigned char* block) {
        unsigned low = 0, high = 0;
        a.init_counter(iv, &low, &high);
        a.make_counter_array(low, high, block);
    }
    static void xor_block(PGM_AES& a, const unsigned char* data, const unsigned char* ks, int off,
                          unsigned char* out) {
        a.make_encrypted_bitstream(data, ks, off, out);
    }
};

namespace {

using A = PGM_AES_TEST_ACCESS;
using oracle::bytes;
using oracle::from_hex;

// A memberwise copy would leave two objects holding the same mapped page, which is released when
// an object is destroyed.
static_assert(!std::is_copy_constructible_v<PGM_AES> && !std::is_copy_assignable_v<PGM_AES>,
              "a PGM_AES owns its page and key store");

// The outcome of one call. out is the whole buffer and is not cut down to bits, so a test can also
// look at what lies behind the reported output.
struct run_result {
    PGM_AES_ERROR_CODE rc;
    unsigned bits;
    bytes out;
};

// One call as the data-model library makes it: a zeroed buffer with room to spare.
run_result run(const bytes& in, unsigned n_bits, const bytes& key, unsigned key_bits,
               const bytes& iv, unsigned long flags, PGM_AES* obj = nullptr) {
    // Without obj a fresh object is built here and destroyed on return, so no state passes between
    // calls. A test that wants state to carry over hands in its own object.
    std::optional<PGM_AES> local;
    PGM_AES& aes = obj != nullptr ? *obj : local.emplace();
    // The size is the input rounded up to whole blocks plus 256 bytes: 300 bits give 48 + 256 =
    // 304 bytes. The chained mode writes one block more than it reports, and that block lands in
    // the extra room.
    bytes out((n_bits + 127) / 128 * 16 + 256, 0);
    // This start value is no multiple of 128, so a call that leaves the count unwritten cannot
    // pass for one that reported whole blocks.
    unsigned bits = 0xDEAD;
    const auto rc = aes.do_something(in.data(), out.data(), n_bits, &bits, key.data(), key_bits,
                                     iv.data(), static_cast<unsigned>(8 * iv.size()), flags);
    return {rc, bits, out};
}

// Copies n bytes starting at from. There is no range check, so from + n must not exceed the size
// of b.
bytes slice(const bytes& b, std::size_t from, std::size_t n) {
    return bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// Models the work blocks the cipher sees: whole blocks of 0xFF, overlaid with the input bits. It
// is the plaintext side of the expected values, so it must follow the same bit order as the
// object, where a partial byte keeps its low bits.
bytes padded(const bytes& in, unsigned n_bits) {
    bytes w((n_bits + 127) / 128 * 16, 0xFF);
    std::copy(in.begin(), in.begin() + n_bits / 8, w.begin());
    if (n_bits % 8) {
        // For 100 bits the remainder is 4 and low is 0x0F. An input byte of 0xAC keeps 0x0C and
        // has its upper half set, which gives 0xFC.
        const unsigned char low = static_cast<unsigned char>((1u << (n_bits % 8)) - 1);
        w[n_bits / 8] = static_cast<unsigned char>((in[n_bits / 8] & low) | ~low);
    }
    return w;
}

// The result is as long as a, and b must be at least that long.
bytes xored(const bytes& a, const bytes& b) {
    bytes r(a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        r[i] = a[i] ^ b[i];
    return r;
}

// Reverses the bytes inside each 16-byte block and leaves the order of the blocks alone. The size
// must be a multiple of 16, or the last reversal would run past the end.
bytes reversed16(bytes b) {
    for (std::size_t i = 0; i < b.size(); i += 16)
        std::reverse(b.begin() + static_cast<long>(i), b.begin() + static_cast<long>(i + 16));
    return b;
}

// Takes the low eight bits of one draw per byte. The tests seed the generator with constants, so a
// failing case comes back with the same data on the next run.
bytes random_bytes(std::mt19937& rng, std::size_t n) {
    bytes b(n);
    for (auto& x : b)
        x = static_cast<unsigned char>(rng());
    return b;
}

// Lowest byte first, so 0x0102 becomes 02 01 followed by six zero bytes. The shift makes the
// result independent of the machine's byte order.
bytes le64(unsigned long long v) {
    bytes b(8);
    for (int i = 0; i < 8; ++i)
        b[static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
    return b;
}

// Fixture data shared with reference.py.
bytes golden_input() {
    // The cast wraps past 255: byte 36 is 255 and byte 37 is 262, stored as 6. The golden tests
    // read 300 of these 320 bits, so they end with the low four bits of byte 37.
    bytes d(40);
    for (int i = 0; i < 40; ++i)
        d[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i * 7 + 3);
    return d;
}
// The bytes run from 0x40 to 0x7F. The 256-bit counter mode takes all 64, the other modes the
// first 32.
bytes golden_key64() {
    bytes k(64);
    for (int i = 0; i < 64; ++i)
        k[static_cast<std::size_t>(i)] = static_cast<unsigned char>(0x40 + i);
    return k;
}
// The counter modes take this 64-bit IV. Read lowest byte first it is the number
// 0x8796A5B4C3D2E1F0.
const bytes k_iv = from_hex("f0e1d2c3b4a59687");
// The chained mode takes a 16-byte information block in place of the 8-byte IV.
const bytes k_info = from_hex("00112233445566778899aabbccddeeff");
// This block and the next differ in byte 7 alone, 0xC0 against 0xBF, so a difference in output
// between them can only come from that byte.
const bytes k_info_c0 = from_hex("00112233445566c0a5a5aabbccddeeff");
const bytes k_info_bf = from_hex("00112233445566bfa5a5aabbccddeeff");

// ------------------------------------------------------------------------------------------
// Block primitives of the object

TEST(PgmAesPrimitives, KeyInitAndEncryptFollowFips197) {
    PGM_AES aes;
    unsigned rk[44] = {};
    const bytes key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
    // The return value is the round count, which callers pass on to encrypt.
    ASSERT_EQ(A::key_init(aes, rk, key.data(), 128), 10);
    // Key bytes are loaded with the first one on top: 2b 7e 15 16 becomes 0x2b7e1516. Word 43 is
    // the last of the 44 that eleven round keys of four words need.
    EXPECT_EQ(rk[0], 0x2b7e1516u);
    EXPECT_EQ(rk[4], 0xa0fafe17u);
    EXPECT_EQ(rk[43], 0xb6630ca6u);

    unsigned rk2[44] = {};
    const bytes c1key = from_hex("000102030405060708090a0b0c0d0e0f");
    A::key_init(aes, rk2, c1key.data(), 128);
    unsigned char out[16];
    const bytes plain = from_hex("00112233445566778899aabbccddeeff");
    ASSERT_EQ(A::encrypt(aes, rk2, 10, plain.data(), out), PGM_AES_ERROR_NONE);
    EXPECT_EQ(bytes(out, out + 16), from_hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
    // AES runs 10, 12 or 14 rounds, so a count of 11 has to come back as a result code.
    EXPECT_EQ(A::encrypt(aes, rk2, 11, plain.data(), out), PGM_AES_ERROR_ROUNDS);

    // Any other key size: only the first four words, no rounds.
    unsigned rk3[44] = {};
    EXPECT_EQ(A::key_init(aes, rk3, c1key.data(), 256), 0);
    EXPECT_EQ(rk3[3], 0x0c0d0e0fu);
    // This holds because rk3 starts out zeroed; an expansion that went on past the fourth word
    // would show here.
    EXPECT_EQ(rk3[4], 0u);
}

TEST(PgmAesPrimitives, CounterHelpers) {
    PGM_AES aes;
    unsigned char block[16];
    A::counter_helpers(aes, k_iv.data(), block);
    // The eight IV bytes fill both halves of the counter block.
    EXPECT_EQ(bytes(block, block + 16), from_hex("f0e1d2c3b4a59687f0e1d2c3b4a59687"));
    unsigned char data[32], ks[16], out[32] = {};
    for (int i = 0; i < 32; ++i)
        data[i] = static_cast<unsigned char>(i);
    std::memset(ks, 0xFF, sizeof ks);
    // The offset applies to data and output, while the key stream is a single block read from its
    // start. Only bytes 16 to 31 of out may change.
    A::xor_block(aes, data, ks, 16, out);
    EXPECT_EQ(out[15], 0);
    // XOR with 0xFF is the same as subtracting from 0xFF, so data byte 16 must come out as 239.
    // The zero at out[15] shows that nothing was written below the offset.
    EXPECT_EQ(out[16], 0xFF - 16);
    EXPECT_EQ(out[31], 0xFF - 31);
}

TEST(PgmAesPrimitives, KeyFromScheduleEndGivesBackTheKey) {
    std::mt19937 rng(60);
    std::vector<bytes> keys = {
        from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4")};
    for (int i = 0; i < 8; ++i)
        keys.push_back(random_bytes(rng, 32));
    for (const auto& key : keys) {
        aes_encrypt_ctx cx{};
        aes_encrypt_key256(key.data(), &cx);
        unsigned char back[32] = {};
        // An AES-256 schedule has 60 words. Words 52 to 59 are its last 32 bytes, and since each
        // expansion step can be undone, they are enough to work back to the key.
        A::gen_ke_from_kd(back, reinterpret_cast<const unsigned char*>(cx.ks + 52), 256);
        EXPECT_EQ(bytes(back, back + 32), key);
    }
}

TEST(PgmAesLfsr, RegisterSteps) {
    // A null seed starts the register at 1. From 0 it could never move, as shifting and feeding
    // back zeros gives zero again.
    PGM_AES_LFSR zero(6, std::array<unsigned, 6>{63, 61, 40, 35, 24, 7}.data(), nullptr);
    EXPECT_EQ(bytes(zero.get_state(), zero.get_state() + 8), le64(1));
    zero.step(1);
    EXPECT_EQ(bytes(zero.get_state(), zero.get_state() + 8), le64(2));

    // Golden register values (reference.py): seed 0x0123456789ABCDEF, seeded bit-reversed.
    const unsigned taps[6] = {63, 61, 40, 35, 24, 7};
    unsigned long long seed_value = 0x0123456789ABCDEFull, reg = 0;
    // Bit i moves to bit 63 - i, which turns 0x0123456789ABCDEF into 0xF7B3D591E6A2C480.
    for (int i = 0; i < 64; ++i)
        reg |= ((seed_value >> i) & 1ull) << (63 - i);
    const bytes seed = le64(reg);
    // The first step by hand: 0xF7B3D591E6A2C480 has its top bit set, so the bits at the tap
    // positions are flipped (0x57B3D499E7A2C400), the register shifts left and the old top bit
    // enters at bit 0, giving 0xAF67A933CF458801.
    const struct {
        unsigned steps;
        unsigned long long reg;
    } cases[] = {{0, reg},
                 {1, 0xaf67a933cf458801ull},
                 {16, 0xd411fceebc46fa3cull},
                 {64, 0x76f2cc5843771b0aull},
                 {1000, 0x70f7eb8751b873e0ull}};
    for (const auto& c : cases) {
        // Each case starts a new generator from the seed, so its step count is a total and does
        // not add to the case before.
        PGM_AES_LFSR g(6, taps, seed.data());
        g.step(c.steps);
        EXPECT_EQ(bytes(g.get_state(), g.get_state() + 8), le64(c.reg)) << c.steps << " steps";
    }

    // A 10-bit register (byte-wise path), by hand: 1 shifts up to bit 9 in nine steps; the tenth
    // XORs taps 9 and 4 (giving 0x010), shifts (0x020) and feeds the top bit into bit 0.
    const unsigned small_taps[2] = {9, 4};
    PGM_AES_LFSR s(2, small_taps, nullptr);
    s.step(9);
    // The state is stored lowest byte first, so bit 9 (0x200) shows up as 0x02 in the second byte.
    EXPECT_EQ(s.get_state()[0], 0x00);
    EXPECT_EQ(s.get_state()[1], 0x02);
    s.step(1);
    EXPECT_EQ(s.get_state()[0], 0x21);
    EXPECT_EQ(s.get_state()[1], 0x00);
}

// ------------------------------------------------------------------------------------------
// Counter mode, 128-bit key

TEST(PgmAesCtr128, PaddingOfA100BitInput) {
    // Work block: 12 whole bytes, byte 12 keeps its low 4 bits, the rest 0xFF.
    bytes in(13);
    for (int i = 0; i < 13; ++i)
        in[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i);
    in[12] = 0xAC;
    const bytes key = from_hex("000102030405060708090a0b0c0d0e0f");
    // A 16-byte key is enough only because flag 0x10 is set. Without it the mode also reads key
    // bytes 16 to 31.
    const auto r = run(in, 100, key, 128, k_iv, 0x14);
    ASSERT_EQ(r.rc, PGM_AES_ERROR_NONE);
    // The count covers the padded block and not the 100 input bits.
    EXPECT_EQ(r.bits, 128u);
    const bytes ks = oracle::ecb_encrypt(key, from_hex("f0e1d2c3b4a59687f0e1d2c3b4a59687"));
    // XOR with the key stream takes the encryption off again and leaves the work block itself, so
    // the padding can be compared byte by byte.
    EXPECT_EQ(xored(slice(r.out, 0, 16), ks), from_hex("000102030405060708090a0bfcffffff"));
    EXPECT_EQ(slice(r.out, 16, 16), bytes(16, 0)) << "nothing past the last block";
}

TEST(PgmAesCtr128, MatchesEcbOfTheCounterBlocks) {
    std::mt19937 rng(128);
    // The lengths lie on both sides of a byte and of a block boundary. 8192 bits fill exactly 64
    // blocks, and 9000 bits run on to 71 with a partial last one.
    const unsigned lengths[] = {1, 7, 8, 127, 128, 129, 300, 4096, 5003, 8192, 9000};
    // The second IV carries out of its low 32 bits at block 2 (0x1FFFFFFFE + 2 = 0x200000000), and
    // the third wraps to 0 at block 1.
    const unsigned long long ivs[] = {0, 0x00000001FFFFFFFEull, 0xFFFFFFFFFFFFFFFFull};
    // The expected value looks at 0x10 alone, so this loop also shows that flag bits 0 and 1 have
    // no effect with a 128-bit key.
    for (unsigned long flags : {0x04ul, 0x14ul, 0x17ul, 0x07ul}) {
        for (unsigned n_bits : lengths) {
            for (unsigned long long iv_value : ivs) {
                // The key has 32 bytes for each flag value, since the cases without 0x10 derive
                // the working key from both halves.
                const bytes key = random_bytes(rng, 32);
                const bytes in = random_bytes(rng, (n_bits + 7) / 8);
                const bytes iv = le64(iv_value);
                const auto r = run(in, n_bits, key, 128, iv, flags);
                ASSERT_EQ(r.rc, PGM_AES_ERROR_NONE);
                const unsigned n_blocks = (n_bits + 127) / 128;
                // Even a 1-bit input reports a full block of 128 bits.
                ASSERT_EQ(r.bits, 128 * n_blocks);
                // Working key: as given with flag 0x10, else key[16..31] encrypted under
                // key[0..15].
                const bytes k16 = slice(key, 0, 16);
                const bytes work_key =
                    (flags & 0x10) ? k16 : oracle::ecb_encrypt(k16, slice(key, 16, 16));
                bytes counters;
                for (unsigned j = 0; j < n_blocks; ++j) {
                    const bytes c = le64(iv_value + j);  // wraps modulo 2^64
                    // The same eight counter bytes go into both halves of the block, as the
                    // counter helpers lay them out.
                    counters.insert(counters.end(), c.begin(), c.end());
                    counters.insert(counters.end(), c.begin(), c.end());
                }
                const bytes expected =
                    xored(padded(in, n_bits), oracle::ecb_encrypt(work_key, counters));
                ASSERT_EQ(slice(r.out, 0, 16 * n_blocks), expected)
                    << "flags " << flags << " bits " << n_bits << " iv " << iv_value;
            }
        }
    }
}

TEST(PgmAesCtr128, LowWordWrapCarriesIntoHighWord) {
    const bytes key = from_hex("000102030405060708090a0b0c0d0e0f");
    const bytes iv = from_hex("ffffffff05000000");
    // The IV is 0x00000005FFFFFFFF, so the counter of the second block is 0x0000000600000000,
    // stored as 00000000 06000000 in each half. An all-zero input makes the output equal to the
    // key stream, which can be compared directly.
    const auto r = run(bytes(32, 0), 256, key, 128, iv, 0x14);
    ASSERT_EQ(r.rc, PGM_AES_ERROR_NONE);
    EXPECT_EQ(slice(r.out, 16, 16), oracle::ecb_encrypt(key, from_hex("000000000600000000000000"
                                                                      "06000000")));
}

TEST(PgmAesCtr128, GoldenVectors) {
    // Flag 0x04 derives the working key from all 32 bytes, while 0x14 uses the first 16 as they
    // are.
    const bytes key = slice(golden_key64(), 0, 32);
    const struct {
        unsigned long flags;
        const char* out;
    } cases[] = {
        {0x04,
         "1ea939d6f99f36f841fc56f462f5defebb27cb07dd6fb6d7a48852d66bda971a06157930f7dada3e79"
         "2ba4a0cb01fca7"},
        {0x14,
         "9be6bf5ccd6c7e24332baa93f384b5ac3bed13803ad0a65b4218e96002597f9c1cd49a0589c7c167b8"
         "195ae1a30dd30e"},
    };
    for (const auto& c : cases) {
        const auto r = run(golden_input(), 300, key, 128, k_iv, c.flags);
        ASSERT_EQ(r.rc, PGM_AES_ERROR_NONE);
        // 300 bits round up to three blocks, hence 384.
        EXPECT_EQ(r.bits, 384u);
        EXPECT_EQ(slice(r.out, 0, 48), from_hex(c.out)) << c.flags;
    }
}

TEST(PgmAesCtr128, SecondCallOnTheSameObjectReloadsTheKey) {
    PGM_AES aes;
    const bytes k1 = from_hex("000102030405060708090a0b0c0d0e0f");
    const bytes k2 = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
    const auto a = run(bytes(16, 0), 128, k1, 128, k_iv, 0x14, &aes);
    const auto b = run(bytes(16, 0), 128, k2, 128, k_iv, 0x14, &aes);
    // Each result is compared with that of a fresh object. If the round keys of the first call
    // stayed in place, the second comparison would fail.
    EXPECT_EQ(slice(a.out, 0, 16), slice(run(bytes(16, 0), 128, k1, 128, k_iv, 0x14).out, 0, 16));
    EXPECT_EQ(slice(b.out, 0, 16), slice(run(bytes(16, 0), 128, k2, 128, k_iv, 0x14).out, 0, 16));
    // Rules out that the two checks above pass because the key made no difference.
    EXPECT_NE(slice(a.out, 0, 16), slice(b.out, 0, 16));
}

// ------------------------------------------------------------------------------------------
// Counter mode, 256-bit key

TEST(PgmAesCtr256, WithoutGeneratorEveryBlockUsesIvTwice) {
    std::mt19937 rng(256);
    const bytes key = random_bytes(rng, 64);
    // The blocks are all equal, so equal key stream blocks must give equal output blocks.
    const bytes in = bytes(64, 0x3C);
    const auto r = run(in, 512, key, 256, k_iv, 0x04);
    ASSERT_EQ(r.rc, PGM_AES_ERROR_NONE);
    ASSERT_EQ(r.bits, 512u);
    // W = the second key half encrypted under the first.
    const bytes w = oracle::ecb_encrypt(slice(key, 0, 32), slice(key, 32, 32));
    bytes ivs;
    // Two copies of the 8-byte IV make one 16-byte counter block.
    for (int i = 0; i < 2; ++i)
        ivs.insert(ivs.end(), k_iv.begin(), k_iv.end());
    const bytes ks = oracle::ecb_encrypt(w, ivs);
    for (int j = 0; j < 4; ++j)
        EXPECT_EQ(slice(r.out, 16 * j, 16), xored(bytes(16, 0x3C), ks)) << j;
}

TEST(PgmAesCtr256, GeneratorHalvesMatchEcbOfTheRegisterSequence) {
    std::mt19937 rng(257);
    const bytes key = random_bytes(rng, 64);
    // Past one batch of counters (64 blocks), with a partial last block.
    const bytes in = random_bytes(rng, 1200);
    // 9597 bits make 75 blocks, eleven past the batch, and the last input byte keeps 5 of its 8
    // bits.
    const unsigned n_bits = 9597;
    const bytes w = oracle::ecb_encrypt(slice(key, 0, 32), slice(key, 32, 32));
    // Counter halves: the register read bit-reversed, advanced 16 steps per block; an unstepped
    // register reads back as the IV.
    const unsigned taps[6] = {63, 61, 40, 35, 24, 7};
    // The IV is read as a number, lowest byte first, before its bits are reversed into the seed.
    // Reversing the bytes alone would give another register.
    unsigned long long iv_value = 0, seed = 0;
    for (int i = 0; i < 8; ++i)
        iv_value |= static_cast<unsigned long long>(k_iv[static_cast<std::size_t>(i)]) << (8 * i);
    for (int i = 0; i < 64; ++i)
        seed |= ((iv_value >> i) & 1ull) << (63 - i);
    for (unsigned long flags : {0x05ul, 0x06ul, 0x07ul}) {
        const auto r = run(in, n_bits, key, 256, k_iv, flags);
        ASSERT_EQ(r.rc, PGM_AES_ERROR_NONE);
        const bytes seed_bytes = le64(seed);
        PGM_AES_LFSR g(6, taps, seed_bytes.data());
        bytes counters;
        for (unsigned j = 0; j < (n_bits + 127) / 128; ++j) {
            // st is the register as a number and v its bit reversal. For block 0 this undoes the
            // reversal of the seed and yields the IV, so the first block is the same for all three
            // flag values.
            unsigned long long st = 0, v = 0;
            for (int i = 0; i < 8; ++i)
                st |= static_cast<unsigned long long>(g.get_state()[i]) << (8 * i);
            for (int i = 0; i < 64; ++i)
                v |= ((st >> i) & 1ull) << (63 - i);
            const bytes half = le64(v);
            // Flag bit 0 puts the register value into the first half of the block and bit 1 into
            // the second. A half whose bit is clear keeps the IV for all blocks.
            const bytes& lo = (flags & 1) ? half : k_iv;
            const bytes& hi = (flags & 2) ? half : k_iv;
            counters.insert(counters.end(), lo.begin(), lo.end());
            counters.insert(counters.end(), hi.begin(), hi.end());
            // The step comes after the counter is built, so block j sees the register after 16 * j
            // steps. Stepping first would shift the whole sequence by one block.
            g.step(16);
        }
        const bytes expected = xored(padded(in, n_bits), oracle::ecb_encrypt(w, counters));
        EXPECT_EQ(slice(r.out, 0, expected.size()), expected) << flags;
    }
}

TEST(PgmAesCtr256, GoldenVectors) {
    // The first 16 bytes agree in all three vectors, because the register still reads back as the
    // IV at block 0. From the second block on they part.
    const struct {
        unsigned long flags;
        const char* out;
    } cases[] = {
        {0x07,
         "84bdbb1b4a60d78ac6feed2276d6d71587ffaedf674463e578536a5728fbd1d20d30bc915f7d941a24"
         "c787378272df49"},
        {0x05,
         "84bdbb1b4a60d78ac6feed2276d6d7154c0c6860910c1dd3ba5ffc280d8198e5264fbcad2fcce2746c"
         "7155f7f7e37779"},
        {0x06,
         "84bdbb1b4a60d78ac6feed2276d6d71574407c7528c291487b60695ce34af717600b7d8b3666e5c522"
         "fa0836a7ebe5ca"},
    };
    for (const auto& c : cases) {
        const auto r = run(golden_input(), 300, golden_key64(), 256, k_iv, c.flags);
        ASSERT_EQ(r.rc, PGM_AES_ERROR_NONE);
        EXPECT_EQ(r.bits, 384u);
        EXPECT_EQ(slice(r.out, 0, 48), from_hex(c.out)) << c.flags;
    }
}

// ------------------------------------------------------------------------------------------
// Chained mode

struct cbc_golden {
    const bytes* info;
    const char* m3;
    const char* b;
    const char* out;  // 300-bit golden input: three blocks and the copy of the last
};

// Both cases use the same input and the first 32 golden key bytes, so they differ only through the
// information block.
const cbc_golden k_cbc[] = {
    {&k_info, "949f7c1ba1014ef5b5d527a664261b34bd480d1d00f0c869068e0b87201f79ed",
     "f927ea9b9b83a39be7b1001f63b157ae",
     "ece03e5a08e70bf8ea62725796169b6a09aae426e5e46257f1fd1aeebe5bd5499c7a177a059f5c515d416e7d13"
     "f4c4509c7a177a059f5c515d416e7d13f4c450"},
    {&k_info_c0, "26507445c91162c26b825e1356692b42abd9b46fd239be707f02adb2375d35c5",
     "541bd7bf1f35602f35493946bee3038e",
     "c72dc61d3e306f3c7be8daeb05f836d8b609bb21c54cc156a965d60bccbbbda3756fe7d93ad673e8796495a614"
     "f1d771756fe7d93ad673e8796495a614f1d771"},
};

TEST(PgmAesCbc, GoldenVectorsAndCbcEquivalence) {
    const bytes key = slice(golden_key64(), 0, 32);
    const bytes in = golden_input();
    for (const auto& g : k_cbc) {
        const auto r = run(in, 300, key, 256, *g.info, 0x08);
        ASSERT_EQ(r.rc, PGM_AES_ERROR_NONE);
        // The count covers three blocks, although the call writes four: the repeated last block is
        // not reported, and a caller's buffer needs 16 bytes more than the count says.
        EXPECT_EQ(r.bits, 384u);
        EXPECT_EQ(slice(r.out, 0, 64), from_hex(g.out));
        // With the derived key M3 and initial block B, the chain is CBC on byte-reversed blocks.
        const bytes cbc = oracle::cbc_encrypt(from_hex(g.m3), reversed16(from_hex(g.b)),
                                              reversed16(padded(in, 300)));
        // The oracle's input, initial block and output are all reversed within each block. Leaving
        // out one of the three reversals would break the match from the first block on.
        EXPECT_EQ(slice(r.out, 0, 48), reversed16(cbc));
        EXPECT_EQ(slice(r.out, 48, 16), slice(r.out, 32, 16)) << "last block repeated";
        // Behind the repeated block the buffer still holds its zeros, so exactly one extra block
        // was written.
        EXPECT_EQ(slice(r.out, 64, 16), bytes(16, 0));
    }
}

TEST(PgmAesCbc, KeyDerivationAgreesWithOpenSsl) {
    // Generator outputs W (already byte-reversed) and V from reference.py; the AES-256
    // decryptions of the derivation done by OpenSSL.
    const struct {
        const char* w;
        const char* v;
        const char* m3;
        const char* b;
    } cases[] = {
        {"7e67523e30a560f441c35579bbcbc559b4ded46bbb38c4ac270963ad0cef9839",
         "10e52f9f87b6d077d88b1f2f2060055c", k_cbc[0].m3, k_cbc[0].b},
        {"01525ef9b1c9c5ba4348141ab8486aea20f37a36f8b3c0f9b12daef9e4fd178b",
         "74a36fcceab56ad23dfe849229e60d57", k_cbc[1].m3, k_cbc[1].b},
    };
    bytes k = slice(golden_key64(), 0, 32);
    // The key is reversed as a whole, all 32 bytes, and not block by block as reversed16 would do
    // it.
    std::reverse(k.begin(), k.end());
    for (const auto& c : cases) {
        bytes m2(32), m3(32);
        // The derivation treats its key material as the end of a schedule, whereas OpenSSL expects
        // the cipher key at the start, so each key is worked back first. The chain is: reversed
        // key to M2, W decrypted under M2 to M1, M1 worked back to M3, and V decrypted under M3 to
        // B.
        A::gen_ke_from_kd(m2.data(), k.data(), 256);
        const bytes m1 = oracle::ecb_decrypt(m2, from_hex(c.w));
        A::gen_ke_from_kd(m3.data(), m1.data(), 256);
        EXPECT_EQ(m3, from_hex(c.m3));
        EXPECT_EQ(oracle::ecb_decrypt(m3, from_hex(c.v)), from_hex(c.b));
    }
}

TEST(PgmAesCbc, CbcEquivalenceOnRandomData) {
    // Same key and information block: same M3 and B for any data.
    std::mt19937 rng(8);
    const bytes key = slice(golden_key64(), 0, 32);
    const bytes m3 = from_hex(k_cbc[0].m3), b = from_hex(k_cbc[0].b);
    // One bit is the shortest input that still gives a block. 127, 128 and 129 sit around the
    // block boundary, and 1000 bits give 8 blocks with a partial last one.
    for (unsigned n_bits : {1u, 127u, 128u, 129u, 1000u, 8192u}) {
        const bytes in = random_bytes(rng, (n_bits + 7) / 8);
        const auto r = run(in, n_bits, key, 256, k_info, 0x08);
        ASSERT_EQ(r.rc, PGM_AES_ERROR_NONE);
        const std::size_t n = (n_bits + 127) / 128 * 16;
        EXPECT_EQ(r.bits, 8 * n);
        const bytes cbc = oracle::cbc_encrypt(m3, reversed16(b), reversed16(padded(in, n_bits)));
        EXPECT_EQ(slice(r.out, 0, n), reversed16(cbc)) << n_bits;
        // The copy always starts right behind the last block. For a 1-bit input n is 16, so block
        // 0 is compared with block 1.
        EXPECT_EQ(slice(r.out, n, 16), slice(r.out, n - 16, 16));
    }
}

TEST(PgmAesCbc, OneBlockGivesTheBlockAndItsCopy) {
    const auto r = run(golden_input(), 128, slice(golden_key64(), 0, 32), 256, k_info, 0x08);
    ASSERT_EQ(r.rc, PGM_AES_ERROR_NONE);
    // 128 bits are reported, yet 32 bytes are written.
    EXPECT_EQ(r.bits, 128u);
    // The first block matches that of the 300-bit vector, since in a chain it depends only on the
    // first input block, the key and B.
    EXPECT_EQ(slice(r.out, 0, 32), from_hex("ece03e5a08e70bf8ea62725796169b6aece03e5a08e70bf8ea6272"
                                            "5796169b6a"));
}

TEST(PgmAesCbc, SeedFormChangesAtByteSevenC0) {
    // 0xBF keeps bytes 0-7 as the seed; the same bytes with 0xC0 use the rearranged form. Both
    // infos share bytes 8-15, so only the second seed can differ.
    const bytes key = slice(golden_key64(), 0, 32);
    const bytes in(16, 0);
    const auto bf = run(in, 128, key, 256, k_info_bf, 0x08);
    const auto c0 = run(in, 128, key, 256, k_info_c0, 0x08);
    const auto c0_again = run(in, 128, key, 256, k_info_c0, 0x08);
    ASSERT_EQ(bf.rc, PGM_AES_ERROR_NONE);
    EXPECT_NE(slice(bf.out, 0, 16), slice(c0.out, 0, 16));
    // The whole buffers are compared. Two separate objects give the same bytes, so the difference
    // found above comes from the information block and not from chance.
    EXPECT_EQ(c0.out, c0_again.out);
}

// ------------------------------------------------------------------------------------------
// Entry point: flags and result codes

TEST(PgmAesEntry, DataModelFlagsReachTheirModes) {
    const bytes in = golden_input();
    const bytes key64 = golden_key64();
    // Kelvo modes 1-4: flags 0x07 and 0x05 (256-bit counter), 0x08 (chained), 0x17 (128-bit
    // counter, key as given).
    EXPECT_EQ(slice(run(in, 300, key64, 256, k_iv, 0x07).out, 0, 48),
              from_hex("84bdbb1b4a60d78ac6feed2276d6d71587ffaedf674463e578536a5728fbd1d20d30bc915f7"
                       "d941a24c787378272df49"));
    EXPECT_EQ(slice(run(in, 300, key64, 256, k_iv, 0x05).out, 0, 48),
              from_hex("84bdbb1b4a60d78ac6feed2276d6d7154c0c6860910c1dd3ba5ffc280d8198e5264fbcad2fc"
                       "ce2746c7155f7f7e37779"));
    // This mode is compared over 64 bytes instead of 48, to take in the repeated last block.
    EXPECT_EQ(slice(run(in, 300, slice(key64, 0, 32), 256, k_info, 0x08).out, 0, 64),
              from_hex(k_cbc[0].out));
    // These are the bytes of the 0x14 vector, as the generator bits in 0x17 do nothing on the
    // 128-bit path.
    EXPECT_EQ(slice(run(in, 300, slice(key64, 0, 32), 128, k_iv, 0x17).out, 0, 48),
              from_hex("9be6bf5ccd6c7e24332baa93f384b5ac3bed13803ad0a65b4218e96002597f9c1cd49a0589c"
                       "7c167b8195ae1a30dd30e"));
}

TEST(PgmAesEntry, ResultCodes) {
    const bytes in(16, 1), key(64, 2), iv8(8, 3), iv16(16, 3);
    unsigned char out[64];
    unsigned bits = 0;
    // One object serves all cases, so a refused call must not spoil the ones that follow.
    PGM_AES aes;
    const unsigned char* k = key.data();
    // The fields stand in the order of the arguments of do_something. The key pointer is not among
    // them because it is the same for each case. Flags of 0 are an argument error, while non-zero
    // flags without exactly one of the bits 0x04 and 0x08 are a mode error.
    const struct {
        const char* what;
        const unsigned char* in;
        unsigned char* out;
        unsigned n_bits;
        unsigned* bits;
        unsigned key_bits;
        const unsigned char* iv;
        unsigned iv_bits;
        unsigned long flags;
        PGM_AES_ERROR_CODE rc;
    } cases[] = {
        {"null input", nullptr, out, 128, &bits, 128, iv8.data(), 64, 0x14, PGM_AES_ERROR_ARGUMENT},
        {"null output", in.data(), nullptr, 128, &bits, 128, iv8.data(), 64, 0x14,
         PGM_AES_ERROR_ARGUMENT},
        {"null bit count", in.data(), out, 128, nullptr, 128, iv8.data(), 64, 0x14,
         PGM_AES_ERROR_ARGUMENT},
        {"192-bit key", in.data(), out, 128, &bits, 192, iv8.data(), 64, 0x14,
         PGM_AES_ERROR_ARGUMENT},
        {"null iv", in.data(), out, 128, &bits, 128, nullptr, 64, 0x14, PGM_AES_ERROR_ARGUMENT},
        {"empty iv", in.data(), out, 128, &bits, 128, iv8.data(), 0, 0x14, PGM_AES_ERROR_ARGUMENT},
        {"no flags", in.data(), out, 128, &bits, 128, iv8.data(), 64, 0, PGM_AES_ERROR_ARGUMENT},
        {"both mode bits", in.data(), out, 128, &bits, 128, iv8.data(), 64, 0x0C,
         PGM_AES_ERROR_MODE},
        {"no mode bit", in.data(), out, 128, &bits, 128, iv8.data(), 64, 0x01, PGM_AES_ERROR_MODE},
        {"counter with 128-bit iv", in.data(), out, 128, &bits, 128, iv16.data(), 128, 0x04,
         PGM_AES_ERROR_ARGUMENT},
        {"chained with 128-bit key", in.data(), out, 128, &bits, 128, iv16.data(), 128, 0x08,
         PGM_AES_ERROR_ARGUMENT},
        {"chained with 64-bit info", in.data(), out, 128, &bits, 256, iv8.data(), 64, 0x08,
         PGM_AES_ERROR_ARGUMENT},
        {"input too long", in.data(), out, UINT_MAX, &bits, 128, iv8.data(), 64, 0x14,
         PGM_AES_ERROR_ARGUMENT},
        {"empty input, 128-bit counter", in.data(), out, 0, &bits, 128, iv8.data(), 64, 0x14,
         PGM_AES_ERROR_MEMORY},
        {"empty input, chained", in.data(), out, 0, &bits, 256, iv16.data(), 128, 0x08,
         PGM_AES_ERROR_MEMORY},
    };
    for (const auto& c : cases) {
        // The buffer is refilled before each case, so a write can be traced to the case that made
        // it. Zeros would not do as a pattern, since a wiped buffer would look untouched.
        std::memset(out, 0xA5, sizeof out);
        EXPECT_EQ(aes.do_something(c.in, c.out, c.n_bits, c.bits, k, c.key_bits, c.iv, c.iv_bits,
                                   c.flags),
                  c.rc)
            << c.what;
        // All 64 bytes are checked, so a refused call must not write even a partial result.
        for (unsigned char x : out)
            ASSERT_EQ(x, 0xA5) << c.what << ": output written";
    }

    // 256-bit counter path: an empty input is an empty output.
    bits = 77;
    EXPECT_EQ(aes.do_something(in.data(), out, 0, &bits, k, 256, iv8.data(), 64, 0x07),
              PGM_AES_ERROR_NONE);
    EXPECT_EQ(bits, 0u);
}

TEST(PgmAesEntry, KeyStoreCodes) {
    PGM_AES aes;
    const bytes key(32, 9);
    // Slot 1 is refused while slot 0 works with the same key, so the code reports the slot and not
    // the key.
    EXPECT_EQ(A::make_key(aes, 1, key.data(), true), PGM_AES_ERROR_KEY_SLOT);
    EXPECT_EQ(A::make_key(aes, 0, key.data(), true), PGM_AES_ERROR_NONE);
    EXPECT_EQ(A::key(aes)->m_n_rounds, 10);

    PGM_AES_KEY_STORE* saved = A::key(aes);
    // The pointer is taken out for a single call and must be back before aes is destroyed, so that
    // the destructor finds the store the object owns.
    A::key(aes) = nullptr;
    EXPECT_EQ(A::make_key(aes, 0, key.data(), true), PGM_AES_ERROR_NO_KEY);
    A::key(aes) = saved;
}

TEST(PgmAesEntry, NoProtectedPageMeansKeyNotReadyForThe128BitPath) {
    // As after a failed mapping: support type 2 and no round-key storage.
    PGM_AES aes;
    // The storage pointer is saved before it is cleared, as it is needed again at the end of the
    // test.
    std::uint32_t* saved = A::key(aes)->m_rk;
    A::support(aes) = PGM_AES_TYPE_UNAVAILABLE;
    A::key(aes)->m_rk = nullptr;
    EXPECT_EQ(aes.support_type(), PGM_AES_TYPE_UNAVAILABLE);
    const bytes in(16, 0), iv(8, 0), key64(64, 1);
    bytes out(64, 0xA5);
    unsigned bits = 0;
    EXPECT_EQ(
        aes.do_something(in.data(), out.data(), 128, &bits, key64.data(), 128, iv.data(), 64, 0x17),
        PGM_AES_ERROR_KEY_NOT_READY);
    // The refusal has to come before any output is written.
    EXPECT_EQ(out, bytes(64, 0xA5));
    // The modes that need no page still run.
    EXPECT_EQ(
        aes.do_something(in.data(), out.data(), 128, &bits, key64.data(), 256, iv.data(), 64, 0x07),
        PGM_AES_ERROR_NONE);
    // Both members are put back before aes goes out of scope, so the destructor runs on the state
    // the constructor left.
    A::key(aes)->m_rk = saved;
    A::support(aes) = PGM_AES_TYPE_AVAILABLE;
}

// ------------------------------------------------------------------------------------------
// Protected key page

struct page_snapshot {
    const void* address = nullptr;
    std::vector<unsigned char> contents;
    int calls = 0;
};

// ctx is the snapshot the fixture registered. The page is still mapped while this runs, so the
// bytes have to be copied here; reading the address later would fault. A second release overwrites
// the contents and raises the count.
void observe(const void* page, std::size_t size, void* ctx) {
    auto* s = static_cast<page_snapshot*>(ctx);
    s->address = page;
    const auto* p = static_cast<const unsigned char*>(page);
    s->contents.assign(p, p + size);
    ++s->calls;
}

// The smaps record of the mapping that starts at addr: header line and VmFlags.
std::string smaps_of(const void* addr) {
    std::ifstream f("/proc/self/smaps");
    char start[32];
    // Matching on the start address followed by a dash finds only a mapping that begins exactly at
    // addr. If the kernel had joined the page to a lower neighbour, the result would be an empty
    // string.
    std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(addr));
    std::string line, record;
    bool in = false;
    while (std::getline(f, line)) {
        const std::string first = line.substr(0, line.find(' '));
        // A header begins with a range such as 7f00-8f00, while the lines below it begin with a
        // name that ends in a colon. The colon test keeps a name containing a dash from being
        // taken for a header.
        const bool header = first.find('-') != std::string::npos && first.back() != ':';
        if (header) {
            // The next header ends the record, so reading stops there.
            if (in)
                break;
            in = line.rfind(start, 0) == 0;
        }
        if (in)
            record += line + "\n";
    }
    return record;
}

// Each test gets its own fixture object and so a snapshot with a call count of 0. The observer is
// static and applies to all PGM_AES objects, which is why a test here must know how many of them
// it destroys.
class KeyPage : public ::testing::Test {
  protected:
    void SetUp() override { PGM_AES::set_page_release_observer(observe, &snap); }
    // The snapshot dies with the fixture, so the observer must be taken off first, or a later
    // object would write through a dangling pointer.
    void TearDown() override { PGM_AES::set_page_release_observer(nullptr, nullptr); }
    page_snapshot snap;
};

TEST_F(KeyPage, IsAPrivateAnonymousPageExcludedFromCoreDumps) {
    PGM_AES aes;
    ASSERT_EQ(aes.support_type(), PGM_AES_TYPE_AVAILABLE);
    void* page = A::page(aes);
    ASSERT_NE(page, nullptr);
    // The round keys sit at the very start of the page.
    EXPECT_EQ(static_cast<void*>(A::key(aes)->m_rk), page);
    EXPECT_EQ(reinterpret_cast<unsigned long>(page) % 4096, 0u);
    const std::string rec = smaps_of(page);
    ASSERT_FALSE(rec.empty()) << "mapping not found";
    const std::string header = rec.substr(0, rec.find('\n'));
    // Readable, writable, not executable, and private to the process.
    EXPECT_NE(header.find(" rw-p "), std::string::npos) << header;
    // No file behind it: the inode field is 0 and no path follows.
    std::istringstream hs(header);
    std::string range, perms, offset, dev, inode, path;
    // For an anonymous mapping the line ends after the inode, so the last read fails and path
    // stays empty.
    hs >> range >> perms >> offset >> dev >> inode >> path;
    EXPECT_EQ(inode, "0");
    EXPECT_TRUE(path.empty()) << path;
    const auto flags_at = rec.find("VmFlags:");
    ASSERT_NE(flags_at, std::string::npos);
    // The added space lets the search below find the flag between two blanks even if it is the
    // last on the line.
    const std::string flags = rec.substr(flags_at, rec.find('\n', flags_at) - flags_at) + " ";
    EXPECT_NE(flags.find(" dd "), std::string::npos) << flags;
}

TEST_F(KeyPage, RoundKeysAreWipedBeforeTheMappingGoes) {
    // The address is noted while the object lives and compared after the inner scope has destroyed
    // it.
    const void* page_address = nullptr;
    {
        PGM_AES aes;
        const bytes key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
        const auto r = run(bytes(16, 0), 128, key, 128, k_iv, 0x14, &aes);
        ASSERT_EQ(r.rc, PGM_AES_ERROR_NONE);
        page_address = A::page(aes);
        // While the object lives the page holds the schedule.
        const std::uint32_t* rk = A::key(aes)->m_rk;
        // Words 0 and 43 are the first and last of the schedule. Seeing them here proves that the
        // zeros found later come from wiping and not from a page that was never used.
        EXPECT_EQ(rk[0], 0x2b7e1516u);
        EXPECT_EQ(rk[43], 0xb6630ca6u);
        EXPECT_EQ(A::key(aes)->m_n_rounds, 10);
    }
    // run was given an object and made none of its own, so exactly one release is expected.
    ASSERT_EQ(snap.calls, 1);
    EXPECT_EQ(snap.address, page_address);
    // The entire page must be zero, not only the 176 bytes that 44 round-key words take.
    EXPECT_EQ(snap.contents, std::vector<unsigned char>(4096, 0));
}

TEST_F(KeyPage, ObjectWithoutKeyReleasesAnEmptyPage) {
    { PGM_AES aes; }
    // The page is mapped and released even if no key was ever loaded.
    ASSERT_EQ(snap.calls, 1);
    EXPECT_EQ(snap.contents, std::vector<unsigned char>(4096, 0));
}

// Exit code 0 when a page is made and used under a zero memory-lock limit.
[[noreturn]] void run_under_zero_memlock() {
    // Soft and hard limit both drop to 0. An ordinary process cannot raise its hard limit again,
    // so this must run in a process of its own.
    rlimit lim{0, 0};
    setrlimit(RLIMIT_MEMLOCK, &lim);
    bool ok = false;
    {
        PGM_AES aes;
        const bytes key(16, 7), iv(8, 0), in(16, 0);
        unsigned char out[16];
        unsigned bits = 0;
        // With a zero IV and zero input the output is the encryption of one zero block, which the
        // oracle can give directly. The terms are evaluated in order, so out is compared only
        // after the call has filled it.
        ok = aes.support_type() == PGM_AES_TYPE_AVAILABLE &&
             aes.do_something(in.data(), out, 128, &bits, key.data(), 128, iv.data(), 64, 0x14) ==
                 PGM_AES_ERROR_NONE &&
             bytes(out, out + 16) == oracle::ecb_encrypt(key, bytes(16, 0));
    }
    // The exit code is what carries the result back to the parent process.
    std::exit(ok ? 0 : 1);
}

TEST(KeyPageLimits, WorksWhenTheMemoryLockLimitIsZero) {
    // EXPECT_EXIT runs the call in a child process, so the lowered limit does not reach the other
    // tests.
    EXPECT_EXIT(run_under_zero_memlock(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
