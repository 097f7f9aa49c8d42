/*
 * Puts addressable nodes behind two user instructions of a configurable FPGA. A virtual-IR update
 * chooses enumeration, one node or nothing, and select_dr then routes the other user instruction
 * to the info ROM, that node's register or bypass. Which nodes can be addressed depends on the
 * loader names found in the configuration memory; refresh_present recomputes that list and, when
 * it changes, rebuilds the virtual IR and drops the selection. Paths that depend on presence
 * therefore refresh first. Nodes are built from JSON by factories registered by type name, and can
 * supply the flash from which the FPGA reconfigures itself.
 */
#include "sim/models/debug_hub.h"
#include "sim/number.h"

#include "sim/flash/spi_nor.h"

#include <algorithm>
#include <bit>
#include <mutex>

namespace sim {

namespace {

// With 255 nodes in the list the address takes 8 bits, and 24 + 8 = 32.
constexpr unsigned kMaxIrWidth = 24;  // the virtual IR (with the address) stays in 32 bits
constexpr std::size_t kMaxNodes = 255;
constexpr std::size_t kMaxDrLength = 1u << 20;

// The map is built on first use, because factories are registered from static initialisers, whose
// order across source files is not fixed.
std::map<std::string, HubNodeFactory>& node_factories() {
    static std::map<std::string, HubNodeFactory> m;
    return m;
}
std::mutex& factories_mutex() {
    static std::mutex m;
    return m;
}

// The node's record and the parameters left for its type.
std::unique_ptr<HubNode> make_node(const nlohmann::json& j, const std::string& what) {
    if (!j.is_object()) {
        throw BenchError(what + ": a node must be an object");
    }
    HubNodeInfo info;
    std::string type = "test";
    std::string loader;
    // Keys not recognised here go to the type's factory, which decides whether they are valid; the
    // test type rejects those it does not know.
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
        } else if (key == "loader") {
            if (!v.is_string() || v.get<std::string>().empty() ||
                v.get<std::string>().find_first_of(",\n") != std::string::npos) {
                throw BenchError(what + ": \"loader\" must be a loader name");
            }
            loader = v.get<std::string>();
        } else {
            rest[key] = v;
        }
    }
    // The factory is copied out under the lock and called after its release, so a factory may
    // itself use the registry without deadlock.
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
    // Set only after construction: the factory sees the loader name neither in info nor in rest.
    node->set_loader(loader);
    return node;
}

// The sram_fpga parameters: everything but the hub's own.
nlohmann::json fpga_params(const nlohmann::json& params) {
    // The hub's own keys are taken out before the base class gets the parameters. Parameters that
    // are not an object become an empty one.
    nlohmann::json p = nlohmann::json::object();
    if (params.is_object()) {
        for (const auto& [key, v] : params.items()) {
            if (key != "nodes" && key != "ir_len" && key != "loaded") {
                p[key] = v;
            }
        }
    }
    return p;
}

// The address field must hold 0 to n, as 0 means enumeration: n = 3 needs 2 bits, n = 4 needs 3.
// An empty hub still gets 1 bit, so address 0 can be sent.
unsigned bit_length(std::size_t n) {
    return std::max(1u, static_cast<unsigned>(std::bit_width(n)));
}

}  // namespace

// Registering a type again replaces its factory; nodes already built are unaffected.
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
              // The lookup uses the instruction current at capture time, so one shift register
              // serves every instruction. One never written under reads as zeros.
              auto it = values_.find(instruction_);
              if (it != values_.end()) {
                  s = it->second;
              } else {
                  s.fill(0, s.size(), false);
              }
          },
          [this](const BitVec& s, bool written) {
              // A scan that does not write leaves the stored value alone, so reading a register
              // does not alter it.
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

// Loader images ---------------------------------------------------------------------------

namespace {
constexpr char kLoaderMarker[] = "TAMSEL-LOADER:";
// Counts the bytes after the marker, separators and final newline included.
constexpr std::size_t kMaxLoaderList = 256;
}  // namespace

// Loaders "a" and "b" give the marker followed by "a,b" and a newline. The size is a minimum:
// longer text is never cut.
std::vector<std::uint8_t> loader_image(const std::vector<std::string>& loaders, std::size_t size) {
    std::string text = kLoaderMarker;
    for (std::size_t i = 0; i < loaders.size(); ++i) {
        text += (i ? "," : "") + loaders[i];
    }
    text += "\n";
    std::vector<std::uint8_t> out(text.begin(), text.end());
    if (out.size() < size) {
        out.resize(size, 0);
    }
    return out;
}

std::vector<std::string> loaders_of(const std::vector<std::uint8_t>& data) {
    // sizeof counts the string's terminating zero, which is not part of the marker in the data.
    const std::size_t m = sizeof kLoaderMarker - 1;
    if (data.size() < m || !std::equal(data.begin(), data.begin() + m, kLoaderMarker)) {
        return {};
    }
    std::vector<std::string> names;
    std::string cur;
    for (std::size_t i = m; i < data.size() && i < m + kMaxLoaderList; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\n' || c == ',') {
            // Empty names are skipped, so "a,,b" yields a and b, and a newline straight after the
            // marker yields no loaders.
            if (!cur.empty()) {
                names.push_back(cur);
            }
            cur.clear();
            if (c == '\n') {
                return names;
            }
        } else {
            cur += c;
        }
    }
    return {};  // no end of the list: not a loader image
}

// Hub ------------------------------------------------------------------------------------------

DebugHub::DebugHub(DeviceSpec spec, const nlohmann::json& params)
    : SramFpga(std::move(spec), fpga_params(params)), virtual_ir_(1), rom_reg_(4) {
    const std::string what = "debug_hub " + name();
    // Starts at 1 so that a hub without nodes still has an instruction field.
    unsigned widest = 1;
    if (params.is_object() && params.contains("nodes")) {
        const auto& list = params["nodes"];
        if (!list.is_array() || list.size() > kMaxNodes) {
            throw BenchError(what + ": \"nodes\" must be an array of at most " +
                             std::to_string(kMaxNodes) + " nodes");
        }
        for (std::size_t i = 0; i < list.size(); ++i) {
            nodes_.push_back(make_node(list[i], what + " node " + std::to_string(i)));
            nodes_.back()->set_clock([this] { return now_ns(); });
            widest = std::max(widest, nodes_.back()->ir_width());
        }
    }
    // Nodes of width 8 and 10 give 10. An explicit ir_len may widen the field, but 9 is refused
    // here because the second node's instruction would not fit.
    ir_len_ = widest;
    if (params.is_object() && params.contains("ir_len")) {
        ir_len_ = static_cast<unsigned>(number(params["ir_len"], what + " ir_len", kMaxIrWidth));
        if (ir_len_ < widest) {
            throw BenchError(what + ": ir_len " + std::to_string(ir_len_) +
                             " is below a node's IR width " + std::to_string(widest));
        }
    }
    if (params.is_object() && params.contains("loaded")) {
        const auto& list = params["loaded"];
        std::vector<std::string> names;
        if (!list.is_array()) {
            throw BenchError(what + ": \"loaded\" must be an array of loader names");
        }
        for (const auto& n : list) {
            if (!n.is_string() || n.get<std::string>().empty() ||
                n.get<std::string>().find_first_of(",\n") != std::string::npos) {
                throw BenchError(what + ": \"loaded\" must be an array of loader names");
            }
            names.push_back(n.get<std::string>());
        }
        // Done before the first refresh below, so nodes of these loaders can be found in that
        // pass.
        set_configuration(loader_image(names));
    }
    rom_reg_ = ShiftRegisterDR(4, [this](BitVec& s) {
        // Fetched before rom_nibble_ is used: rom() refreshes presence, which can shorten the ROM
        // and set the nibble back to 0. Indexing first could reach past the new end.
        const std::vector<std::uint32_t> words = rom();
        const std::size_t word = rom_nibble_ / 8;
        // Nibble 10 is word 10 / 8 = 1, shifted by 4 * 2, so bits 8-11 of the first node word.
        // With one node the position wraps to 0 after 16 captures.
        s.set_u64(0, (words[word] >> (4 * (rom_nibble_ % 8))) & 0xF, 4);
        rom_nibble_ = (rom_nibble_ + 1) % (8 * words.size());
    });
    present_.clear();  // the first refresh builds the virtual IR
    loaded_valid_ = false;
    refresh_present();
}

void DebugHub::add_node(std::unique_ptr<HubNode> node) {
    node->set_clock([this] { return now_ns(); });
    ir_len_ = std::max(ir_len_, node->ir_width());
    nodes_.push_back(std::move(node));
    // Clearing both the list and the valid flag defeats the early returns in refresh_present.
    // Loader nodes that are present are therefore reset again, and the selection returns to
    // enumeration.
    present_.clear();
    loaded_valid_ = false;
    refresh_present();
}

std::vector<std::size_t> DebugHub::present() const {
    // Presence is a cache brought up to date on reading. Even this const call can rebuild the
    // virtual IR and drop the selection.
    const_cast<DebugHub*>(this)->refresh_present();
    return present_;
}

unsigned DebugHub::address_bits() const {
    const_cast<DebugHub*>(this)->refresh_present();
    return addr_bits_;
}

std::optional<std::size_t> DebugHub::selected() const {
    if (!selected_) {
        return std::nullopt;
    }
    // selected_ counts present nodes, not declared ones: with nodes 0 and 2 present, a value of 1
    // means declared node 2. No refresh happens here, so the answer is as of the last one.
    return present_[*selected_];
}

void DebugHub::refresh_present() {
    std::vector<std::string> loaded =
        user_mode() ? loaders_of(memory()) : std::vector<std::string>{};
    // Unchanged loader names mean unchanged presence, unless a caller cleared loaded_valid_
    // because the nodes themselves changed.
    if (loaded_valid_ && loaded == loaded_) {
        return;
    }
    loaded_ = std::move(loaded);
    loaded_valid_ = true;
    std::vector<std::size_t> now;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        const std::string& l = nodes_[i]->loader();
        if (l.empty() || std::find(loaded_.begin(), loaded_.end(), l) != loaded_.end()) {
            now.push_back(i);
            // A loader node that comes (back) starts over with its image.
            if (!l.empty() && std::find(present_.begin(), present_.end(), i) == present_.end()) {
                nodes_[i]->reset();
            }
        }
    }
    // Loader names that no node declares change nothing, so selection and register survive them.
    // The length test matters for a hub without nodes: both lists are empty, but the initial
    // length 1 differs from 1 + 1, so the register is still built.
    if (now == present_ && virtual_ir_.length() == ir_len_ + addr_bits_) {
        return;
    }
    present_ = std::move(now);
    addr_bits_ = bit_length(present_.size());
    // The addresses have been renumbered and the field may have another width, so an old selection
    // could point at a different node. The hub restarts in enumeration at the first ROM nibble.
    enumerating_ = true;
    selected_.reset();
    rom_nibble_ = 0;
    virtual_ir_ = ShiftRegisterDR(
        ir_len_ + addr_bits_,
        [this](BitVec& s) {
            s.fill(0, s.size(), false);
            if (selected_) {
                HubNode& n = *nodes_[present_[*selected_]];
                // A node may be narrower than the field: width 8 gives mask 0xFF, and the field's
                // upper bits read 0.
                const std::uint32_t mask = (std::uint32_t{1} << n.ir_width()) - 1;
                s.set_u64(0, n.ir_capture() & mask, ir_len_);
                s.set_u64(ir_len_, *selected_ + 1, addr_bits_);
            }
        },
        [this](const BitVec& s, bool written) {
            // Only a writing scan changes the selection, so the node's IR capture can be read
            // without disturbing it.
            if (written) {
                virtual_ir_update(s);
            }
        });
}

std::vector<std::uint32_t> DebugHub::rom() const {
    const std::vector<std::size_t> idx = present();
    std::vector<std::uint32_t> w;
    // An ir_len of 10 and one node give 0x0A + 0x6E00 + 0x80000 = 0x86E0A.
    w.push_back(ir_len_ | (std::uint32_t{kHubManufacturer} << 8) |
                (static_cast<std::uint32_t>(idx.size()) << 19));
    for (std::size_t k : idx) {
        const HubNodeInfo& i = nodes_[k]->info();
        // The limits make_node puts on the record keep these fields from overlapping. Manufacturer
        // 110, id 4, version 1 and instance 0 give 0x8206E00.
        w.push_back(i.instance | (std::uint32_t{i.manufacturer} << 8) |
                    (std::uint32_t{i.id} << 19) | (std::uint32_t{i.version} << 27));
    }
    return w;
}

void DebugHub::virtual_ir_update(const BitVec& s) {
    // With ir_len_ 10 and 2 address bits, the instruction is bits 0-9 and the address bits 10-11.
    const std::uint64_t address = s.get_u64(ir_len_, addr_bits_);
    const auto instruction = static_cast<std::uint32_t>(s.get_u64(0, ir_len_));
    selected_.reset();
    enumerating_ = address == 0;
    if (enumerating_) {
        rom_nibble_ = 0;
        return;
    }
    if (address > present_.size()) {
        // Both enumeration and selection are off now, so USER0 leads to bypass until another
        // update.
        return;
    }
    selected_ = static_cast<std::size_t>(address - 1);
    HubNode& n = *nodes_[present_[*selected_]];
    n.ir(instruction & ((std::uint32_t{1} << n.ir_width()) - 1));
    // Asked after the instruction is delivered, since that instruction may be what raised the
    // request.
    if (n.take_config_request()) {
        configure_from_flash();
    }
}

bool DebugHub::is_user(std::uint32_t instruction, unsigned index) const {
    const auto op = spec().opcode(index);
    // A device whose instruction list has no opcode at this index matches nothing, so the
    // instruction falls through to the base model.
    return op && *op == instruction;
}

DataRegister& DebugHub::select_dr(std::uint32_t instruction) {
    const bool user1 = is_user(instruction, kUser1);
    const bool user0 = !user1 && is_user(instruction, kUser0);
    if (user0 || user1) {
        // The configuration may have changed since the last scan. Refreshing before a register is
        // handed out keeps the IR length and the selection in step with it.
        refresh_present();
    }
    if (user1) {
        return virtual_ir_;
    }
    if (user0) {
        if (enumerating_) {
            return rom_reg_;
        }
        if (selected_) {
            return nodes_[present_[*selected_]]->dr();
        }
        return bypass_;
    }
    return SramFpga::select_dr(instruction);
}

void DebugHub::instruction_loaded(std::uint32_t instruction) {
    // The base model handles the instruction first, and the configuration from flash then starts
    // from the state it leaves.
    SramFpga::instruction_loaded(instruction);
    if (is_user(instruction, kConfig)) {
        configure_from_flash();
    }
}

void DebugHub::configure_from_flash() {
    const SpiNorFlash* flash = nullptr;
    for (const auto& n : nodes_) {
        // Nodes are asked in declared order and the first flash wins; whether the node is present
        // is not considered.
        if ((flash = n->boot_flash()) != nullptr) {
            break;
        }
    }
    if (!flash) {
        return;  // no flash on the configuration pins: nothing to start from
    }
    // Counted for both routes, the instruction and a node's request, but only once a flash has
    // been found.
    ++config_requests_;
    // Dropping the configuration removes no node from nodes_, only from the present list, so the
    // owner of the flash outlives this call.
    drop_configuration();
    // The flash shifts each byte most significant bit first: the stream is the bytes reversed.
    const auto mem = flash->memory();
    std::vector<std::uint8_t> stream(mem.size());
    for (std::size_t i = 0; i < mem.size(); ++i) {
        std::uint8_t v = mem[i];
        // Reverses the byte by swapping nibbles, then bit pairs, then neighbouring bits: 0x6A
        // becomes 0xA6, then 0xA9, then 0x56.
        v = static_cast<std::uint8_t>((v & 0xF0) >> 4 | (v & 0x0F) << 4);
        v = static_cast<std::uint8_t>((v & 0xCC) >> 2 | (v & 0x33) << 2);
        v = static_cast<std::uint8_t>((v & 0xAA) >> 1 | (v & 0x55) << 1);
        stream[i] = v;
    }
    BitVec bits(stream.size() * 8);
    bits.set_from_bytes(0, stream.data(), bits.size());
    std::size_t used = 0;
    passive_serial(bits, 0, used);
    // Brings in the nodes of the new image at once instead of at the next scan.
    refresh_present();
}

void DebugHub::idle_clocks(std::uint64_t n) {
    SramFpga::idle_clocks(n);
    // The base class takes the clocks first, so the present list is renewed from the state they
    // lead to. Absent nodes get no clocks.
    refresh_present();
    for (std::size_t i : present_) {
        nodes_[i]->idle(n);
    }
}

void DebugHub::reset() {
    SramFpga::reset();
    // Only the hub's access state returns to enumeration. The present list and the virtual IR
    // stay, and no node's reset() is called here.
    enumerating_ = true;
    selected_.reset();
    rom_nibble_ = 0;
}

bool DebugHub::set_fault(const std::string& kind, const nlohmann::json& arg) {
    // The base model has first claim on a fault kind, then the nodes in declared order. The first
    // to accept it ends the search, so a kind shared by two nodes reaches one.
    if (SramFpga::set_fault(kind, arg)) {
        return true;
    }
    for (auto& n : nodes_) {
        if (n->set_fault(kind, arg)) {
            return true;
        }
    }
    return false;
}

nlohmann::json DebugHub::save_state() const {
    nlohmann::json j = SramFpga::save_state();
    nlohmann::json nodes = nlohmann::json::array();
    bool any = false;
    for (const auto& n : nodes_) {
        // Nodes without memory add null, which keeps each entry at its node's index for
        // load_state. If all are null the key is left out.
        nodes.push_back(n->save_state());
        any = any || !nodes.back().is_null();
    }
    if (any) {
        j["nodes"] = std::move(nodes);
    }
    return j;
}

void DebugHub::load_state(const nlohmann::json& state) {
    if (state.is_object() && state.contains("nodes")) {
        const auto& list = state["nodes"];
        // Checked before anything is loaded, so a list of the wrong length leaves every node as it
        // was.
        if (!list.is_array() || list.size() != nodes_.size()) {
            throw BenchError("debug_hub " + name() + " state: \"nodes\" does not match the hub");
        }
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            if (!list[i].is_null()) {
                nodes_[i]->load_state(list[i]);
            }
        }
    }
    SramFpga::load_state(state);
    // The base state may bring another configuration, so presence is worked out again last. A
    // loader node that appears through it gets reset() after its state was loaded.
    refresh_present();
}

namespace {
// The constant exists so that its initialiser runs and registers the test node and the model at
// program start.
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
        // An IR width of 0 is not tested here, because make_node checks the width for every type.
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
