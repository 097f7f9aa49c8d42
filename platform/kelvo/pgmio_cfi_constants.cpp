#include "kelvo/pgmio_cfi_constants.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kelvo_internal.h"

namespace {

using json = nlohmann::json;

bool field(const json& r, const char* key, uint64_t max, uint64_t* out, bool required) {
    if (!r.contains(key)) {
        *out = 0;
        return !required;
    }
    const json& v = r[key];
    uint64_t n = 0;
    if (v.is_number_unsigned()) {
        n = v.get<uint64_t>();
    } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
        n = static_cast<uint64_t>(v.get<int64_t>());
    } else if (v.is_string()) {
        const std::string s = v.get<std::string>();
        const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
        const std::string digits = hex ? s.substr(2) : s;
        if (digits.empty() || digits.size() > 16 ||
            digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
                std::string::npos) {
            return false;
        }
        n = std::stoull(digits, nullptr, hex ? 16 : 10);
    } else {
        return false;
    }
    if (n > max) {
        return false;
    }
    *out = n;
    return true;
}

}  // namespace

bool pgmio_parse_cfi_constants(const std::string& text, const std::string& source,
                               std::vector<PGMIO_CFI_CONSTANTS>* records, std::string* error) {
    json db;
    try {
        db = json::parse(text);
    } catch (const json::exception& e) {
        kelvo_set_error(source + ": " + e.what(), error);
        return false;
    }
    if (!db.is_object() || !db.contains("flashes") || !db["flashes"].is_array()) {
        kelvo_set_error(source + ": no \"flashes\" list", error);
        return false;
    }
    std::vector<PGMIO_CFI_CONSTANTS> out;
    for (const json& r : db["flashes"]) {
        // value() would throw on a name that is not text.
        const bool named = r.is_object() && r.contains("name") && r["name"].is_string();
        const std::string name = named ? r["name"].get<std::string>() : "";
        const std::string what = source + ": flash \"" + name + "\"";
        if (!r.is_object() || name.empty()) {
            kelvo_set_error(source + ": a flash record without a name", error);
            return false;
        }
        uint64_t mfr, dev, e1, e2, size_log2, buffer_log2, wt, wm, bt, bm;
        if (!field(r, "manufacturer", 0xFFFF, &mfr, true) ||
            !field(r, "device", 0xFFFF, &dev, true) || !field(r, "ext1", 0xFFFF, &e1, false) ||
            !field(r, "ext2", 0xFFFF, &e2, false) || !field(r, "size_log2", 28, &size_log2, true) ||
            !field(r, "buffer_log2", 12, &buffer_log2, false) ||
            !field(r, "word_typical_us", UINT32_MAX, &wt, true) ||
            !field(r, "word_max_us", UINT32_MAX, &wm, true) ||
            !field(r, "buffer_typical_us", UINT32_MAX, &bt, false) ||
            !field(r, "buffer_max_us", UINT32_MAX, &bm, false)) {
            kelvo_set_error(what + ": a missing or bad number", error);
            return false;
        }
        for (const char* flag : {"check_status", "top_boot", "dual_die"}) {
            if (r.contains(flag) && !r[flag].is_boolean()) {
                kelvo_set_error(what + ": \"" + flag + "\" must be true or false", error);
                return false;
            }
        }
        PGMIO_CFI_CONSTANTS c;
        c.id = static_cast<uint32_t>(mfr << 16 | dev);
        c.ext_id = static_cast<uint32_t>(e1 << 16 | e2);
        c.name = name;
        c.word_typical_time = static_cast<uint32_t>(wt);
        c.word_max_time = static_cast<uint32_t>(wm);
        c.buffer_typical_time = static_cast<uint32_t>(bt);
        c.buffer_max_time = static_cast<uint32_t>(bm);
        c.check_status = r.value("check_status", false);
        c.buffer_size = buffer_log2 ? 1u << buffer_log2 : 0;
        c.top_boot = r.value("top_boot", false);
        const uint64_t bits = (uint64_t{8} << size_log2) * (r.value("dual_die", false) ? 2 : 1);
        c.density = static_cast<uint32_t>(bits >> 20);
        out.push_back(std::move(c));
    }
    *records = std::move(out);
    return true;
}

std::vector<PGMIO_CFI_CONSTANTS> pgmio_get_cfi_constants_list(uint32_t density_mbit,
                                                              std::string* error) {
    static std::once_flag once;
    static std::vector<PGMIO_CFI_CONSTANTS> all;
    static std::string load_error;
    std::call_once(once, [] {
        const std::string path = kelvo_data_dir() + "/cfi_flash.json";
        std::ifstream f(path);
        if (!f) {
            load_error = path + ": cannot be read";
            return;
        }
        std::stringstream ss;
        ss << f.rdbuf();
        pgmio_parse_cfi_constants(ss.str(), path, &all, &load_error);
    });
    if (error) {
        *error = load_error;
    }
    std::vector<PGMIO_CFI_CONSTANTS> out;
    for (const auto& c : all) {
        if (c.density == density_mbit) {
            out.push_back(c);
        }
    }
    return out;
}
