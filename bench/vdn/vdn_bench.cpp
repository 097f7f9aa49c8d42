// VDN2 programming time: erase, program and verify one VDN2 through engage on a bench cable,
// in simulated time, next to its lower bound.
//
// The bound is what the device and the protocol cannot do without:
//   - the device's own times: ISP entry (1 ms), the bulk erase, the per-word program time of
//     every word (the image and word 0 again with the "configured" mark);
//   - the bits that must cross the cable at its clock: every 64-bit word written and read;
//   - the round trips the protocol cannot avoid: the status polls that end the erase and the
//     program, and one per 128-word read chunk (its data return before the compare).
// The argument is the cable's round trip in microseconds.
//
// VDN1 programming time: program and verify one VDN1 in a socket. Its letters cost no cable
// bits; the bound is the device's and the adapter's own times: the program pulses every row
// needs and the settling waits ("y") the set-up and the level sets ask of the adapter.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_bitfield.h>
#include <murla/msg.h>

#include "fpga/pgme_cpld_algorithm.h"
#include "pgme_engine.h"
#include "sim/bench.h"
#include "sim/models/vdn1.h"
#include "sim/socket.h"

namespace {

constexpr unsigned kWords = PGME_CPLD_ALGORITHM::IMAGE_WORDS;
constexpr std::uint64_t kEraseUs = 200000;
constexpr std::uint64_t kProgramUs = 500;

void BM_Vdn2EraseProgramVerify(benchmark::State& state) {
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
        cable.add_device("VDN2", "vdn2", {{"erase_us", kEraseUs}, {"program_us", kProgramUs}});
        bench->log().set_enabled(false);
        sim::set_current_bench(bench);
        PGME_PROGRAMMER owner;
        owner.set_hardware(1);
        PGM_CHAIN_ELEMENT element(PGM_DEVICE_INDEX::lookup_device("VDN2"));
        element.create_pcf_tree(true);
        std::vector<std::uint8_t> image(std::size_t{kWords} * 8);
        for (std::size_t i = 0; i < image.size(); ++i) {
            image[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
        }
        image[3] |= 0x40;
        auto* data = new PGMIO_BITFIELD;
        data->add_section("main", 0, image.data(), image.size() * 8);
        element.set_bitfield(data);
        element.set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
        std::vector<PGM_CHAIN_ELEMENT*> chain{&element};
        state.ResumeTiming();

        const std::uint64_t t0 = bench->now_ns();
        unsigned long sram_result = 0;
        ok = owner.engage(PGM_MODE_JTAG, &chain, false, &sram_result) && ok;
        sim_s = static_cast<double>(bench->now_ns() - t0) / 1e9;

        const double words_written = kWords + 1.0;
        const double device_s = 1e-3 + static_cast<double>(kEraseUs) / 1e6 +
                                words_written * static_cast<double>(kProgramUs) / 1e6;
        const double bits = (words_written + kWords) * 64.0;
        const double round_trips = 2.0 + kWords / 128.0;
        bound_s = device_s + bits / static_cast<double>(cable.tck_hz()) +
                  round_trips * static_cast<double>(latency_us) / 1e6;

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

void BM_Vdn1ProgramVerify(benchmark::State& state) {
    msg_set_sink([](const MSG_BASE&) {});
    double sim_s = 0, bound_s = 0;
    bool ok = true;
    for (auto _ : state) {
        state.PauseTiming();
        auto bench = std::make_shared<sim::Bench>();
        sim::CableConfig cfg;
        cfg.features = 0x4;
        sim::Cable& cable = bench->add_cable(cfg);
        sim::SocketConfig socket;
        socket.adapter = 150;
        socket.device = "VDN1";
        socket.model = "vdn1";
        sim::install_socket(cable, socket);
        bench->log().set_enabled(false);
        sim::set_current_bench(bench);
        PGME_PROGRAMMER owner;
        owner.set_hardware(1);
        PGM_CHAIN_ELEMENT element(PGM_DEVICE_INDEX::lookup_device("VDN1"));
        element.create_pcf_tree(true);
        std::uint32_t x = 7;
        for (PGMIO_PCF_ROW_RECORD& r : element.get_pcf_info()->get_mapped_tree(0)->m_rows) {
            for (unsigned i = 0; i < r.m_pattern.size(); ++i) {
                x = x * 1103515245u + 12345u;
                r.m_pattern[i] = (x >> 8) & r.m_row_mask[i];
            }
        }
        element.set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
        std::vector<PGM_CHAIN_ELEMENT*> chain{&element};
        state.ResumeTiming();

        const std::uint64_t t0 = bench->now_ns();
        unsigned long sram_result = 0;
        ok = owner.engage(PGM_MODE_IN_SOCKET, &chain, false, &sram_result) && ok;
        sim_s = static_cast<double>(bench->now_ns() - t0) / 1e9;

        const auto& model = dynamic_cast<sim::Vdn1Device&>(*cable.socket->device_model());
        const PGMIO_PCF_PARAMETERS& p =
            *element.get_pcf_info()->get_tree(0)->get_parameter_record(0);
        double waits_us = 0;
        for (const std::string& set : cable.parameter_log) {
            if (set.rfind("y=", 0) == 0) {
                waits_us += std::stod(set.substr(2));
            }
        }
        bound_s =
            (static_cast<double>(model.rows()) * model.pulses_needed() * p.prog1_pulse_length() +
             waits_us) /
            1e6;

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

BENCHMARK(BM_Vdn1ProgramVerify)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Vdn2EraseProgramVerify)
    ->Arg(100)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
