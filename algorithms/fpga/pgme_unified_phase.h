// The unified-engine phase of a run: with "pgm_bp_enable" on, the chain goes to the unified
// algorithm engine first; the elements it takes are counted out of the family phases after it.
#pragma once

#include "pgme_phase.h"

std::unique_ptr<PGME_PHASE> pgme_make_unified_phase(PGME_RUN& run);
