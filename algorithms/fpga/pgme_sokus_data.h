// What both SOKUS algorithms read of a configuration device's element: the element at a chain
// position and its programming data, where bytes past the end of the data (or all bytes of an
// element without data) read as erased.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <kelvo/pgm_chain_element.h>

// Null when no element sits at the position.
PGM_CHAIN_ELEMENT* pgme_sokus_find_element(const std::vector<PGM_CHAIN_ELEMENT*>& elements,
                                           unsigned position);
// n bytes of the data from byte offset on.
void pgme_sokus_data_bytes(const PGM_CHAIN_ELEMENT& element, std::uint64_t offset, std::size_t n,
                           std::uint8_t* out);
// 16-bit word w of the data, little-endian.
std::uint16_t pgme_sokus_data_word(const PGM_CHAIN_ELEMENT& element, std::uint32_t w);
// True when the n bytes from offset on are all erased.
bool pgme_sokus_data_blank(const PGM_CHAIN_ELEMENT& element, std::uint64_t offset, std::uint64_t n);
