// Chain-file, output-file and device-lookup front ends of the programmer: thin forwards to the
// data model. They hold no programmer state, take no lock and post nothing; the data model
// reports its own failures.
#include <memory>

#include <kelvo/pgm_chain_element.h>
#include <kelvo/pgmio_cdf.h>
#include <kelvo/pgmio_file.h>
#include <kelvo/pgmio_jam.h>
#include <kelvo/pgmio_svf.h>
#include <murla/msg.h>
#include <zofos/cfg.h>

#include "pgme_engine.h"

namespace {
// Clock the SVF output is written for, whatever the host asks.
constexpr uint32_t kSvfTckHz = 10000000;

// The settings that change the engine's JTAG road change its replay the same way.
PGMIO_REPLAY_OPTIONS replay_options() {
    PGMIO_REPLAY_OPTIONS o;
    o.extra_tck_cycles = cfg_get_int_value("PGME_JTAG_PGM_EXTRA_TCK_CYCLES", 0);
    o.por_delay_us = cfg_get_int_value("PGME_JTAG_PGM_POR_DELAY", 0);
    o.skip_status_check = cfg_is_on("use_clkusr_during_programming", false);
    o.halt_on_chip_cc = cfg_is_on("HALT_ON_CHIP_CC", false);
    return o;
}
}  // namespace

template <typename CALLBACK>
bool PGME_PROGRAMMER::read_cdf(const FIO_PATH& path, PGM_PROGRAMMING_MODE& mode,
                               std::vector<PGM_CHAIN_ELEMENT*>& elements, CALLBACK callback,
                               bool load_files) {
    return PGMIO_CDF::read(path, mode, elements, callback, load_files);
}

// The two callback forms a host passes: a device-update function, or none.
template bool PGME_PROGRAMMER::read_cdf<PGM_UPDATE_DEVICE_CALLBACK>(
    const FIO_PATH&, PGM_PROGRAMMING_MODE&, std::vector<PGM_CHAIN_ELEMENT*>&,
    PGM_UPDATE_DEVICE_CALLBACK, bool);
template bool PGME_PROGRAMMER::read_cdf<std::nullptr_t>(const FIO_PATH&, PGM_PROGRAMMING_MODE&,
                                                        std::vector<PGM_CHAIN_ELEMENT*>&,
                                                        std::nullptr_t, bool);

bool PGME_PROGRAMMER::write_cdf(const FIO_PATH& path, PGM_PROGRAMMING_MODE mode,
                                const std::vector<PGM_CHAIN_ELEMENT*>& elements) {
    return PGMIO_CDF::write(path, mode, elements);
}

bool PGME_PROGRAMMER::old_read_cdf(const FIO_PATH&, PGM_PROGRAMMING_MODE&,
                                   std::vector<PGM_CHAIN_ELEMENT*>&) {
    MSG_INTERNAL_ERROR::report("obsolete function", "PGME", "pgme_engine.cpp", __LINE__);
}

bool PGME_PROGRAMMER::generate_jam_files(std::vector<PGM_CHAIN_ELEMENT*>* elements,
                                         const FIO_PATH& path) {
    auto writer = std::make_unique<PGMIO_JAM>();
    writer->replay = replay_options();
    return writer->create_output_file(elements, path, false);
}

bool PGME_PROGRAMMER::generate_svf_files(std::vector<PGM_CHAIN_ELEMENT*>* elements,
                                         const FIO_PATH& path, int a, bool b, std::string text,
                                         int c) {
    // Each wait states its time as well: a player faster than the file's clock still waits.
    auto writer = std::make_unique<PGMIO_SVF>(a, b, kSvfTckHz, c, true);
    writer->replay = replay_options();
    return writer->create_output_file(elements, text, path);
}

bool PGME_PROGRAMMER::convert_sram_files(const std::vector<PGM_CHAIN_ELEMENT*>* elements,
                                         const PGMIO_FILE_OPTIONS* options, const FIO_PATH& path) {
    return PGMIO_F2P::convert_sram_files(elements, options, path);
}

bool PGME_PROGRAMMER::lookup_device(PGM_CHAIN_ELEMENT* element, PGMIO_CONFIG_SCHEME scheme, bool x,
                                    bool y, bool z) {
    return PGM_CHAIN_ELEMENT::create_chain_element(element, y, nullptr, x, scheme, false, z);
}

bool PGME_PROGRAMMER::old_lookup_device(PGM_CHAIN_ELEMENT* element) {
    if (element == nullptr) {
        MSG_INTERNAL_ERROR::report("element != NULL", "PGME", __FILE__, __LINE__);
    }
    PGMIO_BITFIELD* bitfield = nullptr;
    // A raw SRAM bitstream names no device: the element keeps the one it has.
    PGM_DEVICE* device = element->get_device();
    const bool ok = PGMIO_DEVICE_FILE_READER::read_file(
        element->get_file_path(), element->get_filetime(), &bitfield, &device, "none", nullptr);
    if (ok) {
        element->set_bitfield(bitfield);
        element->set_device(device);
    }
    return ok;
}
