// VDN2 configuration device (family 22): IDCODE and BYPASS as on the generic device, and a
// flash of 26,496 64-bit words erased to all ones behind its in-system programming instructions.
//
// Instructions (instruction-list indices of the database entry). Flash instructions count only
// in ISP (5 enters, 7 leaves) and, but for the status and the bulk erase, in programming mode
// (9, until ISP ends):
//   8 start of a program sequence: the address goes to 0; a DR update only holds the word,
//      which the load of instruction 12 then programs there
//   10 address, 15 bits, LSB first, taken at the update
//   11 bulk erase: every word to all ones; busy for erase_us
//   12 program: each DR update ANDs the 64-bit word into the addressed word (bits only clear)
//      and moves the address on; a word while busy (program_us after the last) is lost
//   15 (and 13, 14) read: each capture gives the addressed word, then the address moves on.
//      Revision C ("T4410") counts only the low 7 address bits while reading, so a read past a
//      128-word chunk comes round again unless the address is set anew
//   16 status, 3 bits: bit 2 busy, bits 0-1 error
//   17 silicon ID, 32 bits: 0x54343410 (revision C) or 0x54343411
//   18 start configuration (outside ISP): after 256 idle clocks under it the device configures
//      its FPGA, when word 0 carries the "configured" mark (bit 30 clear)
// Params: "revision" ("C" or "D", default "D"), "erase_us" (default 1000000), "program_us"
// (default 500). Faults: "stuck" {"word", "bit", "value"}, "erase_error" true (erase ends with
// an error bit and leaves the flash as it was), "busy" true (never ready), "siid" (the 32-bit
// silicon ID it answers instead), "program_error" N (the N-th word programmed, from 1, does not
// take and raises the error bits). null clears.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/device.h"

namespace sim {

class Vdn2Device : public GenericDevice {
  public:
    static constexpr std::uint32_t kWords = 26496;

    Vdn2Device(DeviceSpec spec, const nlohmann::json& params);
    std::string model() const override { return "vdn2"; }

    std::uint64_t word(std::uint32_t address) const { return memory_.at(address); }
    void set_word(std::uint32_t address, std::uint64_t value) { memory_.at(address) = value; }
    bool in_isp() const { return isp_; }
    std::uint32_t address() const { return address_; }
    // The FPGA was started from a device that carries the "configured" mark.
    bool configured() const { return configured_; }
    unsigned lost_words() const { return lost_words_; }
    bool revision_c() const { return rev_c_; }
    bool set_fault(const std::string& kind, const nlohmann::json& arg) override;
    nlohmann::json save_state() const override;
    void load_state(const nlohmann::json& state) override;

  protected:
    DataRegister& select_dr(std::uint32_t instruction) override;
    void instruction_loaded(std::uint32_t instruction) override;
    void idle_clocks(std::uint64_t n) override;

  private:
    struct Stuck {
        std::uint32_t word;
        unsigned bit;
        bool value;
    };
    bool busy() const;
    void settle();
    bool is(std::uint32_t instruction, const std::optional<std::uint32_t>& op) const {
        return op && *op == instruction;
    }
    std::uint64_t read(std::uint32_t address) const;
    void write(std::uint64_t data);
    void program_word(std::uint64_t data);

    std::optional<std::uint32_t> op_isp_enter_, op_isp_leave_, op_start_, op_mode_, op_address_,
        op_erase_, op_program_, op_read_, op_read_low_, op_read_high_, op_status_, op_siid_,
        op_configure_;
    std::vector<std::uint64_t> memory_;
    bool isp_ = false;
    bool mode_ = false;
    std::uint32_t address_ = 0;
    bool rev_c_ = false;
    std::uint64_t erase_us_ = 1000000;
    std::uint64_t program_us_ = 500;
    std::uint64_t busy_until_ns_ = 0;
    bool erase_pending_ = false;
    bool error_ = false;
    bool erase_error_ = false;
    bool stuck_busy_ = false;
    bool configured_ = false;
    std::optional<std::uint64_t> held_word_;  // scanned under 8, programmed by 12
    std::uint64_t configure_idle_ = 0;        // idle clocks under 18 outside ISP
    std::uint64_t words_programmed_ = 0;
    std::uint64_t program_error_at_ = 0;  // 0: none
    unsigned lost_words_ = 0;
    std::vector<Stuck> stuck_;
    std::optional<std::uint32_t> siid_;
    ShiftRegisterDR address_dr_, data_dr_, read_dr_, status_dr_, siid_dr_;
};

}  // namespace sim
