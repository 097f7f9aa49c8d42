// Message objects, posting, suppression, registration, internal errors and debug traces.
#include "murla/msg.h"

#include "zofos/cfg.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

namespace {

std::string vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return format;
    if (static_cast<std::size_t>(n) < sizeof small)
        return std::string(small, static_cast<std::size_t>(n));
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string cformat(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string cformat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = vformat(format, args);
    va_end(args);
    return out;
}

// The "!...!" part of a placeholder: printf flags, width, precision, an optional length
// modifier (ignored: arguments are 64-bit) and one conversion letter.
struct SPEC {
    std::string flags_width;  // e.g. "08" or "-10.3"
    char conversion = 's';
};

// Width and precision stay small so a bad format cannot ask for a huge text.
bool parse_small_number(const std::string& text, std::size_t& i) {
    unsigned v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        v = v * 10 + static_cast<unsigned>(text[i++] - '0');
        if (v > 1024)
            return false;
    }
    return true;
}

bool parse_spec(const std::string& text, SPEC& spec) {
    std::size_t i = 0;
    while (i < text.size() && std::strchr("-+ 0#", text[i]))
        ++i;
    if (i > 5 || !parse_small_number(text, i))
        return false;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (!parse_small_number(text, i))
            return false;
    }
    spec.flags_width = text.substr(0, i);
    if (text.compare(i, 3, "I64") == 0)
        i += 3;
    else
        while (i < text.size() && (text[i] == 'l' || text[i] == 'h'))
            ++i;
    if (i + 1 != text.size())
        return false;
    spec.conversion = text[i];
    return std::strchr("diuxXocs", spec.conversion) != nullptr;
}

std::string format_arg(const SPEC& spec, const MSG_ARG& arg) {
    const std::string& fw = spec.flags_width;
    if (const auto* s = std::get_if<std::string>(&arg)) {
        // A text in an integer slot is shown as it is.
        if (spec.conversion != 's')
            return *s;
        return cformat(("%" + fw + "s").c_str(), s->c_str());
    }
    const long long v = std::get<long long>(arg);
    switch (spec.conversion) {
        case 'd':
        case 'i':
            return cformat(("%" + fw + "lld").c_str(), v);
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            // Negative values in an unsigned slot show their 32-bit pattern when they fit.
            unsigned long long u = static_cast<unsigned long long>(v);
            if (v < 0 && v >= -2147483648LL)
                u = static_cast<unsigned>(static_cast<int>(v));
            const std::string f = "%" + fw + "ll" + spec.conversion;
            return cformat(f.c_str(), u);
        }
        case 'c':
            return cformat(("%" + fw + "c").c_str(),
                           static_cast<int>(static_cast<unsigned char>(v)));
        default:
            return cformat(("%" + fw + "lld").c_str(), v);
    }
}

struct SINK_STATE {
    std::mutex mutex;
    std::shared_ptr<const MSG_SINK> sink;
};

SINK_STATE& sink_state() {
    static SINK_STATE* s =
        new SINK_STATE;  // never destroyed: posts may come from static destructors
    return *s;
}

void default_sink(const MSG_BASE& msg) {
    const std::string line = msg_format_line(msg) + "\n";
    std::fputs(line.c_str(), stderr);
}

struct REGISTRY {
    std::mutex mutex;
    std::multimap<unsigned, int> kinds;
};

REGISTRY& registry() {
    static REGISTRY* r = new REGISTRY;
    return *r;
}

std::atomic<int> g_debug_override{-1};

std::mutex& debug_mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

}  // namespace

MSG_BASE::~MSG_BASE() = default;

MSG_BASE::MSG_BASE(MSG_KIND kind, const char* text_and_id)
    : m_kind(kind), m_null(text_and_id == nullptr) {
    if (m_null)
        return;
    const std::string all(text_and_id);
    const std::size_t slash = all.rfind('/');
    if (slash == std::string::npos) {
        m_format = all;
    } else {
        m_format = all.substr(0, slash);
        m_id = all.substr(slash + 1);
    }
}

void MSG_BASE::fill_args(std::initializer_list<MSG_ARG> args) {
    m_args.assign(args.begin(), args.end());
}

void MSG_BASE::fill_args(std::vector<MSG_ARG> args) {
    m_args = std::move(args);
}

std::string MSG_BASE::text() const {
    const std::string& f = m_format;
    std::string out;
    out.reserve(f.size());
    std::size_t i = 0;
    while (i < f.size()) {
        if (f[i] != '%' || i + 1 >= f.size()) {
            out += f[i++];
            continue;
        }
        if (f[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        if (f[i + 1] < '1' || f[i + 1] > '9') {
            out += f[i++];
            continue;
        }
        std::size_t j = i + 1;
        unsigned n = static_cast<unsigned>(f[j++] - '0');
        if (j < f.size() && f[j] >= '0' && f[j] <= '9')
            n = n * 10 + static_cast<unsigned>(f[j++] - '0');
        SPEC spec;
        if (j < f.size() && f[j] == '!') {
            const std::size_t close = f.find('!', j + 1);
            if (close == std::string::npos || !parse_spec(f.substr(j + 1, close - j - 1), spec)) {
                // Not a placeholder after all: keep the text as written.
                out += f[i++];
                continue;
            }
            j = close + 1;
        }
        if (n > m_args.size()) {
            out.append(f, i, j - i);  // missing argument: leave the placeholder visible
        } else {
            out += format_arg(spec, m_args[n - 1]);
        }
        i = j;
    }
    return out;
}

void MSG_BASE::post() const {
    if (m_null)
        return;
    std::shared_ptr<const MSG_SINK> sink;
    {
        std::lock_guard lock(sink_state().mutex);
        sink = sink_state().sink;
    }
    // Called outside the lock so that a sink may post or swap sinks itself.
    if (sink && *sink)
        (*sink)(*this);
    else
        default_sink(*this);
}

MSG_SINK msg_set_sink(MSG_SINK sink) {
    auto next = sink ? std::make_shared<const MSG_SINK>(std::move(sink)) : nullptr;
    std::shared_ptr<const MSG_SINK> previous;
    {
        std::lock_guard lock(sink_state().mutex);
        previous = std::exchange(sink_state().sink, std::move(next));
    }
    return previous ? *previous : MSG_SINK();
}

std::string msg_format_line(const MSG_BASE& msg) {
    const char* kind = "Error";
    switch (msg.kind()) {
        case MSG_KIND::ERROR:
            kind = "Error";
            break;
        case MSG_KIND::INFO:
            kind = "Info";
            break;
        case MSG_KIND::WARNING:
            kind = "Warning";
            break;
        case MSG_KIND::PROMPT:
            kind = "Prompt";
            break;
    }
    std::string line = kind;
    if (msg.number() != 0)
        line += " (" + std::to_string(msg.number()) + ")";
    return line + ": " + msg.text();
}

MSG_INDEX& MSG_INDEX::get_default_index() {
    static MSG_INDEX* index = new MSG_INDEX;
    return *index;
}

bool MSG_INDEX::is_suppressed(unsigned number) const {
    std::lock_guard lock(m_mutex);
    return std::find(m_suppressed.begin(), m_suppressed.end(), number) != m_suppressed.end();
}

void MSG_INDEX::suppress(unsigned number) {
    std::lock_guard lock(m_mutex);
    if (std::find(m_suppressed.begin(), m_suppressed.end(), number) == m_suppressed.end())
        m_suppressed.push_back(number);
}

void MSG_INDEX::unsuppress(unsigned number) {
    std::lock_guard lock(m_mutex);
    std::erase(m_suppressed, number);
}

void MSG_INDEX::clear() {
    std::lock_guard lock(m_mutex);
    m_suppressed.clear();
}

bool MSG_INDEX::load(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    // Read whole, bounded: a suppression list is a few lines, and a zero byte or an endless
    // line can only mean a damaged file.
    constexpr std::size_t max_size = 1u << 20;
    std::string text;
    char buf[4096];
    std::size_t got = 0;
    bool ok = true;
    while (ok && (got = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, got);
        ok = text.size() <= max_size;
    }
    if (std::ferror(f))
        ok = false;
    std::fclose(f);
    if (!ok || text.find('\0') != std::string::npos)
        return false;
    std::vector<unsigned> numbers;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string::npos)
            eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        if (const std::size_t hash = line.find('#'); hash != std::string::npos)
            line.resize(hash);
        const std::size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos)
            continue;
        const std::size_t e = line.find_last_not_of(" \t\r");
        const std::string word = line.substr(b, e - b + 1);
        char* end = nullptr;
        errno = 0;
        const unsigned long v = std::strtoul(word.c_str(), &end, 10);
        if (word[0] < '0' || word[0] > '9' || *end != '\0' || errno != 0 || v > 0xFFFFFFFFul)
            return false;
        numbers.push_back(static_cast<unsigned>(v));
    }
    // A bad list changes nothing; a good one adds to what is suppressed already.
    for (unsigned n : numbers)
        suppress(n);
    return true;
}

MSG_ID_REGISTRAR::MSG_ID_REGISTRAR(const unsigned* numbers, const int* kinds, std::size_t count) {
    if (!numbers || !kinds)
        return;
    std::lock_guard lock(registry().mutex);
    for (std::size_t i = 0; i < count; ++i) {
        registry().kinds.emplace(numbers[i], kinds[i]);
        m_numbers.push_back(numbers[i]);
    }
}

MSG_ID_REGISTRAR::~MSG_ID_REGISTRAR() {
    std::lock_guard lock(registry().mutex);
    for (unsigned n : m_numbers) {
        auto it = registry().kinds.find(n);
        if (it != registry().kinds.end())
            registry().kinds.erase(it);
    }
}

bool msg_is_registered(unsigned number, int* kind) {
    std::lock_guard lock(registry().mutex);
    auto it = registry().kinds.find(number);
    if (it == registry().kinds.end())
        return false;
    if (kind)
        *kind = it->second;
    return true;
}

MSG_INTERNAL_ERROR::MSG_INTERNAL_ERROR(std::string expression, std::string component,
                                       std::string file, int line)
    : std::runtime_error("Internal error in " + component + " at " + file + ":" +
                         std::to_string(line) + ": " + expression),
      m_expression(std::move(expression)),
      m_component(std::move(component)),
      m_file(std::move(file)),
      m_line(line) {}

void MSG_INTERNAL_ERROR::report(const char* expression, const char* component, const char* file,
                                int line) {
    throw MSG_INTERNAL_ERROR(expression ? expression : "", component ? component : "",
                             file ? file : "", line);
}

void msg_set_debug_level(int level) {
    g_debug_override.store(level < 0 ? -1 : level);
}

int msg_get_debug_level() {
    const int forced = g_debug_override.load();
    if (forced >= 0)
        return forced;
    if (const char* env = std::getenv("MURLA_DEBUG_LEVEL"); env && *env) {
        char* end = nullptr;
        const long v = std::strtol(env, &end, 10);
        if (*end == '\0' && v >= 0 && v <= 1000)
            return static_cast<int>(v);
    }
    return cfg_get_int_value("msg_debug_level", 0);
}

void msg_local_vdebug(const char* component, int level, const char* format, va_list args) {
    if (!format || level > msg_get_debug_level())
        return;
    std::string text = vformat(format, args);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    const std::string prefix = std::string(component ? component : "") + ": ";
    std::string lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = text.find('\n', start);
        lines += prefix +
                 text.substr(start, nl == std::string::npos ? std::string::npos : nl - start) +
                 "\n";
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    std::lock_guard lock(debug_mutex());
    const char* path = std::getenv("MURLA_DEBUG_FILE");
    std::FILE* f = (path && *path) ? std::fopen(path, "a") : nullptr;
    std::fputs(lines.c_str(), f ? f : stderr);
    if (f)
        std::fclose(f);
}

void msg_local_debug(const char* component, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    msg_local_vdebug(component, level, format, args);
    va_end(args);
}
