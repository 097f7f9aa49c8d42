// The older algorithm of the SOKUS configuration devices: VDN4/8/16 devices only, one pass,
// every device opened on its own with instruction claims and scanned through the run's scan
// view. The run driver uses it instead of the whole-chain algorithm only with the setting
// "PGME_REVERT_SOKUS_ALGO" on: initialize, erase, blank_check, program, examine and verify as
// the masks ask, end in the finishing block.
#pragma once

#include <cstdint>
#include <vector>

#include <kelvo/pgm_device.h>

#include "fpga/pgme_sokus_data.h"
#include "pgme_jtag_algorithm.h"

class PGME_SOKUS_ALGORITHM : public PGME_JTAG_ALGORITHM {
  public:
    static constexpr unsigned ERASE = 11;
    static constexpr std::uint32_t DONE_WORD = 0x8000;
    static constexpr unsigned PAGE_WORDS = 2048;

    PGME_SOKUS_ALGORITHM(PGME_PROGRAMMER* owner, PGME_JTAG_CHAIN* view, ZEP_CHAIN* chain);
    ~PGME_SOKUS_ALGORITHM() override = default;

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
    bool secure(unsigned) override { return false; }
    unsigned status_check(unsigned) override { return false; }
    bool end(unsigned device_index) override;
    bool set_active_device(unsigned device_index, unsigned op_mask) override {
        return set_active_device_generic(device_index, op_mask);
    }
    bool reset_active_device() override { return reset_active_device_generic(); }
    // The generic load, remembering the instruction: a status read takes the length of the
    // register under it.
    bool load_instruction(unsigned instruction, unsigned idle,
                          unsigned long* capture = nullptr) override {
        m_current_instruction = instruction;
        return PGME_JTAG_ALGORITHM::load_instruction(instruction, idle, capture);
    }

  private:
    enum READ_KIND { BLANK_CHECK, EXAMINE, VERIFY };
    using HANDLES = std::vector<ZEP_OPEN*>;

    // Handles of the active devices in chain order, the first locked; the largest device size.
    bool get_chain_max_bits(HANDLES& handles, std::uint64_t* bits);
    bool unlock(const HANDLES& handles);
    // One DR scan of the active devices: `bits` of value(position) each, `rti` idle clocks;
    // with captured, the bits coming back are kept per chain position.
    template <typename VALUE>
    bool shift(const HANDLES& handles, unsigned bits, VALUE value, unsigned rti,
               std::vector<std::uint32_t>* captured);
    bool read(const HANDLES& handles, unsigned bits, unsigned rti,
              std::vector<std::uint32_t>& captured);
    bool enable_isc(const HANDLES& handles, unsigned mode);
    bool disable_isc(const HANDLES& handles);
    bool set_address(std::uint32_t value, const HANDLES& handles);
    bool poll_status(unsigned wait, const HANDLES& handles, bool final);
    bool status_ok(const std::vector<std::uint32_t>& captured);
    void drop(unsigned position);
    bool program_page(std::uint32_t w, const HANDLES& handles, bool delayed);
    unsigned read_pages(unsigned device_index, READ_KIND kind);
    bool fail_step();

    PGM_CHAIN_ELEMENT* element_at(unsigned position) const;
    bool is_active(unsigned position) const { return m_op_mask[position].active; }
    const PGMIO_PCF_FILE_INFO* tree_of(unsigned position) const;
    const PGMIO_SOKUS_CONSTANTS& constants_of(unsigned position) const;
    std::uint64_t bits_of(unsigned position) const {
        return tree_of(position)->get_device_bit_count();
    }
    std::uint32_t words_of(unsigned position) const {
        return static_cast<std::uint32_t>(bits_of(position) / 16);
    }
    void data_bytes(unsigned position, std::uint64_t offset, std::size_t n,
                    std::uint8_t* out) const {
        pgme_sokus_data_bytes(*element_at(position), offset, n, out);
    }
    std::uint16_t data_word(unsigned position, std::uint32_t w) const {
        return pgme_sokus_data_word(*element_at(position), w);
    }
    bool data_blank(unsigned position, std::uint64_t offset, std::uint64_t n) const {
        return pgme_sokus_data_blank(*element_at(position), offset, n);
    }

    PGME_JTAG_CHAIN* m_view;
    unsigned m_read_instruction = 15;
    bool m_programmed = false;
    std::vector<std::uint16_t> m_silicon_id;
};
