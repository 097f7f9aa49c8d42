// NUMIS programming time: erase, program and verify the largest NUMIS device of the database
// (NUMIS7512) through engage on a bench cable, in simulated time, next to its lower bound.
//
// The bound is what the device and the protocol cannot do without:
//   - the device's own times: ISP entry (1 ms), the bulk erase and one program pulse per row
//     written (design rows and the done row), as its timing row states them, and the 1 ms the
//     row decoders settle after each row address the row sequence shifts (one per silicon-ID
//     word, the timing row, each programmed row, and the start of each read-back);
//   - the bits that must cross the cable at its clock: every row read (silicon ID, timing,
//     two read-backs) and every row of data written, the row addresses;
//   - one round trip per call that must return a captured row before the next step uses it.
// The second argument is the cable's round trip in microseconds.
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>
#include <murla/msg.h>

#include "pgme_engine.h"
#include "sim/bench.h"
#include "sim/models/numis_cpld.h"

namespace {

void fill_patterns(PGM_CHAIN_ELEMENT& e) {
    PGMIO_PCF_INFO& pcf = *e.get_pcf_info();
    for (unsigned t = 0; t < pcf.get_n_trees(); ++t) {
        std::mt19937 gen(7);
        for (PGMIO_PCF_ROW_RECORD& r : pcf.get_mapped_tree(t)->m_rows) {
            for (unsigned i = 0; i < r.m_pattern.size(); ++i) {
                r.m_pattern[i] = gen() & r.m_row_mask[i];
            }
        }
    }
}

void BM_NumisProgramVerifyLargest(benchmark::State& state) {
    const std::uint64_t latency_us = static_cast<std::uint64_t>(state.range(0));
    msg_set_sink([](const MSG_BASE&) {});
    double sim_s = 0, bound_s = 0;
    bool ok = true;
    for (auto _ : state) {
        state.PauseTiming();
        auto bench = std::make_shared<sim::Bench>();
        sim::CableConfig cfg;
        cfg.latency_ns = latency_us * 1000;
        sim::Cable& cable = bench->add_cable(cfg);
        auto& model = dynamic_cast<sim::NumisCpld&>(cable.add_device("NUMIS7512", "numis_cpld"));
        bench->log().set_enabled(false);
        sim::set_current_bench(bench);
        PGME_PROGRAMMER owner;
        owner.set_hardware(1);
        PGM_CHAIN_ELEMENT element(PGM_DEVICE_INDEX::lookup_device("NUMIS7512"));
        element.create_pcf_tree(true);
        fill_patterns(element);
        element.set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
        std::vector<PGM_CHAIN_ELEMENT*> chain{&element};
        state.ResumeTiming();

        const std::uint64_t t0 = bench->now_ns();
        unsigned long sram_result = 0;
        ok = owner.engage(PGM_MODE_JTAG, &chain, false, &sram_result) && ok;
        sim_s = static_cast<double>(bench->now_ns() - t0) / 1e9;

        const PGMIO_PCF_MAPPED_DATA& mapped = *element.get_pcf_info()->get_mapped_tree(0);
        const double rows = mapped.get_n_rows() - 2.0;  // design rows
        const double sid_words = mapped.get_total_sid_words();
        const double row_bits = model.row_bits();
        const double address_bits = model.address_bits();
        const double reads = sid_words + 1 + 2 * rows;
        const double writes = rows + 1;
        const double addresses = sid_words + 1 + writes + 2;
        const double device_s = 1e-3 + static_cast<double>(model.t_erase_us()) / 1e6 +
                                writes * static_cast<double>(model.t_program_us()) / 1e6 +
                                addresses * 1e-3;
        const double bits = (reads + writes) * row_bits + addresses * address_bits;
        bound_s = device_s + bits / static_cast<double>(cable.tck_hz()) +
                  reads * static_cast<double>(latency_us) / 1e6;

        state.PauseTiming();
        sim::set_current_bench(nullptr);
        state.ResumeTiming();
    }
    if (!ok)
        state.SkipWithError("the run failed");
    state.counters["sim_s"] = sim_s;
    state.counters["bound_s"] = bound_s;
    state.counters["over_bound_%"] = (sim_s / bound_s - 1.0) * 100.0;
    msg_set_sink({});
}

BENCHMARK(BM_NumisProgramVerifyLargest)
    ->Arg(100)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
