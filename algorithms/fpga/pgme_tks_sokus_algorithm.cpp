/*
 * Erases, programs, reads back and starts configuration devices of two kinds on one JTAG chain:
 * those that take instructions directly and those reached through the kUser1 and kUser0
 * instructions. initialize opens the chain and finds each device's kind and silicon ID, on which
 * the later steps rely. An operation selects its devices with set_active_device, fills the
 * elements' pdata and vdata, and lets send_scan pack them into one scan of the whole chain.
 * m_tks_pass decides which kind an operation serves. end writes the done bit after program, so a
 * verify of freshly programmed data belongs between the two.
 */
#include "fpga/pgme_tks_sokus_algorithm.h"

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
constexpr unsigned kEraseSetup = 43;

// Fixed codes used without the instruction table.
constexpr unsigned kVdnIdcodeCode = 0x059;
constexpr unsigned kVdneIdcodeCode = 0x006;
constexpr unsigned kUser1 = 0x00E;
constexpr unsigned kUser0 = 0x00C;
constexpr unsigned kNodeAddress = 0x400;

constexpr std::uint32_t kHubWord = 0x08086E0A;
constexpr std::uint32_t kNodeWord = 0x03806E00;
constexpr unsigned kPageBytes = 2 * PGME_TKS_SOKUS_ALGORITHM::PAGE_WORDS;
// High byte of the done word, as data bytes are stored low byte first. Bit 5 of this byte (0x20)
// is bit 13 of the word, the one that end clears.
constexpr unsigned kDoneByte = 2 * PGME_TKS_SOKUS_ALGORITHM::DONE_WORD + 1;
constexpr std::uint8_t kDoneBitInByte = 0x20;

// Reports a failed ZEP call on the spot, so callers only pass false on and need not report the
// code again.
bool zep_ok(ZEP_ERROR code) {
    if (code != ZEP_OK) {
        report_zep_error(code);
        return false;
    }
    return true;
}

std::string hex8(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

// Buffer bit k is bit k % 8 of byte k / 8, so offset 10 is bit 2 of byte 1. Zeros are written as
// well as ones, because send_scan prefills its instruction buffer with ones. The buffer must
// already be long enough.
void put_bits(std::vector<std::uint8_t>& buf, std::size_t offset, const PGM_BIT_ARRAY& bits) {
    for (std::uint32_t i = 0; i < bits.n_bits(); ++i) {
        const std::size_t k = offset + i;
        const auto bit = static_cast<std::uint8_t>(1u << (k % 8));
        buf[k / 8] =
            static_cast<std::uint8_t>(bits.get_bit(i) ? (buf[k / 8] | bit) : (buf[k / 8] & ~bit));
    }
}

bool get_bit(const std::vector<std::uint8_t>& buf, std::size_t k) {
    return (buf[k / 8] >> (k % 8)) & 1u;
}

void set_value(PGM_BIT_ARRAY& bits, unsigned n, std::uint32_t value) {
    bits.init_array(n, false);
    bits.set_data_in_dword(0, n, value);
}

}  // namespace

PGME_TKS_SOKUS_ALGORITHM::PGME_TKS_SOKUS_ALGORITHM(PGME_PROGRAMMER* owner, PGME_JTAG_CHAIN* view,
                                                   ZEP_CHAIN* chain)
    : PGME_JTAG_ALGORITHM(owner, view, chain, "TIKIS SOKUS",
                          "JTAG ISP multi-device SOKUS/TIKIS SOKUS programming algorithm", "1.0",
                          false),
      m_view(view) {
    if (!m_family_mask) {
        MSG_INTERNAL_ERROR::report("family mask is not set", "PGME", "pgme_algorithm", 0);
    }
    set_family(DEV_FAMILY_SOKUS);
    // Zero stands for a device that takes instructions directly; read_jtag_id sets 1 for one
    // reached through kUser1 and kUser0. Both vectors are indexed by chain position.
    m_tks_sokus.assign(m_elements->size(), 0);
    m_page_done.assign(m_elements->size(), 0);
    set_active_device(DEFAULT_STATE, DEFAULT_STATE, true);
}

// Selection ---------------------------------------------------------------------------------

bool PGME_TKS_SOKUS_ALGORITHM::set_active_device(unsigned device_index, unsigned op_mask,
                                                 bool all_kinds) {
    // The count is rebuilt from zero on each call, so calling again also brings back what
    // deactivate took out; the page and block loops depend on that. DEFAULT_STATE as device_index
    // selects every position.
    m_n_active = 0;
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        PGME_ASSERT(e != NULL);
        const unsigned p = e->get_position();
        PGME_ALG_OP_MASK& record = op_mask_at(p);
        if (!is_family_set(family_of(e))) {
            record = PGME_ALG_OP_MASK{};
            continue;
        }
        const std::uint32_t mask = e->get_operation_mask();
        if (mask == 0) {
            continue;
        }
        const bool selected = device_index == DEFAULT_STATE || device_index == p;
        pgme_mark_operations(record, mask & op_mask, selected);
        m_n_active += record.active;
    }
    m_active_device = device_index;
    // Without all_kinds only devices whose kind matches m_tks_pass stay active: with m_tks_pass
    // false, a device with m_tks_sokus 1 is dropped. One pass thus never mixes the kinds, and the
    // result is false when it has no device left.
    if (m_n_active >= 1 && !all_kinds) {
        for (PGM_CHAIN_ELEMENT* e : *m_elements) {
            const unsigned p = e->get_position();
            if (p >= m_tks_sokus.size()) {
                PGME_INTERNAL_ERROR("m_tks_sokus != NULL");
            }
            if (m_op_mask[p].active && (m_tks_sokus[p] != 0) != m_tks_pass) {
                m_op_mask[p].active = 0;
                --m_n_active;
            }
        }
    }
    PGME_ASSERT(int(m_n_active) >= 0);
    return m_n_active != 0;
}

// Drops a device until the next set_active_device. The test keeps m_n_active from being lowered
// twice for the same device.
void PGME_TKS_SOKUS_ALGORITHM::deactivate(unsigned position) {
    if (m_op_mask[position].active) {
        m_op_mask[position].active = 0;
        --m_n_active;
    }
}

// Identification and initialisation ---------------------------------------------------------

bool PGME_TKS_SOKUS_ALGORITHM::initialize(unsigned device_index) {
    if (!initialize_entire_chain()) {
        return false;
    }
    // The order matters: check_pof_type needs the kinds found by read_jtag_id, and read_siid needs
    // them to send instructions. Both ID reads return 0 at the first bad device, so anything but n
    // ends the start. The chain then stays open and locked until close_chain.
    const unsigned n = n_active(DEFAULT_STATE, false, false, DEFAULT_STATE);
    return read_jtag_id(device_index) == n && check_pof_type(device_index) &&
           read_siid(device_index) == n;
}

bool PGME_TKS_SOKUS_ALGORITHM::initialize_entire_chain() {
    // The chain lock covers only the opening; after that the lock on the handle takes over and is
    // held until close_chain. Each failing exit undoes what was done before it.
    if (!zep_ok(zep_lock_chain(m_chain, 10000))) {
        return false;
    }
    ZEP_OPEN* open = nullptr;
    if (!zep_ok(zep_open_entire_device_chain(m_chain, &open, ZEP_CHAIN_JTAG, "Lumex"))) {
        zep_unlock_chain(m_chain);
        return false;
    }
    m_opens[0] = open;
    bool locked = false;
    bool ok = zep_ok(zep_unlock_chain(m_chain));
    if (ok) {
        ok = locked = zep_ok(zep_lock(open, 1000, 1));
    }
    if (ok) {
        // Five clocks with TMS high put every TAP of the chain in Test-Logic-Reset.
        const unsigned char tms = 0xFF;
        unsigned char tdo = 0;
        ok = zep_ok(zep_any_sequence(open, 5, nullptr, &tms, &tdo));
    }
    if (!ok) {
        // Nothing stays open after a failed start.
        if (locked) {
            zep_unlock(open);
        }
        zep_close_device(open);
        m_opens[0] = nullptr;
        return false;
    }
    m_chain_open = true;
    return true;
}

bool PGME_TKS_SOKUS_ALGORITHM::close_chain() {
    if (!m_chain_open) {
        return true;
    }
    // Clearing the flag first makes a second call return true without touching the handle. The
    // device is closed even if unlocking failed, and the result is true only when both worked.
    m_chain_open = false;
    ZEP_OPEN* open = m_opens[0];
    m_opens[0] = nullptr;
    const bool unlocked = zep_ok(zep_unlock(open));
    return zep_ok(zep_close_device(open)) && unlocked;
}

// Tries the direct ID code first and the second code only when the answer is not VDN_IDCODE. A
// device answering VDNE_IDCODE must then also show VDN_IDCODE and the expected hub words through
// kUser1 and kUser0. A mismatch or failed scan gives 0, never a partial count.
unsigned PGME_TKS_SOKUS_ALGORITHM::read_jtag_id(unsigned device_index) {
    if (!set_active_device(device_index, DEFAULT_STATE, true)) {
        return 0;
    }
    unsigned count = 0;
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        const unsigned p = e->get_position();
        if (!is_active(p)) {
            continue;
        }
        // With every element cleared, the other devices sit in bypass and add one bit each to the
        // data scan.
        clear_scan_data();
        std::uint32_t id = 0;
        if (!get_data_register(e, kVdnIdcodeCode, id)) {
            return 0;
        }
        if (id == VDN_IDCODE) {
            m_chain_got_sokus = true;
        } else {
            clear_scan_data();
            if (!get_data_register(e, kVdneIdcodeCode, id)) {
                return 0;
            }
            if (id != VDNE_IDCODE) {
                pgme_post(make_EPGME_DEVICE_IDCODE_ERROR(p + 1, hex8(VDN_IDCODE), hex8(id)));
                return 0;
            }
            if (!get_emulated_idcode(e) || !get_debug_hub_info(e)) {
                pgme_post(make_EPGME_DEVICE_SLD_ERROR(p + 1));
                return 0;
            }
            m_chain_got_tks_sokus = true;
            m_tks_sokus[p] = 1;
        }
        pgme_post(make_IPGME_DISPLAY_IDCODE(p + 1, hex8(id)));
        ++count;
    }
    return count;
}

// The wanted code goes out as data: 0x400 | 0x059 = 0x459 in 11 bits under kUser1. kUser0 then
// gives access to the register it chose, here 32 ID bits.
bool PGME_TKS_SOKUS_ALGORITHM::get_emulated_idcode(PGM_CHAIN_ELEMENT* e) {
    clear_scan_data();
    set_value(e->pdata(), 10, kUser1);
    if (!send_scan(true, 0)) {
        return false;
    }
    set_value(e->pdata(), 11, kNodeAddress | kVdnIdcodeCode);
    if (!send_scan(false, 0)) {
        return false;
    }
    std::uint32_t id = 0;
    e->pdata().init_array(0);
    return get_data_register(e, kUser0, id) && id == VDN_IDCODE;
}

// Reads 64 bits as sixteen 4-bit scans, lowest nibble first: nibble k lands in words[k / 8] at bit
// 4 * (k % 8), so nibble 9 fills bits 4 to 7 of words[1]. A first word of 0x08086E0A arrives as A,
// 0, E, 6, 8, 0, 8, 0. Both words must match exactly.
bool PGME_TKS_SOKUS_ALGORITHM::get_debug_hub_info(PGM_CHAIN_ELEMENT* e) {
    clear_scan_data();
    set_value(e->pdata(), 10, kUser1);
    if (!send_scan(true, 0)) {
        return false;
    }
    set_value(e->pdata(), 32, 0);
    if (!send_scan(false, 0)) {
        return false;
    }
    set_value(e->pdata(), 10, kUser0);
    if (!send_scan(true, 0)) {
        return false;
    }
    e->pdata().init_array(0);
    std::uint32_t words[2] = {0, 0};
    for (unsigned k = 0; k < 16; ++k) {
        e->vdata().init_array(4, false);
        if (!send_scan(false, 0)) {
            return false;
        }
        words[k / 8] |= e->vdata().get_data_in_dword(0, 4) << (4 * (k % 8));
    }
    e->vdata().init_array(0);
    return words[0] == kHubWord && words[1] == kNodeWord;
}

bool PGME_TKS_SOKUS_ALGORITHM::check_pof_type(unsigned device_index) {
    if (!set_active_device(device_index, DEFAULT_STATE, true)) {
        return true;
    }
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        const unsigned p = e->get_position();
        if (!is_active(p)) {
            continue;
        }
        // File and silicon can disagree in two ways, each with its own setting: the call passes
        // true for a SOKUS file in VDNE silicon and false for a VDNE file in SOKUS silicon.
        const bool vdne_file = PGM_DEVICE_INDEX::is_tks_sokus_device(e->get_device()->get_name());
        const bool vdne_silicon = m_tks_sokus[p] != 0;
        if (vdne_file == vdne_silicon) {
            continue;
        }
        const bool allowed = vdne_silicon ? cfg_is_on("PGM_ALLOW_SOKUS_POF_IN_VDNE", true)
                                          : cfg_is_on("PGM_ALLOW_VDNE_POF_IN_SOKUS", false);
        if (!allowed) {
            pgme_post(make_EPGME_DEVICE_SIID_ERROR(p + 1));
            return false;
        }
    }
    return true;
}

// Reads the 16-bit ID as two bytes, the high one at address 0: 0x12 followed by 0x34 gives 0x1234.
// constants_of looks up the block layout with the stored ID, so erasing and programming need this
// call first.
unsigned PGME_TKS_SOKUS_ALGORITHM::read_siid(unsigned device_index) {
    if (!set_active_device(device_index, DEFAULT_STATE, true)) {
        return 0;
    }
    m_silicon_id.assign(m_elements->size(), 0);
    if (!enable_isc(2)) {
        return 0;
    }
    for (unsigned k = 0; k < 2; ++k) {
        // A read after a refused address or instruction would take another register's bits
        // for the silicon ID.
        if (!set_address(k) || !load_instruction(kSiliconId, 1)) {
            return 0;
        }
        clear_scan_data();
        give_active(18, 0, true);
        // give_active filled pdata too; emptying it makes this a pure capture whose length comes
        // from the 18 bits of vdata.
        for (PGM_CHAIN_ELEMENT* e : *m_elements) {
            e->pdata().init_array(0);
        }
        if (!send_scan(false, 0)) {
            return 0;
        }
        for (PGM_CHAIN_ELEMENT* e : *m_elements) {
            const unsigned p = e->get_position();
            if (!is_active(p)) {
                continue;
            }
            // Bit 1 of the 18 captured bits must be set for the answer to count; the ID byte
            // follows in bits 2 to 9.
            if (!e->vdata().get_bit(1)) {
                pgme_post(make_EPGME_DEVICE_SIID_ERROR(p + 1));
                return 0;
            }
            const std::uint16_t byte =
                static_cast<std::uint16_t>(e->vdata().get_data_in_dword(2, 8));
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
            pgme_debug("Tks Sokus Silicon ID : 0x%.4X", m_silicon_id[p]);
            pgme_post(make_EPGME_DEVICE_SIID_ERROR(p + 1));
            return 0;
        }
        char text[16];
        std::snprintf(text, sizeof text, "0x%X", m_silicon_id[p]);
        pgme_post(make_IPGME_DISPLAY_SIID(p + 1, text));
        ++count;
    }
    if (!set_active_device(device_index, DEFAULT_STATE, true)) {
        PGME_INTERNAL_ERROR("set_active_device(device_index, DEFAULT_STATE, true)");
    }
    if (!load_instruction(kDisableIsc, 1)) {
        return 0;
    }
    delay(100000);
    return zep_ok(zep_flush(handle())) ? count : 0;
}

// Device facts ------------------------------------------------------------------------------

PGM_CHAIN_ELEMENT* PGME_TKS_SOKUS_ALGORITHM::element_at(unsigned position) const {
    PGM_CHAIN_ELEMENT* e = pgme_sokus_find_element(*m_elements, position);
    if (e == nullptr) {
        PGME_INTERNAL_ERROR("invalid vector<T> subscript");
    }
    return e;
}

const PGMIO_PCF_FILE_INFO* PGME_TKS_SOKUS_ALGORITHM::tree_of(unsigned position) const {
    const PGMIO_PCF_FILE_INFO* tree = element_at(position)->get_pcf_info()->get_tree(0);
    if (tree == nullptr) {
        PGME_INTERNAL_ERROR("tree != NULL");
    }
    return tree;
}

const PGMIO_SOKUS_CONSTANTS& PGME_TKS_SOKUS_ALGORITHM::constants_of(unsigned position) const {
    // A position beyond m_silicon_id is looked up with ID 0. No match is an internal error, so
    // callers need not test the result.
    const PGMIO_SOKUS_CONSTANTS* c = tree_of(position)->get_sokus_constants(
        position < m_silicon_id.size() ? m_silicon_id[position] : 0);
    if (c == nullptr) {
        PGME_INTERNAL_ERROR("constants != NULL");
    }
    return *c;
}

std::uint64_t PGME_TKS_SOKUS_ALGORITHM::bits_of(unsigned position) const {
    return tree_of(position)->get_device_bit_count();
}

bool PGME_TKS_SOKUS_ALGORITHM::has_data(unsigned position) const {
    const PGMIO_BITFIELD* data = element_at(position)->get_bitfield();
    return data != nullptr && data->get_byte_size() != 0;
}

// Takes the largest count among the active devices, so that the progress of erase is measured
// against the longest one. At least one device must be active.
unsigned PGME_TKS_SOKUS_ALGORITHM::get_block_count() const {
    unsigned count = 0;
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        if (is_active(e->get_position())) {
            count = std::max<unsigned>(count, constants_of(e->get_position()).get_block_count());
        }
    }
    PGME_ASSERT(int(count) > 0);
    return count;
}

std::uint64_t PGME_TKS_SOKUS_ALGORITHM::get_chain_max_bits() const {
    std::uint64_t vdn_bit_count = 0;
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        if (is_active(e->get_position())) {
            vdn_bit_count = std::max(vdn_bit_count, bits_of(e->get_position()));
        }
    }
    PGME_ASSERT((vdn_bit_count > 0) && ((vdn_bit_count % 8) == 0));
    return vdn_bit_count;
}

bool PGME_TKS_SOKUS_ALGORITHM::delay(unsigned microseconds) {
    // A failed wait is reported; the device's status reads decide what follows.
    return zep_ok(zep_delay(handle(), microseconds));
}

// Scan primitives ---------------------------------------------------------------------------

void PGME_TKS_SOKUS_ALGORITHM::clear_scan_data() {
    // An element whose arrays are all empty is treated as bypassed by the next send_scan, so
    // leftovers of an earlier scan must go before a new one is composed.
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        e->pdata().init_array(0);
        e->vdata().init_array(0);
        e->mask().init_array(0);
    }
}

// Inactive elements are left as they are, so their arrays must already be empty. Without capture
// an old vdata stays as well, which is why callers clear first or come straight from
// load_instruction, which leaves vdata empty.
void PGME_TKS_SOKUS_ALGORITHM::give_active(unsigned bits, std::uint32_t value, bool capture) {
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        if (!is_active(e->get_position())) {
            continue;
        }
        set_value(e->pdata(), bits, value);
        if (capture) {
            e->vdata().init_array(bits, false);
        }
    }
}

// Builds one scan for the whole chain. Non-empty pdata is sent, non-empty vdata receives captured
// bits, and an element with neither is padded: with ones over its instruction length, which is
// BYPASS, in an instruction scan, or with the single bypass bit in a data scan. Three elements
// with 16 data bits in the middle one give 1 + 16 + 1 = 18 bits in 3 bytes.
bool PGME_TKS_SOKUS_ALGORITHM::send_scan(bool ir, unsigned idle) {
    std::size_t in_len = 0, out_len = 0;
    bool any_p = false, any_v = false;
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        const std::size_t pl = e->pdata().n_bits(), vl = e->vdata().n_bits();
        const std::size_t other = ir ? e->instr(0).n_bits() : 1;
        any_p = any_p || pl != 0;
        any_v = any_v || vl != 0;
        in_len += pl != 0 ? pl : other;
        out_len += vl != 0 ? vl : other;
    }
    if (ir && !any_p) {
        PGME_INTERNAL_ERROR("program");
    }
    if (!ir && !any_p && !any_v) {
        PGME_INTERNAL_ERROR("program | read");
    }
    // When bits go both ways the lengths have to agree element by element, or captured bits would
    // be cut out at the wrong offsets.
    if (any_p && any_v) {
        PGME_ASSERT(in_len == out_len);
        for (PGM_CHAIN_ELEMENT* e : *m_elements) {
            PGME_ASSERT(e->pdata().n_bits() == e->vdata().n_bits());
        }
    }
    const std::size_t length = any_p ? in_len : out_len;
    if (any_p) {
        m_tdi.assign((in_len + 7) / 8, ir ? 0xFF : 0x00);
        std::size_t offset = 0;
        // The last element is next to TDO: its bits go first.
        for (auto it = m_elements->rbegin(); it != m_elements->rend(); ++it) {
            PGM_CHAIN_ELEMENT* e = *it;
            const std::size_t pl = e->pdata().n_bits();
            if (pl != 0) {
                put_bits(m_tdi, offset, e->pdata());
            }
            offset += pl != 0 ? pl : (ir ? e->instr(0).n_bits() : 1);
        }
    }
    if (any_v) {
        m_tdo.assign((out_len + 7) / 8, 0);
    }
    const auto n = static_cast<unsigned>(length);
    ZEP_ERROR code =
        ir ? zep_access_ir(handle(), n, m_tdi.data(), any_v ? m_tdo.data() : nullptr, 0)
           : zep_access_dr(handle(), n, 0x10, 0, any_p ? n : 0, any_p ? m_tdi.data() : nullptr, 0,
                           any_v ? n : 0, any_v ? m_tdo.data() : nullptr);
    if (!zep_ok(code)) {
        return false;
    }
    // Captured bits are split in the same reverse order. vdata keeps its length, so a caller may
    // repeat the scan without a new set-up, as poll_status does.
    if (any_v) {
        std::size_t offset = 0;
        for (auto it = m_elements->rbegin(); it != m_elements->rend(); ++it) {
            PGM_CHAIN_ELEMENT* e = *it;
            const std::uint32_t vl = e->vdata().n_bits();
            for (std::uint32_t i = 0; i < vl; ++i) {
                e->vdata().set_bit(i, get_bit(m_tdo, offset + i));
            }
            offset += vl != 0 ? vl : (ir ? e->instr(0).n_bits() : 1);
        }
    }
    return idle == 0 || zep_ok(zep_run_test_idle(handle(), idle));
}

// Gives the active devices a new instruction and all others BYPASS. A direct device gets its code
// in the instruction scan; one behind kUser1 gets it first as 11 data bits and then kUser0, so
// that the next data scan reaches the chosen register in both cases. At least one device must be
// active, since send_scan refuses an instruction scan without pdata.
bool PGME_TKS_SOKUS_ALGORITHM::load_instruction(unsigned instruction, unsigned idle,
                                                unsigned long*) {
    if (!(m_chain_got_sokus || m_chain_got_tks_sokus)) {
        PGME_INTERNAL_ERROR("m_chain_got_sokus | m_chain_got_tks_sokus");
    }
    auto code_of = [&](PGM_CHAIN_ELEMENT* e) {
        const PGM_BIT_ARRAY& code = e->instr(instruction);
        if (code.n_bits() != 10) {
            PGME_INTERNAL_ERROR("element->instr(instr)->n_bits() == 10");
        }
        return code.get_data_in_dword(0, 10);
    };
    clear_scan_data();
    bool any_vdne = false, any_vdn = false;
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        const unsigned p = e->get_position();
        if (is_active(p)) {
            (m_tks_sokus[p] ? any_vdne : any_vdn) = true;
        }
    }
    if (m_chain_got_tks_sokus && any_vdne) {
        for (PGM_CHAIN_ELEMENT* e : *m_elements) {
            if (is_active(e->get_position()) && m_tks_sokus[e->get_position()]) {
                set_value(e->pdata(), 10, kUser1);
            }
        }
        bool ok = send_scan(true, 0);
        if (ok) {
            for (PGM_CHAIN_ELEMENT* e : *m_elements) {
                if (is_active(e->get_position()) && m_tks_sokus[e->get_position()]) {
                    set_value(e->pdata(), 11, code_of(e) | kNodeAddress);
                }
            }
            // An idle of 1 stands for 16 clocks here and after the last scan, other values for
            // none. Devices behind kUser1 get their clocks now, because this scan delivers their
            // instruction and the last one does not.
            ok = send_scan(false, idle == 1 ? 16 : 0);
        }
        if (!ok) {
            // Recorded on failure too; poll_status takes its register length from this field.
            m_current_instruction = instruction;
            return false;
        }
    }
    clear_scan_data();
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        const unsigned p = e->get_position();
        if (is_active(p)) {
            const std::uint32_t code = code_of(e);
            set_value(e->pdata(), 10, m_tks_sokus[p] ? kUser0 : code);
        }
    }
    const bool ok = send_scan(true, idle == 1 && any_vdn ? 16 : 0);
    m_current_instruction = instruction;
    return ok;
}

// Sets up only e: the callers empty the other elements beforehand. The 32-bit vdata is left in
// place and has to be cleared before the next scan.
bool PGME_TKS_SOKUS_ALGORITHM::get_data_register(PGM_CHAIN_ELEMENT* e, unsigned code,
                                                 std::uint32_t& value) {
    e->pdata().init_array(0);
    e->vdata().init_array(0);
    set_value(e->pdata(), 10, code);
    if (!send_scan(true, 0)) {
        return false;
    }
    e->pdata().init_array(0);
    e->vdata().init_array(32, false);
    if (!send_scan(false, 0)) {
        return false;
    }
    value = e->vdata().get_data_in_dword(0, 32);
    return true;
}

bool PGME_TKS_SOKUS_ALGORITHM::sequence_read_rows(unsigned bits, unsigned rows,
                                                  std::vector<std::uint8_t>& tdo) {
    // Per row, from Run-Test/Idle: Select-DR, Capture-DR, bits shift clocks (the last with TMS
    // high), Update-DR and back to Run-Test/Idle.
    const unsigned row = bits + 5;
    // One 18-bit device alone gives rows of 23 clocks, with TMS high at clocks 0, 20 and 21 and
    // the first data bit on TDO at clock 3. Each row ends in the state the next one starts from,
    // so rows can be joined without a gap.
    const std::size_t clocks = std::size_t{row} * rows;
    std::vector<std::uint8_t> tms((clocks + 7) / 8, 0);
    for (unsigned r = 0; r < rows; ++r) {
        for (unsigned k : {0u, bits + 2, bits + 3}) {
            const std::size_t c = std::size_t{r} * row + k;
            tms[c / 8] = static_cast<std::uint8_t>(tms[c / 8] | (1u << (c % 8)));
        }
    }
    tdo.assign((clocks + 7) / 8, 0);
    // Reported: a page that was never read is no blank or matching page.
    return zep_ok(
        zep_any_sequence(handle(), static_cast<unsigned>(clocks), nullptr, tms.data(), tdo.data()));
}

// Reads one page in a single sequence, from wherever the device's address stands; read_pages sends
// the address only at the start of a run of pages.
bool PGME_TKS_SOKUS_ALGORITHM::scan_page(WORDS& words) {
    clear_scan_data();
    unsigned bits = 0;
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        const bool active = is_active(e->get_position());
        if (active) {
            e->vdata().init_array(18, false);
        }
        bits += active ? 18 : 1;
    }
    std::vector<std::uint8_t> tdo;
    if (!sequence_read_rows(bits, PAGE_WORDS, tdo)) {
        return false;
    }
    for (unsigned r = 0; r < PAGE_WORDS; ++r) {
        // The 3 skips the clocks before the first data bit. With one active and one bypassed
        // device a row is 19 + 5 = 24 clocks, so row 1 starts at bit 27. If the bypassed device is
        // nearest TDO, the active one starts at 28 and its word lies in bits 30 to 45, after two
        // leading bits.
        std::size_t offset = std::size_t{r} * (bits + 5) + 3;
        for (auto it = m_elements->rbegin(); it != m_elements->rend(); ++it) {
            const unsigned p = (*it)->get_position();
            if (!is_active(p)) {
                offset += 1;
                continue;
            }
            std::uint16_t w = 0;
            for (unsigned k = 0; k < 16; ++k) {
                w = static_cast<std::uint16_t>(w | (get_bit(tdo, offset + 2 + k) << k));
            }
            words[p][r] = w;
            offset += 18;
        }
    }
    return true;
}

// For mode 3 only two idle clocks follow the instruction. Other modes are shifted in as 2 bits,
// and bit 1 of what comes back must be set for every active device; the first refusal posts the
// only message. The wait and the flush run even after a failed load.
bool PGME_TKS_SOKUS_ALGORITHM::enable_isc(unsigned mode) {
    bool ok = load_instruction(kModeRegister, 0);
    if (ok && mode != 3) {
        clear_scan_data();
        give_active(2, mode, true);
        ok = send_scan(false, 1);
        for (PGM_CHAIN_ELEMENT* e : *m_elements) {
            if (ok && is_active(e->get_position()) && !e->vdata().get_bit(1)) {
                pgme_post(make_EPGME_OPERATION_FAILED());
                ok = false;
            }
        }
    } else if (ok) {
        ok = zep_ok(zep_run_test_idle(handle(), 2));
    }
    delay(1000);
    // The barrier counts: a mode the device may never have taken is no mode.
    return zep_ok(zep_flush(handle())) && ok;
}

// The wait is a tenth of a second. It and the flush run whether or not the instruction was loaded,
// but the result is true only if load and flush both worked.
bool PGME_TKS_SOKUS_ALGORITHM::disable_isc() {
    const bool ok = load_instruction(kDisableIsc, 1);
    delay(100000);
    return zep_ok(zep_flush(handle())) && ok;
}

// Sends the same 23-bit address to all active devices. Bit 1 of the captured bits tells whether a
// device took it, and one refusal fails the call, because data would otherwise belong to another
// address.
bool PGME_TKS_SOKUS_ALGORITHM::set_address(std::uint32_t value) {
    if (!load_instruction(kAddressRegister, 0)) {
        return false;
    }
    clear_scan_data();
    give_active(23, value, true);
    if (!send_scan(false, 1)) {
        return false;
    }
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        if (is_active(e->get_position()) && !e->vdata().get_bit(1)) {
            pgme_post(make_EPGME_OPERATION_FAILED());
            return false;
        }
    }
    return true;
}

// The ERASE instruction also carries the start address of a block about to be programmed. It stays
// the current instruction, so another one has to be loaded before words are written.
bool PGME_TKS_SOKUS_ALGORITHM::setup_program(std::uint32_t address) {
    if (!load_instruction(ERASE, 0)) {
        return false;
    }
    give_active(23, address, true);
    return send_scan(false, 1);
}

bool PGME_TKS_SOKUS_ALGORITHM::setup_erase() {
    if (!load_instruction(kEraseSetup, 0)) {
        return false;
    }
    give_active(2, 1, true);
    return send_scan(false, 1);
}

// Reads the status of all active devices up to 100 times until none is busy. The low two bits
// count: 1 is busy, 2 is ready, anything else ends the poll as a failure. m_poll_failed holds the
// positions that were not ready in the last complete round, for the caller's messages.
bool PGME_TKS_SOKUS_ALGORITHM::poll_status(unsigned wait, bool final, unsigned device_index,
                                           bool idle_first) {
    if (idle_first && !zep_ok(zep_run_test_idle(handle(), 1))) {
        return false;
    }
    clear_scan_data();
    // The register length follows the instruction in force: 23 bits while waiting for an erase, 16
    // for a programmed word.
    const unsigned bits = m_current_instruction == ERASE ? 23 : 16;
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        if (is_active(e->get_position())) {
            e->vdata().init_array(bits, false);
        }
    }
    m_poll_failed.clear();
    bool ok = true, ready = false;
    for (unsigned n = 0; n < 100 && ok && !ready; ++n) {
        // Integer division turns wait into pauses of 10000 microseconds per round: 6000000 gives 6
        // pauses, 60 ms a round and about 6 s in 100 rounds, while 400 and 1500 give none.
        for (unsigned k = 0; k < (wait + 9) / 1000000; ++k) {
            delay(10000);
        }
        if (!send_scan(false, 0)) {
            return false;
        }
        ready = true;
        m_poll_failed.clear();
        for (PGM_CHAIN_ELEMENT* e : *m_elements) {
            const unsigned p = e->get_position();
            if (!is_active(p)) {
                continue;
            }
            const unsigned status = e->vdata().get_data_in_dword(0, 2);
            if (status == 1) {
                ready = false;
                m_poll_failed.push_back(p);
            } else if (status != 2) {
                ok = false;
                m_poll_failed.push_back(p);
            }
        }
    }
    // Reselects the devices that the block loop took out, so that they leave and re-enter ISC
    // together. The flag makes erase repeat its set-up before the next block.
    auto reenter_isc = [&](unsigned mode) {
        if (!set_active_device(device_index, PGM_OP_PROGRAM | PGM_OP_ERASE, false)) {
            PGME_INTERNAL_ERROR(
                "set_active_device(device_index, PGM_OP_PROGRAM | PGM_OP_ERASE, false)");
        }
        const bool r = disable_isc() && enable_isc(mode);
        m_erase_setup_pending = true;
        return r;
    };
    // Between blocks only the m_tks_pass pass re-enters ISC, and only after a good erase; word
    // programming gets the plain result.
    if (!final) {
        if (m_tks_pass && m_current_instruction == ERASE && ok && ready) {
            return reenter_isc(2);
        }
        return ok && ready;
    }
    if (!ok) {
        return false;
    }
    // A final poll lets the ISC re-entry decide, even after running out while busy.
    if (m_current_instruction != ERASE) {
        PGME_INTERNAL_ERROR("m_current_instruction == ERASE");
    }
    return reenter_isc(m_tks_pass ? 2 : 1);
}

// Erase -------------------------------------------------------------------------------------

bool PGME_TKS_SOKUS_ALGORITHM::erase(unsigned device_index) {
    // Devices to be programmed are erased as well as those marked for erase. The loop takes block
    // b of all devices at once, each with its own address, and ends after the last block of the
    // longest one.
    set_percent_complete(0);
    m_erase_setup_pending = true;
    if (!set_active_device(device_index, PGM_OP_PROGRAM | PGM_OP_ERASE, false)) {
        return false;
    }
    if (!enable_isc(m_tks_pass ? 2 : 1)) {
        return false;
    }
    pgme_post(device_index == DEFAULT_STATE
                  ? make_IPGME_PERFORMING_ERASE("VDN(4|8|16)/VDNE(4|8|16)")
                  : make_IPGME_PERFORMING_ERASE_ON_DEVICE(device_index + 1));
    bool head = false;
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        const unsigned p = e->get_position();
        if (is_active(p) && (!has_data(p) || !data_blank(p, 0, 0x10000))) {
            head = true;
        }
    }
    // Without this setting all blocks are erased. With it, blocks that are blank in the data are
    // skipped, but a device without data still has all of its blocks erased.
    const bool erase_blocks = cfg_is_on("erase_blocks", false);
    bool low = true;
    const unsigned n_blocks = get_block_count();
    for (unsigned b = 0;;) {
        if (!set_active_device(device_index, PGM_OP_PROGRAM | PGM_OP_ERASE, false)) {
            PGME_INTERNAL_ERROR(
                "set_active_device(device_index, PGM_OP_PROGRAM | PGM_OP_ERASE, false)");
        }
        bool last = true, needed = false;
        for (PGM_CHAIN_ELEMENT* e : *m_elements) {
            const unsigned p = e->get_position();
            if (!is_active(p)) {
                continue;
            }
            const PGMIO_SOKUS_CONSTANTS& c = constants_of(p);
            const unsigned nb = c.get_block_count();
            // Worked out before a device is dropped, so last stays true only when no active device
            // has a block after b.
            last = last && b + 1 >= nb;
            if (b >= nb) {
                deactivate(p);
            } else if (erase_blocks) {
                // Block addresses count 16-bit words while the data is addressed in bytes, hence
                // the factor 2: word 0x8000 is byte 0x10000. The last block ends with the device.
                const std::uint64_t start = 2ull * c.get_block_addresses()[b];
                const std::uint64_t end =
                    b + 1 < nb ? 2ull * c.get_block_addresses()[b + 1] : bits_of(p) / 8;
                PGME_ASSERT(end > start);
                if (!has_data(p) || !data_blank(p, start, end - start)) {
                    needed = true;
                } else {
                    deactivate(p);
                }
            }
        }
        bool result = true;
        if (!erase_blocks || needed) {
            auto address_scan = [&] {
                clear_scan_data();
                for (PGM_CHAIN_ELEMENT* e : *m_elements) {
                    const unsigned p = e->get_position();
                    if (!is_active(p)) {
                        continue;
                    }
                    const PGMIO_SOKUS_CONSTANTS& c = constants_of(p);
                    const std::uint32_t a = c.get_block_addresses()[b];
                    // low stays true only while head is false and each address so far is below the
                    // word limit; once false it never comes back. Passed on as final, it lets
                    // poll_status go on to the ISC re-entry even when the rounds ran out.
                    low = low && !head && a < c.get_word_limit();
                    pgme_debug("Erase address: 0x%.8X", a);
                    set_value(e->pdata(), 23, a);
                    e->vdata().init_array(23, false);
                }
                return send_scan(false, 3);
            };
            const bool loaded = load_instruction(ERASE, 0);
            if (!address_scan()) {
                result = false;
            } else {
                bool issued = loaded;
                // The set-up loads another instruction, which is why ERASE and the address are
                // sent a second time. poll_status raises the flag again whenever it re-enters ISC,
                // so in this pass each erased block gets its own set-up.
                if (m_tks_pass && m_erase_setup_pending) {
                    issued =
                        loaded && setup_erase() && load_instruction(ERASE, 0) && address_scan();
                    m_erase_setup_pending = false;
                }
                result = issued && poll_status(6000000, low, DEFAULT_STATE, true);
            }
        }
        ++b;
        if (result) {
            set_percent_complete(b * 100 / n_blocks);
            if (get_user_stop()) {
                result = false;
            }
        }
        if (!result) {
            return false;
        }
        if (last) {
            if (!set_active_device(device_index, PGM_OP_PROGRAM | PGM_OP_ERASE, false)) {
                PGME_INTERNAL_ERROR(
                    "set_active_device(device_index, PGM_OP_PROGRAM | PGM_OP_ERASE, false)");
            }
            const bool ok = disable_isc();
            if (ok) {
                set_percent_complete(100);
            }
            return ok;
        }
    }
}

// Program -----------------------------------------------------------------------------------

bool PGME_TKS_SOKUS_ALGORITHM::update_program_setup(unsigned device_index) {
    // Sets up one device at a time, because blocks and data differ between devices. Only the
    // active flags are switched, not m_n_active, so they must be restored on the way out, also
    // after a failure; hence the break below instead of a return.
    std::vector<std::uint8_t> was(m_op_mask.size(), 0);
    for (std::size_t p = 0; p < m_op_mask.size(); ++p) {
        was[p] = m_op_mask[p].active;
        m_op_mask[p].active = 0;
    }
    bool result = true;
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        const unsigned p = e->get_position();
        if (!m_tks_sokus[p] || !was[p] || (device_index != DEFAULT_STATE && device_index != p)) {
            continue;
        }
        m_op_mask[p].active = 1;
        result = enable_isc(2);
        const PGMIO_SOKUS_CONSTANTS& c = constants_of(p);
        const unsigned nb = c.get_block_count();
        for (unsigned b = 0; b < nb && result; ++b) {
            const std::uint32_t a = c.get_block_addresses()[b];
            const std::uint32_t end = b + 1 < nb ? c.get_block_addresses()[b + 1] : words_of(p);
            if (data_blank(p, 2ull * a, 2ull * (end - a))) {
                continue;
            }
            pgme_debug("Program Setup at 0x%.8X (word addressing) 0x%.8X (BYTE addressing)", a,
                       2 * a);
            // A set-up the device never took would drop every word of its block.
            result = setup_program(a);
        }
        m_op_mask[p].active = 0;
        if (!result) {
            break;
        }
    }
    for (std::size_t p = 0; p < m_op_mask.size(); ++p) {
        m_op_mask[p].active = was[p];
    }
    return result;
}

// Returns the number of programmed devices, or 0. All active devices are written together, page by
// page, and a page that is blank in the data of every one is skipped. m_programmed tells end
// whether it may write the done bit and start the configuration.
unsigned PGME_TKS_SOKUS_ALGORITHM::program(unsigned device_index) {
    set_percent_complete(0);
    std::fill(m_page_done.begin(), m_page_done.end(), 0);
    if (!set_active_device(device_index, PGM_OP_PROGRAM, false)) {
        return 0;
    }
    const std::uint64_t bits = get_chain_max_bits();
    const auto words = static_cast<std::uint32_t>(bits / 16);
    if (m_tks_pass ? !update_program_setup(device_index) : !enable_isc(2)) {
        return 0;
    }
    const std::uint32_t start =
        cfg_is_on("sokus_skip_bottom_boot_during_program", false) ? 32768 : 0;
    pgme_post(device_index == DEFAULT_STATE
                  ? make_IPGME_PERFORMING_PROGRAM()
                  : make_IPGME_PERFORMING_PROGRAM_ON_DEVICE(device_index + 1));
    const char* name = get_owner() != nullptr ? get_owner()->get_zep_hardware_name() : "";
    // Cables with feature bit 0x400, or with the name prefix tested here, get a fixed wait after
    // each word in place of status reads.
    const bool delayed = (get_owner() != nullptr && (get_owner()->get_zep_feautures() & 0x400)) ||
                         std::strncmp(name != nullptr ? name : "", "USB-Tefex", 9) == 0;
    bool ok = true;
    std::uint64_t progress = std::uint64_t{start} * 100;
    // Asks for the address to be sent again: at the start, after a skipped page, when the device's
    // address no longer matches w, and after a device has dropped out.
    bool setup = true;
    for (std::uint32_t w = start; w < words && ok; w += PAGE_WORDS) {
        if (!set_active_device(device_index, PGM_OP_PROGRAM, false)) {
            PGME_INTERNAL_ERROR("set_active_device(device_index, PGM_OP_PROGRAM, false)");
        }
        bool any_data = false;
        for (PGM_CHAIN_ELEMENT* e : *m_elements) {
            const unsigned p = e->get_position();
            if (!is_active(p)) {
                continue;
            }
            const std::uint32_t own = words_of(p);
            // A device past its own size is dropped, but set_active_device brings it back on each
            // round, so m_page_done remembers that the new set-up was already asked for. That
            // set-up loads BYPASS into the dropped device, to match the one bit that send_scan now
            // reserves for it.
            if (w >= own) {
                deactivate(p);
                if (!m_page_done[p]) {
                    m_page_done[p] = 1;
                    setup = true;
                }
            } else if (!data_blank(p, 2ull * w, 2ull * std::min(own - w, PAGE_WORDS))) {
                any_data = true;
            }
        }
        progress += std::uint64_t{PAGE_WORDS} * 100;
        if (any_data) {
            if (setup) {
                // The order counts: 18 one bits under the read instruction, then the address, and
                // kProgramData last, because the page functions send only data scans and rely on
                // this instruction being in force.
                ok = load_instruction(m_read_instruction, 0);
                if (ok) {
                    clear_scan_data();
                    give_active(18, 0x3FFFF, false);
                    ok = send_scan(false, 3);
                }
                ok = ok && set_address(w) && load_instruction(kProgramData, 0);
                setup = false;
            }
            if (ok) {
                ok = delayed ? program_page_delayed(w) : program_page_polled(w, device_index);
            }
            set_percent_complete(static_cast<unsigned>(progress / words));
        } else {
            setup = true;
        }
        if (get_user_stop()) {
            ok = false;
        }
    }
    set_active_device(device_index, PGM_OP_PROGRAM, false);
    m_programmed = ok;
    if (!ok) {
        return 0;
    }
    if (!set_active_device(device_index, PGM_OP_PROGRAM, false)) {
        PGME_INTERNAL_ERROR("set_active_device(device_index, PGM_OP_PROGRAM, false)");
    }
    return disable_isc() ? m_n_active : 0;
}

// Each word gets a fixed 200 microseconds and no status is read, so a failure inside the device
// goes unnoticed here. Clearing once is enough, as the loop sets only pdata, at the same length
// each time.
bool PGME_TKS_SOKUS_ALGORITHM::program_page_delayed(std::uint32_t w) {
    clear_scan_data();
    for (std::uint32_t i = 0; i < PAGE_WORDS; ++i) {
        if (get_user_stop()) {
            return false;
        }
        for (PGM_CHAIN_ELEMENT* e : *m_elements) {
            const unsigned p = e->get_position();
            if (is_active(p)) {
                set_value(e->pdata(), 16, data_word(p, w + i));
            }
        }
        // A word the server did not shift is a word the device never got.
        if (!send_scan(false, 3)) {
            return false;
        }
        delay(200);
    }
    return true;
}

bool PGME_TKS_SOKUS_ALGORITHM::program_page_polled(std::uint32_t w, unsigned device_index) {
    for (std::uint32_t i = 0; i < PAGE_WORDS; ++i) {
        if (get_user_stop()) {
            return false;
        }
        // poll_status leaves a 16-bit vdata behind; without this clearing, the next word would be
        // sent by a scan that captures as well.
        clear_scan_data();
        for (PGM_CHAIN_ELEMENT* e : *m_elements) {
            const unsigned p = e->get_position();
            if (is_active(p)) {
                set_value(e->pdata(), 16, data_word(p, w + i));
            }
        }
        if (!send_scan(false, 3)) {
            return false;
        }
        // The word is programmed only once the device reads ready again.
        if (!poll_status(400, false, device_index, false)) {
            for (unsigned p : m_poll_failed) {
                pgme_post(make_EPGME_OPERATION_FAILED_FOR_DEVICE("Program", p + 1));
            }
            return false;
        }
    }
    clear_scan_data();
    return true;
}

// Read-back ---------------------------------------------------------------------------------

bool PGME_TKS_SOKUS_ALGORITHM::compare_and_report(const WORDS& read, std::uint32_t w,
                                                  bool blank_check,
                                                  const std::vector<unsigned>& lengths) {
    // Goes on to the other devices after a difference, so that each bad one gets its message, but
    // stops at the first wrong byte within a device. Low bytes come first: 0x1234 is compared as
    // 0x34, then 0x12.
    bool same = true;
    std::vector<std::uint8_t> expected(kPageBytes);
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        const unsigned p = e->get_position();
        if (!is_active(p)) {
            continue;
        }
        if (blank_check) {
            std::fill(expected.begin(), expected.end(), 0xFF);
        } else {
            data_bytes(p, 2ull * w, kPageBytes, expected.data());
            // A device this run does not program carries the done bit of an earlier run.
            if (w == DONE_WORD && !m_op_mask[p].program_then_verify) {
                // This page starts at the done word, so expected[1] is that word's high byte: 0xFF
                // becomes 0xDF, which is bit 13 cleared.
                expected[1] = static_cast<std::uint8_t>(expected[1] & ~kDoneBitInByte);
            }
        }
        bool differs = false;
        for (unsigned i = 0; i < lengths[p] && !differs; ++i) {
            const std::uint8_t got = static_cast<std::uint8_t>(read[p][i / 2] >> (8 * (i % 2)));
            differs = got != expected[i];
        }
        if (differs) {
            pgme_post(make_EPGME_OPERATION_FAILED_FOR_DEVICE(blank_check ? "Blank-Check" : "Verify",
                                                             p + 1));
            same = false;
        }
    }
    return same;
}

// Shared by blank check, examine and verify: the first compares with 0xFF, the last with the data,
// and examine collects the pages into images. Returns the number of devices handled, or 0 at the
// first page that cannot be read or differs.
unsigned PGME_TKS_SOKUS_ALGORITHM::read_pages(unsigned device_index, READ_KIND kind) {
    set_percent_complete(0);
    std::fill(m_page_done.begin(), m_page_done.end(), 0);
    const unsigned op = kind == BLANK_CHECK ? PGM_OP_BLANK_CHECK
                        : kind == EXAMINE   ? PGM_OP_EXAMINE
                                            : PGM_OP_VERIFY;
    if (!set_active_device(device_index, op, false)) {
        return 0;
    }
    const std::uint64_t bits = get_chain_max_bits();
    const auto words = static_cast<std::uint32_t>(bits / 16);
    if (!enable_isc(m_tks_pass ? 2 : 3)) {
        return 0;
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
    std::vector<std::vector<std::uint8_t>> images(m_elements->size());
    if (kind == EXAMINE) {
        for (PGM_CHAIN_ELEMENT* e : *m_elements) {
            const unsigned p = e->get_position();
            if (is_active(p)) {
                const std::uint64_t count = bits_of(p);
                PGME_ASSERT((count % 8) == 0);
                images[p].assign(static_cast<std::size_t>(count / 8), 0);
            }
        }
    }
    WORDS read(m_elements->size(), std::vector<std::uint16_t>(PAGE_WORDS, 0));
    std::vector<unsigned> lengths(m_elements->size(), 0);
    bool setup = true;
    unsigned pages = 0;
    for (std::uint32_t w = 0; w < words; w += PAGE_WORDS) {
        if (!set_active_device(device_index, op, false)) {
            PGME_INTERNAL_ERROR("set_active_device(device_index, op_mask, false)");
        }
        bool any_data = false;
        for (PGM_CHAIN_ELEMENT* e : *m_elements) {
            const unsigned p = e->get_position();
            if (!is_active(p)) {
                continue;
            }
            const std::uint32_t own = words_of(p);
            // Dropping a device forces a new set-up, which puts it in BYPASS; scan_page would
            // otherwise count one bit where the device still shifts 18.
            if (w >= own) {
                deactivate(p);
                if (!m_page_done[p]) {
                    m_page_done[p] = 1;
                    setup = true;
                }
                continue;
            }
            // Only the device's own words are compared: its last page may be short.
            lengths[p] = 2 * std::min(own - w, PAGE_WORDS);
            any_data = any_data || !data_blank(p, 2ull * w, lengths[p]);
        }
        // Verify skips a page that is blank in the data of all its devices, so such pages are not
        // read at all. The skip breaks the run of addresses, hence setup.
        if (kind == VERIFY && !any_data) {
            setup = true;
            set_percent_complete(
                static_cast<unsigned>((std::uint64_t{w} + PAGE_WORDS) * 100 / words));
            if (get_user_stop()) {
                return 0;
            }
            continue;
        }
        bool ok = true;
        if (setup) {
            // Consecutive pages need neither the address nor the instruction again. The address
            // goes first, because the read instruction must be in force when scan_page starts.
            setup = false;
            ok = set_address(w);
            if (ok) {
                ok = load_instruction(m_read_instruction, 1);
                delay(100);
            }
        }
        if (ok) {
            ok = scan_page(read);
        }
        if (ok && kind != EXAMINE) {
            ok = compare_and_report(read, w, kind == BLANK_CHECK, lengths);
        }
        if (ok && kind == EXAMINE) {
            for (PGM_CHAIN_ELEMENT* e : *m_elements) {
                const unsigned p = e->get_position();
                if (!is_active(p)) {
                    continue;
                }
                for (unsigned i = 0; i < lengths[p]; ++i) {
                    images[p][2ull * w + i] =
                        static_cast<std::uint8_t>(read[p][i / 2] >> (8 * (i % 2)));
                }
            }
        }
        ++pages;
        set_percent_complete(static_cast<unsigned>(
            kind == VERIFY ? (std::uint64_t{w} + PAGE_WORDS) * 100 / words
                           : std::uint64_t{pages} * PAGE_WORDS * 100 / words));
        if (!ok || get_user_stop()) {
            return 0;
        }
    }
    if (!set_active_device(device_index, op, false)) {
        PGME_INTERNAL_ERROR("set_active_device(device_index, op_mask, false)");
    }
    // Images are handed over only after ISC was left without error, so a failed examine leaves the
    // elements' bitfields as they were.
    if (!disable_isc()) {
        return 0;
    }
    if (kind == EXAMINE) {
        if (!set_active_device(device_index, op, false)) {
            PGME_INTERNAL_ERROR("set_active_device(device_index, op_mask, false)");
        }
        for (PGM_CHAIN_ELEMENT* e : *m_elements) {
            const unsigned p = e->get_position();
            if (!is_active(p)) {
                continue;
            }
            std::vector<std::uint8_t>& image = images[p];
            if (image.empty()) {
                PGME_INTERNAL_ERROR("examine_data[i] != NULL");
            }
            // The done bit reads as erased, so that the image can be programmed back.
            if (image.size() > kDoneByte) {
                image[kDoneByte] = static_cast<std::uint8_t>(image[kDoneByte] | kDoneBitInByte);
            }
            auto* field = new PGMIO_BITFIELD("Programmer", bits_of(p), false, 0, false);
            std::memcpy(field->get_base_address(), image.data(), image.size());
            e->set_bitfield(field);
        }
    }
    return m_n_active;
}

unsigned PGME_TKS_SOKUS_ALGORITHM::blank_check(unsigned device_index) {
    return read_pages(device_index, BLANK_CHECK);
}

unsigned PGME_TKS_SOKUS_ALGORITHM::examine(unsigned device_index) {
    return read_pages(device_index, EXAMINE);
}

unsigned PGME_TKS_SOKUS_ALGORITHM::verify(unsigned device_index) {
    return read_pages(device_index, VERIFY);
}

// End ---------------------------------------------------------------------------------------

bool PGME_TKS_SOKUS_ALGORITHM::end(unsigned device_index) {
    // The done bit is written only if program finished, so a broken run leaves its devices
    // unmarked. A device with no programming to do skips this part but still leaves ISC below.
    if (set_active_device(device_index, PGM_OP_PROGRAM, false) && m_programmed) {
        // The done bit is the last word written.
        if (!enable_isc(2)) {
            return false;
        }
        // program has left ISC since update_program_setup ran, so the set-up is repeated for the
        // done word, followed by the same 18 one bits that program sends before an address.
        if (m_tks_pass) {
            if (!setup_program(DONE_WORD) || !load_instruction(m_read_instruction, 0)) {
                return false;
            }
            clear_scan_data();
            give_active(18, 0x3FFFF, false);
            if (!send_scan(false, 3)) {
                return false;
            }
        }
        if (!set_address(DONE_WORD) || !load_instruction(kProgramData, 0)) {
            return false;
        }
        clear_scan_data();
        for (PGM_CHAIN_ELEMENT* e : *m_elements) {
            const unsigned p = e->get_position();
            if (is_active(p)) {
                // Clears bit 13 in the word taken from the data: 0xFFFF is written as 0xDFFF.
                set_value(e->pdata(), 16, data_word(p, DONE_WORD) & ~(1u << 13));
            }
        }
        if (!send_scan(false, 3) || !poll_status(1500, false, DEFAULT_STATE, true)) {
            return false;
        }
    }
    if (!set_active_device(device_index, DEFAULT_STATE, false)) {
        return true;
    }
    bool start = false;
    for (PGM_CHAIN_ELEMENT* e : *m_elements) {
        start = start || (is_active(e->get_position()) && e->get_initiate_config());
    }
    // A device left in ISC does not start its FPGA: leaving it counts.
    if (!disable_isc()) {
        return false;
    }
    // The start comes after the ISC exit and only after a completed program. Loading the
    // instruction gives 16 clocks, and 256 more follow.
    if (start && m_programmed) {
        return load_instruction(kStartConfiguration, 1) && zep_ok(zep_run_test_idle(handle(), 256));
    }
    return true;
}
