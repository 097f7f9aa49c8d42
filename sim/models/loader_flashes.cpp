/*
 * Clocks host-driven pin codes into serial flashes, and handles the saved state and faults of a
 * loader's flash list. A code with chip select low opens a transaction on the flashes chosen at
 * that moment, and later codes fill one byte per flash until chip select rises. State loading
 * checks the whole list before it changes a flash.
 */
#include "sim/models/loader_flashes.h"

#include "sim/device.h"
#include "sim/flash/spi_nor.h"

namespace sim {

void FlashPins::clock(unsigned code, std::uint64_t now_ns, const Targets& targets) {
    if (code & 0x10) {
        end(now_ns);
        return;
    }
    // The clock that opens the transaction goes on to be sampled below, so its data bits count
    // too.
    if (!open_) {
        for (SpiNorFlash* f : targets()) {
            f->begin(now_ns, f->protocol_lines());
            lanes_.push_back({f, 0, 0});
        }
        open_ = true;
    }
    // Index n holds IOn, taken from the reversed code bits. In quad mode code 0x05 is IO3 and IO1
    // high (nibble 0xA) and 0x0A is IO2 and IO0 high (nibble 0x5), so the two clocks deliver byte
    // 0xA5.
    const unsigned io[4] = {(code >> 3) & 1u, (code >> 2) & 1u, (code >> 1) & 1u, code & 1u};
    for (Lane& l : lanes_) {
        const unsigned lines = l.flash->protocol_lines();
        // Bits on the wire this clock, first (most significant) first: IO(lines-1) .. IO0.
        for (unsigned i = lines; i-- > 0;) {
            l.acc = static_cast<std::uint8_t>((l.acc << 1) | io[i]);
            if (++l.bits == 8) {
                l.flash->exchange(l.acc);
                l.bits = 0;
                l.acc = 0;
            }
        }
    }
}

void FlashPins::end(std::uint64_t now_ns) {
    if (!open_) {
        return;
    }
    for (Lane& l : lanes_) {
        // Hands over the 0 to 7 bits left in the lane before the flash ends its transaction.
        l.flash->clock_partial(l.bits);
        l.flash->end(now_ns);
    }
    lanes_.clear();
    open_ = false;
}

nlohmann::json save_flashes(const LoaderFlashes& flashes) {
    nlohmann::json j = nlohmann::json::array();
    for (const auto& f : flashes) {
        j.push_back(f->save_state());
    }
    return {{"flashes", j}};
}

void load_flashes(LoaderFlashes& flashes, const nlohmann::json& state, const std::string& node) {
    if (!state.is_object() || !state.contains("flashes") || !state["flashes"].is_array() ||
        state["flashes"].size() != flashes.size()) {
        throw BenchError(node + " state: \"flashes\" does not match the node");
    }
    // Each flash checks its state before it takes it; check them all first.
    for (std::size_t i = 0; i < flashes.size(); ++i) {
        SpiNorFlash probe(flashes[i]->params());
        probe.load_state(state["flashes"][i]);
    }
    for (std::size_t i = 0; i < flashes.size(); ++i) {
        flashes[i]->load_state(state["flashes"][i]);
    }
}

bool set_flash_fault(LoaderFlashes& flashes, const std::string& kind, const nlohmann::json& arg,
                     const std::string& key, const std::string& node, const std::string& what) {
    if (kind == "stay_busy") {
        for (auto& f : flashes) {
            f->set_fault(kind, arg);
        }
        return true;
    }
    if (kind != "stuck_bit" && kind != "flip_bit") {
        return false;
    }
    std::size_t i = 0;
    nlohmann::json rest = arg;
    if (arg.is_object() && arg.contains(key)) {
        const nlohmann::json& v = arg[key];
        if (!v.is_number_integer() || v.get<std::int64_t>() < 0) {
            throw BenchError(node + " fault " + key + ": expected a non-negative integer");
        }
        i = static_cast<std::size_t>(v.get<std::int64_t>());
        // The key picks the flash and is no argument of the fault, so the flash gets the rest
        // without it.
        rest.erase(key);
    }
    if (i >= flashes.size()) {
        throw BenchError(node + " fault: no " + what + " " + std::to_string(i));
    }
    return flashes[i]->set_fault(kind, rest);
}

}  // namespace sim
