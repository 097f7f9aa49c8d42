// The bench's virtual clock. Installed as the process clock while a bench is current, so
// every wait of the engine only moves simulated time.
#pragma once

#include <atomic>
#include <cstdint>

#include "modeno/gen_clock.h"

namespace sim {

class VirtualClock : public GEN_CLOCK {
  public:
    std::uint64_t now_us() override { return ns_.load() / 1000; }
    void sleep_us(std::uint64_t us) override { ns_.fetch_add(us * 1000); }
    std::uint64_t now_ns() const { return ns_.load(); }
    void advance_ns(std::uint64_t ns) { ns_.fetch_add(ns); }

  private:
    std::atomic<std::uint64_t> ns_{0};
};

}  // namespace sim
