// CPLD of the NUMIS families (MOPA, NUMIS7, NASO): a flash array of rows addressed, programmed
// and read one row at a time while the device is in in-system programming (ISP).
//
// Geometry from the database entry's first "pcf" template ("cpld" constants): B blocks, G GIA
// bits and an A-bit row address; a row is L = 80B + G cells, held as it travels in the data
// register (bit 0 first). Rows 0 .. A-1 exist; the factory row ("silicon" record of the entry)
// holds the silicon ID and the timing bytes, is read like any row, and is never erased or
// programmed.
//
// Instructions (instruction-list indices), all but 0, 1 and 5 ignored outside ISP:
//   0 EXTEST, 1 SAMPLE/PRELOAD: the boundary-scan register of the I/O pins (cpld_pins.h); ISP
//      entered right after a preload holds the pins at it, else they float until ISP is left;
//   5 enter ISP (commands are ignored for 1000 us after it), 7 leave ISP;
//   10 row address, A bits one-hot: row r is bit A-1-r (any other value selects no row);
//      commands are ignored for 1000 us after it while the row decoders settle;
//   11 bulk erase: every row but the factory row becomes ones once t_erase has passed;
//   12 program pulse: the addressed row ANDs the data latch, the address moves on;
//   13, 14, 15 read (low margin, high margin, normal): each capture gives the addressed row,
//      then the address moves on. A DR update under 12 or 15 loads the data latch.
// A pulse or an erase lasts until the next command reaches the device (any instruction, any
// scan of its registers): an erase cut short does nothing; a pulse cut short before
// t_program leaves the cells it cleared weak (they read 0 normally, 1 under a margin read).
// A full pulse on a weak cell programs it fully. Row 1 holds the security cells: once any of
// them is fully programmed (0 and not weak) every row but the factory row reads as zeros. Row 0
// holds the program-done cells.
//
// Params: "silicon" (object overriding the entry's: "row", "id_address", "id" (up to 8
// characters), "revision", "timing" (two bytes: b8 and b9)), "t_program_us", "t_erase_us"
// (defaults: from the timing bytes' codes, b8 & 0x1F and b8 >> 5, as the device's own tables).
// Faults: "stuck" {"row", "bit", "value"} a cell that always reads value; "weak" {"row",
// "bit"} a cell that reads erased under a margin read; "pulse_fails" row: pulses to that row
// change nothing. null clears a kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/models/cpld_pins.h"

namespace sim {

class NumisCpld : public GenericDevice {
  public:
    NumisCpld(DeviceSpec spec, const nlohmann::json& params);
    std::string model() const override { return "numis_cpld"; }
    bool set_fault(const std::string& kind, const nlohmann::json& arg) override;
    nlohmann::json save_state() const override;
    void load_state(const nlohmann::json& state) override;

    unsigned blocks() const { return blocks_; }
    unsigned gia_bits() const { return gia_bits_; }
    unsigned address_bits() const { return address_bits_; }
    unsigned row_bits() const { return blocks_ * 80 + gia_bits_; }
    unsigned factory_row() const { return factory_row_; }
    bool in_isp() const { return isp_; }
    // Row r as stored (bit order of the data register), pending work finished first.
    const BitVec& row(unsigned r) const;
    // Cell of block b, column c of row r; GIA bit g of row r.
    bool cell(unsigned r, unsigned b, unsigned c) const;
    bool gia(unsigned r, unsigned g) const;
    void set_cell(unsigned r, unsigned b, unsigned c, bool v);
    bool secured() const;
    bool done() const;
    std::uint64_t pulses() const { return pulses_; }
    std::uint64_t t_program_us() const { return t_program_us_; }
    std::uint64_t t_erase_us() const { return t_erase_us_; }
    // Wire bit of block b, column c (the documented row layout).
    unsigned cell_bit(unsigned b, unsigned c) const;
    unsigned gia_bit(unsigned g) const { return half_ * 80 + gia_bits_ - 1 - g; }
    // The I/O pins and their boundary-scan register.
    const CpldPins& io() const { return pins_; }
    CpldPins& io() { return pins_; }

  protected:
    DataRegister& select_dr(std::uint32_t instruction) override;
    void instruction_loaded(std::uint32_t instruction) override;

  private:
    struct Cell {
        unsigned row = 0;
        unsigned bit = 0;
        bool value = false;
    };
    bool ready() const;
    // Ends the pulse or erase in progress when a command arrives.
    void settle() const;
    void write_byte(unsigned address, std::uint8_t byte);
    BitVec read_row(unsigned r, bool margin) const;

    unsigned blocks_ = 0, gia_bits_ = 0, address_bits_ = 0, half_ = 0;
    int group_ = 0;  // 0 normal, 1 group A, 2 group B
    unsigned factory_row_ = 0;
    std::optional<std::uint32_t> op_enter_, op_leave_, op_address_, op_erase_, op_pulse_,
        op_read_low_, op_read_high_, op_read_, op_extest_, op_sample_;
    std::uint64_t t_program_us_ = 0, t_erase_us_ = 0;

    mutable std::vector<BitVec> rows_;
    mutable std::vector<BitVec> weak_;  // cells a short pulse left weak
    bool isp_ = false;
    std::uint64_t isp_ready_ns_ = 0;
    std::optional<unsigned> address_;
    BitVec latch_;
    mutable bool erase_pending_ = false;
    mutable std::uint64_t erase_start_ns_ = 0;
    mutable bool pulse_pending_ = false;
    mutable std::uint64_t pulse_start_ns_ = 0;
    mutable unsigned pulse_row_ = 0;
    mutable BitVec pulse_data_;
    std::uint64_t pulses_ = 0;

    std::vector<Cell> stuck_;
    std::vector<Cell> weak_faults_;
    std::optional<unsigned> failing_row_;

    ShiftRegisterDR address_dr_;
    ShiftRegisterDR row_dr_;
    CpldPins pins_;
};

}  // namespace sim
