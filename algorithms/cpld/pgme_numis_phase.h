// The NUMIS phase of a run: one element at a time, with its end in the finishing block.
#pragma once

#include <memory>

#include "pgme_phase.h"

std::unique_ptr<PGME_PHASE> pgme_make_numis_phase(PGME_RUN& run);
