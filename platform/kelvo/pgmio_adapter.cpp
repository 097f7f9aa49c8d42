#include "kelvo/pgmio_adapter.h"

#include <mutex>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "kelvo_internal.h"

using json = nlohmann::json;

namespace {

constexpr uint64_t k_max_file_bytes = 1u << 20;
constexpr size_t k_max_adapters = 1024;
constexpr size_t k_max_entries = 2048;
constexpr size_t k_max_name = 64;

struct PARSE_ERROR : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& where, const std::string& why) {
    throw PARSE_ERROR(where + ": " + why);
}

uint64_t to_number(const json& v, const std::string& where, const std::string& what, uint64_t max) {
    uint64_t x = 0;
    if (v.is_number_unsigned()) {
        x = v.get<uint64_t>();
    } else if (!v.is_string() || !kelvo_parse_number(v.get<std::string>(), &x)) {
        fail(where, what + " is not a non-negative number");
    }
    if (x > max)
        fail(where, what + " out of range: " + std::to_string(x));
    return x;
}

uint64_t field(const json& o, const char* key, const std::string& where, uint64_t max) {
    auto it = o.find(key);
    if (it == o.end())
        fail(where, std::string("missing \"") + key + "\"");
    return to_number(*it, where, std::string("\"") + key + "\"", max);
}

const json& list(const json& o, const char* key, const std::string& where) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_array() || it->size() > k_max_entries)
        fail(where, std::string("\"") + key + "\" is not a list of at most " +
                        std::to_string(k_max_entries) + " entries");
    return *it;
}

class LOADER {
  public:
    explicit LOADER(std::string source) : m_source(std::move(source)) {}

    std::vector<PGMIO_ADAPTER_MAPPING> load(const json& root) {
        if (!root.is_object())
            fail(m_source, "not a JSON object");
        if (auto f = root.find("format"); f != root.end() && (!f->is_number() || *f != 1))
            fail(m_source, "unsupported \"format\"");
        const json& adapters = list(root, "adapters", m_source);
        if (adapters.size() > k_max_adapters)
            fail(m_source, "too many adapters");
        std::vector<PGMIO_ADAPTER_MAPPING> out;
        std::set<unsigned> ids;
        for (size_t i = 0; i < adapters.size(); ++i) {
            PGMIO_ADAPTER_MAPPING a = adapter(adapters[i], i);
            if (!ids.insert(a.m_id).second)
                fail(m_source + ": adapter entry " + std::to_string(i),
                     "adapter id " + std::to_string(a.m_id) + " given twice");
            out.push_back(std::move(a));
        }
        return out;
    }

  private:
    PGMIO_ADAPTER_MAPPING adapter(const json& a, size_t index) {
        std::string where = m_source + ": adapter entry " + std::to_string(index);
        if (!a.is_object())
            fail(where, "not an object");
        PGMIO_ADAPTER_MAPPING m;
        m.m_id = static_cast<unsigned>(field(a, "id", where, 0xFFFFFFFFu));
        where += " (id " + std::to_string(m.m_id) + ")";
        m.m_name = text(a, "name", where);
        m.m_channels =
            static_cast<unsigned>(field(a, "channels", where, PGMIO_ADAPTER_MAPPING::MAX_CHANNELS));
        if (m.m_channels < 2)
            fail(where, "an adapter needs at least one channel (\"channels\" counts channel 0)");
        m.m_highest_group = static_cast<unsigned>(field(a, "highest_group", where, 255));
        m.m_pins = pin_pairs(a, "pins", where, m.m_channels);
        // "C" carries each JTAG pin's channel in one byte.
        for (const char* jtag : {"tck", "tdi", "tdo", "tms"}) {
            const int c = m.get_pin_to_channel(jtag);
            if (c < 1 || c > 255)
                fail(where, std::string("JTAG pin \"") + jtag + "\" needs a channel from 1 to 255");
        }
        const json& dies = list(a, "dies", where);
        for (size_t k = 0; k < dies.size(); ++k) {
            m.m_dies.push_back(die(dies[k], where + " die entry " + std::to_string(k), m));
        }
        return m;
    }

    PGMIO_ADAPTER_DIE die(const json& d, std::string where, const PGMIO_ADAPTER_MAPPING& m) {
        if (!d.is_object())
            fail(where, "not an object");
        PGMIO_ADAPTER_DIE out;
        out.die_type = static_cast<unsigned>(field(d, "die", where, 0xFFFFFFFFu));
        if (m.get_die(out.die_type) != nullptr)
            fail(where, "die type " + std::to_string(out.die_type) + " given twice");
        for (const json& p : list(d, "pins", where))
            out.pin_counts.push_back(static_cast<unsigned>(to_number(p, where, "pin count", 4096)));
        out.p2c = pin_pairs(d, "p2c", where, m.m_channels);
        const bool any =
            d.contains("sdin") || d.contains("rdin") || d.contains("sco") || d.contains("rdo_sdo");
        if (any) {
            out.has_pin_lists = true;
            // These lists carry one channel byte per entry.
            out.sdin = channel_masks(d, "sdin", where, m.m_channels);
            out.rdin = channel_masks(d, "rdin", where, m.m_channels);
            out.sco = channel_masks(d, "sco", where, m.m_channels);
            for (const json& c : list(d, "rdo_sdo", where))
                out.rdo_sdo.push_back(channel(c, where, m.m_channels, 255));
        }
        // "seats" is the bench's: which channels sense a device seated in each place.
        if (auto s = d.find("seats"); s != d.end())
            for (const json& c : list(d, "seats", where))
                channel(c, where, m.m_channels, PGMIO_ADAPTER_MAPPING::MAX_CHANNELS);
        return out;
    }

    static std::string text(const json& o, const char* key, const std::string& where) {
        auto it = o.find(key);
        if (it == o.end())
            return {};
        if (!it->is_string() || it->get<std::string>().size() > k_max_name)
            fail(where, std::string("\"") + key + "\" is not a text of at most " +
                            std::to_string(k_max_name) + " characters");
        return it->get<std::string>();
    }

    static int channel(const json& v, const std::string& where, unsigned channels, unsigned max) {
        const uint64_t c = to_number(v, where, "channel", 0xFFFFFFFFu);
        if (c < 1 || c >= channels || c > max)
            fail(where, "channel " + std::to_string(c) + " is not a channel of the adapter");
        return static_cast<int>(c);
    }

    static std::vector<PGMIO_CHANNEL_PIN_PAIR> pin_pairs(const json& o, const char* key,
                                                         const std::string& where,
                                                         unsigned channels) {
        std::vector<PGMIO_CHANNEL_PIN_PAIR> out;
        for (const json& e : list(o, key, where)) {
            if (!e.is_array() || e.size() != 2 || !e[0].is_string() ||
                e[0].get<std::string>().empty() || e[0].get<std::string>().size() > k_max_name)
                fail(where, std::string("\"") + key + "\" entries are [pin name, channel]");
            out.push_back({e[0].get<std::string>(),
                           channel(e[1], where, channels, PGMIO_ADAPTER_MAPPING::MAX_CHANNELS)});
        }
        return out;
    }

    static std::vector<PGMIO_CHANNEL_MASK> channel_masks(const json& o, const char* key,
                                                         const std::string& where,
                                                         unsigned channels) {
        std::vector<PGMIO_CHANNEL_MASK> out;
        if (!o.contains(key))
            return out;
        for (const json& e : list(o, key, where)) {
            if (!e.is_array() || e.size() != 2)
                fail(where, std::string("\"") + key + "\" entries are [channel, mask]");
            const int c = channel(e[0], where, channels, 255);
            const auto mask = static_cast<uint32_t>(to_number(e[1], where, "mask", 0xFFFFFFFFu));
            if (mask == 0)
                fail(where, std::string("\"") + key + "\" mask 0");
            out.push_back({c, mask});
        }
        return out;
    }

    std::string m_source;
};

}  // namespace

int PGMIO_ADAPTER_MAPPING::get_pin_to_channel(const std::string& pin) const {
    for (const PGMIO_CHANNEL_PIN_PAIR& p : m_pins)
        if (kelvo_iequals(p.pin, pin))
            return p.channel;
    return -1;
}

const PGMIO_ADAPTER_DIE* PGMIO_ADAPTER_MAPPING::get_die(unsigned die_type) const {
    for (const PGMIO_ADAPTER_DIE& d : m_dies)
        if (d.die_type == die_type)
            return &d;
    return nullptr;
}

bool PGMIO_ADAPTER_MAPPING::is_device_supported(unsigned die_type, unsigned n_pins) const {
    const PGMIO_ADAPTER_DIE* d = get_die(die_type);
    if (d == nullptr)
        return false;
    for (unsigned n : d->pin_counts)
        if (n == n_pins)
            return true;
    return false;
}

bool PGMIO_ADAPTER_MAPPING::is_die_type_supported(unsigned die_type) const {
    return get_die(die_type) != nullptr;
}

const std::vector<PGMIO_CHANNEL_PIN_PAIR>* PGMIO_ADAPTER_MAPPING::get_p2c_list(
    unsigned die_type) const {
    const PGMIO_ADAPTER_DIE* d = get_die(die_type);
    return d ? &d->p2c : nullptr;
}

const std::vector<PGMIO_CHANNEL_MASK>* PGMIO_ADAPTER_MAPPING::get_sdin_list(
    unsigned die_type) const {
    const PGMIO_ADAPTER_DIE* d = get_die(die_type);
    return d && d->has_pin_lists ? &d->sdin : nullptr;
}

const std::vector<PGMIO_CHANNEL_MASK>* PGMIO_ADAPTER_MAPPING::get_rdin_list(
    unsigned die_type) const {
    const PGMIO_ADAPTER_DIE* d = get_die(die_type);
    return d && d->has_pin_lists ? &d->rdin : nullptr;
}

const std::vector<PGMIO_CHANNEL_MASK>* PGMIO_ADAPTER_MAPPING::get_sco_list(
    unsigned die_type) const {
    const PGMIO_ADAPTER_DIE* d = get_die(die_type);
    return d && d->has_pin_lists ? &d->sco : nullptr;
}

const std::vector<int>* PGMIO_ADAPTER_MAPPING::get_rdo_sdo_list(unsigned die_type) const {
    const PGMIO_ADAPTER_DIE* d = get_die(die_type);
    return d && d->has_pin_lists ? &d->rdo_sdo : nullptr;
}

namespace {
std::mutex& manager_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace

PGMIO_ADAPTER_MANAGER* PGMIO_ADAPTER_MANAGER::get_instance() {
    static PGMIO_ADAPTER_MANAGER instance;
    return &instance;
}

bool PGMIO_ADAPTER_MANAGER::begin() {
    std::lock_guard<std::mutex> g(manager_mutex());
    ++m_sessions;
    if (!m_loaded && m_load_error.empty()) {
        std::vector<PGMIO_ADAPTER_MAPPING> adapters;
        if (load_database_file(default_path(), &adapters, &m_load_error)) {
            m_adapters = std::move(adapters);
            m_loaded = true;
        }
    }
    return m_loaded;
}

void PGMIO_ADAPTER_MANAGER::end() {
    std::lock_guard<std::mutex> g(manager_mutex());
    if (m_sessions > 0)
        --m_sessions;
}

const PGMIO_ADAPTER_MAPPING* PGMIO_ADAPTER_MANAGER::get_adapter_info(unsigned adapter_id) const {
    std::lock_guard<std::mutex> g(manager_mutex());
    if (m_sessions == 0 || !m_loaded)
        return nullptr;
    for (const PGMIO_ADAPTER_MAPPING& a : m_adapters)
        if (a.m_id == adapter_id)
            return &a;
    return nullptr;
}

std::string PGMIO_ADAPTER_MANAGER::default_path() {
    return kelvo_data_dir() + "/adapters.json";
}

bool PGMIO_ADAPTER_MANAGER::load_database_text(const std::string& text, const std::string& source,
                                               std::vector<PGMIO_ADAPTER_MAPPING>* adapters,
                                               std::string* error) {
    json root;
    try {
        root = json::parse(text);
    } catch (const json::exception& e) {
        kelvo_set_error(source + ": " + e.what(), error);
        return false;
    }
    try {
        *adapters = LOADER(source).load(root);
    } catch (const PARSE_ERROR& e) {
        kelvo_set_error(e.what(), error);
        return false;
    }
    return true;
}

bool PGMIO_ADAPTER_MANAGER::load_database_file(const std::string& path,
                                               std::vector<PGMIO_ADAPTER_MAPPING>* adapters,
                                               std::string* error) {
    std::string text;
    if (!kelvo_read_text_file(path, k_max_file_bytes, &text, error))
        return false;
    return load_database_text(text, path, adapters, error);
}
