/*
 * Models a CPLD programmed row by row: an address scan picks a row, a row scan fills a latch, and
 * loading the pulse instruction starts programming the latch into the row. A pulse or erase is
 * left pending with its start time, and settle() works out its effect from the elapsed time when
 * the next instruction, row or address scan, or inspection arrives. ready() gates these
 * operations, since ISP entry and a new address both need time to take effect. The constructor
 * takes geometry, cell order and timing from the device database and fills the factory row.
 */
#include "sim/models/numis_cpld.h"
#include "sim/number.h"

#include <memory>

#include "sim/clock.h"

namespace sim {

namespace {

// The device's own timing tables: program pulse in 0.1 ms by code p, erase time in ms by code e.
constexpr unsigned kPulseTenths[32] = {20,  40,  60,  80,  100, 120, 140,  160,  180,  200, 220,
                                       240, 260, 280, 300, 340, 360, 380,  400,  440,  480, 520,
                                       560, 600, 660, 720, 800, 900, 1000, 1300, 1600, 2000};
constexpr unsigned kEraseMs[8] = {10, 20, 30, 40, 60, 100, 200, 500};
constexpr std::uint64_t kIspEntryNs = 1000 * 1000;
constexpr std::uint64_t kAddressSettleNs = 1000 * 1000;

std::uint64_t number_of(const nlohmann::json& v, const std::string& what, std::uint64_t max) {
    return number(v, "numis_cpld: " + what, max);
}

// Missing keys and non-objects give a shared null, so lookups can be chained without checks;
// otherwise the reference points into o, which must outlive it.
const nlohmann::json& member(const nlohmann::json& o, const char* key) {
    static const nlohmann::json none;
    return o.is_object() && o.contains(key) ? o[key] : none;
}

std::string to_hex(const BitVec& v) {
    std::vector<std::uint8_t> bytes((v.size() + 7) / 8, 0);
    v.get_to_bytes(0, bytes.data(), v.size());
    return encode_bytes(bytes.data(), bytes.size());
}

BitVec from_hex(const nlohmann::json& v, std::size_t bits, const std::string& what) {
    const std::vector<std::uint8_t> bytes = decode_bytes(v, what);
    if (bytes.size() != (bits + 7) / 8) {
        throw BenchError(what + ": expected " + std::to_string(2 * ((bits + 7) / 8)) +
                         " hex digits");
    }
    BitVec out(bits);
    out.set_from_bytes(0, bytes.data(), bits);
    return out;
}

}  // namespace

NumisCpld::NumisCpld(DeviceSpec spec, const nlohmann::json& params)
    : GenericDevice(std::move(spec)),
      op_enter_(this->spec().opcode(5)),
      op_leave_(this->spec().opcode(7)),
      op_address_(this->spec().opcode(10)),
      op_erase_(this->spec().opcode(11)),
      op_pulse_(this->spec().opcode(12)),
      op_read_low_(this->spec().opcode(13)),
      op_read_high_(this->spec().opcode(14)),
      op_read_(this->spec().opcode(15)),
      op_extest_(this->spec().opcode(0)),
      op_sample_(this->spec().opcode(1)),
      address_dr_(1),
      row_dr_(1) {
    const nlohmann::json& e = this->spec().entry;
    const nlohmann::json& pcf = member(e, "pcf");
    static const nlohmann::json none;
    const nlohmann::json& k =
        member(member(pcf.is_array() && !pcf.empty() ? pcf[0] : none, "cpld"), "constants");
    if (!k.is_object()) {
        throw BenchError("numis_cpld: device " + name() + " has no CPLD constants");
    }
    blocks_ = static_cast<unsigned>(number_of(member(k, "blocks"), "blocks", 32));
    gia_bits_ = static_cast<unsigned>(number_of(member(k, "gia_bits"), "gia_bits", 4096));
    address_bits_ =
        static_cast<unsigned>(number_of(member(k, "address_bits"), "address_bits", 320));
    if (blocks_ < 2 || blocks_ % 2 != 0 || row_bits() > 4096 || address_bits_ == 0) {
        throw BenchError("numis_cpld: device " + name() + " has no usable row geometry");
    }
    half_ = blocks_ / 2;
    pins_.configure(e, params, "numis_cpld " + name(), [this] { return now_ns(); });
    const std::uint64_t number =
        member(e, "number").is_null() ? 0 : number_of(member(e, "number"), "number", 1u << 30);
    // group_ selects the block order in cell_bit() and write_byte(), so it must be set before the
    // factory row is written below.
    if (number == 376 || number == 383 || number == 388) {
        group_ = 1;
    } else if (number == 375 || number == 382 || number == 387) {
        group_ = 2;
    }

    nlohmann::json silicon =
        member(e, "silicon").is_object() ? e["silicon"] : nlohmann::json::object();
    // Merged key by key into a copy, so a parameter can replace the id alone and the database
    // entry stays as it was.
    if (member(params, "silicon").is_object()) {
        for (const auto& [key, value] : params["silicon"].items()) {
            silicon[key] = value;
        }
    }
    factory_row_ =
        static_cast<unsigned>(number_of(member(silicon, "row"), "silicon row", address_bits_ - 1));
    const unsigned id_address =
        static_cast<unsigned>(number_of(member(silicon, "id_address"), "silicon id_address", 64));
    const std::string id =
        member(silicon, "id").is_string() ? silicon["id"].get<std::string>() : "";
    if (id.size() > 8) {
        throw BenchError("numis_cpld: silicon id \"" + id + "\" is longer than 8 characters");
    }
    const auto revision =
        static_cast<std::uint8_t>(number_of(member(silicon, "revision"), "silicon revision", 255));
    const nlohmann::json& timing = member(silicon, "timing");
    if (!timing.is_array() || timing.size() != 2) {
        throw BenchError("numis_cpld: silicon \"timing\" must be two bytes");
    }
    const auto b8 = static_cast<std::uint8_t>(number_of(timing[0], "timing byte", 255));
    const auto b9 = static_cast<std::uint8_t>(number_of(timing[1], "timing byte", 255));

    rows_.assign(address_bits_, BitVec(row_bits()));
    for (auto& r : rows_) {
        r.fill(0, row_bits(), true);
    }
    weak_.assign(address_bits_, BitVec(row_bits()));
    latch_ = BitVec(row_bits());
    write_byte(8, b8);
    write_byte(9, b9);
    for (unsigned i = 0; i < 8; ++i) {
        write_byte(id_address + i, i < id.size() ? static_cast<std::uint8_t>(id[i]) : 0);
    }
    write_byte(id_address + 8, revision);

    // Example: a first timing byte of 0x44 has 4 in its low five bits, a 10 ms pulse (10000 us),
    // and 2 in its top three, a 30 ms erase (30000 us). The overrides below change these times but
    // not the bytes stored in the row.
    t_program_us_ = kPulseTenths[b8 & 0x1F] * 100ull;
    t_erase_us_ = kEraseMs[(b8 >> 5) & 7] * 1000ull;
    if (!member(params, "t_program_us").is_null()) {
        t_program_us_ = number_of(params["t_program_us"], "\"t_program_us\"", 10'000'000);
    }
    if (!member(params, "t_erase_us").is_null()) {
        t_erase_us_ = number_of(params["t_erase_us"], "\"t_erase_us\"", 100'000'000);
    }

    address_dr_ = ShiftRegisterDR(
        address_bits_,
        [this](BitVec& s) {
            settle();
            s.assign_zero(address_bits_);
        },
        [this](const BitVec& s, bool written) {
            settle();
            if (!written || !ready()) {
                return;
            }
            // Exactly one bit may be set: with 100 address bits, bit 99 selects row 0 and bit 0
            // selects row 99. No bit or several leave no address; pulses are then ignored and row
            // captures give zeros.
            std::optional<unsigned> selected;
            unsigned ones = 0;
            for (unsigned i = 0; i < address_bits_; ++i) {
                if (s.get(i)) {
                    ++ones;
                    selected = address_bits_ - 1 - i;
                }
            }
            address_ = ones == 1 ? selected : std::nullopt;
            // The row decoders settle before the next command counts.
            isp_ready_ns_ = now_ns() + kAddressSettleNs;
        });
    row_dr_ = ShiftRegisterDR(
        row_bits(),
        [this](BitVec& s) {
            settle();
            const std::uint32_t ir = instruction();
            const bool read = (op_read_ && ir == *op_read_) ||
                              (op_read_low_ && ir == *op_read_low_) ||
                              (op_read_high_ && ir == *op_read_high_);
            if (read && ready() && address_ && *address_ < address_bits_) {
                // Both the low and the high read count as margin reads. The address moves on with
                // each such capture and may end one past the last row, where captures give zeros
                // until a new address is loaded.
                s = read_row(*address_, !(op_read_ && ir == *op_read_));
                address_ = *address_ + 1;
            } else {
                s.assign_zero(row_bits());
            }
        },
        [this](const BitVec& s, bool written) {
            settle();
            const std::uint32_t ir = instruction();
            // The data waits in latch_ until the pulse instruction is loaded next. A row shifted
            // in under the pulse instruction is thus meant for the following pulse, the scan's
            // capture having already ended the running one.
            if (written && ready() &&
                ((op_pulse_ && ir == *op_pulse_) || (op_read_ && ir == *op_read_))) {
                latch_ = s;
            }
        });
}

// Maps column c (0 to 79) of block b to its bit in a row: the upper half of the blocks comes
// first, then gia_bits_ bits, then the lower half, with columns running backwards. Example in the
// default order with 4 blocks and 100 gia bits: block 3 column 0 is bit 79, block 0 column 0 is
// bit 339.
unsigned NumisCpld::cell_bit(unsigned b, unsigned c) const {
    auto order = [&](unsigned i, bool upper) -> unsigned {
        // k is 8 for the two middle indices of each four, so group 1 turns 0, 1, 2, 3, 4 into 0,
        // 8, 9, 1, 2 in the lower half. Group 2 swaps the two fours of eight (0 becomes 4, 5
        // becomes 1) in both halves alike.
        const unsigned k = ((i & 3) % 3 != 0) ? 8 : 0;
        switch (group_) {
            case 1:
                return upper ? half_ - (k | (i >> 1)) - 1 : (k | (i >> 1));
            case 2:
                return (~i & 4) | (i & 3);
            default:
                return upper ? half_ - i - 1 : i;
        }
    };
    if (b >= half_) {
        return order(b - half_, true) * 80 + 79 - c;
    }
    return half_ * 80 + gia_bits_ + order(b, false) * 80 + 79 - c;
}

// Spreads a byte over every fifth column of one block, highest bit first, odd addresses 40 columns
// further on. Example outside group 2 with 4 blocks: address 9 gives q = 1, block 0 and columns
// 41, 46 and so on to 76. The range check keeps the last column within the block's 80.
void NumisCpld::write_byte(unsigned a, std::uint8_t byte) {
    const unsigned q = a / (2 * blocks_);
    const unsigned r = group_ == 2 ? ((~(2 * a ^ a) & 4) | (a >> 2)) : (a >> 1) % blocks_;
    const unsigned base = q + (a % 2 ? 40 : 0);
    if (r >= blocks_ || base + 35 > 79) {
        throw BenchError("numis_cpld: row-byte address " + std::to_string(a) +
                         " lies outside the row of " + name());
    }
    for (unsigned k = 0; k < 8; ++k) {
        rows_[factory_row_].set(cell_bit(r, base + 5 * k), (byte >> (7 - k)) & 1u);
    }
}

bool NumisCpld::ready() const {
    return isp_ && now_ns() >= isp_ready_ns_;
}

// Closes the open pulse or erase with the time elapsed so far. The const inspectors call it too,
// so looking at a row ends a running pulse there and then.
void NumisCpld::settle() const {
    const std::uint64_t now = now_ns();
    if (erase_pending_) {
        erase_pending_ = false;
        // An erase cut short changes nothing; a full one sets all rows but the factory row to ones
        // and clears their weak marks.
        if (now - erase_start_ns_ >= t_erase_us_ * 1000) {
            for (unsigned r = 0; r < address_bits_; ++r) {
                if (r != factory_row_) {
                    rows_[r].fill(0, row_bits(), true);
                    weak_[r].assign_zero(row_bits());
                }
            }
        }
    }
    if (pulse_pending_) {
        pulse_pending_ = false;
        if (pulse_row_ == factory_row_ || (failing_row_ && *failing_row_ == pulse_row_)) {
            return;
        }
        BitVec& row = rows_[pulse_row_];
        // Short pulses do not add up: with t_program_us_ at 10000, a 4 ms pulse turns a 1 into a
        // weak 0, a second 4 ms pulse leaves it weak, and a 10 ms pulse makes it firm. Ones in the
        // data leave cells alone.
        const bool short_pulse = now - pulse_start_ns_ < t_program_us_ * 1000;
        for (unsigned i = 0; i < row_bits(); ++i) {
            if (pulse_data_.get(i)) {
                continue;
            }
            if (row.get(i)) {
                row.set(i, false);
                weak_[pulse_row_].set(i, short_pulse);
            } else if (!short_pulse) {
                // A full pulse on a weak cell programs it fully.
                weak_[pulse_row_].set(i, false);
            }
        }
    }
}

void NumisCpld::instruction_loaded(std::uint32_t ir) {
    // Must come first: the new instruction is what ends the previous pulse or erase, and the
    // pending fields may be reused below.
    settle();
    if (op_enter_ && ir == *op_enter_) {
        if (!isp_) {
            isp_ = true;
            isp_ready_ns_ = now_ns() + kIspEntryNs;
            pins_.enter_isp();
        }
        return;
    }
    pins_.instruction(op_sample_ && ir == *op_sample_, op_extest_ && ir == *op_extest_);
    if (op_leave_ && ir == *op_leave_) {
        if (isp_) {
            pins_.leave_isp();
        }
        isp_ = false;
        address_.reset();
        return;
    }
    if (!ready()) {
        return;
    }
    if (op_erase_ && ir == *op_erase_) {
        erase_pending_ = true;
        erase_start_ns_ = now_ns();
    } else if (op_pulse_ && ir == *op_pulse_ && address_ && *address_ < address_bits_) {
        pulse_pending_ = true;
        pulse_start_ns_ = now_ns();
        pulse_row_ = *address_;
        pulse_data_ = latch_;
        // Moves on at the start of the pulse, so loading the pulse instruction repeatedly programs
        // successive rows; settle() therefore works with pulse_row_.
        address_ = *address_ + 1;
        ++pulses_;
    }
}

DataRegister& NumisCpld::select_dr(std::uint32_t ir) {
    if (op_address_ && ir == *op_address_) {
        return address_dr_;
    }
    if ((op_pulse_ && ir == *op_pulse_) || (op_read_ && ir == *op_read_) ||
        (op_read_low_ && ir == *op_read_low_) || (op_read_high_ && ir == *op_read_high_)) {
        return row_dr_;
    }
    if (((op_sample_ && ir == *op_sample_) || (op_extest_ && ir == *op_extest_)) &&
        pins_.boundary_scan() != nullptr) {
        return *pins_.boundary_scan();
    }
    return GenericDevice::select_dr(ir);
}

BitVec NumisCpld::read_row(unsigned r, bool margin) const {
    if (r != factory_row_ && secured()) {
        return BitVec(row_bits());
    }
    BitVec bits = rows_[r];
    if (margin) {
        for (unsigned i = 0; i < row_bits(); ++i) {
            if (weak_[r].get(i)) {
                bits.set(i, true);
            }
        }
        for (const Cell& c : weak_faults_) {
            if (c.row == r) {
                bits.set(c.bit, true);
            }
        }
    }
    // Applied last, so a stuck cell wins over both weak cells and weak faults.
    for (const Cell& c : stuck_) {
        if (c.row == r) {
            bits.set(c.bit, c.value);
        }
    }
    return bits;
}

// Gives the stored bits, untouched by security and read faults, which read_row() applies. An r out
// of range throws.
const BitVec& NumisCpld::row(unsigned r) const {
    settle();
    return rows_.at(r);
}

bool NumisCpld::cell(unsigned r, unsigned b, unsigned c) const {
    return row(r).get(cell_bit(b, c));
}

bool NumisCpld::gia(unsigned r, unsigned g) const {
    return row(r).get(gia_bit(g));
}

void NumisCpld::set_cell(unsigned r, unsigned b, unsigned c, bool v) {
    // An open pulse must land before the direct write, or it would later be applied over it.
    settle();
    rows_.at(r).set(cell_bit(b, c), v);
}

bool NumisCpld::secured() const {
    settle();
    // The security latch senses its cells with a margin: a weak cell does not set it.
    for (unsigned i = 0; i < row_bits(); ++i) {
        if (!rows_[1].get(i) && !weak_[1].get(i)) {
            return true;
        }
    }
    return false;
}

bool NumisCpld::done() const {
    settle();
    return !rows_[0].all_ones();
}

bool NumisCpld::set_fault(const std::string& kind, const nlohmann::json& arg) {
    auto cell_of = [&](bool with_value) {
        if (!arg.is_object() || !arg.contains("row") || !arg.contains("bit") ||
            (with_value && !arg.contains("value"))) {
            throw BenchError("numis_cpld: fault \"" + kind + "\" takes {\"row\", \"bit\"" +
                             (with_value ? ", \"value\"}" : "}"));
        }
        Cell c;
        c.row = static_cast<unsigned>(number_of(arg["row"], "fault row", address_bits_ - 1));
        // Fault bits are raw positions in the row, not block and column; cell_bit() gives the
        // mapping.
        c.bit = static_cast<unsigned>(number_of(arg["bit"], "fault bit", row_bits() - 1));
        c.value = with_value && number_of(arg["value"], "fault value", 1) != 0;
        return c;
    };
    if (kind == "stuck") {
        if (arg.is_null()) {
            stuck_.clear();
        } else {
            stuck_.push_back(cell_of(true));
        }
        return true;
    }
    if (kind == "weak") {
        if (arg.is_null()) {
            weak_faults_.clear();
        } else {
            weak_faults_.push_back(cell_of(false));
        }
        return true;
    }
    if (kind == "pulse_fails") {
        failing_row_.reset();
        if (!arg.is_null()) {
            failing_row_ = static_cast<unsigned>(number_of(arg, "fault row", address_bits_ - 1));
        }
        return true;
    }
    return GenericDevice::set_fault(kind, arg);
}

nlohmann::json NumisCpld::save_state() const {
    settle();
    nlohmann::json rows = nlohmann::json::array();
    for (unsigned r = 0; r < address_bits_; ++r) {
        // null holds the factory row's place, as the constructor rebuilds that row from the
        // silicon data; weak marks are not saved.
        rows.push_back(r == factory_row_ ? nlohmann::json() : nlohmann::json(to_hex(rows_[r])));
    }
    return {{"rows", rows}};
}

void NumisCpld::load_state(const nlohmann::json& state) {
    const std::string what = "numis_cpld " + name() + " state";
    const nlohmann::json& rows = member(state, "rows");
    if (!rows.is_array() || rows.size() != address_bits_) {
        throw BenchError(what + ": needs " + std::to_string(address_bits_) + " rows");
    }
    // Parsed into a copy so that a malformed row throws before rows_ changes; the factory row's
    // entry is not looked at.
    std::vector<BitVec> loaded = rows_;
    for (unsigned r = 0; r < address_bits_; ++r) {
        if (r != factory_row_) {
            loaded[r] = from_hex(rows[r], row_bits(), what + " row " + std::to_string(r));
        }
    }
    rows_ = std::move(loaded);
    for (auto& w : weak_) {
        w.assign_zero(row_bits());
    }
}

namespace {
const bool registered = [] {
    register_model("numis_cpld", [](const DeviceSpec& s, const nlohmann::json& params) {
        return std::make_unique<NumisCpld>(s, params);
    });
    return true;
}();
}  // namespace

}  // namespace sim
