/*
 * Simulates a word-organised flash memory behind a set of JTAG data registers, and two devices
 * that carry it. An instruction picks a register; capture callbacks put status or data into it,
 * and update callbacks change mode, address or memory. Erasing and programming set a shared busy
 * deadline in simulated time, and a finished erase takes effect only when a later access settles
 * it. One device hands its own instructions straight to the node, the other goes through a virtual
 * instruction register and a small ID read-out. A session enables the node, writes the mode and
 * address, then erases, programs or reads; the start-configuration instruction counts only while
 * the node is disabled.
 */
#include "sim/models/sokus.h"

#include <algorithm>
#include <memory>

#include "sim/number.h"

namespace sim {

namespace {
// Idle clocks the device needs under the start-configuration instruction.
constexpr std::uint64_t kConfigureClocks = 256;
}  // namespace

namespace {

// Programming only clears bits from this value, and a page made up entirely of it is left out of
// the saved state.
constexpr std::uint16_t kErased = 0xFFFF;
constexpr std::uint32_t kAddressMask = (1u << 23) - 1;
constexpr std::size_t kStatePage = 2048;  // words per saved page

// Instruction-list indices of the flash commands.
constexpr unsigned kIscEnable = 5;
constexpr unsigned kIscDisable = 7;
constexpr unsigned kAddressIndex = 10;
constexpr unsigned kEraseIndex = 11;
constexpr unsigned kProgramIndex = 12;
constexpr unsigned kReadIndex = 15;
constexpr unsigned kConfigIndex = 18;
constexpr unsigned kSiidIndex = 21;
constexpr unsigned kSetupIndex = 43;

// The result refers into spec.entry, or to a static null value when the entry has no set, so spec
// must outlive it. bits keeps the caller's value if the bit count is absent, which the constructor
// detects as 0.
const nlohmann::json& first_set(const DeviceSpec& spec, std::uint64_t& bits) {
    static const nlohmann::json none;
    const nlohmann::json& e = spec.entry;
    if (!e.is_object() || !e.contains("pcf") || !e["pcf"].is_array() || e["pcf"].empty()) {
        return none;
    }
    const nlohmann::json& pcf = e["pcf"][0];
    if (pcf.contains("device_bit_count")) {
        // The limit of 2^27 bits is 2^23 words of 16 bits, exactly what the 23-bit address
        // register can reach.
        bits = number(pcf["device_bit_count"], spec.name + " device_bit_count", 1ull << 27);
    }
    if (!pcf.contains("sokus") || !pcf["sokus"].is_array() || pcf["sokus"].empty()) {
        return none;
    }
    return pcf["sokus"][0];
}

// The range limit applies only to a value given in the parameters; the default is returned without
// a check.
std::uint64_t param(const nlohmann::json& p, const char* key, std::uint64_t dflt,
                    std::uint64_t max) {
    if (!p.is_object() || !p.contains(key)) {
        return dflt;
    }
    return number(p[key], std::string("sokus \"") + key + "\"", max);
}

// Rejects misspelt keys instead of silently running with defaults. Parameters that are not an
// object count as absent.
void check_params(const nlohmann::json& p, bool vdne) {
    if (!p.is_object()) {
        return;
    }
    for (const auto& [key, v] : p.items()) {
        (void)v;
        if (key != "silicon_id" && key != "erase_ms" && key != "program_us" &&
            !(vdne && key == "hub_words")) {
            throw BenchError(std::string(vdne ? "vdne" : "sokus") + ": unknown parameter \"" + key +
                             "\"");
        }
    }
}

// Works on its own copy, so the spec that the caller also passes to the node keeps its database ID
// code.
DeviceSpec with_idcode(DeviceSpec spec, std::uint32_t idcode) {
    spec.idcode = idcode;
    spec.idcode_mask = 0xFFFFFFFF;
    return spec;
}

}  // namespace

// Node ---------------------------------------------------------------------------------------

SokusNode::SokusNode(const DeviceSpec& spec, const nlohmann::json& params, bool vdne)
    : HubNode(HubNodeInfo{kHubManufacturer, 112, 0, 0}),
      spec_(spec),
      vdne_(vdne),
      mode_dr_(
          2, [this](BitVec& s) { s.set_u64(0, isc_ && !busy() && !isc_refused_ ? 2 : 0, 2); },
          [this](const BitVec& s, bool written) {
              // Zero is ignored and leaves the current mode in place; only disabling the node
              // returns it to 0.
              const auto v = static_cast<unsigned>(s.get_u64(0, 2));
              if (written && isc_ && !busy() && v != 0) {
                  mode_ = v;
              }
          }),
      address_dr_(
          23, [this](BitVec& s) { s.set_u64(0, isc_ && !busy() ? 2 : 0, 23); },
          [this](const BitVec& s, bool written) {
              if (written && isc_ && !busy()) {
                  // An address beyond the memory of a smaller device is accepted here;
                  // program_update() does its own range check before it writes.
                  address_ = static_cast<std::uint32_t>(s.get_u64(0, 23)) & kAddressMask;
              }
          }),
      erase_dr_(
          23, [this](BitVec& s) { s.set_u64(0, status(), 23); },
          [this](const BitVec& s, bool written) {
              if (written) {
                  // The erase address comes from this register alone: address_ is neither used nor
                  // changed.
                  erase_update(static_cast<std::uint32_t>(s.get_u64(0, 23)));
              }
          }),
      program_dr_(
          16, [this](BitVec& s) { s.set_u64(0, status(), 16); },
          [this](const BitVec& s, bool written) {
              if (written) {
                  program_update(static_cast<std::uint16_t>(s.get_u64(0, 16)));
              }
          }),
      read_dr_(18,
               [this](BitVec& s) {
                   // An erase whose time has passed may not have been applied yet; without this
                   // the read would return the old contents.
                   settle();
                   if (!isc_ || busy()) {
                       s.set_u64(0, 0, 18);
                       return;
                   }
                   // The low two bits carry the ready value 2 and the word starts at bit 2: word
                   // 0x1234 is captured as 0x48D2.
                   s.set_u64(0, 2u | (std::uint32_t{word(address_)} << 2), 18);
                   // The step happens at capture, so each ready capture moves on by one word even
                   // if the scan is then cut short. After the last word it wraps to 0.
                   address_ = (address_ + 1) % static_cast<std::uint32_t>(words_.size());
               }),
      siid_dr_(18,
               [this](BitVec& s) {
                   // Address 0 gives the high byte and address 1 the low byte, and other addresses
                   // give 0. With silicon ID 0xABCD, address 0 is captured as 2 + (0xAB << 2) =
                   // 0x2AE. Unlike the read register, this one does not advance the address.
                   std::uint32_t byte = 0;
                   if (address_ == 0) {
                       byte = silicon_id_ >> 8;
                   } else if (address_ == 1) {
                       byte = silicon_id_ & 0xFFu;
                   }
                   s.set_u64(0, isc_ ? 2u | (byte << 2) : 0u, 18);
               }),
      setup_dr_(
          2, [](BitVec& s) { s.set_u64(0, 0, 2); },
          [this](const BitVec& s, bool written) {
              // Bit 0 arms a single erase. erase_used_ stays set until the node is enabled again,
              // so a session gets at most one armed erase.
              if (written && isc_ && !busy() && (s.get_u64(0, 2) & 1u) != 0 && !erase_used_) {
                  erase_armed_ = true;
              }
          }),
      id_dr_(32, [](BitVec& s) { s.set_u64(0, kVdnIdcode, 32); }),
      bypass_(1) {
    check_params(params, vdne);
    std::uint64_t bits = 0;
    const nlohmann::json& set = first_set(spec, bits);
    // Whole pages are 16 * 2048 = 32768 bits. save_state() steps through the memory a full page at
    // a time and would run past the end if the last page were partial.
    if (bits == 0 || bits % (16 * kStatePage) != 0) {
        throw BenchError("sokus " + spec.name +
                         ": the database entry needs a device_bit_count of whole pages");
    }
    words_.assign(bits / 16, kErased);
    if (set.is_object()) {
        silicon_id_ = static_cast<std::uint16_t>(
            number(set.value("silicon_id", nlohmann::json(0)), spec.name + " silicon_id", 0xFFFF));
        for (const auto& b : set.value("blocks", nlohmann::json::array())) {
            blocks_.push_back(
                static_cast<std::uint32_t>(number(b, spec.name + " block", 1u << 23)));
        }
    }
    // block_of() relies on this: a first start of 0 means that every address has a block at or
    // below it, and sorted order is needed for its binary search.
    if (blocks_.empty() || blocks_[0] != 0 || !std::is_sorted(blocks_.begin(), blocks_.end()) ||
        blocks_.back() >= words_.size()) {
        throw BenchError("sokus " + spec.name + ": the database entry needs a \"sokus\" set");
    }
    // The bench parameter takes precedence over the silicon ID just read from the database entry.
    silicon_id_ = static_cast<std::uint16_t>(param(params, "silicon_id", silicon_id_, 0xFFFF));
    // Given in milliseconds but kept in microseconds: the default 300 becomes 300000.
    erase_us_ = param(params, "erase_ms", 300, 100000) * 1000;
    program_us_ = param(params, "program_us", 200, 1000000);
}

// The setup opcode counts as handled on both variants, though ir() gives it a register only when
// vdne_ is set; otherwise the node answers with its bypass bit.
bool SokusNode::handles(std::uint32_t opcode) const {
    if (opcode == kIdcodeOpcode) {
        return true;
    }
    for (unsigned i : {kIscEnable, kIscDisable, kAddressIndex, kEraseIndex, kProgramIndex,
                       kReadIndex, kConfigIndex, kSiidIndex, kSetupIndex}) {
        if (op(i) == opcode) {
            return true;
        }
    }
    return false;
}

bool SokusNode::busy() const {
    return stuck_busy_ || now_ns() < busy_until_ns_;
}

// Applies an erase once its deadline has passed. Nothing runs by itself at that moment, so code
// that depends on memory contents or on error_ must call this first. While a fault holds the node
// busy, the erase stays pending.
void SokusNode::settle() {
    if (!erasing_ || busy()) {
        return;
    }
    const std::size_t b = *erasing_;
    erasing_.reset();
    // A failed erase leaves the block as it was, and error_ stays set until the next accepted
    // erase.
    if (erase_error_) {
        error_ = true;
        return;
    }
    // A block ends where the next one starts, and the last one at the end of memory. With starts 0
    // and 0x2000, block 0 covers words 0 to 0x1FFF.
    const std::size_t end = b + 1 < blocks_.size() ? blocks_[b + 1] : words_.size();
    std::fill(words_.begin() + blocks_[b], words_.begin() + static_cast<std::ptrdiff_t>(end),
              kErased);
    ++erases_;
}

// Returns 1 while busy, 0 after a failed erase and 2 when ready, as captured by the erase and
// program registers.
unsigned SokusNode::status() {
    settle();
    if (busy()) {
        return 1;
    }
    return error_ ? 0 : 2;
}

// Finds the first start above the address and steps back one. With starts 0, 0x2000 and 0x4000,
// address 0x2000 gives block 1 and 0x1FFF gives block 0.
std::size_t SokusNode::block_of(std::uint32_t address) const {
    auto it = std::upper_bound(blocks_.begin(), blocks_.end(), address);
    return static_cast<std::size_t>(it - blocks_.begin()) - 1;
}

// The same register does different jobs. Without vdne_ it erases in mode 1. With vdne_ it erases
// only when armed, whatever the mode; unarmed in mode 2 it opens the addressed block for
// programming instead. Writes while disabled, busy or out of range are dropped.
void SokusNode::erase_update(std::uint32_t address) {
    settle();
    if (!isc_ || busy() || address >= words_.size()) {
        return;
    }
    const std::size_t b = block_of(address);
    bool erase = false;
    if (vdne_) {
        if (erase_armed_) {
            erase = true;
            erase_armed_ = false;
            erase_used_ = true;
        } else if (mode_ == 2) {
            program_setup_.insert(b);
        }
    } else {
        erase = mode_ == 1;
    }
    if (erase) {
        // Only the block index is noted; the words keep their old values until settle() runs after
        // the deadline.
        erasing_ = b;
        error_ = false;
        busy_until_ns_ = now_ns() + erase_us_ * 1000;
    }
}

void SokusNode::program_update(std::uint16_t value) {
    if (!isc_ || mode_ != 2) {
        return;
    }
    settle();
    if (busy()) {
        // The address does not advance for a lost word, so the next accepted word lands where this
        // one should have gone.
        ++lost_words_;
        return;
    }
    if (address_ >= words_.size()) {
        return;
    }
    // A block must first have been opened through the erase register in this session. The address
    // stays put here too.
    if (vdne_ && program_setup_.count(block_of(address_)) == 0) {
        ++ignored_words_;
        return;
    }
    // Programming can clear bits but not set them: 0x0F0F written with 0x00FF leaves 0x000F. Only
    // an erase brings ones back.
    words_[address_] &= value;
    // The fault takes hold after the word is stored, so the chosen word is programmed but the node
    // never reports ready again until the fault is cleared.
    if (busy_word_ && *busy_word_ == address_) {
        stuck_busy_ = true;
    }
    ++address_;
    busy_until_ns_ = now_ns() + program_us_ * 1000;
}

void SokusNode::ir(std::uint32_t opcode) {
    settle();
    // Returns before config_pending_ is cleared, so reading the ID code does not cancel a
    // configuration that is waiting for its idle clocks. Any other instruction does.
    if (opcode == kIdcodeOpcode) {
        reg_ = kId;
        return;
    }
    auto is = [&](unsigned index) { return op(index) == opcode; };
    reg_ = kNone;
    config_pending_ = false;
    if (is(kIscEnable)) {
        reg_ = kMode;
        // While busy, the register is still selected, but the session state stays as it is.
        if (!busy()) {
            isc_ = true;
            // Mode 3 matches neither the erase test (1) nor the program test (2), so a mode has to
            // be written before programming is possible.
            mode_ = 3;
            // A new session forgets the armed erase and the opened blocks, and allows one armed
            // erase again.
            erase_armed_ = false;
            erase_used_ = false;
            program_setup_.clear();
        }
    } else if (is(kIscDisable)) {
        if (!busy()) {
            isc_ = false;
            mode_ = 0;
            erase_armed_ = false;
            program_setup_.clear();
        }
    } else if (is(kAddressIndex)) {
        reg_ = kAddress;
    } else if (is(kEraseIndex)) {
        reg_ = kErase;
    } else if (is(kProgramIndex)) {
        reg_ = kProgram;
    } else if (is(kReadIndex)) {
        reg_ = kRead;
    } else if (is(kSiidIndex)) {
        reg_ = kSiid;
    } else if (is(kSetupIndex) && vdne_) {
        reg_ = kSetup;
    } else if (is(kConfigIndex) && !isc_) {
        // Counts accepted requests, including those that a later instruction cancels before enough
        // idle clocks have passed.
        ++config_requests_;
        config_pending_ = true;
        config_idle_ = 0;
    }
}

void SokusNode::idle_clocks(std::uint64_t n) {
    if (!config_pending_) {
        return;
    }
    // Clocks add up over several calls: 100, 100 and 56 together reach the 256 needed.
    config_idle_ += n;
    if (config_idle_ >= kConfigureClocks) {
        configured_ = done();
        // Ends the request, so its outcome is evaluated once and further idle clocks change
        // nothing.
        config_pending_ = false;
    }
}

DataRegister& SokusNode::dr() {
    switch (reg_) {
        case kMode:
            return mode_dr_;
        case kAddress:
            return address_dr_;
        case kErase:
            return erase_dr_;
        case kProgram:
            return program_dr_;
        case kRead:
            return read_dr_;
        case kSiid:
            return siid_dr_;
        case kSetup:
            return setup_dr_;
        case kId:
            return id_dr_;
        default:
            return bypass_;
    }
}

// Stuck bits are laid over the value as it is read and the stored word is untouched, so clearing
// the fault brings the real contents back. With bit 3 stuck at 0, 0x000F reads as 0x0007. If two
// entries name the same bit, the later one wins.
std::uint16_t SokusNode::word(std::uint32_t address) const {
    std::uint16_t v = words_.at(address);
    for (const Stuck& s : stuck_) {
        if (s.word == address) {
            const auto bit = static_cast<std::uint16_t>(1u << s.bit);
            v = static_cast<std::uint16_t>(s.value ? (v | bit) : (v & ~bit));
        }
    }
    return v;
}

// Returns false for a kind it does not know, which lets the device offer the fault to
// GenericDevice. A null argument clears a fault.
bool SokusNode::set_fault(const std::string& kind, const nlohmann::json& arg) {
    if (kind == "stuck") {
        if (arg.is_null()) {
            stuck_.clear();
            return true;
        }
        if (!arg.is_object() || !arg.contains("word") || !arg.contains("bit") ||
            !arg.contains("value")) {
            throw BenchError("sokus: fault \"stuck\" takes {\"word\", \"bit\", \"value\"}");
        }
        const auto w = number(arg["word"], "sokus stuck word", words_.size() - 1);
        const auto b = number(arg["bit"], "sokus stuck bit", 15);
        // Entries accumulate over calls; only a null argument removes them, all at once.
        stuck_.push_back({static_cast<std::uint32_t>(w), static_cast<unsigned>(b),
                          number(arg["value"], "sokus stuck value", 1) != 0});
        return true;
    }
    if (kind == "busy_word") {
        if (arg.is_null()) {
            busy_word_.reset();
            // The busy state set by reaching the word has to go as well, or the node would stay
            // busy after the fault is gone. The "busy" fault uses the same flag, so this ends that
            // one too.
            stuck_busy_ = false;
        } else {
            busy_word_ =
                static_cast<std::uint32_t>(number(arg, "sokus busy_word", words_.size() - 1));
        }
        return true;
    }
    if (kind == "erase_error" || kind == "busy" || kind == "isc_refused") {
        if (!arg.is_null() && !arg.is_boolean()) {
            return false;
        }
        const bool on = arg.is_boolean() && arg.get<bool>();
        (kind == "busy" ? stuck_busy_ : kind == "erase_error" ? erase_error_ : isc_refused_) = on;
        return true;
    }
    return false;
}

// Saves the memory only; mode, address, faults and a running erase are not included. Pages are
// keyed by page number, and each word is stored low byte first: 0x1234 becomes 0x34, 0x12.
nlohmann::json SokusNode::save_state() const {
    nlohmann::json pages = nlohmann::json::object();
    for (std::size_t p = 0; p * kStatePage < words_.size(); ++p) {
        const auto first = words_.begin() + static_cast<std::ptrdiff_t>(p * kStatePage);
        if (std::all_of(first, first + kStatePage, [](std::uint16_t w) { return w == kErased; })) {
            continue;
        }
        std::vector<std::uint8_t> bytes(2 * kStatePage);
        for (std::size_t i = 0; i < kStatePage; ++i) {
            bytes[2 * i] = static_cast<std::uint8_t>(first[i]);
            bytes[2 * i + 1] = static_cast<std::uint8_t>(first[i] >> 8);
        }
        pages[std::to_string(p)] = encode_bytes(bytes.data(), bytes.size());
    }
    return {{"pages", pages}};
}

void SokusNode::load_state(const nlohmann::json& state) {
    if (!state.is_object() || !state.contains("pages") || !state["pages"].is_object()) {
        throw BenchError("sokus " + spec_.name + " state: needs \"pages\"");
    }
    // Pages missing from the state stay erased. The data is gathered in a separate array, so an
    // exception on a bad page leaves the current memory unchanged.
    std::vector<std::uint16_t> loaded(words_.size(), kErased);
    for (const auto& [k, v] : state["pages"].items()) {
        const std::size_t p = number(nlohmann::json(k), "sokus " + spec_.name + " state page",
                                     words_.size() / kStatePage - 1);
        const std::vector<std::uint8_t> bytes = decode_bytes(v, "sokus " + spec_.name + " state");
        if (bytes.size() != 2 * kStatePage) {
            throw BenchError("sokus " + spec_.name + " state: page " + k + " is not one page");
        }
        for (std::size_t i = 0; i < kStatePage; ++i) {
            loaded[p * kStatePage + i] =
                static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        }
    }
    words_ = std::move(loaded);
}

// VDN device ---------------------------------------------------------------------------------

SokusDevice::SokusDevice(DeviceSpec spec, const nlohmann::json& params)
    : GenericDevice(spec), node_(spec, params, false) {
    // Busy times are measured on the device's clock. The callback holds a pointer to this object,
    // so the device must not move once it is built.
    node_.set_clock([this] { return now_ns(); });
}

void SokusDevice::instruction_loaded(std::uint32_t instruction) {
    // Foreign instructions are passed on as ~0u rather than skipped, so that the node drops its
    // selected register and cancels a pending configuration.
    node_.ir(node_.handles(instruction) ? instruction : ~0u);
}

DataRegister& SokusDevice::select_dr(std::uint32_t instruction) {
    if (node_.handles(instruction)) {
        return node_.dr();
    }
    return GenericDevice::select_dr(instruction);
}

bool SokusDevice::set_fault(const std::string& kind, const nlohmann::json& arg) {
    return node_.set_fault(kind, arg) || GenericDevice::set_fault(kind, arg);
}

// VDNE device --------------------------------------------------------------------------------

VdneDevice::VdneDevice(DeviceSpec spec, const nlohmann::json& params)
    : GenericDevice(with_idcode(spec, kIdcode)),
      node_(spec, params, true),
      virtual_ir_(
          11, [](BitVec& s) { s.set_u64(0, 0, 11); },
          [this](const BitVec& s, bool written) {
              if (!written) {
                  return;
              }
              // Bit 10 chooses between the node and the ID read-out, and the low ten bits are the
              // node's instruction: 0x405 sends it instruction 5. With bit 10 clear the node
              // receives nothing and the read-out restarts at its first nibble.
              enumerating_ = !s.get(10);
              selected_ = !enumerating_;
              nibble_ = 0;
              if (selected_) {
                  node_.ir(static_cast<std::uint32_t>(s.get_u64(0, 10)));
              }
          }),
      rom_(4, [this](BitVec& s) {
          // Each capture returns one nibble, lowest first: eight from the hub word, then eight
          // from the node word, then round again. A hub word of 0x12345678 comes out as 8, 7, 6
          // and so on down to 1.
          const std::uint32_t w = nibble_ < 8 ? hub_word_ : node_word_;
          s.set_u64(0, (w >> (4 * (nibble_ % 8))) & 0xFu, 4);
          nibble_ = (nibble_ + 1) % 16;
      }) {
    node_.set_clock([this] { return now_ns(); });
    if (params.is_object() && params.contains("hub_words")) {
        const auto& w = params["hub_words"];
        if (!w.is_array() || w.size() != 2) {
            throw BenchError("vdne: \"hub_words\" takes [hub, node]");
        }
        hub_word_ = static_cast<std::uint32_t>(number(w[0], "vdne hub word", 0xFFFFFFFF));
        node_word_ = static_cast<std::uint32_t>(number(w[1], "vdne node word", 0xFFFFFFFF));
    }
}

// Returns only the virtual selection to the ID read-out. The node is not touched, so its mode, its
// memory and an erase in progress carry on.
void VdneDevice::reset() {
    enumerating_ = true;
    selected_ = false;
    nibble_ = 0;
}

DataRegister& VdneDevice::select_dr(std::uint32_t instruction) {
    // USER1 loads the virtual instruction and USER0 reaches the register that it selected, so a
    // USER1 scan has to come first to get at the node.
    if (instruction == kUser1) {
        return virtual_ir_;
    }
    if (instruction == kUser0) {
        if (enumerating_) {
            return rom_;
        }
        return selected_ ? node_.dr() : bypass_;
    }
    return GenericDevice::select_dr(instruction);
}

bool VdneDevice::set_fault(const std::string& kind, const nlohmann::json& arg) {
    return node_.set_fault(kind, arg) || GenericDevice::set_fault(kind, arg);
}

namespace {
// Initialising this constant registers both model names as a side effect, before a bench can ask
// for them by name; its value is of no interest.
const bool registered = [] {
    register_model("sokus", [](const DeviceSpec& s, const nlohmann::json& params) {
        return std::make_unique<SokusDevice>(s, params);
    });
    register_model("vdne", [](const DeviceSpec& s, const nlohmann::json& params) {
        return std::make_unique<VdneDevice>(s, params);
    });
    return true;
}();
}  // namespace

}  // namespace sim
