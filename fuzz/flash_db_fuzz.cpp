// Serial-flash database, then identification against what was read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "kelvo/pgmio_flash_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<PGMIO_SFL_FLASH_INFO> records;
    std::string error;
    if (!PGMIO_FLASH_MANAGER::load_database_text(text, "fuzz.json", &records, &error)) {
        if (error.empty())
            fuzz_finding("flash database refused without a reason");
        return 0;
    }
    // Identify a flash by each record's own bytes; what maps must answer every getter.
    std::vector<std::vector<uint8_t>> ids;
    for (const auto& r : records) {
        std::vector<uint8_t> id(3, 0);
        if (r.memory_id_index < 3)
            id[r.memory_id_index] = r.memory_id;
        if (r.memory_type_index < 3)
            id[r.memory_type_index] = r.memory_type;
        if (r.mfc_id_index < 3)
            id[r.mfc_id_index] = r.mfc_id;
        ids.push_back(id);
    }
    PGMIO_FLASH_MANAGER manager(false, 1);
    manager.set_flash_database(std::move(records));
    for (size_t i = 0; i < ids.size() && i < 64; ++i) {
        for (bool by_silicon_id : {false, true}) {
            if (!manager.flash_id_database_mapping(by_silicon_id, 0, ids[i].data()))
                continue;
            if (manager.get_flash_mapping_index(0, false) >= manager.get_flash_database_size())
                fuzz_finding("mapped to a record that does not exist");
            (void)manager.sfl_get_device_name(0);
            (void)manager.sfl_get_device_bit_size(0);
            (void)manager.sfl_get_device_sector_byte(0);
            (void)manager.sfl_get_die_count(0);
            (void)manager.sfl_get_chain_longest_program_utime();
        }
    }
    return 0;
}
