// AES throughput over 64 MiB: Keshrin's block cipher and counter modes next to OpenSSL.
// OpenSSL picks its code path when it initialises, from the CPU and OPENSSL_ia32cap; run the
// program once as is and once with OPENSSL_ia32cap="~0x200000200000000" (no AES-NI, no
// carry-less multiply) to compare with its software path. run_aes_bench.sh does both.
#include "keshrin/aes.h"
#include "keshrin/pgmio_non_vol_encryption.h"

#include <benchmark/benchmark.h>
#include <openssl/aes.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <vector>

namespace {

constexpr std::size_t k_size = 64u << 20;

std::vector<unsigned char>& input() {
    static std::vector<unsigned char> buf = [] {
        std::vector<unsigned char> b(k_size);
        unsigned x = 12345;
        for (auto& c : b)
            c = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 16);
        return b;
    }();
    return buf;
}

std::vector<unsigned char>& output() {
    static std::vector<unsigned char> buf(k_size + 256);
    return buf;
}

const unsigned char k_key[64] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
                                 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48,
                                 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64};
const unsigned char k_iv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

void keshrin_block(benchmark::State& state, int key_bits) {
    aes_encrypt_ctx cx{};
    aes_encrypt_key(k_key, key_bits, &cx);
    const unsigned char* in = input().data();
    unsigned char* out = output().data();
    for (auto _ : state) {
        for (std::size_t i = 0; i < k_size; i += 16)
            aes_encrypt(in + i, out + i, &cx);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<long>(state.iterations() * k_size));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// OpenSSL's one-block table implementation: never uses AES-NI.
void openssl_aes_encrypt(benchmark::State& state, int key_bits) {
    AES_KEY key;
    AES_set_encrypt_key(k_key, key_bits, &key);
    const unsigned char* in = input().data();
    unsigned char* out = output().data();
    for (auto _ : state) {
        for (std::size_t i = 0; i < k_size; i += 16)
            AES_encrypt(in + i, out + i, &key);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<long>(state.iterations() * k_size));
}
#pragma GCC diagnostic pop

// EVP picks AES-NI, the SSSE3 vector-permute code or the table code by OPENSSL_ia32cap.
void openssl_evp(benchmark::State& state, const EVP_CIPHER* cipher) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, cipher, nullptr, k_key, k_iv);
    EVP_CIPHER_CTX_set_padding(c, 0);
    const unsigned char* in = input().data();
    unsigned char* out = output().data();
    for (auto _ : state) {
        int n = 0;
        EVP_EncryptUpdate(c, out, &n, in, static_cast<int>(k_size));
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(c);
    state.SetBytesProcessed(static_cast<long>(state.iterations() * k_size));
}

void pgm_aes_ctr(benchmark::State& state, unsigned key_bits, unsigned long flags) {
    const unsigned char* in = input().data();
    unsigned char* out = output().data();
    for (auto _ : state) {
        PGM_AES aes;
        unsigned bits = 0;
        const auto rc = aes.do_something(in, out, static_cast<unsigned>(8 * k_size), &bits, k_key,
                                         key_bits, k_iv, 64, flags);
        if (rc != PGM_AES_ERROR_NONE)
            state.SkipWithError("do_something failed");
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<long>(state.iterations() * k_size));
}

void pgm_aes_cbc(benchmark::State& state) {
    const unsigned char* in = input().data();
    unsigned char* out = output().data();
    for (auto _ : state) {
        PGM_AES aes;
        unsigned bits = 0;
        const auto rc = aes.do_something(in, out, static_cast<unsigned>(8 * k_size), &bits, k_key,
                                         256, k_iv, 128, PGM_AES_FLAG_CBC);
        if (rc != PGM_AES_ERROR_NONE)
            state.SkipWithError("do_something failed");
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<long>(state.iterations() * k_size));
}

}  // namespace

BENCHMARK_CAPTURE(keshrin_block, aes128, 128)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(openssl_aes_encrypt, aes128, 128)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(openssl_evp, aes128_ecb, EVP_aes_128_ecb())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(keshrin_block, aes256, 256)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(openssl_aes_encrypt, aes256, 256)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(openssl_evp, aes256_ecb, EVP_aes_256_ecb())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pgm_aes_ctr, ctr128_direct_key, 128, 0x14)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(openssl_evp, aes128_ctr, EVP_aes_128_ctr())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pgm_aes_ctr, ctr256_generator, 256, 0x07)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(openssl_evp, aes256_ctr, EVP_aes_256_ctr())->Unit(benchmark::kMillisecond);
BENCHMARK(pgm_aes_cbc)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(openssl_evp, aes256_cbc, EVP_aes_256_cbc())->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    const char* cap = std::getenv("OPENSSL_ia32cap");
    benchmark::AddCustomContext("OPENSSL_ia32cap",
                                cap != nullptr ? cap : "(unset: AES-NI if present)");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
