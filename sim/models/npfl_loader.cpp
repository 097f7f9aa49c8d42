/*
 * Turns scans of a debug-hub node into bus cycles on one simulated NAND flash. config_from_json()
 * builds the part's parameters, ir() notes the instruction and dr() hands out the matching
 * register, whose capture and update callbacks drive the flash. Every bus cycle depends on
 * granted(), which counts from the first instruction after a reset. Only the page header is worked
 * out ahead: it is computed at the first capture after instruction 22 and then served byte by
 * byte.
 */
#include "sim/models/npfl_loader.h"

#include "sim/number.h"

namespace sim {

namespace {

constexpr std::uint32_t kRbaUnit = 0x20000;
constexpr std::uint32_t kSegmentWords = 32;
constexpr std::uint32_t kGroupWords = 512;

}  // namespace

std::uint32_t NpflLoaderNode::default_rba_start(const NandParams& flash) {
    // Density is in Mbit, so shifting by 17 gives bytes. For 1024 Mbit that is 134217728 bytes; 2
    // % is 2684354, which rounds up to 21 units of 128 KiB, and the result is 0x7D60000.
    const std::uint64_t bytes = std::uint64_t{flash.density_mbit} << 17;
    std::uint64_t size = 2 * bytes / 100;
    size = (size + kRbaUnit - 1) / kRbaUnit * kRbaUnit;
    return static_cast<std::uint32_t>(bytes - size);
}

NpflLoaderNode::Config NpflLoaderNode::config_from_json(const nlohmann::json& params) {
    Config cfg;
    std::string part;
    nlohmann::json overrides = nlohmann::json::object();
    std::optional<std::uint64_t> rba;
    for (const auto& [key, v] : params.items()) {
        const std::string what = "npfl node " + key;
        if (key == "part") {
            if (!v.is_string()) {
                throw BenchError(what + ": expected a part name");
            }
            part = v.get<std::string>();
        } else if (key == "flash") {
            if (!v.is_object()) {
                throw BenchError(what + ": expected an object");
            }
            overrides = v;
        } else if (key == "rba_start") {
            rba = number(v, what, 0xFFFFFFFFull);
        } else if (key == "grant_us") {
            if (v.is_null()) {
                cfg.grant_ns.reset();
            } else {
                cfg.grant_ns = number(v, what, 3'600'000'000ull) * 1000;
            }
        } else {
            throw BenchError("npfl node: unknown parameter \"" + key + "\"");
        }
    }
    if (part.empty()) {
        throw BenchError("npfl node: \"part\" is required");
    }
    cfg.flash = NandParams::from_database(part, overrides);
    const std::uint64_t bytes = std::uint64_t{cfg.flash.density_mbit} << 17;
    cfg.rba_start = rba ? static_cast<std::uint32_t>(*rba) : default_rba_start(cfg.flash);
    // The information word carries the start in 14 bits, in units of 128 KiB, hence the 0x3FFF
    // limit next to the part's own size.
    if (cfg.rba_start % kRbaUnit != 0 || cfg.rba_start >= bytes ||
        cfg.rba_start / kRbaUnit > 0x3FFF) {
        throw BenchError("npfl node: rba_start must be a multiple of 0x20000 inside the part");
    }
    return cfg;
}

NpflLoaderNode::NpflLoaderNode(HubNodeInfo info, Config cfg)
    : HubNode(info),
      cfg_(std::move(cfg)),
      flash_(std::make_unique<NandFlash>(cfg_.flash)),
      idle_(1, [](BitVec& s) { s.set(0, false); }),
      info_(17, [this](BitVec& s) { s.set_u64(0, info_word(), 17); }),
      write_(cfg_.flash.bus_width, {},
             [this](const BitVec& s, bool w) {
                 if (w && granted()) {
                     flash_->write(static_cast<std::uint16_t>(s.get_u64(0, s.size())), now_ns());
                 }
             }),
      read_(cfg_.flash.bus_width,
            [this](BitVec& s) { s.set_u64(0, granted() ? flash_->read(now_ns()) : 0, s.size()); }),
      command_(cfg_.flash.bus_width, {},
               [this](const BitVec& s, bool w) {
                   if (w && granted()) {
                       flash_->command(static_cast<std::uint8_t>(s.get_u64(0, 8)), now_ns());
                   }
               }),
      address_(cfg_.flash.bus_width, {},
               [this](const BitVec& s, bool w) {
                   if (w && granted()) {
                       flash_->address(static_cast<std::uint8_t>(s.get_u64(0, 8)), now_ns());
                   }
               }),
      header_reg_(8, [this](BitVec& s) {
          // The page is read at capture, not when the instruction loads, so command and address
          // cycles must have set up the flash before instruction 22. Captures past the fourth byte
          // give 0.
          if (header_fresh_) {
              compute_header();
              header_fresh_ = false;
          }
          s.set_u64(0, header_index_ < header_.size() ? header_[header_index_] : 0, 8);
          ++header_index_;
      }) {}

void NpflLoaderNode::reset() {
    instruction_ = 16;
    loads_ = 0;
    first_ir_ns_.reset();
    header_.clear();
    header_index_ = 0;
    header_fresh_ = false;
}

// An empty grant_ns means never. With a delay of 0 the grant holds from the very instant of the
// first instruction.
bool NpflLoaderNode::granted() const {
    return cfg_.grant_ns && first_ir_ns_ && now_ns() >= *first_ir_ns_ + *cfg_.grant_ns;
}

// Example: start 0x7D60000 is unit 0x3EB; a large-page part on an 8-bit bus adds bit 14 and the
// grant bit 16, giving 0x143EB.
std::uint32_t NpflLoaderNode::info_word() const {
    return (cfg_.rba_start / kRbaUnit) | (cfg_.flash.small_page ? 0u : 1u << 14) |
           (cfg_.flash.bus_width == 16 ? 1u << 15 : 0u) | (granted() ? 1u << 16 : 0u);
}

void NpflLoaderNode::ir(std::uint32_t instruction) {
    if (!first_ir_ns_) {
        first_ir_ns_ = now_ns();
    }
    ++loads_;
    instruction_ = instruction;
    if (instruction == 22) {
        header_fresh_ = true;
        header_index_ = 0;
    }
}

void NpflLoaderNode::compute_header() {
    header_.assign(4, 0);
    // Before the grant the header is four zero bytes, and they stay until instruction 22 is loaded
    // again, even if the grant comes in between.
    if (!granted()) {
        return;
    }
    const std::uint32_t words = cfg_.flash.page_words();
    const std::uint16_t ones = cfg_.flash.bus_width == 16 ? 0xFFFF : 0xFF;
    std::vector<std::uint16_t> page(words);
    for (auto& w : page) {
        w = flash_->read(now_ns());
    }
    // Segment s collects words s * 32 to s * 32 + 31 of each 512-word group, so a 2048-word page
    // tests four stretches per segment. A segment with no word inside a shorter page keeps both
    // flags and is reported as all ones.
    for (unsigned s = 0; s < 16; ++s) {
        bool all_ones = true;
        bool all_zeros = true;
        for (std::uint32_t g = 0; g < words; g += kGroupWords) {
            for (std::uint32_t i = 0; i < kSegmentWords; ++i) {
                const std::uint32_t at = g + s * kSegmentWords + i;
                if (at < words) {
                    all_ones = all_ones && page[at] == ones;
                    all_zeros = all_zeros && page[at] == 0;
                }
            }
        }
        const unsigned j = s % 4;
        std::uint8_t& byte = header_[s / 4];
        // Example: segment 5 lands in byte 1 with j = 1; all zeros sets only bit 6 (0x40), all
        // ones sets bits 6 and 2 (0x44).
        if (all_ones || all_zeros) {
            byte =
                static_cast<std::uint8_t>(byte | (1u << (7 - j)) | (all_ones ? 1u << (3 - j) : 0u));
        }
    }
}

DataRegister& NpflLoaderNode::dr() {
    switch (instruction_) {
        case 17:
            return info_;
        case 18:
            return write_;
        case 19:
            return read_;
        case 20:
            return command_;
        case 21:
            return address_;
        case 22:
            return header_reg_;
        default:
            return idle_;
    }
}

bool NpflLoaderNode::set_fault(const std::string& kind, const nlohmann::json& arg) {
    if (kind == "grant_never") {
        if (!arg.is_boolean()) {
            throw BenchError("npfl fault grant_never: expected true or false");
        }
        if (arg.get<bool>()) {
            cfg_.grant_ns.reset();
        } else if (!cfg_.grant_ns) {
            // Setting grant_never to true drops the configured delay, so false brings access back
            // with no delay; a delay still in place is kept.
            cfg_.grant_ns = 0;
        }
        return true;
    }
    if (kind == "grant_delay_us") {
        cfg_.grant_ns = number(arg, "npfl fault grant_delay_us", 3'600'000'000ull) * 1000;
        return true;
    }
    return flash_->set_fault(kind, arg);
}

namespace {
const bool registered = [] {
    register_hub_node("npfl", [](const HubNodeInfo& info, const nlohmann::json& p) {
        return std::make_unique<NpflLoaderNode>(info, NpflLoaderNode::config_from_json(p));
    });
    return true;
}();
}  // namespace

}  // namespace sim
