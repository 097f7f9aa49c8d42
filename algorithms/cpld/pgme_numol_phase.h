/*
 * Builds the run phase that serves the NUMOL7 and NOMAS devices.
 */
#pragma once

#include "pgme_phase.h"

std::unique_ptr<PGME_PHASE> pgme_make_numol_phase(PGME_RUN& run);
