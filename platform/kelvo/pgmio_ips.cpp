/*
 * Parses a text of pin names and states into one state value per boundary-scan cell of a device.
 * After a size check it goes line by line: the first must be the fixed header, and later ones hold
 * a pin and a state, a comment or nothing. The first error stops the parse, and the caller's
 * states are written only once the whole text has passed.
 */
#include "kelvo/pgmio_ips.h"

#include <cctype>
#include <unordered_map>

namespace {

constexpr const char* kHeader = "tamsel-pin-states 1";
constexpr size_t kMaxLine = 256;

bool fail(std::string* error, size_t line, const std::string& why) {
    if (error != nullptr) {
        *error = line != 0 ? "line " + std::to_string(line) + ": " + why : why;
    }
    return false;
}

std::string lower(std::string s) {
    for (char& c : s) {
        // The cast to unsigned char matters: tolower is undefined for negative values, which a
        // plain char may hold.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// Words of a line split at blanks; false when a character is not printable text.
bool split(const std::string& line, std::vector<std::string>* words) {
    words->clear();
    std::string word;
    for (char ch : line) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == ' ' || c == '\t') {
            if (!word.empty()) {
                words->push_back(word);
                word.clear();
            }
        } else if (c < 0x21 || c > 0x7E) {
            return false;
        } else {
            word.push_back(ch);
        }
    }
    // A line need not end in a blank, so the last word is still pending here.
    if (!word.empty()) {
        words->push_back(word);
    }
    return true;
}

}  // namespace

bool pgmio_parse_ips(const std::string& text, const PGM_JTAG_BSR& bsr, std::vector<uint8_t>* states,
                     std::string* error) {
    if (text.size() > PGMIO_IPS_MAX_BYTES) {
        return fail(error, 0, "larger than " + std::to_string(PGMIO_IPS_MAX_BYTES) + " bytes");
    }
    std::unordered_map<std::string, unsigned> cells;
    for (unsigned c = 0; c < bsr.n_bsr_cells(); ++c) {
        // emplace keeps the first entry, so a name shared by several cells resolves to the
        // lowest-numbered one.
        cells.emplace(bsr.get_pin_name(c), c);
    }
    std::vector<uint8_t> out(bsr.n_bsr_cells(), PGM_PIN_HOLD);
    // Kept apart from out because "sample" stores the same value as the initial fill, so out alone
    // could not reveal a repeated pin.
    std::vector<bool> named(bsr.n_bsr_cells(), false);
    std::vector<std::string> words;
    size_t start = 0;
    size_t number = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            // Handles a last line without a newline; start then lands past the end and the loop
            // stops.
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.size() > kMaxLine) {
            return fail(error, number, "longer than " + std::to_string(kMaxLine) + " characters");
        }
        if (number == 1) {
            // Compared before comments are stripped, so the header must match exactly, without
            // trailing blanks or a remark.
            if (line != kHeader) {
                return fail(error, 1,
                            std::string("not a pin-state file (expected \"") + kHeader + "\")");
            }
            continue;
        }
        const size_t hash = line.find('#');
        // Removed before split() checks the characters, so comments may hold non-ASCII text,
        // though they count towards the line length.
        if (hash != std::string::npos) {
            line.erase(hash);
        }
        if (!split(line, &words)) {
            return fail(error, number, "not text");
        }
        if (words.empty()) {
            continue;
        }
        if (words.size() != 2) {
            return fail(error, number, "expected a pin name and a state");
        }
        const auto cell = cells.find(words[0]);
        if (cell == cells.end()) {
            return fail(error, number, "the device has no pin \"" + words[0] + "\"");
        }
        if (named[cell->second]) {
            return fail(error, number, "pin \"" + words[0] + "\" given twice");
        }
        const std::string state = lower(words[1]);
        uint8_t value;
        if (state == "high") {
            value = PGM_PIN_HIGH;
        } else if (state == "low") {
            value = PGM_PIN_LOW;
        } else if (state == "tri") {
            value = PGM_PIN_TRISTATE;
        } else if (state == "sample") {
            value = PGM_PIN_HOLD;
        } else {
            return fail(error, number,
                        "state \"" + words[1] + "\" is not high, low, tri or sample");
        }
        named[cell->second] = true;
        out[cell->second] = value;
    }
    // Even a single newline counts as a line, so this is reached only for empty text.
    if (number == 0) {
        return fail(error, 0, "empty (expected \"" + std::string(kHeader) + "\")");
    }
    *states = std::move(out);
    return true;
}
