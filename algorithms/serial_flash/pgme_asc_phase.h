// The active-serial phase: in socket mode a serial configuration device over the cable's
// active-serial pins, ended in the finishing block; in active-serial mode the whole road,
// with four-byte addressing, the non-volatile configuration and block protection.
#pragma once

#include "pgme_phase.h"

std::unique_ptr<PGME_PHASE> pgme_make_asc_phase(PGME_RUN& run);
