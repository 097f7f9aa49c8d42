// The I/O pins of a CPLD as the board sees them, with the boundary-scan register that samples
// and holds them (database "bsr": "cells", 3 bits a cell: output enable at "oe_offset",
// output at "output_offset", the input at the third bit; an enabled output drives).
//
//   User       the design drives the pins (param "user_pins": one of 0, 1, Z per cell, cell 0
//              first; default 0, 1, Z repeated). An undriven pin reads 1 (weak pull-up).
//   Extest     EXTEST (instruction 0) drives every pin from the update latches.
//   IspHeld    in ISP, entered after a preload under SAMPLE/PRELOAD: the pins keep the
//              latches' states (the I/O clamp) until ISP is left.
//   IspFloat   in ISP entered any other way: every pin floats (tri-state, weak pull-up).
// SAMPLE/PRELOAD (instruction 1) captures input, output enable and output of every pin and
// loads the update latches with what a writing scan shifted in. EXTEST or leaving ISP spends
// the preload: a later ISP entry floats the pins unless a new preload precedes it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/device.h"

namespace sim {

class CpldPins {
  public:
    enum class Level : std::uint8_t { Low, High, Z };
    enum class Mode : std::uint8_t { User, Extest, IspHeld, IspFloat };
    struct Event {
        Mode mode;
        std::uint64_t time_ns;
        std::vector<Level> pins;
    };

    CpldPins();
    // From the device's database entry and the model parameters; what names the model, now
    // gives the device's time for the events.
    void configure(const nlohmann::json& entry, const nlohmann::json& params,
                   const std::string& what, std::function<std::uint64_t()> now);

    unsigned cells() const { return cells_; }
    Mode mode() const { return mode_; }
    Level pin(unsigned cell) const;
    std::vector<Level> pins() const;
    // Every change of mode, with the pins as it left them.
    const std::vector<Event>& events() const { return events_; }
    void clear_events() { events_.clear(); }
    // Captures of the boundary-scan register (samples of the pins).
    unsigned samples() const { return samples_; }

    // The register SAMPLE/PRELOAD and EXTEST select (null when the device has none).
    DataRegister* boundary_scan() { return cells_ != 0 ? &register_ : nullptr; }
    // Every instruction the device loads, outside ISP as in it.
    void instruction(bool sample_preload, bool extest);
    void enter_isp();
    void leave_isp();

  private:
    bool in_isp() const { return mode_ == Mode::IspHeld || mode_ == Mode::IspFloat; }
    // The cells that drive the pins in Extest (the latches) and IspHeld (taken at entry).
    const BitVec& driving() const { return mode_ == Mode::IspHeld ? held_ : latches_; }
    void set_mode(Mode mode);

    unsigned cells_ = 0;
    unsigned oe_ = 1, out_ = 2, in_ = 0;
    std::vector<Level> user_;
    BitVec latches_;
    BitVec held_;
    std::function<std::uint64_t()> now_;
    bool armed_ = false;  // a preload under SAMPLE/PRELOAD waits for the ISP entry
    bool sampling_ = false;
    unsigned samples_ = 0;
    Mode mode_ = Mode::User;
    std::vector<Event> events_;
    ShiftRegisterDR register_;
};

const char* to_string(CpldPins::Mode mode);
char to_char(CpldPins::Level level);

}  // namespace sim
