// Constants and process-wide state shared by the programmer object and every algorithm.
// Operation bits (PGM_OP_*), families (DEV_FAMILY_*) and modes come from the data model.
#pragma once

#include <atomic>
#include <cstdint>

#include <kelvo/pgm_types.h>

// As a device index: every active device. As an operation mask: every operation.
inline constexpr unsigned DEFAULT_STATE = 0xFFFFFFFFu;

// Client name given to the JTAG server with every device open.
inline constexpr const char* PGME_APPLICATION_NAME = "Velmora Programmer";

// Time-out of chain locks and device locks taken during a run.
inline constexpr unsigned PGME_LOCK_TIMEOUT_MS = 10000;

// The last percentage handed to a host. Shared by every programmer and algorithm of the
// process; a value equal to it is never passed on again. Atomic so that two runs in one process
// interleave their progress without a data race.
extern std::atomic<unsigned> g_last_percent;
