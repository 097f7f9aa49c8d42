// Shared inside Nilagan.
#pragma once

#include <vesk/zep.h>

// Locks the chain, reads it with auto-scan and unlocks it, so that positions name the devices
// that are there now.
ZEP_ERROR japi_refresh_chain(ZEP_CHAIN* chain);
