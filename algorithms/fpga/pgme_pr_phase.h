// The partial-reconfiguration phase of a run (JTAG mode): one fresh reconfiguration object per
// device whose reconfiguration file asks for programming, in chain order, while the run flag
// holds.
#pragma once

#include <memory>

#include "pgme_phase.h"

std::unique_ptr<PGME_PHASE> pgme_make_pr_phase(PGME_RUN& run);
