#include "fpga/pgme_tks_sokus_phase.h"

#include <zofos/cfg.h>

#include "fpga/pgme_tks_sokus_algorithm.h"

namespace {

class PGME_TKS_SOKUS_PHASE final : public PGME_PHASE {
  public:
    explicit PGME_TKS_SOKUS_PHASE(PGME_RUN& run)
        : m_tks(run.programmer, run.view, run.handle),
          m_on(!cfg_is_on("PGME_REVERT_SOKUS_ALGO", false)) {}

    unsigned serves(const PGME_RUN&, unsigned position) override {
        return m_on && pgme_counts_element(m_tks, position) ? PGME_SERVES_DEVICE
                                                            : PGME_SERVES_NOTHING;
    }

    void run(PGME_RUN& run) override {
        if (!m_on || !run.flag || pgme_count(m_tks, DEFAULT_STATE) == 0) {
            return;
        }
        run.flag = m_tks.initialize(DEFAULT_STATE);
        for (unsigned pass = 0; pass < 2 && run.flag; ++pass) {
            m_tks.set_tks_pass(pass != 0);
            if (m_tks.set_active_device(DEFAULT_STATE, PGME_OPS_NEED_ERASE, false)) {
                run.flag = m_tks.erase(DEFAULT_STATE);
            }
            step(run, PGM_OP_BLANK_CHECK, [&] { return m_tks.blank_check(DEFAULT_STATE); });
            step(run, PGM_OP_PROGRAM, [&] { return m_tks.program(DEFAULT_STATE); });
            step(run, PGM_OP_EXAMINE, [&] { return m_tks.examine(DEFAULT_STATE); });
            step(run, PGM_OP_VERIFY, [&] { return m_tks.verify(DEFAULT_STATE); });
            if (run.flag) {
                run.flag = m_tks.end(DEFAULT_STATE);
            }
        }
        // The phase closes the whole-chain handle it opened, also after a failed start; a handle
        // that cannot be given back fails the run.
        run.flag = m_tks.close_chain() && run.flag;
    }

    void release() override { m_tks.close_chain(); }

  private:
    // A step of the pass runs when the pass has devices for it and must handle all of them.
    template <typename STEP>
    void step(PGME_RUN& run, unsigned op_mask, STEP body) {
        if (run.flag && m_tks.set_active_device(DEFAULT_STATE, op_mask, false)) {
            const unsigned n = m_tks.get_n_active();
            run.flag = body() == n;
        }
    }

    PGME_TKS_SOKUS_ALGORITHM m_tks;
    bool m_on;
};

}  // namespace

std::unique_ptr<PGME_PHASE> pgme_make_tks_sokus_phase(PGME_RUN& run) {
    return std::make_unique<PGME_TKS_SOKUS_PHASE>(run);
}
