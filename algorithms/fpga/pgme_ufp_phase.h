// The soft-processor flash phase (JTAG mode): every element with a soft-processor flash child
// has its children done by the soft-processor flash programmer, in chain order, before the
// flash-loader phases.
#pragma once

#include "pgme_phase.h"

std::unique_ptr<PGME_PHASE> pgme_make_ufp_phase(PGME_RUN& run);
