// The VDN2 phase of a run: configuration devices over JTAG, ended in the finishing block.
#pragma once

#include "pgme_phase.h"

std::unique_ptr<PGME_PHASE> pgme_make_vdn2_phase(PGME_RUN& run);
