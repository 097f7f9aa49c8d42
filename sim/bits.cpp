/*
 * Moves runs of bits between vectors and byte buffers, working on 64-bit words. get_u64 and
 * set_u64 handle up to 64 bits that may straddle two words; the bulk operations use them for
 * ragged ends, while memcpy or whole-word stores cover the middle. Copies, fills and stores
 * neither grow a vector nor check a range against size(), so callers must size it first.
 */
#include "sim/bits.h"

#include <cstring>

namespace sim {

namespace {
// Shifting a 64-bit value by 64 is undefined, so a full width gets its own case; n = 5 gives 0x1F.
inline std::uint64_t low_mask(unsigned n) {
    return n >= 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << n) - 1);
}
}  // namespace

void BitVec::resize(std::size_t n) {
    const std::size_t old = size_;
    words_.resize(n / 64 + 2, 0);
    size_ = n;
    if (n > old) {
        // Clear bits that may hold old data past the former end.
        fill(old, n - old, false);
    } else {
        // Shrinking clears everything past the new end, the spare word included. For n = 70 there
        // are 3 words: word 1 keeps its low 6 bits and word 2 becomes 0.
        const std::size_t w = n / 64;
        words_[w] &= low_mask(static_cast<unsigned>(n & 63));
        for (std::size_t i = w + 1; i < words_.size(); ++i) {
            words_[i] = 0;
        }
    }
}

void BitVec::assign_zero(std::size_t n) {
    words_.assign(n / 64 + 2, 0);
    size_ = n;
}

std::uint64_t BitVec::get_u64(std::size_t pos, unsigned n) const {
    if (n == 0) {
        return 0;
    }
    const std::size_t w = pos >> 6;
    const unsigned s = pos & 63;
    std::uint64_t v = words_[w] >> s;
    // The s != 0 test avoids an undefined shift by 64. With pos = 60 and n = 8, word 0 gives the
    // low 4 bits and word 1, shifted left by 4, the next 4.
    if (s != 0 && s + n > 64 && w + 1 < words_.size()) {
        v |= words_[w + 1] << (64 - s);
    }
    return v & low_mask(n);
}

void BitVec::set_u64(std::size_t pos, std::uint64_t v, unsigned n) {
    if (n == 0) {
        return;
    }
    v &= low_mask(n);
    const std::size_t w = pos >> 6;
    const unsigned s = pos & 63;
    const std::uint64_t m = low_mask(n);
    words_[w] = (words_[w] & ~(m << s)) | (v << s);
    // The second word is written without a bounds check, so pos + n must lie within the storage.
    // For pos = 60 and n = 8, hi is 4 and the top 4 bits of v land in bits 0..3 of the next word.
    if (s != 0 && s + n > 64) {
        const unsigned hi = 64 - s;
        words_[w + 1] = (words_[w + 1] & ~(m >> hi)) | (v >> hi);
    }
}

void BitVec::copy(BitVec& dst, std::size_t doff, const BitVec& src, std::size_t soff,
                  std::size_t n) {
    if (n == 0) {
        return;
    }
    // memcpy needs regions that do not overlap, so a copy within one vector takes the word loop
    // below even when both offsets are aligned.
    if ((doff & 63) == 0 && (soff & 63) == 0 && &dst != &src) {
        const std::size_t full = n / 64;
        std::memcpy(dst.words_.data() + doff / 64, src.words_.data() + soff / 64, full * 8);
        const unsigned rest = n & 63;
        if (rest) {
            dst.set_u64(doff + full * 64, src.get_u64(soff + full * 64, rest), rest);
        }
        return;
    }
    std::size_t i = 0;
    // Align the destination so that each store touches one word.
    const unsigned head = (64 - (doff & 63)) & 63;
    if (head) {
        const unsigned k = head < n ? head : static_cast<unsigned>(n);
        dst.set_u64(doff, src.get_u64(soff, k), k);
        i = k;
    }
    std::uint64_t* d = dst.words_.data();
    const std::uint64_t* s = src.words_.data();
    const std::size_t swords = src.words_.size();
    // The source words are read before the store, and with doff <= soff in one vector the store
    // ends no later than the next read begins, so no unread bit is overwritten.
    for (; i + 64 <= n; i += 64) {
        const std::size_t sp = soff + i;
        const std::size_t w = sp >> 6;
        const unsigned sh = sp & 63;
        std::uint64_t v = s[w] >> sh;
        if (sh && w + 1 < swords) {
            v |= s[w + 1] << (64 - sh);
        }
        d[(doff + i) >> 6] = v;
    }
    if (i < n) {
        const unsigned k = static_cast<unsigned>(n - i);
        dst.set_u64(doff + i, src.get_u64(soff + i, k), k);
    }
}

void BitVec::set_from_bytes(std::size_t doff, const std::uint8_t* bytes, std::size_t n) {
    if (n == 0) {
        return;
    }
    if (n <= 256) {
        for (std::size_t k = 0; k * 8 < n; ++k) {
            const unsigned len = n - k * 8 >= 8 ? 8 : static_cast<unsigned>(n - k * 8);
            set_u64(doff + k * 8, bytes[k], len);
        }
        return;
    }
    if ((doff & 63) == 0) {
        const std::size_t whole = n / 8;
        std::memcpy(reinterpret_cast<std::uint8_t*>(words_.data()) + doff / 8, bytes, whole);
        const unsigned rest = n & 7;
        if (rest) {
            set_u64(doff + whole * 8, bytes[whole], rest);
        }
        return;
    }
    // A long unaligned run is packed at offset 0 first; the nested call then takes the memcpy
    // branch, so the recursion is one level deep.
    BitVec tmp(n);
    tmp.set_from_bytes(0, bytes, n);
    copy(*this, doff, tmp, 0, n);
}

void BitVec::get_to_bytes(std::size_t soff, std::uint8_t* bytes, std::size_t n) const {
    if (n == 0) {
        return;
    }
    // For n = 13 the second byte has len 5 and mask 0x1F, so its upper 3 bits keep the caller's
    // values.
    auto put_last = [&](std::size_t k, std::uint8_t v, unsigned len) {
        const std::uint8_t m = static_cast<std::uint8_t>((1u << len) - 1);
        bytes[k] = static_cast<std::uint8_t>((bytes[k] & ~m) | (v & m));
    };
    if ((soff & 63) == 0 && n > 256) {
        const std::size_t whole = n / 8;
        std::memcpy(bytes, reinterpret_cast<const std::uint8_t*>(words_.data()) + soff / 8, whole);
        const unsigned rest = n & 7;
        if (rest) {
            put_last(whole, static_cast<std::uint8_t>(get_u64(soff + whole * 8, rest)), rest);
        }
        return;
    }
    if (n > 256) {
        BitVec tmp(n);
        copy(tmp, 0, *this, soff, n);
        tmp.get_to_bytes(0, bytes, n);
        return;
    }
    for (std::size_t k = 0; k * 8 < n; ++k) {
        const unsigned len = n - k * 8 >= 8 ? 8 : static_cast<unsigned>(n - k * 8);
        const auto v = static_cast<std::uint8_t>(get_u64(soff + k * 8, len));
        if (len == 8) {
            bytes[k] = v;
        } else {
            put_last(k, v, len);
        }
    }
}

void BitVec::fill(std::size_t off, std::size_t n, bool v) {
    const std::uint64_t word = v ? ~std::uint64_t{0} : 0;
    std::size_t i = 0;
    while (i < n) {
        const std::size_t pos = off + i;
        const unsigned s = pos & 63;
        const unsigned k = static_cast<unsigned>(std::min<std::size_t>(64 - s, n - i));
        set_u64(pos, word, k);
        i += k;
    }
}

bool BitVec::all_ones() const {
    for (std::size_t i = 0; i < size_; i += 64) {
        const unsigned k = static_cast<unsigned>(std::min<std::size_t>(64, size_ - i));
        if (get_u64(i, k) != low_mask(k)) {
            return false;
        }
    }
    return true;
}

bool BitVec::operator==(const BitVec& o) const {
    if (size_ != o.size_) {
        return false;
    }
    for (std::size_t i = 0; i < size_; i += 64) {
        const unsigned k = static_cast<unsigned>(std::min<std::size_t>(64, size_ - i));
        if (get_u64(i, k) != o.get_u64(i, k)) {
            return false;
        }
    }
    return true;
}

BitVec BitVec::from_u64(std::uint64_t v, std::size_t n) {
    BitVec b(n);
    b.set_u64(0, v, static_cast<unsigned>(std::min<std::size_t>(n, 64)));
    return b;
}

std::string BitVec::to_hex() const {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    const std::size_t nd = (size_ + 3) / 4;
    for (std::size_t d = nd; d-- > 0;) {
        // The top digit may stand for fewer than 4 bits: size 10 gives 3 digits, the first from
        // bits 8 and 9. An empty vector gives an empty string.
        const unsigned k = static_cast<unsigned>(std::min<std::size_t>(4, size_ - d * 4));
        s.push_back(digits[get_u64(d * 4, k)]);
    }
    return s;
}

}  // namespace sim
