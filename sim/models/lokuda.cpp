/*
 * Simulates an FPGA with internal flash that a host programs through scan registers, either
 * directly or through a programming IP in the running design. Loading an instruction switches
 * modes or starts an erase, while select_dr() picks the register whose scan reads, writes or
 * reports status. Both paths work on the same flash_ bytes and share busy_until_ns_. Work changes
 * the bytes at once; simulated time only gates when the next command is accepted or a result
 * shows. Leaving the offline mode with valid done words builds a new configuration from the flash.
 */
#include "sim/models/lokuda.h"

#include <algorithm>

#include "sim/number.h"

namespace sim {

namespace {

constexpr unsigned kAddressBits = 23;
// Word address where the flash range ends and the feature words start; as a byte address it is
// 0x200000, the largest flash the constructor accepts.
constexpr std::uint32_t kFeatureBase = 0x80000;
constexpr const char* kOwnParams[] = {"program_us",   "erase_us",    "isp_us",  "bgp_us",
                                      "feature_word", "pb_memories", "pb_depth"};
constexpr char kPbLoader[] = "lokuda_pb";
constexpr char kPbAbsent[] = "lokuda_pb (absent)";  // a loader no image names
// Marks an SRAM configuration leaves in the option block (word address -> word) so that the
// device takes SRAM images without booting from its flash.
constexpr std::uint32_t kSramMark = 0x6C48A50F;
constexpr std::uint32_t kSramOptions = 0xFFF7E7FF;

// Mirrors the word, bit 0 to bit 31: 0x00000001 becomes 0x80000000. done_words_valid() needs it
// because the flash holds the done word mirrored.
std::uint32_t reverse32(std::uint32_t v) {
    std::uint32_t r = 0;
    for (unsigned i = 0; i < 32; ++i) {
        r |= ((v >> i) & 1u) << (31 - i);
    }
    return r;
}

nlohmann::json base_params(const nlohmann::json& params) {
    if (!params.is_object()) {
        return params;
    }
    nlohmann::json p = params;
    for (const char* k : kOwnParams) {
        p.erase(k);
    }
    return p;
}

const nlohmann::json* find(const nlohmann::json& o, const char* key) {
    if (!o.is_object()) {
        return nullptr;
    }
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

}  // namespace

// Throws BenchError when the database entry gives no usable flash map. The read register captures
// through read(), which moves the address on, so repeated scans give successive words. Parameters
// are taken after the database entry, so "feature_word" overrides its feature_id.
LokudaFpga::LokudaFpga(DeviceSpec spec, const nlohmann::json& params)
    : DebugHub(std::move(spec), base_params(params)),
      address_(kAddressBits, {},
               [this](const BitVec& s, bool written) {
                   if (!written) {
                       return;
                   }
                   // The stage carries the address mirrored: stage bit 0 is address bit 22, stage
                   // bit 22 is address bit 0.
                   std::uint32_t a = 0;
                   for (unsigned i = 0; i < kAddressBits; ++i) {
                       a |= static_cast<std::uint32_t>(s.get(kAddressBits - 1 - i)) << i;
                   }
                   addr_ = a;
               }),
      read_(32, [this](BitVec& s) { s.set_u64(0, read(), 32); }),
      program_(32, {},
               [this](const BitVec& s, bool written) {
                   if (written) {
                       program(s, false);
                   }
               }),
      icb_program_(32, {},
                   [this](const BitVec& s, bool written) {
                       if (written) {
                           program(s, true);
                       }
                   }),
      status_reg_(1,
                  [this](BitVec& s) {
                      // Busy, a pending error and the status_fail fault all give 0. The capture
                      // forgets error_, so a refused command shows in one status scan only.
                      const bool good = !status_fail_ && !error_ && now_ns() >= busy_until_ns_;
                      s.set(0, good);
                      error_ = false;
                  }),
      bsr_capture_(0),
      bsr_drive_(0) {
    const std::string what = "lokuda " + name();
    const nlohmann::json& entry = this->spec().entry;
    const nlohmann::json* pcf = find(entry, "pcf");
    const nlohmann::json* flash = nullptr;
    if (pcf && pcf->is_array() && pcf->size() > 1) {
        flash = find((*pcf)[1], "internal_flash");
    }
    const nlohmann::json* blocks = flash ? find(*flash, "blocks") : nullptr;
    if (!blocks || !blocks->is_object()) {
        throw BenchError(what + ": the database gives no flash blocks (pcf[1].internal_flash)");
    }
    auto block = [&](const char* key, std::uint32_t& start, std::uint32_t& size) {
        const nlohmann::json* b = find(*blocks, key);
        if (!b) {
            return false;
        }
        start = static_cast<std::uint32_t>(number((*b)["start"], what + " start", UINT32_MAX));
        size = static_cast<std::uint32_t>(number((*b)["size"], what + " size", UINT32_MAX));
        return true;
    };
    std::uint32_t start = 0, size = 0;
    // Block 8 gives a byte address as start, but its size is the width of one flash word in bits.
    // Two such words lie there, so width 64 takes 16 bytes and width 128 takes 32.
    if (!block("8", done_addr_, size) || (size != 64 && size != 128)) {
        throw BenchError(what + ": done bits (block 8) need a word width of 64 or 128");
    }
    width_ = size;
    if (block("6", start, size)) {
        blocks_[0] = {start, size / 8};
    }
    std::uint64_t end = std::uint64_t{done_addr_} + 2 * width_ / 8;
    end = std::max<std::uint64_t>(end, std::uint64_t{blocks_[0].start} + blocks_[0].bytes);
    for (unsigned b = 1; b <= 5; ++b) {
        if (block(std::to_string(b).c_str(), start, size) && size != 0) {
            if (size % 32 != 0) {
                throw BenchError(what + ": block " + std::to_string(b) +
                                 " is not whole 32-bit words");
            }
            blocks_[b] = {start, size / 8};
            end = std::max<std::uint64_t>(end, std::uint64_t{start} + size / 8);
        }
    }
    if (end > (std::uint64_t{kFeatureBase} << 2)) {
        throw BenchError(what + ": flash larger than the address register reaches");
    }
    flash_.assign(static_cast<std::size_t>(end), 0xFF);
    if (const nlohmann::json* f = find(*flash, "feature_id")) {
        feature_word_ = static_cast<std::uint32_t>(number(*f, what + " feature_id", UINT32_MAX));
    }
    if (const nlohmann::json* bsr = find(entry, "bsr")) {
        if (const nlohmann::json* c = find(*bsr, "cells")) {
            cells_ = static_cast<unsigned>(number(*c, what + " bsr cells", 10000));
        }
    }
    // Three bits per boundary-scan cell: bit 3c starts with the board's input level (1 on odd
    // cells), and bit 3c + 1 is cleared when the pins go to tri-state.
    pins_ = BitVec(3 * cells_);
    for (unsigned c = 0; c < cells_; ++c) {
        pins_.set(3 * c, c % 2 == 1);  // what the board presents on the inputs
    }
    preload_ = BitVec(3 * cells_);
    // Both scan registers capture the pins, but an update here only fills preload_, which a later
    // clamp entry applies; bsr_drive_ below changes the pins at once. They are built here because
    // their length needs cells_.
    bsr_capture_ = ShiftRegisterDR(
        3 * cells_, [this](BitVec& s) { BitVec::copy(s, 0, pins_, 0, pins_.size()); },
        [this](const BitVec& s, bool written) {
            if (written) {
                preload_ = s;
            }
        });
    bsr_drive_ = ShiftRegisterDR(
        3 * cells_, [this](BitVec& s) { BitVec::copy(s, 0, pins_, 0, pins_.size()); },
        [this](const BitVec& s, bool written) {
            if (written) {
                pins_ = s;
                io_events_.push_back({IoEvent::Kind::Drive, now_ns(), s});
            }
        });
    unsigned memories = 4, depth = 8;
    if (params.is_object()) {
        for (const auto& [key, v] : params.items()) {
            const std::string w = what + " \"" + key + "\"";
            if (key == "program_us") {
                program_us_ = number(v, w, UINT32_MAX);
            } else if (key == "erase_us") {
                erase_us_ = number(v, w, UINT32_MAX);
            } else if (key == "isp_us") {
                isp_us_ = number(v, w, UINT32_MAX);
            } else if (key == "bgp_us") {
                bgp_us_ = number(v, w, UINT32_MAX);
            } else if (key == "feature_word") {
                feature_word_ = static_cast<std::uint32_t>(number(v, w, UINT32_MAX));
            } else if (key == "pb_memories") {
                memories = static_cast<unsigned>(number(v, w, 16));
                // take_chunk() takes the chunk number modulo this count, so zero would divide by
                // zero.
                if (memories == 0) {
                    throw BenchError(w + ": at least 1");
                }
            } else if (key == "pb_depth") {
                // At most 12 keeps a chunk at 32 << 12 = 131072 bits and leaves 20 - 12 = 8 bits
                // for the completed count in the IP's status.
                depth = static_cast<unsigned>(number(v, w, 12));
            }
        }
    }
    auto ip = std::make_unique<LokudaPbIp>(*this, memories, depth);
    ip->set_loader(kPbLoader);
    pb_ip_ = ip.get();
    add_node(std::move(ip));
}

std::vector<std::uint8_t> LokudaFpga::speedmode_image(std::size_t bytes) {
    return loader_image({kPbLoader}, bytes);
}

bool LokudaFpga::is_op(std::uint32_t opcode, unsigned index) const {
    const auto op = spec().opcode(index);
    return op && *op == opcode;
}

// Little-endian: bytes 78 56 34 12 read as 0x12345678. Bytes past the end of the flash read as
// erased 0xFF instead of failing.
std::uint32_t LokudaFpga::word_at(std::uint32_t byte_address) const {
    std::uint32_t w = 0;
    for (unsigned k = 0; k < 4; ++k) {
        const std::size_t a = std::size_t{byte_address} + k;
        w |= static_cast<std::uint32_t>(a < flash_.size() ? flash_[a] : 0xFF) << (8 * k);
    }
    return w;
}

bool LokudaFpga::done_words_valid() const {
    const std::uint32_t stored = reverse32(kDoneWord);
    return word_at(done_addr_) == stored && word_at(done_addr_ + width_ / 8) == stored;
}

// Positions are in 32-bit words. For width 64, w32 is 2 and the marks are expected at b - 3, b and
// b + 2, the options at word 14; for width 128 the marks are at b - 5, b and b + 4, the options at
// word 28.
bool LokudaFpga::flash_marks_good() const {
    const std::uint32_t w32 = width_ / 32;
    const std::uint32_t b = done_addr_ / 4;
    return word_at(4 * (b - w32 - 1)) == kSramMark &&
           word_at(4 * ((width_ / 64) * 14)) == kSramOptions && word_at(4 * b) == kSramMark &&
           word_at(4 * (b + w32)) == kSramMark;
}

void LokudaFpga::clear_logs() {
    io_events_.clear();
    erase_events_.clear();
    program_counts_.fill(0);
    region_log_.clear();
}

void LokudaFpga::capture_ir(BitVec& stage) {
    DebugHub::capture_ir(stage);
    // As the SRAM-configured variant: bit 2 says the flash takes SRAM images.
    if (stage.size() > 2) {
        stage.set(2, flash_marks_good());
    }
}

// Gate for program(), erase() and clear(): outside a mode, during the entry wait or while earlier
// work runs, the command is dropped and error_ is set for the next status scan.
bool LokudaFpga::ready() {
    if ((!isp_ && !bgp_) || now_ns() < ready_ns_ || now_ns() < busy_until_ns_) {
        error_ = true;
        return false;
    }
    return true;
}

// Gives 1 to 5 for the user and configuration blocks, 0 for the option block and the two done
// words, -1 for an address in none of them. Callers must rule out -1 before using the result as an
// index.
int LokudaFpga::region_of(std::uint32_t byte_address) const {
    for (unsigned b = 1; b <= 5; ++b) {
        if (blocks_[b].bytes != 0 && byte_address >= blocks_[b].start &&
            byte_address < blocks_[b].start + blocks_[b].bytes) {
            return static_cast<int>(b);
        }
    }
    if (byte_address < blocks_[0].start + blocks_[0].bytes ||
        (byte_address >= done_addr_ && byte_address < done_addr_ + 2 * width_ / 8)) {
        return 0;
    }
    return -1;
}

void LokudaFpga::advance() {
    // The address counts inside its page: the next page must be addressed.
    constexpr std::uint32_t words = kPage / 4;
    // The mask keeps the page bits, so it needs a power-of-two page. If a page held 512 words,
    // word 0x3FF would be followed by 0x200, not 0x400.
    addr_ = (addr_ & ~(words - 1)) | ((addr_ + 1) & (words - 1));
}

void LokudaFpga::program(const BitVec& stage, bool icb) {
    if (!ready()) {
        return;
    }
    const std::uint32_t at = addr_ * 4;
    const int region = region_of(at);
    // Region 0 takes only the option-block instruction and the other regions only the ordinary
    // one; a mismatch sets error_, writes nothing and leaves the address where it was.
    if (region < 0 || (region == 0) != icb || std::size_t{at} + 4 > flash_.size()) {
        error_ = true;
        return;
    }
    if (icb_refused_ && at < blocks_[0].start + blocks_[0].bytes) {
        error_ = true;  // the option block will not take the word: the status tells
        return;
    }
    std::uint8_t word[4];
    for (unsigned k = 0; k < 4; ++k) {
        word[k] = static_cast<std::uint8_t>(stage.get_u64(8 * k, 8));
    }
    program_bytes(at, word, 4, region);
    busy_until_ns_ = now_ns() + program_us_ * 1000;
    advance();
}

void LokudaFpga::program_bytes(std::uint32_t at, const std::uint8_t* data, std::uint32_t bytes,
                               int region) {
    for (std::uint32_t k = 0; k < bytes; ++k) {
        if (stuck_byte_ && *stuck_byte_ == at + k) {
            continue;  // its cells stay erased, and the status does not tell
        }
        // Programming can only clear bits: 0xF0 written over 0x3C leaves 0x30, so a cell needs an
        // erase before it can hold 1 again.
        flash_[at + k] &= data[k];
    }
    program_counts_[static_cast<unsigned>(region)] += (bytes + 3) / 4;
    if (region_log_.empty() || region_log_.back() != region) {
        region_log_.push_back(region);
    }
}

std::uint32_t LokudaFpga::read() {
    if ((!isp_ && !bgp_) || now_ns() < ready_ns_) {
        return 0;
    }
    // This is 0x80005 for width 64 and 0x80009 for width 128, above the highest flash word. The
    // address does not step here, so the feature word can be read repeatedly.
    if (addr_ == kFeatureBase + (width_ / 64) * 4 + 1) {
        return feature_word_;
    }
    const std::uint32_t value = word_at(addr_ * 4);
    advance();
    return value;
}

// A refused block that overlaps the range stops the whole erase, which is enough because callers
// stay inside one block. Nothing reports the refusal: callers still log the event and charge the
// time.
void LokudaFpga::erase_range(std::uint32_t start, std::uint32_t bytes) {
    for (unsigned b = 1; b <= 5; ++b) {
        if (erase_refused_ && *erase_refused_ == b && start < blocks_[b].start + blocks_[b].bytes &&
            start + bytes > blocks_[b].start) {
            return;  // the block keeps its cells
        }
    }
    const std::size_t end = std::min<std::size_t>(flash_.size(), std::size_t{start} + bytes);
    std::fill(flash_.begin() + std::min<std::size_t>(start, end), flash_.begin() + end, 0xFF);
}

void LokudaFpga::erase() {
    if (!ready()) {
        return;
    }
    // Low 20 bits of 0x7FFFF ask for a whole block whose number is in the bits above: 0x37FFFF
    // erases block 3. Other addresses mean the page they lie in.
    const unsigned block = addr_ >> 20;
    if ((addr_ & 0xFFFFF) == 0x7FFFF && block >= 1 && block <= 5) {
        if (blocks_[block].bytes == 0) {
            error_ = true;
            return;
        }
        erase_range(blocks_[block].start, blocks_[block].bytes);
        erase_events_.push_back({EraseEvent::Kind::Block, blocks_[block].start});
    } else {
        const std::uint32_t at = addr_ * 4;
        const int region = region_of(at);
        if (region <= 0) {
            error_ = true;  // the option block goes only with a clear
            return;
        }
        const Block& b = blocks_[static_cast<unsigned>(region)];
        const std::uint32_t page = at - (at - b.start) % kPage;
        erase_range(page, std::min<std::uint32_t>(kPage, b.start + b.bytes - page));
        erase_events_.push_back({EraseEvent::Kind::Page, page});
    }
    busy_until_ns_ = now_ns() + erase_us_ * 1000;
}

// Erases the whole flash, including the option block and done words that erase() refuses to touch.
// A block under the erase_refused fault is copied out and put back, since this fill does not go
// through erase_range().
void LokudaFpga::clear() {
    if (!ready()) {
        return;
    }
    std::vector<std::uint8_t> keep;
    if (erase_refused_ && blocks_[*erase_refused_].bytes != 0) {
        const Block& b = blocks_[*erase_refused_];
        keep.assign(flash_.begin() + b.start, flash_.begin() + b.start + b.bytes);
    }
    std::fill(flash_.begin(), flash_.end(), 0xFF);
    if (!keep.empty()) {
        std::copy(keep.begin(), keep.end(), flash_.begin() + blocks_[*erase_refused_].start);
    }
    erase_events_.push_back({EraseEvent::Kind::Clear, 0});
    busy_until_ns_ = now_ns() + erase_us_ * 1000;
}

// Leaves one of the two modes and does nothing if that mode is not active. The offline exit
// configures the device from flash only when both done words are valid; otherwise no configuration
// is set here.
void LokudaFpga::leave(bool background) {
    if (background) {
        if (!bgp_) {
            return;
        }
        bgp_ = false;
        return;  // the running design goes on
    }
    if (!isp_) {
        return;
    }
    isp_ = false;
    if (done_words_valid()) {
        std::vector<std::uint8_t> image;
        for (unsigned b = 3; b <= 5; ++b) {
            image.insert(image.end(), flash_.begin() + blocks_[b].start,
                         flash_.begin() + blocks_[b].start + blocks_[b].bytes);
        }
        set_configuration(std::move(image));
        ++flash_configs_;
    }
    // With a clamp the pins stay held after the exit, until kClampDrive is loaded, so no release
    // is logged.
    if (!clamped_) {
        io_events_.push_back({IoEvent::Kind::Released, now_ns(), pins_});
    }
}

void LokudaFpga::instruction_loaded(std::uint32_t instruction) {
    DebugHub::instruction_loaded(instruction);
    if (is_op(instruction, kEnableIsp) || is_op(instruction, kEnableIspClamp)) {
        if (isp_ || bgp_) {
            return;  // already in: the entry wait does not start over
        }
        isp_ = true;
        error_ = false;
        // The IP goes first: abort() still works the chunks whose turn has come and drops the
        // others, before the design they run in is taken away.
        pb_ip_->abort();
        drop_configuration();  // the design stops while the flash is worked on
        ready_ns_ = now_ns() + isp_us_ * 1000;
        clamped_ = is_op(instruction, kEnableIspClamp);
        if (clamped_) {
            // preload_ is filled by a kClampCapture scan, so that scan has to come before the
            // entry.
            pins_ = preload_;
            io_events_.push_back({IoEvent::Kind::Clamp, now_ns(), preload_});
        } else {
            for (unsigned c = 0; c < cells_; ++c) {
                pins_.set(3 * c + 1, false);
            }
            io_events_.push_back({IoEvent::Kind::TriState, now_ns(), pins_});
        }
    } else if (is_op(instruction, kBgpEnable)) {
        if (!isp_ && !bgp_) {
            bgp_ = true;
            error_ = false;
            ready_ns_ = now_ns() + bgp_us_ * 1000;
        }
    } else if (is_op(instruction, kExitIsp)) {
        leave(false);
    } else if (is_op(instruction, kBgpExit)) {
        leave(true);
    } else if (is_op(instruction, kIscErase)) {
        erase();
    } else if (is_op(instruction, kFlashErase)) {
        clear();
    } else if (is_op(instruction, kClampDrive) && clamped_ && !isp_) {
        // The boundary-scan register takes the I/Os over from the clamp.
        clamped_ = false;
    }
}

DataRegister& LokudaFpga::select_dr(std::uint32_t instruction) {
    if (is_op(instruction, kFlashAddress)) {
        return address_;
    }
    if (is_op(instruction, kFlashRead) || is_op(instruction, kReadLow) ||
        is_op(instruction, kReadHigh)) {
        return read_;
    }
    if (is_op(instruction, kIscProgram)) {
        return program_;
    }
    if (is_op(instruction, kFlashProgram)) {
        return icb_program_;
    }
    if (is_op(instruction, kFlashStatus)) {
        return status_reg_;
    }
    if (cells_ != 0 && is_op(instruction, kClampCapture)) {
        return bsr_capture_;
    }
    if (cells_ != 0 && is_op(instruction, kClampDrive)) {
        return bsr_drive_;
    }
    return DebugHub::select_dr(instruction);
}

bool LokudaFpga::set_fault(const std::string& kind, const nlohmann::json& arg) {
    const bool clear = arg.is_null() || (arg.is_boolean() && !arg.get<bool>());
    if (kind == "status_fail") {
        status_fail_ = !clear;
        return true;
    }
    if (kind == "icb_refused") {
        icb_refused_ = !clear;
        return true;
    }
    if (kind == "stuck_byte" || kind == "erase_refused") {
        if (clear) {
            (kind == "stuck_byte" ? stuck_byte_ : erase_refused_).reset();
            return true;
        }
        const auto n = arg.is_number() ? parse_number(arg, UINT32_MAX) : std::nullopt;
        if (!n || (kind == "erase_refused" && (*n < 1 || *n > 5))) {
            return false;
        }
        if (kind == "stuck_byte") {
            stuck_byte_ = static_cast<std::uint32_t>(*n);
        } else {
            erase_refused_ = static_cast<unsigned>(*n);
        }
        return true;
    }
    if (kind == "pb_ip_absent") {
        pb_ip_->set_loader(clear ? kPbLoader : kPbAbsent);
        nodes_changed();
        return true;
    }
    return DebugHub::set_fault(kind, arg);
}

// Of this class's own state only the flash bytes are saved; modes, address, waits and faults are
// not.
nlohmann::json LokudaFpga::save_state() const {
    nlohmann::json j = DebugHub::save_state();
    j["lokuda_flash"] = encode_bytes(flash_.data(), flash_.size());
    return j;
}

// Bytes are decoded and their length checked before the hub takes its part, and flash_ is replaced
// last, so a failure in between leaves the flash untouched. A state without the key keeps the
// present flash.
void LokudaFpga::load_state(const nlohmann::json& state) {
    std::vector<std::uint8_t> flash = flash_;
    if (state.is_object() && state.contains("lokuda_flash")) {
        flash = decode_bytes(state["lokuda_flash"], "lokuda " + name() + " state lokuda_flash");
        if (flash.size() != flash_.size()) {
            throw BenchError("lokuda " + name() + " state: flash holds " +
                             std::to_string(flash.size()) + " bytes, the device " +
                             std::to_string(flash_.size()));
        }
    }
    DebugHub::load_state(state);
    flash_ = std::move(flash);
}

// Programming-block IP ---------------------------------------------------------------------------

namespace {
constexpr unsigned kIpOpErase = 1, kIpOpBlank = 2, kIpOpProgram = 4, kIpOpVerify = 8;
constexpr std::uint64_t kIpResetClocks = 50;
}  // namespace

// Register lengths follow from memories and depth. With 4 and 8, a chunk is 32 << 8 = 8192 bits
// (1024 bytes), the status is 3 * 4 + 12 = 24 bits, and the info word is 0x0804.
LokudaPbIp::LokudaPbIp(LokudaFpga& device, unsigned memories, unsigned depth)
    : HubNode({kHubManufacturer, kNodeId, 1, 0}),
      device_(device),
      memories_(memories),
      depth_(depth),
      failed_(memories, false),
      operation_reg_(4, {},
                     [this](const BitVec& s, bool written) {
                         // Still coming out of the start: the write is lost.
                         if (written && reset_clocks_ == 0) {
                             // reset_clocks_ counts down in idle(), so after a start the host has
                             // to idle 50 clocks before it writes the operation.
                             operation_ = static_cast<unsigned>(s.get_u64(0, 4));
                         }
                     }),
      address_reg_(23, {},
                   [this](const BitVec& s, bool written) {
                       if (written) {
                           if (moving_) {
                               fail(moving_->memory);  // scanned over before it moved in
                               moving_.reset();
                           }
                           address_ = static_cast<std::uint32_t>(s.get_u64(0, 23));
                       }
                   }),
      data_reg_(32u << depth, {},
                [this](const BitVec& s, bool written) {
                    if (written) {
                        take_chunk(s);
                    }
                }),
      one_bit_(1, {},
               [this](const BitVec& s, bool) {
                   take_chunk(s);  // nothing to write: the scan itself hands the chunk over
               }),
      status_reg_(3 * memories + 20 - depth,
                  [this](BitVec& s) {
                      // Per memory m, bit 3m is set while it holds a chunk, 3m + 1 while that
                      // chunk is still moving in, and 3m + 2 once one has failed. advance() comes
                      // first so the bits match the present time.
                      advance();
                      s.fill(0, s.size(), false);
                      for (const Chunk& c : queue_) {
                          s.set(3 * c.memory, true);
                      }
                      if (moving_) {
                          s.set(3 * moving_->memory, true);
                          s.set(3 * moving_->memory + 1, true);
                      }
                      for (unsigned m = 0; m < memories_; ++m) {
                          if (failed_[m]) {
                              s.set(3 * m + 2, true);
                          }
                      }
                      // The count keeps its low 20 - depth bits: at depth 8 that is 12 bits, so
                      // 4097 completed chunks read as 1.
                      const unsigned bits = 20 - depth_;
                      s.set_u64(3 * memories_, completed_ & ((std::uint64_t{1} << bits) - 1), bits);
                  }),
      info_reg_(32, [this](BitVec& s) { s.set_u64(0, memories_ | (depth_ << 8), 32); }) {}

void LokudaPbIp::reset() {
    instruction_ = 0;
    operation_ = 0;
    reset_clocks_ = 0;
    address_ = 0;
    moving_.reset();
    queue_.clear();
    failed_.assign(memories_, false);
    issued_ = completed_ = 0;
    erased_ = false;
    engine_free_ns_ = 0;
    starts_ = 0;
    serial_ = 0;
    failures_ = 0;
}

void LokudaPbIp::ir(std::uint32_t instruction) {
    instruction_ = instruction;
    if (instruction == 10) {
        // Start: a new block. What is in flight is dropped (its flash work is done or lost).
        ++starts_;
        // A start leaves engine_free_ns_ alone, so work already begun still holds up later chunks,
        // and serial_ too, so the pb_ip_chunk_fail fault counts on across starts.
        operation_ = 0;
        reset_clocks_ = kIpResetClocks;
        moving_.reset();
        queue_.clear();
        failed_.assign(memories_, false);
        issued_ = completed_ = 0;
        erased_ = false;
    }
}

DataRegister& LokudaPbIp::dr() {
    switch (instruction_) {
        case 5:
            return operation_reg_;
        case 1:
            return address_reg_;
        case 2:
            // Programming and verifying need a full chunk of data; erase or blank check alone only
            // needs a one-bit scan to hand the chunk over.
            return (operation_ & (kIpOpProgram | kIpOpVerify)) != 0 ? data_reg_ : one_bit_;
        case 3:
            return status_reg_;
        case 4:
            return info_reg_;
        default:
            return one_bit_;  // wait, and anything else
    }
}

// Idle clocks drive both the start-up wait and the move of the scanned chunk into its memory. With
// 8192 move clocks, idles of 5000 and 4000 leave 3192 and then 0; only then does the chunk join
// the queue, ready from the present time.
void LokudaPbIp::idle(std::uint64_t clocks) {
    reset_clocks_ = clocks >= reset_clocks_ ? 0 : reset_clocks_ - clocks;
    if (moving_) {
        moving_->move_clocks = clocks >= moving_->move_clocks ? 0 : moving_->move_clocks - clocks;
        if (moving_->move_clocks == 0) {
            moving_->ready_ns = now_ns();
            queue_.push_back(std::move(*moving_));
            moving_.reset();
        }
    }
    advance();
}

void LokudaPbIp::abort() {
    // The design stops: the chunk being worked finishes, the rest is lost.
    advance();
    moving_.reset();
    queue_.erase(
        std::remove_if(queue_.begin(), queue_.end(), [](const Chunk& c) { return !c.worked; }),
        queue_.end());
}

void LokudaPbIp::fail(unsigned memory) {
    failed_[memory] = true;
    ++failures_;
}

// Memories are used in turn by chunk number, and a lost chunk still uses up its number, so the
// following one goes to the next memory. address_ is not moved on here: without a new address scan
// the next chunk aims at the same place.
void LokudaPbIp::take_chunk(const BitVec& stage) {
    if (instruction_ != 2 || operation_ == 0) {
        return;  // no operation set: nothing to do with data
    }
    // Finished chunks leave the queue first; otherwise their memories would still count as busy
    // below.
    advance();
    const unsigned memory = static_cast<unsigned>(issued_ % memories_);
    ++issued_;
    ++serial_;
    if (moving_) {
        fail(moving_->memory);  // scanned over before it was moved in: lost
        moving_.reset();
    }
    bool busy = false;
    for (const Chunk& c : queue_) {
        busy = busy || c.memory == memory;
    }
    if (busy) {
        fail(memory);  // overflow: the memory still holds a chunk
        return;
    }
    Chunk c;
    c.word_address = address_;
    c.memory = memory;
    c.operation = operation_;
    if (stage.size() == data_reg_.length()) {
        c.data.resize(4u * words());
        stage.get_to_bytes(0, c.data.data(), stage.size());
    }
    c.move_clocks = 32u * words();
    if (fail_chunk_ && *fail_chunk_ == serial_) {
        c.operation = 0;  // the write is disturbed: nothing reaches the flash
        c.bad = true;
    }
    moving_ = std::move(c);
}

// Does all of a chunk's flash work at once, in the order erase, blank check, program, verify, and
// sets the time from which its result may show.
void LokudaPbIp::work(Chunk& c, std::uint64_t start) {
    LokudaFpga& d = device_;
    std::uint64_t duration = 0;
    const std::uint32_t at = c.word_address * 4;
    const std::uint32_t bytes = 4u * words();
    const int region = d.region_of(at);
    const bool inside =
        region >= 1 && region <= 5 &&
        std::uint64_t{at} + bytes <= std::uint64_t{d.blocks_[static_cast<unsigned>(region)].start} +
                                         d.blocks_[static_cast<unsigned>(region)].bytes;
    if (c.operation != 0 && !inside) {
        c.bad = true;  // the IP reaches only the user and configuration flash blocks
    } else if (c.operation != 0) {
        const LokudaFpga::Block& block = d.blocks_[static_cast<unsigned>(region)];
        // Once per start, the first erasing chunk clears its whole block. Doing it for each chunk
        // would wipe what earlier chunks programmed.
        if ((c.operation & kIpOpErase) != 0 && !erased_) {
            d.erase_range(block.start, block.bytes);
            d.erase_events_.push_back({LokudaFpga::EraseEvent::Kind::Block, block.start});
            duration += d.erase_us_ * 1000;
            erased_ = true;
        }
        const auto first = d.flash_.begin() + at;
        if ((c.operation & kIpOpBlank) != 0 &&
            !std::all_of(first, first + bytes, [](std::uint8_t b) { return b == 0xFF; })) {
            c.bad = true;
        }
        if ((c.operation & kIpOpProgram) != 0) {
            d.program_bytes(at, c.data.data(), bytes, region);
            // Time is charged per flash word: 1024 bytes at width 64 are 128 words, so 128 times
            // program_us_.
            duration += std::uint64_t{bytes / (d.width_ / 8)} * d.program_us_ * 1000;
        }
        if ((c.operation & kIpOpVerify) != 0 && !std::equal(first, first + bytes, c.data.begin())) {
            c.bad = true;
        }
    }
    c.worked = true;
    c.done_ns = start + duration;
    engine_free_ns_ = c.done_ns;
    // Direct flash commands see this through ready() and are refused until the chunk is done.
    d.busy_until_ns_ = std::max(d.busy_until_ns_, c.done_ns);
}

// Catches up with the time passed since the last call. If chunk A starts at 0 and takes 100 us, B
// waiting behind it gets start 100 us: at 60 us the loop stops at B, at 100 us B is worked and A
// leaves the queue.
void LokudaPbIp::advance() {
    // Chunks are worked one after the other on the flash; a result shows when its work ends.
    const std::uint64_t now = now_ns();
    for (Chunk& c : queue_) {
        if (c.worked) {
            continue;
        }
        const std::uint64_t start = std::max({c.ready_ns, engine_free_ns_, device_.busy_until_ns_});
        if (start > now) {
            break;
        }
        work(c, start);
    }
    while (!queue_.empty() && queue_.front().worked && queue_.front().done_ns <= now) {
        if (queue_.front().bad) {
            fail(queue_.front().memory);
        }
        queue_.erase(queue_.begin());
        // Failed chunks count as completed too.
        ++completed_;
    }
}

bool LokudaPbIp::set_fault(const std::string& kind, const nlohmann::json& arg) {
    if (kind != "pb_ip_chunk_fail") {
        return false;
    }
    if (arg.is_null() || (arg.is_boolean() && !arg.get<bool>())) {
        fail_chunk_.reset();
        return true;
    }
    const auto n = arg.is_number() ? parse_number(arg, UINT32_MAX) : std::nullopt;
    // Chunks are numbered from 1, so 0 would match none.
    if (!n || *n == 0) {
        return false;
    }
    fail_chunk_ = *n;
    return true;
}

namespace {
// Runs during static initialization; the bool only gives the lambda a place to run.
const bool registered = [] {
    register_model("lokuda", [](const DeviceSpec& s, const nlohmann::json& params) {
        return std::make_unique<LokudaFpga>(s, params);
    });
    return true;
}();
}  // namespace

}  // namespace sim
