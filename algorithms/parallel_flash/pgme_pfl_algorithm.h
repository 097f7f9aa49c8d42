// CFI parallel NOR flash behind the parallel flash loader (PFL) inside an FPGA. The loader is a
// node of the FPGA's debug hub (manufacturer 0x6E, node id 5) that drives the flash buses: the
// engine loads node instructions that set the address, write a datum with a write strobe, read
// the bus in bursts or let the loader compute a CRC, and sends every flash command itself (the
// classic path). One object serves one device for one run: initialize (node discovery, flash
// access, CFI query and identification), the erase and program passes, blank check, examine,
// verify, and end (node released, configuration trigger and flash reset through the JTAG USER
// instructions, devices released).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <kelvo/pgmio_cfi_constants.h>

#include "pgme_jtag_algorithm.h"

// The settings the loader copies at every initialize.
struct PGME_PFL_SETTINGS {
    int word_pulse_us = 0;
    int buffer_pulse_us = 0;
    int pgm_n_retry = 2;
    bool use_word_mode = false;
    bool default_mode = false;
    bool overwrite_talvo_nspansion = false;
    bool talvo_nspansion = false;
    bool overwrite_word_nbuffer = false;
    bool word_nbuffer = false;
    bool overwrite_cfi_device_id = false;
    int cfi_device_id = 0;
    int cfi_device_id_spansion = 0;
    int fifosm_n_retry = 2;
    bool overwrite_fifosm_n_read_status = false;
    int fifosm_n_read_status = 2000;
    int fifosm_second_attempts = 2;
    int fifosm_third_attempts = 2;
};

// One flash behind the loader.
struct PGME_PFL_FLASH_INFO {
    std::string name = "unknown";
    unsigned command_set = 0;
    unsigned mode = 0;
    unsigned density = 0;  // Mbit
    unsigned data_width = 16;
    unsigned typical_program_time = 0;  // microseconds
    unsigned max_program_time = 0;
    unsigned buffer_size = 0;  // bytes, 0: none
    bool check_status = false;
    bool dual_die = false;
};

class PGME_PFL_ALGORITHM : public PGME_JTAG_ALGORITHM {
  public:
    static constexpr unsigned CMD_TALVO = 1;
    static constexpr unsigned CMD_AMD = 2;
    static constexpr unsigned MOD_WORD = 1;
    static constexpr unsigned MOD_BUFF = 2;
    static constexpr unsigned PGME_PFL_MAX_FLASH = 16;
    static constexpr unsigned PFL_ENHANCED_MIN_VERSION = 5;
    static constexpr unsigned LOADER_IP_MANUFACTURER_ID = 0x6E;
    static constexpr unsigned PFL_NODE_ID = 5;
    // CFI table entries (16-bit) and the slots of the decoded erase regions.
    static constexpr unsigned CFI_TABLE_ENTRIES = 36864 / 2;
    static constexpr unsigned CFI_RAW_BYTES = 576;

    PGME_PFL_ALGORITHM(PGME_PROGRAMMER* owner, PGME_JTAG_CHAIN* jtag_chain, ZEP_CHAIN* chain,
                       unsigned long hardware_pid, bool quiet);
    ~PGME_PFL_ALGORITHM() override;

    using PGME_ALGORITHM::program;
    using PGME_ALGORITHM::verify;
    using PGME_JTAG_ALGORITHM::set_active_device;

    bool initialize(unsigned device_index) override;
    // 1 on success.
    unsigned examine(unsigned device_index) override;
    bool secure(unsigned) override { return false; }
    // Releases the node and hub, triggers configuration where asked, leaves the flash in read
    // mode and releases the devices. False when a release or closing write failed (posted).
    bool end(unsigned device_index) override;
    bool reset_active_device() override;
    // Erase pass (program false) or program pass; the number of devices handled, 0 on failure.
    unsigned program(unsigned device_index, bool program);
    // Blank check (verify false) or verify; the number of devices checked, 0 on failure.
    unsigned verify(unsigned device_index, bool verify);

    // Selects at most one programming-file page per element; true when an element is active.
    bool set_active_device(unsigned address, unsigned op_mask, unsigned device_index, bool advance,
                           bool reset);

    // Name queries (pgme_pfl_names.cpp): the identification alone, quietly, with the node and
    // devices given back. The generic name of flash 0 ("CFI_64Mb", "2*CFI_32Mb"; empty when
    // it cannot be identified), of the first n flashes (the list stays empty when one cannot
    // be named) and the number of flashes the loader drives.
    std::string get_cfi_name_of_device(unsigned device_index) override;
    void get_cfi_names(std::vector<std::string>* names, unsigned device_index, unsigned n);
    unsigned get_n_cfi_flash(unsigned device_index);

    // For tests.
    const std::vector<PGME_PFL_FLASH_INFO>& flashes() const { return m_flash; }
    bool virtual_32() const { return m_virtual_32; }
    bool crc_verify() const { return m_crc_verify; }
    static unsigned ip_version();
    static void set_ip_version(unsigned version);
    static std::uint16_t crc16(const std::uint8_t* data, std::size_t n);

    // Erase-block geometry of the current flash (byte addresses).
    unsigned get_erase_block_size(unsigned byte_address) const;
    unsigned get_next_erase_block(unsigned byte_address) const;
    unsigned get_wait_clocks(unsigned microseconds) const;

  private:
    struct REGION {
        std::uint32_t blocks = 0;
        std::uint32_t size = 0;
    };
    struct CFI {
        std::vector<std::uint16_t> table = std::vector<std::uint16_t>(CFI_TABLE_ENTRIES, 0);
        std::vector<REGION> regions;        // address order
        std::vector<REGION> upper_regions;  // dual die: the upper die's, address order
        std::vector<std::uint8_t> raw;
        std::vector<std::uint8_t> autoselect;
    };

    // ---- node instruction layer ---------------------------------------------------------
    bool sld_ok(SLD_ERROR e);
    bool node_ir(unsigned code);
    bool node_dr(unsigned bits, std::uint64_t value, std::uint64_t* capture, bool write = true);
    bool select_flash(unsigned flash_index);
    unsigned read_flash_count();
    bool write_ip_control(bool request, bool configure, bool bit22);
    bool wait_for_flash_access();
    bool write_flash_command(std::uint32_t word_address, std::uint8_t data);
    bool write_flash_data(std::uint32_t data);
    unsigned get_address_width() const;
    bool set_address(std::uint32_t address, unsigned instruction);
    bool read_flash_block(std::vector<std::uint8_t>& out, std::uint32_t byte_address,
                          std::uint32_t byte_count, bool split, std::uint8_t command,
                          std::uint32_t command_address, std::vector<std::uint8_t>* second);
    bool lock_node();

    // ---- initialize ---------------------------------------------------------------------
    bool discover(bool quiet);
    void unpack_cfi_query(CFI& cfi, const std::vector<std::uint8_t>& raw);
    void decide_command_set();
    void decode_geometry(CFI& cfi);
    bool identify(bool& matched, bool& virtual_compatible, bool virtual_tried);
    bool query_flash(unsigned device);

    // ---- commands and geometry ----------------------------------------------------------
    unsigned erase_block();
    unsigned poll_status_register(unsigned timeout_us, bool program, bool report, bool fast);
    unsigned poll_dq7(unsigned timeout_us, bool program, bool report);
    unsigned get_flash_word(std::uint64_t bit_offset, const std::uint8_t* data) const;
    unsigned get_next_page_offset(unsigned address, unsigned length, unsigned op_mask,
                                  unsigned device_index);

    // ---- passes -------------------------------------------------------------------------
    bool check_flash_size(unsigned device_index);
    unsigned program_flash(unsigned device_index, bool program);
    unsigned program_flash_0200(unsigned device_index);
    // Programming through the loader's state machine (p0200: the 0x0200 buffered form).
    unsigned program_flash_fifo(unsigned device_index, bool program, bool p0200);
    bool program_step(PGM_CHAIN_ELEMENT* element, unsigned a, unsigned& step, unsigned count,
                      unsigned tail, unsigned block_end, bool p0200);
    unsigned verify_flashes(unsigned device_index, bool verify, bool crc);
    bool read_crc(std::uint32_t word_address, unsigned* crc);
    bool state_machine_allowed() const;

    // ---- end ----------------------------------------------------------------------------
    bool set_node_instruction_jtag(ZEP_OPEN** opens, unsigned code);
    bool write_ip_control_jtag(ZEP_OPEN** opens, bool request, bool configure, bool bit22);
    bool write_flash_data_jtag(ZEP_OPEN** opens, std::uint8_t data);
    bool claim_devices();

    // ---- helpers ------------------------------------------------------------------------
    PGME_PFL_FLASH_INFO& flash() { return m_flash.at(m_flash_index); }
    const PGME_PFL_FLASH_INFO& flash() const { return m_flash.at(m_flash_index); }
    bool is_pfl_element(const PGM_CHAIN_ELEMENT* e) const;
    // Byte range [start, end) of a programming-file page of the element.
    void page_range(const PGM_CHAIN_ELEMENT* e, unsigned child, std::uint64_t& start,
                    std::uint64_t& end) const;
    const std::uint8_t* page_data(PGM_CHAIN_ELEMENT* e) const;
    std::uint64_t page_bytes(const PGM_CHAIN_ELEMENT* e) const;
    PGM_CHAIN_ELEMENT* active_element();
    void reset_progress();
    bool enhanced() const;
    void post(MSG_BASE* msg);

    unsigned long m_hardware_pid;
    std::vector<std::uint32_t> m_address;
    std::vector<CFI> m_cfi_table;
    bool m_ip_found = false;
    bool m_query_only = false;
    unsigned m_pfl_ip_size = 19;
    std::uint64_t m_file_device_size = 0;
    unsigned m_pfl_ip_flash_size = 0;
    bool m_access_granted = false;
    unsigned m_n_flash = 0;
    unsigned m_flash_index = 0;
    std::vector<std::uint64_t> m_flash_size_bits;
    std::vector<unsigned> m_active_flash_location;
    std::uint32_t m_node = 0;
    std::vector<std::uint32_t> m_hubs;
    unsigned m_node_address_bits = 1;  // hub address field width
    unsigned m_node_address = 1;       // the node's address on its hub
    unsigned m_hub_ir_bits = 6;        // the hub's instruction field width
    bool m_crc_verify = false;
    bool m_info_bit31 = false;
    bool m_virtual_32 = false;
    bool m_block_lock = false;
    bool m_standard_command_set = false;
    bool m_amd_mfr20 = false;
    std::vector<PGME_PFL_FLASH_INFO> m_flash;
    unsigned m_node_instruction = 255;
    unsigned m_jtag_instruction = 0;
    bool m_fast_cable = false;
    unsigned m_cable_mhz = 8;
    unsigned m_extra_rti_clocks = 0;
    bool m_performance_command_set = false;
    bool m_mfr89_amd = false;
    unsigned m_device_index = 0;
    unsigned m_saved_buffer_size = 0;
    bool m_last_found = false;  // the last flash answered the query
    unsigned m_errors = 0;      // sld_ / zep_ failures reported by this object
};
