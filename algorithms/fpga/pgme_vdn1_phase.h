// The VDN1 phase of a run: a VDN1 in a socket, after a probe for a VDN2 in its place; ended in
// the finishing block.
#pragma once

#include "pgme_phase.h"

std::unique_ptr<PGME_PHASE> pgme_make_vdn1_phase(PGME_RUN& run);
