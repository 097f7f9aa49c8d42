// Serial flash loader programming time: program and verify a whole 64-Mbit image through the
// loader inside an FPGA (the FPGA alone on a 24-MHz cable, 100-us round trips), in simulated
// time, next to the lower bound of the protocol each loader speaks. Arguments: the loader
// version (1 enhanced, 2 speed mode) and whether verify compares the loader's page CRCs
// (user setting 80) instead of bringing every page back. Programming polls the flash's status
// after each page, so that a page costs what the flash needs rather than the record's 3 ms.
//
// The bound, per page of P = 256 bytes (t = 300 us page program time, RT = one round trip):
// - enhanced: program sends the page frame (2080 bits) twice, under its load and its execute
//   instruction; the flash programs from the execute scan on while the protocol waits 200 us
//   and flushes (RT) and then reads the status (RT); verify shifts the read frame twice and
//   captures the second (RT): 4 x 2080 bits + 200 us + 3 RT, plus b busy answers (below) when
//   t outlasts the execute scan, the wait and the flush (not here).
// - speed mode: program shifts one frame of the speed-mode register (2100 bits) and the flash
//   programs the page while the next frame goes in, so t overlaps the shift; but the protocol
//   reads the status right after the page scan, while the flash is still busy (t > the
//   shift). Each busy answer costs a 100-us wait and a flush before the next status read:
//   b = ceil((t - time to the first status read) / (100 us + 2 RT)) busy answers, then the
//   ready one (RT). Verify shifts one frame per page and captures it (RT); with CRCs it
//   captures nothing per page but one 8192-bit CRC frame (RT) per 512 pages, after a 513th
//   read scan.
// The instruction scans around each frame (a few dozen bits each) are left out, so no run of
// the protocol can be faster. floor_s is the same work without any protocol: the page program
// times, the image once in and once out at TCK, and one round trip per page read back.
//
// Why speed mode cannot be 2x faster than enhanced here (per page): enhanced needs
// 4 x 86.7 + 200 + 3 x 100 = 846.7 us. Speed mode needs at least t + RT for the program
// (even with free polling) and 87.5 us for a CRC verify, 487.5 us: at most 1.74x. The polling
// makes its program 87.5 + (100 + 2 x 100) + 100 = 487.5 us: 575 us with CRCs (1.47x), 675 us
// with the page read-back (1.25x).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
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
constexpr double k_enhanced_frame = 2080;
constexpr double k_speed_frame = 2100;
constexpr double k_crc_frame = 8192;
constexpr double k_crc_group = 512;

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_SflProgramVerify64Mbit(benchmark::State& state) {
    const unsigned version = static_cast<unsigned>(state.range(0));
    const bool crc = state.range(1) != 0;
    msg_set_sink([](const MSG_BASE&) {});
    // Page-by-page polling, so that each page costs what the flash needs rather than the
    // record's worst case.
    cfg_set_value("PGM_SFL_POLL_STATUS", "on");
    cfg_set_value("PGM_ENHANCED_SFL_POLL_STATUS", "on");
    cfg_set_user_ini_int_value(80, crc ? 1 : 0);
    std::vector<std::uint8_t> image(k_bytes);
    std::mt19937 rng(1);
    for (auto& b : image) {
        b = static_cast<std::uint8_t>(rng());
    }
    double sim_s = 0, bound_s = 0, floor_s = 0, cpu_s = 0;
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
        const double c0 = cpu_seconds();
        {
            PGME_SFL_ALGORITHM sfl(&owner, &chain, owner.get_chain_id(), 1);
            bool run = sfl.initialize(DEFAULT_STATE);
            auto s0 = bench->stats();
            auto n0 = bench->now_ns();
            run = run && sfl.program(DEFAULT_STATE) == 1;
            auto s1 = bench->stats();
            auto n1 = bench->now_ns();
            run = run && sfl.verify(DEFAULT_STATE) == 1;
            auto s2 = bench->stats();
            auto n2 = bench->now_ns();
            fprintf(stderr,
                    "program %.3f s tck %.3f s scans %lu rt %lu | verify %.3f s tck %.3f s scans "
                    "%lu rt %lu\n",
                    (n1 - n0) / 1e9, (s1.tck_cycles - s0.tck_cycles) / 24e6, s1.scans - s0.scans,
                    s1.round_trips - s0.round_trips, (n2 - n1) / 1e9,
                    (s2.tck_cycles - s1.tck_cycles) / 24e6, s2.scans - s1.scans,
                    s2.round_trips - s1.round_trips);
            sfl.end();
            ok = ok && run;
        }
        cpu_s = cpu_seconds() - c0;
        sim_s = static_cast<double>(bench->now_ns() - t0) / 1e9;
        const double pages = static_cast<double>(k_bytes / k_page);
        const double tck = static_cast<double>(k_tck_hz);
        const double t = static_cast<double>(k_page_ns) / 1e9;
        const double rt = static_cast<double>(cfg.latency_ns) / 1e9;
        const double busy_wait = 100e-6;
        double page_s = 0;
        // Status reads until the flash is ready, the first `first` after the page started.
        auto polls = [&](double first) {
            const double pass = busy_wait + 2.0 * rt;
            return std::max(0.0, std::ceil((t - first) / pass)) * pass + rt;
        };
        if (version == 1) {
            const double frame = k_enhanced_frame / tck;
            page_s = 2.0 * frame + 200e-6 + rt + polls(frame + 200e-6 + rt) + 2.0 * frame + rt;
        } else {
            const double frame = k_speed_frame / tck;
            page_s = frame + polls(frame);
            page_s += crc ? frame + (frame + k_crc_frame / tck + rt) / k_crc_group : frame + rt;
        }
        bound_s = pages * page_s;
        floor_s = pages * (t + 2.0 * 8.0 * k_page / tck + rt);
        state.PauseTiming();
        sim::set_current_bench(nullptr);
        state.ResumeTiming();
    }
    if (!ok) {
        state.SkipWithError("the run failed");
    }
    state.counters["sim_s"] = sim_s;
    state.counters["bound_s"] = bound_s;
    state.counters["floor_s"] = floor_s;
    state.counters["over_bound_%"] = (sim_s / bound_s - 1.0) * 100.0;
    state.counters["cpu_%"] = cpu_s / sim_s * 100.0;
    cfg_clear();
    msg_set_sink({});
}

BENCHMARK(BM_SflProgramVerify64Mbit)
    ->ArgNames({"version", "crc"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
