// Numbers and saved bytes of bench files, model parameters and saved model state: one reading
// of a number and one text form of bytes for every model, so that a value means the same
// wherever it is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

// A JSON integer of at least 0, or text in decimal ("010" is ten) or hexadecimal after "0x";
// no sign, blank, octal or trailing text. Empty when it is none of these or above max.
std::optional<std::uint64_t> parse_number(
    const nlohmann::json& v, std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
// The same; anything else is a BenchError "<what>: expected a number from 0 to <max>".
std::uint64_t number(const nlohmann::json& v, const std::string& what,
                     std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

// Bytes of saved state as text (two lower-case hex digits a byte), and back; a malformed text
// is a BenchError naming `what`.
std::string encode_bytes(const std::uint8_t* bytes, std::size_t n);
std::vector<std::uint8_t> decode_bytes(const nlohmann::json& text, const std::string& what);

}  // namespace sim
