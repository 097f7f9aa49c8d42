// CFI flash database (data/cfi_flash.json): the parallel NOR flashes the parallel flash loader
// knows, with the programming times it uses for them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One known flash. Times in microseconds; buffer size in bytes (0: no write buffer).
struct PGMIO_CFI_CONSTANTS {
    uint32_t id = 0;      // manufacturer << 16 | device code
    uint32_t ext_id = 0;  // AMD extended codes: code 1 << 16 | code 2
    std::string name;
    uint32_t word_typical_time = 0;
    uint32_t word_max_time = 0;
    uint32_t buffer_typical_time = 0;
    uint32_t buffer_max_time = 0;
    bool check_status = false;
    uint32_t buffer_size = 0;
    bool top_boot = false;
    uint32_t density = 0;  // Mbit of the whole part (both dies)
};

// The records of the flashes of one density (Mbit), in database order. The database is read
// once per process; a missing or malformed file gives no records (the reason in *error).
std::vector<PGMIO_CFI_CONSTANTS> pgmio_get_cfi_constants_list(uint32_t density_mbit,
                                                              std::string* error = nullptr);
// Parses database text; false with the reason naming the record.
bool pgmio_parse_cfi_constants(const std::string& text, const std::string& source,
                               std::vector<PGMIO_CFI_CONSTANTS>* records, std::string* error);
