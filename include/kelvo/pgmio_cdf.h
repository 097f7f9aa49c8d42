// Chain Description Files: the programming mode and the ordered chain, as JSON text
// (docs/file-formats.md).
#pragma once

#include <string>
#include <vector>

#include "kelvo/pgm_chain_element.h"
#include "kelvo/pgm_types.h"
#include "lazeba/fio_path.h"

// Answer of the device-update callback for a chain entry whose device name the database does
// not know.
enum PGM_UPDATE_DEVICE_CODE : unsigned {
    PGM_UPDATE_DEVICE_ABORT = 0,    // give up reading the file
    PGM_UPDATE_DEVICE_REPLACE = 1,  // the callback wrote another device name into *name
    PGM_UPDATE_DEVICE_SKIP = 2,     // leave the position without a device
};
// (device name in/out, programming-file path, position as decimal text).
using PGM_UPDATE_DEVICE_CALLBACK = PGM_UPDATE_DEVICE_CODE (*)(std::string* name, std::string* file,
                                                              std::string* position);

class PGMIO_CDF {
  public:
    // Reads a chain file. Relative programming-file paths are taken relative to the chain
    // file's directory. The new elements are appended to elements (the caller deletes them);
    // with load_files each element's programming file is read as well. On failure nothing is
    // appended and the error (in PGMIO_ERROR::last too) names the file and the position.
    static bool read(const FIO_PATH& path, PGM_PROGRAMMING_MODE& mode,
                     std::vector<PGM_CHAIN_ELEMENT*>& elements,
                     PGM_UPDATE_DEVICE_CALLBACK callback = nullptr, bool load_files = false,
                     std::string* error = nullptr);
    static bool read_text(const std::string& text, const std::string& name,
                          const std::string& base_directory, PGM_PROGRAMMING_MODE& mode,
                          std::vector<PGM_CHAIN_ELEMENT*>& elements,
                          PGM_UPDATE_DEVICE_CALLBACK callback, bool load_files, std::string* error);
    static bool write(const FIO_PATH& path, PGM_PROGRAMMING_MODE mode,
                      const std::vector<PGM_CHAIN_ELEMENT*>& elements,
                      std::string* error = nullptr);
    // The file's text; "" when a name or path in the chain is not UTF-8 (which JSON cannot
    // hold), with the reason in PGMIO_ERROR::last.
    static std::string to_text(PGM_PROGRAMMING_MODE mode,
                               const std::vector<PGM_CHAIN_ELEMENT*>& elements);
};
