// The SRAM phase of a run: FPGAs configured over JTAG, ended in the finishing block.
#pragma once

#include "fpga/pgme_sram_algorithm.h"
#include "pgme_phase.h"

class PGME_SRAM_PHASE final : public PGME_PHASE {
  public:
    explicit PGME_SRAM_PHASE(PGME_RUN& run);

    unsigned serves(const PGME_RUN& run, unsigned position) override;
    // initialize_devices; the oscillator bypass when an active element needs it (close, bypass,
    // initialize again); the two-pass flag; program must handle every active device.
    void run(PGME_RUN& run) override;
    // end, then "Configuration succeeded" with the count.
    void finish(PGME_RUN& run) override;
    void release() override;

    PGME_JTAG_SRAM_ALGORITHM& algorithm() { return m_sram; }

  private:
    PGME_JTAG_SRAM_ALGORITHM m_sram;
};

std::unique_ptr<PGME_PHASE> pgme_make_sram_phase(PGME_RUN& run);
