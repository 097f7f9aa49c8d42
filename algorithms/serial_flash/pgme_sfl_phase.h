// The serial flash loader phase (JTAG mode): the serial configuration flashes behind the loader
// of each FPGA, from initialize to end; or, when user setting 92 asks for it, the flash probe,
// which only names the flash of device 0 and keeps its code in the user settings.
#pragma once

#include "pgme_phase.h"

std::unique_ptr<PGME_PHASE> pgme_make_sfl_phase(PGME_RUN& run);

// Code of a probed flash name for bits 11-13 of user setting 92 (internal error for a name the
// table does not have).
unsigned pgme_sfl_probe_code(const std::string& name);
