/*
 * Builds one engine element for each entry of the chain, works out from the element's files and
 * operation masks which engine algorithms to ask for, and runs those the engine can create.
 * Control goes from initialize, which builds the list, through program, which walks the keys of
 * each element, to end or the destructor, which free everything. The engine elements are indexed
 * by chain position, so the list must be built before program runs. Bitstreams handed to the
 * engine are only borrowed by its elements; this class keeps them until the list is removed.
 */
#include "fpga/pgme_unified_algorithm.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_file.h>
#include <lazeba/fio_path.h>
#include <luripan/dstr.h>
#include <zofos/cfg.h>

#include "pgme_engine.h"
#include "pgme_error.h"
#include "pgme_messages.h"

PGME_UNIFIED_ALGORITHM::PGME_UNIFIED_ALGORITHM(PGME_PROGRAMMER* owner,
                                               std::vector<PGM_CHAIN_ELEMENT*>* elements,
                                               ZEP_CHAIN* chain)
    : PGME_ALGORITHM(owner, elements, chain, "Unified",
                     "Collaboration between PGME engine and PGMALGO engine", "1.0", false) {}

PGME_UNIFIED_ALGORITHM::~PGME_UNIFIED_ALGORITHM() {
    remove_engine_elements();
}

bool PGME_UNIFIED_ALGORITHM::initialize(unsigned /*device_index*/) {
    // Drops whatever an earlier call built, so a second initialize starts from an empty list.
    end(DEFAULT_STATE);
    return create_engine_elements();
}

bool PGME_UNIFIED_ALGORITHM::end(unsigned /*device_index*/) {
    remove_engine_elements();
    return true;
}

bool PGME_UNIFIED_ALGORITHM::create_engine_elements() {
    remove_engine_elements();
    for (PGM_CHAIN_ELEMENT* element : *m_elements) {
        // An element without a device still gets an engine element, with family 0 and no device
        // number, so that list index and chain position stay equal.
        const PGM_DEVICE* device = element != nullptr ? element->get_device() : nullptr;
        auto* e = new PGMALGO_ELEMENT(
            static_cast<DEV_FAMILY_ENUM>(device != nullptr ? device->get_family_type() : 0),
            device != nullptr ? device->get_device_number() : DEV_DEVICE_NONE,
            static_cast<std::uint32_t>(m_engine_elements.size()), 0, nullptr);
        // Stored before the keys are made: if get_operation_keys ends in an internal error, the
        // new element is already in the list and remove_engine_elements frees it.
        m_engine_elements.push_back(e);
        get_operation_keys(element, &e->m_keys);
    }
    return true;
}

// Frees the engine elements and the bitstreams their m_data points to, so no algorithm may still
// be using them. The lists are emptied as well, which makes a repeated call harmless: end, the
// destructor and create_engine_elements all come here.
void PGME_UNIFIED_ALGORITHM::remove_engine_elements() {
    for (PGMALGO_ELEMENT* e : m_engine_elements) {
        delete e;
    }
    m_engine_elements.clear();
    for (PGMIO_BIT_VECTOR* v : m_bit_vectors) {
        delete v;
    }
    m_bit_vectors.clear();
    for (std::uint8_t* b : m_engine_buffers) {
        delete[] b;
    }
    m_engine_buffers.clear();
}

// Fills keys from scratch with up to two groups: one for the programming file of the element and
// one for its partial file from get_prpof, each with its own operation mask. The engine type name
// is part of the key prefix, which keeps the groups apart in the shared map.
void PGME_UNIFIED_ALGORITHM::get_operation_keys(PGM_CHAIN_ELEMENT* element,
                                                std::map<std::string, PGMALGO_ENGINE_TYPE>* keys) {
    if (element == nullptr) {
        PGME_INTERNAL_ERROR("element");
    }
    keys->clear();
    const PGM_DEVICE* device = element->get_device();
    const std::string family =
        dstr_get_debug_string(device != nullptr ? static_cast<int>(device->get_family_type()) : 0);
    const int test_position = cfg_get_int_value("pgm_uni_engine_test_device_pos", -1);
    const unsigned mask = element->get_operation_mask();
    // The default of -1 turns the test engine off. At the configured position, and only when
    // programming is asked for, the generic test keys replace the file keys altogether.
    if (test_position >= 0 && element->get_position() == static_cast<unsigned>(test_position) &&
        (mask & PGM_OP_PROGRAM) != 0) {
        PGMALGO::gen_operation_keys(
            PGM_OP_PROGRAM,
            "GENERIC:" + PGMALGO_STRING::get_engine_type_name(PGMALGO_ENGINE_TEST) + ":",
            PGMALGO_ENGINE_TEST, keys);
        return;
    }
    const FIO_PATH& path = element->get_path();
    pgme_debug("root mask = 0x%08x, file = %s", mask, path.c_str());
    std::string extension = "." + path.get_extension();
    // Lower-casing lets an upper-case extension match too. The character is taken as unsigned
    // because std::tolower is undefined for negative values other than EOF.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!path.get_extension().empty() &&
        extension == FIO_EXTENSION_TYPE_INFO::get_extension_string(
                         FIO_EXTENSION_TYPE_INFO::FIO_EXT_PROGRAMMING_FILE)) {
        PGMALGO::gen_operation_keys(
            mask, family + ":" + PGMALGO_STRING::get_engine_type_name(PGMALGO_ENGINE_FILE) + ":",
            PGMALGO_ENGINE_FILE, keys);
    }
    const std::uint32_t pr_mask = element->get_prpof_operation_mask();
    const FIO_PATH& pr = element->get_prpof();
    pgme_debug("pr   mask = 0x%08x, file = %s", pr_mask, pr.c_str());
    if (!pr.get_file_name().empty()) {
        PGMALGO::gen_operation_keys(
            pr_mask,
            family + ":" + PGMALGO_STRING::get_engine_type_name(PGMALGO_ENGINE_PR_FILE) + ":",
            PGMALGO_ENGINE_PR_FILE, keys);
    }
}

// The caller owns the returned object and must delete it. Null means that there is nothing to run
// for the key; program then goes on to the next one.
PGMALGO* PGME_UNIFIED_ALGORITHM::get_pgmalgo_object(const std::string& key,
                                                    PGMALGO_ENGINE_TYPE type,
                                                    std::uint32_t position) {
    PGME_PROGRAMMER* owner = get_owner();
    return PGMALGO::create_algo_object(key, &m_engine_elements, position, get_chain(), type, 0,
                                       owner != nullptr ? owner->get_progress_func() : nullptr,
                                       owner != nullptr ? owner->get_user_stop_ptr() : nullptr, 0L,
                                       nullptr);
}

// Points e at its bitstream. A stream from the engine is preferred; otherwise one is built from
// the element, with the prepad bits of its device, or 0 when the device has no information record.
bool PGME_UNIFIED_ALGORITHM::supply_bitstream(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* e) {
    std::uint8_t* data = nullptr;
    std::uint32_t n_bytes = 0;
    PGMALGO::create_emu_bitstream(&data, &n_bytes);
    if (data != nullptr && n_bytes != 0) {
        m_engine_buffers.push_back(data);
    } else {
        // Reached also with a buffer of zero length, which must be freed here because it was not
        // put in the list; delete[] on null does nothing.
        delete[] data;
        const PGM_DEVICE* device = element->get_device();
        const PGMIO_DEVICE_INFO* info = device != nullptr ? device->get_info() : nullptr;
        bool ok = true;
        PGMIO_BIT_VECTOR* bits = PGMIO_F2P::create_concatenated_bitstream(
            element, &ok, true, true, info != nullptr ? info->jtag_configuration_prepad_bits : 0,
            0);
        if (bits == nullptr) {
            if (!ok) {
                return false;
            }
            PGME_INTERNAL_ERROR("bit_vector");
        }
        // Kept in the list before the checks below, so that it is freed later even when one of
        // them leaves the function.
        m_bit_vectors.push_back(bits);
        // The engine takes a byte count: 4096 bits become 512 bytes, while 4097 bits would lose
        // the last one in the division.
        if (bits->n_bits() % 8 != 0) {
            PGME_INTERNAL_ERROR("!(bit_vector->get_bit_size() % 8)");
        }
        if (!ok) {
            return false;
        }
        data = bits->get_base_address();
        n_bytes = bits->n_bits() / 8;
    }
    pgme_debug("unified engine element bv_list size %d", static_cast<int>(m_bit_vectors.size()));
    pgme_debug("unified engine element bv n_bytes   %d", static_cast<int>(n_bytes));
    pgme_debug("unified engine element bv addr      0x%08x",
               static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(data)));
    e->m_data = data;
    e->m_n_bytes = n_bytes;
    return true;
}

// Runs the algorithms of one position, or of the whole chain for DEFAULT_STATE, and stops at the
// first failure. Elements without a matching algorithm do not count as failures.
unsigned PGME_UNIFIED_ALGORITHM::program(unsigned device_index) {
    bool ok = true;
    for (PGM_CHAIN_ELEMENT* element : *m_elements) {
        if (!ok) {
            break;
        }
        if (element == nullptr) {
            PGME_INTERNAL_ERROR("element");
        }
        const unsigned p = element->get_position();
        if (p >= m_engine_elements.size() || m_engine_elements[p] == nullptr) {
            PGME_INTERNAL_ERROR("algo_element");
        }
        PGMALGO_ELEMENT* e = m_engine_elements[p];
        if (device_index != DEFAULT_STATE && device_index != p) {
            continue;
        }
        set_family(family_of(element));
        for (const auto& [key, type] : e->m_keys) {
            // Deleted on every path, an internal error included.
            const std::unique_ptr<PGMALGO> algo(get_pgmalgo_object(key, type, p));
            if (algo == nullptr) {
                continue;
            }
            const PGMALGO_DB_INFO db = PGMALGO::get_algo_db_info(key);
            pgme_debug("Device at location %d found unified algo ... %s (engine_type = %s)",
                       static_cast<int>(p), key.c_str(),
                       PGMALGO_STRING::get_engine_type_name(type).c_str());
            if (db.needs_bitstream) {
                ok = supply_bitstream(element, e);
            }
            // Set as soon as an algorithm object exists, so an element whose bitstream or run then
            // fails is marked as well.
            element->set_use_unified_engine(true);
            if (ok) {
                ok = algo->run();
                PGME_PROGRAMMER* owner = get_owner();
                // A stop by the user also makes run fail, but is not reported as a device error.
                if (!ok && (owner == nullptr || !owner->get_user_stop())) {
                    // The engine has no messages of its own here: say what failed.
                    const PGM_DEVICE* device = element->get_device();
                    pgme_post(make_EPGME_PROCESSING_ERROR(
                        "the unified engine failed on device " + std::to_string(p + 1) + " (" +
                        (device != nullptr ? device->name() : "no device") + ") for " + key));
                }
            }
            if (!ok) {
                break;
            }
        }
    }
    return ok ? 1u : 0u;
}
