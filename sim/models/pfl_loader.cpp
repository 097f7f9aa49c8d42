/*
 * Simulates a hub node that lets a JTAG host reach CFI NOR flashes in two ways: single bus reads
 * and writes, and a programming state machine that takes words through a FIFO. Each instruction
 * arrives in ir(), which acts on it or starts a block CRC; dr() then picks the register for the
 * scan, and that register's callbacks move data between the host and the flash. Both ways need a
 * bus request that has been granted, and both work on the flash chosen by current(). They share
 * sm_time_, the moment the flash is done with the state machine's work, so plain accesses queue
 * behind it. Nothing runs in the background: readiness is worked out from time stamps when it is
 * asked for.
 */
#include "sim/models/pfl_loader.h"

#include <algorithm>

#include "sim/device.h"
#include "sim/models/sfl_loader.h"
#include "sim/number.h"

namespace sim {

using json = nlohmann::json;

namespace {

constexpr std::uint32_t kInfo = 17;
constexpr std::uint32_t kControl = 49;
constexpr std::uint32_t kRead = 50;
constexpr std::uint32_t kAddress = 52;
constexpr std::uint32_t kWrite = 56;
constexpr std::uint32_t kCrc = 60;
constexpr std::uint32_t kCrcResult = 61;
constexpr std::uint32_t kCrcSlow = 62;
// Bytes covered by one CRC instruction whatever the bus width: 2048 reads on an x8 bus, 1024 on
// x16, 512 on x32.
constexpr std::size_t kCrcBytes = 2048;
// Of the kSm instructions, 63 and 33 can switch the state machine on and 47 switches it off. The
// registers of the others are selected only while it is on; otherwise dr() answers with a one-bit
// register.
constexpr std::uint32_t kSmEnter = 63;
constexpr std::uint32_t kSmStart = 33;
constexpr std::uint32_t kSmConfig = 45;
constexpr std::uint32_t kSmDescriptor = 44;
constexpr std::uint32_t kSmAddress = 43;
constexpr std::uint32_t kSmUnlock1 = 35;
constexpr std::uint32_t kSmUnlock2 = 36;
constexpr std::uint32_t kSmBypass = 46;
constexpr std::uint32_t kSmBuffer1 = 38;
constexpr std::uint32_t kSmBuffer2 = 39;
constexpr std::uint32_t kSmData = 37;
constexpr std::uint32_t kSmTalvoConfirm = 40;
constexpr std::uint32_t kSmAmdConfirm = 41;
constexpr std::uint32_t kSmStatus = 42;
constexpr std::uint32_t kSmLeave = 47;
constexpr std::size_t kMaxFlashes = 16;

// Returns the smallest n with 2^n >= v, so 0 and 1 give 0, 0x1000000 gives 24 and 0x1000001 gives
// 25.
unsigned bits_for(std::uint64_t v) {
    unsigned n = 0;
    while ((std::uint64_t{1} << n) < v) {
        ++n;
    }
    return n;
}

}  // namespace

// Builds the node's settings and rejects any unknown key. The derived defaults are filled in after
// the loop because they depend on the largest flash, and the keys may come in any order.
PflLoaderNode::Config PflLoaderNode::config_from_json(const json& p) {
    Config c;
    for (const auto& [k, v] : p.items()) {
        if (k == "flashes") {
            if (!v.is_array() || v.empty() || v.size() > kMaxFlashes) {
                throw BenchError("pfl node: \"flashes\" must list 1 to 16 flashes");
            }
            for (const json& f : v) {
                // "pair" is this node's own key, so it is read and removed from a copy before
                // CfiNorParams parses the remaining fields.
                json fields = f;
                bool pair = false;
                if (fields.is_object() && fields.contains("pair")) {
                    if (!fields["pair"].is_boolean()) {
                        throw BenchError("pfl node: \"pair\" must be true or false");
                    }
                    pair = fields["pair"].get<bool>();
                    fields.erase("pair");
                }
                CfiNorParams cp = CfiNorParams::from_json(fields);
                if (pair && cp.width != 16) {
                    throw BenchError("pfl node: a pair is two x16 chips");
                }
                c.flashes.emplace_back(cp, pair);
            }
        } else if (k == "address_bits") {
            c.address_bits = static_cast<unsigned>(number(v, "pfl node address_bits", 34));
            // control_ reports address_bits - 19 in four bits, which is where the range 19 to 34
            // comes from.
            if (c.address_bits < 19) {
                throw BenchError("pfl node address_bits: 19 to 34");
            }
        } else if (k == "ip_flash_kbit") {
            c.ip_flash_kbit = number(v, "pfl node ip_flash_kbit", 0xFFFFull * 8);
        } else if (k == "grant_us") {
            if (v.is_null()) {
                c.grant_ns.reset();
            } else {
                c.grant_ns = number(v, "pfl node grant_us", 1'000'000'000) * 1000;
            }
        } else if (k == "fifo_words") {
            c.fifo_words = static_cast<unsigned>(number(v, "pfl node fifo_words", 1u << 20));
            if (c.fifo_words == 0) {
                throw BenchError("pfl node fifo_words: at least 1");
            }
        } else if (k == "crc_unavailable") {
            if (!v.is_boolean()) {
                throw BenchError("pfl node crc_unavailable: expected true or false");
            }
            c.crc_unavailable = v.get<bool>();
        } else {
            throw BenchError("pfl node: unknown parameter \"" + k + "\"");
        }
    }
    if (c.flashes.empty()) {
        throw BenchError("pfl node: \"flashes\" is required");
    }
    std::uint64_t largest = 0;
    for (const auto& [cp, pair] : c.flashes) {
        // A pair counts as one flash of twice the chip's size, since its two chips sit side by
        // side on a 32-bit bus.
        largest = std::max(largest, cp.size_bytes() * (pair ? 2 : 1));
    }
    if (c.address_bits == 0) {
        // address_bits counts 16-bit words, hence the minus one: 16 MiB is 2^24 bytes and gives
        // 23. Small flashes are raised to 19, the lowest value control_ can encode.
        c.address_bits = std::max(19u, bits_for(largest) - 1);
    }
    if (c.ip_flash_kbit == 0) {
        // Bytes to kilobits, so 16 MiB gives 131072. The cap keeps the value, once divided by 8,
        // within the 16-bit size field of info_.
        c.ip_flash_kbit = std::min<std::uint64_t>(largest * 8 / 1024, 0xFFFFull * 8);
    }
    return c;
}

// Wires each data register to the node's state. The first callback fills the register for a scan,
// the second takes the scanned bits, with written telling whether the host wrote them. The
// callbacks hold this, so the node has to stay at its address for as long as its registers are
// used.
PflLoaderNode::PflLoaderNode(HubNodeInfo info, Config cfg)
    : HubNode(info),
      cfg_(std::move(cfg)),
      info_(23,
            [this](BitVec& s) {
                s.assign_zero(info_width());
                // The size goes out in kilobytes in bits 6 to 21: 131072 kbit shows as 16384.
                s.set_u64(6, (cfg_.ip_flash_kbit / 8) & 0xFFFF, 16);
            }),
      control_(
          23,
          [this](BitVec& s) {
              s.assign_zero(info_width());
              // The four-bit code is split: its low three bits go to bits 3 to 5 and its top bit
              // to bit 22. With 23 address bits the code is 4 and bit 22 is clear; with 28 it is
              // 9, giving 1 in bits 3 to 5 and bit 22 set.
              const unsigned code = cfg_.address_bits - 19;
              s.set(2, granted());
              s.set_u64(3, code & 7, 3);
              s.set(22, code >= 8);
              if (info_width() == 32) {
                  s.set_u64(23, flashes_.size() & 0xF, 4);
                  s.set(31, cfg_.crc_unavailable);
              }
          },
          [this](const BitVec& s, bool written) {
              // The write layout differs from the one read back: bit 0 requests the bus, bit 22
              // drops the request and, in the 32-bit form, bits 27 to 30 select the flash.
              if (!written) {
                  return;
              }
              // Bit 22 resets the access logic; a request holds until then.
              if (s.get(22)) {
                  request_ = false;
              } else if (s.get(0) && !request_) {
                  // Only the first request is stamped. Writing bit 0 again while a request is held
                  // does not restart the grant delay.
                  request_ = true;
                  request_ns_ = now_ns();
              }
              if (s.get(1)) {
                  ++config_requests_;
              }
              if (s.size() == 32) {
                  flash_index_ = static_cast<unsigned>(s.get_u64(27, 4));
              }
          }),
      address_reg_(
          20, [this](BitVec& s) { s.assign_zero(address_length()); },
          [this](const BitVec& s, bool written) {
              if (written) {
                  address_ = static_cast<std::uint32_t>(
                      s.get_u64(0, std::min(32u, static_cast<unsigned>(s.size()))));
              }
          }),
      write_(
          17,
          [this](BitVec& s) {
              // A scan that only reads this register sees the bus (a status after 0x70).
              Flash* f = current();
              // One bit wider than the bus: the datum starts at bit 1, and bit 0 is the host's
              // flag for holding the address.
              s.assign_zero((f ? f->bus_width() : 16) + 1);
              if (f) {
                  s.set_u64(1, bus_read(), f->bus_width());
              }
          },
          [this](const BitVec& s, bool written) {
              if (!written || !current()) {
                  return;
              }
              bus_write(static_cast<std::uint32_t>(s.get_u64(1, current()->bus_width())));
              // With bit 0 clear the address steps on, so a run of data needs no address scans;
              // with it set the next access meets the same address, as a command followed by a
              // status read wants.
              if (!s.get(0)) {
                  ++address_;
              }
          }),
      read_(
          17,
          [this](BitVec& s) {
              Flash* f = current();
              s.assign_zero((f ? f->bus_width() : 16) + 1);
              if (f) {
                  s.set_u64(1, bus_read(), f->bus_width());
              }
          },
          [this](const BitVec&, bool) { ++address_; }),
      crc_reg_(16,
               [this](BitVec& s) {
                   s.assign_zero(16);
                   // The result reads as zero until enough idle clocks have passed since the CRC
                   // instruction.
                   if (crc_idle_ >= crc_needed_) {
                       s.set_u64(0, crc_, 16);
                   }
               }),
      idle_(1),
      sm_config_reg_(
          12,
          [this](BitVec& st) {
              // The register's length depends on the node version: 12 bits up to version 5, 13 for
              // 6 and 7, 15 from 8 on.
              st.assign_zero(this->info().version <= 5 ? 12
                                                       : (this->info().version <= 7 ? 13 : 15));
          },
          [this](const BitVec& st, bool written) {
              if (written) {
                  sm_config_ =
                      static_cast<std::uint32_t>(st.get_u64(0, static_cast<unsigned>(st.size())));
              }
          }),
      sm_descriptor_reg_(
          16, [this](BitVec& st) { st.assign_zero(this->info().version < 6 ? 16 : 32); },
          [this](const BitVec& st, bool written) {
              if (written) {
                  sm_descriptor_ =
                      static_cast<std::uint32_t>(st.get_u64(0, static_cast<unsigned>(st.size())));
              }
          }),
      sm_address_reg_(
          20, [this](BitVec& st) { st.assign_zero(address_length()); },
          [this](const BitVec& st, bool written) {
              if (written) {
                  sm_start_ = static_cast<std::uint32_t>(
                      st.get_u64(0, std::min(32u, static_cast<unsigned>(st.size()))));
              }
          }),
      sm_data_reg_(
          17,
          [this](BitVec& st) {
              Flash* f = current();
              st.assign_zero((f ? f->bus_width() : 16) + 1);
          },
          [this](const BitVec& st, bool written) {
              // Bit 0 is passed along with the datum because sm_take() uses it to tell a command
              // from data.
              if (written && current()) {
                  sm_take(st.get_u64(0, current()->bus_width() + 1));
              }
          }),
      sm_confirm_reg_(1, {},
                      [this](const BitVec& st, bool written) {
                          if (written && st.get(0)) {
                              sm_confirm();
                          }
                      }),
      sm_status_reg_(3, [this](BitVec& st) {
          // Bit 1 says that the flash has finished all issued work, bit 0 reports an error and
          // shows only once bit 1 does, and bit 2 tells that a word was lost to a full FIFO.
          st.assign_zero(3);
          const bool done = now_ns() >= sm_time_;
          st.set(0, done && sm_error_);
          st.set(1, done);
          st.set(2, sm_full_);
      }) {
    // A pair is two chips with the same parameters; chip 0 carries the low 16 data bits and chip 1
    // the high 16.
    for (const auto& [cp, pair] : cfg_.flashes) {
        Flash f;
        f.chips.push_back(std::make_unique<CfiNorFlash>(cp));
        if (pair) {
            f.chips.push_back(std::make_unique<CfiNorFlash>(cp));
        }
        flashes_.push_back(std::move(f));
    }
}

// True once the request has been held for the configured delay. An empty grant_ns means that the
// bus is never granted. Nothing is stored, so dropping the request or changing the delay takes
// effect at the next call.
bool PflLoaderNode::granted() const {
    return request_ && cfg_.grant_ns && now_ns() >= request_ns_ + *cfg_.grant_ns;
}

// Nodes without the 32-bit info form always use flash 0. An index past the list gives null, so
// callers have to check the result.
PflLoaderNode::Flash* PflLoaderNode::current() {
    const unsigned i = info_width() == 32 ? flash_index_ : 0;
    return i < flashes_.size() ? &flashes_[i] : nullptr;
}

// address_bits is in 16-bit words, so an x8 bus needs one bit more and an x32 bus one less: 23
// becomes 24, 23 or 22 for x8, x16 and x32.
unsigned PflLoaderNode::address_length() {
    Flash* f = current();
    const unsigned w = f ? f->bus_width() : 16;
    return cfg_.address_bits + (w == 8 ? 1 : 0) - (w == 32 ? 1 : 0);
}

// Reads the current flash at address_ without moving it; the callers do the stepping. With no
// flash selected or no grant it returns 0.
std::uint32_t PflLoaderNode::bus_read() {
    Flash* f = current();
    if (!f || !granted()) {
        return 0;
    }
    // The state machine's FIFO drains before the bus serves anything else.
    const std::uint64_t now = std::max(now_ns(), sm_time_);
    if (f->chips.size() == 2) {
        return (f->chips[0]->read(address_, now) & 0xFFFF) |
               ((f->chips[1]->read(address_, now) & 0xFFFF) << 16);
    }
    return f->chips[0]->read(address_, now);
}

// Drops the write silently when no flash is selected or the bus is not granted. Both chips of a
// pair get the same address, each with its half of the datum, so a command for both has to be
// present in both halves.
void PflLoaderNode::bus_write(std::uint32_t data) {
    Flash* f = current();
    if (!f || !granted()) {
        return;
    }
    // A plain write waits until the state machine's FIFO has drained.
    const std::uint64_t now = std::max(now_ns(), sm_time_);
    if (f->chips.size() == 2) {
        f->chips[0]->write(address_, data & 0xFFFF, now);
        f->chips[1]->write(address_, data >> 16, now);
    } else {
        f->chips[0]->write(address_, data, now);
    }
}

// Records the instruction for dr(), then does the work that needs no data scan. Turning the state
// machine on comes first, so that a 33 arriving after a leave both re-enters and runs its start
// step in the same call.
void PflLoaderNode::ir(std::uint32_t instruction) {
    instruction_ = instruction;
    history_.push_back(instruction);
    // 63 enters the state machine; 33 enters it again after a leave (an erase in between).
    if ((instruction == kSmEnter || (instruction == kSmStart && sm_configured_)) &&
        state_machine_capable() && granted()) {
        // Stays set after a leave, which is what allows 33 to re-enter; reset() clears it.
        sm_configured_ = true;
        if (!sm_) {
            sm_ = true;
            // Never moved back, so work still running in the flash from an earlier session is
            // waited for.
            sm_time_ = std::max(sm_time_, now_ns());
        }
    }
    if (instruction == kSmEnter) {
    } else if (instruction == kSmLeave) {
        sm_ = false;
    } else if (sm_ && current()) {
        const bool x8 = current()->bus_width() == 8;
        switch (instruction) {
            case kSmStart:
                // The start address must have been scanned in beforehand, after 63, since its
                // register is selected only while the state machine is on. A further 33 without a
                // new address begins at the same place again.
                sm_cursor_ = sm_start_;
                fifo_.clear();
                sm_full_ = false;
                sm_error_ = false;
                sm_have_command_ = false;
                // The first word goes down the single-word path until kSmBuffer2 opens a buffer.
                sm_buffer_open_ = false;
                // A Talvo flash's old error bits would read as this attempt's.
                if (current()->chips[0]->params().command_set != 2 &&
                    current()->chips[0]->params().command_set != 4) {
                    // sm_issue() looks at the chip's status after the write, so the error flag
                    // cleared above stays clear once 0x50 has wiped the old bits.
                    sm_issue(sm_cursor_, 0x50, true);
                }
                break;
            case kSmUnlock1:
                // An x8 bus is addressed in bytes, so the unlock addresses are 0xAAA and 0x555
                // there instead of 0x555 and 0x2AA.
                sm_issue(x8 ? 0xAAA : 0x555, 0xAA, true);
                break;
            case kSmUnlock2:
                sm_issue(x8 ? 0x555 : 0x2AA, 0x55, true);
                break;
            case kSmBypass:
                sm_issue(x8 ? 0xAAA : 0x555, 0x20, true);
                break;
            case kSmBuffer1:
                // The descriptor holds two writes, low byte first: 0x1FE8 sends 0xE8 here and 0x1F
                // with kSmBuffer2. The cursor does not move, as neither is data.
                sm_issue(sm_cursor_, sm_descriptor_ & 0xFF, true);
                break;
            case kSmBuffer2:
                sm_issue(sm_cursor_, sm_descriptor_ >> 8, true);
                // From here until the confirm, sm_take() treats each word as buffer data.
                sm_buffer_open_ = true;
                break;
            default:
                break;
        }
    }
    if (instruction == kCrc || instruction == kCrcSlow) {
        // The IP reads the block at once; the result counts as ready after its clocks.
        std::vector<std::uint8_t> bytes;
        Flash* f = current();
        if (f) {
            const unsigned step = f->bus_width() / 8;
            const std::uint32_t start = address_;
            // The count is in bus words. bus_read() works at address_, so the loop moves the
            // address itself and puts it back afterwards. Without a grant the words are zeros, and
            // the CRC is that of a block of zeros.
            for (std::size_t n = 0; n < kCrcBytes / step; ++n) {
                const std::uint32_t w = bus_read();
                for (unsigned b = 0; b < step; ++b) {
                    // Low byte first, the order in which the bytes lie in the flash image.
                    bytes.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
                }
                ++address_;
            }
            address_ = start;
        }
        crc_ = crc16_xmodem(bytes.data(), bytes.size());
        // Idle clocks spent before this instruction must not count towards the new result.
        crc_idle_ = 0;
        crc_needed_ = instruction == kCrc ? 4096 : 6144;
    }
}

// State machine registers come first while it is on; instructions they don't cover fall through to
// the plain ones, so control, for one, stays reachable. Whatever matches neither list gets the
// one-bit register.
DataRegister& PflLoaderNode::dr() {
    if (sm_) {
        switch (instruction_) {
            case kSmConfig:
                return sm_config_reg_;
            case kSmDescriptor:
                return sm_descriptor_reg_;
            case kSmAddress:
                return sm_address_reg_;
            case kSmData:
                return sm_data_reg_;
            case kSmTalvoConfirm:
            case kSmAmdConfirm:
                return sm_confirm_reg_;
            case kSmStatus:
                return sm_status_reg_;
            default:
                break;
        }
    }
    switch (instruction_) {
        case kInfo:
            return info_;
        case kControl:
            return control_;
        case kAddress:
            return address_reg_;
        case kWrite:
            return write_;
        case kRead:
            return read_;
        case kCrcResult:
            return crc_reg_;
        default:
            return idle_;
    }
}

// Clocks spent idle are what make a CRC result ready; they have no part in the flash timing, which
// follows now_ns().
void PflLoaderNode::idle(std::uint64_t clocks) {
    crc_idle_ += clocks;
}

// Gives the flash one write as soon as it can take it, and returns that moment. sm_time_ then
// moves to when the chips are ready again, so each write lines up behind the one before. If now is
// 100 and sm_time_ is 250, the write happens at 250 and 250 is returned. Without a flash or a
// grant nothing is written and the current time comes back.
std::uint64_t PflLoaderNode::sm_issue(std::uint32_t address, std::uint32_t data, bool command) {
    Flash* f = current();
    if (!f || !granted()) {
        return now_ns();
    }
    const std::uint64_t t = std::max(now_ns(), sm_time_);
    if (f->chips.size() == 2) {
        const std::uint32_t lo = command ? data & 0xFFFF : data & 0xFFFF;
        // A command goes unchanged to both chips of a pair, while a datum is split: 0x12345678
        // gives 0x5678 to chip 0 and 0x1234 to chip 1.
        const std::uint32_t hi = command ? data & 0xFFFF : data >> 16;
        f->chips[0]->write(address, lo, t);
        f->chips[1]->write(address, hi, t);
    } else {
        f->chips[0]->write(address, data, t);
    }
    std::uint64_t ready = t;
    bool error = false;
    for (const auto& c : f->chips) {
        ready = std::max(ready, c->busy_until());
        // Status bit 0x10 of either chip marks the whole attempt as failed. The flag holds until
        // the next kSmStart or reset().
        error = error || (c->status() & 0x10) != 0;
    }
    if (error && !sm_error_) {
        sm_error_ = true;
    }
    sm_time_ = ready;
    return t;
}

// Takes one scanned word, with its flag in bit 0 and the datum above it. The caller must have
// checked that a flash is selected. fifo_ holds no data, only the time at which each accepted word
// is handed to the flash; those still in the future are the ones waiting.
void PflLoaderNode::sm_take(std::uint64_t value) {
    Flash* f = current();
    const std::uint64_t now = now_ns();
    // Words wait in the FIFO until the machine can give them to the flash.
    std::size_t waiting = 0;
    for (std::uint64_t t : fifo_) {
        waiting += t > now ? 1 : 0;
    }
    fifo_.erase(
        std::remove_if(fifo_.begin(), fifo_.end(), [&](std::uint64_t t) { return t <= now; }),
        fifo_.end());
    // The x32 case stands apart because shifting a 32-bit 1 by 32 is undefined.
    const std::uint32_t mask = f->bus_width() == 32 ? 0xFFFFFFFFu : ((1u << f->bus_width()) - 1);
    if (waiting >= cfg_.fifo_words) {
        // Stays set until the next kSmStart or reset(), so the host can check once after a whole
        // run.
        sm_full_ = true;
        ++sm_overflows_;
        // The flash still gets a word for the lost one's place, all ones (nothing programmed),
        // so that its buffer sequence stays whole.
        if (sm_buffer_open_) {
            sm_issue(sm_cursor_, mask, false);
            ++sm_cursor_;
        }
        return;
    }
    const std::uint32_t word = static_cast<std::uint32_t>(value >> 1) & mask;
    // Without a write-to-buffer command before them the words are the word path's: a
    // word-program command (bit 0 set), then the datum.
    if (!sm_buffer_open_) {
        // On an x16 bus 0x81 stores the command 0x40, and a following 0x2468 programs the datum
        // 0x1234. The command is kept, so further data words reuse it.
        if (value & 1) {
            sm_command_ = word;
            sm_have_command_ = true;
            return;
        }
        if (!sm_have_command_) {
            return;
        }
        // Command and datum make up one FIFO entry, timed by when the command goes out. The datum
        // queues directly behind it at the same address.
        const std::uint64_t t = sm_issue(sm_cursor_, sm_command_, true);
        fifo_.push_back(t);
        sm_issue(sm_cursor_, word, false);
        ++sm_cursor_;
        return;
    }
    fifo_.push_back(sm_issue(sm_cursor_, word, false));
    ++sm_cursor_;
}

// Closes the write buffer with 0x29 for command sets 2 and 4 and with 0xD0 for the others; words
// after it take the single-word path again.
void PflLoaderNode::sm_confirm() {
    Flash* f = current();
    if (!f) {
        return;
    }
    const bool amd =
        f->chips[0]->params().command_set == 2 || f->chips[0]->params().command_set == 4;
    // The cursor is already past the last word, so one less keeps the confirm inside the area just
    // filled: 32 words from 0x100 leave it at 0x120, and the confirm goes to 0x11F.
    sm_issue(sm_cursor_ - 1, amd ? 0x29 : 0xD0, true);
    sm_buffer_open_ = false;
}

// Returns the node to its state before the first instruction as far as bus request, selection, CRC
// and state machine progress go. The flash chips and the configuration are left alone.
void PflLoaderNode::reset() {
    sm_ = false;
    sm_configured_ = false;
    sm_buffer_open_ = false;
    sm_time_ = 0;
    fifo_.clear();
    sm_full_ = false;
    sm_error_ = false;
    instruction_ = 0;
    history_.clear();
    flash_index_ = 0;
    address_ = 0;
    request_ = false;
    crc_ = 0;
    crc_idle_ = 0;
    crc_needed_ = 0;
}

// Returns flash i as the host sees it. For a pair, every four bytes are two from chip 0 followed
// by two from chip 1. An index out of range throws.
std::vector<std::uint8_t> PflLoaderNode::image(std::size_t i) const {
    const Flash& f = flashes_.at(i);
    if (f.chips.size() == 1) {
        return f.chips[0]->memory();
    }
    const auto& lo = f.chips[0]->memory();
    const auto& hi = f.chips[1]->memory();
    std::vector<std::uint8_t> out(lo.size() * 2);
    for (std::size_t w = 0; w < lo.size() / 2; ++w) {
        out[4 * w] = lo[2 * w];
        out[4 * w + 1] = lo[2 * w + 1];
        out[4 * w + 2] = hi[2 * w];
        out[4 * w + 3] = hi[2 * w + 1];
    }
    return out;
}

// The reverse of image(): bytes 0 and 1 of each group of four go to chip 0, bytes 2 and 3 to chip
// 1. A pair's image is handled in whole groups of four.
void PflLoaderNode::set_image(std::size_t i, const std::vector<std::uint8_t>& bytes) {
    Flash& f = flashes_.at(i);
    if (f.chips.size() == 1) {
        f.chips[0]->set_memory(0, bytes.data(), bytes.size());
        return;
    }
    std::vector<std::uint8_t> lo(bytes.size() / 2), hi(bytes.size() / 2);
    for (std::size_t w = 0; w < bytes.size() / 4; ++w) {
        lo[2 * w] = bytes[4 * w];
        lo[2 * w + 1] = bytes[4 * w + 1];
        hi[2 * w] = bytes[4 * w + 2];
        hi[2 * w + 1] = bytes[4 * w + 3];
    }
    f.chips[0]->set_memory(0, lo.data(), lo.size());
    f.chips[1]->set_memory(0, hi.data(), hi.size());
}

// Saves the chips alone, one array for each flash. Registers, the bus request and state machine
// progress are not part of the state.
json PflLoaderNode::save_state() const {
    json j = json::array();
    for (const Flash& f : flashes_) {
        json chips = json::array();
        for (const auto& c : f.chips) {
            chips.push_back(c->save_state());
        }
        j.push_back(chips);
    }
    return {{"flashes", j}};
}

void PflLoaderNode::load_state(const json& state) {
    if (!state.is_object() || !state.contains("flashes") || !state["flashes"].is_array() ||
        state["flashes"].size() != flashes_.size()) {
        throw BenchError("pfl node state: \"flashes\" does not match the node");
    }
    for (std::size_t i = 0; i < flashes_.size(); ++i) {
        const json& chips = state["flashes"][i];
        if (!chips.is_array() || chips.size() != flashes_[i].chips.size()) {
            throw BenchError("pfl node state: the chips do not match the node");
        }
        for (std::size_t c = 0; c < chips.size(); ++c) {
            // Every chip's state is first loaded into a throwaway chip with the same parameters.
            // If one of them throws, no real chip has been changed yet.
            CfiNorFlash probe(flashes_[i].chips[c]->params());
            probe.load_state(chips[c]);
        }
    }
    for (std::size_t i = 0; i < flashes_.size(); ++i) {
        for (std::size_t c = 0; c < flashes_[i].chips.size(); ++c) {
            flashes_[i].chips[c]->load_state(state["flashes"][i][c]);
        }
    }
}

// Handles the two grant faults here and passes any other kind to one chip, whose answer it
// returns.
bool PflLoaderNode::set_fault(const std::string& kind, const json& arg) {
    if (kind == "grant_never") {
        if (!arg.is_boolean()) {
            throw BenchError("pfl fault grant_never: expected true or false");
        }
        if (arg.get<bool>()) {
            cfg_.grant_ns.reset();
        } else if (!cfg_.grant_ns) {
            // An existing delay is kept; if there is none, the grant comes at once. Switching the
            // fault on and off again therefore leaves a delay of 0, not the earlier one.
            cfg_.grant_ns = 0;
        }
        return true;
    }
    if (kind == "grant_delay_us") {
        cfg_.grant_ns = number(arg, "pfl fault grant_delay_us", 1'000'000'000) * 1000;
        return true;
    }
    // "flash" and "chip" pick the target, both 0 by default, and are removed before the chip sees
    // the argument. If "count" is present its value replaces the whole object: {"flash": 1,
    // "count": 3} hands 3 to chip 0 of flash 1.
    json rest = arg;
    std::size_t fi = 0, ci = 0;
    if (rest.is_object()) {
        if (rest.contains("flash")) {
            fi = number(rest["flash"], "pfl fault flash", 15);
            rest.erase("flash");
        }
        if (rest.contains("chip")) {
            ci = number(rest["chip"], "pfl fault chip", 1);
            rest.erase("chip");
        }
        if (rest.contains("count")) {
            json n = rest["count"];
            rest = n;
        }
    }
    if (fi >= flashes_.size() || ci >= flashes_[fi].chips.size()) {
        throw BenchError("pfl fault: no such flash or chip");
    }
    return flashes_[fi].chips[ci]->set_fault(kind, rest);
}

namespace {
// The initializer runs during static initialization, so the node type "pfl" is registered without
// anyone calling into this code.
const bool registered = [] {
    register_hub_node("pfl", [](const HubNodeInfo& info, const nlohmann::json& p) {
        return std::make_unique<PflLoaderNode>(info, PflLoaderNode::config_from_json(p));
    });
    return true;
}();
}  // namespace

}  // namespace sim
