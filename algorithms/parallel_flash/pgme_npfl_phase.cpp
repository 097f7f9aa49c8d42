#include "parallel_flash/pgme_npfl_phase.h"

#include <memory>
#include <vector>

#include <modeno/gen.h>

#include "parallel_flash/pgme_npfl_algorithm.h"
#include "pgme_engine.h"
#include "pgme_error.h"

namespace {

// NAND counts: the loader's children of one device index (or of all).
unsigned nand_count(PGME_NPFL_ALGORITHM& a, unsigned op_mask, unsigned device) {
    return a.n_active(op_mask, false, true, device);
}

class PGME_NPFL_PHASE final : public PGME_PHASE {
  public:
    explicit PGME_NPFL_PHASE(PGME_RUN& run)
        : m_list(run.programmer, run.view, run.handle, run.pid) {
        m_n = m_list.count_npfl_devices(DEFAULT_STATE, false, true);
        m_devices = m_list.get_active_devices();
    }

    unsigned serves(const PGME_RUN&, unsigned position) override {
        return nand_count(m_list, DEFAULT_STATE, position) != 0 ? PGME_SERVES_CHILDREN
                                                                : PGME_SERVES_NOTHING;
    }

    void run(PGME_RUN& run) override {
        if (m_n == 1) {
            if (run.flag && nand_count(m_list, DEFAULT_STATE, DEFAULT_STATE) != 0) {
                sequence(run, m_list, DEFAULT_STATE);
            }
            return;
        }
        for (const unsigned device : m_devices) {
            if (!run.flag) {
                break;
            }
            // Each device gets its own loader session.
            PGME_NPFL_ALGORITHM npfl(run.programmer, run.view, run.handle,
                                     run.programmer->get_zep_pid());
            sequence(run, npfl, device);
        }
    }

  private:
    static void sequence(PGME_RUN& run, PGME_NPFL_ALGORITHM& a, unsigned d) {
        GEN_STOPWATCH overall(true, 7);
        GEN_STOPWATCH step(true, 7);
        bool r = a.initialize(d);
        pgme_debug("NPFL initialization time    : %.3f sec", step.elapsed_sec());
        const bool program_follows = nand_count(a, PGM_OP_PROGRAM, d) != 0;
        auto timed = [&](unsigned mask, const char* trace, auto body) {
            if (nand_count(a, mask, d) == 0) {
                return;
            }
            step.start();
            if (r) {
                r = body();
            }
            pgme_debug(trace, step.elapsed_sec());
        };
        timed(PGME_OPS_NEED_ERASE, "NPFL flash erasure time     : %.3f sec",
              [&] { return a.erase(d, program_follows); });
        timed(PGM_OP_EXAMINE, "NPFL flash examination time : %.3f sec",
              [&] { return a.verify_nand(d, false, true); });
        timed(PGM_OP_BLANK_CHECK, "NPFL flash blank check time : %.3f sec",
              [&] { return a.verify_nand(d, false, false); });
        timed(PGM_OP_PROGRAM, "NPFL flash programming time : %.3f sec",
              [&] { return a.program(d) != 0; });
        timed(PGM_OP_VERIFY, "NPFL flash verification time: %.3f sec",
              [&] { return a.verify_nand(d, true, false); });
        step.start();
        const bool e = a.end(d);
        pgme_debug("NPFL release time           : %.3f sec", step.elapsed_sec());
        pgme_debug("NPFL overall operation time : %.3f sec", overall.elapsed_sec());
        run.flag = e && r;
    }

    PGME_NPFL_ALGORITHM m_list;
    unsigned m_n = 0;
    std::vector<unsigned> m_devices;
};

}  // namespace

std::unique_ptr<PGME_PHASE> pgme_make_npfl_phase(PGME_RUN& run) {
    return std::make_unique<PGME_NPFL_PHASE>(run);
}
