#include "fpga/pgme_pr_phase.h"

#include <algorithm>

#include <modeno/gen.h>

#include "fpga/pgme_pr_algorithm.h"
#include "pgme_engine.h"
#include "pgme_error.h"

namespace {

class PGME_PR_PHASE final : public PGME_PHASE {
  public:
    explicit PGME_PR_PHASE(PGME_RUN& run)
        : m_list(run.programmer, run.view, run.handle, static_cast<std::uint32_t>(run.pid)) {
        m_list.count_pr_devices(PGM_OP_PROGRAM);
        m_devices = m_list.get_active_devices();
    }

    unsigned serves(const PGME_RUN&, unsigned position) override {
        return std::find(m_devices.begin(), m_devices.end(), position) != m_devices.end()
                   ? PGME_SERVES_DEVICE
                   : PGME_SERVES_NOTHING;
    }

    void run(PGME_RUN& run) override {
        for (const unsigned device : m_devices) {
            if (!run.flag) {
                break;
            }
            // Each device gets its own object, with the pid of the programmer's hardware.
            PGME_PR_ALGORITHM pr(run.programmer, run.view, run.handle,
                                 static_cast<std::uint32_t>(run.programmer->get_zep_pid()));
            GEN_STOPWATCH overall(true, 7);
            GEN_STOPWATCH step(true, 7);
            const bool initialized = pr.initialize(device);
            pgme_debug("PR initialization time : %.3f sec", step.elapsed_sec());
            step.start();
            const bool programmed = initialized && pr.program(device) != 0;
            pgme_debug("PR programming time : %.3f sec", step.elapsed_sec());
            step.start();
            const bool ended = pr.end(device);
            pgme_debug("PR release time : %.3f sec", step.elapsed_sec());
            pgme_debug("PR overall operation time : %.3f sec", overall.elapsed_sec());
            run.flag = ended && programmed;
        }
    }

  private:
    PGME_PR_ALGORITHM m_list;
    std::vector<unsigned> m_devices;
};

}  // namespace

std::unique_ptr<PGME_PHASE> pgme_make_pr_phase(PGME_RUN& run) {
    return std::make_unique<PGME_PR_PHASE>(run);
}
