// AES block cipher (FIPS-197) with 128-, 192- and 256-bit keys.
#pragma once

#include <cstdint>

// A key-schedule record: 60 round-key words, then an information word whose first byte is
// 16 x the number of rounds (160, 192 or 224). In an encryption context each word holds four
// consecutive schedule bytes in memory order.
struct aes_encrypt_ctx {
    std::uint32_t ks[60];
    std::uint32_t inf;
};

// The decryption context holds the schedule of the inverse cipher, same outer layout.
struct aes_decrypt_ctx {
    std::uint32_t ks[60];
    std::uint32_t inf;
};

extern "C" {
// Results: 0 success, 1 failure (unsupported key length, or a context without a valid round
// byte).
int aes_init(void);

int aes_encrypt_key128(const unsigned char* key, aes_encrypt_ctx* cx);
int aes_encrypt_key192(const unsigned char* key, aes_encrypt_ctx* cx);
int aes_encrypt_key256(const unsigned char* key, aes_encrypt_ctx* cx);
// key_len in bytes (16, 24, 32) or bits (128, 192, 256).
int aes_encrypt_key(const unsigned char* key, int key_len, aes_encrypt_ctx* cx);
// in and out may be the same block.
int aes_encrypt(const unsigned char* in, unsigned char* out, const aes_encrypt_ctx* cx);

int aes_decrypt_key128(const unsigned char* key, aes_decrypt_ctx* cx);
int aes_decrypt_key192(const unsigned char* key, aes_decrypt_ctx* cx);
int aes_decrypt_key256(const unsigned char* key, aes_decrypt_ctx* cx);
int aes_decrypt_key(const unsigned char* key, int key_len, aes_decrypt_ctx* cx);
int aes_decrypt(const unsigned char* in, unsigned char* out, const aes_decrypt_ctx* cx);
}

class AESencrypt {
  public:
    aes_encrypt_ctx cx[1];

    AESencrypt();
    ~AESencrypt();  // wipes the schedule

    int key128(const unsigned char* key);
    int key192(const unsigned char* key);
    int key256(const unsigned char* key);
    int key(const unsigned char* key, int length);
    int encrypt(const unsigned char* in, unsigned char* out) const;
};

class AESdecrypt {
  public:
    aes_decrypt_ctx cx[1];

    AESdecrypt();
    ~AESdecrypt();  // wipes the schedule

    int key128(const unsigned char* key);
    int key192(const unsigned char* key);
    int key256(const unsigned char* key);
    int key(const unsigned char* key, int length);
    int decrypt(const unsigned char* in, unsigned char* out) const;
};
