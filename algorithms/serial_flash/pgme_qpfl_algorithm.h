// Quad-SPI flash behind a quad-SPI loader IP inside an FPGA: the IP is a node of the FPGA's debug
// hub and drives one or several identical flashes in parallel, byte-interleaved. The algorithm
// reaches the flashes only through that node: node instructions and node data registers
// through the debug-hub library, one device of the chain at a time.
//
// Run order per device index: initialize (node opened, access asked for, flashes identified in
// the built-in table and set up), erase, examine, blank check, program, verify, each for the
// pages or sectors the device's children select, then end (IP released, configuration started
// when the element asks for it, node and hub closed). The name query opens the node on its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <pirule/sld.h>

#include "pgme_algorithm.h"

// A row of the built-in flash table: density in bits, sector size in bytes, times in
// microseconds (page program) and seconds (erase time-outs).
struct QPFL_FLASH_RECORD {
    const char* manufacturer;
    const char* name;
    std::uint32_t select_mask;  // all ones: always eligible; else only under "PGM_PFL_QSPI_MFC"
    std::uint32_t mfc_id;
    std::uint32_t device_id;
    std::uint32_t extra_id;
    std::uint32_t density;
    std::uint32_t sector_size;
    std::uint32_t page_program_time;
    std::uint32_t program_opcode;
    std::uint32_t die_count;
    std::uint8_t flag_status;
    std::uint8_t bulk_erase_c7;
    std::uint32_t bulk_erase_time;
    std::uint32_t sector_erase_time;
    std::uint32_t erase_opcode;
    std::uint32_t addessing_bit;
    std::uint32_t read_opcode;
    std::uint32_t read_status_size;
    std::uint32_t status_value;
    std::uint32_t status_mask;
    std::uint32_t write_status_size;
    std::uint32_t unprotect_value;
    std::uint8_t has_config;
    std::uint8_t config_write_3e;
    std::uint32_t read_cfg_opcode;
    std::uint32_t read_cfg_size;
    std::uint32_t quad_enable_mask;
    std::uint32_t config_write_size;
    std::uint32_t config_write_value;
};

// The built-in table, ended by a row whose mfc_id, device_id and sector_size are 0.
extern const QPFL_FLASH_RECORD g_qpfl_flash_table[];

class PGME_QPFL_ALGORITHM : public PGME_ALGORITHM {
  public:
    static constexpr unsigned QPFL_NODE_ID = 11;
    static constexpr unsigned QPFL_OLD_NODE_ID = 6;
    static constexpr unsigned QPFL_PROGRAM_PAGE_SIZE = 256;  // bytes per flash
    static constexpr unsigned QPFL_FRAME_BITS = 49;
    static constexpr unsigned QPFL_SHIFT_BITS = 268;
    static constexpr unsigned QPFL_SHIFT_BYTES = 33;
    static constexpr unsigned QPFL_COMPARE_GROUP = 64;  // pages per on-chip status check

    // Node instruction codes.
    enum : unsigned {
        NODE_CONFIGURE = 0,
        NODE_FLASH_SELECT = 1,
        NODE_LOAD_COMMAND = 2,
        NODE_EXECUTE = 3,
        NODE_EXECUTE_16 = 4,
        NODE_EXECUTE_ADDRESS_32 = 5,
        NODE_LOAD_TRANSFER = 8,
        NODE_COMPARE_GROUP = 9,
        NODE_STATUS = 16,
        NODE_EXECUTE_8 = 19,
        NODE_EXECUTE_ADDRESS_24 = 20,
        NODE_READ_JEDEC = 21,
        NODE_TRANSFER = 24,
        NODE_COMPARE_STATUS = 25,
        NODE_PIN_MODE = 250,
        NODE_RELEASE = 255,
    };

    struct ERASED_PART {
        bool erased = false;
        std::uint32_t start = 0;
        std::uint32_t end = 0;
    };
    struct CHILD_INFO {
        std::uint32_t op_mask = 0;
        std::uint32_t start = 0;
        std::uint32_t end = 0;  // exclusive
        ERASED_PART front, middle, end_part;
    };
    struct DEVICE_INFO {
        std::uint8_t device_count = 0;
        std::uint8_t io_mode = 1;
        std::uint8_t retry_other_modes = 0;
        std::uint32_t shift_count = 0;
        std::uint32_t last_shift_bytes = 0;
        std::vector<CHILD_INFO> child_mask_info;
        std::uint32_t child_count = 0;
        std::uint8_t accidental_erase = 0;
    };

    PGME_QPFL_ALGORITHM(PGME_PROGRAMMER* owner, std::vector<PGM_CHAIN_ELEMENT*>* elements,
                        ZEP_CHAIN* chain);
    // Closes a node left open.
    ~PGME_QPFL_ALGORITHM() override;

    using PGME_ALGORITHM::set_active_device;

    // ---- run -----------------------------------------------------------------------------
    bool initialize(unsigned device_index) override;
    // 1 when identified and the file fits, 0 when the file is too large, DEFAULT_STATE when
    // access or identification failed.
    unsigned read_siid(unsigned device_index) override;
    bool erase(unsigned device_index) override;
    // Each returns 1 on success, 0 on failure.
    unsigned program(unsigned device_index) override;
    unsigned blank_check(unsigned device_index) override;
    unsigned verify(unsigned device_index) override;
    unsigned examine(unsigned device_index) override;
    // Releases the IP (and starts configuration when the element asks for it), closes node and
    // hub, frees the child table. Safe after any failure.
    bool end(unsigned device_index) override;
    // The engine's name query: the flash name of the device ("NAME*COUNT" for several flashes,
    // "" when none). Opens and closes the node itself.
    std::string read_ip_flash_name(unsigned device_index);

    // ---- object --------------------------------------------------------------------------
    // Elements marked for the quad-SPI loader (either loader flag or child flag of the parallel
    // or quad-SPI loader).
    static bool is_target(const PGM_CHAIN_ELEMENT* element);
    // Active devices: 0 or 1; with no_flash_check clear the flash must be identified.
    unsigned get_total_active(bool no_flash_check = false);
    void check_device_active(unsigned device_index);
    // Selects the device for the operations of op_mask in the window [address, address +
    // length) (length 0: one page, or one sector for erase); DEFAULT_STATE as address: any
    // child of the device. True when the device became active.
    bool set_active_device(unsigned address, unsigned device_index, unsigned op_mask,
                           unsigned length);
    bool compute_op_mask(unsigned position, unsigned requested, unsigned child_mask);
    bool reset_node();
    // Unlocks and closes the node and its hub when open (a failed close is tried again).
    bool release_node();
    bool check_chain_known();
    void make_device_info(unsigned device_index, bool all_devices);
    void release_device_info();

    // ---- identification and set-up --------------------------------------------------------
    std::string read_flash_id(unsigned device_index);
    bool read_flash_id_bytes(unsigned select, bool compare);
    bool initialize_micron_flash(bool check);

    // ---- node commands -------------------------------------------------------------------
    static std::uint64_t make_command_frame(unsigned opcode, unsigned value, unsigned count);
    // The first addr_size / 8 + 1 bytes of the command frame, least significant byte first.
    static void make_address_frame(std::uint8_t* buffer, unsigned opcode, unsigned address,
                                   unsigned addr_size);
    bool set_flash_select(unsigned value);
    bool write_enable();
    bool enable_4byte_addressing();
    bool power_down(bool release);
    bool write_register(unsigned opcode, unsigned count, unsigned value);
    bool unprotect_flash();
    bool enable_quad_mode();
    bool read_protect_status(bool& needs_rewrite);
    bool check_flash_quad_enable(bool& enabled);
    bool bulk_erase();
    bool sector_erase(unsigned wl);
    bool enquire_ip_status();
    bool request_flash_access(unsigned device_index);
    bool poll_status(unsigned timeout_s, bool progress, bool flag_status);
    bool confirm_status_register(bool& needs_rewrite);
    bool correct_flash_registers();
    bool send_multi_line_command(unsigned opcode, unsigned count, unsigned value, unsigned mode);

    // ---- data ----------------------------------------------------------------------------
    bool page_program(unsigned device_index, unsigned wl);
    bool read_back(unsigned device_index, unsigned operation);
    bool read_page(unsigned device_index, unsigned wl, unsigned operation,
                   std::uint8_t* exam_byte_array);
    void set_examine_child(PGM_CHAIN_ELEMENT* element);

    // ---- state for the run driver and tests --------------------------------------------------
    const QPFL_FLASH_RECORD* flash() const { return M_FLASH; }
    const DEVICE_INFO& device_info() const { return m_device_info; }
    bool node_open() const { return m_node_open; }
    bool prefer_bulk_erase() const { return m_prefer_bulk_erase; }
    // Failed debug-hub calls of this object (each one posted).
    unsigned hub_errors() const { return m_hub_errors; }

  private:
    // One node access each; a failure is posted and counted.
    bool check(SLD_ERROR code);
    bool node_ir(unsigned code, std::uint32_t* capture = nullptr);
    bool node_dr(unsigned bits, const std::uint32_t* in, std::uint32_t* out);
    bool node_delay(unsigned us);
    bool node_flush();
    // Loads the frame (instruction 2), executes it with `execute` (capturing into out when
    // given) and flushes.
    bool command(std::uint64_t frame, unsigned execute, std::uint32_t* out = nullptr);
    // Opens and locks the loader node of the device (id 11, or 6 under
    // "pgm_enable_old_pfl_node_id"); with refresh the chain is scanned again first.
    SLD_ERROR open_node(unsigned device_index, bool refresh);
    PGM_CHAIN_ELEMENT* element_at(unsigned device_index);
    // Device bit count of the element's programming file.
    std::uint64_t file_bits(const PGM_CHAIN_ELEMENT* element);
    static std::uint32_t now_seconds();
    bool stopped() { return get_user_stop(); }
    // The page and sector walk shared by program and read-back: whether the page at a takes
    // part; advances a past a skipped sector.
    bool page_selected(unsigned device_index, unsigned op, std::uint32_t& a, std::uint32_t n);
    void check_page_address(unsigned wl);

    std::uint8_t m_id_read = 0;
    std::uint32_t m_flash_mfc_id = 0;
    std::uint32_t m_flash_device_id = 0;
    std::uint32_t m_flash_extra_id = 0;
    std::uint8_t m_name_query = 0;
    std::uint8_t m_prefer_bulk_erase = 0;
    std::uint8_t m_on_chip_verify = 1;
    DEVICE_INFO m_device_info;
    std::uint8_t m_node_open = 0;
    int m_hub = 0;
    int m_node = 0;
    const QPFL_FLASH_RECORD* M_FLASH = nullptr;
    unsigned m_hub_errors = 0;
};
