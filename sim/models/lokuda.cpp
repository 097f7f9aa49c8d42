#include "sim/models/lokuda.h"

#include <algorithm>

#include "sim/number.h"

namespace sim {

namespace {

constexpr unsigned kAddressBits = 23;
constexpr std::uint32_t kFeatureBase = 0x80000;
constexpr const char* kOwnParams[] = {"program_us", "erase_us", "isp_us", "bgp_us", "feature_word"};
// Marks an SRAM configuration leaves in the option block (word address -> word) so that the
// device takes SRAM images without booting from its flash.
constexpr std::uint32_t kSramMark = 0x6C48A50F;
constexpr std::uint32_t kSramOptions = 0xFFF7E7FF;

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

LokudaFpga::LokudaFpga(DeviceSpec spec, const nlohmann::json& params)
    : SramFpga(std::move(spec), base_params(params)),
      address_(kAddressBits, {},
               [this](const BitVec& s, bool written) {
                   if (!written) {
                       return;
                   }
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
    pins_ = BitVec(3 * cells_);
    for (unsigned c = 0; c < cells_; ++c) {
        pins_.set(3 * c, c % 2 == 1);  // what the board presents on the inputs
    }
    preload_ = BitVec(3 * cells_);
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
            }
        }
    }
}

bool LokudaFpga::is_op(std::uint32_t opcode, unsigned index) const {
    const auto op = spec().opcode(index);
    return op && *op == opcode;
}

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
    SramFpga::capture_ir(stage);
    // As the SRAM-configured variant: bit 2 says the flash takes SRAM images.
    if (stage.size() > 2) {
        stage.set(2, flash_marks_good());
    }
}

bool LokudaFpga::ready() {
    if ((!isp_ && !bgp_) || now_ns() < ready_ns_ || now_ns() < busy_until_ns_) {
        error_ = true;
        return false;
    }
    return true;
}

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
    addr_ = (addr_ & ~(words - 1)) | ((addr_ + 1) & (words - 1));
}

void LokudaFpga::program(const BitVec& stage, bool icb) {
    if (!ready()) {
        return;
    }
    const std::uint32_t at = addr_ * 4;
    const int region = region_of(at);
    if (region < 0 || (region == 0) != icb || std::size_t{at} + 4 > flash_.size()) {
        error_ = true;
        return;
    }
    for (unsigned k = 0; k < 4; ++k) {
        if (stuck_byte_ && *stuck_byte_ == at + k) {
            continue;  // its cells stay erased, and the status does not tell
        }
        flash_[at + k] &= static_cast<std::uint8_t>(stage.get_u64(8 * k, 8));
    }
    ++program_counts_[static_cast<unsigned>(region)];
    if (region_log_.empty() || region_log_.back() != region) {
        region_log_.push_back(region);
    }
    busy_until_ns_ = now_ns() + program_us_ * 1000;
    advance();
}

std::uint32_t LokudaFpga::read() {
    if ((!isp_ && !bgp_) || now_ns() < ready_ns_) {
        return 0;
    }
    if (addr_ == kFeatureBase + (width_ / 64) * 4 + 1) {
        return feature_word_;
    }
    const std::uint32_t value = word_at(addr_ * 4);
    advance();
    return value;
}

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
    if (!clamped_) {
        io_events_.push_back({IoEvent::Kind::Released, now_ns(), pins_});
    }
}

void LokudaFpga::instruction_loaded(std::uint32_t instruction) {
    SramFpga::instruction_loaded(instruction);
    if (is_op(instruction, kEnableIsp) || is_op(instruction, kEnableIspClamp)) {
        if (isp_ || bgp_) {
            return;  // already in: the entry wait does not start over
        }
        isp_ = true;
        error_ = false;
        drop_configuration();  // the design stops while the flash is worked on
        ready_ns_ = now_ns() + isp_us_ * 1000;
        clamped_ = is_op(instruction, kEnableIspClamp);
        if (clamped_) {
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
    return SramFpga::select_dr(instruction);
}

bool LokudaFpga::set_fault(const std::string& kind, const nlohmann::json& arg) {
    const bool clear = arg.is_null() || (arg.is_boolean() && !arg.get<bool>());
    if (kind == "status_fail") {
        status_fail_ = !clear;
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
    return SramFpga::set_fault(kind, arg);
}

nlohmann::json LokudaFpga::save_state() const {
    nlohmann::json j = SramFpga::save_state();
    j["lokuda_flash"] = encode_bytes(flash_.data(), flash_.size());
    return j;
}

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
    SramFpga::load_state(state);
    flash_ = std::move(flash);
}

namespace {
const bool registered = [] {
    register_model("lokuda", [](const DeviceSpec& s, const nlohmann::json& params) {
        return std::make_unique<LokudaFpga>(s, params);
    });
    return true;
}();
}  // namespace

}  // namespace sim
