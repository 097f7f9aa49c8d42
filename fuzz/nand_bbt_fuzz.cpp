// The NAND loader's bad-block table as read from a flash: a geometry from the first bytes, the
// table image from the rest.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_util.h"
#include "parallel_flash/pgme_npfl_algorithm.h"

// Turns six header bytes into a flash size and a reserved area inside it, parses the rest as the
// table, and checks the count and range of the entries in an accepted result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) {
        return 0;
    }
    // The + 1 keeps total between 1 and 65536, so the modulo below never divides by zero.
    const std::uint32_t total = (std::uint32_t{data[0]} << 8 | data[1]) + 1;
    const std::uint32_t first = (std::uint32_t{data[2]} << 8 | data[3]) % total;
    // Since first < total, the divisor is at least 1 and last stays below total: total 16, first
    // 10 and offset 9 give 10 + 9 % 6 = 13.
    const std::uint32_t last = first + (std::uint32_t{data[4]} << 8 | data[5]) % (total - first);
    std::vector<std::uint32_t> bad;
    std::vector<std::uint32_t> replacement;
    bool complete = false;
    if (!PGME_NPFL_ALGORITHM::parse_bad_block_table(data + 6, size - 6, total, first, last, bad,
                                                    replacement, &complete)) {
        return 0;
    }
    if (bad.size() != replacement.size() || bad.size() > last - first) {
        fuzz_finding("a table with more entries than the reserved area");
    }
    for (std::size_t i = 0; i < bad.size(); ++i) {
        if (bad[i] >= total || replacement[i] < first || replacement[i] > last) {
            fuzz_finding("an entry outside the flash or the reserved area");
        }
    }
    return 0;
}
