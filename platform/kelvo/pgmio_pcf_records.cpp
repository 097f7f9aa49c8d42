// CPLD device trees: the records, their JSON form and the checks every reader applies.

#include "pcf_trees_json.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kelvo/pgm_device.h"
#include "kelvo_internal.h"

using nlohmann::json;

unsigned PGMIO_PCF_MAPPED_DATA::get_total_sid_words() const {
    unsigned n = 0;
    for (const auto& r : m_sid_words)
        n += r.get_n_words();
    return n;
}

uint64_t PGMIO_PCF_MAPPED_DATA::get_total_pattern_words() const {
    uint64_t n = 0;
    for (const auto& r : m_rows)
        if (r.has_pattern())
            n += r.get_n_words();
    return n;
}

bool PGMIO_PCF_FILE_INFO::set_parameters(const PGMIO_PCF_PARAMETERS* record) {
    for (size_t i = 0; i < m_parameters.size(); ++i) {
        if (&m_parameters[i] == record) {
            m_parameter_index = static_cast<unsigned>(i);
            return true;
        }
    }
    return false;
}

unsigned PGMIO_PCF_FILE_INFO::get_sid_words_per_candidate() const {
    unsigned w = 0;
    for (const auto& f : m_fields)
        if (f.get_flags() & PGMIO_PCF_FIELD::FLAG_SILICON_ID)
            w += unsigned{f.get_n_cols()} * f.get_n_rows();
    return w;
}

void PGMIO_PCF_INFO::set_jed(std::vector<uint8_t> bytes, uint64_t bits) {
    bytes.resize((bits + 7) / 8);
    m_jed = std::move(bytes);
    m_jed_bits = bits;
}

bool PGMIO_PCF_INFO::svf_update_tree(unsigned tree) {
    const PGMIO_PCF_MAPPED_DATA* mapped = get_mapped_tree(tree);
    if (!mapped)
        return false;
    const uint64_t words = mapped->get_total_pattern_words();
    std::vector<uint8_t> bytes;
    bytes.reserve(words * 4);
    for (const auto& row : mapped->m_rows) {
        for (uint32_t w : row.m_pattern)
            for (int b = 0; b < 4; ++b)
                bytes.push_back(static_cast<uint8_t>(w >> (8 * b)));
    }
    set_jed(std::move(bytes), words * 32);
    return true;
}

bool PGMIO_PCF_INFO::load_patterns(unsigned tree) {
    PGMIO_PCF_MAPPED_DATA* mapped = get_mapped_tree(tree);
    if (!mapped || mapped->get_total_pattern_words() * 32 != m_jed_bits)
        return false;
    size_t at = 0;
    for (auto& row : mapped->m_rows) {
        for (uint32_t& w : row.m_pattern) {
            w = static_cast<uint32_t>(m_jed[at]) | (static_cast<uint32_t>(m_jed[at + 1]) << 8) |
                (static_cast<uint32_t>(m_jed[at + 2]) << 16) |
                (static_cast<uint32_t>(m_jed[at + 3]) << 24);
            at += 4;
        }
    }
    return true;
}

namespace {

[[noreturn]] void bad(const std::string& where, const std::string& what) {
    throw PCF_TREE_ERROR(where + ": " + what);
}

uint64_t num(const json& v, const std::string& where, uint64_t max) {
    uint64_t n = 0;
    if (v.is_number_unsigned())
        n = v.get<uint64_t>();
    else if (v.is_string() && kelvo_parse_number(v.get<std::string>(), &n)) {
    } else
        bad(where, "not a number");
    if (n > max)
        bad(where, "out of range (" + std::to_string(n) + " > " + std::to_string(max) + ")");
    return n;
}

uint64_t field(const json& obj, const char* key, const std::string& where, uint64_t max,
               bool required, uint64_t def = 0) {
    auto it = obj.find(key);
    if (it == obj.end()) {
        if (required)
            bad(where, std::string("missing \"") + key + "\"");
        return def;
    }
    return num(*it, where + " \"" + key + "\"", max);
}

const json& object(const json& v, const std::string& where) {
    if (!v.is_object())
        bad(where, "not an object");
    return v;
}

constexpr size_t ANY_COUNT = ~size_t{0};

// A list of 32-bit words: a JSON list of numbers, or text of hexadecimal words separated by
// blanks, each optionally followed by "*count" (that many equal words). One word without a
// count stands for every word of the list. n = ANY_COUNT takes the list as long as it is.
std::vector<uint32_t> words(const json& v, size_t n, const std::string& where) {
    std::vector<uint32_t> out;
    if (v.is_array()) {
        if (n != ANY_COUNT && v.size() != n)
            bad(where, std::to_string(v.size()) + " words, " + std::to_string(n) + " expected");
        if (v.size() > 65536)
            bad(where, "more than 65536 words");
        for (size_t i = 0; i < v.size(); ++i)
            out.push_back(static_cast<uint32_t>(num(v[i], where, 0xFFFFFFFFu)));
        return out;
    }
    if (!v.is_string())
        bad(where, "neither a list of words nor hexadecimal text");
    const std::string t = v.get<std::string>();
    size_t i = 0;
    bool counted = false;
    while (i < t.size()) {
        if (t[i] == ' ') {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < t.size() && t[j] != ' ')
            ++j;
        const std::string tok = t.substr(i, j - i);
        i = j;
        const size_t star = tok.find('*');
        uint64_t w = 0, count = 1;
        const std::string hex = tok.substr(0, star);
        if (hex.empty() || hex.size() > 8 || !kelvo_parse_number("0x" + hex, &w))
            bad(where, "\"" + tok + "\" is not a hexadecimal word");
        if (star != std::string::npos) {
            counted = true;
            if (!kelvo_parse_decimal(tok.substr(star + 1), &count) || count == 0 || count > 65536)
                bad(where, "\"" + tok + "\" has a bad count");
        }
        if (out.size() + count > 65536)
            bad(where, "more than 65536 words");
        out.insert(out.end(), count, static_cast<uint32_t>(w));
    }
    if (out.size() == 1 && !counted && n != ANY_COUNT)
        out.assign(n, out[0]);
    if (n != ANY_COUNT && out.size() != n)
        bad(where, std::to_string(out.size()) + " words, " + std::to_string(n) + " expected");
    return out;
}

std::string hex_words(const std::vector<uint32_t>& w) {
    std::string t;
    char buf[32];
    for (size_t i = 0; i < w.size();) {
        size_t j = i;
        while (j < w.size() && w[j] == w[i])
            ++j;
        std::snprintf(buf, sizeof buf, j - i > 1 ? "%08x*%zu" : "%08x", w[i], j - i);
        t += (t.empty() ? "" : " ") + std::string(buf);
        i = j;
    }
    return t;
}

std::vector<PGMIO_PCF_WORD_RECORD> word_records(const json& tree, const char* key,
                                                const std::string& where0) {
    std::vector<PGMIO_PCF_WORD_RECORD> out;
    auto it = tree.find(key);
    if (it == tree.end())
        return out;
    if (!it->is_array())
        bad(where0 + " \"" + key + "\"", "not a list");
    for (size_t i = 0; i < it->size(); ++i) {
        const std::string where = where0 + " " + key + " " + std::to_string(i);
        const json& r = object((*it)[i], where);
        PGMIO_PCF_WORD_RECORD rec;
        rec.m_row = static_cast<uint32_t>(field(r, "row", where, 0xFFFFFFFFu, true));
        rec.m_first_column = static_cast<uint32_t>(field(r, "column", where, 0xFFFFFFFFu, true));
        auto data = r.find("data");
        if (data == r.end())
            bad(where, "missing \"data\"");
        rec.m_data = words(*data, ANY_COUNT, where + " data");
        if (rec.m_data.size() > PGMIO_PCF_MAPPED_DATA::MAX_ROW_WORDS)
            bad(where, "more than 256 words");
        auto mask = r.find("mask");
        rec.m_mask = mask == r.end() ? std::vector<uint32_t>(rec.m_data.size(), 0xFFFFFFFFu)
                                     : words(*mask, rec.m_data.size(), where + " mask");
        out.push_back(std::move(rec));
    }
    return out;
}

PGMIO_PCF_ROW_RECORD row_record(const json& r, bool pattern_default, const std::string& where) {
    object(r, where);
    PGMIO_PCF_ROW_RECORD row;
    row.m_base_column = static_cast<uint32_t>(field(r, "base", where, 0xFFFFFFFFu, false));
    row.m_n_words = static_cast<uint32_t>(field(r, "words", where, 0xFFFFFFFFu, true));
    if (row.m_n_words > PGMIO_PCF_MAPPED_DATA::MAX_ROW_WORDS)
        bad(where, "more than 256 words");
    bool pattern = pattern_default;
    if (auto p = r.find("pattern"); p != r.end()) {
        if (!p->is_boolean())
            bad(where, "\"pattern\" is not true or false");
        pattern = p->get<bool>();
    }
    auto mask = r.find("mask");
    if (mask == r.end())
        bad(where, "missing \"mask\"");
    row.m_row_mask = words(*mask, row.m_n_words, where + " mask");
    auto vm = r.find("verify_mask");
    row.m_verify_mask =
        vm == r.end() ? row.m_row_mask : words(*vm, row.m_n_words, where + " verify_mask");
    if (pattern)
        row.m_pattern = row.m_row_mask;  // erased until the image fills it
    row.m_read_back.assign(row.m_n_words, 0);
    return row;
}

PGMIO_PCF_PARAMETERS parameter_record(const json& p, const std::string& where) {
    object(p, where);
    PGMIO_PCF_PARAMETERS rec;
    if (auto w = p.find("words"); w != p.end()) {
        if (!w->is_array() || w->size() > PGMIO_PCF_PARAMETERS::N_WORDS)
            bad(where, "\"words\" is not a list of at most " +
                           std::to_string(PGMIO_PCF_PARAMETERS::N_WORDS) + " words");
        for (size_t k = 0; k < w->size(); ++k)
            rec.m_words[k] =
                static_cast<uint16_t>(num((*w)[k], where + " word " + std::to_string(k), 0xFFFF));
    }
    rec.m_flags = static_cast<uint32_t>(field(p, "flags", where, 0xFFFFFFFFu, false));
    rec.m_erased_level = static_cast<uint16_t>(field(p, "erased_level", where, 0xFFFF, false));
    rec.m_bulk_erase = static_cast<uint16_t>(field(p, "bulk_erase", where, 0xFFFF, false));
    rec.m_prog1_pulse_length =
        static_cast<uint16_t>(field(p, "prog1_pulse_length", where, 0xFFFF, false));
    rec.m_prog1_max_pulses =
        static_cast<uint16_t>(field(p, "prog1_max_pulses", where, 0xFFFF, false));
    return rec;
}

// Walks the GIA masks as the row layout does and gives the largest column word they reach.
unsigned last_gia_word(const PGMIO_PCF_FILE_INFO& tree0, unsigned gia_bits) {
    unsigned run = 0, last = 0;
    uint32_t previous = 0;
    for (unsigned g = 0; g < gia_bits; ++g) {
        const uint32_t m = tree0.get_gia_mask(g);
        if (m != previous) {
            run = 0;
            previous = m;
        } else {
            ++run;
        }
        last = std::max(last, 80 + run);
    }
    return last;
}

void check_word_records(const std::vector<PGMIO_PCF_WORD_RECORD>& recs, const char* what,
                        const PGMIO_DEVICE_CONSTANTS& k, const std::string& where) {
    for (size_t i = 0; i < recs.size(); ++i) {
        const PGMIO_PCF_WORD_RECORD& r = recs[i];
        const std::string w = where + " " + what + " " + std::to_string(i);
        if (r.m_row >= k.get_n_address_bits())
            bad(w, "row " + std::to_string(r.m_row) + " is outside the " +
                       std::to_string(k.get_n_address_bits()) + "-bit row address");
        if (uint64_t{r.m_first_column} + r.get_n_words() > PGMIO_PCF_MAPPED_DATA::MAX_ROW_WORDS)
            bad(w, "columns reach past word 255");
    }
}

}  // namespace

void pcf_tree_from_json(const json& t, const std::string& where, PGMIO_PCF_FILE_INFO& info,
                        PGMIO_PCF_MAPPED_DATA& mapped) {
    object(t, where);
    auto constants = t.find("constants");
    if (constants == t.end())
        bad(where, "missing \"constants\"");
    const json& c = object(*constants, where + " constants");
    PGMIO_DEVICE_CONSTANTS& k = info.m_constants;
    const std::string wc = where + " constants";
    k.m_blocks =
        static_cast<unsigned>(field(c, "blocks", wc, PGMIO_DEVICE_CONSTANTS::MAX_BLOCKS, true));
    k.m_gia_bits =
        static_cast<unsigned>(field(c, "gia_bits", wc, PGMIO_DEVICE_CONSTANTS::MAX_ROW_BITS, true));
    k.m_address_bits = static_cast<unsigned>(
        field(c, "address_bits", wc, PGMIO_DEVICE_CONSTANTS::MAX_ADDRESS_BITS, true));
    if (k.m_address_bits == 0)
        bad(wc, "no row-address bits");
    if (k.get_row_bits() > PGMIO_DEVICE_CONSTANTS::MAX_ROW_BITS)
        bad(wc, "rows of " + std::to_string(k.get_row_bits()) + " bits (at most 4096)");
    // A row holds its blocks in two halves; an odd count would lose its last block.
    if (k.m_blocks > 1 && k.m_blocks % 2 != 0)
        bad(wc, "odd block count " + std::to_string(k.m_blocks));
    info.m_has_cpld = true;
    info.m_device_bit_count =
        field(t, "device_bit_count", where, 1ull << 40, false, info.m_device_bit_count);

    info.m_parameters.clear();
    if (auto p = t.find("parameters"); p != t.end()) {
        if (!p->is_array() || p->size() > 256)
            bad(where, "\"parameters\" is not a list of at most 256 records");
        for (size_t i = 0; i < p->size(); ++i)
            info.m_parameters.push_back(
                parameter_record((*p)[i], where + " parameters " + std::to_string(i)));
    }
    if (info.m_parameters.empty())
        info.m_parameters.resize(1);
    info.m_parameter_index = 0;

    info.m_fields.clear();
    if (auto f = t.find("fields"); f != t.end()) {
        if (!f->is_array() || f->size() > 4096)
            bad(where, "\"fields\" is not a list of at most 4096 fields");
        for (size_t i = 0; i < f->size(); ++i) {
            const std::string w = where + " field " + std::to_string(i);
            const json& o = object((*f)[i], w);
            PGMIO_PCF_FIELD fd;
            fd.m_start_col = static_cast<uint16_t>(field(o, "start_col", w, 0xFFFF, false));
            fd.m_start_row = static_cast<uint16_t>(field(o, "start_row", w, 0xFFFF, false));
            fd.m_n_cols = static_cast<uint16_t>(field(o, "n_cols", w, 0xFFFF, true));
            fd.m_n_rows = static_cast<uint16_t>(field(o, "n_rows", w, 0xFFFF, true));
            fd.m_mask = static_cast<uint32_t>(field(o, "mask", w, 0xFFFFFFFFu, false));
            fd.m_flags = static_cast<uint16_t>(field(o, "flags", w, 0xFFFF, false));
            info.m_fields.push_back(fd);
        }
    }

    info.m_gia_masks.clear();
    if (auto g = t.find("gia_masks"); g != t.end()) {
        info.m_gia_masks = words(*g, ANY_COUNT, where + " gia_masks");
    }

    mapped = PGMIO_PCF_MAPPED_DATA();
    mapped.m_sid_words = word_records(t, "sid_words", where);
    mapped.m_security_words = word_records(t, "security_words", where);
    mapped.m_done_words = word_records(t, "done_words", where);
    check_word_records(mapped.m_sid_words, "sid_words", k, where);
    check_word_records(mapped.m_security_words, "security_words", k, where);
    check_word_records(mapped.m_done_words, "done_words", k, where);
    if (!mapped.m_sid_words.empty() && k.m_blocks == 0)
        bad(where, "silicon-ID words need at least one block");
    for (size_t i = 0; i < mapped.m_sid_words.size(); ++i) {
        const auto& r = mapped.m_sid_words[i];
        // A row byte comes from columns base .. base + 35, base = address / (2B) (+ 40).
        if (uint64_t{r.m_first_column} + r.get_n_words() > 10ull * k.m_blocks)
            bad(where + " sid_words " + std::to_string(i),
                "row-byte addresses reach past " + std::to_string(10 * k.m_blocks - 1));
    }
    if (mapped.get_total_sid_words() > PGMIO_PCF_MAPPED_DATA::MAX_ROW_WORDS)
        bad(where, "more than 256 silicon-ID words");

    if (auto rows = t.find("rows"); rows != t.end()) {
        if (rows->is_array()) {
            for (size_t i = 0; i < rows->size(); ++i)
                mapped.m_rows.push_back(
                    row_record((*rows)[i], true, where + " row " + std::to_string(i)));
        } else if (rows->is_object()) {
            // Shorthand: count rows alike, the first pattern_from of them without pattern.
            const std::string w = where + " rows";
            const uint64_t count = field(*rows, "count", w, k.m_address_bits, true);
            const uint64_t from = field(*rows, "pattern_from", w, count, false);
            const PGMIO_PCF_ROW_RECORD like = row_record(*rows, true, w);
            for (uint64_t i = 0; i < count; ++i) {
                mapped.m_rows.push_back(like);
                if (i < from)
                    mapped.m_rows.back().m_pattern.clear();
            }
        } else {
            bad(where, "\"rows\" is neither a list nor an object");
        }
    }
    if (mapped.m_rows.size() > k.m_address_bits)
        bad(where, std::to_string(mapped.m_rows.size()) + " rows for a " +
                       std::to_string(k.m_address_bits) + "-bit row address");
    for (size_t i = 0; i < mapped.m_rows.size(); ++i) {
        const auto& r = mapped.m_rows[i];
        if (uint64_t{r.m_base_column} + r.m_n_words > PGMIO_PCF_MAPPED_DATA::MAX_ROW_WORDS)
            bad(where + " row " + std::to_string(i), "columns reach past word 255");
    }

    for (size_t i = 0; i < info.m_fields.size(); ++i) {
        const PGMIO_PCF_FIELD& f = info.m_fields[i];
        if (f.get_flags() != PGMIO_PCF_FIELD::FLAG_VERIFY_MASK)
            continue;
        const std::string w = where + " field " + std::to_string(i);
        if (size_t{f.get_start_col()} + f.get_n_cols() > mapped.m_rows.size())
            bad(w, "columns reach past row " + std::to_string(mapped.m_rows.size()));
        for (unsigned col = f.get_start_col(); col < f.get_start_col() + f.get_n_cols(); ++col) {
            const auto& r = mapped.m_rows[col];
            if (f.get_start_row() < r.m_base_column ||
                uint64_t{f.get_start_row()} + f.get_n_rows() >
                    uint64_t{r.m_base_column} + r.m_n_words)
                bad(w, "rows lie outside the words of row " + std::to_string(col));
        }
    }

    const unsigned per = info.get_sid_words_per_candidate();
    info.m_sid_values.clear();
    if (auto s = t.find("sid_values"); s != t.end()) {
        if (!s->is_array() || s->size() > 65536)
            bad(where, "\"sid_values\" is not a list of at most 65536 values");
        for (size_t i = 0; i < s->size(); ++i)
            info.m_sid_values.push_back(static_cast<uint16_t>(
                num((*s)[i], where + " sid_values " + std::to_string(i), 0xFFFF)));
    }
    if (per != mapped.get_total_sid_words() && (per != 0 || !info.m_sid_values.empty()))
        bad(where, "silicon-ID fields give " + std::to_string(per) + " words per candidate, " +
                       "the silicon-ID records " + std::to_string(mapped.get_total_sid_words()));
    if (per == 0 ? !info.m_sid_values.empty() : info.m_sid_values.size() % per != 0)
        bad(where, std::to_string(info.m_sid_values.size()) +
                       " silicon-ID values are not whole candidates of " + std::to_string(per));
    info.m_n_sid_candidates = per == 0 ? 0 : static_cast<unsigned>(info.m_sid_values.size() / per);
}

void pcf_trees_from_json(const json& list, const std::string& where, const uint8_t* jed,
                         uint64_t jed_bits, const std::string& device_name, PGMIO_PCF_INFO& out) {
    if (!list.is_array())
        bad(where, "\"trees\" is not a list");
    if (list.empty())
        bad(where, "no device tree");
    if (list.size() > 64)
        bad(where, "more than 64 device trees");
    out = PGMIO_PCF_INFO();
    std::vector<uint8_t> bytes;
    if (jed && jed_bits)
        bytes.assign(jed, jed + (jed_bits + 7) / 8);
    out.set_jed(std::move(bytes), jed ? jed_bits : 0);
    for (size_t i = 0; i < list.size(); ++i) {
        PGMIO_PCF_FILE_INFO info;
        info.m_name = device_name;
        PGMIO_PCF_MAPPED_DATA mapped;
        const std::string w = where + " device tree " + std::to_string(i);
        pcf_tree_from_json(list[i], w, info, mapped);
        out.add_tree(info, mapped);
        if (jed && !out.load_patterns(static_cast<unsigned>(i)))
            bad(w, "its rows take " + std::to_string(mapped.get_total_pattern_words() * 32) +
                       " pattern bits, the image holds " + std::to_string(jed_bits));
    }
    if (!jed)
        out.svf_update_tree(0);  // erased patterns
    // GIA masks come from tree 0 whatever the current tree; each tree's GIA words must stay
    // inside the 256-word row buffers.
    const PGMIO_PCF_FILE_INFO& tree0 = *out.get_tree(0);
    for (unsigned i = 0; i < out.get_n_trees(); ++i) {
        const unsigned g = out.get_tree(i)->get_device_constants()->get_n_gia_bits();
        const std::string w = where + " device tree " + std::to_string(i);
        if (tree0.get_n_gia_masks() < g)
            bad(w, std::to_string(g) + " GIA bits, tree 0 gives " +
                       std::to_string(tree0.get_n_gia_masks()) + " GIA masks");
        if (last_gia_word(tree0, g) >= PGMIO_PCF_MAPPED_DATA::MAX_ROW_WORDS)
            bad(w, "GIA bits reach past column word 255");
    }
}

json pcf_tree_to_json(const PGMIO_PCF_FILE_INFO& info, const PGMIO_PCF_MAPPED_DATA& mapped) {
    json t;
    const PGMIO_DEVICE_CONSTANTS& k = *info.get_device_constants();
    t["constants"] = {{"blocks", k.get_n_blocks()},
                      {"gia_bits", k.get_n_gia_bits()},
                      {"address_bits", k.get_n_address_bits()}};
    if (info.get_device_bit_count())
        t["device_bit_count"] = info.get_device_bit_count();
    json params = json::array();
    for (unsigned i = 0; i < info.get_n_parameter_records(); ++i) {
        const PGMIO_PCF_PARAMETERS& p = *info.get_parameter_record(i);
        unsigned n = PGMIO_PCF_PARAMETERS::N_WORDS;
        while (n > 0 && p.m_words[n - 1] == 0)
            --n;
        json r = {{"words", std::vector<uint16_t>(p.m_words.begin(), p.m_words.begin() + n)},
                  {"flags", kelvo_hex32(p.m_flags)}};
        if (p.m_erased_level)
            r["erased_level"] = p.m_erased_level;
        if (p.m_bulk_erase)
            r["bulk_erase"] = p.m_bulk_erase;
        if (p.m_prog1_pulse_length)
            r["prog1_pulse_length"] = p.m_prog1_pulse_length;
        if (p.m_prog1_max_pulses)
            r["prog1_max_pulses"] = p.m_prog1_max_pulses;
        params.push_back(r);
    }
    t["parameters"] = params;
    json fields = json::array();
    for (unsigned i = 0; i < info.get_n_fields(); ++i) {
        const PGMIO_PCF_FIELD& f = info.get_data_fields()[i];
        fields.push_back({{"start_col", f.get_start_col()},
                          {"start_row", f.get_start_row()},
                          {"n_cols", f.get_n_cols()},
                          {"n_rows", f.get_n_rows()},
                          {"mask", kelvo_hex32(f.get_mask())},
                          {"flags", f.get_flags()}});
    }
    t["fields"] = fields;
    t["sid_values"] = info.m_sid_values;
    t["gia_masks"] = hex_words(info.m_gia_masks);
    auto records = [](const std::vector<PGMIO_PCF_WORD_RECORD>& recs) {
        json l = json::array();
        for (const auto& r : recs) {
            // A list keeps a record of one word apart from the one-word shorthand.
            json data = json::array();
            for (uint32_t w : r.m_data)
                data.push_back(kelvo_hex32(w));
            l.push_back({{"row", r.m_row},
                         {"column", r.m_first_column},
                         {"data", data},
                         {"mask", hex_words(r.m_mask)}});
        }
        return l;
    };
    t["sid_words"] = records(mapped.m_sid_words);
    t["security_words"] = records(mapped.m_security_words);
    t["done_words"] = records(mapped.m_done_words);
    json rows = json::array();
    for (const auto& r : mapped.m_rows) {
        json o = {{"base", r.m_base_column},
                  {"words", r.m_n_words},
                  {"pattern", r.has_pattern()},
                  {"mask", hex_words(r.m_row_mask)}};
        if (r.m_verify_mask != r.m_row_mask)
            o["verify_mask"] = hex_words(r.m_verify_mask);
        rows.push_back(o);
    }
    t["rows"] = rows;
    return t;
}

json pcf_trees_to_json(const PGMIO_PCF_INFO& trees) {
    json list = json::array();
    for (unsigned i = 0; i < trees.get_n_trees(); ++i)
        list.push_back(pcf_tree_to_json(*trees.get_tree(i), *trees.get_mapped_tree(i)));
    return list;
}

bool PGMIO_PCF_TREES::from_json_text(const std::string& text, const std::string& source,
                                     const uint8_t* jed, uint64_t jed_bits, PGMIO_PCF_INFO* out,
                                     std::string* error) {
    try {
        if (!out)
            throw PCF_TREE_ERROR(source + ": no place for the trees");
        json j;
        try {
            j = json::parse(text);
        } catch (const json::exception& e) {
            throw PCF_TREE_ERROR(source + ": not valid JSON: " + e.what());
        }
        if (j.is_object() && j.contains("trees"))
            j = j["trees"];
        std::string device;
        pcf_trees_from_json(j, source, jed, jed_bits, device, *out);
        return true;
    } catch (const PCF_TREE_ERROR& e) {
        kelvo_set_error(e.what(), error);
        return false;
    }
}

std::string PGMIO_PCF_TREES::to_json_text(const PGMIO_PCF_INFO& trees) {
    return pcf_trees_to_json(trees).dump(1);
}
