// What the flash loader nodes share about the serial flashes behind them: pin mode, where the
// host drives the flash pins itself, and the flashes' saved state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

class SpiNorFlash;

// Pin mode: one 5-bit code per flash clock: bit 4 chip select (1 = high, idle), bits 0-3 the
// data lines IO3..IO0 (code bit b = IO(3 - b)). Each selected flash samples the lines its
// protocol uses: IO0 alone (single), IO1 IO0 (dual), IO3 to IO0 (quad).
class FlashPins {
  public:
    using Targets = std::function<std::vector<SpiNorFlash*>()>;

    // One clock. Chip select falling selects the flashes `targets` names at that moment.
    void clock(unsigned code, std::uint64_t now_ns, const Targets& targets);
    // Chip select rises: a transaction ended off a byte boundary is not done.
    void end(std::uint64_t now_ns);
    bool open() const { return open_; }

  private:
    // Per flash the bits taken so far of the current byte.
    struct Lane {
        SpiNorFlash* flash;
        unsigned bits;
        std::uint8_t acc;
    };
    std::vector<Lane> lanes_;
    bool open_ = false;
};

using LoaderFlashes = std::vector<std::unique_ptr<SpiNorFlash>>;

// {"flashes": [state of each flash, in order]}.
nlohmann::json save_flashes(const LoaderFlashes& flashes);
// Takes such a state; throws BenchError ("<node> state: ...") and takes nothing when it does
// not fit every flash.
void load_flashes(LoaderFlashes& flashes, const nlohmann::json& state, const std::string& node);

// The flash faults of a loader's bench entry: "stay_busy" on every flash, "stuck_bit" and
// "flip_bit" on the flash `arg[key]` names (default the first). False for any other kind.
// `node` names the node in errors, `what` the indexed flash ("flash", "flash at chip select").
bool set_flash_fault(LoaderFlashes& flashes, const std::string& kind, const nlohmann::json& arg,
                     const std::string& key, const std::string& node, const std::string& what);

}  // namespace sim
