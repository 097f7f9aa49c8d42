// NAND flash behind the NAND loader inside an FPGA. The loader is a node of the FPGA's debug hub;
// every node data-register shift becomes one NAND bus cycle (command, address, data write, data
// read). The engine never sees the NAND pins: it builds the NAND command sequences from such
// cycles.
//
// The loader reserves a range of blocks (the reserved block area) for replacement blocks and a
// bad-block table kept in the flash, so that an image stays usable on a flash with bad blocks:
// every bad block of the data area is redirected to a replacement block. On small-page flashes
// the engine can keep its own ECC (a Hamming code over 128-byte chunks) in the spare area.
//
// Run order (one object per device when several have NAND work): initialize (node, access
// grant, flash identification), erase, examine, blank check, program, verify, end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <pirule/sld.h>

#include "pgme_jtag_algorithm.h"

// Process-wide NAND settings, written by every initialize.
extern bool g_npfl_full_chip_erase;
extern bool g_npfl_ecc_disabled;
extern bool g_npfl_disable_verify_with_header;
extern bool g_npfl_extended_debug;
extern unsigned g_npfl_ip_version;
extern unsigned g_npfl_read_delay_us;

class PGME_NPFL_ALGORITHM : public PGME_JTAG_ALGORITHM {
  public:
    static constexpr unsigned NPFL_NODE_ID = 12;
    static constexpr unsigned NPFL_OLD_NODE_ID = 7;
    static constexpr unsigned NPFL_INFO_DR_WIDTH = 17;
    static constexpr unsigned NPFL_NODE_INSTRUCTION_NONE = 15;
    // Node instruction codes; the node's IR takes code + 16.
    enum NPFL_NODE_INSTRUCTION : unsigned {
        NPFL_IDLE = 0,
        NPFL_INFO = 1,
        NPFL_DATA_WRITE = 2,
        NPFL_DATA_READ = 3,
        NPFL_COMMAND = 4,
        NPFL_ADDRESS = 5,
        NPFL_PAGE_HEADER = 6,
    };

    PGME_NPFL_ALGORITHM(PGME_PROGRAMMER* owner, PGME_JTAG_CHAIN* chain, ZEP_CHAIN* handle,
                        unsigned long hardware_pid);
    ~PGME_NPFL_ALGORITHM() override;

    using PGME_ALGORITHM::erase;
    using PGME_ALGORITHM::read_siid;
    using PGME_JTAG_ALGORITHM::set_active_device;

    // ---- run ----------------------------------------------------------------------------
    bool initialize(unsigned device_index) override;
    bool end(unsigned device_index) override;
    bool erase(unsigned device_index, bool program_follows);
    unsigned program(unsigned device_index) override;
    unsigned blank_check(unsigned device_index) override;
    unsigned verify(unsigned device_index) override;
    unsigned examine(unsigned device_index) override;
    bool verify_nand(unsigned device_index, bool verify, bool examine);
    // "NAND_<n>Mb" / "NAND_<n>Gb" of the flash behind device_index, "" when it cannot be
    // identified; posts nothing and releases what it opened.
    std::string get_nand_device_name(unsigned device_index);

    // ---- selection ----------------------------------------------------------------------
    bool set_active_device(unsigned address, unsigned op_mask, unsigned device_index, bool search,
                           bool reset_flash);
    void set_examine_child_mask(PGM_CHAIN_ELEMENT* element);
    void count_child_totals(std::uint32_t* total_bytes, std::uint32_t* total_blocks,
                            unsigned op_mask);

    // ---- node and flash -------------------------------------------------------------------
    bool wait_for_flash_access(std::uint32_t node, std::uint32_t* info, bool show_messages);
    bool read_siid();

    // ---- NAND command layer -----------------------------------------------------------------
    bool set_node_instruction(std::uint32_t node, unsigned code);
    bool write_nand_command(std::uint32_t node, unsigned command);
    bool write_nand_address(std::uint32_t node, unsigned value);
    bool write_address_cycles(std::uint32_t node, unsigned count);
    void build_address(std::uint32_t block, std::uint32_t page, std::uint32_t column);
    bool read_nand_word(std::uint32_t node, std::uint32_t* word);
    bool read_nand_words(std::uint32_t node, unsigned count, std::uint32_t* value);
    // count bus words into buffer (8-bit bus: a byte each; 16-bit bus: high byte first).
    bool read_nand_bytes(std::uint32_t node, unsigned count, std::uint8_t* buffer);
    // count bus words of page data into buffer in image order (16-bit bus: low byte first).
    bool read_nand_data(std::uint32_t node, unsigned count, std::uint8_t* buffer);
    bool reset_nand();
    bool start_page_read(std::uint32_t node, bool second_half, bool spare, bool command_only);
    bool read_nand_status(std::uint32_t node, std::uint32_t* status, bool check_rewrite);
    bool erase_block(std::uint32_t block);

    // ---- bad-block table and ECC ------------------------------------------------------------
    bool find_bad_block_table();
    // The entries of a bad-block table as the flash holds it: n bytes from its signature on (as
    // many pages as it needs). False when it is no table to trust: no signature, more entries
    // than the reserved area has blocks, fewer bytes than the entries, a bad block past the
    // flash or a replacement outside the area.
    static bool parse_bad_block_table(const std::uint8_t* bytes, std::size_t n,
                                      std::uint32_t total_blocks, std::uint32_t rba_first,
                                      std::uint32_t rba_last, std::vector<std::uint32_t>& bad,
                                      std::vector<std::uint32_t>& replacement, bool* complete);
    bool write_bad_block_table(bool complete);
    bool is_good_block(std::uint32_t block);
    bool find_replacement_block(std::uint32_t* candidate, std::uint32_t* replacement,
                                std::uint32_t n_chosen, const std::uint32_t* chosen,
                                std::uint32_t* tried, std::uint32_t bad_block);
    static void sort_bad_block_table(std::uint32_t* bad_blocks, std::uint32_t* replacement_blocks,
                                     int first, int last);
    bool write_page_ecc(const std::uint8_t* page, std::uint32_t page_bytes, bool has_data);
    static void compute_ecc(std::uint8_t code[3], const std::uint8_t* chunk);
    // True when the chunk is good or was corrected in place.
    static bool correct_ecc(const std::uint8_t computed[3], const std::uint8_t stored[3],
                            std::uint8_t* chunk);
    // A stored code with a reserved bit set (an erased spare reads FF FF FF) holds no code.
    static bool is_valid_ecc(const std::uint8_t stored[3]);

    // ---- state for the phase and the tests ------------------------------------------------
    std::uint32_t node() const { return m_node; }
    const std::uint32_t* address_cycles() const { return m_address_cycles; }
    std::uint32_t rba_first_block() const { return m_rba_first_block; }
    std::uint32_t rba_last_block() const { return m_rba_last_block; }
    std::uint32_t rba_start_address() const { return m_rba_start_address; }
    std::uint32_t rba_end_address() const { return m_rba_end_address; }
    std::uint32_t nand_density() const { return m_nand_density; }
    std::uint32_t block_size() const { return m_nand_block_size; }
    std::uint32_t page_size() const { return m_nand_page_size; }
    std::uint32_t single_page_size() const { return m_nand_single_page_size; }
    bool small_page() const { return m_nand_numonyx_compatible_command_set; }
    std::uint32_t bbt_block() const { return m_bbt_block; }
    bool bbt_complete() const { return m_bbt_complete; }
    const std::vector<std::uint32_t>& bbt_bad_blocks() const { return m_bbt_bad_blocks; }
    const std::vector<std::uint32_t>& bbt_replacement_blocks() const {
        return m_bbt_replacement_blocks;
    }
    // Lets a test play the part of initialize: the node and the geometry of a known part.
    void set_geometry(std::uint32_t node, std::uint32_t density_bits, std::uint32_t blocks,
                      std::uint32_t pages_per_block, std::uint32_t bus_width,
                      std::uint32_t spare_words, std::uint32_t marker, bool small_page,
                      std::uint32_t rba_start);
    void set_bbt(std::vector<std::uint32_t> bad, std::vector<std::uint32_t> replacement);

  private:
    struct CHILD_RANGE;
    std::vector<PGM_CHAIN_ELEMENT*>& elements() { return *device_chain(); }
    bool sld_ok(SLD_ERROR code);
    // count capture shifts under the node's lock, flushed once.
    bool read_burst(std::uint32_t node, unsigned count, std::vector<std::uint32_t>& words);
    bool node_delay(unsigned us);
    bool shift_word(std::uint32_t node, std::uint32_t value);
    bool capture_word(std::uint32_t node, std::uint32_t* word);
    bool read_signature(std::uint32_t* signature);
    // False (posted) when a NAND child with work cannot be laid on the bus words.
    bool children_fit_bus();
    bool clear_table_header(std::uint32_t block);
    // A hub call failed or the flash is write-protected: the operation cannot go on.
    bool aborted() const { return m_comm_error || m_write_protected; }
    // The engine keeps its own codes on small-page flashes with an 8-bit bus only: where they
    // would go in the spare area of a 16-bit part is not laid down.
    bool software_ecc() const {
        return !g_npfl_ecc_disabled && m_nand_numonyx_compatible_command_set &&
               m_nand_bus_width == 8;
    }
    bool in_rba(std::uint32_t block) const {
        return block >= m_rba_first_block && block <= m_rba_last_block;
    }
    // Replacement of a block in the table, or false.
    bool replacement_of(std::uint32_t block, std::uint32_t* replacement) const;
    void set_replacement(std::uint32_t block, std::uint32_t replacement);
    void discard_bbt();
    bool merge_new_bad_blocks(const std::vector<std::uint32_t>& bad,
                              const std::vector<std::uint32_t>& replacement);
    // The element's NAND device child of flash m_flash_index (-1 when none).
    int nand_device_child(const PGM_CHAIN_ELEMENT* element) const;
    CHILD_RANGE child_range(const PGM_CHAIN_ELEMENT* element, unsigned child) const;
    const std::uint8_t* image_of(const PGM_CHAIN_ELEMENT* element) const;
    std::uint64_t image_bytes_of(const PGM_CHAIN_ELEMENT* element) const;
    bool program_pages(std::uint32_t block, std::uint32_t first_page, std::uint32_t column,
                       bool* second_half, std::uint64_t child_start, std::uint64_t child_size,
                       std::uint64_t* position, std::uint32_t* errors,
                       const PGM_CHAIN_ELEMENT* element);
    bool compare_read_back(const std::uint8_t* read, const std::uint8_t* expected, std::uint32_t n,
                           std::uint64_t address, bool verify, unsigned position);
    bool read_page_with_header(std::uint32_t node, std::uint32_t count, std::uint8_t* buffer,
                               bool second_half);
    bool read_page(std::uint32_t block, std::uint32_t page, std::uint32_t column, bool second_half,
                   bool whole, std::uint32_t n, bool use_header, std::vector<std::uint8_t>& buffer);
    bool check_page_ecc(std::uint8_t* page_and_spare);

    std::uint32_t m_hardware_pid;
    bool m_ip_found = false;
    std::uint32_t m_flash_index = 0;
    std::uint32_t m_address_cycles[4] = {0, 0, 0, 0};
    std::uint32_t m_nand_density = 0;
    std::uint32_t m_nand_total_block = 0;
    std::uint32_t m_nand_total_page_per_block = 0;
    std::uint32_t m_nand_bus_width = 8;
    std::uint32_t m_nand_bad_block_info_location = 0;
    std::uint32_t m_nand_block_size = 0;
    std::uint32_t m_nand_page_size = 0;
    std::uint32_t m_nand_single_page_size_spare = 0;
    std::uint32_t m_nand_single_page_size = 0;
    std::uint32_t m_bbt_block = 0;
    std::uint32_t m_nand_bbt_total_bad_block = 0;
    std::vector<std::uint32_t> m_bbt_bad_blocks;
    std::vector<std::uint32_t> m_bbt_replacement_blocks;
    std::uint32_t m_rba_start_address = 0;
    std::uint32_t m_rba_end_address = 0;
    std::uint32_t m_rba_first_block = 0;
    std::uint32_t m_rba_last_block = 0;
    bool m_bbt_update_pending = false;
    bool m_bbt_complete = false;
    bool m_nand_numonyx_compatible_command_set = false;
    std::uint32_t m_node = 0;
    std::vector<std::uint32_t> m_hubs;
    std::uint32_t m_node_instruction = NPFL_NODE_INSTRUCTION_NONE;
    bool m_node_locked = false;
    bool m_quiet = false;
    // A hub call failed during the current operation (its error posted).
    bool m_comm_error = false;
    // The device index the current operation walks (DEFAULT_STATE: every device).
    unsigned m_walk_index = DEFAULT_STATE;
    bool m_write_protected = false;
};
