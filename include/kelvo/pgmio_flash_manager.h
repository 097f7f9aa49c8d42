// Serial-flash database: the serial configuration flashes the flash algorithms know
// (data/serial_flash.json) and, per device of a run, which record its attached flash was
// identified as.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One known flash. Identification bytes: index 0 = capacity (or the one-byte silicon ID),
// 1 = memory type, 2 = manufacturer, as the JEDEC answer gives them in reverse order.
struct PGMIO_SFL_FLASH_INFO {
    std::string manufacturer_name;
    std::string device_name;
    uint8_t silicon_id = 0;  // identified by its silicon ID (0xAB) rather than JEDEC
    uint8_t memory_id = 0;
    uint8_t memory_id_index = 0;
    uint8_t memory_type = 0;
    uint8_t memory_type_index = 0xFF;  // 0xFF: not compared
    uint8_t mfc_id = 0;
    uint8_t mfc_id_index = 0;
    uint8_t morvix_id = 0;  // silicon-ID value shown to the user
    uint8_t default_dev = 0;
    std::string ini;
    uint8_t extended_mode = 0;
    uint8_t micron_flow = 0;
    uint8_t spansion_flow = 0;
    uint8_t startup_protected = 0;
    uint8_t aai_mode = 0;
    uint8_t flag_status = 0;
    uint8_t die_count = 1;
    uint32_t device_bit_size = 0;
    uint32_t device_sector_byte = 0;
    uint8_t half_size = 0;
    uint8_t byte4_addressing = 0;
    uint32_t bulk_erase_time = 0;
    uint32_t sec_erase_time = 0;
    uint32_t program_utime = 0;
    uint8_t protection_mask = 0;
    uint8_t protection_value = 0;
    uint8_t unprotect_value = 0;
    uint8_t protection_division = 0;
    uint8_t bottom_value = 0;
};

class PGMIO_FLASH_MANAGER {
  public:
    static constexpr unsigned UNMAPPED = 0xFFFFFFFFu;

    // With load_database the default database is loaded (once per process and file); every one
    // of the n_devices mapping slots starts unmapped. The last two arguments select nothing.
    PGMIO_FLASH_MANAGER(bool load_database, unsigned n_devices, bool = false, bool = false);

    // Parses a database file; false with a reason naming the file and the record.
    static bool load_database_file(const std::string& path,
                                   std::vector<PGMIO_SFL_FLASH_INFO>* records, std::string* error);
    static bool load_database_text(const std::string& text, const std::string& source,
                                   std::vector<PGMIO_SFL_FLASH_INFO>* records, std::string* error);
    // $TAMSEL_DATA_DIR/serial_flash.json, else the built-in data directory.
    static std::string default_path();

    // The records in database order (null when none loaded).
    const PGMIO_SFL_FLASH_INFO* get_flash_database() const;
    unsigned get_flash_database_size() const;
    // Why the database did not load ("" when it did or none was asked for).
    const std::string& get_load_error() const { return m_load_error; }
    // Replaces the records (tests and tools with their own tables).
    void set_flash_database(std::vector<PGMIO_SFL_FLASH_INFO> records);

    unsigned get_n_devices() const { return static_cast<unsigned>(m_mapping.size()); }

    // Unmaps the device, then maps it to the first record matching id[0..2]; true when one did.
    bool flash_id_database_mapping(bool by_silicon_id, unsigned device, const uint8_t id[3]);
    // Maps the device to a record index (UNMAPPED unmaps; a bad index is an internal error).
    void set_flash_mapping_index(unsigned device, unsigned index);
    // The device's record index. Unmapped: UNMAPPED with allow_unmapped, else internal error.
    unsigned get_flash_mapping_index(unsigned device, bool allow_unmapped) const;
    // The mapped record of a device (internal error when unmapped).
    const PGMIO_SFL_FLASH_INFO& mapped_record(unsigned device) const;

    // Fields of the device's mapped record (internal error when unmapped).
    std::string sfl_get_manufacturer_name(unsigned device) const;
    std::string sfl_get_device_name(unsigned device) const;
    uint8_t sfl_get_memory_id(unsigned device) const;
    uint8_t sfl_get_morvix_id(unsigned device) const;
    bool sfl_get_micron_flow(unsigned device) const;
    bool sfl_get_spansion_flow(unsigned device) const;
    bool sfl_get_startup_protected(unsigned device) const;
    bool sfl_get_aai_mode(unsigned device) const;
    bool sfl_get_flag_status(unsigned device) const;
    uint8_t sfl_get_die_count(unsigned device) const;
    uint32_t sfl_get_device_bit_size(unsigned device) const;
    uint32_t sfl_get_device_sector_byte(unsigned device) const;
    bool sfl_get_half_size(unsigned device) const;
    bool sfl_get_byte4_addressing(unsigned device) const;
    uint32_t sfl_get_bulk_erase_time(unsigned device) const;
    uint32_t sfl_get_sec_erase_time(unsigned device) const;
    uint32_t sfl_get_program_utime(unsigned device) const;
    uint8_t sfl_get_protection_mask(unsigned device) const;
    uint8_t sfl_get_protection_value(unsigned device) const;
    uint8_t sfl_get_unprotect_value(unsigned device) const;
    uint8_t sfl_get_protection_division(unsigned device) const;
    uint8_t sfl_get_bottom_value(unsigned device) const;
    // The largest program_utime over the mapped devices (0 when none is mapped).
    uint32_t sfl_get_chain_longest_program_utime() const;

  private:
    std::shared_ptr<const std::vector<PGMIO_SFL_FLASH_INFO>> m_records;
    std::vector<unsigned> m_mapping;
    std::string m_load_error;
};
