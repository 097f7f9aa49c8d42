// SOKUS programming time: erase, program and verify a whole VDN16 (every word written) through
// engage on a bench cable, once per page shifter, in simulated time next to its lower bound.
//
// The bound is what the device and the protocol cannot do without:
//   - the device's own times: one block erase per erase block, and one word-program time per
//     word (every word of the device, and the done word once more at the end);
//   - the bits that must cross the cable at its clock: 16 per word written and 18 per word read
//     back (2 status bits and the word);
//   - one round trip per page read back: a page is read in one raw sequence whose captured
//     data must come back before it can be compared.
// The "delayed" case runs on a cable with feature 0x400 (a fixed wait per word), the "polled"
// case on a plain cable (a status read after every word).
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_bitfield.h>
#include <murla/msg.h>

#include "pgme_engine.h"
#include "sim/bench.h"
#include "sim/models/sokus.h"

namespace {

constexpr double kEraseS = 0.3;       // the model's block erase
constexpr double kProgramS = 200e-6;  // the model's word program

std::vector<std::uint8_t> image(std::size_t bytes, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> b(bytes);
    for (auto& x : b) {
        x = static_cast<std::uint8_t>(gen());
    }
    b[0x10001] |= 0x20;  // the done bit erased, as a file holds it
    return b;
}

void run_case(benchmark::State& state, unsigned features) {
    msg_set_sink([](const MSG_BASE&) {});
    double sim_s = 0, bound_s = 0;
    std::uint64_t round_trips = 0;
    bool ok = true;
    for (auto _ : state) {
        state.PauseTiming();
        auto bench = std::make_shared<sim::Bench>();
        sim::CableConfig cfg;
        cfg.features = features;
        sim::Cable& cable = bench->add_cable(cfg);
        auto& model = dynamic_cast<sim::SokusDevice&>(cable.add_device("VDN16", "sokus"));
        bench->log().set_enabled(false);
        sim::set_current_bench(bench);
        PGME_PROGRAMMER owner;
        owner.set_hardware(1);
        PGM_CHAIN_ELEMENT element(PGM_DEVICE_INDEX::lookup_device("VDN16"));
        element.create_pcf_tree(true);
        const std::size_t words = model.flash().size_words();
        const auto data = image(2 * words, 16);
        auto* bf = new PGMIO_BITFIELD;
        bf->add_section("flash", 0, data.data(), 8ull * data.size());
        element.set_bitfield(bf);
        element.set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
        std::vector<PGM_CHAIN_ELEMENT*> chain{&element};
        state.ResumeTiming();

        const std::uint64_t t0 = bench->now_ns();
        const std::uint64_t rt0 = cable.stats().round_trips;
        unsigned long sram_result = 0;
        ok = owner.engage(PGM_MODE_JTAG, &chain, false, &sram_result) && ok;
        sim_s = static_cast<double>(bench->now_ns() - t0) / 1e9;
        round_trips = cable.stats().round_trips - rt0;

        const double w = static_cast<double>(words);
        const double pages = w / 2048;
        const double device_s =
            static_cast<double>(model.flash().blocks().size()) * kEraseS + (w + 1) * kProgramS;
        bound_s = device_s + (16.0 * (w + 1) + 18.0 * w) / static_cast<double>(cable.tck_hz()) +
                  pages * static_cast<double>(cfg.latency_ns) / 1e9;

        state.PauseTiming();
        sim::set_current_bench(nullptr);
        state.ResumeTiming();
    }
    if (!ok) {
        state.SkipWithError("the run failed");
    }
    state.counters["sim_s"] = sim_s;
    state.counters["bound_s"] = bound_s;
    state.counters["over_bound_%"] = (sim_s / bound_s - 1.0) * 100.0;
    state.counters["round_trips"] = static_cast<double>(round_trips);
    msg_set_sink({});
}

void delayed(benchmark::State& state) {
    run_case(state, 0x400);
}
void polled(benchmark::State& state) {
    run_case(state, 0);
}

BENCHMARK(delayed)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(polled)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
