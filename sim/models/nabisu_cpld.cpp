#include "sim/models/nabisu_cpld.h"

#include <memory>

namespace sim {

namespace {

constexpr std::uint32_t kVdneSelect = 0x459;
constexpr unsigned kVdneSelectBits = 11;

std::uint64_t number_of(const nlohmann::json& v, const std::string& what, std::uint64_t max) {
    std::uint64_t n = 0;
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        n = v.get<std::uint64_t>();
    } else if (v.is_string()) {
        const std::string t = v.get<std::string>();
        std::size_t used = 0;
        try {
            n = std::stoull(t, &used, 0);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used == 0 || used != t.size()) {
            throw BenchError("nabisu_cpld: " + what + " \"" + t + "\" is not a number");
        }
    } else {
        throw BenchError("nabisu_cpld: " + what + " must be a number");
    }
    if (n > max) {
        throw BenchError("nabisu_cpld: " + what + " is larger than " + std::to_string(max));
    }
    return n;
}

// A geometry value: the model param, else the word of the entry's first device tree, else 0.
std::uint64_t geometry(const DeviceSpec& spec, const nlohmann::json& params, const char* name,
                       unsigned word, std::uint64_t max) {
    if (params.is_object() && params.contains(name)) {
        return number_of(params[name], std::string("\"") + name + "\"", max);
    }
    const auto& e = spec.entry;
    if (e.is_object() && e.contains("pcf") && e["pcf"].is_array() && !e["pcf"].empty() &&
        e["pcf"][0].is_object() && e["pcf"][0].contains("parameters") &&
        e["pcf"][0]["parameters"].is_array() && e["pcf"][0]["parameters"].size() > word) {
        return number_of(e["pcf"][0]["parameters"][word], std::string("pcf word ") + name, max);
    }
    return 0;
}

unsigned address_width_of(const DeviceSpec& spec, const nlohmann::json& params) {
    const auto w = static_cast<unsigned>(geometry(spec, params, "address_width", 2, 32));
    if (w == 0) {
        throw BenchError("nabisu_cpld: device " + spec.name + " has no address width");
    }
    return w;
}

std::uint16_t reverse16(std::uint16_t v) {
    std::uint16_t r = 0;
    for (unsigned k = 0; k < 16; ++k) {
        if ((v >> k) & 1u) {
            r = static_cast<std::uint16_t>(r | (1u << (15 - k)));
        }
    }
    return r;
}

}  // namespace

void NabisuCpld::FreeRegister::capture() {
    out_ = on_capture ? on_capture() : 0;
    in_ = 0;
    count_ = 0;
}

bool NabisuCpld::FreeRegister::shift(bool tdi) {
    const bool out = out_ & 1u;
    out_ >>= 1;
    // Keep the last 64 bits: the newest bit is the most significant of what was written.
    in_ = (in_ >> 1) | (static_cast<std::uint64_t>(tdi) << 63);
    if (count_ < 64) {
        ++count_;
    }
    return out;
}

void NabisuCpld::FreeRegister::update(bool written) {
    if (on_update && written) {
        on_update(in_, count_);
    }
}

NabisuCpld::NabisuCpld(DeviceSpec spec, const nlohmann::json& params)
    : GenericDevice(spec),
      op_bgp_enable_(spec.opcode(25)),
      op_bgp_leave_(spec.opcode(26)),
      op_address_(spec.opcode(10)),
      op_read_(spec.opcode(15)),
      op_hub_select_(spec.opcode(24)),
      op_hub_data_(spec.opcode(23)),
      ufm_start_(static_cast<std::uint32_t>(geometry(spec, params, "ufm_start", 0, 0xFFFFFFFF))),
      ufm_bits_(static_cast<std::uint32_t>(geometry(spec, params, "ufm_bits", 1, 0xFFFFFFFF))),
      address_width_(address_width_of(spec, params)),
      address_dr_(address_width_, {},
                  [this](const BitVec& stage, bool written) {
                      if (!written) {
                          return;
                      }
                      std::uint32_t a = 0;
                      for (unsigned k = 0; k < address_width_; ++k) {
                          if (stage.get(k)) {
                              a |= 1u << (address_width_ - 1 - k);
                          }
                      }
                      address_ = a;
                  }),
      read_dr_(16, [this](BitVec& stage) {
          stage.set_u64(0, reverse16(word(address_)), 16);
          ++address_;
      }) {
    std::string text = "MORVIX0102";
    if (params.is_object() && params.contains("silicon_id")) {
        if (!params["silicon_id"].is_string() ||
            params["silicon_id"].get<std::string>().size() != 10) {
            throw BenchError("nabisu_cpld: \"silicon_id\" must be a text of 10 characters");
        }
        text = params["silicon_id"].get<std::string>();
    }
    for (unsigned i = 0; i < 5; ++i) {
        const auto lo = static_cast<unsigned char>(text[2 * i]);
        const auto hi = static_cast<unsigned char>(text[2 * i + 1]);
        flash_[silicon_id_address() + i] = static_cast<std::uint16_t>(lo | (hi << 8));
    }
    if (params.is_object() && params.contains("hub_words")) {
        const auto& h = params["hub_words"];
        if (!h.is_array() || h.size() != 2) {
            throw BenchError("nabisu_cpld: \"hub_words\" must be a list of two numbers");
        }
        for (unsigned i = 0; i < 2; ++i) {
            hub_words_[i] = static_cast<std::uint32_t>(number_of(h[i], "hub word", 0xFFFFFFFF));
        }
    }
    if (params.is_object() && params.contains("vdne_word")) {
        vdne_word_ =
            static_cast<std::uint32_t>(number_of(params["vdne_word"], "\"vdne_word\"", 0xFFFFFFFF));
    }
    // The register sees every bit of the chain's scan; its own are the last ones shifted in.
    hub_select_.on_update = [this](std::uint64_t last, unsigned count) {
        nibble_ = 0;
        if (count >= kVdneSelectBits && (last >> (64 - kVdneSelectBits)) == kVdneSelect) {
            hub_mode_ = HubMode::Vdne;
        } else if (count >= 32 && (last >> 32) == 0) {
            hub_mode_ = HubMode::Words;
        } else {
            hub_mode_ = HubMode::None;
        }
    };
    hub_data_.on_capture = [this]() -> std::uint64_t {
        switch (hub_mode_) {
            case HubMode::Words: {
                const unsigned n = nibble_++ % 16;
                return (hub_words_[n / 8] >> (4 * (n % 8))) & 0xFu;
            }
            case HubMode::Vdne:
                return vdne_word_;
            case HubMode::None:
                break;
        }
        return 0;
    };
}

std::uint16_t NabisuCpld::word(std::uint32_t address) const {
    const auto it = flash_.find(address);
    return it == flash_.end() ? 0xFFFF : it->second;
}

void NabisuCpld::instruction_loaded(std::uint32_t instruction) {
    if (op_bgp_enable_ && instruction == *op_bgp_enable_) {
        bgp_ = true;
    } else if (op_bgp_leave_ && instruction == *op_bgp_leave_) {
        bgp_ = false;
    }
}

DataRegister& NabisuCpld::select_dr(std::uint32_t instruction) {
    if (op_address_ && instruction == *op_address_) {
        return address_dr_;
    }
    if (op_read_ && instruction == *op_read_) {
        return read_dr_;
    }
    if (op_hub_select_ && instruction == *op_hub_select_) {
        return hub_select_;
    }
    if (op_hub_data_ && instruction == *op_hub_data_) {
        return hub_data_;
    }
    return GenericDevice::select_dr(instruction);
}

namespace {
const bool registered = [] {
    register_model("nabisu_cpld", [](const DeviceSpec& s, const nlohmann::json& params) {
        return std::make_unique<NabisuCpld>(s, params);
    });
    return true;
}();
}  // namespace

}  // namespace sim
