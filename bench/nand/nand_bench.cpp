// NAND loader programming time: erase, program and verify an image at the start of a 1-Gbit
// large-page NAND (NAND01GW3B: 1024 blocks of 64 pages of 2048 + 64 bytes) through the loader
// inside an FPGA (the FPGA alone on a 24-MHz cable), in simulated time from the end of
// initialize (whose access wait ends with a fixed half-second host sleep) to the end of the
// verify, next to its lower bound. The argument is the image size in MiB.
//
// The bound: the flash's own busy times (one block erase per block, one page program per page,
// one page read per page read back); the bus words at the cable's clock, each one DR scan of
// 8 bits, since the loader turns every Update-DR into one bus cycle (the 8 bits, the five TAP
// states of a scan from Run-Test/Idle and back, and the one idle clock the loader needs after
// it), once in for programming and once out for verify, with the bus cycles no NAND access can
// do without (per page program 0x80, four address cycles, 0x10, 0x70 and the status word; per
// page read 0x00, four address cycles, 0x30, 0x70, the status word and 0x00; per block erase
// 0x60, two address cycles, 0xD0, 0x70 and the status word) and the loader instruction each run
// of cycles of one kind needs (USER1 with its 10-bit IR, the 6-bit virtual IR, the idle clock
// after it, USER0 again: 5 per program, 6 per read, 4 per erase); and the round trips the
// protocol cannot avoid: the status read that ends each page program and each erase, and per
// page read back its status read and the one flush of its burst.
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

#include "parallel_flash/pgme_npfl_algorithm.h"
#include "pgme_engine.h"
#include "pgme_jtag.h"
#include "sim/bench.h"
#include "sim/flash/nand.h"

namespace {

constexpr std::uint64_t k_tck_hz = 24'000'000;
constexpr std::uint32_t k_page = 2048;
constexpr std::uint32_t k_block = 64 * k_page;
constexpr double k_clocks_per_word = 8 + 5 + 1;
// An IR scan from Run-Test/Idle and back is its bits + 6 clocks, a DR scan its bits + 5.
constexpr double k_clocks_per_instruction = (10 + 6) + (6 + 5) + 1 + (10 + 6);
constexpr double k_page_program_overhead = 8 * k_clocks_per_word + 5 * k_clocks_per_instruction;
constexpr double k_page_read_overhead = 9 * k_clocks_per_word + 6 * k_clocks_per_instruction;
constexpr double k_block_erase_overhead = 6 * k_clocks_per_word + 4 * k_clocks_per_instruction;

void BM_NandEraseProgramVerify1Gbit(benchmark::State& state) {
    const std::uint32_t bytes = static_cast<std::uint32_t>(state.range(0)) << 20;
    msg_set_sink([](const MSG_BASE&) {});
    std::vector<std::uint8_t> image(bytes);
    std::mt19937 rng(1);
    for (auto& b : image) {
        b = static_cast<std::uint8_t>(rng());
    }
    const sim::NandParams part = sim::NandParams::from_database("NAND01GW3B");
    double sim_s = 0, bound_s = 0, trips = 0, bound_trips = 0, tck = 0, bound_tck = 0;
    bool ok = true;
    for (auto _ : state) {
        state.PauseTiming();
        auto bench = std::make_shared<sim::Bench>();
        sim::CableConfig cfg;
        cfg.tck_hz = k_tck_hz;
        sim::Cable& cable = bench->add_cable(cfg);
        cable.add_device("VF2A20", "debug_hub",
                         {{"nodes",
                           {{{"type", "npfl"},
                             {"id", 12},
                             {"version", 1},
                             {"loader", "npfl"},
                             {"part", "NAND01GW3B"}}}},
                          {"loaded", {"npfl"}}});
        bench->log().set_enabled(false);
        sim::set_current_bench(bench);
        PGME_PROGRAMMER owner;
        owner.set_hardware(1);
        PGM_CHAIN_ELEMENT element(PGM_DEVICE_INDEX::lookup_device("VF2A20"));
        element.set_position(0);
        element.set_has_npfl_child(true);
        PGM_CHILD child;
        child.kind = 4;
        child.op_mask = PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY;
        child.device = PGM_DEVICE_INDEX::lookup_device("CFI_1Gb");
        child.display_name = "NAND";
        child.bitstream_size = 8ull * bytes;
        element.add_child(child);
        auto* bf = new PGMIO_BITFIELD("bench", 8ull * bytes);
        bf->init_sec_bitfield(image.data(), 0);
        element.set_bitfield(bf);
        std::vector<PGM_CHAIN_ELEMENT*> chain{&element};
        PGME_JTAG_CHAIN view(chain);
        state.ResumeTiming();

        std::uint64_t t0 = 0;
        std::uint64_t t1 = 0;
        sim::CableStats s0, s1;
        {
            PGME_NPFL_ALGORITHM npfl(&owner, &view, owner.get_chain_id(), 1);
            bool run = npfl.initialize(DEFAULT_STATE);
            t0 = bench->now_ns();
            s0 = cable.stats();
            run = run && npfl.erase(DEFAULT_STATE, true) && npfl.program(DEFAULT_STATE) == 1 &&
                  npfl.verify_nand(DEFAULT_STATE, true, false);
            t1 = bench->now_ns();
            s1 = cable.stats();
            ok = npfl.end(DEFAULT_STATE) && ok && run;
        }
        sim_s = static_cast<double>(t1 - t0) / 1e9;
        const double pages = static_cast<double>(bytes / k_page);
        const double blocks = static_cast<double>((bytes + k_block - 1) / k_block);
        const double rt = static_cast<double>(cfg.latency_ns) / 1e9;
        const double clocks = 2.0 * bytes * k_clocks_per_word +
                              pages * (k_page_program_overhead + k_page_read_overhead) +
                              blocks * k_block_erase_overhead;
        bound_s = blocks * (static_cast<double>(part.erase_ns) / 1e9 + rt) +
                  pages * (static_cast<double>(part.program_ns + part.read_ns) / 1e9 + 3 * rt) +
                  clocks / static_cast<double>(k_tck_hz);
        // Where the time over the bound goes: round trips and TCK cycles next to the bound's.
        trips = static_cast<double>(s1.round_trips - s0.round_trips);
        bound_trips = blocks + 3 * pages;
        tck = static_cast<double>(s1.tck_cycles - s0.tck_cycles);
        bound_tck = clocks;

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
    state.counters["round_trips"] = trips;
    state.counters["bound_trips"] = bound_trips;
    state.counters["tck"] = tck;
    state.counters["bound_tck"] = bound_tck;
    msg_set_sink({});
}

BENCHMARK(BM_NandEraseProgramVerify1Gbit)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
