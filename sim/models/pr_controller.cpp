/*
 * Simulates a controller that takes a partial bitstream one 16-bit word at a time and replaces the
 * region's contents once the whole stream has checked out. Scans of the data register reach
 * word(), which passes each word to take() either directly or through a FIFO that idle() drains;
 * take() is a state machine over stage_. Time exists only as the clocks given to idle(), which
 * also raises readiness and completes a reset. Errors go through error(), whose failed_ flag makes
 * the rest of the stream ignored until the next start or restart().
 */
#include "sim/models/pr_controller.h"

#include "kelvo/pr_bitstream.h"
#include "sim/number.h"

namespace sim {

namespace {

// These are positions in live_. error() maps the two error bits to their latched copies at 10 and
// 11, so that mapping has to follow any change here.
constexpr std::uint32_t kCrcError = 1u << 0;
constexpr std::uint32_t kPrError = 1u << 1;
constexpr std::uint32_t kPrDone = 1u << 2;
// Sits at the same position live and latched, so error() copies it without a shift.
constexpr std::uint32_t kIncompatible = 1u << 14;
constexpr std::uint64_t kResetRti = 5000;
constexpr std::uint64_t kBackToBackRti = 5000;
constexpr std::size_t kFifoWords = 32;

// Gives dflt for a missing key and throws for anything but an unsigned number up to max.
// nlohmann::json parses a non-negative integer as unsigned, but a value built in C++ from a signed
// int is not, and is refused even when positive.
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

// The register callbacks capture this, so the object must stay where it was built. The status
// callback cuts status() to the register's size, which drops bits 15 and 16 on version 1.
PrController::PrController(HubNodeInfo info, const nlohmann::json& params)
    : HubNode(info),
      data_(16, {},
            [this](const BitVec& s, bool written) {
                // A scan without write data must not count as a word, or it would advance the
                // stream.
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
            // Refusing unknown keys keeps a misspelt parameter from silently leaving its default
            // in force.
            if (key != "region" && key != "region_words" && key != "internal_host" &&
                key != "enhanced_decompression" && key != "ready_rti" && key != "fifo_rti") {
                throw BenchError("pr_controller: unknown parameter \"" + key + "\"");
            }
        }
    }
    region_id_ = static_cast<std::uint16_t>(param(params, "region", 1, 0xFFFF));
    region_words_ = param(params, "region_words", 4096, PR_BITSTREAM_MAX_WORDS);
    internal_host_ = flag(params, "internal_host");
    enhanced_ = flag(params, "enhanced_decompression");
    ready_rti_ = param(params, "ready_rti", 5000, UINT32_MAX);
    fifo_rti_ = param(params, "fifo_rti", 16, 1u << 20);
    if (enhanced_ && this->info().version == 1) {
        throw BenchError("pr_controller: version 1 has no enhanced decompression");
    }
}

// Built afresh from the flags on each call. With default parameters a controller that has just
// started gives 0x10010 (frozen, FIFO empty), and 0x10038 once it is ready.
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
    if (fifo_.empty()) {
        s |= 1u << 16;
    }
    return s;
}

void PrController::ir(std::uint32_t instruction) {
    instruction_ = instruction;
    // Any instruction, even a repeated 4, restarts this count, so the clocks of a reset must all
    // follow one instruction.
    idle_count_ = 0;
    switch (instruction) {
        case 2:
            // Set up before a start; a running stream keeps the way it began.
            if (!started_) {
                double_cycle_ = true;
            }
            break;
        case 3:
            // error() also sets failed_, so a second start in the middle of a stream spoils that
            // stream.
            if (!idle_ || freeze_) {
                error(kPrError);
                break;
            }
            idle_ = false;
            freeze_ = true;
            started_ = true;
            // With ready_rti 0 no idle clock is needed before the first word.
            ready_ = ready_rti_ == 0 && !never_ready_;
            since_start_ = 0;
            live_ = 0;
            // A start wipes the latched bits, which a reset in idle() leaves readable.
            latched_ = 0;
            failed_ = false;
            clear_stream();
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
    since_cycle_ += clocks;
    if (!fifo_.empty()) {
        fifo_credit_ += clocks;
        // Clocks left over carry on to the next call: with fifo_rti 16 and three words waiting, 40
        // clocks take two words and leave a credit of 8, so the third goes 8 clocks later.
        while (!fifo_.empty() && fifo_credit_ >= fifo_rti_) {
            fifo_credit_ -= fifo_rti_;
            const std::uint16_t w = fifo_.front();
            fifo_.pop_front();
            take(w);
        }
        // Clocks that pass with nothing waiting are not saved up, or later words would be taken
        // too early.
        if (fifo_.empty()) {
            fifo_credit_ = 0;
        }
    }
    // The test of freeze_ makes the reset act once and only on a held region. Dropping
    // double_cycle_ below means instruction 2 has to be given again before the next start.
    if (instruction_ == 4 && idle_count_ >= kResetRti && freeze_) {
        // Reset: the region is released, nothing of the stream stays.
        freeze_ = false;
        idle_ = true;
        started_ = false;
        ready_ = false;
        live_ = 0;
        double_cycle_ = false;
        clear_stream();
    }
}

// Puts the parser back before the first sync word. Emptying pending_ keeps the data of an
// unfinished stream out of the next one; live_, latched_, double_cycle_ and region_ are left to
// the callers.
void PrController::clear_stream() {
    arrived_ = 0;
    enhanced_stream_ = false;
    fifo_.clear();
    fifo_credit_ = 0;
    stage_ = Stage::SYNC;
    cycle_ = 0;
    compressed_ = false;
    length_ = 0;
    run_ = 0;
    step_ = 0;
    since_cycle_ = 0;
    cycle_data_.clear();
    pending_.clear();
}

// Takes several flags at once: kIncompatible | kPrError sets live bits 14 and 1 and latched bits
// 14 and 11.
void PrController::error(unsigned bit) {
    failed_ = true;
    live_ |= bit;
    latched_ |=
        (bit & kCrcError ? 1u << 10 : 0) | (bit & kPrError ? 1u << 11 : 0) | (bit & kIncompatible);
}

void PrController::word(std::uint16_t w) {
    // A word sent too early marks the stream as failed, so waiting afterwards does not rescue it.
    if (!started_ || !ready_) {
        error(kPrError);
        return;
    }
    if (failed_) {
        return;
    }
    ++arrived_;
    // The word that trips the fault is not parsed: a value of 3 lets two words through, while 0
    // and 1 both fail the first.
    if (error_at_word_ && arrived_ >= *error_at_word_) {
        error(kPrError);
        return;
    }
    // Decided once, on the first word, because the header itself already has to go through the
    // FIFO.
    if (arrived_ == 1 && enhanced_ && w == PR_BITSTREAM_ENHANCED_HEADER) {
        enhanced_stream_ = true;
        stage_ = Stage::HEADER;
    }
    if (!enhanced_stream_) {
        take(w);
        return;
    }
    if (fifo_.size() >= kFifoWords) {
        error(kPrError);  // overrun: the host did not wait for the decompressor
        return;
    }
    fifo_.push_back(w);
}

// Each call consumes one word and leaves stage_ at what the next word has to be. After a failure,
// words still in the FIFO are dropped here, so the FIFO goes on emptying.
void PrController::take(std::uint16_t w) {
    if (failed_) {
        return;
    }
    switch (stage_) {
        case Stage::SYNC:
            // The kind of cycle is chosen anew at each sync word; an enhanced stream accepts only
            // the compressed one.
            if (w == PR_BITSTREAM_SYNC_COMPRESSED ||
                (w == PR_BITSTREAM_SYNC && !enhanced_stream_)) {
                compressed_ = w == PR_BITSTREAM_SYNC_COMPRESSED;
            } else {
                error(kPrError);
                return;
            }
            // cycle_ is 1 only for the second cycle, and since_cycle_ was zeroed by the last
            // closing word.
            if (cycle_ == 1 && !enhanced_stream_ && since_cycle_ < kBackToBackRti) {
                error(kPrError);  // the second PR request came too soon after the first
                return;
            }
            stage_ = Stage::REGION;
            return;
        case Stage::HEADER:
            stage_ = Stage::FLAGS;  // the header itself, known when it arrived
            return;
        case Stage::FLAGS:
            // Only 0 and 1 pass, and the value is not kept.
            if (w > 1) {
                error(kPrError);
                return;
            }
            stage_ = Stage::SYNC;
            return;
        case Stage::REGION:
            if (w != region_id_) {
                error(kIncompatible | kPrError);
                return;
            }
            stage_ = Stage::LENGTH_LOW;
            return;
        case Stage::LENGTH_LOW:
            length_ = w;
            stage_ = Stage::LENGTH_HIGH;
            return;
        case Stage::LENGTH_HIGH:
            // The low word comes first: 0x0002 and then 0x0001 give 0x10002, or 65538 words.
            length_ |= std::size_t{w} << 16;
            // Both cycles share the region: with region_words 4096 and 3000 words from the first
            // cycle, the second may bring 1096 at most.
            if (pending_.size() + length_ > region_words_) {
                error(kPrError);
                return;
            }
            cycle_data_.clear();
            run_ = 0;
            // An empty cycle has to skip DATA, which would take its CRC word for data.
            stage_ = length_ == 0 ? Stage::CRC : Stage::DATA;
            return;
        case Stage::DATA:
            if (!compressed_) {
                cycle_data_.push_back(w);
            } else if (run_ == 0) {
                // A run is a count and then a value. With length_ 10 and 8 words present, a count
                // of 3 is refused. Zero cannot be let through either, since run_ == 0 means that a
                // count is expected.
                if (w == 0 || cycle_data_.size() + w > length_) {
                    error(kPrError);
                    return;
                }
                run_ = w;
                return;
            } else {
                cycle_data_.insert(cycle_data_.end(), run_, w);
                run_ = 0;
            }
            if (cycle_data_.size() == length_) {
                stage_ = Stage::CRC;
            }
            return;
        case Stage::CRC:
            // The CRC covers the expanded words, not the run pairs as they were sent.
            if (w != pr_bitstream_crc16(cycle_data_.data(), cycle_data_.size())) {
                error(kCrcError);
                return;
            }
            step_ = 0;
            stage_ = Stage::DONE;
            return;
        case Stage::DONE: {
            const std::uint16_t* done = compressed_ ? PR_DONE_COMPRESSED : PR_DONE_PLAIN;
            const std::size_t n = compressed_ ? 7 : 14;
            if (w != done[step_]) {
                error(kPrError);
                return;
            }
            if (++step_ < n) {
                return;
            }
            pending_.insert(pending_.end(), cycle_data_.begin(), cycle_data_.end());
            cycle_data_.clear();
            step_ = 0;
            // The first of two cycles only fills pending_, so the region changes once, with the
            // data of both.
            if (double_cycle_ && cycle_ == 0) {
                stage_ = Stage::CLOSE;
                return;
            }
            // The PR_DONE instruction of the last cycle: the region takes the new data.
            region_ = pending_;
            // region_ now holds just the words of this stream, so a short stream leaves it shorter
            // than region_words_.
            live_ |= kPrDone;
            latched_ |= 1u << 12;
            ++done_count_;
            stage_ = Stage::END;
            return;
        }
        case Stage::CLOSE:
            if (w != PR_BITSTREAM_CLOSE) {
                error(kPrError);
                return;
            }
            if (++step_ == PR_BITSTREAM_CLOSE_WORDS) {
                step_ = 0;
                cycle_ = 1;
                since_cycle_ = 0;
                stage_ = Stage::SYNC;
            }
            return;
        case Stage::END:
            error(kPrError);  // nothing may follow the PR_DONE instruction
            return;
    }
}

// live_ is kept, so PR_DONE can still be read afterwards. Without a start this still cancels an
// earlier instruction 2.
void PrController::finish() {
    ready_ = false;
    double_cycle_ = false;
    if (!started_) {
        return;
    }
    started_ = false;
    fifo_.clear();  // words the decompressor has not taken are lost
    // A reconfigured region is released; anything else stays frozen until reset.
    if (!failed_ && (live_ & kPrDone) != 0) {
        freeze_ = false;
        idle_ = true;
    }
}

// Parameters, faults, region_ and done_count_ survive; load_state() relies on this to get a clean
// base before it fills in the saved values.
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
    clear_stream();
}

nlohmann::json PrController::save_state() const {
    std::vector<std::uint8_t> bytes(region_.size() * 2);
    for (std::size_t i = 0; i < region_.size(); ++i) {
        // Low byte first: 0x1234 is stored as 34 12, and load_state() joins the bytes in the same
        // order.
        bytes[2 * i] = static_cast<std::uint8_t>(region_[i]);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(region_[i] >> 8);
    }
    // A stream in progress does not outlive the host's session; a region left frozen does.
    return {{"region", encode_bytes(bytes.data(), bytes.size())},
            {"frozen", freeze_},
            {"latched", latched_},
            {"reconfigurations", done_count_}};
}

void PrController::load_state(const nlohmann::json& state) {
    const std::string what = "pr_controller state";
    if (!state.is_object() || !state.contains("region") || !state.contains("frozen") ||
        !state.contains("latched") || !state.contains("reconfigurations")) {
        throw BenchError(what + ": needs region, frozen, latched and reconfigurations");
    }
    const auto bytes = decode_bytes(state["region"], what + " region");
    if (bytes.size() % 2 != 0 || bytes.size() / 2 > region_words_) {
        throw BenchError(what + ": the region holds " + std::to_string(region_words_) +
                         " words at most, as whole words");
    }
    if (!state["frozen"].is_boolean()) {
        throw BenchError(what + " frozen: expected true or false");
    }
    const auto latched = number(state["latched"], what + " latched", 0xFFFFFFFFu);
    if ((latched & ~((1u << 10) | (1u << 11) | (1u << 12) | kIncompatible)) != 0) {
        throw BenchError(what + " latched: only bits 10, 11, 12 and 14 latch");
    }
    const auto count = number(state["reconfigurations"], what + " reconfigurations", UINT32_MAX);
    std::vector<std::uint16_t> region(bytes.size() / 2);
    for (std::size_t i = 0; i < region.size(); ++i) {
        region[i] = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    // The checks above come before the first change, so a state they refuse leaves the controller
    // as it was.
    restart();
    region_ = std::move(region);
    freeze_ = state["frozen"].get<bool>();
    // A region restored as frozen is not idle, so a start is refused until a reset releases it.
    idle_ = !freeze_;
    latched_ = static_cast<std::uint32_t>(latched);
    done_count_ = static_cast<unsigned>(count);
}

bool PrController::set_fault(const std::string& kind, const nlohmann::json& arg) {
    // Null and false both take a fault away. The result is false for an unknown kind or an
    // unusable argument.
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
// The initializer registers the node type as a side effect, so this object file has to be linked
// in even though nothing refers to it by name.
const bool registered = [] {
    register_hub_node("pr_controller", [](const HubNodeInfo& info, const nlohmann::json& p) {
        return std::make_unique<PrController>(info, p);
    });
    return true;
}();
}  // namespace

}  // namespace sim
