// Serial flash behind a serial flash loader inside an FPGA: the loader is a node of the FPGA's
// debug hub that connects JTAG to the flash. The algorithm opens no device separately: every
// scan is a raw IR or DR scan of the whole chain through one whole-chain handle, and the
// algorithm itself places each device's instruction or frame in the chain, BYPASS (one bit)
// elsewhere.
//
// Two loader kinds: the basic loader (version 0) streams a command through the chain inside a
// window of stream positions set per device; the enhanced loader (versions 1 to 3, 2 and 3 with
// speed mode) takes each frame whole and mostly twice, once to load it and once to play it.
//
// Run order: initialize (loader discovery through the debug hub, whole-chain open and lock,
// read_siid: hub node, access grant, flash identification and set-up), the flash steps, end
// (closing scans, configuration when asked, unlock and close).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <kelvo/pgm_bit_array.h>
#include <kelvo/pgmio_flash_manager.h>

#include "pgme_algorithm.h"

class PGME_SFL_ALGORITHM : public PGME_ALGORITHM {
  public:
    // Instruction-list entries of the FPGA: the hub's data register, its virtual instruction
    // register, and the instruction that starts configuration.
    static constexpr unsigned SFL_HUB_DR_INSTRUCTION = 23;
    static constexpr unsigned SFL_HUB_IR_INSTRUCTION = 24;
    static constexpr unsigned SFL_CONFIG_INSTRUCTION = 28;
    static constexpr unsigned SFL_ENABLE_PATTERN = 0xA5;
    static constexpr unsigned PGM_MAX_AS_SUPPORTED_CASCADED_FLASH_COUNT = 3;

    PGME_SFL_ALGORITHM(PGME_PROGRAMMER* owner, std::vector<PGM_CHAIN_ELEMENT*>* elements,
                       ZEP_CHAIN* chain, unsigned long hardware_pid);
    ~PGME_SFL_ALGORITHM() override;

    using PGME_ALGORITHM::end;
    using PGME_ALGORITHM::set_active_device;

    // ---- run ----------------------------------------------------------------------------
    // Loader discovery through the debug hub, then the whole-chain handle opened and locked and
    // the flashes identified. The handle stays open (locked only on success) until end.
    bool initialize(unsigned device) override;
    // Every SFL element active again, the closing scans, configuration when an element asks for
    // it, the handle unlocked and closed, the per-device arrays freed. Safe after any failure.
    bool end();
    // 1 when every device's flash is identified and accepted, 0 when not, DEFAULT_STATE when the
    // hub node or the access grant failed.
    unsigned read_siid(unsigned device) override;
    bool erase(unsigned device) override;
    // Each returns n_active of its operation on success, 0 on failure.
    unsigned program(unsigned device) override;
    unsigned blank_check(unsigned device) override;
    unsigned verify(unsigned device) override;
    unsigned examine(unsigned device) override;
    // The flash probe and the engine's name query: the flash name of `device` ("NAME*COUNT" for
    // cascaded flashes, "" when none), its silicon ID through `siid`. Self-contained: opens,
    // identifies without messages and releases.
    std::string read_name_and_siid(unsigned device, unsigned* siid);

    // ---- object -------------------------------------------------------------------------
    // Rebuilds the operation records of the SFL elements; devices whose image ends at or before
    // done_bytes become inactive. True when a selected device has bytes beyond done_bytes.
    bool set_active_device(unsigned done_bytes, unsigned device, unsigned child, unsigned op_mask);
    unsigned get_total_active() const;
    // False when the chain holds an unknown device (family 62, name containing "UNKNOWN").
    bool check_chain_known();

    // ---- whole-chain scans ----------------------------------------------------------------
    bool load_ir(unsigned instruction, bool relock);
    bool load_device_ir(unsigned instruction, unsigned device, bool relock);
    bool load_loader_instruction(unsigned value);
    bool load_device_loader_instruction(unsigned value, unsigned device);
    // Buffers are byte arrays, stream bit k at byte k / 8, bit k % 8.
    unsigned pack_chain_tdi(const std::vector<PGM_BIT_ARRAY*>& frames,
                            std::vector<std::uint8_t>& tdi);
    unsigned pack_chain_tdi_tdo(const std::vector<PGM_BIT_ARRAY*>& tdi_frames,
                                const std::vector<PGM_BIT_ARRAY*>& tdo_frames,
                                std::vector<std::uint8_t>& tdi, std::vector<std::uint8_t>& tdo);
    unsigned pack_stream_tdi(const std::vector<PGM_BIT_ARRAY*>& frames,
                             std::vector<std::uint8_t>& tdi);
    unsigned pack_stream_tdi_tdo(const std::vector<PGM_BIT_ARRAY*>& tdi_frames,
                                 const std::vector<PGM_BIT_ARRAY*>& tdo_frames,
                                 std::vector<std::uint8_t>& tdi, std::vector<std::uint8_t>& tdo);
    void unpack_stream_tdo(const std::uint8_t* tdo, unsigned n_bits,
                           const std::vector<PGM_BIT_ARRAY*>& frames);
    void unpack_tdo_window(const std::uint8_t* tdo, unsigned n_bits,
                           const std::vector<PGM_BIT_ARRAY*>& frames, unsigned lead,
                           unsigned trailer, unsigned skip, bool exact);
    static void build_command(std::uint8_t opcode, std::uint8_t* frame, unsigned n_address_bits,
                              unsigned address);
    static void build_command_with_data(std::uint8_t opcode, PGM_BIT_ARRAY& frame,
                                        unsigned n_address_bits, unsigned address,
                                        unsigned start_index, unsigned n_data_bytes,
                                        const std::uint8_t* data);
    static void build_enhanced_command(PGM_BIT_ARRAY& frame, unsigned n_address_bits,
                                       unsigned address, unsigned start_index,
                                       unsigned n_data_bytes, const std::uint8_t* data,
                                       bool write_enable);
    static void build_sst_command(PGM_BIT_ARRAY& frame, unsigned n_address_bits, unsigned address,
                                  unsigned start_index, unsigned n_data_bytes,
                                  const std::uint8_t* data);

    // ---- commands ---------------------------------------------------------------------------
    bool send_opcode(unsigned device, std::uint8_t opcode);
    bool write_register(std::uint8_t opcode, unsigned n_bits, unsigned value);
    bool send_multi_line_command(std::uint8_t opcode, unsigned n_value_bits, unsigned value,
                                 unsigned mode);
    bool send_enable_pattern(unsigned device);
    bool set_flash_access(bool enable);
    bool select_flash(unsigned device, unsigned ncs);
    bool load_stream_window(const std::vector<PGM_BIT_ARRAY*>& frames, bool first);
    bool start_status_read(unsigned device, bool flag_status);
    // Busy answer of one device; `failed` is set when the scan failed (a failed read is never
    // taken for ready).
    bool read_busy(unsigned device, bool flag_status, bool* failed = nullptr);
    bool wait_ready(unsigned device, unsigned timeout_s, bool flag_status);
    bool close_sfl_access();

    // ---- identification ---------------------------------------------------------------------
    bool read_flash_id(unsigned device);
    bool read_siid_basic(unsigned device, unsigned index);
    bool read_siid_basic_device_id(unsigned device, unsigned index);
    bool load_enhanced_id_command(unsigned device, unsigned index, bool jedec);
    bool push_enhanced_id_command(unsigned device, unsigned index, bool jedec);
    void backup_active_device();
    void restore_active_device();

    // ---- hub node and grant -------------------------------------------------------------------
    bool detect_sfl_hub_node();
    bool detect_sfl_granted();

    // ---- configuration ------------------------------------------------------------------------
    bool get_instruction_value(std::uint8_t opcode, unsigned read_count, unsigned* value,
                               bool push);
    bool enable_4byte_addressing(unsigned device, bool enable);
    bool write_4byte_addressing(bool enter, unsigned device);
    bool disable_4byte_addressing(unsigned device);
    bool initialize_micron_flash(unsigned position, bool check);
    bool initialize_spansion_flash(unsigned position);

    // ---- programming ----------------------------------------------------------------------
    bool program_speed_mode(unsigned device);
    bool sector_program(unsigned device);
    bool stream_program(unsigned device);
    bool program_sst(unsigned device);

    // ---- read-back --------------------------------------------------------------------------
    bool verify_basic(unsigned device, unsigned op);
    bool verify_enhanced(unsigned device, unsigned op);
    bool load_enhanced_read_command(unsigned device, unsigned index, unsigned page_size,
                                    unsigned address);
    bool push_verify(unsigned device, unsigned index, unsigned page_size, unsigned op,
                     unsigned address, std::uint8_t* examine_data);
    bool verify_enhanced_speed_mode(unsigned device, unsigned op);
    unsigned read_back(unsigned device, unsigned op, const char* what);
    bool verify_enhanced_data(unsigned i, unsigned op, unsigned page_size, unsigned n,
                              std::uint8_t* examine_data);
    bool verify_enhanced_crc(unsigned i, unsigned op, unsigned page_size, unsigned n);
    bool push_verify_crc(unsigned i, unsigned g, unsigned page_size, unsigned op, unsigned n);
    bool sector_verify(unsigned i, unsigned op, unsigned page_size, unsigned n);
    bool sector_verify_block(unsigned i, unsigned* scans, unsigned length,
                             const std::vector<std::uint8_t>& last_frame,
                             std::vector<std::uint16_t>& expected,
                             std::vector<std::uint16_t>& mask);
    // CRC-16/XMODEM of flash bytes (image bytes are bit-reversed first).
    static std::uint16_t page_crc(const std::uint8_t* image, unsigned n, bool reversed);

    // ---- protection and erase -----------------------------------------------------------------
    bool sector_erase(unsigned device);
    bool single_sector_erase(unsigned address, unsigned device);
    bool check_flash_protection(unsigned device);
    bool unprotect(unsigned device);
    // True when a device is protected, or when the status could not be read.
    bool poll_protection_basic();
    // Protection level (last active device, or 1 when any is protected); `failed`, when given,
    // is set when a status read failed.
    unsigned poll_protection_enhanced(unsigned device, bool want_last, bool* bottom,
                                      bool* failed = nullptr);
    bool start_protection_read(unsigned device_range, unsigned device);
    unsigned read_block_protection(unsigned device_range, unsigned device, bool* bottom,
                                   bool* failed = nullptr);
    bool wait_ready_basic(unsigned timeout_s);

    // ---- state for the run driver and tests ---------------------------------------------------
    PGMIO_FLASH_MANAGER* get_flash_manager() const { return m_flash_manager.get(); }
    bool is_enhanced() const { return m_enhanced_sfl; }
    bool is_speed_mode() const { return m_speed_mode; }
    bool ip_error() const { return m_ip_error; }
    unsigned detected_flash_count(unsigned position) const {
        return position < m_detected_flash_count.size() ? m_detected_flash_count[position] : 0;
    }
    unsigned ip_flash_count(unsigned position) const {
        return position < m_ip_flash_count.size() ? m_ip_flash_count[position] : 0;
    }
    unsigned hub_address_bits(unsigned p) const { return at(m_hub_address_bits, p); }
    unsigned sfl_node_address(unsigned p) const { return at(m_sfl_node_address, p); }
    unsigned hub_ir_length(unsigned p) const { return at(m_hub_ir_length, p); }
    bool handle_locked() const { return m_locked; }
    // Server errors reported by the scans of this object (each one posted).
    unsigned server_errors() const { return m_server_errors; }
    // Lets a test play the roles that initialize and the hub probe fill in.
    void set_loader_kind(bool enhanced, bool speed_mode) {
        m_enhanced_sfl = enhanced;
        m_speed_mode = speed_mode;
    }

  private:
    static unsigned at(const std::vector<std::uint32_t>& v, unsigned p) {
        return p < v.size() ? v[p] : 0;
    }
    std::vector<PGM_CHAIN_ELEMENT*>& elements() { return *device_chain(); }
    unsigned n_elements() { return static_cast<unsigned>(device_chain()->size()); }
    bool is_active(unsigned i) const { return m_op_mask[i].active; }
    ZEP_OPEN* handle() const { return m_opens.empty() ? nullptr : m_opens[0]; }
    const PGMIO_SFL_FLASH_INFO& record(unsigned position) const;
    // Image bits of an element's flash programming file (0 when it has none).
    static std::uint64_t image_bits(const PGM_CHAIN_ELEMENT* element);
    static const std::uint8_t* image_data(const PGM_CHAIN_ELEMENT* element);
    // Frames in the elements' pdata (and vdata): `bits` for the chosen elements, one zero bit
    // for the others.
    std::vector<PGM_BIT_ARRAY*> tdi_frames();
    std::vector<PGM_BIT_ARRAY*> tdo_frames();
    // DR write (no capture) and DR read of a packed buffer.
    bool dr_write(const std::vector<std::uint8_t>& tdi, unsigned n_bits);
    bool dr_read(const std::vector<std::uint8_t>& tdi, std::vector<std::uint8_t>& tdo,
                 unsigned n_bits);
    bool delay(unsigned us);
    // Posts a failed server call and counts it.
    void server_error(ZEP_ERROR code);
    bool flush();
    // The two load/execute scans of one frame set on the enhanced loader (both always made);
    // true when the second set-up and both writes succeeded.
    bool load_and_execute(unsigned load, unsigned execute, const std::vector<PGM_BIT_ARRAY*>& f);
    // The basic loader's set-up before a stream scan: the window and loader instruction 8.
    bool stream_setup(const std::vector<PGM_BIT_ARRAY*>& frames);
    bool stream_command_basic(unsigned bits, std::uint8_t opcode);
    // Whole seconds on the process clock.
    static std::uint32_t now_seconds();
    bool bulk_erase(unsigned device, bool setup_ok);
    bool basic_sector_erase(unsigned device, bool setup_ok);
    void post_siid(unsigned position);
    bool read_siid_enhanced_tail(unsigned device, unsigned result);
    bool micron_debug_reads();
    bool write_4byte(bool enter, unsigned device, bool only_macronix_spansion);
    void free_arrays();
    // Page size of the element's programming file, and its image bytes to work on (halved for a
    // 16-Mbit file on a half-size flash, with the warning when `warn`).
    static unsigned page_size(const PGM_CHAIN_ELEMENT* element);
    std::uint32_t work_bytes(unsigned position, bool warn, const char* trace);
    unsigned register_size(unsigned position);
    // Whether the element's image has data in [offset, offset + page) (bytes past its end
    // count as blank).
    static bool page_has_data(const std::uint8_t* image, std::uint64_t size, std::uint64_t offset,
                              unsigned page);
    // The page at offset, padded with 0xFF past the image's end.
    static std::vector<std::uint8_t> page_at(const std::uint8_t* image, std::uint64_t size,
                                             std::uint64_t offset, unsigned page);
    void unlock_handle();
    void attach_examined(const std::vector<std::vector<std::uint8_t>>& buffers,
                         const std::vector<std::uint8_t>& took_part);

    std::unique_ptr<PGMIO_FLASH_MANAGER> m_flash_manager;
    unsigned long m_hardware_pid;
    bool m_query_only = false;
    bool m_enhanced_sfl = false;
    bool m_speed_mode = false;
    bool m_hub_info_valid = false;
    std::vector<std::uint32_t> m_hub_address_bits;
    std::vector<std::uint32_t> m_sfl_node_address;
    std::vector<std::uint32_t> m_hub_ir_length;
    bool m_version_from_hub = false;
    std::vector<std::uint8_t> m_try_io_recovery;
    std::vector<std::uint8_t> m_backup_active_device;
    std::uint32_t m_io_recovery_lines = 0;
    bool m_ip_error = false;
    std::vector<std::uint32_t> m_sfl_ip_version;
    std::vector<std::uint32_t> m_speed_mode_enhanced_sfl_data_reg_size;
    std::vector<std::uint32_t> m_asc_mode_info;
    std::vector<std::uint32_t> m_ip_flash_count;
    std::vector<std::uint32_t> m_detected_flash_count;
    std::vector<std::uint32_t> m_first_flash_index;
    std::uint32_t m_sector_erase_time = 0;
    // The whole-chain handle is locked by this object.
    bool m_locked = false;
    unsigned m_server_errors = 0;
};
