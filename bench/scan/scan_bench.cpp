// Scan throughput through zep_ into the bench: a 100-Mbit DR shift into the middle device of
// a three-device chain, and the per-call cost of a short scan.
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "sim/bench.h"
#include "vesk/zep.h"

namespace {

sim::DeviceSpec spec(const std::string& name, unsigned irl, std::optional<std::uint32_t> id) {
    sim::DeviceSpec s;
    s.name = name;
    s.ir_length = irl;
    s.idcode = id;
    if (id) {
        s.instructions[3] = 0x006;
    }
    return s;
}

struct Setup {
    std::shared_ptr<sim::Bench> bench = std::make_shared<sim::Bench>();
    ZEP_OPEN* h = nullptr;
    Setup() {
        sim::Cable& c = bench->add_cable({});
        c.add_device(sim::make_device("generic", spec("A", 10, 0x02A110DD)));
        c.add_device(sim::make_device("generic", spec("B", 10, 0x02B220DD)));
        c.add_device(sim::make_device("generic", spec("C", 10, 0x02C220DD)));
        bench->log().set_enabled(false);
        sim::set_current_bench(bench);
        ZEP_HARDWARE hw{};
        unsigned n = 0;
        zep_find_hardware(1, &hw, 0);
        zep_read_device_chain(hw.chain, &n, nullptr, true);
        zep_open_device(hw.chain, 1, &h, nullptr, 0, "bench");
        zep_lock(h, 1000, 1);
        zep_access_ir(h, 0x006u);
    }
    ~Setup() {
        zep_unlock(h);
        zep_close_device(h);
        sim::set_current_bench(nullptr);
    }
};

void report(benchmark::State& state, const sim::Bench& b, std::uint64_t t0, std::size_t bits) {
    state.counters["Gbit/s"] = benchmark::Counter(
        static_cast<double>(bits) * static_cast<double>(state.iterations()) / 1e9,
        benchmark::Counter::kIsRate);
    state.counters["sim_us/scan"] =
        static_cast<double>(b.now_ns() - t0) / 1000.0 / static_cast<double>(state.iterations());
}

void BM_LongDrShift(benchmark::State& state) {
    Setup s;
    const unsigned n = 100u * 1000 * 1000;
    const bool read = state.range(0) != 0;
    std::vector<unsigned char> in(n / 8, 0xA5), out(n / 8);
    const auto t0 = s.bench->now_ns();
    for (auto _ : state) {
        const ZEP_ERROR e =
            zep_access_dr(s.h, n, 0, 0, n, in.data(), 0, read ? n : 0, read ? out.data() : nullptr);
        if (e != ZEP_OK) {
            state.SkipWithError("scan failed");
        }
        benchmark::DoNotOptimize(out.data());
    }
    report(state, *s.bench, t0, n);
}
BENCHMARK(BM_LongDrShift)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ShortDrScan(benchmark::State& state) {
    Setup s;
    unsigned char id[4];
    const auto t0 = s.bench->now_ns();
    for (auto _ : state) {
        zep_access_dr(s.h, 32, 0, 0, 0, nullptr, 0, 32, id);
        benchmark::DoNotOptimize(id);
    }
    report(state, *s.bench, t0, 32);
}
BENCHMARK(BM_ShortDrScan);

void BM_ShortIrScan(benchmark::State& state) {
    Setup s;
    const auto t0 = s.bench->now_ns();
    for (auto _ : state) {
        zep_access_ir(s.h, 0x006u);
    }
    report(state, *s.bench, t0, 30);
}
BENCHMARK(BM_ShortIrScan);

}  // namespace

BENCHMARK_MAIN();
