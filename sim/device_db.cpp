/*
 * Turns devices.json into DeviceSpec records and answers lookups by device name. instance() loads
 * the file on first use, and parse() checks it and fills two maps: entries_ with the raw JSON
 * object of a device, and devices_ with a spec for those that have a JTAG port. find() serves
 * specs and falls back to three built-in devices, while entry() looks at the raw objects alone.
 * Malformed input raises BenchError.
 */
#include <cstdlib>
#include <fstream>
#include <map>

#include "sim/device.h"

namespace sim {

namespace {

// Accepts an unsigned JSON number or a string of 1 to 8 hex digits, with or without 0x. Negative
// and fractional numbers fail both type checks and throw.
std::uint32_t parse_hex(const nlohmann::json& v, const std::string& what) {
    if (v.is_number_unsigned()) {
        const auto x = v.get<std::uint64_t>();
        if (x > 0xFFFFFFFFu) {
            throw BenchError(what + ": value out of range");
        }
        return static_cast<std::uint32_t>(x);
    }
    if (!v.is_string()) {
        throw BenchError(what + ": expected a hex string");
    }
    const std::string s = v.get<std::string>();
    // The prefix is dropped only when something follows it, so a bare "0x" keeps its x and fails
    // as a bad digit. "0x02A110DD" leaves 10 - 2 = 8 digits, the most that fit in 32 bits.
    std::size_t i = (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) ? 2 : 0;
    if (i == s.size() || s.size() - i > 8) {
        throw BenchError(what + ": bad hex value \"" + s + "\"");
    }
    std::uint32_t x = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            throw BenchError(what + ": bad hex value \"" + s + "\"");
        }
        x = x << 4 | d;
    }
    return x;
}

// The demo chain works even before the database names its devices.
std::optional<DeviceSpec> builtin(const std::string& name) {
    DeviceSpec s;
    s.name = name;
    if (name == "VF2A20" || name == "VF5C40") {
        s.ir_length = 10;
        s.idcode = name == "VF2A20" ? 0x02A110DDu : 0x02B220DDu;
        // Clears the top four bits, which hold the version field of a JTAG IDCODE.
        s.idcode_mask = 0x0FFFFFFF;
        s.instructions[3] = 0x006;
        return s;
    }
    if (name == "NOID8") {
        s.ir_length = 8;
        return s;
    }
    return std::nullopt;
}

}  // namespace

DeviceDatabase DeviceDatabase::parse(const nlohmann::json& j) {
    DeviceDatabase db;
    if (!j.is_object() || !j.contains("devices") || !j["devices"].is_array()) {
        throw BenchError("device database: no \"devices\" array");
    }
    // Device-info records by name; a device whose "info" names none simply has no record.
    std::map<std::string, const nlohmann::json*> infos;
    if (j.contains("device_info") && j["device_info"].is_array()) {
        for (const auto& r : j["device_info"]) {
            if (r.is_object() && r.contains("name") && r["name"].is_string()) {
                // emplace keeps the first record when a name repeats. The pointers lead into j, so
                // they are good only while parse runs; a spec takes a copy of its record.
                infos.emplace(r["name"].get<std::string>(), &r);
            }
        }
    }
    for (const auto& d : j["devices"]) {
        if (!d.is_object() || !d.contains("name") || !d["name"].is_string()) {
            throw BenchError("device database: a device without a name");
        }
        DeviceSpec s;
        s.name = d["name"].get<std::string>();
        // Stored before the JTAG checks, so entry() also finds devices that never get a spec. If a
        // name repeats, the later object replaces the earlier one.
        db.entries_[s.name] = d;
        const std::string what = "device database, " + s.name;
        if (!d.contains("jtag") || !d["jtag"].is_object()) {
            continue;  // not a JTAG device (serial configuration devices and the like)
        }
        const auto& jt = d["jtag"];
        if (!jt.contains("ir_length") || !jt["ir_length"].is_number_unsigned()) {
            throw BenchError(what + ": no ir_length");
        }
        const auto irl = jt["ir_length"].get<std::uint64_t>();
        if (irl == 0) {
            continue;  // no JTAG port
        }
        if (irl > 255) {
            throw BenchError(what + ": ir_length out of range");
        }
        s.ir_length = static_cast<unsigned>(irl);
        if (jt.contains("idcodes")) {
            if (!jt["idcodes"].is_array()) {
                throw BenchError(what + ": idcodes is not an array");
            }
            if (!jt["idcodes"].empty()) {
                // Only the first listed IDCODE is used. An empty list leaves idcode unset, just as
                // a missing list does.
                const auto& e = jt["idcodes"][0];
                if (!e.is_object() || !e.contains("value")) {
                    throw BenchError(what + ": idcode without a value");
                }
                s.idcode = parse_hex(e["value"], what + " idcode");
                s.idcode_mask =
                    e.contains("mask") ? parse_hex(e["mask"], what + " mask") : 0xFFFFFFFFu;
            }
        }
        if (jt.contains("instructions")) {
            if (!jt["instructions"].is_object()) {
                throw BenchError(what + ": instructions is not an object");
            }
            for (const auto& [k, v] : jt["instructions"].items()) {
                char* end = nullptr;
                // strtoul stops at the first character that is not a digit, so "3x" leaves end on
                // the x and is refused. A number too large for unsigned long comes back as the
                // maximum and fails the limit.
                const unsigned long idx = std::strtoul(k.c_str(), &end, 10);
                if (k.empty() || *end != '\0' || idx > 66) {
                    throw BenchError(what + ": bad instruction index \"" + k + "\"");
                }
                s.instructions[static_cast<unsigned>(idx)] = parse_hex(v, what + " opcode");
            }
        }
        s.entry = d;
        if (d.contains("info") && d["info"].is_string()) {
            auto it = infos.find(d["info"].get<std::string>());
            if (it != infos.end()) {
                s.info = *it->second;
            }
        }
        db.devices_[s.name] = std::move(s);
    }
    return db;
}

const DeviceDatabase& DeviceDatabase::instance() {
    // If the lambda throws, the static stays uninitialised and the next call reads the file again.
    static const DeviceDatabase db = [] {
        const char* env = std::getenv("TAMSEL_DATA_DIR");
        const std::string dir = env && *env ? env : TAMSEL_DEFAULT_DATA_DIR;
        std::ifstream f(dir + "/devices.json");
        if (!f) {
            return DeviceDatabase{};
        }
        nlohmann::json j;
        try {
            j = nlohmann::json::parse(f);
        } catch (const nlohmann::json::exception& e) {
            throw BenchError(dir + "/devices.json: " + e.what());
        }
        return parse(j);
    }();
    return db;
}

const nlohmann::json* DeviceDatabase::entry(const std::string& name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

// Returns a copy. A database spec takes precedence over a built-in one of the same name.
std::optional<DeviceSpec> DeviceDatabase::find(const std::string& name) const {
    auto it = devices_.find(name);
    if (it != devices_.end()) {
        return it->second;
    }
    return builtin(name);
}

}  // namespace sim
