/*
 * Takes one group of devices through erase, examine, blank check, program, verify and secure, all
 * on a single algorithm object. run() starts with initialize and hands the steps to pgme_gated
 * together with the operation bits each belongs to, and run.flag carries the outcome. Closing is
 * kept apart from the steps: finish() ends the devices when the flag still holds, and release()
 * unlocks them.
 */
#include "cpld/pgme_nabisu_phase.h"

#include <kelvo/pgmio_bitfield.h>
#include <zofos/cfg.h>

#include "cpld/pgme_tikis_algorithm.h"
#include "pgme_error.h"

namespace {

class PGME_NABISU_PHASE final : public PGME_PHASE {
  public:
    explicit PGME_NABISU_PHASE(PGME_RUN& run) : m_nabisu(run.programmer, run.view, run.handle) {}

    unsigned serves(const PGME_RUN&, unsigned position) override {
        // The configuration and user flash may be asked for as the element's two flash children.
        return pgme_counts_element(m_nabisu, position) ? PGME_SERVES_DEVICE | PGME_SERVES_CHILDREN
                                                       : PGME_SERVES_NOTHING;
    }

    void run(PGME_RUN& run) override {
        if (!run.flag || pgme_count(m_nabisu, DEFAULT_STATE) == 0) {
            return;
        }
        // Steps that return a number of devices succeed only when it equals the number that asked:
        // with three devices to program and two finished, 2 == 3 is false and the step fails.
        auto count = [&](unsigned m) { return pgme_count(m_nabisu, m); };
        run.flag = m_nabisu.initialize(DEFAULT_STATE);
        pgme_gated(run, m_nabisu, PGME_OPS_NEED_ERASE,
                   [&] { return m_nabisu.erase(DEFAULT_STATE); });
        pgme_gated(run, m_nabisu, PGM_OP_EXAMINE,
                   [&] { return m_nabisu.examine(DEFAULT_STATE) == count(PGM_OP_EXAMINE); });
        pgme_gated(run, m_nabisu, PGM_OP_BLANK_CHECK, [&] {
            return m_nabisu.blank_check(DEFAULT_STATE) == count(PGM_OP_BLANK_CHECK);
        });
        pgme_gated(run, m_nabisu, PGM_OP_PROGRAM,
                   [&] { return m_nabisu.program(DEFAULT_STATE) == count(PGM_OP_PROGRAM); });
        // A programmed device is always verified.
        pgme_gated(run, m_nabisu, PGM_OP_PROGRAM | PGM_OP_VERIFY, [&] { return verify(run); });
        pgme_gated(run, m_nabisu, PGM_OP_SECURE, [&] { return m_nabisu.secure(DEFAULT_STATE); });
    }

    void finish(PGME_RUN& run) override {
        // The count test mirrors the one in run(): with no device for this phase nothing was
        // initialized, so there is nothing to end.
        if (run.flag && pgme_count(m_nabisu, DEFAULT_STATE) != 0) {
            run.flag = m_nabisu.end(DEFAULT_STATE);
        }
    }

    void release() override { m_nabisu.unlock_devices(true); }

  private:
    bool verify(PGME_RUN& run) {
        const unsigned normal = PGME_NABISU_ALGORITHM::PGME_VERIFY_NORMAL;
        if (!cfg_is_on("pgme_nabisu_es_stringent_verify", false)) {
            // One call covers all devices here, so the expected count takes in those that program
            // as well as those that only verify.
            return m_nabisu.verify(DEFAULT_STATE, normal) ==
                   pgme_count(m_nabisu, PGM_OP_PROGRAM | PGM_OP_VERIFY);
        }
        bool ok = true;
        for (PGM_CHAIN_ELEMENT* e : *run.chain) {
            if (!ok) {
                break;
            }
            const PGMIO_BITFIELD* data = e->get_bitfield();
            if (data == nullptr || !data->is_nabisu_automotive()) {
                continue;
            }
            if (e->get_operation_mask() == PGM_OP_VERIFY &&
                e->get_child_operation_mask(0) == PGM_OP_VERIFY) {
                continue;
            }
            pgme_debug("Performing stringent margin verify on NABISU automotive grade device");
            const unsigned p = e->get_position();
            // Each pass names a single position, so success is exactly 1; the low-margin pass is
            // skipped once the high-margin one fails.
            ok = m_nabisu.verify(p, PGME_NABISU_ALGORITHM::PGME_VERIFY_HIGH_MARGIN) == 1 &&
                 m_nabisu.verify(p, PGME_NABISU_ALGORITHM::PGME_VERIFY_LOW_MARGIN) == 1;
        }
        return ok;
    }

    PGME_NABISU_ALGORITHM m_nabisu;
};

}  // namespace

std::unique_ptr<PGME_PHASE> pgme_make_nabisu_phase(PGME_RUN& run) {
    return std::make_unique<PGME_NABISU_PHASE>(run);
}
