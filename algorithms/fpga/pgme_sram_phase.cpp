/*
 * Carries out the FPGA configuration step of a run with one algorithm object that lives from run
 * to release, so the handles opened in run are still there for finish. Both steps do nothing once
 * run.flag is false or no device is selected, and every failure clears that flag for the steps
 * that follow.
 */
#include "fpga/pgme_sram_phase.h"

#include "pgme_messages.h"

PGME_SRAM_PHASE::PGME_SRAM_PHASE(PGME_RUN& run) : m_sram(run.programmer, run.view, run.handle) {}

unsigned PGME_SRAM_PHASE::serves(const PGME_RUN&, unsigned position) {
    return pgme_counts_element(m_sram, position) ? PGME_SERVES_DEVICE : PGME_SERVES_NOTHING;
}

void PGME_SRAM_PHASE::run(PGME_RUN& run) {
    const unsigned n = pgme_count(m_sram, DEFAULT_STATE);
    if (!run.flag || n == 0) {
        return;
    }
    if (!m_sram.initialize_devices()) {
        run.flag = false;
        return;
    }
    if (m_sram.any_active_needs_special_treatment()) {
        // The handles are closed before the bypass uses its private ones, hence the second
        // initialize_devices.
        if (!m_sram.unlock_devices_and_close() || !m_sram.intosc_bypass(false) ||
            !m_sram.initialize_devices()) {
            run.flag = false;
            return;
        }
    }
    m_sram.m_two_pass = run.two_pass;
    run.flag = m_sram.program(DEFAULT_STATE, run.sram_result) == n;
}

void PGME_SRAM_PHASE::finish(PGME_RUN& run) {
    const unsigned n = pgme_count(m_sram, DEFAULT_STATE);
    if (!run.flag || n == 0) {
        return;
    }
    run.flag = m_sram.end(DEFAULT_STATE);
    if (run.flag) {
        pgme_post(make_IPGME_CONFIGURATION_SUCCEEDED(n));
    }
}

void PGME_SRAM_PHASE::release() {
    m_sram.unlock_devices(true);
}

std::unique_ptr<PGME_PHASE> pgme_make_sram_phase(PGME_RUN& run) {
    return std::make_unique<PGME_SRAM_PHASE>(run);
}
