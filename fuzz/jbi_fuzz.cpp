// STAPL byte-code file tables: header, symbol records with their compressed blocks, strings,
// notes; and the compressor round trip on the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "kelvo/pgmio_jbi.h"
#include "kelvo/pgmio_jbi_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) {
        return 0;
    }
    const int32_t n = int32_t(size);
    PGMIO_JBI_HEADER h;
    if (jbi_read_header(data, n, &h) == 0) {
        const uint32_t record = h.symbol_record_size();
        for (uint32_t i = 0; i < h.symbol_count && i < 4096; ++i) {
            const uint8_t* r = data + h.symbol_table + uint64_t(i) * record;
            const uint32_t name = h.version ? jbi_get_be32(r + 1) : (uint32_t(r[1]) << 8 | r[2]);
            (void)jbi_get_string(data, n, h, name);
            if ((r[0] & 0x1E) != 0x0E) {
                continue;
            }
            const uint64_t offset = uint64_t(h.data_section) + jbi_get_be32(r + 3 + 2 * h.version);
            const uint32_t dimension = jbi_get_be32(r + 7 + 2 * h.version);
            if (dimension < 4 || offset + dimension > size) {
                continue;
            }
            const uint32_t length = uint32_t(jbi_get_dword(data + offset));
            if (length > (1u << 22)) {
                continue;
            }
            std::vector<uint8_t> out(length);
            const int32_t produced = PGMIO_JBI_JTAG::jbi_uncompress(
                data + offset, int32_t(dimension), out.data(), int32_t(length), h.version);
            if (produced < -1 || produced > int32_t(length)) {
                fuzz_finding("uncompress claims more than its output");
            }
        }
        char value[64];
        for (const char* key : {"MAX_FREQUENCY", "NOM_FREQUENCY", "NEED_FREQUENCY_CONTROL"}) {
            (void)PGMIO_JBI_JTAG::jbi_get_note(data, n, nullptr, key, value, sizeof value);
        }
    }
    // The same bytes as an array: what the writer packs must unpack unchanged.
    const std::vector<uint8_t> plain(data, data + std::min<size_t>(size, 8192));
    const std::vector<uint8_t> block = PGMIO_JBI_WRITER::compress(plain);
    std::vector<uint8_t> back(plain.size());
    if (PGMIO_JBI_JTAG::jbi_uncompress(block.data(), int32_t(block.size()), back.data(),
                                       int32_t(back.size()), 1) != int32_t(plain.size()) ||
        back != plain) {
        fuzz_finding("compression round trip lost data");
    }
    // And as a raw block.
    std::vector<uint8_t> raw(256);
    (void)PGMIO_JBI_JTAG::jbi_uncompress(data, n, raw.data(), int32_t(raw.size()), 0);
    return 0;
}
