// The LOKUDA phases of a run: the key instance (design-security keys) and the programming
// instance (flash blocks, examine, user-mode entry). Each closes its own devices.
#pragma once

#include <memory>

#include "pgme_phase.h"

std::unique_ptr<PGME_PHASE> pgme_make_lokuda_key_phase(PGME_RUN& run);
std::unique_ptr<PGME_PHASE> pgme_make_lokuda_phase(PGME_RUN& run);
