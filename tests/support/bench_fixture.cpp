/*
 * Gives each gtest case a simulated bench and judges what the case left behind on it. SetUp makes
 * the bench and publishes it through sim::set_current_bench, so that the zep_ calls of the helpers
 * work on it. TearDown then audits the bench, or wipes it when the test asked for no audit, and
 * only afterwards takes it out of use. The helpers report trouble through EXPECT and ADD_FAILURE,
 * so the test is marked as failed but the caller goes on and has to cope with a null handle.
 */
#include "support/bench_fixture.h"

namespace tamsel::testing {

std::shared_ptr<sim::Bench> make_bench_with(const std::vector<std::string>& devices,
                                            sim::CableConfig cfg) {
    auto b = std::make_shared<sim::Bench>();
    sim::Cable& c = b->add_cable(cfg);
    for (const auto& d : devices) {
        c.add_device(d);
    }
    return b;
}

bool check_audit(const sim::Bench& bench) {
    const sim::Audit a = bench.audit();
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value and do not compile in a
    // function that returns bool.
    EXPECT_TRUE(a.clean()) << "bench audit: " << a.describe();
    return a.clean();
}

void release_everything(sim::Bench& bench) {
    // Writes the bench's bookkeeping directly instead of calling zep_unlock and zep_close_device,
    // so it needs no valid handles and no calls that succeed.
    bench.handles().clear();
    for (std::size_t i = 0; i < bench.cable_count(); ++i) {
        bench.cable(i).chain_locks = 0;
        bench.cable(i).pin_levels = 0xFFFFFFFFu;
        bench.cable(i).piece_handle = 0;
    }
    bench.open_nodes = 0;
}

void BenchTest::SetUp() {
    bench_ = make_bench();
    sim::set_current_bench(bench_);
}

void BenchTest::TearDown() {
    // gtest calls TearDown even after a SetUp that failed, so there may be no bench yet.
    if (!bench_) {
        return;
    }
    if (skip_audit_) {
        release_everything(*bench_);
    } else {
        check_audit(*bench_);
    }
    sim::set_current_bench(nullptr);
}

void BenchTest::use_bench(std::shared_ptr<sim::Bench> bench) {
    // The outgoing bench is audited now because TearDown only sees the one that bench_ holds at
    // the end.
    check_audit(*bench_);
    bench_ = std::move(bench);
    sim::set_current_bench(bench_);
}

std::shared_ptr<sim::Bench> BenchTest::make_bench() {
    return sim::Bench::make_default();
}

ZEP_CHAIN* BenchTest::chain(unsigned persistent_id) {
    ZEP_HARDWARE hw{};
    EXPECT_EQ(zep_find_hardware(persistent_id, &hw, 1000), ZEP_OK) << zep_get_error_info();
    return hw.chain;
}

ZEP_OPEN* BenchTest::open_locked(unsigned position, const std::vector<unsigned>& claims,
                                 const char* application) {
    ZEP_CHAIN* ch = chain();
    unsigned n = 0;
    // With no record buffer, ZEP_ERR_NEED_RECORDS is the good answer: the chain was read and only
    // its count is delivered. ZEP_OK would count as a failure here too.
    if (zep_read_device_chain(ch, &n, nullptr, true) != ZEP_ERR_NEED_RECORDS) {
        ADD_FAILURE() << "chain read: " << zep_get_error_info();
        return nullptr;
    }
    std::vector<ZEP_CLAIM> cl;
    for (unsigned v : claims) {
        cl.push_back({ZEP_CLAIM_INSTRUCTION, v});
    }
    ZEP_OPEN* h = nullptr;
    ZEP_ERROR e =
        zep_open_device(ch, position, &h, cl.data(), static_cast<unsigned>(cl.size()), application);
    if (e != ZEP_OK) {
        ADD_FAILURE() << "open " << position << ": " << e << " " << zep_get_error_info();
        return nullptr;
    }
    e = zep_lock(h, 10000, 1);
    if (e != ZEP_OK) {
        ADD_FAILURE() << "lock " << position << ": " << e << " " << zep_get_error_info();
        // The device is open but not locked. The caller gets null and could not close it, so the
        // handle has to be given back here or the audit would find it.
        zep_close_device(h);
        return nullptr;
    }
    return h;
}

void BenchTest::close(ZEP_OPEN* open) {
    EXPECT_EQ(zep_unlock(open), ZEP_OK);
    EXPECT_EQ(zep_close_device(open), ZEP_OK);
}

}  // namespace tamsel::testing
