// LOKUDA programming time: erase, program and verify every block of the largest LOKUDA device
// of the database (LKD50) through engage on a bench cable, in simulated time, next to its lower
// bound.
//
// The bound is what the device and the protocol cannot do without:
//   - the device's own times: ISP entry (10 ms), one full clear (350 ms: the option block is
//     programmed, so the device is cleared whole), 320 us per 32-bit word written (every word
//     of the five blocks and of the option block, and the two done words);
//   - the bits that must cross the cable at its clock: 32 per word written and 32 per word read
//     back;
//   - the round trips of the captures: one per 2048-byte page read back (its captures come
//     back together at the page's flush), the IDCODE, the feature word and the three flash
//     status reads (option block, two done words).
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
#include "sim/models/lokuda.h"

namespace {

constexpr const char* kDevice = "LKD50";

void BM_LokudaProgramVerifyLargest(benchmark::State& state) {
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
        auto& model = dynamic_cast<sim::LokudaFpga&>(cable.add_device(kDevice, "lokuda"));
        bench->log().set_enabled(false);
        sim::set_current_bench(bench);
        PGME_PROGRAMMER owner;
        owner.set_hardware(1);
        PGM_CHAIN_ELEMENT element(PGM_DEVICE_INDEX::lookup_device(kDevice));
        element.create_pcf_tree(true);
        element.set_pugabon(true);
        element.set_flag(PGM_FLAG_PB_FID, 0x4C4B4431);
        std::vector<std::uint8_t> image(model.flash_bytes().size(), 0xFF);
        std::mt19937 gen(50);
        for (unsigned b = 0; b <= 5; ++b) {
            for (std::uint32_t i = 0; i < model.blocks()[b].bytes; ++i) {
                image[model.blocks()[b].start + i] = static_cast<std::uint8_t>(gen());
            }
        }
        auto* bf = new PGMIO_BITFIELD;
        bf->add_section("main", 0, image.data(), 8ull * image.size());
        element.set_bitfield(bf);
        element.set_operation_mask(PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY);
        std::vector<PGM_CHAIN_ELEMENT*> chain{&element};
        state.ResumeTiming();

        const std::uint64_t t0 = bench->now_ns();
        const std::uint64_t rt0 = cable.stats().round_trips;
        unsigned long sram_result = 0;
        ok = owner.engage(PGM_MODE_JTAG, &chain, false, &sram_result) && ok &&
             model.done_words_valid();
        sim_s = static_cast<double>(bench->now_ns() - t0) / 1e9;
        round_trips = cable.stats().round_trips - rt0;

        double block_bytes = 0;
        for (unsigned b = 1; b <= 5; ++b) {
            block_bytes += model.blocks()[b].bytes;
        }
        const double written = (block_bytes + model.blocks()[0].bytes) / 4 + 2;
        const double read = block_bytes / 4;
        const double captures = block_bytes / 2048 + 2 + 3;
        const double device_s = 10e-3 + 350e-3 + written * 320e-6;
        bound_s = device_s + 32.0 * (written + read) / static_cast<double>(cable.tck_hz()) +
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

BENCHMARK(BM_LokudaProgramVerifyLargest)
    ->Arg(100)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
