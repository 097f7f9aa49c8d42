// Pirule: the debug-hub access library. It reaches the nodes (loader IPs) behind the debug
// hub of an FPGA through the JTAG server (Vesk): the hub's virtual instruction register sits
// behind the device's USER1 instruction, the selected node's data register behind USER0.
//
// Call order: sld_get_hardware_name -> sld_refresh_device -> sld_get_device -> sld_hub_open
// per chain position -> sld_hub_get_number_of_nodes -> sld_hub_get_node_info per index ->
// sld_node_open -> sld_node_lock_manual -> scans -> sld_node_unlock -> sld_node_close ->
// sld_hub_close.
//
// Handles (hubs, nodes) are non-zero numbers; 0 means none. Closing handle 0 is a no-op.
// Node scans are queued: their bits are shifted when called, but captured data reach the
// caller's buffers only at sld_node_flush (one round trip when anything comes back, none
// otherwise). Until then a read buffer holds the complement of the capture; keep it until the
// flush. A failed node call, sld_node_unlock or sld_node_close ends the batch: its captures
// never arrive. USER0/USER1 are loaded again only when the chain may have moved since.
// A scan on a node that is not locked manually locks it for that scan only.
//
// Error codes (SLD_ERROR)
//   0   SLD_OK                 success
//   1   SLD_ERR_UNKNOWN_HARDWARE no cable with that id or name
//   2   SLD_ERR_BAD_ARGUMENT   null where an output is needed, index or length out of range
//   3   SLD_ERR_BAD_HANDLE     unknown or closed hub or node handle
//   4   SLD_ERR_UNKNOWN_DEVICE the device id is not on the chain (rescan with
//                              sld_refresh_device)
//   5   SLD_ERR_NO_NODE        no node with that id (JAPI::open_sld_node)
//   8   SLD_ERR_NO_HUB         the device has no debug hub
//   9   SLD_ERR_HUB_BUSY       the hub still has open nodes (close them first)
//   11  SLD_ERR_IN_USE         chain or device held by another owner, or the node is locked
//                              by another handle
//   60  SLD_ERR_ALREADY_LOCKED this handle already holds the node lock
//   61  SLD_ERR_NOT_LOCKED     unlock of a node that is not locked by this handle
//   1000 + n                   any other JTAG-server error n (see vesk/zep.h)
#pragma once

#include <cstdint>

struct ZEP_CHAIN;  // vesk/zep.h

// Result of every sld_ call: 0 is success.
typedef unsigned SLD_ERROR;

enum : SLD_ERROR {
    SLD_OK = 0,
    SLD_ERR_UNKNOWN_HARDWARE = 1,
    SLD_ERR_BAD_ARGUMENT = 2,
    SLD_ERR_BAD_HANDLE = 3,
    SLD_ERR_UNKNOWN_DEVICE = 4,
    SLD_ERR_NO_NODE = 5,
    SLD_ERR_NO_HUB = 8,
    SLD_ERR_HUB_BUSY = 9,
    SLD_ERR_IN_USE = 11,
    SLD_ERR_ALREADY_LOCKED = 60,
    SLD_ERR_NOT_LOCKED = 61,
    SLD_ERR_SERVER_BASE = 1000,
};

// A device on a chain, as sld_get_device lists it: "<position>:<device name>", e.g.
// "0:VF2A20". Owned by the library; valid until the next sld_get_device or
// sld_refresh_device of the same cable.
typedef const char* SLD_DEVICE_ID;

// One node of a hub, in hub order.
struct SLD_NODE_INFO {
    std::uint16_t manufacturer;  // 0x6E for loader IPs
    std::uint8_t node_id;        // 4 SFL, 5 PFL, 11 QPFL, 12 NPFL, ...
    std::uint8_t version;
    std::uint8_t instance;
};

// The cable's name for the calls below (library-owned, valid for the process).
SLD_ERROR sld_get_hardware_name(std::uint32_t persistent_id, const char** name);
// The same, for the cable whose chain handle this is (callers that hold only the handle).
SLD_ERROR sld_get_hardware_name_of_chain(ZEP_CHAIN* chain, const char** name);
// Rescans the cable's chain.
SLD_ERROR sld_refresh_device(const char* hardware_name);
// The chain's devices by position. The chain is scanned when it was not yet.
SLD_ERROR sld_get_device(const char* hardware_name, std::uint32_t* count,
                         const SLD_DEVICE_ID** devices);

SLD_ERROR sld_hub_open(const char* hardware_name, SLD_DEVICE_ID device, std::uint32_t* hub);
SLD_ERROR sld_hub_close(std::uint32_t hub);
SLD_ERROR sld_hub_get_number_of_nodes(std::uint32_t hub, std::uint8_t* count);
SLD_ERROR sld_hub_get_node_info(std::uint32_t hub, std::uint8_t index, SLD_NODE_INFO* info);

SLD_ERROR sld_node_open(std::uint32_t hub, std::uint8_t index, std::uint32_t* node);
// Releases the node's lock too.
SLD_ERROR sld_node_close(std::uint32_t node);
// Exclusive use of the node until sld_node_unlock; timeout 0 = try once.
SLD_ERROR sld_node_lock_manual(std::uint32_t node, unsigned timeout_ms);
SLD_ERROR sld_node_unlock(std::uint32_t node);

// Loads a node instruction (the node's IR width; higher bits must be zero). capture, when
// given, receives the node's IR capture.
SLD_ERROR sld_node_access_ir(std::uint32_t node, std::uint32_t instruction, std::uint32_t* capture,
                             unsigned flags);
// Shifts `bits` bits through the node's data register under its current instruction. write
// (zeros when null) and read are least significant bit first, packed into little-endian
// 32-bit words ((bits + 31) / 32 of them).
SLD_ERROR sld_node_access_dr(std::uint32_t node, std::uint32_t bits, const std::uint32_t* write,
                             std::uint32_t* read, unsigned flags);
SLD_ERROR sld_node_rti(std::uint32_t node, unsigned clocks);
SLD_ERROR sld_node_delay(std::uint32_t node, unsigned microseconds);
SLD_ERROR sld_node_flush(std::uint32_t node);
