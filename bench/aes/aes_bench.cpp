// AES throughput: each Keshrin implementation (VAES, AES-NI, AVX2, SSSE3, portable) next to OpenSSL
// with and without AES-NI, in one run. OpenSSL picks its code path once, when it initialises, from
// the processor and OPENSSL_ia32cap, so the program runs its OpenSSL cases a second time in a
// child process with AES-NI and carry-less multiply masked out (OpenSSL then uses its
// constant-time SSSE3 code).
//
// Keshrin's ECB figure is one aes_encrypt call per block, the library's only ECB interface;
// the counter figures are whole PGM_AES calls (flags 0x14: 128-bit key as given; 0x07:
// 256-bit key, both counter halves from the generator); the chained mode is sequential by
// nature.
#include "keshrin/aes.h"
#include "keshrin/aes_path.h"
#include "keshrin/pgmio_non_vol_encryption.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr std::size_t k_size = 16u << 20;
// The portable path is slow; a smaller buffer keeps the run short.
constexpr std::size_t k_portable_size = 256u << 10;

const char* const k_child_env = "KESHRIN_BENCH_OPENSSL_SOFTWARE";
const char* const k_no_aesni_caps = "~0x200000200000000";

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

// Selects the implementation; the size of the buffer it is measured on, or 0 when the
// processor lacks it.
std::size_t use_path(benchmark::State& state, const char* path) {
    if (keshrin_select_aes_path(path) != 0) {
        state.SkipWithError("implementation not available on this processor");
        return 0;
    }
    return std::string(path) == "portable" ? k_portable_size : k_size;
}

void keshrin_ecb(benchmark::State& state, const char* path, int key_bits) {
    const std::size_t size = use_path(state, path);
    aes_encrypt_ctx cx{};
    aes_encrypt_key(k_key, key_bits, &cx);
    const unsigned char* in = input().data();
    unsigned char* out = output().data();
    for (auto _ : state) {
        for (std::size_t i = 0; i < size; i += 16)
            aes_encrypt(in + i, out + i, &cx);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<long>(state.iterations() * size));
}

void keshrin_mode(benchmark::State& state, const char* path, unsigned key_bits,
                  unsigned long flags) {
    const std::size_t size = use_path(state, path);
    const unsigned iv_bits = (flags & PGM_AES_FLAG_CBC) ? 128 : 64;
    const unsigned char* in = input().data();
    unsigned char* out = output().data();
    for (auto _ : state) {
        PGM_AES aes;
        unsigned bits = 0;
        const auto rc = aes.do_something(in, out, static_cast<unsigned>(8 * size), &bits, k_key,
                                         key_bits, k_iv, iv_bits, flags);
        if (rc != PGM_AES_ERROR_NONE)
            state.SkipWithError("do_something failed");
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<long>(state.iterations() * size));
}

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

void register_openssl(const std::string& prefix) {
    const struct {
        const char* name;
        const EVP_CIPHER* cipher;
    } ciphers[] = {
        {"aes128_ecb", EVP_aes_128_ecb()}, {"aes256_ecb", EVP_aes_256_ecb()},
        {"aes128_ctr", EVP_aes_128_ctr()}, {"aes256_ctr", EVP_aes_256_ctr()},
        {"aes256_cbc", EVP_aes_256_cbc()},
    };
    for (const auto& c : ciphers)
        benchmark::RegisterBenchmark((prefix + "/" + c.name).c_str(), openssl_evp, c.cipher)
            ->Unit(benchmark::kMillisecond);
}

void register_keshrin() {
    for (const char* path : {"vaes", "aesni", "avx2", "ssse3", "portable"}) {
        const std::string p = std::string("keshrin_") + path + "/";
        benchmark::RegisterBenchmark((p + "aes128_ecb").c_str(), keshrin_ecb, path, 128)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((p + "aes256_ecb").c_str(), keshrin_ecb, path, 256)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((p + "ctr128_direct_key").c_str(), keshrin_mode, path, 128u,
                                     0x14ul)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((p + "ctr256_generator").c_str(), keshrin_mode, path, 256u,
                                     0x07ul)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((p + "chained").c_str(), keshrin_mode, path, 256u, 0x08ul)
            ->Unit(benchmark::kMillisecond);
    }
}

// Runs this program again for OpenSSL's software path; returns its exit status.
int run_software_child(char** argv) {
    const pid_t pid = fork();
    if (pid < 0)
        return 1;
    if (pid == 0) {
        setenv(k_child_env, "1", 1);
        setenv("OPENSSL_ia32cap", k_no_aesni_caps, 1);
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status))
        return 1;
    return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> original(argv, argv + argc);
    original.push_back(nullptr);
    const bool child = std::getenv(k_child_env) != nullptr;
    if (child) {
        benchmark::AddCustomContext("OPENSSL_ia32cap", k_no_aesni_caps);
        register_openssl("openssl_no_aesni");
    } else {
        const char* caps = std::getenv("OPENSSL_ia32cap");
        benchmark::AddCustomContext("OPENSSL_ia32cap", caps != nullptr ? caps : "(unset)");
        benchmark::AddCustomContext("keshrin default implementation", keshrin_aes_path());
        register_openssl("openssl_aesni");
        register_keshrin();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return child ? 0 : run_software_child(original.data());
}
