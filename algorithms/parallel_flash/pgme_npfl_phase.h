#pragma once

#include "pgme_phase.h"

std::unique_ptr<PGME_PHASE> pgme_make_npfl_phase(PGME_RUN& run);
