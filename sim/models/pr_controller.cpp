#include "sim/models/pr_controller.h"

#include "kelvo/pr_bitstream.h"

namespace sim {

namespace {

constexpr std::uint32_t kCrcError = 1u << 0;
constexpr std::uint32_t kPrError = 1u << 1;
constexpr std::uint32_t kPrDone = 1u << 2;
constexpr std::uint32_t kIncompatible = 1u << 14;
constexpr std::uint64_t kResetRti = 5000;

std::uint64_t param(const nlohmann::json& p, const char* key, std::uint64_t dflt,
                    std::uint64_t max) {
    if (!p.is_object() || !p.contains(key)) {
        return dflt;
    }
    const auto& v = p[key];
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) {
        throw BenchError(std::string("pr_controller \"") + key + "\": expected a number up to " +
                         std::to_string(max));
    }
    return v.get<std::uint64_t>();
}

bool flag(const nlohmann::json& p, const char* key) {
    if (!p.is_object() || !p.contains(key)) {
        return false;
    }
    if (!p[key].is_boolean()) {
        throw BenchError(std::string("pr_controller \"") + key + "\": expected true or false");
    }
    return p[key].get<bool>();
}

}  // namespace

PrController::PrController(HubNodeInfo info, const nlohmann::json& params)
    : HubNode(info),
      data_(16, {},
            [this](const BitVec& s, bool written) {
                if (written) {
                    word(static_cast<std::uint16_t>(s.get_u64(0, 16)));
                }
            }),
      status_(this->info().version == 1 ? 15 : 17,
              [this](BitVec& s) { s.set_u64(0, status(), static_cast<unsigned>(s.size())); }),
      bypass_(1) {
    if (params.is_object()) {
        for (const auto& [key, v] : params.items()) {
            (void)v;
            if (key != "region" && key != "region_words" && key != "internal_host" &&
                key != "enhanced_decompression" && key != "ready_rti") {
                throw BenchError("pr_controller: unknown parameter \"" + key + "\"");
            }
        }
    }
    region_id_ = static_cast<std::uint16_t>(param(params, "region", 1, 0xFFFF));
    region_words_ = param(params, "region_words", 4096, PR_BITSTREAM_MAX_WORDS);
    internal_host_ = flag(params, "internal_host");
    enhanced_ = flag(params, "enhanced_decompression");
    ready_rti_ = param(params, "ready_rti", 5000, UINT32_MAX);
}

std::uint32_t PrController::status() const {
    std::uint32_t s = live_ | latched_;
    if (ready_) {
        s |= (1u << 3) | (1u << 5);
    }
    if (freeze_) {
        s |= 1u << 4;
    }
    if (idle_) {
        s |= 1u << 6;
    }
    if (internal_host_) {
        s |= 1u << 13;
    }
    if (enhanced_) {
        s |= 1u << 15;
    }
    s |= 1u << 16;  // words are taken as they come: the FIFO is always empty
    return s;
}

void PrController::ir(std::uint32_t instruction) {
    instruction_ = instruction;
    idle_count_ = 0;
    switch (instruction) {
        case 2:
            double_cycle_ = true;
            break;
        case 3:
            if (!idle_ || freeze_) {
                error(kPrError);
                break;
            }
            idle_ = false;
            freeze_ = true;
            started_ = true;
            ready_ = ready_rti_ == 0 && !never_ready_;
            since_start_ = 0;
            live_ = 0;
            latched_ = 0;
            failed_ = false;
            words_.clear();
            break;
        case 6:
            finish();
            break;
        default:
            break;
    }
}

DataRegister& PrController::dr() {
    switch (instruction_) {
        case 5:
            return data_;
        case 7:
            return status_;
        default:
            return bypass_;
    }
}

void PrController::idle(std::uint64_t clocks) {
    idle_count_ += clocks;
    if (started_ && !ready_) {
        // Getting ready takes clocks, whatever instruction the host reads the status with.
        since_start_ += clocks;
        ready_ = !never_ready_ && since_start_ >= ready_rti_;
    }
    if (instruction_ == 4 && idle_count_ >= kResetRti && freeze_) {
        // Reset: the region is released, nothing of the stream stays.
        freeze_ = false;
        idle_ = true;
        started_ = false;
        ready_ = false;
        live_ = 0;
        words_.clear();
    }
}

void PrController::error(unsigned bit) {
    failed_ = true;
    live_ |= bit;
    latched_ |=
        (bit & kCrcError ? 1u << 10 : 0) | (bit & kPrError ? 1u << 11 : 0) | (bit & kIncompatible);
}

void PrController::word(std::uint16_t w) {
    if (!started_ || !ready_) {
        error(kPrError);
        return;
    }
    if (failed_) {
        return;
    }
    const std::size_t i = words_.size();
    words_.push_back(w);
    if (error_at_word_ && i + 1 >= *error_at_word_) {
        error(kPrError);
        return;
    }
    if (i == 0 && w != PR_BITSTREAM_SYNC) {
        error(kPrError);
    } else if (i == 1 && w != region_id_) {
        error(kIncompatible | kPrError);
    } else if (i == 3) {
        const std::size_t n = words_[2] | (std::size_t{words_[3]} << 16);
        if (n > region_words_) {
            error(kPrError);
        }
    } else if (i > 3) {
        const std::size_t n = words_[2] | (std::size_t{words_[3]} << 16);
        const std::size_t crc_at = PR_BITSTREAM_HEADER_WORDS + n;
        if (i == crc_at && w != pr_bitstream_crc16(words_.data() + PR_BITSTREAM_HEADER_WORDS, n)) {
            error(kCrcError);
        } else if (i > crc_at && i <= crc_at + 14 && w != PR_DONE_PLAIN[i - crc_at - 1]) {
            error(kPrError);
        } else if (i == crc_at + 14) {
            // The PR_DONE instruction complete: the region takes the new data.
            region_.assign(words_.begin() + PR_BITSTREAM_HEADER_WORDS,
                           words_.begin() + static_cast<std::ptrdiff_t>(crc_at));
            live_ |= kPrDone;
            latched_ |= 1u << 12;
            ++done_count_;
        } else if (i > crc_at + 14) {
            error(kPrError);  // nothing may follow the PR_DONE instruction
        }
    }
}

void PrController::finish() {
    ready_ = false;
    if (!started_) {
        return;
    }
    started_ = false;
    // A reconfigured region is released; anything else stays frozen until reset.
    if (!failed_ && (live_ & kPrDone) != 0) {
        freeze_ = false;
        idle_ = true;
    }
}

void PrController::restart() {
    instruction_ = 0;
    idle_ = true;
    freeze_ = false;
    started_ = false;
    ready_ = false;
    live_ = 0;
    latched_ = 0;
    double_cycle_ = false;
    failed_ = false;
    words_.clear();
}

bool PrController::set_fault(const std::string& kind, const nlohmann::json& arg) {
    const bool clear = arg.is_null() || (arg.is_boolean() && !arg.get<bool>());
    if (kind == "never_ready") {
        never_ready_ = !clear;
        return true;
    }
    if (kind == "error_at_word") {
        if (clear) {
            error_at_word_.reset();
            return true;
        }
        if (!arg.is_number_integer() || arg.get<std::int64_t>() < 0) {
            return false;
        }
        error_at_word_ = static_cast<std::size_t>(arg.get<std::int64_t>());
        return true;
    }
    return false;
}

namespace {
const bool registered = [] {
    register_hub_node("pr_controller", [](const HubNodeInfo& info, const nlohmann::json& p) {
        return std::make_unique<PrController>(info, p);
    });
    return true;
}();
}  // namespace

}  // namespace sim
