// IEEE 1149.1 TAP controller states and transitions.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

enum class Tap : std::uint8_t {
    TestLogicReset,
    RunTestIdle,
    SelectDR,
    CaptureDR,
    ShiftDR,
    Exit1DR,
    PauseDR,
    Exit2DR,
    UpdateDR,
    SelectIR,
    CaptureIR,
    ShiftIR,
    Exit1IR,
    PauseIR,
    Exit2IR,
    UpdateIR,
};

Tap tap_next(Tap s, bool tms);
// Shortest TMS sequence from one state to another (empty when equal).
const std::vector<bool>& tap_path(Tap from, Tap to);
const char* tap_name(Tap s);

}  // namespace sim
