// NAND flash loader: the debug-hub node (id 12, or the old id 7) of a loader image inside an
// FPGA that drives the pins of one NAND flash (sim/flash/nand.h). Each data-register scan is
// one bus cycle of the flash, acted on at the scan's Capture-DR (reads) or Update-DR (writes).
//
// Node instruction (5-bit IR) and data register (under the hub's USER0):
//   16  idle (1-bit register)
//   17  information, 17 bits captured: bits 0-13 the reserved block area start in units of
//       128 KiB, bit 14 large-page command set, bit 15 16-bit bus, bit 16 flash access granted
//   18  data write: a bus-width register; each scan that carries data is one write cycle
//   19  data read: a bus-width register; each scan reads one bus word at Capture-DR, whatever
//       its length (a 1-bit scan skips a word)
//   20  command cycle: the low byte of a bus-width register, at Update-DR
//   21  address cycle: the same
//   22  page header: an 8-bit register. At the first capture after the instruction the loader
//       reads one page of data words from the flash (as data reads would) and each capture
//       returns the next header byte: byte k covers segments 4k..4k+3 of 32 words in bits 7..4
//       (segment 4k in bit 7), a set bit marking the segment uniform in every 512-word group of
//       the page, the bit four places lower its value (1: all ones, 0: all zeros).
//   other  idle
// Bus cycles reach the flash only after the access grant.
//
// Node type "npfl" (bench "nodes" entry, with "id": 12, usually "loader": "npfl"). Parameters:
//   part       the NAND part of data/nand_flash.json (required)
//   flash      overrides of the part's fields (NandParams::from_json names, "bad_blocks" ...)
//   rba_start  reserved block area start in bytes, a multiple of 0x20000   default: the last
//              2 % of the part, rounded up to 128 KiB
//   grant_us   grant delay in microseconds after the node's first instruction, or null: never
//              default 0
// Faults: "grant_never" (bool), "grant_delay_us" (number), and the flash faults of
// sim/flash/nand.h.
// Saved state: the flash memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sim/flash/nand.h"
#include "sim/models/debug_hub.h"

namespace sim {

inline constexpr std::uint8_t kNpflNodeId = 12;

class NpflLoaderNode : public HubNode {
  public:
    struct Config {
        NandParams flash;
        std::uint32_t rba_start = 0;  // bytes
        std::optional<std::uint64_t> grant_ns = 0;
    };
    // Throws BenchError for unknown keys and bad values.
    static Config config_from_json(const nlohmann::json& params);
    // The reserved block area start the loader takes by default: the last 2 % of the part.
    static std::uint32_t default_rba_start(const NandParams& flash);

    NpflLoaderNode(HubNodeInfo info, Config cfg);

    unsigned ir_width() const override { return 5; }
    void ir(std::uint32_t instruction) override;
    DataRegister& dr() override;
    void reset() override;
    nlohmann::json save_state() const override { return flash_->save_state(); }
    void load_state(const nlohmann::json& state) override { flash_->load_state(state); }
    bool set_fault(const std::string& kind, const nlohmann::json& arg) override;

    NandFlash& flash() { return *flash_; }
    bool granted() const;
    std::uint32_t instruction() const { return instruction_; }
    // Instruction loads since the loader image was configured.
    std::uint64_t instruction_loads() const { return loads_; }
    std::uint32_t info_word() const;
    const Config& config() const { return cfg_; }

  private:
    void compute_header();

    Config cfg_;
    std::unique_ptr<NandFlash> flash_;
    std::uint32_t instruction_ = 16;
    std::uint64_t loads_ = 0;
    std::optional<std::uint64_t> first_ir_ns_;
    std::vector<std::uint8_t> header_;
    std::size_t header_index_ = 0;
    bool header_fresh_ = false;

    ShiftRegisterDR idle_;
    ShiftRegisterDR info_;
    ShiftRegisterDR write_;
    ShiftRegisterDR read_;
    ShiftRegisterDR command_;
    ShiftRegisterDR address_;
    ShiftRegisterDR header_reg_;
};

}  // namespace sim
