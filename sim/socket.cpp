/*
 * Simulates the adapter socket on a cable: which adapter is fitted, what device sits in it, which
 * supply levels and pin drivers are on, and whether the device is therefore powered and reachable
 * over JTAG. SocketConfig comes from the bench file and SocketWiring from the adapter database;
 * SocketAdapter combines them with the cable's chain. Requests arrive through set() and get() as a
 * short name plus a byte buffer, and get() also runs batches of pin commands. Changes to the
 * supply, the output switch or the JTAG pins go through update_connection(), which recomputes
 * power and tells the chain, the socket model and the pin device. Pin changes go through drive(),
 * which reports only the edges the device would see.
 */
#include "sim/socket.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>

#include "vesk/zep.h"

namespace sim {

namespace {

std::string upper(std::string s) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char can hold.
    for (char& c : s) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

// Reads the first four bytes with the least significant first. A shorter buffer counts as
// zero-extended, so {0x34, 0x12} gives 0x1234; callers that need a full word check the size
// themselves.
std::uint32_t le32(const std::vector<std::uint8_t>& b) {
    std::uint32_t x = 0;
    for (std::size_t i = 0; i < 4 && i < b.size(); ++i) {
        x |= std::uint32_t{b[i]} << (8 * i);
    }
    return x;
}

std::vector<std::uint8_t> bytes32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// Accepts a JSON unsigned integer or a string holding one, and throws for anything else, including
// negative numbers and fractions. The text in what only names the place in the error message.
unsigned number(const nlohmann::json& v, const std::string& what) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFu) {
        return v.get<unsigned>();
    }
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        char* end = nullptr;
        // Base 0 lets the prefix choose the radix: "0x1F" is 31, "31" is 31 and "010" is 8. The
        // end pointer must reach the terminator, so "12ab" is rejected rather than read as 12.
        const unsigned long long x = std::strtoull(s.c_str(), &end, 0);
        if (!s.empty() && *end == '\0' && x <= 0xFFFFFFFFu) {
            return static_cast<unsigned>(x);
        }
    }
    throw BenchError(what + ": expected an unsigned 32-bit number");
}

// A missing key counts as an empty list, while a key of another type is an error. The result is a
// reference into o or to the static empty array, so o must outlive its use.
const nlohmann::json& array_of(const nlohmann::json& o, const char* key, const std::string& what) {
    static const nlohmann::json empty = nlohmann::json::array();
    // The const operator[] of nlohmann::json must not be used with an absent key, so this test has
    // to come before the accesses below.
    if (!o.contains(key)) {
        return empty;
    }
    if (!o[key].is_array()) {
        throw BenchError(what + ": \"" + key + "\" must be an array");
    }
    return o[key];
}

// Channel of a [name, channel] or [channel, mask] entry.
unsigned entry_channel(const nlohmann::json& e, std::size_t index, const std::string& what) {
    if (!e.is_array() || e.size() != 2) {
        throw BenchError(what + ": malformed pin entry");
    }
    return number(e[index], what);
}

// Data word 2 (the supply) of the device's first tree: a plain word list, or the words of the
// first parameter record of a CPLD tree.
std::optional<std::uint32_t> supply_word(const nlohmann::json& e) {
    // Each level is tested before it is indexed, because a database entry of another shape is no
    // error here: the caller then falls back to its default supply.
    if (!e.is_object() || !e.contains("pcf") || !e["pcf"].is_array() || e["pcf"].empty() ||
        !e["pcf"][0].is_object()) {
        return std::nullopt;
    }
    const nlohmann::json& tree = e["pcf"][0];
    const nlohmann::json* words = nullptr;
    if (tree.contains("parameters") && tree["parameters"].is_array()) {
        words = &tree["parameters"];
    } else if (tree.contains("cpld") && tree["cpld"].is_object() &&
               tree["cpld"].contains("parameters") && tree["cpld"]["parameters"].is_array() &&
               !tree["cpld"]["parameters"].empty() && tree["cpld"]["parameters"][0].is_object() &&
               tree["cpld"]["parameters"][0].contains("words")) {
        words = &tree["cpld"]["parameters"][0]["words"];
    }
    // Index 2 is read below, so at least three words are needed.
    if (words == nullptr || !words->is_array() || words->size() <= 2 ||
        !(*words)[2].is_number_unsigned()) {
        return std::nullopt;
    }
    return (*words)[2].get<std::uint32_t>();
}

// The function-local static is built on first use, so a model can be registered during static
// initialisation of another source file, whatever the order.
std::map<std::string, SocketDeviceFactory>& socket_models() {
    static std::map<std::string, SocketDeviceFactory> models;
    return models;
}

// The adapter's own letters; the others go to the device's socket model.
bool adapter_letter(const std::string& name) {
    // Names longer than one character are not the adapter's, so with a socket model installed they
    // go to it. Batch names are the exception: get() picks them out before it asks here.
    return name.size() == 1 && std::string("EbCzuytxDAwvjicdg").find(name[0]) != std::string::npos;
}

}  // namespace

// Registering a name a second time replaces the earlier factory. SocketAdapter looks the name up
// when it is constructed, so registration must come before that.
void register_socket_model(const std::string& name, SocketDeviceFactory factory) {
    socket_models()[name] = std::move(factory);
}

// Wiring ---------------------------------------------------------------------------------------

std::optional<SocketWiring> SocketWiring::parse(const nlohmann::json& db, unsigned id) {
    const std::string what = "adapter database";
    if (!db.is_object()) {
        throw BenchError(what + ": not an object");
    }
    for (const auto& a : array_of(db, "adapters", what)) {
        if (!a.is_object() || !a.contains("id") || number(a["id"], what) != id) {
            continue;
        }
        const std::string w = what + " adapter " + std::to_string(id);
        SocketWiring s;
        s.id = id;
        s.channels = a.contains("channels") ? number(a["channels"], w) : 0;
        s.highest_group = a.contains("highest_group") ? number(a["highest_group"], w) : 0;
        if (a.contains("levels_max_mv")) {
            const auto& l = array_of(a, "levels_max_mv", w);
            if (l.size() != 4) {
                throw BenchError(w + ": \"levels_max_mv\" needs four generators");
            }
            for (std::size_t g = 0; g < 4; ++g) {
                s.levels_max_mv[g] = number(l[g], w);
            }
        }
        // The channels of the adapter's own pins, used as the starting set for each die below,
        // since those contacts exist whichever die is fitted.
        std::set<unsigned> own;
        for (const auto& p : array_of(a, "pins", w)) {
            if (!p.is_array() || p.size() != 2 || !p[0].is_string()) {
                throw BenchError(w + ": malformed pin entry");
            }
            // Names are stored in upper case; the open pins of the bench file are converted the
            // same way, and the JTAG lookup uses upper-case names. Without this the lookups would
            // miss.
            s.pins[upper(p[0].get<std::string>())] = number(p[1], w);
            own.insert(number(p[1], w));
        }
        for (const auto& d : array_of(a, "dies", w)) {
            if (!d.is_object() || !d.contains("die")) {
                throw BenchError(w + ": malformed die entry");
            }
            Die die;
            die.channels = own;
            // An entry is [name, channel]. The channel counts as a contact even if the first
            // element is not a string; only named ones can later be opened by name.
            for (const auto& e : array_of(d, "p2c", w)) {
                die.channels.insert(entry_channel(e, 1, w));
                if (e[0].is_string()) {
                    die.pins[upper(e[0].get<std::string>())] = number(e[1], w);
                }
            }
            for (const char* list : {"sdin", "rdin", "sco"}) {
                // The first two letters are enough to tell the lists apart: "sd" is sdin, "sc" is
                // sco and "r" is rdin. A further list name would need this choice extended.
                auto& pairs = list[0] == 's' ? (list[1] == 'd' ? die.sdin : die.sco) : die.rdin;
                for (const auto& e : array_of(d, list, w)) {
                    // In these lists the channel comes first and the mask second, the reverse of
                    // the pin entries above.
                    die.channels.insert(entry_channel(e, 0, w));
                    pairs.emplace_back(entry_channel(e, 0, w), entry_channel(e, 1, w));
                }
            }
            for (const auto& c : array_of(d, "rdo_sdo", w)) {
                die.channels.insert(number(c, w));
            }
            for (const auto& c : array_of(d, "seats", w)) {
                die.seats.push_back(number(c, w));
            }
            // A seat channel answers only for the place that holds a device.
            for (unsigned c : die.seats) {
                // This must follow all the insertions above, since a seat channel may also occur
                // in the other lists. contacts() puts back the ones that belong to an occupied
                // seat.
                die.channels.erase(c);
            }
            s.dies[number(d["die"], w)] = std::move(die);
        }
        return s;
    }
    return std::nullopt;
}

// A missing file gives nullopt, so a bench can run without the database, with an adapter that has
// no known wiring. A file that exists but does not parse is an error.
std::optional<SocketWiring> SocketWiring::find(unsigned id) {
    const char* env = std::getenv("TAMSEL_DATA_DIR");
    // An environment variable that is set but empty is treated like an unset one.
    const std::string path =
        std::string(env && *env ? env : TAMSEL_DEFAULT_DATA_DIR) + "/adapters.json";
    std::ifstream f(path);
    if (!f) {
        return std::nullopt;
    }
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(f);
    } catch (const nlohmann::json::exception& e) {
        throw BenchError(path + ": " + e.what());
    }
    return parse(j, id);
}

// Bench-file description ---------------------------------------------------------------------

SocketConfig SocketConfig::from_json(const nlohmann::json& j, const std::string& what) {
    if (!j.is_object()) {
        throw BenchError(what + ": \"socket\" must be an object");
    }
    static const std::set<std::string> keys = {
        "adapter",        "device", "backwards", "second_device", "seat",  "open_pins",
        "extra_contacts", "vcc_mv", "model",     "params",        "faults"};
    for (const auto& [k, v] : j.items()) {
        // Unknown keys are refused so that a misspelt option shows up as an error instead of being
        // silently ignored.
        if (!keys.count(k)) {
            throw BenchError(what + ": socket has no key \"" + k + "\"");
        }
    }
    SocketConfig c;
    if (!j.contains("adapter")) {
        throw BenchError(what + ": socket needs \"adapter\" (the id the cable reports)");
    }
    c.adapter = number(j["adapter"], what + " socket adapter");
    if (j.contains("device")) {
        if (!j["device"].is_string()) {
            throw BenchError(what + ": socket \"device\" must be a device name");
        }
        c.device = j["device"].get<std::string>();
    }
    for (const char* flag : {"backwards", "second_device"}) {
        if (j.contains(flag)) {
            if (!j[flag].is_boolean()) {
                throw BenchError(what + ": socket \"" + flag + "\" must be true or false");
            }
            (std::string(flag) == "backwards" ? c.backwards : c.second_device) =
                j[flag].get<bool>();
        }
    }
    if (j.contains("seat")) {
        c.seat = number(j["seat"], what + " socket seat");
    }
    for (const auto& p : array_of(j, "open_pins", what)) {
        if (!p.is_string()) {
            throw BenchError(what + ": socket \"open_pins\" must name pins");
        }
        c.open_pins.push_back(upper(p.get<std::string>()));
    }
    for (const auto& ch : array_of(j, "extra_contacts", what)) {
        c.extra_contacts.push_back(number(ch, what + " socket extra_contacts"));
    }
    if (j.contains("vcc_mv")) {
        c.vcc_mv = number(j["vcc_mv"], what + " socket vcc_mv");
    }
    if (j.contains("model")) {
        if (!j["model"].is_string()) {
            throw BenchError(what + ": socket \"model\" must be a model name");
        }
        c.model = j["model"].get<std::string>();
    }
    for (const char* key : {"params", "faults"}) {
        if (j.contains(key)) {
            if (!j[key].is_object()) {
                throw BenchError(what + ": socket \"" + key + "\" must be an object");
            }
            (std::string(key) == "params" ? c.params : c.faults) = j[key];
        }
    }
    return c;
}

// The adapter --------------------------------------------------------------------------------

SocketAdapter::SocketAdapter(Cable& cable, SocketConfig config)
    : cable_(cable), config_(std::move(config)), wiring_(SocketWiring::find(config_.adapter)) {
    if (cable_.chain().size() > 1) {
        throw BenchError("a socket cable holds one device, not " +
                         std::to_string(cable_.chain().size()));
    }
    if (cable_.chain().size() == 1) {
        // The chain decides which device is in the socket. A device name in the configuration is
        // then only a cross-check, compared without regard to case.
        device_ = cable_.chain().device(0).spec();
        if (!config_.device.empty() && upper(config_.device) != upper(device_->name)) {
            throw BenchError("socket \"device\" " + config_.device + " is not the chain's " +
                             device_->name);
        }
    } else if (!config_.device.empty()) {
        // A device without JTAG (a serial flash, a configuration device) is only its entry.
        device_ = DeviceDatabase::instance().find(config_.device);
        const nlohmann::json* entry = DeviceDatabase::instance().entry(config_.device);
        // The database may hold an entry for which find() gives no spec. A bare spec with the name
        // and entry is then enough, as this class reads only those two.
        if (!device_ && entry) {
            device_ = DeviceSpec{};
            device_->name = config_.device;
            device_->entry = *entry;
        }
        if (!device_) {
            throw BenchError("socket device \"" + config_.device +
                             "\" is not in the device database");
        }
    }
    // The configured supply wins over the one in the device's entry, and 3300 mV is the last
    // resort. powered() measures the supply against this value.
    if (config_.vcc_mv) {
        vcc_mv_ = *config_.vcc_mv;
    } else if (device_) {
        vcc_mv_ = supply_word(device_->entry).value_or(3300);
    }
    if (cable_.chain().size() == 1) {
        // The cast gives null for a chain device that does not take part at pin level; the uses of
        // pin_device_ test for that. It is set before reset() so that the device gets its first
        // power notice from there.
        pin_device_ = dynamic_cast<SocketPinDevice*>(&cable_.chain().device(0));
    }
    // The model is created after this call, so its factory receives an adapter already in its
    // reset state, and the reset itself does not reach the model.
    reset();
    if (!config_.model.empty()) {
        // A socket model replaces a device that is absent from the chain, so the chain must be
        // empty and a device must be named.
        if (cable_.chain().size() != 0 || !device_) {
            throw BenchError("socket \"model\" " + config_.model +
                             " stands for a device without JTAG, named by \"device\"");
        }
        auto it = socket_models().find(config_.model);
        if (it == socket_models().end()) {
            throw BenchError("socket model \"" + config_.model + "\" is not known");
        }
        device_model_ = it->second(*this, config_.params);
        for (const auto& [kind, arg] : config_.faults.items()) {
            // A fault the model does not recognise stops construction, so a test cannot run
            // believing that a fault is active.
            if (!device_model_->set_fault(kind, arg)) {
                throw BenchError("socket model " + config_.model + " has no fault \"" + kind +
                                 "\"");
            }
        }
    }
}

// The pointer is not owned, so the device must outlive its attachment; null detaches it. The
// notice goes out at once so that a newly attached device learns the present power state instead
// of waiting for the next change.
void SocketAdapter::attach(SocketPinDevice* device) {
    pin_device_ = device;
    notify_power();
}

std::uint64_t SocketAdapter::now_ns() const {
    return cable_.bench().clock().now_ns();
}

void SocketAdapter::notify_power() {
    if (pin_device_) {
        pin_device_->socket_power(*this);
    }
}

// Groups have eight channels each and their numbering has a gap: 8, 9 and 10 are not channel
// groups. The gap matches group_of() and channel_of(), which must change together with this test.
bool SocketAdapter::valid_group(std::uint32_t g) const {
    return wiring_ && g >= 3 && g <= wiring_->highest_group && (g < 8 || g > 10);
}

namespace {
// Channels 0 to 39 lie in groups 3 to 7, and channel 40 starts group 11. Channel 17 gives 3 + 2 =
// 5, and channel 42 gives 6 + 5 = 11.
unsigned group_of(unsigned channel) {
    return channel < 40 ? 3 + channel / 8 : 6 + channel / 8;
}
// The inverse of group_of(): group 5 bit 1 is channel 17 and group 11 bit 2 is channel 42. The
// group must have passed valid_group(), since a number below 3 would wrap round.
unsigned channel_of(unsigned group, unsigned bit) {
    return (group < 8 ? (group - 3) * 8 : (group - 6) * 8) + bit;
}
}  // namespace

// A channel is driven unless its group mask has its bit clear or its own mode is 0. A group or
// channel with nothing recorded since reset counts as driven.
bool SocketAdapter::driven(unsigned channel) const {
    auto g = group_drive_.find(group_of(channel));
    if (g != group_drive_.end() && !(g->second & (1u << (channel % 8)))) {
        return false;
    }
    auto m = pin_mode_.find(channel);
    return m == pin_mode_.end() || m->second != 0;
}

// The level the device sees from the adapter: high only if the channel is driven and was set high.
// An undriven channel and one that was not set both read as low.
bool SocketAdapter::seen_level(unsigned channel) const {
    auto l = pin_level_.find(channel);
    return driven(channel) && l != pin_level_.end() && l->second != 0;
}

// Changes level, mode or both, and leaves out whichever is nullopt. The device is told only when
// the visible level changes, so setting a high level while the mode is 0 is silent and the rising
// edge comes when the mode is switched on.
void SocketAdapter::drive(unsigned channel, std::optional<unsigned> level,
                          std::optional<unsigned> mode) {
    const bool before = seen_level(channel);
    if (level) {
        pin_level_[channel] = *level;
    }
    if (mode) {
        pin_mode_[channel] = *mode;
    }
    const bool after = seen_level(channel);
    if (pin_device_ && before != after) {
        pin_device_->socket_pin(*this, channel, after);
    }
}

// Keeps the reason for later inspection and returns the refusal code, so callers can write it as
// one return statement. A refusal differs from nullopt, which set() and get() use for a name that
// nobody here handles.
unsigned SocketAdapter::refuse(const std::string& why) {
    last_refusal_ = why;
    return ZEP_ERR_PARAM_REFUSED;
}

// Puts the electrical state back to the start but keeps the batch counter, the batch log and the
// last refusal. The pin maps are cleared directly, so the pin device gets a power notice and no
// pin edges.
void SocketAdapter::reset() {
    levels_ = {};
    outputs_on_ = false;
    drivers_ = false;
    jtag_.reset();
    nominal_ = 0;
    timing_ = 0;
    w_ = {};
    v_ = {};
    pin_level_.clear();
    pin_mode_.clear();
    group_drive_.clear();
    group_l_.clear();
    sense_words_.clear();
    sense_count_.reset();
    sense_next_ = 0;
    // Comes last so that power is judged on the cleared state. was_powered_ is left alone above
    // because this call needs the old value to notice that power went away.
    update_connection();
}

// Yields 0 when the entry has no usable die type, so die() then looks for a die numbered 0 in the
// wiring.
unsigned SocketAdapter::die_type() const {
    if (!device_ || !device_->entry.is_object() || !device_->entry.contains("die_type") ||
        !device_->entry["die_type"].is_number_unsigned()) {
        return 0;
    }
    return device_->entry["die_type"].get<unsigned>();
}

const SocketWiring::Die* SocketAdapter::die() const {
    if (!wiring_ || !device_) {
        return nullptr;
    }
    auto it = wiring_->dies.find(die_type());
    return it == wiring_->dies.end() ? nullptr : &it->second;
}

// Channel 0 is not usable, and the channel count is an exclusive limit: with 160 channels the
// valid ones are 1 to 159. Without wiring no channel is valid.
bool SocketAdapter::valid_channel(std::uint32_t c) const {
    return wiring_ && c >= 1 && c < wiring_->channels;
}

// A device turned round in the socket gets no power at all, whatever the level.
bool SocketAdapter::powered() const {
    if (!device_ || !outputs_on_ || config_.backwards) {
        return false;
    }
    // Inside 10 % of the supply the device needs.
    const std::uint64_t vcc = levels_[3];
    // Integer form of the 10 % window, both ends included: a 3300 mV device accepts 2970 to 3630
    // mV. The products are 64 bits wide so that large levels cannot overflow.
    return vcc * 10 >= std::uint64_t{vcc_mv_} * 9 && vcc * 10 <= std::uint64_t{vcc_mv_} * 11;
}

// JTAG works only if the device has power, is alone in the socket, has a die known to the wiring,
// and the pin assignment sent with 'C' matches the adapter's wiring exactly.
bool SocketAdapter::jtag_connected() const {
    if (!powered() || config_.second_device || !jtag_ || !wiring_ || !die()) {
        return false;
    }
    std::uint32_t want = 0;
    int shift = 24;
    for (const char* pin : {"TCK", "TDI", "TDO", "TMS"}) {
        auto it = wiring_->pins.find(pin);
        if (it == wiring_->pins.end() ||
            std::find(config_.open_pins.begin(), config_.open_pins.end(), pin) !=
                config_.open_pins.end()) {
            return false;
        }
        // Packs the four channels with TCK in the top byte and TMS in the lowest. TCK 17, TDI 18,
        // TDO 19 and TMS 20 give 0x11121314, which is the word 'C' must have stored.
        want |= (it->second & 0xFFu) << shift;
        shift -= 8;
    }
    return *jtag_ == want;
}

// Must run after a change to anything powered() or jtag_connected() reads, or the chain keeps a
// stale connection. The pin device is notified on each call, even if power is the same as before.
void SocketAdapter::update_connection() {
    const bool power = powered();
    // A device that loses power starts again from its power-up state.
    cable_.chain().set_connected(jtag_connected(), power && !was_powered_);
    if (device_model_ && power != was_powered_) {
        device_model_->power_changed(power);
    }
    // Updated only after both comparisons above have used the old value; moving it up would hide
    // each power change from the chain and the model.
    was_powered_ = power;
    cable_.account_cycles();
    notify_power();
}

// Works out which channels a sense run finds connected. It depends on the wiring, the device and
// the configuration but not on supply or drivers, so sensing works with the power off.
std::set<unsigned> SocketAdapter::contacts() const {
    std::set<unsigned> k;
    if (const SocketWiring::Die* d = die()) {
        for (unsigned c : d->channels) {
            k.insert(c);
        }
        // A pin may be known by name to the adapter, to the die or to both, so an open pin is
        // removed through each table. The names are already in upper case.
        for (const std::string& pin : config_.open_pins) {
            if (auto it = wiring_->pins.find(pin); it != wiring_->pins.end()) {
                k.erase(it->second);
            }
            if (auto it = d->pins.find(pin); it != d->pins.end()) {
                k.erase(it->second);
            }
        }
        if (config_.backwards) {
            // Turned round, only every other pin finds a pin of the same kind.
            std::set<unsigned> half;
            bool keep = true;
            // The set iterates in ascending order, so the result is repeatable: {5, 6, 9, 12}
            // becomes {5, 9}.
            for (unsigned c : k) {
                if (keep) {
                    half.insert(c);
                }
                keep = !keep;
            }
            k = std::move(half);
        }
        // Seats are added after the halving, so a reversed device still answers on its seat
        // channel. With a second device all seats answer; otherwise only the configured one, and a
        // seat number beyond the list adds nothing.
        if (!d->seats.empty()) {
            if (config_.second_device) {
                k.insert(d->seats.begin(), d->seats.end());
            } else if (config_.seat < d->seats.size()) {
                k.insert(d->seats[config_.seat]);
            }
        }
    } else if (device_ && wiring_) {
        // A die the adapter was not made for still touches the adapter's own pins.
        for (const auto& [name, c] : wiring_->pins) {
            k.insert(c);
        }
    }
    // Extra contacts are added last, so they stay whatever was opened or reversed, and they answer
    // even in an empty socket.
    for (unsigned c : config_.extra_contacts) {
        k.insert(c);
    }
    return k;
}

// Returns the level last set, whether or not the channel is driven, and nullopt if none was set
// since reset. seen_level() gives what the device sees instead.
std::optional<unsigned> SocketAdapter::pin_level(unsigned channel) const {
    auto it = pin_level_.find(channel);
    return it == pin_level_.end() ? std::nullopt : std::optional<unsigned>(it->second);
}

std::optional<unsigned> SocketAdapter::pin_mode(unsigned channel) const {
    auto it = pin_mode_.find(channel);
    return it == pin_mode_.end() ? std::nullopt : std::optional<unsigned>(it->second);
}

// Returns ZEP_OK, the refusal code, or nullopt for a name that neither the adapter nor a model
// handles. Apart from 'g' and the model's own names, a parameter is exactly one 32-bit word.
std::optional<unsigned> SocketAdapter::set(const std::string& name,
                                           const std::vector<std::uint8_t>& bytes) {
    if (device_model_ && !adapter_letter(name)) {
        return device_model_->set(name, bytes);
    }
    if (name.size() != 1) {
        return std::nullopt;
    }
    const std::uint32_t v = le32(bytes);
    const bool word = bytes.size() == 4;
    // The sense mask varies in length, so it is handled before the one-word size check that covers
    // the other letters.
    switch (name[0]) {
        case 'g': {
            // Word count, then that many 16-bit channel masks.
            if (bytes.size() < 4) {
                return refuse("sense mask without its count");
            }
            const std::uint32_t n = v;
            // The count is limited before it is used as a size. A count of 2 needs exactly 8
            // bytes: four for the count and two for each mask.
            if (n == 0 || n > 128 || bytes.size() != 4 + 2 * std::size_t{n}) {
                return refuse("sense mask length");
            }
            // Every channel of the words' range reports whether a pin answered; the mask says
            // which must answer.
            const std::set<unsigned> k = contacts();
            std::vector<std::uint16_t> words(n, 0);
            unsigned missing = 0;
            for (std::uint32_t i = 0; i < n; ++i) {
                const unsigned mask = bytes[4 + 2 * i] | unsigned{bytes[5 + 2 * i]} << 8;
                for (unsigned b = 0; b < 16; ++b) {
                    // Bit b of word i stands for channel 16 * i + b, so bit 3 of word 1 is channel
                    // 19.
                    const unsigned channel = 16 * i + b;
                    const bool answered = k.count(channel) != 0;
                    if (answered) {
                        words[i] = static_cast<std::uint16_t>(words[i] | 1u << b);
                    }
                    if (!(mask & (1u << b))) {
                        continue;
                    }
                    // Only channels the mask asks for are checked, so words may reach past the
                    // adapter's range as long as the extra bits are clear.
                    if (!valid_channel(channel)) {
                        return refuse("sense of a channel the adapter lacks");
                    }
                    missing += answered ? 0 : 1;
                }
            }
            // Results are stored only after the whole mask has passed, so a refused run leaves the
            // previous results readable. The total is read back with 'c' and the words, from the
            // first, with 'd'.
            sense_words_ = std::move(words);
            sense_count_ = missing;
            sense_next_ = 0;
            return ZEP_OK;
        }
        default:
            break;
    }
    if (!word) {
        // A known letter with the wrong size is refused with a reason, while an unknown letter
        // stays nullopt.
        return std::string("EbCzuytxDAwvjicd").find(name[0]) != std::string::npos
                   ? std::optional<unsigned>(refuse("buffer for a word parameter"))
                   : std::nullopt;
    }
    switch (name[0]) {
        case 'E':
            if (v != 255) {
                return refuse("reset value");
            }
            reset();
            return ZEP_OK;
        case 'C':
            // All four bytes are checked before the word is stored. A valid channel here need not
            // be the right one; jtag_connected() decides that.
            for (int s = 0; s < 32; s += 8) {
                if (!valid_channel((v >> s) & 0xFFu)) {
                    return refuse("JTAG pin on a channel the adapter lacks");
                }
            }
            jtag_ = v;
            update_connection();
            return ZEP_OK;
        case 'z':
            if (v == 0 || v > 0xFFFF) {
                return refuse("nominal supply");
            }
            nominal_ = v;
            return ZEP_OK;
        case 'u': {
            // The low byte selects the generator and the rest is the level in millivolts: 0xCE403
            // sets generator 3, the one powered() reads, to 3300 mV.
            const unsigned generator = v & 0xFFu;
            const std::uint32_t mv = v >> 8;
            if (!wiring_ || generator > 3 || mv > wiring_->levels_max_mv[generator]) {
                return refuse("level");
            }
            levels_[generator] = mv;
            update_connection();
            return ZEP_OK;
        }
        case 'y':
            // The value is in microseconds. It is widened before the multiplication because a
            // 32-bit product would overflow above about 4.29 seconds.
            cable_.bench().clock().advance_ns(std::uint64_t{v} * 1000);
            return ZEP_OK;
        case 't':
            if (v > 0xFFFF) {
                return refuse("timing word");
            }
            timing_ = v;
            return ZEP_OK;
        case 'x':
            if (v > 1) {
                return refuse("output switch");
            }
            outputs_on_ = v == 1;
            update_connection();
            return ZEP_OK;
        case 'D':
        case 'A':
            if (v != 0 && v != 255) {
                return refuse("driver switch");
            }
            drivers_ = v == 255;
            return ZEP_OK;
        case 'w':
        case 'v': {
            // The upper half is the bank and the lower half the value: 0x00021234 stores 0x1234 in
            // bank 2. The limit keeps the index within the eight banks.
            const unsigned bank = v >> 16;
            if (bank > 7) {
                return refuse("bank");
            }
            (name[0] == 'w' ? w_ : v_)[bank] = v & 0xFFFFu;
            return ZEP_OK;
        }
        case 'j':
        case 'i': {
            // The channel sits above the low byte, so 0x1101 addresses channel 17 with bit 1. For
            // 'j' the bit is the level, for 'i' it is the mode.
            const unsigned channel = v >> 8;
            const unsigned bit = v & 0xFFu;
            if (!valid_channel(channel) || bit > 1) {
                return refuse("pin");
            }
            if (name[0] == 'j') {
                drive(channel, bit, std::nullopt);
            } else {
                drive(channel, std::nullopt, bit);
            }
            return ZEP_OK;
        }
        case 'b':
        case 'c':
        case 'd':
            return refuse("read-only letter");
        default:
            return std::nullopt;
    }
}

// The name is a string of command tags closed by 'M', and the buffer holds their arguments back to
// back in the same order. One pass splits the payload, a second checks the arguments and a third
// executes, so a refusal leaves the pins, the clock and the caller's buffer as they were.
std::optional<unsigned> SocketAdapter::run_batch(const std::string& name,
                                                 std::vector<std::uint8_t>& bytes) {
    // Check the whole batch first: a malformed one does nothing.
    struct Command {
        char tag;
        std::size_t at;
    };
    std::vector<Command> commands;
    std::size_t at = 0;
    std::size_t reply_bytes = 0;
    // The loop stops before the last character, the 'M' that marks the name as a batch.
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
        const char tag = name[i];
        std::size_t length = 0;
        switch (tag) {
            case 'j':
            case 'i':
            case 'N':
            case 'L':
            case 'y':
                length = 4;
                break;
            case 'k':
            case 'l':
                length = 8;
                break;
            case 'a':
                // The count byte itself must be present before it can be read to find the length.
                if (at >= bytes.size()) {
                    return refuse("batch payload shorter than its commands");
                }
                // One count byte followed by that many group numbers: a count of 2 takes three
                // payload bytes and adds two bytes to the reply.
                length = 1 + std::size_t{bytes[at]};
                reply_bytes += bytes[at];
                break;
            default:
                return refuse(std::string("batch command tag ") + tag);
        }
        if (at + length > bytes.size()) {
            return refuse("batch payload shorter than its commands");
        }
        commands.push_back({tag, at});
        at += length;
    }
    // Together with the length check in the loop this demands an exact fit: "jkM" needs 4 + 8 = 12
    // bytes.
    if (at != bytes.size()) {
        return refuse("batch payload longer than its commands");
    }
    auto word = [&](std::size_t p) {
        return std::uint32_t{bytes[p]} | std::uint32_t{bytes[p + 1]} << 8 |
               std::uint32_t{bytes[p + 2]} << 16 | std::uint32_t{bytes[p + 3]} << 24;
    };
    for (const Command& c : commands) {
        const std::uint32_t v = word(c.at);
        switch (c.tag) {
            case 'j':
            case 'i':
            case 'L':
                // For 'L' the low byte is a pulse count from 0 to 255, so the limit of 1 applies
                // only to the level and mode commands.
                if (!valid_channel(v >> 8) || ((c.tag != 'L') && (v & 0xFFu) > 1)) {
                    return refuse("batch pin");
                }
                break;
            case 'k':
            case 'l':
                // The first word is the group and the second an eight-bit mask or set of levels,
                // one bit for each channel.
                if (!valid_group(v) || word(c.at + 4) > 0xFF) {
                    return refuse("batch channel group");
                }
                break;
            case 'a':
                for (unsigned k = 0; k < bytes[c.at]; ++k) {
                    if (!valid_group(bytes[c.at + 1 + k])) {
                        return refuse("batch read of a group the adapter lacks");
                    }
                }
                break;
            default:
                break;
        }
    }
    // Counted and logged only once the batch has been accepted. The log entry must be made here,
    // while the buffer still holds the request, because the reply replaces it at the end.
    ++batches_;
    if (recording_) {
        batch_log_.emplace_back(name, bytes);
    }
    // A batch costs one round trip however many commands it carries.
    cable_.round_trip();
    std::vector<std::uint8_t> reply;
    reply.reserve(reply_bytes);
    for (const Command& c : commands) {
        const std::uint32_t v = word(c.at);
        switch (c.tag) {
            case 'j':
                drive(v >> 8, v & 1u, std::nullopt);
                break;
            case 'i':
                drive(v >> 8, std::nullopt, v & 1u);
                break;
            case 'L':
                // Each pulse is a high step followed by a low one, and the channel ends low even
                // if it began high. On an undriven channel the device sees none of the edges.
                for (unsigned n = 0; n < (v & 0xFFu); ++n) {
                    drive(v >> 8, 1, std::nullopt);
                    drive(v >> 8, 0, std::nullopt);
                }
                break;
            case 'y':
                cable_.bench().clock().advance_ns(std::uint64_t{v} * 1000);
                break;
            case 'k': {
                // What the device saw on the group's channels may change with the drivers.
                const unsigned g = v;
                // The mask is written straight into group_drive_, bypassing drive(), so the old
                // visible levels must be saved first to find out which channels changed.
                std::array<bool, 8> before{};
                for (unsigned b = 0; b < 8; ++b) {
                    before[b] = seen_level(channel_of(g, b));
                }
                group_drive_[g] = word(c.at + 4);
                for (unsigned b = 0; b < 8; ++b) {
                    const unsigned ch = channel_of(g, b);
                    if (pin_device_ && seen_level(ch) != before[b]) {
                        // The level has just been found to differ from the saved one, so its
                        // negation is the new level.
                        pin_device_->socket_pin(*this, ch, !before[b]);
                    }
                }
                break;
            }
            case 'l': {
                // The levels of the group's channels, one bit each.
                const std::uint32_t levels = word(c.at + 4);
                group_l_[v] = levels;
                for (unsigned b = 0; b < 8; ++b) {
                    // The channels change one after another from bit 0 upwards, not at once. If
                    // data and clock lie in the same group, the device sees the lower channel's
                    // edge first.
                    drive(channel_of(v, b), (levels >> b) & 1u, std::nullopt);
                }
                break;
            }
            case 'a':
                for (unsigned k = 0; k < bytes[c.at]; ++k) {
                    const unsigned g = bytes[c.at + 1 + k];
                    std::uint8_t in = 0;
                    for (unsigned b = 0; b < 8; ++b) {
                        const unsigned ch = channel_of(g, b);
                        bool level = false;
                        // A driven channel reads back the adapter's own level. An undriven one
                        // takes what the pin device puts out, and reads low if there is no device
                        // or it gives no value.
                        if (driven(ch)) {
                            level = seen_level(ch);
                        } else if (pin_device_) {
                            level = pin_device_->socket_output(*this, ch).value_or(false);
                        }
                        in = static_cast<std::uint8_t>(in | (level ? 1u : 0u) << b);
                    }
                    // One byte for each group, in the order requested: 0x05 for group 4 means
                    // channels 8 and 10 are high.
                    reply.push_back(in);
                }
                break;
            default:  // N: a control word of the adapter, nothing the socket shows
                break;
        }
    }
    // The reply takes the place of the request, so a batch without a read command hands back an
    // empty buffer.
    bytes = std::move(reply);
    return ZEP_OK;
}

std::optional<unsigned> SocketAdapter::get(const std::string& name,
                                           std::vector<std::uint8_t>& bytes) {
    // Batches are picked out before the model is asked, so a model does not receive a longer name
    // that ends in 'M'.
    if (name.size() > 1 && name.back() == 'M') {
        return run_batch(name, bytes);
    }
    if (device_model_ && !adapter_letter(name)) {
        return device_model_->get(name, bytes);
    }
    if (name.size() != 1) {
        return std::nullopt;
    }
    switch (name[0]) {
        case 'b':
            bytes = bytes32(config_.adapter);
            return ZEP_OK;
        case 'c':
            // No count is available until a sense run has succeeded, and a reset discards it
            // again.
            if (!sense_count_) {
                return refuse("no sense run");
            }
            bytes = bytes32(*sense_count_);
            return ZEP_OK;
        case 'd':
            if (sense_next_ >= sense_words_.size()) {
                return refuse("no sense word left");
            }
            // Each read consumes one word, so reading all of them takes as many calls as the mask
            // had words; a new sense run starts again at the first.
            bytes = bytes32(sense_words_[sense_next_++]);
            return ZEP_OK;
        default:
            return std::string("EbCzuytxDAwvjicdg").find(name[0]) != std::string::npos
                       ? std::optional<unsigned>(refuse("write-only letter"))
                       : std::nullopt;
    }
}

// The cable owns the adapter, and parameter_hook is a plain pointer to it, so both must be
// replaced together. If the constructor throws, neither is touched. The adapter keeps a reference
// to the cable, which must therefore stay at its address.
SocketAdapter& install_socket(Cable& cable, SocketConfig config) {
    cable.socket = std::make_shared<SocketAdapter>(cable, std::move(config));
    cable.parameter_hook = cable.socket.get();
    return *cable.socket;
}

}  // namespace sim
