/*
 * Models a debug-hub node through which a host plays SPI frames on serial NOR flashes behind an
 * FPGA image. ir() turns each instruction into a mode and dr() hands the hub the register for that
 * mode, so what a scan does is settled before its capture. Execute and speed-program scans play a
 * frame that an earlier scan left in a latch, stream mode passes bits straight to the flash, and
 * speed reads fetch a page at update for the next scan to shift out. Bit-level frames share one
 * Wire, while the speed registers call transact() with whole frames. Every path asks targets()
 * which flashes it reaches, and that list is empty until access is granted.
 */
#include "sim/models/sfl_loader.h"
#include "sim/models/loader_flashes.h"

#include <algorithm>
#include <array>
#include <bit>

namespace sim {

namespace {

// Compared with two things: the access register, where it selects every flash, and the frame
// latched under instruction 1, where it restarts speed mode. The pattern reads the same in either
// bit order, so neither comparison needs reverse8().
constexpr std::uint32_t kEnablePattern = 0xA5;
constexpr std::size_t kPageBytes = 256;

// Bit order of a byte on the wire (most significant first) against the bench's (bit 0 first).
std::uint8_t reverse8(std::uint8_t v) {
    // Swaps nibbles, then bit pairs, then neighbouring bits. For example 0x03 becomes 0x30, then
    // 0xC0, and the last step leaves 0xC0.
    v = static_cast<std::uint8_t>((v & 0xF0) >> 4 | (v & 0x0F) << 4);
    v = static_cast<std::uint8_t>((v & 0xCC) >> 2 | (v & 0x33) << 2);
    return static_cast<std::uint8_t>((v & 0xAA) >> 1 | (v & 0x55) << 1);
}

std::uint64_t count(const nlohmann::json& v, const std::string& what, std::uint64_t max) {
    std::uint64_t n = 0;
    if (v.is_number_unsigned()) {
        // A JSON integer may be held as signed or unsigned, so both forms are accepted. A
        // floating-point value is rejected even when it is whole, such as 5.0.
        n = v.get<std::uint64_t>();
    } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        n = static_cast<std::uint64_t>(v.get<std::int64_t>());
    } else {
        throw BenchError(what + ": expected a non-negative integer");
    }
    // The limit itself is allowed. Callers rely on this bound for their narrowing casts and for
    // the multiplication from microseconds to nanoseconds.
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

}  // namespace

// The serial lines of the frames the loader plays: chip select, clock, data in both directions,
// assembled into the bytes the flash model takes.
class SflLoaderNode::Wire {
  public:
    void begin(std::vector<SpiNorFlash*> targets, std::uint64_t now) {
        // A frame still open on the previous targets is closed first, so no flash stays selected
        // when the target list is replaced.
        end(now);
        targets_ = std::move(targets);
        for (SpiNorFlash* f : targets_) {
            f->begin(now, 1);
        }
        // The wire opens even with no targets. Clocks are then counted as usual and the data-out
        // line reads as ones.
        open_ = true;
        bits_ = 0;
        acc_ = 0;
    }
    bool open() const { return open_; }
    // One clock with `mosi` on the data-in line; returns what the flash drives on data out.
    bool clock(bool mosi) {
        if (!open_) {
            return true;
        }
        // The answer byte is taken before its first clock, because the flash drives bit 7 while
        // the host's byte is still arriving. It therefore depends only on the bytes already
        // exchanged. Several flashes may listen, but only the first one answers.
        if (bits_ == 0) {
            miso_ = targets_.empty() ? 0xFF : targets_.front()->peek_miso();
        }
        const bool out = (miso_ >> (7 - bits_)) & 1u;
        acc_ = static_cast<std::uint8_t>((acc_ << 1) | (mosi ? 1 : 0));
        // The flashes take whole bytes, so the eight collected bits are handed over on the eighth
        // clock. Until then bits_ is the number of clocks of an unfinished byte, which end() has
        // to report.
        if (++bits_ == 8) {
            for (SpiNorFlash* f : targets_) {
                f->exchange(acc_);
            }
            bits_ = 0;
            acc_ = 0;
        }
        return out;
    }
    // `n` clocks with src[soff ..] on data in; dst[doff ..] takes data out. Equal to n calls of
    // clock(), a byte at a time where the bytes line up.
    void play(const BitVec& src, std::size_t soff, std::size_t n, BitVec& dst, std::size_t doff) {
        if (!open_) {
            dst.fill(doff, n, true);
            return;
        }
        std::size_t i = 0;
        while (i < n) {
            // The byte path needs both an empty accumulator and eight bits left; otherwise clock()
            // handles single bits until they line up. With bits_ at 3 and n at 20, five single
            // clocks finish the byte, one whole byte follows, and the last seven bits go singly.
            if (bits_ == 0 && n - i >= 8) {
                const std::uint8_t miso = targets_.empty() ? 0xFF : targets_.front()->peek_miso();
                // BitVec keeps the first wire bit in bit 0, while the flash model wants it in bit
                // 7, so bytes are reversed in both directions.
                const auto mosi = reverse8(static_cast<std::uint8_t>(src.get_u64(soff + i, 8)));
                dst.set_u64(doff + i, reverse8(miso), 8);
                for (SpiNorFlash* f : targets_) {
                    f->exchange(mosi);
                }
                i += 8;
            } else {
                dst.set(doff + i, clock(src.get(soff + i)));
                ++i;
            }
        }
    }
    void end(std::uint64_t now) {
        if (!open_) {
            return;
        }
        for (SpiNorFlash* f : targets_) {
            // The flash is told how many clocks of an incomplete byte it saw before it is
            // deselected, so this must come before end(). Calling end() on a closed wire does
            // nothing, which lets callers use it freely as cleanup.
            f->clock_partial(bits_);
            f->end(now);
        }
        targets_.clear();
        open_ = false;
    }

  private:
    std::vector<SpiNorFlash*> targets_;
    bool open_ = false;
    unsigned bits_ = 0;
    std::uint8_t acc_ = 0;
    std::uint8_t miso_ = 0xFF;
};

// Load and execute registers of the enhanced loader: a shift stage of the instruction's frame
// length, so that in a chain the frame is what stays in it at Update-DR.
class SflLoaderNode::FrameRegister : public DataRegister {
  public:
    explicit FrameRegister(SflLoaderNode& node) : node_(node) {}

    void capture() override {
        stage_.assign_zero(node_.frame_length());
        k_ = 0;
        out_ = false;
        // The frame played is the latched one, and its own size sets how many clocks reach the
        // flash, not the length belonging to the executing instruction. With an empty latch the
        // wire stays closed.
        if (node_.mode_ == Mode::Execute && node_.latch_.size() != 0) {
            node_.wire_->begin(node_.targets(), node_.now_ns());
        }
    }

    bool shift(bool tdi) override {
        const std::size_t len = stage_.size();
        if (len != 0) {
            // Bits enter at the top and move down, so after exactly len clocks the first bit
            // shifted in sits at bit 0, which is wire order. A longer scan keeps only its last len
            // bits.
            BitVec::copy(stage_, 0, stage_, 1, len - 1);
            stage_.set(len - 1, tdi);
        }
        if (node_.mode_ != Mode::Execute) {
            return false;
        }
        const bool out = out_;
        const BitVec& latch = node_.latch_;
        // The value returned is the one stored on the previous clock, so the answer to latched bit
        // k leaves on clock k + 1 and the first bit out is 0. The flash is deselected right after
        // the last latched bit, even if the scan goes on.
        if (k_ < latch.size()) {
            out_ = node_.wire_->clock(latch.get(k_));
            if (k_ + 1 == latch.size()) {
                node_.wire_->end(node_.now_ns());
            }
        } else {
            out_ = true;
        }
        ++k_;
        return out;
    }

    void shift_block(const BitVec& in, std::size_t ioff, std::size_t n, BitVec& out,
                     std::size_t ooff) override {
        if (n == 0) {
            return;
        }
        const std::size_t len = stage_.size();
        // Gives the same stage as n single shifts. With len 8 and n 12 only input bits 4 to 11
        // survive; with n 3 the stage moves down by three and the new bits fill positions 5 to 7.
        if (n >= len) {
            BitVec::copy(stage_, 0, in, ioff + n - len, len);
        } else {
            BitVec::copy(stage_, 0, stage_, n, len - n);
            BitVec::copy(stage_, len - n, in, ioff, n);
        }
        if (node_.mode_ != Mode::Execute) {
            out.fill(ooff, n, false);
            return;
        }
        // Clock k shifts out the flash's answer to latched bit k - 1; ones past the frame.
        const BitVec& latch = node_.latch_;
        // Limits the flash clocks to what is left of the latched frame. With a 40-bit latch, k_ at
        // 32 and n 16, eight bits are played, the wire is closed, and the other eight answers are
        // filled with ones.
        const std::size_t played = k_ < latch.size() ? std::min(n, latch.size() - k_) : 0;
        answers_.assign_zero(n);
        node_.wire_->play(latch, k_, played, answers_, 0);
        if (played != 0 && k_ + played == latch.size()) {
            node_.wire_->end(node_.now_ns());
        }
        answers_.fill(played, n - played, true);
        // The answer held over from the previous call goes out first, and the last one of this
        // call is held back for the next. This keeps the one-bit delay intact wherever the hub
        // splits a scan into blocks.
        out.set(ooff, out_);
        BitVec::copy(out, ooff + 1, answers_, 0, n - 1);
        out_ = answers_.get(n - 1);
        k_ += n;
    }

    void update(bool written) override {
        // A scan that stops before the end of the latched frame still has the flash selected. It
        // is deselected here, before the latch changes.
        node_.wire_->end(node_.now_ns());
        if (written) {
            // This runs in both Load and Execute modes, so a written execute scan plays the old
            // frame and leaves its own as the next one. Repeated execute scans can thus form a
            // pipeline without a load in between.
            node_.latch_ = stage_;
            const std::size_t len = stage_.size();
            const auto value = static_cast<std::uint32_t>(
                len == 0 ? 0
                         : stage_.get_u64(0, static_cast<unsigned>(std::min<std::size_t>(8, len))));
            if (node_.instruction_ == 1 && value == kEnablePattern) {
                node_.reset_speed();
            }
        }
    }

  private:
    SflLoaderNode& node_;
    BitVec stage_;
    BitVec answers_;
    std::size_t k_ = 0;
    bool out_ = false;
};

// Basic loader stream mode: a 1-bit stage that the flash takes over inside the window.
class SflLoaderNode::StreamRegister : public DataRegister {
  public:
    explicit StreamRegister(SflLoaderNode& node) : node_(node) {}

    void capture() override {
        t_ = 0;
        stage_ = false;
    }

    bool shift(bool tdi) override {
        const bool out = stage_;
        const std::uint64_t start = node_.window_start_;
        const std::uint64_t end = node_.window_end_;
        Wire& w = *node_.wire_;
        // The window counts clocks since capture, and both ends are inclusive. With start 10 and
        // end 18, clocks 10 to 17 carry one byte to the flash, its answer leaves on clocks 11 to
        // 18, and clock 18 deselects it. If start is above end, the flash is never selected.
        if (t_ >= start && t_ <= end) {
            if (t_ == start) {
                w.begin(node_.targets(), node_.now_ns());
            }
            // The frame's last bit only brings out what the flash drove on the clock before:
            // the flash is not clocked on it.
            if (t_ < end) {
                stage_ = w.clock(tdi);
            } else {
                stage_ = true;
                w.end(node_.now_ns());
            }
        } else {
            // Outside the window the register is a plain one-bit delay, so data for other devices
            // in the chain passes through.
            stage_ = tdi;
        }
        ++t_;
        return out;
    }

    // Closes the frame if the scan ended inside the window.
    void update(bool) override { node_.wire_->end(node_.now_ns()); }

  private:
    SflLoaderNode& node_;
    std::uint64_t t_ = 0;
    bool stage_ = false;
};

// Table-driven CRC with polynomial 0x1021, starting value 0 and no bit reflection. The table is
// built on the first call. For the single byte 0x01 the result is table entry 1, which is 0x1021,
// and for no bytes it is 0.
std::uint16_t crc16_xmodem(const std::uint8_t* data, std::size_t n) {
    static const auto table = [] {
        std::array<std::uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            std::uint16_t c = static_cast<std::uint16_t>(i << 8);
            for (int k = 0; k < 8; ++k) {
                c = static_cast<std::uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
            }
            t[i] = c;
        }
        return t;
    }();
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc = static_cast<std::uint16_t>(table[((crc >> 8) ^ data[i]) & 0xFF] ^ (crc << 8));
    }
    return crc;
}

namespace {

constexpr std::size_t kSlots = 512;

// The byte whose most significant bit is frame bit `at` (serial order).
std::uint8_t serial_byte(const BitVec& f, std::size_t at) {
    if (at + 8 <= f.size()) {
        return reverse8(static_cast<std::uint8_t>(f.get_u64(at, 8)));
    }
    // Near the end of the frame, bits past it count as 0. For a byte at 2096 in a 2100-bit frame,
    // the upper four bits come from the frame and the lower four are zero.
    std::uint8_t v = 0;
    for (unsigned i = 0; i < 8; ++i) {
        v = static_cast<std::uint8_t>((v << 1) | (at + i < f.size() && f.get(at + i) ? 1 : 0));
    }
    return v;
}

}  // namespace

SflLoaderNode::Config SflLoaderNode::config_from_json(const nlohmann::json& params) {
    Config cfg;
    bool have_flashes = false;
    for (const auto& [key, v] : params.items()) {
        const std::string what = "sfl node " + key;
        if (key == "flashes") {
            if (!v.is_array() || v.empty() || v.size() > kMaxFlashes) {
                throw BenchError(what + ": 1 to 3 flash objects");
            }
            for (const auto& f : v) {
                cfg.flashes.push_back(SpiNorParams::from_json(f));
            }
            have_flashes = true;
        } else if (key == "chip_selects") {
            // The bound matches the four-bit field in which ir_capture() reports this number. Zero
            // is accepted and makes the constructor use the number of flashes.
            cfg.chip_selects = static_cast<unsigned>(count(v, what, 15));
        } else if (key == "grant_us") {
            // Null means access is never granted, which differs from 0, where it is granted as
            // soon as the first instruction arrives.
            if (v.is_null()) {
                cfg.grant_ns.reset();
            } else {
                cfg.grant_ns = count(v, what, 3'600'000'000ull) * 1000;
            }
        } else if (key == "io_recovery") {
            cfg.io_recovery = flag(v, what);
        } else if (key == "ir_width") {
            cfg.ir_width = static_cast<unsigned>(count(v, what, 24));
            if (cfg.ir_width < 4) {
                throw BenchError(what + ": at least 4");
            }
        } else {
            throw BenchError("sfl node: unknown parameter \"" + key + "\"");
        }
    }
    if (!have_flashes) {
        throw BenchError("sfl node: \"flashes\" is required");
    }
    return cfg;
}

// The speed registers and program_latch_ take their size from speed_length_, so that member has to
// be declared ahead of them in the class, since members are initialized in declaration order. A
// program frame takes 24 + A + 2048 bits for A address bits: 2096 with 24 and 2104 with 32, so
// only the 2108-bit register holds the longer one whole.
SflLoaderNode::SflLoaderNode(HubNodeInfo info, Config cfg)
    : HubNode(info),
      cfg_(std::move(cfg)),
      wire_(std::make_unique<Wire>()),
      frame_(std::make_unique<FrameRegister>(*this)),
      stream_(std::make_unique<StreamRegister>(*this)),
      idle_(1, [](BitVec& s) { s.set(0, false); }),
      window_start_reg_(27, {},
                        [this](const BitVec& s, bool w) {
                            if (w) {
                                window_start_ = static_cast<std::uint32_t>(s.get_u64(0, 27));
                            }
                        }),
      window_end_reg_(27, {},
                      [this](const BitVec& s, bool w) {
                          if (w) {
                              window_end_ = static_cast<std::uint32_t>(s.get_u64(0, 27));
                          }
                      }),
      access_reg_(
          8, [this](BitVec& s) { s.set_u64(0, access_, 8); },
          [this](const BitVec& s, bool w) {
              if (w) {
                  access_ = static_cast<std::uint8_t>(s.get_u64(0, 8));
              }
          }),
      address32_reg_(
          1, [this](BitVec& s) { s.set(0, address_32_); },
          [this](const BitVec& s, bool w) {
              if (w) {
                  address_32_ = s.get(0);
              }
          }),
      pins_reg_(
          5, [](BitVec& s) { s.set_u64(0, 0x1F, 5); },
          [this](const BitVec& s, bool w) {
              if (w) {
                  pins_.clock(static_cast<unsigned>(s.get_u64(0, 5)), now_ns(),
                              [this] { return targets(); });
              }
          }),
      speed_length_(info.version == 3 ? 2108 : 2100),
      program_latch_(speed_length_),
      speed_program_reg_(
          speed_length_,
          [this](BitVec& s) {
              // A page is programmed at the capture of the scan after the one that delivered it,
              // so the last page needs one more scan under this instruction. An all-zero frame is
              // suitable for that, as play_program() ignores it.
              play_program(program_latch_);
              s.fill(0, s.size(), false);
          },
          [this](const BitVec& s, bool w) {
              if (w) {
                  program_latch_ = s;
              }
          }),
      speed_read_load_reg_(
          speed_length_, [](BitVec& s) { s.fill(0, s.size(), false); },
          [this](const BitVec& s, bool w) {
              if (w) {
                  // Starts a new series of checksums, then fetches the first page. The page comes
                  // out in the first speed-read scan, whose own frame names the second page.
                  slots_.clear();
                  fetch(s);
              }
          }),
      speed_read_reg_(
          speed_length_,
          [this](BitVec& s) {
              s.fill(0, s.size(), false);
              // With no page pending the scan shifts out zeros and adds no checksum.
              if (!page_valid_) {
                  return;
              }
              // Data starts after the opcode, the address and the one-bit delay: with 24 address
              // bits, at bit 8 + 24 + 1 = 33.
              const std::size_t at = 9 + address_bits();
              for (std::size_t j = 0; j < page_.size(); ++j) {
                  s.set_u64(at + 8 * j, reverse8(page_[j]), 8);  // most significant bit first
              }
              // One checksum is kept for each page shifted out, in order. Once the slots are full,
              // further pages are still delivered but their checksums are dropped.
              if (slots_.size() < kSlots) {
                  slots_.push_back(crc16_xmodem(page_.data(), page_.size()));
              }
              page_valid_ = false;
          },
          [this](const BitVec& s, bool w) {
              if (w) {
                  // Fetches the page for the next scan. A frame whose first byte is not the read
                  // opcode leaves nothing pending, which is how a host ends the series.
                  fetch(s);
              }
          }),
      speed_crc_reg_(kSlots * 16, [this](BitVec& s) {
          s.fill(0, s.size(), false);
          for (std::size_t i = 0; i < slots_.size(); ++i) {
              s.set_u64(16 * i, slots_[i], 16);
          }
          // Reading the checksums uses them up: a second scan returns zeros until more pages have
          // been read.
          slots_.clear();
      }) {
    // Checked again here because a Config can be built without config_from_json(). Other methods
    // call front() on the flash list and depend on it not being empty.
    if (cfg_.flashes.empty() || cfg_.flashes.size() > kMaxFlashes) {
        throw BenchError("sfl node: 1 to 3 flashes");
    }
    if (cfg_.ir_width < 4 || cfg_.ir_width > 24) {
        throw BenchError("sfl node: ir_width 4 to 24");
    }
    for (const auto& p : cfg_.flashes) {
        flashes_.push_back(std::make_unique<SpiNorFlash>(p));
    }
    if (cfg_.chip_selects == 0) {
        cfg_.chip_selects = static_cast<unsigned>(flashes_.size());
    }
}

SflLoaderNode::~SflLoaderNode() = default;

void SflLoaderNode::reset() {
    // Open frames are closed before the state is cleared. The flashes keep their contents, and
    // clearing first_ir_ns_ makes the grant delay run again from the next instruction.
    wire_->end(now_ns());
    pins_.end(now_ns());
    instruction_ = 0;
    mode_ = Mode::Idle;
    history_.clear();
    first_ir_ns_.reset();
    latch_ = BitVec();
    access_ = 0;
    address_32_ = false;
    window_start_ = 0;
    window_end_ = 0;
    reset_speed();
}

std::size_t SflLoaderNode::frame_length() const {
    // Each load code shares its length with its execute code. Every code that mode_of() maps to
    // Load or Execute needs an entry here, or its frame register would have no bits.
    switch (instruction_) {
        case 1:
        case 16:
            return 8;  // opcode
        case 0x002:
        case 0x020:
            return 40;  // 0xAB, three dummy bytes, the silicon ID
        case 0x100:
        case 0x200:
            return 16;  // opcode and one byte
        case 11:
        case 27:
            return 24;  // opcode and two bytes
        case 0x400:
        case 0x800:
            return address_32_ ? 40 : 32;  // opcode and an address (or three ID bytes)
        case 10:
        case 26:
            return 48;  // word program: opcode, 3-byte address, two bytes
        case 4:
        case 64:
        case 8:
        case 128:
            // 2080 bits, always with a 24-bit address: address_32_ has no effect on these frames.
            return 8 + 24 + 8 * kPageBytes;  // page program, page read
        default:
            return 0;
    }
}

SflLoaderNode::Mode SflLoaderNode::mode_of(std::uint32_t v) const {
    // The same code can mean different things in the two loaders: 8 is the stream instruction here
    // but a page-read load in the enhanced one.
    if (!enhanced()) {
        switch (v) {
            case 2:
                return Mode::WindowStart;
            case 4:
                return Mode::WindowEnd;
            case 8:
                return Mode::Stream;
            default:
                return Mode::Idle;
        }
    }
    switch (v) {
        case 1:
        case 0x002:
        case 0x100:
        case 11:
        case 0x400:
        case 4:
        case 10:
        case 8:
            return Mode::Load;
        case 16:
        case 0x020:
        case 0x200:
        case 27:
        case 0x800:
        case 64:
        case 26:
        case 128:
            return Mode::Execute;
        case 0xA00:
            return Mode::Access;
        case 0x111:
            return Mode::Address32;
        case 0xAAA:
            return Mode::Pins;
        default:
            break;
    }
    if (speed_mode()) {
        switch (v) {
            case 65:
                return Mode::SpeedProgram;
            case 9:
                return Mode::SpeedReadLoad;
            case 129:
                return Mode::SpeedRead;
            case 137:
                return Mode::SpeedCrc;
            default:
                break;
        }
    }
    return Mode::Idle;
}

void SflLoaderNode::reset_speed() {
    // An all-zero latch stands for nothing to program, so the next speed-program capture leaves
    // the flashes alone.
    program_latch_.fill(0, program_latch_.size(), false);
    page_valid_ = false;
    slots_.clear();
}

void SflLoaderNode::play_program(const BitVec& frame) {
    const std::size_t data_end = 24 + address_bits() + 8 * kPageBytes;
    bool any = false;
    const std::size_t end = std::min(data_end, frame.size());
    // Looks for a set bit 64 bits at a time, with a shorter last read so that it stays inside the
    // frame. Bits after the page data are not considered.
    for (std::size_t i = 0; i < end && !any; i += 64) {
        any = frame.get_u64(i, static_cast<unsigned>(std::min<std::size_t>(64, end - i))) != 0;
    }
    if (!any) {
        return;
    }
    const std::vector<SpiNorFlash*> t = targets();
    const std::uint64_t now = now_ns();
    const std::uint8_t command = serial_byte(frame, 0);
    // The first byte is sent as a transaction of its own, so the flash is deselected before the
    // program command. A NOR flash needs this after a write enable. A zero byte means there is no
    // such command.
    if (command != 0) {
        for (SpiNorFlash* f : t) {
            f->transact(&command, 1, nullptr, 0, now);
        }
    }
    std::vector<std::uint8_t> bytes;
    // Bits 8 to 15 are a gap that is never sent. From bit 16 come opcode, address and data: with
    // 24 address bits, 1 + 3 + 256 = 260 bytes.
    for (std::size_t at = 16; at + 8 <= data_end; at += 8) {
        bytes.push_back(serial_byte(frame, at));
    }
    for (SpiNorFlash* f : t) {
        f->transact(bytes.data(), bytes.size(), nullptr, 0, now);
    }
}

void SflLoaderNode::fetch(const BitVec& frame) {
    page_valid_ = false;
    if (serial_byte(frame, 0) != 0x03) {
        return;  // no command: nothing pending
    }
    const unsigned a = address_bits();
    std::vector<std::uint8_t> command{0x03};
    for (unsigned b = 0; b < a / 8; ++b) {
        command.push_back(serial_byte(frame, 8 + 8 * b));
    }
    // Filled with ones first, so with no reachable flash the page reads like erased memory. It
    // still counts as valid and gets a checksum.
    page_.assign(kPageBytes, 0xFF);
    const std::vector<SpiNorFlash*> t = targets();
    if (!t.empty()) {
        // Broadcast reads answer from the first chip select, as every other frame does.
        t.front()->transact(command.data(), command.size(), page_.data(), page_.size(), now_ns());
    }
    page_valid_ = true;
}

void SflLoaderNode::ir(std::uint32_t instruction) {
    // Any instruction starts the grant delay, but only the first one since reset sets the time.
    if (!first_ir_ns_) {
        first_ir_ns_ = now_ns();
    }
    history_.push_back(instruction);
    // Changing the instruction deselects the flash. Pin mode is the exception: loading 0xAAA again
    // keeps its frame open across instruction scans.
    wire_->end(now_ns());
    if (instruction != 0xAAA) {
        pins_.end(now_ns());
    }
    instruction_ = instruction;
    mode_ = mode_of(instruction);
}

bool SflLoaderNode::granted() const {
    // With a delay of 2000 ns and a first instruction at 5000 ns, access holds from 7000 ns on. It
    // is false without a delay value or before any instruction.
    return cfg_.grant_ns && first_ir_ns_ && now_ns() >= *first_ir_ns_ + *cfg_.grant_ns;
}

std::uint32_t SflLoaderNode::ir_capture() {
    const bool g = granted();
    if (!enhanced()) {
        return g ? 0x8u : 0u;
    }
    // Bit 11 is the grant, bit 10 the recovery flag and bits 6 to 9 the chip-select count.
    // Granted, without recovery and with one chip select, the value is 0x840.
    return (g ? 1u << 11 : 0u) | (cfg_.io_recovery ? 1u << 10 : 0u) |
           ((cfg_.chip_selects & 0xFu) << 6);
}

DataRegister& SflLoaderNode::dr() {
    switch (mode_) {
        case Mode::Load:
        case Mode::Execute:
            return *frame_;
        case Mode::Stream:
            return *stream_;
        case Mode::WindowStart:
            return window_start_reg_;
        case Mode::WindowEnd:
            return window_end_reg_;
        case Mode::Access:
            return access_reg_;
        case Mode::Address32:
            return address32_reg_;
        case Mode::Pins:
            return pins_reg_;
        case Mode::SpeedProgram:
            return speed_program_reg_;
        case Mode::SpeedReadLoad:
            return speed_read_load_reg_;
        case Mode::SpeedRead:
            return speed_read_reg_;
        case Mode::SpeedCrc:
            return speed_crc_reg_;
        case Mode::Idle:
            break;
    }
    return idle_;
}

std::vector<SpiNorFlash*> SflLoaderNode::targets() {
    std::vector<SpiNorFlash*> t;
    if (!granted()) {
        return t;
    }
    // The pattern is tested before the single-bit case because it has four bits set. Otherwise bit
    // n selects flash n: 2 selects the second flash, while a bit without a flash, or several bits,
    // selects none. The first entry matters, since that flash supplies the answers.
    if (access_ == kEnablePattern) {
        for (auto& f : flashes_) {
            t.push_back(f.get());
        }
    } else if (access_ == 0) {
        t.push_back(flashes_.front().get());
    } else if (std::has_single_bit(access_)) {
        const auto cs = static_cast<std::size_t>(std::countr_zero(access_));
        if (cs < flashes_.size()) {
            t.push_back(flashes_[cs].get());
        }
    }
    return t;
}

nlohmann::json SflLoaderNode::save_state() const {
    // Only the flashes are saved. Latches, instruction, access selection and grant timing are left
    // out, so load_state() leaves them as they are.
    return save_flashes(flashes_);
}

void SflLoaderNode::load_state(const nlohmann::json& state) {
    load_flashes(flashes_, state, "sfl node");
}

bool SflLoaderNode::set_fault(const std::string& kind, const nlohmann::json& arg) {
    if (kind == "grant_never") {
        if (flag(arg, "sfl fault grant_never")) {
            // The fault changes the configuration itself, so it outlasts reset(). Turning it off
            // gives a zero delay if access was set to never, and otherwise leaves the current
            // delay alone.
            cfg_.grant_ns.reset();
        } else if (!cfg_.grant_ns) {
            cfg_.grant_ns = 0;
        }
        return true;
    }
    if (kind == "grant_delay_us") {
        cfg_.grant_ns = count(arg, "sfl fault grant_delay_us", 3'600'000'000ull) * 1000;
        return true;
    }
    return set_flash_fault(flashes_, kind, arg, "cs", "sfl", "flash at chip select");
}

namespace {
const bool registered = [] {
    // Runs during static initialization, which makes the node type known by name before any bench
    // is read. The constant exists only to trigger this call.
    register_hub_node("sfl", [](const HubNodeInfo& info, const nlohmann::json& p) {
        return std::make_unique<SflLoaderNode>(info, SflLoaderNode::config_from_json(p));
    });
    return true;
}();
}  // namespace

}  // namespace sim
