// Chain reading and device opening of the algorithm base on the simulated bench. The fixture's
// audit checks after every test that no handle, lock or pin is left behind.
#include <gtest/gtest.h>

#include <zofos/cfg.h>

#include <memory>
#include <string>
#include <vector>

#include "algorithm_test_support.h"
#include "pgme_engine.h"
#include "support/engine_fixture.h"

using namespace algtest;
using tamsel::testing::ENGINE_BENCH_TEST;
using tamsel::testing::make_bench_with;

namespace {

// IDCODE and BYPASS opcodes of the VF devices: the claims of the handles.
const unsigned k_claims[] = {0x006, 0x3FF};

class ChainBenchTest : public ENGINE_BENCH_TEST {
  protected:
    void SetUp() override {
        ENGINE_BENCH_TEST::SetUp();
        ASSERT_TRUE(m_owner.set_hardware(1));
    }
    // Families of every device the tests put on a chain.
    std::unique_ptr<TEST_ALGORITHM> make(CHAIN& chain, bool probe = false) {
        auto alg = std::make_unique<TEST_ALGORITHM>(
            &m_owner, chain.elements(), m_owner.get_chain_id(),
            std::vector<unsigned>{1, 36, 54, 55, 57, 58}, "TEST", probe);
        alg->reset_active_device();
        return alg;
    }

    PGME_PROGRAMMER m_owner;
};

TEST_F(ChainBenchTest, LockAndUnlockEveryActiveDevice) {
    // Default bench: VF2A20, VF5C40 and NOID8, which answers without an IDCODE.
    CHAIN chain({"VF2A20", "VF5C40", "NOID8"});
    auto owned = make(chain);
    TEST_ALGORITHM& alg = *owned;
    ASSERT_TRUE(alg.lock_devices(k_claims, 2));
    EXPECT_TRUE(m_messages.posted().empty());
    EXPECT_EQ(alg.get_n_opens(), 3u);

    ASSERT_EQ(bench().handles().size(), 3u);
    std::vector<unsigned> positions;
    for (const auto& [id, h] : bench().handles()) {
        positions.push_back(h.position);
        EXPECT_EQ(h.application, "Velmora Programmer");
        EXPECT_EQ(h.claims, (std::vector<std::uint32_t>{0x006, 0x3FF}));
        EXPECT_FALSE(h.locked);
    }
    EXPECT_EQ(positions, (std::vector<unsigned>{0, 1, 2}));
    // The device without IDCODE was made known to the server with its IR length.
    ASSERT_EQ(cable().definitions.count(2), 1u);
    EXPECT_EQ(cable().definitions[2].ir_length, 8u);
    EXPECT_EQ(cable().chain_locks, 0);

    std::vector<ZEP_OPEN*> ids = alg.get_open_ids();
    ASSERT_EQ(ids.size(), 3u);
    for (unsigned p = 0; p < 3; ++p) {
        EXPECT_EQ(alg.get_handle_index(p), p);
        EXPECT_EQ(ids[p], alg.get_open(p));
        EXPECT_NE(ids[p], nullptr);
    }
    std::vector<ZEP_OPEN*> locked(3, nullptr);
    ASSERT_TRUE(alg.get_locked_open_ids(locked.data()));
    EXPECT_EQ(locked, ids);

    chain[1].get_pcf_info()->add_tree(PGMIO_PCF_FILE_INFO{});
    chain[1].get_pcf_info()->add_tree(PGMIO_PCF_FILE_INFO{});
    ASSERT_TRUE(chain[1].get_pcf_info()->set_device_tree(1));
    EXPECT_TRUE(alg.unlock_devices(false));
    EXPECT_TRUE(bench().handles().empty());
    EXPECT_EQ(chain[1].get_pcf_info()->get_device_tree(), 0u);
    EXPECT_EQ(alg.get_open(0), nullptr);
    // A second unlock has nothing left to close.
    EXPECT_TRUE(alg.unlock_devices(true));
    EXPECT_TRUE(m_messages.posted().empty());
}

TEST_F(ChainBenchTest, OnlyActiveDevicesAreOpenedAndNothingIsLost) {
    CHAIN chain({"VF2A20", "VF5C40", "NOID8"});
    chain[0].set_operation_mask(0);
    auto owned = make(chain);
    TEST_ALGORITHM& alg = *owned;
    ASSERT_TRUE(alg.lock_devices(k_claims, 2));
    EXPECT_EQ(alg.get_n_opens(), 2u);
    EXPECT_EQ(alg.get_handle_index(1), 0u);
    EXPECT_EQ(alg.get_handle_index(2), 1u);
    EXPECT_EQ(bench().handles().size(), 2u);

    // A second lock_devices gives back what the first one opened.
    ASSERT_TRUE(alg.lock_devices(k_claims, 2));
    EXPECT_EQ(bench().handles().size(), 2u);

    // Narrowing the active set before unlocking still closes every handle.
    alg.set_active_device(1, DEFAULT_STATE);
    EXPECT_TRUE(alg.unlock_devices(false));
    EXPECT_TRUE(bench().handles().empty());
}

class TwoDeviceBenchTest : public ChainBenchTest {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override {
        return make_bench_with({"VF2A20", "VF5C40"});
    }
};

TEST_F(TwoDeviceBenchTest, ChainLengthMismatch) {
    CHAIN chain({"VF2A20", "VF5C40", "VF2A20"});
    auto owned = make(chain);
    TEST_ALGORITHM& alg = *owned;
    EXPECT_FALSE(alg.request_hardware());
    ASSERT_EQ(m_messages.ids(), std::vector<std::string>{"EPGME_CHAIN_LENGTH_MISMATCH"});
    EXPECT_EQ(m_messages.posted()[0].args, (std::vector<MSG_ARG>{num(3), num(2)}));
    EXPECT_EQ(cable().chain_locks, 0);

    // The same failure while opening: no handle is recorded as open.
    m_messages.clear();
    EXPECT_FALSE(alg.lock_devices(k_claims, 2));
    EXPECT_EQ(m_messages.ids(), std::vector<std::string>{"EPGME_CHAIN_LENGTH_MISMATCH"});
    EXPECT_EQ(alg.get_n_opens(), 1u);
    EXPECT_EQ(alg.get_open(0), nullptr);
    EXPECT_TRUE(alg.unlock_devices(true));
}

TEST_F(TwoDeviceBenchTest, IdcodeMismatchIsReportedOnlyWhenAsked) {
    CHAIN chain({"VF5C40", "VF5C40"});
    auto owned = make(chain);
    TEST_ALGORITHM& alg = *owned;
    EXPECT_FALSE(alg.read_device_chain(false));
    EXPECT_TRUE(m_messages.posted().empty());

    EXPECT_FALSE(alg.request_hardware());
    ASSERT_EQ(m_messages.ids(), std::vector<std::string>{"EPGME_DEVICE_IDCODE_ERROR"});
    EXPECT_EQ(m_messages.posted()[0].args,
              (std::vector<MSG_ARG>{num(1), txt("02B220DD"), txt("02A110DD")}));
    EXPECT_EQ(cable().chain_locks, 0);

    // A chosen device tree names the one IDCODE the position may have.
    PGMIO_PCF_FILE_INFO tree;
    tree.m_idcode = 0x02A110DD;
    tree.m_idmask = 0x0FFFFFFF;
    chain[0].get_pcf_info()->add_tree(PGMIO_PCF_FILE_INFO{});
    chain[0].get_pcf_info()->add_tree(tree);
    ASSERT_TRUE(chain[0].get_pcf_info()->set_device_tree(1));
    m_messages.clear();
    EXPECT_TRUE(alg.read_device_chain(true));
    EXPECT_TRUE(m_messages.posted().empty());
    ASSERT_TRUE(chain[0].get_pcf_info()->set_device_tree(0));
    EXPECT_FALSE(alg.read_device_chain(false));
}

TEST_F(TwoDeviceBenchTest, UnreadableChainIsSilentOnlyForASingleVdn2OnTree1) {
    CHAIN chain({"VDN2"});
    chain[0].get_pcf_info()->add_tree(PGMIO_PCF_FILE_INFO{});
    chain[0].get_pcf_info()->add_tree(PGMIO_PCF_FILE_INFO{});
    TEST_ALGORITHM alg(&m_owner, chain.elements(), m_owner.get_chain_id(), {22});
    alg.reset_active_device();
    for (unsigned tree : {1u, 0u}) {
        SCOPED_TRACE(tree);
        m_messages.clear();
        ASSERT_TRUE(chain[0].get_pcf_info()->set_device_tree(tree));
        EXPECT_EQ(alg.is_single_vdn2_on_tree_1(), tree == 1);
        bench().inject_fault("zep_read_device_chain", 1, 87);
        EXPECT_FALSE(alg.request_hardware());
        EXPECT_EQ(m_messages.ids(), tree == 1 ? std::vector<std::string>{}
                                              : std::vector<std::string>{"EPGME_BAD_JTAG_CHAIN"});
        EXPECT_EQ(cable().chain_locks, 0);
    }
}

TEST_F(TwoDeviceBenchTest, ElementWithoutOperationsIsNeverCompared) {
    CHAIN chain({"VF5C40", "VF5C40"});
    chain[0].set_operation_mask(0);
    auto owned = make(chain);
    TEST_ALGORITHM& alg = *owned;
    ASSERT_TRUE(alg.request_hardware());
    EXPECT_EQ(cable().chain_locks, 1);
    EXPECT_TRUE(alg.release_hardware());
    EXPECT_TRUE(m_messages.posted().empty());
}

TEST_F(TwoDeviceBenchTest, SerialConfigurationChainIsNotRead) {
    CHAIN chain({"VF2A20", "VSC16", "VF2A20"});
    auto owned = make(chain);
    TEST_ALGORITHM& alg = *owned;
    // A chain read would fail (and the lengths differ): it is never made.
    bench().inject_fault("zep_read_device_chain", 1, 87);
    ASSERT_TRUE(alg.request_hardware());
    EXPECT_TRUE(alg.release_hardware());
    EXPECT_TRUE(m_messages.posted().empty());
    bench().clear_faults();
}

TEST_F(ChainBenchTest, DeviceWithoutIdcodeNeedsAnIrLength) {
    // VDNQ64 has no IR length of its own: position 3 is not defined and stays unknown.
    CHAIN chain({"VF2A20", "VF5C40", "VDNQ64"});
    auto owned = make(chain);
    TEST_ALGORITHM& alg = *owned;
    EXPECT_FALSE(alg.request_hardware());
    ASSERT_EQ(m_messages.ids(), std::vector<std::string>{"EPGME_UNKNOWN_JTAG_IR_LENGTH"});
    EXPECT_EQ(m_messages.posted()[0].args, (std::vector<MSG_ARG>{txt("VDNQ64"), num(3)}));
    EXPECT_EQ(cable().definitions.count(2), 0u);

    // A definition the server refuses.
    CHAIN noid({"VF2A20", "VF5C40", "NOID8"});
    auto owned_define = make(noid);
    TEST_ALGORITHM& define = *owned_define;
    m_messages.clear();
    bench().inject_fault("zep_define_device", 1, 70);
    EXPECT_FALSE(define.request_hardware());
    ASSERT_EQ(m_messages.ids(),
              std::vector<std::string>{"EPGME_UNABLE_TO_DEFINE_NO_IDCODE_DEVICE"});
    EXPECT_EQ(m_messages.posted()[0].args, (std::vector<MSG_ARG>{txt("NOID8"), num(3), num(8)}));

    // Defined once, a later chain read defines it again without complaint (server code 36).
    m_messages.clear();
    ASSERT_TRUE(define.request_hardware());
    ASSERT_TRUE(define.read_device_chain(true));
    EXPECT_TRUE(define.release_hardware());
    EXPECT_TRUE(m_messages.posted().empty());
}

// An IR length of 1 is no IR a server can scan: such a device is not defined, and the chain
// check reports it as a device of unknown IR length.
TEST_F(ChainBenchTest, DeviceWithAOneBitIrIsNotDefined) {
    PGM_DEVICE one_bit = *PGM_DEVICE_INDEX::lookup_device("NOID8");
    one_bit.m_jtag.m_ir_length = 1;
    CHAIN chain({"VF2A20", "VF5C40"});
    chain.add(&one_bit);
    auto owned = make(chain);
    EXPECT_FALSE(owned->request_hardware());
    EXPECT_EQ(m_messages.ids(), std::vector<std::string>{"EPGME_UNKNOWN_JTAG_IR_LENGTH"});
    EXPECT_EQ(cable().definitions.count(2), 0u);
}

// A cable that answers with no device at all does not hold an empty chain.
class EmptyCableTest : public ChainBenchTest {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override { return make_bench_with({}); }
};

TEST_F(EmptyCableTest, NoDeviceOnTheCableIsALengthMismatch) {
    CHAIN empty;
    auto owned = make(empty);
    EXPECT_FALSE(owned->read_device_chain(true));
    ASSERT_EQ(m_messages.ids(), std::vector<std::string>{"EPGME_CHAIN_LENGTH_MISMATCH"});
    EXPECT_EQ(m_messages.posted()[0].args, (std::vector<MSG_ARG>{num(0), num(0)}));
}

// One device tree is no choice: the device's own IDCODE list decides.
TEST_F(TwoDeviceBenchTest, ASingleDeviceTreeLeavesTheIdcodeListInCharge) {
    CHAIN chain({"VF2A20", "VF5C40"});
    PGMIO_PCF_FILE_INFO tree;
    tree.m_idcode = 0x12345678;
    tree.m_idmask = 0xFFFFFFFF;
    chain[0].get_pcf_info()->add_tree(tree);
    auto owned = make(chain);
    EXPECT_TRUE(owned->read_device_chain(true));
    EXPECT_TRUE(m_messages.posted().empty());
}

class SokusBenchTest : public ChainBenchTest {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override { return make_bench_with({"tks2210"}); }
};

TEST_F(SokusBenchTest, SokusPositionAcceptsTheTks2210UnlessReverted) {
    CHAIN chain({"VDN4"});
    auto owned = make(chain);
    TEST_ALGORITHM& alg = *owned;
    ASSERT_TRUE(alg.request_hardware());
    EXPECT_TRUE(alg.release_hardware());
    EXPECT_TRUE(m_messages.posted().empty());

    m_settings.set("PGME_REVERT_SOKUS_ALGO", "on");
    EXPECT_FALSE(alg.request_hardware());
    ASSERT_EQ(m_messages.ids(), std::vector<std::string>{"EPGME_DEVICE_IDCODE_ERROR"});
    EXPECT_EQ(m_messages.posted()[0].args,
              (std::vector<MSG_ARG>{num(1), txt("0100A0DD"), txt("020A40DD")}));
}

// A failure at every server call that lock_devices makes on a three-device chain.
struct FAULT_CASE {
    const char* function;
    unsigned nth;
    unsigned code;
    bool probe;
    bool lock_ok;         // lock_devices still succeeds
    const char* message;  // posted message id, or null
};

// The name of a case: the failing call, which of its calls fails, the error, and the probe.
std::string fault_case_name(const FAULT_CASE& c) {
    return std::string(c.function) + "_" + std::to_string(c.nth) + "_" + std::to_string(c.code) +
           (c.probe ? "_probe" : "");
}

void PrintTo(const FAULT_CASE& c, std::ostream* os) {
    *os << c.function << " call " << c.nth << " fails with " << c.code
        << (c.probe ? " while probing" : "") << ", posts " << (c.message ? c.message : "nothing");
}

std::vector<FAULT_CASE> fault_cases() {
    std::vector<FAULT_CASE> cases;
    // Per device: one chain lock, three chain reads (count, records, after defining), one open,
    // one chain unlock.
    for (unsigned n = 1; n <= 3; ++n) {
        cases.push_back({"zep_lock_chain", n, 36, false, false, "EPGME_CHAIN_IN_USE"});
        cases.push_back({"zep_open_device", n, 38, false, false, "EPGME_UNEXPECTED_ERROR"});
        cases.push_back({"zep_open_device", n, 38, true, false, nullptr});
        cases.push_back({"zep_open_device", n, 43, false, false, "EPGME_DEVICE_IN_USE"});
    }
    for (unsigned n = 1; n <= 9; ++n) {
        // The read after defining is reported like the others: the step fails on it.
        cases.push_back({"zep_read_device_chain", n, 87, false, false, "EPGME_BAD_JTAG_CHAIN"});
    }
    return cases;
}

class LockFaultTest : public ENGINE_BENCH_TEST, public ::testing::WithParamInterface<FAULT_CASE> {
  protected:
    std::shared_ptr<sim::Bench> make_bench() override {
        return make_bench_with({"VF2A20", "VF5C40", "VF2A20"});
    }
    PGME_PROGRAMMER m_owner;
};

TEST_P(LockFaultTest, StepFailsWithAMessageAndLeavesNothingOpen) {
    const FAULT_CASE& c = GetParam();
    ASSERT_TRUE(m_owner.set_hardware(1));
    CHAIN chain({"VF2A20", "VF5C40", "VF2A20"});
    TEST_ALGORITHM alg(&m_owner, chain.elements(), m_owner.get_chain_id(), {54, 55}, "TEST",
                       c.probe);
    alg.reset_active_device();
    bench().inject_fault(c.function, c.nth, c.code);

    EXPECT_EQ(alg.lock_devices(k_claims, 2), c.lock_ok);
    if (c.message) {
        EXPECT_EQ(m_messages.ids(), std::vector<std::string>{c.message});
    } else {
        EXPECT_TRUE(m_messages.posted().empty());
    }
    // What the run driver does after a failed step.
    EXPECT_TRUE(alg.unlock_devices(true));
    EXPECT_TRUE(bench().handles().empty());
    EXPECT_EQ(cable().chain_locks, 0);
    bench().clear_faults();
}

INSTANTIATE_TEST_SUITE_P(EveryServerCall, LockFaultTest, ::testing::ValuesIn(fault_cases()),
                         [](const ::testing::TestParamInfo<FAULT_CASE>& info) {
                             return fault_case_name(info.param);
                         });

TEST_F(ChainBenchTest, RefusedChainUnlockIsReportedButTheOpenStands) {
    CHAIN chain({"VF2A20", "VF5C40", "NOID8"});
    auto owned = make(chain);
    TEST_ALGORITHM& alg = *owned;
    bench().inject_fault("zep_unlock_chain", 1, 71);
    EXPECT_TRUE(alg.lock_devices(k_claims, 2));
    EXPECT_EQ(m_messages.ids(), std::vector<std::string>{"EPGME_UNEXPECTED_ERROR"});
    EXPECT_EQ(bench().handles().size(), 3u);
    EXPECT_TRUE(alg.unlock_devices(true));
    EXPECT_TRUE(bench().handles().empty());
    // The server kept the chain lock it refused to give back.
    EXPECT_EQ(cable().chain_locks, 1);
    skip_audit();
}

TEST_F(ChainBenchTest, SocketAdapterCableIsRefusedForNow) {
    sim::CableConfig cfg;
    cfg.persistent_id = 2;
    cfg.features = 0x4;
    bench().add_cable(cfg).add_device("VF2A20");
    PGME_PROGRAMMER socket_owner;
    ASSERT_TRUE(socket_owner.set_hardware(2));
    CHAIN chain({"VF2A20"});
    TEST_ALGORITHM alg(&socket_owner, chain.elements(), socket_owner.get_chain_id(), {54});
    EXPECT_FALSE(alg.request_hardware());
    EXPECT_EQ(bench().cable(1).chain_locks, 0);
}

}  // namespace
