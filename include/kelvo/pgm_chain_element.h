// One position of a device chain: the device, what to do with it, its programming data and
// the scan buffers the engine fills.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelvo/pgm_bit_array.h"
#include "kelvo/pgm_device.h"
#include "kelvo/pgm_types.h"
#include "kelvo/pgmio_bitfield.h"
#include "lazeba/fio_path.h"

// Element flags. Each defaults to 0; chain files and tests set them.
enum PGM_ELEMENT_FLAG : unsigned {
    PGM_FLAG_SFL,
    PGM_FLAG_PFL,
    PGM_FLAG_EKP,
    PGM_FLAG_PUGABON,
    PGM_FLAG_SRAM_PUGABON,
    PGM_FLAG_EKP_PUGABON,
    PGM_FLAG_SFL_IP_PRESENT,
    PGM_FLAG_PFL_IP_PRESENT,
    PGM_FLAG_QPFL_IP_PRESENT,
    PGM_FLAG_NPFL_IP_PRESENT,
    PGM_FLAG_PR_IP_PRESENT,
    PGM_FLAG_HAS_SFL_CHILD,
    PGM_FLAG_HAS_PFL_CHILD,
    PGM_FLAG_HAS_QPFL_CHILD,
    PGM_FLAG_HAS_NPFL_CHILD,
    PGM_FLAG_HAS_UFP_CHILD,
    PGM_FLAG_USE_UNIFIED_ENGINE,
    PGM_FLAG_USE_CONFIG_IO,
    PGM_FLAG_CONFIGURE_VOLATILE_SECURITY_KEY,
    PGM_FLAG_BACK_GROUND_PROG,
    PGM_FLAG_INITIATE_CONFIG,
    PGM_FLAG_ES_DEVICE,
    PGM_FLAG_ES_POF,
    PGM_FLAG_VAPEKAVES_SPECIAL_TREAT,  // a bit set: bit n answers vapekaves_special_treat(n)
    PGM_FLAG_PB_FID,                   // feature-ID word check_pb_fid accepts (0 = none)
    PGM_FLAG_UFP_INSTANCE_ID,          // soft-processor flash settings
    PGM_FLAG_UFP_BASE_ADDRESS,
    PGM_FLAG_UFP_CSR_BASE_ADDRESS,
    PGM_FLAG_ASC_MODE_INFO,    // active-serial mode word the FPGA boots with
    PGM_FLAG_ASC_FLASH_COUNT,  // flashes the programming file was made for (0 counts as 1)
    PGM_FLAG_SWID,  // software id of a PEVULI design (its low byte selects the silicon ID)
    PGM_FLAG_COUNT
};
// Chain-file name of a flag ("sfl", "has_pfl_child", ...), and back (PGM_FLAG_COUNT = none).
const char* pgm_flag_name(PGM_ELEMENT_FLAG flag);
PGM_ELEMENT_FLAG pgm_flag_from_name(const std::string& name);

// Option data types of modify_option_bit.
enum : unsigned {
    NPCF_OB_DATA_DISABLE_COL_BITS_UPDATED = 70,
};

// A flash or memory block behind the element's device (the chain file's "children").
struct PGM_CHILD {
    unsigned kind = 4;  // block kind; 4 = flash behind a loader
    uint32_t op_mask = 0;
    FIO_PATH file;
    std::string display_name;
    unsigned flash_map_type = 0;   // 2, 4 or 8 when a flash map says so
    uint64_t start_addr = 0;       // bytes
    uint64_t bitstream_size = 0;   // bits
    PGM_DEVICE* device = nullptr;  // the flash device (database entry), may be null
    bool operator==(const PGM_CHILD& o) const {
        return kind == o.kind && op_mask == o.op_mask && file == o.file &&
               display_name == o.display_name && flash_map_type == o.flash_map_type &&
               start_addr == o.start_addr && bitstream_size == o.bitstream_size &&
               device == o.device;
    }
};

class PGM_CHAIN_ELEMENT {
  public:
    explicit PGM_CHAIN_ELEMENT(PGM_DEVICE* device = nullptr);
    ~PGM_CHAIN_ELEMENT();
    PGM_CHAIN_ELEMENT(const PGM_CHAIN_ELEMENT&) = delete;
    PGM_CHAIN_ELEMENT& operator=(const PGM_CHAIN_ELEMENT&) = delete;

    // Completes an element for a run: with load_file, reads the programming file (path, when
    // given, replaces the element's file first) into the element's programming data and takes
    // the file's device when the element has none (or, with replace_device, when they differ;
    // otherwise a different device is an error); then builds the instruction list and the
    // device trees. STAPL files need no device. The last three arguments are accepted for
    // callers that pass them and select nothing. False with the reason in PGMIO_ERROR::last.
    static bool create_chain_element(PGM_CHAIN_ELEMENT* element, bool load_file,
                                     const FIO_PATH* path, bool replace_device,
                                     unsigned scheme = PGMIO_CONFIG_SCHEME_DEFAULT, bool = false,
                                     bool = false);
    bool create_chain_element(bool load_file, const FIO_PATH* path, bool replace_device,
                              unsigned scheme = 0, bool a = false, bool b = false) {
        return create_chain_element(this, load_file, path, replace_device, scheme, a, b);
    }
    // Rebuilds the device trees from the device's configuration records.
    bool create_pcf_tree(bool reset_current = true);

    PGM_DEVICE* get_device() const { return m_device; }
    // Also rebuilds the instruction list.
    void set_device(PGM_DEVICE* device);

    uint32_t get_operation_mask() const { return m_op_mask; }
    void set_operation_mask(uint32_t mask) { m_op_mask = mask; }
    unsigned get_position() const { return m_position; }
    void set_position(unsigned position) { m_position = position; }

    const FIO_PATH& get_path() const { return m_path; }
    const FIO_PATH& get_file_path() const { return m_path; }
    void set_path(const FIO_PATH& path) { m_path = path; }
    uint64_t get_filetime() const { return m_filetime; }
    void set_filetime(uint64_t t) { m_filetime = t; }

    // Programming data; the element owns it (set_bitfield deletes the previous one).
    PGMIO_BITFIELD* get_bitfield() const { return m_bitfield.get(); }
    void set_bitfield(PGMIO_BITFIELD* bitfield) { m_bitfield.reset(bitfield); }

    // Instruction-list entry i as IR bits of the device's IR length (all ones = BYPASS for an
    // undefined entry; an empty array without a device or past the list).
    const PGM_BIT_ARRAY& instr(unsigned index) const;

    // Scan buffers of the engine.
    PGM_BIT_ARRAY& pdata() { return m_pdata; }
    PGM_BIT_ARRAY& vdata() { return m_vdata; }
    PGM_BIT_ARRAY& mask() { return m_mask; }
    PGM_BIT_ARRAY& status() { return m_status; }
    PGM_BIT_ARRAY& get_status_buffer() { return m_status; }

    // Flash children.
    unsigned get_n_children() const { return static_cast<unsigned>(m_children.size()); }
    unsigned get_n_children(unsigned kind) const;
    const std::vector<PGM_CHILD>& children() const { return m_children; }
    std::vector<PGM_CHILD>& children() { return m_children; }
    void add_child(const PGM_CHILD& child) { m_children.push_back(child); }
    // 0 / "" / null past the end.
    uint32_t get_child_operation_mask(unsigned child) const;
    void set_child_operation_mask(unsigned child, uint32_t mask);
    std::string get_child_filename(unsigned child) const;
    std::string get_child_user_display_name(unsigned child) const;
    unsigned get_child_flash_map_type(unsigned child) const;
    uint64_t get_child_start_addr(unsigned child, unsigned kind = 4) const;
    uint64_t get_child_bitstream_size(unsigned child, unsigned kind = 4) const;
    // Index of the first CFI flash child, -1 when none.
    int find_cfi_device_page() const;
    // The device of flash fi (null when none).
    PGM_DEVICE* get_sec_device(unsigned fi) const;

    // Kind and loader flags.
    uint32_t get_flag(PGM_ELEMENT_FLAG flag) const {
        return flag < PGM_FLAG_COUNT ? m_flags[flag] : 0;
    }
    void set_flag(PGM_ELEMENT_FLAG flag, uint32_t value) {
        if (flag < PGM_FLAG_COUNT)
            m_flags[flag] = value;
    }
    bool is_sfl() const { return m_flags[PGM_FLAG_SFL]; }
    void set_sfl(bool v) { m_flags[PGM_FLAG_SFL] = v; }
    bool is_pfl() const { return m_flags[PGM_FLAG_PFL]; }
    void set_pfl(bool v) { m_flags[PGM_FLAG_PFL] = v; }
    bool is_ekp() const { return m_flags[PGM_FLAG_EKP]; }
    void set_ekp(bool v) { m_flags[PGM_FLAG_EKP] = v; }
    bool is_pugabon() const { return m_flags[PGM_FLAG_PUGABON]; }
    void set_pugabon(bool v) { m_flags[PGM_FLAG_PUGABON] = v; }
    bool is_sram_pugabon() const { return m_flags[PGM_FLAG_SRAM_PUGABON]; }
    void set_sram_pugabon(bool v) { m_flags[PGM_FLAG_SRAM_PUGABON] = v; }
    bool is_ekp_pugabon() const { return m_flags[PGM_FLAG_EKP_PUGABON]; }
    void set_ekp_pugabon(bool v) { m_flags[PGM_FLAG_EKP_PUGABON] = v; }
    bool get_sfl_ip_present() const { return m_flags[PGM_FLAG_SFL_IP_PRESENT]; }
    void set_sfl_ip_present(bool v) { m_flags[PGM_FLAG_SFL_IP_PRESENT] = v; }
    bool get_pfl_ip_present() const { return m_flags[PGM_FLAG_PFL_IP_PRESENT]; }
    void set_pfl_ip_present(bool v) { m_flags[PGM_FLAG_PFL_IP_PRESENT] = v; }
    bool get_qpfl_ip_present() const { return m_flags[PGM_FLAG_QPFL_IP_PRESENT]; }
    void set_qpfl_ip_present(bool v) { m_flags[PGM_FLAG_QPFL_IP_PRESENT] = v; }
    bool get_npfl_ip_present() const { return m_flags[PGM_FLAG_NPFL_IP_PRESENT]; }
    void set_npfl_ip_present(bool v) { m_flags[PGM_FLAG_NPFL_IP_PRESENT] = v; }
    bool get_pr_ip_present() const { return m_flags[PGM_FLAG_PR_IP_PRESENT]; }
    void set_pr_ip_present(bool v) { m_flags[PGM_FLAG_PR_IP_PRESENT] = v; }
    bool has_sfl_child() const { return m_flags[PGM_FLAG_HAS_SFL_CHILD]; }
    void set_has_sfl_child(bool v) { m_flags[PGM_FLAG_HAS_SFL_CHILD] = v; }
    bool has_pfl_child() const { return m_flags[PGM_FLAG_HAS_PFL_CHILD]; }
    void set_has_pfl_child(bool v) { m_flags[PGM_FLAG_HAS_PFL_CHILD] = v; }
    bool has_qpfl_child() const { return m_flags[PGM_FLAG_HAS_QPFL_CHILD]; }
    void set_has_qpfl_child(bool v) { m_flags[PGM_FLAG_HAS_QPFL_CHILD] = v; }
    bool has_npfl_child() const { return m_flags[PGM_FLAG_HAS_NPFL_CHILD]; }
    void set_has_npfl_child(bool v) { m_flags[PGM_FLAG_HAS_NPFL_CHILD] = v; }
    bool has_ufp_child() const { return m_flags[PGM_FLAG_HAS_UFP_CHILD]; }
    void set_has_ufp_child(bool v) { m_flags[PGM_FLAG_HAS_UFP_CHILD] = v; }
    bool get_use_unified_engine() const { return m_flags[PGM_FLAG_USE_UNIFIED_ENGINE]; }
    void set_use_unified_engine(bool v) { m_flags[PGM_FLAG_USE_UNIFIED_ENGINE] = v; }
    bool use_config_io() const { return m_flags[PGM_FLAG_USE_CONFIG_IO]; }
    void set_use_config_io(bool v) { m_flags[PGM_FLAG_USE_CONFIG_IO] = v; }
    bool get_configure_volatile_security_key() const {
        return m_flags[PGM_FLAG_CONFIGURE_VOLATILE_SECURITY_KEY];
    }
    void set_configure_volatile_security_key(bool v) {
        m_flags[PGM_FLAG_CONFIGURE_VOLATILE_SECURITY_KEY] = v;
    }
    bool get_back_ground_prog() const { return m_flags[PGM_FLAG_BACK_GROUND_PROG]; }
    void set_back_ground_prog(bool v) { m_flags[PGM_FLAG_BACK_GROUND_PROG] = v; }
    bool get_initiate_config() const { return m_flags[PGM_FLAG_INITIATE_CONFIG]; }
    void set_initiate_config(bool v) { m_flags[PGM_FLAG_INITIATE_CONFIG] = v; }
    bool is_es_device() const { return m_flags[PGM_FLAG_ES_DEVICE]; }
    void set_es_device(bool v) { m_flags[PGM_FLAG_ES_DEVICE] = v; }
    bool is_es_pof() const { return m_flags[PGM_FLAG_ES_POF]; }
    void set_es_pof(bool v) { m_flags[PGM_FLAG_ES_POF] = v; }
    bool vapekaves_special_treat(unsigned kind) const {
        return kind < 32 && ((m_flags[PGM_FLAG_VAPEKAVES_SPECIAL_TREAT] >> kind) & 1u);
    }
    // True when the feature-ID word is the one this element's programming data expects.
    bool check_pb_fid(uint32_t word, bool) const {
        return m_flags[PGM_FLAG_PB_FID] != 0 && word == m_flags[PGM_FLAG_PB_FID];
    }

    uint32_t get_swid(unsigned) const { return m_flags[PGM_FLAG_SWID]; }

    uint32_t get_ufp_instance_id() const { return m_flags[PGM_FLAG_UFP_INSTANCE_ID]; }
    uint32_t get_ufp_base_address() const { return m_flags[PGM_FLAG_UFP_BASE_ADDRESS]; }
    uint32_t get_ufp_csr_base_address() const { return m_flags[PGM_FLAG_UFP_CSR_BASE_ADDRESS]; }

    // Active-serial mode word of the programming data: bits 0-4 mode, bit 5 flag, bits 6-8 f,
    // bits 9-12 dummy-cycle count D.
    uint32_t get_asc_mode_info() const { return m_flags[PGM_FLAG_ASC_MODE_INFO]; }
    void set_asc_mode_info(uint32_t word) { m_flags[PGM_FLAG_ASC_MODE_INFO] = word; }
    // The device the flash programming file was made for (the first flash child's device, else
    // the element's own) and, through cascaded_count, the number of cascaded flashes it covers.
    PGM_DEVICE* get_asc_dev_info(unsigned* cascaded_count) const;

    // One-bit option values of the programming data. False for a value that does not fit;
    // n_bits receives the option's width.
    bool modify_option_bit(unsigned data_type, uint32_t value, unsigned n_bytes,
                           unsigned* n_bits = nullptr);
    uint32_t get_option_bit(unsigned data_type) const;

    // IOCSR bits and SRAM bitstream bits of the element (its device's IOCSR size; the
    // programming data's "sram" section).
    uint32_t get_iocsr_size() const;
    uint64_t get_bitstream_size(bool = false) const;

    PGMIO_PCF_INFO* get_pcf_info() { return &m_pcf; }
    const PGMIO_PCF_INFO* get_pcf_info() const { return &m_pcf; }

    // Partial-reconfiguration file of the element.
    const FIO_PATH& get_prpof() const { return m_prpof; }
    void set_prpof(const FIO_PATH& path) { m_prpof = path; }
    uint32_t get_prpof_operation_mask() const { return m_prpof_op_mask; }
    void set_prpof_operation_mask(uint32_t mask) { m_prpof_op_mask = mask; }

    // LOKUDA (PUGABON) devices ------------------------------------------------------------
    // The device's boundary-scan register as this element uses it: the I/O clamp only when the
    // device can hold its I/Os and the operation mask asks for it (PGM_OP_ISP_CLAMP). Null when
    // the device has no boundary-scan register.
    const PGM_JTAG_BSR* get_jtag_bsr() const;
    // The I/O states held while the device is in ISP, as the engine captured and built them.
    void set_isp_clamp_bsr_data(const uint8_t* bytes, unsigned n_bytes) {
        m_isp_clamp.assign(bytes, bytes + n_bytes);
    }
    uint8_t* get_isp_clamp_bsr_data() { return m_isp_clamp.empty() ? nullptr : m_isp_clamp.data(); }
    unsigned get_isp_clamp_bsr_n_bytes() const { return static_cast<unsigned>(m_isp_clamp.size()); }
    // I/O pin-state file of the element (empty when none): the states its pins take under the
    // I/O clamp. read_ips_file parses it against the device's register and keeps the states
    // for get_jtag_bsr; false, with the reason in get_ips_error, when it cannot be read or
    // does not fit the device.
    const FIO_PATH& get_ips_path() const { return m_ips_path; }
    void set_ips_path(const FIO_PATH& path) { m_ips_path = path; }
    bool read_ips_file(const std::string& path);
    const std::string& get_ips_error() const { return m_ips_error; }
    // Key-programming file of the element (empty when none).
    const FIO_PATH& get_ekp_path() const { return m_ekp_path; }
    void set_ekp_path(const FIO_PATH& path) { m_ekp_path = path; }
    // A LOKUDA element whose programming image covers the device's whole flash.
    bool is_good_pugabon() const;
    // The speed-mode image of a LOKUDA device: the SRAM programming file
    // <data directory>/speedmode/<device name in lower case>.tpf, when there is one.
    static bool get_pof_speedmode_image(const PGM_DEVICE* device, std::string& path);
    // The 16-byte backup area of an option block holds a valid copy: the backup word's bytes at
    // the odd offsets, each one's complement before it.
    static bool check_icb_backup_integrity(const uint8_t* bytes);
    // The configuration-flash block (CFM0, CFM1, CFM2 tried in this order) whose start holds the
    // option-block backup in the programming image; the first of them the device has when none
    // does; PGM_FLASH_BLOCK_INVALID when the device has no configuration flash.
    PGM_FLASH_BLOCK_TYPE get_icb_backup_block(void*, void*, void*) const;

    // Reserved block area of a NAND loader: the start and size the programming data record
    // (its "nrb" section: address = start, size in bits), false when they record none; and
    // the area an examine found.
    bool get_nrb_info(uint64_t& start, uint64_t& size, unsigned flash_index) const;
    void set_pgme_nrb_start_addr(uint64_t a) { m_pgme_nrb[0] = a; }
    void set_pgme_nrb_end_addr(uint64_t a) { m_pgme_nrb[1] = a; }
    void set_pgme_max_nrb_addr(uint64_t a) { m_pgme_nrb[2] = a; }
    uint64_t get_pgme_nrb_start_addr() const { return m_pgme_nrb[0]; }
    uint64_t get_pgme_nrb_end_addr() const { return m_pgme_nrb[1]; }
    uint64_t get_pgme_max_nrb_addr() const { return m_pgme_nrb[2]; }

    const std::string& get_user_display_name() const { return m_display_name; }
    void set_user_display_name(const std::string& name) { m_display_name = name; }

  private:
    void build_instructions();

    PGM_DEVICE* m_device = nullptr;
    uint32_t m_op_mask = 0;
    unsigned m_position = 0;
    FIO_PATH m_path;
    uint64_t m_filetime = 0;
    std::unique_ptr<PGMIO_BITFIELD> m_bitfield;
    std::vector<PGM_BIT_ARRAY> m_instr;
    PGM_BIT_ARRAY m_pdata, m_vdata, m_mask, m_status;
    std::vector<PGM_CHILD> m_children;
    std::array<uint32_t, PGM_FLAG_COUNT> m_flags{};
    std::map<unsigned, uint32_t> m_options;
    PGMIO_PCF_INFO m_pcf;
    FIO_PATH m_prpof;
    uint32_t m_prpof_op_mask = 0;
    std::string m_display_name;
    mutable PGM_JTAG_BSR m_jtag_bsr;
    std::vector<uint8_t> m_isp_clamp;
    FIO_PATH m_ips_path;
    std::vector<uint8_t> m_pin_states;
    std::string m_ips_error;
    FIO_PATH m_ekp_path;
    std::array<uint64_t, 3> m_pgme_nrb{};
};

using PGM_CHAIN = std::vector<PGM_CHAIN_ELEMENT*>;
