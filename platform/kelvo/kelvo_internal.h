// Helpers shared by the data model's sources; not part of its interface.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelvo/sram_bitstream.h"

class PGM_CHAIN_ELEMENT;

inline constexpr uint64_t SRAM_MAX_BYTES_FOR_DB = SRAM_BITSTREAM_MAX_BYTES;

std::string kelvo_lower(std::string s);
bool kelvo_iequals(const std::string& a, const std::string& b);
// Decimal, or hexadecimal with a 0x prefix; the whole text must be the number.
bool kelvo_parse_number(const std::string& text, uint64_t* value);
bool kelvo_parse_decimal(const std::string& text, uint64_t* value);
std::string kelvo_hex32(uint32_t v);  // "0x%08X"

// Whole regular files, refused above max_bytes; the error names the file. A directory, pipe
// or device is refused without waiting on it.
bool kelvo_read_binary_file(const std::string& path, uint64_t max_bytes, std::vector<uint8_t>* out,
                            std::string* error);
bool kelvo_read_text_file(const std::string& path, uint64_t max_bytes, std::string* out,
                          std::string* error);

// The files a chain reads (programming files of the elements and their children): an output
// must never replace one of them.
std::vector<std::string> kelvo_element_inputs(const std::vector<PGM_CHAIN_ELEMENT*>* elements);

// An output written to a temporary file beside its path and put in place by commit(), so that
// a failed write never leaves half a file under the output's name. The output must be a new
// path or a regular file that is none of the inputs: a link, directory, pipe or device is
// refused, never replaced. The temporary file goes with the object unless committed.
class KELVO_STAGED_FILE {
  public:
    KELVO_STAGED_FILE() = default;
    KELVO_STAGED_FILE(const KELVO_STAGED_FILE&) = delete;
    KELVO_STAGED_FILE& operator=(const KELVO_STAGED_FILE&) = delete;
    ~KELVO_STAGED_FILE();

    bool prepare(const std::string& path, const std::vector<std::string>& inputs,
                 std::string* error);
    // Before prepare: the file (one holding a key) is readable by its owner only.
    void set_private() { m_private = true; }
    bool write(const void* data, size_t n, std::string* error);
    // A new path is never put over a file that appeared there meanwhile.
    bool commit(std::string* error);
    // After commit: removes the output again when commit created it (a replaced file stays).
    void undo();
    const std::string& path() const { return m_path; }

  private:
    bool check_target(std::string* why);
    bool fail(const std::string& why, std::string* error);
    void discard();

    std::string m_path;
    std::string m_tmp;
    int m_fd = -1;
    bool m_replaces = false;
    bool m_committed = false;
    bool m_private = false;
    mode_t m_mode = 0;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
};

// One staged file written and committed; a private one gets mode 0600.
bool kelvo_write_file(const std::string& path, const void* data, size_t n, std::string* error,
                      const std::vector<std::string>& inputs = {}, bool private_file = false);
// Overwrites the bytes (kept by the compiler) and empties the vector.
void kelvo_wipe(std::vector<uint8_t>& bytes);

// j.dump(indent) into *out; false with "<what>: ..." when a text in it is not UTF-8.
bool kelvo_dump_json(const nlohmann::json& j, int indent, const std::string& what, std::string* out,
                     std::string* error);

// $TAMSEL_DATA_DIR, else the built-in data directory.
std::string kelvo_data_dir();

// Records the error for PGMIO_ERROR::last and hands it to the caller's out-parameter.
void kelvo_set_error(const std::string& text, std::string* out);
