// The user's own parallel NOR flash list: flashes the built-in CFI flash database does not know,
// with the programming times to use for them. Kept as user_flash.json (docs/file-formats.md).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One user-defined flash. Times in microseconds; both buffer times 0: no buffer programming.
struct FLASH_DEVICE {
    uint32_t device_code = 0;
    std::string name;
    uint32_t manufacturer = 0;
    uint32_t extended_id = 0;  // AMD extended codes: code 1 << 16 | code 2
    bool talvo = false;        // Talvo command set, else AMD
    uint32_t word_typical_time = 0;
    uint32_t word_max_time = 0;
    uint32_t buffer_typical_time = 0;
    uint32_t buffer_max_time = 0;
};

class PGM_USER_FLASH {
  public:
    // The list in the file, in file order. A missing file is an empty list; a file that cannot
    // be read or is malformed gives an empty list and the reason in *error (one bad entry
    // refuses the whole file).
    static std::vector<FLASH_DEVICE> get_user_defined_flash(const std::string& path,
                                                            std::string* error);
    // Parses list text; false with the reason naming the entry.
    static bool parse(const std::string& text, const std::string& source,
                      std::vector<FLASH_DEVICE>* list, std::string* error);
    // user_flash.json beside the given settings file (the user-profile file).
    static std::string path_beside(const std::string& settings_file);

    static constexpr unsigned kMaxEntries = 256;
    static constexpr unsigned kMaxNameLength = 64;
    static constexpr uint64_t kMaxFileBytes = 1 << 20;
};
