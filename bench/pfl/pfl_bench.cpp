// Parallel flash loader programming time: erase, program (buffered) and verify (the loader's
// CRC) a whole 128-Mbit x16 flash behind the loader inside an FPGA (alone on a 24-MHz or a 6-MHz
// cable), in simulated time, next to its lower bound, on the classic path (argument 6: loader
// version 6) and through the loader's programming state machine (argument 8).
//
// The bound is what the programming sequence cannot avoid: the flash's own busy times (every
// block erase, every write-buffer program), the loader's CRC time (its idle clocks per 2048-byte
// block) with one round trip per CRC read back, and the bits at the cable's clock. Bits: each
// 16-bit word once (a 17-bit data scan with its way through the TAP states, 5 clocks, the 2 idle
// clocks the loader needs after it and the 2 a fast cable adds before it), and per write buffer
// the scans its sequence needs. Classic path: the flash's own command cycles (write-to-buffer,
// count, confirm: one bus write, one data scan each), the address register, the status read
// after the buffer, and the three node-instruction changes between them (each a USER1
// instruction, the hub's virtual instruction register, an idle clock, and USER0 again before the
// next data scan). State machine: four node instructions (write-to-buffer, count, data, confirm),
// the 1-bit confirm scan and the wait the loader needs on a fast cable after each buffer (buffer
// bytes x 192 x 1.5 clocks); the flash programs while the next buffer streams, so the program
// pass is bounded by the longer of the two.
// What the bound leaves out: the hub library loading USER0 into the FPGA's instruction register
// again before every data scan although it holds USER0 already (~16 clocks per scan: the hub
// stand-in's own cost, not the protocol's), and the erase polls.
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

#include "parallel_flash/pgme_pfl_algorithm.h"
#include "pgme_engine.h"
#include "pgme_jtag.h"
#include "sim/bench.h"
#include "sim/flash/cfi_nor.h"

namespace {

void BM_PflProgramVerify128Mbit(benchmark::State& state) {
    const unsigned version = static_cast<unsigned>(state.range(0));
    const std::uint64_t tck_hz = static_cast<std::uint64_t>(state.range(1)) * 1'000'000;
    // Above 10 MHz the loader wants its extra idle clocks and, on the state machine, a wait per
    // buffer.
    const bool fast = tck_hz > 10'000'000;
    msg_set_sink([](const MSG_BASE&) {});
    cfg_set_user_ini_int_value(80, 1);  // verify through the loader's CRC
    const sim::CfiNorParams part = sim::CfiNorParams::from_database("TVF128P16");
    const std::uint64_t bytes = part.size_bytes();
    std::vector<std::uint8_t> image(bytes);
    std::mt19937 rng(1);
    for (auto& b : image) {
        b = static_cast<std::uint8_t>(rng());
    }
    double sim_s = 0, bound_s = 0, program_bound_out = 0, erase_s = 0, program_s = 0, verify_s = 0;
    double program_cycles = 0, program_trips = 0, program_scans = 0;
    bool ok = true;
    for (auto _ : state) {
        state.PauseTiming();
        auto bench = std::make_shared<sim::Bench>();
        sim::CableConfig cfg;
        cfg.tck_hz = tck_hz;
        sim::Cable& cable = bench->add_cable(cfg);
        cable.add_device("VF2A20", "debug_hub",
                         {{"nodes",
                           {{{"type", "pfl"},
                             {"id", 5},
                             {"version", version},
                             {"loader", "pfl"},
                             {"flashes", {{{"part", "TVF128P16"}}}}}}},
                          {"loaded", {"pfl"}}});
        bench->log().set_enabled(false);
        sim::set_current_bench(bench);
        PGME_PROGRAMMER owner;
        owner.set_hardware(1);
        PGM_CHAIN_ELEMENT element(PGM_DEVICE_INDEX::lookup_device("VF2A20"));
        element.set_pfl(true);
        element.set_position(0);
        PGM_CHILD child;
        child.kind = 4;
        child.op_mask = PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY;
        child.display_name = "CFI flash";
        child.device = PGM_DEVICE_INDEX::lookup_device("CFI_128Mb");
        element.add_child(child);
        auto* bf = new PGMIO_BITFIELD("bench", 8 * bytes);
        bf->init_sec_bitfield(image.data(), 0);
        element.set_bitfield(bf);
        std::vector<PGM_CHAIN_ELEMENT*> chain{&element};
        PGME_JTAG_CHAIN view(chain);
        state.ResumeTiming();

        const std::uint64_t t0 = bench->now_ns();
        {
            PGME_PFL_ALGORITHM pfl(&owner, &view, owner.get_chain_id(), 1, false);
            bool run = pfl.initialize(0);
            const std::uint64_t t1 = bench->now_ns();
            run = run && pfl.program(0, false) == 1;
            const std::uint64_t t2 = bench->now_ns();
            const sim::CableStats s2 = cable.stats();
            run = run && pfl.program(0, true) == 1;
            const std::uint64_t t3 = bench->now_ns();
            program_cycles = static_cast<double>(cable.stats().tck_cycles - s2.tck_cycles);
            program_trips = static_cast<double>(cable.stats().round_trips - s2.round_trips);
            program_scans = static_cast<double>(cable.stats().scans - s2.scans);
            run = run && pfl.verify(0, true) == 1;
            const std::uint64_t t4 = bench->now_ns();
            ok = pfl.end(0) && ok && run;
            erase_s = static_cast<double>(t2 - t1) / 1e9;
            program_s = static_cast<double>(t3 - t2) / 1e9;
            verify_s = static_cast<double>(t4 - t3) / 1e9;
        }
        sim_s = static_cast<double>(bench->now_ns() - t0) / 1e9;
        std::uint64_t blocks = 0;
        for (const sim::CfiRegion& r : part.regions) {
            blocks += r.blocks;
        }
        const double buffers = static_cast<double>(bytes >> part.buffer_log2);
        const double words = static_cast<double>(bytes / 2);
        const double crc_blocks = static_cast<double>(bytes / 2048);
        const double hz = static_cast<double>(tck_hz);
        const double extra = fast ? 2.0 : 0.0;
        const double data_scan = 17.0 + 5.0 + 2.0 + extra;
        const double node_instruction = (10.0 + 6.0) + (7.0 + 5.0) + 1.0 + (10.0 + 6.0);
        const double address_scan = 23.0 + 5.0 + 2.0 + extra;
        const double busy_s = buffers * static_cast<double>(part.buffer_program_ns) / 1e9;
        double program_bound_s;

        if (version == 6 || (version == 7 && fast)) {
            const double per_buffer = 3 * node_instruction + address_scan + 4 * data_scan;
            program_bound_s = busy_s + (words * data_scan + buffers * per_buffer) / hz;
        } else {
            const double buffer_bytes = static_cast<double>(1u << part.buffer_log2);
            const double per_buffer = 4 * node_instruction + (1.0 + 5.0 + 2.0 + extra) +
                                      (fast ? buffer_bytes * 192 * 3 / 2 : 0);
            program_bound_s = std::max(busy_s, (words * data_scan + buffers * per_buffer) / hz);
        }
        program_bound_out = program_bound_s;
        bound_s = static_cast<double>(blocks * part.block_erase_ns) / 1e9 + program_bound_s +
                  crc_blocks * 4096.0 / hz + crc_blocks * static_cast<double>(cfg.latency_ns) / 1e9;

        state.PauseTiming();
        sim::set_current_bench(nullptr);
        state.ResumeTiming();
    }
    if (!ok) {
        state.SkipWithError("the run failed");
    }
    state.counters["sim_s"] = sim_s;
    state.counters["bound_s"] = bound_s;
    state.counters["erase_s"] = erase_s;
    state.counters["program_s"] = program_s;
    state.counters["program_bound_s"] = program_bound_out;
    state.counters["verify_s"] = verify_s;
    state.counters["program_tck"] = program_cycles;
    state.counters["program_trips"] = program_trips;
    state.counters["program_scans"] = program_scans;
    state.counters["over_bound_%"] = (sim_s / bound_s - 1.0) * 100.0;
    cfg_set_user_ini_int_value(80, 0);
    cfg_clear();
    msg_set_sink({});
}

// Version, cable MHz: both paths on a fast cable, and on a slow one (where version 7 takes the
// state machine without the per-buffer wait).
BENCHMARK(BM_PflProgramVerify128Mbit)
    ->Args({6, 24})
    ->Args({8, 24})
    ->Args({6, 6})
    ->Args({7, 6})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
