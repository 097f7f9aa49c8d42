// Modeno: the one process clock that every wait and time-out reads. Real by default; the
// simulated bench installs a virtual clock so that waits cost no wall time.
#pragma once

#include <cstdint>

class GEN_CLOCK {
  public:
    virtual ~GEN_CLOCK() = default;
    // Microseconds since an arbitrary start.
    virtual std::uint64_t now_us() = 0;
    // Waits the given time (a virtual clock only advances).
    virtual void sleep_us(std::uint64_t us) = 0;
};

// Installs a clock and returns the previous one; null restores the real clock. The caller
// keeps ownership and must restore the previous clock before destroying its own.
GEN_CLOCK* gen_install_clock(GEN_CLOCK* clock);
GEN_CLOCK& gen_clock();
std::uint64_t gen_now_us();
void gen_sleep_us(std::uint64_t us);
