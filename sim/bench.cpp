/*
 * Simulates a bench of programming cables, each with a device chain and optionally a flash and a
 * socket, all running on one simulated clock. A bench comes from a JSON file or from the built-in
 * demo chain, and current_bench() hands the process-wide one to callers. Chain cycles and round
 * trips are turned into simulated time and into statistics. The contents of devices, flashes and
 * socket devices can be saved to a state file and loaded back, matched by cable id, so a state is
 * loaded after the cables and chains exist. For tests, the bench also makes chosen calls fail,
 * records call names and counts what callers leave open or locked.
 */
#include "sim/bench.h"
#include "sim/number.h"

#include "sim/flash/spi_nor.h"
#include "sim/socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>

namespace sim {

const char* event_kind_name(EventKind k) {
    switch (k) {
        case EventKind::IrLoad:
            return "ir";
        case EventKind::DrScan:
            return "dr";
        case EventKind::Idle:
            return "idle";
        case EventKind::Delay:
            return "delay";
        case EventKind::Reset:
            return "reset";
        case EventKind::Pins:
            return "pins";
        case EventKind::Sequence:
            return "sequence";
        case EventKind::PassiveSerial:
            return "passive_serial";
        case EventKind::Flush:
            return "flush";
        case EventKind::Parameter:
            return "parameter";
    }
    // Reached only by a value outside the kinds above. The switch has no default, so a compiler
    // that checks enum switches can point out a kind without a name.
    return "?";
}

// A full log keeps its oldest events and counts the later ones in dropped_. Events that arrive
// while the log is disabled are not counted as dropped.
void EventLog::add(const Event& e) {
    if (!enabled_) {
        return;
    }
    if (events_.size() >= capacity) {
        ++dropped_;
        return;
    }
    events_.push_back(e);
}

// Cable ----------------------------------------------------------------------------------

Cable::Cable(Bench& bench, CableConfig cfg)
    : bench_(bench), cfg_(std::move(cfg)), tck_hz_(cfg_.tck_hz ? cfg_.tck_hz : 1) {}

// The chain takes ownership; the returned reference is to the device just added, which is the last
// one. The clock is attached before the device joins the chain, so no device in the chain is
// without one.
Device& Cable::add_device(std::unique_ptr<Device> d) {
    d->attach_clock(&bench_.clock());
    chain_.add(std::move(d));
    account_cycles();
    return chain_.device(chain_.size() - 1);
}

// The database lookup comes first, so an unknown name throws before the chain is changed.
Device& Cable::add_device(const std::string& database_name, const std::string& model,
                          const nlohmann::json& params) {
    auto spec = DeviceDatabase::instance().find(database_name);
    if (!spec) {
        throw BenchError("device \"" + database_name + "\" is not in the device database");
    }
    return add_device(make_device(model, *spec, params));
}

// Stores the value as four bytes, lowest first: 65536 (0x00010000) becomes 00 00 01 00. The byte
// order is spelled out by the shifts and so does not depend on the host.
void Cable::set_parameter(const std::string& name, std::uint32_t v) {
    params_[name] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                     static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

void Cable::set_parameter_bytes(const std::string& name, std::vector<std::uint8_t> v) {
    params_[name] = std::move(v);
}

// Returns a copy. A parameter that was set to no bytes comes back as an empty vector, which
// differs from nullopt for one that was never set.
std::optional<std::vector<std::uint8_t>> Cable::parameter(const std::string& name) const {
    auto it = params_.find(name);
    if (it == params_.end()) {
        return std::nullopt;
    }
    return it->second;
}

// With a socket fitted, the flash answers only while the socket is powered; without a socket its
// presence is enough.
bool Cable::active_serial_flash_reachable() const {
    return active_serial_flash && (!socket || socket->powered());
}

// Charges the cycles the chain has counted since the last call, so calling it twice in a row costs
// nothing the second time. Cycles run on the chain do not show in the clock or in tck_cycles until
// this is called.
void Cable::account_cycles() {
    const std::uint64_t c = chain_.cycles() - accounted_cycles_;
    accounted_cycles_ = chain_.cycles();
    if (c == 0) {
        return;
    }
    stats_.tck_cycles += c;
    // ns = cycles * 1e9 / hz, keeping the remainder so that short scans add up exactly.
    const unsigned __int128 total = static_cast<unsigned __int128>(c) * 1000000000u + frac_;
    // At 6 MHz three single cycles advance the clock by 166, 167 and 167 ns, with remainders of
    // 4000000, 2000000 and 0, exactly 500 ns in all. The 128-bit product is needed because cycles
    // times 1e9 passes 64 bits at about 1.8e10 cycles. The constructor turns a tck_hz of 0 into 1,
    // which keeps this division valid.
    bench_.clock().advance_ns(static_cast<std::uint64_t>(total / tck_hz_));
    frac_ = static_cast<std::uint64_t>(total % tck_hz_);
}

// Adds the fixed cable latency to the clock without touching the cycle count or the remainder kept
// by account_cycles().
void Cable::round_trip() {
    ++stats_.round_trips;
    bench_.clock().advance_ns(cfg_.latency_ns);
}

// Replaces any foreign lock already set on this cable. The duration is in microseconds and the end
// in nanoseconds of bench time, so 250 ends 250000 ns from now; UINT64_MAX is passed through
// unscaled as the largest possible end time.
void Cable::hold_foreign_lock(const std::string& owner, std::uint64_t duration_us, bool chain) {
    ForeignLock f;
    f.owner = owner;
    f.chain = chain;
    f.until_ns = duration_us == UINT64_MAX ? UINT64_MAX : bench_.now_ns() + duration_us * 1000;
    foreign = f;
    chain_.disturb();  // the other client may scan while it holds the lock
}

// Audit ----------------------------------------------------------------------------------

std::string Audit::describe() const {
    std::ostringstream s;
    s << open_handles << " open handle(s), " << held_locks << " held lock(s), " << pin_control
      << " cable(s) with pin control, " << open_nodes << " open node(s)";
    return s.str();
}

// Bench ----------------------------------------------------------------------------------

Bench::~Bench() {
    // A destructor body runs before the members are destroyed, so the cables and their devices are
    // still there to be saved.
    if (!state_file.empty()) {
        try {
            save_state_file(state_file);
        } catch (...) {
            // A bench that cannot save must not take the process down while it ends.
        }
    }
}

// Ids must be unique because find_cable() and the state file name a cable by its id alone. Cables
// are held by pointer, so a returned reference stays valid when later cables make the vector grow.
Cable& Bench::add_cable(CableConfig cfg) {
    for (const auto& c : cables_) {
        if (c->persistent_id() == cfg.persistent_id) {
            throw BenchError("two cables with persistent id " + std::to_string(cfg.persistent_id));
        }
    }
    cables_.push_back(std::make_unique<Cable>(*this, std::move(cfg)));
    return *cables_.back();
}

// The bench keeps ownership of the result; nullptr means that no cable has this id.
Cable* Bench::find_cable(unsigned persistent_id) {
    for (auto& c : cables_) {
        if (c->persistent_id() == persistent_id) {
            return c.get();
        }
    }
    return nullptr;
}

CableStats Bench::stats() const {
    CableStats t;
    for (const auto& c : cables_) {
        t.tck_cycles += c->stats().tck_cycles;
        t.scans += c->stats().scans;
        t.round_trips += c->stats().round_trips;
    }
    return t;
}

// A trailing * matches by prefix, otherwise the names must be equal. "scan_*" compares five
// characters, so it matches "scan_ir" but not "scan", and "*" alone matches every function.
bool Bench::fault_matches(const std::string& pattern, const char* function) {
    if (!pattern.empty() && pattern.back() == '*') {
        return std::string_view(function).substr(0, pattern.size() - 1) ==
               std::string_view(pattern).substr(0, pattern.size() - 1);
    }
    return pattern == function;
}

// An nth of 0 counts as 1. The number is stored twice: one copy is counted down by fault_for(),
// the other stays as given for the record of fired faults.
void Bench::inject_fault(const std::string& function, unsigned nth, unsigned code) {
    nth = nth ? nth : 1;
    faults_.push_back({function, nth, nth, code});
}

// Called with the name of the function being simulated; a returned code means that this call is to
// fail. The recorded list holds the pointer and not a copy of the text, so the name must outlive
// the list, as a string literal does.
std::optional<unsigned> Bench::fault_for(const char* function) {
    if (record_calls_) {
        calls_.push_back(function);
    }
    std::optional<unsigned> code;
    for (auto it = faults_.begin(); it != faults_.end();) {
        // The countdown moves only on a matching call, thanks to the order of the two conditions.
        // A fault with nth 3 goes 3, 2, 1, 0 and fires on the third match, then is erased, so each
        // fault fires at most once.
        if (fault_matches(it->function, function) && --it->remaining == 0) {
            // Several faults may count the same call; the first one to fire fails it.
            if (!code) {
                code = it->code;
                fired_.push_back({function, it->nth, it->code});
            }
            // The loop goes on after a hit so that the remaining faults also count this call. A
            // second fault that reaches 0 here is used up too, but leaves no entry in fired_.
            it = faults_.erase(it);
        } else {
            ++it;
        }
    }
    return code;
}

// Sees only calls made while recording was on, and takes the same patterns as inject_fault().
unsigned Bench::count_calls(const std::string& pattern) const {
    unsigned n = 0;
    for (const char* call : calls_) {
        n += fault_matches(pattern, call) ? 1 : 0;
    }
    return n;
}

// Counts what is still held at this moment. held_locks adds up locked handles and cables with a
// chain lock, and a cable counts once however many chain locks it has.
Audit Bench::audit() const {
    Audit a;
    a.open_handles = handles_.size();
    for (const auto& [id, h] : handles_) {
        if (h.locked) {
            ++a.held_locks;
        }
    }
    for (const auto& c : cables_) {
        if (c->chain_locks > 0) {
            ++a.held_locks;
        }
        // All bits set stands for a cable without pin control; other levels count as control being
        // held.
        if (c->pin_levels != 0xFFFFFFFFu) {
            ++a.pin_control;
        }
    }
    a.open_nodes = open_nodes;
    return a;
}

namespace {

// Applies the kinds in the object's key order and throws at the first one that the model refuses
// or does not know. Kinds applied before that one stay set. The caller's text in who goes in front
// of each message.
void apply_faults(Device& dev, const nlohmann::json& faults, const std::string& who) {
    for (const auto& [kind, arg] : faults.items()) {
        bool taken = false;
        try {
            taken = dev.set_fault(kind, arg);
        } catch (const BenchError& e) {
            throw BenchError(who + ": fault \"" + kind + "\": " + e.what());
        }
        if (!taken) {
            throw BenchError(who + ": model \"" + dev.model() + "\" has no fault \"" + kind +
                             "\" taking " + arg.dump());
        }
    }
}

}  // namespace

// Devices are identified by cable id and chain position, and the model name is stored so that
// load_state() can tell when another device now sits there.
nlohmann::json Bench::save_state() const {
    nlohmann::json devices = nlohmann::json::array();
    for (const auto& c : cables_) {
        for (std::size_t i = 0; i < c->chain().size(); ++i) {
            const Device& d = c->chain().device(i);
            auto st = d.save_state();
            // A null state means that the model has nothing to keep, so no entry is written for
            // it.
            if (!st.is_null()) {
                devices.push_back({{"cable", c->persistent_id()},
                                   {"position", i},
                                   {"model", d.model()},
                                   {"name", d.name()},
                                   {"state", std::move(st)}});
            }
        }
    }
    nlohmann::json flashes = nlohmann::json::array();
    for (const auto& c : cables_) {
        if (c->active_serial_flash) {
            // The size is stored beside the contents so that load_state() can refuse to put them
            // into a flash of another size.
            flashes.push_back({{"cable", c->persistent_id()},
                               {"size_bytes", c->active_serial_flash->params().size_bytes},
                               {"state", c->active_serial_flash->save_state()}});
        }
    }
    nlohmann::json sockets = nlohmann::json::array();
    for (const auto& c : cables_) {
        const SocketDevice* m = c->socket ? c->socket->device_model() : nullptr;
        if (m != nullptr && !m->save_state().is_null()) {
            sockets.push_back(
                {{"cable", c->persistent_id()}, {"model", m->model()}, {"state", m->save_state()}});
        }
    }
    return {{"format", 1},
            {"devices", devices},
            {"active_serial_flashes", flashes},
            {"socket_devices", sockets}};
}

// Loads into a bench whose cables and chains are already built; entries change contents and never
// add a device. Malformed input throws where it is met, and the entries loaded before it stay
// loaded.
void Bench::load_state(const nlohmann::json& j) {
    if (!j.is_object() || !j.contains("devices") || !j["devices"].is_array()) {
        throw BenchError("bench state: no \"devices\" array");
    }
    for (const auto& e : j["devices"]) {
        // All types are checked before the get calls below, so a malformed entry is reported as a
        // BenchError and not as an exception of the JSON library. Negative and fractional numbers
        // are refused here too.
        if (!e.is_object() || !e.contains("cable") || !e["cable"].is_number_unsigned() ||
            !e.contains("position") || !e["position"].is_number_unsigned() ||
            !e.contains("model") || !e["model"].is_string() || !e.contains("state")) {
            throw BenchError("bench state: malformed device entry");
        }
        Cable* c = find_cable(e["cable"].get<unsigned>());
        const auto pos = e["position"].get<std::size_t>();
        // State of a device that is no longer on the bench is skipped.
        if (!c || pos >= c->chain().size() ||
            c->chain().device(pos).model() != e["model"].get<std::string>()) {
            continue;
        }
        c->chain().device(pos).load_state(e["state"]);
    }
    // Runs after the device states are in, so that the faults named in the bench file are in force
    // whatever state was just loaded.
    for (const auto& [device, faults] : file_faults_) {
        apply_faults(*device, faults, device->name());
    }
    if (j.contains("socket_devices")) {
        if (!j["socket_devices"].is_array()) {
            throw BenchError("bench state: \"socket_devices\" must be an array");
        }
        for (const auto& e : j["socket_devices"]) {
            if (!e.is_object() || !e.contains("cable") || !e["cable"].is_number_unsigned() ||
                !e.contains("model") || !e["model"].is_string() || !e.contains("state")) {
                throw BenchError("bench state: malformed socket device entry");
            }
            Cable* c = find_cable(e["cable"].get<unsigned>());
            SocketDevice* m = c && c->socket ? c->socket->device_model() : nullptr;
            // As with devices: one that has gone or changed keeps its own contents.
            if (m == nullptr || m->model() != e["model"].get<std::string>()) {
                continue;
            }
            try {
                m->load_state(e["state"]);
            } catch (const BenchError& x) {
                // Adds the cable id, since the model's own message need not say which cable's
                // entry was bad.
                throw BenchError("bench state: socket device of cable " +
                                 std::to_string(c->persistent_id()) + ": " + x.what());
            }
        }
    }
    // Older state files have no flashes.
    if (!j.contains("active_serial_flashes")) {
        return;
    }
    if (!j["active_serial_flashes"].is_array()) {
        throw BenchError("bench state: \"active_serial_flashes\" must be an array");
    }
    for (const auto& e : j["active_serial_flashes"]) {
        if (!e.is_object() || !e.contains("cable") || !e["cable"].is_number_unsigned() ||
            !e.contains("size_bytes") || !e["size_bytes"].is_number_unsigned() ||
            !e.contains("state")) {
            throw BenchError("bench state: malformed active-serial flash entry");
        }
        Cable* c = find_cable(e["cable"].get<unsigned>());
        // As with devices: a flash that has gone or changed size keeps its own contents.
        if (!c || !c->active_serial_flash ||
            c->active_serial_flash->params().size_bytes != e["size_bytes"].get<std::uint64_t>()) {
            continue;
        }
        try {
            c->active_serial_flash->load_state(e["state"]);
        } catch (const BenchError& x) {
            throw BenchError("bench state: active-serial flash of cable " +
                             std::to_string(c->persistent_id()) + ": " + x.what());
        }
    }
}

namespace {

std::string errno_text() {
    return std::strerror(errno);
}

// The whole of a regular file. Opened without blocking, so that a named pipe cannot hold the
// caller; a directory, pipe or device is refused. Throws BenchError("<what> <path>: ...").
std::string read_regular_file(const std::string& path, const std::string& what) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        throw BenchError("cannot read " + what + " " + path + ": " + errno_text());
    }
    // Closes the descriptor on each way out of the function, including the throws below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Asks the open descriptor and not the path, so the type and size belong to the very file that
    // is read, even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        throw BenchError("cannot read " + what + " " + path + ": " + errno_text());
    }
    if (S_ISDIR(st.st_mode)) {
        throw BenchError(what + " " + path + " is a directory, not a file");
    }
    if (!S_ISREG(st.st_mode)) {
        throw BenchError(what + " " + path + " is not a regular file");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The size is taken once, so bytes appended to the file after this point are not read.
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        // A signal may interrupt a read before any data arrives; that is no error and the same
        // read is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw BenchError("cannot read " + what + " " + path + ": " + errno_text());
        }
        if (n == 0) {
            text.resize(done);  // shrank while read: the JSON parser says what is missing
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return text;
}

// Temporary state files: "<state>.<6 random characters>.tmp" beside the state.
constexpr const char* kTempSuffix = ".tmp";
// mkostemps() needs six X characters right before the suffix, and remove_stale_state_temps()
// recognises files by the name length this gives. Change it and both are affected.
constexpr std::size_t kTempRandom = 6;

// Returns directory and file name: "a/b.json" gives "a" and "b.json", "b.json" gives "." and
// "b.json", and "/b.json" gives "/" and "b.json". The directory is never empty, so it can be
// passed to opendir().
std::pair<std::string, std::string> split_path(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

void Bench::save_state_file(const std::string& path) const {
    struct stat st {};
    // lstat() does not follow links, so a symbolic link is refused as not a regular file; the
    // rename below would replace the link itself and not its target. A path that does not exist
    // yet is fine.
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            throw BenchError("bench state " + path + " is a directory, not a file");
        }
        if (!S_ISREG(st.st_mode)) {
            throw BenchError("bench state " + path + " is not a regular file");
        }
    }
    // The text is complete before any file is created, so an exception while collecting the state
    // leaves nothing behind on disk.
    const std::string text = save_state().dump(1);
    // A name of our own for every writer, so that two writers never share one temporary file;
    // the rename replaces the state in one step.
    std::string tmp = path + "." + std::string(kTempRandom, 'X') + kTempSuffix;
    // Fills the X characters in tmp with the name actually created. The file sits beside the
    // state, which keeps both on one file system, as rename() requires.
    const int fd = ::mkostemps(tmp.data(), static_cast<int>(std::strlen(kTempSuffix)), O_CLOEXEC);
    if (fd < 0) {
        throw BenchError("cannot write bench state " + path + ": " + errno_text());
    }
    // Text of the first failure; empty means that all is well so far. It is taken at once because
    // close() and unlink() may change errno.
    std::string why;
    std::size_t done = 0;
    while (why.empty() && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            why = errno_text();
        } else {
            // write() may take fewer bytes than asked for, so the loop continues from where it
            // stopped.
            done += static_cast<std::size_t>(n);
        }
    }
    // The data is flushed before the rename; otherwise a crash could leave the state's name on a
    // file whose contents never reached the disk.
    if (why.empty() && ::fsync(fd) != 0) {
        why = errno_text();
    }
    // Closes the descriptor even after an earlier failure, but a close error is kept only if
    // nothing went wrong before it.
    if (::close(fd) != 0 && why.empty()) {
        why = errno_text();
    }
    if (why.empty() && ::rename(tmp.c_str(), path.c_str()) != 0) {
        why = errno_text();
    }
    // On failure the old state file is untouched, and the temporary file is removed before the
    // error is reported.
    if (!why.empty()) {
        ::unlink(tmp.c_str());
        throw BenchError("cannot write bench state " + path + ": " + why);
    }
}

// Deletes temporary files left by saves that never finished and returns how many went. A save
// still in progress has a file of the same form, and its rename fails if that file is deleted, so
// call this when no one else is saving this state.
unsigned Bench::remove_stale_state_temps(const std::string& path) {
    const auto [dir, base] = split_path(path);
    const std::string prefix = base + ".";
    const std::size_t length = prefix.size() + kTempRandom + std::strlen(kTempSuffix);
    unsigned removed = 0;
    DIR* d = ::opendir(dir.c_str());
    // A directory that cannot be opened counts as having nothing to remove.
    if (d == nullptr) {
        return 0;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // For "s.json" the length is 7 + 6 + 4 = 17, so "s.json.a1B2c3.tmp" matches, while
        // "s.json.bak.tmp" with 14 characters stays. The length test comes first and keeps the
        // suffix offset from going below zero. The deletion is the last condition, so a file that
        // could not be deleted is not counted.
        if (name.size() == length && name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(name.size() - std::strlen(kTempSuffix), std::string::npos, kTempSuffix) ==
                0 &&
            ::unlinkat(::dirfd(d), name.c_str(), 0) == 0) {
            ++removed;
        }
    }
    ::closedir(d);
    return removed;
}

// Returns false only when the file does not exist, which is normal before the first save. Other
// failures of stat() fall through to read_regular_file(), which reports them, and an empty file is
// a parse error.
bool Bench::load_state_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        return false;
    }
    const std::string text = read_regular_file(path, "bench state");
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw BenchError("bench state " + path + ": " + e.what());
    }
    try {
        load_state(j);
    } catch (const BenchError& e) {
        // Names the file, which load_state() does not know.
        throw BenchError(std::string(e.what()) + " (in " + path + ")");
    }
    return true;
}

// Sets no state_file, so nothing here asks the destructor to save this bench.
std::shared_ptr<Bench> Bench::make_default() {
    auto b = std::make_shared<Bench>();
    Cable& c = b->add_cable(CableConfig{});
    c.set_parameter("MaxShiftLen", 65536);
    // The demo chain: two SRAM-configured FPGAs and a device without IDCODE.
    c.add_device("VF2A20", "sram_fpga");
    c.add_device("VF5C40", "sram_fpga");
    c.add_device("NOID8");
    return b;
}

namespace {

// A missing key gives dflt, but a key that is present with null or another type throws.
template <typename T>
T get_number(const nlohmann::json& o, const char* key, T dflt, const std::string& what) {
    if (!o.contains(key)) {
        return dflt;
    }
    const auto& v = o[key];
    // The value is compared as 64 bits before it is narrowed, so 4294967296 is refused for a
    // 32-bit T and does not become 0. The JSON parser marks non-negative integers as unsigned; a
    // JSON value built in code from a signed int does not pass.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<T>::max()) {
        throw BenchError(what + ": \"" + key + "\" must be an unsigned number in range");
    }
    return v.get<T>();
}

// An empty string that is present is returned as it is; dflt stands in only for a missing key.
std::string get_string(const nlohmann::json& o, const char* key, const std::string& dflt,
                       const std::string& what) {
    if (!o.contains(key)) {
        return dflt;
    }
    if (!o[key].is_string()) {
        throw BenchError(what + ": \"" + key + "\" must be a string");
    }
    return o[key].get<std::string>();
}

std::uint32_t hex_or_number(const nlohmann::json& v, const std::string& what) {
    return static_cast<std::uint32_t>(number(v, what, 0xFFFFFFFFu));
}

// Starts from the database entry, if there is one, and lets the fields in the bench file override
// it. A name that the database lacks is accepted as long as ir_length is given.
DeviceSpec device_spec(const nlohmann::json& d, const std::string& what) {
    DeviceSpec s;
    const std::string name = get_string(d, "device", "", what);
    if (name.empty()) {
        throw BenchError(what + ": no \"device\" name");
    }
    if (auto db = DeviceDatabase::instance().find(name)) {
        s = *db;
    } else {
        s.name = name;
        if (!d.contains("ir_length")) {
            throw BenchError(what + ": \"" + name +
                             "\" is not in the device database and has no ir_length");
        }
    }
    s.ir_length = get_number<unsigned>(d, "ir_length", s.ir_length, what);
    if (d.contains("idcode")) {
        // An explicit null removes the IDCODE that came from the database, while a missing key
        // keeps it.
        if (d["idcode"].is_null()) {
            s.idcode.reset();
        } else {
            s.idcode = hex_or_number(d["idcode"], what + " idcode");
        }
    }
    if (d.contains("idcode_mask")) {
        s.idcode_mask = hex_or_number(d["idcode_mask"], what + " idcode_mask");
    }
    if (d.contains("instructions")) {
        if (!d["instructions"].is_object()) {
            throw BenchError(what + ": \"instructions\" must be an object");
        }
        // Adds to the instructions from the database: listed indices are replaced or added, and
        // the others keep their opcodes.
        for (const auto& [k, v] : d["instructions"].items()) {
            char* end = nullptr;
            const unsigned long idx = std::strtoul(k.c_str(), &end, 10);
            // The empty key needs its own test because strtoul() reads it as 0 and leaves end on
            // the terminator. In "12x" end stops at the x. "-1" and numbers too large for the type
            // come out as huge values and fail the range test.
            if (k.empty() || *end != '\0' || idx > 66) {
                throw BenchError(what + ": bad instruction index \"" + k + "\"");
            }
            s.instructions[static_cast<unsigned>(idx)] = hex_or_number(v, what + " opcode");
        }
    }
    return s;
}

}  // namespace

// Each cable is built completely before the next, and the state is loaded last because
// load_state() looks devices up by cable and position. The first error throws and the partly built
// bench is dropped.
std::shared_ptr<Bench> Bench::from_json(const nlohmann::json& j, const std::string& base_dir,
                                        bool load_state) {
    if (!j.is_object()) {
        throw BenchError("bench: the file is not a JSON object");
    }
    if (get_number<unsigned>(j, "format", 1, "bench") != 1) {
        throw BenchError("bench: unsupported format");
    }
    if (!j.contains("cables") || !j["cables"].is_array()) {
        throw BenchError("bench: no \"cables\" array");
    }
    auto b = std::make_shared<Bench>();
    std::size_t ci = 0;
    for (const auto& cj : j["cables"]) {
        const std::string what = "bench cable " + std::to_string(ci++);
        if (!cj.is_object()) {
            throw BenchError(what + ": not an object");
        }
        CableConfig cfg;
        cfg.persistent_id = get_number<unsigned>(cj, "persistent_id", cfg.persistent_id, what);
        cfg.name = get_string(cj, "name", cfg.name, what);
        cfg.location = get_string(cj, "location", cfg.location, what);
        cfg.bracketed = get_string(cj, "bracketed", cfg.bracketed, what);
        cfg.features = get_number<unsigned>(cj, "features", cfg.features, what);
        cfg.tck_hz = get_number<std::uint64_t>(cj, "tck_hz", cfg.tck_hz, what);
        if (cfg.tck_hz == 0) {
            throw BenchError(what + ": tck_hz must not be 0");
        }
        cfg.latency_ns =
            get_number<std::uint64_t>(cj, "latency_us", cfg.latency_ns / 1000, what) * 1000;
        // Passes a copy, since cfg.features is needed again for the socket check below.
        Cable& c = b->add_cable(cfg);
        if (cj.contains("parameters")) {
            if (!cj["parameters"].is_object()) {
                throw BenchError(what + ": \"parameters\" must be an object");
            }
            for (const auto& [k, v] : cj["parameters"].items()) {
                // An array is stored byte for byte with its own length, while a number takes four
                // bytes: [1, 2] gives 01 02, and 513 gives 01 02 00 00.
                if (v.is_array()) {
                    std::vector<std::uint8_t> bytes;
                    for (const auto& x : v) {
                        if (!x.is_number_unsigned() || x.get<unsigned>() > 255) {
                            throw BenchError(what + ": parameter " + k + ": bytes 0..255");
                        }
                        bytes.push_back(x.get<std::uint8_t>());
                    }
                    c.set_parameter_bytes(k, bytes);
                } else {
                    c.set_parameter(k, hex_or_number(v, what + " parameter " + k));
                }
            }
        }
        if (cj.contains("refuse")) {
            if (!cj["refuse"].is_array()) {
                throw BenchError(what + ": \"refuse\" must be an array of names");
            }
            for (const auto& r : cj["refuse"]) {
                if (!r.is_string()) {
                    throw BenchError(what + ": \"refuse\" must be an array of names");
                }
                c.refuse_parameter(r.get<std::string>());
            }
        }
        if (cj.contains("active_serial_flash")) {
            c.active_serial_flash =
                std::make_shared<SpiNorFlash>(SpiNorParams::from_json(cj["active_serial_flash"]));
        }
        if (cj.contains("socket") && (cfg.features & 0x4u) == 0) {
            throw BenchError(what + ": a \"socket\" needs feature 0x4 (socket adapter cable)");
        }
        if (cj.contains("chain")) {
            if (!cj["chain"].is_array()) {
                throw BenchError(what + ": \"chain\" must be an array");
            }
            std::size_t pos = 0;
            for (const auto& d : cj["chain"]) {
                const std::string dw = what + " position " + std::to_string(pos++);
                if (!d.is_object()) {
                    throw BenchError(dw + ": not an object");
                }
                const std::string model = get_string(d, "model", "generic", dw);
                const nlohmann::json params =
                    d.contains("params") ? d["params"] : nlohmann::json::object();
                Device& dev = c.add_device(make_device(model, device_spec(d, dw), params));
                if (d.contains("faults")) {
                    b->set_file_faults(dev, d["faults"], dw);
                }
            }
        }
        // Comes after the chain and the flash, so install_socket() is given a cable that already
        // has both.
        if (cj.contains("socket")) {
            try {
                install_socket(c, SocketConfig::from_json(cj["socket"], what));
            } catch (const BenchError& e) {
                throw BenchError(what + ": " + e.what());
            }
        }
    }
    if (j.contains("state_file")) {
        std::string p = get_string(j, "state_file", "", "bench");
        // A relative path is taken from the directory of the bench file and not from the working
        // directory: "state.json" with base "cfg" becomes "cfg/state.json".
        if (!p.empty() && p[0] != '/') {
            p = base_dir + "/" + p;
        }
        if (load_state) {
            b->load_state_file(p);
        }
        // Set only after the load has succeeded. If the load throws, the bench is destroyed with
        // no state_file from here, so its destructor does not write a half-loaded state over the
        // file. With load_state false the path is still set, and the destructor writes there.
        b->state_file = p;
    }
    return b;
}

void Bench::set_file_faults(Device& device, const nlohmann::json& faults, const std::string& what) {
    const std::string who = what + " (" + device.name() + ")";
    if (!faults.is_object()) {
        throw BenchError(who + ": \"faults\" must be an object of fault kinds");
    }
    apply_faults(device, faults, who);
    // Kept so that load_state() can apply the faults again, and only once the model has accepted
    // them. The device is held by address, so it must stay on the bench as long as this entry
    // does.
    file_faults_.emplace_back(&device, faults);
}

std::shared_ptr<Bench> Bench::from_file(const std::string& path, bool load_state) {
    const std::string text = read_regular_file(path, "bench file");
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw BenchError("bench file " + path + ": " + e.what());
    }
    // For "/bench.json" the base is empty, and from_json() joins it with a slash, so relative
    // names still resolve to the root directory.
    const auto slash = path.find_last_of('/');
    return from_json(j, slash == std::string::npos ? "." : path.substr(0, slash), load_state);
}

// Current bench --------------------------------------------------------------------------

namespace {
struct Current {
    std::mutex m;
    std::shared_ptr<Bench> bench;
    // Runs before the bench member is released, so the installed clock pointer is cleared before
    // this reference to the bench goes.
    ~Current() {
        if (bench) {
            gen_install_clock(nullptr);
        }
    }
};
// A function-local static is created on first use, and the language makes that creation
// thread-safe.
Current& current() {
    static Current c;
    return c;
}
}  // namespace

// The mutex is held while the first bench is built, so threads that race here get the same one. It
// is not recursive, so code that builds a bench must not call this function. If building throws,
// no bench is stored and the next call tries again. The returned pointer keeps its bench alive
// even after set_current_bench() replaces it.
std::shared_ptr<Bench> current_bench() {
    Current& c = current();
    std::lock_guard<std::mutex> g(c.m);
    if (!c.bench) {
        const char* env = std::getenv("TAMSEL_BENCH");
        // A variable that is set but empty counts as unset.
        c.bench = env && *env ? Bench::from_file(env) : Bench::make_default();
        gen_install_clock(&c.bench->clock());
    }
    return c.bench;
}

// Passing nullptr uninstalls the clock, and the next current_bench() call builds a bench anew.
void set_current_bench(std::shared_ptr<Bench> bench) {
    Current& c = current();
    // Declared outside the locked block so that the old bench is released after the mutex. Its
    // destructor may write a state file, and other threads need not wait for that.
    std::shared_ptr<Bench> old;
    {
        std::lock_guard<std::mutex> g(c.m);
        // Must come before the move below, which leaves bench empty. The clock's address stays
        // valid because only the pointer to the bench moves.
        gen_install_clock(bench ? &bench->clock() : nullptr);
        old = std::move(c.bench);
        c.bench = std::move(bench);
    }
    // The old bench (and its clock) may only go once the new clock is in place.
}

}  // namespace sim
