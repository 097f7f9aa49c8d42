// The simulated bench: virtual cables, each with a chain of device models, the JTAG server's
// state (handles, locks, pins), virtual time, an event log, injected faults and the audit.
//
// Bench files (JSON; see docs/bench-format.md for the full description):
// {
//   "format": 1,
//   "state_file": "bench-state.json",          optional; relative to the bench file
//   "cables": [ {
//       "persistent_id": 1, "name": "SimCable", "location": "SIM-1", "bracketed": "[SIM-1]",
//       "features": 0, "tck_hz": 6000000, "latency_us": 100,
//       "parameters": { "MaxShiftLen": 65536 },  u32 values (or arrays of byte values)
//       "refuse": [ "Set_TCK_Frequency_Control" ],
//       "active_serial_flash": { "size_bytes": 2097152 },   optional; SpiNorParams fields
//       "chain": [ { "device": "VF2A20", "model": "sram_fpga", "params": { },
//                    "faults": { "conf_done_stuck_low": true } },  position 0 = nearest TDI
//                  { "device": "X", "ir_length": 4, "idcode": "0x1234", "instructions":
//                    { "3": "0x2" } },                 inline description or overrides
//                  ... ] } ] }
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/chain.h"
#include "sim/clock.h"

namespace sim {

class Bench;
class SocketAdapter;
class SpiNorFlash;

enum class EventKind {
    IrLoad,         // position, value, length
    DrScan,         // position, length, data (first 64 written bits) unless secret
    Idle,           // length = clocks
    Delay,          // value = microseconds
    Reset,          // test-logic reset
    Pins,           // value = levels, length = mask
    Sequence,       // raw TAP clocks, length = clocks
    PassiveSerial,  // length = bits sent, value = code
    Flush,
    Parameter,  // name; value = u32 value; length = bytes, data = the first 8 bytes
};
const char* event_kind_name(EventKind k);

struct Event {
    EventKind kind;
    unsigned cable = 0;  // persistent id
    int position = -1;   // -1: whole chain
    std::uint32_t value = 0;
    std::uint64_t length = 0;
    bool has_data = false;  // false for secret scans and scans without write data
    std::uint64_t data = 0;
    std::uint64_t time_ns = 0;
    std::string name;  // Parameter events
};

class EventLog {
  public:
    void add(const Event& e);
    const std::vector<Event>& events() const { return events_; }
    void clear() {
        events_.clear();
        dropped_ = 0;
    }
    void set_enabled(bool on) { enabled_ = on; }
    std::uint64_t dropped() const { return dropped_; }
    std::size_t capacity = 1u << 20;

  private:
    std::vector<Event> events_;
    std::uint64_t dropped_ = 0;
    bool enabled_ = true;
};

// A lock held by a client outside this process (another application on the same server).
struct ForeignLock {
    std::string owner;
    std::uint64_t until_ns = UINT64_MAX;  // released at this virtual time
    bool chain = true;                    // chain lock, else a device lock
};

struct CableStats {
    std::uint64_t tck_cycles = 0;
    std::uint64_t scans = 0;
    std::uint64_t round_trips = 0;
};

// What the server knows of one chain position after a scan or a definition.
struct KnownDevice {
    std::uint32_t idcode = 0;
    std::uint32_t mask = 0;
    unsigned ir_length = 0;
    std::string name;
    bool defined = false;
};

// Later models (socket adapters) take over cable parameters through this hook.
class ParameterHook {
  public:
    virtual ~ParameterHook() = default;
    // Return nullopt when the parameter is not the hook's; else the zep_ code.
    virtual std::optional<unsigned> set(const std::string& name,
                                        const std::vector<std::uint8_t>& bytes) = 0;
    virtual std::optional<unsigned> get(const std::string& name,
                                        std::vector<std::uint8_t>& bytes) = 0;
};

struct CableConfig {
    unsigned persistent_id = 1;
    std::string name = "SimCable";
    std::string location = "SIM-1";
    std::string bracketed = "[SIM-1]";
    unsigned features = 0;
    std::uint64_t tck_hz = 6000000;
    std::uint64_t latency_ns = 100000;  // round trip of a call that returns data, and a flush
};

class Cable {
  public:
    Cable(Bench& bench, CableConfig cfg);
    Bench& bench() { return bench_; }
    const CableConfig& config() const { return cfg_; }
    unsigned persistent_id() const { return cfg_.persistent_id; }
    Chain& chain() { return chain_; }
    Device& device(std::size_t i) { return chain_.device(i); }
    // Adds a device at the next position (nearest TDO so far).
    Device& add_device(std::unique_ptr<Device> d);
    // A database device with the generic model (or the given one).
    Device& add_device(const std::string& database_name, const std::string& model = "generic",
                       const nlohmann::json& params = nlohmann::json::object());

    // Parameters: u32 values are stored as 4 little-endian bytes.
    void set_parameter(const std::string& name, std::uint32_t v);
    void set_parameter_bytes(const std::string& name, std::vector<std::uint8_t> v);
    void refuse_parameter(const std::string& name) { refused_.insert(name); }
    bool refused(const std::string& name) const { return refused_.count(name) != 0; }
    std::optional<std::vector<std::uint8_t>> parameter(const std::string& name) const;
    std::vector<std::string> parameter_log;  // "name=value" of every accepted set, in order
    ParameterHook* parameter_hook = nullptr;

    std::uint64_t tck_hz() const { return tck_hz_; }
    void set_tck_hz(std::uint64_t hz) { tck_hz_ = hz ? hz : 1; }

    // Time: cycles at the current TCK, a round trip, or a plain wait.
    void account_cycles();
    void round_trip();
    const CableStats& stats() const { return stats_; }
    CableStats& stats() { return stats_; }

    // Server state, used by the zep_ layer.
    int chain_locks = 0;                 // this process's chain lock (counted)
    std::optional<ForeignLock> foreign;  // another client's lock
    bool scanned = false;
    std::vector<KnownDevice> known;               // one per position after a scan
    std::map<unsigned, KnownDevice> definitions;  // zep_define_device by position
    unsigned pin_levels = 0xFFFFFFFFu;            // pins idle high
    std::uint64_t piece_handle = 0;               // open chunked DR shift (handle id) or 0
    std::uint64_t piece_done = 0;                 // bits shifted so far in it
    bool piece_written = false;                   // a piece of it carried write data

    // The serial flash on the cable's active-serial pins (none: active-serial commands go to
    // the chain's devices). The pins reach it only while pin 0x2 is driven low and, on a
    // socket cable, while the socket has power.
    std::shared_ptr<SpiNorFlash> active_serial_flash;
    bool active_serial_flash_reachable() const;

    // The socket adapter of a socket cable (feature 0x4 in the bench file), else null. It is
    // also the cable's parameter hook.
    std::shared_ptr<SocketAdapter> socket;

    // Locks a foreign client for `duration_us` of virtual time (UINT64_MAX: never released).
    void hold_foreign_lock(const std::string& owner, std::uint64_t duration_us, bool chain);

  private:
    Bench& bench_;
    CableConfig cfg_;
    Chain chain_;
    std::uint64_t tck_hz_;
    std::uint64_t accounted_cycles_ = 0;
    std::uint64_t frac_ = 0;  // remainder of cycle-to-ns conversion
    CableStats stats_;
    std::map<std::string, std::vector<std::uint8_t>> params_;
    std::set<std::string> refused_;
};

// The server's open handle.
struct OpenHandle {
    std::uint64_t id = 0;
    Cable* cable = nullptr;
    bool entire = false;
    unsigned chain_type = 1;
    unsigned position = 0;
    std::string application;
    std::vector<std::uint32_t> claims;  // empty: no restriction
    bool locked = false;
    unsigned pack_style = 0;
    bool secret = false;
    void (*progress)(void*, unsigned) = nullptr;
    void* progress_context = nullptr;
};

struct Audit {
    std::size_t open_handles = 0;
    std::size_t held_locks = 0;   // chain locks and handle locks of this process
    std::size_t pin_control = 0;  // cables with a pin left low
    unsigned open_nodes = 0;      // debug-hub nodes left open
    bool clean() const {
        return open_handles == 0 && held_locks == 0 && pin_control == 0 && open_nodes == 0;
    }
    std::string describe() const;
};

class Bench {
  public:
    Bench() = default;
    ~Bench();
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    // Built-in bench: one cable (persistent id 1, "SimCable") with VF2A20, VF5C40, NOID8.
    static std::shared_ptr<Bench> make_default();
    // load_state false: a "state_file" the bench names is only remembered in state_file, not
    // read (the caller reads it once it holds the state's lock). A bench file that is not a
    // regular file (a directory, a pipe) is refused without waiting on it.
    static std::shared_ptr<Bench> from_json(const nlohmann::json& j,
                                            const std::string& base_dir = ".",
                                            bool load_state = true);
    static std::shared_ptr<Bench> from_file(const std::string& path, bool load_state = true);
    // Sets a device's "faults" object of a bench file (kind -> argument) and keeps it to set
    // again after each load_state. Throws BenchError naming `what` and the device for a kind
    // or argument the model does not take.
    void set_file_faults(Device& device, const nlohmann::json& faults, const std::string& what);

    Cable& add_cable(CableConfig cfg);
    std::size_t cable_count() const { return cables_.size(); }
    Cable& cable(std::size_t i) { return *cables_[i]; }
    Cable* find_cable(unsigned persistent_id);

    VirtualClock& clock() { return clock_; }
    std::uint64_t now_ns() const { return clock_.now_ns(); }
    // Totals over all cables.
    CableStats stats() const;

    EventLog& log() { return log_; }
    const EventLog& log() const { return log_; }

    // Faults: the Nth call (1-based, counted from now) of the named zep_ or sld_ function
    // returns `code` without doing anything. A name ending in '*' matches every function it
    // begins with: "zep_*" is the Nth server call, "sld_*" the Nth hub call, whatever they are.
    void inject_fault(const std::string& function, unsigned nth, unsigned code);
    // Called by the zep_ and sld_ layers at the start of each call; logs the call.
    std::optional<unsigned> fault_for(const char* function);
    // Drops the faults not fired yet, the record of fired ones and the call log.
    void clear_faults() {
        faults_.clear();
        fired_.clear();
        calls_.clear();
    }
    // A fault that fired: the call it failed, which call of its pattern that was, the code.
    struct FiredFault {
        std::string function;
        unsigned nth;
        unsigned code;
    };
    const std::vector<FiredFault>& fired_faults() const { return fired_; }
    // Injected faults that have not fired yet.
    std::size_t pending_faults() const { return faults_.size(); }
    // While set, every zep_ and sld_ call is logged, in order, until the next clear_faults (the
    // hub library's own server calls too). Off by default: a long session would only grow it.
    void record_calls(bool on) { record_calls_ = on; }
    const std::vector<const char*>& call_log() const { return calls_; }
    // Whether a fault of this name or pattern counts a call of `function`.
    static bool fault_matches(const std::string& pattern, const char* function);
    // Calls in the log that a fault of this name or pattern would count.
    unsigned count_calls(const std::string& pattern) const;

    // Server state.
    std::map<std::uint64_t, OpenHandle>& handles() { return handles_; }
    std::uint64_t next_handle_id() { return ++last_handle_id_; }
    unsigned open_nodes = 0;  // kept by the debug-hub library
    Audit audit() const;
    // Client name used as the owner of this process's chain locks in error texts.
    std::string client_name = "Tamsel";

    // Device memories (every device whose model keeps state, by cable and position) and the
    // cables' active-serial flashes (by cable, with their size: another size is not loaded).
    nlohmann::json save_state() const;
    void load_state(const nlohmann::json& j);
    // Writes a temporary file of its own beside the state ("<path>.XXXXXX.tmp") and renames it
    // over the state, so a reader sees the old or the new state, never half of one. A path
    // that is a directory or not a regular file is refused.
    void save_state_file(const std::string& path) const;
    // Missing file: nothing loaded, false. A state that cannot be read (no permission, a
    // directory, a pipe, bad JSON) throws BenchError naming the file: it is never taken as
    // missing, so it is never overwritten with a fresh state.
    bool load_state_file(const std::string& path);
    // Removes the temporary files that writers of this state killed mid-write left behind;
    // only safe while holding the state's lock. Returns how many went.
    static unsigned remove_stale_state_temps(const std::string& path);
    // Saved on destruction when set (bench files set it with "state_file").
    std::string state_file;

    std::recursive_mutex& mutex() { return mutex_; }

  private:
    struct Fault {
        std::string function;
        unsigned nth;
        unsigned remaining;
        unsigned code;
    };
    VirtualClock clock_;
    std::vector<std::unique_ptr<Cable>> cables_;
    std::map<std::uint64_t, OpenHandle> handles_;
    std::uint64_t last_handle_id_ = 0;
    EventLog log_;
    std::vector<Fault> faults_;
    std::vector<FiredFault> fired_;
    std::vector<const char*> calls_;  // the layers pass string literals
    bool record_calls_ = false;
    // Device faults named by the bench file: set again after every state load, so that a
    // loaded memory does not undo them.
    std::vector<std::pair<Device*, nlohmann::json>> file_faults_;
    std::recursive_mutex mutex_;
};

// The process-wide bench. The first call without a bench set reads the file named by
// TAMSEL_BENCH, else builds the default bench. Setting a bench installs its virtual clock as
// the process clock (null restores the real clock).
std::shared_ptr<Bench> current_bench();
void set_current_bench(std::shared_ptr<Bench> bench);

}  // namespace sim
