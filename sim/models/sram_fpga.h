// SRAM-configured FPGA: takes its configuration bitstream through the JTAG configure
// instruction or the passive-serial pins, checks it (sram_bitstream.h) and raises CONF_DONE
// only for a whole, good bitstream. The start-up instruction and its idle clocks put a
// configured device into user mode. A variant ("pugabon": true) adds the internal-flash
// words that an SRAM-configured PUGABON device keeps beside its SRAM.
//
// Model name "sram_fpga". Parameters (bench-file "params"; each overrides the database):
//   status_length  status register length       default: database pcf[0] dr_length, else 10
//   condone_index  CONF_DONE bit of it          default: database condone_index, else 5
//   startup_tck    idle clocks of start-up      default: database jtag_program_startup_tck,
//                                               else 0
//   iocsr_bits     IOCSR register length        default: database iocsr_bits, else 0 (none)
//   clear_us       time the configuration memory needs to clear after the configure
//                  instruction, before it takes data   default: database
//                  jtag_program_initialize_microsec, else 0
//   clear_idle     Run-Test/Idle clocks it needs under the configure instruction before it
//                  takes data   default: 8192 for a database device configured in
//                  Run-Test/Idle mode (jtag_program_initialize_in_rti), else 0
//   needs_factory  the device takes configuration data only after the factory instruction
//                  (index 40) since power-up   default: database need_factory_instr
//                  Bits shifted under the configure instruction before all of these are met
//                  are lost, so the stream that follows is refused.
//   bitstream_bits configuration data it takes  default: database bitstream_bits, else 0
//                                               (any); a stream with other data is refused
//   pugabon        internal-flash variant       default false; then:
//     flash_width    W, 64 or 128               default 128
//     flash_v        block-8 value V, B = V/4   default 0x800
//     flash_words    internal-flash size        default 4096 32-bit words
//     feature_word   word at the feature address default 0x4C4B4431
//     flash_good     flash starts programmed    default false (erased)
//     erase_us / program_us  busy times         default 350000 / 320
//   keys           key storage parameters (key_storage.h), for a family with a key code
//
// Faults (set_fault; false or null clears):
//   "corrupt" n            flips stream bit n counted from the sync word (true: bit 64, the
//                          first data bit) of every bitstream received
//   "conf_done_stuck_low"  CONF_DONE never rises
//   "ps_refuse_at_reset"   passive serial refused before any bit (code 1, 0 bits used)
//   "ps_reject_at_bit" k   passive serial refused after k bits of this device's stream
//   "flash_stuck_word" a   PUGABON: internal-flash word a keeps its erased cells when
//                          programmed, while the status reports the program done
//   "fuse_stuck" ...       a key-storage fuse group that will not blow (key_storage.h)
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/device.h"

namespace sim {

class KeyStorage;

class SramFpga : public Device {
  public:
    // Instruction-list indices the model acts on.
    static constexpr unsigned kIdcode = 3;
    static constexpr unsigned kEnableIsp = 5;
    static constexpr unsigned kExitIsp = 7;
    static constexpr unsigned kFlashAddress = 10;
    static constexpr unsigned kConfigure = 12;
    static constexpr unsigned kFlashRead = 15;
    static constexpr unsigned kStatus = 16;
    static constexpr unsigned kStartup = 19;
    static constexpr unsigned kConfigIo = 22;
    static constexpr unsigned kFactory = 40;
    static constexpr unsigned kFlashProgram = 45;
    static constexpr unsigned kFlashErase = 47;
    static constexpr unsigned kFlashStatus = 48;

    struct Config {
        unsigned status_length = 10;
        unsigned condone_index = 5;
        std::uint64_t startup_tck = 0;
        std::size_t iocsr_bits = 0;
        std::uint64_t clear_us = 0;
        std::uint64_t clear_idle = 0;
        bool needs_factory = false;
        std::uint64_t bitstream_bits = 0;
        bool pugabon = false;
        unsigned flash_width = 128;
        std::uint32_t flash_v = 0x800;
        std::size_t flash_words = 4096;
        std::uint32_t feature_word = 0x4C4B4431;
        bool flash_good = false;
        std::uint64_t erase_us = 350000;
        std::uint64_t program_us = 320;
    };

    // What the model saw: every instruction load and every DR scan (bits between Capture-DR
    // and Update-DR).
    struct Event {
        enum class Kind { Instruction, Data } kind;
        int index;  // instruction-list index of the instruction, -1 when it has none
        std::uint32_t opcode;
        std::uint64_t length;  // DR bits (0 for an instruction)
        bool written;          // the DR scan carried write data
    };

    SramFpga(DeviceSpec spec, const nlohmann::json& params);
    ~SramFpga() override;
    std::string model() const override { return "sram_fpga"; }

    // Design-security key and fuses; null for a family that keeps no key.
    KeyStorage* keys() { return keys_.get(); }
    const KeyStorage* keys() const { return keys_.get(); }
    // Power off and on: the configuration and the volatile key are lost, fuses stay.
    void power_cycle();

    const Config& config() const { return cfg_; }
    bool conf_done() const { return conf_done_; }
    bool user_mode() const { return user_mode_; }
    // Configuration data of the last good bitstream (empty while unconfigured).
    const std::vector<std::uint8_t>& memory() const { return memory_; }
    // Bits received under the configure instruction since it was last loaded.
    std::size_t received_bits() const { return acc_.size(); }
    // Why the last bitstream was refused (empty after a good one).
    const std::string& last_error() const { return last_error_; }
    const std::vector<Event>& events() const { return events_; }
    void clear_events() { events_.clear(); }
    // Last IOCSR data written under the config-io instruction, and how many times.
    const BitVec& iocsr() const { return iocsr_data_; }
    unsigned iocsr_writes() const { return iocsr_writes_; }

    // Internal flash (PUGABON variant; empty otherwise).
    const std::vector<std::uint32_t>& flash() const { return flash_; }
    std::vector<std::uint32_t>& flash() { return flash_; }
    // Addresses of the four words that make the flash good, in programming order.
    std::vector<std::uint32_t> flash_mark_addresses() const;
    std::uint32_t feature_address() const;
    bool flash_good() const;
    bool in_isp() const { return isp_; }

    bool on_passive_serial_chain() const override { return true; }
    unsigned passive_serial(const BitVec& bits, std::size_t offset, std::size_t& used) override;
    bool set_fault(const std::string& kind, const nlohmann::json& arg) override;
    nlohmann::json save_state() const override;
    void load_state(const nlohmann::json& state) override;

  protected:
    // Configured and in user mode with these configuration data (a loaded state, a stream
    // taken by another path); drop_configuration is nCONFIG.
    void set_configuration(std::vector<std::uint8_t> data);
    void drop_configuration();

    void capture_ir(BitVec& stage) override;
    void instruction_loaded(std::uint32_t instruction) override;
    DataRegister& select_dr(std::uint32_t instruction) override;
    void idle_clocks(std::uint64_t n) override;
    void pins_changed(unsigned levels) override;
    void reset() override;

  private:
    // Accumulates every bit shifted under the configure instruction once the memory has
    // cleared; TDO stays 0.
    class ConfigRegister : public DataRegister {
      public:
        explicit ConfigRegister(SramFpga& owner, BitVec& acc) : owner_(owner), acc_(acc) {}
        void capture() override {}
        bool shift(bool tdi) override;
        void shift_block(const BitVec& in, std::size_t ioff, std::size_t n, BitVec& out,
                         std::size_t ooff) override;
        void update(bool) override {}

      private:
        SramFpga& owner_;
        BitVec& acc_;
    };

    // Counts the bits of each DR scan for the event list and forwards to the real register.
    class CountingRegister : public DataRegister {
      public:
        explicit CountingRegister(SramFpga& owner) : owner_(owner) {}
        void select(DataRegister* inner) { inner_ = inner; }
        void capture() override;
        bool shift(bool tdi) override;
        void shift_block(const BitVec& in, std::size_t ioff, std::size_t n, BitVec& out,
                         std::size_t ooff) override;
        void update(bool written) override;

      private:
        SramFpga& owner_;
        DataRegister* inner_ = nullptr;
        std::uint64_t count_ = 0;
    };

    std::optional<unsigned> index_of(std::uint32_t opcode) const;
    bool is(std::uint32_t opcode, unsigned index) const;
    void record(const Event& e);
    void begin_configuration();
    bool takes_data();
    void finish_configuration();
    // Checks a received stream after the corrupt fault; a good one becomes the configuration
    // memory.
    bool check(BitVec& stream);
    bool busy() const;
    void flash_erase();
    void flash_program(std::uint32_t value);
    std::uint32_t flash_read() const;

    Config cfg_;
    std::map<std::uint32_t, unsigned> index_by_opcode_;
    std::uint32_t current_ = 0;

    BitVec acc_;
    bool configuring_ = false;
    // Since the configure instruction: when it was loaded, the idle clocks under it, and
    // whether the memory has cleared and takes data.
    std::uint64_t configure_ns_ = 0;
    std::uint64_t configure_idle_ = 0;
    bool cleared_ = false;
    bool factory_loaded_ = false;
    bool conf_done_ = false;
    bool user_mode_ = false;
    std::uint64_t startup_idle_ = 0;
    std::vector<std::uint8_t> memory_;
    std::string last_error_;

    BitVec iocsr_data_;
    unsigned iocsr_writes_ = 0;

    std::vector<std::uint32_t> flash_;
    bool isp_ = false;
    bool flash_error_ = false;
    std::uint32_t flash_addr_ = 0;
    std::uint64_t busy_until_ns_ = 0;

    std::optional<std::size_t> corrupt_bit_;
    bool conf_done_stuck_low_ = false;
    bool ps_refuse_at_reset_ = false;
    std::optional<std::size_t> ps_reject_at_bit_;
    std::optional<std::size_t> flash_stuck_word_;

    std::vector<Event> events_;

    std::unique_ptr<KeyStorage> keys_;

    ConfigRegister config_reg_;
    ShiftRegisterDR idcode_;
    ShiftRegisterDR status_;
    ShiftRegisterDR iocsr_;
    ShiftRegisterDR flash_address_;
    ShiftRegisterDR flash_read_;
    ShiftRegisterDR flash_program_;
    ShiftRegisterDR flash_status_;
    CountingRegister counting_;
};

}  // namespace sim
