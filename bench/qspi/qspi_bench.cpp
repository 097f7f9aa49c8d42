// Quad-SPI flash loader programming time: program and verify a whole 128-Mbit image through the
// loader inside an FPGA (the FPGA alone on a 24-MHz cable, one blank 128-Mbit flash), in
// simulated time, next to its lower bound:
//   - every page's program time in the flash (the loader waits exactly that long: the flash's
//     busy time equals the table's page program time here);
//   - each page transfer's bytes at the cable's clock, once in (program) and once more (verify):
//     T = 4 + 256 bytes a page, the command byte and address being part of the transfer;
//   - the round trips the protocol cannot avoid: a flush costs one only when it brings captures
//     back (the hub library queues node scans), so programming needs none (the loader waits
//     the page time instead of reading the status), the on-chip compare one for its status
//     every 64 pages, a read-back verify (argument 0) one per page read back.
// The argument selects the verify: 0 reads every page back, 1 compares on chip.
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
#include "serial_flash/pgme_qpfl_algorithm.h"
#include "sim/bench.h"
#include "sim/flash/spi_nor.h"

namespace {

constexpr std::uint32_t k_bytes = 16u << 20;
constexpr std::uint32_t k_page = 256;
constexpr std::uint64_t k_page_us = 3000;  // QSPI_128Mb of Macronix in the built-in table
constexpr std::uint64_t k_tck_hz = 24'000'000;

void BM_QspiProgramVerify128Mbit(benchmark::State& state) {
    const bool on_chip = state.range(0) != 0;
    msg_set_sink([](const MSG_BASE&) {});
    cfg_set_user_ini_int_value(80, on_chip ? 1 : 0);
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
        p.jedec_id = {0xC2, 0x20, 0x18};
        p.size_bytes = k_bytes;
        p.subsector_4k = true;
        p.page_program_ns = k_page_us * 1000;
        cable.add_device(
            "VF2A20", "debug_hub",
            {{"nodes",
              {{{"type", "qpfl"}, {"id", 11}, {"loader", "qpfl"}, {"flashes", {p.to_json()}}}}},
             {"loaded", {"qpfl"}}});
        bench->log().set_enabled(false);
        sim::set_current_bench(bench);
        PGME_PROGRAMMER owner;
        owner.set_hardware(1);
        PGM_CHAIN_ELEMENT element(PGM_DEVICE_INDEX::lookup_device("VF2A20"));
        element.set_has_qpfl_child(true);
        PGM_CHILD child;
        child.kind = 4;
        child.op_mask = PGM_OP_PROGRAM | PGM_OP_VERIFY;
        child.device = PGM_DEVICE_INDEX::lookup_device("QSPI_128Mb");
        child.display_name = "QSPI flash";
        element.add_child(child);
        auto* bf = new PGMIO_BITFIELD("bench", 8ull * k_bytes);
        bf->init_sec_bitfield(image.data(), 0);
        element.set_bitfield(bf);
        std::vector<PGM_CHAIN_ELEMENT*> chain{&element};
        state.ResumeTiming();

        const std::uint64_t t0 = bench->now_ns();
        {
            PGME_QPFL_ALGORITHM qpfl(&owner, &chain, owner.get_chain_id());
            const unsigned all =
                PGM_OP_ERASE | PGM_OP_BLANK_CHECK | PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_EXAMINE;
            bool run = qpfl.set_active_device(DEFAULT_STATE, 0, all, 0) && qpfl.initialize(0);
            run = run && qpfl.set_active_device(DEFAULT_STATE, 0, PGM_OP_PROGRAM, 0) &&
                  qpfl.program(0) == 1;
            run = run && qpfl.set_active_device(DEFAULT_STATE, 0, PGM_OP_VERIFY, 0) &&
                  qpfl.verify(0) == 1;
            qpfl.set_active_device(DEFAULT_STATE, 0, all, 0);
            qpfl.end(0);
            ok = ok && run;
        }
        sim_s = static_cast<double>(bench->now_ns() - t0) / 1e9;
        const double pages = static_cast<double>(k_bytes / k_page);
        const double latency_s = static_cast<double>(cfg.latency_ns) / 1e9;
        const double transfer_bits = 8.0 * (4 + k_page);
        bound_s = pages * static_cast<double>(k_page_us) / 1e6 +
                  2.0 * pages * transfer_bits / static_cast<double>(k_tck_hz) +
                  (on_chip ? pages / 64 : pages) * latency_s;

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

BENCHMARK(BM_QspiProgramVerify128Mbit)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
