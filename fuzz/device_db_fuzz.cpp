// Device database, then the lookups the engine makes in it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_util.h"
#include "kelvo/pgm_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto db = PGM_DEVICE_DATABASE::load_from_text(text, "fuzz.json", &error);
    if (!db) {
        if (error.empty())
            fuzz_finding("device database refused without a reason");
        return 0;
    }
    for (unsigned i = 0; i < db->n_devices(); ++i) {
        const PGM_DEVICE* d = db->device(i);
        if (!d)
            fuzz_finding("device index inside the count gives no device");
        if (!db->find(d->get_name()))
            fuzz_finding("a loaded device is not found by its name");
        (void)db->find(d->get_device_number());
        (void)db->family_name(d->get_family_type());
        const PGM_JTAG_INFO* jtag = d->jtag_info();
        for (unsigned k = 0; k < jtag->n_idcodes(); ++k)
            (void)db->find_by_idcode(jtag->idcode(k).value);
        for (unsigned k = 0; k < PGM_INSTR_MAX; ++k)
            (void)jtag->instr(k);
        (void)db->pcf_container()->get_pcf_file_info(d->get_name());
    }
    return 0;
}
