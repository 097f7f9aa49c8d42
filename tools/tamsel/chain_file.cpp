/*
 * Hands its mode and element list to the CDF reader, and deletes the listed elements on
 * destruction.
 */
#include "chain_file.h"

#include "kelvo/pgm_chain_element.h"
#include "kelvo/pgmio_cdf.h"

CHAIN_FILE::~CHAIN_FILE() {
    for (PGM_CHAIN_ELEMENT* e : elements) {
        delete e;
    }
}

bool CHAIN_FILE::read(const std::string& path, std::string* error) {
    return PGMIO_CDF::read(FIO_PATH(path), mode, elements, nullptr, true, error);
}
