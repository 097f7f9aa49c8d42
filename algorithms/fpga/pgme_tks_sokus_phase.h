// The SOKUS configuration-device phase of a run: the whole chain under one handle, the VDN
// devices in a first pass, the VDNE devices (behind a debug hub) in a second. It runs only
// while the setting "PGME_REVERT_SOKUS_ALGO" is off.
#pragma once

#include <memory>

#include "pgme_phase.h"

std::unique_ptr<PGME_PHASE> pgme_make_tks_sokus_phase(PGME_RUN& run);
