/*
 * Runs the parallel flash loader's passes device by device inside a programming run. One
 * long-lived object only counts work and lists the devices; each listed device then gets its own
 * short-lived object, which goes through initialize, the requested passes and end. A failure stops
 * the remaining passes of that device and, through run.flag, the devices after it. The short-lived
 * object sits in a member so that release can still close its session when an error cuts run
 * short.
 */
#include "parallel_flash/pgme_pfl_phase.h"

#include <modeno/gen.h>

#include "parallel_flash/pgme_pfl_algorithm.h"
#include "pgme_engine.h"
#include "pgme_error.h"

namespace {

// The parallel flash loader's turn: a first object lists the devices whose CFI flash has work;
// each of them gets a fresh object of its own (its own loader session) from initialize to end.
class PGME_PFL_PHASE final : public PGME_PHASE {
  public:
    explicit PGME_PFL_PHASE(PGME_RUN& run)
        : m_counter(run.programmer, run.view, run.handle, run.pid, false) {}

    // The phase claims a position by its flash children, not by the device itself, and only when
    // the counting object counts that element.
    unsigned serves(const PGME_RUN&, unsigned position) override {
        return pgme_counts_element(m_counter, position) ? PGME_SERVES_CHILDREN
                                                        : PGME_SERVES_NOTHING;
    }

    void run(PGME_RUN& run) override {
        // With no flash work the phase leaves run.flag as it found it.
        if (m_counter.count_pfl_devices(DEFAULT_STATE, false, false) < 1) {
            return;
        }
        const unsigned long pid = run.programmer ? run.programmer->get_zep_pid() : 0;
        for (unsigned i : m_counter.get_active_devices()) {
            if (!run.flag) {
                break;
            }
            GEN_STOPWATCH overall(true, 7), step(true, 7);
            m_current = std::make_unique<PGME_PFL_ALGORITHM>(run.programmer, run.view, run.handle,
                                                             pid, false);
            PGME_PFL_ALGORITHM& pfl = *m_current;
            // c counts the work of device i alone, while anywhere looks at the whole run. A pass
            // is therefore timed in the log even for a device that skips it, as long as some
            // device needs it.
            auto c = [&](unsigned m) { return pfl.n_active(m, false, false, i); };
            auto anywhere = [&](unsigned m) { return pgme_count(m_counter, m) != 0; };
            bool r = pfl.initialize(i);
            pgme_debug("PFL initialization time    : %.3f", step.lap_sec(3));
            step.start();
            // A pass succeeds only when it handled as many devices as were counted for it; program
            // and verify return 0 on failure, which cannot equal the non-zero count tested just
            // before.
            if (r && c(PGME_OPS_NEED_ERASE)) {
                r = pfl.program(i, false) == c(PGME_OPS_NEED_ERASE);
            }
            if (anywhere(PGME_OPS_NEED_ERASE)) {
                pgme_debug("PFL flash erasure time     : %.3f", step.lap_sec(3));
            }
            step.start();
            if (r && c(PGM_OP_EXAMINE)) {
                r = pfl.examine(i) == 1;
            }
            if (anywhere(PGM_OP_EXAMINE)) {
                pgme_debug("PFL flash examination time : %.3f", step.lap_sec(3));
            }
            step.start();
            if (r && c(PGM_OP_BLANK_CHECK)) {
                r = pfl.verify(i, false) == c(PGM_OP_BLANK_CHECK);
            }
            if (anywhere(PGM_OP_BLANK_CHECK)) {
                pgme_debug("PFL flash blank check time : %.3f", step.lap_sec(3));
            }
            step.start();
            if (r && c(PGM_OP_PROGRAM)) {
                r = pfl.program(i, true) == c(PGM_OP_PROGRAM);
            }
            if (anywhere(PGM_OP_PROGRAM)) {
                pgme_debug("PFL flash programming time : %.3f", step.lap_sec(3));
            }
            step.start();
            if (r && c(PGM_OP_VERIFY)) {
                r = pfl.verify(i, true) == c(PGM_OP_VERIFY);
            }
            if (anywhere(PGM_OP_VERIFY)) {
                pgme_debug("PFL flash verification time: %.3f", step.lap_sec(3));
            }
            step.start();
            // end runs even after a failed initialize or pass, so the node and devices are given
            // back. The object is dropped right after it, which leaves release nothing to close
            // twice.
            const bool e = pfl.end(i);
            m_current.reset();
            pgme_debug("PFL release time           : %.3f", step.lap_sec(3));
            pgme_debug("PFL overall operation time : %.3f", overall.lap_sec(3));
            run.flag = e && r;
        }
    }

    // An internal error half way: the device's session is closed as end would.
    void release() override {
        // Ownership moves to a local first: a second call finds the member empty, and the object
        // is destroyed on leaving this block.
        if (m_current) {
            std::unique_ptr<PGME_PFL_ALGORITHM> current = std::move(m_current);
            current->end(current->get_active_device());
        }
    }

  private:
    PGME_PFL_ALGORITHM m_counter;
    std::unique_ptr<PGME_PFL_ALGORITHM> m_current;
};

}  // namespace

std::unique_ptr<PGME_PHASE> pgme_make_pfl_phase(PGME_RUN& run) {
    return std::make_unique<PGME_PFL_PHASE>(run);
}
