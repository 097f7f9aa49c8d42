#include "serial_flash/pgme_asc_phase.h"

#include "serial_flash/pgme_asc_algorithm.h"

namespace {

class PGME_ASC_PHASE final : public PGME_PHASE {
  public:
    explicit PGME_ASC_PHASE(PGME_RUN& run) : m_asc(run.programmer, run.chain, run.handle) {}

    // The children of a serial configuration device are regions of its own flash.
    unsigned serves(const PGME_RUN&, unsigned position) override {
        return pgme_counts_element(m_asc, position) ? PGME_SERVES_DEVICE | PGME_SERVES_CHILDREN
                                                    : PGME_SERVES_NOTHING;
    }

    void run(PGME_RUN& run) override {
        if (!run.flag || pgme_count(m_asc, DEFAULT_STATE) == 0) {
            return;
        }
        const bool whole_road = run.mode == PGM_MODE_ASC;
        run.flag = m_asc.initialize();
        if (whole_road) {
            run.flag = run.flag && m_asc.enable_4byte_addressing() && m_asc.ensure_nv_config();
            pgme_gated(run, m_asc, PGME_OPS_NEED_ERASE,
                       [&] { return m_asc.check_block_protection(); });
        }
        pgme_gated(run, m_asc, PGME_OPS_NEED_ERASE, [&] { return m_asc.erase(); });
        pgme_gated(run, m_asc, PGM_OP_EXAMINE, [&] { return m_asc.examine(); });
        pgme_gated(run, m_asc, PGM_OP_BLANK_CHECK, [&] { return m_asc.blank_check(); });
        pgme_gated(run, m_asc, PGM_OP_PROGRAM, [&] { return m_asc.program(); });
        pgme_gated(run, m_asc, PGM_OP_VERIFY, [&] { return m_asc.verify(); });
    }

    // The closing steps count like every other: a failure of either fails the run. A failed
    // step has already given back the pins and the lock; release closes the handle.
    void finish(PGME_RUN& run) override {
        if (!run.flag || pgme_count(m_asc, DEFAULT_STATE) == 0) {
            return;
        }
        if (run.mode == PGM_MODE_ASC) {
            run.flag = m_asc.disable_4byte_addressing();
        }
        run.flag = run.flag && m_asc.end();
    }

    void release() override { m_asc.unlock_devices(true); }

  private:
    PGME_ASC_ALGORITHM m_asc;
};

}  // namespace

std::unique_ptr<PGME_PHASE> pgme_make_asc_phase(PGME_RUN& run) {
    return std::make_unique<PGME_ASC_PHASE>(run);
}
