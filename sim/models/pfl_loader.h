// Parallel flash loader: the debug-hub node (id 5) of a loader image inside an FPGA that drives
// the address and data buses of up to 16 CFI NOR flashes (sim/flash/cfi_nor.h), one at a time.
// A flash is one chip of 8, 16 or 32 bits, or two x16 chips side by side on a 32-bit bus (the
// lower chip on D0-D15, the upper one on D16-D31, both at the same address).
//
// Node instruction (6 bits) and data register (under the hub's USER0):
//   17      IP information (23 bits up to version 5, else 32): bits 6-21 the flash size the IP
//           was built for, in 8-Kbit units.
//   49      control / status (same width). Written at Update-DR: bit 0 request the flash bus,
//           bit 1 start configuration, bits 27-30 the flash index (version 6 and up; a 23-bit
//           register never carries it). Captured: bit 2 granted, bits 3-5 and 22 the address
//           size (x16 address length = 19 + bits 3-5 + 8 x bit 22), bits 23-26 the number of
//           flashes (version 6 and up), bit 31 CRC verify not offered.
//   52      address: the bus-word address of the selected flash; its length is the x16 length,
//           +1 for an x8 flash, -1 for a 32-bit bus.
//   56      data write (bus width + 1 bits): bits 1.. the datum, one bus write at the current
//           address; bit 0 = 1 keeps the address, 0 moves it to the next bus word. A scan
//           without write data writes nothing; every scan captures the bus in bits 1...
//   50      burst read (bus width + 1 bits): the capture carries the bus in bits 1..; the
//           address moves to the next bus word.
//   60, 62  the CRC-16/XMODEM of the 2048 bytes from the current address, as the bus reads them
//           (image byte order); ready after 4096 (62: 6144) Run-Test/Idle clocks.
//   61      16-bit CRC result (0 when read before it was ready).
//   other   a 1-bit register.
// Programming state machine (versions 5, 7 and up): 63 enters it and 47 leaves it; 45 takes the
// configuration word (12 bits on version 5, 13 on 6 and 7, 15 from 8: bits 0-7 bus cycles per
// write, 11 word mode), 44 the buffer descriptor (16 bits below version 6, else 32: bits 0-7 the
// write-to-buffer command, 8- words per buffer - 1), 43 the start address (address length), 33
// starts an attempt at the start address (status cleared). The machine then drives the flash
// itself (33 after a 47 enters it again): 35 and 36 the two AMD unlock cycles, 46 AMD unlock
// bypass, 38 and 39 the write-to-buffer command and the word count at the current address; under 37
// (bus width + 1 bits) each data scan after them is a word of that buffer, and without them (the
// word path) a word-program command (bit 0 = 1) and then the datum (bit 0 = 0); a 1-bit scan of 1
// under 40 (Talvo) or 41 (AMD) confirms the buffer. It issues each cycle as soon as the flash is
// ready, so words wait in its FIFO (`fifo_words` deep) while the flash programs; a word that finds
// the FIFO full is dropped and sets FULL (inside a buffer the flash gets all ones in its place, so
// the buffer sequence stays whole). 42: status, 3 bits: bit 0 ERROR (a Talvo program error), bit 1
// DONE (everything taken has been programmed), bit 2 FULL. Plain writes under 56 while the machine
// runs wait for it as well. The bus is driven only while access is granted: the grant comes
// `grant_us` after a request, or never, and holds until a write with bit 22 resets the access logic
// (a write with bit 0 clear changes nothing). Without the grant writes are dropped and reads give
// 0.
//
// Node type "pfl" (bench "nodes" entry with "id": 5, "version" 1-9, usually "loader": "pfl").
// Parameters:
//   flashes        [ CfiNorParams objects, or {"part": NAME}; add "pair": true for two x16
//                  chips on a 32-bit bus ]  1 to 16 (required)
//   address_bits   x16 address length, 19 to 34    default: enough for the largest flash
//   ip_flash_kbit  the IP information's flash size in Kbit   default: the largest flash
//   grant_us       grant delay, or null: never     default 0
//   crc_unavailable  bit 31 of the status          default false
//   fifo_words     the state machine's FIFO depth in words   default 1024
// Faults: "grant_never" (bool), "grant_delay_us" (number); the CFI flash faults with "flash"
// (default 0) and "chip" (default 0) in their argument object.
// Saved state: every chip's memory and block locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sim/flash/cfi_nor.h"
#include "sim/models/debug_hub.h"

namespace sim {

inline constexpr std::uint8_t kPflNodeId = 5;

class PflLoaderNode : public HubNode {
  public:
    struct Flash {
        std::vector<std::unique_ptr<CfiNorFlash>> chips;  // 1, or 2 for a pair
        unsigned bus_width() const { return chips.size() == 2 ? 32 : chips[0]->params().width; }
    };
    struct Config {
        std::vector<std::pair<CfiNorParams, bool>> flashes;  // params, pair
        unsigned address_bits = 0;
        std::uint64_t ip_flash_kbit = 0;
        std::optional<std::uint64_t> grant_ns = 0;
        bool crc_unavailable = false;
        unsigned fifo_words = 1024;
    };
    static Config config_from_json(const nlohmann::json& params);

    PflLoaderNode(HubNodeInfo info, Config cfg);

    unsigned ir_width() const override { return 6; }
    void ir(std::uint32_t instruction) override;
    std::uint32_t ir_capture() override { return instruction_; }
    DataRegister& dr() override;
    void idle(std::uint64_t clocks) override;
    void reset() override;
    nlohmann::json save_state() const override;
    void load_state(const nlohmann::json& state) override;
    bool set_fault(const std::string& kind, const nlohmann::json& arg) override;

    std::size_t flash_count() const { return flashes_.size(); }
    Flash& flash(std::size_t i) { return flashes_.at(i); }
    // A flash's contents as the bus sees them (a pair interleaved 16 bits by 16 bits).
    std::vector<std::uint8_t> image(std::size_t i) const;
    void set_image(std::size_t i, const std::vector<std::uint8_t>& bytes);
    bool granted() const;
    unsigned selected_flash() const { return flash_index_; }
    std::uint32_t address() const { return address_; }
    unsigned config_requests() const { return config_requests_; }
    // Instructions received, in order, since the loader image came.
    const std::vector<std::uint32_t>& instructions() const { return history_; }
    // x16 address length.
    unsigned address_bits() const { return cfg_.address_bits; }
    bool state_machine_capable() const { return info().version >= 5 && info().version != 6; }
    bool in_state_machine() const { return sm_; }
    // Words the state machine dropped because its FIFO was full, since the image came.
    unsigned fifo_overflows() const { return sm_overflows_; }

  private:
    unsigned info_width() const { return info().version <= 5 ? 23 : 32; }
    Flash* current();
    std::uint32_t bus_read();
    void bus_write(std::uint32_t data);
    unsigned address_length();

    // State machine.
    std::uint64_t sm_issue(std::uint32_t address, std::uint32_t data, bool command);
    void sm_take(std::uint64_t value);
    void sm_confirm();

    Config cfg_;
    std::vector<Flash> flashes_;
    bool sm_ = false;
    bool sm_configured_ = false;   // entered once since the image came
    bool sm_buffer_open_ = false;  // a write-to-buffer command was given, words follow
    std::uint32_t sm_config_ = 0;
    std::uint32_t sm_descriptor_ = 0;
    std::uint32_t sm_start_ = 0;
    std::uint32_t sm_cursor_ = 0;
    std::uint64_t sm_time_ = 0;        // when the machine has done what it was given
    std::vector<std::uint64_t> fifo_;  // issue times of the words taken
    bool sm_full_ = false;
    bool sm_error_ = false;
    bool sm_have_command_ = false;
    std::uint32_t sm_command_ = 0;
    unsigned sm_overflows_ = 0;
    std::uint32_t instruction_ = 0;
    std::vector<std::uint32_t> history_;
    unsigned flash_index_ = 0;
    std::uint32_t address_ = 0;
    bool request_ = false;
    std::uint64_t request_ns_ = 0;
    unsigned config_requests_ = 0;
    std::uint16_t crc_ = 0;
    std::uint64_t crc_idle_ = 0;
    std::uint64_t crc_needed_ = 0;
    ShiftRegisterDR info_;
    ShiftRegisterDR control_;
    ShiftRegisterDR address_reg_;
    ShiftRegisterDR write_;
    ShiftRegisterDR read_;
    ShiftRegisterDR crc_reg_;
    ShiftRegisterDR idle_;
    ShiftRegisterDR sm_config_reg_;
    ShiftRegisterDR sm_descriptor_reg_;
    ShiftRegisterDR sm_address_reg_;
    ShiftRegisterDR sm_data_reg_;
    ShiftRegisterDR sm_confirm_reg_;
    ShiftRegisterDR sm_status_reg_;
};

}  // namespace sim
