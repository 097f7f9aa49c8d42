#include "fpga/pgme_ekp_phase.h"

#include "fpga/pgme_ekp_algorithm.h"

namespace {

class PGME_EKP_PHASE final : public PGME_PHASE {
  public:
    explicit PGME_EKP_PHASE(PGME_RUN& run) : m_ekp(run.programmer, run.view, run.handle) {}

    unsigned serves(const PGME_RUN&, unsigned position) override {
        return pgme_counts_element(m_ekp, position) ? PGME_SERVES_DEVICE : PGME_SERVES_NOTHING;
    }

    void run(PGME_RUN& run) override {
        const unsigned n = pgme_count(m_ekp, DEFAULT_STATE);
        if (!run.flag || n == 0) {
            return;
        }
        const unsigned done = m_ekp.program(DEFAULT_STATE);
        const bool ended = m_ekp.end(DEFAULT_STATE);
        run.flag = ended && done == n;
    }

    // The cable's own clock comes back too when a run ends half way.
    void release() override {
        m_ekp.unlock_devices(true);
        m_ekp.restore_tck_control();
    }

  private:
    PGME_JTAG_EKP_ALGORITHM m_ekp;
};

}  // namespace

std::unique_ptr<PGME_PHASE> pgme_make_ekp_phase(PGME_RUN& run) {
    return std::make_unique<PGME_EKP_PHASE>(run);
}
