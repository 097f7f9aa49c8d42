// The parallel flash loader's name queries: which CFI flashes hang off a device, in the generic
// names the host's device lists use. Each runs the identification quietly on a temporary flash
// child of the element and gives the node, the hubs and the devices back before it returns.
#include <string>
#include <vector>

#include <kelvo/pgm_chain_element.h>

#include "parallel_flash/pgme_flash_query.h"
#include "parallel_flash/pgme_pfl_algorithm.h"

namespace {

// The database device the temporary child stands for while the flash is still unknown.
constexpr const char* kDefaultCfiName = "CFI_1Gb";

std::string cfi_size_text(std::uint64_t mbit) {
    return mbit < 1024 ? std::to_string(mbit) + "Mb" : std::to_string(mbit >> 10) + "Gb";
}

}  // namespace

std::string PGME_PFL_ALGORITHM::get_cfi_name_of_device(unsigned device_index) {
    std::uint64_t m = 0;
    bool pair = false;
    PGM_CHAIN_ELEMENT* element = nullptr;
    {
        PGME_FLASH_QUERY_ELEMENT query(*device_chain(), device_index, kDefaultCfiName,
                                       kDefaultCfiName, 1, PGM_FLAG_PFL);
        element = query.element();
        if (element == nullptr) {
            return "";
        }
        m_query_only = true;
        if (initialize(device_index) && !m_flash_size_bits.empty()) {
            m = m_flash_size_bits[0] >> 20;
            pair = m_virtual_32;
        }
        m_query_only = false;
        end(device_index);
    }
    if (m == 0) {
        element->set_has_pfl_child(false);
        return "";
    }
    // A pair of x16 chips used as one 32-bit flash is named by one chip.
    return pair ? "2*CFI_" + cfi_size_text(m / 2) : "CFI_" + cfi_size_text(m);
}

void PGME_PFL_ALGORITHM::get_cfi_names(std::vector<std::string>* names, unsigned device_index,
                                       unsigned n) {
    if (names == nullptr || n == 0) {
        return;
    }
    std::vector<std::string> found;
    PGM_CHAIN_ELEMENT* element = nullptr;
    {
        PGME_FLASH_QUERY_ELEMENT query(*device_chain(), device_index, kDefaultCfiName,
                                       kDefaultCfiName, n, PGM_FLAG_PFL);
        element = query.element();
        if (element == nullptr) {
            return;
        }
        m_query_only = true;
        if (initialize(device_index) && m_flash_size_bits.size() >= n) {
            for (unsigned k = 0; k < n; ++k) {
                const std::uint64_t mk = m_flash_size_bits[k] >> 20;
                if (mk == 0) {
                    found.clear();
                    break;
                }
                found.push_back("CFI_" + cfi_size_text(mk));
            }
        }
        m_query_only = false;
        end(device_index);
    }
    if (found.empty()) {
        names->clear();
        element->set_has_pfl_child(false);
        return;
    }
    names->insert(names->end(), found.begin(), found.end());
}

unsigned PGME_PFL_ALGORITHM::get_n_cfi_flash(unsigned device_index) {
    PGME_FLASH_QUERY_ELEMENT query(*device_chain(), device_index, kDefaultCfiName, kDefaultCfiName,
                                   1, PGM_FLAG_PFL);
    if (query.element() == nullptr) {
        return 0;
    }
    m_ip_found = false;
    m_n_flash = 0;
    m_query_only = true;
    if (set_active_device(DEFAULT_STATE, DEFAULT_STATE, device_index, false, false) &&
        discover(true) && m_node != 0) {
        m_n_flash = read_flash_count();
    }
    m_query_only = false;
    end(device_index);
    return m_n_flash;
}
