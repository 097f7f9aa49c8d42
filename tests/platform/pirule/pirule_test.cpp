// Pirule over the bench: hub and node discovery, node access through the hub's virtual IR
// and DR, node locks, and the audit's count of open nodes.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nilagan/japi.h"
#include "pirule/sld.h"
#include "sim/models/debug_hub.h"
#include "support/bench_fixture.h"
#include "vesk/zep.h"

namespace {

using tamsel::testing::BenchTest;

constexpr std::uint8_t kSfl = 4;
constexpr std::uint8_t kQpfl = 11;

// Position 0: an FPGA with a hub carrying an SFL node and a QPFL node; position 1: a generic
// device; position 2: an FPGA without a hub.
class PiruleTest : public BenchTest {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override {
        auto b = std::make_shared<sim::Bench>();
        sim::Cable& c = b->add_cable({});
        const nlohmann::json params = {
            {"nodes",
             {{{"id", kSfl}, {"version", 1}, {"ir_width", 6}, {"dr_length", 40}},
              {{"id", kQpfl},
               {"version", 2},
               {"instance", 3},
               {"ir_width", 5},
               {"dr_length", 16}}}}};
        c.add_device("VF2A20", "debug_hub", params);
        c.add_device("VF5C40");
        c.add_device("VF2A20", "sram_fpga");
        return b;
    }

    sim::DebugHub& hub_model() { return dynamic_cast<sim::DebugHub&>(cable().device(0)); }
    sim::TestHubNode& node_model(std::size_t i) {
        return dynamic_cast<sim::TestHubNode&>(hub_model().node(i));
    }

    // Hardware name and the device ids of cable 1.
    void discover() {
        ASSERT_EQ(sld_get_hardware_name(1, &name_), SLD_OK);
        ASSERT_EQ(sld_refresh_device(name_), SLD_OK);
        ASSERT_EQ(sld_get_device(name_, &count_, &ids_), SLD_OK);
        ASSERT_EQ(count_, 3u);
    }

    // Opens the hub at position 0 and node `index` of it.
    void open_node(std::uint8_t index, std::uint32_t& node) {
        discover();
        ASSERT_EQ(sld_hub_open(name_, ids_[0], &hub_), SLD_OK);
        ASSERT_EQ(sld_node_open(hub_, index, &node), SLD_OK);
    }

    const char* name_ = nullptr;
    std::uint32_t count_ = 0;
    const SLD_DEVICE_ID* ids_ = nullptr;
    std::uint32_t hub_ = 0;
};

TEST_F(PiruleTest, DiscoversTheNodesOfTheHub) {
    discover();
    EXPECT_STREQ(ids_[0], "0:VF2A20");
    EXPECT_STREQ(ids_[1], "1:VF5C40");

    ASSERT_EQ(sld_hub_open(name_, ids_[0], &hub_), SLD_OK);
    ASSERT_NE(hub_, 0u);
    std::uint8_t n = 0;
    ASSERT_EQ(sld_hub_get_number_of_nodes(hub_, &n), SLD_OK);
    ASSERT_EQ(n, 2);

    struct Expected {
        std::uint8_t id, version, instance;
    };
    const Expected expected[] = {{kSfl, 1, 0}, {kQpfl, 2, 3}};
    for (std::uint8_t i = 0; i < 2; ++i) {
        SLD_NODE_INFO info{};
        ASSERT_EQ(sld_hub_get_node_info(hub_, i, &info), SLD_OK);
        EXPECT_EQ(info.manufacturer, 0x6E);
        EXPECT_EQ(info.node_id, expected[i].id);
        EXPECT_EQ(info.version, expected[i].version);
        EXPECT_EQ(info.instance, expected[i].instance);
    }
    SLD_NODE_INFO info{};
    EXPECT_EQ(sld_hub_get_node_info(hub_, 2, &info), SLD_ERR_BAD_ARGUMENT);
    EXPECT_EQ(sld_hub_close(hub_), SLD_OK);
    EXPECT_EQ(sld_hub_close(hub_), SLD_ERR_BAD_HANDLE);
    EXPECT_EQ(sld_hub_close(0), SLD_OK);  // callers close handles they never opened
}

TEST_F(PiruleTest, DevicesWithoutAHub) {
    discover();
    for (unsigned position : {1u, 2u}) {
        SCOPED_TRACE(position);
        std::uint32_t hub = 99;
        EXPECT_EQ(sld_hub_open(name_, ids_[position], &hub), SLD_ERR_NO_HUB);
        EXPECT_EQ(hub, 0u);
    }
    std::uint32_t hub = 0;
    EXPECT_EQ(sld_hub_open(name_, "7:VF2A20", &hub), SLD_ERR_UNKNOWN_DEVICE);
}

TEST_F(PiruleTest, UnknownHardware) {
    const char* name = nullptr;
    EXPECT_EQ(sld_get_hardware_name(99, &name), SLD_ERR_UNKNOWN_HARDWARE);
    std::uint32_t count = 0;
    const SLD_DEVICE_ID* ids = nullptr;
    EXPECT_EQ(sld_get_device("NoSuchCable", &count, &ids), SLD_ERR_UNKNOWN_HARDWARE);
    EXPECT_EQ(sld_refresh_device(nullptr), SLD_ERR_UNKNOWN_HARDWARE);
}

TEST_F(PiruleTest, NodeScansReachTheSelectedNode) {
    std::uint32_t qpfl = 0, sfl = 0;
    open_node(1, qpfl);
    ASSERT_EQ(sld_node_open(hub_, 0, &sfl), SLD_OK);
    ASSERT_EQ(sld_node_lock_manual(qpfl, 0), SLD_OK);

    std::uint32_t capture = 0xFFFF;
    ASSERT_EQ(sld_node_access_ir(qpfl, 0x13, &capture, 0), SLD_OK);
    ASSERT_EQ(sld_node_flush(qpfl), SLD_OK);
    EXPECT_EQ(capture, 0u);  // the node's instruction before this load
    ASSERT_EQ(sld_node_access_ir(qpfl, 0x13, &capture, 0), SLD_OK);
    ASSERT_EQ(sld_node_flush(qpfl), SLD_OK);
    EXPECT_EQ(capture, 0x13u);
    const std::uint32_t word = 0xBEEF;
    ASSERT_EQ(sld_node_access_dr(qpfl, 16, &word, nullptr, 0), SLD_OK);

    // Another node in between: two words, least significant bit first.
    ASSERT_EQ(sld_node_access_ir(sfl, 0x21, nullptr, 0), SLD_OK);
    const std::uint32_t wide[2] = {0x89ABCDEF, 0xA5};
    std::uint32_t back[2] = {};
    ASSERT_EQ(sld_node_access_dr(sfl, 40, wide, nullptr, 0), SLD_OK);
    ASSERT_EQ(sld_node_access_dr(sfl, 40, nullptr, back, 0), SLD_OK);
    ASSERT_EQ(sld_node_flush(sfl), SLD_OK);
    EXPECT_EQ(back[0], 0x89ABCDEFu);
    EXPECT_EQ(back[1], 0xA5u);

    // The QPFL node is selected again for its read.
    std::uint32_t read = 0;
    ASSERT_EQ(sld_node_access_dr(qpfl, 16, nullptr, &read, 0), SLD_OK);
    ASSERT_EQ(sld_node_flush(qpfl), SLD_OK);
    EXPECT_EQ(read, 0xBEEFu);
    EXPECT_EQ(node_model(1).value(0x13).get_u64(0, 16), 0xBEEFu);
    // Each node keeps its instruction; the QPFL node got it once more when selected again.
    EXPECT_EQ(node_model(0).instructions(), std::vector<std::uint32_t>({0x21}));
    EXPECT_EQ(node_model(1).instructions(), std::vector<std::uint32_t>({0x13, 0x13, 0x13}));

    const std::uint64_t idle = node_model(1).idle_clocks();
    ASSERT_EQ(sld_node_rti(qpfl, 500), SLD_OK);
    EXPECT_EQ(node_model(1).idle_clocks(), idle + 500);
    EXPECT_EQ(sld_node_delay(qpfl, 20), SLD_OK);

    // Wider than the hub's instruction field.
    EXPECT_EQ(sld_node_access_ir(qpfl, 0x40, nullptr, 0), SLD_ERR_BAD_ARGUMENT);
    EXPECT_EQ(sld_node_access_dr(qpfl, 0, nullptr, nullptr, 0), SLD_ERR_BAD_ARGUMENT);

    EXPECT_EQ(sld_node_unlock(qpfl), SLD_OK);
    EXPECT_EQ(sld_node_close(qpfl), SLD_OK);
    EXPECT_EQ(sld_node_close(sfl), SLD_OK);
    EXPECT_EQ(sld_hub_close(hub_), SLD_OK);
    EXPECT_EQ(sld_node_access_ir(qpfl, 1, nullptr, 0), SLD_ERR_BAD_HANDLE);
}

TEST_F(PiruleTest, NodeHeldByAnotherOwner) {
    std::uint32_t node = 0, other = 0;
    open_node(0, node);
    ASSERT_EQ(sld_node_open(hub_, 0, &other), SLD_OK);

    // Another client of the server holds the device.
    cable().hold_foreign_lock("Other Tool", 1000000, false);
    EXPECT_EQ(sld_node_lock_manual(node, 0), SLD_ERR_IN_USE);
    EXPECT_EQ(sld_node_access_ir(node, 1, nullptr, 0), SLD_ERR_IN_USE);
    cable().foreign.reset();

    // Another handle of this process holds the node.
    ASSERT_EQ(sld_node_lock_manual(node, 0), SLD_OK);
    EXPECT_EQ(sld_node_lock_manual(node, 0), SLD_ERR_ALREADY_LOCKED);
    EXPECT_EQ(sld_node_lock_manual(other, 0), SLD_ERR_IN_USE);
    EXPECT_EQ(sld_node_access_ir(other, 1, nullptr, 0), SLD_ERR_IN_USE);
    EXPECT_EQ(sld_node_unlock(other), SLD_ERR_NOT_LOCKED);

    // Closing a locked node gives the lock back.
    EXPECT_EQ(sld_node_close(node), SLD_OK);
    EXPECT_EQ(sld_node_lock_manual(other, 0), SLD_OK);
    EXPECT_EQ(sld_node_unlock(other), SLD_OK);
    EXPECT_EQ(sld_node_close(other), SLD_OK);
    EXPECT_EQ(sld_hub_close(hub_), SLD_OK);
}

TEST_F(PiruleTest, AuditCountsOpenNodes) {
    std::uint32_t node = 0;
    open_node(1, node);
    ASSERT_EQ(sld_node_lock_manual(node, 0), SLD_OK);
    EXPECT_EQ(bench().audit().open_nodes, 1u);
    EXPECT_FALSE(bench().audit().clean());
    EXPECT_EQ(sld_hub_close(hub_), SLD_ERR_HUB_BUSY);  // its node is still open

    EXPECT_EQ(sld_node_close(node), SLD_OK);
    EXPECT_EQ(bench().audit().open_nodes, 0u);
    EXPECT_EQ(sld_hub_close(hub_), SLD_OK);
    EXPECT_TRUE(bench().audit().clean()) << bench().audit().describe();
}

}  // namespace

namespace {

TEST(DebugHubModel, RejectsBadNodeLists) {
    const auto spec = sim::DeviceDatabase::instance().find("VF2A20");
    ASSERT_TRUE(spec);
    const nlohmann::json bad[] = {
        {{"nodes", 5}},
        {{"nodes", {{{"type", "nosuch"}}}}},
        {{"nodes", {{{"ir_width", 0}}}}},
        {{"nodes", {{{"ir_width", 8}}}}, {"ir_len", 4}},
        {{"nodes", {{{"id", 300}}}}},
        {{"nodes", {{{"dr_length", -1}}}}},
        {{"nodes", {{{"colour", "red"}}}}},
    };
    for (const auto& params : bad) {
        SCOPED_TRACE(params.dump());
        EXPECT_THROW(sim::make_device("debug_hub", *spec, params), sim::BenchError);
    }
    auto hub = sim::make_device("debug_hub", *spec, {{"nodes", {{{"id", 4}}}}, {"ir_len", 12}});
    auto& h = dynamic_cast<sim::DebugHub&>(*hub);
    EXPECT_EQ(h.rom(),
              std::vector<std::uint32_t>({12u | 0x6Eu << 8 | 1u << 19, 0x6Eu << 8 | 4u << 19}));
}

}  // namespace

namespace {

// Hub calls take injected faults as server calls do: the Nth call of one function, or the Nth
// hub call of any kind ("sld_*"); the bench tells which fault fired on which call.
TEST_F(PiruleTest, InjectedHubFaultsFailTheirCallAndAreReportedAsFired) {
    std::uint32_t node = 0;
    open_node(0, node);
    bench().record_calls(true);
    bench().inject_fault("sld_node_lock_manual", 1, SLD_ERR_IN_USE);
    EXPECT_EQ(sld_node_lock_manual(node, 0), SLD_ERR_IN_USE);
    ASSERT_EQ(sld_node_lock_manual(node, 0), SLD_OK);
    bench().inject_fault("sld_*", 2, 1234);
    EXPECT_EQ(sld_node_access_ir(node, 1, nullptr, 0), SLD_OK);
    EXPECT_EQ(sld_node_access_dr(node, 40, nullptr, nullptr, 0), 1234u);
    ASSERT_EQ(bench().fired_faults().size(), 2u);
    EXPECT_EQ(bench().fired_faults()[0].function, "sld_node_lock_manual");
    EXPECT_EQ(bench().fired_faults()[1].function, "sld_node_access_dr");
    EXPECT_EQ(bench().fired_faults()[1].nth, 2u);
    EXPECT_EQ(bench().count_calls("sld_*"), 4u);
    EXPECT_GT(bench().count_calls("zep_*"), 0u);  // the hub's own server calls
    bench().clear_faults();
    EXPECT_TRUE(bench().call_log().empty());
    EXPECT_EQ(sld_node_unlock(node), SLD_OK);
    EXPECT_EQ(sld_node_close(node), SLD_OK);
    EXPECT_EQ(sld_hub_close(hub_), SLD_OK);
}

}  // namespace

namespace {

// The one-call open of the engine's loaders: the node by id, or a code and nothing open.
TEST_F(PiruleTest, OpenSldNodeFindsTheNodeByIdOrLeavesNothingOpen) {
    ZEP_HARDWARE hw{};
    ASSERT_EQ(zep_find_hardware(1, &hw, 0), ZEP_OK);
    int hub = -1, node = -1;
    std::uint32_t version = 0, index = 0;
    ASSERT_EQ(JAPI::open_sld_node(hw.chain, hub, node, 0, 3, kQpfl, true, true, &version, &index),
              SLD_OK);
    EXPECT_NE(hub, 0);
    EXPECT_NE(node, 0);
    EXPECT_EQ(version, 2u);
    EXPECT_EQ(index, 1u);
    const auto n = static_cast<std::uint32_t>(node);
    EXPECT_EQ(sld_node_lock_manual(n, 0), SLD_ERR_ALREADY_LOCKED);  // locked as asked
    ASSERT_EQ(sld_node_access_ir(n, 9, nullptr, 0), SLD_OK);
    EXPECT_EQ(node_model(1).instruction(), 9u);
    EXPECT_EQ(sld_node_unlock(n), SLD_OK);
    EXPECT_EQ(sld_node_close(n), SLD_OK);
    EXPECT_EQ(sld_hub_close(static_cast<std::uint32_t>(hub)), SLD_OK);

    const struct {
        std::uint32_t position, length;
        std::uint8_t id;
        SLD_ERROR code;
    } failing[] = {
        {0, 3, 6, SLD_ERR_NO_NODE},             // no node with that id: the caller may try another
        {1, 3, kQpfl, SLD_ERR_NO_HUB},          // a device without a hub
        {0, 2, kQpfl, SLD_ERR_UNKNOWN_DEVICE},  // the chain is not the one the caller has
    };
    for (const auto& f : failing) {
        SCOPED_TRACE(f.position);
        hub = node = -1;
        EXPECT_EQ(JAPI::open_sld_node(hw.chain, hub, node, f.position, f.length, f.id, true, false,
                                      nullptr, nullptr),
                  f.code);
        EXPECT_EQ(hub, 0);
        EXPECT_EQ(node, 0);
        EXPECT_TRUE(bench().audit().clean()) << bench().audit().describe();
    }

    // A failing hub call anywhere in the sequence: its code, nothing left open.
    bench().record_calls(true);
    ASSERT_EQ(JAPI::open_sld_node(hw.chain, hub, node, 0, 3, kQpfl, true, false, nullptr, nullptr),
              SLD_OK);
    const unsigned calls = bench().count_calls("sld_*");
    sld_node_unlock(static_cast<std::uint32_t>(node));
    sld_node_close(static_cast<std::uint32_t>(node));
    sld_hub_close(static_cast<std::uint32_t>(hub));
    for (unsigned k = 1; k <= calls; ++k) {
        SCOPED_TRACE(k);
        bench().clear_faults();
        bench().inject_fault("sld_*", k, 1234);
        EXPECT_EQ(
            JAPI::open_sld_node(hw.chain, hub, node, 0, 3, kQpfl, true, false, nullptr, nullptr),
            1234u);
        EXPECT_EQ(hub, 0);
        EXPECT_TRUE(bench().audit().clean()) << bench().audit().describe();
    }
    bench().clear_faults();
}

}  // namespace

namespace {

// Node scans are queued: the captured bits reach the caller's buffers at the flush, which
// costs the one round trip; before it a buffer never holds what was captured.
TEST_F(PiruleTest, CapturesArriveAtTheFlushForOneRoundTrip) {
    std::uint32_t node = 0;
    open_node(1, node);
    ASSERT_EQ(sld_node_lock_manual(node, 0), SLD_OK);
    ASSERT_EQ(sld_node_access_ir(node, 0x13, nullptr, 0), SLD_OK);
    const std::uint32_t word = 0xBEEF;
    ASSERT_EQ(sld_node_access_dr(node, 16, &word, nullptr, 0), SLD_OK);
    const std::uint64_t trips = cable().stats().round_trips;

    std::uint32_t ir = 0, dr = 0;
    ASSERT_EQ(sld_node_access_ir(node, 0x13, &ir, 0), SLD_OK);
    ASSERT_EQ(sld_node_access_dr(node, 16, nullptr, &dr, 0), SLD_OK);
    ASSERT_EQ(sld_node_rti(node, 2), SLD_OK);
    EXPECT_EQ(ir, ~0x13u & 0x3F);  // the hub's 6-bit instruction field
    EXPECT_EQ(dr, ~0xBEEFu & 0xFFFF);
    EXPECT_EQ(cable().stats().round_trips, trips);
    ASSERT_EQ(sld_node_flush(node), SLD_OK);
    EXPECT_EQ(ir, 0x13u);
    EXPECT_EQ(dr, 0xBEEFu);
    EXPECT_EQ(cable().stats().round_trips, trips + 1);

    // Nothing to bring back: no round trip.
    ASSERT_EQ(sld_node_access_dr(node, 16, &word, nullptr, 0), SLD_OK);
    ASSERT_EQ(sld_node_flush(node), SLD_OK);
    EXPECT_EQ(cable().stats().round_trips, trips + 1);

    // A failed call ends its batch: a later flush brings nothing into the buffers before it.
    dr = 0;
    ASSERT_EQ(sld_node_access_dr(node, 16, nullptr, &dr, 0), SLD_OK);
    bench().inject_fault("sld_node_rti", 1, 1234);
    EXPECT_EQ(sld_node_rti(node, 1), 1234u);
    bench().clear_faults();
    ASSERT_EQ(sld_node_flush(node), SLD_OK);
    EXPECT_EQ(dr, ~0xBEEFu & 0xFFFF);
    // So does an unlock.
    ASSERT_EQ(sld_node_access_dr(node, 16, nullptr, &ir, 0), SLD_OK);
    ASSERT_EQ(sld_node_unlock(node), SLD_OK);
    ASSERT_EQ(sld_node_flush(node), SLD_OK);
    EXPECT_EQ(ir, ~0xBEEFu & 0xFFFF);
    EXPECT_EQ(cable().stats().round_trips, trips + 1);

    // A buffer the caller changes before the flush was given up: never written behind its back.
    EXPECT_DEATH(
        {
            std::uint32_t r = 0;
            sld_node_access_dr(node, 16, nullptr, &r, 0);
            r = 0;
            sld_node_flush(node);
        },
        "changed before the flush");
    EXPECT_EQ(sld_node_close(node), SLD_OK);
    EXPECT_EQ(sld_hub_close(hub_), SLD_OK);
}

// USER0 and USER1 are loaded only when the device may no longer hold them: after anything
// but the library itself clocked or disturbed the chain. Each disturbance below would leave
// the read with the hub-info ROM, another device's register or BYPASS if nothing were loaded.
TEST_F(PiruleTest, UserInstructionsAreLoadedAgainOnlyAfterTheChainMoved) {
    ZEP_HARDWARE hw{};
    ASSERT_EQ(zep_find_hardware(1, &hw, 0), ZEP_OK);
    std::uint32_t node = 0;
    open_node(1, node);
    ASSERT_EQ(sld_node_lock_manual(node, 0), SLD_OK);
    ASSERT_EQ(sld_node_access_ir(node, 0x13, nullptr, 0), SLD_OK);
    const std::uint32_t word = 0xBEEF;
    ASSERT_EQ(sld_node_access_dr(node, 16, &word, nullptr, 0), SLD_OK);
    auto hub_ir_loads = [&] {
        unsigned n = 0;
        for (const auto& e : bench().log().events()) {
            n += e.kind == sim::EventKind::IrLoad && e.position == 0;
        }
        return n;
    };
    auto read = [&] {
        std::uint32_t r = 0;
        EXPECT_EQ(sld_node_access_dr(node, 16, nullptr, &r, 0), SLD_OK);
        EXPECT_EQ(sld_node_flush(node), SLD_OK);
        return r;
    };
    unsigned loads = hub_ir_loads();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(read(), 0xBEEFu);
        ASSERT_EQ(sld_node_rti(node, 1), SLD_OK);
        ASSERT_EQ(sld_node_delay(node, 10), SLD_OK);
    }
    EXPECT_EQ(hub_ir_loads(), loads);  // USER0 stayed from the write

    const struct {
        const char* what;
        std::function<void(ZEP_OPEN*)> disturb;
    } disturbances[] = {
        {"an instruction for another device",
         [](ZEP_OPEN* other) { EXPECT_EQ(zep_access_ir(other, 1), ZEP_OK); }},
        {"a TAP reset", [](ZEP_OPEN* other) { EXPECT_EQ(zep_test_logic_reset(other), ZEP_OK); }},
        {"idle clocks of another client",
         [](ZEP_OPEN* other) { EXPECT_EQ(zep_run_test_idle(other, 3), ZEP_OK); }},
        {"a pin",
         [](ZEP_OPEN* other) {
             EXPECT_EQ(zep_direct_pin_control(other, 0x1, 0, nullptr), ZEP_OK);
             EXPECT_EQ(zep_direct_pin_control(other, 0x1, 0x1, nullptr), ZEP_OK);
         }},
        {"a lock of another client",
         [this](ZEP_OPEN*) {
             cable().hold_foreign_lock("Other Tool", 10, false);
             cable().foreign.reset();
         }},
    };
    for (const auto& d : disturbances) {
        SCOPED_TRACE(d.what);
        ZEP_OPEN* other = nullptr;
        ASSERT_EQ(zep_open_device(hw.chain, 1, &other, nullptr, 0, "Other Tool"), ZEP_OK);
        ASSERT_EQ(sld_node_unlock(node), SLD_OK);
        ASSERT_EQ(zep_lock(other, 0, 0), ZEP_OK);
        d.disturb(other);
        ASSERT_EQ(zep_close_device(other), ZEP_OK);
        ASSERT_EQ(sld_node_lock_manual(node, 0), SLD_OK);
        loads = hub_ir_loads();
        EXPECT_EQ(read(), 0xBEEFu);
        EXPECT_EQ(hub_ir_loads(), loads + 2);  // USER1 for the selection, then USER0
        EXPECT_EQ(read(), 0xBEEFu);
        EXPECT_EQ(hub_ir_loads(), loads + 2);
    }
    EXPECT_EQ(sld_node_unlock(node), SLD_OK);
    EXPECT_EQ(sld_node_close(node), SLD_OK);
    EXPECT_EQ(sld_hub_close(hub_), SLD_OK);
}

}  // namespace
