// The multi-device scan engine over the bench: one scan per send, BYPASS for positions without
// set-up, captures after the flush with a single round trip, pointer-attached buffers, zeros
// for DRs not filled, locks held until close, and nothing left open after a failed open.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nilagan/japi_engine.h"
#include "support/bench_fixture.h"

namespace {

sim::DeviceSpec spec(const std::string& name, std::uint32_t id) {
    sim::DeviceSpec s;
    s.name = name;
    s.ir_length = 10;
    s.idcode = id;
    s.idcode_mask = 0x0FFFFFFF;
    s.instructions[3] = 0x006;
    return s;
}

constexpr std::uint32_t kIds[3] = {0x02A110DD, 0x02B220DD, 0x02C330DD};

class JapiEngine : public tamsel::testing::BenchTest {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override {
        auto b = std::make_shared<sim::Bench>();
        sim::Cable& c = b->add_cable({});
        for (unsigned i = 0; i < 3; ++i) {
            c.add_device(sim::make_device("generic", spec("D" + std::to_string(i), kIds[i])));
        }
        return b;
    }
    std::vector<sim::Event> events(sim::EventKind kind) {
        std::vector<sim::Event> out;
        for (const auto& e : bench().log().events()) {
            if (e.kind == kind) {
                out.push_back(e);
            }
        }
        return out;
    }
    // An engine over positions 0 and 2, opened.
    std::unique_ptr<JAPI_ENGINE> open_two() {
        auto e = std::make_unique<JAPI_ENGINE>("engine test", chain(), 3, ZEP_PACK_STYLE_ALL);
        e->setup_element(0, 61);
        e->setup_element(2, 61);
        EXPECT_EQ(e->open_zep_devices(JAPI_ALL), ZEP_OK);
        return e;
    }
};

TEST_F(JapiEngine, ReadsSeveralDevicesInOneScanWithOneRoundTrip) {
    auto e = open_two();
    EXPECT_TRUE(e->is_possible_active(0));
    EXPECT_FALSE(e->is_possible_active(1));
    EXPECT_EQ(e->get_family(2), 61u);
    bench().log().clear();
    const auto rt = cable().stats().round_trips;
    e->reset(JAPI_ALL);
    for (unsigned p : {0u, 2u}) {
        e->set_instruction(10, 0x006, p);
        e->set_dr_access(32, 0, 32, p);
    }
    ASSERT_EQ(e->send_instruction(16, false), ZEP_OK);
    ASSERT_EQ(e->send_dr(1), ZEP_OK);
    ASSERT_EQ(e->flush(), ZEP_OK);
    EXPECT_EQ(cable().stats().round_trips, rt + 1);  // the flush alone
    const auto irs = events(sim::EventKind::IrLoad);
    ASSERT_EQ(irs.size(), 2u);  // one scan: the positions with an instruction are logged
    EXPECT_EQ(irs[0].position, 0);
    EXPECT_EQ(irs[1].position, 2);
    EXPECT_EQ(events(sim::EventKind::DrScan).size(), 2u);
    for (unsigned p : {0u, 2u}) {
        std::uint32_t got = 0;
        std::memcpy(&got, e->get_element_read_dr_data(p), 4);
        EXPECT_EQ(got, kIds[p]);
    }
    // Position 1 took BYPASS: its instruction is the all-ones one.
    EXPECT_EQ(cable().device(1).instruction(), 0x3FFu);
    e.reset();
}

TEST_F(JapiEngine, WritesOwnBufferPointerOrZeros) {
    auto e = open_two();
    bench().log().clear();
    e->reset(JAPI_ALL);
    e->set_dr_access(16, 16, 0, 0);
    e->get_element_write_dr_data(0)[0] = 0x34;
    e->get_element_write_dr_data(0)[1] = 0x12;
    e->set_dr_access(16, 16, 0, 2);  // set up, never filled: zeros
    ASSERT_EQ(e->send_dr(1), ZEP_OK);
    const unsigned char word[4] = {0x78, 0x56, 0x34, 0x12};
    unsigned char captured[4] = {};
    e->reset(JAPI_ALL);
    e->set_dr_write_access_ptr(32, word, 0);
    e->set_dr_read_access_ptr(32, captured, 2);
    ASSERT_EQ(e->send_dr(3), ZEP_OK);
    e->set_dr_write_access_ptr(0, nullptr, 0);
    e->set_dr_read_access_ptr(0, nullptr, 2);
    ASSERT_EQ(e->send_dr(1), ZEP_OK);  // nothing set up any more: no scan
    e->reset(JAPI_ALL);
    ASSERT_EQ(e->send_dr(1), ZEP_OK);
    ASSERT_EQ(e->flush(), ZEP_OK);
    const auto drs = events(sim::EventKind::DrScan);
    ASSERT_EQ(drs.size(), 4u);
    EXPECT_EQ(drs[0].position, 0);
    EXPECT_EQ(drs[0].data, 0x1234u);
    EXPECT_EQ(drs[1].position, 2);
    EXPECT_EQ(drs[1].data, 0u);
    EXPECT_TRUE(drs[1].has_data);
    EXPECT_EQ(drs[2].position, 0);
    EXPECT_EQ(drs[2].data, 0x12345678u);
    EXPECT_EQ(drs[3].position, 2);
    EXPECT_FALSE(drs[3].has_data);
    e.reset();
}

TEST_F(JapiEngine, HoldsTheDevicesUntilClosed) {
    auto e = open_two();
    ZEP_OPEN* other = nullptr;
    ASSERT_EQ(zep_open_device(chain(), 2, &other, nullptr, 0, "another client"), ZEP_OK);
    EXPECT_EQ(zep_lock(other, 0, 1), ZEP_ERR_DEVICE_IN_USE);
    EXPECT_EQ(e->close_zep_devices(2), ZEP_OK);
    EXPECT_FALSE(e->is_possible_active(2));
    EXPECT_TRUE(e->is_possible_active(0));
    EXPECT_EQ(e->open_zep_devices(2), ZEP_OK);  // no longer declared: nothing to open
    EXPECT_FALSE(e->is_possible_active(2));
    EXPECT_EQ(zep_lock(other, 0, 1), ZEP_ERR_DEVICE_IN_USE);  // position 0 still held
    EXPECT_EQ(e->close_zep_devices(JAPI_ALL), ZEP_OK);
    EXPECT_EQ(zep_lock(other, 0, 1), ZEP_OK);
    close(other);
    EXPECT_EQ(e->flush(), ZEP_ERR_BAD_HANDLE);  // nothing open to flush through
    EXPECT_EQ(e->delay(10), ZEP_ERR_BAD_HANDLE);
}

TEST_F(JapiEngine, AFailedOpenLeavesNothingOpen) {
    for (const char* call : {"zep_open_device", "zep_lock", "zep_read_device_chain"}) {
        for (unsigned nth : {1u, 2u}) {
            SCOPED_TRACE(std::string(call) + " #" + std::to_string(nth));
            JAPI_ENGINE e("engine test", chain(), 3, ZEP_PACK_STYLE_ALL);
            e.setup_element(0, 61);
            e.setup_element(2, 61);
            bench().clear_faults();
            bench().inject_fault(call, nth, ZEP_ERR_DEVICE_IN_USE);
            const ZEP_ERROR code = e.open_zep_devices(JAPI_ALL);
            if (bench().fired_faults().empty()) {
                EXPECT_EQ(code, ZEP_OK);
                e.close_zep_devices(JAPI_ALL);
            } else {
                EXPECT_EQ(code, ZEP_ERR_DEVICE_IN_USE);
                EXPECT_FALSE(e.is_possible_active(0));
                EXPECT_FALSE(e.is_possible_active(2));
            }
            EXPECT_TRUE(bench().audit().clean());
        }
    }
    bench().clear_faults();
}

TEST_F(JapiEngine, ScansNeedOpenDevices) {
    JAPI_ENGINE e("engine test", chain(), 3, ZEP_PACK_STYLE_ALL);
    e.setup_element(0, 61);
    e.set_instruction(10, 0x006, 0);
    EXPECT_EQ(e.send_instruction(16, false), ZEP_ERR_BAD_HANDLE);
    e.reset(JAPI_ALL);
    e.set_dr_access(32, 0, 32, 0);
    EXPECT_EQ(e.send_dr(1), ZEP_ERR_BAD_HANDLE);
    EXPECT_EQ(e.get_element_write_dr_data(1), nullptr);
    EXPECT_EQ(e.get_element_read_dr_data(7), nullptr);
}

}  // namespace
