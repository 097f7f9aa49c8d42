// Device base for the bench: one TAP controller, an instruction register and data registers
// selected by the current instruction. Models derive from Device and register a factory under
// the name that bench files give as "model".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/bits.h"
#include "sim/tap.h"

namespace sim {

class VirtualClock;

// What the device database (or a test) says about a device.
struct DeviceSpec {
    std::string name;
    unsigned ir_length = 0;
    std::optional<std::uint32_t> idcode;  // none: the device has no IDCODE register
    std::uint32_t idcode_mask = 0xFFFFFFFF;
    std::map<unsigned, std::uint32_t> instructions;  // instruction-list index -> opcode
    // The device's database object as read ("pcf", "configuration", ...), and the
    // "device_info" record its "info" names; null for devices the database does not have.
    // Models read what they need beyond the fields above from these.
    nlohmann::json entry;
    nlohmann::json info;
    // Opcode of instruction-list index i, or nullopt when undefined.
    std::optional<std::uint32_t> opcode(unsigned index) const;
    std::uint32_t bypass() const;
};

// A data register as the TAP sees it.
class DataRegister {
  public:
    virtual ~DataRegister() = default;
    virtual void capture() = 0;
    // One Shift-DR clock: returns the bit presented on TDO, takes tdi.
    virtual bool shift(bool tdi) = 0;
    // n Shift-DR clocks at once; must equal n calls of shift().
    virtual void shift_block(const BitVec& in, std::size_t ioff, std::size_t n, BitVec& out,
                             std::size_t ooff);
    // written: the scan carried write data for this device (the bit path always says true).
    virtual void update(bool written) = 0;
};

// A fixed-length shift stage with capture and update hooks: covers BYPASS, IDCODE and most
// registers of real devices.
class ShiftRegisterDR : public DataRegister {
  public:
    using CaptureFn = std::function<void(BitVec& stage)>;
    using UpdateFn = std::function<void(const BitVec& stage, bool written)>;
    explicit ShiftRegisterDR(std::size_t length, CaptureFn on_capture = {},
                             UpdateFn on_update = {});
    std::size_t length() const { return stage_.size(); }
    BitVec& stage() { return stage_; }
    void capture() override;
    bool shift(bool tdi) override;
    void shift_block(const BitVec& in, std::size_t ioff, std::size_t n, BitVec& out,
                     std::size_t ooff) override;
    void update(bool written) override;

  private:
    BitVec stage_;
    CaptureFn on_capture_;
    UpdateFn on_update_;
};

class Device {
  public:
    explicit Device(DeviceSpec spec);
    virtual ~Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const DeviceSpec& spec() const { return spec_; }
    const std::string& name() const { return spec_.name; }
    unsigned ir_length() const { return spec_.ir_length; }
    virtual std::string model() const = 0;

    // Power-up: the TAP in Test-Logic-Reset with its reset instruction.
    void power_on();
    // One TCK: returns TDO (1 when not shifting: the line idles high).
    bool clock(bool tms, bool tdi);
    // n clocks with TMS 0 in a shift state (the fast path); equal to n calls of clock(0, .).
    void shift_block(const BitVec& in, std::size_t ioff, std::size_t n, BitVec& out,
                     std::size_t ooff);
    // n clocks with TMS 0 in Run-Test/Idle.
    void idle(std::uint64_t n);
    Tap state() const { return state_; }
    // Current instruction (low 32 bits of the IR).
    std::uint32_t instruction() const { return instruction_; }
    // Set by the server before Capture-DR and again before Update-DR: whether its scan writes
    // data to this device. Scans of the bit path always count as writes.
    void set_written(bool w) { written_ = w; }
    bool written() const { return written_; }

    void attach_clock(const VirtualClock* clock) { clock_ = clock; }

    // Hooks for models and bench files.
    // Whether the device sits on the cable's passive-serial daisy chain (its configuration
    // pins wired to the cable). A device without them, like the generic one, is only on the
    // JTAG chain: the server's download passes it by.
    virtual bool on_passive_serial_chain() const { return false; }
    // Passive-serial data: consume bits from `bits` starting at `offset`; set `used` to the
    // bits taken. 0 = configured; 1 or 2 = refused (the generic device refuses with 2).
    virtual unsigned passive_serial(const BitVec& bits, std::size_t offset, std::size_t& used);
    // Active-serial transaction (devices with a serial flash); false = not supported.
    virtual bool active_serial(const std::uint8_t* command, unsigned command_bits,
                               std::uint8_t* read, unsigned read_bits, unsigned& code);
    // Direct pins changed on the cable.
    virtual void pins_changed(unsigned levels) { (void)levels; }
    // Device-level faults: returns false for a kind the model does not know.
    virtual bool set_fault(const std::string& kind, const nlohmann::json& arg);
    // Memory for save/load (null when the model keeps none).
    virtual nlohmann::json save_state() const { return nullptr; }
    virtual void load_state(const nlohmann::json& state) { (void)state; }

  protected:
    // Value shifted out of Shift-IR (low two bits 01 by the standard).
    virtual void capture_ir(BitVec& stage);
    // Instruction after Update-IR or reset.
    virtual void instruction_loaded(std::uint32_t instruction) { (void)instruction; }
    virtual DataRegister& select_dr(std::uint32_t instruction) = 0;
    virtual void reset() {}
    virtual void idle_clocks(std::uint64_t n) { (void)n; }
    virtual std::uint32_t reset_instruction() const;
    std::uint64_t now_ns() const;

    ShiftRegisterDR bypass_;

  private:
    void enter(Tap s);

    DeviceSpec spec_;
    Tap state_ = Tap::TestLogicReset;
    ShiftRegisterDR ir_;
    std::uint32_t instruction_ = 0;
    DataRegister* dr_ = nullptr;
    bool written_ = true;
    const VirtualClock* clock_ = nullptr;
};

// Model registry: "generic" and whatever later models add.
using DeviceFactory =
    std::function<std::unique_ptr<Device>(const DeviceSpec&, const nlohmann::json& params)>;
void register_model(const std::string& name, DeviceFactory factory);
std::unique_ptr<Device> make_device(const std::string& model, const DeviceSpec& spec,
                                    const nlohmann::json& params = nlohmann::json::object());

// Generic device: BYPASS and IDCODE; every other instruction selects BYPASS.
// Fault "idcode" (a 32-bit number, or text such as "0x12345678"): the IDCODE register
// answers that value instead of the database's.
class GenericDevice : public Device {
  public:
    explicit GenericDevice(DeviceSpec spec);
    std::string model() const override { return "generic"; }
    bool set_fault(const std::string& kind, const nlohmann::json& arg) override;

  protected:
    DataRegister& select_dr(std::uint32_t instruction) override;

  private:
    ShiftRegisterDR idcode_;
    std::uint32_t idcode_value_ = 0;
    std::optional<std::uint32_t> idcode_opcode_;  // looked up once: decode runs every scan
};

// Device database (data/devices.json): the devices by name.
class DeviceDatabase {
  public:
    // Reads $TAMSEL_DATA_DIR/devices.json (else the built-in data directory). A missing file
    // gives an empty database; a malformed one throws BenchError.
    static const DeviceDatabase& instance();
    static DeviceDatabase parse(const nlohmann::json& j);
    // The entry, else the built-in description of the demo devices, else nullopt.
    std::optional<DeviceSpec> find(const std::string& name) const;
    const std::map<std::string, DeviceSpec>& devices() const { return devices_; }
    // The database object of any device, with or without a JTAG port (null when unknown).
    const nlohmann::json* entry(const std::string& name) const;

  private:
    std::map<std::string, DeviceSpec> devices_;
    std::map<std::string, nlohmann::json> entries_;
};

struct BenchError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace sim
