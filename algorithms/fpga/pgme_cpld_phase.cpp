/*
 * Takes the VDN2 devices of a run through initialize, erase, examine, blank check, program and
 * verify, with end left to finish. run.flag links the steps: once it is false, run and finish do
 * nothing.
 */
#include "fpga/pgme_cpld_phase.h"

#include "fpga/pgme_cpld_algorithm.h"

namespace {

class PGME_VDN2_PHASE final : public PGME_PHASE {
  public:
    explicit PGME_VDN2_PHASE(PGME_RUN& run) : m_vdn2(run.programmer, run.view, run.handle) {}

    unsigned serves(const PGME_RUN&, unsigned position) override {
        return pgme_counts_element(m_vdn2, position) ? PGME_SERVES_DEVICE : PGME_SERVES_NOTHING;
    }

    void run(PGME_RUN& run) override {
        if (!run.flag || pgme_count(m_vdn2, DEFAULT_STATE) == 0) {
            return;
        }
        // Each counting step must return as many devices as its mask selects: with three devices
        // to program, program has to return 3, and the 0 it returns on failure does not match.
        auto count = [&](unsigned m) { return pgme_count(m_vdn2, m); };
        run.flag = m_vdn2.initialize(DEFAULT_STATE);
        pgme_gated(run, m_vdn2, PGME_OPS_NEED_ERASE, [&] { return m_vdn2.erase(DEFAULT_STATE); });
        pgme_gated(run, m_vdn2, PGM_OP_EXAMINE,
                   [&] { return m_vdn2.examine(DEFAULT_STATE) == count(PGM_OP_EXAMINE); });
        pgme_gated(run, m_vdn2, PGM_OP_BLANK_CHECK,
                   [&] { return m_vdn2.blank_check(DEFAULT_STATE) == count(PGM_OP_BLANK_CHECK); });
        pgme_gated(run, m_vdn2, PGM_OP_PROGRAM,
                   [&] { return m_vdn2.program(DEFAULT_STATE) == count(PGM_OP_PROGRAM); });
        pgme_gated(run, m_vdn2, PGM_OP_VERIFY,
                   [&] { return m_vdn2.verify(DEFAULT_STATE) == count(PGM_OP_VERIFY); });
    }

    void finish(PGME_RUN& run) override {
        // After a failure end is skipped, so no "configured" mark is written.
        if (run.flag && pgme_count(m_vdn2, DEFAULT_STATE) != 0) {
            run.flag = m_vdn2.end(DEFAULT_STATE);
        }
    }

    void release() override { m_vdn2.unlock_devices(true); }

  private:
    PGME_CPLD_ALGORITHM m_vdn2;
};

}  // namespace

std::unique_ptr<PGME_PHASE> pgme_make_vdn2_phase(PGME_RUN& run) {
    return std::make_unique<PGME_VDN2_PHASE>(run);
}
