// The process clock: a steady real clock unless a test or the bench installs another.
#include "modeno/gen_clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

class REAL_CLOCK : public GEN_CLOCK {
  public:
    std::uint64_t now_us() override {
        const auto t = std::chrono::steady_clock::now().time_since_epoch();
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(t).count());
    }
    void sleep_us(std::uint64_t us) override {
        std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
};

// Never destroyed: static destructors elsewhere may still read the clock.
REAL_CLOCK& real_clock() {
    static REAL_CLOCK* clock = new REAL_CLOCK;
    return *clock;
}
std::atomic<GEN_CLOCK*> g_installed{nullptr};

}  // namespace

GEN_CLOCK* gen_install_clock(GEN_CLOCK* clock) {
    GEN_CLOCK* previous = g_installed.exchange(clock);
    return previous ? previous : &real_clock();
}

GEN_CLOCK& gen_clock() {
    GEN_CLOCK* c = g_installed.load();
    return c ? *c : real_clock();
}

std::uint64_t gen_now_us() {
    return gen_clock().now_us();
}

void gen_sleep_us(std::uint64_t us) {
    gen_clock().sleep_us(us);
}
