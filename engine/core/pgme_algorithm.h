// Base of every programming algorithm. The run driver builds one object per device family in
// its own frame, asks it through n_active whether it has work and drives it through the phase
// operations (initialize, erase, blank_check, program, verify, examine, secure, end). The base
// holds what every family shares: the host's element vector, one operation record per chain
// position, the set of families served, the device handles opened by lock_devices with their
// lookup table, and the progress denominator. Family operations are abstract: calling the base
// body is an internal error ("virtual function not defined").
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <kelvo/pgm_chain_element.h>
#include <vesk/zep.h>

#include "pgme_error.h"
#include "pgme_types.h"

class PGME_PROGRAMMER;
class PGME_ALGORITHM;

// Operation record of one chain position. Only `active` is read by the base and by the scan
// layer (which scans only active devices); the operation-mask builders set the others and the
// family algorithms read them.
struct PGME_ALG_OP_MASK {
    std::uint16_t active : 1;                    // takes part in the next operation and scan
    std::uint16_t selected : 1;                  // the requested device (or every device)
    std::uint16_t selected_for_access : 1;       // same value as selected
    std::uint16_t spare_3 : 1;                   // never set
    std::uint16_t do_program : 1;                // program requested and selected
    std::uint16_t blank_check_with_program : 1;  // blank check while do_program is set
    std::uint16_t blank_check_only : 1;          // blank check while do_program is clear
    std::uint16_t program_then_verify : 1;       // program requested and selected
    std::uint16_t verify_after_program : 1;      // verify while program_then_verify is set
    std::uint16_t verify_only : 1;               // verify while program_then_verify is clear
    std::uint16_t verify_after_program_2 : 1;    // same value as verify_after_program
    std::uint16_t verify_only_2 : 1;             // same value as verify_only
    std::uint16_t do_examine : 1;                // examine requested and selected
    std::uint16_t do_secure : 1;                 // secure requested and selected
    std::uint16_t spare_14 : 2;
};
static_assert(sizeof(PGME_ALG_OP_MASK) == 2, "one operation record is two bytes");

// Marks the record for the operations `ops` (already narrowed to the query mask) of a device
// that is or is not selected; every operation-mask builder fills records this way.
void pgme_mark_operations(PGME_ALG_OP_MASK& record, std::uint32_t ops, bool selected);

// The record a long server operation registers with progress_update_callback; the callback
// reads only the first member.
struct PGME_ALG_PROGRESS_CONTEXT {
    PGME_ALGORITHM* algorithm;
    unsigned total;
};

// Units accumulated by progress_update since its last reset (progress_update(0)).
extern std::atomic<std::uint64_t> g_progress_units;
// The last absolute count seen by progress_update_callback and the difference it computed.
extern std::atomic<unsigned> g_last_progress_value;
extern std::atomic<unsigned> g_last_progress_delta;

// The counting rule n_active applies: the families whose elements are counted by rules of
// their own; every other family counts by the plain rule.
enum class PGME_ALG_KIND { PLAIN, SRAM, LOKUDA, LOKUDA_EKP, EKP, PFL, QPFL, NPFL };

// The kind of the algorithms that name themselves "SRAM", "Lokuda", "Lokuda EKP", "EKP",
// "PFL", "QPFL" or "NPFL" and give no kind of their own; PLAIN for any other name.
PGME_ALG_KIND pgme_alg_kind_of_name(const char* name);

class PGME_ALGORITHM {
  public:
    // The element vector must keep its size while the object lives: one operation record and
    // one handle slot are made per element. owner may be null (no progress, no user stop).
    PGME_ALGORITHM(PGME_PROGRAMMER* owner, std::vector<PGM_CHAIN_ELEMENT*>* elements,
                   ZEP_CHAIN* chain, PGME_ALG_KIND kind, const char* name, const char* description,
                   const char* version, bool probe);
    // The kind follows from the name (pgme_alg_kind_of_name).
    PGME_ALGORITHM(PGME_PROGRAMMER* owner, std::vector<PGM_CHAIN_ELEMENT*>* elements,
                   ZEP_CHAIN* chain, const char* name, const char* description, const char* version,
                   bool probe);
    // Frees the object's own arrays; device handles and chain locks are given back by end,
    // unlock_devices and release_hardware, not here.
    virtual ~PGME_ALGORITHM();
    PGME_ALGORITHM(const PGME_ALGORITHM&) = delete;
    PGME_ALGORITHM& operator=(const PGME_ALGORITHM&) = delete;

    // Virtual operations, in slot order. Phase operations take a device index (DEFAULT_STATE =
    // every active device) and return a success flag or the number of devices handled, which
    // the run driver compares with n_active.

    // Number of elements this algorithm would work on for op_mask (the sum over the chain for
    // DEFAULT_STATE, else the count of element device_index).
    virtual unsigned n_active(unsigned op_mask, bool qpfl_pass, bool npfl_pass,
                              unsigned device_index);
    virtual bool initialize(unsigned /*device_index*/) {
        PGME_INTERNAL_ERROR("virtual function not defined");
    }
    // Number of devices whose silicon id was read and accepted.
    virtual unsigned read_siid(unsigned /*device_index*/) {
        PGME_INTERNAL_ERROR("virtual function not defined");
    }
    virtual unsigned read_idcode(unsigned /*device_index*/, bool /*show*/, bool /*report*/) {
        PGME_INTERNAL_ERROR("virtual function not defined");
    }

  protected:
    // Nothing calls this slot; several families give it a body that returns false.
    virtual bool reserved_slot_5() { PGME_INTERNAL_ERROR("virtual function not defined"); }

  public:
    virtual bool erase(unsigned /*device_index*/) {
        PGME_INTERNAL_ERROR("virtual function not defined");
    }
    virtual unsigned program(unsigned /*device_index*/) {
        PGME_INTERNAL_ERROR("virtual function not defined");
    }

  private:
    virtual bool reserved_slot_8() { PGME_INTERNAL_ERROR("virtual function not defined"); }

  public:
    virtual unsigned blank_check(unsigned /*device_index*/) {
        PGME_INTERNAL_ERROR("virtual function not defined");
    }
    virtual unsigned verify(unsigned /*device_index*/) {
        PGME_INTERNAL_ERROR("virtual function not defined");
    }
    virtual unsigned examine(unsigned /*device_index*/) {
        PGME_INTERNAL_ERROR("virtual function not defined");
    }
    virtual bool secure(unsigned /*device_index*/) {
        PGME_INTERNAL_ERROR("virtual function not defined");
    }
    // Number of configured devices.
    virtual unsigned status_check(unsigned /*device_index*/) {
        PGME_INTERNAL_ERROR("virtual function not defined");
    }
    virtual bool end(unsigned /*device_index*/) {
        PGME_INTERNAL_ERROR("virtual function not defined");
    }

  private:
    virtual bool reserved_slot_15() { PGME_INTERNAL_ERROR("virtual function not defined"); }

  public:
    virtual std::string get_jic_device_name_from_id(std::vector<PGM_CHAIN_ELEMENT*> /*elements*/,
                                                    unsigned /*device_index*/) {
        PGME_INTERNAL_ERROR("virtual function not defined");
    }

    // Opens every active device with one claim {0, instruction} per entry, recording each handle
    // (in opening order) and its position in the tap map. Handles still open from an earlier
    // call are closed first. False at the first failed open (the error is posted); the handles
    // opened so far stay recorded for unlock_devices.
    virtual bool lock_devices(const unsigned* instructions, unsigned count);
    // Closes the handles of the active devices (every device when all) and resets their
    // device tree to 0. Handles that the walk does not reach are closed as well, so nothing is
    // left open. False when a close failed (the error is posted).
    virtual bool unlock_devices(bool all);
    // Locks the cable's chain (10,000 ms) and checks that it is the chain the host described; on
    // true the chain stays locked until release_hardware. A failure leaves it unlocked.
    virtual bool request_hardware();
    // Unlocks the chain; an error is posted; always true.
    virtual bool release_hardware();
    // units 0 resets the unit counter; else adds units and passes on counter * 100 / total.
    virtual void progress_update(unsigned units);
    // Index into the opens of the handle opened for a chain position; a position never opened
    // is an internal error ("Illegal tap position").
    virtual unsigned get_handle_index(unsigned chain_position);
    virtual void set_family(unsigned family);
    virtual std::string get_cfi_name_of_device(unsigned /*device_index*/) {
        PGME_INTERNAL_ERROR("virtual function not defined");
    }
    virtual bool set_active_device(unsigned /*device_index*/, unsigned /*op_mask*/) {
        PGME_INTERNAL_ERROR("virtual function not defined");
    }
    virtual bool reset_active_device() { PGME_INTERNAL_ERROR("virtual function not defined"); }
    // The host's element vector; every algorithm reaches the chain through it.
    virtual std::vector<PGM_CHAIN_ELEMENT*>* device_chain() { return m_elements; }

  protected:
    // Socket-adapter cables (feature 0x4): request_hardware takes this path instead of the chain
    // check. It brings up the socket for the first element's family, trying its device trees
    // from the last to the first, then (except for serial configuration and NUMOL devices)
    // checks the chain. Defined with the set-up sequences (pgme_socket_setup.cpp).
    virtual bool request_socket_hardware();

  public:
    // Non-virtual shared bodies ---------------------------------------------------------------

    bool is_family_set(unsigned family) const;

    // Counting forms of the flash-loader and reconfiguration objects: each empties the position
    // list (get_active_devices), appends the chain position of every element it counts, in
    // chain order, and returns the count.
    unsigned count_npfl_devices(unsigned op_mask, bool qpfl_pass, bool npfl_pass);
    unsigned count_pfl_devices(unsigned op_mask, bool qpfl_pass, bool npfl_pass);
    unsigned count_pr_devices(unsigned prpof_op);
    // A copy of the position list filled by the counting forms.
    std::vector<unsigned> get_active_devices() const { return m_active_devices; }

    // Calls set_active_device(position, DEFAULT_STATE) for each element in turn and answers
    // whether one of them became active and needs special treatment (kind 2); the active device
    // afterwards is the last element tried.
    bool any_active_needs_special_treatment();

    // Opens one device: takes the chain (request_hardware), opens the handle under
    // "Velmora Programmer", gives the chain back. The handle (null on failure) is recorded in
    // the opens and the tap map either way.
    ZEP_OPEN* open_device(const ZEP_CLAIM* claims, unsigned count, unsigned chain_position);
    // The handles of the active elements in chain order (at least number-of-opens slots; the
    // ones past the active elements are null).
    std::vector<ZEP_OPEN*> get_open_ids();
    // Writes the handles of the active elements in chain order to out (room for one per
    // element), then locks the first with pack style 2 (10,000 ms). False on a server error
    // (posted).
    bool get_locked_open_ids(ZEP_OPEN** out);
    // Compares the physical chain with the elements, IDCODE by IDCODE. With report clear a
    // mismatch fails silently; server errors are always posted.
    bool read_device_chain(bool report);
    // Tells the server the IR length of every device that answers without an IDCODE.
    bool define_no_idcode_devices(ZEP_DEVICE* devices, unsigned count);
    // One element, a VDN2 device (family type 22), currently on device tree 1.
    bool is_single_vdn2_on_tree_1() const;

    // Progress and user stop. Each form passes its percentage on through the owner, which
    // tells the host only when the value differs from g_last_percent; without an owner nothing.
    void set_percent_complete(unsigned percent);
    // value * 100 / total (64-bit product); a total of 0 passes nothing.
    void set_percent_complete(unsigned value, unsigned total);
    // base + value * 100 / total; a total of 0 passes nothing.
    void set_percent_complete(unsigned value, unsigned total, unsigned base);
    // value / (total / 100); nothing when total / 100 is 0.
    void set_percent_complete_coarse(unsigned value, unsigned total);
    // Hook for zep_register_progress_callback: context is a PGME_ALG_PROGRESS_CONTEXT and done
    // an absolute count; the difference to the last count (restarting at 0 when the count
    // drops) goes to the algorithm's progress_update.
    static void progress_update_callback(void* context, unsigned done);
    // The owner's user-stop flag, read under its mutex; false without an owner.
    bool get_user_stop();

    // Accessors for the run driver and the tests.
    const char* get_name() const { return m_name; }
    PGME_ALG_KIND get_kind() const { return m_kind; }
    const char* get_description() const { return m_description; }
    const char* get_version() const { return m_version; }
    PGME_PROGRAMMER* get_owner() const { return m_owner; }
    ZEP_CHAIN* get_chain() const { return m_chain; }
    unsigned get_active_device() const { return m_active_device; }
    unsigned get_n_opens() const { return m_n_opens; }
    ZEP_OPEN* get_open(unsigned index) const {
        return index < m_opens.size() ? m_opens[index] : nullptr;
    }
    const PGME_ALG_OP_MASK& get_op_mask(unsigned chain_position) const;
    unsigned get_total_units() const { return m_total_units; }
    void set_total_units(unsigned units) { m_total_units = units; }
    bool is_probe() const { return m_probe; }

  protected:
    // Count of one element for n_active.
    unsigned count_element(const PGM_CHAIN_ELEMENT* element, unsigned op_mask, bool qpfl_pass,
                           bool npfl_pass) const;
    // Flash children from the CFI page on whose mask meets op_mask, provided flash device 0 is a
    // CFI device (else 0).
    unsigned count_cfi_children(const PGM_CHAIN_ELEMENT* element, unsigned op_mask) const;
    // Passes p on through the owner.
    void pass_on(unsigned percent);
    // Closes every recorded handle still open (resetting its element's device tree); false when
    // a close failed.
    bool close_remaining_handles();
    // The element's family number (0 without a device).
    static unsigned family_of(const PGM_CHAIN_ELEMENT* element);
    // The record of a chain position (internal error past the chain).
    PGME_ALG_OP_MASK& op_mask_at(unsigned chain_position);

    // Family set: bit n = family n. The holder is allocated by the constructor; a missing
    // holder is an internal error for set_family.
    std::unique_ptr<std::uint64_t> m_family_mask;
    PGME_PROGRAMMER* m_owner;
    std::vector<PGM_CHAIN_ELEMENT*>* m_elements;
    PGME_ALG_KIND m_kind;
    const char* m_name;
    const char* m_description;
    const char* m_version;
    // One record per element, indexed by chain position.
    std::vector<PGME_ALG_OP_MASK> m_op_mask;
    std::uint32_t m_current_instruction = 0;
    std::uint32_t m_active_device = DEFAULT_STATE;
    std::uint32_t m_n_active = 0;
    // One slot per element: handles in the order lock_devices opened them. Whole-chain
    // algorithms keep their single handle in slot 0.
    std::vector<ZEP_OPEN*> m_opens;
    ZEP_CHAIN* m_chain;
    std::uint32_t m_total_units = 0;
    std::uint32_t m_n_opens = 0;
    // Chain position -> index into m_opens.
    std::map<std::uint32_t, std::uint32_t> m_tap_map;
    // A device open failing with server code 38 is not reported.
    bool m_probe;
    // Position list of the flash-loader and reconfiguration objects (counting forms).
    std::vector<unsigned> m_active_devices;
};
