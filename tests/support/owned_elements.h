// OWNED_ELEMENTS: the chain elements a reader appends to `elements` (each made with new),
// deleted with the list.
#pragma once

#include <kelvo/pgm_chain_element.h>

#include <vector>

namespace tamsel::testing {

struct OWNED_ELEMENTS {
    OWNED_ELEMENTS() = default;
    OWNED_ELEMENTS(const OWNED_ELEMENTS&) = delete;
    OWNED_ELEMENTS& operator=(const OWNED_ELEMENTS&) = delete;
    ~OWNED_ELEMENTS() {
        for (PGM_CHAIN_ELEMENT* e : elements) {
            delete e;
        }
    }

    std::vector<PGM_CHAIN_ELEMENT*> elements;
};

}  // namespace tamsel::testing
