// PGM_AES: encryption of programming data for non-volatile key programming, in a counter mode
// and a chained mode, with the counter mode's 128-bit round keys in a protected page.
#pragma once

#include <cstddef>
#include <cstdint>

enum PGM_AES_TYPE_SUPPORTED : std::uint32_t {
    PGM_AES_TYPE_AVAILABLE = 0,
    PGM_AES_TYPE_UNAVAILABLE = 2,
};

enum PGM_AES_ERROR_CODE : std::uint32_t {
    PGM_AES_ERROR_NONE = 0,
    PGM_AES_ERROR_KEY_SLOT = 1,
    PGM_AES_ERROR_ROUNDS = 2,
    PGM_AES_ERROR_NO_KEY = 3,
    PGM_AES_ERROR_KEY_NOT_READY = 5,
    PGM_AES_ERROR_MODE = 10,
    PGM_AES_ERROR_MEMORY = 11,
    // A caller precondition does not hold (null buffer, unsupported key or IV length, no flags,
    // input too long for a 32-bit output bit count).
    PGM_AES_ERROR_ARGUMENT = 12,
};

inline constexpr unsigned long PGM_AES_FLAG_GEN_LOW = 0x01;
inline constexpr unsigned long PGM_AES_FLAG_GEN_HIGH = 0x02;
inline constexpr unsigned long PGM_AES_FLAG_CTR = 0x04;
inline constexpr unsigned long PGM_AES_FLAG_CBC = 0x08;
inline constexpr unsigned long PGM_AES_FLAG_DIRECT_KEY = 0x10;
inline constexpr unsigned long PGM_AES_FLAG_MODE_MASK = 0x0C;

struct PGM_AES_KEY_STORE {
    std::uint32_t m_key_slot = 0;   // only slot 0 is accepted
    int m_n_rounds = 0;             // 10 once a 128-bit key is loaded
    std::uint32_t* m_rk = nullptr;  // round keys, inside the protected page
};

// Linear feedback shift register of the chained and counter modes (Galois form).
class PGM_AES_LFSR {
  public:
    // taps[0] must be the highest tap; a null seed starts the register at 1. The seed holds
    // (taps[0] + 8) / 8 bytes, bit b being bit b % 8 of byte b / 8.
    PGM_AES_LFSR(unsigned n_taps, const unsigned* taps, const void* seed);
    ~PGM_AES_LFSR();
    PGM_AES_LFSR(const PGM_AES_LFSR&) = delete;
    PGM_AES_LFSR& operator=(const PGM_AES_LFSR&) = delete;

    const unsigned char* get_state();
    void step(unsigned n);

  private:
    std::uint32_t m_n_bits;
    std::uint32_t m_n_bytes;
    std::uint8_t m_top_mask;
    unsigned char* m_state;
    unsigned char* m_taps;
    unsigned char* m_seed;
};

struct PGM_AES_TEST_ACCESS;  // defined by the unit tests only

class PGM_AES {
  public:
    PGM_AES();
    ~PGM_AES();
    // One object owns one key store and one page: copies would share and free them twice.
    PGM_AES(const PGM_AES&) = delete;
    PGM_AES& operator=(const PGM_AES&) = delete;

    PGM_AES_TYPE_SUPPORTED support_type() const;

    // Encrypts n_in_bits of in_data into out_ptr: counter mode (flags bits 2-3 = 01) or chained
    // mode (10). out_ptr holds 16 bytes per started 128-bit block (counter mode) plus 16 more
    // (chained mode). The 128-bit counter path reads 32 key bytes (16 with
    // PGM_AES_FLAG_DIRECT_KEY); the 256-bit counter path and the chained mode read 64 and 32.
    PGM_AES_ERROR_CODE do_something(const unsigned char* in_data, unsigned char* out_ptr,
                                    unsigned n_in_bits, unsigned* out_bit_count,
                                    const unsigned char* key, unsigned n_key_bits,
                                    const unsigned char* iv, unsigned n_iv_bits,
                                    unsigned long flags);

    // Called with the protected page just before it is unmapped (after the wipe); for tests.
    using page_release_observer = void (*)(const void* page, std::size_t size, void* context);
    static void set_page_release_observer(page_release_observer observer, void* context);

  private:
    friend struct PGM_AES_TEST_ACCESS;

    PGM_AES_ERROR_CODE run_mode(const unsigned char* in_data, unsigned char* out_ptr,
                                unsigned n_in_bits, unsigned* out_bit_count,
                                const unsigned char* key, unsigned n_key_bits,
                                const unsigned char* iv, unsigned n_iv_bits, unsigned long flags);
    PGM_AES_ERROR_CODE do_aes_ctr_mode(const unsigned char* in_data, unsigned char* out_ptr,
                                       unsigned n_in_bits, unsigned* out_bit_count,
                                       const unsigned char* key, unsigned n_key_bits,
                                       const unsigned char* iv, unsigned n_iv_bits,
                                       unsigned long flags);
    PGM_AES_ERROR_CODE make_key(unsigned char slot, int n_key_bits, const unsigned char* key,
                                bool direct);
    int key_init(unsigned* rk, const unsigned char* key, int n_key_bits);
    PGM_AES_ERROR_CODE encrypt(const unsigned* rk, int n_rounds, const unsigned char* in,
                               unsigned char* out);
    PGM_AES_ERROR_CODE init_counter(const unsigned char* iv, unsigned* low, unsigned* high);
    void make_counter_array(unsigned low, unsigned high, unsigned char* block);
    void make_encrypted_bitstream(const unsigned char* data, const unsigned char* keystream,
                                  int offset, unsigned char* out);

    PGM_AES_ERROR_CODE do_aes_cbc_mode(const unsigned char* in_data, unsigned char* out_ptr,
                                       unsigned n_in_bits, unsigned* out_bit_count,
                                       const unsigned char* key, unsigned n_key_bits,
                                       const unsigned char* info, unsigned n_info_bits,
                                       unsigned long flags);
    static void gen_ke_from_kd(unsigned char* ke_key, const unsigned char* kd_key,
                               unsigned n_key_bits);

    PGM_AES_ERROR_CODE ctr_128(const unsigned char* in_data, unsigned char* out_ptr,
                               unsigned n_in_bits, unsigned* out_bit_count,
                               const unsigned char* key, const unsigned char* iv,
                               unsigned long flags);
    PGM_AES_ERROR_CODE ctr_256(const unsigned char* in_data, unsigned char* out_ptr,
                               unsigned n_in_bits, unsigned* out_bit_count,
                               const unsigned char* key, const unsigned char* iv,
                               unsigned long flags);

    PGM_AES_TYPE_SUPPORTED m_support_type;
    PGM_AES_KEY_STORE* m_key;
    void* m_mapping_handle;  // base of the protected page, null when there is none
};
