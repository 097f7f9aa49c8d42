// A settable clock for tests; installed for the lifetime of the object.
#pragma once

#include "modeno/gen_clock.h"

class FAKE_CLOCK : public GEN_CLOCK {
  public:
    FAKE_CLOCK() : m_previous(gen_install_clock(this)) {}
    ~FAKE_CLOCK() override { gen_install_clock(m_previous); }
    std::uint64_t now_us() override { return m_now; }
    void sleep_us(std::uint64_t us) override { m_now += us; }
    std::uint64_t m_now = 1000;

  private:
    GEN_CLOCK* m_previous;
};
