/*
 * Simulates the JTAG programming side of a flash-based logic device at the level of scans and
 * simulated time. Flash is a sparse map of 16-bit words in which an absent word counts as erased,
 * so erasing removes entries and programming ANDs new data in. Instructions switch the modes and
 * start an erase; the data-register callbacks set the address, read and program, and share one
 * address that moves on by itself. The flash callbacks and the instruction handler first call
 * settle(), which ends a pending erase and judges it by the time it lasted, and the callbacks then
 * ask ready() whether the device listens.
 */
#include "sim/models/nabisu_cpld.h"
#include "sim/number.h"

#include <memory>

namespace sim {

namespace {

constexpr std::uint32_t kVdneSelect = 0x459;
// The times are in nanoseconds of simulated time: 1 ms to enter ISP, 100 us per programmed word,
// 500 ms for a full erase and 50 ms for a pulse that counts in a pulse train.
constexpr std::uint64_t kModeEntryNs = 1000 * 1000;
constexpr std::uint64_t kProgramNs = 100 * 1000;
constexpr std::uint64_t kErasePulseNs = 500'000ull * 1000;
constexpr std::uint64_t kShortPulseNs = 50'000ull * 1000;
constexpr unsigned kSamplePulses = 10;
constexpr unsigned kVdneSelectBits = 11;

std::uint64_t number_of(const nlohmann::json& v, const std::string& what, std::uint64_t max) {
    return number(v, "nabisu_cpld: " + what, max);
}

// A geometry value: the model param, else the word of the entry's first device tree, else 0.
std::uint64_t geometry(const DeviceSpec& spec, const nlohmann::json& params, const char* name,
                       unsigned word, std::uint64_t max) {
    if (params.is_object() && params.contains(name)) {
        return number_of(params[name], std::string("\"") + name + "\"", max);
    }
    const auto& e = spec.entry;
    // Each level is checked before it is indexed, so an entry without this data, or with too few
    // words, falls through to 0 instead of throwing.
    if (e.is_object() && e.contains("pcf") && e["pcf"].is_array() && !e["pcf"].empty() &&
        e["pcf"][0].is_object() && e["pcf"][0].contains("parameters") &&
        e["pcf"][0]["parameters"].is_array() && e["pcf"][0]["parameters"].size() > word) {
        return number_of(e["pcf"][0]["parameters"][word], std::string("pcf word ") + name, max);
    }
    // For the user flash, 0 means there is none, because sector_of() then finds no range; the
    // address width may not be 0 and address_width_of() rejects it.
    return 0;
}

std::uint32_t cfm_words_of(const DeviceSpec& spec, const nlohmann::json& params) {
    if (params.is_object() && params.contains("cfm_words")) {
        return static_cast<std::uint32_t>(
            number_of(params["cfm_words"], "\"cfm_words\"", 1u << 24));
    }
    const auto& e = spec.entry;
    if (e.is_object() && e.contains("pcf") && e["pcf"].is_array() && !e["pcf"].empty() &&
        e["pcf"][0].is_object() && e["pcf"][0].contains("device_bit_count")) {
        // The database counts bits and the model counts 16-bit words: 8192 bits give 512 words.
        // The limit of 2^28 bits is the same 2^24 words allowed for the parameter.
        return static_cast<std::uint32_t>(
            number_of(e["pcf"][0]["device_bit_count"], "device_bit_count", 1ull << 28) / 16);
    }
    return 0;
}

// The first "pcf" entry's NABISU flash constants, or null.
const nlohmann::json* tikis_of(const DeviceSpec& spec) {
    const auto& e = spec.entry;
    if (e.is_object() && e.contains("pcf") && e["pcf"].is_array() && !e["pcf"].empty() &&
        e["pcf"][0].is_object() && e["pcf"][0].contains("tikis") &&
        e["pcf"][0]["tikis"].is_object()) {
        return &e["pcf"][0]["tikis"];
    }
    return nullptr;
}

// Takes two digits per byte, first pair first: "4D4F" gives 0x4D, 0x4F. Empty text gives no bytes,
// which the constructor's length check then refuses.
std::vector<std::uint8_t> hex_bytes(const std::string& t, const std::string& what) {
    if (t.size() % 2 != 0) {
        throw BenchError("nabisu_cpld: " + what + " is not whole bytes of hexadecimal text");
    }
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < t.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(number_of("0x" + t.substr(i, 2), what, 255)));
    }
    return out;
}

// The range 1 to 32 matters: the address callback shifts by address_width_ - 1 - k, which would be
// out of range for a 32-bit value with any other width.
unsigned address_width_of(const DeviceSpec& spec, const nlohmann::json& params) {
    const auto w = static_cast<unsigned>(geometry(spec, params, "address_width", 2, 32));
    if (w == 0) {
        throw BenchError("nabisu_cpld: device " + spec.name + " has no address width");
    }
    return w;
}

// Moves bit k to bit 15 - k, so 0x1234 becomes 0x2C48. It is its own inverse, which lets reads and
// programming share it to turn between the stored order and the scan order.
std::uint16_t reverse16(std::uint16_t v) {
    std::uint16_t r = 0;
    for (unsigned k = 0; k < 16; ++k) {
        if ((v >> k) & 1u) {
            r = static_cast<std::uint16_t>(r | (1u << (15 - k)));
        }
    }
    return r;
}

}  // namespace

// Clearing the history and the count here makes update() see the bits of the current scan alone.
void NabisuCpld::FreeRegister::capture() {
    out_ = on_capture ? on_capture() : 0;
    in_ = 0;
    count_ = 0;
}

// The register has no fixed length: the captured value leaves least significant bit first, then
// zeros follow, and the bits shifted in never come out again.
bool NabisuCpld::FreeRegister::shift(bool tdi) {
    const bool out = out_ & 1u;
    out_ >>= 1;
    // Keep the last 64 bits: the newest bit is the most significant of what was written.
    in_ = (in_ >> 1) | (static_cast<std::uint64_t>(tdi) << 63);
    // The count stops at 64, the size of the history, and tells how many of its upper bits were
    // really shifted in; the bits below them are still the zeros from capture().
    if (count_ < 64) {
        ++count_;
    }
    return out;
}

void NabisuCpld::FreeRegister::update(bool written) {
    if (on_update && written) {
        on_update(in_, count_);
    }
}

// spec is handed to the base without a move because later initialisers and the body still read it.
// address_dr_ takes its length from address_width_, so that member must be declared, and thus
// initialised, before it.
NabisuCpld::NabisuCpld(DeviceSpec spec, const nlohmann::json& params)
    : GenericDevice(spec),
      op_bgp_enable_(spec.opcode(25)),
      op_bgp_leave_(spec.opcode(26)),
      op_address_(spec.opcode(10)),
      op_read_(spec.opcode(15)),
      op_hub_select_(spec.opcode(24)),
      op_hub_data_(spec.opcode(23)),
      ufm_start_(static_cast<std::uint32_t>(geometry(spec, params, "ufm_start", 0, 0xFFFFFFFF))),
      ufm_bits_(static_cast<std::uint32_t>(geometry(spec, params, "ufm_bits", 1, 0xFFFFFFFF))),
      address_width_(address_width_of(spec, params)),
      address_dr_(address_width_, {},
                  [this](const BitVec& stage, bool written) {
                      settle();
                      // An address sent outside the programming modes, or before the entry time
                      // has passed, is dropped and the old address stays.
                      if (!written || !ready()) {
                          return;
                      }
                      std::uint32_t a = 0;
                      // The address arrives most significant bit first: with a width of 23, stage
                      // bit 0 becomes address bit 22 and stage bit 22 becomes address bit 0.
                      for (unsigned k = 0; k < address_width_; ++k) {
                          if (stage.get(k)) {
                              a |= 1u << (address_width_ - 1 - k);
                          }
                      }
                      address_ = a;
                  }),
      read_dr_(16,
               [this](BitVec& stage) {
                   settle();
                   if (!ready()) {
                       stage.set_u64(0, 0, 16);
                       return;
                   }
                   const std::uint32_t ir = instruction();
                   // All three read instructions share this register, so the current instruction
                   // decides here whether weak cells show.
                   const bool margin = (op_read_low_ && ir == *op_read_low_) ||
                                       (op_read_high_ && ir == *op_read_high_);
                   stage.set_u64(0, reverse16(read_word(address_, margin)), 16);
                   // The step belongs to the capture, so repeated scans read consecutive words
                   // without a new address. A capture that is not ready returns above and does not
                   // move it.
                   ++address_;
               }),
      op_isp_enter_(spec.opcode(5)),
      op_isp_leave_(spec.opcode(7)),
      op_erase_(spec.opcode(11)),
      op_program_(spec.opcode(12)),
      op_read_low_(spec.opcode(13)),
      op_read_high_(spec.opcode(14)),
      op_extest_(spec.opcode(0)),
      op_sample_(spec.opcode(1)),
      cfm_words_(cfm_words_of(spec, params)),
      program_dr_(
          16,
          [this](BitVec& stage) {
              settle();
              stage.set_u64(0, 0, 16);
          },
          [this](const BitVec& stage, bool written) {
              settle();
              // A word that comes less than 100 us after the last one accepted is lost, and the
              // address stays, so the words after it land one place lower.
              if (!written || !ready() || now_ns() < last_program_ns_ + kProgramNs) {
                  return;  // outside ISP, or still busy with the word before
              }
              last_program_ns_ = now_ns();
              // The address moves on and the busy time starts even when the word lies outside the
              // sectors and is refused below.
              const std::uint32_t a = address_++;
              std::uint32_t first = 0, end = 0;
              if (!sector_of(a, first, end)) {
                  return;  // the factory words take no programming
              }
              const auto v = reverse16(static_cast<std::uint16_t>(stage.get_u64(0, 16)));
              // Programming can only clear bits: 0xFF00 over a stored 0x0FF0 leaves 0x0F00. The
              // right side is evaluated before flash_[a] creates an entry, so an absent word
              // counts as 0xFFFF and not as the new entry's 0.
              flash_[a] = static_cast<std::uint16_t>(word(a) & v);
              ++programmed_words_;
          }) {
    pins_.configure(spec.entry, params, "nabisu_cpld " + name(), [this] { return now_ns(); });
    std::vector<std::uint8_t> id;
    const nlohmann::json* tikis = tikis_of(spec);
    // The first source present wins: the byte parameter, the text parameter, the database's first
    // id, then the built-in text.
    if (params.is_object() && params.contains("silicon_id_bytes")) {
        if (!params["silicon_id_bytes"].is_string()) {
            throw BenchError("nabisu_cpld: \"silicon_id_bytes\" must be hexadecimal text");
        }
        id = hex_bytes(params["silicon_id_bytes"].get<std::string>(), "\"silicon_id_bytes\"");
    } else if (params.is_object() && params.contains("silicon_id")) {
        if (!params["silicon_id"].is_string() ||
            params["silicon_id"].get<std::string>().size() != 10) {
            throw BenchError("nabisu_cpld: \"silicon_id\" must be a text of 10 characters");
        }
        const std::string text = params["silicon_id"].get<std::string>();
        id.assign(text.begin(), text.end());
    } else if (tikis != nullptr && tikis->contains("silicon_ids") &&
               (*tikis)["silicon_ids"].is_array() && !(*tikis)["silicon_ids"].empty() &&
               (*tikis)["silicon_ids"][0].contains("bytes")) {
        id = hex_bytes((*tikis)["silicon_ids"][0]["bytes"].get<std::string>(), "silicon id");
    } else {
        const std::string text = "MORVIX0102";
        id.assign(text.begin(), text.end());
    }
    // The loop below reads id[0] to id[9], so any other length has to stop here.
    if (id.size() != 10) {
        throw BenchError("nabisu_cpld: a silicon id is 10 bytes");
    }
    for (unsigned i = 0; i < 5; ++i) {
        // Two bytes share a word, the earlier one in the low half: 'M' (0x4D) and 'O' (0x4F) are
        // stored as 0x4F4D.
        flash_[silicon_id_address() + i] =
            static_cast<std::uint16_t>(id[2 * i] | (id[2 * i + 1] << 8));
    }
    if (tikis != nullptr) {
        // A bit number holds the word address above its low four bits: 37 is bit 5 of word 2. The
        // limit 0x3F keeps these bits in words 0 to 3, which read_word() does not hide on a
        // secured device.
        done_bit_ = static_cast<int>(number_of((*tikis)["done_bit"], "done bit", 0x3F));
        for (unsigned i = 0; i < 2; ++i) {
            security_bits_[i] =
                static_cast<int>(number_of((*tikis)["security_bits"][i], "security bit", 0x3F));
        }
    }
    if (params.is_object() && params.contains("engineering_sample")) {
        engineering_sample_ =
            params["engineering_sample"].is_boolean() && params["engineering_sample"].get<bool>();
    }
    if (params.is_object() && params.contains("hub_words")) {
        const auto& h = params["hub_words"];
        if (!h.is_array() || h.size() != 2) {
            throw BenchError("nabisu_cpld: \"hub_words\" must be a list of two numbers");
        }
        for (unsigned i = 0; i < 2; ++i) {
            hub_words_[i] = static_cast<std::uint32_t>(number_of(h[i], "hub word", 0xFFFFFFFF));
        }
    }
    if (params.is_object() && params.contains("vdne_word")) {
        vdne_word_ =
            static_cast<std::uint32_t>(number_of(params["vdne_word"], "\"vdne_word\"", 0xFFFFFFFF));
    }
    // The register sees every bit of the chain's scan; its own are the last ones shifted in.
    hub_select_.on_update = [this](std::uint64_t last, unsigned count) {
        // Each select scan restarts the nibble sequence, so a reader begins at the first nibble
        // again.
        nibble_ = 0;
        // The newest bits sit at the top of the history, hence the shift by 53 to get the last 11.
        // The count checks keep a short scan from matching; without the one for 32 bits, the zeros
        // left by capture() would pass for shifted ones.
        if (count >= kVdneSelectBits && (last >> (64 - kVdneSelectBits)) == kVdneSelect) {
            hub_mode_ = HubMode::Vdne;
        } else if (count >= 32 && (last >> 32) == 0) {
            hub_mode_ = HubMode::Words;
        } else {
            hub_mode_ = HubMode::None;
        }
    };
    hub_data_.on_capture = [this]() -> std::uint64_t {
        switch (hub_mode_) {
            case HubMode::Words: {
                // Each capture gives one nibble, lowest first, and starts over after 16: capture 0
                // gives bits 0-3 of the first word, capture 9 bits 4-7 of the second.
                const unsigned n = nibble_++ % 16;
                return (hub_words_[n / 8] >> (4 * (n % 8))) & 0xFu;
            }
            case HubMode::Vdne:
                return vdne_word_;
            case HubMode::None:
                break;
        }
        return 0;
    };
}

// Uses find() because a lookup must not add an entry; an absent word is an erased one.
std::uint16_t NabisuCpld::word(std::uint32_t address) const {
    const auto it = flash_.find(address);
    return it == flash_.end() ? 0xFFFF : it->second;
}

// Only entering ISP sets ready_ns_. Background mode adds no wait of its own, but an entry wait
// still running holds it back too.
bool NabisuCpld::ready() const {
    return (isp_ || bgp_) && now_ns() >= ready_ns_;
}

bool NabisuCpld::sector_of(std::uint32_t a, std::uint32_t& first, std::uint32_t& end) const {
    const std::uint32_t words = ufm_bits_ / 16;
    // The user flash is two sectors, the first taking the odd word: 5 words split into 3 and 2.
    // The end is exclusive, and first and end stay untouched when no sector holds the address.
    const std::uint32_t half = (words + 1) / 2;
    if (a < cfm_words_) {
        first = 0;
        end = cfm_words_;
    } else if (a >= ufm_start_ && a < ufm_start_ + half) {
        first = ufm_start_;
        end = ufm_start_ + half;
    } else if (a >= ufm_start_ + half && a < ufm_start_ + words) {
        first = ufm_start_ + half;
        end = ufm_start_ + words;
    } else {
        return false;
    }
    return true;
}

// An erase lasts from its instruction to the next call of this method, so whatever calls it first
// ends the erase. After 400 ms a normal device keeps its data; after 500 ms the sector is erased.
void NabisuCpld::settle() {
    if (!erase_pending_) {
        return;
    }
    erase_pending_ = false;
    const std::uint64_t lasted = now_ns() - erase_start_ns_;
    const bool ufm = erase_first_ >= ufm_start_;
    bool erased = lasted >= kErasePulseNs;
    if (engineering_sample_ && ufm) {
        // Sample silicon needs its user flash erased by a train of pulses.
        unsigned& n = short_pulses_[erase_first_];
        // Pulses are counted per sector. One under 50 ms adds nothing but does not reset the
        // count, and a single pulse of 500 ms still counts as one of the ten.
        n += lasted >= kShortPulseNs ? 1 : 0;
        erased = n >= kSamplePulses;
        if (erased) {
            n = 0;
        }
    }
    if (!erased || erase_fails_) {
        return;
    }
    // erase() invalidates the iterator it is given, so the loop goes on from the one it returns.
    for (auto it = flash_.lower_bound(erase_first_);
         it != flash_.end() && it->first < erase_end_;) {
        it = flash_.erase(it);
    }
}

// The order decides the result: a hidden word reads 0 before any fault applies, and a stuck cell
// is applied last and so overrides a weak one. Faults change only what is read here, not the
// stored words that programming, secured() and done() use.
std::uint16_t NabisuCpld::read_word(std::uint32_t a, bool margin) const {
    std::uint16_t v = word(a);
    const bool hidden =
        (a >= 4 && a < cfm_words_) || (a >= ufm_start_ && a < ufm_start_ + ufm_bits_ / 16);
    if (hidden && secured()) {
        return 0;
    }
    for (const Cell& c : weak_) {
        if (margin && c.address == a) {
            v = static_cast<std::uint16_t>(v | (1u << c.bit));
        }
    }
    for (const Cell& c : stuck_) {
        if (c.address == a) {
            v = static_cast<std::uint16_t>(c.value ? (v | (1u << c.bit)) : (v & ~(1u << c.bit)));
        }
    }
    return v;
}

// A security bit counts as set when its cell is programmed to 0, and one of them is enough. A
// negative number means the device has no such bit.
bool NabisuCpld::secured() const {
    for (int b : security_bits_) {
        if (b >= 0 && cfm_words_ > 0 && !((word(static_cast<unsigned>(b) >> 4) >> (b & 15)) & 1u)) {
            return true;
        }
    }
    return false;
}

// Programmed means 0 here as well, so an erased device is not done.
bool NabisuCpld::done() const {
    return done_bit_ >= 0 && cfm_words_ > 0 &&
           !((word(static_cast<unsigned>(done_bit_) >> 4) >> (done_bit_ & 15)) & 1u);
}

void NabisuCpld::instruction_loaded(std::uint32_t instruction) {
    // Must come before the new instruction acts: loading the erase instruction again first ends
    // the running pulse and then starts the next one, which is how a pulse train is made.
    settle();
    if (op_bgp_enable_ && instruction == *op_bgp_enable_) {
        bgp_ = true;
    } else if (op_bgp_leave_ && instruction == *op_bgp_leave_) {
        bgp_ = false;
    } else if (op_isp_enter_ && instruction == *op_isp_enter_) {
        // Loading the entry instruction again, or loading it in background mode, neither restarts
        // the entry time nor counts as another entry.
        if (!bgp_ && !isp_) {
            ready_ns_ = now_ns() + kModeEntryNs;
            ++isp_entries_;
            pins_.enter_isp();
        }
        isp_ = true;
        return;
    } else if (op_isp_leave_ && instruction == *op_isp_leave_) {
        if (isp_) {
            pins_.leave_isp();
        }
        isp_ = false;
    } else if (op_erase_ && instruction == *op_erase_ && ready()) {
        // The sector is fixed now, so the range to erase no longer depends on address_. The words
        // themselves stay until settle() finds the pulse long enough.
        if (sector_of(address_, erase_first_, erase_end_)) {
            erase_pending_ = true;
            erase_start_ns_ = now_ns();
        }
    }
    pins_.instruction(op_sample_ && instruction == *op_sample_,
                      op_extest_ && instruction == *op_extest_);
}

bool NabisuCpld::set_fault(const std::string& kind, const nlohmann::json& arg) {
    // Builds one cell from the argument; the value is required for a stuck cell only, since a weak
    // one can only read as 1.
    auto cell = [&](bool with_value) {
        if (!arg.is_object() || !arg.contains("address") || !arg.contains("bit") ||
            (with_value && !arg.contains("value"))) {
            throw BenchError("nabisu_cpld: fault \"" + kind + "\" takes {\"address\", \"bit\"" +
                             (with_value ? ", \"value\"}" : "}"));
        }
        Cell c;
        c.address =
            static_cast<std::uint32_t>(number_of(arg["address"], "fault address", 0xFFFFFFFFu));
        c.bit = static_cast<unsigned>(number_of(arg["bit"], "fault bit", 15));
        c.value = with_value && number_of(arg["value"], "fault value", 1) != 0;
        return c;
    };
    if (kind == "stuck") {
        // Null removes all cells of this kind, while any other argument adds one to those already
        // set.
        if (arg.is_null()) {
            stuck_.clear();
        } else {
            stuck_.push_back(cell(true));
        }
        return true;
    }
    if (kind == "weak") {
        if (arg.is_null()) {
            weak_.clear();
        } else {
            weak_.push_back(cell(false));
        }
        return true;
    }
    if (kind == "erase_fails") {
        // Anything but a true boolean, null included, turns the fault off.
        erase_fails_ = arg.is_boolean() && arg.get<bool>();
        return true;
    }
    return GenericDevice::set_fault(kind, arg);
}

// Only the flash words are saved, not modes, address or faults. JSON keys are text, so the
// addresses are written in decimal.
nlohmann::json NabisuCpld::save_state() const {
    nlohmann::json words = nlohmann::json::object();
    for (const auto& [a, v] : flash_) {
        words[std::to_string(a)] = v;
    }
    return {{"words", words}};
}

void NabisuCpld::load_state(const nlohmann::json& state) {
    if (!state.is_object() || !state.contains("words") || !state["words"].is_object()) {
        throw BenchError("nabisu_cpld " + name() + " state: needs \"words\"");
    }
    // Filling a separate map first leaves the flash as it was if a value is refused halfway. The
    // silicon id lives in the same map, so the loaded state replaces it too.
    std::map<std::uint32_t, std::uint16_t> loaded;
    for (const auto& [k, v] : state["words"].items()) {
        loaded[static_cast<std::uint32_t>(number_of(k, "state address", 0xFFFFFFFFu))] =
            static_cast<std::uint16_t>(number_of(v, "state word", 0xFFFF));
    }
    flash_ = std::move(loaded);
}

// An opcode may be absent, so each comparison first tests that it exists before reading it.
DataRegister& NabisuCpld::select_dr(std::uint32_t instruction) {
    if (op_address_ && instruction == *op_address_) {
        return address_dr_;
    }
    if ((op_read_ && instruction == *op_read_) || (op_read_low_ && instruction == *op_read_low_) ||
        (op_read_high_ && instruction == *op_read_high_)) {
        return read_dr_;
    }
    if (op_program_ && instruction == *op_program_) {
        return program_dr_;
    }
    if (op_hub_select_ && instruction == *op_hub_select_) {
        return hub_select_;
    }
    if (op_hub_data_ && instruction == *op_hub_data_) {
        return hub_data_;
    }
    // Without a boundary-scan register these two instructions fall through to the base class.
    if (((op_sample_ && instruction == *op_sample_) ||
         (op_extest_ && instruction == *op_extest_)) &&
        pins_.boundary_scan() != nullptr) {
        return *pins_.boundary_scan();
    }
    return GenericDevice::select_dr(instruction);
}

namespace {
// The initialiser runs while the program's static objects are set up, which makes the model known
// by name without a call from elsewhere.
const bool registered = [] {
    register_model("nabisu_cpld", [](const DeviceSpec& s, const nlohmann::json& params) {
        return std::make_unique<NabisuCpld>(s, params);
    });
    return true;
}();
}  // namespace

}  // namespace sim
