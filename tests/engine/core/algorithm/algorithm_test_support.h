// Helpers of the algorithm-base tests: a small concrete algorithm, and the shared chain
// elements and message capture under the names these tests use.
#pragma once

#include <gtest/gtest.h>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>
#include <murla/msg.h>

#include <memory>
#include <string>
#include <vector>

#include "pgme_algorithm.h"
#include "support/chain_elements.h"
#include "support/message_recorder.h"

namespace algtest {

// An algorithm of the given families whose set_active_device marks every selected element of
// those families whose mask meets the requested operations.
class TEST_ALGORITHM : public PGME_ALGORITHM {
  public:
    TEST_ALGORITHM(PGME_PROGRAMMER* owner, std::vector<PGM_CHAIN_ELEMENT*>* elements,
                   ZEP_CHAIN* chain, std::vector<unsigned> families, const char* name = "TEST",
                   bool probe = false)
        : PGME_ALGORITHM(owner, elements, chain, name, "test algorithm", "1.0", probe) {
        for (unsigned f : families) {
            set_family(f);
        }
    }
    TEST_ALGORITHM(PGME_PROGRAMMER* owner, std::vector<PGM_CHAIN_ELEMENT*>* elements,
                   ZEP_CHAIN* chain, std::vector<unsigned> families, PGME_ALG_KIND kind,
                   const char* name)
        : PGME_ALGORITHM(owner, elements, chain, kind, name, "test algorithm", "1.0", false) {
        for (unsigned f : families) {
            set_family(f);
        }
    }

    bool set_active_device(unsigned device_index, unsigned op_mask) override {
        const bool all = device_index == DEFAULT_STATE;
        for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
            const unsigned p = e->get_position();
            if (!is_family_set(family_of(e)) || e->get_operation_mask() == 0) {
                continue;
            }
            const bool selected = all || p == device_index;
            m_op_mask[p].active = selected && (e->get_operation_mask() & op_mask) != 0;
        }
        m_active_device = device_index;
        return all || m_op_mask.at(device_index).active;
    }
    bool reset_active_device() override { return set_active_device(DEFAULT_STATE, DEFAULT_STATE); }

    using PGME_ALGORITHM::m_op_mask;
};

// Elements owned by the test, and the posted messages.
using CHAIN = tamsel::testing::CHAIN_ELEMENTS;
using MESSAGE_CAPTURE = tamsel::testing::MESSAGE_RECORDER;

inline MSG_ARG num(long long v) {
    return MSG_ARG(v);
}
inline MSG_ARG txt(const char* v) {
    return MSG_ARG(std::string(v));
}

}  // namespace algtest
