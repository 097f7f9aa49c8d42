// Vesk: the JTAG-server client. Every cable and every device of its chain is reached through
// these calls; each returns a ZEP_ERROR (0 = success). On this machine the server is the
// simulated bench (sim/), so scans execute when called and captured data are valid on return.
//
// Conventions
// - Chain positions: position 0 is the device nearest TDI, the last position is nearest TDO.
// - Bit order: bit i of a byte buffer is bit (i % 8) of byte i / 8; bit 0 is shifted first.
// - An instruction word holds IR bit i at bit i of the word.
// - Offsets in zep_access_dr*: buffer bit j is scan bit (offset + j), for writes and reads.
//   Scan bits outside the write range shift zeros.
// - Handles (ZEP_CHAIN*, ZEP_OPEN*) are opaque ids; an unknown or closed handle gives
//   ZEP_ERR_BAD_HANDLE, never a crash.
//
// Error codes (ZEP_ERROR)
//   0  ZEP_OK                     success
//   1  ZEP_ERR_PS_RESET           passive serial: a device did not accept the reset
//   2  ZEP_ERR_NOT_RESPONDING     device refused the data or never met a compare pattern
//                                 (passive serial refusal, repeat count ran out)
//   32 ZEP_ERR_UNKNOWN_HARDWARE   no cable with that persistent id
//   35 ZEP_ERR_NOT_LOCKED         a scan on a handle while no lock of its application is held
//   36 ZEP_ERR_CHAIN_IN_USE       chain lock refused (time-out); device already defined
//   38 ZEP_ERR_OPEN_FAILED        device cannot be opened (position unknown, chain not scanned,
//                                 IR length unknown); chain read without a scan
//   39 ZEP_ERR_NOT_CLAIMED        an instruction outside the handle's claims
//   43 ZEP_ERR_DEVICE_IN_USE      handle lock refused (time-out); zep_get_error_info() gives
//                                 the application that holds it
//   47 ZEP_ERR_NEED_RECORDS       zep_read_device_chain: the count is set, records are needed
//   70 ZEP_ERR_BAD_ARGUMENT       null where data are needed, lengths or offsets that do not
//                                 fit, unknown flags combination, unknown chain type
//   71 ZEP_ERR_BAD_HANDLE         unknown or closed handle
//   72 ZEP_ERR_WRONG_MODE         the call does not fit the handle's chain type
//   73 ZEP_ERR_SEQUENCE           a chunked DR shift was broken (piece out of order, another
//                                 scan in between)
//   77 ZEP_ERR_UNSUPPORTED        the devices or the cable do not support the operation
//   78 ZEP_ERR_PARAM_REFUSED      the cable refuses this parameter
//   79 ZEP_ERR_PARAM_UNKNOWN      the cable has no such parameter
//   80 ZEP_ERR_SILENT             failure that callers do not report (injected faults only)
//   87 ZEP_ERR_BAD_CHAIN          the chain cannot be accessed (IR length of a device unknown)
// Codes can also be injected by the bench at the Nth call of a named function.
#pragma once

#include <cstdint>

typedef unsigned ZEP_ERROR;

enum : ZEP_ERROR {
    ZEP_OK = 0,
    ZEP_ERR_PS_RESET = 1,
    ZEP_ERR_NOT_RESPONDING = 2,
    ZEP_ERR_UNKNOWN_HARDWARE = 32,
    ZEP_ERR_NOT_LOCKED = 35,
    ZEP_ERR_CHAIN_IN_USE = 36,
    ZEP_ERR_OPEN_FAILED = 38,
    ZEP_ERR_NOT_CLAIMED = 39,
    ZEP_ERR_DEVICE_IN_USE = 43,
    ZEP_ERR_NEED_RECORDS = 47,
    ZEP_ERR_BAD_ARGUMENT = 70,
    ZEP_ERR_BAD_HANDLE = 71,
    ZEP_ERR_WRONG_MODE = 72,
    ZEP_ERR_SEQUENCE = 73,
    ZEP_ERR_UNSUPPORTED = 77,
    ZEP_ERR_PARAM_REFUSED = 78,
    ZEP_ERR_PARAM_UNKNOWN = 79,
    ZEP_ERR_SILENT = 80,
    ZEP_ERR_BAD_CHAIN = 87,
};

// Opaque handle types; only pointers to them are used.
struct ZEP_CHAIN;
struct ZEP_OPEN;

// Cable record. features: 0x4 socket adapter cable, 0x400 keeps devices open (cable choice).
struct ZEP_HARDWARE {
    ZEP_CHAIN* chain;
    unsigned persistent_id;
    char name[64];
    char location[64];
    char bracketed[64];
    unsigned features;
};

// One chain position as the server reports it and takes it (zep_define_device).
struct ZEP_DEVICE {
    std::uint32_t idcode;
    std::uint32_t mask;
    std::uint8_t ir_length;
    std::uint32_t features;
    const char* name;  // owned by the server (valid while the bench lives) when it fills it
};

// Claim of an open handle: type ZEP_CLAIM_INSTRUCTION, value = an instruction it may load.
enum : std::uint32_t { ZEP_CLAIM_INSTRUCTION = 0 };
struct ZEP_CLAIM {
    std::uint32_t type;
    std::uint32_t value;
};

// Chain types of zep_open_entire_device_chain.
enum : unsigned { ZEP_CHAIN_JTAG = 1, ZEP_CHAIN_PASSIVE_SERIAL = 2, ZEP_CHAIN_ACTIVE_SERIAL = 3 };

// DR scan flags. Pieces of one Shift-DR: FIRST opens it (Capture-DR), MIDDLE continues, LAST
// closes it (one Update-DR). SECRET keeps the scan's data out of the event log. QUEUED: the
// caller collects the captured bits at its next zep_flush, so the scan costs no round trip of
// its own (the data are still in the buffer when the call returns). Other bits
// (0x01 queued loop, 0x0F repeat, 0x10 direct) are accepted and have no effect: every scan is
// executed when called.
enum : unsigned {
    ZEP_DR_FIRST = 0x20,
    ZEP_DR_MIDDLE = 0x60,
    ZEP_DR_LAST = 0x40,
    ZEP_DR_PIECE_MASK = 0x60,
    ZEP_SCAN_SECRET = 0x1000,
    ZEP_DR_QUEUED = 0x2000,
};

typedef void (*ZEP_PROGRESS_FN)(void* context, unsigned done_bits);

// Cables.
ZEP_ERROR zep_find_hardware(unsigned persistent_id, ZEP_HARDWARE* out, unsigned timeout_ms);
ZEP_ERROR zep_print_hardware_name(ZEP_CHAIN* chain, char* text, unsigned size);
ZEP_ERROR zep_lock_chain(ZEP_CHAIN* chain, unsigned timeout_ms);
ZEP_ERROR zep_unlock_chain(ZEP_CHAIN* chain);

// Chain reading: with records null (or *count too small) the count is set and 47 returned.
ZEP_ERROR zep_read_device_chain(ZEP_CHAIN* chain, unsigned* count, ZEP_DEVICE* records,
                                bool auto_scan);
ZEP_ERROR zep_scan_device_chain(ZEP_CHAIN* chain);
ZEP_ERROR zep_define_device(ZEP_CHAIN* chain, unsigned position, const ZEP_DEVICE* record);

// Handles. claims/count 0 = no restriction; BYPASS is always allowed.
ZEP_ERROR zep_open_device(ZEP_CHAIN* chain, unsigned position, ZEP_OPEN** out,
                          const ZEP_CLAIM* claims, unsigned count, const char* application);
ZEP_ERROR zep_open_entire_device_chain(ZEP_CHAIN* chain, ZEP_OPEN** out, unsigned chain_type,
                                       const char* application);
ZEP_ERROR zep_close_device(ZEP_OPEN* open);  // releases the handle's lock
// A lock of one handle lets every handle of the same application on the cable scan. The pack
// style is recorded only: the SRAM road locks its first handle with style 1 and then scans
// through the others, so a style cannot narrow which handles may scan.
ZEP_ERROR zep_lock(ZEP_OPEN* open, unsigned timeout_ms, unsigned pack_style);
ZEP_ERROR zep_unlock(ZEP_OPEN* open);
// Marks every later scan of the handle secret (no data in the event log).
ZEP_ERROR zep_set_secret(ZEP_OPEN* open, bool secret);

// IR scans. Word form: other devices get BYPASS; on a whole-chain handle the word is the whole
// chain's IR (at most 32 bits). Buffer form: on a whole-chain handle exactly `bits` bits; on a
// device handle the device's IR length.
ZEP_ERROR zep_access_ir(ZEP_OPEN* open, unsigned instruction, unsigned* captured = nullptr,
                        unsigned flags = 0);
ZEP_ERROR zep_access_ir(ZEP_OPEN* open, unsigned bits, const unsigned char* tdi,
                        unsigned char* captured, unsigned flags);
ZEP_ERROR zep_access_ir_multiple(unsigned count, ZEP_OPEN* const* opens,
                                 const unsigned* instructions, unsigned* captured);

// DR scans.
ZEP_ERROR zep_access_dr(ZEP_OPEN* open, unsigned length, unsigned flags, unsigned write_offset,
                        unsigned write_length, const unsigned char* write, unsigned read_offset,
                        unsigned read_length, unsigned char* read);
ZEP_ERROR zep_access_dr_multiple(unsigned count, unsigned flags, ZEP_OPEN* const* opens,
                                 const unsigned* lengths, const unsigned* write_offsets,
                                 const unsigned* write_lengths, const unsigned char* const* writes,
                                 const unsigned* read_offsets, const unsigned* read_lengths,
                                 unsigned char* const* reads);
// Scans up to max(repeat, 1) times until, on every device, (captured read bits & mask) ==
// value; with fail_mask given, (captured & fail_mask) == fail_value stops at once. Returns 2
// when the count ran out. mask/value (and fail_*) cover read_length bits.
ZEP_ERROR zep_access_dr_repeat_multiple(unsigned count, unsigned flags, ZEP_OPEN* const* opens,
                                        unsigned length, unsigned write_offset,
                                        unsigned write_length, const unsigned char* const* writes,
                                        unsigned read_offset, unsigned read_length,
                                        unsigned char* const* reads, const unsigned char* mask,
                                        const unsigned char* value, const unsigned char* fail_mask,
                                        const unsigned char* fail_value, unsigned repeat);

// Raw TAP clocks on the handle's chain: one TMS and TDI bit per clock (tdi null = zeros).
// Captured TDO bits go to tdo when given. The server's later scans start from the TAP state
// this leaves.
ZEP_ERROR zep_any_sequence(ZEP_OPEN* open, unsigned clocks, const unsigned char* tdi,
                           const unsigned char* tms, unsigned char* tdo);
ZEP_ERROR zep_run_test_idle(ZEP_OPEN* open, unsigned clocks);
ZEP_ERROR zep_run_test_idle(ZEP_OPEN* open, unsigned clocks, unsigned mode);
ZEP_ERROR zep_test_logic_reset(ZEP_OPEN* open);
ZEP_ERROR zep_delay(ZEP_OPEN* open, unsigned microseconds);
// Barrier: scans already ran when called; costs one round trip.
ZEP_ERROR zep_flush(ZEP_OPEN* open);

// Cable parameters ("JtagClock", "Set_TCK_Frequency_KHz", "Set_TCK_Frequency_Control",
// "MaxShiftLen", adapter letters...).
ZEP_ERROR zep_set_parameter(ZEP_CHAIN* chain, const char* name, unsigned value);
ZEP_ERROR zep_set_parameter(ZEP_CHAIN* chain, const char* name, const unsigned char* bytes,
                            unsigned length);
ZEP_ERROR zep_get_parameter(ZEP_CHAIN* chain, const char* name, unsigned* value);
// In: *length = bytes given in `bytes`; out: *length = bytes of the reply (at most max).
ZEP_ERROR zep_get_parameter(ZEP_CHAIN* chain, const char* name, unsigned char* bytes,
                            unsigned* length, unsigned max);

// Pins: bits of mask are driven to value; *read receives the pin levels afterwards. Pins idle
// high; a pin left low counts as held pin control in the bench audit.
ZEP_ERROR zep_direct_pin_control(ZEP_OPEN* open, unsigned mask, unsigned value, unsigned* read);
// Passive serial: the stream feeds, in chain order, the devices on the passive-serial daisy
// chain; devices that are only on the JTAG chain are passed by. With none: 2, 0 bits sent.
ZEP_ERROR zep_passive_serial_download(ZEP_OPEN* open, const unsigned char* bytes, unsigned bits,
                                      unsigned* bits_sent);
// Active serial: command bytes out (first byte first, MSB first), then read_bits in.
ZEP_ERROR zep_active_serial_command(ZEP_OPEN* open, unsigned command_bits,
                                    const unsigned char* command, unsigned read_bits,
                                    unsigned char* read);
ZEP_ERROR zep_active_serial_command_repeat(ZEP_OPEN* open, unsigned command_bits,
                                           const unsigned char* command, unsigned read_bits,
                                           unsigned char* read, const unsigned char* mask,
                                           const unsigned char* value, const unsigned char* op3,
                                           const unsigned char* op4, unsigned repeat);
// Called with absolute bit counts during long shifts and downloads; (null, null) removes it.
ZEP_ERROR zep_register_progress_callback(ZEP_OPEN* open, ZEP_PROGRESS_FN fn, void* context);

// Text of the last error of this thread (for 43: the application holding the device). Never
// null.
const char* zep_get_error_info();
