// Quad-SPI flash loader: the debug-hub node (id 11, or 6 on old loader images) of a loader image
// inside an FPGA that drives one or two identical serial NOR flashes (sim/flash/spi_nor.h) in
// parallel. The IP clocks the flashes itself: a frame handed over under a node instruction is
// played on the flashes at Capture-DR of the scan that asks for it, and the flash's answers are
// in what that scan shifts out, one bit late (the flash's output of clock j at bit j + 1).
//
// Frames are in wire order: frame bit 0 is the first bit on the flash's data line, each byte
// most significant bit first (so an image byte carried as it is reaches the flash bit-reversed).
//
// Node instructions (8-bit IR) and their data registers under the hub's USER0:
//   0    start configuration of the FPGA from the first flash (taken when the IR is updated)
//   1    2 bits, the flash select: 2 = every flash (answers from the first), 1 = the second
//        flash; anything else reaches no flash. 2 after every configuration of the image.
//   2    49 bits: the command frame, latched at Update-DR.
//   3, 19, 4, 20, 5, 21   49 bits: play the latched frame's first 8 + n bits, n = 0, 8, 16,
//        24, 32, 40 (21: the JEDEC read, five answer bytes); the scan shifts out the answers.
//        0xB7 / 0xE9 played here switch the IP's page-transfer addresses to 32 / 24 bits.
//   8    268 bits: the first frame of a page transfer, latched at Update-DR.
//   24   268 bits: each scan plays 33 bytes of the latched frame (the one of instruction 8, then
//        the one the previous 24 scan left) and latches its own. A transfer is T = 1 + A/8 +
//        256 x count bytes (A = 24 or 32 address bits, 32 also for the opcodes 0x12 and 0x13;
//        count = the flashes): opcode and address to every selected flash, then the data bytes
//        interleaved, byte k to flash k mod count. The flashes are deselected after byte T.
//   9    starts an on-chip compare group: from now on every data byte a transfer reads is
//        compared with the byte the frame carries at its place.
//   25   1 bit: 1 when a group was started, compared at least one byte and found no mismatch;
//        loading 25 ends the group.
//   16   status (no data register); also ends pin mode.
//   250  5 bits per scan, one flash clock at Update-DR: bit 4 chip select (1 = high), bits 0-3
//        the data lines IO3..IO0 (word bit b = IO(3 - b)), sampled as the flash's protocol says.
//   255  release: the IP gives the flashes back; access must be asked for again.
//   Every other code has a 1-bit register.
// IR capture (every virtual-IR scan that selects the node): the IP status: bit 7 access
// granted, bit 6 the flashes may be in another protocol (retry other modes), bits 1-5 the
// flash count. Access is granted `grant_us` after the first instruction 16 since the image was
// configured (or since the last release), or never. Frames reach the flashes only with access.
//
// Node type "qpfl" (bench "nodes" entry, with "id": 11, usually "loader": "qpfl"). Parameters:
//   flashes            [ SpiNorParams objects ]  1 or 2, identical parts (required)
//   grant_us           grant delay in microseconds, or null: never   default 0
//   retry_other_modes  status bit 6                                   default true
//   ir_width           node IR width, 8 to 16                         default 8
// Faults: "grant_never" (bool), the flash faults of spi_nor with an extra "flash" index
// (default 0) in their argument object ("stuck_bit", "flip_bit"), or "stay_busy" (bool, every
// flash). Saved state: the flashes' memories and registers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sim/flash/spi_nor.h"
#include "sim/models/debug_hub.h"
#include "sim/models/loader_flashes.h"

namespace sim {

inline constexpr std::uint8_t kQpflNodeId = 11;
inline constexpr std::uint8_t kQpflOldNodeId = 6;

class QpflLoaderNode : public HubNode {
  public:
    struct Config {
        unsigned ir_width = 8;
        std::vector<SpiNorParams> flashes;
        std::optional<std::uint64_t> grant_ns = 0;
        bool retry_other_modes = true;
    };
    static constexpr std::size_t kMaxFlashes = 2;
    static constexpr std::size_t kFrameBits = 49;
    static constexpr std::size_t kTransferBits = 268;
    static constexpr std::size_t kBytesPerShift = 33;
    // Throws BenchError for unknown keys and bad values.
    static Config config_from_json(const nlohmann::json& params);

    QpflLoaderNode(HubNodeInfo info, Config cfg);
    ~QpflLoaderNode() override;

    unsigned ir_width() const override { return cfg_.ir_width; }
    void ir(std::uint32_t instruction) override;
    std::uint32_t ir_capture() override;
    DataRegister& dr() override;
    void reset() override;
    bool take_config_request() override;
    const SpiNorFlash* boot_flash() const override { return flashes_.front().get(); }
    nlohmann::json save_state() const override;
    void load_state(const nlohmann::json& state) override;
    bool set_fault(const std::string& kind, const nlohmann::json& arg) override;

    std::size_t flash_count() const { return flashes_.size(); }
    SpiNorFlash& flash(std::size_t i) { return *flashes_.at(i); }
    bool granted() const;
    std::uint32_t instruction() const { return instruction_; }
    // Instructions received since the loader image was configured, in order.
    const std::vector<std::uint32_t>& instructions() const { return history_; }
    std::uint8_t flash_select() const { return select_; }
    bool address_32() const { return address_32_; }
    // Transfers completed (all T bytes played) and bytes compared on chip so far.
    std::uint64_t transfers() const { return transfers_; }
    std::uint64_t compared_bytes() const { return compared_; }

  private:
    // The flashes a frame reaches now, in order; empty without access.
    std::vector<SpiNorFlash*> targets() const;
    // Plays a command frame's first n_bits on the targets; out receives the answers one bit late.
    void play_command(unsigned n_bits, BitVec& out);
    // Plays up to 33 bytes of the latched transfer frame; out as for play_command.
    void play_transfer(BitVec& out);
    void end_transfer();
    void release();

    Config cfg_;
    std::vector<std::unique_ptr<SpiNorFlash>> flashes_;
    std::uint32_t instruction_ = 0;
    std::vector<std::uint32_t> history_;
    std::optional<std::uint64_t> request_ns_;  // first status instruction since the release
    bool config_request_ = false;

    std::uint8_t select_ = 2;
    bool address_32_ = false;
    BitVec command_;  // the latched command frame
    BitVec frame_;    // the latched transfer frame

    // The page transfer in progress: bytes played so far of its T, and what it is.
    bool transfer_open_ = false;
    std::uint64_t transfer_pos_ = 0;
    std::uint64_t transfer_len_ = 0;
    unsigned header_ = 0;
    std::vector<SpiNorFlash*> transfer_targets_;
    std::uint64_t transfers_ = 0;

    bool compare_ = false;
    bool mismatch_ = false;
    std::uint64_t group_compared_ = 0;
    std::uint64_t compared_ = 0;

    FlashPins pins_;

    ShiftRegisterDR idle_;
    ShiftRegisterDR select_reg_;
    ShiftRegisterDR command_reg_;
    ShiftRegisterDR execute_reg_;
    ShiftRegisterDR load_reg_;
    ShiftRegisterDR transfer_reg_;
    ShiftRegisterDR compare_reg_;
    ShiftRegisterDR pins_reg_;
};

}  // namespace sim
