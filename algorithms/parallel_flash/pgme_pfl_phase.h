/*
 * Declares the factory for the parallel flash loader's phase.
 */
#pragma once

#include <memory>

#include "pgme_phase.h"

std::unique_ptr<PGME_PHASE> pgme_make_pfl_phase(PGME_RUN& run);
