#include "pgme_algorithm.h"

#include <kelvo/pgm_device.h>
#include <zofos/cfg.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "pgme_engine.h"
#include "pgme_messages.h"

std::atomic<std::uint64_t> g_progress_units{0};
std::atomic<unsigned> g_last_progress_value{0};
std::atomic<unsigned> g_last_progress_delta{0};

namespace {

constexpr unsigned kSocketCableFeature = 0x4;
constexpr unsigned kVdn2FamilyType = 22;
constexpr DEV_DEVICE_ENUM kTks2210DeviceNumber = 666;

bool meets(std::uint32_t mask, unsigned op_mask) {
    return (mask & op_mask) != 0;
}

std::string hex8(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// Some IDCODE of the list matches under its own mask.
bool idcode_in_list(const PGM_JTAG_INFO& info, std::uint32_t idcode) {
    for (unsigned i = 0; i < info.n_idcodes(); ++i) {
        const PGM_IDCODE id = info.idcode(i);
        if ((idcode & id.mask) == (id.value & id.mask)) {
            return true;
        }
    }
    return false;
}

PGM_CHAIN_ELEMENT* checked(PGM_CHAIN_ELEMENT* element) {
    if (element == nullptr) {
        PGME_INTERNAL_ERROR("element != NULL");
    }
    return element;
}

}  // namespace

PGME_ALG_KIND pgme_alg_kind_of_name(const char* name) {
    static const struct {
        const char* name;
        PGME_ALG_KIND kind;
    } kinds[] = {{"SRAM", PGME_ALG_KIND::SRAM},
                 {"Lokuda", PGME_ALG_KIND::LOKUDA},
                 {"Lokuda EKP", PGME_ALG_KIND::LOKUDA_EKP},
                 {"EKP", PGME_ALG_KIND::EKP},
                 {"PFL", PGME_ALG_KIND::PFL},
                 {"QPFL", PGME_ALG_KIND::QPFL},
                 {"NPFL", PGME_ALG_KIND::NPFL}};
    for (const auto& k : kinds) {
        if (name != nullptr && std::strcmp(name, k.name) == 0) {
            return k.kind;
        }
    }
    return PGME_ALG_KIND::PLAIN;
}

PGME_ALGORITHM::PGME_ALGORITHM(PGME_PROGRAMMER* owner, std::vector<PGM_CHAIN_ELEMENT*>* elements,
                               ZEP_CHAIN* chain, const char* name, const char* description,
                               const char* version, bool probe)
    : PGME_ALGORITHM(owner, elements, chain, pgme_alg_kind_of_name(name), name, description,
                     version, probe) {}

PGME_ALGORITHM::PGME_ALGORITHM(PGME_PROGRAMMER* owner, std::vector<PGM_CHAIN_ELEMENT*>* elements,
                               ZEP_CHAIN* chain, PGME_ALG_KIND kind, const char* name,
                               const char* description, const char* version, bool probe)
    : m_family_mask(std::make_unique<std::uint64_t>(0)),
      m_owner(owner),
      m_elements(elements),
      m_kind(kind),
      m_name(name ? name : ""),
      m_description(description ? description : ""),
      m_version(version ? version : ""),
      m_chain(chain),
      m_probe(probe) {
    if (elements == nullptr) {
        PGME_INTERNAL_ERROR("elements != NULL");
    }
    m_op_mask.assign(elements->size(), PGME_ALG_OP_MASK{});
    m_opens.assign(elements->size(), nullptr);
}

PGME_ALGORITHM::~PGME_ALGORITHM() = default;

// Families and counting ------------------------------------------------------------------------

void PGME_ALGORITHM::set_family(unsigned family) {
    if (!m_family_mask) {
        PGME_INTERNAL_ERROR("family mask is not set");
    }
    PGME_ASSERT(family < 64);
    *m_family_mask |= std::uint64_t{1} << family;
}

bool PGME_ALGORITHM::is_family_set(unsigned family) const {
    if (!m_family_mask || family >= 64) {
        return false;
    }
    return ((*m_family_mask >> family) & 1u) != 0;
}

unsigned PGME_ALGORITHM::family_of(const PGM_CHAIN_ELEMENT* element) {
    const PGM_DEVICE* device = element->get_device();
    return device ? device->get_user_family_type() : 0;
}

PGME_ALG_OP_MASK& PGME_ALGORITHM::op_mask_at(unsigned chain_position) {
    if (chain_position >= m_op_mask.size()) {
        PGME_INTERNAL_ERROR("chain_position < m_op_mask.size()");
    }
    return m_op_mask[chain_position];
}

const PGME_ALG_OP_MASK& PGME_ALGORITHM::get_op_mask(unsigned chain_position) const {
    if (chain_position >= m_op_mask.size()) {
        PGME_INTERNAL_ERROR("chain_position < m_op_mask.size()");
    }
    return m_op_mask[chain_position];
}

unsigned PGME_ALGORITHM::count_cfi_children(const PGM_CHAIN_ELEMENT* element,
                                            unsigned op_mask) const {
    const PGM_DEVICE* flash = element->get_sec_device(0);
    if (flash == nullptr || flash->get_user_family_type() != DEV_FAMILY_TALVO_CFI) {
        return 0;
    }
    const int page = element->find_cfi_device_page();
    if (page < 0) {
        return 0;
    }
    unsigned count = 0;
    for (unsigned i = static_cast<unsigned>(page); i < element->get_n_children(); ++i) {
        if (meets(element->get_child_operation_mask(i), op_mask)) {
            ++count;
        }
    }
    return count;
}

unsigned PGME_ALGORITHM::count_element(const PGM_CHAIN_ELEMENT* element, unsigned op_mask,
                                       bool qpfl_pass, bool npfl_pass) const {
    if (element == nullptr) {
        PGME_INTERNAL_ERROR("element != NULL");
    }
    // The unified engine drives its elements alone.
    if (element->get_use_unified_engine()) {
        return 0;
    }
    const unsigned family = family_of(element);
    const std::uint32_t mask = element->get_operation_mask();
    const bool is_sram = m_kind == PGME_ALG_KIND::SRAM;
    const bool is_lokuda = m_kind == PGME_ALG_KIND::LOKUDA;
    const bool is_lokuda_ekp = m_kind == PGME_ALG_KIND::LOKUDA_EKP;
    const bool is_ekp = m_kind == PGME_ALG_KIND::EKP;
    const bool is_pfl = m_kind == PGME_ALG_KIND::PFL;

    if (family == DEV_FAMILY_LOKUDA && (is_sram || is_lokuda || is_lokuda_ekp)) {
        if (!is_family_set(DEV_FAMILY_LOKUDA)) {
            return 0;
        }
        if (is_sram && element->is_sram_pugabon()) {
            return meets(mask, op_mask) ? 1 : 0;
        }
        if (is_lokuda && element->is_pugabon()) {
            if (meets(mask, op_mask)) {
                return 1;
            }
            unsigned count = 0;
            for (unsigned i = 0; i < element->get_n_children(); ++i) {
                const unsigned map_type = element->get_child_flash_map_type(i);
                if (meets(element->get_child_operation_mask(i), op_mask) &&
                    (map_type == 2 || map_type == 4 || map_type == 8)) {
                    ++count;
                }
            }
            return count;
        }
        if (is_lokuda_ekp && element->is_ekp_pugabon()) {
            return meets(mask, op_mask) ? 1 : 0;
        }
        return 0;
    }

    // Set when the plain rule is reached from one of the loader rules, which excludes "PFL".
    bool from_loader_rule = false;
    const bool sfl_element =
        element->is_sfl() || element->get_sfl_ip_present() || element->has_sfl_child();
    if (!sfl_element) {
        const bool pfl_like =
            element->is_pfl() || element->get_pfl_ip_present() || element->has_pfl_child();
        const bool qpfl_like = element->get_qpfl_ip_present() || element->has_qpfl_child();
        const bool npfl_like = element->get_npfl_ip_present() || element->has_npfl_child();
        const bool cfi_set = is_family_set(DEV_FAMILY_TALVO_CFI);
        if (is_pfl && !qpfl_pass && !npfl_pass && pfl_like && !qpfl_like && !npfl_like) {
            if (cfi_set) {
                return count_cfi_children(element, op_mask);
            }
            from_loader_rule = true;
        } else if (m_kind == PGME_ALG_KIND::QPFL && qpfl_pass && qpfl_like) {
            if (cfi_set) {
                return count_cfi_children(element, op_mask);
            }
            from_loader_rule = true;
        } else if (m_kind == PGME_ALG_KIND::NPFL && npfl_pass && npfl_like) {
            if (cfi_set) {
                return count_cfi_children(element, op_mask);
            }
            from_loader_rule = true;
        } else {
            if (!is_family_set(family)) {
                return 0;
            }
            if (element->is_ekp()) {
                return (is_ekp && meets(mask, op_mask)) ? 1 : 0;
            }
            if (is_ekp || is_pfl) {
                return 0;
            }
            // Flash children ahead of the CFI page belong to the device itself.
            std::uint32_t effective = mask;
            if (!element->has_ufp_child()) {
                const int page = element->find_cfi_device_page();
                const unsigned limit =
                    page < 0 ? element->get_n_children() : static_cast<unsigned>(page);
                for (unsigned i = 0; i < limit; ++i) {
                    effective |= element->get_child_operation_mask(i);
                }
            }
            return meets(effective, op_mask) ? 1 : 0;
        }
    } else if (is_family_set(DEV_FAMILY_SERIAL_CONFIG)) {
        if (element->get_n_children() != 1) {
            PGME_INTERNAL_ERROR("element->get_n_children() == 1");
        }
        const PGM_DEVICE* flash = element->get_sec_device(0);
        return (flash != nullptr && flash->get_user_family_type() == DEV_FAMILY_SERIAL_CONFIG &&
                meets(element->get_child_operation_mask(0), op_mask))
                   ? 1
                   : 0;
    }

    // Plain rule.
    if (!is_family_set(family) || is_ekp || (from_loader_rule && is_pfl)) {
        return 0;
    }
    return meets(mask, op_mask) ? 1 : 0;
}

unsigned PGME_ALGORITHM::n_active(unsigned op_mask, bool qpfl_pass, bool npfl_pass,
                                  unsigned device_index) {
    if (device_index != DEFAULT_STATE) {
        if (device_index >= m_elements->size()) {
            PGME_INTERNAL_ERROR("device_index < device_chain()->size()");
        }
        return count_element((*m_elements)[device_index], op_mask, qpfl_pass, npfl_pass);
    }
    unsigned count = 0;
    for (const PGM_CHAIN_ELEMENT* element : *m_elements) {
        count += count_element(element, op_mask, qpfl_pass, npfl_pass);
    }
    return count;
}

unsigned PGME_ALGORITHM::count_npfl_devices(unsigned op_mask, bool /*qpfl_pass*/, bool npfl_pass) {
    m_active_devices.clear();
    if (!npfl_pass) {
        return 0;
    }
    unsigned count = 0;
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        const PGM_CHAIN_ELEMENT* element = checked(e);
        if (!element->get_npfl_ip_present() && !element->has_npfl_child()) {
            continue;
        }
        if (is_family_set(DEV_FAMILY_TALVO_CFI)) {
            if (count_cfi_children(element, op_mask) > 0) {
                ++count;
                m_active_devices.push_back(element->get_position());
            }
        } else if (is_family_set(family_of(element)) &&
                   meets(element->get_operation_mask(), op_mask)) {
            ++count;
        }
    }
    return count;
}

unsigned PGME_ALGORITHM::count_pfl_devices(unsigned op_mask, bool qpfl_pass, bool npfl_pass) {
    m_active_devices.clear();
    if (qpfl_pass || npfl_pass) {
        return 0;
    }
    unsigned count = 0;
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        const PGM_CHAIN_ELEMENT* element = checked(e);
        const bool pfl_like =
            element->is_pfl() || element->get_pfl_ip_present() || element->has_pfl_child();
        const bool other_loader = element->get_qpfl_ip_present() || element->has_qpfl_child() ||
                                  element->get_npfl_ip_present() || element->has_npfl_child() ||
                                  element->has_ufp_child();
        if (pfl_like && !other_loader && is_family_set(DEV_FAMILY_TALVO_CFI) &&
            count_cfi_children(element, op_mask) > 0) {
            ++count;
            m_active_devices.push_back(element->get_position());
        }
    }
    return count;
}

unsigned PGME_ALGORITHM::count_pr_devices(unsigned prpof_op) {
    m_active_devices.clear();
    unsigned count = 0;
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        const PGM_CHAIN_ELEMENT* element = checked(e);
        const bool eligible =
            !element->get_use_unified_engine() &&
            (element->get_pr_ip_present() || !element->get_prpof().get_file_name().empty());
        if (eligible && element->get_prpof_operation_mask() == prpof_op) {
            ++count;
            m_active_devices.push_back(element->get_position());
        }
    }
    return count;
}

bool PGME_ALGORITHM::any_active_needs_special_treatment() {
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        PGM_CHAIN_ELEMENT* element = checked(e);
        if (set_active_device(element->get_position(), DEFAULT_STATE) &&
            element->vapekaves_special_treat(2)) {
            return true;
        }
    }
    return false;
}

unsigned PGME_ALGORITHM::get_handle_index(unsigned chain_position) {
    const auto it = m_tap_map.find(chain_position);
    if (it == m_tap_map.end()) {
        PGME_INTERNAL_ERROR("Illegal tap position");
    }
    return it->second;
}

// Hardware, chain check and device handles -------------------------------------------------------

bool PGME_ALGORITHM::request_hardware() {
    pgme_debug("request_hardware(%d): Requesting hardware", __LINE__);
    const ZEP_ERROR code = zep_lock_chain(m_chain, PGME_LOCK_TIMEOUT_MS);
    if (code != ZEP_OK) {
        report_zep_error(code);
        return false;
    }
    bool ok = false;
    if (m_owner != nullptr && (m_owner->get_zep_feautures() & kSocketCableFeature) != 0) {
        ok = request_socket_hardware();
    } else {
        bool serial_config = false;
        for (PGM_CHAIN_ELEMENT* element : *m_elements) {
            if (family_of(checked(element)) == DEV_FAMILY_SERIAL_CONFIG) {
                serial_config = true;
                break;
            }
        }
        // A serial configuration device cannot be seen on the chain: nothing to compare.
        ok = serial_config || read_device_chain(true);
    }
    if (!ok) {
        zep_unlock_chain(m_chain);
    }
    return ok;
}

bool PGME_ALGORITHM::release_hardware() {
    const ZEP_ERROR code = zep_unlock_chain(m_chain);
    if (code != ZEP_OK) {
        report_zep_error(code);
    }
    return true;
}

bool PGME_ALGORITHM::lock_devices(const unsigned* instructions, unsigned count) {
    if (count != 0 && instructions == nullptr) {
        PGME_INTERNAL_ERROR("instructions != NULL");
    }
    std::vector<ZEP_CLAIM> claims(count);
    for (unsigned i = 0; i < count; ++i) {
        claims[i] = ZEP_CLAIM{ZEP_CLAIM_INSTRUCTION, instructions[i]};
    }
    // Handles of an earlier call would be lost with the old array.
    close_remaining_handles();
    m_n_opens = 0;
    m_opens.assign(m_elements->size(), nullptr);
    m_tap_map.clear();

    bool ok = true;
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        if (!ok) {
            break;
        }
        const PGM_CHAIN_ELEMENT* element = checked(e);
        const unsigned position = element->get_position();
        if (op_mask_at(position).active) {
            ok = open_device(claims.data(), count, position) != nullptr;
        }
    }
    return ok;
}

ZEP_OPEN* PGME_ALGORITHM::open_device(const ZEP_CLAIM* claims, unsigned count,
                                      unsigned chain_position) {
    ZEP_OPEN* handle = nullptr;
    if (request_hardware()) {
        const ZEP_ERROR code =
            zep_open_device(m_chain, chain_position, &handle, claims, count, PGME_APPLICATION_NAME);
        if (code != ZEP_OK && !(code == ZEP_ERR_OPEN_FAILED && m_probe)) {
            report_zep_error(code);
        }
        release_hardware();
        if (code != ZEP_OK) {
            handle = nullptr;
        }
    }
    if (m_n_opens < m_opens.size()) {
        m_opens[m_n_opens] = handle;
    } else {
        m_opens.push_back(handle);
    }
    m_tap_map[chain_position] = m_n_opens;
    ++m_n_opens;
    return handle;
}

bool PGME_ALGORITHM::unlock_devices(bool all) {
    bool ok = true;
    unsigned k = 0;
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        if (k >= m_opens.size()) {
            break;
        }
        PGM_CHAIN_ELEMENT* element = checked(e);
        if ((op_mask_at(element->get_position()).active || all) && m_opens[k] != nullptr) {
            const ZEP_ERROR code = zep_close_device(m_opens[k]);
            m_opens[k] = nullptr;
            ++k;
            if (code != ZEP_OK) {
                report_zep_error(code);
                ok = false;
            }
            element->get_pcf_info()->set_device_tree(0);
        }
    }
    // The walk pairs handles with active elements in order; whatever it did not reach would be
    // lost with the array, so it is closed too.
    if (!close_remaining_handles()) {
        ok = false;
    }
    m_opens.assign(m_elements->size(), nullptr);
    return ok;
}

bool PGME_ALGORITHM::close_remaining_handles() {
    bool ok = true;
    for (unsigned index = 0; index < m_opens.size(); ++index) {
        if (m_opens[index] == nullptr) {
            continue;
        }
        pgme_debug("closing handle %u left open", index);
        const ZEP_ERROR code = zep_close_device(m_opens[index]);
        m_opens[index] = nullptr;
        if (code != ZEP_OK) {
            report_zep_error(code);
            ok = false;
        }
        for (const auto& [position, slot] : m_tap_map) {
            if (slot != index) {
                continue;
            }
            for (PGM_CHAIN_ELEMENT* element : *m_elements) {
                if (element != nullptr && element->get_position() == position) {
                    element->get_pcf_info()->set_device_tree(0);
                }
            }
        }
    }
    return ok;
}

std::vector<ZEP_OPEN*> PGME_ALGORITHM::get_open_ids() {
    std::vector<ZEP_OPEN*> ids(m_n_opens, nullptr);
    unsigned k = 0;
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        const unsigned position = checked(e)->get_position();
        if (!op_mask_at(position).active) {
            continue;
        }
        ZEP_OPEN* handle = get_open(get_handle_index(position));
        if (k < ids.size()) {
            ids[k] = handle;
        } else {
            ids.push_back(handle);
        }
        ++k;
    }
    return ids;
}

bool PGME_ALGORITHM::get_locked_open_ids(ZEP_OPEN** out) {
    if (out == nullptr) {
        PGME_INTERNAL_ERROR("out != NULL");
    }
    unsigned k = 0;
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        const unsigned position = checked(e)->get_position();
        if (op_mask_at(position).active) {
            out[k++] = get_open(get_handle_index(position));
        }
    }
    // With no active device there is nothing to lock: the server refuses the null handle.
    const ZEP_ERROR code = zep_lock(k > 0 ? out[0] : nullptr, PGME_LOCK_TIMEOUT_MS, 2);
    if (code != ZEP_OK) {
        report_zep_error(code);
        return false;
    }
    return true;
}

bool PGME_ALGORITHM::read_device_chain(bool report) {
    unsigned count = 0;
    std::vector<ZEP_DEVICE> records;
    ZEP_ERROR code = zep_read_device_chain(m_chain, &count, nullptr, true);
    if (code == ZEP_ERR_NEED_RECORDS) {
        records.assign(count, ZEP_DEVICE{});
        code = zep_read_device_chain(m_chain, &count, records.data(), true);
    }
    if (code != ZEP_OK) {
        if (code == ZEP_ERR_BAD_CHAIN && is_single_vdn2_on_tree_1()) {
            return false;
        }
        report_zep_error(code);
        return false;
    }
    const auto n_elements = static_cast<unsigned>(m_elements->size());
    if (count == 0 || count != n_elements) {
        pgme_post(make_EPGME_CHAIN_LENGTH_MISMATCH(n_elements, count));
        return false;
    }
    // A server that answers without needing records still gives no data: read as unknown.
    records.resize(count, ZEP_DEVICE{});
    if (!define_no_idcode_devices(records.data(), count)) {
        return false;
    }

    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        PGM_CHAIN_ELEMENT* element = checked(e);
        if (element->get_operation_mask() == 0) {
            continue;
        }
        const unsigned position = element->get_position();
        if (position >= count) {
            PGME_INTERNAL_ERROR("element->get_position() < count");
        }
        const PGM_DEVICE* device = element->get_device();
        if (device == nullptr) {
            // Nothing is known to compare a device-less element with.
            pgme_debug("read_device_chain: no device at position %u", position);
            continue;
        }
        const ZEP_DEVICE& r = records[position];
        const PGM_JTAG_INFO& j = *device->jtag_info();
        const PGMIO_PCF_INFO* pcf = element->get_pcf_info();

        bool match = false;
        if (r.ir_length == 0) {
            match = false;
        } else if (r.idcode == 0 && j.allow_none()) {
            match = true;
        } else if (pcf != nullptr && pcf->get_device_tree() != 0 && pcf->get_n_trees() > 1) {
            // The chosen device tree names the one IDCODE this position may have.
            const PGMIO_PCF_FILE_INFO* tree = pcf->get_tree(pcf->get_device_tree());
            match = tree != nullptr && (r.idcode & tree->get_jtag_idmask()) ==
                                           (tree->get_jtag_idcode() & tree->get_jtag_idmask());
        } else {
            match = idcode_in_list(j, r.idcode);
        }
        if (!match && family_of(element) == DEV_FAMILY_SOKUS && r.ir_length != 0 &&
            !cfg_is_on("PGME_REVERT_SOKUS_ALGO", false)) {
            const PGM_DEVICE* tks2210 = PGM_DEVICE_INDEX::lookup_device(kTks2210DeviceNumber);
            if (tks2210 == nullptr) {
                PGME_INTERNAL_ERROR("tks2210 != NULL");
            }
            const PGM_JTAG_INFO* tks2210m_jtag_info = tks2210->jtag_info();
            if (tks2210m_jtag_info == nullptr) {
                PGME_INTERNAL_ERROR("tks2210m_jtag_info != NULL");
            }
            match = idcode_in_list(*tks2210m_jtag_info, r.idcode);
        }
        if (!match) {
            if (report) {
                if (r.ir_length == 0) {
                    pgme_post(make_EPGME_UNKNOWN_JTAG_IR_LENGTH(device->get_name(), position + 1));
                } else {
                    pgme_post(make_EPGME_DEVICE_IDCODE_ERROR(position + 1, hex8(j.idcode(0).value),
                                                             hex8(r.idcode)));
                }
            }
            return false;
        }
    }
    return true;
}

bool PGME_ALGORITHM::define_no_idcode_devices(ZEP_DEVICE* devices, unsigned count) {
    if (devices == nullptr && count != 0) {
        PGME_INTERNAL_ERROR("devices != NULL");
    }
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        const PGM_CHAIN_ELEMENT* element = checked(e);
        const unsigned position = element->get_position();
        if (position >= count) {
            PGME_INTERNAL_ERROR("element->get_position() < count");
        }
        const PGM_DEVICE* device = element->get_device();
        if (devices[position].idcode != 0 || device == nullptr) {
            continue;
        }
        const std::uint32_t ir_length = device->jtag_info()->get_ir_length();
        if (ir_length < 2 || ir_length > 255) {
            continue;
        }
        const ZEP_DEVICE record{0, 0, static_cast<std::uint8_t>(ir_length), 0, device->name()};
        const ZEP_ERROR code = zep_define_device(m_chain, position, &record);
        if (code != ZEP_OK && code != ZEP_ERR_CHAIN_IN_USE) {
            pgme_post(make_EPGME_UNABLE_TO_DEFINE_NO_IDCODE_DEVICE(device->get_name(), position + 1,
                                                                   ir_length));
            return false;
        }
    }
    // The chain is read again to learn what the definitions gave. Its failure fails the run,
    // so it is reported like the first read (the silent VDN2 case aside).
    unsigned n = count;
    const ZEP_ERROR code = zep_read_device_chain(m_chain, &n, devices, false);
    if (code != ZEP_OK && !(code == ZEP_ERR_BAD_CHAIN && is_single_vdn2_on_tree_1())) {
        report_zep_error(code);
    }
    return code == ZEP_OK;
}

bool PGME_ALGORITHM::is_single_vdn2_on_tree_1() const {
    if (m_elements->size() != 1 || (*m_elements)[0] == nullptr) {
        return false;
    }
    const PGM_CHAIN_ELEMENT* element = (*m_elements)[0];
    const PGM_DEVICE* device = element->get_device();
    return device != nullptr && device->get_family_type() == kVdn2FamilyType &&
           element->get_pcf_info()->get_device_tree() == 1;
}

// Progress and user stop -------------------------------------------------------------------------

void PGME_ALGORITHM::pass_on(unsigned percent) {
    if (m_owner != nullptr) {
        m_owner->set_percent_complete(percent);
    }
}

void PGME_ALGORITHM::set_percent_complete(unsigned percent) {
    pass_on(percent);
}

void PGME_ALGORITHM::set_percent_complete(unsigned value, unsigned total) {
    if (m_owner == nullptr || total == 0) {
        return;
    }
    pass_on(static_cast<unsigned>(std::uint64_t{value} * 100u / total));
}

void PGME_ALGORITHM::set_percent_complete(unsigned value, unsigned total, unsigned base) {
    if (m_owner == nullptr || total == 0) {
        return;
    }
    pass_on(static_cast<unsigned>(base + std::uint64_t{value} * 100u / total));
}

void PGME_ALGORITHM::set_percent_complete_coarse(unsigned value, unsigned total) {
    if (total / 100 == 0) {
        return;
    }
    pass_on(value / (total / 100));
}

void PGME_ALGORITHM::progress_update(unsigned units) {
    if (units == 0) {
        g_progress_units.store(0);
        return;
    }
    const std::uint64_t done = g_progress_units.fetch_add(units) + units;
    if (m_owner == nullptr || m_total_units == 0) {
        return;
    }
    pass_on(static_cast<unsigned>(done * 100u / m_total_units));
}

void PGME_ALGORITHM::progress_update_callback(void* context, unsigned done) {
    unsigned last = g_last_progress_value.load();
    if (last > done) {
        // The server started a new count.
        last = 0;
    }
    const unsigned delta = done - last;
    g_last_progress_value.store(done);
    g_last_progress_delta.store(delta);
    const auto* record = static_cast<const PGME_ALG_PROGRESS_CONTEXT*>(context);
    // A repeated count adds nothing; passing 0 on would reset the unit counter mid-operation.
    if (record != nullptr && record->algorithm != nullptr && delta != 0) {
        record->algorithm->progress_update(delta);
    }
}

bool PGME_ALGORITHM::get_user_stop() {
    return m_owner != nullptr && m_owner->get_user_stop();
}
