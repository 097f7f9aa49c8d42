// Helpers shared by the data model's sources; not part of its interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kelvo/sram_bitstream.h"

inline constexpr uint64_t SRAM_MAX_BYTES_FOR_DB = SRAM_BITSTREAM_MAX_BYTES;

std::string kelvo_lower(std::string s);
bool kelvo_iequals(const std::string& a, const std::string& b);
// Decimal, or hexadecimal with a 0x prefix; the whole text must be the number.
bool kelvo_parse_number(const std::string& text, uint64_t* value);
bool kelvo_parse_decimal(const std::string& text, uint64_t* value);
std::string kelvo_hex32(uint32_t v);  // "0x%08X"

// Whole files, refused above max_bytes; the error names the file.
bool kelvo_read_binary_file(const std::string& path, uint64_t max_bytes, std::vector<uint8_t>* out,
                            std::string* error);
bool kelvo_read_text_file(const std::string& path, uint64_t max_bytes, std::string* out,
                          std::string* error);
// Writes through a temporary file next to the target and renames it, so that a failed write
// never leaves a half-written file under the target's name.
bool kelvo_write_file(const std::string& path, const void* data, size_t n, std::string* error);

// $TAMSEL_DATA_DIR, else the built-in data directory.
std::string kelvo_data_dir();

// Records the error for PGMIO_ERROR::last and hands it to the caller's out-parameter.
void kelvo_set_error(const std::string& text, std::string* out);
