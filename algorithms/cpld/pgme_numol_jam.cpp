// The JTAG road of the socket CPLDs: the data model writes a STAPL byte-code file for the chain
// into a temporary file, the engine's player runs it, and the file is removed again. Blank-check-
// only devices get a pass of their own; every other operation goes into one main pass.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_bitfield.h>
#include <kelvo/pgmio_error.h>
#include <kelvo/pgmio_jam.h>
#include <modeno/gen.h>

#include "cpld/pgme_numol_algorithm.h"
#include "pgme_engine.h"
#include "pgme_error.h"
#include "pgme_jbi.h"
#include "pgme_messages.h"

namespace {

bool is_numol(const PGM_CHAIN_ELEMENT* element) {
    const PGM_DEVICE* device = element->get_device();
    if (device == nullptr) {
        return false;
    }
    const unsigned family = device->get_user_family_type();
    return family == DEV_FAMILY_NOMAS || family == DEV_FAMILY_NUMOL7;
}

// Examined data are not kept by this road.
void ignore_export(const char*, void*, int32_t, int32_t, void*) {}

// The elements a pass made for positions it does not work on; deleted with the pass.
struct PASS {
    std::vector<PGM_CHAIN_ELEMENT*> list;
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> made;

    bool add_placeholder(PGM_CHAIN_ELEMENT* element) {
        auto e = std::make_unique<PGM_CHAIN_ELEMENT>(element->get_device());
        e->set_position(element->get_position());
        if (!PGM_CHAIN_ELEMENT::create_chain_element(e.get(), true, nullptr, false, 0, false,
                                                     false)) {
            pgme_post(make_EPGME_PROCESSING_ERROR(PGMIO_ERROR::last()));
            return false;
        }
        list.push_back(e.get());
        made.push_back(std::move(e));
        return true;
    }
};

// Removes the temporary file on every path out of the pass.
struct TEMP_FILE {
    std::string path;
    ~TEMP_FILE() {
        if (!path.empty()) {
            std::remove(path.c_str());
        }
    }
};

}  // namespace

bool PGME_NUMOL_ALGORITHM::program_through_jam() {
    std::vector<PGM_CHAIN_ELEMENT*>& chain = *device_chain();
    // Blank-check pass: only the devices whose one operation is a blank check.
    {
        PASS pass;
        bool needed = false;
        for (PGM_CHAIN_ELEMENT* e : chain) {
            if (is_numol(e) && e->get_operation_mask() == PGM_OP_BLANK_CHECK) {
                pass.list.push_back(e);
                needed = true;
            } else if (!pass.add_placeholder(e)) {
                return false;
            }
        }
        if (!pass.list.empty() && needed &&
            !play_generated_jam(&pass.list, false, 0, true, PGM_OP_BLANK_CHECK, nullptr)) {
            return false;
        }
    }
    // Main pass: every other operation.
    PASS pass;
    std::uint32_t mask = 0;
    PGM_CHAIN_ELEMENT* examined = nullptr;
    std::uint32_t examined_position = 0;
    for (PGM_CHAIN_ELEMENT* e : chain) {
        if (is_numol(e) && e->get_operation_mask() != PGM_OP_BLANK_CHECK) {
            pass.list.push_back(e);
            mask |= e->get_operation_mask();
            if (e->get_operation_mask() == PGM_OP_EXAMINE) {
                if (examined != nullptr) {
                    pgme_post(make_EPGME_MUTLIPLE_EXAMINE());
                    return false;
                }
                examined = e;
                examined_position = e->get_position();
            }
        } else if (!pass.add_placeholder(e)) {
            return false;
        }
    }
    if (mask == 0) {
        return true;
    }
    return play_generated_jam(&pass.list, examined != nullptr, examined_position, false, mask,
                              examined);
}

bool PGME_NUMOL_ALGORITHM::play_generated_jam(std::vector<PGM_CHAIN_ELEMENT*>* list, bool examine,
                                              std::uint32_t examined_position,
                                              bool blank_check_pass, std::uint32_t operation_mask,
                                              void* user) {
    TEMP_FILE file;
    file.path = gen_create_temp_file_with_extension(gen_get_temp_path(), "JAM", ".jbc");
    if (file.path.empty()) {
        pgme_debug("generated JAM: no temporary file");
        pgme_post(make_EPGME_OPERATION_FAILED());
        return false;
    }
    PGMIO_JAM writer;
    writer.examine = examine;
    writer.examine_position = examined_position;
    writer.blank_check_pass = blank_check_pass;
    writer.reserved_option = false;
    // The data model reports through its error text only: the run must say why it stops.
    if (!writer.create_output_file(list, FIO_PATH(file.path), true)) {
        pgme_debug("generated JAM: the writer refused the chain");
        pgme_post(make_EPGME_PROCESSING_ERROR(PGMIO_ERROR::last()));
        return false;
    }
    PGM_CHAIN_ELEMENT element;
    element.set_path(FIO_PATH(file.path));
    const bool loaded =
        PGM_CHAIN_ELEMENT::create_chain_element(&element, true, nullptr, false, 0, false, false);
    element.set_operation_mask(operation_mask);
    if (!loaded) {
        pgme_debug("generated JAM: the written file does not load");
        pgme_post(make_EPGME_PROCESSING_ERROR(PGMIO_ERROR::last()));
        return false;
    }
    PGME_JBI_SESSION session(get_owner());
    session.get_player()->set_export_array_hook(&ignore_export);
    session.get_player()->set_plain_print(true);
    bool result = session.open_chain(m_chain) && session.lock();
    if (result) {
        const PGMIO_BITFIELD* data = element.get_bitfield();
        const std::uint32_t type = data != nullptr ? data->get_jam_device_type() : 0;
        if (operation_mask == PGM_OP_EXAMINE) {
            result = session.run_examine(&element, user);
        } else if (operation_mask & PGM_OP_PROGRAM) {
            if (type & 0x08) {
                result = session.run_configure(&element);
            }
            if ((type & 0x04) && result) {
                result = session.run_program(&element);
            }
        } else if (operation_mask & PGM_OP_BLANK_CHECK) {
            result = session.run_blankcheck(&element);
        } else if (operation_mask & PGM_OP_VERIFY) {
            result = session.run_verify(&element);
        } else if (operation_mask & PGM_OP_READ_CHECKSUM) {
            result = session.run_read_checksum(&element);
        }
    }
    if (!session.close()) {
        result = false;
    }
    session.release_player();
    return result;
}
