#include "fpga/pgme_sokus_data.h"

#include <algorithm>
#include <cstring>

#include <kelvo/pgmio_bitfield.h>

PGM_CHAIN_ELEMENT* pgme_sokus_find_element(const std::vector<PGM_CHAIN_ELEMENT*>& elements,
                                           unsigned position) {
    for (PGM_CHAIN_ELEMENT* e : elements) {
        if (e->get_position() == position) {
            return e;
        }
    }
    return nullptr;
}

void pgme_sokus_data_bytes(const PGM_CHAIN_ELEMENT& element, std::uint64_t offset, std::size_t n,
                           std::uint8_t* out) {
    std::memset(out, 0xFF, n);
    const PGMIO_BITFIELD* data = element.get_bitfield();
    if (data == nullptr || offset >= data->get_byte_size()) {
        return;
    }
    const std::uint64_t have = std::min<std::uint64_t>(n, data->get_byte_size() - offset);
    std::memcpy(out, data->get_base_address() + offset, static_cast<std::size_t>(have));
}

std::uint16_t pgme_sokus_data_word(const PGM_CHAIN_ELEMENT& element, std::uint32_t w) {
    std::uint8_t b[2];
    pgme_sokus_data_bytes(element, 2ull * w, 2, b);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

bool pgme_sokus_data_blank(const PGM_CHAIN_ELEMENT& element, std::uint64_t offset,
                           std::uint64_t n) {
    const PGMIO_BITFIELD* data = element.get_bitfield();
    if (data == nullptr || offset >= data->get_byte_size()) {
        return true;
    }
    const std::uint8_t* first = data->get_base_address() + offset;
    const std::uint64_t have = std::min<std::uint64_t>(n, data->get_byte_size() - offset);
    return std::all_of(first, first + have, [](std::uint8_t b) { return b == 0xFF; });
}
