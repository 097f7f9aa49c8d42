// Chain legality: which operations may be done to which device in which programming mode.
// check_chain is the gate at the start of every run; device_is_legal answers the host before it
// builds a chain. Both are pure decisions over the data model: nothing is locked or scanned.

#include <cctype>
#include <initializer_list>
#include <string>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>
#include <lazeba/fio_path.h>
#include <zofos/cfg.h>

#include "pgme_engine.h"
#include "pgme_error.h"

// True when the element names a STAPL source or byte-code file (by its extension, any case).
bool pgme_is_stapl_element(const PGM_CHAIN_ELEMENT* element);

namespace {

// Bit the host uses for its own bookkeeping; it never makes an element illegal.
constexpr uint32_t HOST_PRIVATE_BIT = 0x200;

// Every ordinary operation, and the LOKUDA operations.
constexpr uint32_t OPS_ORDINARY = 0x8F;
constexpr uint32_t OPS_LOKUDA = 0xCF;

bool is_one_of(unsigned family, std::initializer_list<unsigned> families) {
    for (unsigned f : families) {
        if (f == family) {
            return true;
        }
    }
    return false;
}

// An examine request must stand alone.
bool examine_alone_or_absent(uint32_t ops) {
    return (ops & PGM_OP_EXAMINE) == 0 || ops == PGM_OP_EXAMINE;
}

// The loader path of an element reaches exactly one flash; an examine of it stands alone.
bool single_child_ok(const PGM_CHAIN_ELEMENT* element) {
    PGME_ASSERT(element->get_n_children() == 1);
    return examine_alone_or_absent(element->get_child_operation_mask(0));
}

bool element_is_legal(PGM_PROGRAMMING_MODE mode, const PGM_CHAIN_ELEMENT* element) {
    PGME_ASSERT(element != NULL);
    const PGM_DEVICE* device = element->get_device();
    if (device == nullptr) {
        // A STAPL file carries its own device description; nothing else runs without a device.
        return (mode == PGM_MODE_IN_SOCKET || mode == PGM_MODE_JTAG) &&
               pgme_is_stapl_element(element);
    }

    uint32_t ops = element->get_operation_mask() & ~HOST_PRIVATE_BIT;
    const unsigned family = device->get_user_family_type();

    if (family == DEV_FAMILY_LOKUDA) {
        uint32_t family_mask = 0x01;  // an SRAM image is only configured
        if (!element->is_sram_pugabon()) {
            family_mask = OPS_LOKUDA;
            for (unsigned i = 0; i < element->get_n_children(); ++i) {
                if (element->children()[i].kind == 4) {
                    ops |= element->get_child_operation_mask(i);
                }
            }
        }
        switch (mode) {
            case PGM_MODE_DOWNLOAD:
                return true;
            case PGM_MODE_JTAG: {
                bool legal = (ops & family_mask) != 0 || ops == 0;
                if (element->is_sfl() || element->has_sfl_child()) {
                    legal = single_child_ok(element);
                }
                return legal;
            }
            default:
                return false;
        }
    }

    const PGMIO_DEVICE_INFO* info = device->get_info();
    if (info != nullptr && info->sram_count != 0) {
        if (mode == PGM_MODE_DOWNLOAD) {
            return true;
        }
        return mode == PGM_MODE_JTAG && (ops == 0 || ops == PGM_OP_PROGRAM);
    }

    if (is_one_of(family, {DEV_FAMILY_VDN1, DEV_FAMILY_VDN2, DEV_FAMILY_MOPA, DEV_FAMILY_NOMAS,
                           DEV_FAMILY_NUMIS7, DEV_FAMILY_NASO, DEV_FAMILY_NUMOL7, DEV_FAMILY_PEVULI,
                           DEV_FAMILY_NABISU, DEV_FAMILY_SOKUS})) {
        if (mode != PGM_MODE_IN_SOCKET && mode != PGM_MODE_JTAG) {
            return false;
        }
        return examine_alone_or_absent(ops & ~static_cast<uint32_t>(PGM_OP_ISP_CLAMP));
    }

    if (family == DEV_FAMILY_SERIAL_CONFIG) {
        switch (mode) {
            case PGM_MODE_IN_SOCKET:
            case PGM_MODE_ASC:
                return examine_alone_or_absent(ops);
            case PGM_MODE_JTAG:
                return element->is_sfl() && single_child_ok(element);
            default:
                return false;
        }
    }

    // Anything else: a known family with nothing to do, or the placeholder device "MULTIPLE".
    if (family >= DEV_FAMILY_MAX || ops != 0) {
        return device->get_name() == "MULTIPLE";
    }
    return true;
}

// Text of an extension type, as the file-path library spells it (with its dot).
bool extension_is(const std::string& extension, int type) {
    return extension == FIO_EXTENSION_TYPE_INFO::get_extension_string(type);
}

void check_family_range(const PGM_DEVICE* device) {
    if (device->get_family_type() >= DEV_FAMILY_MAX) {
        PGME_INTERNAL_ERROR("Unsupported family");
    }
}

}  // namespace

bool pgme_is_stapl_element(const PGM_CHAIN_ELEMENT* element) {
    std::string extension = element->get_file_path().get_extension();
    if (extension.empty()) {
        return false;
    }
    for (char& c : extension) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    extension.insert(0, ".");
    return extension_is(extension, FIO_EXTENSION_TYPE_INFO::FIO_EXT_JAM) ||
           extension_is(extension, FIO_EXTENSION_TYPE_INFO::FIO_EXT_JBC);
}

bool PGME_PROGRAMMER::check_chain(PGM_PROGRAMMING_MODE mode,
                                  std::vector<PGM_CHAIN_ELEMENT*>* chain) {
    PGME_ASSERT(chain != NULL);
    for (unsigned p = 0; p < chain->size(); ++p) {
        PGM_CHAIN_ELEMENT* element = (*chain)[p];
        const bool legal = element_is_legal(mode, element);
        element->set_position(p);
        if (!legal) {
            pgme_debug("Illegal device chain");
            return false;
        }
    }
    return true;
}

bool PGME_PROGRAMMER::device_is_legal(PGM_PROGRAMMING_MODE mode, const PGM_DEVICE* device,
                                      unsigned* legal_mask, std::string extension,
                                      bool no_file_narrow, bool lokuda_program_only) {
    PGME_ASSERT(device != NULL);
    PGME_ASSERT(legal_mask != NULL);
    if (extension.empty() || extension[0] != '.') {
        extension.insert(0, ".");
    }
    const unsigned family = device->get_user_family_type();
    const PGMIO_DEVICE_INFO* info = device->get_info();

    auto legal = [legal_mask](unsigned mask) {
        *legal_mask = mask;
        return true;
    };

    switch (mode) {
        case PGM_MODE_DOWNLOAD:
            if (info != nullptr && info->download_any_file != 0) {
                return legal(0x01);
            }
            check_family_range(device);
            if (extension_is(extension, FIO_EXTENSION_TYPE_INFO::FIO_EXT_SRAM_BITSTREAM)) {
                return legal(0x01);
            }
            return false;

        case PGM_MODE_IN_SOCKET:
            if (is_one_of(family, {DEV_FAMILY_SERIAL_CONFIG, DEV_FAMILY_VDN1, DEV_FAMILY_VDN2,
                                   DEV_FAMILY_VDNQ, DEV_FAMILY_SOKUS})) {
                return legal(OPS_ORDINARY);
            }
            if (is_one_of(family, {DEV_FAMILY_MOPA, DEV_FAMILY_NUMIS7, DEV_FAMILY_NASO})) {
                return legal(0xBF);
            }
            if (is_one_of(family, {DEV_FAMILY_NOMAS, DEV_FAMILY_NUMOL7})) {
                return legal(0x17);
            }
            check_family_range(device);
            return false;

        case PGM_MODE_JTAG:
            if (family == DEV_FAMILY_LOKUDA) {
                const bool program_only =
                    lokuda_program_only ||
                    extension_is(extension, FIO_EXTENSION_TYPE_INFO::FIO_EXT_PROGRAMMING_FILE) ||
                    extension_is(extension, FIO_EXTENSION_TYPE_INFO::FIO_EXT_SERIAL_IMAGE) ||
                    extension_is(extension, FIO_EXTENSION_TYPE_INFO::FIO_EXT_HEX_IMAGE);
                return legal(program_only ? 0x01 : OPS_LOKUDA);
            }
            if (info != nullptr && info->sram_count != 0) {
                return legal(0x01);
            }
            if (family == DEV_FAMILY_SERIAL_CONFIG) {
                if (extension_is(extension, FIO_EXTENSION_TYPE_INFO::FIO_EXT_SERIAL_IMAGE)) {
                    return legal(OPS_ORDINARY);
                }
                if (extension == "." && !no_file_narrow) {
                    return legal(0x8C);
                }
                return false;
            }
            if (is_one_of(family, {DEV_FAMILY_VDN1, DEV_FAMILY_VDN2, DEV_FAMILY_TALVO_CFI,
                                   DEV_FAMILY_VDNQ, DEV_FAMILY_SOKUS})) {
                return legal(OPS_ORDINARY);
            }
            if (is_one_of(family, {DEV_FAMILY_MOPA, DEV_FAMILY_NUMIS7})) {
                return legal(0xBF);
            }
            if (is_one_of(family, {DEV_FAMILY_NOMAS, DEV_FAMILY_NUMOL7})) {
                return legal(0x17);
            }
            if (family == DEV_FAMILY_NASO) {
                return legal(0xFF);
            }
            if (is_one_of(family, {DEV_FAMILY_PEVULI, DEV_FAMILY_NABISU})) {
                return legal(0xDF);
            }
            check_family_range(device);
            if (device->get_family_type() != 0) {
                return legal(0);
            }
            if (cfg_is_on("PGME_ALLOW_INVALID_FAMILY", false)) {
                return legal(0);
            }
            return false;

        case PGM_MODE_ASC:
            if (device->get_family_type() == DEV_FAMILY_SERIAL_CONFIG) {
                return legal(OPS_ORDINARY);
            }
            return false;
    }
    PGME_INTERNAL_ERROR("Unsupported mode");
}
