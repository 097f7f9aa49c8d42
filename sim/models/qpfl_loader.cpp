/*
 * Simulates a debug-hub node that plays SPI frames, shifted in over JTAG, to one or two flashes.
 * The flash traffic happens as data registers are scanned: one register plays a stored command,
 * another streams a long transfer in pieces, and a third drives the pins directly. ir() selects
 * the register and ends whatever sequence the new instruction does not continue. targets() decides
 * which flashes take part and stays empty until a bus request has been granted, so a host has to
 * request, wait and select before it plays anything. The flash objects hold the contents, while
 * the node keeps only the frames, the selection and the progress of a transfer.
 */
#include "sim/models/qpfl_loader.h"
#include "sim/models/loader_flashes.h"

#include <algorithm>

namespace sim {

namespace {

// Unlike a plain unsigned test, this also accepts a non-negative value held as a signed integer,
// as happens with JSON built in C++ from an int.
std::uint64_t count(const nlohmann::json& v, const std::string& what, std::uint64_t max) {
    std::uint64_t n = 0;
    if (v.is_number_unsigned()) {
        n = v.get<std::uint64_t>();
    } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        n = static_cast<std::uint64_t>(v.get<std::int64_t>());
    } else {
        throw BenchError(what + ": expected a non-negative integer");
    }
    if (n > max) {
        throw BenchError(what + ": " + std::to_string(n) + " is above " + std::to_string(max));
    }
    return n;
}

bool flag(const nlohmann::json& v, const std::string& what) {
    if (!v.is_boolean()) {
        throw BenchError(what + ": expected true or false");
    }
    return v.get<bool>();
}

// Swaps nibbles, then bit pairs, then single bits: 0x13 becomes 0x31, then 0xC4, then 0xC8.
std::uint8_t reverse(std::uint8_t v) {
    v = static_cast<std::uint8_t>((v & 0xF0) >> 4 | (v & 0x0F) << 4);
    v = static_cast<std::uint8_t>((v & 0xCC) >> 2 | (v & 0x33) << 2);
    return static_cast<std::uint8_t>((v & 0xAA) >> 1 | (v & 0x55) << 1);
}

// Byte i of a wire-order frame as the flash takes it (frame bit 8i is its most significant).
std::uint8_t wire_byte(const BitVec& f, std::size_t i) {
    return reverse(static_cast<std::uint8_t>(f.get_u64(8 * i, 8)));
}

// The flash's answer to wire byte i, shifted out one bit late.
void put_answer(BitVec& out, std::size_t i, std::uint8_t v) {
    // The delay of one bit leaves the last answer byte of a full register one place short. In 40
    // bits, byte 4 starts at bit 33, so its seven upper bits fit and the lowest is lost.
    const std::size_t at = 8 * i + 1;
    if (at + 8 <= out.size()) {
        out.set_u64(at, reverse(v), 8);
    } else {
        for (unsigned k = 0; k < 8 && at + k < out.size(); ++k) {
            out.set(at + k, (v >> (7 - k)) & 1u);
        }
    }
}

// Data bits after the opcode of the execute instructions.
std::optional<unsigned> execute_bits(std::uint32_t instruction) {
    switch (instruction) {
        case 3:
            return 0;
        case 19:
            return 8;
        case 4:
            return 16;
        case 20:
            return 24;
        case 5:
            return 32;
        case 21:
            return 40;
        default:
            return std::nullopt;
    }
}

// These opcodes carry a 32-bit address whatever address mode the flash is in, so address_32_ alone
// cannot give the header length.
bool four_byte_opcode(std::uint8_t opcode) {
    return opcode == 0x12 || opcode == 0x13 || opcode == 0x0C || opcode == 0xDC;
}

}  // namespace

QpflLoaderNode::Config QpflLoaderNode::config_from_json(const nlohmann::json& params) {
    Config cfg;
    bool have_flashes = false;
    for (const auto& [key, v] : params.items()) {
        const std::string what = "qpfl node " + key;
        if (key == "flashes") {
            if (!v.is_array() || v.empty() || v.size() > kMaxFlashes) {
                throw BenchError(what + ": 1 or 2 flash objects");
            }
            for (const auto& f : v) {
                cfg.flashes.push_back(SpiNorParams::from_json(f));
            }
            have_flashes = true;
        } else if (key == "grant_us") {
            if (v.is_null()) {
                cfg.grant_ns.reset();
            } else {
                // The limit is one hour in microseconds; in nanoseconds that is 3.6e12, far inside
                // 64 bits.
                cfg.grant_ns = count(v, what, 3'600'000'000ull) * 1000;
            }
        } else if (key == "retry_other_modes") {
            cfg.retry_other_modes = flag(v, what);
        } else if (key == "ir_width") {
            // Only the upper bound is checked here; the constructor refuses widths below 8.
            cfg.ir_width = static_cast<unsigned>(count(v, what, 16));
        } else {
            throw BenchError("qpfl node: unknown parameter \"" + key + "\"");
        }
    }
    if (!have_flashes) {
        throw BenchError("qpfl node: \"flashes\" is required");
    }
    return cfg;
}

// The register callbacks capture this, so the object must stay where it was built. Their captures
// have side effects: scanning the execute register plays the stored command again each time, and
// scanning the compare register uses up its result.
QpflLoaderNode::QpflLoaderNode(HubNodeInfo info, Config cfg)
    : HubNode(info),
      cfg_(std::move(cfg)),
      command_(kFrameBits),
      frame_(kTransferBits),
      idle_(1, [](BitVec& s) { s.set(0, false); }),
      select_reg_(
          2, [this](BitVec& s) { s.set_u64(0, select_, 2); },
          [this](const BitVec& s, bool w) {
              if (w) {
                  select_ = static_cast<std::uint8_t>(s.get_u64(0, 2));
              }
          }),
      command_reg_(
          kFrameBits, [](BitVec& s) { s.fill(0, s.size(), false); },
          [this](const BitVec& s, bool w) {
              if (w) {
                  command_ = s;
              }
          }),
      execute_reg_(kFrameBits,
                   [this](BitVec& s) {
                       s.fill(0, s.size(), false);
                       // The opcode adds 8 bits to the data: instruction 5 plays 8 + 32 = 40 bits,
                       // or five bytes of command_.
                       if (const auto n = execute_bits(instruction_)) {
                           play_command(8 + *n, s);
                       }
                   }),
      load_reg_(
          kTransferBits, [](BitVec& s) { s.fill(0, s.size(), false); },
          [this](const BitVec& s, bool w) {
              if (w) {
                  // A new frame closes a transfer still open. Position and length both at 0 are
                  // the mark by which play_transfer() knows that a new transfer begins.
                  end_transfer();
                  frame_ = s;
                  transfer_pos_ = 0;
                  transfer_len_ = 0;
              }
          }),
      transfer_reg_(
          kTransferBits, [this](BitVec& s) { play_transfer(s); },
          [this](const BitVec& s, bool) { frame_ = s; }),
      compare_reg_(1,
                   [this](BitVec& s) {
                       // The answer is 1 only if at least one byte was compared and none differed,
                       // so a transfer that reached no flash does not pass. Clearing compare_
                       // makes a second read give 0 until instruction 9 comes again.
                       s.set(0, compare_ && group_compared_ != 0 && !mismatch_);
                       compare_ = false;
                   }),
      pins_reg_(
          5, [](BitVec& s) { s.set_u64(0, 0x1F, 5); },
          [this](const BitVec& s, bool w) {
              if (w) {
                  pins_.clock(static_cast<unsigned>(s.get_u64(0, 5)), now_ns(),
                              [this] { return targets(); });
              }
          }) {
    if (cfg_.flashes.empty() || cfg_.flashes.size() > kMaxFlashes) {
        throw BenchError("qpfl node: 1 or 2 flashes");
    }
    if (cfg_.ir_width < 8 || cfg_.ir_width > 16) {
        throw BenchError("qpfl node: ir_width 8 to 16");
    }
    for (const auto& p : cfg_.flashes) {
        flashes_.push_back(std::make_unique<SpiNorFlash>(p));
    }
}

QpflLoaderNode::~QpflLoaderNode() = default;

// The flashes keep their contents. Sequences are ended first, while the targets they were begun on
// are still known.
void QpflLoaderNode::reset() {
    end_transfer();
    pins_.end(now_ns());
    instruction_ = 0;
    history_.clear();
    request_ns_.reset();
    config_request_ = false;
    select_ = 2;
    address_32_ = false;
    command_.fill(0, command_.size(), false);
    frame_.fill(0, frame_.size(), false);
    transfer_len_ = 0;
    transfer_pos_ = 0;
    compare_ = false;
    mismatch_ = false;
    group_compared_ = 0;
}

// Gives the bus back: a new instruction 16 has to start the grant delay again. select_ and
// address_32_ stay as they are.
void QpflLoaderNode::release() {
    end_transfer();
    pins_.end(now_ns());
    compare_ = false;
    request_ns_.reset();
}

bool QpflLoaderNode::granted() const {
    return cfg_.grant_ns && request_ns_ && now_ns() >= *request_ns_ + *cfg_.grant_ns;
}

std::uint32_t QpflLoaderNode::ir_capture() {
    const auto count = static_cast<std::uint32_t>(flashes_.size());
    // With two flashes and the bus granted this is 0x84, or 0xC4 with retry_other_modes.
    return (granted() ? 0x80u : 0u) | (cfg_.retry_other_modes ? 0x40u : 0u) | (count << 1);
}

void QpflLoaderNode::ir(std::uint32_t instruction) {
    history_.push_back(instruction);
    // A transfer lasts only while instruction 24 stays loaded. Once broken off it cannot go on,
    // because its position is no longer 0 and transfer_open_ is false; instruction 8 has to load a
    // new frame.
    if (instruction != 24) {
        end_transfer();
    }
    if (instruction != 250) {
        pins_.end(now_ns());
    }
    instruction_ = instruction;
    switch (instruction) {
        case 0:
            config_request_ = true;
            break;
        case 9:
            compare_ = true;
            mismatch_ = false;
            group_compared_ = 0;
            break;
        case 16:
            // Repeating the request does not restart the grant delay.
            if (!request_ns_) {
                request_ns_ = now_ns();
            }
            break;
        case 255:
            release();
            break;
        default:
            break;
    }
}

// Reading clears the flag, so one instruction 0 is reported once.
bool QpflLoaderNode::take_config_request() {
    const bool r = config_request_;
    config_request_ = false;
    return r;
}

DataRegister& QpflLoaderNode::dr() {
    switch (instruction_) {
        case 1:
            return select_reg_;
        case 2:
            return command_reg_;
        case 8:
            return load_reg_;
        case 24:
            return transfer_reg_;
        case 25:
            return compare_reg_;
        case 250:
            return pins_reg_;
        default:
            break;
    }
    // The optional is tested for being present, not for its value, so instruction 3 with its 0
    // data bits still gets the execute register.
    return execute_bits(instruction_) ? execute_reg_ : idle_;
}

// Select value 2 means all flashes and 1 the second, if there is one; the other values give an
// empty list, as does a bus not granted.
std::vector<SpiNorFlash*> QpflLoaderNode::targets() const {
    std::vector<SpiNorFlash*> t;
    if (!granted()) {
        return t;
    }
    if (select_ == 2) {
        for (const auto& f : flashes_) {
            t.push_back(f.get());
        }
    } else if (select_ == 1 && flashes_.size() > 1) {
        t.push_back(flashes_[1].get());
    }
    return t;
}

void QpflLoaderNode::play_command(unsigned n_bits, BitVec& out) {
    const std::vector<SpiNorFlash*> t = targets();
    if (t.empty()) {
        return;
    }
    const std::uint64_t now = now_ns();
    // Each selected flash gets a complete frame of its own, closed by end() below; the same bytes
    // go to all of them.
    for (SpiNorFlash* f : t) {
        f->begin(now, 1);
    }
    const std::uint8_t opcode = wire_byte(command_, 0);
    for (unsigned i = 0; i < n_bits / 8; ++i) {
        const std::uint8_t mosi = wire_byte(command_, i);
        std::uint8_t answer = 0xFF;
        for (std::size_t k = 0; k < t.size(); ++k) {
            const std::uint8_t a = t[k]->exchange(mosi);
            if (k == 0) {
                answer = a;  // answers come from the first flash selected
            }
        }
        put_answer(out, i, answer);
    }
    for (SpiNorFlash* f : t) {
        f->end(now);
    }
    // Opcodes 0xB7 and 0xE9 enter and leave 4-byte addressing. The node has to follow them, since
    // the header length of later transfers depends on the mode: 5 bytes instead of 4.
    if (opcode == 0xB7) {
        address_32_ = true;
    } else if (opcode == 0xE9) {
        address_32_ = false;
    }
}

// Plays the frame that the previous scan left in frame_, while the scan now starting brings the
// next one. The first piece therefore comes from instruction 8, and its answers leave together
// with the second piece going in.
void QpflLoaderNode::play_transfer(BitVec& out) {
    out.fill(0, out.size(), false);
    if (transfer_len_ == 0 && transfer_pos_ == 0) {
        // The first shift of a transfer: its frame came with instruction 8.
        transfer_targets_ = targets();
        if (transfer_targets_.empty()) {
            transfer_len_ = 0;
            transfer_pos_ = 1;  // nothing to play until the next instruction 8
            return;
        }
        const std::uint8_t opcode = wire_byte(frame_, 0);
        const unsigned a = (address_32_ || four_byte_opcode(opcode)) ? 32 : 24;
        header_ = 1 + a / 8;
        // Each flash gets 256 data bytes: two flashes with a 24-bit address make 4 + 512 = 516
        // bytes.
        transfer_len_ = header_ + 256ull * flashes_.size();
        const std::uint64_t now = now_ns();
        for (SpiNorFlash* f : transfer_targets_) {
            f->begin(now, 1);
        }
        transfer_open_ = true;
    }
    if (!transfer_open_) {
        return;
    }
    const std::size_t n = flashes_.size();
    // Bytes of the last shift beyond transfer_len_ are padding and reach no flash.
    for (std::size_t i = 0; i < kBytesPerShift && transfer_pos_ < transfer_len_; ++i) {
        const std::uint8_t mosi = wire_byte(frame_, i);
        std::uint8_t answer = 0xFF;
        if (transfer_pos_ < header_) {
            for (std::size_t k = 0; k < transfer_targets_.size(); ++k) {
                const std::uint8_t a = transfer_targets_[k]->exchange(mosi);
                if (k == 0) {
                    answer = a;
                }
            }
        } else {
            // Data bytes alternate between the flashes, so with two of them bytes 0, 2, 4 go to
            // the first and 1, 3, 5 to the second. The split goes by the flashes fitted, not by
            // those selected; an unselected one takes nothing and counts as answering 0xFF.
            SpiNorFlash* f = flashes_[(transfer_pos_ - header_) % n].get();
            if (std::find(transfer_targets_.begin(), transfer_targets_.end(), f) !=
                transfer_targets_.end()) {
                answer = f->exchange(mosi);
            }
            if (compare_) {
                ++group_compared_;
                ++compared_;
                // In a compare the host sends the expected data, so each answer is checked against
                // the byte sent in the same place.
                mismatch_ = mismatch_ || answer != mosi;
            }
        }
        put_answer(out, i, answer);
        ++transfer_pos_;
    }
    if (transfer_pos_ == transfer_len_) {
        // transfer_len_ and transfer_pos_ stay equal and above 0, which keeps further scans from
        // starting the transfer again.
        end_transfer();
        ++transfers_;
    }
}

// May be called at any time: without an open transfer it does nothing, so no flash is ended twice.
void QpflLoaderNode::end_transfer() {
    if (!transfer_open_) {
        return;
    }
    const std::uint64_t now = now_ns();
    for (SpiNorFlash* f : transfer_targets_) {
        f->end(now);
    }
    transfer_targets_.clear();
    transfer_open_ = false;
}

nlohmann::json QpflLoaderNode::save_state() const {
    return save_flashes(flashes_);
}

void QpflLoaderNode::load_state(const nlohmann::json& state) {
    load_flashes(flashes_, state, "qpfl node");
}

bool QpflLoaderNode::set_fault(const std::string& kind, const nlohmann::json& arg) {
    if (kind == "grant_never") {
        // True takes the grant delay away, which granted() reads as never, even for a request
        // already granted. False gives a delay of 0 where there is none and leaves an existing one
        // alone.
        if (flag(arg, "qpfl fault grant_never")) {
            cfg_.grant_ns.reset();
        } else if (!cfg_.grant_ns) {
            cfg_.grant_ns = 0;
        }
        return true;
    }
    return set_flash_fault(flashes_, kind, arg, "flash", "qpfl", "flash");
}

namespace {
const bool registered = [] {
    register_hub_node("qpfl", [](const HubNodeInfo& info, const nlohmann::json& p) {
        return std::make_unique<QpflLoaderNode>(info, QpflLoaderNode::config_from_json(p));
    });
    return true;
}();
}  // namespace

}  // namespace sim
