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
// Speed mode: the device has a debug hub (debug_hub.h; its parameters apply). An SRAM
// configuration whose data begin with the loader marker of "lokuda_pb" (speedmode_image())
// brings the programming-block IP, hub node 24 (LokudaPbIp below), which works on the same
// flash with the same busy times while the design runs.
//
// Model name "lokuda". Parameters (bench-file "params"; those of debug_hub and sram_fpga also
// apply):
//   program_us, erase_us (busy times, default 320 / 350000), isp_us (10000), bgp_us (350000),
//   feature_word (default the database's feature_id), pb_memories (the IP's memory count M,
//   1..16, default 4), pb_depth (log2 of a memory's 32-bit words D, 0..12, default 8).
// Faults: "status_fail" (the status always reads 0), "icb_refused" (the option block takes no
// word; the status reads 0 after one), "stuck_byte" n (byte n keeps its erased
// cells when programmed), "erase_refused" b (block b, 1..5, keeps its cells when erased or
// cleared), "pb_ip_absent" (the speed-mode image brings no IP node), "pb_ip_chunk_fail" n (the
// n-th chunk the IP takes after it appears, counted from 1, is not written and reports a
// failed memory).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/models/debug_hub.h"

namespace sim {

class LokudaFpga;

// The programming-block IP of the speed-mode image (hub node 24, IR 4 bits). It takes one flash
// block at a time: start (10) resets it, after 50 idle clocks the operation register (5, 4 bits:
// erase, blank check, program, verify) takes the operation; then per chunk of W = 2^D words the
// address register (1, 23 bits, word address) and the data (2: 32 W bits, or 1 bit for an
// operation without program and verify) followed by 32 W idle clocks that move the chunk into
// memory (chunk k goes to memory k mod M; a scan before the move ends loses the chunk, a chunk
// for a busy memory overflows: both fail that memory). Chunks are worked in order: the first of
// a start erases its block when asked (erase_us), blank check and verify compare at once,
// programming ANDs one flash word (64 or 128 bits) per program_us. Status (3, 3M + 20 - D bits):
// per memory bit 0 holds a chunk, 1 still moving it in, 2 failed (until the next start); then the
// count of completed chunks. Info (4, 32 bits): M in bits 0-7, D in 8-15. Wait (6): 1 bit.
class LokudaPbIp : public HubNode {
  public:
    static constexpr std::uint8_t kNodeId = 24;
    LokudaPbIp(LokudaFpga& device, unsigned memories, unsigned depth);

    unsigned ir_width() const override { return 4; }
    void ir(std::uint32_t instruction) override;
    std::uint32_t ir_capture() override { return instruction_; }
    DataRegister& dr() override;
    void idle(std::uint64_t clocks) override;
    void reset() override;
    bool set_fault(const std::string& kind, const nlohmann::json& arg) override;
    // The design stops: what is not being worked is lost.
    void abort();

    unsigned memories() const { return memories_; }
    unsigned depth() const { return depth_; }
    // Starts, chunks taken and chunks failed since the IP appeared.
    unsigned starts() const { return starts_; }
    std::uint64_t chunks() const { return serial_; }
    unsigned failures() const { return failures_; }

  private:
    struct Chunk {
        std::uint32_t word_address = 0;
        unsigned memory = 0;
        unsigned operation = 0;
        std::vector<std::uint8_t> data;
        std::uint64_t move_clocks = 0;  // idle clocks still needed to move it into memory
        std::uint64_t ready_ns = 0;     // in memory from then
        bool worked = false;            // its flash work is done (it ends at done_ns)
        std::uint64_t done_ns = 0;
        bool bad = false;
    };
    unsigned words() const { return 1u << depth_; }
    void take_chunk(const BitVec& stage);
    void work(Chunk& chunk, std::uint64_t start);
    void advance();  // works and completes the chunks whose time has come
    void fail(unsigned memory);

    LokudaFpga& device_;
    unsigned memories_;
    unsigned depth_;
    std::uint32_t instruction_ = 0;
    unsigned operation_ = 0;
    std::uint64_t reset_clocks_ = 0;
    std::uint32_t address_ = 0;
    std::optional<Chunk> moving_;
    std::vector<Chunk> queue_;  // in memory, in order
    std::vector<bool> failed_;
    std::uint64_t issued_ = 0;
    std::uint64_t completed_ = 0;
    bool erased_ = false;
    std::uint64_t engine_free_ns_ = 0;
    unsigned starts_ = 0;
    std::uint64_t serial_ = 0;
    unsigned failures_ = 0;
    std::optional<std::uint64_t> fail_chunk_;

    ShiftRegisterDR operation_reg_;
    ShiftRegisterDR address_reg_;
    ShiftRegisterDR data_reg_;
    ShiftRegisterDR one_bit_;
    ShiftRegisterDR status_reg_;
    ShiftRegisterDR info_reg_;
};

class LokudaFpga : public DebugHub {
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
    // The programming-block IP (present only under the speed-mode image).
    LokudaPbIp& pb_ip() { return *pb_ip_; }
    // Configuration data of the speed-mode image, `bytes` long.
    static std::vector<std::uint8_t> speedmode_image(std::size_t bytes);

    bool set_fault(const std::string& kind, const nlohmann::json& arg) override;
    nlohmann::json save_state() const override;
    void load_state(const nlohmann::json& state) override;

  protected:
    void capture_ir(BitVec& stage) override;
    void instruction_loaded(std::uint32_t instruction) override;
    DataRegister& select_dr(std::uint32_t instruction) override;

  private:
    friend class LokudaPbIp;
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
    void program_bytes(std::uint32_t at, const std::uint8_t* data, std::uint32_t bytes, int region);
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
    bool icb_refused_ = false;
    std::optional<std::uint32_t> stuck_byte_;
    std::optional<unsigned> erase_refused_;
    LokudaPbIp* pb_ip_ = nullptr;  // owned by the hub

    ShiftRegisterDR address_;
    ShiftRegisterDR read_;
    ShiftRegisterDR program_;
    ShiftRegisterDR icb_program_;
    ShiftRegisterDR status_reg_;
    ShiftRegisterDR bsr_capture_;
    ShiftRegisterDR bsr_drive_;
};

}  // namespace sim
