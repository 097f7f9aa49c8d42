// Host-side chain elements over database devices, owned by the test.
#pragma once

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>

#include <memory>
#include <string>
#include <vector>

namespace tamsel::testing {

// The database device of this name; a gtest failure (and null) when there is none.
PGM_DEVICE* database_device(const std::string& name);

// Elements in chain order: element i sits at position i with the given operation mask.
class CHAIN_ELEMENTS {
  public:
    CHAIN_ELEMENTS() = default;
    explicit CHAIN_ELEMENTS(const std::vector<std::string>& devices,
                            unsigned op_mask = PGM_OP_PROGRAM);
    CHAIN_ELEMENTS(const CHAIN_ELEMENTS&) = delete;
    CHAIN_ELEMENTS& operator=(const CHAIN_ELEMENTS&) = delete;

    // An empty name gives an element without a device.
    PGM_CHAIN_ELEMENT* add(const std::string& device, unsigned op_mask = PGM_OP_PROGRAM);
    // An element of a device the test made (null: none).
    PGM_CHAIN_ELEMENT* add(PGM_DEVICE* device, unsigned op_mask = PGM_OP_PROGRAM);

    std::vector<PGM_CHAIN_ELEMENT*>& vector() { return m_elements; }
    std::vector<PGM_CHAIN_ELEMENT*>* elements() { return &m_elements; }
    PGM_CHAIN_ELEMENT& operator[](std::size_t i) { return *m_elements.at(i); }

  private:
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> m_owned;
    std::vector<PGM_CHAIN_ELEMENT*> m_elements;
};

}  // namespace tamsel::testing
