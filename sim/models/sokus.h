// SOKUS configuration devices: the VDN4/8/16 flash with its in-system programming registers
// (model "sokus"), and the VDNE devices (model "vdne"), a CPLD whose debug hub holds one node
// that behaves like a VDN device.
//
// Flash: 16-bit words (word w = bytes 2w, 2w+1 of a programming file, little-endian), erased to
// 0xFFFF, in erase blocks that start at the word addresses of the device's first "pcf" entry's
// first "sokus" set (its silicon ID too); size from its device_bit_count. Instructions are
// instruction-list indices of the database entry; flash commands count only in ISC and while
// not busy:
//   5  enter ISC (read mode); its 2-bit DR sets the mode: 1 erase, 2 program, 3 read. Capture:
//      10b (bit 1 = ok) in ISC and not busy, else 00b
//   7  leave ISC
//   10 23-bit address register; capture bit 1 = ok
//   11 ERASE: a 23-bit address; its update erases the block holding it (VDN: in erase mode;
//      busy for erase_ms). Capture bits 1..0 are the status: 10b ready, 01b busy, 00b failed
//   12 program: each 16-bit update ANDs the word into the addressed word (bits only clear; in
//      program mode), then the address moves on; busy for program_us. A word while busy is
//      lost. Capture: the status as under 11
//   15 read: each 18-bit capture gives 10b and the addressed word in bits 2-17, then the
//      address moves on
//   18 start configuration (outside ISC): the FPGA starts when the done bit (word 0x8000 bit
//      13) is programmed
//   21 silicon ID: 18-bit capture, bit 1 ok, bits 2-9 the ID's high byte at address 0, its low
//      byte at address 1
//   the fixed code 0x059 reads the 32-bit ID 0x0100A0DD
// A VDNE node also needs, after every entry to ISC: the 2-bit erase set-up (index 43, value
// with bit 0 set) before an ERASE update erases; one set-up per ISC session, so each block
// erase needs ISC left and entered again. Without an armed set-up an ERASE update in program
// mode opens its block for programming ("program set-up"); words of a block not opened are
// ignored.
//
// VDNE device: IDCODE 0x020A40DD under 0x006 (and after reset); USER1 0x00E selects the hub's
// 11-bit virtual IR (bits 0-9 the node instruction, bit 10 the node address), USER0 0x00C its
// data: with address 0 a 4-bit register whose captures give the nibbles of the hub word
// 0x08086E0A and the node word 0x03806E00, low nibble first; with address 1 the node's DR.
//
// Params: "silicon_id" (default from the database), "erase_ms" (default 300), "program_us"
// (default 200). VDNE also "hub_words" [hub, node].
// Faults: "stuck" {"word", "bit", "value"}, "erase_error" true (the erase ends with status 00b
// and leaves the block), "busy" true (never ready), "busy_word" n (programming word n leaves
// the device busy for good), "isc_refused" true (the mode capture reads 00b). null clears.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/models/debug_hub.h"

namespace sim {

// The VDN flash and its registers, as a hub node: a VDN device drives it from its own IR, a
// VDNE hub from the virtual IR.
class SokusNode : public HubNode {
  public:
    static constexpr std::uint32_t kVdnIdcode = 0x0100A0DD;
    static constexpr std::uint32_t kIdcodeOpcode = 0x059;
    static constexpr std::uint32_t kDoneWord = 0x8000;
    static constexpr unsigned kDoneBit = 13;

    SokusNode(const DeviceSpec& spec, const nlohmann::json& params, bool vdne);

    unsigned ir_width() const override { return 10; }
    void ir(std::uint32_t opcode) override;
    // Idle clocks under the start-configuration instruction start the FPGA.
    void idle_clocks(std::uint64_t n);
    DataRegister& dr() override;
    bool set_fault(const std::string& kind, const nlohmann::json& arg) override;
    nlohmann::json save_state() const override;
    void load_state(const nlohmann::json& state) override;

    // Whether an opcode is one of the node's own (the others select BYPASS).
    bool handles(std::uint32_t opcode) const;

    std::size_t size_words() const { return words_.size(); }
    std::uint16_t word(std::uint32_t address) const;
    void set_word(std::uint32_t address, std::uint16_t value) { words_.at(address) = value; }
    const std::vector<std::uint32_t>& blocks() const { return blocks_; }
    std::uint16_t silicon_id() const { return silicon_id_; }
    bool in_isc() const { return isc_; }
    unsigned mode() const { return mode_; }
    std::uint32_t address() const { return address_; }
    bool done() const { return ((words_[kDoneWord] >> kDoneBit) & 1u) == 0; }
    unsigned erases() const { return erases_; }
    unsigned lost_words() const { return lost_words_; }
    unsigned ignored_words() const { return ignored_words_; }
    unsigned config_requests() const { return config_requests_; }
    bool configured() const { return configured_; }

  private:
    enum Reg : unsigned {
        kNone,
        kMode,
        kAddress,
        kErase,
        kProgram,
        kRead,
        kSiid,
        kSetup,
        kId,
    };
    bool busy() const;
    void settle();
    unsigned status();
    std::size_t block_of(std::uint32_t address) const;
    void erase_update(std::uint32_t address);
    void program_update(std::uint16_t value);
    std::optional<std::uint32_t> op(unsigned index) const { return spec_.opcode(index); }

    DeviceSpec spec_;
    bool vdne_;
    std::vector<std::uint16_t> words_;
    std::vector<std::uint32_t> blocks_;
    std::uint16_t silicon_id_ = 0;
    std::uint64_t erase_us_ = 300000;
    std::uint64_t program_us_ = 200;

    Reg reg_ = kNone;
    bool isc_ = false;
    unsigned mode_ = 0;
    std::uint32_t address_ = 0;
    std::uint64_t busy_until_ns_ = 0;
    std::optional<std::size_t> erasing_;
    bool error_ = false;
    bool erase_armed_ = false;
    bool erase_used_ = false;
    std::set<std::size_t> program_setup_;
    unsigned erases_ = 0;
    unsigned lost_words_ = 0;
    unsigned ignored_words_ = 0;
    unsigned config_requests_ = 0;
    bool configured_ = false;
    bool config_pending_ = false;
    std::uint64_t config_idle_ = 0;

    struct Stuck {
        std::uint32_t word;
        unsigned bit;
        bool value;
    };
    std::vector<Stuck> stuck_;
    bool erase_error_ = false;
    bool stuck_busy_ = false;
    std::optional<std::uint32_t> busy_word_;
    bool isc_refused_ = false;

    ShiftRegisterDR mode_dr_, address_dr_, erase_dr_, program_dr_, read_dr_, siid_dr_, setup_dr_,
        id_dr_, bypass_;
};

// A VDN4/8/16 device: the flash node driven by the device's own instructions.
class SokusDevice : public GenericDevice {
  public:
    SokusDevice(DeviceSpec spec, const nlohmann::json& params);
    std::string model() const override { return "sokus"; }
    SokusNode& flash() { return node_; }
    bool set_fault(const std::string& kind, const nlohmann::json& arg) override;
    nlohmann::json save_state() const override { return node_.save_state(); }
    void load_state(const nlohmann::json& state) override { node_.load_state(state); }

  protected:
    DataRegister& select_dr(std::uint32_t instruction) override;
    void instruction_loaded(std::uint32_t instruction) override;
    void idle_clocks(std::uint64_t n) override { node_.idle_clocks(n); }

  private:
    SokusNode node_;
};

// A VDNE device: a CPLD whose debug hub holds one SOKUS node.
class VdneDevice : public GenericDevice {
  public:
    static constexpr std::uint32_t kIdcode = 0x020A40DD;
    static constexpr std::uint32_t kUser0 = 0x00C;
    static constexpr std::uint32_t kUser1 = 0x00E;

    VdneDevice(DeviceSpec spec, const nlohmann::json& params);
    std::string model() const override { return "vdne"; }
    SokusNode& flash() { return node_; }
    bool set_fault(const std::string& kind, const nlohmann::json& arg) override;
    nlohmann::json save_state() const override { return node_.save_state(); }
    void load_state(const nlohmann::json& state) override { node_.load_state(state); }

  protected:
    DataRegister& select_dr(std::uint32_t instruction) override;
    void reset() override;
    void idle_clocks(std::uint64_t n) override { node_.idle_clocks(n); }

  private:
    SokusNode node_;
    std::uint32_t hub_word_ = 0x08086E0A;
    std::uint32_t node_word_ = 0x03806E00;
    bool enumerating_ = true;
    bool selected_ = false;
    unsigned nibble_ = 0;
    ShiftRegisterDR virtual_ir_, rom_;
};

}  // namespace sim
