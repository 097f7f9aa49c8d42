// Nilagan: the JTAG scan engine's access helpers. The engine uses them to open a device of a
// chain privately, beside the handles of its algorithms, under a client name of its own.
#pragma once

#include <cstdint>

#include <pirule/sld.h>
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

    // Opens the node with manufacturer 0x6E and `node_id` on the debug hub of the device at
    // `position` of `chain` (which must hold `chain_length` devices): hub, node and, with
    // `lock`, the node's manual lock. With `refresh` the chain is scanned again first; without
    // it only when the library's view does not have chain_length devices. 0 with hub and node
    // set; else nothing stays open, hub and node are 0 and the result is the debug-hub code
    // (SLD_ERR_NO_NODE: the hub has no such node, so the caller may try an older id).
    // version and index, when given, receive the node's version and its index on the hub.
    static SLD_ERROR open_sld_node(ZEP_CHAIN* chain, int& hub, int& node, std::uint32_t position,
                                   std::uint32_t chain_length, std::uint8_t node_id, bool lock,
                                   bool refresh, std::uint32_t* version, std::uint32_t* index);

    // Code of the last failed call of this thread (ZEP_OK after a success).
    static ZEP_ERROR last_error();
};
