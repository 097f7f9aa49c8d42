#include "kelvo/pgm_user_flash.h"

#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "kelvo_internal.h"

namespace {

using json = nlohmann::json;

bool number(const json& r, const char* key, uint64_t max, uint32_t* out) {
    if (!r.contains(key)) {
        return false;
    }
    const json& v = r[key];
    uint64_t n = 0;
    if (v.is_number_unsigned()) {
        n = v.get<uint64_t>();
    } else if (v.is_number_integer()) {
        if (v.get<int64_t>() < 0) {
            return false;
        }
        n = static_cast<uint64_t>(v.get<int64_t>());
    } else if (!v.is_string() || !kelvo_parse_number(v.get<std::string>(), &n)) {
        return false;
    }
    if (n > max) {
        return false;
    }
    *out = static_cast<uint32_t>(n);
    return true;
}

// Names appear in messages and traces: printable ASCII only.
bool printable(const std::string& s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool PGM_USER_FLASH::parse(const std::string& text, const std::string& source,
                           std::vector<FLASH_DEVICE>* list, std::string* error) {
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception& e) {
        kelvo_set_error(source + ": " + e.what(), error);
        return false;
    }
    if (!doc.is_object() || doc.value("format", json()) != "tamsel-user-flash") {
        kelvo_set_error(source + ": not a user flash list (\"format\": \"tamsel-user-flash\")",
                        error);
        return false;
    }
    if (doc.value("version", json()) != 1) {
        kelvo_set_error(source + ": \"version\" must be 1", error);
        return false;
    }
    if (!doc.contains("flashes") || !doc["flashes"].is_array()) {
        kelvo_set_error(source + ": no \"flashes\" list", error);
        return false;
    }
    const json& flashes = doc["flashes"];
    if (flashes.size() > kMaxEntries) {
        kelvo_set_error(source + ": more than " + std::to_string(kMaxEntries) + " flashes", error);
        return false;
    }
    std::vector<FLASH_DEVICE> out;
    for (std::size_t i = 0; i < flashes.size(); ++i) {
        const json& r = flashes[i];
        const std::string where = source + ": flash " + std::to_string(i + 1);
        if (!r.is_object() || !r.contains("name") || !r["name"].is_string()) {
            kelvo_set_error(where + ": no name", error);
            return false;
        }
        FLASH_DEVICE f;
        f.name = r["name"].get<std::string>();
        if (f.name.empty() || f.name.size() > kMaxNameLength || !printable(f.name)) {
            kelvo_set_error(where + ": the name must be 1 to " + std::to_string(kMaxNameLength) +
                                " printable characters",
                            error);
            return false;
        }
        const std::string what = where + " (\"" + f.name + "\")";
        const json set = r.value("command_set", json());
        if (set != "talvo" && set != "amd") {
            kelvo_set_error(what + ": \"command_set\" must be \"talvo\" or \"amd\"", error);
            return false;
        }
        f.talvo = set == "talvo";
        f.extended_id = 0;
        if (!number(r, "device", 0xFFFF, &f.device_code) ||
            !number(r, "manufacturer", 0xFFFF, &f.manufacturer) ||
            (r.contains("extended_id") && !number(r, "extended_id", 0xFFFFFFFF, &f.extended_id)) ||
            !number(r, "word_typical_us", 0xFFFFFFFF, &f.word_typical_time) ||
            !number(r, "word_max_us", 0xFFFFFFFF, &f.word_max_time) ||
            !number(r, "buffer_typical_us", 0xFFFFFFFF, &f.buffer_typical_time) ||
            !number(r, "buffer_max_us", 0xFFFFFFFF, &f.buffer_max_time)) {
            kelvo_set_error(what + ": a missing or bad number", error);
            return false;
        }
        if (f.word_typical_time > f.word_max_time || f.buffer_typical_time > f.buffer_max_time) {
            kelvo_set_error(what + ": a typical time longer than its maximum", error);
            return false;
        }
        out.push_back(std::move(f));
    }
    *list = std::move(out);
    return true;
}

std::vector<FLASH_DEVICE> PGM_USER_FLASH::get_user_defined_flash(const std::string& path,
                                                                 std::string* error) {
    if (error) {
        error->clear();
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        return {};
    }
    std::string text;
    if (!kelvo_read_text_file(path, kMaxFileBytes, &text, error)) {
        return {};
    }
    std::vector<FLASH_DEVICE> list;
    if (!parse(text, path, &list, error)) {
        return {};
    }
    return list;
}

std::string PGM_USER_FLASH::path_beside(const std::string& settings_file) {
    const std::size_t slash = settings_file.rfind('/');
    return slash == std::string::npos ? "user_flash.json"
                                      : settings_file.substr(0, slash + 1) + "user_flash.json";
}
