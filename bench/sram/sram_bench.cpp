// SRAM configuration cost: one device configured with a 100-Mbit bitstream through the SRAM
// algorithm, driven as the run driver's SRAM phase and finishing block drive it. Reports the
// process CPU time per megabit (engine plus the simulated bench behind it) and the bench's
// simulated elapsed time next to its lower bound, the bitstream's bits at the cable's TCK.
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>
#include <kelvo/sram_bitstream.h>
#include <murla/msg.h>

#include "fpga/pgme_sram_algorithm.h"
#include "pgme_engine.h"
#include "pgme_jtag.h"
#include "sim/bench.h"
#include "sim/models/sram_fpga.h"

namespace {

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_SramConfigure(benchmark::State& state) {
    const std::uint64_t tck_hz = static_cast<std::uint64_t>(state.range(0));
    constexpr std::size_t kStreamBits = 100u * 1000 * 1000;
    constexpr std::size_t kDataBytes = kStreamBits / 8 - 12;

    MSG_SINK previous = msg_set_sink([](const MSG_BASE&) {});
    auto bench = std::make_shared<sim::Bench>();
    sim::CableConfig cfg;
    cfg.tck_hz = tck_hz;
    sim::Cable& cable = bench->add_cable(cfg);
    // A VF2A20 variant with a 100-Mbit configuration memory.
    cable.add_device("VF2A20", "sram_fpga", {{"bitstream_bits", 8 * kDataBytes}});
    bench->log().set_enabled(false);
    sim::set_current_bench(bench);
    auto& model = dynamic_cast<sim::SramFpga&>(cable.device(0));

    std::vector<std::uint8_t> data(kDataBytes);
    std::uint32_t x = 0x12345678;
    for (auto& b : data) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    const std::vector<std::uint8_t> stream = sram_bitstream_build(data.data(), data.size());
    PGM_CHAIN_ELEMENT element(PGM_DEVICE_INDEX::lookup_device("VF2A20"));
    element.set_position(0);
    element.set_operation_mask(PGM_OP_PROGRAM);
    element.create_pcf_tree();
    auto* bf = new PGMIO_BITFIELD();
    bf->add_section("sram", 0, stream.data(), 8ull * stream.size());
    element.set_bitfield(bf);
    std::vector<PGM_CHAIN_ELEMENT*> elements{&element};

    PGME_PROGRAMMER programmer;
    if (!programmer.set_hardware(1)) {
        state.SkipWithError("no cable");
        return;
    }

    std::uint64_t simulated_ns = 0;
    double cpu = 0;
    for (auto _ : state) {
        model.clear_events();
        const std::uint64_t t0 = bench->now_ns();
        const double c0 = cpu_seconds();
        PGME_JTAG_CHAIN view(elements);
        PGME_JTAG_SRAM_ALGORITHM sram(&programmer, &view, programmer.get_chain_id());
        bool ok = sram.initialize_devices();
        ok = ok && sram.program(DEFAULT_STATE, nullptr) == 1;
        ok = ok && sram.end(DEFAULT_STATE);
        if (!ok) {
            sram.unlock_devices(true);
        }
        cpu += cpu_seconds() - c0;
        simulated_ns += bench->now_ns() - t0;
        if (!ok || !model.conf_done()) {
            state.SkipWithError("configuration failed");
            break;
        }
    }

    const double iterations = static_cast<double>(state.iterations());
    const double mbits = static_cast<double>(stream.size()) * 8.0 / 1e6;
    const double lower_bound_s =
        static_cast<double>(stream.size() * 8) / static_cast<double>(tck_hz);
    const double simulated_s = static_cast<double>(simulated_ns) * 1e-9 / iterations;
    state.counters["cpu_ms_per_Mbit"] = cpu / iterations / mbits * 1e3;
    state.counters["sim_s"] = simulated_s;
    state.counters["bound_s"] = lower_bound_s;
    state.counters["sim_over_bound_pct"] = (simulated_s / lower_bound_s - 1.0) * 100.0;
    state.counters["cpu_over_sim_pct"] = cpu / iterations / simulated_s * 100.0;

    sim::set_current_bench(nullptr);
    msg_set_sink(previous);
}
BENCHMARK(BM_SramConfigure)->Arg(24000000)->Arg(6000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
