/*
 * Erases, programs, checks and reads back the selected configuration devices of a JTAG chain in
 * parallel. Single scans use buffers kept in the chain elements: pdata for the bits shifted out,
 * vdata for the bits captured, with one bit for an inactive device. initialize has to come first,
 * because it locks the devices, enters ISP mode and learns from read_siid whether the read address
 * must be repeated for each chunk. The three read operations share read_image. program and verify
 * leave their outcome in m_programmed; end writes the "configured" mark only while that is true,
 * then leaves ISP mode and releases the devices.
 */
#include "fpga/pgme_cpld_algorithm.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_bitfield.h>

#include "pgme_engine.h"
#include "pgme_error.h"
#include "pgme_messages.h"

namespace {

constexpr unsigned kIdle = 1;  // load_instruction: idle clocks after the IR scan
constexpr unsigned kPackStyle = 2;
constexpr unsigned kClaimedInstructions = 67;

// Instruction-list indices.
constexpr unsigned kEnterIsp = 5;
constexpr unsigned kLeaveIsp = 7;
constexpr unsigned kStartSequence = 8;
constexpr unsigned kProgrammingMode = 9;
constexpr unsigned kAddress = 10;
constexpr unsigned kBulkErase = 11;
constexpr unsigned kProgram = 12;
constexpr unsigned kStatus = 16;
constexpr unsigned kSiliconId = 17;
constexpr unsigned kStartConfiguration = 18;

constexpr unsigned kIspEntryUs = 1000;
// Polled in steps of kStatusPollUs, this gives an erase at most 20,000,000 / 10 = 2,000,000 status
// reads before poll_status gives up.
constexpr unsigned kEraseTimeoutUs = 20000000;
constexpr unsigned kWordWaitUs = 500;
constexpr unsigned kAddressWaitUs = 100;
constexpr unsigned kStatusPollUs = 10;
constexpr unsigned kConfigurationClocks = 256;

// Bit 6 of byte 3: bit 30 of word 0, clear once the device carries the "configured" mark.
constexpr unsigned kMarkByte = 3;
constexpr std::uint8_t kMarkBit = 0x40;

// The 3-bit status has busy in bit 2 and the error flags in bits 0 and 1. Busy is tested first, so
// 5 (binary 101) means keep polling, while 1 means failure.
constexpr std::uint8_t kStatusBusy = 0x4;
constexpr std::uint8_t kStatusError = 0x3;

// Posts the error where it happens, so callers need to carry only a bool. In a chain joined by &&
// the first failure stops the rest and is the only one posted. Cleanup calls are written to the
// left of "&& ok", so that they still run after an earlier failure.
bool zep_ok(ZEP_ERROR code) {
    if (code != ZEP_OK) {
        report_zep_error(code);
        return false;
    }
    return true;
}

// The three high bytes are characters and the low byte is two hex digits: 0x54343410 gives 'T',
// '4', '4', then 1 and 0, so "T4410". A zero in a character byte ends the string early, and
// read_siid then refuses it as an unknown ID.
std::string siid_text(std::uint32_t word) {
    char text[16];
    std::snprintf(text, sizeof text, "%c%c%c%X%X", static_cast<char>(word >> 24),
                  static_cast<char>(word >> 16), static_cast<char>(word >> 8), (word >> 4) & 0xFu,
                  word & 0xFu);
    return text;
}

}  // namespace

PGME_CPLD_ALGORITHM::PGME_CPLD_ALGORITHM(PGME_PROGRAMMER* owner, PGME_JTAG_CHAIN* view,
                                         ZEP_CHAIN* chain, bool probe)
    : PGME_JTAG_ALGORITHM(owner, view, chain, "CPLD",
                          "JTAG ISP multi-device CPLD programming algorithm", "1.0", probe),
      m_view(view) {
    set_family(DEV_FAMILY_VDN2);
    set_active_device(DEFAULT_STATE, DEFAULT_STATE);
}

// ---- helpers ----

const std::uint8_t* PGME_CPLD_ALGORITHM::image_of(PGM_CHAIN_ELEMENT* element) {
    const PGMIO_BITFIELD* data = element->get_bitfield();
    // IMAGE_BYTES is 26,496 * 8 = 211,968. Longer data are accepted and the excess is ignored;
    // null and short data both come back as null, so callers have one case to test.
    if (data == nullptr || data->get_byte_size() < IMAGE_BYTES) {
        return nullptr;
    }
    return data->get_base_address();
}

bool PGME_CPLD_ALGORITHM::data_sized() {
    // A probe only asks whether a device answers: it reads and writes nothing.
    if (is_probe()) {
        return true;
    }
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        // Devices that are only erased, blank-checked or examined need no data, so they pass
        // without a bitfield.
        if (!is_family_set(family_of(e)) || !op_mask_at(e->get_position()).active ||
            (e->get_operation_mask() & (PGM_OP_PROGRAM | PGM_OP_VERIFY)) == 0 ||
            image_of(e) != nullptr) {
            continue;
        }
        // A short file would be read past its end, and a device programmed from it would be
        // left half written.
        const PGMIO_BITFIELD* data = e->get_bitfield();
        // The first unfit device ends the check, so one run reports one device. A missing bitfield
        // is reported as 0 bytes.
        pgme_post(make_EPGME_PROCESSING_ERROR(
            "the programming data of device " + std::to_string(e->get_position() + 1) + " hold " +
            std::to_string(data != nullptr ? data->get_byte_size() : 0) +
            " bytes, the device takes " + std::to_string(IMAGE_BYTES)));
        return false;
    }
    return true;
}

// The pointers refer to arrays owned by the chain elements, one per element in chain order, so
// fill_pdata has to run before the scan that uses them.
std::vector<const PGM_BIT_ARRAY*> PGME_CPLD_ALGORITHM::pdata_list() {
    std::vector<const PGM_BIT_ARRAY*> list;
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        list.push_back(&e->pdata());
    }
    return list;
}

template <typename F>
void PGME_CPLD_ALGORITHM::fill_pdata(unsigned n_bits, F f) {
    // Inactive devices get their one bit too, which is the length of a JTAG bypass register.
    // Without it the data of the active devices would land shifted along the chain.
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        if (op_mask_at(e->get_position()).active) {
            e->pdata().init_array(n_bits);
            f(e);
        } else {
            e->pdata().init_array(1);
        }
    }
}

bool PGME_CPLD_ALGORITHM::scan_pdata() {
    std::vector<ZEP_OPEN*> handles = active_handles();
    return m_view->load_dr(pdata_list(), 0, handles.data(), 1);
}

bool PGME_CPLD_ALGORITHM::handle_list(std::vector<ZEP_OPEN*>& handles) {
    // One entry more than there are devices, all null at first, so handles[0] exists even for an
    // empty chain and after a failed call.
    handles.assign(device_chain()->size() + 1, nullptr);
    return get_locked_open_ids(handles.data());
}

bool PGME_CPLD_ALGORITHM::unlock_first(const std::vector<ZEP_OPEN*>& handles) {
    // Counterpart of handle_list, called whether or not that succeeded. An empty list or a null
    // first handle means there is nothing to give back and counts as success.
    return handles.empty() || handles[0] == nullptr || zep_ok(zep_unlock(handles[0]));
}

// ---- start ----

bool PGME_CPLD_ALGORITHM::initialize(unsigned device_index) {
    set_active_device(device_index, DEFAULT_STATE);
    if (!data_sized()) {
        return false;
    }
    std::vector<unsigned> claims;
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        if (!op_mask_at(e->get_position()).active) {
            continue;
        }
        // The claims come from the first active device alone, as the break below shows. Each is a
        // 10-bit instruction code; empty and undefined list entries are left out.
        for (unsigned i = 0; i < kClaimedInstructions; ++i) {
            const PGM_BIT_ARRAY& bits = e->instr(i);
            if (bits.n_bits() != 0 && bits.get_data_in_dword(0, 10) != PGM_INSTR_UNDEFINED) {
                claims.push_back(bits.get_data_in_dword(0, 10));
            }
        }
        break;
    }
    if (!lock_devices(claims.data(), static_cast<unsigned>(claims.size()))) {
        unlock_devices(true);
        return false;
    }
    std::vector<ZEP_OPEN*> handles = active_handles();
    ZEP_OPEN* first = handles.empty() ? nullptr : handles[0];
    bool ok = zep_ok(zep_lock(first, PGME_LOCK_TIMEOUT_MS, kPackStyle)) &&
              load_instruction(kEnterIsp, kIdle) && zep_ok(zep_delay(first, kIspEntryUs));
    if (ok) {
        // Each active device must answer both its IDCODE and its silicon ID. read_siid returns 0
        // as soon as one ID is wrong, so a single foreign device fails the whole chain.
        const unsigned n = n_active(DEFAULT_STATE, false, false, DEFAULT_STATE);
        ok = read_idcode(DEFAULT_STATE, true, true) == n && read_siid(DEFAULT_STATE) == n;
    }
    // Given back whether or not the lock was taken.
    ok = zep_ok(zep_unlock(first)) && ok;
    if (!ok) {
        unlock_devices(true);
    }
    return ok;
}

unsigned PGME_CPLD_ALGORITHM::read_siid(unsigned device_index) {
    set_active_device(device_index, DEFAULT_STATE);
    std::vector<PGM_BIT_ARRAY*> captures;
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        // 32 bits for the silicon ID of an active device, one bypass bit for each of the others,
        // so that every capture lines up with its place in the chain.
        e->vdata().init_array(op_mask_at(e->get_position()).active ? 32 : 1);
        captures.push_back(&e->vdata());
    }
    load_instruction(kSiliconId, kIdle);
    std::vector<ZEP_OPEN*> handles = active_handles();
    if (handles.empty() || !m_view->read_dr(captures, false, 0, handles.data(), 1) ||
        !zep_ok(zep_flush(handles[0]))) {
        return 0;
    }
    unsigned count = 0;
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        const unsigned position = e->get_position();
        if (!op_mask_at(position).active) {
            continue;
        }
        const std::string text = siid_text(e->vdata().get_data_in_dword(0, 32));
        if (text != "T4410" && text != "T4411") {
            pgme_post(make_EPGME_DEVICE_SIID_ERROR(position + 1));
            return 0;
        }
        pgme_post(make_IPGME_DISPLAY_SIID(position + 1, text));
        ++count;
        // One T4410 switches the whole chain to the rev C way of reading, because the devices are
        // scanned together. The flag is not cleared again during the life of the object.
        if (!m_rev_c && text == "T4410") {
            pgme_debug("%s - using rev C algorithm", get_name());
            m_rev_c = true;
        }
    }
    return count;
}

// ---- erase and status ----

bool PGME_CPLD_ALGORITHM::erase(unsigned device_index) {
    set_percent_complete(0);
    pgme_post(device_index == DEFAULT_STATE
                  ? make_IPGME_PERFORMING_ERASE("VDN2")
                  : make_IPGME_PERFORMING_ERASE_ON_DEVICE(device_index + 1));
    set_active_device(device_index, PGM_OP_PROGRAM | PGM_OP_ERASE);
    std::vector<ZEP_OPEN*> handles;
    // The flush sends the queued erase instruction on before the first poll. Only after that does
    // the polling time measure the erase itself.
    bool ok = handle_list(handles) && load_instruction(kBulkErase, kIdle) &&
              zep_ok(zep_flush(handles[0])) &&
              poll_status(kEraseTimeoutUs, handles.data(), DEFAULT_STATE);
    ok = unlock_first(handles) && ok;
    if (!ok) {
        unlock_devices(true);
    }
    return ok;
}

// The devices polled are the ones the caller made active.
bool PGME_CPLD_ALGORITHM::poll_status(unsigned timeout_us, ZEP_OPEN** handles,
                                      unsigned /*device_index*/) {
    const unsigned polls =
        timeout_us / kStatusPollUs + (timeout_us % kStatusPollUs != 0 || timeout_us == 0 ? 1 : 0);
    std::vector<PGM_BIT_ARRAY*> captures;
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        e->vdata().init_array(op_mask_at(e->get_position()).active ? 3 : 1);
        captures.push_back(&e->vdata());
    }
    // Loaded once, since the instruction stays in force between data scans; each pass of the loop
    // then needs only a delay and a read.
    if (!load_instruction(kStatus, kIdle)) {
        return false;
    }
    for (unsigned poll = 0; poll < polls; ++poll) {
        if (!zep_ok(zep_delay(handles[0], kStatusPollUs)) ||
            !m_view->read_dr(captures, false, 0, handles, 1) || !zep_ok(zep_flush(handles[0]))) {
            return false;
        }
        bool busy = false;
        // The pass ends at the first busy device, so an error further along the chain shows in a
        // later poll, when the devices ahead of it are done. Success needs one pass in which no
        // active device is busy or in error.
        for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
            if (!op_mask_at(e->get_position()).active) {
                continue;
            }
            const unsigned status = e->vdata().get_data_in_dword(0, 3);
            if (status & kStatusBusy) {
                busy = true;
                break;
            }
            if (status & kStatusError) {
                pgme_debug("VDN2 device %u reports status %u", e->get_position() + 1, status);
                return false;
            }
        }
        if (!busy) {
            return true;
        }
    }
    pgme_debug("VDN2 still busy after %u status polls", polls);
    return false;
}

bool PGME_CPLD_ALGORITHM::compare_and_report(unsigned char** actual, unsigned char** expected,
                                             unsigned length, bool blank_check) {
    bool same = true;
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        const unsigned position = e->get_position();
        if (!op_mask_at(position).active) {
            continue;
        }
        // The loop goes on after a mismatch, so that one call reports every differing device. The
        // buffers of inactive devices may be null and are skipped above.
        if (std::memcmp(actual[position], expected[position], length) != 0) {
            pgme_post(make_EPGME_OPERATION_FAILED_FOR_DEVICE(blank_check ? "Blank-Check" : "Verify",
                                                             position + 1));
            same = false;
        }
    }
    return same;
}

// ---- reads ----

bool PGME_CPLD_ALGORITHM::read_image(READ what) {
    std::vector<ZEP_OPEN*> handles;
    if (!handle_list(handles)) {
        unlock_devices(true);
        return false;
    }
    const std::size_t n = device_chain()->size();
    std::vector<std::vector<unsigned char>> chunk(n), expected(n), image(n);
    std::vector<unsigned char*> chunk_ptr(n, nullptr), expected_ptr(n, nullptr);
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        const unsigned p = e->get_position();
        if (!op_mask_at(p).active) {
            continue;
        }
        // Only active devices get buffers; the pointers of the others stay null. The 0xFF fill of
        // expected is what an erased device reads as, and it serves the blank check unchanged,
        // while verify overwrites it for each chunk.
        chunk[p].assign(CHUNK_BYTES, 0);
        expected[p].assign(CHUNK_BYTES, 0xFF);
        chunk_ptr[p] = chunk[p].data();
        expected_ptr[p] = expected[p].data();
        if (what == READ::EXAMINE) {
            image[p].assign(IMAGE_BYTES, 0xFF);
        }
        if (what == READ::VERIFY && image_of(e) == nullptr) {
            PGME_INTERNAL_ERROR("programming data of the image size");
        }
    }
    const bool flush_after_address = what != READ::VERIFY;
    bool ok = load_instruction(kProgrammingMode, kIdle);
    for (unsigned w = 0; ok && w < IMAGE_WORDS;) {
        if (get_user_stop()) {
            ok = false;
            break;
        }
        // 1,024 bytes are 128 words, so the image takes 26,496 / 128 = 207 full chunks. The
        // minimum matters only if the image size stops being a multiple of the chunk size.
        const unsigned bytes = std::min((IMAGE_WORDS - w) * 8, CHUNK_BYTES);
        if (bytes % 8 != 0) {
            PGME_INTERNAL_ERROR("(bytes_to_cmp % 8) == 0");
        }
        // Without rev C the address is sent once, and later chunks rely on the device moving on
        // from word to word. Rev C gets it again for each chunk: 0, 128, 256 and so on. The last
        // start, 26,368, fits in the 15 address bits.
        if (m_rev_c || w == 0) {
            fill_pdata(15, [&](PGM_CHAIN_ELEMENT* e) { e->pdata().set_data_in_dword(0, 15, w); });
            ok = load_instruction(kAddress, kIdle) && scan_pdata() &&
                 load_instruction(m_read_instruction, kIdle) &&
                 zep_ok(zep_delay(handles[0], kAddressWaitUs)) &&
                 (!flush_after_address || zep_ok(zep_flush(handles[0])));
            if (!ok) {
                break;
            }
        }
        ok = m_view->read_dr_loop(chunk_ptr.data(), 64, handles.data(), bytes / 8, 0);
        if (!ok) {
            break;
        }
        switch (what) {
            case READ::BLANK_CHECK:
                ok = compare_and_report(chunk_ptr.data(), expected_ptr.data(), bytes, true);
                break;
            case READ::VERIFY:
                for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
                    const unsigned p = e->get_position();
                    if (!op_mask_at(p).active) {
                        continue;
                    }
                    std::memcpy(expected[p].data(), image_of(e) + std::size_t{w} * 8, bytes);
                    // A device not programmed in this run carries the "configured" mark.
                    if (w == 0 && !op_mask_at(p).program_then_verify) {
                        expected[p][kMarkByte] &= static_cast<unsigned char>(~kMarkBit);
                    }
                }
                ok = compare_and_report(chunk_ptr.data(), expected_ptr.data(), bytes, false);
                break;
            case READ::EXAMINE:
                for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
                    const unsigned p = e->get_position();
                    if (op_mask_at(p).active) {
                        std::memcpy(image[p].data() + std::size_t{w} * 8, chunk[p].data(), bytes);
                    }
                }
                break;
        }
        w += bytes / 8;
        set_percent_complete(w, IMAGE_WORDS);
    }
    if (ok && what == READ::EXAMINE) {
        for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
            const unsigned p = e->get_position();
            if (!op_mask_at(p).active) {
                continue;
            }
            if (image[p].empty()) {
                PGME_INTERNAL_ERROR("data_ptr != NULL");
            }
            // Undoes the mark that end writes, so that the data read back do not carry it: 0xBF
            // becomes 0xFF again.
            image[p][kMarkByte] |= kMarkBit;
            const PGMIO_PCF_FILE_INFO* tree = e->get_pcf_info()->get_tree(0);
            // The file's size of the device, never more than the device holds.
            std::uint64_t bits = tree != nullptr ? tree->get_device_bit_count() : 0;
            // A count of 0, or one above 211,968 * 8 = 1,695,744 bits, falls back to the full
            // image, which keeps the copy below within image[p].
            if (bits == 0 || bits > std::uint64_t{IMAGE_BYTES} * 8) {
                bits = std::uint64_t{IMAGE_BYTES} * 8;
            }
            auto* read = new PGMIO_BITFIELD("Programmer", bits, false, 0, false, 0, false, 0);
            std::memcpy(read->get_base_address(), image[p].data(), bits / 8);
            read->set_device_name(e->get_device()->get_name());
            e->set_bitfield(read);
        }
    }
    ok = unlock_first(handles) && ok;
    if (!ok) {
        unlock_devices(true);
    }
    return ok;
}

unsigned PGME_CPLD_ALGORITHM::blank_check(unsigned device_index) {
    pgme_post(device_index == DEFAULT_STATE
                  ? make_IPGME_PERFORMING_BLANK_CHECK()
                  : make_IPGME_PERFORMING_BLANK_CHECK_ON_DEVICE(device_index + 1));
    set_active_device(device_index, PGM_OP_BLANK_CHECK);
    if (!read_image(READ::BLANK_CHECK)) {
        return 0;
    }
    // Success is reported as the number of devices checked, which the caller compares with the
    // number it asked for; failure is reported as 0.
    return n_active(PGM_OP_BLANK_CHECK, false, false, DEFAULT_STATE);
}

unsigned PGME_CPLD_ALGORITHM::verify(unsigned device_index) {
    const char* margin = m_read_instruction == 14   ? "high-margin "
                         : m_read_instruction == 13 ? "low-margin "
                                                    : "";
    pgme_post(device_index == DEFAULT_STATE
                  ? make_IPGME_PERFORMING_VERIFY(margin)
                  : make_IPGME_PERFORMING_VERIFY_ON_DEVICE(margin, device_index + 1));
    set_active_device(device_index, PGM_OP_VERIFY);
    const bool ok = read_image(READ::VERIFY);
    // Verify can only take the flag away. A failed verify thus keeps end from writing the mark,
    // and a run that only verifies does not make end write to the device.
    if (m_programmed) {
        m_programmed = ok;
    }
    return ok ? n_active(PGM_OP_VERIFY, false, false, DEFAULT_STATE) : 0;
}

unsigned PGME_CPLD_ALGORITHM::examine(unsigned device_index) {
    pgme_post(device_index == DEFAULT_STATE
                  ? make_IPGME_PERFORMING_EXAMINE()
                  : make_IPGME_PERFORMING_EXAMINE_ON_DEVICE(device_index + 1));
    set_active_device(device_index, PGM_OP_EXAMINE);
    if (!read_image(READ::EXAMINE)) {
        return 0;
    }
    return n_active(PGM_OP_EXAMINE, false, false, DEFAULT_STATE);
}

// ---- program and end ----

unsigned PGME_CPLD_ALGORITHM::program(unsigned device_index) {
    set_percent_complete(0);
    pgme_post(device_index == DEFAULT_STATE
                  ? make_IPGME_PERFORMING_PROGRAM()
                  : make_IPGME_PERFORMING_PROGRAM_ON_DEVICE(device_index + 1));
    set_active_device(device_index, PGM_OP_PROGRAM);
    std::vector<ZEP_OPEN*> handles;
    if (!handle_list(handles)) {
        m_programmed = false;
        unlock_devices(true);
        return 0;
    }
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        if (op_mask_at(e->get_position()).active && image_of(e) == nullptr) {
            PGME_INTERNAL_ERROR("programming data of the image size");
        }
    }
    bool ok = load_instruction(kProgrammingMode, kIdle);
    for (unsigned w = 0; ok && w < IMAGE_WORDS; ++w) {
        if (get_user_stop()) {
            ok = false;
            break;
        }
        fill_pdata(64, [&](PGM_CHAIN_ELEMENT* e) {
            e->pdata().set_data_from_bytes(0, image_of(e) + std::size_t{w} * 8, 64);
        });
        // Word 0 is shifted under the start-sequence instruction and the program instruction
        // follows it. From word 1 on that instruction stays loaded, so each data scan with its
        // wait writes the next word. The waits alone add up to 26,496 * 500 us, about 13.2 s.
        ok = (w != 0 || load_instruction(kStartSequence, kIdle)) && scan_pdata() &&
             (w != 0 || load_instruction(kProgram, kIdle)) &&
             zep_ok(zep_delay(handles[0], kWordWaitUs));
        // The server queue is emptied in bursts: the first 64 words of every 1,024.
        if (ok && (w + 1) % 1024 < 64) {
            // For w = 0 to 62 the remainder is 1 to 63 and each word is flushed. At w = 63 it is
            // 64 and the queue builds up until w = 1023, where the remainder is 0 again.
            ok = zep_ok(zep_flush(handles[0]));
        }
        set_percent_complete(w + 1, IMAGE_WORDS);
    }
    if (handles[0] != nullptr) {
        // Runs after a failure or a user stop as well, so that no scans stay queued when the lock
        // is given back.
        ok = zep_ok(zep_flush(handles[0])) && ok;
    }
    if (ok) {
        // A timeout of 0 means a single poll: after the waits above, a device still busy counts as
        // failed.
        ok = poll_status(0, handles.data(), DEFAULT_STATE);
    }
    ok = unlock_first(handles) && ok;
    m_programmed = ok;
    if (!ok) {
        unlock_devices(true);
        return 0;
    }
    return n_active(PGM_OP_PROGRAM, false, false, DEFAULT_STATE);
}

bool PGME_CPLD_ALGORITHM::end(unsigned device_index) {
    bool ok = true;
    bool start_configuration = false;
    if (m_programmed) {
        // Word 0 once more, with the "configured" mark: written last, so a device cut off
        // half way never starts its FPGA from a partial image.
        set_active_device(device_index, PGM_OP_PROGRAM);
        std::vector<ZEP_OPEN*> handles;
        ok = handle_list(handles) && load_instruction(kProgrammingMode, kIdle);
        if (ok) {
            fill_pdata(64, [&](PGM_CHAIN_ELEMENT* e) {
                e->pdata().set_data_from_bytes(0, image_of(e), 64);
                // Bit 30 is bit 6 of byte 3 (3 * 8 + 6), the same bit that read_image handles
                // through kMarkByte and kMarkBit.
                e->pdata().set_bit(30, false);
                // One device that asks for it is enough to start configuration, and the
                // instruction further down then goes to all active devices.
                start_configuration = start_configuration || e->get_initiate_config();
            });
            ok = load_instruction(kStartSequence, kIdle) && zep_ok(zep_flush(handles[0])) &&
                 scan_pdata() && load_instruction(kProgram, kIdle) &&
                 zep_ok(zep_delay(handles[0], kWordWaitUs)) && zep_ok(zep_flush(handles[0]));
        }
        ok = unlock_first(handles) && ok;
    }
    // Selects beyond the programmed devices, since initialize also put those that were only read
    // or erased into ISP mode.
    set_active_device(device_index, DEFAULT_STATE);
    std::vector<ZEP_OPEN*> handles = active_handles();
    ZEP_OPEN* first = handles.empty() ? nullptr : handles[0];
    bool locked = false;
    if (ok && first != nullptr) {
        locked = zep_ok(zep_lock(first, PGME_LOCK_TIMEOUT_MS, kPackStyle));
        ok = locked && load_instruction(kLeaveIsp, kIdle);
        if (ok && start_configuration) {
            ok = load_instruction(kStartConfiguration, kIdle) &&
                 zep_ok(zep_run_test_idle(first, kConfigurationClocks));
        }
        ok = ok && zep_ok(zep_flush(first));
    }
    if (first != nullptr) {
        // The wait runs even when leaving ISP mode failed, but the unlock depends on locked, so
        // that a lock which was not obtained is not given back.
        ok = zep_ok(zep_delay(first, kIspEntryUs)) && ok;
        if (locked) {
            ok = zep_ok(zep_unlock(first)) && ok;
        }
    }
    ok = unlock_devices(true) && ok;
    return ok;
}
