// The NABISU phase of a run: all NABISU and PEVULI devices at once, with its end in the
// finishing block.
#pragma once

#include <memory>

#include "pgme_phase.h"

std::unique_ptr<PGME_PHASE> pgme_make_nabisu_phase(PGME_RUN& run);
