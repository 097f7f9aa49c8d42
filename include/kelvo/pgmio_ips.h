// I/O pin-state file: what each pin of a device does while the device is in ISP under the
// I/O clamp (docs/file-formats.md). Text, one pin a line:
//
//   tamsel-pin-states 1
//   # comments and blank lines are ignored
//   IO0 high
//   IO1 low
//   IO2 tri
//   IO3 sample
//
// Names are the device's pin names (PGM_JTAG_BSR::get_pin_name); pins not named stay as the
// boundary-scan register captures them (sample).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kelvo/pgm_device.h"

// Largest pin-state file read, in bytes.
constexpr uint64_t PGMIO_IPS_MAX_BYTES = 1u << 20;

// Parses text against the device's register: states gets one PGM_PIN_STATE per cell. False,
// with the reason (and the line) in error, for a malformed file or a pin the device lacks.
bool pgmio_parse_ips(const std::string& text, const PGM_JTAG_BSR& bsr, std::vector<uint8_t>* states,
                     std::string* error);
