// Bit vectors for the bench: bit i is bit (i % 64) of word i / 64, so byte buffers in the zep_
// convention (bit 0 of byte 0 first) map onto the words of a little-endian machine directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class BitVec {
  public:
    BitVec() : words_(1, 0) {}
    explicit BitVec(std::size_t n) : words_(n / 64 + 2, 0), size_(n) {}

    std::size_t size() const { return size_; }
    // Resizes; new bits are zero. One spare word is kept so that 64-bit reads at any bit
    // position below size() stay inside the storage.
    void resize(std::size_t n);
    // Resizes to n bits, all zero.
    void assign_zero(std::size_t n);

    bool get(std::size_t i) const { return (words_[i >> 6] >> (i & 63)) & 1; }
    void set(std::size_t i, bool v) {
        const std::uint64_t m = std::uint64_t{1} << (i & 63);
        if (v) {
            words_[i >> 6] |= m;
        } else {
            words_[i >> 6] &= ~m;
        }
    }
    // Up to 64 bits starting at pos (bits past size() read as zero only if never written).
    std::uint64_t get_u64(std::size_t pos, unsigned n) const;
    void set_u64(std::size_t pos, std::uint64_t v, unsigned n);

    std::uint64_t* data() { return words_.data(); }
    const std::uint64_t* data() const { return words_.data(); }

    // dst[doff, doff+n) = src[soff, soff+n). Forward copy: safe within one vector when
    // doff <= soff.
    static void copy(BitVec& dst, std::size_t doff, const BitVec& src, std::size_t soff,
                     std::size_t n);
    // Bits [doff, doff+n) from bytes (bit j = bit j%8 of byte j/8).
    void set_from_bytes(std::size_t doff, const std::uint8_t* bytes, std::size_t n);
    // Bits [soff, soff+n) into bytes; bits of the last byte beyond n are kept.
    void get_to_bytes(std::size_t soff, std::uint8_t* bytes, std::size_t n) const;
    void fill(std::size_t off, std::size_t n, bool v);
    bool all_ones() const;
    bool operator==(const BitVec& o) const;

    static BitVec from_u64(std::uint64_t v, std::size_t n);
    // Hex text, most significant digit first.
    std::string to_hex() const;

  private:
    std::vector<std::uint64_t> words_;
    std::size_t size_ = 0;
};

}  // namespace sim
