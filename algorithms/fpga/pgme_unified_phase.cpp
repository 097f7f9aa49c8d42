#include "fpga/pgme_unified_phase.h"

#include <map>
#include <string>

#include <penivox/pgmalgo.h>
#include <zofos/cfg.h>

#include "fpga/pgme_unified_algorithm.h"

namespace {

bool enabled() {
    return cfg_is_on("pgm_bp_enable", false);
}

class PGME_UNIFIED_PHASE final : public PGME_PHASE {
  public:
    explicit PGME_UNIFIED_PHASE(PGME_RUN& /*run*/) {}

    // The elements with a key the engine has an algorithm for (the engine takes them all, but
    // only those it can program are its work).
    unsigned serves(const PGME_RUN& run, unsigned position) override {
        if (!enabled() || position >= run.chain->size()) {
            return PGME_SERVES_NOTHING;
        }
        PGME_UNIFIED_ALGORITHM bridge(run.programmer, run.chain, run.handle);
        std::map<std::string, PGMALGO_ENGINE_TYPE> keys;
        bridge.get_operation_keys((*run.chain)[position], &keys);
        for (const auto& entry : keys) {
            if (!PGMALGO::get_algo_db_info(entry.first).algorithm.empty()) {
                return PGME_SERVES_DEVICE;
            }
        }
        return PGME_SERVES_NOTHING;
    }

    // Not gated by a count: construct, initialize, program, remove the engine elements.
    void run(PGME_RUN& run) override {
        if (!run.flag || !enabled()) {
            return;
        }
        PGME_UNIFIED_ALGORITHM bridge(run.programmer, run.chain, run.handle);
        const bool initialized = bridge.initialize(DEFAULT_STATE);
        run.flag = initialized && bridge.program(DEFAULT_STATE) != 0;
        bridge.remove_engine_elements();
    }
};

}  // namespace

std::unique_ptr<PGME_PHASE> pgme_make_unified_phase(PGME_RUN& run) {
    return std::make_unique<PGME_UNIFIED_PHASE>(run);
}
