/*
 * Moves a chain of TAPs in step with the cable's own TAP state. Each clock hands one device's TDO
 * to the next as TDI; shift does the same with blocks of bits and leaves only the exit bit to
 * clock. state_ and cycles_ advance even while the devices are disconnected, and shift expects the
 * chain to be in a shift state already.
 */
#include "sim/chain.h"

namespace sim {

void Chain::add(std::unique_ptr<Device> d) {
    d->power_on();
    // Bring the new TAP to the chain's state along the same path the others took.
    for (bool tms : tap_path(Tap::TestLogicReset, state_)) {
        d->clock(tms, false);
    }
    devices_.push_back(std::move(d));
}

void Chain::set_connected(bool connected, bool power_up) {
    // The clocks below go to the devices directly and are not counted, so activity() would not
    // change without this.
    disturb();
    if (power_up) {
        for (auto& d : devices_) {
            d->power_on();
            for (bool tms : tap_path(Tap::TestLogicReset, state_)) {
                d->clock(tms, false);
            }
        }
    }
    connected_ = connected;
}

bool Chain::clock(bool tms, bool tdi) {
    bool bit = tdi;
    if (!connected_) {
        bit = true;
    } else {
        for (auto& d : devices_) {
            bit = d->clock(tms, bit);
        }
    }
    state_ = tap_next(state_, tms);
    ++cycles_;
    return bit;
}

void Chain::go_to(Tap target) {
    for (bool tms : tap_path(state_, target)) {
        clock(tms, false);
    }
}

void Chain::shift(const BitVec& in, std::size_t ioff, std::size_t n, BitVec* out, std::size_t ooff,
                  bool exit) {
    if (n == 0) {
        return;
    }
    const std::size_t body = exit ? n - 1 : n;
    if (body > 0) {
        if (!connected_) {
            if (out) {
                out->fill(ooff, body, true);
            }
        } else if (devices_.empty()) {
            if (out) {
                BitVec::copy(*out, ooff, in, ioff, body);
            }
        } else {
            // Each device's output is the next device's input.
            a_.resize(body);
            b_.resize(body);
            const BitVec* src = &in;
            std::size_t soff = ioff;
            BitVec* dst = &a_;
            // A device reads one buffer while writing another, so a_ and b_ alternate: with 3
            // devices and out set, data goes from in to a_, b_ and then out.
            for (std::size_t i = 0; i < devices_.size(); ++i) {
                const bool last = i + 1 == devices_.size();
                BitVec* target = (last && out) ? out : dst;
                const std::size_t toff = (last && out) ? ooff : 0;
                devices_[i]->shift_block(*src, soff, body, *target, toff);
                src = target;
                soff = toff;
                dst = (dst == &a_) ? &b_ : &a_;
            }
        }
        // TMS stays 0 for the body, so state_ needs no update, only the count.
        cycles_ += body;
    }
    if (exit) {
        const bool tdo = clock(true, in.get(ioff + n - 1));
        if (out) {
            out->set(ooff + n - 1, tdo);
        }
    }
}

void Chain::idle(std::uint64_t n) {
    if (n == 0) {
        return;
    }
    // These moves add their own cycles to the n counted below.
    go_to(Tap::RunTestIdle);
    if (connected_) {
        for (auto& d : devices_) {
            d->idle(n);
        }
    }
    cycles_ += n;
}

}  // namespace sim
