// NUMIS CPLDs (families MOPA, NUMIS7, NASO) over JTAG: in-system programming of a flash array
// organised in rows. Row 0 holds the program-done bits, row 1 the security bits, rows 2 and
// up the design. The run driver walks the chain one element at a time: initialize, read_siid,
// then erase, blank_check, program, examine, verify (or verify_programmed) and secure as the
// element's mask asks; end (all devices) comes in the finishing block.
#pragma once

#include <cstdint>

#include "pgme_jtag_algorithm.h"

class PGME_NUMIS_ALGORITHM : public PGME_JTAG_ALGORITHM {
  public:
    // Row words of the unpacked form, and of the tables built for rows 0 and 1.
    static constexpr unsigned ROW_WORDS = 256;

    PGME_NUMIS_ALGORITHM(PGME_PROGRAMMER* owner, PGME_JTAG_CHAIN* view, ZEP_CHAIN* chain);
    ~PGME_NUMIS_ALGORITHM() override = default;

    bool initialize(unsigned device_index) override;
    unsigned read_siid(unsigned device_index) override;

  protected:
    bool reserved_slot_5() override { return false; }

  public:
    bool erase(unsigned device_index) override;
    unsigned program(unsigned device_index) override;
    unsigned blank_check(unsigned device_index) override;
    unsigned verify(unsigned device_index) override;
    unsigned examine(unsigned device_index) override;
    bool secure(unsigned device_index) override;
    unsigned status_check(unsigned) override { return false; }
    bool end(unsigned device_index) override;
    bool set_active_device(unsigned device_index, unsigned op_mask) override;
    bool reset_active_device() override { return set_active_device(DEFAULT_STATE, DEFAULT_STATE); }

    // Verify after another step of the same element: the active devices stay as it left them.
    bool verify_programmed(unsigned device_index);
    // Read instruction of the row reads: 15 normal, 14 high margin, 13 low margin.
    void set_read_instruction(unsigned instruction);
    unsigned get_read_instruction() const { return m_read_instruction; }

    // Row routines, on each device's current device tree. load_row_address is false when the
    // address did not reach the devices.
    bool load_row_address(unsigned row);
    void unpack_row(std::uint32_t* words, PGM_CHAIN_ELEMENT* device);
    void pack_row(const std::uint32_t* words, unsigned count, PGM_CHAIN_ELEMENT* device);
    std::uint32_t get_row_byte(unsigned address, PGM_CHAIN_ELEMENT* device);
    bool read_back_rows(unsigned device_index);
    void apply_verify_mask(bool to_pattern, PGM_CHAIN_ELEMENT* device);
    unsigned count_row_mismatches(bool programmed, PGM_CHAIN_ELEMENT* device);
    void restore_row_data(PGM_CHAIN_ELEMENT* device, unsigned tree);
    bool check_siid(const std::uint32_t* words, PGM_CHAIN_ELEMENT* device);
    // Reads the timing bytes (NUMIS7, NASO) and sets m_vpp, m_t_program, m_t_erase; false when
    // the timing row could not be read.
    bool select_timing(PGM_CHAIN_ELEMENT* device);

    std::uint32_t get_vpp() const { return m_vpp; }
    std::uint32_t get_t_program() const { return m_t_program; }
    std::uint32_t get_t_erase() const { return m_t_erase; }

  private:
    PGM_CHAIN_ELEMENT* element_at(unsigned position);
    ZEP_OPEN* handle_of(unsigned position);
    bool lock_handle(unsigned position);
    bool unlock_handle(unsigned position);
    bool delay(unsigned microseconds);
    void size_vdata();
    unsigned max_rows();
    bool read_rows_scan(unsigned rti_clocks);
    // The I/O clamp set-up of initialize: pin-state files read, the pins of the devices that
    // use the clamp sampled and their hold vectors preloaded.
    bool clamp_pins(unsigned p);
    bool load_pdata();
    bool compare_active_devices();
    // The 256-word table of a row-0 or row-1 word list; internal error for a record of another
    // row or past the table.
    void fill_word_table(const std::vector<PGMIO_PCF_WORD_RECORD>& records, unsigned row,
                         const char* error, std::uint32_t* table, std::uint32_t* care,
                         bool* filled);
    bool claims_of_first_active(std::vector<unsigned>& claims);

    PGME_JTAG_CHAIN* m_view;
    std::uint32_t m_read_instruction = 15;
    bool m_programmed = false;
    std::int32_t m_last_row = -1;
    bool m_auto_increment = true;
    std::uint32_t m_vpp = 0;
    std::uint32_t m_t_program = 0;
    std::uint32_t m_t_erase = 0;
    std::uint32_t m_program_wait = 0;
};
