#include "fpga/pgme_sram_algorithm.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <kelvo/pgmio_error.h>
#include <kelvo/pgmio_file.h>
#include <nilagan/japi.h>
#include <zofos/cfg.h>

#include "pgme_engine.h"
#include "pgme_error.h"
#include "pgme_messages.h"

namespace {

constexpr unsigned kIdle16 = 1;  // load_instruction: 16 Run-Test/Idle clocks afterwards
constexpr unsigned kNoIdle = 2;  // load_instruction: none
constexpr unsigned kPackOne = 1;
constexpr unsigned kStartupClocksAfterInit = 8192;
constexpr unsigned kFactoryWaitUs = 100000;
constexpr unsigned kFactoryIdleClocks = 100000;
constexpr unsigned kFlashAddressBits = 23;
constexpr std::uint32_t kFlashFeatureBase = 0x80000;
constexpr std::uint32_t kFlashMarkWord = 0x6C48A50F;
constexpr std::uint32_t kFlashControlWord = 0xFFF7E7FF;
constexpr unsigned kFlashEraseUs = 350000;
constexpr unsigned kFlashProgramUs = 320;
constexpr unsigned kFlashBlock = 8;
constexpr std::uint32_t kIntoscBefore = 0x2EE;
constexpr std::uint32_t kIntoscAfter = 0x1EE;
constexpr const char* kIocsrClient = "Velmora Programmer reconfigure IOCSR";
constexpr const char* kIntoscClient = "Velmora Programmer bypass INTOSC";

bool zep_ok(ZEP_ERROR code) {
    if (code != ZEP_OK) {
        report_zep_error(code);
        return false;
    }
    return true;
}

// Rounds a shift length down to whole 32-bit words.
std::uint32_t whole_words(std::uint32_t bits) {
    return bits & ~31u;
}

// Old network cables ("EthernetTefex" firmware) cannot take a long shift; the second
// generation ("EthernetTefex II") can. The description carries the location after the model
// name, so the generation may follow the model name after a space.
bool is_shift_limited_description(const char* text) {
    static constexpr char kPrefix[] = "EthernetTefex";
    const std::size_t n = sizeof kPrefix - 1;
    if (std::strncmp(text, kPrefix, n) != 0) {
        return false;
    }
    const char* rest = text + n;
    while (*rest == ' ') {
        ++rest;
    }
    return !(rest[0] == 'I' && rest[1] == 'I');
}

// Copies n bits from src to dst starting at bit dst_bit (< 8) of a zeroed dst.
void place_bits(std::uint8_t* dst, unsigned dst_bit, const std::uint8_t* src, std::uint64_t n) {
    const std::uint64_t n_bytes = (n + 7) / 8;
    if (n_bytes == 0) {
        return;
    }
    if (dst_bit == 0) {
        std::memcpy(dst, src, n_bytes);
        if (n % 8 != 0) {
            dst[n_bytes - 1] &= static_cast<std::uint8_t>((1u << (n % 8)) - 1);
        }
        return;
    }
    for (std::uint64_t i = 0; i < n_bytes; ++i) {
        std::uint8_t b = src[i];
        if (i == n_bytes - 1 && n % 8 != 0) {
            b &= static_cast<std::uint8_t>((1u << (n % 8)) - 1);
        }
        dst[i] |= static_cast<std::uint8_t>(b << dst_bit);
        dst[i + 1] |= static_cast<std::uint8_t>(b >> (8 - dst_bit));
    }
}

// Sets every bit from bit `from` to the end of the buffer.
void fill_ones_from(std::vector<std::uint8_t>& buffer, std::uint64_t from) {
    const std::uint64_t byte = from / 8;
    if (byte >= buffer.size()) {
        return;
    }
    if (from % 8 != 0) {
        buffer[byte] |= static_cast<std::uint8_t>(0xFFu << (from % 8));
        std::memset(buffer.data() + byte + 1, 0xFF, buffer.size() - byte - 1);
    } else {
        std::memset(buffer.data() + byte, 0xFF, buffer.size() - byte);
    }
}

// Opcode of an instruction-list entry, read with the entry's own bit length.
std::uint32_t opcode_of(const PGM_CHAIN_ELEMENT* element, unsigned index) {
    const PGM_BIT_ARRAY& bits = element->instr(index);
    return bits.get_data_in_dword(0, std::min<std::uint32_t>(bits.n_bits(), 32));
}

// Block information of the internal flash: the internal-flash constants of the device's second
// programming-configuration entry.
void internal_flash_block_info(const PGM_CHAIN_ELEMENT* element, unsigned block, unsigned* width,
                               unsigned* value) {
    const PGM_DEVICE* device = element->get_device();
    PGME_ASSERT(device != NULL);
    const PGM_PCF_CONTAINER* container = device->get_pcf_info();
    PGME_ASSERT(device->get_pcf_info() != NULL);
    std::string name = device->get_name();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::vector<PGMIO_PCF_FILE_INFO*>& entries = container->get_pcf_file_info(name);
    PGME_ASSERT(entries.size() >= 2);
    const PGMIO_PCF_FILE_INFO* pcf = entries[1];
    PGME_ASSERT(pcf != NULL);
    const PGMIO_INTERNAL_FLASH_CONSTANTS* flash_constant = pcf->get_internal_flash_constants();
    PGME_ASSERT(flash_constant != NULL);
    unsigned flash_width = 0;
    unsigned v = 0;
    const bool listed = flash_constant->get_block_info(block, flash_width, v);
    PGME_ASSERT(listed);
    PGME_ASSERT(flash_width == 64 || flash_width == 128);
    // The marker words sit around word B = V / 4; all of them need 23-bit addresses.
    PGME_ASSERT(v / 4 > flash_width / 32 && v / 4 + flash_width / 32 < (1u << kFlashAddressBits));
    *width = flash_width;
    *value = v;
}

}  // namespace

// Construction and selection ------------------------------------------------------------------

PGME_JTAG_SRAM_ALGORITHM::PGME_JTAG_SRAM_ALGORITHM(PGME_PROGRAMMER* owner,
                                                   PGME_JTAG_CHAIN* jtag_chain, ZEP_CHAIN* chain)
    : PGME_JTAG_ALGORITHM(owner, jtag_chain, chain, PGME_ALG_KIND::SRAM, "SRAM",
                          "JTAG ISP/PASSIVE SERIAL multi-device SRAM programming algorithm", "1.0",
                          false) {
    const PGMIO_DEV_INFO_MANAGER manager(false, 0);
    for (unsigned i = 0; i < PGMIO_DEV_INFO_MANAGER::N_RECORDS; ++i) {
        const PGMIO_DEVICE_INFO* info = manager.get_device_info(i);
        if (info == nullptr) {
            continue;
        }
        const unsigned family = info->family;
        PGME_ASSERT(family < DEV_FAMILY_MAX);
        if (family != 0 && info->jtag_program_initialize_microsec != 0) {
            set_family(family);
        }
    }
    set_active_device(DEFAULT_STATE, DEFAULT_STATE);
}

PGME_JTAG_SRAM_ALGORITHM::~PGME_JTAG_SRAM_ALGORITHM() = default;

bool PGME_JTAG_SRAM_ALGORITHM::set_active_device(unsigned device, unsigned /*op_mask*/) {
    const bool all = device == DEFAULT_STATE;
    if (all) {
        m_n_active = 0;
    }
    for (PGM_CHAIN_ELEMENT* element : *device_chain()) {
        PGME_ASSERT(element != NULL);
        const std::uint32_t mask = element->get_operation_mask();
        if (mask == 0 || !is_family_set(family_of(element)) || element->is_pugabon() ||
            element->is_ekp()) {
            continue;
        }
        if ((mask & (PGM_OP_BLANK_CHECK | PGM_OP_VERIFY | PGM_OP_EXAMINE | PGM_OP_SECURE)) != 0) {
            PGME_INTERNAL_ERROR("Invalid operation");
        }
        if ((mask & PGM_OP_PROGRAM) != 0) {
            const unsigned position = element->get_position();
            const bool selected = all || device == position;
            PGME_ALG_OP_MASK& record = op_mask_at(position);
            record.active = selected;
            record.selected_for_access = selected;
            record.program_then_verify = selected;
            if (all) {
                ++m_n_active;
            }
        }
    }
    m_jtag_chain->set_padding(device);
    m_jtag_chain->set_mask(m_op_mask.data());
    m_active_device = device;
    return all || op_mask_at(device).active;
}

bool PGME_JTAG_SRAM_ALGORITHM::reset_active_device() {
    set_active_device(DEFAULT_STATE, DEFAULT_STATE);
    return set_active_device(DEFAULT_STATE, DEFAULT_STATE);
}

PGM_CHAIN_ELEMENT* PGME_JTAG_SRAM_ALGORITHM::element_at(unsigned position) {
    PGME_ASSERT(position < device_chain()->size());
    PGM_CHAIN_ELEMENT* element = (*device_chain())[position];
    PGME_ASSERT(element != NULL);
    return element;
}

const PGMIO_DEVICE_INFO* PGME_JTAG_SRAM_ALGORITHM::device_info(const PGM_CHAIN_ELEMENT* element) {
    PGME_ASSERT(element->get_device() != NULL);
    const PGMIO_DEVICE_INFO* info = element->get_device()->get_info();
    PGME_ASSERT(info != NULL);
    return info;
}

ZEP_OPEN* PGME_JTAG_SRAM_ALGORITHM::handle_of(unsigned position) {
    return get_open(get_handle_index(position));
}

// Opening ------------------------------------------------------------------------------------

bool PGME_JTAG_SRAM_ALGORITHM::initialize_devices() {
    // The claims of the first active element, in entry order, then whatever later active
    // elements define beyond them: an SRAM-configured PUGABON device behind another FPGA needs
    // its internal-flash instructions claimed too.
    std::vector<unsigned> claims;
    bool config_io = cfg_is_on("HALT_ON_CHIP_CC", false);
    for (PGM_CHAIN_ELEMENT* element : *device_chain()) {
        PGME_ASSERT(element != NULL);
        if (!op_mask_at(element->get_position()).active) {
            continue;
        }
        PGME_ASSERT(element->get_device() != NULL);
        const PGM_JTAG_INFO* jtag = element->get_device()->jtag_info();
        for (unsigned i = 0; i < PGM_INSTR_MAX; ++i) {
            const std::uint32_t code = jtag->instr_code(i) & 0x3FFu;
            if (code != PGM_INSTR_UNDEFINED &&
                std::find(claims.begin(), claims.end(), code) == claims.end()) {
                claims.push_back(code);
            }
        }
        config_io = config_io || element->use_config_io();
    }
    m_use_config_io = config_io;
    const bool ok = lock_devices(claims.data(), static_cast<unsigned>(claims.size()));
    if (!ok) {
        unlock_devices(true);
    }
    return ok;
}

bool PGME_JTAG_SRAM_ALGORITHM::read_cable_shift_limit() {
    char description[128] = {};
    if (!zep_ok(zep_print_hardware_name(m_chain, description, sizeof description))) {
        return false;
    }
    description[sizeof description - 1] = '\0';
    if (!is_shift_limited_description(description)) {
        return true;
    }
    m_shift_limited_cable = true;
    if (!zep_ok(zep_lock_chain(m_chain, PGME_LOCK_TIMEOUT_MS))) {
        return false;
    }
    unsigned max_shift = 0;
    if (zep_get_parameter(m_chain, "MaxShiftLen", &max_shift) == ZEP_OK) {
        m_cable_max_shift = whole_words(max_shift);
    } else if (device_chain()->size() == 1) {
        const int setting = cfg_get_int_value("pgme_sram_max_shift_size", 0);
        m_ini_max_shift = setting > 0 ? whole_words(static_cast<std::uint32_t>(setting)) : 0;
    }
    zep_ok(zep_unlock_chain(m_chain));
    return true;
}

bool PGME_JTAG_SRAM_ALGORITHM::initialize(unsigned device) {
    set_active_device(device, DEFAULT_STATE);
    // The second pass of a two-pass device still holds its handle lock, which keeps the chain
    // lock out; the cable's limit was read by the first pass.
    const bool cable_ok = !m_lock_at_initialize || read_cable_shift_limit();

    if (m_lock_at_initialize) {
        if (!zep_ok(zep_lock(handle_of(device), PGME_LOCK_TIMEOUT_MS, kPackOne))) {
            return false;
        }
    }
    if (!cable_ok) {
        return false;
    }
    if (device_info(element_at(device))->need_factory_instr) {
        if (!load_instruction(PGM_INSTR_FACTORY, kIdle16)) {
            return false;
        }
        // The device needs the whole wait and its clocks before it takes anything else.
        ZEP_OPEN* handle = handle_of(device);
        if (const ZEP_ERROR code = zep_delay(handle, kFactoryWaitUs); code != ZEP_OK) {
            report_zep_error(code);
            return false;
        }
        if (const ZEP_ERROR code = zep_run_test_idle(handle, kFactoryIdleClocks); code != ZEP_OK) {
            report_zep_error(code);
            return false;
        }
    }
    return read_idcode(device, true, true) == 1;
}

bool PGME_JTAG_SRAM_ALGORITHM::unlock_devices_and_close() {
    bool ok = true;
    if (ZEP_OPEN* first = get_open(0); first != nullptr) {
        ZEP_ERROR code = zep_lock(first, PGME_LOCK_TIMEOUT_MS, kPackOne);
        if (code == ZEP_OK) {
            code = zep_unlock(first);
        }
        ok = zep_ok(code);
    }
    if (!unlock_devices(true)) {
        ok = false;
    }
    return ok;
}

// Configuration -------------------------------------------------------------------------------

void PGME_JTAG_SRAM_ALGORITHM::set_second_pass_option(PGM_CHAIN_ELEMENT* element,
                                                      std::uint32_t value) {
    unsigned n_bits = 0;
    const bool ok =
        element->modify_option_bit(NPCF_OB_DATA_DISABLE_COL_BITS_UPDATED, value, 1, &n_bits);
    PGME_ASSERT(ok && n_bits == 1);
}

unsigned PGME_JTAG_SRAM_ALGORITHM::program(unsigned /*device*/, unsigned long* out) {
    unsigned count = 0;
    bool good = true;
    for (PGM_CHAIN_ELEMENT* element : *device_chain()) {
        if (!good) {
            break;
        }
        PGME_ASSERT(element != NULL);
        const unsigned position = element->get_position();
        if (!set_active_device(position, DEFAULT_STATE)) {
            continue;
        }
        const PGMIO_DEVICE_INFO* info = device_info(element);
        const unsigned passes = (m_two_pass && info->fi_program_twice) ? 2 : 1;
        for (unsigned pass = 0; pass < passes && good; ++pass) {
            if (pass == 1) {
                set_second_pass_option(element, 1);
            }
            bool built = true;
            PGMIO_ERROR::clear();
            std::unique_ptr<PGMIO_BIT_VECTOR> bitstream(PGMIO_F2P::create_concatenated_bitstream(
                element, &built, true, true, info->jtag_configuration_prepad_bits, 0));
            if (!built || bitstream == nullptr) {
                // The data model says why (no stream, a stream of the wrong size, ...).
                pgme_post(make_EPGME_PROCESSING_ERROR(PGMIO_ERROR::last()));
                good = false;
                if (pass == 1) {
                    set_second_pass_option(element, 0);
                }
                // A two-pass device still holds its handle from the first pass.
                unlock_devices(true);
                break;
            }
            pgme_post(make_IPGME_JTAG_CONFIG_STARTED(position + 1));
            m_lock_at_initialize = passes == 1 || pass == 0;
            m_unlock_at_end = passes == 1 || pass == 1;

            const bool configured = jtag_program(bitstream.get(), out, position);
            good = configured;
            if (pass == passes - 1 && configured) {
                ++count;
            }
            bitstream.reset();
            if (pass == 1) {
                set_second_pass_option(element, 0);
            }
            if (configured && pass == 0 && passes == 2) {
                // Its result does not stop the second pass: a wrong IDCODE is already posted.
                end_device(position);
            }
        }
        reset_active_device();
        m_lock_at_initialize = true;
        m_unlock_at_end = true;
    }
    return good ? count : 0;
}

bool PGME_JTAG_SRAM_ALGORITHM::jtag_program(PGMIO_BIT_VECTOR* bitstream, unsigned long* out,
                                            unsigned device) {
    PGME_ASSERT(bitstream != NULL);
    PGM_CHAIN_ELEMENT* element = element_at(device);
    const PGMIO_DEVICE_INFO* info = device_info(element);

    // The bitstream, then 32 ones; family 55 devices want the shift to end on a byte boundary
    // counted with the extra TCK cycles and the devices ahead of them, so leading zeros fill
    // the difference.
    const std::uint64_t stream_bits = bitstream->n_bits();
    std::uint64_t n = stream_bits + 32;
    unsigned pad = 0;
    if (family_of(element) == DEV_FAMILY_VF5) {
        const int extra = cfg_get_int_value("PGME_JTAG_PGM_EXTRA_TCK_CYCLES", 0);
        const unsigned r =
            static_cast<unsigned>((static_cast<long long>(extra) + device) % 8 + 8) % 8;
        if (r != 0) {
            pad = 8 - r;
            n += pad;
        }
    }
    PGME_ASSERT(n <= 0xFFFFFFFFull);
    const unsigned n_bits = static_cast<unsigned>(n);
    std::vector<std::uint8_t> data(static_cast<std::size_t>((n + 7) / 8), 0);
    place_bits(data.data(), pad, bitstream->get_base_address(), stream_bits);
    fill_ones_from(data, pad + stream_bits);

    set_total_units(n_bits);
    set_percent_complete(0);

    bool good = initialize(device) && check_internal_flash(device, out);

    ZEP_OPEN* handle = nullptr;
    bool hooked = false;
    PGME_SRAM_PROGRESS_CONTEXT context{this, n_bits};
    if (good) {
        handle = handle_of(device);
        progress_update(0);
        g_last_progress_value.store(0);
        g_last_progress_delta.store(0);
        good = zep_ok(zep_register_progress_callback(
            handle, &PGME_ALGORITHM::progress_update_callback, &context));
        hooked = good;
    }

    if (good && info->issue_apf_disengage) {
        good = load_instruction(PGM_INSTR_APF_DISENGAGE, kIdle16) && zep_ok(zep_flush(handle));
    }
    if (good && m_use_config_io) {
        good = load_instruction(PGM_INSTR_CONFIG_IO, kIdle16) && zep_ok(zep_flush(handle));
    }

    const unsigned idle_mode = info->jtag_program_initialize_in_rti ? kIdle16 : kNoIdle;
    auto enter_configuration = [&]() {
        return load_instruction(PGM_INSTR_PROGRAM, idle_mode) &&
               zep_ok(zep_delay(handle, info->jtag_program_initialize_microsec)) &&
               (idle_mode != kIdle16 || zep_ok(zep_run_test_idle(handle, kStartupClocksAfterInit)));
    };
    if (good) {
        good = enter_configuration();
    }
    const int por_delay = cfg_get_int_value("PGME_JTAG_PGM_POR_DELAY", 0);
    if (good && por_delay > 0) {
        good = zep_ok(zep_delay(handle, static_cast<unsigned>(por_delay))) && enter_configuration();
    }

    // One scan, so that the server streams it; only the old network cable needs pieces.
    std::uint64_t chunk = n;
    unsigned scan_limit = 0;
    if (good && n > PGME_SRAM_SHIFT_LIMIT_THRESHOLD && m_shift_limited_cable) {
        if (m_ini_max_shift == 0 && m_cable_max_shift == 0) {
            pgme_post(make_EPGME_PGME_SRAM_DEVICE_TOO_LARGE(element->get_device()->get_name(),
                                                            device + 1));
            good = false;
        } else if (m_cable_max_shift != 0 && n > m_cable_max_shift) {
            scan_limit = m_cable_max_shift;
        } else if (m_ini_max_shift != 0 && n > m_ini_max_shift) {
            chunk = m_ini_max_shift;
        }
    }
    for (std::uint64_t offset = 0; good && offset < n; offset += chunk) {
        const unsigned len = static_cast<unsigned>(std::min<std::uint64_t>(chunk, n - offset));
        good = m_jtag_chain->load_dr(len, data.data() + offset / 8, 0, handle, 0, scan_limit);
    }
    // Read once the whole stream is out, so that a stop never cuts a stream into pieces.
    if (good && get_user_stop()) {
        pgme_debug("SRAM: user stop after the bitstream of device %u", device + 1);
        good = false;
    }

    if (good && !cfg_is_on("use_clkusr_during_programming", false)) {
        good = status_check(device) != 0;
    }
    if (!good && info->issue_apf_disengage) {
        load_instruction(PGM_INSTR_APF_ENGAGE, kIdle16);
    }

    if (hooked) {
        zep_ok(zep_register_progress_callback(handle, nullptr, nullptr));
    }
    if (m_unlock_at_end && handle != nullptr) {
        if (!zep_ok(zep_unlock(handle))) {
            good = false;
        }
    }
    if (!good) {
        unlock_devices(true);
    }
    return good;
}

unsigned PGME_JTAG_SRAM_ALGORITHM::status_check(unsigned device) {
    set_active_device(device, DEFAULT_STATE);
    PGM_CHAIN_ELEMENT* element = element_at(device);
    const bool active = op_mask_at(device).active;
    const PGMIO_PCF_FILE_INFO* tree = element->get_pcf_info()->get_tree(0);
    PGME_ASSERT(tree != NULL);
    const PGMIO_JTAG_CONSTANTS* constants = tree->get_jtag_constants();
    PGME_ASSERT(constants != NULL);
    PGME_ASSERT(constants->m_condone_index < constants->m_dr_length);
    // Cleared as well as sized: nothing of an earlier read may pass for CONF_DONE.
    element->status().init_array(active ? constants->m_dr_length : 1);
    if (!active) {
        return 0;
    }
    if (!load_instruction(PGM_INSTR_STATUS, kIdle16)) {
        return 0;
    }
    if (!m_jtag_chain->read_dr(element->status().n_bits(), element->status().get_base_address(),
                               false, 0, handle_of(device), 1)) {
        return 0;
    }
    if (element->status().get_bit(constants->m_condone_index)) {
        return 1;
    }
    pgme_post(make_EPGME_DEVICE_CONDONE_ERROR(device + 1));
    return 0;
}

// Start-up -------------------------------------------------------------------------------------

bool PGME_JTAG_SRAM_ALGORITHM::end_device(unsigned device) {
    if (!load_instruction(PGM_INSTR_STARTUP, kIdle16)) {
        return false;
    }
    const unsigned clocks = device_info(element_at(device))->jtag_program_startup_tck;
    if (!zep_ok(zep_run_test_idle(handle_of(device), clocks))) {
        return false;
    }
    return read_idcode(device, false, true) == 1;
}

bool PGME_JTAG_SRAM_ALGORITHM::end(unsigned device) {
    set_active_device(device, DEFAULT_STATE);
    ZEP_OPEN* first = get_open(0);
    bool locked = false;
    if (first != nullptr) {
        locked = zep_ok(zep_lock(first, PGME_LOCK_TIMEOUT_MS, kPackOne));
    }

    bool result = false;
    if (load_instruction(PGM_INSTR_STARTUP, kIdle16)) {
        unsigned clocks = 0;
        for (PGM_CHAIN_ELEMENT* element : *device_chain()) {
            PGME_ASSERT(element != NULL);
            const PGM_DEVICE* d = element->get_device();
            if (d != nullptr && d->get_info() != nullptr) {
                clocks = std::max(clocks, d->get_info()->jtag_program_startup_tck);
            }
        }
        if (zep_ok(zep_run_test_idle(first, clocks))) {
            result = read_idcode(device, false, true) ==
                     n_active(DEFAULT_STATE, false, false, DEFAULT_STATE);
        }
    }
    if (locked && !zep_ok(zep_unlock(first))) {
        result = false;
    }

    set_active_device(DEFAULT_STATE, DEFAULT_STATE);
    if (!unlock_devices(true) || !result) {
        return false;
    }
    // The oscillator bypass after configuration is sent even when an IOCSR write failed.
    const bool iocsr_ok = reconfigure_iocsr();
    const bool bypass_ok = intosc_bypass(true);
    return iocsr_ok && bypass_ok;
}

// Device sequences -----------------------------------------------------------------------------

bool PGME_JTAG_SRAM_ALGORITHM::delay_and_flush(ZEP_OPEN* handle, unsigned microseconds) {
    return zep_ok(zep_delay(handle, microseconds)) && zep_ok(zep_flush(handle));
}

void PGME_JTAG_SRAM_ALGORITHM::internal_flash_addresses(unsigned width, unsigned v,
                                                        std::uint32_t addresses[4]) {
    const std::uint32_t b = v / 4;
    addresses[0] = b - width / 32 - 1;
    addresses[1] = (width / 64) * 14;
    addresses[2] = b;
    addresses[3] = b + width / 32;
}

std::uint32_t PGME_JTAG_SRAM_ALGORITHM::feature_word_address(unsigned width) {
    return (width / 64) * 4 + 1 + kFlashFeatureBase;
}

bool PGME_JTAG_SRAM_ALGORITHM::write_flash_address(ZEP_OPEN* handle, std::uint32_t address) {
    // Shifted most significant bit first: register bit 22 - i holds address bit i.
    std::uint32_t reg = 0;
    for (unsigned i = 0; i < kFlashAddressBits; ++i) {
        reg |= ((address >> i) & 1u) << (kFlashAddressBits - 1 - i);
    }
    const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(reg),
                                   static_cast<std::uint8_t>(reg >> 8),
                                   static_cast<std::uint8_t>(reg >> 16)};
    return m_jtag_chain->load_dr(kFlashAddressBits, bytes, 0, handle, 1);
}

bool PGME_JTAG_SRAM_ALGORITHM::write_flash_word(ZEP_OPEN* handle, std::uint32_t word) {
    const std::uint8_t bytes[4] = {
        static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
        static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
    return m_jtag_chain->load_dr(32, bytes, 0, handle, 3);
}

bool PGME_JTAG_SRAM_ALGORITHM::read_flash_word(ZEP_OPEN* handle, unsigned n_bits, unsigned rti,
                                               std::uint32_t* word) {
    std::uint8_t bytes[4] = {};
    if (!m_jtag_chain->read_dr(n_bits, bytes, false, 0, handle, rti)) {
        return false;
    }
    *word = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
            static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    if (n_bits < 32) {
        *word &= (1u << n_bits) - 1;
    }
    return true;
}

bool PGME_JTAG_SRAM_ALGORITHM::leave_isp(ZEP_OPEN* handle) {
    // Tried to the end whatever fails: a device left in ISP is not configured.
    bool ok = load_instruction(PGM_INSTR_DISABLE_ISP, kIdle16);
    if (const ZEP_ERROR code = zep_delay(handle, kFlashEraseUs); code != ZEP_OK) {
        report_zep_error(code);
        ok = false;
    }
    if (const ZEP_ERROR code = zep_flush(handle); code != ZEP_OK) {
        report_zep_error(code);
        ok = false;
    }
    return ok;
}

bool PGME_JTAG_SRAM_ALGORITHM::check_internal_flash(unsigned device, unsigned long* out) {
    if (out != nullptr) {
        *out &= ~1ul;
    }
    PGM_CHAIN_ELEMENT* element = element_at(device);
    if (!element->is_sram_pugabon()) {
        return true;
    }
    unsigned width = 0, v = 0;
    internal_flash_block_info(element, kFlashBlock, &width, &v);
    ZEP_OPEN* handle = handle_of(device);

    unsigned long isp_capture = 0;
    std::uint32_t feature = 0;
    const bool read_ok = load_instruction(PGM_INSTR_ENABLE_ISP, kIdle16, &isp_capture) &&
                         delay_and_flush(handle, 10000) &&
                         load_instruction(PGM_INSTR_ADDRESS_SHIFT, kIdle16) &&
                         write_flash_address(handle, feature_word_address(width)) &&
                         load_instruction(PGM_INSTR_VERIFY_NORMAL, kIdle16) &&
                         read_flash_word(handle, 32, 3, &feature);
    if (!read_ok || !element->check_pb_fid(feature, true)) {
        if (read_ok) {
            pgme_debug("SRAM: device %u internal flash feature word %08X not accepted", device + 1,
                       feature);
        }
        leave_isp(handle);
        return false;
    }
    if ((isp_capture & 0x4u) != 0) {
        // The flash already holds its marks.
        return leave_isp(handle);
    }
    if (out != nullptr) {
        *out |= 1ul;
    }

    std::uint32_t status = 0;
    bool ok = load_instruction(PGM_INSTR_ADDRESS_SHIFT, kIdle16) &&
              write_flash_address(handle, 0) && load_instruction(PGM_INSTR_FLASH_ERASE, kIdle16) &&
              delay_and_flush(handle, kFlashEraseUs) &&
              load_instruction(PGM_INSTR_FLASH_ERASE_STATUS, kIdle16) &&
              read_flash_word(handle, 1, 1, &status) && status == 1;

    std::uint32_t addresses[4];
    internal_flash_addresses(width, v, addresses);
    const std::uint32_t words[4] = {kFlashMarkWord, kFlashControlWord, kFlashMarkWord,
                                    kFlashMarkWord};
    for (unsigned step = 0; step < 4 && ok; ++step) {
        ok = load_instruction(PGM_INSTR_ADDRESS_SHIFT, kIdle16) &&
             write_flash_address(handle, addresses[step]) &&
             load_instruction(PGM_INSTR_FLASH_PROGRAM_WORD, kIdle16) &&
             write_flash_word(handle, words[step]) && delay_and_flush(handle, kFlashProgramUs) &&
             load_instruction(PGM_INSTR_FLASH_ERASE_STATUS, kIdle16) &&
             read_flash_word(handle, 1, 1, &status) && status == 1;
    }
    if (!ok) {
        pgme_debug("SRAM: device %u internal flash update failed", device + 1);
    }
    ok = leave_isp(handle) && ok;

    if (ok) {
        unsigned long capture = 0;
        std::uint32_t ignored = 0;
        ok = load_instruction(PGM_INSTR_IDCODE, kIdle16, &capture) &&
             read_flash_word(handle, 32, 1, &ignored);
        capture = 0;
        ok = ok && load_instruction(PGM_INSTR_IDCODE, kIdle16, &capture) && (capture & 0x4u) != 0;
    }
    return ok;
}

bool PGME_JTAG_SRAM_ALGORITHM::for_each_special_element(
    int kind, const std::function<bool(PGM_CHAIN_ELEMENT*, unsigned)>& step) {
    bool ok = true;
    for (PGM_CHAIN_ELEMENT* element : *device_chain()) {
        PGME_ASSERT(element != NULL);
        const unsigned position = element->get_position();
        if (set_active_device(position, DEFAULT_STATE) && element->vapekaves_special_treat(kind) &&
            !step(element, position)) {
            ok = false;
            break;
        }
    }
    reset_active_device();
    return ok;
}

bool PGME_JTAG_SRAM_ALGORITHM::reconfigure_iocsr() {
    return for_each_special_element(0, [this](PGM_CHAIN_ELEMENT* element, unsigned position) {
        const std::uint32_t iocsr_bits = element->get_iocsr_size();
        PGME_ASSERT(iocsr_bits > 0);
        const PGMIO_BITFIELD* bitfield = element->get_bitfield();
        PGME_ASSERT(bitfield != NULL);
        // The IOCSR image is its own section of the programming data.
        const int section = bitfield->find_section("iocsr");
        const std::uint8_t* cff_raw_data =
            section < 0 ? nullptr : bitfield->get_sec_base_address(static_cast<unsigned>(section));
        PGME_ASSERT(cff_raw_data != NULL);
        PGME_ASSERT(bitfield->get_sec_bit_size(static_cast<unsigned>(section)) >= iocsr_bits);

        const std::uint32_t config_io = opcode_of(element, PGM_INSTR_CONFIG_IO);
        const std::uint32_t idcode = opcode_of(element, PGM_INSTR_IDCODE);
        const std::uint32_t bypass = opcode_of(element, PGM_INSTR_BYPASS);
        const ZEP_CLAIM claims[3] = {{ZEP_CLAIM_INSTRUCTION, config_io},
                                     {ZEP_CLAIM_INSTRUCTION, idcode},
                                     {ZEP_CLAIM_INSTRUCTION, bypass}};
        ZEP_OPEN* handle = nullptr;
        if (!JAPI::open_zep_device(m_chain, position, &handle, claims, 3, kIocsrClient, true,
                                   true)) {
            pgme_debug("SRAM: cannot open device %u for IOCSR (code %u)", position + 1,
                       JAPI::last_error());
            return false;
        }
        unsigned char captured[4] = {};
        ZEP_ERROR code = zep_access_ir(handle, config_io);
        if (code == ZEP_OK) {
            code = zep_delay(handle, 100);
        }
        if (code == ZEP_OK) {
            code = zep_run_test_idle(handle, 4096);
        }
        if (code == ZEP_OK) {
            code =
                zep_access_dr(handle, iocsr_bits, 16, 0, iocsr_bits, cff_raw_data, 0, 0, nullptr);
        }
        if (code == ZEP_OK) {
            code = zep_access_ir(handle, idcode);
        }
        if (code == ZEP_OK) {
            code = zep_access_dr(handle, 32, 16, 0, 0, nullptr, 0, 32, captured);
        }
        if (code == ZEP_OK) {
            code = zep_access_ir(handle, bypass);
        }
        if (code == ZEP_OK) {
            code = zep_run_test_idle(handle, 1024);
        }
        const ZEP_ERROR unlock = zep_unlock(handle);
        const ZEP_ERROR close = zep_close_device(handle);
        if (code != ZEP_OK || unlock != ZEP_OK || close != ZEP_OK) {
            pgme_debug("SRAM: IOCSR of device %u failed (codes %u %u %u)", position + 1, code,
                       unlock, close);
            return false;
        }
        return true;
    });
}

bool PGME_JTAG_SRAM_ALGORITHM::intosc_bypass(bool after_configuration) {
    const std::uint32_t opcode = after_configuration ? kIntoscAfter : kIntoscBefore;
    return for_each_special_element(2, [this, opcode](PGM_CHAIN_ELEMENT*, unsigned position) {
        const ZEP_CLAIM claim{ZEP_CLAIM_INSTRUCTION, opcode};
        ZEP_OPEN* handle = nullptr;
        if (!JAPI::open_zep_device(m_chain, position, &handle, &claim, 1, kIntoscClient, true,
                                   true)) {
            pgme_debug("SRAM: cannot open device %u for the oscillator bypass (code %u)",
                       position + 1, JAPI::last_error());
            return false;
        }
        const ZEP_ERROR code = zep_access_ir(handle, opcode);
        const ZEP_ERROR unlock = zep_unlock(handle);
        const ZEP_ERROR close = zep_close_device(handle);
        return code == ZEP_OK && unlock == ZEP_OK && close == ZEP_OK;
    });
}
