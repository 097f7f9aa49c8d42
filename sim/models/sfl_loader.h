// Serial flash loader: the debug-hub node (id 4) of a loader image inside an FPGA that connects
// JTAG to one to three cascaded serial NOR flashes (sim/flash/spi_nor.h), one per chip select.
// Every register is modelled bit by bit at the loader's side: the loader cannot know how long a
// scan will be, it acts on each clock and at Update-DR.
//
// Node instruction (the loader instruction) and data register (under the hub's USER0):
//
// Version 0, basic loader (stream mode)
//   2, 4     27-bit registers: first and last clock of this device's window, counted from
//            Capture-DR of the stream scan.
//   8        stream mode: a 1-bit register. Inside the window the flash is selected, takes TDI
//            on each clock, and the register loads the flash's output of that clock instead of
//            TDI; outside the window the register is a plain 1-bit stage. So the bit captured
//            one clock later is the flash's answer to the clock before: the window's last
//            clock (the spare bit) only brings out the last answer and does not clock the
//            flash, whose chip select rises after the whole bytes before it. A window whose
//            other clocks are not whole bytes ends off a byte boundary: the command is not
//            done.
//   other    idle (1-bit register).
// Versions 1 to 3, enhanced loader (load/execute pairs)
//   pairs    load/execute 1/16 (8 bits: an opcode), 0x002/0x020 (40: silicon-ID read),
//            0x100/0x200 (16: opcode and a byte), 11/27 (24), 0x400/0x800 (32, or 40 while the
//            loader's addresses are 32 bits), 10/26 (48: word program), 4/64 and 8/128 (2080:
//            page program, page read). Each is a shift stage of that length (bit 0 = the first
//            of the bits that stay), latched at Update-DR: in a chain the frame is what stays.
//   load     nothing reaches the flash; the register reads 0.
//   execute  at Capture-DR the flash is selected and the latched frame is played, one bit per
//            clock; the flash is released after the frame's last bit (a trailing partial byte
//            is not seen by the flash). The flash's output of clock j is shifted out at frame
//            bit j + 1 (ones past the frame). At Update-DR the scan's own stage becomes the
//            latched frame.
//   0xA00    8-bit access register: 0xA5 broadcasts every frame to all flashes (answers come
//            from chip select 0), 0x00 selects chip select 0, 1 << n chip select n; any other
//            value selects no flash. 0x00 after every configuration.
//   0x111    1-bit register: 1 = the loader's own addresses are 32 bits wide.
//   0xAAA    pin mode: each 5-bit scan is one flash clock at Update-DR: bit 4 chip select
//            (1 = high, idle), bits 0-3 the data lines IO3..IO0 (word bit b = IO(3 - b)). The
//            flash samples them as its protocol says: IO0 alone (single), IO1 IO0 (dual), IO3
//            to IO0 (quad). Any other instruction ends a transaction left open.
//   0xFFF    idle; 0xF00 close (ends any transaction); other values idle.
// Versions 2 and 3 add the speed-mode registers (2100 bits on version 2, 2108 on version 3; A =
// 24 address bits, 32 while 0x111 is set; P = 256):
//   65       page program: bits 0-7 a command of its own (0x06, or 0: none), bits 16-23 the
//            program opcode, the A-bit address from bit 24, then P data bytes. Each 65 scan
//            plays the frame latched by the 65 scan before it, at its Capture-DR; an all-zero
//            frame does nothing.
//   9        read command: opcode 0x03 in bits 0-7, the A-bit address from bit 8; the page is
//            read at Update-DR (prefetch). Restarts the CRC slots.
//   129      each scan returns the page of the previous command from bit 9 + A, stores that
//            page's CRC-16/XMODEM (over the flash bytes) in the next of 512 slots, and reads
//            the page of the command it carries at Update-DR (no command: nothing pending).
//   137      8192 bits: slot s at bits 16s (bit 16s + k = CRC bit k); the slots restart after
//            it; a pending read survives it.
//   An enable pattern (0xA5 loaded under 1) drops the pending program frame, the pending page
//   and the slots.
// Frames reach the flash only after the access grant.
//
// Timing chosen for the cascaded set-ups: a frame goes to the chip select that the access
// register names when the frame is played (at the execute scan, or the stream scan), not when
// it was loaded.
//
// Virtual-IR capture (the grant status): enhanced: bit 11 granted, bit 10 I/O recovery
// allowed, bits 6-9 the chip-select count; basic: bit 3 granted. The grant comes `grant_us`
// after the node's first instruction (since the loader image was configured), or never.
//
// Node type "sfl" (bench "nodes" entry, with "id": 4, "version" 0-3, usually "loader": "sfl").
// Parameters:
//   flashes       [ SpiNorParams objects ]  1 to 3, chip select 0 first (required)
//   chip_selects  count in the grant status, 0-15   default: the number of flashes
//   grant_us      grant delay in microseconds, or null: never   default 0
//   io_recovery   bit 10 of the grant status        default true
//   ir_width      node IR width, 4 to 24             default 12
// Faults: "grant_never" (bool), "grant_delay_us" (number); the flash faults of spi_nor with an
// extra "cs" (default 0) in their argument object ("stuck_bit", "flip_bit"), or "stay_busy"
// (bool, every flash).
// Saved state: the flashes' memories and registers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sim/flash/spi_nor.h"
#include "sim/models/debug_hub.h"
#include "sim/models/loader_flashes.h"

namespace sim {

inline constexpr std::uint8_t kSflNodeId = 4;

class SflLoaderNode : public HubNode {
  public:
    struct Config {
        unsigned ir_width = 12;
        std::vector<SpiNorParams> flashes;
        unsigned chip_selects = 0;
        std::optional<std::uint64_t> grant_ns = 0;
        bool io_recovery = true;
    };
    static constexpr std::size_t kMaxFlashes = 3;
    // Throws BenchError for unknown keys and bad values.
    static Config config_from_json(const nlohmann::json& params);

    SflLoaderNode(HubNodeInfo info, Config cfg);
    ~SflLoaderNode() override;

    unsigned ir_width() const override { return cfg_.ir_width; }
    void ir(std::uint32_t instruction) override;
    std::uint32_t ir_capture() override;
    DataRegister& dr() override;
    void reset() override;
    const SpiNorFlash* boot_flash() const override { return flashes_.front().get(); }
    nlohmann::json save_state() const override;
    void load_state(const nlohmann::json& state) override;
    bool set_fault(const std::string& kind, const nlohmann::json& arg) override;

    bool enhanced() const { return info().version >= 1; }
    std::size_t flash_count() const { return flashes_.size(); }
    SpiNorFlash& flash(std::size_t cs) { return *flashes_.at(cs); }
    bool granted() const;
    std::uint32_t instruction() const { return instruction_; }
    // Instructions received since the loader image was configured, in order.
    const std::vector<std::uint32_t>& instructions() const { return history_; }
    std::uint8_t access() const { return access_; }
    bool address_32() const { return address_32_; }
    Config& config() { return cfg_; }

  private:
    enum class Mode {
        Idle,
        Load,
        Execute,
        WindowStart,
        WindowEnd,
        Stream,
        Access,
        Address32,
        Pins,
        SpeedProgram,
        SpeedReadLoad,
        SpeedRead,
        SpeedCrc
    };
    class Wire;
    class FrameRegister;
    class StreamRegister;

    Mode mode_of(std::uint32_t instruction) const;
    // Frame register length of the current load or execute instruction.
    std::size_t frame_length() const;
    // The flashes a frame reaches now, chip select order; empty before the grant.
    std::vector<SpiNorFlash*> targets();
    bool speed_mode() const { return info().version >= 2; }
    unsigned address_bits() const { return address_32_ ? 32 : 24; }
    // Speed mode: the page program a 65 frame carries; the page read a 9/129 frame carries
    // (fetched at once, so that the next scan returns it).
    void play_program(const BitVec& frame);
    void fetch(const BitVec& frame);
    void reset_speed();

    Config cfg_;
    std::vector<std::unique_ptr<SpiNorFlash>> flashes_;
    std::uint32_t instruction_ = 0;
    Mode mode_ = Mode::Idle;
    std::vector<std::uint32_t> history_;
    std::optional<std::uint64_t> first_ir_ns_;

    BitVec latch_;  // the last frame latched
    std::uint8_t access_ = 0;
    bool address_32_ = false;
    std::uint32_t window_start_ = 0;
    std::uint32_t window_end_ = 0;

    FlashPins pins_;

    std::unique_ptr<Wire> wire_;
    std::unique_ptr<FrameRegister> frame_;
    std::unique_ptr<StreamRegister> stream_;
    ShiftRegisterDR idle_;
    ShiftRegisterDR window_start_reg_;
    ShiftRegisterDR window_end_reg_;
    ShiftRegisterDR access_reg_;
    ShiftRegisterDR address32_reg_;
    ShiftRegisterDR pins_reg_;

    // Speed mode (versions 2 and 3).
    std::size_t speed_length_ = 0;    // data register: 2100 bits (version 2), 2108 (version 3)
    BitVec program_latch_;            // the last 65 frame, played by the next 65 scan
    std::vector<std::uint8_t> page_;  // the page fetched for the last read command
    bool page_valid_ = false;
    std::vector<std::uint16_t> slots_;  // CRCs of the pages returned since the last read-out
    ShiftRegisterDR speed_program_reg_;
    ShiftRegisterDR speed_read_load_reg_;
    ShiftRegisterDR speed_read_reg_;
    ShiftRegisterDR speed_crc_reg_;
};

// CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection, no final XOR).
std::uint16_t crc16_xmodem(const std::uint8_t* data, std::size_t n);

}  // namespace sim
