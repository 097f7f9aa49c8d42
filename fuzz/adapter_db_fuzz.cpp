// Adapter database, then the lookups the socket set-ups make in it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "kelvo/pgmio_adapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<PGMIO_ADAPTER_MAPPING> adapters;
    std::string error;
    if (!PGMIO_ADAPTER_MANAGER::load_database_text(text, "fuzz.json", &adapters, &error)) {
        if (error.empty())
            fuzz_finding("adapter database refused without a reason");
        return 0;
    }
    for (const PGMIO_ADAPTER_MAPPING& a : adapters) {
        if (a.get_channel_count() > PGMIO_ADAPTER_MAPPING::MAX_CHANNELS)
            fuzz_finding("more channels than a sense can cover");
        for (const PGMIO_CHANNEL_PIN_PAIR& p : *a.get_channel_pin_list()) {
            if (p.channel < 1 || unsigned(p.channel) >= a.get_channel_count())
                fuzz_finding("a pin on a channel the adapter lacks");
            if (a.get_pin_to_channel(p.pin) < 1)
                fuzz_finding("a listed pin has no channel");
        }
        for (const PGMIO_ADAPTER_DIE& d : a.m_dies) {
            if (!a.is_die_type_supported(d.die_type) || a.get_p2c_list(d.die_type) == nullptr)
                fuzz_finding("a listed die is not found");
            for (const auto* list : {a.get_sdin_list(d.die_type), a.get_rdin_list(d.die_type),
                                     a.get_sco_list(d.die_type)}) {
                if (list == nullptr)
                    continue;
                for (const PGMIO_CHANNEL_MASK& e : *list)
                    if (e.channel < 1 || e.channel > 255 || e.mask == 0)
                        fuzz_finding("a serial or row pin outside one channel byte");
            }
            for (unsigned n : d.pin_counts)
                if (!a.is_device_supported(d.die_type, n))
                    fuzz_finding("a listed package is not supported");
        }
    }
    return 0;
}
