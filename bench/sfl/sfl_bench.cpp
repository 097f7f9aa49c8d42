// Serial flash loader programming time: program and verify a whole 64-Mbit image through the
// loader inside an FPGA (the FPGA alone on a 24-MHz cable), in simulated time, next to its
// lower bound: every page's program time in the flash, the image bits at the cable's clock
// once in (program) and once out (verify), and the round trips the protocol cannot avoid (one
// capture per page read back). The argument is the loader version: 1 enhanced (two scans of
// one page frame each way), 2 speed mode (one scan per page, polled programming).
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
#include "serial_flash/pgme_sfl_algorithm.h"
#include "sim/bench.h"
#include "sim/flash/spi_nor.h"

namespace {

constexpr std::uint32_t k_bytes = 8u << 20;
constexpr std::uint32_t k_page = 256;
constexpr std::uint64_t k_page_ns = 300'000;
constexpr std::uint64_t k_tck_hz = 24'000'000;

void BM_SflProgramVerify64Mbit(benchmark::State& state) {
    const unsigned version = static_cast<unsigned>(state.range(0));
    msg_set_sink([](const MSG_BASE&) {});
    // Page-by-page polling, so that each page costs what the flash needs rather than the
    // record's worst case.
    cfg_set_value("PGM_SFL_POLL_STATUS", "on");
    cfg_set_value("PGM_ENHANCED_SFL_POLL_STATUS", "on");
    std::vector<std::uint8_t> image(k_bytes);
    std::mt19937 rng(1);
    for (auto& b : image) {
        b = static_cast<std::uint8_t>(rng());
    }
    double sim_s = 0, bound_s = 0;
    bool ok = true;
    for (auto _ : state) {
        state.PauseTiming();
        auto bench = std::make_shared<sim::Bench>();
        sim::CableConfig cfg;
        cfg.tck_hz = k_tck_hz;
        sim::Cable& cable = bench->add_cable(cfg);
        sim::SpiNorParams p;
        p.jedec_id = {0xEF, 0x40, 0x17};  // WB_SERIAL_64
        p.size_bytes = k_bytes;
        p.page_program_ns = k_page_ns;
        cable.add_device("VF2A20", "debug_hub",
                         {{"nodes",
                           {{{"type", "sfl"},
                             {"id", 4},
                             {"version", version},
                             {"loader", "sfl"},
                             {"flashes", {p.to_json()}}}}},
                          {"loaded", {"sfl"}}});
        bench->log().set_enabled(false);
        sim::set_current_bench(bench);
        PGME_PROGRAMMER owner;
        owner.set_hardware(1);
        PGM_CHAIN_ELEMENT element(PGM_DEVICE_INDEX::lookup_device("VF2A20"));
        element.set_sfl(true);
        PGM_CHILD child;
        child.kind = 4;
        child.op_mask = PGM_OP_PROGRAM | PGM_OP_VERIFY;
        child.device = PGM_DEVICE_INDEX::lookup_device("VSC64");
        element.add_child(child);
        auto* bf = new PGMIO_BITFIELD("bench", 8ull * k_bytes);
        bf->init_sec_bitfield(image.data(), 0);
        element.set_bitfield(bf);
        std::vector<PGM_CHAIN_ELEMENT*> chain{&element};
        state.ResumeTiming();

        const std::uint64_t t0 = bench->now_ns();
        {
            PGME_SFL_ALGORITHM sfl(&owner, &chain, owner.get_chain_id(), 1);
            const bool run = sfl.initialize(DEFAULT_STATE) && sfl.program(DEFAULT_STATE) == 1 &&
                             sfl.verify(DEFAULT_STATE) == 1;
            sfl.end();
            ok = ok && run;
        }
        sim_s = static_cast<double>(bench->now_ns() - t0) / 1e9;
        const double pages = static_cast<double>(k_bytes / k_page);
        bound_s = pages * static_cast<double>(k_page_ns) / 1e9 +
                  2.0 * 8.0 * k_bytes / static_cast<double>(k_tck_hz) +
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
    cfg_clear();
    msg_set_sink({});
}

BENCHMARK(BM_SflProgramVerify64Mbit)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
