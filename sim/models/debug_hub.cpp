#include "sim/models/debug_hub.h"

#include <algorithm>
#include <bit>
#include <mutex>

namespace sim {

namespace {

constexpr unsigned kMaxIrWidth = 24;  // the virtual IR (with the address) stays in 32 bits
constexpr std::size_t kMaxNodes = 255;
constexpr std::size_t kMaxDrLength = 1u << 20;

std::map<std::string, HubNodeFactory>& node_factories() {
    static std::map<std::string, HubNodeFactory> m;
    return m;
}
std::mutex& factories_mutex() {
    static std::mutex m;
    return m;
}

std::uint64_t number(const nlohmann::json& v, const std::string& what, std::uint64_t max) {
    std::uint64_t n = 0;
    if (v.is_number_unsigned()) {
        n = v.get<std::uint64_t>();
    } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        n = static_cast<std::uint64_t>(v.get<std::int64_t>());
    } else {
        throw BenchError(what + ": expected a non-negative integer");
    }
    if (n > max) {
        throw BenchError(what + ": " + std::to_string(n) + " is above " + std::to_string(max));
    }
    return n;
}

// The node's record and the parameters left for its type.
std::unique_ptr<HubNode> make_node(const nlohmann::json& j, const std::string& what) {
    if (!j.is_object()) {
        throw BenchError(what + ": a node must be an object");
    }
    HubNodeInfo info;
    std::string type = "test";
    nlohmann::json rest = nlohmann::json::object();
    for (const auto& [key, v] : j.items()) {
        if (key == "type") {
            if (!v.is_string()) {
                throw BenchError(what + ": \"type\" must be a string");
            }
            type = v.get<std::string>();
        } else if (key == "manufacturer") {
            info.manufacturer =
                static_cast<std::uint16_t>(number(v, what + " manufacturer", 0x7FF));
        } else if (key == "id") {
            info.id = static_cast<std::uint8_t>(number(v, what + " id", 0xFF));
        } else if (key == "version") {
            info.version = static_cast<std::uint8_t>(number(v, what + " version", 0x1F));
        } else if (key == "instance") {
            info.instance = static_cast<std::uint8_t>(number(v, what + " instance", 0xFF));
        } else {
            rest[key] = v;
        }
    }
    HubNodeFactory f;
    {
        std::lock_guard<std::mutex> g(factories_mutex());
        auto it = node_factories().find(type);
        if (it == node_factories().end()) {
            throw BenchError(what + ": unknown node type \"" + type + "\"");
        }
        f = it->second;
    }
    auto node = f(info, rest);
    if (!node || node->ir_width() == 0 || node->ir_width() > kMaxIrWidth) {
        throw BenchError(what + ": node IR width must be 1 to " + std::to_string(kMaxIrWidth));
    }
    return node;
}

// The sram_fpga parameters: everything but the hub's own.
nlohmann::json fpga_params(const nlohmann::json& params) {
    nlohmann::json p = nlohmann::json::object();
    if (params.is_object()) {
        for (const auto& [key, v] : params.items()) {
            if (key != "nodes" && key != "ir_len") {
                p[key] = v;
            }
        }
    }
    return p;
}

unsigned bit_length(std::size_t n) {
    return std::max(1u, static_cast<unsigned>(std::bit_width(n)));
}

}  // namespace

void register_hub_node(const std::string& type, HubNodeFactory factory) {
    std::lock_guard<std::mutex> g(factories_mutex());
    node_factories()[type] = std::move(factory);
}

// Test node ------------------------------------------------------------------------------------

TestHubNode::TestHubNode(HubNodeInfo info, unsigned ir_width, std::size_t dr_length)
    : HubNode(info),
      ir_width_(ir_width),
      reg_(
          dr_length,
          [this](BitVec& s) {
              auto it = values_.find(instruction_);
              if (it != values_.end()) {
                  s = it->second;
              } else {
                  s.fill(0, s.size(), false);
              }
          },
          [this](const BitVec& s, bool written) {
              if (written) {
                  values_[instruction_] = s;
              }
          }) {}

void TestHubNode::ir(std::uint32_t instruction) {
    instruction_ = instruction;
    history_.push_back(instruction);
}

DataRegister& TestHubNode::dr() {
    return reg_;
}

BitVec TestHubNode::value(std::uint32_t instruction) const {
    auto it = values_.find(instruction);
    return it == values_.end() ? BitVec() : it->second;
}

// Hub ------------------------------------------------------------------------------------------

DebugHub::DebugHub(DeviceSpec spec, const nlohmann::json& params)
    : SramFpga(std::move(spec), fpga_params(params)), virtual_ir_(1), rom_reg_(4) {
    const std::string what = "debug_hub " + name();
    unsigned widest = 1;
    if (params.is_object() && params.contains("nodes")) {
        const auto& list = params["nodes"];
        if (!list.is_array() || list.size() > kMaxNodes) {
            throw BenchError(what + ": \"nodes\" must be an array of at most " +
                             std::to_string(kMaxNodes) + " nodes");
        }
        for (std::size_t i = 0; i < list.size(); ++i) {
            nodes_.push_back(make_node(list[i], what + " node " + std::to_string(i)));
            widest = std::max(widest, nodes_.back()->ir_width());
        }
    }
    ir_len_ = widest;
    if (params.is_object() && params.contains("ir_len")) {
        ir_len_ = static_cast<unsigned>(number(params["ir_len"], what + " ir_len", kMaxIrWidth));
        if (ir_len_ < widest) {
            throw BenchError(what + ": ir_len " + std::to_string(ir_len_) +
                             " is below a node's IR width " + std::to_string(widest));
        }
    }
    addr_bits_ = bit_length(nodes_.size());
    virtual_ir_ = ShiftRegisterDR(
        ir_len_ + addr_bits_,
        [this](BitVec& s) {
            s.fill(0, s.size(), false);
            if (selected_) {
                HubNode& n = *nodes_[*selected_];
                const std::uint32_t mask = (std::uint32_t{1} << n.ir_width()) - 1;
                s.set_u64(0, n.ir_capture() & mask, ir_len_);
                s.set_u64(ir_len_, *selected_ + 1, addr_bits_);
            }
        },
        [this](const BitVec& s, bool written) {
            if (written) {
                virtual_ir_update(s);
            }
        });
    rom_reg_ = ShiftRegisterDR(4, [this](BitVec& s) {
        const std::vector<std::uint32_t> words = rom();
        const std::size_t word = rom_nibble_ / 8;
        s.set_u64(0, (words[word] >> (4 * (rom_nibble_ % 8))) & 0xF, 4);
        rom_nibble_ = (rom_nibble_ + 1) % (8 * words.size());
    });
}

std::vector<std::uint32_t> DebugHub::rom() const {
    std::vector<std::uint32_t> w;
    w.push_back(ir_len_ | (std::uint32_t{kHubManufacturer} << 8) |
                (static_cast<std::uint32_t>(nodes_.size()) << 19));
    for (const auto& n : nodes_) {
        const HubNodeInfo& i = n->info();
        w.push_back(i.instance | (std::uint32_t{i.manufacturer} << 8) |
                    (std::uint32_t{i.id} << 19) | (std::uint32_t{i.version} << 27));
    }
    return w;
}

void DebugHub::virtual_ir_update(const BitVec& s) {
    const std::uint64_t address = s.get_u64(ir_len_, addr_bits_);
    const auto instruction = static_cast<std::uint32_t>(s.get_u64(0, ir_len_));
    selected_.reset();
    enumerating_ = address == 0;
    if (enumerating_) {
        rom_nibble_ = 0;
        return;
    }
    if (address > nodes_.size()) {
        return;
    }
    selected_ = static_cast<std::size_t>(address - 1);
    HubNode& n = *nodes_[*selected_];
    n.ir(instruction & ((std::uint32_t{1} << n.ir_width()) - 1));
}

bool DebugHub::is_user(std::uint32_t instruction, unsigned index) const {
    const auto op = spec().opcode(index);
    return op && *op == instruction;
}

DataRegister& DebugHub::select_dr(std::uint32_t instruction) {
    if (is_user(instruction, kUser1)) {
        return virtual_ir_;
    }
    if (is_user(instruction, kUser0)) {
        if (enumerating_) {
            return rom_reg_;
        }
        if (selected_) {
            return nodes_[*selected_]->dr();
        }
        return bypass_;
    }
    return SramFpga::select_dr(instruction);
}

void DebugHub::idle_clocks(std::uint64_t n) {
    SramFpga::idle_clocks(n);
    for (auto& node : nodes_) {
        node->idle(n);
    }
}

void DebugHub::reset() {
    SramFpga::reset();
    enumerating_ = true;
    selected_.reset();
    rom_nibble_ = 0;
}

namespace {
const bool registered = [] {
    register_hub_node("test", [](const HubNodeInfo& info, const nlohmann::json& p) {
        unsigned ir_width = 8;
        std::size_t dr_length = 32;
        for (const auto& [key, v] : p.items()) {
            if (key == "ir_width") {
                ir_width = static_cast<unsigned>(number(v, "test node ir_width", kMaxIrWidth));
            } else if (key == "dr_length") {
                dr_length =
                    static_cast<std::size_t>(number(v, "test node dr_length", kMaxDrLength));
            } else {
                throw BenchError("test node: unknown parameter \"" + key + "\"");
            }
        }
        if (dr_length == 0) {
            throw BenchError("test node: dr_length must be at least 1");
        }
        return std::make_unique<TestHubNode>(info, ir_width, dr_length);
    });
    register_model("debug_hub", [](const DeviceSpec& s, const nlohmann::json& params) {
        return std::make_unique<DebugHub>(s, params);
    });
    return true;
}();
}  // namespace

}  // namespace sim
