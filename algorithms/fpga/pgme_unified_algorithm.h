// The unified-engine bridge: hands the devices of a chain to the unified algorithm engine
// (Penivox), which programs them with algorithms of its own. Every chain element gets an engine
// element with its operation keys; for each key with an engine algorithm the bridge supplies a
// bitstream when the engine asks for one, runs the algorithm and deletes it. Elements handed
// over are marked as driven by the unified engine, so the family phases count them out.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include <kelvo/pgm_bit_array.h>
#include <penivox/pgmalgo.h>

#include "pgme_algorithm.h"

class PGME_UNIFIED_ALGORITHM : public PGME_ALGORITHM {
  public:
    PGME_UNIFIED_ALGORITHM(PGME_PROGRAMMER* owner, std::vector<PGM_CHAIN_ELEMENT*>* elements,
                           ZEP_CHAIN* chain);
    ~PGME_UNIFIED_ALGORITHM() override;

    bool initialize(unsigned device_index) override;
    // 1 when every engine algorithm that ran succeeded, 0 at the first failure.
    unsigned program(unsigned device_index) override;
    bool end(unsigned device_index) override;

    bool create_engine_elements();
    void remove_engine_elements();
    void get_operation_keys(PGM_CHAIN_ELEMENT* element,
                            std::map<std::string, PGMALGO_ENGINE_TYPE>* keys);
    PGMALGO* get_pgmalgo_object(const std::string& key, PGMALGO_ENGINE_TYPE type,
                                std::uint32_t position);

    const std::vector<PGMALGO_ELEMENT*>& engine_elements() const { return m_engine_elements; }

  private:
    // Supplies e with a bitstream for the element: the engine's emulation stream when it has
    // one, else the element's own SRAM bitstream. False (through the build's flag) when none
    // could be made.
    bool supply_bitstream(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* e);

    std::vector<PGMALGO_ELEMENT*> m_engine_elements;
    std::deque<PGMIO_BIT_VECTOR*> m_bit_vectors;
    std::vector<std::uint8_t*> m_engine_buffers;  // new[] of the engine, freed with delete[]
};
