/*
 * Runs the real programmer against a simulated cable and checks the outcome, with and without
 * injected faults. add_device puts a part on the bench and its element on the chain, and engage
 * runs that chain while messages and progress are recorded. The progress callback is static and
 * finds the fixture through g_current, so only one fixture can be active at a time. sweep_faults
 * first logs the calls of a faultless run, then repeats the run with one chosen call failing each
 * time.
 */
#include "support/family_test.h"

#include <map>

#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_bitfield.h>
#include <kelvo/sram_bitstream.h>

#include "pgme_types.h"
#include "support/bench_fixture.h"
#include "support/chain_elements.h"

namespace tamsel::testing {

namespace {

// The fixture of the running test: the progress function is a plain function pointer.
FAMILY_TEST* g_current = nullptr;

// Calls that give something back: failing, they leave it held on the server, which the engine
// can only report. After such a fault the audit is not asked.
bool gives_back(const std::string& call) {
    static const std::set<std::string> calls = {"zep_close_device", "zep_unlock",
                                                "zep_unlock_chain", "sld_node_close",
                                                "sld_hub_close",    "sld_node_unlock"};
    return calls.count(call) != 0;
}

}  // namespace

std::vector<std::uint8_t> config_data(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The sum wraps at 256. Seed 1 gives 1, 8, 15 and so on, seed 2 gives 2, 9, 16, so two
        // different seeds differ in every byte.
        v[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return v;
}

std::shared_ptr<sim::Bench> FAMILY_TEST::make_bench() {
    return make_bench_with({});
}

void FAMILY_TEST::SetUp() {
    ENGINE_BENCH_TEST::SetUp();
    g_current = this;
    // This variable is not part of the fixture and outlives a test; without the reset a test would
    // start from the percentage the previous one ended with.
    g_last_percent = 0;
    m_programmer.set_progress_func(&FAMILY_TEST::record_progress);
    // Needs the base SetUp to have run, since cable() dereferences the bench made there.
    ASSERT_TRUE(m_programmer.set_hardware(cable().persistent_id()));
}

void FAMILY_TEST::TearDown() {
    // Cleared first, so that a progress call during or after the teardown finds no fixture and is
    // dropped.
    g_current = nullptr;
    ENGINE_BENCH_TEST::TearDown();
}

void FAMILY_TEST::record_progress(unsigned percent) {
    if (g_current == nullptr) {
        return;
    }
    g_current->m_progress.push_back(percent);
    if (g_current->m_stop_at_progress && percent > 0) {
        g_current->m_programmer.set_user_stop(true);
    }
}

PGM_CHAIN_ELEMENT* FAMILY_TEST::add_device(const std::string& name, unsigned op_mask,
                                           const std::string& model, const nlohmann::json& params,
                                           std::size_t config_bytes) {
    // An SRAM part on the bench takes exactly the configuration given: a small variant keeps
    // cases short.
    nlohmann::json sized = params;
    if (model == "sram_fpga" && config_bytes != 0 && sized.is_object() &&
        !sized.contains("bitstream_bits")) {
        // The size is given in bits: the default of 64 bytes becomes 512. A bitstream_bits that
        // the caller put in params is left alone.
        sized["bitstream_bits"] = 8 * config_bytes;
    }
    cable().add_device(name, model, sized);
    PGM_CHAIN_ELEMENT* element = add_element(name, op_mask);
    if (model == "sram_fpga" && config_bytes != 0) {
        // add_element has already appended the element, so the first device gets seed 1 and the
        // second seed 2, and their data cannot be mistaken for each other.
        auto data = config_data(config_bytes, static_cast<std::uint8_t>(m_chain.size()));
        const auto stream = sram_bitstream_build(data.data(), data.size());
        auto* bf = new PGMIO_BITFIELD;
        bf->set_device_name(name);
        bf->set_kind("sram");
        bf->add_section("sram", 0, stream.data(), stream.size() * 8);
        element->set_bitfield(bf);
        // add_element appended an empty entry for this element, which is filled here with the
        // plain data and not with the stream built from it.
        m_configs.back() = std::move(data);
    }
    return element;
}

PGM_CHAIN_ELEMENT* FAMILY_TEST::add_element(const std::string& name, unsigned op_mask) {
    m_owned.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(database_device(name)));
    PGM_CHAIN_ELEMENT* element = m_owned.back().get();
    element->create_pcf_tree(true);
    element->set_operation_mask(op_mask);
    m_chain.push_back(element);
    // Keeps m_configs as long as m_chain, so that one index means the same position in both.
    m_configs.emplace_back();
    return element;
}

bool FAMILY_TEST::engage(PGM_PROGRAMMING_MODE mode, bool two_pass) {
    m_messages.clear();
    m_progress.clear();
    const bool ok = m_programmer.engage(mode, &m_chain, two_pass, &m_sram_result);
    // A stop request serves one run; it is dropped here even if no progress above 0 was reported.
    m_stop_at_progress = false;
    return ok;
}

std::string FAMILY_TEST::text_of(const std::string& id) const {
    for (const auto& p : m_messages.posted()) {
        if (p.id == id) {
            return p.text;
        }
    }
    return "";
}

bool FAMILY_TEST::posted(const std::string& id) const {
    for (const auto& p : m_messages.posted()) {
        if (p.id == id) {
            return true;
        }
    }
    return false;
}

unsigned FAMILY_TEST::sweep_faults(const FAULT_SWEEP& sweep) {
    bench().clear_faults();
    bench().record_calls(true);
    if (sweep.before_each) {
        sweep.before_each();
    }
    // Both kinds of road start with empty message and progress records: engage clears them itself,
    // for a custom run it is done here. Otherwise an error message of an earlier run could pass as
    // the cause of this one.
    auto road = [&] {
        if (!sweep.run) {
            return engage(sweep.mode);
        }
        m_messages.clear();
        m_progress.clear();
        return sweep.run();
    };
    const bool clean_run = road();
    EXPECT_TRUE(clean_run) << "the road must succeed without a fault";
    // Each call the sweep fails, as "function#i" (the i-th call of that function in the
    // fault-free run; a faulted run makes the same calls up to its fault).
    std::vector<std::string> targets;
    std::map<std::string, unsigned> seen;
    // The log is numbered per function. The calls zep_lock, zep_unlock, zep_lock give the targets
    // zep_lock#1, zep_unlock#1 and zep_lock#2, and seen["zep_lock"] ends as 2, the number of its
    // last call.
    for (const char* call : bench().call_log()) {
        const unsigned i = ++seen[call];
        if (sim::Bench::fault_matches(sweep.calls, call)) {
            targets.push_back(std::string(call) + "#" + std::to_string(i));
        }
    }
    EXPECT_FALSE(targets.empty()) << "the road makes no call matching " << sweep.calls;
    std::vector<unsigned> faults;
    for (unsigned k = 1; k <= targets.size(); ++k) {
        const std::string& target = targets[k - 1];
        const std::string call = target.substr(0, target.find('#'));
        const unsigned i = static_cast<unsigned>(std::stoul(target.substr(call.size() + 1)));
        // k counts over all matching calls, i within one function. With calls_per_function 2 and a
        // function called five times, its calls 1, 2 and 5 are kept.
        if (sweep.calls_per_function == 0 || i <= sweep.calls_per_function || i == seen[call]) {
            faults.push_back(k);
        }
    }
    unsigned fired = 0;
    for (unsigned k : faults) {
        // Without a successful reference run the numbering of the targets means nothing, so no
        // fault is tried.
        if (!clean_run) {
            break;
        }
        if (sweep.before_each) {
            sweep.before_each();
        }
        bench().clear_faults();
        bench().inject_fault(sweep.calls, k, sweep.code);
        const bool ok = road();
        if (bench().fired_faults().empty()) {
            continue;  // this run made fewer calls
        }
        ++fired;
        const std::string& target = targets[k - 1];
        const std::string call = target.substr(0, target.find('#'));
        SCOPED_TRACE(sweep.calls + " #" + std::to_string(k) + " = " + target);
        // Checks that the faulted run followed the logged one up to the fault. If it did not, the
        // lookups in tolerated and silent below would judge the wrong call.
        EXPECT_EQ(bench().fired_faults().front().function, call);
        // A tolerated fault leaves the result of the run open; only the audit still has to pass.
        if (sweep.tolerated.count(call) != 0 || sweep.tolerated.count(target) != 0) {
            if (!gives_back(call)) {
                EXPECT_TRUE(check_audit(bench()));
            }
            release_everything(bench());
            continue;
        }
        EXPECT_FALSE(ok) << "a run with a failed " << target << " reported success";
        bool cause = false;
        for (const auto& p : m_messages.posted()) {
            // rfind with position 0 tests only the start of the id, so an id counts as a cause
            // when it begins with E and is not one of the outcome ids.
            cause = cause || (p.id.rfind('E', 0) == 0 && sweep.outcome_ids.count(p.id) == 0);
        }
        if (sweep.silent.count(call) == 0 && sweep.silent.count(target) == 0) {
            EXPECT_TRUE(cause) << "no message names the failure of " << target;
        }
        if (!gives_back(call)) {
            EXPECT_TRUE(check_audit(bench()));
        }
        // Comes after the audit and whatever its result, so that something still held by this run
        // is not blamed on the next one.
        release_everything(bench());
    }
    bench().clear_faults();
    bench().record_calls(false);
    return fired;
}

}  // namespace tamsel::testing
