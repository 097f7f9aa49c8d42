// The engine's own JAM/STAPL byte-code player.
//
// PGME_JBI_PLAYER executes one action of a byte-code file (the interpreter,
// pgme_jbi_interpreter.cpp) and turns its JTAG requests into raw TMS/TDI clocks sent over the
// whole-chain handle in batches (pgme_jbi_jtag.cpp). PGME_JBI_SESSION binds a player to the
// programmer of a run, opens the chain for it and offers one operation per STAPL action
// (pgme_jbi_session.cpp).
//
// Bit arrays are little-endian by bit: bit i is bit (i % 8) of byte i / 8; bit 0 goes first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <kelvo/pgmio_jbi_opcodes.h>
#include <vesk/zep.h>

class PGME_PROGRAMMER;
class PGM_CHAIN_ELEMENT;

// Tick count of the previous run of the same action (0: no estimate), and the code of the last
// action played successfully. Process-wide, unguarded: one run at a time in the process.
extern uint32_t g_jam_estimate;
extern uint32_t g_jam_last_action;

// Largest buffer a byte-code file may make the player allocate (an array, an unpacked block, a
// padding, a padded scan): a bigger request ends the play as out of memory instead of being
// taken from the process.
inline constexpr uint64_t PGME_JBI_MAX_BUFFER_BYTES = 64u << 20;

// Statuses of the player (the session turns them into messages).
enum : int {
    JBI_SUCCESS = 0,
    JBI_OUT_OF_MEMORY = 1,
    JBI_IO_ERROR = 2,
    JBI_UNEXPECTED_END = 4,
    JBI_UNDEFINED_SYMBOL = 5,
    JBI_INTEGER_OVERFLOW = 7,
    JBI_DIVIDE_BY_ZERO = 8,
    JBI_CRC_ERROR = 9,
    JBI_INTERNAL_ERROR = 10,
    JBI_BOUNDS_ERROR = 11,
    JBI_VECTOR_MAP_FAILED = 18,
    JBI_USER_ABORT = 19,
    JBI_STACK_OVERFLOW = 20,
    JBI_ILLEGAL_OPCODE = 21,
    JBI_ACTION_NOT_FOUND = 24,
    JBI_JTAG_SERVER_ERROR = 25,
};

// Called by the byte-code's export of a Boolean array: name, array bits, two values, user.
typedef void (*PGME_JBI_EXPORT_ARRAY_HOOK)(const char* name, void* array_bits, int32_t a, int32_t b,
                                           void* user);

class PGME_JBI_PLAYER {
  public:
    explicit PGME_JBI_PLAYER(PGME_PROGRAMMER* owner);
    ~PGME_JBI_PLAYER();
    PGME_JBI_PLAYER(const PGME_JBI_PLAYER&) = delete;
    PGME_JBI_PLAYER& operator=(const PGME_JBI_PLAYER&) = delete;

    // Interpreter (pgme_jbi_interpreter.cpp) ---------------------------------------------------

    // Plays one action of a byte-code file. action may be null (format-1 files ignore it);
    // init_list is a null-terminated list of "NAME=value" texts (or null). The caller sets
    // *error_address and *exit_code to 0 before the call. Returns the status.
    int play(const uint8_t* program, int32_t size, const char* action, char** init_list,
             uint32_t* error_address, int32_t* exit_code, void* user);
    // Progress tick after every tenth instruction; false when the user asked to stop.
    bool tick();

    // JTAG sequencing (pgme_jbi_jtag.cpp) --------------------------------------------------------
    // Statuses: 0 success, 1 out of memory, 25 JTAG-server failure (already reported).

    // Stop states IDLE, padding dropped, test-logic reset and 16 idle clocks; TAP at IDLE.
    int reset_tap();
    // Queues the TMS walk to state (and extra clocks when state is stable). Sends nothing.
    void goto_state(uint32_t state, uint32_t extra_clocks);
    // Padding bits of DR and IR scans: count bits from data at bit start, or all ones for a null
    // data. A negative count changes nothing.
    int set_predr(int32_t count, int32_t start, const uint8_t* data);
    int set_postdr(int32_t count, int32_t start, const uint8_t* data);
    int set_preir(int32_t count, int32_t start, const uint8_t* data);
    int set_postir(int32_t count, int32_t start, const uint8_t* data);
    // Padded scans of count bits of data starting at bit start.
    int scan_dr(int32_t count, const uint8_t* data, int32_t start);
    int scan_ir(int32_t count, const uint8_t* data, int32_t start);
    // As above; the count captured data bits go to out at bit out_start.
    int scan_dr_capture(int32_t count, const uint8_t* in, int32_t in_start, uint8_t* out,
                        int32_t out_start);
    int scan_ir_capture(int32_t count, const uint8_t* in, int32_t in_start, uint8_t* out,
                        int32_t out_start);
    // Moves to state, sends what is pending and waits.
    int wait_in_state(uint32_t microseconds, uint32_t state);
    // "SET_NCS" drives the nCS pin; any other key is traced.
    int export_value(const char* key, uint32_t value);
    // Sends the pending clocks; TDO bits go to capture when given.
    int flush(uint8_t* capture);
    // Posts a text of the byte-code ("Programming status: ..." or plain).
    void print(const char* text);
    // Drops the padding and scan arrays (end of every play).
    void free_scan_arrays();

    // Session-side access -----------------------------------------------------------------------

    PGME_PROGRAMMER* get_owner() const { return m_owner; }
    void set_open_handle(ZEP_OPEN* open) { m_open = open; }
    ZEP_OPEN* get_open_handle() const { return m_open; }
    void set_export_array_hook(PGME_JBI_EXPORT_ARRAY_HOOK hook) { m_export_array_hook = hook; }
    PGME_JBI_EXPORT_ARRAY_HOOK get_export_array_hook() const { return m_export_array_hook; }
    void set_plain_print(bool plain) { m_plain_print = plain; }
    bool get_plain_print() const { return m_plain_print; }
    // The allocation bound of a play (PGME_JBI_MAX_BUFFER_BYTES unless lowered).
    void set_buffer_limit(uint64_t bytes) { m_buffer_limit = bytes; }
    uint64_t get_buffer_limit() const { return m_buffer_limit; }
    // Frees both sequence buffers (the player keeps working; they grow again when used).
    void free_sequence_buffers();

    // Read-only views for tests and the interpreter.
    uint32_t get_current_state() const { return m_current_state; }
    uint32_t get_dr_stop_state() const { return m_dr_stop_state; }
    uint32_t get_ir_stop_state() const { return m_ir_stop_state; }
    void set_dr_stop_state(uint32_t state) { m_dr_stop_state = state; }
    void set_ir_stop_state(uint32_t state) { m_ir_stop_state = state; }
    int32_t get_pending_bits() const { return m_pending; }
    int32_t get_capacity() const { return m_capacity; }
    const std::vector<uint8_t>& get_tms_buffer() const { return m_tms; }
    const std::vector<uint8_t>& get_tdi_buffer() const { return m_tdi; }
    int32_t get_dr_preamble_count() const { return m_dr_pre_count; }
    int32_t get_dr_postamble_count() const { return m_dr_post_count; }
    int32_t get_ir_preamble_count() const { return m_ir_pre_count; }
    int32_t get_ir_postamble_count() const { return m_ir_post_count; }

    // The routing mask: bit t is the TMS to clock from state s toward target t.
    static uint32_t route_tms(uint32_t state, uint32_t target);
    // IEEE 1149.1 next state of s for tms.
    static uint32_t next_state(uint32_t state, uint32_t tms);
    // RESET, IDLE, DRPAUSE, IRPAUSE.
    static bool is_stable_state(uint32_t state);

    // Internal steps (public so that the sequencing can be tested clock by clock) --------------

    // Grows both sequence buffers so that n more clocks fit; 1 when memory runs out.
    int reserve_bits(uint32_t n);
    // Walks to the shift state, queues n bits (TMS 1 on the last), then the stop state.
    int append_shift(uint32_t shift_state, uint32_t n, const uint8_t* data, uint8_t* capture);
    static void build_scan_bits(uint8_t* out, const uint8_t* pre, int32_t pre_count,
                                const uint8_t* data, int32_t start, int32_t count,
                                const uint8_t* post, int32_t post_count);
    static void extract_bits(const uint8_t* captured, uint8_t* out, int32_t out_start,
                             int32_t first, int32_t count);

    // Interpreter internals (engine/pgme_jbi_interpreter.cpp) ---------------------------------
    // Progress state of the ticks; kept between plays of the same player.
    uint32_t m_tick_count = 0;
    uint32_t m_percent = 0;

  private:
    int set_padding(std::vector<uint8_t>& bits, int32_t& bit_count, int32_t count, int32_t start,
                    const uint8_t* data);
    int scan(uint32_t shift_state, int32_t count, const uint8_t* in, int32_t in_start, uint8_t* out,
             int32_t out_start);
    void append_clock(uint32_t tms, uint32_t tdi);

    PGME_JBI_EXPORT_ARRAY_HOOK m_export_array_hook = nullptr;
    PGME_PROGRAMMER* m_owner;
    uint32_t m_current_state = JBI_DRCAPTURE;
    uint32_t m_dr_stop_state = JBI_RESET;
    uint32_t m_ir_stop_state = JBI_RESET;
    int32_t m_dr_pre_count = 0;
    int32_t m_dr_post_count = 0;
    int32_t m_ir_pre_count = 0;
    int32_t m_ir_post_count = 0;
    std::vector<uint8_t> m_dr_pre;
    std::vector<uint8_t> m_dr_post;
    std::vector<uint8_t> m_ir_pre;
    std::vector<uint8_t> m_ir_post;
    std::vector<uint8_t> m_dr_buffer;
    std::vector<uint8_t> m_ir_buffer;
    ZEP_OPEN* m_open = nullptr;
    int32_t m_pending = 0;
    int32_t m_capacity = 8192;
    std::vector<uint8_t> m_tms;
    std::vector<uint8_t> m_tdi;
    bool m_plain_print = false;
    uint64_t m_buffer_limit = PGME_JBI_MAX_BUFFER_BYTES;
};

// One played file: a player bound to the run's programmer and the whole-chain handle.
// Order: construct, open_chain, lock, run_..., close, release_player, delete.
class PGME_JBI_SESSION {
  public:
    explicit PGME_JBI_SESSION(PGME_PROGRAMMER* owner);
    ~PGME_JBI_SESSION();
    PGME_JBI_SESSION(const PGME_JBI_SESSION&) = delete;
    PGME_JBI_SESSION& operator=(const PGME_JBI_SESSION&) = delete;

    // Opens the whole chain as "JAM Player" and notes a fast cable clock.
    bool open_chain(ZEP_CHAIN* chain);
    // Locks the open handle for the run's scans.
    bool lock();
    // Unlocks and closes the open handle (nothing when none is open); false, with the server's
    // error posted, when the server kept either.
    bool close();
    // Frees the player and its buffers.
    void release_player();

    // Each plays one action of the element's byte-code; true when it ran to its end with
    // status 0 and exit code 0.
    bool run_program(PGM_CHAIN_ELEMENT* element);
    bool run_verify(PGM_CHAIN_ELEMENT* element);
    bool run_blankcheck(PGM_CHAIN_ELEMENT* element);
    bool run_configure(PGM_CHAIN_ELEMENT* element);
    bool run_read_checksum(PGM_CHAIN_ELEMENT* element);
    bool run_examine(PGM_CHAIN_ELEMENT* element, void* user);
    bool run_key_program(PGM_CHAIN_ELEMENT* element);
    bool run_key_configure(PGM_CHAIN_ELEMENT* element);
    bool run_erase(PGM_CHAIN_ELEMENT* element);

    // Posts the failure message of a run that neither succeeded nor was cancelled.
    void report_result(int status, int exit_code, int error_address);

    PGME_JBI_PLAYER* get_player() const { return m_player; }
    PGME_PROGRAMMER* get_owner() const { return m_owner; }
    bool get_fast_clock() const { return m_fast_clock; }

  private:
    bool run_action(PGM_CHAIN_ELEMENT* element, unsigned code, void* user);

    PGME_JBI_PLAYER* m_player;
    PGME_PROGRAMMER* m_owner;
    bool m_fast_clock = false;
};

// Action codes of the session (and of g_jam_last_action).
enum : unsigned {
    JBI_ACTION_PROGRAM = 1,
    JBI_ACTION_VERIFY = 2,
    JBI_ACTION_BLANKCHECK = 3,
    JBI_ACTION_CONFIGURE = 4,
    JBI_ACTION_READ_CHECKSUM = 5,
    JBI_ACTION_EXAMINE = 6,
    JBI_ACTION_KEY_PROGRAM = 7,
    JBI_ACTION_KEY_CONFIGURE = 8,
    JBI_ACTION_ERASE = 9,
};

// Number of entries of an initialisation list, without its null terminator.
inline constexpr unsigned PGME_JAM_INIT_COUNT = 16;

// Fills list (PGME_JAM_INIT_COUNT "NAME=0|1" texts then a null entry, pointing into storage)
// for the action code, the operation mask and the element's flags.
void make_jam_init_list(PGME_JBI_SESSION* session, std::vector<std::string>& storage,
                        std::vector<char*>& list, unsigned action_code, unsigned operation_mask,
                        PGM_CHAIN_ELEMENT* element);
