// VDN1 configuration devices (family 21): one-time-programmable rows of 16-bit words, alone
// in the socket of a programming adapter. Nothing is scanned: every access is a one-letter
// parameter of the socket cable. The device's contents are the row records of the element's
// device tree 0; the silicon ID read from the device picks which of the tree's parameter
// records is used until the end. The device cannot be erased.
//
// The run driver first probes, through create_companion_chain and the VDN2 algorithm, whether
// a VDN2 sits where the VDN1 is expected; otherwise it calls initialize, then examine,
// blank_check, program and verify as the mask asks, and restore_and_release at the end.
#pragma once

#include <cstdint>
#include <vector>

#include "pgme_algorithm.h"

class PGME_JTAG_CHAIN;
struct PGMIO_PCF_PARAMETERS;

class PGME_VDN1_ALGORITHM : public PGME_ALGORITHM {
  public:
    // Level sets of the device's data table.
    static constexpr unsigned LEVELS_EXAMINE = 2;
    static constexpr unsigned LEVELS_FINAL_VERIFY = 3;
    static constexpr unsigned LEVELS_CHALLENGE = 11;
    static constexpr unsigned LEVELS_PROGRAM = 12;
    static constexpr unsigned LEVELS_BLANK_CHECK = 13;
    static constexpr unsigned LEVELS_HIGH_VERIFY = 15;
    // Silicon-ID words a tree may have in all.
    static constexpr unsigned MAX_SID_WORDS = 256;

    PGME_VDN1_ALGORITHM(PGME_PROGRAMMER* owner, PGME_JTAG_CHAIN* view, ZEP_CHAIN* chain);
    ~PGME_VDN1_ALGORITHM() override = default;

    bool initialize(unsigned device_index) override;
    unsigned read_siid(unsigned device_index) override;

  protected:
    bool reserved_slot_5() override { return false; }

  public:
    bool erase(unsigned) override { return false; }
    unsigned program(unsigned device_index) override;
    unsigned blank_check(unsigned device_index) override;
    unsigned verify(unsigned device_index) override;
    unsigned examine(unsigned device_index) override;
    bool secure(unsigned) override { return false; }
    unsigned status_check(unsigned) override { return 0; }
    bool end(unsigned device_index) override;
    // Locks the cable's chain and brings the socket up for the device (tree 0); the chain
    // stays locked until release_hardware.
    bool request_hardware() override;
    // Unlocks the chain when this object holds it.
    bool release_hardware() override;
    bool set_active_device(unsigned device_index, unsigned op_mask) override;
    bool reset_active_device() override { return set_active_device(DEFAULT_STATE, DEFAULT_STATE); }

    // A new one-element chain holding a VDN2 element with this element's operation mask, on
    // device tree 1. The caller owns the vector and the element.
    std::vector<PGM_CHAIN_ELEMENT*>* create_companion_chain();

    // Reads every row with pattern words under level set `level_set` ("H" := value first)
    // into the rows' read-back words, masked to the row.
    bool read_back_rows(unsigned level_set, unsigned value);
    unsigned count_row_mismatches();
    void apply_verify_mask(bool to_pattern);
    void restore_row_data(unsigned tree);
    // Finds the parameter record whose silicon-ID values the words match, installs it and
    // posts the device's silicon ID.
    bool check_siid(const std::uint32_t* words);
    bool clear_option_bit();
    void set_option_bit();
    // The saved parameter record back, then the chain given back. Always true.
    bool restore_and_release();

    const PGME_ALG_OP_MASK& get_device_op_mask() const { return m_device_op_mask; }
    bool holds_hardware() const { return m_hardware_held; }

  private:
    PGMIO_PCF_FILE_INFO* current_tree();
    PGMIO_PCF_MAPPED_DATA* current_mapped();
    // One letter; a refusal is reported.
    bool set_letter(const char* letter, std::uint32_t value);
    bool set_buffer(const char* letter, const std::vector<std::uint32_t>& words);
    bool get_letter(const char* letter, std::uint32_t* value);
    // "H" := value, then the level set; false (posted) when the adapter refuses either.
    bool set_levels(unsigned level_set, unsigned value);
    bool stopped();

    PGME_ALG_OP_MASK m_device_op_mask{};
    PGM_CHAIN_ELEMENT* m_element;
    const PGMIO_PCF_PARAMETERS* m_saved_parameters = nullptr;
    bool m_hardware_held = false;
};
