// FPGA with a debug hub: an SRAM-configured FPGA (sram_fpga) whose user instructions reach
// nodes (loader IPs) inside it.
//
// Protocol
// - USER1 (instruction-list index 24) selects the hub's virtual IR: ir_len + addr_bits bits,
//   [node instruction, ir_len bits, shifted first][node address, addr_bits bits].
//   addr_bits is the bit length of the node count N; node i has address i + 1.
//   Update with address 0 (any instruction) selects enumeration and restarts the hub-info ROM;
//   with address 1..N selects that node and gives it the instruction (masked to its IR
//   width); an address above N selects nothing. Capture gives the selected node's IR capture
//   in the instruction field and its address (0 in enumeration).
// - USER0 (index 23) selects the DR of what the virtual IR selected: in enumeration a 4-bit
//   register whose every capture gives the next nibble of the hub-info ROM (least
//   significant first): the hub word, then one word per node. Otherwise the node's DR, or
//   BYPASS when nothing is selected.
// - Hub word: bits 0-7 ir_len, 8-18 manufacturer 0x6E, 19-26 node count N.
//   Node word: bits 0-7 instance, 8-18 manufacturer, 19-26 node id, 27-31 version.
// Every other instruction behaves as on sram_fpga.
//
// Loader nodes: a node declared with "loader": NAME is part of a loader image, not of the hub
// itself. It is present (in the ROM, the node count, the address field) only while the FPGA is
// in user mode with configuration data that begin with the loader marker
//   "TAMSEL-LOADER:" NAME ["," NAME ...] "\n"
// (loader_image() builds such data). Without it the hub lists only its other nodes. Each time
// a loader node appears its logic starts over (HubNode::reset); its flashes keep their cells.
// The configuration instruction (index 28) makes the FPGA start configuration from the flash of
// its loader node's first chip select: the device drops its configuration (the loader nodes
// go) and takes the flash contents, each byte bit-reversed, as a passive-serial stream.
//
// Model name "debug_hub". Parameters: the sram_fpga ones, and
//   nodes   [ { "type": "test", "manufacturer": 110, "id": 4, "version": 1, "instance": 0,
//               "loader": "sfl", ... node-type parameters } ]   default: none (N = 0)
//   ir_len  hub IR width, at least every node's IR width   default: the widest node, else 1
//   loaded  [ NAME ... ]  the FPGA starts configured with a loader image of these loaders
//                         (default: none)
// Node types register a factory under their name; "test" is built in:
//   ir_width (default 8) and dr_length (default 32): under each instruction a register of
//   dr_length bits that captures the last value written under that instruction. Its IR
//   capture is the loaded instruction.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/models/sram_fpga.h"

namespace sim {

class SpiNorFlash;

inline constexpr std::uint16_t kHubManufacturer = 0x6E;

struct HubNodeInfo {
    std::uint16_t manufacturer = kHubManufacturer;
    std::uint8_t id = 0;
    std::uint8_t version = 0;
    std::uint8_t instance = 0;
};

// A node behind the hub. Models of loader IPs implement it.
class HubNode {
  public:
    explicit HubNode(HubNodeInfo info) : info_(info) {}
    virtual ~HubNode() = default;
    const HubNodeInfo& info() const { return info_; }
    // Loader that brings the node ("" = part of the hub).
    const std::string& loader() const { return loader_; }
    void set_loader(std::string name) { loader_ = std::move(name); }
    // The hub's virtual clock.
    void set_clock(std::function<std::uint64_t()> now) { now_ = std::move(now); }
    // The node's logic starts over (its loader image was configured again).
    virtual void reset() {}
    // True once after the node asked the FPGA to start configuration from its flash (the hub
    // asks after each instruction it hands the node).
    virtual bool take_config_request() { return false; }
    // The flash a configuration of the FPGA reads (null: none).
    virtual const SpiNorFlash* boot_flash() const { return nullptr; }
    // Memory for save/load (null when the node keeps none).
    virtual nlohmann::json save_state() const { return nullptr; }
    virtual void load_state(const nlohmann::json& state) { (void)state; }
    // Node-level faults: false for a kind the node does not know.
    virtual bool set_fault(const std::string& kind, const nlohmann::json& arg) {
        (void)kind;
        (void)arg;
        return false;
    }
    virtual unsigned ir_width() const = 0;
    // The node's instruction after a virtual-IR update addressed to it.
    virtual void ir(std::uint32_t instruction) = 0;
    // Shifted out in the instruction field of a virtual-IR scan while the node is selected.
    virtual std::uint32_t ir_capture() { return 0; }
    // The data register under the node's current instruction.
    virtual DataRegister& dr() = 0;
    // Run-Test/Idle clocks of the device, whatever is selected.
    virtual void idle(std::uint64_t clocks) { (void)clocks; }

  protected:
    std::uint64_t now_ns() const { return now_ ? now_() : 0; }

  private:
    HubNodeInfo info_;
    std::string loader_;
    std::function<std::uint64_t()> now_;
};

// Configuration data that carry the loader marker for the named loaders, padded with zeros to
// at least `size` bytes.
std::vector<std::uint8_t> loader_image(const std::vector<std::string>& loaders,
                                       std::size_t size = 0);
// The loaders named by configuration data (empty without the marker).
std::vector<std::string> loaders_of(const std::vector<std::uint8_t>& data);

// Simple node for tests of the access path: one register per instruction that keeps what
// was written under it.
class TestHubNode : public HubNode {
  public:
    TestHubNode(HubNodeInfo info, unsigned ir_width, std::size_t dr_length);
    unsigned ir_width() const override { return ir_width_; }
    void ir(std::uint32_t instruction) override;
    std::uint32_t ir_capture() override { return instruction_; }
    DataRegister& dr() override;

    std::uint32_t instruction() const { return instruction_; }
    // Instructions received, in order.
    const std::vector<std::uint32_t>& instructions() const { return history_; }
    // Last value written under an instruction (empty BitVec when none).
    BitVec value(std::uint32_t instruction) const;
    std::uint64_t idle_clocks() const { return idle_; }
    void idle(std::uint64_t clocks) override { idle_ += clocks; }

  private:
    unsigned ir_width_;
    std::uint32_t instruction_ = 0;
    std::vector<std::uint32_t> history_;
    std::map<std::uint32_t, BitVec> values_;
    std::uint64_t idle_ = 0;
    ShiftRegisterDR reg_;
};

using HubNodeFactory =
    std::function<std::unique_ptr<HubNode>(const HubNodeInfo&, const nlohmann::json& params)>;
void register_hub_node(const std::string& type, HubNodeFactory factory);

class DebugHub : public SramFpga {
  public:
    static constexpr unsigned kUser0 = 23;
    static constexpr unsigned kUser1 = 24;

    DebugHub(DeviceSpec spec, const nlohmann::json& params);
    std::string model() const override { return "debug_hub"; }

    static constexpr unsigned kConfig = 28;

    unsigned hub_ir_length() const { return ir_len_; }
    // Of the nodes present now.
    unsigned address_bits() const;
    // Declared nodes, present or not.
    std::size_t node_count() const { return nodes_.size(); }
    HubNode& node(std::size_t i) { return *nodes_.at(i); }
    // The first declared node of this type (null when none).
    template <class T>
    T* find_node() {
        for (auto& n : nodes_) {
            if (auto* t = dynamic_cast<T*>(n.get())) {
                return t;
            }
        }
        return nullptr;
    }
    // Declared indices of the nodes present now, in hub order.
    std::vector<std::size_t> present() const;
    // The hub-info ROM words: the hub word, then one per present node.
    std::vector<std::uint32_t> rom() const;
    // Selected node (declared index); nullopt in enumeration or with nothing selected.
    std::optional<std::size_t> selected() const;
    // Configurations started by the configuration instruction.
    unsigned config_requests() const { return config_requests_; }

    bool set_fault(const std::string& kind, const nlohmann::json& arg) override;
    nlohmann::json save_state() const override;
    void load_state(const nlohmann::json& state) override;

  protected:
    // A node a derived model brings itself (after the bench-file nodes); the hub's IR grows to
    // its width.
    void add_node(std::unique_ptr<HubNode> node);
    // A node's loader changed: presence is worked out again.
    void nodes_changed() { loaded_valid_ = false; }

    DataRegister& select_dr(std::uint32_t instruction) override;
    void instruction_loaded(std::uint32_t instruction) override;
    void idle_clocks(std::uint64_t n) override;
    void reset() override;

  private:
    bool is_user(std::uint32_t instruction, unsigned index) const;
    void virtual_ir_update(const BitVec& stage);
    // Follows the configuration: loader nodes come and go with their image.
    void refresh_present();
    void configure_from_flash();

    std::vector<std::unique_ptr<HubNode>> nodes_;
    std::vector<std::size_t> present_;
    std::vector<std::string> loaded_;  // loaders of the current configuration
    bool loaded_valid_ = false;
    unsigned config_requests_ = 0;
    unsigned ir_len_ = 1;
    unsigned addr_bits_ = 1;
    bool enumerating_ = true;
    std::optional<std::size_t> selected_;  // index into present_
    std::size_t rom_nibble_ = 0;
    ShiftRegisterDR virtual_ir_;
    ShiftRegisterDR rom_reg_;
};

}  // namespace sim
