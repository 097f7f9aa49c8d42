// Programming-file reader: container files, raw SRAM bitstreams and the bitstream checker.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kelvo/pgmio_file.h"
#include "kelvo/sram_bitstream.h"

// Reads the same bytes as a programming file under two names, then runs the raw bitstream checker
// on them whether or not either read succeeded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const char* name : {"fuzz.tpf", "fuzz.tsb"}) {
        PGMIO_BITFIELD* bf = nullptr;
        PGM_DEVICE* dev = nullptr;
        std::string error;
        if (PGMIO_DEVICE_FILE_READER::read_bytes(data, size, name, &bf, &dev, &error)) {
            // After a successful read the bitfield is freed here, at the end of each pass.
            std::unique_ptr<PGMIO_BITFIELD> owned(bf);
            // Touch every section byte the reader promised.
            volatile uint8_t sink = 0;
            for (unsigned i = 0; i < bf->get_n_sections(); ++i) {
                const uint8_t* p = bf->get_sec_base_address(i);
                for (uint64_t k = 0; k < bf->get_section(i)->byte_size(); ++k)
                    sink = sink ^ p[k];
            }
        }
    }
    SRAM_BITSTREAM_INFO info;
    sram_bitstream_check(data, size * 8, &info);
    // Dropping three bits makes the stream end inside a byte: one byte gives 5 bits. With size 0
    // the subtraction would wrap to a huge length.
    if (size)
        sram_bitstream_check(data, size * 8 - 3, &info);
    return 0;
}
