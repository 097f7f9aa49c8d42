// A chain file read for one command: its mode and elements, which the object deletes.
#pragma once

#include <string>
#include <vector>

#include "kelvo/pgm_types.h"

class PGM_CHAIN_ELEMENT;

struct CHAIN_FILE {
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    std::vector<PGM_CHAIN_ELEMENT*> elements;

    CHAIN_FILE() = default;
    CHAIN_FILE(const CHAIN_FILE&) = delete;
    CHAIN_FILE& operator=(const CHAIN_FILE&) = delete;
    ~CHAIN_FILE();

    // Reads the file and the programming files it names. False with the reason (naming the
    // file) in *error.
    bool read(const std::string& path, std::string* error);
};
