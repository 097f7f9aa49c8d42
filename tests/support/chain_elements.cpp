/*
 * Turns device names into chain elements that the test owns. Each element is held by a unique_ptr
 * in m_owned and listed as a plain pointer in m_elements, in the same order, so a pointer that add
 * returned stays valid while both vectors grow. The position is the length of m_elements before
 * the append: 0, 1, 2 and so on.
 */
#include "support/chain_elements.h"

#include <gtest/gtest.h>

namespace tamsel::testing {

PGM_DEVICE* database_device(const std::string& name) {
    PGM_DEVICE* d = PGM_DEVICE_INDEX::lookup_device(name);
    EXPECT_NE(d, nullptr) << "no device " << name << ": " << PGM_DEVICE_INDEX::load_error();
    return d;
}

CHAIN_ELEMENTS::CHAIN_ELEMENTS(const std::vector<std::string>& devices, unsigned op_mask) {
    for (const auto& name : devices) {
        add(name, op_mask);
    }
}

PGM_CHAIN_ELEMENT* CHAIN_ELEMENTS::add(const std::string& device, unsigned op_mask) {
    // An unknown name has already failed the test in database_device; the element is then still
    // made, with a null device.
    return add(device.empty() ? nullptr : database_device(device), op_mask);
}

PGM_CHAIN_ELEMENT* CHAIN_ELEMENTS::add(PGM_DEVICE* device, unsigned op_mask) {
    m_owned.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(device));
    PGM_CHAIN_ELEMENT* e = m_owned.back().get();
    e->set_position(static_cast<unsigned>(m_elements.size()));
    e->set_operation_mask(op_mask);
    m_elements.push_back(e);
    return e;
}

}  // namespace tamsel::testing
