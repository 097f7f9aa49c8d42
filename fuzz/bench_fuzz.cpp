// Bench files. JSON errors from the parse and BenchError from the bench are the two ways a bench
// file may be refused; any other exception escapes and is a finding. A state file named by the
// input is redirected into the scratch directory so a run never reads or writes elsewhere; an
// optional "state" member is fed to the state loader.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_util.h"
#include "sim/bench.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(data, data + size);
    } catch (const nlohmann::json::exception&) {
        return 0;  // not JSON, or a number JSON cannot hold
    }
    const std::string state_path = fuzz_scratch_dir() + "/state.json";
    std::remove(state_path.c_str());
    if (j.is_object() && j.contains("state_file") && j["state_file"].is_string())
        j["state_file"] = state_path;
    try {
        std::shared_ptr<sim::Bench> bench = sim::Bench::from_json(j, fuzz_scratch_dir());
        if (j.is_object() && j.contains("state"))
            bench->load_state(j["state"]);
        (void)bench->save_state().dump();
    } catch (const sim::BenchError&) {
    }
    std::remove(state_path.c_str());
    return 0;
}
