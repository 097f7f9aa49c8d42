/*
 * Simulates a flash row array reached in two ways, through socket pins and through JTAG, both
 * working on the same rows_. On the socket side, clocks fill a shift register and a row counter,
 * the NTPW pin times a pulse, and a read latches one row and steps it out. On the JTAG side, an
 * erase or program records its start time, and settle() decides the result when the next command
 * arrives. Both paths meet in read_row(), program_row() and erase_design_rows(). The constructor
 * derives the geometry first, because masks, register lengths and byte placement depend on it.
 */
#include "sim/models/numol_cpld.h"

#include <memory>

#include "sim/clock.h"
#include "sim/number.h"

namespace sim {

namespace {

// The device's own timing tables: program pulse in 0.1 ms by code p, erase unit in ms by code e.
constexpr unsigned kPulseTenths[32] = {20,  40,  60,  80,  100, 120, 140,  160,  180,  200, 220,
                                       240, 260, 280, 300, 340, 360, 380,  400,  440,  480, 520,
                                       560, 600, 660, 720, 800, 900, 1000, 1300, 1600, 2000};
constexpr unsigned kEraseUnitMs[8] = {10, 20, 30, 40, 60, 100, 200, 500};
// Zero-word RCK clocks that must pass before another bank word is accepted; clear_registers()
// presets the count to this so the first bank word is taken at once.
constexpr unsigned kLatchClocks = 110;
// Rows 0 to 88 are sensed within sense_low_, row 89 and up within sense_high_.
constexpr unsigned kUpperRows = 89;
// The JTAG row address is a plain binary number, so 9 bits reach 511, which covers the 384-row
// limit set in the constructor.
constexpr unsigned kRowNumberBits = 9;
// In ISP the device times its own pulses (from its internal supply); the host waits them out.
constexpr std::uint64_t kIspEraseUs = 500000;
constexpr std::uint64_t kIspProgramUs = 2000;

std::uint64_t number_of(const nlohmann::json& v, const std::string& what, std::uint64_t max) {
    return number(v, "numol_cpld: " + what, max);
}

// Yields a shared null for a missing key or a non-object, so lookups can be chained through absent
// levels. The null is static because a reference to it leaves the function.
const nlohmann::json& member(const nlohmann::json& o, const char* key) {
    static const nlohmann::json none;
    return o.is_object() && o.contains(key) ? o[key] : none;
}

// Both bounds are inclusive when sense_ok() compares them with the measured level in millivolts.
std::array<std::uint32_t, 2> window(const nlohmann::json& v, const std::string& what) {
    if (!v.is_array() || v.size() != 2) {
        throw BenchError("numol_cpld: " + what + " must be [min, max]");
    }
    return {static_cast<std::uint32_t>(number_of(v[0], what, 65535)),
            static_cast<std::uint32_t>(number_of(v[1], what, 65535))};
}

}  // namespace

// The base class takes the spec by move, so the later initializers read this->spec(); the bare
// name would mean the moved-from parameter. The registers get provisional lengths here and are
// rebuilt once blocks_ is known.
NumolCpld::NumolCpld(DeviceSpec spec, const nlohmann::json& params)
    : GenericDevice(std::move(spec)),
      op_enter_(this->spec().opcode(5)),
      op_leave_(this->spec().opcode(7)),
      op_address_(this->spec().opcode(10)),
      op_erase_(this->spec().opcode(11)),
      op_pulse_(this->spec().opcode(12)),
      op_read_(this->spec().opcode(15)),
      address_dr_(kRowNumberBits),
      row_dr_(1) {
    const nlohmann::json& e = this->spec().entry;
    const nlohmann::json& pcf = member(e, "pcf");
    static const nlohmann::json none;
    // Only the first "pcf" template is used. An empty or missing list falls through as null and
    // ends in the "no CPLD constants" error.
    const nlohmann::json& tree = member(pcf.is_array() && !pcf.empty() ? pcf[0] : none, "cpld");
    const nlohmann::json& k = member(tree, "constants");
    if (!k.is_object()) {
        throw BenchError("numol_cpld: device " + name() + " has no CPLD constants");
    }
    blocks_ = static_cast<unsigned>(number_of(member(k, "blocks"), "blocks", 32));
    address_rows_ =
        static_cast<unsigned>(number_of(member(k, "address_bits"), "address_bits", 384));
    design_rows_ = static_cast<unsigned>(
        number_of(member(member(tree, "rows"), "count"), "rows count", address_rows_));
    if (blocks_ == 0 || address_rows_ == 0) {
        throw BenchError("numol_cpld: device " + name() + " has no usable row geometry");
    }
    // One bit per block. The 32-block case is separate because shifting a 32-bit value by 32 is
    // undefined; 8 blocks give 0xFF.
    word_mask_ = blocks_ >= 32 ? 0xFFFFFFFFu : (1u << blocks_) - 1;
    die_type_ = member(e, "die_type").is_null()
                    ? 0
                    : static_cast<unsigned>(number_of(member(e, "die_type"), "die_type", 65535));
    const nlohmann::json& words = member(
        member(tree, "parameters").is_array() && !tree["parameters"].empty() ? tree["parameters"][0]
                                                                             : none,
        "words");
    // vcc_mv_ keeps its initial value when the list has fewer than three words.
    if (words.is_array() && words.size() > 2) {
        vcc_mv_ = static_cast<std::uint32_t>(number_of(words[2], "supply word", 65535));
    }

    // A copy of the entry's record, overridden key by key, so params can replace just "revision"
    // and keep the other values.
    nlohmann::json silicon =
        member(e, "silicon").is_object() ? e["silicon"] : nlohmann::json::object();
    if (member(params, "silicon").is_object()) {
        for (const auto& [key, value] : params["silicon"].items()) {
            silicon[key] = value;
        }
    }
    factory_row_ =
        static_cast<unsigned>(number_of(member(silicon, "row"), "silicon row", address_rows_ - 1));
    // Bulk erase, the security check in read_row() and the saved state all cover rows below
    // design_rows_, so the factory row must lie beyond them to stay readable and survive an erase.
    if (factory_row_ < design_rows_) {
        throw BenchError("numol_cpld: the factory row of " + name() + " is a design row");
    }
    const unsigned id_address =
        static_cast<unsigned>(number_of(member(silicon, "id_address"), "silicon id_address", 640));
    const std::string id =
        member(silicon, "id").is_string() ? silicon["id"].get<std::string>() : "";
    if (id.size() > 8) {
        throw BenchError("numol_cpld: silicon id \"" + id + "\" is longer than 8 characters");
    }
    const auto revision =
        static_cast<std::uint8_t>(number_of(member(silicon, "revision"), "silicon revision", 255));
    const nlohmann::json& timing = member(silicon, "timing");
    if (!timing.is_array() || timing.size() != 2) {
        throw BenchError("numol_cpld: silicon \"timing\" must be two bytes");
    }
    const auto b8 = static_cast<std::uint8_t>(number_of(timing[0], "timing byte", 255));
    const auto b9 = static_cast<std::uint8_t>(number_of(timing[1], "timing byte", 255));

    // A blank array is all ones within the mask. It must exist before write_byte(), which edits
    // the factory row in place.
    Row erased;
    erased.fill(word_mask_);
    rows_.assign(address_rows_, erased);
    write_byte(8, b8);
    write_byte(9, b9);
    // A shorter id is padded with zero bytes to eight, and the revision follows directly: with
    // id_address 16 it sits at address 24.
    for (unsigned i = 0; i < 8; ++i) {
        write_byte(id_address + i, i < id.size() ? static_cast<std::uint8_t>(id[i]) : 0);
    }
    write_byte(id_address + 8, revision);

    // The low five bits of b8 pick the program pulse and the top three the erase unit. For b8 =
    // 0x65, code 5 gives 120 tenths, or 12000 us, and code 3 gives 40 ms times 100, or 4 s. These
    // widths judge socket pulses; JTAG pulses use the fixed kIsp constants.
    t_program_us_ = kPulseTenths[b8 & 0x1F] * 100ull;
    t_erase_us_ = kEraseUnitMs[(b8 >> 5) & 7] * 100ull * 1000;
    // The top three bits of b9 count 250 mV steps above 11250 mV: code 3 gives 48 * 250 = 12000
    // mV.
    vpp_mv_ = (((b9 >> 5) & 7u) + 45) * 250;
    // The overrides change how the device behaves, not what it reports: the factory row still
    // holds the original timing bytes.
    if (!member(params, "t_program_us").is_null()) {
        t_program_us_ = number_of(params["t_program_us"], "\"t_program_us\"", 10'000'000);
    }
    if (!member(params, "t_erase_us").is_null()) {
        t_erase_us_ = number_of(params["t_erase_us"], "\"t_erase_us\"", 100'000'000);
    }
    if (!member(params, "vpp_mv").is_null()) {
        vpp_mv_ = static_cast<std::uint32_t>(number_of(params["vpp_mv"], "\"vpp_mv\"", 20000));
    }
    if (!member(params, "sense_low_mv").is_null()) {
        sense_low_ = window(params["sense_low_mv"], "\"sense_low_mv\"");
    }
    if (!member(params, "sense_high_mv").is_null()) {
        sense_high_ = window(params["sense_high_mv"], "\"sense_high_mv\"");
    }

    const unsigned row_bits = kWords * blocks_;
    address_dr_ = ShiftRegisterDR(
        kRowNumberBits,
        [this](BitVec& s) {
            // Capturing or updating either register counts as a command, so it ends a pulse or
            // erase still in progress.
            settle();
            s.assign_zero(kRowNumberBits);
        },
        [this](const BitVec& s, bool written) {
            settle();
            // The address stays until the next address scan. Neither a read nor a pulse advances
            // it, so the host must address each row itself.
            if (written && isp_ && op_address_ && instruction() == *op_address_) {
                address_ = static_cast<unsigned>(s.get_u64(0, kRowNumberBits));
            }
        });
    row_dr_ = ShiftRegisterDR(
        row_bits,
        [this, row_bits](BitVec& s) {
            settle();
            // Zeros remain when the device is outside ISP, the instruction is not the read, or the
            // address lies past the array.
            s.assign_zero(row_bits);
            if (isp_ && op_read_ && instruction() == *op_read_ && address_ < address_rows_) {
                const Row r = read_row(address_);
                for (unsigned w = 0; w < kWords; ++w) {
                    // Word w occupies bits w * blocks_ upward, lowest block first: with 8 blocks,
                    // bit 2 of word 3 is register bit 26.
                    s.set_u64(std::size_t{w} * blocks_, r[w], blocks_);
                }
            }
        },
        [this](const BitVec& s, bool written) {
            settle();
            // The register is shared with the read instruction, so the instruction test keeps a
            // read scan from programming. Under the pulse instruction the update itself starts the
            // pulse, with data, row and start time fixed at that moment.
            if (written && isp_ && op_pulse_ && instruction() == *op_pulse_) {
                for (unsigned w = 0; w < kWords; ++w) {
                    jtag_data_[w] =
                        static_cast<std::uint32_t>(s.get_u64(std::size_t{w} * blocks_, blocks_));
                }
                jtag_row_ = address_;
                jtag_pulse_pending_ = true;
                jtag_start_ns_ = now_ns();
            }
        });
}

// Rows ------------------------------------------------------------------------------------------

void NumolCpld::write_byte(unsigned a, std::uint8_t byte) {
    // Spreads one byte over eight words of the factory row, five words apart, most significant bit
    // first, all in the same bit position r. Odd addresses start 40 words higher. With 8 blocks
    // and the ordinary layout, address 9 gives q = 0, r = 4 and words 40, 45, up to 75.
    const unsigned q = a / (2 * blocks_);
    const bool alternate = die_type_ == 378 || die_type_ == 394;
    // The two die types listed permute the blocks: address 8 gives 4 | 2 = 6, where the ordinary
    // formula with 8 blocks gives 4.
    const unsigned r = alternate ? ((~(2 * a ^ a) & 4) | (a >> 2)) : (a >> 1) % blocks_;
    const unsigned base = q + (a % 2 ? 40 : 0);
    // Checked before writing because both r and the last word, base + 35, grow with the address,
    // and the loop below indexes without bounds checks.
    if (r >= blocks_ || base + 35 >= kWords) {
        throw BenchError("numol_cpld: row-byte address " + std::to_string(a) +
                         " lies outside the row of " + name());
    }
    for (unsigned k = 0; k < 8; ++k) {
        std::uint32_t& w = rows_[factory_row_][base + 5 * k];
        w = ((byte >> (7 - k)) & 1u) ? (w | 1u << r) : (w & ~(1u << r));
    }
}

// Settles first so that a JTAG pulse or erase whose time has passed is visible; an index past the
// array throws.
const NumolCpld::Row& NumolCpld::row(unsigned r) const {
    settle();
    return rows_.at(r);
}

// Replaces the words outright, unlike program_row(), so it can also turn zeros back into ones.
// Masking keeps bits above the last block clear, which secured() relies on when it compares whole
// words.
void NumolCpld::set_row(unsigned r, const Row& words) {
    Row& row = rows_.at(r);
    for (unsigned w = 0; w < kWords; ++w) {
        row[w] = words[w] & word_mask_;
    }
}

// A single zero cell anywhere in row 1 secures the device. A bulk erase refills that row with ones
// and so lifts the security together with the design.
bool NumolCpld::secured() const {
    settle();
    if (design_rows_ < 2) {
        return false;
    }
    for (std::uint32_t w : rows_[1]) {
        if (w != word_mask_) {
            return true;
        }
    }
    return false;
}

// Gives the row as a reader sees it: zeros past the array or for a design row of a secured device,
// else the stored words with stuck cells applied. Stuck cells change only this copy, and the
// latest entry wins when two name the same cell.
NumolCpld::Row NumolCpld::read_row(unsigned r) const {
    Row out{};
    if (r >= address_rows_) {
        return out;
    }
    if (r < design_rows_ && secured()) {
        return out;
    }
    out = rows_[r];
    for (const Cell& c : stuck_) {
        if (c.row == r && c.word < kWords) {
            out[c.word] = c.value ? (out[c.word] | 1u << c.bit) : (out[c.word] & ~(1u << c.bit));
        }
    }
    return out;
}

// Rows from design_rows_ up, the factory row among them, keep their contents.
void NumolCpld::erase_design_rows() {
    for (unsigned r = 0; r < design_rows_; ++r) {
        rows_[r].fill(word_mask_);
    }
    ++erases_;
}

// Programming only clears cells: stored 1100 with data 1010 becomes 1000, and ones return only
// through an erase or a direct load. The pulse is counted first, so pulses that change nothing
// still show in pulses_.
void NumolCpld::program_row(unsigned r, const Row& data) {
    ++pulses_;
    if (r >= address_rows_ || r == factory_row_ || (failing_row_ && *failing_row_ == r)) {
        return;
    }
    for (unsigned w = 0; w < kWords; ++w) {
        rows_[r][w] &= data[w] | ~word_mask_;
    }
}

// Socket ----------------------------------------------------------------------------------------

void NumolCpld::resolve(const SocketAdapter& s) {
    // Wiring is looked up once, on the first pin event or output query. The flag is set before the
    // wiring check, so an adapter without wiring is not asked again.
    if (pins_.resolved) {
        return;
    }
    pins_.resolved = true;
    const auto& wiring = s.wiring();
    if (!wiring) {
        return;
    }
    // An unwired pin becomes -1, which matches no channel and which level() reads as low.
    auto pin = [&](const char* name) {
        auto it = wiring->pins.find(name);
        return it == wiring->pins.end() ? -1 : static_cast<int>(it->second);
    };
    pins_.ntpw = pin("NTPW");
    pins_.sk = pin("SK");
    pins_.sck = pin("SCK");
    pins_.rck = pin("RCK");
    pins_.ss = pin("SS");
    pins_.tm = pin("TM");
    pins_.be = pin("BE");
    pins_.bem = pin("BEM");
    pins_.mt = pin("MT");
    pins_.lpt1 = pin("LPT1");
    pins_.lpt2 = pin("LPT2");
    auto die = wiring->dies.find(die_type_);
    if (die != wiring->dies.end()) {
        pins_.sdin = die->second.sdin;
        pins_.rdin = die->second.rdin;
        pins_.sco = die->second.sco;
    }
}

bool NumolCpld::level(const SocketAdapter& s, int channel) const {
    return channel >= 0 && s.seen_level(static_cast<unsigned>(channel));
}

// Builds a word from the levels at this instant by OR-ing in the mask of each channel that is
// high.
std::uint32_t NumolCpld::word_of(
    const SocketAdapter& s, const std::vector<std::pair<unsigned, std::uint32_t>>& list) const {
    std::uint32_t v = 0;
    for (const auto& [channel, mask] : list) {
        if (s.seen_level(channel)) {
            v |= mask;
        }
    }
    return v;
}

// Drops a running pulse without counting it or touching the array.
void NumolCpld::clear_registers() {
    shift_.fill(0);
    bank_.reset();
    counter_ = 0;
    clocks_since_latch_ = kLatchClocks;
    reading_ = false;
    tap_.reset();
    q_ = 0;
    pulse_ = Pulse::None;
}

// No row exists until a bank word has been accepted. Bank 128 after three zero-word clocks gives
// row 131.
std::optional<unsigned> NumolCpld::selected_row() const {
    if (!bank_ || counter_ > 255) {
        return std::nullopt;
    }
    return *bank_ + counter_;
}

// Accepts 99 to 102 percent of vpp_mv_, in integer arithmetic: 11880 to 12240 mV for 12000 mV. The
// 64-bit operands keep the products from overflowing.
bool NumolCpld::vpp_ok(std::uint32_t mv) const {
    const std::uint64_t v = mv;
    return v * 100 >= std::uint64_t{vpp_mv_} * 99 && v * 100 <= std::uint64_t{vpp_mv_} * 102;
}

bool NumolCpld::program_levels(const SocketAdapter& s) const {
    const std::uint64_t vcc = s.level_mv(3);
    return s.powered() && vpp_ok(s.level_mv(0)) && vcc * 100 >= std::uint64_t{vcc_mv_} * 95 &&
           vcc * 100 <= std::uint64_t{vcc_mv_} * 105;
}

// Erase wants a lower supply than programming, 90 to 96 percent against 95 to 105. At a nominal
// 5000 mV, erase accepts 4500 to 4800 mV and programming 4750 to 5250 mV, so 5000 mV itself cannot
// erase.
bool NumolCpld::erase_levels(const SocketAdapter& s) const {
    const std::uint64_t vcc = s.level_mv(3);
    return s.powered() && vpp_ok(s.level_mv(0)) && vcc * 100 >= std::uint64_t{vcc_mv_} * 90 &&
           vcc * 100 <= std::uint64_t{vcc_mv_} * 96;
}

bool NumolCpld::sense_ok(const SocketAdapter& s, unsigned row) const {
    const auto& w = row < kUpperRows ? sense_low_ : sense_high_;
    const std::uint32_t mv = s.level_mv(2);
    return s.powered() && mv >= w[0] && mv <= w[1];
}

// A read needs ones in words 0, 5, 10 and so on, zeros elsewhere. The expected ones cover the
// wired data inputs only, since the shift register cannot receive other bits.
bool NumolCpld::select_pattern(const SocketAdapter&) const {
    std::uint32_t ones = 0;
    for (const auto& [channel, mask] : pins_.sdin) {
        ones |= mask;
    }
    for (unsigned i = 0; i < kWords; ++i) {
        if (shift_[i] != (i % 5 == 0 ? ones : 0u)) {
            return false;
        }
    }
    return true;
}

// The row is sensed once, here. A wrong level, pattern or row latches zeros instead of failing,
// and later shifts or row clocks do not alter the latch.
void NumolCpld::start_read(const SocketAdapter& s) {
    reading_ = true;
    q_ = 0;
    tap_.reset();
    const std::optional<unsigned> r = selected_row();
    // A device held in its programming mode (TM high) senses nothing.
    if (r && !level(s, pins_.tm) && sense_ok(s, *r) && select_pattern(s)) {
        latch_ = read_row(*r);
    } else {
        latch_.fill(0);
    }
}

// Levels must be right at both ends of the pulse and the width at least the device's time. A
// rejected program pulse is counted here because program_row(), which counts the accepted ones, is
// not called.
void NumolCpld::end_pulse(const SocketAdapter& s) {
    const std::uint64_t width = now_ns() - pulse_start_ns_;
    const Pulse kind = pulse_;
    pulse_ = Pulse::None;
    if (kind == Pulse::Erase) {
        if (pulse_levels_ok_ && erase_levels(s) && width >= t_erase_us_ * 1000) {
            erase_design_rows();
        }
    } else if (kind == Pulse::Program) {
        if (pulse_row_ && pulse_levels_ok_ && program_levels(s) && width >= t_program_us_ * 1000) {
            program_row(*pulse_row_, pulse_data_);
        } else {
            ++pulses_;
        }
    }
}

// Either power edge clears the registers, so bank, data and reads do not survive a power cycle;
// the array does.
void NumolCpld::socket_power(const SocketAdapter& s) {
    const bool power = s.powered();
    if (power != was_powered_) {
        clear_registers();
    }
    was_powered_ = power;
}

void NumolCpld::socket_pin(const SocketAdapter& s, unsigned channel, bool high) {
    resolve(s);
    if (!s.powered()) {
        return;
    }
    const int c = static_cast<int>(channel);
    if (c == pins_.sck && high) {
        // Runs from the top down so each word moves once. After kWords clocks the first word sent
        // is in the highest position.
        for (unsigned i = kWords - 1; i > 0; --i) {
            shift_[i] = shift_[i - 1];
        }
        shift_[0] = word_of(s, pins_.sdin);
        // While a read is active, SCK with SS low also picks which of the interleaved columns SK
        // will load.
        if (reading_ && !level(s, pins_.ss)) {
            ++q_;
        }
    }
    if (c == pins_.rck && high) {
        const std::uint32_t value = word_of(s, pins_.rdin);
        if (value != 0) {
            // A bank word that comes too early is ignored and does not count as a clock. An
            // accepted value other than 15 or 16 deselects the bank.
            if (clocks_since_latch_ >= kLatchClocks) {
                bank_ = value == 15   ? std::optional<unsigned>(0)
                        : value == 16 ? std::optional<unsigned>(128)
                                      : std::nullopt;
                counter_ = 0;
                clocks_since_latch_ = 0;
            }
        } else {
            ++counter_;
            ++clocks_since_latch_;
        }
    }
    if (c == pins_.ntpw) {
        // The falling edge starts a pulse only with TM high. BE high means erase, blocked by BEM
        // high; otherwise SS high means program. Row and data are copied now, so later clocks
        // cannot change what is programmed.
        if (!high && pulse_ == Pulse::None && level(s, pins_.tm)) {
            if (level(s, pins_.be)) {
                pulse_ = level(s, pins_.bem) ? Pulse::None : Pulse::Erase;
                pulse_levels_ok_ = erase_levels(s);
            } else if (level(s, pins_.ss)) {
                pulse_ = Pulse::Program;
                pulse_levels_ok_ = program_levels(s);
                pulse_row_ = selected_row();
                pulse_data_ = shift_;
            }
            pulse_start_ns_ = now_ns();
        } else if (high && pulse_ != Pulse::None) {
            end_pulse(s);
        }
    }
    // Die type 389 starts a read on LPT1 alone; other types need LPT1 and LPT2 together. MT is
    // sufficient for either.
    const bool lpt =
        die_type_ == 389 ? level(s, pins_.lpt1) : level(s, pins_.lpt1) && level(s, pins_.lpt2);
    if ((c == pins_.mt || c == pins_.lpt1 || c == pins_.lpt2)) {
        const bool on = level(s, pins_.mt) || lpt;
        // Raising a second read input during a read does not sense again; the read condition must
        // first go false.
        if (on && !reading_) {
            start_read(s);
        } else if (!on && reading_) {
            reading_ = false;
            tap_.reset();
        }
    }
    if (c == pins_.sk && high && reading_) {
        // SK with SS low loads the tap, and with SS high steps it down five words. With q_ = 2 it
        // visits 77, 72 and so on to 2, and the next clock drops it, after which the outputs stay
        // low.
        if (!level(s, pins_.ss)) {
            tap_ = 75 + q_;
        } else if (tap_ && *tap_ >= 5) {
            tap_ = *tap_ - 5;
        } else {
            tap_.reset();
        }
    }
}

// The position in the sco list is the block bit driven on that pin. No value means the device does
// not drive the channel, while false is a driven low.
std::optional<bool> NumolCpld::socket_output(const SocketAdapter& s, unsigned channel) {
    resolve(s);
    for (std::size_t p = 0; p < pins_.sco.size(); ++p) {
        if (pins_.sco[p].first != channel) {
            continue;
        }
        if (!s.powered() || !reading_ || !tap_ || *tap_ >= kWords) {
            return false;
        }
        return p < 32 && ((latch_[*tap_] >> p) & 1u) != 0;
    }
    return std::nullopt;
}

// JTAG ------------------------------------------------------------------------------------------

void NumolCpld::settle() const {
    // Resolves pending JTAG work from the time elapsed since it started. Both kinds share one
    // start time, which works because every start is preceded by a settle(), so they are not
    // pending together. The flags drop before the array changes, and a pulse cut short changes
    // nothing but is counted.
    if (!jtag_erase_pending_ && !jtag_pulse_pending_) {
        return;
    }
    // Const readers such as row() and save_state() must apply finished work too, hence the cast.
    auto* self = const_cast<NumolCpld*>(this);
    const std::uint64_t width = now_ns() - jtag_start_ns_;
    if (jtag_erase_pending_) {
        jtag_erase_pending_ = false;
        if (width >= kIspEraseUs * 1000) {
            self->erase_design_rows();
        }
    }
    if (jtag_pulse_pending_) {
        jtag_pulse_pending_ = false;
        if (width >= kIspProgramUs * 1000) {
            self->program_row(jtag_row_, jtag_data_);
        } else {
            ++self->pulses_;
        }
    }
}

// Program and read share one register; its callbacks tell them apart by the current instruction.
DataRegister& NumolCpld::select_dr(std::uint32_t instruction) {
    if (op_address_ && instruction == *op_address_) {
        return address_dr_;
    }
    if ((op_pulse_ && instruction == *op_pulse_) || (op_read_ && instruction == *op_read_)) {
        return row_dr_;
    }
    return GenericDevice::select_dr(instruction);
}

// Settling comes first, so loading any instruction ends the running operation, and leaving ISP
// still applies a pulse that lasted long enough.
void NumolCpld::instruction_loaded(std::uint32_t ir) {
    settle();
    if (op_enter_ && ir == *op_enter_) {
        isp_ = true;
        return;
    }
    if (op_leave_ && ir == *op_leave_) {
        isp_ = false;
        return;
    }
    if (isp_ && op_erase_ && ir == *op_erase_) {
        jtag_erase_pending_ = true;
        jtag_start_ns_ = now_ns();
    }
}

// Faults and state ------------------------------------------------------------------------------

bool NumolCpld::set_fault(const std::string& kind, const nlohmann::json& arg) {
    // Stuck cells accumulate with each call until null clears them; a missing or out-of-range
    // field rejects the request and adds nothing.
    if (kind == "stuck") {
        if (arg.is_null()) {
            stuck_.clear();
            return true;
        }
        if (!arg.is_object()) {
            return false;
        }
        const auto r = parse_number(member(arg, "row"), address_rows_ - 1);
        const auto w = parse_number(member(arg, "word"), kWords - 1);
        const auto b = parse_number(member(arg, "bit"), blocks_ - 1);
        const auto v = parse_number(member(arg, "value"), 1);
        if (!r || !w || !b || !v) {
            return false;
        }
        stuck_.push_back({static_cast<unsigned>(*r), static_cast<unsigned>(*w),
                          static_cast<unsigned>(*b), *v != 0});
        return true;
    }
    if (kind == "pulse_fails") {
        if (arg.is_null()) {
            failing_row_.reset();
            return true;
        }
        // Only one failing row is held, so a new number replaces the former one.
        const auto r = parse_number(arg, address_rows_ - 1);
        if (!r) {
            return false;
        }
        failing_row_ = static_cast<unsigned>(*r);
        return true;
    }
    return GenericDevice::set_fault(kind, arg);
}

// Saves the design rows alone, each word as four bytes, low byte first: 0x12C becomes 2C 01 00 00.
// Geometry, factory row and faults are not included.
nlohmann::json NumolCpld::save_state() const {
    settle();
    nlohmann::json rows = nlohmann::json::array();
    for (unsigned r = 0; r < design_rows_; ++r) {
        std::vector<std::uint8_t> bytes;
        for (std::uint32_t w : rows_[r]) {
            for (unsigned i = 0; i < 4; ++i) {
                bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
            }
        }
        rows.push_back(encode_bytes(bytes.data(), bytes.size()));
    }
    return {{"rows", rows}};
}

void NumolCpld::load_state(const nlohmann::json& state) {
    const std::string what = "numol_cpld " + name() + " state";
    const nlohmann::json& rows = member(state, "rows");
    if (!rows.is_array() || rows.size() != design_rows_) {
        throw BenchError(what + ": needs " + std::to_string(design_rows_) + " rows");
    }
    // Works on a copy, so a bad row throws with the array unchanged, and the rows not in the state
    // keep their contents.
    std::vector<Row> loaded = rows_;
    for (unsigned r = 0; r < design_rows_; ++r) {
        const std::vector<std::uint8_t> bytes =
            decode_bytes(rows[r], what + " row " + std::to_string(r));
        if (bytes.size() != 4 * kWords) {
            throw BenchError(what + " row " + std::to_string(r) + ": expected " +
                             std::to_string(8 * kWords) + " hex digits");
        }
        for (unsigned w = 0; w < kWords; ++w) {
            std::uint32_t v = 0;
            for (unsigned i = 0; i < 4; ++i) {
                v |= std::uint32_t{bytes[4 * w + i]} << (8 * i);
            }
            loaded[r][w] = v & word_mask_;
        }
    }
    rows_ = std::move(loaded);
}

namespace {
// Initializing this constant runs the registration during static initialization, making the model
// available by name.
const bool registered = [] {
    register_model("numol_cpld", [](const DeviceSpec& s, const nlohmann::json& params) {
        return std::make_unique<NumolCpld>(s, params);
    });
    return true;
}();
}  // namespace

}  // namespace sim
