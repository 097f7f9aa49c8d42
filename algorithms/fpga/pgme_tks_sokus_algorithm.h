// SOKUS configuration devices over JTAG: VDN4/8/16 devices, which take their 10-bit
// instructions directly, and VDNE devices, whose debug hub holds one node that behaves like a
// VDN device (every instruction through USER1, its data through USER0). The whole chain is
// opened under one handle and every scan is built here from the elements' scan buffers; the run
// driver works the VDN devices in pass 0 and the VDNE devices in pass 1.
#pragma once

#include <cstdint>
#include <vector>

#include <kelvo/pgm_device.h>

#include "fpga/pgme_sokus_data.h"
#include "pgme_jtag_algorithm.h"

class PGME_TKS_SOKUS_ALGORITHM : public PGME_JTAG_ALGORITHM {
  public:
    static constexpr std::uint32_t VDN_IDCODE = 0x0100A0DD;
    static constexpr std::uint32_t VDNE_IDCODE = 0x020A40DD;
    static constexpr unsigned ERASE = 11;
    static constexpr std::uint32_t DONE_WORD = 0x8000;
    static constexpr unsigned PAGE_WORDS = 2048;

    PGME_TKS_SOKUS_ALGORITHM(PGME_PROGRAMMER* owner, PGME_JTAG_CHAIN* view, ZEP_CHAIN* chain);
    ~PGME_TKS_SOKUS_ALGORITHM() override = default;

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
    bool reset_active_device() override {
        return set_active_device(DEFAULT_STATE, DEFAULT_STATE, true);
    }

    // The selection of this class: the devices of the current pass only, unless all_kinds.
    // True when some device is active.
    using PGME_JTAG_ALGORITHM::set_active_device;
    bool set_active_device(unsigned device_index, unsigned op_mask, bool all_kinds);

    // The run driver sets the pass (false: VDN devices, true: VDNE devices) and closes the
    // whole-chain handle after the passes.
    void set_tks_pass(bool pass) { m_tks_pass = pass; }
    bool get_tks_pass() const { return m_tks_pass; }
    bool is_chain_open() const { return m_chain_open; }
    // Unlocks and closes the whole-chain handle when it is open; false when a call failed.
    bool close_chain();

    bool is_tks_sokus(unsigned position) const {
        return position < m_tks_sokus.size() && m_tks_sokus[position] != 0;
    }
    std::uint16_t get_silicon_id(unsigned position) const {
        return position < m_silicon_id.size() ? m_silicon_id[position] : 0;
    }
    unsigned get_n_active() const { return m_n_active; }

  private:
    enum READ_KIND { BLANK_CHECK, EXAMINE, VERIFY };
    using WORDS = std::vector<std::vector<std::uint16_t>>;

    bool initialize_entire_chain();
    unsigned read_jtag_id(unsigned device_index);
    bool check_pof_type(unsigned device_index);
    bool get_emulated_idcode(PGM_CHAIN_ELEMENT* element);
    bool get_debug_hub_info(PGM_CHAIN_ELEMENT* element);

    // Scan primitives.
    void clear_scan_data();
    bool send_scan(bool ir, unsigned idle);
    bool load_instruction(unsigned instruction, unsigned idle, unsigned long* = nullptr) override;
    bool sequence_read_rows(unsigned bits, unsigned rows, std::vector<std::uint8_t>& tdo);
    bool scan_page(WORDS& words);
    bool get_data_register(PGM_CHAIN_ELEMENT* element, unsigned code, std::uint32_t& value);
    bool enable_isc(unsigned mode);
    bool disable_isc();
    bool set_address(std::uint32_t value);
    bool setup_program(std::uint32_t address);
    bool setup_erase();
    bool poll_status(unsigned wait, bool final, unsigned device_index, bool idle_first);
    // Every active device gets this many bits of value (vdata of as many bits when capture).
    void give_active(unsigned bits, std::uint32_t value, bool capture);

    // Steps.
    bool update_program_setup(unsigned device_index);
    bool program_page_delayed(std::uint32_t w);
    bool program_page_polled(std::uint32_t w, unsigned device_index);
    unsigned read_pages(unsigned device_index, READ_KIND kind);
    bool compare_and_report(const WORDS& read, std::uint32_t w, bool blank_check,
                            const std::vector<unsigned>& lengths);

    // Device facts.
    PGM_CHAIN_ELEMENT* element_at(unsigned position) const;
    bool is_active(unsigned position) const { return m_op_mask[position].active; }
    void deactivate(unsigned position);
    const PGMIO_PCF_FILE_INFO* tree_of(unsigned position) const;
    const PGMIO_SOKUS_CONSTANTS& constants_of(unsigned position) const;
    std::uint64_t bits_of(unsigned position) const;
    std::uint32_t words_of(unsigned position) const {
        return static_cast<std::uint32_t>(bits_of(position) / 16);
    }
    // n bytes of the device's programming data from byte offset; 0xFF past the file's end.
    void data_bytes(unsigned position, std::uint64_t offset, std::size_t n,
                    std::uint8_t* out) const {
        pgme_sokus_data_bytes(*element_at(position), offset, n, out);
    }
    std::uint16_t data_word(unsigned position, std::uint32_t w) const {
        return pgme_sokus_data_word(*element_at(position), w);
    }
    bool has_data(unsigned position) const;
    bool data_blank(unsigned position, std::uint64_t offset, std::uint64_t n) const {
        return pgme_sokus_data_blank(*element_at(position), offset, n);
    }
    unsigned get_block_count() const;
    std::uint64_t get_chain_max_bits() const;
    ZEP_OPEN* handle() const { return m_opens.empty() ? nullptr : m_opens[0]; }
    bool delay(unsigned microseconds);

    PGME_JTAG_CHAIN* m_view;
    unsigned m_read_instruction = 15;
    bool m_programmed = false;
    std::vector<std::uint8_t> m_tks_sokus;
    bool m_chain_got_sokus = false;
    bool m_chain_got_tks_sokus = false;
    std::vector<std::uint16_t> m_silicon_id;
    std::vector<std::uint8_t> m_page_done;
    bool m_chain_open = false;
    bool m_tks_pass = false;
    bool m_erase_setup_pending = true;
    // Positions whose status read failed or stayed busy in the last poll_status.
    std::vector<unsigned> m_poll_failed;
    // Scan buffers, kept between scans: a page is 2048 of them.
    std::vector<std::uint8_t> m_tdi, m_tdo;
};
