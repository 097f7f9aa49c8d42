// Partial-reconfiguration controller: the node (manufacturer 110, id 113) that a user design
// puts on an FPGA's debug hub to take partial bitstreams (include/kelvo/pr_bitstream.h) over
// JTAG, 16 bits at a time.
//
// Node instructions (4-bit IR): 1 idle/load, 2 double PR cycle, 3 start, 4 reset, 5 data
// (16-bit register; each written word goes to the controller), 6 finish, 7 status, 8 before the
// first status read, 9 end. Status (15 bits for version 1, else 17): 0 CRC_ERROR, 1 PR_ERROR,
// 2 PR_DONE, 3 PR_READY, 4 FREEZE, 5 READY_FOR_PR_DATA, 6 JTAG_STATE_IDLE, 10-12 the latched
// CRC_ERROR, PR_ERROR, PR_DONE, 13 internal host, 14 incompatible bitstream, 15 enhanced
// decompression, 16 FIFO empty.
//
// Idle, the controller shows JTAG_STATE_IDLE. Start freezes the region and, after `ready_rti`
// idle clocks, raises PR_READY and READY_FOR_PR_DATA. Words sent before then, or outside a
// start, are a PR_ERROR. The stream is checked word by word: a wrong sync word or a length
// above the region is a PR_ERROR, a region id the design does not have is an incompatible
// bitstream (with PR_ERROR), a CRC mismatch a CRC_ERROR, a bad run of a compressed cycle or
// anything but the cycle's PR_DONE instruction after the CRC a PR_ERROR. The PR_DONE
// instruction of the last cycle after a good stream writes the region and raises PR_DONE;
// finish then unfreezes it and goes idle. After anything else the region stays as it was and
// frozen until reset (instruction 4 and 5000 idle clocks) unfreezes it.
//
// Double PR cycle: instruction 2 before start makes the controller take two cycles. After the
// first cycle's PR_DONE instruction and its two closing words it requests the second cycle,
// which must not begin before 5000 idle clocks (a word sooner is a PR_ERROR); PR_DONE rises
// after the second. Without instruction 2 the first PR_DONE instruction ends the stream and
// any word after it is a PR_ERROR; with it, a stream of one cycle never raises PR_DONE.
//
// Enhanced decompression (`enhanced_decompression`, version 2 and later): a stream that begins
// with the header 0x200 goes through a 32-word FIFO that the decompressor empties by one word
// per `fifo_rti` idle clocks; a word into a full FIFO is a PR_ERROR. FIFO empty (bit 16) is
// set whenever nothing waits in it. Without enhanced decompression the header is a wrong sync
// word. The decompressor keeps the time between the two cycles of a double cycle itself.
//
// Node type "pr_controller" of the "debug_hub" model. Parameters:
//   region            region id of the design            default 1
//   region_words      region size in words               default 4096
//   internal_host     status bit 13                      default false
//   enhanced_decompression  status bit 15                default false
//   ready_rti         idle clocks from start to ready    default 5000
//   fifo_rti          idle clocks per word the enhanced decompressor takes   default 16
// Faults (set on the node): "never_ready" true, "error_at_word" n (PR_ERROR after word n).
// Saved state: the region, whether it is frozen, the latched status bits, the reconfiguration
// count.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "sim/models/debug_hub.h"

namespace sim {

class PrController : public HubNode {
  public:
    static constexpr std::uint8_t kNodeId = 113;
    PrController(HubNodeInfo info, const nlohmann::json& params);

    unsigned ir_width() const override { return 4; }
    void ir(std::uint32_t instruction) override;
    DataRegister& dr() override;
    void idle(std::uint64_t clocks) override;

    std::uint32_t status() const;
    // The region's data after the last good reconfiguration (empty before).
    const std::vector<std::uint16_t>& region() const { return region_; }
    unsigned reconfigurations() const { return done_count_; }
    bool double_cycle() const { return double_cycle_; }
    bool set_fault(const std::string& kind, const nlohmann::json& arg) override;
    // The design starts again (the FPGA was configured anew): idle, nothing frozen, the region
    // as it is.
    void restart();

    nlohmann::json save_state() const override;
    void load_state(const nlohmann::json& state) override;

  private:
    enum class Stage {
        SYNC,
        HEADER,
        FLAGS,
        REGION,
        LENGTH_LOW,
        LENGTH_HIGH,
        DATA,
        CRC,
        DONE,
        CLOSE,
        END
    };

    // A word as it reaches the controller, and as the stream parser takes it.
    void word(std::uint16_t w);
    void take(std::uint16_t w);
    void error(unsigned bit);
    void finish();
    void clear_stream();

    std::uint16_t region_id_ = 1;
    std::size_t region_words_ = 4096;
    bool internal_host_ = false;
    bool enhanced_ = false;
    std::uint64_t ready_rti_ = 5000;
    std::uint64_t fifo_rti_ = 16;

    std::uint32_t instruction_ = 0;
    bool idle_ = true;
    bool freeze_ = false;
    bool started_ = false;
    bool ready_ = false;
    std::uint64_t idle_count_ = 0;
    std::uint64_t since_start_ = 0;
    std::uint32_t live_ = 0;     // bits 0-2
    std::uint32_t latched_ = 0;  // bits 10-12, 14
    bool double_cycle_ = false;
    bool failed_ = false;

    // The stream being taken.
    std::size_t arrived_ = 0;
    bool enhanced_stream_ = false;
    std::deque<std::uint16_t> fifo_;
    std::uint64_t fifo_credit_ = 0;
    Stage stage_ = Stage::SYNC;
    unsigned cycle_ = 0;
    bool compressed_ = false;
    std::size_t length_ = 0;
    std::uint16_t run_ = 0;  // count of a compressed run whose value comes next
    std::size_t step_ = 0;   // word of the PR_DONE instruction or of the closing words
    std::uint64_t since_cycle_ = 0;
    std::vector<std::uint16_t> cycle_data_;  // this cycle's data
    std::vector<std::uint16_t> pending_;     // data of the cycles taken so far

    std::vector<std::uint16_t> region_;
    unsigned done_count_ = 0;

    bool never_ready_ = false;
    std::optional<std::size_t> error_at_word_;

    ShiftRegisterDR data_;
    ShiftRegisterDR status_;
    ShiftRegisterDR bypass_;
};

}  // namespace sim
