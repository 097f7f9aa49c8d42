#include "cpld/pgme_numol_phase.h"

#include "cpld/pgme_numol_algorithm.h"

namespace {

// The socket CPLDs: in a socket their own pin sequences, over JTAG the generated-JAM route.
class PGME_NUMOL_PHASE final : public PGME_PHASE {
  public:
    explicit PGME_NUMOL_PHASE(PGME_RUN& run) : m_numol(run.programmer, run.view, run.handle) {}

    unsigned serves(const PGME_RUN&, unsigned position) override {
        return pgme_counts_element(m_numol, position) ? PGME_SERVES_DEVICE : PGME_SERVES_NOTHING;
    }

    void run(PGME_RUN& run) override {
        if (!run.flag || pgme_count(m_numol, DEFAULT_STATE) == 0) {
            return;
        }
        if (run.mode == PGM_MODE_JTAG) {
            run.flag = m_numol.program_through_jam();
            return;
        }
        const bool ok = m_numol.initialize() && m_numol.erase() && m_numol.blank_check() &&
                        m_numol.program() && m_numol.verify() && m_numol.secure();
        run.flag = m_numol.finish_socket() && ok;
    }

    // An internal error half way still switches the socket off and gives the chain back.
    void release() override { (void)m_numol.finish_socket(); }

  private:
    PGME_NUMOL_ALGORITHM m_numol;
};

}  // namespace

std::unique_ptr<PGME_PHASE> pgme_make_numol_phase(PGME_RUN& run) {
    return std::make_unique<PGME_NUMOL_PHASE>(run);
}
