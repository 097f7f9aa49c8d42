/*
 * Runs one device family's part of a programming run as two phases, each with its own
 * PGME_PUGABON_ALGORITHM object. The last constructor argument tells them apart: true for the key
 * phase, false for the programming phase. Both use run.flag in two directions: a false flag on
 * entry makes run() return at once, and the outcome goes back through it. Once initialize has been
 * called, each return path of run() goes through end first, whether the steps succeeded or not.
 */
#include "cpld/pgme_lokuda_phase.h"

#include "cpld/pgme_pugabon_algorithm.h"

namespace {

class PGME_LOKUDA_PHASE final : public PGME_PHASE {
  public:
    explicit PGME_LOKUDA_PHASE(PGME_RUN& run)
        : m_lokuda(run.programmer, run.chain, run.handle, static_cast<std::uint32_t>(run.pid),
                   false) {}

    unsigned serves(const PGME_RUN&, unsigned position) override {
        // Blocks may be asked for through the element's flash children.
        return pgme_counts_element(m_lokuda, position) ? PGME_SERVES_DEVICE | PGME_SERVES_CHILDREN
                                                       : PGME_SERVES_NOTHING;
    }

    void run(PGME_RUN& run) override {
        if (!run.flag || pgme_count(m_lokuda, DEFAULT_STATE) == 0) {
            return;
        }
        bool flag = m_lokuda.initialize(DEFAULT_STATE);
        if (flag) {
            m_lokuda.check_icb_backups();
            if (m_lokuda.can_use_speedmode_image()) {
                // The path leaves every device closed and out of ISP itself.
                flag = m_lokuda.program_with_speedmode_image(DEFAULT_STATE);
                const bool released = m_lokuda.end(DEFAULT_STATE);
                run.flag = flag && released;
                return;
            }
            // flag is captured by reference, so a step that fails turns off every later request
            // without a test between the steps.
            auto requested = [&](unsigned ops, unsigned first, unsigned last) {
                return flag && m_lokuda.block_operation_requested(ops, DEFAULT_STATE, first, last);
            };
            if (requested(PGM_OP_ERASE | PGM_OP_PROGRAM, 0, 5)) {
                flag = m_lokuda.erase(DEFAULT_STATE);
            }
            if (requested(PGM_OP_BLANK_CHECK, 0, 5)) {
                flag = m_lokuda.blank_check(DEFAULT_STATE) != 0;
            }
            // The flash blocks first, the option block (which lets the device start) last.
            if (requested(PGM_OP_PROGRAM, 1, 5)) {
                flag = m_lokuda.program(DEFAULT_STATE, 1, 5);
            }
            if (requested(PGM_OP_PROGRAM | PGM_OP_VERIFY, 0, 5)) {
                flag = m_lokuda.verify(DEFAULT_STATE, PGME_PUGABON_ALGORITHM::PGME_PB_READ_NORMAL);
            }
            if (requested(PGM_OP_PROGRAM, 0, 0)) {
                flag = m_lokuda.program(DEFAULT_STATE, 0, 0);
            }
            if (requested(PGM_OP_EXAMINE, 0, 5)) {
                const unsigned index = m_lokuda.examine(DEFAULT_STATE);
                // DEFAULT_STATE serves as examine's failure value here; any other index goes to
                // finish_examine, and the run then ends without enter_user_mode.
                if (index != DEFAULT_STATE) {
                    m_lokuda.finish_examine(index);
                    run.flag = m_lokuda.end(DEFAULT_STATE);
                    return;
                }
                flag = false;
            }
        }
        // Also reached after a failure, a failed initialize included; the false flag is passed in
        // so that enter_user_mode is told how the steps went.
        flag = m_lokuda.enter_user_mode(flag, DEFAULT_STATE);
        // end has a statement of its own because flag && end(...) would skip the release after a
        // failed step.
        const bool released = m_lokuda.end(DEFAULT_STATE);
        run.flag = flag && released;
    }

    // Only an internal error half way leaves devices open here.
    void release() override { m_lokuda.end(DEFAULT_STATE); }

  private:
    PGME_PUGABON_ALGORITHM m_lokuda;
};

class PGME_LOKUDA_KEY_PHASE final : public PGME_PHASE {
  public:
    explicit PGME_LOKUDA_KEY_PHASE(PGME_RUN& run)
        : m_keys(run.programmer, run.chain, run.handle, static_cast<std::uint32_t>(run.pid), true) {
    }

    unsigned serves(const PGME_RUN&, unsigned position) override {
        return pgme_counts_element(m_keys, position) ? PGME_SERVES_DEVICE : PGME_SERVES_NOTHING;
    }

    void run(PGME_RUN& run) override {
        if (!run.flag || pgme_count(m_keys, DEFAULT_STATE) == 0) {
            return;
        }
        // The && keeps program_ekp from running when initialize failed, while end on the next line
        // is reached either way.
        const bool flag = m_keys.initialize(DEFAULT_STATE) && m_keys.program_ekp(DEFAULT_STATE);
        const bool released = m_keys.end(DEFAULT_STATE);
        run.flag = flag && released;
    }

    void release() override { m_keys.end(DEFAULT_STATE); }

  private:
    PGME_PUGABON_ALGORITHM m_keys;
};

}  // namespace

std::unique_ptr<PGME_PHASE> pgme_make_lokuda_key_phase(PGME_RUN& run) {
    return std::make_unique<PGME_LOKUDA_KEY_PHASE>(run);
}

std::unique_ptr<PGME_PHASE> pgme_make_lokuda_phase(PGME_RUN& run) {
    return std::make_unique<PGME_LOKUDA_PHASE>(run);
}
