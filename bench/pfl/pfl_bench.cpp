// Parallel flash loader programming time: erase, program (buffered) and verify (the loader's
// CRC) a whole 128-Mbit x16 flash behind the loader inside an FPGA (alone on a 24-MHz cable), in
// simulated time, next to its lower bound. The bound is what no protocol over this loader can
// avoid: the flash's own busy times (every block erase, every write-buffer program), the
// loader's CRC time (its idle clocks per 2048-byte block), the data bits at the cable's clock
// (each 16-bit word once, in a data-register scan of 17 bits), and one round trip per CRC read
// back.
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

constexpr std::uint64_t k_tck_hz = 24'000'000;

void BM_PflProgramVerify128Mbit(benchmark::State& state) {
    msg_set_sink([](const MSG_BASE&) {});
    cfg_set_user_ini_int_value(80, 1);  // verify through the loader's CRC
    const sim::CfiNorParams part = sim::CfiNorParams::from_database("TVF128P16");
    const std::uint64_t bytes = part.size_bytes();
    std::vector<std::uint8_t> image(bytes);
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
        cable.add_device("VF2A20", "debug_hub",
                         {{"nodes",
                           {{{"type", "pfl"},
                             {"id", 5},
                             {"version", 6},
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
            const bool run = pfl.initialize(0) && pfl.program(0, false) == 1 &&
                             pfl.program(0, true) == 1 && pfl.verify(0, true) == 1;
            ok = pfl.end(0) && ok && run;
        }
        sim_s = static_cast<double>(bench->now_ns() - t0) / 1e9;
        std::uint64_t blocks = 0;
        for (const sim::CfiRegion& r : part.regions) {
            blocks += r.blocks;
        }
        const double buffers = static_cast<double>(bytes >> part.buffer_log2);
        const double crc_blocks = static_cast<double>(bytes / 2048);
        bound_s = static_cast<double>(blocks * part.block_erase_ns) / 1e9 +
                  buffers * static_cast<double>(part.buffer_program_ns) / 1e9 +
                  crc_blocks * 4096.0 / static_cast<double>(k_tck_hz) +
                  static_cast<double>(bytes / 2) * 17.0 / static_cast<double>(k_tck_hz) +
                  crc_blocks * static_cast<double>(cfg.latency_ns) / 1e9;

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
    cfg_set_user_ini_int_value(80, 0);
    cfg_clear();
    msg_set_sink({});
}

BENCHMARK(BM_PflProgramVerify128Mbit)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
