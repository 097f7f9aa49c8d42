// LOKUDA non-volatile FPGA: the SRAM-configured FPGA (sram_fpga.h) with its on-chip flash.
// The flash map comes from the database's flash constants (pcf entry 1, "internal_flash"):
// the option block (ICB, entry 6) from byte 0, the done bits (entry 8: address and the flash
// word width, 64 or 128), and the blocks UFM1, UFM0, CFM2, CFM1, CFM0 (entries 1..5). The flash
// is byte addressed and erased to 0xFF; the address register (instruction 10, 23 bits, most
// significant bit first) holds a 32-bit word address.
//
// In ISP (instruction 5, or 6 with the I/O clamp; 10,000 us to enter) or background
// programming (25, 350,000 us, the design keeps running):
//   44 ISC_PROGRAM      each DR write ANDs 4 bytes into UFM/CFM at the address, then the
//                       address moves on (320 us busy); it wraps inside its 2048-byte page, so
//                       every page must be addressed
//   45 DSM_ICB_PROGRAM  the same for the option block and the done bits
//   13/14/15 read       each DR capture reads 4 bytes and moves on (same wrap); the feature
//                       address (0x80005 for a 64-bit, 0x80009 for a 128-bit word) reads the
//                       feature word
//   11 ISC_ERASE        at (block << 20) | 0x7FFFF erases block 1..5, at another address the
//                       2048-byte page holding it (inside its block); 350,000 us busy
//   47 DSM_CLEAR        erases the whole flash; 350,000 us busy
//   48 status           1 bit: 1 when not busy and no operation failed since the last read
// A command while busy, outside ISP, at an address of another region or past the flash fails
// (status 0) and changes nothing. Leaving ISP (7) with both done words (0xF0A51236, most
// significant bit first, at the done address and one flash word further) configures the device
// from its flash: user mode, memory() = the CFM blocks. Leaving background programming (26)
// keeps the running design.
//
// Boundary scan (database "bsr": cells, 3 bits each): instruction 1 captures the pins and
// takes a preload; 6 enters ISP with the I/Os held at the preload; 2 drives the I/Os from the
// register (each update is a drive). io_events() records clamp, tri-state and drive events.
//
// Model name "lokuda". Parameters (bench-file "params"; those of sram_fpga also apply):
//   program_us, erase_us (busy times, default 320 / 350000), isp_us (10000), bgp_us (350000),
//   feature_word (default the database's feature_id).
// Faults: "status_fail" (the status always reads 0), "stuck_byte" n (byte n keeps its erased
// cells when programmed), "erase_refused" b (block b, 1..5, keeps its cells when erased or
// cleared).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/models/sram_fpga.h"

namespace sim {

class LokudaFpga : public SramFpga {
  public:
    static constexpr unsigned kClampCapture = 1;
    static constexpr unsigned kClampDrive = 2;
    static constexpr unsigned kEnableIspClamp = 6;
    static constexpr unsigned kIscErase = 11;
    static constexpr unsigned kReadLow = 13;
    static constexpr unsigned kReadHigh = 14;
    static constexpr unsigned kBgpEnable = 25;
    static constexpr unsigned kBgpExit = 26;
    static constexpr unsigned kIscProgram = 44;
    static constexpr unsigned kPage = 2048;
    static constexpr std::uint32_t kDoneWord = 0xF0A51236;

    struct Block {
        std::uint32_t start = 0;
        std::uint32_t bytes = 0;
    };
    struct IoEvent {
        enum class Kind { Clamp, TriState, Drive, Released } kind;
        std::uint64_t time_ns;
        BitVec vector;  // the register driven or held (3 bits per cell)
    };
    // One erase or clear the flash carried out.
    struct EraseEvent {
        enum class Kind { Block, Page, Clear } kind;
        std::uint32_t address;  // byte address of the page or block (0 for a clear)
    };

    LokudaFpga(DeviceSpec spec, const nlohmann::json& params);
    std::string model() const override { return "lokuda"; }

    // Flash bytes, indexed by byte address.
    const std::vector<std::uint8_t>& flash_bytes() const { return flash_; }
    std::vector<std::uint8_t>& flash_bytes() { return flash_; }
    // Blocks: 0 the option block, 1..5 UFM1..CFM0.
    const std::array<Block, 6>& blocks() const { return blocks_; }
    std::uint32_t done_address() const { return done_addr_; }
    unsigned word_width() const { return width_; }
    // The stored 32-bit word at a byte address (little-endian).
    std::uint32_t word_at(std::uint32_t byte_address) const;
    bool done_words_valid() const;
    bool in_flash_isp() const { return isp_; }
    bool in_background() const { return bgp_; }
    bool clamped() const { return clamped_; }
    unsigned bsr_cells() const { return cells_; }
    // Preloaded boundary-scan register (instruction 1).
    const BitVec& preload() const { return preload_; }
    const std::vector<IoEvent>& io_events() const { return io_events_; }
    const std::vector<EraseEvent>& erase_events() const { return erase_events_; }
    // Program writes carried out into each block (0 option block and done bits, 1..5).
    const std::array<std::uint64_t, 6>& program_counts() const { return program_counts_; }
    // Regions programmed, in order, each once per run of writes (0 option block and done bits).
    const std::vector<int>& region_log() const { return region_log_; }
    void clear_logs();
    // Times the device configured itself from its flash.
    unsigned flash_configurations() const { return flash_configs_; }

    bool set_fault(const std::string& kind, const nlohmann::json& arg) override;
    nlohmann::json save_state() const override;
    void load_state(const nlohmann::json& state) override;

  protected:
    void capture_ir(BitVec& stage) override;
    void instruction_loaded(std::uint32_t instruction) override;
    DataRegister& select_dr(std::uint32_t instruction) override;

  private:
    bool is_op(std::uint32_t opcode, unsigned index) const;
    bool ready();  // in ISP or background, entered long enough ago, not busy
    // Region of a byte address: 0 option block or done bits, 1..5 a block, -1 none.
    int region_of(std::uint32_t byte_address) const;
    void advance();
    void program(const BitVec& stage, bool icb);
    std::uint32_t read();
    void erase();
    void clear();
    void erase_range(std::uint32_t start, std::uint32_t bytes);
    void leave(bool background);
    bool flash_marks_good() const;

    std::array<Block, 6> blocks_{};
    std::uint32_t done_addr_ = 0;
    unsigned width_ = 128;
    std::uint32_t feature_word_ = 0;
    std::uint64_t program_us_ = 320, erase_us_ = 350000, isp_us_ = 10000, bgp_us_ = 350000;
    std::vector<std::uint8_t> flash_;
    std::uint32_t addr_ = 0;  // word address
    bool isp_ = false;
    bool bgp_ = false;
    bool clamped_ = false;
    bool error_ = false;
    std::uint64_t ready_ns_ = 0;
    std::uint64_t busy_until_ns_ = 0;
    unsigned flash_configs_ = 0;

    unsigned cells_ = 0;
    BitVec pins_;
    BitVec preload_;
    std::vector<IoEvent> io_events_;
    std::vector<EraseEvent> erase_events_;
    std::array<std::uint64_t, 6> program_counts_{};
    std::vector<int> region_log_;

    bool status_fail_ = false;
    std::optional<std::uint32_t> stuck_byte_;
    std::optional<unsigned> erase_refused_;

    ShiftRegisterDR address_;
    ShiftRegisterDR read_;
    ShiftRegisterDR program_;
    ShiftRegisterDR icb_program_;
    ShiftRegisterDR status_reg_;
    ShiftRegisterDR bsr_capture_;
    ShiftRegisterDR bsr_drive_;
};

}  // namespace sim
