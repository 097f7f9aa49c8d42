// A JTAG chain: TMS and TDI go through every device's TAP; position 0 is nearest TDI.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/device.h"

namespace sim {

class Chain {
  public:
    void add(std::unique_ptr<Device> d);
    std::size_t size() const { return devices_.size(); }
    Device& device(std::size_t i) { return *devices_[i]; }
    const Device& device(std::size_t i) const { return *devices_[i]; }
    Tap state() const { return state_; }

    // One TCK through every TAP; returns the bit on TDO.
    bool clock(bool tms, bool tdi);
    void go_to(Tap target);
    // Shifts n bits in a shift state. With exit, the last bit is clocked with TMS 1 (to
    // Exit1). Bit path and fast path give the same result; the fast path is used when the
    // whole chain is in the shift state.
    void shift(const BitVec& in, std::size_t ioff, std::size_t n, BitVec* out, std::size_t ooff,
               bool exit);
    void idle(std::uint64_t n);
    // A chain whose TAP lines are not wired to its devices (a socket adapter that has not
    // connected them): the cable still clocks, the TAPs see nothing and TDO reads high. With
    // power_up the devices start again from power-up, brought to the cable's TAP state.
    void set_connected(bool connected, bool power_up = false);
    bool connected() const { return connected_; }
    // TCK cycles clocked so far.
    std::uint64_t cycles() const { return cycles_; }
    void add_cycles(std::uint64_t n) { cycles_ += n; }
    // Grows whenever the TAPs may have left the state a client put them in: every clock, and
    // every disturbance that reaches the devices without one (pins, serial downloads, power,
    // another client). A client that finds it unchanged knows its instructions still stand.
    std::uint64_t activity() const { return cycles_ + disturbances_; }
    void disturb() { ++disturbances_; }

  private:
    std::vector<std::unique_ptr<Device>> devices_;
    Tap state_ = Tap::TestLogicReset;
    std::uint64_t cycles_ = 0;
    std::uint64_t disturbances_ = 0;
    bool connected_ = true;
    BitVec a_, b_;
};

}  // namespace sim
