// The unified-engine phase through the real run driver: with "pgm_bp_enable" on, the engine
// (the Penivox stand-in) configures the FPGAs and the SRAM phase leaves them alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include <penivox/pgmalgo.h>
#include <zofos/cfg.h>

#include "fpga/pgme_unified_algorithm.h"
#include "sim/models/sram_fpga.h"
#include "support/bench_fixture.h"
#include "support/family_test.h"

namespace {

const std::string kVf2Program = "Family 54:PROGRAMMING_FILE:PROGRAM";
const std::string kVf5Program = "Family 55:PROGRAMMING_FILE:PROGRAM";

// Instruction-list indices a model saw.
std::vector<int> instructions(const sim::SramFpga& m) {
    std::vector<int> out;
    for (const auto& e : m.events()) {
        if (e.kind == sim::SramFpga::Event::Kind::Instruction) {
            out.push_back(e.index);
        }
    }
    return out;
}

// Test algorithms: each run is counted per key.
std::map<std::string, int> g_runs;

class COUNTED final : public PGMALGO {
  public:
    COUNTED(const PGMALGO_CONTEXT& c, bool result) : PGMALGO(c), m_result(result) {}
    bool run() override {
        ++g_runs[m_context.key];
        return m_result;
    }

  private:
    bool m_result;
};

PGMALGO* failing(const PGMALGO_CONTEXT& c) {
    return new COUNTED(c, false);
}
PGMALGO* succeeding(const PGMALGO_CONTEXT& c) {
    return new COUNTED(c, true);
}

class UnifiedEngineTest : public tamsel::testing::FAMILY_TEST {
  protected:
    void SetUp() override {
        FAMILY_TEST::SetUp();
        g_runs.clear();
        m_settings.set("pgm_bp_enable", "on");
    }
    void TearDown() override {
        PGMALGO::clear_registered_algorithms();
        FAMILY_TEST::TearDown();
    }
    // Two FPGAs whose files are programming-file containers, around a device without work.
    void two_fpgas(std::size_t bytes = 64) {
        add_device("VF2A20", PGM_OP_PROGRAM, "sram_fpga", nlohmann::json::object(), bytes)
            ->set_path("vf2a20.tpf");
        add_device("NOID8", 0);
        add_device("VF5C40", PGM_OP_PROGRAM, "sram_fpga", nlohmann::json::object(), bytes)
            ->set_path("vf5c40.tpf");
    }
    sim::SramFpga& model(std::size_t i) { return dynamic_cast<sim::SramFpga&>(cable().device(i)); }

    CFG_SCOPED_OVERRIDE m_settings;
};

TEST_F(UnifiedEngineTest, EngineConfiguresTheChainAndTheSramPhaseLeavesItAlone) {
    two_fpgas(300);
    ASSERT_TRUE(engage(PGM_MODE_JTAG)) << ::testing::PrintToString(ids());
    for (std::size_t i : {0u, 2u}) {
        EXPECT_EQ(model(i).memory(), m_configs[i]) << i;
        EXPECT_TRUE(model(i).user_mode()) << i;
        EXPECT_TRUE(m_chain[i]->get_use_unified_engine()) << i;
        // One configuration, the engine's: the SRAM phase did not configure it again.
        const auto seen = instructions(model(i));
        EXPECT_EQ(std::count(seen.begin(), seen.end(), PGM_INSTR_PROGRAM), 1) << i;
    }
    EXPECT_FALSE(posted("IPGME_JTAG_CONFIG_STARTED"));
    EXPECT_TRUE(posted("IPGME_OPERATION_SUCCEEDED"));
    EXPECT_TRUE(tamsel::testing::check_audit(bench()));
}

TEST_F(UnifiedEngineTest, SettingOffLeavesTheChainToTheFamilyPhases) {
    m_settings.set("pgm_bp_enable", "off");
    two_fpgas();
    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted("IPGME_JTAG_CONFIG_STARTED"));
    for (std::size_t i : {0u, 2u}) {
        EXPECT_EQ(model(i).memory(), m_configs[i]) << i;
        EXPECT_FALSE(m_chain[i]->get_use_unified_engine()) << i;
    }
}

// No key (a raw bitstream file) or a key the engine has no algorithm for (a partial
// reconfiguration file): the element stays with the SRAM phase. (The reconfiguration itself
// then fails: the bench device has no reconfiguration controller.)
TEST_F(UnifiedEngineTest, ElementsWithoutAnEngineAlgorithmGoToTheSramPhase) {
    add_device("VF2A20", PGM_OP_PROGRAM, "sram_fpga")->set_path("vf2a20.tsb");
    PGM_CHAIN_ELEMENT* pr = add_device("VF5C40", PGM_OP_PROGRAM, "sram_fpga");
    pr->set_path("vf5c40.tsb");
    pr->set_prpof("region.tpf");
    pr->set_prpof_operation_mask(PGM_OP_PROGRAM);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted("EPGME_PR_IP_NOT_IN_CHAIN"));
    EXPECT_TRUE(posted("IPGME_JTAG_CONFIG_STARTED"));
    for (std::size_t i : {0u, 1u}) {
        EXPECT_EQ(model(i).memory(), m_configs[i]) << i;
        EXPECT_FALSE(m_chain[i]->get_use_unified_engine()) << i;
    }
}

TEST_F(UnifiedEngineTest, AFailingEngineAlgorithmFailsTheRunAndLaterKeysDoNotRun) {
    PGMALGO::register_algorithm(kVf2Program, false, &failing);
    PGMALGO::register_algorithm(kVf5Program, false, &succeeding);
    two_fpgas();
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(g_runs[kVf2Program], 1);
    EXPECT_EQ(g_runs.count(kVf5Program), 0u);
    EXPECT_NE(text_of("EPGME_PROCESSING_ERROR").find(kVf2Program), std::string::npos)
        << ::testing::PrintToString(ids());
    EXPECT_TRUE(posted("EPGME_OPERATION_FAILED"));
    // The SRAM phase did not run after the failure.
    EXPECT_TRUE(model(2).memory().empty());
    EXPECT_TRUE(tamsel::testing::check_audit(bench()));
}

// The test position takes the generic key only, whose algorithm brings an emulation bitstream.
TEST_F(UnifiedEngineTest, TestPositionRunsTheGenericKeyWithTheEnginesEmulationStream) {
    m_settings.set("pgm_uni_engine_test_device_pos", "2");
    two_fpgas();
    PGME_UNIFIED_ALGORITHM bridge(&m_programmer, &m_chain, nullptr);
    m_chain[2]->set_position(2);
    std::map<std::string, PGMALGO_ENGINE_TYPE> keys;
    bridge.get_operation_keys(m_chain[2], &keys);
    EXPECT_EQ(keys, (std::map<std::string, PGMALGO_ENGINE_TYPE>{
                        {"GENERIC:TEST:PROGRAM", PGMALGO_ENGINE_TEST}}));

    ASSERT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(model(0).memory(), m_configs[0]);
    EXPECT_TRUE(m_chain[2]->get_use_unified_engine());
    // The emulation check only looked at its stream: the device itself was not configured.
    EXPECT_TRUE(model(2).memory().empty());
}

TEST_F(UnifiedEngineTest, KeysFollowTheFilesAndTheMasks) {
    PGM_CHAIN_ELEMENT* e = add_device("VF2A20", PGM_OP_PROGRAM | PGM_OP_VERIFY, "sram_fpga");
    e->set_path("DESIGN.TPF");
    e->set_prpof("region.tpf");
    e->set_prpof_operation_mask(PGM_OP_PROGRAM);
    PGME_UNIFIED_ALGORITHM bridge(&m_programmer, &m_chain, nullptr);
    std::map<std::string, PGMALGO_ENGINE_TYPE> keys;
    bridge.get_operation_keys(e, &keys);
    EXPECT_EQ(keys, (std::map<std::string, PGMALGO_ENGINE_TYPE>{
                        {"Family 54:PARTIAL_RECONFIGURATION:PROGRAM", PGMALGO_ENGINE_PR_FILE},
                        {"Family 54:PROGRAMMING_FILE:PROGRAM", PGMALGO_ENGINE_FILE},
                        {"Family 54:PROGRAMMING_FILE:VERIFY", PGMALGO_ENGINE_FILE}}));
    ASSERT_TRUE(bridge.initialize(DEFAULT_STATE));
    ASSERT_EQ(bridge.engine_elements().size(), 1u);
    EXPECT_EQ(bridge.engine_elements()[0]->m_keys, keys);
    bridge.remove_engine_elements();
    EXPECT_TRUE(bridge.engine_elements().empty());
}

TEST_F(UnifiedEngineTest, UserStopCancelsTheRun) {
    two_fpgas(600000);
    stop_at_first_progress();
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted("IPGME_OPERATION_CANCELLED"));
    EXPECT_FALSE(posted("EPGME_PROCESSING_ERROR"));
    EXPECT_FALSE(model(0).user_mode());
    EXPECT_TRUE(tamsel::testing::check_audit(bench()));
}

TEST_F(UnifiedEngineTest, EveryServerFaultFailsTheRun) {
    two_fpgas();
    tamsel::testing::FAULT_SWEEP sweep;
    sweep.before_each = [this] {
        for (PGM_CHAIN_ELEMENT* e : m_chain) {
            e->set_use_unified_engine(false);
        }
    };
    EXPECT_GT(sweep_faults(sweep), 10u);
}

}  // namespace
