// CPLD of the NUMOL7 and NOMAS families: a flash array of rows, each row 80 column words of B
// cells (bit p of a word is the cell that sense output p shows). Programmed in a socket through
// its programming pins (the adapter's channels), or over JTAG in in-system programming.
//
// Geometry from the database entry's first "pcf" template ("cpld" constants and "rows"): B
// blocks, rows 0 .. A-1, of which rows 0 .. R-1 are the design rows that bulk erase resets;
// the factory row ("silicon" record) holds the silicon ID and the timing bytes b8, b9 in row
// bytes (byte a: bit r of words base, base + 5, ... base + 35, most significant first, with
// q = a / 2B, r = (a >> 1) mod B (die types 378 and 394: (~(2a ^ a) & 4) | (a >> 2)),
// base = q, plus 40 for odd a). The factory row is never erased or programmed. Row 1 holds the
// security cells: once any is 0, the design rows read as zeros until a bulk erase.
//
// Socket (pins by adapter name; SDIN, RDIN and SCO through the die's lists):
//   SCK rising: the 80-word shift register moves up one word, word 0 takes the SDIN word.
//   RCK rising with RDIN != 0: latches the bank (15: rows 0.., 16: rows 128..; other values
//     select no row) and clears the row counter; the latch is taken only after at least 110
//     RCK clocks with RDIN = 0 since the last one. RCK rising with RDIN = 0: counter + 1. The
//     row is bank + counter.
//   NTPW falling with TM high: with BE high starts a bulk erase, else with SS high a program
//     pulse; NTPW rising ends it. An erase (BEM low) resets the design rows when it lasted at
//     least 100 erase units; a pulse ANDs the shift register into the row when it lasted at
//     least the program time. Either happens only at the device's levels: Vpp (generator 0)
//     within -1 % .. +2 % of its programming voltage; Vcc (generator 3) within 5 % of its supply
//     for a pulse, at 90 .. 96 % of it for an erase.
//   MT rising, or LPT1 rising (die 389; other dies: LPT1 and LPT2 both high): senses the row
//     into the output latch when TM is low, the shift register holds the read select pattern (SDIN
//     all ones in every fifth word from word 0, zeros elsewhere) and the sense level (generator 2)
//     suits the row (rows below 89 and from 89 on have their own windows); else the latch
//     reads zeros. The sense outputs then show latch word t: SK rising with SS low sets
//     t = 75 + q, SK rising with SS high t = t - 5, SCK rising with SS low q = q + 1. MT or LPT
//     falling ends the read.
//   Everything needs power (socket powered); losing it clears the registers, not the cells.
// JTAG (instruction-list indices): 5 enter ISP, 7 leave; in ISP 10 row address (9 bits, the
// row number), 11 bulk erase, 12 program pulse (DR of 80 B bits: word w cell b at bit wB + b;
// the pulse ANDs it into the addressed row), 15 read (captures the addressed row). In ISP the
// device times its own erase (500 ms) and pulses (2 ms); each lasts until the next command
// reaches the device, and cut short it does nothing.
//
// Params: "silicon" (overrides the entry's: "row", "id_address", "id", "revision", "timing"),
// "vpp_mv" (the programming voltage the cells need; default from b9), "t_program_us",
// "t_erase_us" (default from b8), "sense_low_mv" and "sense_high_mv" ([min, max] windows;
// defaults [4500, 6000] and [5600, 6500]).
// Faults: "stuck" {"row", "word", "bit", "value"} a cell that always reads value;
// "pulse_fails" row: pulses to that row change nothing. null clears a kind.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/socket.h"

namespace sim {

class NumolCpld : public GenericDevice, public SocketPinDevice {
  public:
    static constexpr unsigned kWords = 80;
    using Row = std::array<std::uint32_t, kWords>;

    NumolCpld(DeviceSpec spec, const nlohmann::json& params);
    std::string model() const override { return "numol_cpld"; }
    bool set_fault(const std::string& kind, const nlohmann::json& arg) override;
    nlohmann::json save_state() const override;
    void load_state(const nlohmann::json& state) override;

    void socket_pin(const SocketAdapter& socket, unsigned channel, bool level) override;
    std::optional<bool> socket_output(const SocketAdapter& socket, unsigned channel) override;
    void socket_power(const SocketAdapter& socket) override;

    unsigned blocks() const { return blocks_; }
    unsigned design_rows() const { return design_rows_; }
    unsigned factory_row() const { return factory_row_; }
    std::uint32_t word_mask() const { return word_mask_; }
    // Row r as stored (pending JTAG work finished first).
    const Row& row(unsigned r) const;
    void set_row(unsigned r, const Row& words);
    bool secured() const;
    std::uint64_t pulses() const { return pulses_; }
    std::uint64_t erases() const { return erases_; }
    std::uint64_t t_program_us() const { return t_program_us_; }
    std::uint64_t t_erase_us() const { return t_erase_us_; }
    std::uint32_t vpp_mv() const { return vpp_mv_; }

  protected:
    DataRegister& select_dr(std::uint32_t instruction) override;
    void instruction_loaded(std::uint32_t instruction) override;

  private:
    struct Cell {
        unsigned row = 0, word = 0, bit = 0;
        bool value = false;
    };
    struct Pins {
        bool resolved = false;
        int ntpw = -1, sk = -1, sck = -1, rck = -1, ss = -1, tm = -1, be = -1, bem = -1, mt = -1,
            lpt1 = -1, lpt2 = -1;
        std::vector<std::pair<unsigned, std::uint32_t>> sdin, rdin, sco;
    };
    void resolve(const SocketAdapter& s);
    bool level(const SocketAdapter& s, int channel) const;
    std::uint32_t word_of(const SocketAdapter& s,
                          const std::vector<std::pair<unsigned, std::uint32_t>>& list) const;
    void clear_registers();
    std::optional<unsigned> selected_row() const;
    bool vpp_ok(std::uint32_t mv) const;
    bool program_levels(const SocketAdapter& s) const;
    bool erase_levels(const SocketAdapter& s) const;
    bool sense_ok(const SocketAdapter& s, unsigned row) const;
    bool select_pattern(const SocketAdapter& s) const;
    void start_read(const SocketAdapter& s);
    void end_pulse(const SocketAdapter& s);
    Row read_row(unsigned r) const;
    void erase_design_rows();
    void program_row(unsigned r, const Row& data);
    void write_byte(unsigned address, std::uint8_t byte);
    void settle() const;
    bool in_isp() const { return isp_; }

    unsigned blocks_ = 0, address_rows_ = 0, design_rows_ = 0, factory_row_ = 0;
    unsigned die_type_ = 0;
    std::uint32_t word_mask_ = 0;
    std::uint32_t vcc_mv_ = 5000, vpp_mv_ = 12500;
    std::uint64_t t_program_us_ = 0, t_erase_us_ = 0;
    std::array<std::uint32_t, 2> sense_low_{{4500, 6000}}, sense_high_{{5600, 6500}};
    mutable std::vector<Row> rows_;
    std::uint64_t pulses_ = 0, erases_ = 0;
    std::vector<Cell> stuck_;
    std::optional<unsigned> failing_row_;

    // Socket state.
    Pins pins_;
    Row shift_{};
    std::optional<unsigned> bank_;
    unsigned counter_ = 0, clocks_since_latch_ = 110;
    bool reading_ = false;
    Row latch_{};
    unsigned q_ = 0;
    std::optional<unsigned> tap_;
    enum class Pulse { None, Program, Erase } pulse_ = Pulse::None;
    std::uint64_t pulse_start_ns_ = 0;
    bool pulse_levels_ok_ = false;
    Row pulse_data_{};
    std::optional<unsigned> pulse_row_;
    bool was_powered_ = false;

    // JTAG state.
    std::optional<std::uint32_t> op_enter_, op_leave_, op_address_, op_erase_, op_pulse_, op_read_;
    bool isp_ = false;
    unsigned address_ = 0;
    mutable bool jtag_erase_pending_ = false, jtag_pulse_pending_ = false;
    mutable std::uint64_t jtag_start_ns_ = 0;
    mutable Row jtag_data_{};
    mutable unsigned jtag_row_ = 0;
    ShiftRegisterDR address_dr_;
    ShiftRegisterDR row_dr_;
};

}  // namespace sim
