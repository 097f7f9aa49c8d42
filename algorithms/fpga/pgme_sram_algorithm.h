// PGME_JTAG_SRAM_ALGORITHM: configures the volatile configuration memory of FPGAs over JTAG.
// For every active element it builds the device's bitstream, loads the configure instruction,
// shifts the bitstream as one data-register scan (in chunks only on the old network cable whose
// firmware limits one shift), checks CONF_DONE, and at the end starts every device with the
// start-up instruction and its start-up clocks. Side sequences for particular devices: the
// internal-flash words of SRAM-configured PUGABON devices, IOCSR reconfiguration and the
// internal-oscillator bypass.
//
// The run driver calls, in this order: initialize_devices; when an active element needs the
// oscillator bypass, unlock_devices_and_close, intosc_bypass(false) and initialize_devices
// again; it sets m_two_pass; program(DEFAULT_STATE, out) must return the active count; at the
// end of the run end(DEFAULT_STATE).
#pragma once

#include <cstdint>
#include <functional>

#include <kelvo/pgm_bit_array.h>
#include <kelvo/pgm_device.h>

#include "pgme_jtag_algorithm.h"

// Progress record handed to the server for one bitstream shift: the algorithm and the bits to
// shift.
using PGME_SRAM_PROGRESS_CONTEXT = PGME_ALG_PROGRESS_CONTEXT;

// Bitstreams above this many bits need a shift limit on the old network cable.
inline constexpr std::uint64_t PGME_SRAM_SHIFT_LIMIT_THRESHOLD = 0x6000000;

class PGME_JTAG_SRAM_ALGORITHM : public PGME_JTAG_ALGORITHM {
  public:
    // The families served are those whose device-information record has a configuration wait
    // (jtag_program_initialize_microsec); every such device is selected.
    PGME_JTAG_SRAM_ALGORITHM(PGME_PROGRAMMER* owner, PGME_JTAG_CHAIN* jtag_chain, ZEP_CHAIN* chain);
    ~PGME_JTAG_SRAM_ALGORITHM() override;

    // Selects the PGM_OP_PROGRAM elements of the served families (all for DEFAULT_STATE, which
    // also recounts them); op_mask is not used. Verify, blank check, examine and secure cannot
    // be asked of an SRAM device: internal error "Invalid operation". True for DEFAULT_STATE,
    // else whether the device became active.
    bool set_active_device(unsigned device, unsigned op_mask) override;
    bool reset_active_device() override;

    // Opens every active device with the instruction claims of the active elements (those of
    // the first one, then any others the later ones define) and decides whether the config-io
    // instruction goes before the configure instruction. On failure every handle is closed
    // again.
    bool initialize_devices();

    // Prepares one device (position) for configuration: the shift limit of an old network
    // cable, the device's handle lock (unless a two-pass device keeps it), the factory
    // instruction, and an IDCODE check.
    bool initialize(unsigned device) override;

    // The engine's configure step: configures every active element in chain order, stopping at
    // the first failure. Returns the number of configured devices, 0 when any failed. Bit 0 of
    // *out (when given) tells whether the internal flash of the last device was rewritten.
    using PGME_JTAG_ALGORITHM::program;
    unsigned program(unsigned device, unsigned long* out);

    // Configures the device at position `device` with `bitstream` (not taken).
    bool jtag_program(PGMIO_BIT_VECTOR* bitstream, unsigned long* out, unsigned device);

    // 1 when the CONF_DONE bit of the device at position `device` is set; else 0, with
    // EPGME_DEVICE_CONDONE_ERROR for an active device.
    unsigned status_check(unsigned device) override;

    // Starts one device between the two passes of a two-pass configuration.
    bool end_device(unsigned device);

    // Starts every active device, closes the handles, then the IOCSR reconfiguration and the
    // oscillator bypass after configuration.
    bool end(unsigned device) override;

    // Locks and unlocks the first handle (so nothing of ours is pending on it), then closes
    // every handle. False after a server error (posted); the handles are closed all the same.
    bool unlock_devices_and_close();

    // Device sequences.

    // For an SRAM-configured PUGABON element: reads the internal flash's feature word and, when
    // the flash is not marked good yet, erases it and writes the four marker words. Bit 0 of
    // *out is set when the flash was rewritten. True for every other element.
    bool check_internal_flash(unsigned device, unsigned long* out);
    // Writes the IOCSR bits of every active element that needs it, each through a private
    // handle. False at the first failure (nothing posted).
    bool reconfigure_iocsr();
    // Sends the oscillator-bypass instruction (before or after configuration) to every active
    // element that needs it, each through a private handle. False at the first failure.
    bool intosc_bypass(bool after_configuration);
    // zep_delay then zep_flush; an error is posted and gives false.
    bool delay_and_flush(ZEP_OPEN* handle, unsigned microseconds);

    // Two-pass configuration allowed; the run driver sets it before program.
    bool m_two_pass = false;

    // State, for the run driver and tests.
    std::uint32_t get_cable_max_shift() const { return m_cable_max_shift; }
    std::uint32_t get_ini_max_shift() const { return m_ini_max_shift; }
    bool is_shift_limited_cable() const { return m_shift_limited_cable; }
    bool get_use_config_io() const { return m_use_config_io; }
    bool get_lock_at_initialize() const { return m_lock_at_initialize; }
    bool get_unlock_at_end() const { return m_unlock_at_end; }
    std::uint64_t get_family_mask() const { return m_family_mask ? *m_family_mask : 0; }

    // Word addresses of the four internal-flash marker words for flash width W and block value
    // V, in writing order, and the address of the feature word.
    static void internal_flash_addresses(unsigned width, unsigned v, std::uint32_t addresses[4]);
    static std::uint32_t feature_word_address(unsigned width);

  protected:
    // "MaxShiftLen" of an old network cable, rounded down to a multiple of 32; 0 = unknown.
    std::uint32_t m_cable_max_shift = 0;
    // "pgme_sram_max_shift_size", rounded down to a multiple of 32; 0 = none.
    std::uint32_t m_ini_max_shift = 0;
    // The cable is an EthernetTefex that is not an EthernetTefex II.
    bool m_shift_limited_cable = false;
    // Load the config-io instruction before the configure instruction.
    bool m_use_config_io = false;
    // initialize locks the device's handle; jtag_program unlocks it when it ends.
    bool m_lock_at_initialize = true;
    bool m_unlock_at_end = true;

  private:
    // Runs step on every selected element that needs special treatment of this kind, in chain
    // order, until one fails; the active device is reset afterwards.
    bool for_each_special_element(int kind,
                                  const std::function<bool(PGM_CHAIN_ELEMENT*, unsigned)>& step);
    PGM_CHAIN_ELEMENT* element_at(unsigned position);
    static const PGMIO_DEVICE_INFO* device_info(const PGM_CHAIN_ELEMENT* element);
    ZEP_OPEN* handle_of(unsigned position);
    // Checks the cable's description and reads its shift limit; false when the chain could
    // not be locked or the description read (posted).
    bool read_cable_shift_limit();
    // Sets the second-pass option bit of the element's programming data.
    static void set_second_pass_option(PGM_CHAIN_ELEMENT* element, std::uint32_t value);
    // Raw DR accesses of check_internal_flash on one handle.
    bool write_flash_address(ZEP_OPEN* handle, std::uint32_t address);
    bool write_flash_word(ZEP_OPEN* handle, std::uint32_t word);
    bool read_flash_word(ZEP_OPEN* handle, unsigned n_bits, unsigned rti, std::uint32_t* word);
    // Leaves in-system programming of the internal flash; false (errors posted) when a step
    // failed, the whole sequence being tried all the same.
    bool leave_isp(ZEP_OPEN* handle);
};
