// PGME_JTAG_EKP_ALGORITHM: programs the design-security key of FPGAs over JTAG, a non-volatile
// key (fuses) or a volatile key (kept while the device is powered), and, when the programming
// file asks for it, the security option fuses. It reads the device's key status register
// before and after each step, turns the status into a key-state code and tells the user the
// state in a sentence. One device at a time.
//
// The run driver calls program(DEFAULT_STATE), which must return the active count, then
// end(DEFAULT_STATE); there is no separate initialize step (program initializes each device).
//
// Key bits come from the element's programming data (its "key" section) and are shifted
// straight from there; every scan of a key device's handle is marked secret, so no key bit
// reaches the server's event log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pgme_jtag_algorithm.h"

// Key-programming family codes.
enum PGME_EKP_ALG_FAMILY : std::uint32_t {
    EKP_ALG_FAMILY_PIN_FUSES = 0,      // families 6, 49, 50: fuse data and programming pins
    EKP_ALG_FAMILY_STANDARD = 1,       // families 7, 54, 55
    EKP_ALG_FAMILY_GEGONOR = 2,        // family 45
    EKP_ALG_FAMILY_VOLATILE_ONLY = 3,  // family 53
    EKP_ALG_FAMILY_ZAMENV = 4,         // families 8, 9, 18, 51: status read by swap
    EKP_ALG_FAMILY_TAMPER = 5,         // family 44: own step sequence and tamper fuse
};

// Key-state code of a status that is not known (a failed read, an unknown pattern).
inline constexpr std::uint32_t PGME_EKP_STATE_UNKNOWN = 23;
// m_key_status after a failed read.
inline constexpr std::uint32_t PGME_EKP_STATUS_UNKNOWN = 0x200000;

class PGME_JTAG_EKP_ALGORITHM : public PGME_JTAG_ALGORITHM {
  public:
    PGME_JTAG_EKP_ALGORITHM(PGME_PROGRAMMER* owner, PGME_JTAG_CHAIN* jtag_chain, ZEP_CHAIN* chain);
    ~PGME_JTAG_EKP_ALGORITHM() override;

    // Family set-up, the cable's TCK set-up, the device's lock and the key-status check of the
    // device at position `device` (made active by set_active_device first). On success the
    // device's handle stays locked; on failure it is not.
    bool initialize(unsigned device) override;
    // Programs each active device in chain order, stopping at the first failure. Returns the
    // number of devices programmed, 0 on any failure. device must be DEFAULT_STATE.
    unsigned program(unsigned device) override;
    // The exit instruction and an IDCODE check on every active device, then the cable's TCK
    // control back off when a device switched it on.
    bool end(unsigned device) override;
    // Selects the PGM_OP_PROGRAM key elements (all for DEFAULT_STATE); op_mask is not used.
    // Blank check, verify, examine and secure cannot be asked: internal error.
    bool set_active_device(unsigned device, unsigned op_mask) override;
    bool reset_active_device() override;

    // Reads the key status of m_element (after a fuse sense when pre) into m_key_status and
    // decodes it into m_key_state; mask names the bits the decoding ignores, compare the value
    // a swap read writes (DEFAULT_STATE: a plain read). False after a failed read (state 23).
    bool get_ekp_status(bool pre, std::uint32_t mask, std::uint32_t compare);
    // Maps option bits to a key state (unknown patterns leave m_key_state as it is).
    void decode_option_bits(std::uint32_t& bits);

    // Switches the cable's TCK frequency control off again when this object switched it on.
    // False after a server error (posted). Safe to call more than once.
    bool restore_tck_control();

    // The sentence of a key state for the device at 1-based position `number` (empty for 0).
    static std::string key_state_sentence(std::uint32_t state, unsigned number);
    // Whether initialize may go on after reporting `state`.
    bool state_allows_programming(std::uint32_t state) const;

    // State, for the run driver and tests.
    std::uint32_t get_ekp_alg_family() const { return m_ekp_alg_family; }
    bool get_volatile_key() const { return m_volatile_key; }
    std::uint32_t get_key_idle_clocks() const { return m_key_idle_clocks; }
    std::uint32_t get_n_verify_bits() const { return m_n_verify_bits; }
    std::uint32_t get_key_status() const { return m_key_status; }
    std::uint32_t get_key_state() const { return m_key_state; }
    bool get_status_by_swap() const { return m_status_by_swap; }
    bool get_tamper_fuse_set() const { return m_tamper_fuse_set; }
    bool get_tck_control_set() const { return m_tck_control_set; }
    const std::vector<std::uint32_t>& get_claims() const { return m_claims; }
    PGM_CHAIN_ELEMENT* get_element() const { return m_element; }

  private:
    // Device sequences on the handle of m_element.
    bool program_device(unsigned position);          // codes 0 to 4
    bool program_device_tamper(unsigned position);   // code 5
    bool program_security_fuses(unsigned position);  // step 7 of codes 0 to 4
    bool program_tamper_fuse(unsigned position);     // step 6 of code 5

    // Pieces every sequence uses; each posts a server error and returns false.
    bool instr(unsigned id, bool idle16);
    bool wait(unsigned microseconds);
    bool idle(unsigned clocks);
    bool long_idle(unsigned clocks);
    bool pins(unsigned value);
    bool shift(unsigned n_bits, const unsigned char* data);
    bool shift_zero_bit();
    bool test_logic_reset();
    // Code 0: gives the programming pins back after a failure with them driven.
    void release_pins();
    // The cable's TCK set-up of initialize; false when the run must not go on.
    bool set_up_tck(std::uint32_t frequency_hz, bool apply);
    // Checks that the programming data hold what this device's sequence shifts; posts why not.
    bool programming_data_usable(unsigned position);

    ZEP_OPEN* handle() const { return m_handle; }

    PGM_CHAIN_ELEMENT* m_element = nullptr;
    std::vector<std::uint32_t> m_claims;
    std::uint32_t m_ekp_alg_family = 0;
    bool m_volatile_key = true;
    std::uint32_t m_key_idle_clocks = 0;
    std::uint32_t m_n_verify_bits = 0;
    std::uint32_t m_key_status = PGME_EKP_STATUS_UNKNOWN;
    std::uint32_t m_key_state = PGME_EKP_STATE_UNKNOWN;
    bool m_status_by_swap = false;
    bool m_tamper_fuse_set = false;
    bool m_tck_control_set = false;

    // The locked handle of the device being programmed (null between devices).
    ZEP_OPEN* m_handle = nullptr;
    // Code 0: the programming pins are driven.
    bool m_pins_driven = false;
};
