// VDN1 configuration device (family 21) in the socket of a programming adapter: no JTAG, only
// the cable letters the socket passes on. Rows of 16-bit words erased to ones, programmed by
// pulses that only clear bits, each row with a "programmed" status; read by row; silicon-ID
// words in a factory row. The device is one-time programmable: nothing erases it.
//
// Letters (u32 values; "buffer": u32 little-endian words):
//   F 0               reset of the device's sequencer: after power-up it answers nothing
//                     (reads 0xFFFF, pulses do nothing) until reset
//   H pulse_us        program pulse length; 0 selects reading
//   I rows            start programming the first `rows` rows, the row pointer at 0
//   o (buffer)        n, max pulses, n words: pulses the row at the pointer (words 0 .. n-1),
//                     then moves the pointer on
//   K 255             the row at the pointer takes no data (status programmed), pointer on
//   J row, get f      status of a row of this programming: 1 programmed, 0 not
//   m (buffer)        row, column: the next "e" gives that word (the factory row included)
//   G row, n (buffer) base column, n, n mask words: the next n "e" give the row's words
//   get e             the next word of the last "m" or "n"
// Reading needs "H" = 0 and generator 0 below 5.5 V; programming needs "H" of at least the
// device's minimum pulse and generator 0 at 12 to 13 V. Otherwise reads float high (0xFFFF)
// and pulses change nothing. A cell takes `pulses_needed` pulses to program; the device pulses
// a row up to the "o" limit. A row read ("n") senses only the cells its mask words name (the
// others read 0). Without power the device answers nothing (reads 0xFFFF) and forgets its
// sequences.
// Faults: "stuck" {row, column, bit} a cell that never programs; "weak" {row, column, bit} a
// programmed cell that reads 1 at a supply (generator 3) of 3.5 V and more (the high verify).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/socket.h"

namespace sim {

class Vdn1Device : public SocketDevice {
  public:
    Vdn1Device(SocketAdapter& socket, const nlohmann::json& params);
    std::string model() const override { return "vdn1"; }

    std::optional<unsigned> set(const std::string& name,
                                const std::vector<std::uint8_t>& bytes) override;
    std::optional<unsigned> get(const std::string& name, std::vector<std::uint8_t>& bytes) override;
    bool set_fault(const std::string& kind, const nlohmann::json& arg) override;
    void power_changed(bool on) override;
    nlohmann::json save_state() const override;
    void load_state(const nlohmann::json& state) override;

    unsigned rows() const { return rows_; }
    unsigned words() const { return words_; }
    std::uint16_t word(unsigned row, unsigned column) const;
    void set_word(unsigned row, unsigned column, std::uint16_t value);
    unsigned pulses_needed() const { return pulses_needed_; }
    // Pulses given since the device was made (all rows).
    std::uint64_t pulses() const { return pulses_; }

  private:
    bool powered() const { return socket_.powered(); }
    bool reads() const;
    bool programs() const;
    std::uint16_t read(unsigned row, unsigned column) const;

    SocketAdapter& socket_;
    unsigned rows_ = 256;
    unsigned words_ = 256;
    unsigned revision_ = 1;
    std::uint32_t min_pulse_us_ = 50;
    unsigned pulses_needed_ = 2;
    std::vector<std::uint16_t> cells_;
    // Sequences, lost without power.
    bool ready_ = false;
    std::uint32_t pulse_us_ = 0;
    std::optional<unsigned> program_rows_;
    unsigned row_pointer_ = 0;
    std::vector<std::uint8_t> row_done_;
    unsigned status_row_ = 0;
    unsigned read_row_ = 0;
    std::vector<std::uint16_t> pending_;
    std::size_t next_ = 0;
    std::uint64_t pulses_ = 0;
    // Faults.
    struct Stuck {
        unsigned row, column, bit;
    };
    std::vector<Stuck> stuck_;
    std::vector<Stuck> weak_;
    bool parse_cell(const nlohmann::json& arg, const char* kind, Stuck& cell) const;
    std::optional<unsigned> siid_revision_;
};

}  // namespace sim
