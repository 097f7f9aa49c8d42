// Helpers of the algorithm-base tests: a small concrete algorithm, chains built from database
// devices, and a capture of the posted messages.
#pragma once

#include <gtest/gtest.h>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>
#include <murla/msg.h>

#include <memory>
#include <string>
#include <vector>

#include "pgme_algorithm.h"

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

// Elements owned by the test; positions follow the order.
class CHAIN {
  public:
    explicit CHAIN(const std::vector<std::string>& devices, unsigned op_mask = PGM_OP_PROGRAM) {
        for (const auto& name : devices) {
            add(name, op_mask);
        }
    }
    CHAIN() = default;

    PGM_CHAIN_ELEMENT* add(const std::string& device, unsigned op_mask = PGM_OP_PROGRAM) {
        PGM_DEVICE* d = device.empty() ? nullptr : PGM_DEVICE_INDEX::lookup_device(device);
        EXPECT_TRUE(device.empty() || d != nullptr)
            << "no device " << device << ": " << PGM_DEVICE_INDEX::load_error();
        m_owned.push_back(std::make_unique<PGM_CHAIN_ELEMENT>(d));
        PGM_CHAIN_ELEMENT* e = m_owned.back().get();
        e->set_position(static_cast<unsigned>(m_elements.size()));
        e->set_operation_mask(op_mask);
        m_elements.push_back(e);
        return e;
    }
    std::vector<PGM_CHAIN_ELEMENT*>* elements() { return &m_elements; }
    PGM_CHAIN_ELEMENT* operator[](std::size_t i) { return m_elements.at(i); }

  private:
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> m_owned;
    std::vector<PGM_CHAIN_ELEMENT*> m_elements;
};

struct POSTED {
    std::string id;
    std::vector<MSG_ARG> args;
    std::string text;
};

// Collects every posted message while it lives.
class MESSAGE_CAPTURE {
  public:
    MESSAGE_CAPTURE() {
        m_previous = msg_set_sink([this](const MSG_BASE& msg) {
            m_posted.push_back({msg.id(), msg.args(), msg.text()});
        });
    }
    ~MESSAGE_CAPTURE() { msg_set_sink(m_previous); }
    MESSAGE_CAPTURE(const MESSAGE_CAPTURE&) = delete;
    MESSAGE_CAPTURE& operator=(const MESSAGE_CAPTURE&) = delete;

    const std::vector<POSTED>& posted() const { return m_posted; }
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& p : m_posted) {
            out.push_back(p.id);
        }
        return out;
    }
    void clear() { m_posted.clear(); }

  private:
    std::vector<POSTED> m_posted;
    MSG_SINK m_previous;
};

inline MSG_ARG num(long long v) {
    return MSG_ARG(v);
}
inline MSG_ARG txt(const char* v) {
    return MSG_ARG(std::string(v));
}

}  // namespace algtest
