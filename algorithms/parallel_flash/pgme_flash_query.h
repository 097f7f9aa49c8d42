// The element side of a flash-name query. A loader only works on an element that carries flash
// children with work and is marked for that loader; a host asking "which flash is there?" has
// neither. For the length of one query this gives the element at a chain position temporary
// children of a database device (each with the program operation, which makes the loader select
// them) and the loader's mark, and keeps every element of the chain from asking for
// configuration: a query reconfigures nothing. The destructor puts back what the host had,
// the flags the loader set on finding its node too (an element marked as carrying a loader but
// without children is one no loader road can take).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>
#include <kelvo/pgm_types.h>

class PGME_FLASH_QUERY_ELEMENT {
  public:
    // `device` is the database device of each child, `shown` its display name; `mark` the
    // element flag the loader looks for. With n 0 the element keeps its own children and flags
    // (loaders that select by position alone). A position no element has makes nothing
    // temporary.
    PGME_FLASH_QUERY_ELEMENT(std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned position,
                             const std::string& device, const std::string& shown, unsigned n,
                             PGM_ELEMENT_FLAG mark)
        : m_chain(chain) {
        for (PGM_CHAIN_ELEMENT* e : chain) {
            m_flags.emplace_back();
            if (e != nullptr) {
                for (unsigned f = 0; f < PGM_FLAG_COUNT; ++f) {
                    m_flags.back()[f] = e->get_flag(static_cast<PGM_ELEMENT_FLAG>(f));
                }
                e->set_initiate_config(false);
                if (e->get_position() == position && m_element == nullptr) {
                    m_element = e;
                }
            }
        }
        if (m_element == nullptr || n == 0) {
            return;
        }
        m_temporary = true;
        m_children = std::move(m_element->children());
        m_element->children().clear();
        m_element->set_flag(mark, 1);
        PGM_CHILD child;
        child.kind = 4;
        child.op_mask = PGM_OP_PROGRAM;
        child.display_name = shown;
        child.device = PGM_DEVICE_INDEX::lookup_device(device);
        for (unsigned i = 0; i < n; ++i) {
            m_element->add_child(child);
        }
    }
    ~PGME_FLASH_QUERY_ELEMENT() {
        if (m_temporary) {
            m_element->children() = std::move(m_children);
        }
        for (std::size_t i = 0; i < m_chain.size() && i < m_flags.size(); ++i) {
            for (unsigned f = 0; m_chain[i] != nullptr && f < PGM_FLAG_COUNT; ++f) {
                m_chain[i]->set_flag(static_cast<PGM_ELEMENT_FLAG>(f), m_flags[i][f]);
            }
        }
    }
    PGME_FLASH_QUERY_ELEMENT(const PGME_FLASH_QUERY_ELEMENT&) = delete;
    PGME_FLASH_QUERY_ELEMENT& operator=(const PGME_FLASH_QUERY_ELEMENT&) = delete;

    PGM_CHAIN_ELEMENT* element() const { return m_element; }

  private:
    std::vector<PGM_CHAIN_ELEMENT*>& m_chain;
    PGM_CHAIN_ELEMENT* m_element = nullptr;
    bool m_temporary = false;
    std::vector<PGM_CHILD> m_children;
    std::vector<std::array<std::uint32_t, PGM_FLAG_COUNT>> m_flags;
};
