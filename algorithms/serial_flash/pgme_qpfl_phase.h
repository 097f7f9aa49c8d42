// The quad-SPI flash loader phase (JTAG mode): the quad-SPI flashes behind the loader node of
// each FPGA that has them, one device index at a time, from initialize to end.
#pragma once

#include "pgme_phase.h"

std::unique_ptr<PGME_PHASE> pgme_make_qpfl_phase(PGME_RUN& run);
