/*
 * Simulates one device's TAP controller with its registers, and keeps the table of named models
 * that make_device builds from. Device::clock does the work of the current state, then enter
 * carries out what happens on arrival in the next one. Capture-DR picks the data register through
 * select_dr, and that choice stands until the next capture or power-on. shift_block and idle are
 * shortcuts that must leave the same result as clocking bit by bit.
 */
#include "sim/device.h"
#include "sim/number.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "sim/clock.h"

namespace sim {

std::optional<std::uint32_t> DeviceSpec::opcode(unsigned index) const {
    auto it = instructions.find(index);
    if (it == instructions.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::uint32_t DeviceSpec::bypass() const {
    // Bypass is the all-ones opcode, 0xF for a 4-bit IR. Shifting 1u by 32 would be undefined, so
    // that length has its own case.
    return ir_length >= 32 ? 0xFFFFFFFFu : ((1u << ir_length) - 1);
}

void DataRegister::shift_block(const BitVec& in, std::size_t ioff, std::size_t n, BitVec& out,
                               std::size_t ooff) {
    for (std::size_t i = 0; i < n; ++i) {
        out.set(ooff + i, shift(in.get(ioff + i)));
    }
}

ShiftRegisterDR::ShiftRegisterDR(std::size_t length, CaptureFn on_capture, UpdateFn on_update)
    : stage_(length), on_capture_(std::move(on_capture)), on_update_(std::move(on_update)) {}

void ShiftRegisterDR::capture() {
    if (on_capture_) {
        on_capture_(stage_);
    }
}

bool ShiftRegisterDR::shift(bool tdi) {
    const std::size_t n = stage_.size();
    if (n == 0) {
        return tdi;
    }
    const bool out = stage_.get(0);
    std::uint64_t* w = stage_.data();
    const std::size_t nw = (n + 63) / 64;
    for (std::size_t i = 0; i < nw; ++i) {
        w[i] = (w[i] >> 1) | (i + 1 < nw ? (w[i + 1] << 63) : 0);
    }
    stage_.set(n - 1, tdi);
    return out;
}

void ShiftRegisterDR::shift_block(const BitVec& in, std::size_t ioff, std::size_t n, BitVec& out,
                                  std::size_t ooff) {
    // The stage followed by the input, seen through a window of n bits: what leaves is its
    // head, what stays is its tail.
    const std::size_t len = stage_.size();
    // For a 4-bit stage and n = 10, out gets the 4 stage bits and input bits 0..5, and the stage
    // ends with input bits 6..9. out is written before in is read, so the two ranges must not
    // overlap.
    if (n >= len) {
        BitVec::copy(out, ooff, stage_, 0, len);
        BitVec::copy(out, ooff + len, in, ioff, n - len);
        BitVec::copy(stage_, 0, in, ioff + n - len, len);
    } else {
        // For a 10-bit stage and n = 3, bits 0..2 leave, the rest move down by 3 and the input
        // fills bits 7..9. The copy inside stage_ works because it moves bits towards lower
        // positions.
        BitVec::copy(out, ooff, stage_, 0, n);
        BitVec::copy(stage_, 0, stage_, n, len - n);
        BitVec::copy(stage_, len - n, in, ioff, n);
    }
}

void ShiftRegisterDR::update(bool written) {
    if (on_update_) {
        on_update_(stage_, written);
    }
}

Device::Device(DeviceSpec spec)
    : bypass_(1, [](BitVec& s) { s.set(0, false); }), spec_(std::move(spec)), ir_(spec_.ir_length) {
    // enter casts the IR stage to 32 bits, so a longer IR would lose opcode bits.
    if (spec_.ir_length < 2 || spec_.ir_length > 32) {
        throw BenchError("device " + spec_.name + ": IR length " + std::to_string(spec_.ir_length) +
                         " is outside 2..32");
    }
}

void Device::capture_ir(BitVec& stage) {
    stage.fill(0, stage.size(), false);
    stage.set(0, true);
}

std::uint32_t Device::reset_instruction() const {
    if (spec_.idcode) {
        if (auto op = spec_.opcode(3)) {
            return *op;
        }
    }
    return spec_.bypass();
}

std::uint64_t Device::now_ns() const {
    return clock_ ? clock_->now_ns() : 0;
}

unsigned Device::passive_serial(const BitVec& bits, std::size_t offset, std::size_t& used) {
    (void)bits;
    (void)offset;
    used = 0;
    return 2;
}

bool Device::active_serial(const std::uint8_t* command, unsigned command_bits, std::uint8_t* read,
                           unsigned read_bits, unsigned& code) {
    (void)command;
    (void)command_bits;
    (void)read;
    (void)read_bits;
    code = 0;
    return false;
}

bool Device::set_fault(const std::string& kind, const nlohmann::json& arg) {
    (void)kind;
    (void)arg;
    return false;
}

void Device::power_on() {
    state_ = Tap::TestLogicReset;
    instruction_ = reset_instruction();
    dr_ = nullptr;
    reset();
    instruction_loaded(instruction_);
}

void Device::enter(Tap s) {
    const Tap before = state_;
    state_ = s;
    switch (s) {
        case Tap::TestLogicReset:
            // Only arrival resets: further clocks with TMS 1 in this state do not call reset()
            // again.
            if (before != Tap::TestLogicReset) {
                instruction_ = reset_instruction();
                reset();
                instruction_loaded(instruction_);
            }
            break;
        case Tap::UpdateIR:
            instruction_ = static_cast<std::uint32_t>(ir_.stage().get_u64(0, spec_.ir_length));
            instruction_loaded(instruction_);
            break;
        case Tap::UpdateDR:
            if (dr_) {
                dr_->update(written_);
            }
            // Back to true after the update, so a false set before a scan holds for that one
            // Update-DR only.
            written_ = true;
            break;
        default:
            break;
    }
}

bool Device::clock(bool tms, bool tdi) {
    bool tdo = true;
    switch (state_) {
        case Tap::RunTestIdle:
            idle_clocks(1);
            break;
        case Tap::CaptureIR:
            capture_ir(ir_.stage());
            break;
        case Tap::ShiftIR:
            tdo = ir_.shift(tdi);
            break;
        case Tap::CaptureDR:
            dr_ = &select_dr(instruction_);
            dr_->capture();
            break;
        case Tap::ShiftDR:
            if (!dr_) {
                dr_ = &select_dr(instruction_);
            }
            tdo = dr_->shift(tdi);
            break;
        default:
            break;
    }
    // The move comes last, so a clock that leaves a shift state still shifts its bit: a 4-bit IR
    // scan is three clocks with TMS 0 and one with TMS 1, all handled in Shift-IR.
    enter(tap_next(state_, tms));
    return tdo;
}

void Device::shift_block(const BitVec& in, std::size_t ioff, std::size_t n, BitVec& out,
                         std::size_t ooff) {
    if (state_ == Tap::ShiftIR) {
        ir_.shift_block(in, ioff, n, out, ooff);
    } else if (state_ == Tap::ShiftDR) {
        if (!dr_) {
            dr_ = &select_dr(instruction_);
        }
        dr_->shift_block(in, ioff, n, out, ooff);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            out.set(ooff + i, clock(false, in.get(ioff + i)));
        }
    }
}

void Device::idle(std::uint64_t n) {
    if (state_ == Tap::RunTestIdle) {
        idle_clocks(n);
    } else {
        // The clock that enters Run-Test/Idle is not itself an idle clock: from Update-DR, n = 3
        // gives two calls of idle_clocks(1).
        for (std::uint64_t i = 0; i < n; ++i) {
            clock(false, false);
        }
    }
}

// Registry ------------------------------------------------------------------------------

namespace {
// Statics inside functions are built on first use, so a model can register during the static
// initialisation of another source file.
std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, DeviceFactory>& registry() {
    static std::map<std::string, DeviceFactory> r;
    return r;
}
}  // namespace

void register_model(const std::string& name, DeviceFactory factory) {
    std::lock_guard<std::mutex> g(registry_mutex());
    registry()[name] = std::move(factory);
}

std::unique_ptr<Device> make_device(const std::string& model, const DeviceSpec& spec,
                                    const nlohmann::json& params) {
    DeviceFactory f;
    {
        std::lock_guard<std::mutex> g(registry_mutex());
        if (model == "generic" && !registry().count("generic")) {
            registry()["generic"] = [](const DeviceSpec& s, const nlohmann::json&) {
                return std::make_unique<GenericDevice>(s);
            };
        }
        auto it = registry().find(model);
        if (it == registry().end()) {
            throw BenchError("unknown device model \"" + model + "\"");
        }
        // Copied so that the factory runs after the lock is released: the mutex is not recursive,
        // and a factory that calls make_device or register_model would deadlock on it.
        f = it->second;
    }
    return f(spec, params);
}

// Generic device -------------------------------------------------------------------------

GenericDevice::GenericDevice(DeviceSpec spec)
    : Device(std::move(spec)),
      idcode_(32, [this](BitVec& s) { s.set_u64(0, idcode_value_, 32); }),
      idcode_value_(this->spec().idcode.value_or(0)),
      idcode_opcode_(this->spec().idcode ? this->spec().opcode(3) : std::nullopt) {}

// Any opcode other than the IDCODE one selects bypass, and so does every opcode when
// idcode_opcode_ is empty.
DataRegister& GenericDevice::select_dr(std::uint32_t instruction) {
    return idcode_opcode_ && *idcode_opcode_ == instruction ? static_cast<DataRegister&>(idcode_)
                                                            : bypass_;
}

bool GenericDevice::set_fault(const std::string& kind, const nlohmann::json& arg) {
    // A wrong IDCODE answered by the silicon: a number, or text as bench files write it.
    if (kind != "idcode") {
        return false;
    }
    const auto v = parse_number(arg, 0xFFFFFFFFu);
    if (!v) {
        return false;
    }
    // idcode_ reads this value in its capture callback, so the change shows from the next
    // Capture-DR on, not in a scan already shifting.
    idcode_value_ = static_cast<std::uint32_t>(*v);
    return true;
}

}  // namespace sim
