// Devices of the device database (data/devices.json) and their JTAG and programming data.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelvo/pgm_bit_array.h"
#include "kelvo/pgm_types.h"
#include "kelvo/pgmio_pcf_records.h"

struct PGM_IDCODE {
    uint32_t value = 0;
    uint32_t mask = 0;
};

class PGM_JTAG_INFO {
  public:
    // First word: the instruction-register length in bits.
    uint32_t m_ir_length = 0;

    uint32_t get_ir_length() const { return m_ir_length; }
    unsigned n_idcodes() const { return static_cast<unsigned>(m_idcodes.size()); }
    // Entry 0 is the expected IDCODE shown in messages; {0, 0} past the end.
    PGM_IDCODE idcode(unsigned index) const;
    // True when the captured IDCODE matches any entry under its mask.
    bool compare_idcode(uint32_t captured) const;
    // The first 32 bits of a capture.
    bool compare_idcode(const PGM_BIT_ARRAY& captured) const;
    // The device may answer without an IDCODE.
    bool allow_none() const { return m_allow_none; }

    // Opcode of an instruction-list entry, PGM_INSTR_UNDEFINED when the device has none (or the
    // index is out of range).
    uint32_t instr_code(unsigned index) const;
    // The entry's IR bits (IR length bits, bit 0 shifted first); an undefined entry gives all
    // ones, which is BYPASS.
    PGM_BIT_ARRAY instr(unsigned index) const;

    std::vector<PGM_IDCODE> m_idcodes;
    bool m_allow_none = false;
    std::array<uint32_t, PGM_INSTR_MAX> m_instr{};
};

// Per-device record of programming behaviour, shared by the devices that name it.
struct PGMIO_DEVICE_INFO {
    std::string name;
    unsigned family = 0;
    uint32_t sram_count = 0;  // non-zero exactly for SRAM-configured devices
    uint8_t download_any_file = 0;
    bool jtag_program_initialize_in_rti = false;
    bool issue_apf_disengage = false;
    uint32_t jtag_program_initialize_microsec = 0;
    uint32_t jtag_configuration_prepad_bits = 0;
    uint32_t jtag_program_startup_tck = 0;
    bool need_factory_instr = false;
    bool fi_program_twice = false;
};

// Walks the device-information records. The first N_RECORDS records always exist; the ones
// past the database's own are empty (family 0).
class PGMIO_DEV_INFO_MANAGER {
  public:
    static constexpr unsigned N_RECORDS = 68;
    PGMIO_DEV_INFO_MANAGER(bool reserved = false, int reserved2 = 0);
    unsigned size() const { return static_cast<unsigned>(m_records.size()); }
    const PGMIO_DEVICE_INFO* get_device_info(unsigned index) const;
    const PGMIO_DEVICE_INFO* operator[](unsigned index) const { return get_device_info(index); }

  private:
    std::vector<PGMIO_DEVICE_INFO> m_records;
};

// Status register of the configuration logic.
struct PGMIO_JTAG_CONSTANTS {
    uint32_t m_dr_length = 0;      // status register length in bits
    uint32_t m_condone_index = 0;  // CONF_DONE bit
    uint32_t m_special_io[2] = {0, 0};
};

// Device parameters: 16-bit words (analog levels and family values, addressed by index) and
// the named fields beside them.
struct PGMIO_PCF_PARAMETERS {
    static constexpr unsigned N_WORDS = 72;
    // Bits of the flag word.
    static constexpr uint32_t FLAG_VERIFY_MASK_SET = 0x80;        // forced verify cells are set
    static constexpr uint32_t FLAG_ROW0_OPTION_BIT = 0x2000;      // row-0 option-bit rule
    static constexpr uint32_t FLAG_LENIENT_LAST_SID = 0x10000;    // last silicon-ID word may differ
    static constexpr uint32_t FLAG_DEVICE_TIMING = 0x40000;       // use the device's timing row
    static constexpr uint32_t FLAG_ERASE_MODE = 0x80000;          // erase mode / bulk-erase form
    static constexpr uint32_t FLAG_NO_AUTO_INCREMENT = 0x100000;  // address every row

    std::array<uint16_t, N_WORDS> m_words{};
    uint32_t m_flags = 0;
    uint16_t m_erased_level = 0;  // 1: erased cells read as ones
    uint16_t m_bulk_erase = 0;
    uint16_t m_prog1_pulse_length = 0;
    uint16_t m_prog1_max_pulses = 0;

    uint16_t get_word(unsigned index) const { return index < N_WORDS ? m_words[index] : 0; }
    // The words as one table (N_WORDS entries).
    const uint16_t* words() const { return m_words.data(); }
    uint32_t flags() const { return m_flags; }
    uint16_t erased_level() const { return m_erased_level; }
    uint16_t bulk_erase() const { return m_bulk_erase; }
    uint16_t prog1_pulse_length() const { return m_prog1_pulse_length; }
    uint16_t prog1_max_pulses() const { return m_prog1_max_pulses; }
};

// Active-serial geometry of a serial configuration device's programming file.
struct PGMIO_ASC_INFO {
    uint16_t page_bytes = 256;
    uint16_t sector_kbytes = 64;
};

// Internal flash of a device that keeps a flash beside (or instead of) its SRAM: for each block
// entry of the programming file, the size and the start. Entries 1..5 are the flash blocks
// (UFM1, UFM0, CFM2, CFM1, CFM0; size in bits, start a byte address), 6 the option block
// ("DSM"), 8 the done bits ("DONE_BITS": size = the flash word width in bits, start = the byte
// address of the done bits). Absent entries read as size 0, start 0.
class PGMIO_INTERNAL_FLASH_CONSTANTS {
  public:
    static constexpr unsigned N_ENTRIES = 9;
    struct BLOCK {
        uint32_t size = 0;
        uint32_t start = 0;
    };
    // False (and size, start untouched) for an entry past the table.
    bool get_block_info(unsigned entry, unsigned& size, unsigned& start) const {
        if (entry >= N_ENTRIES)
            return false;
        size = m_blocks[entry].size;
        start = m_blocks[entry].start;
        return true;
    }
    // The feature-ID word the device's flash reports at its feature address (0 = not given).
    uint32_t get_feature_id() const { return m_feature_id; }

    std::array<BLOCK, N_ENTRIES> m_blocks{};
    uint32_t m_feature_id = 0;
};

// Flash constants of a NABISU or PEVULI CPLD: its user flash, address register, the done and
// security bits in the first configuration-flash words, and the silicon-ID entries.
class PGMIO_TIKIS_CONSTANTS {
  public:
    uint32_t get_ufm_bit_count() const { return m_ufm_bits; }
    // Word address of the user flash.
    uint32_t get_ufm_start_address() const { return m_ufm_start; }
    uint8_t get_address_width() const { return m_address_width; }
    // Bit positions: high nibble the word (0 to 3), low nibble the bit in that 16-bit word.
    uint8_t get_done_bit() const { return m_done_bit; }
    uint8_t get_security_bit(unsigned i) const { return i < 2 ? m_security_bits[i] : 0; }
    uint8_t get_n_siid() const { return m_n_siid; }
    uint16_t get_total_siid_bits() const { return m_total_siid_bits; }
    // Entry i starts at bit i * (total / n); bytes 0 to 7 the characters, byte 9 the revision.
    const uint8_t* get_siid_table() const { return m_siid_table.data(); }
    // One byte per entry: 0 for family 57, 1 for family 41.
    const uint8_t* get_siid_flags() const { return m_siid_flags.data(); }

    uint32_t m_ufm_bits = 0;
    uint32_t m_ufm_start = 0;
    uint8_t m_address_width = 0;
    uint8_t m_done_bit = 0;
    uint8_t m_security_bits[2] = {0, 0};
    uint8_t m_n_siid = 0;
    uint16_t m_total_siid_bits = 0;
    std::vector<uint8_t> m_siid_table;
    std::vector<uint8_t> m_siid_flags;
};

// One option of a device's option block (ICB) and where its backup copy keeps it: the option's
// bits in the ICB image and in the 64-bit backup word. keep: the option's ICB bits stay as they
// are when the ICB is rebuilt from its backup.
struct PGMIO_PCF_OPTIONS {
    int32_t id = 0;
    uint32_t icb_address = 0;
    uint16_t icb_bit_count = 0;
    uint8_t backup_bit_count = 0;
    uint16_t backup_address = 0;
    uint8_t keep = 0;
};

// Flash geometry of a SOKUS configuration device for one silicon ID: where its erase blocks
// start (16-bit word addresses, ascending, the first 0) and the word address below which an
// erase may finish with the ISC re-entered at once.
class PGMIO_SOKUS_CONSTANTS {
  public:
    uint16_t get_silicon_id() const { return m_silicon_id; }
    uint16_t get_block_count() const { return static_cast<uint16_t>(m_blocks.size()); }
    const uint32_t* get_block_addresses() const { return m_blocks.data(); }
    uint32_t get_word_limit() const { return m_word_limit; }

    uint16_t m_silicon_id = 0;
    std::vector<uint32_t> m_blocks;
    uint32_t m_word_limit = 0;
};

// One NAND flash part (data/nand_flash.json) that a CFI density device stands for, as the NAND
// loader identifies it: the READ ID answer and the geometry.
struct PGMIO_NAND_CONSTANTS {
    struct SIID {
        uint8_t manufacturer = 0;
        uint8_t device = 0;
    };
    std::string m_name;
    SIID m_siid;
    uint32_t m_nand_total_block = 0;
    uint32_t m_nand_total_page_per_block = 0;
    uint32_t m_nand_bus_width = 0;                       // 8 or 16
    uint32_t m_nand_single_page_size_spare = 0;          // spare words per page
    uint32_t m_nand_bad_block_info_location = 0;         // 1-based spare byte of the factory marker
    bool m_nand_numonyx_compatible_command_set = false;  // small-page command set
};

// Programming-configuration constants of one device tree.
class PGMIO_PCF_FILE_INFO {
  public:
    const std::string& get_name() const { return m_name; }
    const PGMIO_JTAG_CONSTANTS* get_jtag_constants() const { return &m_jtag; }
    // The current parameter record. A tree with silicon-ID candidates may hold one record per
    // candidate, one after the other; set_parameters selects one of them.
    const PGMIO_PCF_PARAMETERS* get_pcf_parameters() const {
        return &m_parameters[m_parameter_index];
    }
    PGMIO_PCF_PARAMETERS* get_pcf_parameters() { return &m_parameters[m_parameter_index]; }
    unsigned get_n_parameter_records() const { return static_cast<unsigned>(m_parameters.size()); }
    // Null past the end.
    const PGMIO_PCF_PARAMETERS* get_parameter_record(unsigned index) const {
        return index < m_parameters.size() ? &m_parameters[index] : nullptr;
    }
    // False (and no change) for a pointer that is not one of this tree's records.
    bool set_parameters(const PGMIO_PCF_PARAMETERS* record);

    // Row-organised CPLD data (docs/file-formats.md); absent on other devices' records.
    bool has_cpld_records() const { return m_has_cpld; }
    const PGMIO_DEVICE_CONSTANTS* get_device_constants() const { return &m_constants; }
    const PGMIO_PCF_FIELD* get_data_fields() const { return m_fields.data(); }
    unsigned get_n_fields() const { return static_cast<unsigned>(m_fields.size()); }
    // Silicon-ID candidates: get_sid_words_per_candidate() values per candidate, candidate c's
    // from index c * W.
    const uint16_t* get_sid_values() const { return m_sid_values.data(); }
    unsigned get_n_sid_values() const { return m_n_sid_candidates; }
    // W: the words of the data fields that hold silicon-ID words.
    unsigned get_sid_words_per_candidate() const;
    // 32-bit mask of GIA bit g (0 past the end).
    uint32_t get_gia_mask(unsigned g) const { return g < m_gia_masks.size() ? m_gia_masks[g] : 0; }
    unsigned get_n_gia_masks() const { return static_cast<unsigned>(m_gia_masks.size()); }
    uint32_t get_jtag_idcode() const { return m_idcode; }
    uint32_t get_jtag_idmask() const { return m_idmask; }
    uint64_t get_device_bit_count() const { return m_device_bit_count; }
    const PGMIO_ASC_INFO& get_asc_info() const { return m_asc; }
    // Null when this entry has no NABISU flash constants.
    const PGMIO_TIKIS_CONSTANTS* get_tikis_constants() const {
        return m_has_tikis ? &m_tikis : nullptr;
    }
    // The SOKUS constant set of a silicon ID the file supports (null when it supports none);
    // the supported sets in the database's order.
    const PGMIO_SOKUS_CONSTANTS* get_sokus_constants(uint16_t silicon_id) const {
        for (const PGMIO_SOKUS_CONSTANTS& c : m_sokus)
            if (c.m_silicon_id == silicon_id)
                return &c;
        return nullptr;
    }
    const std::vector<PGMIO_SOKUS_CONSTANTS>& get_sokus_constant_sets() const { return m_sokus; }
    // Null when this entry has no internal-flash constants.
    const PGMIO_INTERNAL_FLASH_CONSTANTS* get_internal_flash_constants() const {
        return m_has_internal_flash ? &m_internal_flash : nullptr;
    }
    // NAND parts of a CFI density device (empty for other devices).
    const std::vector<PGMIO_NAND_CONSTANTS>& get_nand_constants_list() const {
        return m_nand_constants;
    }

    std::string m_name;
    PGMIO_JTAG_CONSTANTS m_jtag;
    std::vector<PGMIO_PCF_PARAMETERS> m_parameters = std::vector<PGMIO_PCF_PARAMETERS>(1);
    unsigned m_parameter_index = 0;
    bool m_has_cpld = false;
    PGMIO_DEVICE_CONSTANTS m_constants;
    std::vector<PGMIO_PCF_FIELD> m_fields;
    std::vector<uint16_t> m_sid_values;
    unsigned m_n_sid_candidates = 0;
    std::vector<uint32_t> m_gia_masks;
    // The database's mapped-data template of this tree (patterns absent).
    PGMIO_PCF_MAPPED_DATA m_mapped_template;
    uint32_t m_idcode = 0;
    uint32_t m_idmask = 0;
    uint64_t m_device_bit_count = 0;
    PGMIO_ASC_INFO m_asc;
    bool m_has_internal_flash = false;
    PGMIO_INTERNAL_FLASH_CONSTANTS m_internal_flash;
    bool m_has_tikis = false;
    // The option records of the device's option block; null when the entry has none.
    const std::vector<PGMIO_PCF_OPTIONS>* get_options_list() const {
        return m_has_options ? &m_options : nullptr;
    }
    bool m_has_options = false;
    std::vector<PGMIO_PCF_OPTIONS> m_options;
    PGMIO_TIKIS_CONSTANTS m_tikis;
    std::vector<PGMIO_SOKUS_CONSTANTS> m_sokus;
    std::vector<PGMIO_NAND_CONSTANTS> m_nand_constants;
};

// The programming-configuration records of the database, by device name.
class PGM_PCF_CONTAINER {
  public:
    // The default database's records (null when it failed to load).
    static const PGM_PCF_CONTAINER* get_instance();
    // Records of a device (any case of its name); empty when it has none.
    const std::vector<PGMIO_PCF_FILE_INFO*>& get_pcf_file_info(const std::string& name) const;
    void add(const std::string& name, std::unique_ptr<PGMIO_PCF_FILE_INFO> record);

  private:
    std::vector<std::unique_ptr<PGMIO_PCF_FILE_INFO>> m_owned;
    std::vector<std::pair<std::string, std::vector<PGMIO_PCF_FILE_INFO*>>> m_by_name;
};

// An element's working copy of its device trees, with the current tree, each tree's mapped
// data, and the programming image (the fuse image) the trees map.
class PGMIO_PCF_INFO {
  public:
    PGMIO_PCF_INFO() = default;
    PGMIO_PCF_INFO(const PGMIO_PCF_INFO& other);
    PGMIO_PCF_INFO& operator=(const PGMIO_PCF_INFO& other);

    unsigned get_n_trees() const { return static_cast<unsigned>(m_trees.size()); }
    // Null past the end.
    PGMIO_PCF_FILE_INFO* get_tree(unsigned index) const;
    PGMIO_PCF_MAPPED_DATA* get_mapped_tree(unsigned index) const;
    unsigned get_device_tree() const { return m_device_tree; }
    // False (and no change) for an index past the end.
    bool set_device_tree(unsigned index);
    void add_tree(const PGMIO_PCF_FILE_INFO& tree);
    void add_tree(const PGMIO_PCF_FILE_INFO& tree, const PGMIO_PCF_MAPPED_DATA& mapped);

    // The programming image: the pattern words of the rows that have them, row by row, each a
    // 32-bit little-endian word (docs/file-formats.md).
    const uint8_t* get_jed_buf() const { return m_jed.data(); }
    uint64_t get_jed_bits_size() const { return m_jed_bits; }
    void set_jed(std::vector<uint8_t> bytes, uint64_t bits);
    // Rebuilds the image from the pattern words of a tree; false for a tree past the end.
    bool svf_update_tree(unsigned tree);
    // Fills a tree's pattern words from the image; false when the image does not hold exactly
    // the tree's pattern words.
    bool load_patterns(unsigned tree);

  private:
    std::vector<std::unique_ptr<PGMIO_PCF_FILE_INFO>> m_trees;
    std::vector<std::unique_ptr<PGMIO_PCF_MAPPED_DATA>> m_mapped;
    unsigned m_device_tree = 0;
    std::vector<uint8_t> m_jed;
    uint64_t m_jed_bits = 0;
};

// Device trees as JSON text (the "trees" list of a programming-file container).
class PGMIO_PCF_TREES {
  public:
    // Parses and checks the trees (a list, or an object with a "trees" list). The patterns are
    // taken from jed, which must hold exactly each tree's pattern words; a null jed leaves them
    // erased. False, with an error naming source, for a bad description.
    static bool from_json_text(const std::string& text, const std::string& source,
                               const uint8_t* jed, uint64_t jed_bits, PGMIO_PCF_INFO* out,
                               std::string* error);
    static std::string to_json_text(const PGMIO_PCF_INFO& trees);
};

// What a pin does while its device is in ISP under the I/O clamp.
enum PGM_PIN_STATE : uint8_t {
    PGM_PIN_HOLD = 0,  // stays as the boundary-scan register captured it
    PGM_PIN_LOW,
    PGM_PIN_HIGH,
    PGM_PIN_TRISTATE,
};

// Boundary-scan register of a device: 3 bits per cell (input, output enable, output at the
// offsets below), and whether the device can hold its I/Os by it while in ISP (the I/O clamp).
class PGM_JTAG_BSR {
  public:
    unsigned n_bsr_cells() const { return m_cells; }
    bool use_isp_clamp() const { return m_use_clamp; }
    // Offsets of the bits inside a cell; every cell kind (the argument) has the same.
    unsigned get_oe_offset(int) const { return m_oe_offset; }
    unsigned get_output_offset(int) const { return m_output_offset; }
    // "IO<cell>" unless the database names the pin; "" past the end.
    std::string get_pin_name(unsigned cell) const;
    // Turns a captured register (3 x cells bits) into the vector that holds the I/Os through
    // ISP: a cell without a pin state drives the level it captured, with its output enable as
    // captured; a cell with one drives it (low, high) or lets the pin float (tri-state).
    void make_bsr_vector(PGM_BIT_ARRAY& bits, int) const;
    // Cell whose pin has this name (get_pin_name), -1 when none has.
    int find_pin(const std::string& name) const;

    unsigned m_cells = 0;
    bool m_clamp_capable = false;
    bool m_use_clamp = false;  // set per element: capable and asked for
    unsigned m_oe_offset = 1;
    unsigned m_output_offset = 2;
    std::vector<std::string> m_pin_names;
    // Per cell, from the element's pin-state file (PGM_PIN_STATE); empty: every I/O held.
    std::vector<uint8_t> m_pin_states;
};

class PGM_DEVICE {
  public:
    const std::string& get_name() const { return m_name; }
    const char* name() const { return m_name.c_str(); }
    DEV_DEVICE_ENUM get_device_number() const { return m_number; }
    unsigned get_family_type() const { return m_family; }
    unsigned get_user_family_type() const { return m_user_family; }
    unsigned get_die_type() const { return m_die_type; }
    unsigned get_pkg_type() const { return m_pkg_type; }
    unsigned get_n_pins() const { return m_pins; }
    const PGM_JTAG_INFO* jtag_info() const { return &m_jtag; }
    const PGMIO_DEVICE_INFO* get_info() const { return m_info; }
    const PGM_PCF_CONTAINER* get_pcf_info() const { return m_pcf; }
    // Configuration bitstream and IOCSR sizes of an SRAM-configured device (0 for others).
    uint64_t get_bitstream_bits() const { return m_bitstream_bits; }
    uint32_t get_iocsr_bits() const { return m_iocsr_bits; }
    // Size of the device's non-volatile memory in bits (0 when it has none).
    uint64_t get_flash_bits() const { return m_flash_bits; }
    // Null when the database gives no boundary-scan register.
    const PGM_JTAG_BSR* get_jtag_bsr() const { return m_has_bsr ? &m_bsr : nullptr; }
    bool is_user_device() const { return m_user; }
    // A SOKUS-family device that sits behind a debug hub (a VDNE device).
    bool is_tks_sokus() const { return m_tks_sokus; }

    std::string m_name;
    DEV_DEVICE_ENUM m_number = 0;
    unsigned m_family = 0;
    unsigned m_user_family = 0;
    unsigned m_die_type = 0;
    unsigned m_pkg_type = 0;
    unsigned m_pins = 0;
    PGM_JTAG_INFO m_jtag;
    const PGMIO_DEVICE_INFO* m_info = nullptr;
    const PGM_PCF_CONTAINER* m_pcf = nullptr;
    uint64_t m_bitstream_bits = 0;
    uint32_t m_iocsr_bits = 0;
    uint64_t m_flash_bits = 0;
    bool m_has_bsr = false;
    PGM_JTAG_BSR m_bsr;
    bool m_user = false;
    bool m_tks_sokus = false;
};

// A loaded device database. Loading checks every entry and refuses the whole file, naming
// the entry, when one is malformed or inconsistent.
class PGM_DEVICE_DATABASE {
  public:
    // Also takes the NAND flash parts from nand_flash.json beside the file, when there is one.
    static std::unique_ptr<PGM_DEVICE_DATABASE> load_from_file(const std::string& path,
                                                               std::string* error);
    // Adds the NAND flash parts of a nand_flash.json text to the CFI density devices (refused
    // whole, naming the part, when one is malformed).
    bool add_nand_parts(const std::string& text, const std::string& source, std::string* error);
    static std::unique_ptr<PGM_DEVICE_DATABASE> load_from_text(const std::string& text,
                                                               const std::string& source,
                                                               std::string* error);
    // The database file used by default: $TAMSEL_DATA_DIR/devices.json, else the built-in data
    // directory.
    static std::string default_path();

    // Any case of the name.
    PGM_DEVICE* find(const std::string& name) const;
    PGM_DEVICE* find(DEV_DEVICE_ENUM number) const;
    // First device (in database order) whose IDCODE list matches.
    PGM_DEVICE* find_by_idcode(uint32_t idcode) const;
    // "" for a number without a family.
    std::string family_name(unsigned family) const;
    const std::vector<PGMIO_DEVICE_INFO>& info_records() const { return m_info; }
    const PGMIO_DEVICE_INFO* find_info(const std::string& name) const;
    unsigned n_devices() const { return static_cast<unsigned>(m_devices.size()); }
    const PGM_DEVICE* device(unsigned index) const {
        return index < m_devices.size() ? m_devices[index].get() : nullptr;
    }
    const PGM_PCF_CONTAINER* pcf_container() const { return &m_pcf; }

  private:
    friend class PGM_DEVICE_DATABASE_LOADER;
    std::array<std::string, DEV_FAMILY_MAX> m_family_names;
    std::vector<PGMIO_DEVICE_INFO> m_info;
    std::vector<std::unique_ptr<PGM_DEVICE>> m_devices;
    PGM_PCF_CONTAINER m_pcf;
};

// The process-wide device index over the default database, plus devices made at run time for
// IDCODEs the database does not know.
class PGM_DEVICE_INDEX {
  public:
    // Null when unknown (also when the database could not be loaded; see load_error).
    static PGM_DEVICE* lookup_device(const std::string& name);
    static PGM_DEVICE* lookup_device(DEV_DEVICE_ENUM number);
    // Whether the named device is a VDNE device (false when unknown).
    static bool is_tks_sokus_device(const std::string& name);
    // The database device whose IDCODE matches, else a user device for this IDCODE: an existing
    // one, or (when create) a new one of family DEV_FAMILY_UNKNOWN named "UNKNOWN_%08X". Every
    // call that returns a user device must be paired with remove_user_device.
    static PGM_DEVICE* lookup_unknown_device(uint32_t idcode, bool create, uint32_t ir_length = 0);
    // Releases a user device from lookup_unknown_device; false for a database device.
    static bool remove_user_device(PGM_DEVICE* device);
    static unsigned n_user_devices();
    // The loaded database (null when it failed to load).
    static const PGM_DEVICE_DATABASE* database();
    // Why the default database failed to load ("" when it loaded).
    static std::string load_error();
};
