// NUMOL programming time: erase, program and verify a NUMOL7064 through engage, in a socket
// (the adapter's batched pin commands) and over JTAG (generated STAPL byte-code), in simulated
// time, next to the lower bound of the same work.
//
// The bound is what the device and the protocol cannot do without:
//   - the device's own times: in the socket the bulk erase (100 erase units) and one program
//     pulse per design row, as its timing row states them; over JTAG its ISP erase (500 ms) and
//     program pulses (2 ms per row);
//   - over JTAG the bits that must cross the cable at its clock: every row written and read
//     back (80 B bits each) and its row address (9 bits); the socket moves no JTAG bits;
//   - one round trip per row whose read-back must come back before it is compared (silicon-ID
//     words and the two timing reads in the socket, every verified row in both roads).
// The argument is the cable's round trip in microseconds.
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
#include "sim/models/numol_cpld.h"
#include "sim/socket.h"

namespace {

void fill_patterns(PGM_CHAIN_ELEMENT& e) {
    PGMIO_PCF_INFO& pcf = *e.get_pcf_info();
    for (unsigned t = 0; t < pcf.get_n_trees(); ++t) {
        std::mt19937 gen(7);
        std::vector<PGMIO_PCF_ROW_RECORD>& rows = pcf.get_mapped_tree(t)->m_rows;
        for (PGMIO_PCF_ROW_RECORD& r : rows) {
            for (unsigned i = 0; i < r.m_pattern.size(); ++i) {
                r.m_pattern[i] = gen() & r.m_row_mask[i];
            }
        }
        rows.at(146).m_pattern[3] |= 0x002;  // the SBI cell stays erased
    }
}

void run(benchmark::State& state, bool socket) {
    const std::uint64_t latency_us = static_cast<std::uint64_t>(state.range(0));
    msg_set_sink([](const MSG_BASE&) {});
    double sim_s = 0, bound_s = 0;
    bool ok = true;
    for (auto _ : state) {
        state.PauseTiming();
        auto bench = std::make_shared<sim::Bench>();
        sim::CableConfig cfg;
        cfg.latency_ns = latency_us * 1000;
        cfg.features = socket ? 0x4 : 0;
        sim::Cable& cable = bench->add_cable(cfg);
        auto& model = dynamic_cast<sim::NumolCpld&>(cable.add_device("NUMOL7064", "numol_cpld"));
        if (socket) {
            sim::SocketConfig config;
            config.adapter = 131;
            sim::install_socket(cable, config);
        }
        bench->log().set_enabled(false);
        sim::set_current_bench(bench);
        PGME_PROGRAMMER owner;
        owner.set_hardware(1);
        PGM_CHAIN_ELEMENT element(PGM_DEVICE_INDEX::lookup_device("NUMOL7064"));
        element.create_pcf_tree(true);
        fill_patterns(element);
        element.set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
        std::vector<PGM_CHAIN_ELEMENT*> chain{&element};
        state.ResumeTiming();

        const std::uint64_t t0 = bench->now_ns();
        unsigned long sram_result = 0;
        ok = owner.engage(socket ? PGM_MODE_IN_SOCKET : PGM_MODE_JTAG, &chain, false,
                          &sram_result) &&
             ok;
        sim_s = static_cast<double>(bench->now_ns() - t0) / 1e9;

        const PGMIO_PCF_MAPPED_DATA& mapped = *element.get_pcf_info()->get_mapped_tree(0);
        const double rows = mapped.get_n_rows() - 2.0;  // design rows with pattern words
        const double latency_s = static_cast<double>(latency_us) / 1e6;
        if (socket) {
            const double reads = mapped.get_total_sid_words() + 2 + rows;
            bound_s = static_cast<double>(model.t_erase_us()) / 1e6 +
                      rows * static_cast<double>(model.t_program_us()) / 1e6 + reads * latency_s;
        } else {
            const double row_bits = 80.0 * model.blocks();
            const double bits = 2 * rows * (row_bits + 9);
            bound_s =
                0.5 + rows * 2e-3 + bits / static_cast<double>(cable.tck_hz()) + rows * latency_s;
        }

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

void BM_NumolSocketProgramVerify(benchmark::State& state) {
    run(state, true);
}
void BM_NumolJtagProgramVerify(benchmark::State& state) {
    run(state, false);
}

BENCHMARK(BM_NumolSocketProgramVerify)
    ->Arg(100)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NumolJtagProgramVerify)
    ->Arg(100)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
