// Chain-file reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kelvo/pgmio_cdf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    std::vector<PGM_CHAIN_ELEMENT*> elements;
    std::string error;
    if (PGMIO_CDF::read_text(text, "fuzz.cdf", "/nonexistent", mode, elements, nullptr, false,
                             &error)) {
        // What was read must write back.
        (void)PGMIO_CDF::to_text(mode, elements);
    }
    for (auto* e : elements)
        delete e;
    return 0;
}
