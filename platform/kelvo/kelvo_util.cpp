#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "kelvo/pgmio_error.h"
#include "kelvo_internal.h"

namespace {
thread_local std::string t_last_error;
}

std::string PGMIO_ERROR::last() {
    return t_last_error;
}
void PGMIO_ERROR::clear() {
    t_last_error.clear();
}

void kelvo_set_error(const std::string& text, std::string* out) {
    t_last_error = text;
    if (out)
        *out = text;
}

std::string kelvo_lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool kelvo_iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && kelvo_lower(a) == kelvo_lower(b);
}

bool kelvo_parse_decimal(const std::string& text, uint64_t* value) {
    if (text.empty() || text.size() > 19)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *value = v;
    return true;
}

bool kelvo_parse_number(const std::string& text, uint64_t* value) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        if (text.size() > 18)
            return false;
        uint64_t v = 0;
        for (size_t i = 2; i < text.size(); ++i) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else
                return false;
            v = (v << 4) | static_cast<uint64_t>(d);
        }
        *value = v;
        return true;
    }
    return kelvo_parse_decimal(text, value);
}

std::string kelvo_hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

bool kelvo_read_binary_file(const std::string& path, uint64_t max_bytes, std::vector<uint8_t>* out,
                            std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        kelvo_set_error("Can't open file " + path + ": " + std::strerror(errno), error);
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) {
        kelvo_set_error("Can't read file " + path, error);
        return false;
    }
    if (static_cast<uint64_t>(size) > max_bytes) {
        kelvo_set_error("File " + path + " is too large (" + std::to_string(size) + " bytes)",
                        error);
        return false;
    }
    in.seekg(0, std::ios::beg);
    out->assign(static_cast<size_t>(size), 0);
    if (size && !in.read(reinterpret_cast<char*>(out->data()), size)) {
        kelvo_set_error("Can't read file " + path, error);
        return false;
    }
    return true;
}

bool kelvo_read_text_file(const std::string& path, uint64_t max_bytes, std::string* out,
                          std::string* error) {
    std::vector<uint8_t> bytes;
    if (!kelvo_read_binary_file(path, max_bytes, &bytes, error))
        return false;
    out->assign(bytes.begin(), bytes.end());
    return true;
}

bool kelvo_write_file(const std::string& path, const void* data, size_t n, std::string* error) {
    std::random_device rd;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(rd()));
    const std::string tmp = path + suffix;
    // "x": exclusive creation, so an existing file of that name is never overwritten.
    FILE* f = std::fopen(tmp.c_str(), "wbx");
    if (!f) {
        kelvo_set_error("Can't create file " + path + ": " + std::strerror(errno), error);
        return false;
    }
    const bool ok = (n == 0 || std::fwrite(data, 1, n, f) == n) && std::fflush(f) == 0;
    const bool closed = std::fclose(f) == 0;
    if (!ok || !closed || std::rename(tmp.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        std::remove(tmp.c_str());
        kelvo_set_error("Can't write file " + path + ": " + why, error);
        return false;
    }
    return true;
}

std::string kelvo_data_dir() {
    const char* env = std::getenv("TAMSEL_DATA_DIR");
    if (env && *env)
        return env;
#ifdef TAMSEL_DEFAULT_DATA_DIR
    return TAMSEL_DEFAULT_DATA_DIR;
#else
    return "data";
#endif
}
