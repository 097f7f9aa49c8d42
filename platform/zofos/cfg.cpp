// Settings store: named settings (case-insensitive names) and numbered user settings.
#include "zofos/cfg.h"

#include <ini.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

struct STATE {
    std::map<std::string, std::string> values;  // lower-case name -> text
    bool defaults_loaded = false;
    std::optional<std::string> settings_path;  // set by a scoped override
    std::optional<std::string> user_path;      // set by a scoped override
    bool user_loaded = false;
    std::map<std::string, std::string> user_values;  // key text -> value text
};

std::mutex& state_mutex() {
    static std::mutex* m = new std::mutex;  // never destroyed: used from static destructors
    return *m;
}

STATE& state() {
    static STATE* s = new STATE;
    return *s;
}

std::string lower(const char* text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trim(const std::string& text) {
    std::size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1])))
        --e;
    return text.substr(b, e - b);
}

std::optional<bool> parse_switch(const std::string& raw) {
    const std::string t = lower(trim(raw).c_str());
    if (t == "on" || t == "true" || t == "yes" || t == "1")
        return true;
    if (t == "off" || t == "false" || t == "no" || t == "0")
        return false;
    return std::nullopt;
}

// Decimal (int range) or 0x hex (up to 32 bits, kept as the bit pattern).
std::optional<int> parse_int(const std::string& raw) {
    const std::string t = trim(raw);
    std::size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-'))
        negative = t[i++] == '-';
    bool hex = false;
    if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    if (i >= t.size())
        return std::nullopt;
    unsigned long long v = 0;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        v = v * (hex ? 16 : 10) + static_cast<unsigned>(d);
        if (v > 0xFFFFFFFFull)
            return std::nullopt;
    }
    if (hex) {
        if (negative)
            return std::nullopt;
        return static_cast<int>(static_cast<unsigned>(v));
    }
    if (negative) {
        if (v > static_cast<unsigned long long>(INT_MAX) + 1)
            return std::nullopt;
        return static_cast<int>(-static_cast<long long>(v));
    }
    if (v > static_cast<unsigned long long>(INT_MAX))
        return std::nullopt;
    return static_cast<int>(v);
}

std::string config_dir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg)
        return std::string(xdg) + "/tamsel";
    const char* home = std::getenv("HOME");
    if (home && *home)
        return std::string(home) + "/.config/tamsel";
    return ".config/tamsel";
}

std::string settings_path_locked() {
    if (state().settings_path)
        return *state().settings_path;
    const char* env = std::getenv("TAMSEL_INI");
    if (env && *env)
        return env;
    return config_dir() + "/tamsel.ini";
}

std::string user_path_locked() {
    if (state().user_path)
        return *state().user_path;
    const char* env = std::getenv("TAMSEL_USER_INI");
    if (env && *env)
        return env;
    return config_dir() + "/user.ini";
}

using VALUES = std::map<std::string, std::string>;

int collect_value(void* user, const char*, const char* name, const char* value) {
    auto* values = static_cast<VALUES*>(user);
    if (!name)
        return 1;
    (*values)[lower(name)] = value ? value : "";
    return 1;
}

constexpr std::size_t MAX_FILE_BYTES = 1 << 20;
// inih splits longer lines silently; refuse them instead.
constexpr std::size_t MAX_LINE_CHARS = INI_MAX_LINE - 2;

std::string& last_error_locked() {
    static std::string* text = new std::string;
    return *text;
}

enum class PARSE { OK, MISSING, BAD };

PARSE parse_file(const std::string& path, VALUES& out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        const bool missing = errno == ENOENT;
        last_error_locked() = path + ": " + std::strerror(errno);
        return missing ? PARSE::MISSING : PARSE::BAD;
    }
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= MAX_FILE_BYTES)
        text.append(buf, n);
    const bool read_error = std::ferror(f) != 0;
    std::fclose(f);
    if (read_error) {
        last_error_locked() = path + ": cannot be read";
        return PARSE::BAD;
    }
    if (text.size() > MAX_FILE_BYTES) {
        last_error_locked() = path + ": larger than " + std::to_string(MAX_FILE_BYTES) + " bytes";
        return PARSE::BAD;
    }
    std::size_t line = 1, start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (text.find('\0', start) < end) {
            last_error_locked() = path + ": line " + std::to_string(line) + " holds a NUL byte";
            return PARSE::BAD;
        }
        if (end - start > MAX_LINE_CHARS) {
            last_error_locked() = path + ": line " + std::to_string(line) + " is longer than " +
                                  std::to_string(MAX_LINE_CHARS) + " characters";
            return PARSE::BAD;
        }
        start = end + 1;
        ++line;
    }
    const int rc = ini_parse_string(text.c_str(), collect_value, &out);
    if (rc != 0) {
        last_error_locked() = path + ": line " + std::to_string(rc) + " is malformed";
        return PARSE::BAD;
    }
    return PARSE::OK;
}

bool read_file_locked(const std::string& path, bool missing_ok) {
    VALUES parsed;
    const PARSE rc = parse_file(path, parsed);
    if (rc == PARSE::MISSING && missing_ok)
        return true;
    if (rc != PARSE::OK)
        return false;
    for (auto& [k, v] : parsed)
        state().values[k] = v;
    return true;
}

void load_defaults_locked() {
    if (state().defaults_loaded)
        return;
    state().defaults_loaded = true;
    read_file_locked(settings_path_locked(), true);
}

std::optional<std::string> lookup(const char* name) {
    if (!name || !*name)
        return std::nullopt;
    if (const char* env = std::getenv(name))
        return std::string(env);
    std::lock_guard lock(state_mutex());
    load_defaults_locked();
    auto it = state().values.find(lower(name));
    if (it == state().values.end())
        return std::nullopt;
    return it->second;
}

void load_user_locked() {
    if (state().user_loaded)
        return;
    state().user_loaded = true;
    VALUES parsed;
    // A missing profile is empty; an unreadable or malformed one keeps what parsed.
    parse_file(user_path_locked(), parsed);
    state().user_values = std::move(parsed);
}

std::optional<std::string> user_lookup(int number) {
    std::lock_guard lock(state_mutex());
    load_user_locked();
    auto it = state().user_values.find(std::to_string(number));
    if (it == state().user_values.end())
        return std::nullopt;
    return it->second;
}

bool write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool cfg_is_on(const char* name, bool default_value) {
    const auto text = lookup(name);
    if (!text)
        return default_value;
    if (auto b = parse_switch(*text))
        return *b;
    if (auto i = parse_int(*text))
        return *i != 0;
    return default_value;
}

int cfg_get_int_value(const char* name, int default_value) {
    const auto text = lookup(name);
    if (!text)
        return default_value;
    return parse_int(*text).value_or(default_value);
}

std::string cfg_get_value(const char* name, const char* default_value) {
    return lookup(name).value_or(default_value ? default_value : "");
}

bool cfg_read_ini_file(const char* path) {
    if (!path || !*path)
        return false;
    std::lock_guard lock(state_mutex());
    load_defaults_locked();
    return read_file_locked(path, false);
}

bool cfg_read_ini_file() {
    std::lock_guard lock(state_mutex());
    state().defaults_loaded = true;
    return read_file_locked(settings_path_locked(), true);
}

void cfg_set_value(const char* name, const char* text) {
    if (!name || !*name)
        return;
    std::lock_guard lock(state_mutex());
    load_defaults_locked();
    state().values[lower(name)] = text ? text : "";
}

void cfg_clear() {
    std::lock_guard lock(state_mutex());
    state().values.clear();
    state().defaults_loaded = true;  // cleared means empty, not "read the file again"
}

bool cfg_user_ini_is_on(int number, bool default_value) {
    const auto text = user_lookup(number);
    if (!text)
        return default_value;
    if (auto b = parse_switch(*text))
        return *b;
    if (auto i = parse_int(*text))
        return *i != 0;
    return default_value;
}

int cfg_get_user_ini_int_value(int number, int default_value) {
    const auto text = user_lookup(number);
    if (!text)
        return default_value;
    return parse_int(*text).value_or(default_value);
}

void cfg_set_user_ini_int_value(int number, int value) {
    std::lock_guard lock(state_mutex());
    load_user_locked();
    state().user_values[std::to_string(number)] = std::to_string(value);
}

std::string cfg_get_last_error() {
    std::lock_guard lock(state_mutex());
    return last_error_locked();
}

std::string cfg_get_user_ini_path() {
    std::lock_guard lock(state_mutex());
    return user_path_locked();
}

bool cfg_write_user_ini_file() {
    std::lock_guard lock(state_mutex());
    load_user_locked();
    const std::filesystem::path path(user_path_locked());
    std::error_code ec;
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return false;

    std::string data = "; Tamsel user settings\n[user]\n";
    for (const auto& [k, v] : state().user_values)
        data += k + "=" + v + "\n";

    std::string tmp = (dir / (path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0)
        return false;
    bool ok = write_all(fd, data) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    // Make the rename itself durable.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

struct CFG_SCOPED_OVERRIDE::SAVED {
    STATE state;
};

CFG_SCOPED_OVERRIDE::CFG_SCOPED_OVERRIDE() : m_saved(new SAVED) {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string templ = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/tamsel-cfg-XXXXXX";
    if (!::mkdtemp(templ.data())) {
        delete m_saved;
        throw std::runtime_error("cannot create a temporary settings directory " + templ);
    }
    m_directory = templ;
    std::lock_guard lock(state_mutex());
    m_saved->state = state();
    STATE fresh;
    fresh.defaults_loaded = true;
    fresh.settings_path = m_directory + "/tamsel.ini";
    fresh.user_path = m_directory + "/user.ini";
    state() = std::move(fresh);
}

CFG_SCOPED_OVERRIDE::~CFG_SCOPED_OVERRIDE() {
    {
        std::lock_guard lock(state_mutex());
        state() = std::move(m_saved->state);
    }
    delete m_saved;
    if (!m_directory.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_directory, ec);
    }
}

std::string CFG_SCOPED_OVERRIDE::user_ini_path() const {
    return cfg_get_user_ini_path();
}
