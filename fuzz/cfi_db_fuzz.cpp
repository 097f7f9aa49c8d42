// CFI flash database: every record that loads must give a density the look-up can use.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "kelvo/pgmio_cfi_constants.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<PGMIO_CFI_CONSTANTS> records;
    std::string error;
    if (!pgmio_parse_cfi_constants(text, "fuzz.json", &records, &error)) {
        if (error.empty())
            fuzz_finding("CFI flash database refused without a reason");
        return 0;
    }
    for (const auto& r : records) {
        if (r.name.empty())
            fuzz_finding("a record without a name was accepted");
        if (r.buffer_size != 0 && (r.buffer_size & (r.buffer_size - 1)) != 0)
            fuzz_finding("a write buffer that is not a power of two");
    }
    return 0;
}
