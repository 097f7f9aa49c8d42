// Nilagan: the JTAG scan engine's access helpers. The engine uses them to open a device of a
// chain privately, beside the handles of its algorithms, under a client name of its own.
#pragma once

#include <vesk/zep.h>

// Time-out of the handle lock taken by open_zep_device.
inline constexpr unsigned JAPI_LOCK_TIMEOUT_MS = 10000;

class JAPI {
  public:
    // Opens the device at `position` of `chain` with the given instruction claims under the
    // client name `application` and, with `lock`, locks the handle (pack style 1). With
    // `read_chain` the server's view of the chain is refreshed first (chain locked, read with
    // auto-scan, unlocked). True with *handle set; on any failure nothing stays open or locked,
    // *handle is null and the server's code is in last_error(). Errors are not posted: callers
    // decide whether a failure is worth a message.
    static bool open_zep_device(ZEP_CHAIN* chain, unsigned position, ZEP_OPEN** handle,
                                const ZEP_CLAIM* claims, unsigned n_claims, const char* application,
                                bool read_chain, bool lock);

    // Code of the last failed call of this thread (ZEP_OK after a success).
    static ZEP_ERROR last_error();
};
