#include "fpga/pgme_sokus_algorithm.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <kelvo/pgmio_bitfield.h>
#include <zofos/cfg.h>

#include "fpga/pgme_sokus_data.h"
#include "pgme_engine.h"
#include "pgme_error.h"
#include "pgme_messages.h"

namespace {

// Instruction-list entries of the configuration devices.
constexpr unsigned kModeRegister = 5;
constexpr unsigned kDisableIsc = 7;
constexpr unsigned kAddressRegister = 10;
constexpr unsigned kProgramData = 12;
constexpr unsigned kStartConfiguration = 18;
constexpr unsigned kSiliconId = 21;
constexpr unsigned kClaimedInstructions = 67;
constexpr unsigned kPackStyle = 2;
constexpr unsigned kLockMs = 10000;

constexpr unsigned kPageBytes = 2 * PGME_SOKUS_ALGORITHM::PAGE_WORDS;
constexpr unsigned kDoneByte = 2 * PGME_SOKUS_ALGORITHM::DONE_WORD + 1;
constexpr std::uint8_t kDoneBitInByte = 0x20;

bool zep_ok(ZEP_ERROR code) {
    if (code != ZEP_OK) {
        report_zep_error(code);
        return false;
    }
    return true;
}

}  // namespace

PGME_SOKUS_ALGORITHM::PGME_SOKUS_ALGORITHM(PGME_PROGRAMMER* owner, PGME_JTAG_CHAIN* view,
                                           ZEP_CHAIN* chain)
    : PGME_JTAG_ALGORITHM(owner, view, chain, "SOKUS",
                          "JTAG ISP multi-device SOKUS programming algorithm", "1.0", false),
      m_view(view) {
    set_family(DEV_FAMILY_SOKUS);
    set_active_device(DEFAULT_STATE, DEFAULT_STATE);
}

// Device facts ------------------------------------------------------------------------------

PGM_CHAIN_ELEMENT* PGME_SOKUS_ALGORITHM::element_at(unsigned position) const {
    PGM_CHAIN_ELEMENT* e = pgme_sokus_find_element(*m_elements, position);
    if (e == nullptr) {
        PGME_INTERNAL_ERROR("invalid vector<T> subscript");
    }
    return e;
}

const PGMIO_PCF_FILE_INFO* PGME_SOKUS_ALGORITHM::tree_of(unsigned position) const {
    const PGMIO_PCF_FILE_INFO* tree = element_at(position)->get_pcf_info()->get_tree(0);
    if (tree == nullptr) {
        PGME_INTERNAL_ERROR("tree != NULL");
    }
    return tree;
}

const PGMIO_SOKUS_CONSTANTS& PGME_SOKUS_ALGORITHM::constants_of(unsigned position) const {
    const PGMIO_SOKUS_CONSTANTS* c = tree_of(position)->get_sokus_constants(
        position < m_silicon_id.size() ? m_silicon_id[position] : 0);
    if (c == nullptr) {
        PGME_INTERNAL_ERROR("constants != NULL");
    }
    return *c;
}

// Handles and scans -------------------------------------------------------------------------

bool PGME_SOKUS_ALGORITHM::get_chain_max_bits(HANDLES& handles, std::uint64_t* bits) {
    handles.assign(m_elements->size() + 1, nullptr);
    if (!get_locked_open_ids(handles.data())) {
        return false;
    }
    if (bits != nullptr) {
        std::uint64_t vdn_bit_count = 0;
        for (PGM_CHAIN_ELEMENT* e : *m_elements) {
            if (is_active(e->get_position())) {
                vdn_bit_count = std::max(vdn_bit_count, bits_of(e->get_position()));
            }
        }
        PGME_ASSERT((vdn_bit_count % 8) == 0);
        *bits = vdn_bit_count;
    }
    return true;
}

bool PGME_SOKUS_ALGORITHM::unlock(const HANDLES& handles) {
    return handles.empty() || handles[0] == nullptr || zep_ok(zep_unlock(handles[0]));
}

template <typename VALUE>
bool PGME_SOKUS_ALGORITHM::shift(const HANDLES& handles, unsigned bits, VALUE value, unsigned rti,
                                 std::vector<std::uint32_t>* captured) {
    const std::size_t n = m_elements->size();
    std::vector<PGM_BIT_ARRAY> in(n), out(n);
    std::vector<const PGM_BIT_ARRAY*> tdi(n);
    std::vector<PGM_BIT_ARRAY*> tdo(n);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned p = (*m_elements)[i]->get_position();
        // Devices not addressed take part with one bit.
        const bool active = is_active(p);
        in[i].init_array(active ? bits : 1, false);
        if (active) {
            in[i].set_data_in_dword(0, bits, value(p));
        }
        out[i].init_array(active ? bits : 1, false);
        tdi[i] = &in[i];
        tdo[i] = &out[i];
    }
    m_view->set_mask(m_op_mask.data());
    if (captured == nullptr) {
        return m_view->load_dr(tdi, 0, const_cast<ZEP_OPEN**>(handles.data()), rti);
    }
    if (!m_view->swap_dr(tdi, tdo, 0, const_cast<ZEP_OPEN**>(handles.data()), rti)) {
        return false;
    }
    captured->assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned p = (*m_elements)[i]->get_position();
        if (is_active(p)) {
            (*captured)[p] = out[i].get_data_in_dword(0, bits);
        }
    }
    return true;
}

bool PGME_SOKUS_ALGORITHM::read(const HANDLES& handles, unsigned bits, unsigned rti,
                                std::vector<std::uint32_t>& captured) {
    const std::size_t n = m_elements->size();
    std::vector<PGM_BIT_ARRAY> out(n);
    std::vector<PGM_BIT_ARRAY*> tdo(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i].init_array(is_active((*m_elements)[i]->get_position()) ? bits : 1, false);
        tdo[i] = &out[i];
    }
    m_view->set_mask(m_op_mask.data());
    if (!m_view->read_dr(tdo, false, 0, const_cast<ZEP_OPEN**>(handles.data()), rti) ||
        !zep_ok(zep_flush(handles[0]))) {
        return false;
    }
    captured.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned p = (*m_elements)[i]->get_position();
        if (is_active(p)) {
            captured[p] = out[i].get_data_in_dword(0, bits);
        }
    }
    return true;
}

bool PGME_SOKUS_ALGORITHM::status_ok(const std::vector<std::uint32_t>& captured) {
    // Bit 1 set and bit 0 clear: this class looks at both bits.
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        if (is_active(e->get_position()) && (captured[e->get_position()] & 3u) != 2u) {
            pgme_post(make_EPGME_OPERATION_FAILED());
            return false;
        }
    }
    return true;
}

bool PGME_SOKUS_ALGORITHM::enable_isc(const HANDLES& handles, unsigned mode) {
    bool ok = load_instruction(kModeRegister, 0);
    if (ok && mode == 3) {
        ok = zep_ok(zep_run_test_idle(handles[0], 2));
    } else if (ok) {
        std::vector<std::uint32_t> captured;
        ok = shift(
                 handles, 2, [&](unsigned) { return mode; }, 1, &captured) &&
             zep_ok(zep_flush(handles[0])) && status_ok(captured);
    }
    // A failed wait is reported; the barrier counts.
    zep_ok(zep_delay(handles[0], 1000));
    return zep_ok(zep_flush(handles[0])) && ok;
}

bool PGME_SOKUS_ALGORITHM::disable_isc(const HANDLES& handles) {
    const bool ok = load_instruction(kDisableIsc, 1);
    zep_ok(zep_delay(handles[0], 100000));
    return zep_ok(zep_flush(handles[0])) && ok;
}

bool PGME_SOKUS_ALGORITHM::set_address(std::uint32_t value, const HANDLES& handles) {
    std::vector<std::uint32_t> captured;
    return load_instruction(kAddressRegister, 0) &&
           shift(
               handles, 23, [&](unsigned) { return value; }, 1, &captured) &&
           zep_ok(zep_flush(handles[0])) && status_ok(captured);
}

bool PGME_SOKUS_ALGORITHM::poll_status(unsigned wait, const HANDLES& handles, bool final) {
    const unsigned bits = m_current_instruction == ERASE ? 23 : 16;
    bool ok = true, ready = false;
    std::vector<std::uint32_t> captured;
    for (unsigned n = 0; n < 100 && ok && !ready; ++n) {
        for (unsigned k = 0; k < (wait + 9) / 1000000; ++k) {
            zep_ok(zep_delay(handles[0], 10000));
        }
        if (!read(handles, bits, 0, captured)) {
            return false;
        }
        ready = true;
        for (PGM_CHAIN_ELEMENT* e : *m_elements) {
            const unsigned p = e->get_position();
            if (!is_active(p)) {
                continue;
            }
            const unsigned status = captured[p] & 3u;
            ready = ready && status != 1;
            ok = ok && (status == 1 || status == 2);
        }
    }
    if (!final) {
        return ok && ready;
    }
    if (!ok) {
        return false;
    }
    if (m_current_instruction != ERASE) {
        PGME_INTERNAL_ERROR("m_current_instruction == ERASE");
    }
    return disable_isc(handles) && enable_isc(handles, 1);
}

void PGME_SOKUS_ALGORITHM::drop(unsigned position) {
    if (position == DEFAULT_STATE) {
        PGME_INTERNAL_ERROR("device_index != DEFAULT_STATE");
    }
    PGME_ALG_OP_MASK& r = m_op_mask[position];
    r.active = 0;
    r.selected = 0;
    r.selected_for_access = 0;
    m_view->set_mask(m_op_mask.data());
}

bool PGME_SOKUS_ALGORITHM::fail_step() {
    unlock_devices(true);
    return false;
}

// Identification ----------------------------------------------------------------------------

bool PGME_SOKUS_ALGORITHM::initialize(unsigned device_index) {
    set_active_device(device_index, DEFAULT_STATE);
    // Every defined instruction is claimed: the silicon-ID register is among the later ones.
    std::vector<unsigned> claims;
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        if (!is_active(e->get_position())) {
            continue;
        }
        for (unsigned i = 0; i < kClaimedInstructions; ++i) {
            const PGM_BIT_ARRAY& bits = e->instr(i);
            if (bits.n_bits() != 0 && bits.get_data_in_dword(0, 10) != PGM_INSTR_UNDEFINED) {
                claims.push_back(bits.get_data_in_dword(0, 10));
            }
        }
        break;
    }
    if (!lock_devices(claims.data(), static_cast<unsigned>(claims.size()))) {
        return fail_step();
    }
    HANDLES handles = active_handles();
    if (handles.empty() || !zep_ok(zep_lock(handles[0], kLockMs, kPackStyle))) {
        return fail_step();
    }
    bool ok = zep_delay(handles[0], 1000) == ZEP_OK;
    if (!ok) {
        pgme_post(make_EPGME_PROCESSING_ERROR("Unable to delay"));
    }
    if (ok) {
        const unsigned n = n_active(DEFAULT_STATE, false, false, DEFAULT_STATE);
        ok = read_idcode(DEFAULT_STATE, true, true) == n && read_siid(DEFAULT_STATE) == n;
    }
    ok = zep_ok(zep_unlock(handles[0])) && ok;
    return ok || fail_step();
}

unsigned PGME_SOKUS_ALGORITHM::read_siid(unsigned /*device_index*/) {
    HANDLES handles = active_handles();
    if (handles.empty()) {
        return 0;
    }
    m_silicon_id.assign(m_elements->size(), 0);
    if (!enable_isc(handles, 2)) {
        return 0;
    }
    for (unsigned k = 0; k < 2; ++k) {
        std::vector<std::uint32_t> captured;
        if (!set_address(k, handles) || !load_instruction(kSiliconId, 1) ||
            !read(handles, 18, 1, captured)) {
            return 0;
        }
        for (PGM_CHAIN_ELEMENT* e : *m_elements) {
            const unsigned p = e->get_position();
            if (!is_active(p)) {
                continue;
            }
            if ((captured[p] & 2u) == 0) {
                pgme_post(make_EPGME_DEVICE_SIID_ERROR(p + 1));
                return 0;
            }
            const auto byte = static_cast<std::uint16_t>((captured[p] >> 2) & 0xFFu);
            m_silicon_id[p] |= static_cast<std::uint16_t>(k == 0 ? byte << 8 : byte);
        }
    }
    unsigned count = 0;
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        const unsigned p = e->get_position();
        if (!is_active(p)) {
            continue;
        }
        if (tree_of(p)->get_sokus_constants(m_silicon_id[p]) == nullptr) {
            pgme_post(make_EPGME_DEVICE_SIID_ERROR(p + 1));
            return 0;
        }
        char text[16];
        std::snprintf(text, sizeof text, "0x%X", m_silicon_id[p]);
        pgme_post(make_IPGME_DISPLAY_SIID(p + 1, text));
        ++count;
    }
    return disable_isc(handles) ? count : 0;
}

// Erase -------------------------------------------------------------------------------------

bool PGME_SOKUS_ALGORITHM::erase(unsigned device_index) {
    pgme_debug("erase");
    set_percent_complete(0);
    set_active_device(device_index, PGM_OP_PROGRAM | PGM_OP_ERASE);
    HANDLES handles;
    if (!get_chain_max_bits(handles, nullptr)) {
        return fail_step();
    }
    if (!enable_isc(handles, 1)) {
        unlock(handles);
        return fail_step();
    }
    pgme_post(device_index == DEFAULT_STATE
                  ? make_IPGME_PERFORMING_ERASE("VDN4/8/16")
                  : make_IPGME_PERFORMING_ERASE_ON_DEVICE(device_index + 1));
    bool head = false;
    unsigned n_blocks = 0;
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        const unsigned p = e->get_position();
        if (is_active(p)) {
            const PGMIO_BITFIELD* data = e->get_bitfield();
            head = head || data == nullptr || !data_blank(p, 0, 0x10000);
            n_blocks = std::max<unsigned>(n_blocks, constants_of(p).get_block_count());
        }
    }
    PGME_ASSERT(int(n_blocks) > 0);
    const bool erase_blocks = cfg_is_on("erase_blocks", false);
    bool low = true;
    bool ok = unlock(handles);
    for (unsigned b = 0; b < n_blocks && ok; ++b) {
        set_active_device(device_index, PGM_OP_PROGRAM | PGM_OP_ERASE);
        bool needed = false;
        for (PGM_CHAIN_ELEMENT* e : *m_elements) {
            const unsigned p = e->get_position();
            if (!is_active(p)) {
                continue;
            }
            const PGMIO_SOKUS_CONSTANTS& c = constants_of(p);
            const unsigned nb = c.get_block_count();
            if (b >= nb) {
                drop(p);
            } else if (erase_blocks) {
                const std::uint64_t start = 2ull * c.get_block_addresses()[b];
                const std::uint64_t end =
                    b + 1 < nb ? 2ull * c.get_block_addresses()[b + 1] : bits_of(p) / 8;
                PGME_ASSERT(end > start);
                if (e->get_bitfield() == nullptr || !data_blank(p, start, end - start)) {
                    needed = true;
                } else {
                    drop(p);
                }
            } else {
                needed = true;
            }
        }
        if (!needed) {
            continue;
        }
        if (!get_chain_max_bits(handles, nullptr)) {
            return fail_step();
        }
        ok = load_instruction(ERASE, 0) &&
             shift(
                 handles, 23,
                 [&](unsigned p) {
                     const PGMIO_SOKUS_CONSTANTS& c = constants_of(p);
                     const std::uint32_t a = c.get_block_addresses()[b];
                     low = low && !head && a < c.get_word_limit();
                     return a;
                 },
                 3, nullptr) &&
             poll_status(6000000, handles, low);
        ok = unlock(handles) && ok;
    }
    if (ok) {
        set_active_device(device_index, PGM_OP_PROGRAM | PGM_OP_ERASE);
        ok = get_chain_max_bits(handles, nullptr);
        if (ok) {
            ok = disable_isc(handles);
            ok = unlock(handles) && ok;
        }
    }
    return ok || fail_step();
}

// Program -----------------------------------------------------------------------------------

bool PGME_SOKUS_ALGORITHM::program_page(std::uint32_t w, const HANDLES& handles, bool delayed) {
    // Each word is shifted on its own: a repeated closing word of a scan loop would land in
    // the next page, as the device's address moves on with every word it takes.
    for (std::uint32_t i = 0; i < PAGE_WORDS; ++i) {
        if (delayed && get_user_stop()) {
            return false;
        }
        if (!shift(
                handles, 16, [&](unsigned p) { return data_word(p, w + i); }, 3, nullptr)) {
            return false;
        }
        if (delayed) {
            zep_ok(zep_delay(handles[0], 200));
        } else if (!poll_status(400, handles, false)) {
            for (PGM_CHAIN_ELEMENT* e : *m_elements) {
                if (is_active(e->get_position())) {
                    pgme_post(
                        make_EPGME_OPERATION_FAILED_FOR_DEVICE("Program", e->get_position() + 1));
                }
            }
            return false;
        }
    }
    return true;
}

unsigned PGME_SOKUS_ALGORITHM::program(unsigned device_index) {
    pgme_debug("program");
    set_percent_complete(0);
    set_active_device(device_index, PGM_OP_PROGRAM);
    HANDLES handles;
    std::uint64_t bits = 0;
    if (!get_chain_max_bits(handles, &bits)) {
        return fail_step();
    }
    const auto words = static_cast<std::uint32_t>(bits / 16);
    if (!enable_isc(handles, 2)) {
        unlock(handles);
        return fail_step();
    }
    const std::uint32_t start =
        cfg_is_on("sokus_skip_bottom_boot_during_program", false) ? 32768 : 0;
    pgme_post(device_index == DEFAULT_STATE
                  ? make_IPGME_PERFORMING_PROGRAM()
                  : make_IPGME_PERFORMING_PROGRAM_ON_DEVICE(device_index + 1));
    const char* name = get_owner() != nullptr ? get_owner()->get_zep_hardware_name() : "";
    const bool delayed = (get_owner() != nullptr && (get_owner()->get_zep_feautures() & 0x400)) ||
                         std::strncmp(name != nullptr ? name : "", "USB-Tefex", 9) == 0;
    bool ok = unlock(handles), setup = true;
    std::uint64_t progress = std::uint64_t{start} * 100;
    std::vector<std::uint8_t> done(m_elements->size(), 0);
    for (std::uint32_t w = start; w < words && ok; w += PAGE_WORDS) {
        set_active_device(device_index, PGM_OP_PROGRAM);
        bool any_data = false;
        for (PGM_CHAIN_ELEMENT* e : *m_elements) {
            const unsigned p = e->get_position();
            if (!is_active(p)) {
                continue;
            }
            const std::uint32_t own = words_of(p);
            if (w >= own) {
                drop(p);
                if (!done[p]) {
                    done[p] = 1;
                    setup = true;
                }
            } else if (!data_blank(p, 2ull * w, 2ull * std::min(own - w, PAGE_WORDS))) {
                any_data = true;
            }
        }
        progress += std::uint64_t{PAGE_WORDS} * 100;
        if (!any_data) {
            setup = true;
            continue;
        }
        HANDLES page;
        ok = get_chain_max_bits(page, nullptr);
        if (ok && setup) {
            ok = load_instruction(m_read_instruction, 0) &&
                 shift(
                     page, 18, [](unsigned) { return 0x3FFFFu; }, 3, nullptr) &&
                 set_address(w, page) && load_instruction(kProgramData, 0);
            setup = false;
        }
        ok = ok && program_page(w, page, delayed);
        ok = unlock(page) && ok;
        set_percent_complete(static_cast<unsigned>(progress / words));
        ok = ok && !get_user_stop();
    }
    set_active_device(device_index, PGM_OP_PROGRAM);
    m_programmed = ok;
    if (ok) {
        ok = get_chain_max_bits(handles, nullptr);
        if (ok) {
            ok = disable_isc(handles);
            ok = unlock(handles) && ok;
        }
    }
    if (!ok) {
        return fail_step();
    }
    return n_active(PGM_OP_PROGRAM, false, false, DEFAULT_STATE);
}

// Read-back ---------------------------------------------------------------------------------

unsigned PGME_SOKUS_ALGORITHM::read_pages(unsigned device_index, READ_KIND kind) {
    const unsigned op = kind == BLANK_CHECK ? PGM_OP_BLANK_CHECK
                        : kind == EXAMINE   ? PGM_OP_EXAMINE
                                            : PGM_OP_VERIFY;
    set_percent_complete(0);
    set_active_device(device_index, op);
    HANDLES handles;
    std::uint64_t bits = 0;
    if (!get_chain_max_bits(handles, &bits)) {
        return fail_step();
    }
    const auto words = static_cast<std::uint32_t>(bits / 16);
    if (!enable_isc(handles, 3)) {
        unlock(handles);
        return fail_step();
    }
    const bool all = device_index == DEFAULT_STATE;
    switch (kind) {
        case BLANK_CHECK:
            pgme_post(all ? make_IPGME_PERFORMING_BLANK_CHECK()
                          : make_IPGME_PERFORMING_BLANK_CHECK_ON_DEVICE(device_index + 1));
            break;
        case EXAMINE:
            pgme_post(all ? make_IPGME_PERFORMING_EXAMINE()
                          : make_IPGME_PERFORMING_EXAMINE_ON_DEVICE(device_index + 1));
            break;
        case VERIFY:
            pgme_post(all ? make_IPGME_PERFORMING_VERIFY("")
                          : make_IPGME_PERFORMING_VERIFY_ON_DEVICE("", device_index + 1));
            break;
    }
    const std::size_t n = m_elements->size();
    std::vector<std::vector<std::uint8_t>> images(n),
        pages(n, std::vector<std::uint8_t>(kPageBytes));
    std::vector<unsigned char*> page_ptr(n, nullptr);
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        const unsigned p = e->get_position();
        page_ptr[p] = pages[p].data();
        if (kind == EXAMINE && is_active(p)) {
            images[p].assign(static_cast<std::size_t>(bits_of(p) / 8), 0);
        }
    }
    bool ok = unlock(handles), setup = true;
    std::vector<std::uint8_t> expected(kPageBytes);
    unsigned page_count = 0;
    for (std::uint32_t w = 0; w < words && ok; w += PAGE_WORDS) {
        set_active_device(device_index, op);
        bool any_data = false;
        for (PGM_CHAIN_ELEMENT* e : *m_elements) {
            const unsigned p = e->get_position();
            if (is_active(p) && kind == VERIFY && w >= words_of(p)) {
                drop(p);
                setup = true;
            } else if (is_active(p) && w < words_of(p)) {
                any_data = any_data || !data_blank(p, 2ull * w, kPageBytes);
            }
        }
        if (kind == VERIFY && !any_data) {
            setup = true;
            continue;
        }
        ok = get_chain_max_bits(handles, nullptr);
        if (ok && setup) {
            ok = set_address(w, handles) && load_instruction(m_read_instruction, 1);
            zep_ok(zep_delay(handles[0], 100));
            setup = false;
        }
        ok = ok && m_view->read_dr_loop(page_ptr.data(), 18, handles.data(), PAGE_WORDS, 2);
        ok = unlock(handles) && ok;
        for (PGM_CHAIN_ELEMENT* e : *m_elements) {
            const unsigned p = e->get_position();
            // A smaller device is read along, but only its own pages count.
            if (!ok || !is_active(p) || w >= words_of(p)) {
                continue;
            }
            const unsigned length = 2 * std::min(words_of(p) - w, PAGE_WORDS);
            if (kind == EXAMINE) {
                std::memcpy(images[p].data() + 2ull * w, pages[p].data(), length);
                continue;
            }
            if (kind == BLANK_CHECK) {
                std::fill(expected.begin(), expected.end(), 0xFF);
            } else {
                data_bytes(p, 2ull * w, kPageBytes, expected.data());
                if (w == DONE_WORD && !m_op_mask[p].program_then_verify) {
                    expected[1] = static_cast<std::uint8_t>(expected[1] & ~kDoneBitInByte);
                }
            }
            if (std::memcmp(pages[p].data(), expected.data(), length) != 0) {
                pgme_post(make_EPGME_OPERATION_FAILED_FOR_DEVICE(
                    kind == BLANK_CHECK ? "Blank-Check" : "Verify", p + 1));
                ok = false;
            }
        }
        ++page_count;
        set_percent_complete(static_cast<unsigned>(
            kind == VERIFY ? (std::uint64_t{w} + PAGE_WORDS) * 100 / words
                           : std::uint64_t{page_count} * PAGE_WORDS * 100 / words));
        ok = ok && !get_user_stop();
    }
    if (ok) {
        set_active_device(device_index, op);
        ok = get_chain_max_bits(handles, nullptr);
        if (ok) {
            ok = disable_isc(handles);
            ok = unlock(handles) && ok;
        }
    }
    if (!ok) {
        return fail_step();
    }
    if (kind == EXAMINE) {
        for (PGM_CHAIN_ELEMENT* e : *m_elements) {
            const unsigned p = e->get_position();
            if (!is_active(p)) {
                continue;
            }
            std::vector<std::uint8_t>& image = images[p];
            if (image.size() > kDoneByte) {
                image[kDoneByte] = static_cast<std::uint8_t>(image[kDoneByte] | kDoneBitInByte);
            }
            auto* field = new PGMIO_BITFIELD("Programmer", bits_of(p), false, 0, false);
            std::memcpy(field->get_base_address(), image.data(), image.size());
            e->set_bitfield(field);
        }
    }
    return n_active(op, false, false, DEFAULT_STATE);
}

unsigned PGME_SOKUS_ALGORITHM::blank_check(unsigned device_index) {
    return read_pages(device_index, BLANK_CHECK);
}

unsigned PGME_SOKUS_ALGORITHM::examine(unsigned device_index) {
    return read_pages(device_index, EXAMINE);
}

unsigned PGME_SOKUS_ALGORITHM::verify(unsigned device_index) {
    return read_pages(device_index, VERIFY);
}

// End ---------------------------------------------------------------------------------------

bool PGME_SOKUS_ALGORITHM::end(unsigned device_index) {
    pgme_debug("end");
    set_active_device(device_index, DEFAULT_STATE);
    HANDLES handles;
    if (!get_chain_max_bits(handles, nullptr)) {
        unlock_devices(true);
        return false;
    }
    bool ok = enable_isc(handles, 2);
    bool start = false;
    if (ok && m_programmed) {
        set_active_device(device_index, PGM_OP_PROGRAM);
        ok = unlock(handles) && get_chain_max_bits(handles, nullptr);
        // The done bit is the last word written.
        ok = ok && set_address(DONE_WORD, handles) && load_instruction(kProgramData, 0) &&
             shift(
                 handles, 16, [&](unsigned p) { return data_word(p, DONE_WORD) & ~(1u << 13); }, 3,
                 nullptr) &&
             poll_status(1500, handles, false);
        for (PGM_CHAIN_ELEMENT* e : *m_elements) {
            start = start || (is_active(e->get_position()) && e->get_initiate_config());
        }
    }
    set_active_device(device_index, DEFAULT_STATE);
    const bool left = disable_isc(handles);
    ok = ok && left;
    if (ok && start && m_programmed) {
        ok = load_instruction(kStartConfiguration, 1) && zep_ok(zep_run_test_idle(handles[0], 256));
    }
    ok = unlock(handles) && ok;
    return unlock_devices(true) && ok;
}
