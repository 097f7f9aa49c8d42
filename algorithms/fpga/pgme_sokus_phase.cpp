#include "fpga/pgme_sokus_phase.h"

#include <zofos/cfg.h>

#include "fpga/pgme_sokus_algorithm.h"

namespace {

class PGME_SOKUS_PHASE final : public PGME_PHASE {
  public:
    explicit PGME_SOKUS_PHASE(PGME_RUN& run)
        : m_sokus(run.programmer, run.view, run.handle),
          m_on(cfg_is_on("PGME_REVERT_SOKUS_ALGO", false)) {}

    unsigned serves(const PGME_RUN&, unsigned position) override {
        return m_on && pgme_counts_element(m_sokus, position) ? PGME_SERVES_DEVICE
                                                              : PGME_SERVES_NOTHING;
    }

    void run(PGME_RUN& run) override {
        if (!m_on || !run.flag || pgme_count(m_sokus, DEFAULT_STATE) == 0) {
            return;
        }
        auto count = [&](unsigned m) { return pgme_count(m_sokus, m); };
        run.flag = m_sokus.initialize(DEFAULT_STATE);
        pgme_gated(run, m_sokus, PGME_OPS_NEED_ERASE, [&] { return m_sokus.erase(DEFAULT_STATE); });
        pgme_gated(run, m_sokus, PGM_OP_BLANK_CHECK,
                   [&] { return m_sokus.blank_check(DEFAULT_STATE) == count(PGM_OP_BLANK_CHECK); });
        pgme_gated(run, m_sokus, PGM_OP_PROGRAM,
                   [&] { return m_sokus.program(DEFAULT_STATE) == count(PGM_OP_PROGRAM); });
        pgme_gated(run, m_sokus, PGM_OP_EXAMINE,
                   [&] { return m_sokus.examine(DEFAULT_STATE) == count(PGM_OP_EXAMINE); });
        pgme_gated(run, m_sokus, PGM_OP_VERIFY,
                   [&] { return m_sokus.verify(DEFAULT_STATE) == count(PGM_OP_VERIFY); });
    }

    void finish(PGME_RUN& run) override {
        if (m_on && run.flag && pgme_count(m_sokus, DEFAULT_STATE) != 0) {
            run.flag = m_sokus.end(DEFAULT_STATE);
        }
    }

    void release() override { m_sokus.unlock_devices(true); }

  private:
    PGME_SOKUS_ALGORITHM m_sokus;
    bool m_on;
};

}  // namespace

std::unique_ptr<PGME_PHASE> pgme_make_sokus_phase(PGME_RUN& run) {
    return std::make_unique<PGME_SOKUS_PHASE>(run);
}
