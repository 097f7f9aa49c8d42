#include "serial_flash/pgme_qpfl_phase.h"

#include "pgme_error.h"
#include "serial_flash/pgme_qpfl_algorithm.h"

namespace {

constexpr unsigned k_all_ops =
    PGM_OP_ERASE | PGM_OP_BLANK_CHECK | PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_EXAMINE;

class PGME_QPFL_PHASE final : public PGME_PHASE {
  public:
    explicit PGME_QPFL_PHASE(PGME_RUN& run) : m_qpfl(run.programmer, run.chain, run.handle) {}

    // The loader serves the flash children of the elements marked for it (elements marked only
    // for the parallel loader are that loader's); the FPGA itself is another phase's.
    unsigned serves(const PGME_RUN&, unsigned position) override {
        return count(DEFAULT_STATE, position) != 0 ? PGME_SERVES_CHILDREN : PGME_SERVES_NOTHING;
    }

    void run(PGME_RUN& run) override {
        if (!run.flag || count(0xFFFFFFFF, DEFAULT_STATE) == 0) {
            return;
        }
        const auto n = static_cast<unsigned>(run.chain->size());
        for (unsigned i = 0; i < n && run.flag; ++i) {
            if (count(0xFFFFFFFF, i) == 0 ||
                !m_qpfl.set_active_device(DEFAULT_STATE, i, k_all_ops, 0)) {
                continue;
            }
            run.flag = m_qpfl.initialize(i);
            step(run, i, PGM_OP_PROGRAM | PGM_OP_ERASE, [&] { return m_qpfl.erase(i); });
            step(run, i, PGM_OP_EXAMINE, [&] { return m_qpfl.examine(i) != 0; });
            step(run, i, PGM_OP_BLANK_CHECK, [&] { return m_qpfl.blank_check(i) != 0; });
            step(run, i, PGM_OP_PROGRAM, [&] { return m_qpfl.program(i) != 0; });
            step(run, i, PGM_OP_VERIFY, [&] { return m_qpfl.verify(i) != 0; });
            // Whatever happened: the device selected again and its node given back.
            if (!m_qpfl.set_active_device(DEFAULT_STATE, i, k_all_ops, 0)) {
                PGME_INTERNAL_ERROR(
                    "qpfl.set_active_device(DEFAULT_STATE, active, PGM_OP_ERASE | "
                    "PGM_OP_BLANK_CHECK | PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_EXAMINE)");
            }
            m_qpfl.end(i);
            // A hub error posted anywhere on the way (also in a step whose result the road
            // carries on after, or in end) means the run did not go as reported.
            if (m_qpfl.hub_errors() != 0) {
                run.flag = false;
            }
        }
    }

    // end gives everything back; on an internal error half way the node is closed here.
    void release() override { m_qpfl.release_node(); }

  private:
    unsigned count(unsigned op_mask, unsigned position) {
        return m_qpfl.n_active(op_mask, true, false, position);
    }
    template <typename STEP>
    void step(PGME_RUN& run, unsigned i, unsigned op_mask, STEP body) {
        if (run.flag && m_qpfl.set_active_device(DEFAULT_STATE, i, op_mask, 0)) {
            run.flag = body();
        }
    }

    PGME_QPFL_ALGORITHM m_qpfl;
};

}  // namespace

std::unique_ptr<PGME_PHASE> pgme_make_qpfl_phase(PGME_RUN& run) {
    return std::make_unique<PGME_QPFL_PHASE>(run);
}
