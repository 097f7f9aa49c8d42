// The SRAM phase of a run: FPGAs configured over JTAG, ended in the finishing block.
#pragma once

#include "pgme_phase.h"

std::unique_ptr<PGME_PHASE> pgme_make_sram_phase(PGME_RUN& run);
