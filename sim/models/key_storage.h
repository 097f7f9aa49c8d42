// Design-security key and fuse storage of an SRAM FPGA: a volatile key kept while the device is
// powered, a non-volatile key in one-time fuses, security and tamper fuses that can only be set,
// and the key status register. The SRAM FPGA model owns one for every device whose family has a
// key-programming code and hands it the instruction loads, idle clocks, pin levels and resets it
// sees.
//
// Codes by device family: 0 (6, 49, 50), 1 (7, 54, 55), 2 (45), 3 (53), 4 (8, 9, 18, 51),
// 5 (44). What each code's device does is described in docs/bench-format.md ("Key storage").
// Key bits never leave the component: its registers capture zeros, its saved state holds only
// fuse bits and whether a volatile key is present, and it records nothing of the data shifted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/device.h"

namespace sim {

class KeyStorage {
  public:
    // Instruction-list indices the storage acts on.
    static constexpr unsigned kBypass = 0;
    static constexpr unsigned kProgramMode = 12;  // codes 0-3 enter programming mode
    static constexpr unsigned kConfigIo = 22;     // codes 4 and 5 enter programming mode
    static constexpr unsigned kSense = 28;        // re-reads the fuses into the status register
    static constexpr unsigned kOptionFuses = 29;
    static constexpr unsigned kArmKey = 30;
    static constexpr unsigned kKeyProgram = 31;
    static constexpr unsigned kVolatileKey = 32;
    static constexpr unsigned kStatus = 33;
    static constexpr unsigned kSecurityFuse = 34;
    static constexpr unsigned kVolatileExclusiveFuse = 35;
    static constexpr unsigned kTamperFuseCode0 = 36;
    static constexpr unsigned kKeyMode = 37;
    static constexpr unsigned kFactory = 40;
    static constexpr unsigned kArmKeyCode5 = 52;
    static constexpr unsigned kArmTamper = 53;
    static constexpr unsigned kTamperProgram = 54;

    // Status bits. Code 0 keeps its non-volatile key in bit 3 alone and its tamper fuse in bit 1;
    // the others set bits 1 and 3 for a non-volatile key.
    static constexpr std::uint32_t kVolatileKeyBit = 1u << 0;
    static constexpr std::uint32_t kNvKeyBits = (1u << 1) | (1u << 3);
    static constexpr std::uint32_t kCode0NvKeyBit = 1u << 3;
    static constexpr std::uint32_t kCode0TamperBit = 1u << 1;
    static constexpr std::uint32_t kSecurityBit = 1u << 2;
    static constexpr std::uint32_t kBit4 = 1u << 4;  // volatile exclusive (2, 4), tamper (5)
    static constexpr std::uint32_t kCode4KeyModeBit = 1u << 8;
    static constexpr std::uint32_t kCode5VolatileErrorBit = 1u << 15;
    static constexpr std::uint32_t kCode5NvErrorBit = 1u << 17;

    struct Config {
        unsigned code = 1;
        unsigned status_bits = 4;
        unsigned key_bits = 128;
        unsigned option_fuse_bits = 32;          // code 0: fuse data under instruction 29
        std::uint64_t key_idle = 1024;           // idle clocks that program a key
        std::uint64_t fuse_idle = 100;           // idle clocks that blow a security or tamper fuse
        std::uint64_t mode_idle = 100;           // idle clocks after instruction 37
        std::uint64_t pulse_idle = 10000;        // code 5: idle clocks of one fuse pulse
        unsigned nv_pulses = 264;                // code 5: pulses that program the whole key
        std::uint64_t tamper_arm_idle = 100000;  // code 5: idle clocks under instruction 53
        std::uint64_t factory_idle = 100000;     // idle clocks under instruction 40
        std::uint64_t sense_us = 50000;          // fuse sense after instruction 28
        bool idcode_needs_factory = false;       // IDCODE reads 0 until factory mode
        std::uint32_t fuses = 0;                 // fuse bits blown at the start (status layout)
    };

    // Fuse groups a "fuse_stuck" fault can name.
    enum class Fuse { Key, Security, Tamper, VolatileExclusive, Option };

    // The code of a device family, none for families without key storage.
    static std::optional<unsigned> code_for_family(unsigned family);
    // The storage of a device: its family's code (or the "code" parameter), with "params"
    // overriding the code's defaults; null when the device has no key storage. Throws
    // BenchError naming `what` for a bad parameter.
    static std::unique_ptr<KeyStorage> make(const DeviceSpec& spec, const nlohmann::json& params,
                                            const std::string& what,
                                            std::function<std::uint64_t()> now_ns,
                                            std::function<bool()> scan_writes);

    KeyStorage(Config cfg, std::function<std::uint64_t()> now_ns,
               std::function<bool()> scan_writes);
    ~KeyStorage();
    KeyStorage(const KeyStorage&) = delete;
    KeyStorage& operator=(const KeyStorage&) = delete;

    const Config& config() const { return cfg_; }

    // Hooks from the device. `index` is the instruction-list index of the loaded instruction
    // (none for an opcode the device does not list).
    void instruction_loaded(std::optional<unsigned> index);
    // The data register of an instruction, null when the storage has none for it.
    DataRegister* select_dr(std::optional<unsigned> index);
    void idle_clocks(std::uint64_t n);
    void pins_changed(unsigned levels);
    // Test-Logic-Reset.
    void reset();
    // Power off and on: the volatile key and every mode are lost, fuses stay.
    void power_cycle();
    // The IDCODE instruction reads 0 until factory mode. The IDCODE that Test-Logic-Reset
    // selects still answers, so the chain can be read.
    bool idcode_blocked() const {
        return cfg_.idcode_needs_factory && !factory_mode_ && !selected_by_reset_;
    }

    // "fuse_stuck": a fuse group name, a list of them, or false/null to clear every group.
    bool set_fault(const std::string& kind, const nlohmann::json& arg);
    nlohmann::json save_state() const;
    void load_state(const nlohmann::json& state);

    // What tests look at.
    // The live status word (what a sense would latch).
    std::uint32_t status() const;
    std::uint32_t fuses() const { return fuses_; }
    bool has_volatile_key() const { return volatile_present_; }
    // Key bits as the device holds them (empty when unknown: never saved).
    const std::vector<std::uint8_t>& volatile_key() const { return volatile_key_; }
    const std::vector<std::uint8_t>& nv_key() const { return nv_key_; }
    const std::vector<std::uint8_t>& option_fuses() const { return option_fuses_; }
    bool key_mode() const { return key_mode_; }
    bool programming_mode() const { return programming_; }
    bool factory_mode() const { return factory_mode_; }
    // Programming attempts that ended without effect since construction (too few idle clocks,
    // a wrong length, a missing enable), for tests that check a refusal.
    unsigned refusals() const { return refusals_; }

  private:
    // A shift stage that captures zeros (or the status) and counts its shifts. Like any device
    // in a chain it sees every clock of a scan (devices nearer TDO take their bits through
    // it) and keeps the last bits: a scan shorter than the stage is refused, a longer one is
    // not.
    class Register : public DataRegister {
      public:
        using CaptureFn = std::function<void(BitVec& stage)>;
        using UpdateFn = std::function<void(const BitVec& stage, std::uint64_t shifted)>;
        Register(std::size_t length, CaptureFn capture, UpdateFn update)
            : stage_(length),
              length_(length),
              on_capture_(std::move(capture)),
              on_update_(std::move(update)) {}
        ~Register() override;
        void capture() override;
        bool shift(bool tdi) override;
        void update(bool written) override;
        // The stage's length of the next capture (the status register's compare mode).
        void set_length(std::size_t n) { length_ = n; }

      private:
        BitVec stage_;
        std::size_t length_;
        std::uint64_t shifted_ = 0;
        CaptureFn on_capture_;
        UpdateFn on_update_;
    };

    // Work that the next idle clocks finish.
    enum class Pending {
        None,
        Option,
        NvKey,
        VolatileKey,
        Security,
        VolatileExclusive,
        Tamper,
        ModeEntry,
        Pulse,
        TamperArm,
        Factory
    };

    bool is(unsigned index) const { return current_ && *current_ == index; }
    bool programming_pins() const { return (pins_ & 24u) == 16u; }
    // Whether the idle clocks count now (code 0 needs its programming pins).
    bool pins_ok() const { return cfg_.code != 0 || programming_pins(); }
    void start(Pending what, std::uint64_t need);
    void drop_pending();
    void finish_pending();
    void blow(std::uint32_t bits, Fuse group);
    bool stuck(Fuse group) const { return stuck_.count(group) != 0; }
    std::uint32_t nv_key_bits() const { return cfg_.code == 0 ? kCode0NvKeyBit : kNvKeyBits; }
    void take_key(const BitVec& stage, std::vector<std::uint8_t>& into);
    void refresh_latch();
    void capture_status(BitVec& stage);

    Config cfg_;
    std::function<std::uint64_t()> now_ns_;
    std::function<bool()> scan_writes_;

    std::optional<unsigned> current_;
    unsigned pins_ = 0xFFFFFFFFu;
    std::uint32_t fuses_ = 0;
    std::uint32_t latch_ = 0;
    bool sensing_ = false;
    std::uint64_t sense_done_ns_ = 0;
    bool volatile_present_ = false;
    bool volatile_error_ = false;
    std::vector<std::uint8_t> volatile_key_;
    std::vector<std::uint8_t> nv_key_;
    std::vector<std::uint8_t> option_fuses_;
    bool key_mode_ = false;
    bool programming_ = false;  // key and fuse instructions act only here; left by a reset
    bool armed_ = false;
    bool tamper_armed_ = false;
    bool factory_mode_ = false;
    bool after_reset_ = true;
    bool selected_by_reset_ = true;
    unsigned pulses_ = 0;
    bool key_loaded_ = false;  // code 5: the key is in, the pulses follow

    Pending pending_ = Pending::None;
    std::uint64_t pending_need_ = 0;
    std::uint64_t pending_idle_ = 0;
    std::vector<std::uint8_t> pending_data_;

    std::set<Fuse> stuck_;
    unsigned refusals_ = 0;

    Register status_;
    Register key_;
    Register option_;
    Register strobe_;
};

}  // namespace sim
