// NABISU programming time: erase, program and verify the largest NABISU device of the database
// (tks2210, both flashes) through engage on a bench cable, in simulated time, next to its lower
// bound.
//
// The bound is what the device and the protocol cannot do without:
//   - the device's own times: ISP entry (1 ms), one 500 ms erase pulse per erase sector (the
//     configuration flash and the two halves of the user flash), 100 us per word written (every
//     word of both flashes, and the four first words once more at the end);
//   - the bits that must cross the cable at its clock: 16 per word written and 16 per word read
//     back;
//   - one round trip per captured word: every read-back word, the five silicon-ID words, the
//     sixteen hub nibbles, the IDCODE and the four first words checked at the end. Each word is
//     its own Capture-DR (the device moves its address on each capture), and the server returns
//     captured data per scan.
// The argument is the cable's round trip in microseconds.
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
#include "sim/models/nabisu_cpld.h"

namespace {

std::vector<std::uint8_t> image(unsigned words, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> b(2 * words);
    for (auto& x : b) {
        x = static_cast<std::uint8_t>(gen());
    }
    b[0] |= 0x7;  // done and security bits at 1, as a file holds them
    return b;
}

void BM_NabisuProgramVerifyLargest(benchmark::State& state) {
    const std::uint64_t latency_us = static_cast<std::uint64_t>(state.range(0));
    msg_set_sink([](const MSG_BASE&) {});
    double sim_s = 0, bound_s = 0;
    std::uint64_t round_trips = 0;
    bool ok = true;
    for (auto _ : state) {
        state.PauseTiming();
        auto bench = std::make_shared<sim::Bench>();
        sim::CableConfig cfg;
        cfg.latency_ns = latency_us * 1000;
        sim::Cable& cable = bench->add_cable(cfg);
        auto& model = dynamic_cast<sim::NabisuCpld&>(cable.add_device("tks2210", "nabisu_cpld"));
        bench->log().set_enabled(false);
        sim::set_current_bench(bench);
        PGME_PROGRAMMER owner;
        owner.set_hardware(1);
        PGM_CHAIN_ELEMENT element(PGM_DEVICE_INDEX::lookup_device("tks2210"));
        element.create_pcf_tree(true);
        const unsigned cfm = model.cfm_words(), ufm = model.ufm_words();
        auto* bf = new PGMIO_BITFIELD;
        const auto c = image(cfm, 1), u = image(ufm, 2);
        bf->add_section("cfm", 0, c.data(), 8ull * c.size());
        bf->add_section("ufm", 0, u.data(), 8ull * u.size());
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

        const double written = cfm + ufm + 4.0;
        const double read = cfm + ufm + 5.0 + 4.0;
        const double captures = read + 16 + 1;
        const double device_s = 1e-3 + 3 * 0.5 + written * 100e-6;
        bound_s = device_s + 16.0 * (written + read) / static_cast<double>(cable.tck_hz()) +
                  captures * static_cast<double>(latency_us) / 1e6;

        state.PauseTiming();
        sim::set_current_bench(nullptr);
        state.ResumeTiming();
    }
    if (!ok)
        state.SkipWithError("the run failed");
    state.counters["sim_s"] = sim_s;
    state.counters["bound_s"] = bound_s;
    state.counters["over_bound_%"] = (sim_s / bound_s - 1.0) * 100.0;
    state.counters["round_trips"] = static_cast<double>(round_trips);
    msg_set_sink({});
}

BENCHMARK(BM_NabisuProgramVerifyLargest)
    ->Arg(100)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
