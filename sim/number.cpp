/*
 * Reads numbers and byte strings out of JSON and writes bytes back as hex, with digit_value() as
 * the one digit reader for both. parse_number() reports failure as an empty result, which number()
 * turns into a BenchError; decode_bytes() throws by itself. Nothing here keeps state between
 * calls.
 */
#include "sim/number.h"

#include "sim/device.h"

namespace sim {

namespace {

// The base is checked last, so 'a' gives 10 in base 16 but -1 in base 10; this is how letters in
// decimal text are refused.
int digit_value(char c, unsigned base) {
    int d = -1;
    if (c >= '0' && c <= '9') {
        d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
    }
    return d >= 0 && static_cast<unsigned>(d) < base ? d : -1;
}

}  // namespace

std::optional<std::uint64_t> parse_number(const nlohmann::json& v, std::uint64_t max) {
    std::uint64_t x = 0;
    if (v.is_number_unsigned()) {
        x = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
        const auto s = v.get<std::int64_t>();
        if (s < 0) {
            return std::nullopt;
        }
        x = static_cast<std::uint64_t>(s);
    } else if (v.is_string()) {
        const std::string& t = v.get_ref<const std::string&>();
        // A bare "0x" is too short for this test, so it is read as decimal and fails at the 'x'.
        const bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
        const unsigned base = hex ? 16 : 10;
        std::size_t i = hex ? 2 : 0;
        if (i == t.size()) {
            return std::nullopt;
        }
        for (; i < t.size(); ++i) {
            const int d = digit_value(t[i], base);
            // Tested before multiplying, since unsigned arithmetic would wrap silently: after
            // 1844674407370955161 a decimal 5 still fits and gives 2^64 - 1, while a 6 is refused.
            if (d < 0 || x > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
                return std::nullopt;
            }
            x = x * base + static_cast<std::uint64_t>(d);
        }
    } else {
        return std::nullopt;
    }
    if (x > max) {
        return std::nullopt;
    }
    return x;
}

std::uint64_t number(const nlohmann::json& v, const std::string& what, std::uint64_t max) {
    const auto x = parse_number(v, max);
    if (!x) {
        throw BenchError(what + ": expected a number from 0 to " + std::to_string(max) + ", not " +
                         v.dump());
    }
    return *x;
}

std::string encode_bytes(const std::uint8_t* bytes, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s(2 * n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        s[2 * i] = digits[bytes[i] >> 4];
        s[2 * i + 1] = digits[bytes[i] & 15];
    }
    return s;
}

std::vector<std::uint8_t> decode_bytes(const nlohmann::json& text, const std::string& what) {
    if (!text.is_string()) {
        throw BenchError(what + ": expected a hex string");
    }
    const std::string& s = text.get_ref<const std::string&>();
    // Empty text passes and gives an empty vector.
    if (s.size() % 2 != 0) {
        throw BenchError(what + ": odd number of hex digits");
    }
    std::vector<std::uint8_t> out(s.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = digit_value(s[2 * i], 16);
        const int lo = digit_value(s[2 * i + 1], 16);
        if (hi < 0 || lo < 0) {
            throw BenchError(what + ": bad hex digit");
        }
        // For "4f", hi is 4 and lo is 15, which gives 4 * 16 + 15 = 79.
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

}  // namespace sim
