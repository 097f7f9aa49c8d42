// LOKUDA non-volatile FPGAs over JTAG: every active device of the chain at once through the
// multi-device scan engine. Their flash is split into the option block (ICB), the user flash
// blocks UFM1 and UFM0, the configuration flash blocks CFM2, CFM1 and CFM0 and the done bits;
// the block map says per device which operations each block takes. The run driver builds a
// key instance (design-security keys only) and a programming instance, and drives the latter
// through initialize, check_icb_backups, erase, blank_check, program (blocks 1..5), verify,
// program (the option block last), examine or enter_user_mode, and end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <kelvo/pgm_device.h>
#include <nilagan/japi_engine.h>

#include "pgme_algorithm.h"

// Per chain position: what the block operations work with. Index 0 is the option block, 1..5
// UFM1, UFM0, CFM2, CFM1, CFM0, 6 the done bits (whose size entry is the flash word width in
// bits).
struct PGME_PUGABON_DEVICE_DATA {
    std::uint32_t current_address = 0;
    std::uint32_t block_op_mask[7] = {};
    std::uint32_t block_start_addr[7] = {};
    std::uint32_t block_byte_size[7] = {};
    std::unique_ptr<std::uint8_t[]> data;  // page buffer of a read
};

class PGME_PUGABON_ALGORITHM : public PGME_ALGORITHM {
  public:
    static constexpr unsigned PGME_PB_PAGE_BYTES = 2048;
    static constexpr unsigned PGME_PB_READ_LOW_MARGIN = 13;
    static constexpr unsigned PGME_PB_READ_HIGH_MARGIN = 14;
    static constexpr unsigned PGME_PB_READ_NORMAL = 15;

    PGME_PUGABON_ALGORITHM(PGME_PROGRAMMER* owner, std::vector<PGM_CHAIN_ELEMENT*>* elements,
                           ZEP_CHAIN* chain, std::uint32_t hardware_id, bool is_ekp);
    ~PGME_PUGABON_ALGORITHM() override;

    bool initialize(unsigned device) override;
    // Devices whose IDCODE matches, in chain order up to the first that does not; the messages
    // are always posted.
    unsigned read_idcode(unsigned device, bool show, bool report) override;

  protected:
    bool reserved_slot_5() override { return false; }

  public:
    bool erase(unsigned device) override;
    // 1 when every block passed, else 0.
    unsigned blank_check(unsigned device) override;
    // The examined chain position, DEFAULT_STATE on failure.
    unsigned examine(unsigned device) override;
    bool secure(unsigned) override { return false; }
    unsigned status_check(unsigned) override { return 0; }
    // Closes every device and frees the block map; false (reported) when a device could not be
    // given back.
    bool end(unsigned device) override;

    using PGME_ALGORITHM::program;
    using PGME_ALGORITHM::verify;
    bool program(unsigned device, unsigned first_block, unsigned last_block);
    bool verify(unsigned device, unsigned read_instruction);

    bool exit_isp(unsigned device);
    bool finish_examine(unsigned device_index);
    bool block_operation_requested(std::uint32_t operations, unsigned device, unsigned first_block,
                                   unsigned last_block);
    void check_icb_backups();
    bool enter_user_mode(bool ok, unsigned device);
    // Key instance: clears the devices, writes and reads back the key backup, writes the
    // option-block key words, leaves ISP.
    bool program_ekp(unsigned device);

    // Speed mode: each device is configured with its speed-mode image, gets its option block and
    // done words in background programming, and has its flash blocks written by the
    // programming-block IP of that image (debug-hub node 24) while the image runs.
    bool can_use_speedmode_image();
    bool program_with_speedmode_image(unsigned device);
    // Entry instruction 25 (background programming) or 5 (ISP); with `clear` the device's flash
    // is cleared, with `program_icb` its option block and done words are written. The device is
    // closed on return.
    bool background_icb_update(unsigned device, unsigned entry_instruction, bool clear,
                               bool program_icb);
    // One flash block through the IP node: total_words are the device's, base_percent the
    // block's start in percent of them; operation bits 0 erase, 1 blank check, 2 program,
    // 3 verify.
    bool ip_program_block(std::uint32_t node, unsigned position, unsigned block,
                          unsigned memory_count, unsigned depth_log2, std::uint32_t total_words,
                          unsigned base_percent, unsigned operation);
    // The IP's status: false when a memory reports a failure (or the read fails); else the count
    // of completed chunks.
    bool read_ip_status(std::uint32_t node, std::uint32_t& completed, unsigned memory_count,
                        unsigned counter_bits);

    // The download cable a nested run of this object's devices goes through.
    std::uint32_t get_hardware_id() const { return m_hardware_id; }
    // For the tests.
    const PGME_PUGABON_DEVICE_DATA* get_device_data(unsigned position) const;
    bool is_background_programming() const { return m_background_programming; }
    bool isp_clamp_used() const { return m_isp_clamp_used; }
    bool in_isp() const { return m_in_isp; }
    std::uint32_t get_block_start_percent(unsigned block) const {
        return block < 6 ? m_block_start_percent[block] : 0;
    }
    std::uint32_t get_total_block_bytes() const { return m_total_block_bytes; }

  private:
    PGM_CHAIN_ELEMENT* element(unsigned position) const { return (*m_elements)[position]; }
    static bool matches(unsigned device, unsigned position) {
        return device == DEFAULT_STATE || device == position;
    }
    bool is_active(unsigned position) { return op_mask_at(position).active != 0; }
    void set_active(unsigned position, bool on) { op_mask_at(position).active = on ? 1 : 0; }
    void clear_active();
    bool any_active();
    bool possible(unsigned position) const { return m_engine->is_possible_active(position); }
    // Engine result: a failure is reported; true on success.
    static bool engine_ok(ZEP_ERROR code);
    // The element's instruction `index` on every active element that matches the device.
    void set_instruction(unsigned index, unsigned device = DEFAULT_STATE);
    void set_element_instruction(unsigned position, unsigned index);
    // A number into the position's DR of `length` bits, most significant bit first.
    void set_dr_value(unsigned position, unsigned length, std::uint32_t value);
    bool flush_engine();

    bool enter_isp(unsigned device);
    unsigned check_feature_id(unsigned device);
    void build_block_map(unsigned device);
    const PGMIO_INTERNAL_FLASH_CONSTANTS* flash_constants(const PGM_CHAIN_ELEMENT* element) const;
    void overwrite_io_clamp_bit(const PGM_JTAG_BSR* bsr, PGM_BIT_ARRAY& bits, unsigned index,
                                bool output_enable, bool output) const;

    void select_block_start(unsigned block);
    bool block_page_operation(unsigned block, unsigned instruction, bool blank,
                              std::uint8_t* exam_data);
    bool program_page(unsigned instruction, unsigned bytes);
    bool read_page(unsigned instruction, bool blank, std::uint8_t* exam_data, unsigned bytes);
    bool erase_page(unsigned bytes);
    bool shift_page_address();
    bool shift_block_address(unsigned block);
    bool run_dsm_clear(bool keep_going, bool skip_status, unsigned device);
    bool check_flash_status(bool clear_on_fail);
    // Address 0 and DSM_CLEAR on the active devices; errors are reported and change nothing.
    void clear_active_devices();
    void allocate_page_buffers(unsigned bytes);
    void free_page_buffers();
    void report_block_percent(unsigned block, std::uint64_t bytes_done);

    std::string build_flash_mapping_text(unsigned device, std::uint8_t* image);
    void check_icb_backup(unsigned position);
    bool read_backup_words(unsigned position, std::uint32_t address, std::uint8_t out[16]);

    bool program_done_words(unsigned mode);
    bool shift_key_backup_address();
    bool write_key_backup();
    bool verify_key_backup();
    bool write_key_icb_data();
    // `words` words of key area `area` (1 backup, 2 option block) under the instruction.
    bool write_key_words(unsigned instruction, int area, unsigned words);
    bool release_io_clamp(unsigned device);
    // One device of the speed-mode path, from its SRAM configuration to its clean-up.
    bool speedmode_device(unsigned position, bool& blocks_ok);
    // Steps of an opened device: full-chip enforcement, option block, the IP's blocks.
    bool speedmode_blocks(unsigned position, unsigned long sram_result, bool& blocks_ok);
    // Back to ISP, a clear of a failed device, out of ISP, closed.
    bool speedmode_clean_up(unsigned position, bool failed);
    // Detection of the IP node: false (posted) when it is not there.
    bool open_ip_node(unsigned position, bool second, int& hub, int& node);
    // Unlocks and closes the node, closes the hub; false (posted) when one could not be given
    // back.
    static bool release_ip_node(int hub, int node);
    // One clamp-release drive: both special I/Os at the given levels, the vector into the DR.
    void load_clamp_vector(bool first_enable, bool first_output, bool second_enable,
                           bool second_output);

    std::uint32_t m_hardware_id;
    std::unique_ptr<JAPI_ENGINE> m_engine;
    std::unique_ptr<PGME_PUGABON_DEVICE_DATA[]> m_data;
    bool m_background_programming = false;
    bool m_isp_clamp_used = false;
    bool m_in_isp = false;
    std::uint32_t m_max_block_byte_size[6] = {};
    std::uint32_t m_block_start_percent[6] = {};
    std::uint32_t m_total_block_bytes = 0;
    bool m_is_ekp;
};
