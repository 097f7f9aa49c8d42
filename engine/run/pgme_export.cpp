// The plain C entry points: one device of a physical chain programmed from a file or an
// in-memory image, and the engineering-sample check of a host's chain.

#include "pgme_export.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_error.h>
#include <kelvo/pgmio_pof_image_writer.h>
#include <lazeba/fio_path.h>
#include <vesk/zep.h>

#include "pgme_engine.h"
#include "pgme_error.h"
#include "pgme_messages.h"
#include "pgme_types.h"

namespace {

constexpr unsigned FIND_HARDWARE_WAIT_MS = 10000;
// The chain is only read here, so a short wait is enough.
constexpr unsigned READ_CHAIN_LOCK_MS = 3000;
constexpr unsigned KEEP_FILE_OPERATIONS = 0xFFFFFFFFu;
constexpr unsigned CHILDREN_ONLY = 0x80000000u;
constexpr unsigned FLASH_CHILD_KIND = 4;

// Engineering-sample check: its raw boundary-scan opcode, the sample's register length and the
// device it stands for.
constexpr unsigned X4V_DIE_TYPE = 678;
constexpr unsigned X4V_BSR_OPCODE = 5;
constexpr unsigned X4V_ES_BSR_BITS = 1317;
constexpr unsigned X4V_SCAN_BASE_BITS = 4791;
constexpr size_t X4V_BUFFER_BYTES = 1000;
constexpr const char* X4V_ES_DEVICE = "zmp110";
constexpr const char* X4V_ES_DISPLAY_NAME = "ZMP110-ES";

// Runs an entry point's body: nothing may leave it as an exception, whatever was thrown.
template <typename F>
bool guarded(F&& body) noexcept {
    try {
        return pgme_guarded(false, body);
    } catch (const std::exception& e) {
        try {
            pgme_post(make_EPGME_PROCESSING_ERROR(e.what()));
        } catch (...) {
        }
    } catch (...) {
        try {
            pgme_post(make_EPGME_PROCESSING_ERROR("unknown exception"));
        } catch (...) {
        }
    }
    return false;
}

bool cannot_invoke() {
    pgme_post(make_EPGME_VINIX_OPEN_PROGRAMMER_FAILURE());
    return false;
}

// Everything one programming call makes for its run, given back on every path: the elements,
// the user devices made for unknown IDCODEs and the temporary file of an in-memory image.
struct PGME_EXPORT_RUN {
    PGM_CHAIN chain;
    std::vector<PGM_DEVICE*> created_devices;
    char* temp_path = nullptr;

    PGME_EXPORT_RUN() = default;
    PGME_EXPORT_RUN(const PGME_EXPORT_RUN&) = delete;
    PGME_EXPORT_RUN& operator=(const PGME_EXPORT_RUN&) = delete;
    ~PGME_EXPORT_RUN() {
        // Elements first: they point at the user devices.
        while (!chain.empty()) {
            delete chain.back();
            chain.pop_back();
        }
        for (PGM_DEVICE* device : created_devices) {
            PGM_DEVICE_INDEX::remove_user_device(device);
        }
        if (temp_path != nullptr) {
            if (FIO_FILE_SYSTEM::exists(FIO_PATH(temp_path))) {
                std::remove(temp_path);
            }
            std::free(temp_path);
        }
    }
};

// The devices of the physical chain, read under a short chain lock.
bool read_physical_chain(ZEP_CHAIN* chain, std::vector<ZEP_DEVICE>& records) {
    records.clear();
    if (zep_lock_chain(chain, READ_CHAIN_LOCK_MS) != ZEP_OK) {
        return false;
    }
    unsigned n = 0;
    ZEP_ERROR error = zep_read_device_chain(chain, &n, nullptr, true);
    if (error == ZEP_ERR_NEED_RECORDS && n > 0) {
        records.assign(n, ZEP_DEVICE{});
        error = zep_read_device_chain(chain, &n, records.data(), true);
        if (error == ZEP_OK && n < records.size()) {
            records.resize(n);
        }
    }
    const ZEP_ERROR unlock_error = zep_unlock_chain(chain);
    if (error == ZEP_OK) {
        error = unlock_error;
    }
    if (error != ZEP_OK) {
        records.clear();
    }
    return error == ZEP_OK;
}

// The chosen position: its programming file (an in-memory image goes to a temporary file
// first) and the operations asked for.
bool attach_file(PGM_CHAIN_ELEMENT& element, const char* file, unsigned operation_mask,
                 PGME_EXPORT_RUN& run) {
    if (file == nullptr) {
        pgme_debug("No programming file given");
        return false;
    }
    if (PGMIO_POF_IMAGE_WRITER::is_pof_image(file)) {
        const char* path = file;
        // Image bytes are never taken as a path: a failed write ends the build.
        if (!PGMIO_POF_IMAGE_WRITER::write_pof_image(&path)) {
            pgme_debug("%s", PGMIO_ERROR::last().c_str());
            return false;
        }
        run.temp_path = const_cast<char*>(path);
        file = path;
    }
    element.set_operation_mask(PGM_OP_PROGRAM);
    element.set_path(FIO_PATH(file));
    if (!PGM_CHAIN_ELEMENT::create_chain_element(&element, true, nullptr, true, 0, false, false)) {
        pgme_debug("%s", PGMIO_ERROR::last().c_str());
        return false;
    }
    if (operation_mask != KEEP_FILE_OPERATIONS) {
        if ((operation_mask & CHILDREN_ONLY) != 0) {
            element.set_operation_mask(0);
            operation_mask &= ~CHILDREN_ONLY;
        }
        for (unsigned c = 0; c < element.get_n_children(); ++c) {
            if (element.children()[c].kind == FLASH_CHILD_KIND) {
                element.set_child_operation_mask(c, operation_mask);
            }
        }
    }
    return true;
}

// Any other position: the device the chain reports, by name, else by its IDCODE (made for the
// run when the database does not know it). Null when there is none.
PGM_DEVICE* device_of(const ZEP_DEVICE& record, PGME_EXPORT_RUN& run) {
    PGM_DEVICE* device = nullptr;
    if (record.name != nullptr && record.name[0] != '\0') {
        device = PGM_DEVICE_INDEX::lookup_device(record.name);
    }
    if (device == nullptr) {
        device = PGM_DEVICE_INDEX::lookup_unknown_device(record.idcode, true, record.ir_length);
        if (device != nullptr && device->is_user_device()) {
            run.created_devices.push_back(device);
        }
    }
    return device;
}

bool program_device_in_chain(unsigned long hardware_id, unsigned device_index, const char* file,
                             unsigned* percent, unsigned operation_mask,
                             unsigned long* sram_result) {
    ZEP_HARDWARE hardware;
    std::memset(&hardware, 0, sizeof hardware);
    // Ids past 32 bits name no cable.
    if (hardware_id > 0xFFFFFFFFul ||
        zep_find_hardware(static_cast<unsigned>(hardware_id), &hardware, FIND_HARDWARE_WAIT_MS) !=
            ZEP_OK) {
        return cannot_invoke();
    }
    std::vector<ZEP_DEVICE> records;
    if (!read_physical_chain(hardware.chain, records) || device_index >= records.size()) {
        return cannot_invoke();
    }

    PGME_EXPORT_RUN run;
    for (unsigned i = 0; i < records.size(); ++i) {
        auto element = std::make_unique<PGM_CHAIN_ELEMENT>();
        element->set_position(i);
        if (i == device_index) {
            if (!attach_file(*element, file, operation_mask, run)) {
                return false;
            }
        } else {
            element->set_operation_mask(0);
            PGM_DEVICE* device = device_of(records[i], run);
            if (device == nullptr) {
                return cannot_invoke();
            }
            element->set_device(device);
        }
        run.chain.push_back(element.release());
    }

    PGME_PROGRAMMER programmer;
    programmer.set_external_progress_meter(percent);
    if (!programmer.set_hardware(hardware_id)) {
        return cannot_invoke();  // the cable went away since it was found
    }
    return programmer.engage(PGM_MODE_JTAG, &run.chain, false, sram_result);
}

// Handles of the check, one per element; every opened one is closed on every path (closing also
// gives back a lock the handle holds).
struct PGME_X4V_HANDLES {
    std::vector<ZEP_OPEN*> open;
    explicit PGME_X4V_HANDLES(size_t n) : open(n, nullptr) {}
    PGME_X4V_HANDLES(const PGME_X4V_HANDLES&) = delete;
    PGME_X4V_HANDLES& operator=(const PGME_X4V_HANDLES&) = delete;
    ~PGME_X4V_HANDLES() {
        for (ZEP_OPEN* h : open) {
            if (h != nullptr) {
                zep_close_device(h);
            }
        }
    }
};

// Reads the chain and opens every element's device with the one boundary-scan claim, under the
// chain lock; the lock is given back only when it was taken.
ZEP_ERROR open_elements(ZEP_CHAIN* chain, const PGME_ELEMENT_VECTOR& elements,
                        PGME_X4V_HANDLES& handles) {
    ZEP_ERROR error = zep_lock_chain(chain, PGME_LOCK_TIMEOUT_MS);
    if (error != ZEP_OK) {
        return error;
    }
    unsigned n = 0;
    error = zep_read_device_chain(chain, &n, nullptr, true);
    if (error == ZEP_ERR_OPEN_FAILED) {
        error = zep_scan_device_chain(chain);
        if (error == ZEP_OK) {
            error = zep_read_device_chain(chain, &n, nullptr, true);
        }
    }
    std::vector<ZEP_DEVICE> records;
    if (error == ZEP_ERR_NEED_RECORDS && n > 0) {
        records.assign(n, ZEP_DEVICE{});
        error = zep_read_device_chain(chain, &n, records.data(), true);
    }
    const ZEP_CLAIM claim{ZEP_CLAIM_INSTRUCTION, X4V_BSR_OPCODE};
    for (size_t i = 0; i < elements.size() && error == ZEP_OK; ++i) {
        if (elements[i] != nullptr) {
            error = zep_open_device(chain, elements[i]->get_position(), &handles.open[i], &claim, 1,
                                    PGME_APPLICATION_NAME);
        }
    }
    const ZEP_ERROR unlock_error = zep_unlock_chain(chain);
    return error != ZEP_OK ? error : unlock_error;
}

bool bit(const std::vector<unsigned char>& buffer, size_t k) {
    return k / 8 < buffer.size() && ((buffer[k / 8] >> (k % 8)) & 1) != 0;
}

bool bits_are(const std::vector<unsigned char>& buffer, size_t from, size_t count, bool value,
              size_t valid_bits) {
    for (size_t k = from; k < from + count; ++k) {
        if (k >= valid_bits || bit(buffer, k) != value) {
            return false;
        }
    }
    return true;
}

// Shifts 1317 zeros then 1317 ones through the device's boundary-scan register and looks for
// them behind exactly 1317 bits. True when no JTAG-server error occurred; *is_es says whether
// the register has the sample's length.
bool measure(ZEP_OPEN* handle, size_t p, size_t a, bool* is_es) {
    *is_es = false;
    const size_t length = X4V_SCAN_BASE_BITS + a;
    const size_t bytes = std::max(X4V_BUFFER_BYTES, (length + 7) / 8);
    std::vector<unsigned char> tdi(bytes, 0), tdo(bytes, 0);
    for (size_t k = X4V_ES_BSR_BITS; k < 2 * X4V_ES_BSR_BITS; ++k) {
        tdi[k / 8] |= static_cast<unsigned char>(1u << (k % 8));
    }
    if (zep_lock(handle, PGME_LOCK_TIMEOUT_MS, 1) != ZEP_OK) {
        return false;
    }
    const unsigned n = static_cast<unsigned>(length);
    ZEP_ERROR error = zep_access_ir(handle, X4V_BSR_OPCODE, nullptr, 0);
    if (error == ZEP_OK) {
        error = zep_access_dr(handle, n, 0, 0, n, tdi.data(), 0, n, tdo.data());
    }
    if (error == ZEP_OK) {
        // Behind the register come the p bypass bits of the devices nearer TDI, then the a
        // bits the server shifts in ahead of our data for the devices nearer TDO: the data
        // return 1317 + p + a bits late.
        const size_t s = p + X4V_ES_BSR_BITS;
        const size_t t = s + X4V_ES_BSR_BITS + a;
        *is_es = bits_are(tdo, s, X4V_ES_BSR_BITS, false, length) &&
                 bits_are(tdo, t, X4V_ES_BSR_BITS, true, length) &&
                 bits_are(tdo, t + X4V_ES_BSR_BITS, 1, false, length);
    }
    const ZEP_ERROR unlock_error = zep_unlock(handle);
    return error == ZEP_OK && unlock_error == ZEP_OK;
}

bool check_for_x4v_device(ZEP_CHAIN* chain, PGME_ELEMENT_VECTOR* elements) {
    if (chain == nullptr || elements == nullptr) {
        return false;
    }
    PGME_X4V_HANDLES handles(elements->size());
    if (open_elements(chain, *elements, handles) != ZEP_OK) {
        return false;
    }
    const size_t n = elements->size();
    bool result = true;
    for (size_t i = 0; i < n && result; ++i) {
        PGM_CHAIN_ELEMENT* element = (*elements)[i];
        if (element == nullptr || element->get_device() == nullptr ||
            element->get_device()->get_die_type() != X4V_DIE_TYPE) {
            continue;
        }
        const size_t p = element->get_position();
        if (p >= n) {
            continue;  // a position outside the host's chain cannot be measured
        }
        bool is_es = false;
        result = measure(handles.open[i], p, n - p - 1, &is_es);
        if (is_es) {
            if (PGM_DEVICE* es = PGM_DEVICE_INDEX::lookup_device(X4V_ES_DEVICE)) {
                element->set_device(es);
                element->set_user_display_name(X4V_ES_DISPLAY_NAME);
            }
        }
    }
    return result;
}

}  // namespace

extern "C" {

bool pgme_program_device_in_chain(unsigned long hardware_id, unsigned device_index,
                                  const char* file_or_image, unsigned* percent,
                                  unsigned operation_mask, unsigned long* sram_result) {
    return guarded([&] {
        return program_device_in_chain(hardware_id, device_index, file_or_image, percent,
                                       operation_mask, sram_result);
    });
}

bool pgme_export_program_device_in_chain(unsigned long hardware_id, unsigned device_index,
                                         const char* file_or_image, unsigned* percent,
                                         bool* result) {
    const bool ok = pgme_program_device_in_chain(hardware_id, device_index, file_or_image, percent,
                                                 KEEP_FILE_OPERATIONS, nullptr);
    if (result != nullptr) {
        *result = ok;
    }
    return ok;
}

bool pgme_check_for_x4v_device(ZEP_CHAIN* chain, PGME_ELEMENT_VECTOR* elements) {
    return guarded([&] { return check_for_x4v_device(chain, elements); });
}

}  // extern "C"
