#include "sim/models/vdn2.h"

#include <memory>

namespace sim {

namespace {

constexpr std::uint32_t kSiidRevC = 0x54343410;
constexpr std::uint32_t kSiidRevD = 0x54343411;
constexpr std::uint64_t kErased = ~std::uint64_t{0};

std::uint64_t number_param(const nlohmann::json& params, const char* key, std::uint64_t dflt,
                           std::uint64_t max) {
    if (!params.is_object() || !params.contains(key)) {
        return dflt;
    }
    const auto& v = params[key];
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) {
        throw BenchError(std::string("vdn2: \"") + key + "\" must be a number up to " +
                         std::to_string(max));
    }
    return v.get<std::uint64_t>();
}

}  // namespace

namespace {
constexpr std::uint64_t kConfigureClocks = 256;
}  // namespace

Vdn2Device::Vdn2Device(DeviceSpec spec, const nlohmann::json& params)
    : GenericDevice(std::move(spec)),
      memory_(kWords, kErased),
      address_dr_(15, nullptr,
                  [this](const BitVec& s, bool written) {
                      if (written && isp_ && mode_ && !busy()) {
                          address_ = static_cast<std::uint32_t>(s.get_u64(0, 15)) % kWords;
                      }
                  }),
      data_dr_(64, nullptr,
               [this](const BitVec& s, bool written) {
                   if (written) {
                       write(s.get_u64(0, 64));
                   }
               }),
      read_dr_(64,
               [this](BitVec& s) {
                   if (!isp_ || !mode_ || busy()) {
                       s.set_u64(0, 0, 64);
                       return;
                   }
                   s.set_u64(0, read(address_), 64);
                   // Revision C carries no address bit out of the low seven while reading.
                   address_ = rev_c_ ? (address_ & ~0x7Fu) | ((address_ + 1) & 0x7Fu)
                                     : (address_ + 1) % kWords;
                   address_ %= kWords;
               }),
      status_dr_(3,
                 [this](BitVec& s) {
                     settle();
                     s.set_u64(0, (busy() ? 4u : 0u) | (error_ ? 3u : 0u), 3);
                 }),
      siid_dr_(32, [this](BitVec& s) {
          s.set_u64(0, siid_.value_or(rev_c_ ? kSiidRevC : kSiidRevD), 32);
      }) {
    const DeviceSpec& sp = this->spec();
    op_isp_enter_ = sp.opcode(5);
    op_isp_leave_ = sp.opcode(7);
    op_start_ = sp.opcode(8);
    op_mode_ = sp.opcode(9);
    op_address_ = sp.opcode(10);
    op_erase_ = sp.opcode(11);
    op_program_ = sp.opcode(12);
    op_read_low_ = sp.opcode(13);
    op_read_high_ = sp.opcode(14);
    op_read_ = sp.opcode(15);
    op_status_ = sp.opcode(16);
    op_siid_ = sp.opcode(17);
    op_configure_ = sp.opcode(18);
    if (params.is_object() && params.contains("revision")) {
        const auto& r = params["revision"];
        if (!r.is_string() || (r != "C" && r != "D")) {
            throw BenchError("vdn2: \"revision\" must be \"C\" or \"D\"");
        }
        rev_c_ = r == "C";
    }
    erase_us_ = number_param(params, "erase_us", erase_us_, 100000000);
    program_us_ = number_param(params, "program_us", program_us_, 1000000);
}

bool Vdn2Device::busy() const {
    return stuck_busy_ || now_ns() < busy_until_ns_;
}

void Vdn2Device::settle() {
    if (!erase_pending_ || busy()) {
        return;
    }
    erase_pending_ = false;
    if (erase_error_) {
        error_ = true;
        return;
    }
    memory_.assign(kWords, kErased);
}

std::uint64_t Vdn2Device::read(std::uint32_t address) const {
    std::uint64_t v = memory_[address];
    for (const Stuck& s : stuck_) {
        if (s.word == address) {
            v = s.value ? (v | (std::uint64_t{1} << s.bit)) : (v & ~(std::uint64_t{1} << s.bit));
        }
    }
    return v;
}

void Vdn2Device::write(std::uint64_t data) {
    const std::uint32_t ir = instruction();
    if (!isp_ || !mode_ || !(is(ir, op_start_) || is(ir, op_program_))) {
        return;
    }
    settle();
    if (busy()) {
        ++lost_words_;
        return;
    }
    if (is(ir, op_start_)) {
        held_word_ = data;
        return;
    }
    program_word(data);
}

void Vdn2Device::program_word(std::uint64_t data) {
    if (++words_programmed_ == program_error_at_) {
        error_ = true;
    } else {
        memory_[address_] &= data;
    }
    address_ = (address_ + 1) % kWords;
    busy_until_ns_ = now_ns() + program_us_ * 1000;
}

void Vdn2Device::idle_clocks(std::uint64_t n) {
    GenericDevice::idle_clocks(n);
    if (isp_ || !is(instruction(), op_configure_)) {
        return;
    }
    configure_idle_ += n;
    if (configure_idle_ >= kConfigureClocks) {
        configured_ = ((memory_[0] >> 30) & 1u) == 0;
    }
}

void Vdn2Device::instruction_loaded(std::uint32_t instruction) {
    settle();
    if (is(instruction, op_isp_enter_)) {
        isp_ = true;
    } else if (is(instruction, op_isp_leave_)) {
        isp_ = false;
        mode_ = false;
    } else if (!isp_) {
        configure_idle_ = 0;
    } else if (is(instruction, op_mode_)) {
        mode_ = true;
    } else if (mode_ && !busy() && is(instruction, op_start_)) {
        address_ = 0;
        held_word_.reset();
    } else if (mode_ && !busy() && is(instruction, op_program_) && held_word_) {
        const std::uint64_t word = *held_word_;
        held_word_.reset();
        program_word(word);
    } else if (!busy() && is(instruction, op_erase_)) {
        erase_pending_ = true;
        error_ = false;
        busy_until_ns_ = now_ns() + erase_us_ * 1000;
    }
}

bool Vdn2Device::set_fault(const std::string& kind, const nlohmann::json& arg) {
    if (kind == "stuck") {
        if (arg.is_null()) {
            stuck_.clear();
            return true;
        }
        if (!arg.is_object() || !arg.contains("word") || !arg.contains("bit") ||
            !arg.contains("value") || !arg["word"].is_number_unsigned() ||
            !arg["bit"].is_number_unsigned() || !arg["value"].is_number_unsigned() ||
            arg["word"].get<std::uint64_t>() >= kWords || arg["bit"].get<std::uint64_t>() > 63) {
            throw BenchError("vdn2: fault \"stuck\" takes {\"word\", \"bit\", \"value\"}");
        }
        stuck_.push_back({arg["word"].get<std::uint32_t>(), arg["bit"].get<unsigned>(),
                          arg["value"].get<unsigned>() != 0});
        return true;
    }
    if (kind == "siid") {
        if (arg.is_null()) {
            siid_.reset();
            return true;
        }
        if (!arg.is_number_unsigned() || arg.get<std::uint64_t>() > 0xFFFFFFFFu) {
            throw BenchError("vdn2: fault \"siid\" takes a 32-bit silicon ID");
        }
        siid_ = arg.get<std::uint32_t>();
        return true;
    }
    if (kind == "program_error") {
        if (arg.is_null()) {
            program_error_at_ = 0;
            return true;
        }
        if (!arg.is_number_unsigned() || arg.get<std::uint64_t>() == 0) {
            throw BenchError("vdn2: fault \"program_error\" takes the word count from 1");
        }
        program_error_at_ = words_programmed_ + arg.get<std::uint64_t>();
        return true;
    }
    if (kind == "erase_error" || kind == "busy") {
        const bool on = arg.is_boolean() && arg.get<bool>();
        (kind == "busy" ? stuck_busy_ : erase_error_) = on;
        return true;
    }
    return GenericDevice::set_fault(kind, arg);
}

nlohmann::json Vdn2Device::save_state() const {
    nlohmann::json words = nlohmann::json::object();
    for (std::uint32_t a = 0; a < kWords; ++a) {
        if (memory_[a] != kErased) {
            words[std::to_string(a)] = std::to_string(memory_[a]);
        }
    }
    return {{"words", words}};
}

void Vdn2Device::load_state(const nlohmann::json& state) {
    if (!state.is_object() || !state.contains("words") || !state["words"].is_object()) {
        throw BenchError("vdn2 " + name() + " state: needs \"words\"");
    }
    std::vector<std::uint64_t> loaded(kWords, kErased);
    for (const auto& [k, v] : state["words"].items()) {
        std::size_t used = 0;
        unsigned long long a = 0, w = 0;
        try {
            a = std::stoull(k, &used, 10);
            if (used != k.size() || !v.is_string()) {
                throw std::invalid_argument(k);
            }
            w = std::stoull(v.get<std::string>(), &used, 10);
        } catch (const std::exception&) {
            throw BenchError("vdn2 " + name() + " state: bad word \"" + k + "\"");
        }
        if (a >= kWords) {
            throw BenchError("vdn2 " + name() + " state: word " + k + " past the memory");
        }
        loaded[a] = w;
    }
    memory_ = std::move(loaded);
}

DataRegister& Vdn2Device::select_dr(std::uint32_t ir) {
    if (is(ir, op_address_)) {
        return address_dr_;
    }
    if (is(ir, op_start_) || is(ir, op_program_)) {
        return data_dr_;
    }
    if (is(ir, op_read_) || is(ir, op_read_low_) || is(ir, op_read_high_)) {
        return read_dr_;
    }
    if (is(ir, op_status_) && isp_) {
        return status_dr_;
    }
    if (is(ir, op_siid_)) {
        return siid_dr_;
    }
    return GenericDevice::select_dr(ir);
}

namespace {
const bool registered = [] {
    register_model("vdn2", [](const DeviceSpec& s, const nlohmann::json& params) {
        return std::make_unique<Vdn2Device>(s, params);
    });
    return true;
}();
}  // namespace

}  // namespace sim
