// User flash list: whatever the text, a list that loads holds only entries the identification
// can use.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "kelvo/pgm_user_flash.h"

// Parses the input as a user flash list and checks the promises of the parser: a refusal gives a
// reason, and an accepted list respects the limits on entry count, name length, code width and
// timing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<FLASH_DEVICE> list;
    std::string error;
    if (!PGM_USER_FLASH::parse(text, "fuzz.json", &list, &error)) {
        if (error.empty())
            fuzz_finding("user flash list refused without a reason");
        return 0;
    }
    if (list.size() > PGM_USER_FLASH::kMaxEntries)
        fuzz_finding("more entries than a list may hold");
    // An empty list passes, since there is no entry to check.
    for (const FLASH_DEVICE& f : list) {
        if (f.name.empty() || f.name.size() > PGM_USER_FLASH::kMaxNameLength)
            fuzz_finding("a name of a length the list refuses");
        if (f.device_code > 0xFFFF || f.manufacturer > 0xFFFF)
            fuzz_finding("a code wider than 16 bits");
        // Equal typical and maximum times are accepted; word and buffer programming times are
        // compared separately, and either pair can fail the entry.
        if (f.word_typical_time > f.word_max_time || f.buffer_typical_time > f.buffer_max_time)
            fuzz_finding("a typical time above its maximum");
    }
    return 0;
}
