// Active-serial programming time: program and verify a full 16-Mbit image through the
// algorithm on a bench cable, in simulated time, next to the flash's own lower bound: every
// page's program time plus the image bits at the cable's clock, once in for program and once
// out for verify. The second argument is the page program time in microseconds (the model's
// 300 us, and 1500 us, typical of configuration flashes); the third the cable's round trip.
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
#include "serial_flash/pgme_asc_algorithm.h"
#include "sim/bench.h"
#include "sim/flash/spi_nor.h"

namespace {

constexpr std::uint32_t k_bytes = 2u << 20;
constexpr std::uint32_t k_page = 256;

void BM_AscProgramVerify16Mbit(benchmark::State& state) {
    const std::uint64_t page_us = static_cast<std::uint64_t>(state.range(0));
    const std::uint64_t latency_us = static_cast<std::uint64_t>(state.range(1));
    msg_set_sink([](const MSG_BASE&) {});
    std::vector<std::uint8_t> image(k_bytes);
    std::mt19937 rng(1);
    for (auto& b : image)
        b = static_cast<std::uint8_t>(rng());

    double sim_s = 0, bound_s = 0;
    std::uint64_t round_trips = 0;
    bool ok = true;
    for (auto _ : state) {
        state.PauseTiming();
        auto bench = std::make_shared<sim::Bench>();
        sim::CableConfig cfg;
        cfg.latency_ns = latency_us * 1000;
        sim::Cable& cable = bench->add_cable(cfg);
        sim::SpiNorParams p;
        p.silicon_id = 0x14;
        p.size_bytes = k_bytes;
        p.page_program_ns = page_us * 1000;
        cable.active_serial_flash = std::make_shared<sim::SpiNorFlash>(p);
        bench->log().set_enabled(false);
        sim::set_current_bench(bench);
        PGME_PROGRAMMER owner;
        owner.set_hardware(1);
        PGM_CHAIN_ELEMENT element(PGM_DEVICE_INDEX::lookup_device("VSC16"));
        element.set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
        auto* bf = new PGMIO_BITFIELD("bench", 8ull * k_bytes);
        bf->init_sec_bitfield(image.data(), 0);
        element.set_bitfield(bf);
        std::vector<PGM_CHAIN_ELEMENT*> chain{&element};
        state.ResumeTiming();

        const std::uint64_t t0 = bench->now_ns();
        const std::uint64_t rt0 = cable.stats().round_trips;
        {
            PGME_ASC_ALGORITHM asc(&owner, &chain, owner.get_chain_id());
            const bool run = asc.initialize() && asc.program() && asc.verify() && asc.end();
            if (!run)
                asc.unlock_devices(true);
            ok = ok && run;
        }
        sim_s = static_cast<double>(bench->now_ns() - t0) / 1e9;
        round_trips = cable.stats().round_trips - rt0;
        bound_s = static_cast<double>(k_bytes / k_page) * static_cast<double>(page_us) / 1e6 +
                  2.0 * 8.0 * k_bytes / static_cast<double>(cable.tck_hz());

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
    // What no engine can save: the result of one busy poll must come back per page before the
    // next page is sent, and each 2048-byte verify read is one call that returns data.
    const double needed_round_trips = static_cast<double>(k_bytes / k_page + k_bytes / 2048);
    state.counters["round_trip_floor_%"] =
        needed_round_trips * static_cast<double>(latency_us) / 1e6 / bound_s * 100.0;
    msg_set_sink({});
}

BENCHMARK(BM_AscProgramVerify16Mbit)
    ->Args({300, 100})
    ->Args({1500, 100})
    ->Args({300, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
