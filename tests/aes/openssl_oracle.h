// OpenSSL as an outside AES oracle: raw ECB and CBC without padding.
#pragma once

#include <openssl/evp.h>

#include <stdexcept>
#include <vector>

namespace oracle {

using bytes = std::vector<unsigned char>;

// The key length in bytes alone picks the AES variant, so 16, 24 or 32 bytes give AES-128, AES-192
// or AES-256, and a wrong length throws.
inline const EVP_CIPHER* cipher(std::size_t key_len, bool cbc) {
    switch (key_len) {
        case 16:
            return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
        case 24:
            return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
        case 32:
            return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
        default:
            throw std::invalid_argument("key length");
    }
}

// A non-null iv selects CBC and a null one ECB. The input must be whole 16-byte blocks: with
// padding off, the final call fails on a remainder and the exception follows.
inline bytes run(const bytes& key, const bytes& in, bool encrypt, const unsigned char* iv) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // One spare block is the most that EVP_CipherUpdate may write beyond the input length.
    bytes out(in.size() + 16);
    int n = 0, m = 0;
    bool ok = EVP_CipherInit_ex(c, cipher(key.size(), iv != nullptr), nullptr, key.data(), iv,
                                encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
              EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(c, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok)
        throw std::runtime_error("OpenSSL cipher failed");
    out.resize(static_cast<std::size_t>(n + m));
    return out;
}

inline bytes ecb_encrypt(const bytes& key, const bytes& in) {
    return run(key, in, true, nullptr);
}
inline bytes ecb_decrypt(const bytes& key, const bytes& in) {
    return run(key, in, false, nullptr);
}
inline bytes cbc_encrypt(const bytes& key, const bytes& iv, const bytes& in) {
    return run(key, in, true, iv.data());
}

// Digits are read in pairs up to the terminator, and an odd last digit is dropped.
inline bytes from_hex(const char* h) {
    bytes b;
    // OR with 0x20 folds letters to lower case: 'A' (0x41) becomes 'a' (0x61), which gives 10.
    auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (; h[0] && h[1]; h += 2)
        b.push_back(static_cast<unsigned char>(nib(h[0]) * 16 + nib(h[1])));
    return b;
}

}  // namespace oracle
