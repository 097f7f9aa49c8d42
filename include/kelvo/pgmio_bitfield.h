// Programming data of one chain element: named sections of raw bytes, plus the STAPL byte
// buffer and the few file-wide values a programming file carries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class PGMIO_PCF_INFO;

struct PGMIO_SECTION {
    std::string name;      // "sram", "cfm", "ufm", "key", "fuse", ...
    uint64_t address = 0;  // where the section goes in the device
    uint64_t bit_size = 0;
    uint64_t offset = 0;  // byte offset in the bitfield's data
    // Flash data for a parallel flash loader: the loader version the data were made for (the
    // loader must be at least this version); 0: any.
    uint32_t pfl_ip_version = 0;
    uint64_t byte_size() const { return (bit_size + 7) / 8; }
};

// A flash or memory block behind the device that a programming file names (an indirect
// configuration file: the device's flash through a loader). The chain element made from the
// file gets it as a child, with no operations until the caller asks for some.
struct PGMIO_FILE_CHILD {
    unsigned kind = 4;  // block kind; 4 = flash behind a loader
    std::string device;
    std::string display_name;
    bool operator==(const PGMIO_FILE_CHILD&) const = default;
};

class PGMIO_BITFIELD {
  public:
    PGMIO_BITFIELD() = default;
    // A zeroed bitfield of n_bits ("main", address 0), e.g. for examined data; with ufm_bits a
    // second section "ufm" of that size holds the user flash. The other arguments are kept for
    // callers that pass the full set; they select nothing.
    PGMIO_BITFIELD(const std::string& creator, uint64_t n_bits, bool = false, uint32_t = 0,
                   bool = false, uint32_t ufm_bits = 0, bool = false, uint32_t = 0, bool = false);

    const std::string& get_creator() const { return m_creator; }
    const std::string& get_device_name() const { return m_device_name; }
    void set_device_name(const std::string& name) { m_device_name = name; }
    const std::string& get_kind() const { return m_kind; }
    void set_kind(const std::string& kind) { m_kind = kind; }

    // All section bytes, sections one after the other in offset order.
    uint8_t* get_base_address() { return m_data.data(); }
    const uint8_t* get_base_address() const { return m_data.data(); }
    uint64_t get_byte_size() const { return m_data.size(); }
    // Sum of the sections' bit sizes.
    uint64_t get_bit_size() const;

    unsigned get_n_sections() const { return static_cast<unsigned>(m_sections.size()); }
    const PGMIO_SECTION* get_section(unsigned index) const {
        return index < m_sections.size() ? &m_sections[index] : nullptr;
    }
    // -1 when absent.
    int find_section(const std::string& name) const;
    // Appends a section; data may be null (zeroed). Returns its index.
    unsigned add_section(const std::string& name, uint64_t address, const uint8_t* data,
                         uint64_t bit_size);
    // Section i's bytes, bits and device address (null / 0 past the end).
    uint8_t* get_sec_base_address(unsigned index);
    const uint8_t* get_sec_base_address(unsigned index) const;
    uint64_t get_sec_bit_size(unsigned index) const;
    uint64_t get_sec_start_address(unsigned index) const;
    uint32_t get_sec_pfl_ip_version(unsigned index) const;
    // False past the end.
    bool set_sec_pfl_ip_version(unsigned index, uint32_t version);
    // Copies section-size bytes from data into section i; false past the end.
    bool init_sec_bitfield(const uint8_t* data, unsigned index);

    // The user flash of a CPLD that has one: the section named "ufm" (null / 0 when absent).
    uint8_t* get_unvm_base_address() { return area("ufm"); }
    const uint8_t* get_unvm_base_address() const;
    uint64_t get_unvm_bit_size() const { return area_bits("ufm"); }

    // STAPL byte-code or source of a STAPL programming file.
    const std::vector<uint8_t>& get_jam_buffer() const { return m_jam; }
    void set_jam_buffer(std::vector<uint8_t> bytes) { m_jam = std::move(bytes); }
    // Bits 0x04 PROGRAM, 0x08 CONFIGURE, 0x20 KEY_PROGRAM, 0x40 KEY_CONFIGURE, 0x80 key secure.
    uint32_t get_jam_device_type() const { return m_jam_device_type; }
    void set_jam_device_type(uint32_t bits) { m_jam_device_type = bits; }

    // Key and fuse areas are the sections named "key" and "fuse" (null when absent). Their
    // bytes are wiped when the bitfield goes.
    uint8_t* get_key_area() { return area("key"); }
    uint64_t get_key_bit_size() const { return area_bits("key"); }
    uint8_t* get_fuse_area() { return area("fuse"); }
    // LOKUDA key data: the backup address (3 bytes, as the address register takes them), the
    // four backup words (16 bytes) and the 32 option-block words (128 bytes); sections
    // "pb_ekp_address", "pb_ekp_backup" and "pb_ekp_icb". Null when absent or too short.
    const uint8_t* get_pb_ekp_backup_address() const { return key_part("pb_ekp_address", 3); }
    const uint8_t* get_pb_ekp_backup_data() const { return key_part("pb_ekp_backup", 16); }
    const uint8_t* get_pb_ekp_icb_data() const { return key_part("pb_ekp_icb", 128); }
    uint64_t get_fuse_bit_size() const { return area_bits("fuse"); }

    // Device trees a CPLD programming file carries (null for other files). The chain element
    // takes its working copy from them.
    const PGMIO_PCF_INFO* get_pcf_trees() const { return m_trees.get(); }
    void set_pcf_trees(std::shared_ptr<const PGMIO_PCF_INFO> trees) { m_trees = std::move(trees); }

    // Where an examined image keeps its option block, configuration image(s) and user flash:
    // "bICB <start> <bits>;mCFM0 <start> <bits>;..." (hexadecimal, eight digits each).
    const std::string& get_flash_mapping_text() const { return m_flash_mapping; }
    void set_flash_mapping_text(const std::string& text) { m_flash_mapping = text; }

    uint32_t get_tck_freq() const { return m_tck_freq; }
    void set_tck_freq(uint32_t hz) { m_tck_freq = hz; }
    bool is_nabisu_automotive() const { return m_automotive; }
    void set_nabisu_automotive(bool v) { m_automotive = v; }

    // Children and element flags (by chain-file flag name) the file gives its element.
    const std::vector<PGMIO_FILE_CHILD>& get_file_children() const { return m_children; }
    void add_file_child(PGMIO_FILE_CHILD child) { m_children.push_back(std::move(child)); }
    const std::vector<std::pair<std::string, uint32_t>>& get_file_flags() const { return m_flags; }
    void set_file_flag(const std::string& name, uint32_t value);

    ~PGMIO_BITFIELD();
    PGMIO_BITFIELD(const PGMIO_BITFIELD&) = default;
    PGMIO_BITFIELD& operator=(const PGMIO_BITFIELD&) = default;

  private:
    uint8_t* area(const char* name);
    uint64_t area_bits(const char* name) const;
    const uint8_t* key_part(const char* name, uint64_t bytes) const;

    std::string m_creator;
    std::string m_device_name;
    std::string m_kind;
    std::vector<uint8_t> m_data;
    std::vector<PGMIO_SECTION> m_sections;
    std::vector<uint8_t> m_jam;
    uint32_t m_jam_device_type = 0;
    std::shared_ptr<const PGMIO_PCF_INFO> m_trees;
    uint32_t m_tck_freq = 0;
    bool m_automotive = false;
    std::string m_flash_mapping;
    std::vector<PGMIO_FILE_CHILD> m_children;
    std::vector<std::pair<std::string, uint32_t>> m_flags;
};
