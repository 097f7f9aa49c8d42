// The older SOKUS phase of a run: VDN4/8/16 devices opened one by one, one pass, its end in the
// finishing block. It runs only with the setting "PGME_REVERT_SOKUS_ALGO" on.
#pragma once

#include <memory>

#include "pgme_phase.h"

std::unique_ptr<PGME_PHASE> pgme_make_sokus_phase(PGME_RUN& run);
