/*
 * Simulates an FPGA with volatile configuration memory, seen from its JTAG port, its passive
 * serial input and, in the PUGABON variant, its internal flash. Loading the configure instruction
 * drops the old configuration and starts collecting data bits; loading a different one ends the
 * stream, checks it and sets CONF_DONE, and idle clocks under the start-up instruction then bring
 * user mode. instruction_loaded() carries out what an opcode does at once, while select_dr() picks
 * its data register and wraps it in a counting register that logs the scan. Waits such as clearing
 * and flash busy times are not scheduled: they are compared with now_ns() when somebody asks.
 */
#include "sim/models/sram_fpga.h"
#include "sim/number.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "kelvo/sram_bitstream.h"
#include "sim/models/key_storage.h"

namespace sim {

namespace {

// On a big-endian host the bytes within each BitVec word would come out reversed, and check()
// would read garbage.
static_assert(std::endian::native == std::endian::little,
              "configuration streams are checked in place as bytes");

// record() drops further events once the log holds this many, so a long run keeps its first 65536
// events, not its last.
constexpr std::size_t kMaxEvents = std::size_t{1} << 16;
// Also the upper limit of the "flash_words" parameter, so the feature word's address lies past a
// flash sized by it and needs its own case in flash_read().
constexpr std::uint32_t kFeatureBase = 0x80000;
// Idle clocks a device configured in Run-Test/Idle mode needs before its memory takes data.
constexpr std::uint64_t kClearIdleClocks = 8192;
constexpr unsigned kAddressBits = 23;

// What the model needs from its database entry beyond DeviceSpec.
struct DatabaseExtras {
    // An empty optional means the database gives no value, and make_config() then leaves the
    // Config default alone.
    std::optional<std::uint64_t> status_length, condone_index, startup_tck, iocsr_bits,
        bitstream_bits;
    std::optional<std::uint64_t> clear_us;
    bool clear_in_rti = false;
    bool needs_factory = false;
};

// Optional fields: a field that is missing or not a number keeps the model's default.
std::optional<std::uint64_t> field(const nlohmann::json& o, const char* key) {
    // The contains() test has to come first: operator[] on a const json object must not be used
    // with a missing key.
    if (!o.is_object() || !o.contains(key)) {
        return std::nullopt;
    }
    return parse_number(o[key]);
}

// Takes the constants from the first "pcf" entry alone. Each level's type is tested before it is
// indexed, so an entry of another shape gives empty fields instead of a json exception.
DatabaseExtras database_extras(const DeviceSpec& spec) {
    DatabaseExtras x;
    const nlohmann::json& d = spec.entry;
    if (d.is_object() && d.contains("pcf") && d["pcf"].is_array() && !d["pcf"].empty() &&
        d["pcf"][0].is_object() && d["pcf"][0].contains("jtag_constants")) {
        const auto& jc = d["pcf"][0]["jtag_constants"];
        x.status_length = field(jc, "dr_length");
        x.condone_index = field(jc, "condone_index");
    }
    if (d.is_object() && d.contains("configuration")) {
        x.iocsr_bits = field(d["configuration"], "iocsr_bits");
        x.bitstream_bits = field(d["configuration"], "bitstream_bits");
    }
    x.startup_tck = field(spec.info, "jtag_program_startup_tck");
    x.clear_us = field(spec.info, "jtag_program_initialize_microsec");
    // get<bool>() throws on any other json type, hence the is_boolean() test; a value of another
    // type counts as false.
    x.clear_in_rti = spec.info.is_object() &&
                     spec.info.contains("jtag_program_initialize_in_rti") &&
                     spec.info["jtag_program_initialize_in_rti"].is_boolean() &&
                     spec.info["jtag_program_initialize_in_rti"].get<bool>();
    x.needs_factory = spec.info.is_object() && spec.info.contains("need_factory_instr") &&
                      spec.info["need_factory_instr"].is_boolean() &&
                      spec.info["need_factory_instr"].get<bool>();
    return x;
}

bool flag(const nlohmann::json& v, const std::string& what) {
    if (!v.is_boolean()) {
        throw BenchError(what + ": expected true or false");
    }
    return v.get<bool>();
}

// Builds the settings in layers: the Config defaults, then the database, then the params. The
// checks that involve several values come after the last layer, so a param can replace a database
// value that would not pass.
SramFpga::Config make_config(const DeviceSpec& spec, const nlohmann::json& params) {
    SramFpga::Config c;
    const std::string what = "sram_fpga " + spec.name;
    const DatabaseExtras db = database_extras(spec);
    // Database values out of range fall back to the defaults, checked below like params.
    if (db.status_length) {
        // The clamp keeps a huge 64-bit value from wrapping to a plausible one in the cast:
        // 4294967306 would become 10. Clamped to 4097, it fails the check at the end unless a
        // param replaces it.
        c.status_length = static_cast<unsigned>(std::min<std::uint64_t>(*db.status_length, 4097));
    }
    if (db.condone_index) {
        c.condone_index = static_cast<unsigned>(std::min<std::uint64_t>(*db.condone_index, 4097));
    }
    if (db.startup_tck) {
        c.startup_tck = *db.startup_tck;
    }
    if (db.iocsr_bits) {
        c.iocsr_bits = static_cast<std::size_t>(*db.iocsr_bits);
    }
    if (db.clear_us) {
        c.clear_us = *db.clear_us;
    }
    c.clear_idle = db.clear_in_rti ? kClearIdleClocks : 0;
    c.needs_factory = db.needs_factory;
    if (db.bitstream_bits) {
        c.bitstream_bits = *db.bitstream_bits;
    }
    if (!params.is_null() && !params.is_object()) {
        throw BenchError(what + ": params must be an object");
    }
    // items() refers to the object it is called on, so the empty object is a named local that
    // outlives the loop.
    const nlohmann::json none = nlohmann::json::object();
    for (const auto& [key, v] : (params.is_object() ? params : none).items()) {
        const std::string w = what + " \"" + key + "\"";
        if (key == "status_length") {
            c.status_length = static_cast<unsigned>(number(v, w, 4096));
        } else if (key == "condone_index") {
            c.condone_index = static_cast<unsigned>(number(v, w, 4095));
        } else if (key == "startup_tck") {
            c.startup_tck = number(v, w, UINT32_MAX);
        } else if (key == "clear_us") {
            c.clear_us = number(v, w, UINT32_MAX);
        } else if (key == "clear_idle") {
            c.clear_idle = number(v, w, UINT32_MAX);
        } else if (key == "needs_factory") {
            c.needs_factory = flag(v, w);
        } else if (key == "iocsr_bits") {
            c.iocsr_bits = static_cast<std::size_t>(number(v, w, 1u << 24));
        } else if (key == "bitstream_bits") {
            c.bitstream_bits = number(v, w, std::uint64_t{8} * SRAM_BITSTREAM_MAX_BYTES);
        } else if (key == "pugabon") {
            c.pugabon = flag(v, w);
        } else if (key == "flash_width") {
            c.flash_width = static_cast<unsigned>(number(v, w, 128));
        } else if (key == "flash_v") {
            c.flash_v = static_cast<std::uint32_t>(number(v, w, UINT32_MAX));
        } else if (key == "flash_words") {
            c.flash_words = static_cast<std::size_t>(number(v, w, kFeatureBase));
        } else if (key == "feature_word") {
            c.feature_word = static_cast<std::uint32_t>(number(v, w, UINT32_MAX));
        } else if (key == "flash_good") {
            c.flash_good = flag(v, w);
        } else if (key == "erase_us") {
            c.erase_us = number(v, w, UINT32_MAX);
        } else if (key == "program_us") {
            c.program_us = number(v, w, UINT32_MAX);
        } else if (key == "keys") {
            // Read by the key storage.
        } else {
            // An unknown key is an error, so a misspelt parameter cannot silently leave a default
            // in force.
            throw BenchError(what + ": unknown parameter \"" + key + "\"");
        }
    }
    // The index counts from 0: a register of 8 bits takes indices 0 to 7.
    if (c.status_length == 0 || c.status_length > 4096 || c.condone_index >= c.status_length) {
        throw BenchError(what + ": CONF_DONE index " + std::to_string(c.condone_index) +
                         " does not fit a status register of " + std::to_string(c.status_length) +
                         " bits");
    }
    if (c.pugabon) {
        if (c.flash_width != 64 && c.flash_width != 128) {
            throw BenchError(what + ": flash_width must be 64 or 128");
        }
        // flash_mark_addresses() computes b - w32 - 1 without a sign, so b must be at least w32 +
        // 1; top is the highest mark. With width 64 and flash_v 4096, b is 1024, w32 is 2 and top
        // is 1026, so the flash needs at least 1027 words.
        const std::uint64_t b = c.flash_v / 4;
        const std::uint64_t w32 = c.flash_width / 32;
        const std::uint64_t top = std::max<std::uint64_t>(b + w32, (c.flash_width / 64) * 14);
        if (b < w32 + 1 || top >= c.flash_words) {
            throw BenchError(what + ": flash_v " + std::to_string(c.flash_v) +
                             " puts the flash marks outside " + std::to_string(c.flash_words) +
                             " flash words");
        }
    }
    return c;
}

}  // namespace

// Registers ------------------------------------------------------------------------------

bool SramFpga::ConfigRegister::shift(bool tdi) {
    // Bits that come before the memory is ready are lost, not held back. TDO reads 0 in either
    // case.
    if (!owner_.takes_data()) {
        return false;
    }
    const std::size_t n = acc_.size();
    acc_.resize(n + 1);
    acc_.set(n, tdi);
    return false;
}

// The block form of shift(). Readiness is asked once for the whole block, so a block is kept or
// dropped as a unit. The output range is filled in both cases, so no stale bits stay in the
// caller's buffer.
void SramFpga::ConfigRegister::shift_block(const BitVec& in, std::size_t ioff, std::size_t n,
                                           BitVec& out, std::size_t ooff) {
    if (!owner_.takes_data()) {
        out.fill(ooff, n, false);
        return;
    }
    const std::size_t at = acc_.size();
    acc_.resize(at + n);
    BitVec::copy(acc_, at, in, ioff, n);
    out.fill(ooff, n, false);
}

void SramFpga::CountingRegister::capture() {
    count_ = 0;
    inner_->capture();
}

bool SramFpga::CountingRegister::shift(bool tdi) {
    ++count_;
    return inner_->shift(tdi);
}

void SramFpga::CountingRegister::shift_block(const BitVec& in, std::size_t ioff, std::size_t n,
                                             BitVec& out, std::size_t ooff) {
    count_ += n;
    inner_->shift_block(in, ioff, n, out, ooff);
}

// Passes the update on, then logs the scan: its length is what shift() and shift_block() counted
// since the capture. The opcode comes from current_, which instruction_loaded() must have set; one
// without a list index is logged as -1.
void SramFpga::CountingRegister::update(bool written) {
    inner_->update(written);
    const auto idx = owner_.index_of(owner_.current_);
    owner_.record(
        {Event::Kind::Data, idx ? static_cast<int>(*idx) : -1, owner_.current_, count_, written});
    count_ = 0;
}

// Model ----------------------------------------------------------------------------------

SramFpga::SramFpga(DeviceSpec spec, const nlohmann::json& params)
    : Device(std::move(spec)),
      cfg_(make_config(this->spec(), params)),
      config_reg_(*this, acc_),
      idcode_(32,
              [this](BitVec& s) {
                  // The lambda runs at capture time, long after the constructor has set keys_, so
                  // a block that comes into force later still turns the ID to 0.
                  const bool blocked = keys_ && keys_->idcode_blocked();
                  s.set_u64(0, blocked ? 0 : this->spec().idcode.value_or(0), 32);
              }),
      status_(cfg_.status_length,
              [this](BitVec& s) {
                  s.fill(0, s.size(), false);
                  s.set(cfg_.condone_index, conf_done_);
              }),
      iocsr_(cfg_.iocsr_bits, {},
             [this](const BitVec& s, bool written) {
                 if (written) {
                     iocsr_data_ = s;
                     ++iocsr_writes_;
                 }
             }),
      flash_address_(kAddressBits, {},
                     [this](const BitVec& s, bool written) {
                         // An update that wrote nothing leaves the flash address as it was.
                         if (!written) {
                             return;
                         }
                         // Most significant bit first: register bit 22 - i is address bit i.
                         const auto v = s.get_u64(0, kAddressBits);
                         std::uint32_t a = 0;
                         for (unsigned i = 0; i < kAddressBits; ++i) {
                             // Register value 0x400000 has bit 22 alone set, which i = 0 picks up,
                             // so the address is 1; register value 1 gives address 0x400000.
                             a |= static_cast<std::uint32_t>((v >> (kAddressBits - 1 - i)) & 1u)
                                  << i;
                         }
                         flash_addr_ = a;
                     }),
      flash_read_(32, [this](BitVec& s) { s.set_u64(0, flash_read(), 32); }),
      flash_program_(32, {},
                     [this](const BitVec& s, bool written) {
                         if (written) {
                             flash_program(static_cast<std::uint32_t>(s.get_u64(0, 32)));
                         }
                     }),
      flash_status_(1, [this](BitVec& s) { s.set(0, !busy() && !flash_error_); }),
      counting_(*this) {
    // this->spec() is needed because the parameter of the same name hides the method and has been
    // moved from. keys_ is tested before each use, as a device may have no key storage.
    keys_ = KeyStorage::make(
        this->spec(),
        params.is_object() && params.contains("keys") ? params["keys"] : nlohmann::json(),
        "sram_fpga " + this->spec().name, [this] { return now_ns(); },
        [this] { return written(); });
    for (const auto& [index, opcode] : this->spec().instructions) {
        // emplace() leaves an existing entry alone, which is what makes the first index win.
        index_by_opcode_.emplace(opcode, index);  // the lowest index wins a shared opcode
    }
    if (cfg_.pugabon) {
        flash_.assign(cfg_.flash_words, 0xFFFFFFFFu);
        if (cfg_.flash_good) {
            // Must agree in value and order with the table in flash_good(), or a flash set up as
            // good would be reported bad.
            const std::uint32_t marks[4] = {0x6C48A50F, 0xFFF7E7FF, 0x6C48A50F, 0x6C48A50F};
            const auto addrs = flash_mark_addresses();
            for (std::size_t i = 0; i < 4; ++i) {
                flash_[addrs[i]] = marks[i];
            }
        }
    }
}

SramFpga::~SramFpga() = default;

// Looks an opcode up in the reverse map, which holds a single index per opcode. To test for a
// certain instruction use is(), which still matches when two indices share an opcode.
std::optional<unsigned> SramFpga::index_of(std::uint32_t opcode) const {
    auto it = index_by_opcode_.find(opcode);
    if (it == index_by_opcode_.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Goes from index to opcode, so an instruction the device lacks matches nothing.
bool SramFpga::is(std::uint32_t opcode, unsigned index) const {
    const auto op = spec().opcode(index);
    return op && *op == opcode;
}

void SramFpga::record(const Event& e) {
    if (events_.size() < kMaxEvents) {
        events_.push_back(e);
    }
}

// The base class fills the stage first; setting bit 2 before that call could be overwritten.
void SramFpga::capture_ir(BitVec& stage) {
    Device::capture_ir(stage);
    // The PUGABON variant reports a good internal flash in bit 2 of every captured IR.
    if (cfg_.pugabon && stage.size() > 2) {
        stage.set(2, flash_good());
    }
}

void SramFpga::instruction_loaded(std::uint32_t instruction) {
    const auto idx = index_of(instruction);
    record({Event::Kind::Instruction, idx ? static_cast<int>(*idx) : -1, instruction, 0, false});
    // This must come before the start-up branch below, which reads the conf_done_ that
    // finish_configuration() sets. Loading the configure instruction again skips it: the collected
    // bits are thrown away unchecked.
    if (configuring_ && !is(instruction, kConfigure)) {
        finish_configuration();
    }
    current_ = instruction;
    // Start-up clocks do not add up across loads: each load, even of the same instruction, counts
    // from 0.
    startup_idle_ = 0;
    if (is(instruction, kFactory)) {
        // Holds across later configurations until power_cycle() clears it.
        factory_loaded_ = true;
    }
    if (keys_) {
        keys_->instruction_loaded(idx);
    }
    if (is(instruction, kConfigure)) {
        // Loaded anew, the configure instruction starts the device over.
        begin_configuration();
    } else if (is(instruction, kStartup)) {
        // With no start-up clocks required, user mode must not wait for a call of idle_clocks().
        if (conf_done_ && cfg_.startup_tck == 0) {
            user_mode_ = true;
        }
    } else if (cfg_.pugabon) {
        if (is(instruction, kEnableIsp)) {
            isp_ = true;
            // Entering ISP is what clears the error flag; until then a failed flash command keeps
            // the status at 0.
            flash_error_ = false;
        } else if (is(instruction, kExitIsp)) {
            isp_ = false;
        } else if (is(instruction, kFlashErase)) {
            // The erase starts on the instruction load itself and needs no data scan.
            flash_erase();
        }
    }
}

// Chooses the register for an instruction, with BYPASS for whatever nobody claims. A device
// without an IDCODE, or with no I/O configuration bits, gets BYPASS for those instructions too.
DataRegister& SramFpga::select_dr(std::uint32_t instruction) {
    DataRegister* r = &bypass_;
    if (spec().idcode && is(instruction, kIdcode)) {
        r = &idcode_;
    } else if (is(instruction, kConfigure)) {
        r = &config_reg_;
    } else if (is(instruction, kStatus)) {
        r = &status_;
    } else if (is(instruction, kConfigIo) && cfg_.iocsr_bits > 0) {
        r = &iocsr_;
    } else if (cfg_.pugabon) {
        if (is(instruction, kFlashAddress)) {
            r = &flash_address_;
        } else if (is(instruction, kFlashRead)) {
            r = &flash_read_;
        } else if (is(instruction, kFlashProgram)) {
            r = &flash_program_;
        } else if (is(instruction, kFlashStatus)) {
            r = &flash_status_;
        }
    }
    // The key storage is asked last, so it cannot take over an instruction the model has already
    // given a register.
    if (r == &bypass_ && keys_) {
        if (DataRegister* k = keys_->select_dr(index_of(instruction))) {
            r = k;
        }
    }
    // The caller gets the same wrapper each time; select() points it at the chosen register, so
    // the reference follows the latest selection.
    counting_.select(r);
    return counting_;
}

// Clocks count towards one of two goals: clearing the memory under the configure instruction, or
// user mode under the start-up instruction once CONF_DONE is high. With startup_tck at 100, runs
// of 60 and 40 clocks reach user mode if the instruction is not reloaded in between.
void SramFpga::idle_clocks(std::uint64_t n) {
    if (keys_) {
        keys_->idle_clocks(n);
    }
    if (configuring_ && is(current_, kConfigure)) {
        configure_idle_ += n;
        return;
    }
    if (!is(current_, kStartup) || !conf_done_) {
        return;
    }
    startup_idle_ += n;
    if (startup_idle_ >= cfg_.startup_tck) {
        user_mode_ = true;
    }
}

void SramFpga::pins_changed(unsigned levels) {
    if (keys_) {
        keys_->pins_changed(levels);
    }
}

// Configuration, user mode and flash survive a reset; the key storage alone is told.
void SramFpga::reset() {
    if (keys_) {
        keys_->reset();
    }
}

// Loses what lives in volatile memory, including a half-collected stream and the factory
// instruction. flash_ is left alone because it is non-volatile.
void SramFpga::power_cycle() {
    configuring_ = false;
    factory_loaded_ = false;
    conf_done_ = false;
    user_mode_ = false;
    memory_.clear();
    acc_.resize(0);
    isp_ = false;
    if (keys_) {
        keys_->power_cycle();
    }
    power_on();
}

// Tells whether configuration bits are accepted now. Both the idle clocks and the time since the
// configure instruction must have been reached: clear_us of 200 means 200000 ns. The result is
// latched in cleared_, so later bits skip the test until begin_configuration() resets it.
bool SramFpga::takes_data() {
    if (cfg_.needs_factory && !factory_loaded_) {
        return false;
    }
    if (!cleared_) {
        cleared_ =
            configure_idle_ >= cfg_.clear_idle && now_ns() - configure_ns_ >= cfg_.clear_us * 1000;
    }
    return cleared_;
}

// Installs data directly, with no stream check and no start-up clocks. If CONF_DONE is stuck low,
// the device ends up empty and out of user mode.
void SramFpga::set_configuration(std::vector<std::uint8_t> data) {
    configuring_ = false;
    acc_.resize(0);
    conf_done_ = !conf_done_stuck_low_;
    user_mode_ = conf_done_;
    memory_ = conf_done_ ? std::move(data) : std::vector<std::uint8_t>{};
    last_error_.clear();
}

// Ends a running configuration without checking its stream; last_error_ keeps its text.
void SramFpga::drop_configuration() {
    configuring_ = false;
    acc_.resize(0);
    conf_done_ = false;
    user_mode_ = false;
    memory_.clear();
}

// The old configuration is gone from here on, even if no data follows. The time stamp and idle
// count start the wait that takes_data() tests.
void SramFpga::begin_configuration() {
    acc_.resize(0);
    configure_ns_ = now_ns();
    configure_idle_ = 0;
    cleared_ = false;
    configuring_ = true;
    conf_done_ = false;
    user_mode_ = false;
    memory_.clear();
    last_error_.clear();
}

// check() stands first so that it runs even with CONF_DONE stuck low, and last_error_ still tells
// about the stream.
void SramFpga::finish_configuration() {
    configuring_ = false;
    conf_done_ = check(acc_) && !conf_done_stuck_low_;
}

// Verifies a stream and, if it is good, copies its data to memory_; on failure memory_ stays empty
// and last_error_ says why. The stream is not const because the "corrupt" fault flips a bit in
// place.
bool SramFpga::check(BitVec& stream) {
    memory_.clear();
    const std::size_t bits = stream.size();
    if (corrupt_bit_) {
        // The fault's position counts from the first 1 bit, where the sync word starts. After ten
        // leading zeros, position 64 flips bit 74, the first bit after the sync and length words.
        // A stream of zeros, or a position past the end, changes nothing.
        std::size_t sync = 0;
        while (sync < bits && !stream.get(sync)) {
            ++sync;
        }
        const std::size_t at = sync + *corrupt_bit_;
        if (sync < bits && at < bits) {
            stream.set(at, !stream.get(at));
        }
    }
    // BitVec words are the stream's bytes in order (little-endian host), so the checker reads
    // them in place: a long configuration is not copied before it is checked.
    SRAM_BITSTREAM_INFO info;
    if (!sram_bitstream_check(reinterpret_cast<const std::uint8_t*>(stream.data()), bits, &info)) {
        last_error_ = info.error;
        return false;
    }
    // The device's configuration memory has one size: a stream for another device is refused.
    if (cfg_.bitstream_bits != 0 && info.data_bytes != (cfg_.bitstream_bits + 7) / 8) {
        last_error_ = "configuration data of " +
                      std::to_string(std::uint64_t{8} * info.data_bytes) +
                      " bits, the device takes " + std::to_string(cfg_.bitstream_bits);
        return false;
    }
    last_error_.clear();
    memory_.resize(info.data_bytes);
    // Leading zeros can put the data at any bit offset, so it is copied by bits and not by bytes.
    stream.get_to_bytes(info.data_bit, memory_.data(), std::size_t{8} * info.data_bytes);
    return true;
}

// Configures this device from a serial stream that may hold data for several devices, starting at
// offset. Returns 0 when configured, 1 when refused at reset and 2 for missing or rejected data.
// used is the number of bits counted from offset, so after success offset + used is where the next
// device's part begins.
unsigned SramFpga::passive_serial(const BitVec& bits, std::size_t offset, std::size_t& used) {
    // nCONFIG: the device starts over whatever follows.
    configuring_ = false;
    conf_done_ = false;
    user_mode_ = false;
    memory_.clear();
    used = 0;
    if (ps_refuse_at_reset_) {
        last_error_ = "refused at reset";
        return 1;
    }
    const std::size_t total = bits.size();
    // The unsigned subtractions below would wrap if offset lay past the end.
    if (offset > total) {
        last_error_ = "no data";
        return 2;
    }
    auto refuse = [&](std::size_t at, const std::string& why) {
        used = std::min(at, total) - offset;
        last_error_ = why;
        return 2u;
    };
    // This device's stream: zeros, sync, length, data, crc, and the ones after it up to the
    // next device's zeros or sync word.
    std::size_t p = offset;
    while (p < total && !bits.get(p)) {
        ++p;
    }
    std::size_t end = total;
    // With fewer than 64 bits left there is no complete sync and length word, so the whole rest
    // goes to check().
    if (total - p >= 64) {
        const std::uint64_t len = bits.get_u64(p + 32, 32);
        if (bits.get_u64(p, 32) != SRAM_BITSTREAM_SYNC) {
            // A bad header ends the part where the error shows: with the first 1 at bit 10, a
            // wrong sync word gives end 42 and an excessive length gives 74. refuse() then reports
            // that place.
            end = p + 32;
        } else if (len > SRAM_BITSTREAM_MAX_BYTES) {
            end = p + 64;
        } else {
            end = std::min(total, p + SRAM_BITSTREAM_OVERHEAD_BITS + 8 * len);
            // Ones after the stream still belong to this device. The sync word itself starts with
            // a 1, so without the second test the loop would eat into a next stream that follows
            // with no zeros between.
            while (end < total && bits.get(end) &&
                   !(end + 32 <= total && bits.get_u64(end, 32) == SRAM_BITSTREAM_SYNC)) {
                ++end;
            }
        }
    }
    // The position counts from this device's offset; one beyond its part leaves the fault without
    // effect.
    if (ps_reject_at_bit_ && offset + *ps_reject_at_bit_ <= end) {
        return refuse(offset + *ps_reject_at_bit_, "rejected by fault");
    }
    const std::size_t n = end - offset;
    // check() wants a stream of its own that it may alter; the caller's bits are const and shared
    // with the other devices.
    BitVec mine(n);
    BitVec::copy(mine, 0, bits, offset, n);
    if (!check(mine)) {
        return refuse(end, last_error_);
    }
    if (conf_done_stuck_low_) {
        // Taken whole, but CONF_DONE stays low: the host sees it only after the last bit.
        used = total - offset;
        return 2;
    }
    conf_done_ = true;
    // Passive serial runs the start-up sequence itself.
    user_mode_ = true;
    used = n;
    return 0;
}

// Sets or clears a fault; null or false clears the switches and "corrupt". Returns false for a
// kind nobody knows or an argument that does not fit.
bool SramFpga::set_fault(const std::string& kind, const nlohmann::json& arg) {
    const bool clear = arg.is_null() || (arg.is_boolean() && !arg.get<bool>());
    // For faults that hold a position: true stores the default and a json number stores itself.
    // For "corrupt", true means 64, the first data bit.
    auto count = [&](std::optional<std::size_t>& slot, std::size_t dflt) {
        if (clear) {
            slot.reset();
        } else if (arg.is_boolean()) {
            slot = dflt;
        } else if (const auto n = parse_number(arg); n && arg.is_number()) {
            slot = static_cast<std::size_t>(*n);
        } else {
            return false;
        }
        return true;
    };
    if (kind == "corrupt") {
        return count(corrupt_bit_, 64);
    }
    if (kind == "flash_stuck_word") {
        // A word address has no sensible default, so true and false are both refused here; null
        // clears it.
        return !arg.is_boolean() && count(flash_stuck_word_, 0);
    }
    if (kind == "ps_reject_at_bit") {
        return !arg.is_boolean() && count(ps_reject_at_bit_, 0);
    }
    if (kind == "conf_done_stuck_low") {
        conf_done_stuck_low_ = !clear;
        // Setting the fault takes a configured device down at once. Clearing it does not bring
        // CONF_DONE back: the device must be configured again.
        if (conf_done_stuck_low_) {
            conf_done_ = false;
            user_mode_ = false;
        }
        return true;
    }
    if (kind == "ps_refuse_at_reset") {
        ps_refuse_at_reset_ = !clear;
        return true;
    }
    return keys_ && keys_->set_fault(kind, arg);
}

// Internal flash -------------------------------------------------------------------------

std::vector<std::uint32_t> SramFpga::flash_mark_addresses() const {
    // With width 64 and flash_v 4096 the result is 1021, 14, 1024 and 1026. make_config() has made
    // sure that these lie inside the flash.
    const std::uint32_t w32 = cfg_.flash_width / 32;
    const std::uint32_t b = cfg_.flash_v / 4;
    return {b - w32 - 1, (cfg_.flash_width / 64) * 14, b, b + w32};
}

std::uint32_t SramFpga::feature_address() const {
    // Gives 0x80005 for width 64 and 0x80009 for width 128.
    return kFeatureBase + (cfg_.flash_width / 64) * 4 + 1;
}

// Good means that all four marks are in place, so an erase makes the flash bad until each one is
// programmed again. Other variants have an empty flash_ and must return before it is indexed.
bool SramFpga::flash_good() const {
    if (!cfg_.pugabon) {
        return false;
    }
    const std::uint32_t marks[4] = {0x6C48A50F, 0xFFF7E7FF, 0x6C48A50F, 0x6C48A50F};
    const auto addrs = flash_mark_addresses();
    for (std::size_t i = 0; i < 4; ++i) {
        if (flash_[addrs[i]] != marks[i]) {
            return false;
        }
    }
    return true;
}

bool SramFpga::busy() const {
    return now_ns() < busy_until_ns_;
}

void SramFpga::flash_erase() {
    if (!isp_) {
        return;  // outside ISP the silicon ignores it
    }
    if (busy()) {
        flash_error_ = true;
        return;
    }
    // The contents change at once; the busy time set below delays just the ready status and
    // further commands.
    std::fill(flash_.begin(), flash_.end(), 0xFFFFFFFFu);
    busy_until_ns_ = now_ns() + cfg_.erase_us * 1000;
}

void SramFpga::flash_program(std::uint32_t value) {
    if (!isp_) {
        return;
    }
    // A rejected word is lost and sets the error flag, which the status register shows as 0. The
    // address does not move on after a word, so the host must load it for each one.
    if (busy() || flash_addr_ >= flash_.size()) {
        flash_error_ = true;
        return;
    }
    // Programming only clears bits; stuck cells keep their erased value and the status does
    // not tell.
    if (!flash_stuck_word_ || *flash_stuck_word_ != flash_addr_) {
        flash_[flash_addr_] &= value;
    }
    busy_until_ns_ = now_ns() + cfg_.program_us * 1000;
}

std::uint32_t SramFpga::flash_read() const {
    if (!isp_) {
        return 0;
    }
    // Must precede the range test, which would give all ones for this address.
    if (flash_addr_ == feature_address()) {
        return cfg_.feature_word;
    }
    return flash_addr_ < flash_.size() ? flash_[flash_addr_] : 0xFFFFFFFFu;
}

// State ----------------------------------------------------------------------------------

nlohmann::json SramFpga::save_state() const {
    // An unfinished stream, the fault settings and the event log are not part of the state.
    nlohmann::json j = {{"conf_done", conf_done_},
                        {"user_mode", user_mode_},
                        {"memory", encode_bytes(memory_.data(), memory_.size())}};
    if (cfg_.pugabon) {
        std::vector<std::uint8_t> bytes(flash_.size() * 4);
        for (std::size_t i = 0; i < flash_.size(); ++i) {
            for (unsigned b = 0; b < 4; ++b) {
                // Words are stored low byte first whatever the host: 0x11223344 becomes 44 33 22
                // 11.
                bytes[4 * i + b] = static_cast<std::uint8_t>(flash_[i] >> (8 * b));
            }
        }
        j["flash"] = encode_bytes(bytes.data(), bytes.size());
    }
    if (keys_) {
        j["keys"] = keys_->save_state();
    }
    return j;
}

// Decodes and checks everything into locals before changing a member, so a state that is refused
// with an exception leaves the device as it was.
void SramFpga::load_state(const nlohmann::json& state) {
    const std::string what = "sram_fpga " + name() + " state";
    if (!state.is_object() || !state.contains("conf_done") || !state.contains("user_mode") ||
        !state.contains("memory")) {
        throw BenchError(what + ": needs conf_done, user_mode and memory");
    }
    const bool done = flag(state["conf_done"], what + " conf_done");
    const bool user = flag(state["user_mode"], what + " user_mode");
    auto memory = decode_bytes(state["memory"], what + " memory");
    if (memory.size() > SRAM_BITSTREAM_MAX_BYTES) {
        throw BenchError(what + ": memory larger than any bitstream");
    }
    // Starts from the present contents, so a state without "flash" keeps them.
    std::vector<std::uint32_t> flash = flash_;
    if (cfg_.pugabon && state.contains("flash")) {
        const auto bytes = decode_bytes(state["flash"], what + " flash");
        if (bytes.size() != flash_.size() * 4) {
            throw BenchError(what + ": flash holds " + std::to_string(bytes.size() / 4) +
                             " words, the device " + std::to_string(flash_.size()));
        }
        for (std::size_t i = 0; i < flash.size(); ++i) {
            flash[i] = 0;
            for (unsigned b = 0; b < 4; ++b) {
                flash[i] |= static_cast<std::uint32_t>(bytes[4 * i + b]) << (8 * b);
            }
        }
    }
    // The key storage checks its part before it takes it; nothing below can fail.
    if (keys_ && state.contains("keys")) {
        keys_->load_state(state["keys"]);
    }
    // Everything checked: take it.
    conf_done_ = done;
    // User mode without CONF_DONE cannot arise in the model, so a state that claims it loads as
    // not in user mode.
    user_mode_ = user && done;
    memory_ = std::move(memory);
    flash_ = std::move(flash);
    configuring_ = false;
    acc_.resize(0);
}

namespace {
// The variable exists for its initializer, which registers the model by name during static
// initialization.
const bool registered = [] {
    register_model("sram_fpga", [](const DeviceSpec& s, const nlohmann::json& params) {
        return std::make_unique<SramFpga>(s, params);
    });
    return true;
}();
}  // namespace

}  // namespace sim
