// STAPL (JAM) output: a STAPL source or byte-code file that replays a chain's SRAM
// configuration, the same scans as the SVF output (kelvo/pgmio_svf.h), as the action
// "CONFIGURE" with the exit codes of the STAPL standard (0 success, 6 unrecognized device, 10
// configuration failure). The byte-code form is format 2 (the player translates these codes
// to its own), bitstreams stored as compressed Boolean arrays; every scan covers the whole
// chain, so no PRE/POST padding is set.
#pragma once

#include "kelvo/pgmio_svf.h"

#include <cstdint>
#include <string>
#include <vector>

#include "kelvo/pgm_chain_element.h"
#include "lazeba/fio_path.h"

class PGMIO_JAM {
  public:
    // Options the caller sets before writing. An SRAM configuration has nothing to examine or
    // blank-check, so the writer refuses a chain with examine or blank_check_pass set.
    bool examine = false;
    uint32_t examine_position = 0;
    bool blank_check_pass = false;
    bool reserved_option = false;  // accepted; nothing reads it
    // The engine settings its JTAG road follows (see pgmio_svf.h).
    PGMIO_REPLAY_OPTIONS replay;

    // Writes the file for the chain (positions are the vector's order): byte-code with
    // byte_code, else source text. False, with nothing left at path and the reason in
    // PGMIO_ERROR::last, for what the SVF writer refuses too, for the options above, for a
    // path whose extension does not match the kind (byte-code needs ".jbc", source must not
    // have it: the engine tells the two apart by extension), and for a failed write.
    bool create_output_file(const std::vector<PGM_CHAIN_ELEMENT*>* elements, const FIO_PATH& path,
                            bool byte_code);
    // The source text, in memory.
    bool create_output_text(const std::vector<PGM_CHAIN_ELEMENT*>* elements, std::string* out);
    // The byte-code file, in memory.
    bool create_output_byte_code(const std::vector<PGM_CHAIN_ELEMENT*>* elements,
                                 std::vector<uint8_t>* out);
};
