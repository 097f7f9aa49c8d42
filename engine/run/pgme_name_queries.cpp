// Flash-name queries: before it offers a programming file for the flash behind an FPGA, a host
// asks the loader function inside the FPGA which flash is there. Each query builds, in its own
// frame, the loader for the kind of flash over the host's elements and runs only its
// identification; the loader gives its node back before the query returns.
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include <gikuga/gikuga.h>
#include <kelvo/pgm_chain_element.h>
#include <pirule/sld.h>
#include <zofos/cfg.h>

#include "parallel_flash/pgme_flash_query.h"
#include "parallel_flash/pgme_npfl_algorithm.h"
#include "parallel_flash/pgme_pfl_algorithm.h"
#include "pgme_engine.h"
#include "pgme_error.h"
#include "pgme_jtag.h"
#include "pgme_messages.h"
#include "serial_flash/pgme_qpfl_algorithm.h"
#include "serial_flash/pgme_sfl_algorithm.h"

namespace {

// The elements of a query are numbered as a run numbers them: the device index is a position.
void number(std::vector<PGM_CHAIN_ELEMENT*>& elements) {
    for (std::size_t i = 0; i < elements.size(); ++i) {
        PGME_ASSERT(elements[i] != NULL);
        elements[i]->set_position(static_cast<unsigned>(i));
    }
}

// The serial flash names of the older auto-detect flow, by the flash's silicon-id byte.
std::string legacy_sfl_name(unsigned siid) {
    switch (siid) {
        case 16:
            return "VDNS1";
        case 18:
        case 68:
        case 102:
        case 141:
            return "VDNS4";
        case 20:
        case 65:
        case 69:
        case 70:
        case 142:
            return "VDNS16";
        case 21:
        case 71:
        case 74:
            return "VDNS32";
        case 22:
        case 72:
            return "VDNS64";
        case 24:
            return "VDNS128";
        case 25:
            return "VDNQ256";
        case 32:
            return "VDNQ512";
        case 33:
            return "VDNQ1024";
        default:
            return "";
    }
}

std::string trim(const std::string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) {
        ++a;
    }
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) {
        --b;
    }
    return s.substr(a, b - a);
}

bool contains(const std::string& s, const char* part) {
    return s.find(part) != std::string::npos;
}

}  // namespace

std::string PGME_PROGRAMMER::get_cfi_name(std::vector<PGM_CHAIN_ELEMENT*> elements,
                                          unsigned device_index) {
    if (!m_hardware) {
        return "";
    }
    number(elements);
    PGME_JTAG_CHAIN view(elements);
    PGME_PFL_ALGORITHM pfl(this, &view, get_chain_id(), get_zep_pid(), false);
    return pfl.get_cfi_name_of_device(device_index);
}

void PGME_PROGRAMMER::get_cfi_name_list(std::vector<std::string>* names,
                                        std::vector<PGM_CHAIN_ELEMENT*> elements,
                                        unsigned device_index, unsigned n_flash) {
    if (!m_hardware) {
        return;
    }
    number(elements);
    PGME_JTAG_CHAIN view(elements);
    PGME_PFL_ALGORITHM pfl(this, &view, get_chain_id(), get_zep_pid(), false);
    pfl.get_cfi_names(names, device_index, n_flash);
}

unsigned PGME_PROGRAMMER::get_n_cfi_flash(std::vector<PGM_CHAIN_ELEMENT*> elements,
                                          unsigned device_index) {
    if (!m_hardware) {
        return 0;
    }
    number(elements);
    PGME_JTAG_CHAIN view(elements);
    PGME_PFL_ALGORITHM pfl(this, &view, get_chain_id(), get_zep_pid(), false);
    return pfl.get_n_cfi_flash(device_index);
}

std::string PGME_PROGRAMMER::get_npfl_device_name(std::vector<PGM_CHAIN_ELEMENT*> elements,
                                                  unsigned device_index) {
    // The loader needs a chain handle to reach the hub.
    if (!m_hardware) {
        return "";
    }
    number(elements);
    PGME_JTAG_CHAIN view(elements);
    std::string name;
    PGM_CHAIN_ELEMENT* element = nullptr;
    {
        // A NAND child stands on the CFI device of its density: the largest one while the
        // flash is unknown.
        PGME_FLASH_QUERY_ELEMENT query(elements, device_index, "CFI_1Gb", "NAND_1Gb", 1,
                                       PGM_FLAG_HAS_NPFL_CHILD);
        element = query.element();
        if (element == nullptr) {
            return "";
        }
        PGME_NPFL_ALGORITHM npfl(this, &view, get_chain_id(), get_zep_pid());
        name = npfl.get_nand_device_name(device_index);
    }
    if (name.empty()) {
        element->set_has_npfl_child(false);
    }
    return name;
}

std::string PGME_PROGRAMMER::get_qpfl_device_name(std::vector<PGM_CHAIN_ELEMENT*> elements,
                                                  unsigned device_index) {
    if (!m_hardware || device_index >= elements.size()) {
        return "";
    }
    number(elements);
    std::string name;
    {
        PGME_FLASH_QUERY_ELEMENT query(elements, device_index, "", "", 0, PGM_FLAG_COUNT);
        PGME_QPFL_ALGORITHM qpfl(this, &elements, get_chain_id());
        name = qpfl.read_ip_flash_name(device_index);
    }
    return name;
}

std::string PGME_PROGRAMMER::get_jic_device_name_from_id(std::vector<PGM_CHAIN_ELEMENT*> elements,
                                                         unsigned device_index) {
    if (!m_hardware || device_index >= elements.size()) {
        return "";
    }
    number(elements);
    std::string name;
    {
        PGME_FLASH_QUERY_ELEMENT query(elements, device_index, "", "", 0, PGM_FLAG_COUNT);
        PGME_SFL_ALGORITHM sfl(this, &elements, get_chain_id(), get_zep_pid());
        unsigned siid = 0;
        name = sfl.read_name_and_siid(device_index, &siid);
        if (cfg_is_on("pgme_sfl_legacy_auto_detect_flow", false)) {
            name = legacy_sfl_name(siid);
        }
    }
    pgme_debug("Actual flash name = %s", name.c_str());
    name = get_generic_qspi_name(name);
    pgme_debug("Generic flash name = %s", name.c_str());
    return name;
}

std::string PGME_PROGRAMMER::get_generic_qspi_name(std::string name) {
    static const char* const kVendors[] = {"VDNQ", "MT25Q", "MX66", "MX25", "S25FL"};
    std::size_t i = std::string::npos;
    for (const char* vendor : kVendors) {
        i = name.find(vendor);
        if (i != std::string::npos) {
            break;
        }
    }
    if (i == std::string::npos) {
        return name;
    }
    std::size_t skip = 5;
    if (contains(name, "MT25Q")) {
        skip = 6;
    } else if (contains(name, "VDNQ") && !contains(name, "VDNQL")) {
        if (contains(name, "A")) {
            return name;
        }
        skip = 4;
    }
    // Whatever does not read as size[*count] leaves the name as it is.
    const std::size_t from = i + skip;
    if (from > name.size()) {
        return name;
    }
    const std::size_t star = name.find('*', i);
    std::string size_text, count_text = "1";
    if (star != std::string::npos) {
        if (star < from) {
            return name;
        }
        size_text = trim(name.substr(from, star - from));
        count_text = trim(name.substr(star + 1));
    } else {
        size_text = name.substr(from);
    }
    std::size_t digits = 0;
    while (digits < size_text.size() &&
           std::isdigit(static_cast<unsigned char>(size_text[digits]))) {
        ++digits;
    }
    const unsigned unit = digits < size_text.size() && size_text[digits] == 'G' ? 1024 : 1;
    unsigned size = 0, count = 0;
    if (digits == 0 ||
        !GIKUGA::convert_string_to_dword(size_text.substr(0, digits).c_str(), &size) ||
        !GIKUGA::convert_string_to_dword(count_text.c_str(), &count) || count == 0 ||
        count > PGM_MAX_AS_SUPPORTED_CASCADED_FLASH_COUNT) {
        return name;
    }
    const unsigned long long total = 1ull * count * size * unit;
    char text[32];
    if (total >= 1024) {
        std::snprintf(text, sizeof text, "QSPI%lluGB", total / 1024);
        return text;
    }
    if (total >= 128) {
        std::snprintf(text, sizeof text, "QSPI%lluMB", total);
        return text;
    }
    return name;
}

PGM_JIC_ID PGME_PROGRAMMER::check_for_jic_ip(PGM_CHAIN_ELEMENT* element, const char* hardware_name,
                                             unsigned long* device_count,
                                             const char* const** device_names) {
    if (hardware_name == NULL) {
        PGME_INTERNAL_ERROR("hw_name != NULL");
    }
    if (element == NULL) {
        PGME_INTERNAL_ERROR("element != NULL");
    }
    const unsigned p = element->get_position();
    const bool cache = device_count != nullptr && device_names != nullptr;
    std::uint32_t count = 0;
    const SLD_DEVICE_ID* names = nullptr;
    if (cache && *device_names != nullptr && *device_count > p && (*device_names)[p] != nullptr &&
        (*device_names)[p][0] != '\0') {
        count = static_cast<std::uint32_t>(*device_count);
        names = *device_names;
    }
    PGM_JIC_ID result = PGM_JIC_NONE;
    const auto failed = [&](SLD_ERROR code) {
        pgme_post(make_EPGME_UNEXPECTED_ERROR(code));
        if (cache) {
            *device_count = 0;
            *device_names = nullptr;
        }
        return result;
    };
    if (names == nullptr) {
        if (SLD_ERROR e = sld_get_device(hardware_name, &count, &names)) {
            return failed(e);
        }
    }
    // A position the debug hub does not list has no hub to ask.
    if (names == nullptr || p >= count) {
        if (cache) {
            *device_count = count;
            *device_names = names;
        }
        return result;
    }
    std::uint32_t hub = 0;
    SLD_ERROR e = sld_hub_open(hardware_name, names[p], &hub);
    if (e != SLD_OK && e != SLD_ERR_NO_HUB) {
        return failed(e);
    }
    const bool old_ids = cfg_is_on("pgm_enable_old_pfl_node_id", false);
    if (e == SLD_OK) {
        std::uint8_t n_nodes = 0;
        e = sld_hub_get_number_of_nodes(hub, &n_nodes);
        for (std::uint8_t k = 0; e == SLD_OK && k < n_nodes; ++k) {
            SLD_NODE_INFO info{};
            e = sld_hub_get_node_info(hub, k, &info);
            if (e != SLD_OK) {
                break;
            }
            // The loaders come first on a hub: another maker's node means there is none.
            if (info.manufacturer != PGME_PFL_ALGORITHM::LOADER_IP_MANUFACTURER_ID) {
                break;
            }
            const unsigned id = info.node_id;
            if (id == PGM_JIC_NONE || id == PGM_JIC_SFL || id == PGM_JIC_PFL ||
                id == PGM_JIC_QPFL || id == PGM_JIC_NPFL ||
                (old_ids && (id == PGM_JIC_QPFL_OLD || id == PGM_JIC_NPFL_OLD))) {
                result = static_cast<PGM_JIC_ID>(id);
                break;
            }
        }
        const SLD_ERROR closed = sld_hub_close(hub);
        if (e == SLD_OK) {
            e = closed;
        }
        if (e != SLD_OK) {
            return failed(e);
        }
    }
    if (cache) {
        *device_count = count;
        *device_names = names;
    }
    return result;
}
