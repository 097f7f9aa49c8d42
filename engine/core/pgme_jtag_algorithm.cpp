#include "pgme_jtag_algorithm.h"

#include <cstddef>
#include <cstdio>
#include <string>

#include "pgme_messages.h"

namespace {

std::vector<PGM_CHAIN_ELEMENT*>* elements_of(PGME_JTAG_CHAIN* jtag_chain) {
    PGME_ASSERT(jtag_chain != NULL);
    return jtag_chain->device_chain();
}

std::string hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

}  // namespace

PGME_JTAG_ALGORITHM::PGME_JTAG_ALGORITHM(PGME_PROGRAMMER* owner, PGME_JTAG_CHAIN* jtag_chain,
                                         ZEP_CHAIN* chain, PGME_ALG_KIND kind, const char* name,
                                         const char* description, const char* version, bool probe)
    : PGME_ALGORITHM(owner, elements_of(jtag_chain), chain, kind, name, description, version,
                     probe),
      m_jtag_chain(jtag_chain) {}

PGME_JTAG_ALGORITHM::PGME_JTAG_ALGORITHM(PGME_PROGRAMMER* owner, PGME_JTAG_CHAIN* jtag_chain,
                                         ZEP_CHAIN* chain, const char* name,
                                         const char* description, const char* version, bool probe)
    : PGME_JTAG_ALGORITHM(owner, jtag_chain, chain, pgme_alg_kind_of_name(name), name, description,
                          version, probe) {}

PGME_JTAG_ALGORITHM::~PGME_JTAG_ALGORITHM() = default;

void PGME_JTAG_ALGORITHM::report_sld_error(SLD_ERROR code) {
    ::report_sld_error(code);
}

std::vector<ZEP_OPEN*> PGME_JTAG_ALGORITHM::active_handles() {
    std::vector<ZEP_OPEN*> handles;
    for (PGM_CHAIN_ELEMENT* element : *device_chain()) {
        PGME_ASSERT(element != NULL);
        if (op_mask_at(element->get_position()).active) {
            handles.push_back(get_open(get_handle_index(element->get_position())));
        }
    }
    return handles;
}

bool PGME_JTAG_ALGORITHM::load_instruction(unsigned instruction, unsigned idle,
                                           unsigned long* capture) {
    unsigned after = 0, bits_after = 0, before = 0, bits_before = 0;
    m_jtag_chain->get_padding(after, bits_after, before, bits_before);
    m_jtag_chain->set_padding(0, 0, 0, 0);

    std::vector<const PGM_BIT_ARRAY*> ir;
    for (PGM_CHAIN_ELEMENT* element : *device_chain()) {
        PGME_ASSERT(element != NULL);
        const bool active = op_mask_at(element->get_position()).active;
        ir.push_back(&element->instr(active ? instruction : 0));
    }
    std::vector<ZEP_OPEN*> handles = active_handles();
    // The handle list follows this object's records, so the scan must select by them too.
    m_jtag_chain->set_mask(m_op_mask.data());
    const bool ok = m_jtag_chain->load_ir(ir, 0, handles.data(), idle == 1 ? 16 : 0, capture);

    m_jtag_chain->set_padding(after, bits_after, before, bits_before);
    return ok;
}

unsigned PGME_JTAG_ALGORITHM::read_idcode(unsigned device_index, bool show, bool report) {
    std::vector<PGM_CHAIN_ELEMENT*>& elements = *device_chain();
    const bool all = device_index == DEFAULT_STATE;
    std::size_t first = 0, last = elements.size();
    if (!all) {
        PGME_ASSERT(device_index < elements.size());
        first = device_index;
        last = first + 1;
    }

    set_active_device(device_index, DEFAULT_STATE);

    // One capture array per element for the list form; inactive devices take no part.
    std::vector<PGM_BIT_ARRAY*> captures(elements.size(), nullptr);
    bool any_active = false;
    for (std::size_t i = first; i < last; ++i) {
        PGM_CHAIN_ELEMENT* element = elements[i];
        PGME_ASSERT(element != NULL);
        const bool active = op_mask_at(element->get_position()).active;
        // Cleared as well as sized, so nothing from an earlier read can pass for a capture.
        element->vdata().init_array(active ? 32 : 1);
        captures[i] = &element->vdata();
        any_active = any_active || active;
    }
    if (!any_active) {
        return 0;
    }

    if (!load_instruction(PGM_INSTR_IDCODE, 1, nullptr)) {
        return 0;
    }
    ZEP_OPEN* flush_handle = nullptr;
    bool read_ok = false;
    if (all) {
        std::vector<ZEP_OPEN*> handles = active_handles();
        flush_handle = handles.front();
        read_ok = m_jtag_chain->read_dr(captures, false, 0, handles.data(), 1);
    } else {
        PGM_CHAIN_ELEMENT* element = elements[device_index];
        flush_handle = get_open(get_handle_index(element->get_position()));
        read_ok =
            m_jtag_chain->read_dr(element->vdata().n_bits(), element->vdata().get_base_address(),
                                  false, 0, flush_handle, 1);
    }
    // A failed read leaves nothing to compare; the scan layer has posted the error.
    if (!read_ok) {
        return 0;
    }
    if (const ZEP_ERROR code = zep_flush(flush_handle); code != ZEP_OK) {
        report_zep_error(code);
        return 0;
    }

    unsigned matched = 0;
    for (std::size_t i = first; i < last; ++i) {
        PGM_CHAIN_ELEMENT* element = elements[i];
        const unsigned position = element->get_position();
        if (!op_mask_at(position).active) {
            continue;
        }
        PGME_ASSERT(element->get_device() != NULL);
        const PGM_JTAG_INFO* jtag = element->get_device()->jtag_info();
        const std::string captured = hex32(element->vdata().get_data_in_dword(0, 32));
        if (jtag->compare_idcode(element->vdata())) {
            if (show) {
                pgme_post(make_IPGME_DISPLAY_IDCODE(position + 1, captured));
            }
            ++matched;
        } else {
            if (report) {
                pgme_post(make_EPGME_DEVICE_IDCODE_ERROR(position + 1, hex32(jtag->idcode(0).value),
                                                         captured));
            }
            return 0;
        }
    }
    return matched;
}

void pgme_mark_operations(PGME_ALG_OP_MASK& record, std::uint32_t ops, bool selected) {
    record.active = selected && ops != 0;
    record.selected = selected;
    record.selected_for_access = selected;
    if (ops & PGM_OP_PROGRAM) {
        record.do_program = selected;
        record.program_then_verify = selected;
    }
    if (ops & PGM_OP_BLANK_CHECK) {
        if (record.do_program) {
            record.blank_check_with_program = selected;
        } else {
            record.blank_check_only = selected;
        }
    }
    if (ops & PGM_OP_VERIFY) {
        if (record.program_then_verify) {
            record.verify_after_program = selected;
            record.verify_after_program_2 = selected;
        } else {
            record.verify_only = selected;
            record.verify_only_2 = selected;
        }
    }
    if (ops & PGM_OP_EXAMINE) {
        record.do_examine = selected;
    }
    if (ops & PGM_OP_SECURE) {
        record.do_secure = selected;
    }
}

bool PGME_JTAG_ALGORITHM::set_active_device_generic(unsigned device_index, unsigned op_mask) {
    const bool all = device_index == DEFAULT_STATE;
    if (all) {
        m_n_active = 0;
    }
    for (PGM_CHAIN_ELEMENT* element : *device_chain()) {
        PGME_ASSERT(element != NULL);
        if (!is_family_set(family_of(element))) {
            continue;
        }
        const uint32_t mask = element->get_operation_mask();
        if (mask == 0) {
            continue;
        }
        const unsigned position = element->get_position();
        const bool selected = all || position == device_index;
        const uint32_t ops = mask & op_mask;
        pgme_mark_operations(op_mask_at(position), ops, selected);
        if (all) {
            ++m_n_active;
        }
    }
    m_jtag_chain->set_padding(device_index);
    m_jtag_chain->set_mask(m_op_mask.data());
    m_active_device = device_index;
    if (all) {
        return true;
    }
    return op_mask_at(device_index).active;
}
