// Soft-processor flash front end: each flash child of an FPGA element goes to the
// soft-processor flash programmer the programmer object owns. The engine only decides what to
// ask for; the flash work and its error messages are the outside programmer's.
#include <kelvo/pgm_chain_element.h>
#include <lazeba/fio_path.h>

#include <array>
#include <cstring>
#include <string>

#include "pgme_engine.h"
#include "pgme_error.h"

namespace {

// "name", then " on location" and " [bracketed]" when the record has them.
std::string cable_text(const ZEP_HARDWARE* hw) {
    if (!hw)
        return "";
    auto field = [](const char(&text)[64]) { return std::string(text, strnlen(text, 64)); };
    std::string text = field(hw->name);
    const std::string location = field(hw->location);
    const std::string bracketed = field(hw->bracketed);
    if (!location.empty())
        text += " on " + location;
    // The server may already give the bracketed text with its brackets.
    if (bracketed.size() >= 2 && bracketed.front() == '[' && bracketed.back() == ']')
        text += " " + bracketed;
    else if (!bracketed.empty())
        text += " [" + bracketed + "]";
    return text;
}

bool names_serial_flash(const std::string& display_name) {
    return display_name.starts_with("VDNS") || display_name.starts_with("VDNQ");
}

// <child file's directory>/tmp/untitled.flash, the directory made when missing; "" when it
// cannot be made.
std::string read_back_file(const std::string& child_full_path) {
    std::string dir = FIO_PATH(child_full_path).get_directory();
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    const FIO_PATH file(dir + "tmp/untitled.flash");
    if (!file.create_directory())
        return "";
    return file.text();
}

}  // namespace

bool PGME_PROGRAMMER::do_ufp(PGM_CHAIN_ELEMENT* element, bool ok) {
    PGME_ASSERT(element != nullptr);
    pgme_debug("Performing Kavel II Flash Programming...");
    KAVEL2_PROGRAMMER_ENGINE* kavel = get_kavelii_programmer();

    // The request flags live for the whole call: an operation asked for by one child is also
    // asked for every later child of the element (they share one flash).
    bool erase = false, program = false, verify = false, read = false, serial_flash = false;

    const auto& children = element->children();
    for (unsigned c = 0; c < children.size(); ++c) {
        if (children[c].kind != 4)
            continue;
        kavel->common_init();
        const std::string file_name = element->get_child_filename(c);
        const uint32_t mask = element->get_child_operation_mask(c);
        if (mask == 0)
            continue;
        if (ok) {
            erase = erase || (mask & PGM_OP_ERASE);
            program = program || (mask & PGM_OP_PROGRAM);
            verify = verify || (mask & PGM_OP_VERIFY);
            read = read || (mask & PGM_OP_EXAMINE);
        }
        const std::string cable = cable_text(get_zep_hardware());
        if (names_serial_flash(element->get_child_user_display_name(c)))
            serial_flash = true;

        const std::string full_path = FIO_PATH(file_name).get_full_path();
        if (!erase && !read)
            kavel->process_file_input(full_path);  // its result is execute's to report
        std::string read_file;
        if (read) {
            read_file = read_back_file(full_path);
            pgme_debug("Read filename = %s", read_file.c_str());
        }
        if (!ok)
            continue;

        std::array<bool, KAVEL2_N_OPTIONS> options{};
        options[KAVEL2_OPT_SERIAL_FLASH] = serial_flash;
        options[KAVEL2_OPT_ERASE] = erase;
        options[KAVEL2_OPT_PROGRAM] = program;
        options[KAVEL2_OPT_VERIFY] = verify;
        options[9] = true;
        options[18] = true;
        kavel->arguments_parser(cable, read_file, nullptr, element->get_ufp_base_address(),
                                element->get_ufp_csr_base_address(), 0, 0, 0, 0, 0xFFFFFFFF, 0, 0,
                                element->get_position() + 1, element->get_ufp_instance_id(), 0,
                                options);
        const int code = kavel->execute();
        if (code != 0) {
            pgme_debug("KavelII Flash Programmer Return Code = %d", code);
            ok = false;
        }
    }
    return ok;
}
