#include "cpld/pgme_tikis_algorithm.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_bitfield.h>
#include <zofos/cfg.h>

#include "pgme_error.h"
#include "pgme_messages.h"

namespace {

constexpr unsigned kIdle = 1;
constexpr unsigned kClaimedInstructions = 67;
constexpr unsigned kLongEraseUs = 500000;
constexpr unsigned kShortEraseUs = 50000;
constexpr unsigned kWordUs = 100;
constexpr unsigned kMarginUs = 50;
constexpr unsigned kModeUs = 1000;
constexpr unsigned kBgpLeaveUs = 500000;
constexpr unsigned kChunkWords = 512;
constexpr std::uint32_t kVdneHub0 = 0x08086E0A;
constexpr std::uint32_t kVdneHub1 = 0x03806E00;

// Instruction-list indices.
constexpr unsigned kExtest = 0;
constexpr unsigned kSamplePreload = 1;
constexpr unsigned kEnableIsp = 5;
constexpr unsigned kLeaveIsp = 7;
constexpr unsigned kAddress = 10;
constexpr unsigned kErase = 11;
constexpr unsigned kProgramWord = 12;
constexpr unsigned kHubData = 23;
constexpr unsigned kHubSelect = 24;
constexpr unsigned kBgpEnable = 25;
constexpr unsigned kBgpLeave = 26;
constexpr unsigned kOverride = 27;

bool zep_ok(ZEP_ERROR code) {
    if (code != ZEP_OK) {
        report_zep_error(code);
        return false;
    }
    return true;
}

std::uint16_t rev16(std::uint16_t v) {
    std::uint16_t r = 0;
    for (unsigned k = 0; k < 16; ++k) {
        if ((v >> k) & 1u) {
            r = static_cast<std::uint16_t>(r | (1u << (15 - k)));
        }
    }
    return r;
}

const PGMIO_PCF_FILE_INFO* first_record(const PGM_CHAIN_ELEMENT* e) {
    const PGMIO_PCF_FILE_INFO* rec = e->get_pcf_info()->get_tree(0);
    if (rec == nullptr) {
        PGME_INTERNAL_ERROR("invalid vector<T> subscript");
    }
    return rec;
}

const PGMIO_TIKIS_CONSTANTS* tks_of(const PGM_CHAIN_ELEMENT* e) {
    const PGMIO_TIKIS_CONSTANTS* tks = first_record(e)->get_tikis_constants();
    if (tks == nullptr) {
        PGME_INTERNAL_ERROR("tks != NULL");
    }
    return tks;
}

unsigned cfm_words_of(const PGM_CHAIN_ELEMENT* e) {
    return static_cast<unsigned>(first_record(e)->get_device_bit_count() / 16);
}

unsigned ufm_words_of(const PGM_CHAIN_ELEMENT* e) {
    return tks_of(e)->get_ufm_bit_count() / 16;
}

// Image word w of a flash area; words past the programming data read as erased.
std::uint16_t image_word(const std::uint8_t* bytes, std::uint64_t n_bytes, unsigned w) {
    if (bytes == nullptr || 2ull * w + 1 >= n_bytes) {
        return 0xFFFF;
    }
    return static_cast<std::uint16_t>(bytes[2 * w] | (bytes[2 * w + 1] << 8));
}

std::uint16_t cfm_word(const PGM_CHAIN_ELEMENT* e, unsigned w) {
    const PGMIO_BITFIELD* bf = e->get_bitfield();
    if (bf == nullptr) {
        return 0xFFFF;
    }
    const int s = bf->find_section("cfm");
    if (s >= 0) {
        const unsigned i = static_cast<unsigned>(s);
        return image_word(bf->get_sec_base_address(i), bf->get_section(i)->byte_size(), w);
    }
    return image_word(bf->get_base_address(), bf->get_byte_size(), w);
}

std::uint16_t ufm_word(const PGM_CHAIN_ELEMENT* e, unsigned w) {
    const PGMIO_BITFIELD* bf = e->get_bitfield();
    if (bf == nullptr) {
        return 0xFFFF;
    }
    return image_word(bf->get_unvm_base_address(), (bf->get_unvm_bit_size() + 7) / 8, w);
}

// Sets or clears a bit given by its position (word in the high nibble) when it lies in word w.
std::uint16_t with_bit(std::uint16_t v, std::uint8_t position, unsigned w, bool set) {
    if ((position >> 4) != w) {
        return v;
    }
    const std::uint16_t m = static_cast<std::uint16_t>(1u << (position & 15));
    return static_cast<std::uint16_t>(set ? (v | m) : (v & ~m));
}

void put16(unsigned char* out, unsigned k, std::uint16_t v) {
    out[2 * k] = static_cast<unsigned char>(v);
    out[2 * k + 1] = static_cast<unsigned char>(v >> 8);
}

std::uint16_t get16(const unsigned char* in, unsigned k) {
    return static_cast<std::uint16_t>(in[2 * k] | (in[2 * k + 1] << 8));
}

const char* margin_text(unsigned r) {
    return r == 14 ? "high-margin " : (r == 13 ? "low-margin " : "");
}

}  // namespace

PGME_NABISU_ALGORITHM::PGME_NABISU_ALGORITHM(PGME_PROGRAMMER* owner, PGME_JTAG_CHAIN* view,
                                             ZEP_CHAIN* chain, bool probe)
    : PGME_JTAG_ALGORITHM(owner, view, chain, "NABISU",
                          "JTAG ISP multi-device NABISU programming algorithm", "1.0", probe),
      m_view(view) {
    set_family(DEV_FAMILY_NABISU);
    set_family(DEV_FAMILY_PEVULI);
    const DEV_DEVICE_ENUM references[4] = {656, 659, 662, 666};
    for (unsigned i = 0; i < 4; ++i) {
        const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(references[i]);
        if (device == nullptr) {
            PGME_INTERNAL_ERROR("device != NULL");
        }
        const auto& records = device->get_pcf_info()->get_pcf_file_info(device->get_name());
        if (records.empty()) {
            PGME_INTERNAL_ERROR("invalid vector<T> subscript");
        }
        const std::uint64_t count = records[0]->get_device_bit_count();
        if (count % 16 != 0) {
            PGME_INTERNAL_ERROR("(count % 16) == 0");
        }
        m_cfm_boundaries[i] = static_cast<std::uint32_t>(count / 16);
    }
    set_active_device(5, 0, DEFAULT_STATE, DEFAULT_STATE);
    m_background_programming = cfg_is_on("nabisu_background_programming", false);
    m_override = cfg_is_on("nabisu_override", false);
    m_erase_pulses.assign(view->device_chain()->size(), 1);
}

// ---- selection and addressing ----

bool PGME_NABISU_ALGORITHM::set_active_device(unsigned device_index, unsigned op_mask) {
    return set_active_device(5, 0, device_index, op_mask);
}

bool PGME_NABISU_ALGORITHM::reset_active_device() {
    return set_active_device(5, 0, DEFAULT_STATE, DEFAULT_STATE);
}

bool PGME_NABISU_ALGORITHM::set_active_device(unsigned mode, unsigned size_limit,
                                              unsigned device_index, unsigned op_mask) {
    m_boundary_reached = false;
    if (mode == 2) {
        mode = 1;
    }
    bool any_active = false, larger = false;
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        PGME_ASSERT(e != NULL);
        if (!is_family_set(family_of(e))) {
            continue;
        }
        std::uint32_t s = 0;
        if (mode == 0 || mode == 1) {
            s = e->get_child_operation_mask(mode);
        } else {
            const unsigned n = std::max(e->get_n_children(4), 1u);
            for (unsigned c = 0; c < n; ++c) {
                s |= e->get_child_operation_mask(c);
            }
        }
        s |= e->get_operation_mask();
        const unsigned position = e->get_position();
        bool selected = device_index == DEFAULT_STATE || position == device_index;
        if (s != 0) {
            const unsigned words = cfm_words_of(e);
            if (words == size_limit) {
                m_boundary_reached = true;
                selected = false;
            } else if (words < size_limit) {
                selected = false;
            } else {
                larger = true;
            }
        }
        const std::uint32_t ops = s & op_mask;
        PGME_ALG_OP_MASK& r = op_mask_at(position);
        pgme_mark_operations(r, ops, selected);
        any_active = any_active || r.active;
    }
    m_view->set_padding(device_index);
    m_view->set_mask(m_op_mask.data());
    m_active_device = device_index;
    return any_active && larger;
}

bool PGME_NABISU_ALGORITHM::set_address(unsigned mode, ZEP_OPEN** opens, unsigned device_index,
                                        unsigned address) {
    std::vector<ZEP_OPEN*> own;
    if (opens == nullptr) {
        own = active_handles();
        opens = own.data();
    }
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        const unsigned p = e->get_position();
        if (!op_mask_at(p).active || (device_index != DEFAULT_STATE && p != device_index)) {
            e->pdata().init_array(1);
            continue;
        }
        const PGMIO_TIKIS_CONSTANTS* tks = tks_of(e);
        std::uint32_t v = address;
        if (address == DEFAULT_STATE) {
            const std::uint32_t words = tks->get_ufm_bit_count() / 16;
            if ((mode == 2 || mode == 3) && tks->get_ufm_bit_count() % 16 != 0) {
                PGME_INTERNAL_ERROR("(size % 16) == 0");
            }
            switch (mode) {
                case 1:
                    v = tks->get_ufm_start_address();
                    break;
                case 2:
                    v = tks->get_ufm_start_address() + (words + 1) / 2;
                    break;
                case 3:
                    v = tks->get_ufm_start_address() + words + 32;
                    break;
                default:
                    v = 0;
                    break;
            }
        }
        const unsigned w = tks->get_address_width();
        e->pdata().init_array(w);
        for (unsigned k = 0; k < w && k < 32; ++k) {
            e->pdata().set_bit(w - 1 - k, (v >> k) & 1u);
        }
    }
    if (!load_instruction(kAddress, kIdle, nullptr)) {
        return false;
    }
    std::vector<const PGM_BIT_ARRAY*> data;
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        data.push_back(&e->pdata());
    }
    return m_view->load_dr(data, 0, opens, 1);
}

unsigned PGME_NABISU_ALGORITHM::get_bytes_to_boundary(unsigned w) const {
    // Every device's own end is a boundary too, so that no chunk reads past a device of a size
    // the reference devices do not have.
    std::vector<std::uint32_t> boundaries(m_cfm_boundaries, m_cfm_boundaries + 4);
    for (const PGM_CHAIN_ELEMENT* e : *m_view->device_chain()) {
        const PGME_ALG_OP_MASK& r = get_op_mask(e->get_position());
        if (r.active) {
            boundaries.push_back(cfm_words_of(e));
        }
    }
    std::uint32_t best = 0;
    for (std::uint32_t b : boundaries) {
        if (w < b && b < w + kChunkWords && (best == 0 || b < best)) {
            best = b;
        }
    }
    return best != 0 ? 2 * (best - w) : 2 * kChunkWords;
}

bool PGME_NABISU_ALGORITHM::compare_and_report(unsigned char** read, unsigned char** expected,
                                               unsigned length, bool blank_check) {
    bool same = true;
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        const unsigned p = e->get_position();
        if (!op_mask_at(p).active) {
            continue;
        }
        if (std::memcmp(read[p], expected[p], length) != 0) {
            pgme_post(make_EPGME_OPERATION_FAILED_FOR_DEVICE(blank_check ? "Blank-Check" : "Verify",
                                                             p + 1));
            same = false;
        }
    }
    return same;
}

// ---- step helpers ----

bool PGME_NABISU_ALGORITHM::take_lock(std::vector<ZEP_OPEN*>& opens, bool& locked) {
    opens.assign(device_chain()->size() + 1, nullptr);
    locked = get_locked_open_ids(opens.data());
    return locked;
}

bool PGME_NABISU_ALGORITHM::release_lock(std::vector<ZEP_OPEN*>& opens, bool& locked) {
    if (!locked) {
        return true;
    }
    locked = false;
    return zep_ok(zep_unlock(opens[0]));
}

bool PGME_NABISU_ALGORITHM::delay(const std::vector<ZEP_OPEN*>& opens, unsigned microseconds) {
    ZEP_OPEN* first = !opens.empty() && opens[0] != nullptr ? opens[0] : nullptr;
    if (first == nullptr) {
        for (ZEP_OPEN* h : m_opens) {
            if (first == nullptr && h != nullptr) {
                first = h;
            }
        }
    }
    return first != nullptr && m_view->jtag_delay(microseconds, first);
}

bool PGME_NABISU_ALGORITHM::flush(const std::vector<ZEP_OPEN*>& opens) {
    return !opens.empty() && opens[0] != nullptr && zep_ok(zep_flush(opens[0]));
}

bool PGME_NABISU_ALGORITHM::load_word_data(const std::vector<ZEP_OPEN*>& opens) {
    std::vector<const PGM_BIT_ARRAY*> data;
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        data.push_back(&e->pdata());
    }
    std::vector<ZEP_OPEN*> handles = opens;
    return m_view->load_dr(data, 0, handles.data(), 1);
}

void PGME_NABISU_ALGORITHM::make_buffers(BUFFERS& buffers, std::vector<unsigned char*>& pointers,
                                         unsigned bytes, unsigned char fill) {
    buffers.assign(device_chain()->size(), {});
    pointers.assign(device_chain()->size(), nullptr);
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        const unsigned p = e->get_position();
        buffers[p].assign(op_mask_at(p).active ? std::max(bytes, 1u) : 1u, fill);
        pointers[p] = buffers[p].data();
    }
}

bool PGME_NABISU_ALGORITHM::read_words(std::vector<ZEP_OPEN*>& opens,
                                       std::vector<unsigned char*>& read, unsigned words) {
    return m_view->read_dr_loop(read.data(), 16, opens.data(), words, 0);
}

void PGME_NABISU_ALGORITHM::report_progress(unsigned words) {
    if (m_total_words != 0) {
        set_percent_complete(static_cast<unsigned>(std::min<std::uint64_t>(
            100, (std::uint64_t{m_done_words} + words) * 100 / m_total_words)));
    }
}

bool PGME_NABISU_ALGORITHM::fail_step() {
    shutdown_isp(DEFAULT_STATE);
    unlock_devices(true);
    return false;
}

bool PGME_NABISU_ALGORITHM::in_walk(unsigned device_index, const PGM_CHAIN_ELEMENT* e) const {
    return device_index == DEFAULT_STATE || e->get_position() == device_index;
}

// ---- start and finish ----

bool PGME_NABISU_ALGORITHM::initialize(unsigned d) {
    set_active_device(5, 0, d, DEFAULT_STATE);
    std::vector<unsigned> claims;
    bool cfm_blank = false, cfm_program = false, cfm_verify = false;
    bool ufm_blank = false, ufm_program = false, ufm_verify = false;
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        if (!op_mask_at(e->get_position()).active) {
            continue;
        }
        if (e->get_back_ground_prog()) {
            m_background_programming = true;
        }
        m_max_cfm_words = std::max(m_max_cfm_words, cfm_words_of(e));
        m_max_ufm_words = std::max(m_max_ufm_words, ufm_words_of(e));
        if (claims.empty()) {
            for (unsigned i = 0; i < kClaimedInstructions; ++i) {
                const PGM_BIT_ARRAY& bits = e->instr(i);
                const std::uint32_t code = bits.n_bits() ? bits.get_data_in_dword(0, 10) : 0x3FF;
                if (code != PGM_INSTR_UNDEFINED) {
                    claims.push_back(code);
                }
            }
        }
        const std::uint32_t c0 = e->get_child_operation_mask(0);
        const std::uint32_t c1 = e->get_child_operation_mask(1);
        const std::uint32_t own = e->get_operation_mask();
        cfm_blank = cfm_blank || (c0 & PGM_OP_BLANK_CHECK) || (own & PGM_OP_BLANK_CHECK);
        cfm_program = cfm_program || (c0 & PGM_OP_PROGRAM) || (own & PGM_OP_PROGRAM);
        cfm_verify = cfm_verify || (c0 & PGM_OP_VERIFY) || (own & PGM_OP_VERIFY);
        ufm_blank = ufm_blank || (c1 & PGM_OP_BLANK_CHECK) || (own & PGM_OP_BLANK_CHECK);
        ufm_program = ufm_program || (c1 & PGM_OP_PROGRAM) || (own & PGM_OP_PROGRAM);
        ufm_verify = ufm_verify || (c1 & PGM_OP_VERIFY) || (own & PGM_OP_VERIFY);
    }
    m_total_words += (cfm_blank ? m_max_cfm_words : 0) + (cfm_program ? 2 * m_max_cfm_words : 0) +
                     (cfm_verify && !cfm_program ? m_max_cfm_words : 0) +
                     (ufm_blank ? m_max_ufm_words : 0) + (ufm_program ? 2 * m_max_ufm_words : 0) +
                     (ufm_verify && !ufm_program ? m_max_ufm_words : 0);

    bool ok = lock_devices(claims.data(), static_cast<unsigned>(claims.size()));
    std::vector<ZEP_OPEN*> opens;
    bool locked = false;
    ok = ok && take_lock(opens, locked);
    if (ok && cfg_is_on("PGM_PREVENT_TKS_SOKUS_ON_TKS", true)) {
        ok = check_hub_ids(DEFAULT_STATE) == n_active(DEFAULT_STATE, false, false, DEFAULT_STATE);
    }
    if (ok && !m_background_programming && cfg_is_on("PGM_ENABLE_NABISU_IO_SAG_WORKAROUND", true)) {
        ok = preload_io(d);
    }
    if (ok) {
        set_active_device(d, PGM_OP_ISP_CLAMP);
        if (!m_background_programming) {
            ok = clamp_pins(opens);
        }
    }
    set_active_device(d, DEFAULT_STATE);
    if (ok) {
        if (m_override) {
            load_instruction(kOverride, kIdle, nullptr);
        }
        m_in_isp =
            load_instruction(m_background_programming ? kBgpEnable : kEnableIsp, kIdle, nullptr);
        ok = m_in_isp;
    }
    set_active_device(5, 0, d, DEFAULT_STATE);
    if (!release_lock(opens, locked)) {
        ok = false;
    }
    if (ok) {
        ok = take_lock(opens, locked) && delay(opens, kModeUs);
        const unsigned n = n_active(DEFAULT_STATE, false, false, DEFAULT_STATE);
        ok = ok && read_idcode(DEFAULT_STATE, true, true) == n && read_siid(DEFAULT_STATE) == n;
        if (!release_lock(opens, locked)) {
            ok = false;
        }
    }
    if (!ok) {
        release_lock(opens, locked);
        return fail_step();
    }
    return true;
}

bool PGME_NABISU_ALGORITHM::preload_io(unsigned d) {
    // The devices that do not hold their I/Os through ISP have them driven high from the
    // boundary-scan register first, so that they do not sag as ISP takes them.
    bool any = false;
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        if (!is_family_set(family_of(e))) {
            continue;
        }
        PGME_ALG_OP_MASK& r = op_mask_at(e->get_position());
        r.active = false;
        e->pdata().init_array(1);
        const PGM_JTAG_BSR* bsr = e->get_jtag_bsr();
        if (in_walk(d, e) && bsr != nullptr && !bsr->use_isp_clamp()) {
            r.active = true;
            e->pdata().init_array(3 * bsr->n_bsr_cells());
            for (unsigned i = 0; i < 3 * bsr->n_bsr_cells(); ++i) {
                e->pdata().set_bit(i, true);
            }
            any = true;
        }
    }
    if (!any) {
        return true;
    }
    const std::vector<ZEP_OPEN*> ids = get_open_ids();
    ZEP_OPEN* const* temp_open_ids = ids.empty() ? nullptr : ids.data();
    PGME_ASSERT(temp_open_ids != NULL);
    return load_instruction(kSamplePreload, kIdle, nullptr) && load_word_data(ids) &&
           load_instruction(kExtest, kIdle, nullptr);
}

bool PGME_NABISU_ALGORITHM::clamp_pins(std::vector<ZEP_OPEN*>& opens) {
    bool ok = true;
    bool clamp = false;
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        unsigned bits = 1;
        if (op_mask_at(e->get_position()).active) {
            const std::string ips = e->get_ips_path().get_full_path();
            if (!ips.empty() && !e->read_ips_file(ips)) {
                pgme_post(make_EPGME_PROCESSING_ERROR(e->get_ips_error()));
                ok = false;
            }
            if (const PGM_JTAG_BSR* bsr = e->get_jtag_bsr()) {
                bits = 3 * (bsr->use_isp_clamp() ? bsr->n_bsr_cells() : 1);
                clamp = clamp || bsr->use_isp_clamp();
            }
        }
        e->vdata().init_array(bits);
    }
    if (!ok || !clamp) {
        return ok;
    }
    std::vector<PGM_BIT_ARRAY*> captures;
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        captures.push_back(&e->vdata());
    }
    if (!load_instruction(kSamplePreload, kIdle, nullptr) ||
        !m_view->read_dr(captures, false, 0, opens.data(), 1) || !flush(opens)) {
        return false;
    }
    std::vector<const PGM_BIT_ARRAY*> vectors;
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        const PGM_JTAG_BSR* bsr = e->get_jtag_bsr();
        if (op_mask_at(e->get_position()).active && bsr != nullptr) {
            bsr->make_bsr_vector(e->vdata(), false);
        }
        vectors.push_back(&e->vdata());
    }
    return m_view->load_dr(vectors, 0, opens.data(), 1);
}

unsigned PGME_NABISU_ALGORITHM::check_hub_ids(unsigned) {
    if (!set_active_device(3, 0, DEFAULT_STATE, DEFAULT_STATE)) {
        return 0;
    }
    std::vector<ZEP_OPEN*> handles = active_handles();
    if (!load_instruction(kHubSelect, kIdle, nullptr)) {
        return 0;
    }
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        e->pdata().init_array(op_mask_at(e->get_position()).active ? 32 : 1);
    }
    if (!load_word_data(handles) || !load_instruction(kHubData, kIdle, nullptr)) {
        return 0;
    }
    BUFFERS buffers;
    std::vector<unsigned char*> read;
    make_buffers(buffers, read, 16, 0);
    if (!m_view->read_dr_loop(read.data(), 4, handles.data(), 16, 0) || get_user_stop()) {
        return 0;
    }
    unsigned count = 0;
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        const unsigned p = e->get_position();
        if (!op_mask_at(p).active) {
            continue;
        }
        const std::uint32_t h0 = static_cast<std::uint32_t>(get16(read[p], 0)) |
                                 (static_cast<std::uint32_t>(get16(read[p], 1)) << 16);
        const std::uint32_t h1 = static_cast<std::uint32_t>(get16(read[p], 2)) |
                                 (static_cast<std::uint32_t>(get16(read[p], 3)) << 16);
        pgme_debug("SLD 0 0x%08X SLD 1 0x%08X", h0, h1);
        if (h0 == kVdneHub0 || h1 == kVdneHub1) {
            pgme_post(make_EPGME_TIKIS_SOKUS_ERROR(p + 1));
            return 0;
        }
        ++count;
    }
    return count;
}

unsigned PGME_NABISU_ALGORITHM::read_siid(unsigned d) {
    bool ok = set_active_device(3, 0, DEFAULT_STATE, DEFAULT_STATE);
    std::vector<ZEP_OPEN*> handles = active_handles();
    ok = ok && set_address(3, handles.data(), d, DEFAULT_STATE) &&
         load_instruction(PGME_VERIFY_NORMAL, kIdle, nullptr);
    if (!ok) {
        return 0;
    }
    BUFFERS buffers;
    std::vector<unsigned char*> read;
    make_buffers(buffers, read, 2 * kChunkWords, 0);
    if (!read_words(handles, read, 5) || get_user_stop()) {
        return 0;
    }
    unsigned count = 0;
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        const unsigned p = e->get_position();
        if (!op_mask_at(p).active) {
            continue;
        }
        const PGMIO_TIKIS_CONSTANTS* tks = tks_of(e);
        const unsigned n = tks->get_n_siid();
        const unsigned total = tks->get_total_siid_bits();
        if (n == 0 || total % n != 0) {
            PGME_INTERNAL_ERROR("(n_total_siid_bits % n_siid) == 0");
        }
        const unsigned entry_bits = total / n;
        if (entry_bits % 8 != 0) {
            PGME_INTERNAL_ERROR("(n_total_siid_bits/n_siid) % 8 == 0");
        }
        const unsigned bytes = entry_bits / 8;
        const unsigned family = family_of(e);
        const std::uint32_t swid = family == DEV_FAMILY_PEVULI ? (e->get_swid(0) & 0xFF) : 0;
        // What the device gives back is compared over the entry's bytes; a read holds 80 bits.
        const unsigned compared = std::min(bytes, 10u);
        const std::uint8_t* match = nullptr;
        for (unsigned i = 0; i < n && match == nullptr; ++i) {
            const std::uint8_t* entry = tks->get_siid_table() + i * bytes;
            const std::uint8_t flag = tks->get_siid_flags()[i];
            const bool eligible =
                (family == DEV_FAMILY_NABISU && flag == 0) ||
                (family == DEV_FAMILY_PEVULI && flag == 1 && bytes > 9 && entry[9] == swid);
            std::vector<unsigned char> expected(bytes + 1, 0);
            for (unsigned j = 0; 2 * j + 1 < bytes; ++j) {
                put16(expected.data(), j,
                      rev16(static_cast<std::uint16_t>(entry[2 * j] | (entry[2 * j + 1] << 8))));
            }
            if (eligible && std::memcmp(read[p], expected.data(), compared) == 0) {
                match = entry;
            }
        }
        if (match == nullptr) {
            pgme_post(make_EPGME_DEVICE_SIID_ERROR(p + 1));
            return 0;
        }
        char text[64];
        std::snprintf(text, sizeof text, "%c%c%c%c%c%c%c%c-%d", match[0], match[1], match[2],
                      match[3], match[4], match[5], match[6], match[7], bytes > 9 ? match[9] : 0);
        pgme_post(make_IPGME_DISPLAY_SIID(p + 1, text));
        ++count;
        e->set_es_device(false);
        const DEV_DEVICE_ENUM number = e->get_device()->get_device_number();
        if ((number == 662 || number == 663) && bytes > 9 && match[9] == 0) {
            m_erase_pulses[p] = 10;
            e->set_es_device(true);
            if (!e->is_es_pof()) {
                return 0;  // sample silicon takes only programming data made for it
            }
        }
    }
    return count;
}

void PGME_NABISU_ALGORITHM::shutdown_isp(unsigned d) {
    if (!m_in_isp) {
        return;
    }
    pgme_debug("Disable for last");
    set_active_device(d, DEFAULT_STATE);
    std::vector<ZEP_OPEN*> opens;
    bool locked = false;
    take_lock(opens, locked);
    if (m_background_programming) {
        load_instruction(kBgpLeave, kIdle, nullptr);
        delay(opens, kBgpLeaveUs);
    } else {
        load_instruction(kLeaveIsp, kIdle, nullptr);
    }
    if (opens[0] != nullptr) {
        zep_ok(zep_flush(opens[0]));
        zep_ok(zep_unlock(opens[0]));
    }
    m_in_isp = false;
    unlock_devices(true);
}

bool PGME_NABISU_ALGORITHM::end(unsigned d) {
    std::vector<ZEP_OPEN*> opens;
    bool locked = false;
    bool ok = true;
    if (m_programmed) {
        const bool more = set_active_device(0, 0, d, PGM_OP_PROGRAM);
        if (more) {
            ok = take_lock(opens, locked) && set_address(0, opens.data(), d, DEFAULT_STATE) &&
                 load_instruction(kProgramWord, kIdle, nullptr);
            for (unsigned w = 0; w < 4 && ok; ++w) {
                for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
                    if (!op_mask_at(e->get_position()).active) {
                        e->pdata().init_array(1);
                        continue;
                    }
                    const PGMIO_TIKIS_CONSTANTS* tks = tks_of(e);
                    std::uint16_t v = with_bit(cfm_word(e, w), tks->get_done_bit(), w, false);
                    v = with_bit(v, tks->get_security_bit(0), w, true);
                    v = with_bit(v, tks->get_security_bit(1), w, true);
                    e->pdata().init_array(16);
                    e->pdata().set_data_in_dword(0, 16, rev16(v));
                }
                ok = load_word_data(opens) && delay(opens, kWordUs);
            }
            ok = flush(opens) && ok;
            ok = ok && set_address(0, opens.data(), d, DEFAULT_STATE) &&
                 load_instruction(PGME_VERIFY_NORMAL, kIdle, nullptr);
            bool mismatch = false;
            if (ok) {
                BUFFERS rb, eb;
                std::vector<unsigned char*> read, expected;
                make_buffers(rb, read, 8, 0);
                make_buffers(eb, expected, 8, 0);
                for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
                    const unsigned p = e->get_position();
                    if (!op_mask_at(p).active) {
                        continue;
                    }
                    const PGMIO_TIKIS_CONSTANTS* tks = tks_of(e);
                    const bool secured = e->get_operation_mask() & PGM_OP_SECURE;
                    for (unsigned w = 0; w < 4; ++w) {
                        std::uint16_t v = with_bit(cfm_word(e, w), tks->get_done_bit(), w, false);
                        v = with_bit(v, tks->get_security_bit(0), w, !secured);
                        v = with_bit(v, tks->get_security_bit(1), w, !secured);
                        put16(expected[p], w, rev16(v));
                    }
                }
                ok = read_words(opens, read, 4);
                mismatch = ok && !compare_and_report(read.data(), expected.data(), 8, false);
            }
            if (!release_lock(opens, locked)) {
                ok = false;
            }
            if (mismatch) {
                erase(DEFAULT_STATE);
                ok = false;
            }
        }
    }
    set_active_device(5, 0, d, DEFAULT_STATE);
    if (ok) {
        if (!locked) {
            ok = take_lock(opens, locked);
        }
        ok = ok && set_address(0, opens.data(), d, DEFAULT_STATE) &&
             load_instruction(m_read_instruction, kIdle, nullptr) &&
             (m_read_instruction == PGME_VERIFY_NORMAL || delay(opens, kMarginUs));
        if (ok) {
            for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
                e->pdata().init_array(op_mask_at(e->get_position()).active ? 16 : 1);
            }
            ok = load_word_data(opens);
        }
        if (ok) {
            ok = m_background_programming
                     ? load_instruction(kBgpLeave, kIdle, nullptr) && delay(opens, kBgpLeaveUs)
                     : load_instruction(kLeaveIsp, kIdle, nullptr);
        }
        ok = flush(opens) && ok;
        if (ok) {
            m_in_isp = false;
        }
    }
    if (!delay(opens, kModeUs)) {
        ok = false;
    }
    if (!release_lock(opens, locked)) {
        ok = false;
    }
    shutdown_isp(DEFAULT_STATE);
    if (!unlock_devices(true)) {
        ok = false;
    }
    return ok;
}

// ---- erase, program and secure ----

bool PGME_NABISU_ALGORITHM::erase(unsigned d) {
    if (d == DEFAULT_STATE) {
        pgme_post(make_IPGME_PERFORMING_ERASE("NABISU/PEVULI"));
    } else {
        pgme_post(make_IPGME_PERFORMING_ERASE_ON_DEVICE(d + 1));
    }
    std::vector<ZEP_OPEN*> opens;
    bool locked = false;
    bool ok = true;
    for (unsigned mode : {2u, 1u, 0u}) {
        if (!ok) {
            break;
        }
        unsigned wait = kLongEraseUs, pulses = 1;
        if (!set_active_device(mode, 0, d, PGM_OP_PROGRAM | PGM_OP_ERASE)) {
            continue;
        }
        if (mode != 0) {
            bool any_single = false, any_more = false;
            for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
                const unsigned p = e->get_position();
                if (op_mask_at(p).active) {
                    pulses = std::max(pulses, m_erase_pulses[p]);
                    any_single = any_single || m_erase_pulses[p] == 1;
                    any_more = any_more || m_erase_pulses[p] > 1;
                }
            }
            if (any_more && !any_single) {
                wait = kShortEraseUs;
            }
        }
        ok = release_lock(opens, locked) && take_lock(opens, locked);
        for (unsigned k = 0; k < pulses && ok; ++k) {
            if (k > 0) {
                wait = kShortEraseUs;
            }
            bool dropped = false;
            for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
                const unsigned p = e->get_position();
                if (op_mask_at(p).active && mode != 0 && k >= m_erase_pulses[p]) {
                    op_mask_at(p).active = false;
                    dropped = true;
                }
            }
            if (dropped && !release_lock(opens, locked)) {
                ok = false;
                break;
            }
            if (!locked) {
                take_lock(opens, locked);
            }
            ok = set_address(mode, opens.data(), d, DEFAULT_STATE) &&
                 load_instruction(kErase, kIdle, nullptr);
            // The pulse lasts while nothing else reaches the device; a failed wait cuts it short.
            ok = delay(opens, wait) && ok;
            ok = flush(opens) && ok;
        }
    }
    if (!release_lock(opens, locked)) {
        ok = false;
    }
    if (!ok) {
        return fail_step();
    }
    return true;
}

unsigned PGME_NABISU_ALGORITHM::program(unsigned d) {
    if (d == DEFAULT_STATE) {
        pgme_post(make_IPGME_PERFORMING_PROGRAM());
    } else {
        pgme_post(make_IPGME_PERFORMING_PROGRAM_ON_DEVICE(d + 1));
    }
    std::vector<ZEP_OPEN*> opens;
    bool locked = false;
    bool ok = true;
    bool more = set_active_device(0, 0, d, PGM_OP_PROGRAM);
    if (more) {
        ok = take_lock(opens, locked) && set_address(0, opens.data(), d, DEFAULT_STATE) &&
             load_instruction(kProgramWord, kIdle, nullptr);
        unsigned w = 0;
        while (ok && w < m_max_cfm_words) {
            if (get_user_stop()) {
                ok = false;
                break;
            }
            more = set_active_device(0, w, d, PGM_OP_PROGRAM);
            if (!more) {
                break;
            }
            ok = release_lock(opens, locked) && take_lock(opens, locked);
            if (ok) {
                if (m_boundary_reached) {
                    set_address(0, opens.data(), d, w);
                    load_instruction(kProgramWord, kIdle, nullptr);
                }
                for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
                    if (in_walk(d, e) && op_mask_at(e->get_position()).active) {
                        e->pdata().init_array(16);
                        e->pdata().set_data_in_dword(0, 16, rev16(cfm_word(e, w)));
                    } else {
                        e->pdata().init_array(1);
                    }
                }
                ok = load_word_data(opens) && delay(opens, kWordUs);
            }
            ++w;
            if ((w & 0x3F0) == 0) {
                ok = flush(opens) && ok;
                report_progress(w);
            }
            m_programmed = ok;
        }
        ok = flush(opens) && ok;
        m_done_words += w;
        if (!release_lock(opens, locked)) {
            ok = false;
        }
    }
    if (!ok) {
        fail_step();
        return 0;
    }
    if (!program_ufm(d)) {
        return 0;
    }
    return n_active(PGM_OP_PROGRAM, false, false, d);
}

bool PGME_NABISU_ALGORITHM::program_ufm(unsigned d) {
    if (!set_active_device(1, 0, d, PGM_OP_PROGRAM)) {
        return true;
    }
    std::vector<ZEP_OPEN*> opens;
    bool locked = false;
    bool ok = take_lock(opens, locked) && set_address(1, opens.data(), d, DEFAULT_STATE) &&
              load_instruction(kProgramWord, kIdle, nullptr);
    unsigned w = 0;
    while (ok && w < m_max_ufm_words) {
        if (get_user_stop()) {
            ok = false;
            break;
        }
        for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
            if (op_mask_at(e->get_position()).active && w < ufm_words_of(e)) {
                e->pdata().init_array(16);
                e->pdata().set_data_in_dword(0, 16, rev16(ufm_word(e, w)));
            } else {
                e->pdata().init_array(op_mask_at(e->get_position()).active ? 16 : 1);
                if (op_mask_at(e->get_position()).active) {
                    e->pdata().set_data_in_dword(0, 16, 0xFFFF);
                }
            }
        }
        ok = load_word_data(opens) && delay(opens, kWordUs);
        ++w;
        if (w == m_max_ufm_words / 2 - 1) {
            ok = flush(opens) && ok;
            report_progress(w);
            if (!set_active_device(2, 0, d, PGM_OP_PROGRAM)) {
                break;
            }
        }
    }
    ok = flush(opens) && ok;
    report_progress(w);
    if (!release_lock(opens, locked)) {
        ok = false;
    }
    m_done_words += w;
    if (!ok) {
        return fail_step();
    }
    return true;
}

bool PGME_NABISU_ALGORITHM::secure(unsigned d) {
    std::vector<ZEP_OPEN*> opens;
    bool locked = false;
    bool ok = true;
    if (set_active_device(0, 0, d, PGM_OP_SECURE)) {
        ok = take_lock(opens, locked) && set_address(0, opens.data(), d, DEFAULT_STATE) &&
             load_instruction(kProgramWord, kIdle, nullptr);
        for (unsigned w = 0; w < 4 && ok; ++w) {
            if (get_user_stop()) {
                ok = false;
                break;
            }
            for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
                if (!op_mask_at(e->get_position()).active) {
                    e->pdata().init_array(1);
                    continue;
                }
                const PGMIO_TIKIS_CONSTANTS* tks = tks_of(e);
                std::uint16_t v = with_bit(cfm_word(e, w), tks->get_security_bit(0), w, false);
                v = with_bit(v, tks->get_security_bit(1), w, false);
                v = with_bit(v, tks->get_done_bit(), w, true);
                e->pdata().init_array(16);
                e->pdata().set_data_in_dword(0, 16, rev16(v));
            }
            ok = load_word_data(opens) && delay(opens, kWordUs);
        }
        ok = flush(opens) && ok;
        if (!release_lock(opens, locked)) {
            ok = false;
        }
    }
    if (!ok) {
        return fail_step();
    }
    set_percent_complete(100);
    return true;
}

// ---- blank check, verify and examine ----

bool PGME_NABISU_ALGORITHM::cfm_chunk_loop(
    unsigned d, unsigned op, unsigned first_read, unsigned r, bool readdress_decides,
    std::vector<ZEP_OPEN*>& opens, bool& locked, unsigned& words,
    const std::function<bool(unsigned, unsigned, std::vector<unsigned char*>&)>& chunk) {
    bool ok = take_lock(opens, locked) && set_address(0, opens.data(), d, DEFAULT_STATE) &&
              load_instruction(first_read, kIdle, nullptr) &&
              (first_read == PGME_VERIFY_NORMAL || !readdress_decides || delay(opens, kMarginUs));
    unsigned w = 0;
    while (ok && w < m_max_cfm_words) {
        if (get_user_stop()) {
            ok = false;
            break;
        }
        if (!set_active_device(0, w, d, op)) {
            break;
        }
        ok = release_lock(opens, locked) && take_lock(opens, locked);
        if (!ok) {
            break;
        }
        if (m_boundary_reached) {
            const bool again = set_address(0, opens.data(), d, w) &&
                               load_instruction(r, kIdle, nullptr) &&
                               (r == PGME_VERIFY_NORMAL || delay(opens, kMarginUs));
            if (readdress_decides && !again) {
                ok = false;
                break;
            }
        }
        const unsigned bytes = get_bytes_to_boundary(w);
        if (bytes % 2 != 0) {
            PGME_INTERNAL_ERROR("(bytes_to_cmp % 2) == 0");
        }
        BUFFERS buffers;
        std::vector<unsigned char*> read;
        make_buffers(buffers, read, bytes, 0);
        ok = read_words(opens, read, bytes / 2) && chunk(w, bytes, read);
        w += bytes / 2;
        report_progress(w);
    }
    if (!release_lock(opens, locked)) {
        ok = false;
    }
    words = w;
    return ok;
}

unsigned PGME_NABISU_ALGORITHM::blank_check(unsigned d) {
    if (d == DEFAULT_STATE) {
        pgme_post(make_IPGME_PERFORMING_BLANK_CHECK());
    } else {
        pgme_post(make_IPGME_PERFORMING_BLANK_CHECK_ON_DEVICE(d + 1));
    }
    std::vector<ZEP_OPEN*> opens;
    bool locked = false;
    bool ok = true;
    if (set_active_device(0, 0, d, PGM_OP_BLANK_CHECK)) {
        unsigned words = 0;
        ok = cfm_chunk_loop(
            d, PGM_OP_BLANK_CHECK, PGME_VERIFY_NORMAL, m_read_instruction, false, opens, locked,
            words, [&](unsigned, unsigned bytes, std::vector<unsigned char*>& read) {
                BUFFERS eb;
                std::vector<unsigned char*> expected;
                make_buffers(eb, expected, bytes, 0xFF);
                return compare_and_report(read.data(), expected.data(), bytes, true);
            });
        m_done_words += words;
    }
    if (!ok) {
        fail_step();
        return 0;
    }
    if (!blank_check_ufm(d)) {
        return 0;
    }
    return n_active(PGM_OP_BLANK_CHECK, false, false, d);
}

bool PGME_NABISU_ALGORITHM::blank_check_ufm(unsigned d) {
    if (!set_active_device(1, 0, d, PGM_OP_BLANK_CHECK)) {
        return true;
    }
    std::vector<ZEP_OPEN*> opens;
    bool locked = false;
    bool ok = take_lock(opens, locked) && set_address(1, opens.data(), d, DEFAULT_STATE) &&
              load_instruction(PGME_VERIFY_NORMAL, kIdle, nullptr);
    if (ok && get_user_stop()) {
        ok = false;
    }
    if (ok) {
        BUFFERS rb, eb;
        std::vector<unsigned char*> read, expected;
        make_buffers(rb, read, 2 * m_max_ufm_words, 0);
        make_buffers(eb, expected, 2 * m_max_ufm_words, 0xFF);
        ok = read_words(opens, read, m_max_ufm_words) &&
             compare_and_report(read.data(), expected.data(), 2 * m_max_ufm_words, true);
        report_progress(m_max_ufm_words);
        m_done_words += m_max_ufm_words;
    }
    if (!release_lock(opens, locked)) {
        ok = false;
    }
    if (!ok) {
        return fail_step();
    }
    return true;
}

unsigned PGME_NABISU_ALGORITHM::verify(unsigned d, unsigned r) {
    m_read_instruction = r;
    if (d == DEFAULT_STATE) {
        pgme_post(make_IPGME_PERFORMING_VERIFY(margin_text(r)));
    } else {
        pgme_post(make_IPGME_PERFORMING_VERIFY_ON_DEVICE(margin_text(r), d + 1));
    }
    const bool skip = cfg_is_on("pgme_ignore_verify_after_programming", false);
    std::vector<ZEP_OPEN*> opens;
    bool locked = false;
    bool ok = true;
    if (set_active_device(0, 0, d, PGM_OP_PROGRAM | PGM_OP_VERIFY) && !skip) {
        unsigned words = 0;
        ok = cfm_chunk_loop(
            d, PGM_OP_PROGRAM | PGM_OP_VERIFY, r, r, false, opens, locked, words,
            [&](unsigned w, unsigned bytes, std::vector<unsigned char*>& read) {
                BUFFERS eb;
                std::vector<unsigned char*> expected;
                make_buffers(eb, expected, bytes, 0);
                for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
                    const unsigned p = e->get_position();
                    if (!op_mask_at(p).active || !in_walk(d, e)) {
                        continue;
                    }
                    const PGMIO_TIKIS_CONSTANTS* tks = tks_of(e);
                    const bool programs =
                        ((e->get_child_operation_mask(0) | e->get_operation_mask()) &
                         PGM_OP_PROGRAM) != 0;
                    for (unsigned k = 0; k < bytes / 2; ++k) {
                        const unsigned a = w + k;
                        std::uint16_t v = cfm_word(e, a);
                        if (a < 4) {
                            v = with_bit(v, tks->get_security_bit(0), a, true);
                            v = with_bit(v, tks->get_security_bit(1), a, true);
                            v = with_bit(v, tks->get_done_bit(), a, programs);
                        }
                        put16(expected[p], k, rev16(v));
                    }
                }
                return compare_and_report(read.data(), expected.data(), bytes, false);
            });
        m_done_words += words;
    }
    ok = ok && verify_ufm(d, PGME_VERIFY_NORMAL);
    if (!ok) {
        if (m_programmed) {
            erase(DEFAULT_STATE);
        }
        fail_step();
    }
    if (m_programmed) {
        m_programmed = ok;
    }
    return ok ? n_active(PGM_OP_PROGRAM | PGM_OP_VERIFY, false, false, d) : 0;
}

bool PGME_NABISU_ALGORITHM::verify_ufm(unsigned d, unsigned r) {
    if (!set_active_device(1, 0, d, PGM_OP_PROGRAM | PGM_OP_VERIFY) ||
        cfg_is_on("pgme_ignore_verify_after_programming", false)) {
        return true;
    }
    std::vector<ZEP_OPEN*> opens;
    bool locked = false;
    bool ok = take_lock(opens, locked) && set_address(1, opens.data(), d, DEFAULT_STATE) &&
              load_instruction(r, kIdle, nullptr);
    if (ok && get_user_stop()) {
        ok = false;
    }
    if (ok) {
        BUFFERS rb, eb;
        std::vector<unsigned char*> read, expected;
        make_buffers(rb, read, 2 * m_max_ufm_words, 0);
        make_buffers(eb, expected, 2 * m_max_ufm_words, 0);
        for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
            const unsigned p = e->get_position();
            if (op_mask_at(p).active) {
                for (unsigned k = 0; k < m_max_ufm_words; ++k) {
                    put16(expected[p], k, rev16(k < ufm_words_of(e) ? ufm_word(e, k) : 0xFFFF));
                }
            }
        }
        ok = read_words(opens, read, m_max_ufm_words) &&
             compare_and_report(read.data(), expected.data(), 2 * m_max_ufm_words, false);
        report_progress(m_max_ufm_words);
        m_done_words += m_max_ufm_words;
    }
    if (!release_lock(opens, locked)) {
        ok = false;
    }
    if (!ok) {
        return fail_step();
    }
    return true;
}

unsigned PGME_NABISU_ALGORITHM::examine(unsigned d) {
    set_percent_complete(0);
    if (d == DEFAULT_STATE) {
        pgme_post(make_IPGME_PERFORMING_EXAMINE());
    } else {
        pgme_post(make_IPGME_PERFORMING_EXAMINE_ON_DEVICE(d + 1));
    }
    std::vector<ZEP_OPEN*> opens;
    bool locked = false;
    bool ok = true;
    BUFFERS images(device_chain()->size()), ufm(device_chain()->size());
    std::vector<unsigned> examined;
    const unsigned total = m_max_cfm_words + m_max_ufm_words;
    if (set_active_device(0, 0, d, PGM_OP_EXAMINE)) {
        for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
            const unsigned p = e->get_position();
            if (op_mask_at(p).active && in_walk(d, e)) {
                images[p].assign(2ull * cfm_words_of(e), 0);
                examined.push_back(p);
            }
        }
        unsigned words = 0;
        ok = cfm_chunk_loop(
            d, PGM_OP_EXAMINE, m_read_instruction, m_read_instruction, true, opens, locked, words,
            [&](unsigned w, unsigned bytes, std::vector<unsigned char*>& read) {
                for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
                    const unsigned p = e->get_position();
                    if (!op_mask_at(p).active || images[p].empty()) {
                        continue;
                    }
                    const PGMIO_TIKIS_CONSTANTS* tks = tks_of(e);
                    for (unsigned k = 0; k < bytes / 2 && w + k < cfm_words_of(e); ++k) {
                        const unsigned a = w + k;
                        std::uint16_t v = rev16(get16(read[p], k));
                        if (a < 4) {
                            v = with_bit(v, tks->get_done_bit(), a, true);
                            v = with_bit(v, tks->get_security_bit(0), a, true);
                            v = with_bit(v, tks->get_security_bit(1), a, true);
                        }
                        put16(images[p].data(), a, v);
                    }
                }
                if (total != 0) {
                    set_percent_complete(std::min(100u, w * 100 / total));
                }
                return true;
            });
    }
    if (ok && set_active_device(1, 0, d, PGM_OP_EXAMINE)) {
        ok = take_lock(opens, locked) && set_address(1, opens.data(), d, DEFAULT_STATE) &&
             load_instruction(m_read_instruction, kIdle, nullptr) &&
             (m_read_instruction == PGME_VERIFY_NORMAL || delay(opens, kMarginUs));
        if (ok && get_user_stop()) {
            ok = false;
        }
        if (ok) {
            BUFFERS rb;
            std::vector<unsigned char*> read;
            make_buffers(rb, read, 2 * m_max_ufm_words, 0);
            ok = read_words(opens, read, m_max_ufm_words);
            for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
                const unsigned p = e->get_position();
                if (!ok || !op_mask_at(p).active) {
                    continue;
                }
                if (tks_of(e)->get_ufm_bit_count() % 16 != 0) {
                    PGME_INTERNAL_ERROR("(bit_count % 16) == 0");
                }
                ufm[p].assign(2ull * ufm_words_of(e), 0);
                for (unsigned k = 0; k < ufm_words_of(e) && k < m_max_ufm_words; ++k) {
                    put16(ufm[p].data(), k, rev16(get16(read[p], k)));
                }
            }
            if (total != 0) {
                set_percent_complete(100);
            }
        }
        if (!release_lock(opens, locked)) {
            ok = false;
        }
    }
    if (ok) {
        for (unsigned p : examined) {
            PGM_CHAIN_ELEMENT* e = (*device_chain())[p];
            const std::uint32_t ufm_bits = tks_of(e)->get_ufm_bit_count();
            if (ufm_bits % 8 != 0) {
                PGME_INTERNAL_ERROR("(unvm_bit_count % 8) == 0");
            }
            const std::uint64_t cfm_bits = 16ull * cfm_words_of(e);
            auto* data = new PGMIO_BITFIELD("Programmer", cfm_bits, false, 0, false, ufm_bits,
                                            false, 0, false);
            std::memcpy(data->get_base_address(), images[p].data(), images[p].size());
            if (ufm_bits != 0 && !ufm[p].empty()) {
                std::memcpy(data->get_unvm_base_address(), ufm[p].data(), ufm_bits / 8);
            }
            e->set_bitfield(data);
            e->set_es_pof(e->is_es_device());
        }
    }
    if (!ok) {
        fail_step();
        return 0;
    }
    return n_active(PGM_OP_EXAMINE, false, false, d);
}
