// LOKUDA programming time: erase, program and verify every block of the largest LOKUDA device
// of the database (LKD50) through engage on a bench cable, in simulated time, next to its lower
// bound: once block by block ("PGM_LOKUDA_POF_SPEEDMODE" off) and once in speed mode, through
// the programming-block IP of its speed-mode image. Goal: speed mode at least 3 times faster
// than the block path and within 5 % of its own bound.
//
// Block path bound, what the device and the protocol cannot do without:
//   - the device's own times: ISP entry (10 ms), one full clear (350 ms: the option block is
//     programmed, so the device is cleared whole), 320 us per 32-bit word written (every word
//     of the five blocks and of the option block, and the two done words);
//   - the bits that must cross the cable at its clock: 32 per word written and 32 per word read
//     back;
//   - the round trips of the captures: one per 2048-byte page read back (its captures come
//     back together at the page's flush), the IDCODE, the feature word and the three flash
//     status reads (option block, two done words).
//
// Speed-mode bound:
//   - the waits the protocol prescribes where the device gives no ready signal: ISP entry
//     (10 ms), the SRAM configuration's flash clear (350 ms) and four flash marks (320 us each)
//     and its wait after leaving ISP (350 ms), background-programming entry (350 ms), the
//     clear before the option block (350 ms), 320 us per option-block word and done word, the
//     return to ISP from the running image (350 ms);
//   - the IP's flash work: one flash word (128 bits on LKD50) per 320 us over the five blocks;
//     the data of every chunk but the first of each block cross the cable while the flash
//     works, so only the first chunk of each block (its data and the idle clocks that move it
//     in) adds to it;
//   - the bits of the SRAM bitstream and of the option-block words at the cable clock;
//   - the round trips of the captures the protocol needs: the IDCODE and feature reads (outer
//     run and SRAM configuration), five flash status reads, the hub's node discovery twice and
//     the IP information, one status read per block.
// The argument is the cable's round trip in microseconds.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_bitfield.h>
#include <murla/msg.h>
#include <zofos/cfg.h>

#include "pgme_engine.h"
#include "sim/bench.h"
#include "sim/models/lokuda.h"

namespace {

constexpr const char* kDevice = "LKD50";

struct RESULT {
    bool ok = true;
    double sim_s = 0;
    double bound_s = 0;
    std::uint64_t round_trips = 0;
};

// One erase + program + verify run of the whole device; the bound for the path taken.
void run_once(bool speed, std::uint64_t latency_us, RESULT& r) {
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

    CFG_SCOPED_OVERRIDE settings;
    settings.set("PGM_LOKUDA_POF_SPEEDMODE", speed ? "on" : "off");
    const std::uint64_t t0 = bench->now_ns();
    const std::uint64_t rt0 = cable.stats().round_trips;
    unsigned long sram_result = 0;
    const bool ran = owner.engage(PGM_MODE_JTAG, &chain, false, &sram_result);
    const bool took_path = speed == (model.pb_ip().chunks() != 0);
    r.ok = r.ok && ran && took_path && model.done_words_valid() &&
           std::equal(image.begin() + model.blocks()[1].start,
                      image.begin() + model.blocks()[5].start + model.blocks()[5].bytes,
                      model.flash_bytes().begin() + model.blocks()[1].start);
    r.sim_s = static_cast<double>(bench->now_ns() - t0) / 1e9;
    r.round_trips = cable.stats().round_trips - rt0;

    const double tck = static_cast<double>(cable.tck_hz());
    const double rt = static_cast<double>(latency_us) / 1e6;
    double block_bytes = 0;
    for (unsigned b = 1; b <= 5; ++b) {
        block_bytes += model.blocks()[b].bytes;
    }
    const double icb_words = model.blocks()[0].bytes / 4.0;
    if (!speed) {
        const double written = block_bytes / 4 + icb_words + 2;
        const double read = block_bytes / 4;
        const double captures = block_bytes / 2048 + 2 + 3;
        const double device_s = 10e-3 + 350e-3 + written * 320e-6;
        r.bound_s = device_s + 32.0 * (written + read) / tck + captures * rt;
    } else {
        const double waits_s = 10e-3 + 350e-3 + 4 * 320e-6 + 350e-3 + 350e-3 + 350e-3 +
                               (icb_words + 2) * 320e-6 + 350e-3;
        const double flash_s = block_bytes / (model.word_width() / 8.0) * 320e-6;
        const double chunk_bits = 32.0 * (1u << model.pb_ip().depth());
        const double first_chunks_s = 5 * 2 * chunk_bits / tck;
        const double sram_bits = static_cast<double>(element.get_device()->get_bitstream_bits());
        const double bits_s = (sram_bits + 32.0 * (icb_words + 2)) / tck;
        const double captures = 2 + 2 + 5 + 2 * 3 + 1 + 5;
        r.bound_s = waits_s + flash_s + first_chunks_s + bits_s + captures * rt;
    }
    sim::set_current_bench(nullptr);
}

void report(benchmark::State& state, const RESULT& r) {
    if (!r.ok)
        state.SkipWithError("the run failed or took the other path");
    state.counters["sim_s"] = r.sim_s;
    state.counters["bound_s"] = r.bound_s;
    state.counters["over_bound_%"] = (r.sim_s / r.bound_s - 1.0) * 100.0;
    state.counters["round_trips"] = static_cast<double>(r.round_trips);
}

void BM_LokudaProgramVerifyLargest(benchmark::State& state) {
    const std::uint64_t latency_us = static_cast<std::uint64_t>(state.range(0));
    msg_set_sink([](const MSG_BASE&) {});
    RESULT r;
    for (auto _ : state) {
        run_once(false, latency_us, r);
    }
    report(state, r);
    msg_set_sink({});
}

// The same work in speed mode; speedup_x is the block path's simulated time over this one's.
void BM_LokudaSpeedModeLargest(benchmark::State& state) {
    const std::uint64_t latency_us = static_cast<std::uint64_t>(state.range(0));
    msg_set_sink([](const MSG_BASE&) {});
    RESULT r, block;
    for (auto _ : state) {
        run_once(true, latency_us, r);
        state.PauseTiming();
        run_once(false, latency_us, block);
        state.ResumeTiming();
    }
    report(state, r);
    state.counters["block_sim_s"] = block.sim_s;
    state.counters["speedup_x"] = r.sim_s > 0 ? block.sim_s / r.sim_s : 0;
    msg_set_sink({});
}

BENCHMARK(BM_LokudaProgramVerifyLargest)
    ->Arg(100)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LokudaSpeedModeLargest)
    ->Arg(100)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
