// The aes_ block-cipher interface: key expansion here, the rounds in the implementation
// chosen for the processor (aes_path.h). Key material stays in wiped buffers, and each entry
// point that expands a key clears the stack its worker used.
#include "aes_internal.h"
#include "aes_ni_block.h"
#include "aes_path.h"
#include "keshrin/aes.h"

namespace {

using namespace keshrin;

// Zero can't be a real round count, so rounds_of can use it as its failure value and the entry
// points need only one comparison.
constexpr unsigned char k_bad_rounds = 0;

unsigned char* info_bytes(std::uint32_t* inf) {
    return reinterpret_cast<unsigned char*>(inf);
}
const unsigned char* info_bytes(const std::uint32_t* inf) {
    return reinterpret_cast<const unsigned char*>(inf);
}

// Number of rounds from a context's round byte, or 0 when it is not a valid one.
int rounds_of(const std::uint32_t* inf) {
    // The byte holds 16 times the round count, so 160 stands for 10 rounds. A zeroed context reads
    // as 0 here and is refused, which is how use before a key is set gets caught.
    switch (info_bytes(inf)[0]) {
        case 160:
            return 10;
        case 192:
            return 12;
        case 224:
            return 14;
        default:
            return k_bad_rounds;
    }
}

void set_rounds(std::uint32_t* inf, int nr) {
    unsigned char* b = info_bytes(inf);
    // Written byte by byte so that rounds_of finds the value in byte 0 on either byte order. The
    // largest value, 16 * 14 = 224, still fits.
    b[0] = static_cast<unsigned char>(16 * nr);
    b[1] = b[2] = b[3] = 0;
}

// FIPS-197 key expansion into little-endian word values (row 0 in the low byte), SubWord by
// the active implementation. Returns the number of rounds.
int expand(const unsigned char* key, int nk, std::uint32_t* w) {
    // active_path settles the choice before the loop, so every call below goes straight to the
    // chosen function and not through the first-use forwarder.
    const auto sub_word = active_path().sub_word;
    const int nr = nk + 6;
    // For nk = 4, 6 or 8 this gives 44, 52 or 60 words; w must have room for that many.
    const int total = 4 * (nr + 1);
    for (int i = 0; i < nk; ++i)
        w[i] = load_le32(key + 4 * i);
    // With row 0 in the low byte, rotating right by 8 is RotWord, and the round constant lands in
    // row 0. For nk = 4 the last constant used is at i = 40, rcon[10], the end of the table. For
    // nk = 8, i = 8 takes the rotated form and i = 12 only the substitution.
    for (int i = nk; i < total; ++i) {
        std::uint32_t t = w[i - 1];
        if (i % nk == 0)
            t = sub_word(std::rotr(t, 8)) ^ tables::rcon[i / nk];
        else if (nk > 6 && i % nk == 4)
            t = sub_word(t);
        w[i] = w[i - nk] ^ t;
    }
    return nr;
}

// Kept out of line so that its frame is gone when encrypt_key_scrubbed clears the stack below
// itself. A null argument returns 1 before the context is touched.
[[gnu::noinline]] int encrypt_key(const unsigned char* key, int nk, aes_encrypt_ctx* cx) {
    if (key == nullptr || cx == nullptr)
        return 1;
    // Sized for the longest schedule, 4 * (14 + 1) words.
    std::uint32_t w[60];
    const int nr = expand(key, nk, w);
    const int total = 4 * (nr + 1);
    for (int i = 0; i < total; ++i)
        cx->ks[i] = ctx_word(w[i]);
    // A shorter key leaves a tail, words 44 to 59 for 10 rounds. Zeroing it removes what a longer
    // key may have left in the same context.
    for (int i = total; i < 60; ++i)
        cx->ks[i] = 0;
    set_rounds(&cx->inf, nr);
    secure_wipe(w, sizeof w);
    return 0;
}

// InvMixColumns of one column (row 0 in the low byte), by shifts and masks.
std::uint32_t xtime4(std::uint32_t w) {
    // Doubles four field elements at once. The 0x7F mask keeps a top bit from spilling into the
    // next byte, and the multiplication puts 0x1B only into bytes whose top bit was set, without a
    // branch: 0x80 becomes 0x1B, 0x57 becomes 0xAE.
    return ((w & 0x7F7F7F7Fu) << 1) ^ (((w >> 7) & 0x01010101u) * 0x1Bu);
}

std::uint32_t inv_mix_word(std::uint32_t w) {
    const std::uint32_t w2 = xtime4(w), w4 = xtime4(w2), w8 = xtime4(w4);
    // The matrix factors are sums of powers of two, and addition is XOR: 9 = 8 + 1, 11 = 8 + 2 +
    // 1, 13 = 8 + 4 + 1, 14 = 8 + 4 + 2.
    const std::uint32_t m9 = w8 ^ w, m11 = w8 ^ w2 ^ w, m13 = w8 ^ w4 ^ w, m14 = w8 ^ w4 ^ w2;
    // Each rotation brings a lower row into place, so row 0 becomes 14 times row 0, 11 times row
    // 1, 13 times row 2 and 9 times row 3; the other rows follow cyclically.
    return m14 ^ std::rotr(m11, 8) ^ std::rotr(m13, 16) ^ std::rotr(m9, 24);
}

// Equivalent inverse cipher: round keys in reverse order, the inner ones through
// InvMixColumns, so decryption rounds have the same shape as encryption rounds.
[[gnu::noinline]] int decrypt_key(const unsigned char* key, int nk, aes_decrypt_ctx* cx) {
    if (key == nullptr || cx == nullptr)
        return 1;
    std::uint32_t w[60];
    const int nr = expand(key, nk, w);
    for (int r = 0; r <= nr; ++r)
        for (int c = 0; c < 4; ++c) {
            // With nr = 10, round 0 takes words 40 to 43 and round 10 takes words 0 to 3.
            std::uint32_t v = w[4 * (nr - r) + c];
            // The outermost two keys are added where no InvMixColumns takes part, so they stay as
            // they are.
            if (r != 0 && r != nr)
                v = inv_mix_word(v);
            cx->ks[4 * r + c] = ctx_word(v);
        }
    for (int i = 4 * (nr + 1); i < 60; ++i)
        cx->ks[i] = 0;
    set_rounds(&cx->inf, nr);
    secure_wipe(w, sizeof w);
    return 0;
}

// The worker wipes its own array, but spilled temporaries can remain in its dead frame. The scrub
// has to run here, one level up, after the worker has returned.
int encrypt_key_scrubbed(const unsigned char* key, int nk, aes_encrypt_ctx* cx) {
    const int rc = encrypt_key(key, nk, cx);
    scrub_stack();
    return rc;
}

int decrypt_key_scrubbed(const unsigned char* key, int nk, aes_decrypt_ctx* cx) {
    const int rc = decrypt_key(key, nk, cx);
    scrub_stack();
    return rc;
}

// Accepts the length in bytes or in bits; the two sets don't overlap. Any other length gives 0,
// which the callers turn into an error.
int nk_of_length(int key_len) {
    switch (key_len) {
        case 16:
        case 128:
            return 4;
        case 24:
        case 192:
            return 6;
        case 32:
        case 256:
            return 8;
        default:
            return 0;
    }
}

}  // namespace

extern "C" {

// Nothing to prepare: the implementation is chosen at first use.
int aes_init(void) {
    return 0;
}

int aes_encrypt_key128(const unsigned char* key, aes_encrypt_ctx* cx) {
    return encrypt_key_scrubbed(key, 4, cx);
}
int aes_encrypt_key192(const unsigned char* key, aes_encrypt_ctx* cx) {
    return encrypt_key_scrubbed(key, 6, cx);
}
int aes_encrypt_key256(const unsigned char* key, aes_encrypt_ctx* cx) {
    return encrypt_key_scrubbed(key, 8, cx);
}

// An unsupported length returns 1 and leaves the context as it was.
int aes_encrypt_key(const unsigned char* key, int key_len, aes_encrypt_ctx* cx) {
    const int nk = nk_of_length(key_len);
    return nk == 0 ? 1 : encrypt_key_scrubbed(key, nk, cx);
}

int aes_encrypt(const unsigned char* in, unsigned char* out, const aes_encrypt_ctx* cx) {
    if (in == nullptr || out == nullptr || cx == nullptr)
        return 1;
    const int nr = rounds_of(&cx->inf);
    if (nr == k_bad_rounds)
        return 1;
    // Before the first choice this is the forwarding path, whose aes_instructions is false, so the
    // call falls through to p.encrypt, which chooses. Later calls can take the inline branch.
    const block_path& p = path_for_call();
    const unsigned char* rk = reinterpret_cast<const unsigned char*>(cx->ks);
#if defined(__x86_64__) || defined(__i386__)
    if (p.aes_instructions)
        return aesni_encrypt_block(in, out, rk, nr);
#endif
    return p.encrypt(in, out, rk, nr);
}

int aes_decrypt_key128(const unsigned char* key, aes_decrypt_ctx* cx) {
    return decrypt_key_scrubbed(key, 4, cx);
}
int aes_decrypt_key192(const unsigned char* key, aes_decrypt_ctx* cx) {
    return decrypt_key_scrubbed(key, 6, cx);
}
int aes_decrypt_key256(const unsigned char* key, aes_decrypt_ctx* cx) {
    return decrypt_key_scrubbed(key, 8, cx);
}

int aes_decrypt_key(const unsigned char* key, int key_len, aes_decrypt_ctx* cx) {
    const int nk = nk_of_length(key_len);
    return nk == 0 ? 1 : decrypt_key_scrubbed(key, nk, cx);
}

// Needs a schedule made by the decrypt key functions: its keys are reversed and transformed, so an
// encryption schedule would give wrong output without an error.
int aes_decrypt(const unsigned char* in, unsigned char* out, const aes_decrypt_ctx* cx) {
    if (in == nullptr || out == nullptr || cx == nullptr)
        return 1;
    const int nr = rounds_of(&cx->inf);
    if (nr == k_bad_rounds)
        return 1;
    const block_path& p = path_for_call();
    const unsigned char* rk = reinterpret_cast<const unsigned char*>(cx->ks);
#if defined(__x86_64__) || defined(__i386__)
    if (p.aes_instructions)
        return aesni_decrypt_block(in, out, rk, nr);
#endif
    return p.decrypt(in, out, rk, nr);
}

}  // extern "C"

// A zeroed context has an invalid round byte, so encrypt returns 1 until a key has been set.
AESencrypt::AESencrypt() {
    secure_wipe(cx, sizeof cx);
}
AESencrypt::~AESencrypt() {
    secure_wipe(cx, sizeof cx);
}
int AESencrypt::key128(const unsigned char* key) {
    return aes_encrypt_key128(key, cx);
}
int AESencrypt::key192(const unsigned char* key) {
    return aes_encrypt_key192(key, cx);
}
int AESencrypt::key256(const unsigned char* key) {
    return aes_encrypt_key256(key, cx);
}
// The length may be in bytes or bits. When this returns 1, a key set earlier stays in force.
int AESencrypt::key(const unsigned char* key, int length) {
    return aes_encrypt_key(key, length, cx);
}
int AESencrypt::encrypt(const unsigned char* in, unsigned char* out) const {
    return aes_encrypt(in, out, cx);
}

AESdecrypt::AESdecrypt() {
    secure_wipe(cx, sizeof cx);
}
AESdecrypt::~AESdecrypt() {
    secure_wipe(cx, sizeof cx);
}
int AESdecrypt::key128(const unsigned char* key) {
    return aes_decrypt_key128(key, cx);
}
int AESdecrypt::key192(const unsigned char* key) {
    return aes_decrypt_key192(key, cx);
}
int AESdecrypt::key256(const unsigned char* key) {
    return aes_decrypt_key256(key, cx);
}
int AESdecrypt::key(const unsigned char* key, int length) {
    return aes_decrypt_key(key, length, cx);
}
int AESdecrypt::decrypt(const unsigned char* in, unsigned char* out) const {
    return aes_decrypt(in, out, cx);
}
