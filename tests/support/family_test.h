// FAMILY_TEST: the kit for testing a road end to end through the real run driver.
//
//   class MyFamilyTest : public tamsel::testing::FAMILY_TEST {};
//   TEST_F(MyFamilyTest, Programs) {
//       add_device("VF2A20", PGM_OP_PROGRAM, "sram_fpga");   // bench device + its element
//       EXPECT_TRUE(engage(PGM_MODE_JTAG));
//   }
//   TEST_F(MyFamilyTest, EveryFaultFailsTheRun) {
//       ... build the chain ...
//       sweep_faults(PGM_MODE_JTAG);                          // zep_ call k = 1..N
//   }
//
// The programmer has the bench's cable selected; every posted message is recorded; progress
// calls are kept; the bench audit runs after every test (BenchTest).
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <kelvo/pgm_chain_element.h>
#include <vesk/zep.h>
#include <nlohmann/json.hpp>

#include "pgme_engine.h"
#include "support/engine_fixture.h"

namespace tamsel::testing {

// One fault sweep over a road: the Nth call matching `calls` fails with `code`, for every N
// the fault-free run makes.
struct FAULT_SWEEP {
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    // The road, when it is not engage(mode) on the fixture's chain (an entry point, say); its
    // messages are recorded as engage's are.
    std::function<bool()> run;
    // "zep_*" (any server call), "sld_*" (any hub call) or one function's name.
    std::string calls = "zep_*";
    unsigned code = ZEP_ERR_BAD_ARGUMENT;
    // Puts the devices back as they were before each run (e.g. unconfigured), when a run
    // changes what the next one finds.
    std::function<void()> before_each;
    // Ids of messages that only report the outcome: a failed run must post another error
    // message, the one that names its cause.
    std::set<std::string> outcome_ids = {"EPGME_OPERATION_FAILED", "EPGME_CONFIGURATION_FAILED"};
    // Calls whose failure the road survives by design, as "function" (every call of it) or
    // "function#i" (its i-th call in the run): the run may succeed, nothing may stay held. A
    // progress hook that cannot be registered only loses the progress reports.
    std::set<std::string> tolerated = {"zep_register_progress_callback"};
    // Calls (same forms) whose failure fails the run with no message of its own, by design.
    std::set<std::string> silent;
    // For roads of many thousands of calls: when not 0, only the first this many calls and the
    // last call of each function are failed.
    unsigned calls_per_function = 0;
};

class FAMILY_TEST : public ENGINE_BENCH_TEST {
  protected:
    // One empty cable (persistent id 1); add_device fills its chain.
    std::shared_ptr<sim::Bench> make_bench() override;
    void SetUp() override;
    void TearDown() override;

    // The database device `name` on the bench's cable with this model (params as in a bench
    // file) and its element, at the next chain position, with this operation mask. The element
    // has its device tree and, for "sram_fpga", a bitstream of `config_bytes` bytes whose data
    // are kept in configs().
    PGM_CHAIN_ELEMENT* add_device(const std::string& name, unsigned op_mask,
                                  const std::string& model = "generic",
                                  const nlohmann::json& params = nlohmann::json::object(),
                                  std::size_t config_bytes = 64);
    // An element with no bench device (roads that never reach the chain).
    PGM_CHAIN_ELEMENT* add_element(const std::string& name, unsigned op_mask);

    // engage on the chain, messages cleared before.
    bool engage(PGM_PROGRAMMING_MODE mode, bool two_pass = false);
    // The next engage gets a user stop at its first progress report above 0.
    void stop_at_first_progress() { m_stop_at_progress = true; }

    // Runs the road once without a fault (it must succeed), then once for each of its N calls
    // that matches sweep.calls, with that call failing. For every run in which the bench says
    // the fault fired: the run failed, an error message other than the outcome was posted, and
    // the bench audit is clean. Returns how many faults fired.
    unsigned sweep_faults(const FAULT_SWEEP& sweep);
    unsigned sweep_faults(PGM_PROGRAMMING_MODE mode, const std::string& calls = "zep_*",
                          unsigned code = ZEP_ERR_BAD_ARGUMENT) {
        FAULT_SWEEP sweep;
        sweep.mode = mode;
        sweep.calls = calls;
        sweep.code = code;
        return sweep_faults(sweep);
    }

    std::vector<std::string> ids() const { return m_messages.ids(); }
    // Text of the first message with this id, empty when none.
    std::string text_of(const std::string& id) const;
    bool posted(const std::string& id) const;

    PGME_PROGRAMMER m_programmer;
    std::vector<PGM_CHAIN_ELEMENT*> m_chain;
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> m_owned;
    std::vector<std::vector<std::uint8_t>> m_configs;  // per position, empty when none
    std::vector<unsigned> m_progress;                  // every percent the host was told
    unsigned long m_sram_result = 0;

  private:
    static void record_progress(unsigned percent);
    bool m_stop_at_progress = false;
};

// Configuration data of `n` bytes that differ from device to device.
std::vector<std::uint8_t> config_data(std::size_t n, std::uint8_t seed);

}  // namespace tamsel::testing
