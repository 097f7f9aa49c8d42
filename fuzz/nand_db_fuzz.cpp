// NAND flash parts (nand_flash.json) added to the device database, then the identification
// look-up the NAND loader makes in them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_util.h"
#include "kelvo/pgm_device.h"

// Adds the input as NAND parts to a freshly loaded database, then walks the NAND constants found
// under a range of CFI device codes. A refusal must carry a reason, and an accepted part must have
// a usable bus width and geometry.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Runs once per process: it stops early if the default database cannot load, and keeps only
    // the path.
    static const std::string base = [] {
        std::string error;
        auto db = PGM_DEVICE_DATABASE::load_from_file(PGM_DEVICE_DATABASE::default_path(), &error);
        if (!db)
            fuzz_finding("the default device database does not load");
        return PGM_DEVICE_DATABASE::default_path();
    }();
    std::string error;
    // Reloaded for each input, so parts added by one run cannot change the result of the next.
    auto db = PGM_DEVICE_DATABASE::load_from_file(base, &error);
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!db->add_nand_parts(text, "fuzz.json", &error)) {
        if (error.empty())
            fuzz_finding("NAND parts refused without a reason");
        return 0;
    }
    for (unsigned e = 3; e <= 10; ++e) {
        const PGM_DEVICE* d = db->find(DEV_DEVICE_CFI_BASE + e);
        if (!d)
            continue;
        const auto& trees = db->pcf_container()->get_pcf_file_info(d->get_name());
        if (trees.empty())
            continue;
        // Only the first tree of each device is checked; codes with no device or no tree were
        // skipped above.
        for (const PGMIO_NAND_CONSTANTS& c : trees.front()->get_nand_constants_list()) {
            if (c.m_nand_bus_width != 8 && c.m_nand_bus_width != 16)
                fuzz_finding("a NAND part with a bus width other than 8 or 16");
            if (c.m_nand_total_block == 0 || c.m_nand_total_page_per_block == 0)
                fuzz_finding("a NAND part without blocks or pages");
        }
    }
    return 0;
}
