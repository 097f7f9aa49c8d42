/*
 * Drives one serial configuration flash through a cable's active serial mode. initialize opens and
 * locks the cable, takes the flash from the FPGA by a pin and identifies it; the flags and sector
 * size found there steer the later steps, so it must come first. The steps build flash opcodes,
 * send them, and wait by polling the status register. Erase by sector, program, verify and blank
 * check ask set_active_device which addresses to touch. A failing step goes through fail_step,
 * which gives back pin and lock, so that end has only the close left.
 */
#include "serial_flash/pgme_asc_algorithm.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_bitfield.h>
#include <zofos/cfg.h>

#include "pgme_messages.h"

namespace {

// A bit mask, not a pin number. initialize passes 0 as the value to hold the pin, release_pin
// passes the mask itself to let it go.
constexpr unsigned k_pin = 0x2;
constexpr std::uint32_t k_read_block = 2048;
constexpr std::uint32_t k_half_size_image = 0x200000;  // a 16-Mbit file
constexpr std::uint32_t k_half_size_limit = 0x100000;  // programmed into an 8-Mbit flash
// Counted in bits, unlike the two byte sizes above: 0x10000000 is 256 * 2^20.
constexpr std::uint64_t k_256_mbit = 0x10000000;
// The poll limits are repeat counts handed to the status poll, not times.
constexpr unsigned k_page_poll = 1000;
constexpr unsigned k_sector_poll = 5000;
constexpr unsigned k_register_poll = 1000000;
// One hundred attempts let the loop index of the bulk erase double as the percentage.
constexpr unsigned k_bulk_attempts = 100;

// Either setting alone turns sector mode on, and the second is on by default, so a bulk erase
// needs both off. The answer also changes set_active_device: in this mode the flash children, not
// the element's own mask, decide what is worked on.
bool sector_mode() {
    return cfg_is_on("perform_asc_sector_erase", false) || cfg_is_on("pgme_asc_sector_mode", true);
}

// 0xFF is the erased state and reads the same with its bits reversed, so the test suits both raw
// flash bytes and the reversed image. An empty range counts as blank.
bool all_blank(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != 0xFF)
            return false;
    return true;
}

void trace_half_size() {
    pgme_debug("This is special case for ATMEL 8M device, the total page size is reduced to half");
}

std::string hex_text(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

}  // namespace

// The poll compares masked status bits with the ready value 0. The busy mask 1 picks the
// write-in-progress bit; the protection mask stays 0 until check_block_protection fills it from
// the flash record.
PGME_ASC_ALGORITHM::PGME_ASC_ALGORITHM(PGME_PROGRAMMER* owner,
                                       std::vector<PGM_CHAIN_ELEMENT*>* elements, ZEP_CHAIN* chain)
    : PGME_ALGORITHM(owner, elements, chain, PGME_ALG_KIND::PLAIN, "ASP",
                     "ASP programming algorithm", "1.0", false),
      m_poll_ready_value(new std::uint8_t(0)),
      m_poll_busy_mask(new std::uint8_t(1)),
      m_poll_protect_mask(new std::uint8_t(0)),
      m_poll_operand3(new std::uint8_t(0)),
      m_poll_operand4(new std::uint8_t(0)) {
    if (!m_family_mask)
        PGME_INTERNAL_ERROR("family mask is not set");
    set_family(DEV_FAMILY_SERIAL_CONFIG);
    m_flash_manager = std::make_unique<PGMIO_FLASH_MANAGER>(true, 1, false, false);
}

PGME_ASC_ALGORITHM::~PGME_ASC_ALGORITHM() = default;

// ---- command layer ---------------------------------------------------------------------------

void PGME_ASC_ALGORITHM::load_flash_instruction(std::uint8_t opcode, std::uint8_t* buffer,
                                                unsigned address_bits, std::uint32_t address,
                                                unsigned n_data, const std::uint8_t* data) {
    // The caller's buffer must hold 1 + address_bits / 8 + n_data bytes; its size is not checked
    // here.
    PGME_ASSERT(buffer != nullptr);
    PGME_ASSERT((address_bits % 8) == 0);
    PGME_ASSERT(address_bits <= 32);
    PGME_ASSERT(n_data == 0 || data != nullptr);
    std::uint8_t* write_ptr = buffer;
    *write_ptr++ = opcode;
    // The address goes out most significant byte first. With 24 bits, 0x012345 is written as 01 23
    // 45; with 0 bits the loop writes nothing and the data follow the opcode directly.
    for (unsigned shift = address_bits; shift >= 8; shift -= 8)
        *write_ptr++ = static_cast<std::uint8_t>(address >> (shift - 8));
    if (n_data)
        std::memcpy(write_ptr, data, n_data);
}

// The form without an address serves the follow-up words of an auto-address-increment sequence,
// where the flash supplies the address itself.
void PGME_ASC_ALGORITHM::load_instruction_with_data(std::uint8_t opcode, std::uint8_t* buffer,
                                                    unsigned n_data, const std::uint8_t* data) {
    PGME_ASSERT(buffer != nullptr);
    PGME_ASSERT(n_data == 0 || data != nullptr);
    buffer[0] = opcode;
    if (n_data)
        std::memcpy(buffer + 1, data, n_data);
}

// The flash holds each byte mirrored against the programming data: 0x12 becomes 0x48. Mirroring
// twice gives the byte back, so examine uses the same routine in the other direction.
void PGME_ASC_ALGORITHM::array_reverse_bits(const std::uint8_t* src, std::uint8_t* dst,
                                            std::size_t n) {
    PGME_ASSERT(src != nullptr);
    PGME_ASSERT(dst != nullptr);
    // Built on the first call and then shared by all later ones.
    static const auto table = [] {
        std::array<std::uint8_t, 256> t{};
        for (unsigned v = 0; v < 256; ++v) {
            unsigned r = 0;
            for (unsigned b = 0; b < 8; ++b)
                if (v & (1u << b))
                    r |= 1u << (7 - b);
            t[v] = static_cast<std::uint8_t>(r);
        }
        return t;
    }();
    for (std::size_t i = 0; i < n; ++i)
        dst[i] = table[src[i]];
}

// Both lengths are in bits. Errors are returned, not posted, so each caller must report them or
// pass them on.
ZEP_ERROR PGME_ASC_ALGORITHM::send(unsigned command_bits, const std::uint8_t* command,
                                   unsigned read_bits, std::uint8_t* read) {
    return zep_active_serial_command(handle(), command_bits, command, read_bits, read);
}

ZEP_ERROR PGME_ASC_ALGORITHM::send_opcode(std::uint8_t opcode) {
    return send(8, &opcode);
}

// Reads the status register (0x05) and compares the bits under mask with the ready value. The
// callers take ZEP_ERR_NOT_RESPONDING to mean that the bits did not clear within the given
// repeats.
ZEP_ERROR PGME_ASC_ALGORITHM::poll(const std::uint8_t* mask, unsigned repeat) {
    const std::uint8_t command = 0x05;
    std::uint8_t status = 0;
    return zep_active_serial_command_repeat(handle(), 8, &command, 8, &status, mask,
                                            m_poll_ready_value.get(), m_poll_operand3.get(),
                                            m_poll_operand4.get(), repeat);
}

ZEP_ERROR PGME_ASC_ALGORITHM::read_block(std::uint32_t address, std::uint32_t length,
                                         std::uint8_t* out) {
    std::uint8_t command[6] = {};
    // A Micron flash's fast read would need its configured dummy cycles: use the plain read.
    const std::uint8_t opcode = m_micron_flow ? 0x03 : 0x0B;
    load_flash_instruction(opcode, command, address_bits(), address, 0, nullptr);
    // The fast read needs one dummy byte after the address: 8 + 24 + 8 = 40 bits, or 48 bits with
    // a 32-bit address, which just fills the six-byte buffer. The zeros it was initialised with
    // serve as the dummy byte.
    const unsigned bits = 8 + address_bits() + (m_micron_flow ? 0 : 8);
    return send(bits, command, length * 8, out);
}

// The flash drops its write-enable latch after a completed program, erase or register write, so
// the opcode has to precede each of them. An error is posted here; callers then pass ZEP_OK to
// fail_step to avoid posting it twice.
bool PGME_ASC_ALGORITHM::write_enable() {
    if (ZEP_ERROR code = send_opcode(0x06)) {
        report_zep_error(code);
        return false;
    }
    return true;
}

// Besides clearing the latch, this opcode ends a running auto-address-increment sequence, which is
// what program uses it for.
bool PGME_ASC_ALGORITHM::write_disable() {
    if (ZEP_ERROR code = send_opcode(0x04)) {
        report_zep_error(code);
        return false;
    }
    return true;
}

// Enter (0xB7) or leave (0xE9) 4-byte addressing on a flash that has it.
bool PGME_ASC_ALGORITHM::switch_4byte_addressing(std::uint8_t opcode) {
    // A flash without 4-byte addressing gets no command, and the call still succeeds.
    if (!m_byte4_addressing)
        return true;
    if (!write_enable())
        return fail_step(ZEP_OK);
    if (ZEP_ERROR code = send_opcode(opcode))
        return fail_step(code);
    return true;
}

bool PGME_ASC_ALGORITHM::enable_4byte_addressing() {
    return switch_4byte_addressing(0xB7);
}

bool PGME_ASC_ALGORITHM::disable_4byte_addressing() {
    return switch_4byte_addressing(0xE9);
}

ZEP_ERROR PGME_ASC_ALGORITHM::clear_status_register() {
    // The opcode is sent directly rather than through write_enable, because this method returns
    // its errors for the caller to post.
    if (ZEP_ERROR code = send_opcode(0x06))
        return code;
    // Writing zero to the status register clears its block protection bits along with the other
    // writable ones.
    const std::uint8_t command[2] = {0x01, 0x00};
    if (ZEP_ERROR code = send(16, command))
        return code;
    // The flash ignores commands until the register is written; an erase sent earlier would be
    // lost without a word.
    return poll_busy(k_register_poll);
}

bool PGME_ASC_ALGORITHM::release_pin() {
    if (!m_pin_held)
        return true;
    // A cable that keeps the pin leaves the FPGA without its flash: try once more.
    unsigned levels = 0;
    ZEP_ERROR code = zep_direct_pin_control(handle(), k_pin, k_pin, &levels);
    // The first error makes the call fail even when the second attempt frees the pin. When both
    // attempts fail, m_pin_held stays set, so a later call tries again.
    if (code != ZEP_OK) {
        report_zep_error(code);
        if (zep_direct_pin_control(handle(), k_pin, k_pin, &levels) == ZEP_OK)
            m_pin_held = false;
        return false;
    }
    m_pin_held = false;
    return true;
}

// The common way out of a failed step; it returns false so that callers can return its result
// directly. Pass ZEP_OK when the cause is already posted or when the user stopped the run.
bool PGME_ASC_ALGORITHM::fail_step(ZEP_ERROR code) {
    // A busy poll that ran out (2) is posted too: without it the run would end in a bare
    // "Operation failed" with no word on the flash that never got ready.
    if (code != ZEP_OK)
        report_zep_error(code);
    // The pin goes first, because its control call works through the handle that is unlocked next.
    release_pin();
    unlock_handle();
    return false;
}

bool PGME_ASC_ALGORITHM::unlock_handle() {
    bool ok = true;
    if (m_locked && handle()) {
        // A lock the server keeps holds the cable: reported, and the step fails.
        if (ZEP_ERROR code = zep_unlock(handle())) {
            report_zep_error(code);
            ok = false;
        }
    }
    // Cleared even when the unlock failed, so the same lock is not given back twice and end sees
    // that the session is over.
    m_locked = false;
    return ok;
}

bool PGME_ASC_ALGORITHM::unlock_devices(bool all) {
    // Each release is called before the earlier result is looked at, so one failure does not keep
    // the others from running.
    bool ok = release_pin();
    ok = unlock_handle() && ok;
    return PGME_ALGORITHM::unlock_devices(all) && ok;
}

// ---- image -----------------------------------------------------------------------------------

PGME_ASC_ALGORITHM::IMAGE PGME_ASC_ALGORITHM::image_info() const {
    // Only the first element and the first file of its device are used: one object serves one
    // flash.
    PGME_ASSERT(!m_elements->empty());
    const PGM_CHAIN_ELEMENT* element = (*m_elements)[0];
    PGME_ASSERT(element != nullptr);
    const PGM_DEVICE* device = element->get_device();
    PGME_ASSERT(device != nullptr && device->get_pcf_info() != nullptr);
    const auto& files = device->get_pcf_info()->get_pcf_file_info(device->get_name());
    PGME_ASSERT(!files.empty());
    const std::uint64_t asc_bit_count = files[0]->get_device_bit_count();
    PGME_ASSERT((asc_bit_count % 8) == 0);
    // Flash addresses are 32-bit here, so the byte count has to fit before it is narrowed.
    PGME_ASSERT(asc_bit_count / 8 <= 0xFFFFFFFFull);
    IMAGE image;
    image.bits = asc_bit_count;
    image.bytes = static_cast<std::uint32_t>(asc_bit_count / 8);
    image.page = files[0]->get_asc_info().page_bytes;
    return image;
}

// Needs both the flash's flag and a file of exactly 0x200000 bytes; a smaller file on the same
// flash is handled in full.
bool PGME_ASC_ALGORITHM::half_size_applies(const IMAGE& image) const {
    return m_half_size && image.bytes == k_half_size_image;
}

std::uint32_t PGME_ASC_ALGORITHM::work_limit(const IMAGE& image) const {
    return half_size_applies(image) ? k_half_size_limit : image.bytes;
}

const std::uint8_t* PGME_ASC_ALGORITHM::image_bytes(const IMAGE& image) const {
    const PGMIO_BITFIELD* bitfield = (*m_elements)[0]->get_bitfield();
    // A missing bitfield counts as 0 bytes and fails with the same message as a short one. Longer
    // data are accepted, and the bytes past the image are not used.
    const std::uint64_t have = bitfield ? bitfield->get_byte_size() : 0;
    if (have < image.bytes) {
        pgme_post(make_EPGME_PROCESSING_ERROR(
            "the programming data of device 1 hold " + std::to_string(have) +
            " bytes, the flash image needs " + std::to_string(image.bytes)));
        return nullptr;
    }
    return bitfield->get_base_address();
}

bool PGME_ASC_ALGORITHM::make_rev_data(const IMAGE& image) {
    // Built at most once per object: program leaves the mirrored image for verify, and a run with
    // verify alone builds it there.
    if (m_rev_data)
        return true;
    const std::uint8_t* bytes = image_bytes(image);
    if (!bytes)
        return false;
    m_rev_data.reset(new std::uint8_t[image.bytes]);
    m_rev_bytes = image.bytes;
    array_reverse_bits(bytes, m_rev_data.get(), image.bytes);
    PGME_ASSERT(m_rev_data != nullptr);
    return true;
}

// ---- run steps -------------------------------------------------------------------------------

bool PGME_ASC_ALGORITHM::initialize() {
    // The order matters: the handle must be open before it can be locked, and the lock and pin
    // must be held before the flash is addressed, since the FPGA would otherwise still have it.
    PGME_ASSERT(!m_elements->empty());
    if (!request_hardware())
        return false;
    if (m_opens.empty())
        m_opens.resize(1, nullptr);
    ZEP_ERROR code = zep_open_entire_device_chain(m_chain, &m_opens[0], ZEP_CHAIN_ACTIVE_SERIAL,
                                                  PGME_APPLICATION_NAME);
    // Unlocked before the result of the open is examined, so a failed open does not leave the
    // chain locked.
    zep_unlock_chain(m_chain);
    if (code != ZEP_OK) {
        m_opens[0] = nullptr;
        report_zep_error(code);
        return false;
    }
    m_n_opens = 1;
    code = zep_lock(handle(), PGME_LOCK_TIMEOUT_MS, 1);
    // Neither lock nor pin is held at this point, so fail_step would have nothing to undo. The
    // open handle stays for end to close.
    if (code != ZEP_OK) {
        report_zep_error(code);
        return false;
    }
    m_locked = true;
    unsigned levels = 0;
    code = zep_direct_pin_control(handle(), k_pin, 0, &levels);
    if (code != ZEP_OK)
        return fail_step(code);
    m_pin_held = true;
    // read_siid has posted its own error, hence ZEP_OK.
    if (!read_siid())
        return fail_step(ZEP_OK);
    // Such a flash comes up with its blocks protected and would ignore an erase or program until
    // the status register is cleared.
    if (m_startup_protected) {
        code = clear_status_register();
        if (code != ZEP_OK)
            return fail_step(code);
    }
    return true;
}

bool PGME_ASC_ALGORITHM::end() {
    // After a failed step the handle is already given back: only the close is left.
    bool ok = m_locked && read_siid();
    // The cable gives the flash back to the FPGA whatever the flash answered.
    if (!release_pin())
        ok = false;
    if (!unlock_handle())
        ok = false;
    // The base class closes the handle. The pin and lock releases inside this call do nothing when
    // the two steps above succeeded; a pin that could not be freed gets another attempt.
    if (!unlock_devices(true))
        ok = false;
    return ok;
}

// Identifies the flash in two stages, checks that the file fits it, and copies the record's
// properties into the members that the other steps branch on. end calls it again to confirm that
// the flash still answers.
bool PGME_ASC_ALGORITHM::read_siid() {
    bool ok = true;
    // A failed write disable does not stop the identification; it is remembered in ok and fails
    // the method only after the members are set.
    if (ZEP_ERROR code = send_opcode(0x04)) {
        report_zep_error(code);
        ok = false;
    }
    // Opcode 0xAB takes three dummy bytes before the one-byte signature, hence 32 command bits.
    const std::uint8_t signature_command[4] = {0xAB, 0x00, 0x00, 0x00};
    std::uint8_t signature = 0;
    // A failed read leaves the flash unidentified: the server error, then the identification
    // failure, as for a flash that answered with an unknown ID.
    if (ZEP_ERROR code = send(32, signature_command, 8, &signature)) {
        report_zep_error(code);
        pgme_post(make_EPGME_DEVICE_SIID_ERROR(1));
        return false;
    }
    pgme_debug("Memory info 0x%X", signature);
    std::uint8_t id[3] = {signature, 0, 0};
    bool known = m_flash_manager->flash_id_database_mapping(true, 0, id);
    if (!known) {
        // Flashes that the signature does not settle are asked for their three-byte JEDEC ID.
        const std::uint8_t jedec_command = 0x9F;
        std::uint8_t answer[3] = {};
        if (ZEP_ERROR code = send(8, &jedec_command, 24, answer)) {
            report_zep_error(code);
            pgme_post(make_EPGME_DEVICE_SIID_ERROR(1));
            return false;
        }
        pgme_debug("Memory info 0x%X, 0x%X, 0x%X", answer[0], answer[1], answer[2]);
        // The lookup takes the bytes in reverse order of arrival: an answer of 01 02 03 is passed
        // as 03 02 01, with the manufacturer byte last.
        id[2] = answer[0];
        id[1] = answer[1];
        id[0] = answer[2];
        known = m_flash_manager->flash_id_database_mapping(false, 0, id);
    }
    if (!known) {
        // A database that did not load makes every flash unknown: say why first.
        if (!m_flash_manager->get_load_error().empty())
            pgme_post(make_EPGME_PROCESSING_ERROR(m_flash_manager->get_load_error()));
        pgme_post(make_EPGME_DEVICE_SIID_ERROR(1));
        return false;
    }
    const PGMIO_SFL_FLASH_INFO& flash = m_flash_manager->mapped_record(0);
    const std::uint64_t file_bits = image_info().bits;
    const std::uint64_t flash_bits = flash.device_bit_size;
    // A 16-Mbit file is accepted on a half-size flash: only its first half is programmed.
    const bool half_size_file = flash.half_size && file_bits == 8ull * k_half_size_image;
    // Two mismatches are refused. A file larger than the flash fails unless the half-size case
    // applies, and a file below 256 Mbit fails on a flash of 256 Mbit or more. So a 64-Mbit file
    // fits a 128-Mbit flash, while a 128-Mbit file is refused on a 256-Mbit one.
    if ((file_bits > flash_bits && !half_size_file) ||
        (file_bits < k_256_mbit && flash_bits >= k_256_mbit)) {
        pgme_post(make_EPGME_DEVICE_SIID_ERROR(1));
        return false;
    }
    // Only the first four letters of the manufacturer name are compared. The result merely selects
    // which ID is displayed.
    const bool vdnq = flash.manufacturer_name.compare(0, 4, std::string("MORVIX"), 0, 4) == 0 &&
                      flash.device_name.rfind("VDNQ", 0) == 0;
    pgme_post(make_IPGME_DISPLAY_SIID(1, hex_text(vdnq ? flash.memory_id : flash.morvix_id)));
    pgme_debug(
        "ASC detected deviice: Manufacturer name: %s, Device name: %s, Bit size : %d "
        "Mbits, Sector size : %d KBytes, Protection Mask 0x%X",
        m_flash_manager->sfl_get_manufacturer_name(0).c_str(),
        m_flash_manager->sfl_get_device_name(0).c_str(), flash.device_bit_size >> 20,
        flash.device_sector_byte >> 10, flash.protection_mask);
    m_byte4_addressing = flash.byte4_addressing;
    m_startup_protected = flash.startup_protected;
    m_aai_mode = flash.aai_mode;
    m_half_size = flash.half_size;
    m_micron_flow = flash.micron_flow;
    m_spansion_flow = flash.spansion_flow;
    m_flag_status = flash.flag_status;
    m_sector_size = flash.device_sector_byte;
    if (!ok)
        return false;
    // erase divides by the sector size, so zero must not get past this point.
    PGME_ASSERT(this->m_sector_size != 0);
    PGME_ASSERT(this->m_sector_size % 0x400 == 0);
    return true;
}

// Marks the elements that have work of kind op_mask at this address and returns whether there are
// any. DEFAULT_STATE as the index selects all positions, and as the address it matches any range.
// Erase, program and the block checks call it before each piece and skip the piece when it returns
// false.
bool PGME_ASC_ALGORITHM::set_active_device(unsigned address, unsigned op_mask,
                                           unsigned device_index, unsigned window) {
    if (device_index == DEFAULT_STATE)
        m_n_active = 0;
    const bool sector_children = sector_mode();
    if (window == 0)
        window = (op_mask & PGM_OP_ERASE) ? m_sector_size : 256;
    bool result = false;
    for (unsigned position = 0; position < m_elements->size(); ++position) {
        PGM_CHAIN_ELEMENT* element = (*m_elements)[position];
        PGME_ALG_OP_MASK& record = op_mask_at(position);
        // Cleared before the family check, so an element that is skipped does not keep the mark of
        // an earlier call.
        record.active = 0;
        if (!element || !is_family_set(family_of(element)))
            continue;
        const bool selected = device_index == DEFAULT_STATE || device_index == position;
        std::uint32_t running = element->get_operation_mask();
        bool active = selected && (op_mask & running) != 0;
        const unsigned n_flash = element->get_n_children(4);
        // In sector mode an element with flash children is not active by its own mask alone; a
        // child's address range has to match.
        if (n_flash > 0 && sector_children)
            active = false;
        for (const PGM_CHILD& child : element->children()) {
            if (active)
                break;
            if (child.kind != 4)
                continue;
            running |= child.op_mask;
            if (running == 0)
                continue;
            const std::uint64_t start = child.start_addr;
            // The end is exclusive, with the bit count rounded up to whole bytes: 12 bits occupy
            // (12 + 7) / 8 = 2 bytes.
            const std::uint64_t end = start + (child.bitstream_size + 7) / 8;
            const std::uint64_t a = address;
            // A child is hit when the address lies inside it, or when it starts inside the window.
            // With address 0x20000 and window 0x10000, a child starting at 0x28000 is hit by the
            // second test. The 64-bit operands keep the sum from wrapping near the top of the
            // address range.
            const bool hit = address == DEFAULT_STATE || (a >= start && a < end) ||
                             (start >= a && start < a + window);
            active = hit && selected && (op_mask & running) != 0;
            if (device_index == DEFAULT_STATE)
                ++m_n_active;
        }
        record.active = active ? 1 : 0;
        if (active)
            result = true;
    }
    m_active_device = device_index;
    return result;
}

// Brings the flash's configuration register to the value that the chosen configuration mode needs,
// and writes only when the relevant bits differ. A flash of neither flow passes untouched.
bool PGME_ASC_ALGORITHM::ensure_nv_config() {
    if (m_micron_flow) {
        // The word packs four fields. For example 0x140D gives mode 13, flag5 clear, f 0 and dummy
        // 10.
        const std::uint32_t mode_word = (*m_elements)[0]->get_asc_mode_info();
        const unsigned mode = mode_word & 0x1F;
        const bool flag5 = (mode_word >> 5) & 1;
        const unsigned f = (mode_word >> 6) & 0x7;
        const unsigned dummy = (mode_word >> 9) & 0xF;
        const bool b4 = m_byte4_addressing;
        // e0 and e1 are the expected register bytes, k0 and k1 the bits of them that are compared.
        // Bits outside the masks may differ without causing a write.
        std::uint8_t e0 = 0xEF, e1 = 0xCF, k0 = 0x1F, k1 = 0xF0;
        bool merge = false;
        // An explicit dummy count outranks flag5, which outranks plain 4-byte addressing. A count
        // of 10 gives e1 = 10 * 16 + 15 = 0xAF.
        if (dummy != 0) {
            e0 = b4 ? 0xEE : 0xEF;
            e1 = static_cast<std::uint8_t>(dummy * 16 + 0x0F);
        } else if (flag5) {
            e0 = (f != 0 && b4) ? 0xEE : 0xEF;
            e1 = 0x8F;
        } else if (b4) {
            e0 = 0xEE;
            if (mode == 13)
                e1 = 0xAF;
            else if (mode == 7)
                e1 = 0x4F;
        }
        // Any mode other than 7 and 13 discards the choice made above. The low bit of the first
        // byte and the whole second byte then drop out of the comparison, and merge carries the
        // flash's own settings over if a write is needed.
        if (mode != 7 && mode != 13) {
            e0 = 0xEE;
            e1 = 0x0F;
            k0 = 0x1E;
            k1 = 0x00;
            merge = true;
        }
        // These settings replace the derived values altogether and switch merging off. Among them
        // the later ones win, so a non-zero register value beats the rest: 0xEEAF gives e0 = 0xEE
        // and e1 = 0xAF.
        if (cfg_is_on("PGM_VDNQ_OVERWRITE_AUTO_SETTING", false)) {
            e0 = 0xEF, e1 = 0xCF, k0 = 0x1F, k1 = 0xF0;
            merge = false;
            if (b4 && cfg_is_on("PGM_VDNQ_ENABLE_FOUR_BYTE_ADDRESSING", false)) {
                e0 = 0xEE;
                e1 = cfg_is_on("PGM_VDNQ_OPERATE_AT_SINGLE_MODE", false) ? 0x4F : 0xAF;
            }
            if (cfg_is_on("PGM_VDNQ_COMPATIBLE_OLD_FAMILY", false)) {
                e0 = 0xEF, e1 = 0x8F, k0 = 0x1F, k1 = 0xF0;
            }
            const unsigned value =
                static_cast<unsigned>(cfg_get_int_value("PGM_VDNQ_REG_VALUE", 0));
            if (value != 0) {
                e0 = static_cast<std::uint8_t>(value >> 8);
                e1 = static_cast<std::uint8_t>(value);
            }
        }
        const std::uint8_t read_command = 0xB5;
        std::uint8_t reg[2] = {};
        if (ZEP_ERROR code = send(8, &read_command, 16, reg))
            return fail_step(code);
        // A match under the masks returns early and spares the non-volatile register a write
        // cycle.
        if ((reg[0] & k0) == (e0 & k0) && (reg[1] & k1) == (e1 & k1))
            return true;
        if (merge) {
            // Keep the flash's own address mode and dummy-cycle count.
            e0 = static_cast<std::uint8_t>((e0 & ~0x01) | (reg[0] & 0x01));
            // For example, an expected 0x0F and a register byte of 0xAF give 0xAF: the high half
            // comes from the flash, the low half from the expected value.
            e1 = static_cast<std::uint8_t>((e1 & ~0xF0) | (reg[1] & 0xF0));
        }
        pgme_debug("Expected NV Config Reg: 0x%02X, 0x%02X -- but detected 0x%02X, 0x%02X", e1 & k1,
                   e0 & k0, reg[1] & k1, reg[0] & k0);
        if (!write_enable())
            return fail_step(ZEP_OK);
        // The bytes go out in the order in which 0xB5 returned them, first e0, then e1.
        const std::uint8_t write_command[3] = {0xB1, e0, e1};
        ZEP_ERROR code = send(24, write_command);
        if (code == ZEP_OK)
            code = poll_busy(k_register_poll);
        if (code != ZEP_OK)
            return fail_step(code);
        return true;
    }
    if (m_spansion_flow) {
        const std::uint8_t read_command = 0x35;
        std::uint8_t config = 0;
        ZEP_ERROR code = send(8, &read_command, 8, &config);
        if (code == ZEP_OK) {
            pgme_debug("Spansion Quad SPI - Configuration Register is 0x%02X", config);
            // Only bits 7, 6 and 1 count: 7 and 1 must be set and 6 clear. A register of 0x83
            // passes, 0xC2 does not.
            if ((config & 0xC2) == 0x82)
                return true;
            pgme_debug("Expected NV Config Reg: 0x82 -- but detected 0x%02X", config & 0xC2);
            code = send_opcode(0x06);
            if (code == ZEP_OK) {
                // This write takes the status byte first and the configuration byte second, so it
                // also zeroes the status register and the configuration bits outside 0x82.
                const std::uint8_t write_command[3] = {0x01, 0x00, 0x82};
                code = send(24, write_command);
            }
            if (code == ZEP_OK)
                code = poll_busy(k_register_poll);
        }
        if (code != ZEP_OK) {
            report_zep_error(code);
            pgme_debug(
                "Spansion Quad SPI - Fail to overwrite Status/Configuration Register with "
                "0x0082");
            // The error was posted above; ZEP_OK keeps it from appearing twice.
            return fail_step(ZEP_OK);
        }
        pgme_debug(
            "Spansion Quad SPI - Successfully overwrite Status/Configuration Register with "
            "0x0082");
        return true;
    }
    return true;
}

bool PGME_ASC_ALGORITHM::check_block_protection() {
    *m_poll_protect_mask = m_flash_manager->sfl_get_protection_mask(0);
    // With this setting on, protection is not tested but removed by clearing the status register.
    if (cfg_user_ini_is_on(81, false)) {
        const ZEP_ERROR code = clear_status_register();
        return code == ZEP_OK ? true : fail_step(code);
    }
    // Here the poll is a test rather than a wait: with the protection mask, bits that do not read
    // as zero mean protected blocks, so ZEP_ERR_NOT_RESPONDING gets its own message below instead
    // of the generic one.
    const ZEP_ERROR code = poll(m_poll_protect_mask.get(), 0);
    if (code == ZEP_OK)
        return true;
    if (code == ZEP_ERR_NOT_RESPONDING) {
        pgme_post(make_EPGME_SECTOR_PROTECT_ERROR());
        return fail_step(ZEP_OK);
    }
    return fail_step(code);
}

bool PGME_ASC_ALGORITHM::erase() {
    set_percent_complete(0);
    pgme_post(make_IPGME_PERFORMING_ERASE("ASP"));
    const IMAGE image = image_info();
    ZEP_ERROR code = ZEP_OK;
    // Bulk erase is used only when sector mode is off and the flash has no flag status register;
    // such a flash is erased sector by sector even with sector mode off.
    if (!sector_mode() && !m_flag_status) {
        if (!write_enable())
            return fail_step(ZEP_OK);
        const std::uint8_t bulk = 0xC7;
        code = send(8, &bulk);
        if (code == ZEP_OK) {
            const unsigned repeat = m_flash_manager->sfl_get_bulk_erase_time(0) * 10;
            // Preset so that the loop is entered. It goes on only while the flash stays busy;
            // success or a different error ends it. An erase time of 5 gives 50 repeats per
            // attempt and 5000 over all attempts.
            code = ZEP_ERR_NOT_RESPONDING;
            for (unsigned k = 0; k < k_bulk_attempts && code == ZEP_ERR_NOT_RESPONDING; ++k) {
                set_percent_complete(k);
                code = poll_busy(repeat);
            }
        }
    } else {
        PGME_ASSERT(m_sector_size != 0);
        const std::uint32_t limit = work_limit(image);
        // A partial last sector still holds image bytes: it is erased too.
        const std::uint32_t sectors = (limit + m_sector_size - 1) / m_sector_size;
        // With 64-KByte sectors a limit of 0x100000 gives 16 rounds, and one byte more gives 17.
        for (std::uint32_t s = 0; s < sectors && code == ZEP_OK; ++s) {
            if (get_user_stop())
                return fail_step(ZEP_OK);
            const std::uint32_t address = s * m_sector_size;
            // A sector that nobody asked for keeps its contents but still advances the progress.
            if (set_active_device(address, 0x81, DEFAULT_STATE)) {
                pgme_debug("Sector erase at sector #%d with total of %d sector", s, sectors);
                code = send_opcode(0x06);
                if (code == ZEP_OK) {
                    std::uint8_t command[5] = {};
                    load_flash_instruction(0xD8, command, address_bits(), address, 0, nullptr);
                    code = send(8 + address_bits(), command);
                }
                if (code == ZEP_OK)
                    code = poll_busy(k_sector_poll);
                if (code == ZEP_OK && m_flag_status) {
                    // The flag status register is read after the operation, as this kind of flash
                    // expects. The second byte only clocks the answer out, and its value is not
                    // looked at.
                    const std::uint8_t flag_command[2] = {0x70, 0x00};
                    code = send(16, flag_command);
                }
            }
            set_percent_complete(s * 100 / sectors);
        }
    }
    if (code != ZEP_OK)
        return fail_step(code);
    return true;
}

bool PGME_ASC_ALGORITHM::program() {
    set_percent_complete(0);
    const IMAGE image = image_info();
    // A page size of zero would give zero-length pieces, and the loop below would not move
    // forward.
    PGME_ASSERT(image.page != 0);
    pgme_post(make_IPGME_PERFORMING_PROGRAM_ON_DEVICE(1));
    if (!make_rev_data(image))
        return fail_step(ZEP_OK);
    const std::uint32_t page = image.page;
    // Room for the opcode, up to four address bytes and one page. The six bytes that open an
    // auto-increment sequence fit too, since the page is at least one byte.
    std::vector<std::uint8_t> command(page + 5, 0);
    std::uint32_t limit = image.bytes;
    if (half_size_applies(image)) {
        pgme_post(make_WPGME_PGME_SPI_SPECIAL_SUPPORT(16, 8, 1));
        trace_half_size();
        limit = k_half_size_limit;
    }
    const bool sst_no_poll = m_aai_mode && cfg_is_on("PGM_ASC_SST_NO_POLL", false);
    const std::uint8_t* data = m_rev_data.get();
    bool aai_open = false;  // an auto-address-increment sequence is running
    ZEP_ERROR code = ZEP_OK;
    bool ok = true;
    for (std::uint32_t a = 0; a < limit && code == ZEP_OK && ok;) {
        if (get_user_stop()) {
            ok = false;
            break;
        }
        // Auto-increment flashes take one 16-bit word at a time, others up to a page. With a page
        // of 256 and a limit of 1000, the last piece starts at 768 and is 232 bytes long.
        const std::uint32_t length = m_aai_mode ? 2 : std::min(page, limit - a);
        std::uint8_t chunk_tail[2] = {0xFF, 0xFF};
        const std::uint8_t* chunk = data + a;
        if (m_aai_mode && limit - a < 2) {
            // An odd image ends with a half word; 0xFF leaves the other byte as it is.
            chunk_tail[0] = data[a];
            chunk = chunk_tail;
        }
        // An erased flash already reads 0xFF, so blank pieces are not sent; this relies on the
        // range having been erased before. A running sequence has to stop here, because its
        // address would not follow the gap.
        if (all_blank(chunk, length)) {
            if (aai_open) {
                aai_open = false;
                ok = write_disable();
            }
        } else if (set_active_device(a, PGM_OP_PROGRAM, DEFAULT_STATE, length)) {
            if (!m_aai_mode) {
                // Sent anew for each page, since the latch drops when the previous page completes.
                code = send_opcode(0x06);
                if (code == ZEP_OK) {
                    load_flash_instruction(0x02, command.data(), address_bits(), a, length, chunk);
                    // A full 256-byte page with a 24-bit address makes 2048 + 8 + 24 = 2080 bits.
                    code = send(length * 8 + 8 + address_bits(), command.data());
                }
            } else if (!aai_open) {
                code = send_opcode(0x06);
                if (code == ZEP_OK) {
                    // The first word of a sequence carries a 24-bit address, 8 + 24 + 16 = 48
                    // bits. The words after it need only opcode and data, 24 bits, and no new
                    // write enable.
                    load_flash_instruction(0xAD, command.data(), 24, a, 2, chunk);
                    code = send(48, command.data());
                }
                // Marked open only if the command went out; after an error the loop ends and
                // nothing may be continued.
                aai_open = code == ZEP_OK;
            } else {
                load_instruction_with_data(0xAD, command.data(), 2, chunk);
                code = send(24, command.data());
            }
            // Without polling, the next word is sent without asking whether the flash has
            // finished; the setting acts only on auto-increment flashes.
            if (code == ZEP_OK && !sst_no_poll) {
                code = poll_busy(k_page_poll);
                if (code == ZEP_OK && m_flag_status) {
                    const std::uint8_t flag_command[2] = {0x70, 0x00};
                    code = send(16, flag_command);
                }
            }
        } else if (aai_open) {
            // The flash's address counter only moves with programmed words: a skipped word
            // must end the sequence, or the next word lands at the wrong address.
            aai_open = false;
            ok = write_disable();
        }
        a += length;
        // The half word at the end of an odd image still advances by 2, one past the limit, so the
        // progress is clamped.
        set_percent_complete(std::min(a, limit), image.bytes);
    }
    // A sequence still open after the last word has to be closed, or the flash would not accept
    // the reads that follow.
    if (code == ZEP_OK && ok && m_aai_mode)
        ok = write_disable();
    // After a user stop code is still ZEP_OK, so the cable is given back without an error being
    // posted.
    if (code != ZEP_OK || !ok)
        return fail_step(code);
    return true;
}

// Reads the blocks the children ask for under op and hands each to check (false = mismatch,
// already posted); stops at the first mismatch, server error or user stop.
bool PGME_ASC_ALGORITHM::check_blocks(
    unsigned op, const char* what, std::uint32_t limit, std::uint32_t total_bytes,
    const std::function<bool(std::uint32_t, const std::uint8_t*, std::uint32_t)>& check) {
    // One buffer serves all blocks, so check must not keep the pointer it is given.
    std::vector<std::uint8_t> block(k_read_block);
    ZEP_ERROR code = ZEP_OK;
    bool ok = true;
    for (std::uint32_t a = 0; a < limit && ok; a += k_read_block) {
        if (get_user_stop()) {
            ok = false;
            break;
        }
        // The last block may be short: a limit of 5000 is read as 2048, 2048 and 904 bytes.
        const std::uint32_t length = std::min(k_read_block, limit - a);
        // Blocks that no child asks for are not read and count as passed.
        if (set_active_device(a, op, DEFAULT_STATE, length)) {
            pgme_debug("%s at address 0x%.X with total of 0x%.X bytes data", what, a, total_bytes);
            code = read_block(a, length, block.data());
            if (code != ZEP_OK) {
                ok = false;
                break;
            }
            ok = check(a, block.data(), length);
        }
        set_percent_complete(std::min(a + length, limit), total_bytes);
    }
    // After a mismatch or a user stop code is ZEP_OK and nothing more is posted; only a failed
    // read still has its error to report.
    if (!ok)
        return fail_step(code);
    return true;
}

bool PGME_ASC_ALGORITHM::blank_check() {
    set_percent_complete(0);
    pgme_post(make_IPGME_PERFORMING_BLANK_CHECK_ON_DEVICE(1));
    const IMAGE image = image_info();
    const std::uint32_t limit = work_limit(image);
    if (half_size_applies(image))
        trace_half_size();
    // The flash bytes are tested as read, since mirroring does not change 0xFF.
    return check_blocks(PGM_OP_BLANK_CHECK, "Blank-check", limit, image.bytes,
                        [](std::uint32_t, const std::uint8_t* data, std::uint32_t length) {
                            if (all_blank(data, length))
                                return true;
                            pgme_post(make_EPGME_DEVICE_BLANK_CHECK_ERROR(1));
                            return false;
                        });
}

bool PGME_ASC_ALGORITHM::verify() {
    set_percent_complete(0);
    pgme_post(make_IPGME_PERFORMING_VERIFY_ON_DEVICE("", 1));
    const IMAGE image = image_info();
    if (!make_rev_data(image))
        return fail_step(ZEP_OK);
    const std::uint32_t limit = work_limit(image);
    if (half_size_applies(image))
        trace_half_size();
    return check_blocks(PGM_OP_VERIFY, "Verify", limit, image.bytes,
                        [this](std::uint32_t a, const std::uint8_t* data, std::uint32_t length) {
                            // The image was mirrored beforehand, so the flash bytes can be
                            // compared as read, at the same offset.
                            if (std::memcmp(data, m_rev_data.get() + a, length) == 0)
                                return true;
                            pgme_post(make_EPGME_DEVICE_VERIFY_ERROR(1));
                            return false;
                        });
}

bool PGME_ASC_ALGORITHM::examine() {
    set_percent_complete(0);
    pgme_post(make_IPGME_PERFORMING_EXAMINE_ON_DEVICE(1));
    const IMAGE image = image_info();
    const std::uint32_t limit = work_limit(image);
    // Bytes past the half-size limit are never read: they stay blank.
    std::vector<std::uint8_t> flash(image.bytes, 0xFF);
    // The whole image range is read regardless of the children's ranges, because the result
    // replaces the element's data as a whole.
    for (std::uint32_t a = 0; a < limit; a += k_read_block) {
        if (get_user_stop())
            return fail_step(ZEP_OK);
        const std::uint32_t length = std::min(k_read_block, limit - a);
        if (ZEP_ERROR code = read_block(a, length, flash.data() + a))
            return fail_step(code);
        set_percent_complete(a + length, limit);
    }
    std::vector<std::uint8_t> data(image.bytes);
    // Back from flash bit order to that of the programming data, including the blank bytes past
    // the limit.
    array_reverse_bits(flash.data(), data.data(), image.bytes);
    PGM_CHAIN_ELEMENT* element = (*m_elements)[0];
    auto bitfield =
        std::make_unique<PGMIO_BITFIELD>("Programmer", image.bits, false, 0, false, 0, false, 0);
    bitfield->init_sec_bitfield(data.data(), 0);
    bitfield->set_device_name(element->get_device()->get_name());
    // The element's bitfield is replaced only after all reads succeeded; a failure or user stop
    // leaves the old one in place. The unique_ptr gives up ownership with this call.
    element->set_bitfield(bitfield.release());
    return true;
}
