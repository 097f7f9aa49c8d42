/*
 * Runs a socketed VDN1 as one phase: the VDN2 probe comes first, then initialize and the four
 * gated operations, in that order. run.flag carries success into and out of the phase, so a phase
 * entered with it false does nothing. m_found_vdn2 passes the probe's outcome from run to finish,
 * because in that case the VDN1 was never initialized.
 */
#include "fpga/pgme_vdn1_phase.h"

#include "fpga/pgme_cpld_algorithm.h"
#include "fpga/pgme_vdn1_algorithm.h"
#include "pgme_jtag.h"
#include "pgme_messages.h"

namespace {

class PGME_VDN1_PHASE final : public PGME_PHASE {
  public:
    explicit PGME_VDN1_PHASE(PGME_RUN& run) : m_vdn1(run.programmer, run.view, run.handle) {}

    unsigned serves(const PGME_RUN&, unsigned position) override {
        return pgme_counts_element(m_vdn1, position) ? PGME_SERVES_DEVICE : PGME_SERVES_NOTHING;
    }

    void run(PGME_RUN& run) override {
        if (!run.flag || pgme_count(m_vdn1, DEFAULT_STATE) == 0) {
            return;
        }
        if (vdn2_answers(run)) {
            m_found_vdn2 = true;
            pgme_post(make_EPGME_UNSUPPORTED_COMPATIBILTY_MODE("VDN1", "VDN2"));
            run.flag = false;
            return;
        }
        auto count = [&](unsigned m) { return pgme_count(m_vdn1, m); };
        run.flag = m_vdn1.initialize(DEFAULT_STATE);
        // A step passes when the number of devices it reports equals the number whose mask asks
        // for that operation.
        pgme_gated(run, m_vdn1, PGM_OP_EXAMINE,
                   [&] { return m_vdn1.examine(DEFAULT_STATE) == count(PGM_OP_EXAMINE); });
        pgme_gated(run, m_vdn1, PGM_OP_BLANK_CHECK,
                   [&] { return m_vdn1.blank_check(DEFAULT_STATE) == count(PGM_OP_BLANK_CHECK); });
        pgme_gated(run, m_vdn1, PGM_OP_PROGRAM,
                   [&] { return m_vdn1.program(DEFAULT_STATE) == count(PGM_OP_PROGRAM); });
        pgme_gated(run, m_vdn1, PGM_OP_VERIFY,
                   [&] { return m_vdn1.verify(DEFAULT_STATE) == count(PGM_OP_VERIFY); });
    }

    void finish(PGME_RUN& run) override {
        if (run.flag && pgme_count(m_vdn1, DEFAULT_STATE) != 0 && !m_found_vdn2) {
            m_vdn1.restore_and_release();
            run.flag = true;
        }
    }

    void release() override { m_vdn1.restore_and_release(); }

  private:
    // A VDN2 over a one-element chain of its own, asked only to start: success means one
    // answered where the VDN1 should be.
    bool vdn2_answers(PGME_RUN& run) {
        // The two owners are declared first on purpose: locals die in reverse order, so the probe
        // and its view go before the vector and the element they refer to.
        std::unique_ptr<std::vector<PGM_CHAIN_ELEMENT*>> companion(m_vdn1.create_companion_chain());
        std::unique_ptr<PGM_CHAIN_ELEMENT> element(companion->front());
        PGME_JTAG_CHAIN view(*companion);
        PGME_CPLD_ALGORITHM probe(run.programmer, &view, run.handle, true);
        const bool found = probe.initialize(DEFAULT_STATE);
        // Runs whatever the probe found, before the VDN1's own initialize uses the same cable
        // handle.
        probe.unlock_devices(true);
        return found;
    }

    PGME_VDN1_ALGORITHM m_vdn1;
    bool m_found_vdn2 = false;
};

}  // namespace

std::unique_ptr<PGME_PHASE> pgme_make_vdn1_phase(PGME_RUN& run) {
    return std::make_unique<PGME_VDN1_PHASE>(run);
}
