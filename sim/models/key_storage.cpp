/*
 * Turns instruction loads, register scans and idle clocks into changes of keys, fuses and mode
 * flags. instruction_loaded() updates the modes and select_dr() picks the register to scan; the
 * update callback of a key or option register checks the scan, copies its bits into pending_data_
 * and calls start(). A single pending operation then waits in idle_clocks() until finish_pending()
 * commits it, and a new instruction or a reset drops it before that. Status scans read latch_, a
 * snapshot taken at construction, power cycle, state load or the end of a sense, so a fuse just
 * blown does not show at once.
 */
#include "sim/models/key_storage.h"

#include <algorithm>
#include <cstdlib>

namespace sim {

namespace {

// Numbers are JSON numbers or text (decimal or 0x hexadecimal).
std::optional<std::uint64_t> to_number(const nlohmann::json& v) {
    // Unsigned values are tested first because is_number_integer() is also true for them, and
    // reading them as int64_t would lose values above INT64_MAX. A floating-point number such as
    // 5.0 passes neither test and gives nullopt.
    if (v.is_number_unsigned()) {
        return v.get<std::uint64_t>();
    }
    if (v.is_number_integer()) {
        const auto x = v.get<std::int64_t>();
        return x >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(x)) : std::nullopt;
    }
    if (!v.is_string()) {
        return std::nullopt;
    }
    const std::string& s = v.get_ref<const std::string&>();
    // Only a 0x prefix selects base 16, so "010" is ten, not eight. A bare "0x" is too short to
    // count as hex; base 10 then stops at the x and the text is refused.
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const char* begin = s.c_str() + (hex ? 2 : 0);
    // strtoull itself skips leading blanks and accepts a sign, so "-1" would come back as a huge
    // positive number. This test refuses those and empty text before the call.
    if (*begin < '0' || *begin > 'f') {
        return std::nullopt;
    }
    char* end = nullptr;
    const unsigned long long x = std::strtoull(begin, &end, hex ? 16 : 10);
    if (*end != '\0') {
        return std::nullopt;
    }
    return x;
}

// Text too large for 64 bits needs no errno check here: strtoull returns ULLONG_MAX for it, which
// is above the limits passed in this file (UINT32_MAX at most), so it throws like any other value
// out of range.
std::uint64_t number(const nlohmann::json& v, const std::string& what, std::uint64_t max) {
    const auto x = to_number(v);
    if (!x || *x > max) {
        throw BenchError(what + ": expected an unsigned number up to " + std::to_string(max));
    }
    return *x;
}

bool boolean(const nlohmann::json& v, const std::string& what) {
    if (!v.is_boolean()) {
        throw BenchError(what + ": expected true or false");
    }
    return v.get<bool>();
}

// The writes go through a volatile pointer so that the optimizer cannot drop them as dead stores
// before the memory is released. Only size() bytes are zeroed, so call this before anything
// shrinks or reassigns the vector.
void wipe(std::vector<std::uint8_t>& bytes) {
    volatile std::uint8_t* p = bytes.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        p[i] = 0;
    }
    bytes.clear();
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Reverses to_hex(), and takes capitals too. The even digit position fills the high nibble: for
// "3a", i = 0 gives 0x30 and i = 1 ors in 0x0a, making 0x3a.
std::vector<std::uint8_t> from_hex(const nlohmann::json& v, const std::string& what) {
    if (!v.is_string() || v.get_ref<const std::string&>().size() % 2 != 0) {
        throw BenchError(what + ": expected an even number of hex digits");
    }
    const std::string& s = v.get_ref<const std::string&>();
    std::vector<std::uint8_t> out(s.size() / 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        unsigned d = 0;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<unsigned>(c - 'A' + 10);
        } else {
            throw BenchError(what + ": bad hex digit");
        }
        out[i / 2] = static_cast<std::uint8_t>(out[i / 2] | (d << (i % 2 == 0 ? 4 : 0)));
    }
    return out;
}

// One row of kCodes, whose index is the code itself. The limit of 5 that make() puts on "code"
// keeps that index inside the six rows, so the two must change together.
struct CODE_DEFAULTS {
    unsigned status_bits;
    unsigned key_bits;
    std::uint64_t key_idle;
};
// Status width, key length and the idle clocks that program a key, by code.
constexpr CODE_DEFAULTS kCodes[6] = {
    {4, 128, 256}, {4, 128, 1024}, {6, 256, 1024}, {4, 256, 1024}, {9, 256, 1024}, {21, 256, 1000},
};

const char* fuse_name(KeyStorage::Fuse f) {
    switch (f) {
        case KeyStorage::Fuse::Key:
            return "key";
        case KeyStorage::Fuse::Security:
            return "security";
        case KeyStorage::Fuse::Tamper:
            return "tamper";
        case KeyStorage::Fuse::VolatileExclusive:
            return "volatile_exclusive";
        case KeyStorage::Fuse::Option:
            return "option";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

// Compares against fuse_name() so that each spelling exists once. A new Fuse value needs both a
// case there and an entry in this list, or set_fault() will refuse its name.
std::optional<KeyStorage::Fuse> fuse_from_name(const std::string& name) {
    for (auto f : {KeyStorage::Fuse::Key, KeyStorage::Fuse::Security, KeyStorage::Fuse::Tamper,
                   KeyStorage::Fuse::VolatileExclusive, KeyStorage::Fuse::Option}) {
        if (name == fuse_name(f)) {
            return f;
        }
    }
    return std::nullopt;
}

}  // namespace

// Register -----------------------------------------------------------------------------------

KeyStorage::Register::~Register() {
    // The destructor can run in the middle of a scan, before update() has cleared the stage, so
    // key bits still in it are zeroed here.
    stage_.fill(0, stage_.size(), false);
}

// A length given to set_length() takes effect here, when the stage is rebuilt, and not during a
// running scan. The count restarts too, because update() hands it to the callbacks as the length
// of this scan.
void KeyStorage::Register::capture() {
    stage_.assign_zero(length_);
    shifted_ = 0;
    if (on_capture_) {
        on_capture_(stage_);
    }
}

// Bit 0 leaves, the rest move down one place and tdi enters at the top. After exactly n shifts the
// first bit sent sits at index 0; with n = 4 and 6 shifts, the last four bits stay and shifted_ is
// 6. An empty stage passes tdi straight through.
bool KeyStorage::Register::shift(bool tdi) {
    ++shifted_;
    const std::size_t n = stage_.size();
    if (n == 0) {
        return tdi;
    }
    const bool out = stage_.get(0);
    BitVec::copy(stage_, 0, stage_, 1, n - 1);
    stage_.set(n - 1, tdi);
    return out;
}

// A scan that did not write runs no callback, but its stage and count are still cleared.
void KeyStorage::Register::update(bool written) {
    if (written && on_update_) {
        on_update_(stage_, shifted_);
    }
    // Nothing of the shifted data stays in the stage.
    stage_.fill(0, stage_.size(), false);
    shifted_ = 0;
}

// Construction --------------------------------------------------------------------------------

std::optional<unsigned> KeyStorage::code_for_family(unsigned family) {
    switch (family) {
        case 6:
        case 49:
        case 50:
            return 0;
        case 7:
        case 54:
        case 55:
            return 1;
        case 45:
            return 2;
        case 53:
            return 3;
        case 8:
        case 9:
        case 18:
        case 51:
            return 4;
        case 44:
            return 5;
        default:
            return std::nullopt;
    }
}

std::unique_ptr<KeyStorage> KeyStorage::make(const DeviceSpec& spec, const nlohmann::json& params,
                                             const std::string& what,
                                             std::function<std::uint64_t()> now_ns,
                                             std::function<bool()> scan_writes) {
    const std::string w = what + " keys";
    if (!params.is_null() && !params.is_object()) {
        throw BenchError(w + ": expected an object");
    }
    std::optional<unsigned> code;
    // The family gives the code first and a "code" parameter replaces it, so a device whose family
    // is not listed can still be given key storage. A family that is not a number counts as
    // absent.
    if (spec.entry.is_object() && spec.entry.contains("family")) {
        if (const auto family = to_number(spec.entry["family"])) {
            code = code_for_family(static_cast<unsigned>(*family));
        }
    }
    if (params.is_object() && params.contains("code")) {
        code = static_cast<unsigned>(number(params["code"], w + " \"code\"", 5));
    }
    if (!code) {
        // Settings for a device without a code are an error, while null or an empty object just
        // means there is no storage.
        if (params.is_object() && !params.empty()) {
            throw BenchError(w + ": the device's family keeps no key");
        }
        return nullptr;
    }
    Config c;
    // The code's defaults go in before the parameter loop so that parameters override them:
    // {"code": 0, "key_bits": 256} keeps 4 status bits and 256 idle clocks but takes the longer
    // key.
    c.code = *code;
    c.status_bits = kCodes[c.code].status_bits;
    c.key_bits = kCodes[c.code].key_bits;
    c.key_idle = kCodes[c.code].key_idle;
    // A named object, because items() refers to the json it is called on; a temporary in the loop
    // header could be destroyed before the loop body runs.
    const nlohmann::json none = nlohmann::json::object();
    for (const auto& [key, v] : (params.is_object() ? params : none).items()) {
        const std::string k = w + " \"" + key + "\"";
        // Already read above; the empty branch keeps it from being reported as unknown.
        if (key == "code") {
        } else if (key == "key_bits") {
            c.key_bits = static_cast<unsigned>(number(v, k, 4096));
        } else if (key == "option_fuse_bits") {
            c.option_fuse_bits = static_cast<unsigned>(number(v, k, 4096));
        } else if (key == "key_idle") {
            c.key_idle = number(v, k, UINT32_MAX);
        } else if (key == "fuse_idle") {
            c.fuse_idle = number(v, k, UINT32_MAX);
        } else if (key == "mode_idle") {
            c.mode_idle = number(v, k, UINT32_MAX);
        } else if (key == "pulse_idle") {
            c.pulse_idle = number(v, k, UINT32_MAX);
        } else if (key == "nv_pulses") {
            c.nv_pulses = static_cast<unsigned>(number(v, k, 100000));
        } else if (key == "tamper_arm_idle") {
            c.tamper_arm_idle = number(v, k, UINT32_MAX);
        } else if (key == "factory_idle") {
            c.factory_idle = number(v, k, UINT32_MAX);
        } else if (key == "sense_us") {
            c.sense_us = number(v, k, UINT32_MAX);
        } else if (key == "idcode_needs_factory") {
            c.idcode_needs_factory = boolean(v, k);
        } else if (key == "fuses") {
            c.fuses = static_cast<std::uint32_t>(number(v, k, UINT32_MAX));
        } else {
            throw BenchError(w + ": unknown parameter \"" + key + "\"");
        }
    }
    // With a length of 0 the test shifted >= key_bits would accept any scan. Idle counts may be 0:
    // start() then finishes the work at once when the pins allow it.
    if (c.key_bits == 0 || c.option_fuse_bits == 0 || c.nv_pulses == 0) {
        throw BenchError(w + ": key_bits, option_fuse_bits and nv_pulses must not be 0");
    }
    return std::make_unique<KeyStorage>(c, std::move(now_ns), std::move(scan_writes));
}

KeyStorage::KeyStorage(Config cfg, std::function<std::uint64_t()> now_ns,
                       std::function<bool()> scan_writes)
    : cfg_(cfg),
      now_ns_(std::move(now_ns)),
      scan_writes_(std::move(scan_writes)),
      status_(cfg.status_bits, [this](BitVec& s) { capture_status(s); }, {}),
      key_(cfg.key_bits, {},
           [this](const BitVec& s, std::uint64_t shifted) {
               // Both key instructions share this register, so the current instruction decides
               // which key the scan is meant for.
               if (is(kVolatileKey)) {
                   // Locked (codes 4 and 5: bit 6) or outside key mode, the key stays as it is.
                   const bool locked = cfg_.code >= 4 && (fuses_ & (1u << 6)) != 0;
                   if (programming_ && key_mode_ && !locked && shifted >= cfg_.key_bits) {
                       // The data must be in place before start(), which commits it immediately
                       // when no idle clocks are needed.
                       take_key(s, pending_data_);
                       start(Pending::VolatileKey, cfg_.key_idle);
                   } else {
                       ++refusals_;
                       volatile_error_ = cfg_.code == 5;
                   }
                   return;
               }
               // The non-volatile key: code 0 needs only its programming pins (checked while
               // the key is blown), the others key mode and the enable instruction.
               const bool enabled = programming_ && (cfg_.code == 0 || (key_mode_ && armed_));
               if (!enabled || shifted < cfg_.key_bits) {
                   ++refusals_;
                   return;
               }
               take_key(s, pending_data_);
               // Code 5 programs in pulses, and this scan already starts the first. With the
               // default of 264, the key scan plus 263 strobe scans complete the key. Both fields
               // are set before start() because a pulse that needs no clocks finishes inside it.
               if (cfg_.code == 5) {
                   key_loaded_ = true;
                   pulses_ = 0;
                   start(Pending::Pulse, cfg_.pulse_idle);
               } else {
                   start(Pending::NvKey, cfg_.key_idle);
               }
           }),
      option_(cfg.option_fuse_bits, {},
              [this](const BitVec& s, std::uint64_t shifted) {
                  if (!programming_ || shifted < cfg_.option_fuse_bits) {
                      ++refusals_;
                      return;
                  }
                  take_key(s, pending_data_);
                  start(Pending::Option, cfg_.key_idle);
              }),
      strobe_(1, {}, [this](const BitVec&, std::uint64_t) {
          // The shifted bit is ignored; updating the register is what triggers a pulse. Under the
          // tamper instruction it blows the tamper fuse once armed, otherwise it starts the next
          // pulse of the loaded key.
          if (is(kTamperProgram)) {
              if (tamper_armed_) {
                  start(Pending::Tamper, cfg_.pulse_idle);
              } else {
                  ++refusals_;
              }
          } else if (key_loaded_ && pulses_ < cfg_.nv_pulses) {
              start(Pending::Pulse, cfg_.pulse_idle);
          }
      }) {
    // The configured fuses must be in before status() fills the first latch. Bit 6, the volatile
    // key lock, is set by no programming step, so it comes from here or from load_state().
    fuses_ = cfg_.fuses;
    latch_ = status();
}

KeyStorage::~KeyStorage() {
    wipe(volatile_key_);
    wipe(nv_key_);
    wipe(pending_data_);
}

// Hooks ---------------------------------------------------------------------------------------

void KeyStorage::instruction_loaded(std::optional<unsigned> index) {
    // Any load abandons unfinished work, even a reload of the same instruction.
    if (pending_ != Pending::None) {
        drop_pending();
    }
    // Compared before current_ changes, so that reloading the key instruction keeps the loaded key
    // and its pulse count.
    if (cfg_.code == 5 && key_loaded_ && index != current_) {
        // Leaving the key instruction before the last pulse leaves some key fuses blown.
        if (pulses_ < cfg_.nv_pulses) {
            // The error bit is set in any case, bit 1 only if at least one pulse finished: leaving
            // after 10 of 264 pulses adds 0x20002 to the fuses.
            fuses_ |= kCode5NvErrorBit | (pulses_ > 0 ? (1u << 1) : 0u);
            ++refusals_;
        }
        key_loaded_ = false;
        wipe(pending_data_);
    }
    current_ = index;
    // The first load after reset() counts as the instruction the reset selected, and the next load
    // clears the mark. idcode_blocked() relies on this, so the device must report the reset's own
    // instruction too.
    selected_by_reset_ = after_reset_;
    after_reset_ = false;
    if (!index) {
        return;
    }
    const unsigned code = cfg_.code;
    const bool needs_mode = code != 0;
    // Counts a refusal as a side effect. The cases below test the code first, so an instruction
    // the code does not have is ignored without counting.
    auto in_mode = [&] {
        if (!programming_ || (needs_mode && !key_mode_)) {
            ++refusals_;
            return false;
        }
        return true;
    };
    // Set before the switch, and not undone by later instructions; only reset() ends programming
    // mode.
    if (*index == (code <= 3 ? kProgramMode : kConfigIo)) {
        programming_ = true;
    }
    switch (*index) {
        case kSense:
            sensing_ = true;
            // Microseconds to nanoseconds: the default 50000 makes the sense end 50 ms from now.
            // Loading the instruction again restarts the wait.
            sense_done_ns_ = now_ns_() + cfg_.sense_us * 1000;
            break;
        case kKeyMode:
            // Code 5 enters key mode before programming mode, the others only inside it.
            if (code != 0 && (code == 5 || programming_)) {
                start(Pending::ModeEntry, cfg_.mode_idle);
            } else if (code != 0) {
                ++refusals_;
            }
            break;
        case kArmKey:
            if ((code == 1 || code == 2 || code == 4) && in_mode()) {
                armed_ = true;
            }
            break;
        case kArmKeyCode5:
            if (code == 5 && in_mode()) {
                armed_ = true;
            }
            break;
        case kSecurityFuse:
            if ((code == 0 || code == 1 || code == 2 || code == 4) && in_mode()) {
                start(Pending::Security, cfg_.fuse_idle);
            }
            break;
        case kVolatileExclusiveFuse:
            if ((code == 2 || code == 4) && in_mode()) {
                start(Pending::VolatileExclusive, cfg_.fuse_idle);
            }
            break;
        case kTamperFuseCode0:
            if (code == 0 && in_mode()) {
                start(Pending::Tamper, cfg_.fuse_idle);
            }
            break;
        case kArmTamper:
            if (code == 5 && in_mode()) {
                start(Pending::TamperArm, cfg_.tamper_arm_idle);
            }
            break;
        case kFactory:
            // Needs neither programming nor key mode, and works for every code.
            start(Pending::Factory, cfg_.factory_idle);
            break;
        default:
            break;
    }
}

DataRegister* KeyStorage::select_dr(std::optional<unsigned> index) {
    if (!index) {
        return nullptr;
    }
    const unsigned code = cfg_.code;
    switch (*index) {
        case kStatus:
            // Code 4: a scan that writes a compare value reads one more bit, a leading ready
            // bit, before the status.
            status_.set_length(cfg_.status_bits + (code == 4 && scan_writes_() ? 1 : 0));
            return &status_;
        case kKeyProgram:
            if (code == 3) {
                return nullptr;
            }
            // Once the code 5 key is loaded, the same instruction selects the one-bit strobe,
            // until the last pulse or another instruction clears key_loaded_.
            return (code == 5 && key_loaded_) ? &strobe_ : &key_;
        case kVolatileKey:
            return code == 0 ? nullptr : &key_;
        case kOptionFuses:
            return code == 0 ? &option_ : nullptr;
        case kTamperProgram:
            return code == 5 ? &strobe_ : nullptr;
        default:
            return nullptr;
    }
}

// Clocks add up over several calls: with 256 needed, 200 and then 56 finish the work. For code 0,
// clocks under the wrong pin levels are not counted, but the work stays pending and the sum is
// kept.
void KeyStorage::idle_clocks(std::uint64_t n) {
    if (pending_ == Pending::None || !pins_ok()) {
        return;
    }
    pending_idle_ += n;
    if (pending_idle_ >= pending_need_) {
        finish_pending();
    }
}

void KeyStorage::pins_changed(unsigned levels) {
    pins_ = levels;
}

// The factory mode, a running sense and the volatile key outlast this reset; power_cycle() clears
// those.
void KeyStorage::reset() {
    if (pending_ != Pending::None) {
        drop_pending();
    }
    key_mode_ = false;
    programming_ = false;
    armed_ = false;
    tamper_armed_ = false;
    after_reset_ = true;
}

void KeyStorage::power_cycle() {
    reset();
    // Leaves the key instruction, so that a code 5 key cut off between pulses gets its error bits
    // and its data wiped. It follows reset(), which only drops the pulse.
    instruction_loaded(std::nullopt);
    wipe(volatile_key_);
    volatile_present_ = false;
    // Cleared after reset(), since dropping a pending volatile key there can set it. The latch
    // comes last to take in all these changes.
    volatile_error_ = false;
    factory_mode_ = false;
    sensing_ = false;
    latch_ = status();
}

// Programming ---------------------------------------------------------------------------------

void KeyStorage::start(Pending what, std::uint64_t need) {
    pending_ = what;
    pending_need_ = need;
    pending_idle_ = 0;
    if (need == 0 && pins_ok()) {
        finish_pending();
    }
}

void KeyStorage::drop_pending() {
    const Pending was = pending_;
    pending_ = Pending::None;
    // Giving up a mode change is no failed programming attempt and holds no data, so it is not
    // counted.
    if (was == Pending::ModeEntry || was == Pending::Factory || was == Pending::TamperArm) {
        return;
    }
    ++refusals_;
    if (was == Pending::VolatileKey && cfg_.code == 5) {
        volatile_error_ = true;
    }
    // A dropped pulse keeps the key, because another strobe under the same instruction can go on
    // with it; instruction_loaded() wipes it when the instruction changes.
    if (was != Pending::Pulse) {
        wipe(pending_data_);
    }
}

void KeyStorage::blow(std::uint32_t bits, Fuse group) {
    if (!stuck(group)) {
        fuses_ |= bits;
    }
}

void KeyStorage::finish_pending() {
    const Pending what = pending_;
    // Cleared first, so later idle clocks cannot finish the same work twice.
    pending_ = Pending::None;
    switch (what) {
        case Pending::None:
            break;
        case Pending::Option:
            if (!stuck(Fuse::Option)) {
                // Grows but never shrinks, and bits are ored in: 0x0f programmed over 0xf0 leaves
                // 0xff.
                option_fuses_.resize(std::max(option_fuses_.size(), pending_data_.size()), 0);
                for (std::size_t i = 0; i < pending_data_.size(); ++i) {
                    option_fuses_[i] |= pending_data_[i];
                }
            }
            wipe(pending_data_);
            break;
        case Pending::NvKey:
        case Pending::Pulse: {
            // Pulses before the last only count; pending_data_ and key_loaded_ stay for the next
            // strobe. NvKey skips this test and commits at once.
            if (what == Pending::Pulse && ++pulses_ < cfg_.nv_pulses) {
                break;
            }
            // Fuses only take ones: a second key mixes into the first.
            nv_key_.resize(std::max(nv_key_.size(), pending_data_.size()), 0);
            for (std::size_t i = 0; i < pending_data_.size(); ++i) {
                nv_key_[i] |= pending_data_[i];
            }
            wipe(pending_data_);
            key_loaded_ = false;
            if (!stuck(Fuse::Key)) {
                // Adds 0x8 for code 0 and 0xa for the other codes.
                fuses_ |= nv_key_bits();
            } else if (cfg_.code == 5) {
                fuses_ |= kCode5NvErrorBit | (1u << 1);
            } else if (cfg_.code != 0) {
                fuses_ |= 1u << 1;  // the check fuse stays intact
            }
            break;
        }
        case Pending::VolatileKey:
            // The old key is zeroed before the assignment, which could otherwise free its buffer
            // with the bytes still in it.
            wipe(volatile_key_);
            volatile_key_ = pending_data_;
            wipe(pending_data_);
            volatile_present_ = true;
            volatile_error_ = false;
            break;
        case Pending::Security:
            blow(kSecurityBit, Fuse::Security);
            break;
        case Pending::VolatileExclusive:
            blow(kBit4, Fuse::VolatileExclusive);
            break;
        case Pending::Tamper:
            blow(cfg_.code == 0 ? kCode0TamperBit : kBit4, Fuse::Tamper);
            break;
        case Pending::ModeEntry:
            key_mode_ = true;
            break;
        case Pending::TamperArm:
            tamper_armed_ = true;
            break;
        case Pending::Factory:
            factory_mode_ = true;
            break;
    }
}

// Rounds up to whole bytes, so 128 bits take 16. The old contents are wiped first because assign()
// may move to a new buffer.
void KeyStorage::take_key(const BitVec& stage, std::vector<std::uint8_t>& into) {
    wipe(into);
    into.assign((stage.size() + 7) / 8, 0);
    stage.get_to_bytes(0, into.data(), stage.size());
}

// Status --------------------------------------------------------------------------------------

std::uint32_t KeyStorage::status() const {
    std::uint32_t s = fuses_;
    if (cfg_.code != 0 && volatile_present_) {
        s |= kVolatileKeyBit;
    }
    if (cfg_.code == 4 && key_mode_) {
        s |= kCode4KeyModeBit;
    }
    if (cfg_.code == 5 && volatile_error_) {
        s |= kCode5VolatileErrorBit;
    }
    // Hides bits beyond the code's register: 4 status bits give the mask 0xf, so bit 4 would not
    // be read. Widths of 32 and more are handled apart, as shifting a 32-bit value by 32 is
    // undefined.
    const std::uint32_t width_mask =
        cfg_.status_bits >= 32 ? 0xFFFFFFFFu : ((1u << cfg_.status_bits) - 1);
    return s & width_mask;
}

// No timer ends a sense; the first status capture after the deadline does. The latch therefore
// holds the state at that capture, including changes made since the deadline.
void KeyStorage::refresh_latch() {
    if (sensing_ && now_ns_() >= sense_done_ns_) {
        sensing_ = false;
        latch_ = status();
    }
}

void KeyStorage::capture_status(BitVec& stage) {
    refresh_latch();
    // Only the longer code 4 stage has room for the extra bit, which moves the 9 status bits to
    // positions 1 to 9.
    if (stage.size() > cfg_.status_bits) {
        stage.set(0, sensing_);
        stage.set_u64(1, latch_, cfg_.status_bits);
    } else {
        stage.set_u64(0, latch_, cfg_.status_bits);
    }
}

// Faults and state ----------------------------------------------------------------------------

bool KeyStorage::set_fault(const std::string& kind, const nlohmann::json& arg) {
    if (kind != "fuse_stuck") {
        return false;
    }
    if (arg.is_null() || (arg.is_boolean() && !arg.get<bool>())) {
        stuck_.clear();
        return true;
    }
    // Names are collected apart first, so one bad entry refuses the whole list and leaves stuck_
    // as it was. Accepted groups add to those already stuck; only false or null clears them.
    std::set<Fuse> groups;
    const nlohmann::json list = arg.is_array() ? arg : nlohmann::json::array({arg});
    for (const auto& v : list) {
        if (!v.is_string()) {
            return false;
        }
        const auto f = fuse_from_name(v.get<std::string>());
        if (!f) {
            return false;
        }
        groups.insert(*f);
    }
    stuck_.insert(groups.begin(), groups.end());
    return true;
}

nlohmann::json KeyStorage::save_state() const {
    // Fuse bits and whether a volatile key is held; never a key.
    return {{"fuses", fuses_},
            {"option_fuses", to_hex(option_fuses_)},
            {"volatile_key", volatile_present_}};
}

void KeyStorage::load_state(const nlohmann::json& state) {
    const std::string what = "key storage state";
    if (!state.is_object() || !state.contains("fuses") || !state.contains("volatile_key")) {
        throw BenchError(what + ": needs fuses and volatile_key");
    }
    // Everything is read and checked before the first member changes, so a state that throws
    // leaves the storage untouched.
    const auto fuses = static_cast<std::uint32_t>(number(state["fuses"], what, UINT32_MAX));
    const bool present = boolean(state["volatile_key"], what + " volatile_key");
    std::vector<std::uint8_t> option;
    if (state.contains("option_fuses")) {
        option = from_hex(state["option_fuses"], what + " option_fuses");
    }
    // Compared in whole bytes: 32 option fuses allow 4 bytes, or 8 hex digits.
    if (option.size() > (cfg_.option_fuse_bits + 7) / 8) {
        throw BenchError(what + ": more option fuses than the device has");
    }
    fuses_ = fuses;
    option_fuses_ = std::move(option);
    volatile_present_ = present;
    // The key bits themselves were never saved.
    wipe(volatile_key_);
    wipe(nv_key_);
    // Taken after the fuses and the key flag are restored, so the first status scan shows the
    // loaded state without a sense.
    latch_ = status();
    sensing_ = false;
}

}  // namespace sim
