// The key-programming phase of a run, in both JTAG and in-socket mode, last of the phase
// order: program, then end; the run flag holds only when end succeeded and program returned
// the count.
#pragma once

#include <memory>

#include "pgme_phase.h"

std::unique_ptr<PGME_PHASE> pgme_make_ekp_phase(PGME_RUN& run);
