#include "parallel_flash/pgme_pfl_algorithm.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>

#include <kelvo/pgm_device.h>
#include <kelvo/pgm_user_flash.h>
#include <modeno/gen.h>
#include <sogavi/thr.h>
#include <zofos/cfg.h>

#include "pgme_engine.h"
#include "pgme_error.h"
#include "pgme_messages.h"

namespace {

// Node instruction codes (loaded as code | 0x20).
constexpr unsigned kControl = 17;
constexpr unsigned kRead = 18;
constexpr unsigned kAddress = 20;
constexpr unsigned kWrite = 24;
constexpr unsigned kCrc = 28;
constexpr unsigned kCrcResult = 29;
constexpr unsigned kCrcSlow = 30;
// JTAG instruction-list entries of the FPGA: the hub's data and instruction registers, and the
// instruction that starts configuration.
constexpr unsigned kJtagUserDr = 23;
constexpr unsigned kJtagUserIr = 24;
constexpr unsigned kJtagConfig = 28;

constexpr unsigned kReadBackBlock = 8192;
constexpr unsigned kCrcBlock = 2048;
constexpr unsigned kAll = 0xFFFFFFFFu;

std::atomic<unsigned> g_pfl_ip_version{0};
std::atomic<unsigned> g_pfl_info_dr_width{23};
PGME_PFL_SETTINGS g_pfl_settings;

std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

unsigned floor_log2(std::uint64_t v) {
    unsigned e = 0;
    while (v > 1) {
        v >>= 1;
        ++e;
    }
    return e;
}

}  // namespace

unsigned PGME_PFL_ALGORITHM::ip_version() {
    return g_pfl_ip_version;
}

void PGME_PFL_ALGORITHM::set_ip_version(unsigned version) {
    g_pfl_ip_version = version;
    g_pfl_info_dr_width = version >= 6 ? 32 : 23;
}

std::uint16_t PGME_PFL_ALGORITHM::crc16(const std::uint8_t* data, std::size_t n) {
    static const auto table = [] {
        std::array<std::uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            std::uint16_t c = static_cast<std::uint16_t>(i << 8);
            for (int k = 0; k < 8; ++k) {
                c = static_cast<std::uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
            }
            t[i] = c;
        }
        return t;
    }();
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc = static_cast<std::uint16_t>(table[((crc >> 8) ^ data[i]) & 0xFF] ^ (crc << 8));
    }
    return crc;
}

PGME_PFL_ALGORITHM::PGME_PFL_ALGORITHM(PGME_PROGRAMMER* owner, PGME_JTAG_CHAIN* jtag_chain,
                                       ZEP_CHAIN* chain, unsigned long hardware_pid, bool quiet)
    : PGME_JTAG_ALGORITHM(owner, jtag_chain, chain, "PFL", "PFL programming algorithm", "1.0",
                          quiet),
      m_hardware_pid(hardware_pid) {
    set_family(DEV_FAMILY_TALVO_CFI);
    m_address.assign(device_chain()->size(), 0);
    m_hubs.assign(device_chain()->size(), 0);
}

PGME_PFL_ALGORITHM::~PGME_PFL_ALGORITHM() = default;

void PGME_PFL_ALGORITHM::post(MSG_BASE* msg) {
    if (!m_query_only) {
        pgme_post(msg);
    } else {
        delete msg;
    }
}

bool PGME_PFL_ALGORITHM::enhanced() const {
    return g_pfl_ip_version >= PFL_ENHANCED_MIN_VERSION && !g_pfl_settings.default_mode;
}

bool PGME_PFL_ALGORITHM::is_pfl_element(const PGM_CHAIN_ELEMENT* e) const {
    return e != nullptr && (e->get_pfl_ip_present() || e->is_pfl());
}

void PGME_PFL_ALGORITHM::page_range(const PGM_CHAIN_ELEMENT* e, unsigned child,
                                    std::uint64_t& start, std::uint64_t& end) const {
    start = e->get_child_start_addr(child);
    std::uint64_t bits = e->get_child_bitstream_size(child);
    // A page that gives no size covers the flash's programming data.
    if (bits == 0) {
        bits = e->get_bitfield() ? e->get_bitfield()->get_sec_bit_size(m_flash_index) : 0;
    }
    end = start + (bits + 7) / 8;
}

const std::uint8_t* PGME_PFL_ALGORITHM::page_data(PGM_CHAIN_ELEMENT* e) const {
    return e->get_bitfield() ? e->get_bitfield()->get_sec_base_address(m_flash_index) : nullptr;
}

std::uint64_t PGME_PFL_ALGORITHM::page_bytes(const PGM_CHAIN_ELEMENT* e) const {
    return e->get_bitfield() ? e->get_bitfield()->get_sec_bit_size(m_flash_index) / 8 : 0;
}

PGM_CHAIN_ELEMENT* PGME_PFL_ALGORITHM::active_element() {
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        if (op_mask_at(e->get_position()).active) {
            return e;
        }
    }
    return nullptr;
}

void PGME_PFL_ALGORITHM::reset_progress() {
    set_percent_complete(0);
}

// ---- active-device selection ------------------------------------------------------------

bool PGME_PFL_ALGORITHM::set_active_device(unsigned address, unsigned op_mask,
                                           unsigned device_index, bool advance, bool reset) {
    std::vector<PGM_CHAIN_ELEMENT*>& elements = *device_chain();
    bool any = false;
    for (PGM_CHAIN_ELEMENT* e : elements) {
        op_mask_at(e->get_position()).active = 0;
    }
    for (PGM_CHAIN_ELEMENT* e : elements) {
        const unsigned pos = e->get_position();
        if (!is_pfl_element(e) || (device_index != DEFAULT_STATE && device_index != pos)) {
            continue;
        }
        PGME_ASSERT(e->get_n_children(4) >= 1);
        if (reset) {
            m_flash_index = 0;
        }
        const PGM_DEVICE* device = e->get_sec_device(0);
        PGME_ASSERT(device != NULL);
        if (!is_family_set(device->get_user_family_type())) {
            continue;
        }
        // One flash per element: its pages are the element's flash children.
        for (unsigned c = 0; c < e->get_n_children(); ++c) {
            if (e->children()[c].kind != 4) {
                continue;
            }
            const unsigned mask = e->get_child_operation_mask(c);
            if (mask == 0 || (mask & op_mask) == 0) {
                continue;
            }
            if (address != kAll) {
                std::uint64_t start, end;
                page_range(e, c, start, end);
                if (address < start || address >= end) {
                    continue;
                }
            }
            PGME_ALG_OP_MASK& rec = op_mask_at(pos);
            pgme_mark_operations(rec, op_mask == kAll ? mask : (mask & op_mask), true);
            rec.active = 1;
            any = true;
            break;
        }
        (void)advance;
    }
    m_jtag_chain->set_padding(device_index);
    m_jtag_chain->set_mask(m_op_mask.data());
    m_active_device = device_index;
    return any;
}

bool PGME_PFL_ALGORITHM::reset_active_device() {
    return set_active_device(kAll, kAll, DEFAULT_STATE, false, false);
}

// ---- node instruction layer -------------------------------------------------------------

bool PGME_PFL_ALGORITHM::sld_ok(SLD_ERROR e) {
    if (e != SLD_OK) {
        ++m_errors;
        report_sld_error(e);
        return false;
    }
    return true;
}

bool PGME_PFL_ALGORITHM::node_ir(unsigned code) {
    if (m_node_instruction == code) {
        return true;
    }
    m_node_instruction = code;
    return sld_ok(sld_node_access_ir(m_node, code | 0x20, nullptr, 0)) &&
           sld_ok(sld_node_rti(m_node, 1));
}

bool PGME_PFL_ALGORITHM::node_dr(unsigned bits, std::uint64_t value, std::uint64_t* capture,
                                 bool write) {
    if (m_fast_cable && m_extra_rti_clocks != 0 &&
        !sld_ok(sld_node_rti(m_node, m_extra_rti_clocks))) {
        return false;
    }
    std::uint32_t w[2] = {static_cast<std::uint32_t>(value),
                          static_cast<std::uint32_t>(value >> 32)};
    // The hub library fills *capture (as its little-endian words) at the caller's flush.
    static_assert(std::endian::native == std::endian::little);
    if (capture) {
        *capture = 0;
    }
    const SLD_ERROR e =
        sld_node_access_dr(m_node, bits, write ? w : nullptr,
                           capture ? reinterpret_cast<std::uint32_t*>(capture) : nullptr, 0);
    return sld_ok(e) && sld_ok(sld_node_rti(m_node, 2));
}

bool PGME_PFL_ALGORITHM::select_flash(unsigned flash_index) {
    bool ok = node_ir(kControl) &&
              node_dr(g_pfl_info_dr_width, std::uint64_t{flash_index & 0xF} << 27, nullptr);
    ok = sld_ok(sld_node_flush(m_node)) && ok;
    return ok;
}

unsigned PGME_PFL_ALGORITHM::read_flash_count() {
    if (!node_ir(kControl)) {
        return 0;
    }
    if (g_pfl_ip_version < 6) {
        return 1;
    }
    std::uint64_t cap = 0;
    const bool ok = node_dr(g_pfl_info_dr_width, std::uint64_t{m_flash_index & 0xF} << 27, &cap) &&
                    sld_ok(sld_node_flush(m_node));
    if (!ok) {
        return 0;
    }
    m_info_bit31 = (cap >> 31) & 1;
    return static_cast<unsigned>((cap >> 23) & 0xF);
}

bool PGME_PFL_ALGORITHM::write_ip_control(bool request, bool configure, bool bit22) {
    const std::uint64_t v = (request ? 1u : 0u) | (configure ? 2u : 0u) | (bit22 ? 1u << 22 : 0u) |
                            (std::uint64_t{m_flash_index & 0xF} << 27);
    std::uint64_t cap = 0;
    bool ok = node_ir(kControl) && node_dr(g_pfl_info_dr_width, v, &cap);
    ok = sld_ok(sld_node_flush(m_node)) && ok;
    m_pfl_ip_size =
        19 + static_cast<unsigned>((cap >> 3) & 7) + 8 * static_cast<unsigned>((cap >> 22) & 1);
    m_access_granted = ((cap >> 2) & 1) == (g_pfl_ip_version != 0 ? 1u : 0u);
    return ok;
}

bool PGME_PFL_ALGORITHM::wait_for_flash_access() {
    bool ok = write_ip_control(true, false, false);
    const std::uint64_t start_s = gen_now_us() / 1000000;
    while (ok) {
        ok = write_ip_control(true, false, false);
        // A failed write is already reported: waiting on would only repeat it.
        if (!ok) {
            return false;
        }
        if (!m_access_granted) {
            post(make_IPGME_DISPLAY_SIID(
                1, "not ready - waiting for pfl_flash_access_granted to be asserted"));
        }
        if (gen_now_us() / 1000000 - start_s > 60) {
            post(make_EPGME_FLASH_ACCESS_TIME_OUT());
            return false;
        }
        thr_msleep(500);
        if (m_access_granted) {
            return ok;
        }
    }
    return false;
}

unsigned PGME_PFL_ALGORITHM::get_address_width() const {
    const unsigned w = flash().data_width;
    return m_pfl_ip_size + (w == 8 ? 1 : 0) - (w == 32 ? 1 : 0);
}

bool PGME_PFL_ALGORITHM::write_flash_data(std::uint32_t data) {
    const PGME_PFL_FLASH_INFO& f = flash();
    std::uint64_t d = data;
    if (m_virtual_32) {
        d = std::uint32_t(d | (d << 16));
    }
    return node_ir(kWrite) && node_dr(f.data_width + 1, (d << 1) | 1, nullptr);
}

bool PGME_PFL_ALGORITHM::write_flash_command(std::uint32_t word_address, std::uint8_t data) {
    std::uint32_t a = word_address;
    if (flash().data_width == 8) {
        a <<= 1;
        if (flash().command_set == CMD_AMD && data != 0xF0 && a == 0x554) {
            a = 0x555;
        }
    }
    return node_ir(kAddress) && node_dr(get_address_width(), a, nullptr) && write_flash_data(data);
}

bool PGME_PFL_ALGORITHM::set_address(std::uint32_t address, unsigned instruction) {
    if (!node_ir(instruction)) {
        return false;
    }
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        const unsigned pos = e->get_position();
        if (!op_mask_at(pos).active) {
            continue;
        }
        if (address != kAll) {
            m_address[pos] = address;
        }
        std::uint64_t v = m_address[pos];
        if (flash().data_width == 8) {
            v <<= 1;
        } else if (flash().data_width == 32) {
            v >>= 1;
        }
        if (!node_dr(get_address_width(), v, nullptr)) {
            return false;
        }
    }
    return true;
}

bool PGME_PFL_ALGORITHM::lock_node() {
    const SLD_ERROR e = sld_node_lock_manual(m_node, 0);
    if (e != SLD_OK && e != SLD_ERR_ALREADY_LOCKED) {
        ++m_errors;
        report_sld_error(e);
        return false;
    }
    return true;
}

bool PGME_PFL_ALGORITHM::read_flash_block(std::vector<std::uint8_t>& out,
                                          std::uint32_t byte_address, std::uint32_t byte_count,
                                          bool split, std::uint8_t command,
                                          std::uint32_t command_address,
                                          std::vector<std::uint8_t>* second) {
    const unsigned w = flash().data_width;
    unsigned n = byte_count * 8 / w;
    if (second) {
        n *= 2;
    }
    if (!lock_node()) {
        return false;
    }
    bool ok;
    if (command == 0) {
        ok = write_flash_command(byte_address / 2, flash().command_set == CMD_TALVO ? 0xFF : 0xF0);
    } else {
        ok = write_flash_command(command_address, command) &&
             set_address(byte_address / 2, kAddress);
    }
    ok = ok && node_ir(kRead);
    std::vector<std::uint64_t> words(n);
    for (unsigned i = 0; ok && i < n; ++i) {
        ok = node_dr(w + 1, 0, &words[i], false);
    }
    ok = sld_ok(sld_node_flush(m_node)) && ok;
    if (!ok) {
        return false;
    }
    for (auto& word : words) {
        word >>= 1;
    }
    out.assign(byte_count, 0);
    if (second) {
        second->assign(byte_count, 0);
    }
    std::size_t o = 0, o2 = 0;
    auto put = [&](std::vector<std::uint8_t>& b, std::size_t& i, std::uint8_t v) {
        if (i < b.size()) {
            b[i++] = v;
        }
    };
    for (std::uint64_t word : words) {
        const std::uint8_t b[4] = {
            static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
            static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
        put(out, o, b[0]);
        if (second) {
            put(*second, o2, b[2]);
        }
        if (w == 16 || (w == 32 && split)) {
            put(out, o, b[1]);
            if (second) {
                put(*second, o2, b[3]);
            }
        } else if (w == 32) {
            put(out, o, b[1]);
            put(out, o, b[2]);
            put(out, o, b[3]);
        }
    }
    return true;
}

// ---- initialize ---------------------------------------------------------------------------

bool PGME_PFL_ALGORITHM::discover(bool quiet) {
    const char* name = nullptr;
    // Without the cable's name there is no loader to find; say why instead of failing mutely.
    if (!sld_ok(sld_get_hardware_name(static_cast<std::uint32_t>(m_hardware_pid), &name)) ||
        !name) {
        return false;
    }
    std::uint32_t count = 0;
    const SLD_DEVICE_ID* devices = nullptr;
    SLD_ERROR e = sld_refresh_device(name);
    if (e == SLD_OK) {
        e = sld_get_device(name, &count, &devices);
    }
    if (e != SLD_OK || count != device_chain()->size()) {
        if (e != SLD_OK) {
            ++m_errors;
            report_sld_error(e);
        }
        if (!quiet) {
            post(make_EPGME_SFL_NOT_FOUND(0));
        }
        return false;
    }
    bool any = true;
    bool node_found = false;
    for (PGM_CHAIN_ELEMENT* el : *device_chain()) {
        const unsigned pos = el->get_position();
        if (!op_mask_at(pos).active || !any) {
            continue;
        }
        std::uint8_t n_nodes = 0;
        e = sld_hub_open(name, devices[pos], &m_hubs[pos]);
        if (e == SLD_OK) {
            e = sld_hub_get_number_of_nodes(m_hubs[pos], &n_nodes);
        }
        if (e != SLD_OK) {
            ++m_errors;
            report_sld_error(e);
            if (!quiet) {
                post(make_EPGME_SFL_NOT_FOUND(pos + 1));
            }
            return false;
        }
        pgme_debug("Detected hardware: %s node count->%d", name, n_nodes);
        std::uint8_t index = 0;
        SLD_NODE_INFO info{};
        for (; !node_found && index < n_nodes; ++index) {
            e = sld_hub_get_node_info(m_hubs[pos], index, &info);
            if (e != SLD_OK) {
                ++m_errors;
                report_sld_error(e);
                break;
            }
            if (info.manufacturer == LOADER_IP_MANUFACTURER_ID && info.node_id == PFL_NODE_ID) {
                node_found = true;
                break;
            }
        }
        if (!node_found) {
            if (!quiet) {
                post(make_EPGME_SFL_NOT_FOUND(pos + 1));
            }
            return false;
        }
        m_ip_found = true;
        el->set_pfl_ip_present(true);
        set_ip_version(info.version);
        pgme_debug("Device %d PFL IP is version %d", pos + 1, info.version);
        m_node_address = index + 1u;
        m_node_address_bits = 0;
        while ((1u << m_node_address_bits) <= n_nodes) {
            ++m_node_address_bits;
        }
        if (info.version < 3) {
            continue;
        }
        if (!sld_ok(sld_node_open(m_hubs[pos], index, &m_node)) || !lock_node()) {
            return false;
        }
        std::uint64_t information = 0;
        bool ok = sld_ok(sld_node_access_ir(m_node, kControl, nullptr, 0)) &&
                  sld_ok(sld_node_rti(m_node, 1));
        m_node_instruction = 255;
        if (ok && m_fast_cable && m_extra_rti_clocks) {
            ok = sld_ok(sld_node_rti(m_node, m_extra_rti_clocks));
        }
        std::uint32_t r[2] = {0, 0};
        ok = ok && sld_ok(sld_node_access_dr(m_node, g_pfl_info_dr_width, nullptr, r, 0)) &&
             sld_ok(sld_node_rti(m_node, 2)) && sld_ok(sld_node_flush(m_node));
        information = r[0];
        m_pfl_ip_flash_size = ok ? static_cast<unsigned>(((information >> 6) & 0xFFFF) << 13) : 0;
        if (!ok) {
            return false;
        }
    }
    return any && node_found;
}

void PGME_PFL_ALGORITHM::unpack_cfi_query(CFI& cfi, const std::vector<std::uint8_t>& raw) {
    std::fill(cfi.table.begin(), cfi.table.end(), 0);
    auto set_byte = [&](std::size_t byte_index, std::uint8_t v) {
        std::uint16_t& e = cfi.table[byte_index / 2];
        e = byte_index % 2 ? static_cast<std::uint16_t>((e & 0xFF) | (v << 8))
                           : static_cast<std::uint16_t>((e & 0xFF00) | v);
    };
    for (std::size_t i = 0; i <= 0x79 && i < raw.size(); ++i) {
        set_byte(i, raw[i]);
    }
    const unsigned P = (cfi.table[0x16] & 0xFF) * 256u + (cfi.table[0x15] & 0xFF);
    if (2 * P + 0x26 > CFI_RAW_BYTES) {
        pgme_debug(
            "ExtQuery will not unpack completely,  starting offset %d will exceed CFI Query byte "
            "size",
            2 * P);
    }
    // Entries 77.. hold the extended table words P.. (signature, version, features).
    for (unsigned k = 0; k < 19; ++k) {
        const std::size_t b = 2 * std::size_t{P} + 2 * k;
        if (b + 1 < raw.size()) {
            cfi.table[77 + k] = static_cast<std::uint16_t>(raw[b] | (raw[b + 1] << 8));
        }
    }
}

void PGME_PFL_ALGORITHM::decide_command_set() {
    const CFI& cfi = m_cfi_table[m_flash_index];
    const unsigned pcs = cfi.table[0x13] & 0xFF, hi = cfi.table[0x14] & 0xFF,
                   iface = cfi.table[0x28] & 0xFF, mfr = cfi.table[0x00] & 0xFF,
                   dev = cfi.table[0x01];
    PGME_PFL_FLASH_INFO& f = flash();
    if (f.data_width > 16) {
        if (pcs == 3) {
            f.command_set = iface == 3 ? CMD_TALVO : 0;
            m_standard_command_set = iface == 3;
        }
        if (m_virtual_32) {
            m_standard_command_set = false;
            f.command_set = 0;
            if (pcs == 0 && hi == 2) {
                f.command_set = CMD_TALVO;
                m_performance_command_set = true;
            } else if (pcs == 1 && mfr == 0x89) {
                f.command_set = CMD_TALVO;
            } else if (pcs == 2 && mfr == 0x89 && dev == 0x227E) {
                f.command_set = CMD_AMD;
                m_mfr89_amd = true;
            }
        }
        return;
    }
    if (pcs == 0 && hi == 2) {
        f.command_set = CMD_TALVO;
        m_performance_command_set = true;
    } else if (pcs == 1) {
        f.command_set = CMD_TALVO;
    } else if (pcs == 3) {
        f.command_set = CMD_TALVO;
        m_standard_command_set = mfr == 0x20;
    } else if (pcs == 2) {
        f.command_set = CMD_AMD;
        if (mfr == 0x20) {
            m_amd_mfr20 = true;
        } else if (mfr == 0x89 && dev == 0x227E) {
            m_mfr89_amd = true;
        }
    } else if (pcs == 4) {
        f.command_set = CMD_AMD;
    }
}

void PGME_PFL_ALGORITHM::decode_geometry(CFI& cfi) {
    PGME_PFL_FLASH_INFO& f = flash();
    const unsigned n = cfi.table[0x27] & 0xFF;
    std::uint64_t size = n <= 28 ? std::uint64_t{8} << n : 0;
    if (m_virtual_32) {
        size *= 2;
    }
    if (f.command_set == CMD_TALVO) {
        f.dual_die = (cfi.table[85] >> 6) & 1;
        if (f.dual_die) {
            size *= 2;
        }
    }
    m_flash_size_bits[m_flash_index] = size;
    f.density = static_cast<unsigned>(size >> 20);
    f.buffer_size = 1u << (cfi.table[0x2A] & 31);
    if (f.buffer_size == 1) {
        f.buffer_size = 0;
    }
    if (m_virtual_32) {
        f.buffer_size *= 2;
    }
    cfi.regions.clear();
    // The region count comes from the flash: more than the table can hold is not a flash.
    const unsigned nr = std::min(4u, static_cast<unsigned>(cfi.table[0x2C] & 0xFF));
    for (unsigned r = 0; r < nr; ++r) {
        REGION g;
        g.blocks = ((cfi.table[0x2E + 4 * r] & 0xFF) * 256u + (cfi.table[0x2D + 4 * r] & 0xFF)) + 1;
        g.size =
            ((cfi.table[0x30 + 4 * r] & 0xFF) * 256u + (cfi.table[0x2F + 4 * r] & 0xFF)) * 256u;
        if (g.size == 0) {
            g.size = 128;
        }
        if (m_virtual_32) {
            g.size *= 2;
        }
        cfi.regions.push_back(g);
    }
    cfi.upper_regions.assign(cfi.regions.rbegin(), cfi.regions.rend());
}

bool PGME_PFL_ALGORITHM::identify(bool& matched, bool& virtual_compatible, bool virtual_tried) {
    PGME_PFL_FLASH_INFO& f = flash();
    CFI& cfi = m_cfi_table[m_flash_index];
    const unsigned d = m_device_index + 1;
    const PGME_PFL_SETTINGS& s = g_pfl_settings;
    bool ok = false;
    if (f.command_set == CMD_TALVO) {
        if (s.overwrite_cfi_device_id) {
            if (enhanced()) {
                pgme_debug(
                    "CFI device ID is overwritten by INI: 0x%08X, the manufacturer should be set "
                    "accordingly",
                    static_cast<unsigned>(s.cfi_device_id));
            } else {
                pgme_debug("Overwritting CFI device ID is only applicable in enhanced-mode");
            }
        }
        ok = true;
        if (m_virtual_32) {
            const unsigned code = cfi.table[1];
            static const unsigned listed[] = {0x8900, 0x8901, 0x887E, 0x88B0, 0x8961};
            if (std::find(std::begin(listed), std::end(listed), code) == std::end(listed)) {
                virtual_compatible =
                    virtual_compatible &&
                    ((code & 0xF0) == 0x60 || (code & 0xF0) == 0x90 || (code & 0xFEC0) == 0x8800);
            }
        }
        ok = write_flash_data(0x50);
    } else if (f.command_set == CMD_AMD) {
        if (s.overwrite_cfi_device_id) {
            if (enhanced()) {
                pgme_debug(
                    "CFI device ID is overwritten by INI: 0x%08X 0x%08X, the manufacturer should "
                    "be set accordingly",
                    static_cast<unsigned>(s.cfi_device_id),
                    static_cast<unsigned>(s.cfi_device_id_spansion));
            } else {
                pgme_debug("Overwritting CFI device ID is only applicable in enhanced-mode");
            }
        }
        if (cfi.regions.size() < 5) {
            std::vector<std::uint8_t> buf;
            ok = write_flash_command(0, 0xF0) && write_flash_command(0x555, 0xAA) &&
                 write_flash_command(0x2AA, 0x55) &&
                 read_flash_block(buf, 0, 32, true, 0x90, 0x555, nullptr);
            if (ok) {
                if (f.data_width == 8) {
                    for (std::size_t i = 1; i < buf.size(); i += 2) {
                        buf[i] = 0;
                    }
                }
                cfi.autoselect = buf;
                ok = write_flash_command(0, 0xF0);
            }
        }
    } else {
        if (!(!virtual_tried && f.data_width == 32)) {
            post(make_EPGME_DEVICE_SIID_ERROR(d));
        }
        return false;
    }
    if (!ok) {
        return false;
    }
    if (f.command_set == CMD_TALVO) {
        if (cfi.table[77] != 'P' || cfi.table[78] != 'R' || cfi.table[79] != 'I') {
            return false;
        }
        m_block_lock = (cfi.table[82] >> 5) & 1;
    }
    // Database look-up.
    const unsigned e = floor_log2(m_flash_size_bits[m_flash_index] >> (m_virtual_32 ? 21 : 20));
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(DEV_DEVICE_CFI_BASE + e);
    PGME_ASSERT(device != NULL);
    std::string db_error;
    const std::vector<PGMIO_CFI_CONSTANTS> list = pgmio_get_cfi_constants_list(1u << e, &db_error);
    if (!db_error.empty()) {
        pgme_debug("%s", db_error.c_str());
    }
    m_crc_verify = cfg_user_ini_is_on(80) && !m_info_bit31;
    std::uint32_t id = 0, ext_id = 0;
    auto word = [&](unsigned k) -> unsigned {
        return k * 2 + 1 < cfi.autoselect.size()
                   ? cfi.autoselect[2 * k] | (cfi.autoselect[2 * k + 1] << 8)
                   : 0;
    };
    if (f.command_set == CMD_TALVO) {
        id = s.overwrite_cfi_device_id ? (enhanced() ? static_cast<unsigned>(s.cfi_device_id) : 0)
                                       : (unsigned(cfi.table[0]) << 16 | cfi.table[1]);
        pgme_debug("Device %d CFI Flash device ID = 0x%08X", d, id);
    } else {
        for (std::size_t i = 0; i < cfi.autoselect.size(); ++i) {
            pgme_debug("Device %d autoselect byte 0x%04X: 0x%02X", d, static_cast<unsigned>(i),
                       cfi.autoselect[i]);
        }
        pgme_debug("Device %d Autoselect manufacturer ID = 0x%02X", d, word(0));
        pgme_debug("Device %d Autoselect device ID = 0x%02X", d, word(1));
        pgme_debug("Device %d Autoselect extended device ID 1 = 0x%02X", d, word(14));
        pgme_debug("Device %d Autoselect extended device ID 2 = 0x%02X", d, word(15));
        if (s.overwrite_cfi_device_id) {
            id = enhanced() ? static_cast<unsigned>(s.cfi_device_id) : 0;
            ext_id = enhanced() ? static_cast<unsigned>(s.cfi_device_id_spansion) : 0;
        } else {
            id = word(0) << 16 | word(1);
            ext_id = word(14) << 16 | word(15);
        }
        if ((id & 0xFF00FF) == 0x1007E) {
            pgme_debug("Device %d CFI Flash device ID = 0x%08X 0X%08X", d, id, ext_id);
        } else {
            pgme_debug("Device %d CFI Flash device ID = 0x%08X", d, id);
        }
    }
    // The user's own list comes first: it may also correct a built-in flash's times.
    std::string user_error;
    const std::vector<FLASH_DEVICE> users = PGM_USER_FLASH::get_user_defined_flash(
        PGM_USER_FLASH::path_beside(cfg_get_user_ini_path()), &user_error);
    if (!user_error.empty()) {
        post(make_IPGME_JBI_DUMMY_MESSAGE("User flash list not used: " + user_error));
    }
    const FLASH_DEVICE* user = nullptr;
    for (const FLASH_DEVICE& u : users) {
        const std::uint32_t uid = u.manufacturer << 16 | u.device_code;
        const bool match = f.command_set == CMD_TALVO
                               ? u.talvo && uid == id
                               : !u.talvo && (uid & 0xFF00FF) == (id & 0xFF00FF) &&
                                     (u.extended_id & 0xFF00FF) == (ext_id & 0xFF00FF);
        if (match) {
            user = &u;
            break;
        }
    }
    if (user) {
        matched = true;
        if (user->buffer_typical_time == 0 && user->buffer_max_time == 0) {
            f.buffer_size = 0;
        }
        f.name = user->name;
        f.mode = (!s.use_word_mode && f.buffer_size != 0) ? MOD_BUFF : MOD_WORD;
        f.typical_program_time =
            f.mode == MOD_BUFF ? user->buffer_typical_time : user->word_typical_time;
        f.max_program_time = f.mode == MOD_BUFF ? user->buffer_max_time : user->word_max_time;
    }
    const PGMIO_CFI_CONSTANTS* rec = nullptr;
    for (const PGMIO_CFI_CONSTANTS& r : list) {
        if (user) {
            break;
        }
        bool match;
        const bool buffer_fits =
            r.buffer_size == f.buffer_size || r.buffer_size == 0 ||
            (m_virtual_32 && f.buffer_size != 0 && r.buffer_size == f.buffer_size / 2);
        if (f.command_set == CMD_TALVO) {
            match = id == r.id && buffer_fits;
        } else {
            match = (id & 0xFF00FF) == (r.id & 0xFF00FF);
            const unsigned low = id & 0xFF00FF;
            if (match && (low == 0x1007E || low == 0x20007E)) {
                match = (ext_id & 0xFF00FF) == (r.ext_id & 0xFF00FF) &&
                        (r.buffer_size == f.buffer_size || r.buffer_size == 0);
            }
        }
        if (match) {
            rec = &r;
            break;
        }
    }
    bool top = false;
    if (rec) {
        matched = true;
        unsigned buffer = f.buffer_size;
        if (buffer == 64 && f.command_set == CMD_AMD && !m_amd_mfr20 && f.density == 1024) {
            buffer = 32;
        }
        if (buffer == 1024 && f.data_width == 8 &&
            ((id & 0xFF00FF) == 0x89001D ||
             ((id & 0xFF00FF) == 0x89007E &&
              ((ext_id & 0xFF00FF) == 0x220001 || (ext_id & 0xFF00FF) == 0x280001 ||
               (ext_id & 0xFF00FF) == 0x230001)))) {
            buffer = 256;
        }
        if (rec->buffer_typical_time == 0 && rec->buffer_max_time == 0) {
            buffer = 0;
        }
        f.buffer_size = buffer;
        top = rec->top_boot;
        pgme_debug("MKPCF device %d CFI Flash Boot Type = %s", d, top ? "Top Boot" : "Bottom Boot");
        f.name = rec->name;
        f.check_status = rec->check_status;
        f.mode = (!s.use_word_mode && f.buffer_size != 0) ? MOD_BUFF : MOD_WORD;
        if (s.overwrite_word_nbuffer) {
            if (enhanced()) {
                pgme_debug("Flash programming mode is overwritten by INI: %s mode",
                           s.word_nbuffer ? "word" : "buffer");
                f.mode = s.word_nbuffer ? MOD_WORD : MOD_BUFF;
            } else {
                pgme_debug(
                    "Overwritting flash programming mode is only applicable in enhanced-mode");
            }
        }
        if (f.mode == MOD_BUFF) {
            f.typical_program_time = s.buffer_pulse_us ? static_cast<unsigned>(s.buffer_pulse_us)
                                                       : rec->buffer_typical_time;
            f.max_program_time = rec->buffer_max_time;
            if (!enhanced() && f.command_set == CMD_TALVO && !m_standard_command_set) {
                f.typical_program_time = rec->buffer_max_time;
            }
        } else if (f.check_status || enhanced()) {
            f.typical_program_time =
                s.word_pulse_us ? static_cast<unsigned>(s.word_pulse_us) : rec->word_typical_time;
            f.max_program_time = rec->word_max_time;
        } else {
            f.typical_program_time =
                s.word_pulse_us
                    ? static_cast<unsigned>(s.word_pulse_us)
                    : (rec->word_max_time ? rec->word_max_time : rec->word_typical_time);
            f.max_program_time = rec->word_max_time;
        }
    } else if (!user) {
        if (m_virtual_32) {
            virtual_compatible = false;
        }
        f.mode = (f.data_width == 32 && m_standard_command_set) ? MOD_BUFF : MOD_WORD;
        f.typical_program_time = 200;
        f.max_program_time = 400;
        f.check_status = false;
        post(make_IPGME_JBI_DUMMY_MESSAGE("Using default flash programming values"));
    }
    // Boot orientation.
    if (f.command_set == CMD_AMD || m_standard_command_set) {
        const unsigned P = (cfi.table[0x16] & 0xFF) * 256u + (cfi.table[0x15] & 0xFF);
        if (m_standard_command_set) {
            top = cfi.table[1] == 0x8838 || cfi.table[1] == 0x883A;
            ok = true;
        } else if (P == 0x40 && cfi.table[77] == 'P' && cfi.table[78] == 'R' &&
                   cfi.table[79] == 'I') {
            ok = true;
            const unsigned version = (cfi.table[80] & 0xFF) << 8 | (cfi.table[81] & 0xFF);
            if (version >= 0x3131) {
                top = (cfi.table[92] & 0xFF) == 3;
            } else if (f.command_set == CMD_AMD && !m_amd_mfr20) {
                top = cfi.autoselect.size() > 2 && (cfi.autoselect[2] & 0x80);
            }
        } else {
            ok = false;
        }
        if (!ok) {
            return false;
        }
        pgme_debug("Device %d CFI Flash Boot Type = %s", d, top ? "Top Boot" : "Bottom Boot");
        if (top) {
            if (cfi.regions.size() >= 5) {
                return false;
            }
            std::reverse(cfi.regions.begin(), cfi.regions.end());
        }
    }
    const char* name =
        matched ? f.name.c_str()
                : (f.command_set == CMD_TALVO ? "Generic TALVO device" : "Generic AMD device");
    post(make_IPGME_JBI_DUMMY_MESSAGE(format("Device %d CFI Flash %d is %s (%d bits data bus)", d,
                                             m_flash_index + 1, name, f.data_width)));
    pgme_debug("Device %d CFI Flash device name = %s", d, name);
    pgme_debug("Device %d CFI Flash programming mode = %s", d,
               f.mode == MOD_BUFF ? "buffered programming" : "word programming");
    pgme_debug("Device %d CFI Flash density = %dMbit", d, f.density);
    pgme_debug("Device %d CFI Flash data width = %d", d, f.data_width);
    pgme_debug("Device %d CFI Flash typical programming time = %dus", d, f.typical_program_time);
    pgme_debug("Device %d CFI Flash maximum programming time = %dus", d, f.max_program_time);
    pgme_debug("Device %d CFI Flash buffer size = %d bytes", d, f.buffer_size);
    pgme_debug("Device %d CFI Flash check program status = %s", d, f.check_status ? "on" : "off");
    pgme_debug("Device %d CFI Flash dual-die = %s", d, f.dual_die ? "true" : "false");
    for (std::size_t r = 0; r < cfi.regions.size(); ++r) {
        pgme_debug("Device %d CFI Flash erase block region %d: %d blocks of size %dKByte", d,
                   static_cast<int>(r), cfi.regions[r].blocks, cfi.regions[r].size >> 10);
    }
    return true;
}

bool PGME_PFL_ALGORITHM::query_flash(unsigned device) {
    PGME_PFL_FLASH_INFO& f = flash();
    CFI& cfi = m_cfi_table[m_flash_index];
    const unsigned d = device + 1;
    bool ok = true, found = false, virtual_tried = false, virtual_compatible = true,
         matched = false;
    m_virtual_32 = false;
    f.data_width = 32;
    for (;;) {
        if (!ok || found || f.command_set != 0 || f.data_width < 8) {
            break;
        }
        matched = false;
        std::vector<std::uint8_t> raw, raw2;
        ok = read_flash_block(raw, 0, CFI_RAW_BYTES, true, 0x98, 0x55,
                              m_virtual_32 ? &raw2 : nullptr);
        if (ok) {
            cfi.raw = raw;
            if (cfg_is_on("PGME_PFL_EXTENSIVE_DEBUG_MSG", false)) {
                for (unsigned i = 0; i < 96; ++i) {
                    pgme_debug("Device %d CFI byte 0x%04X: 0x%02X", d, i, raw[i]);
                    if (m_virtual_32) {
                        pgme_debug("Device (Virtual) %d CFI byte 0x%04X: 0x%02X", d, i, raw2[i]);
                    }
                }
            }
            found = raw[32] == 'Q' && raw[34] == 'R';
            if (m_virtual_32 && found) {
                const unsigned P = (cfi.table[0x16] & 0xFF) * 256u + (cfi.table[0x15] & 0xFF);
                ok = std::equal(raw.begin(), raw.begin() + 96, raw2.begin());
                for (unsigned k = 0; ok && k < 20 && 2 * P + k < CFI_RAW_BYTES; ++k) {
                    ok = raw[2 * P + k] == raw2[2 * P + k];
                }
            }
            if (f.data_width == 8) {
                if (!found) {
                    for (int k = 127; k >= 0; --k) {
                        raw[2 * k] = raw[k];
                    }
                }
                for (std::size_t i = 1; i < raw.size(); i += 2) {
                    raw[i] = 0;
                }
                found = raw[32] == 'Q' && raw[34] == 'R';
            }
            if (ok && found) {
                unpack_cfi_query(cfi, raw);
                decide_command_set();
                if (g_pfl_settings.overwrite_talvo_nspansion) {
                    if (enhanced()) {
                        pgme_debug("Flash manufacturer is overwritten by INI: %s",
                                   g_pfl_settings.talvo_nspansion ? "Talvo" : "Spansion");
                        f.command_set = g_pfl_settings.talvo_nspansion ? CMD_TALVO : CMD_AMD;
                    } else {
                        pgme_debug(
                            "Overwritting flash manufacturer is only applicable in enhanced-mode");
                    }
                }
                decode_geometry(cfi);
                ok = identify(matched, virtual_compatible, virtual_tried);
            } else if (ok && !found && f.data_width == 8) {
                pgme_debug("Device %d PFL CFI query not successful", d);
                post(make_EPGME_DEVICE_SIID_ERROR(d));
            }
        }
        if (!found) {
            f.data_width /= 2;
        }
        if ((!ok || !virtual_compatible) && virtual_tried && m_virtual_32) {
            m_virtual_32 = false;
            ok = true;
            found = false;
            f.command_set = 0;
            pgme_debug(
                "Device %d: Revert back to 32 bits flow as Virtual 32 bits doesn't match the "
                "database -- so this device might be UNKNOWN 32 bits",
                d);
            continue;
        }
        if (ok) {
            continue;
        }
        if (!found) {
            break;
        }
        if (f.data_width == 32 && !virtual_tried && m_n_flash == 1) {
            virtual_tried = true;
            ok = true;
            found = false;
            m_virtual_32 = true;
            f.command_set = 0;
            m_standard_command_set = false;
            pgme_debug(
                "Device %d: Trying with (Virtual 32 bits) 2x16Bits flow as we can Query but device "
                "info can't match the database",
                d);
            continue;
        }
        break;
    }
    pgme_debug("Flash device id match = %d", matched ? 1 : 0);
    m_last_found = found;
    if (ok) {
        if (cfg_is_on("PGM_PFL_IGNORE_FLASH_DEVICE_ID_MISMATCH", false) || matched) {
            return true;
        }
        post(make_EPGME_CANT_RECOGNIZE_FLASH_DEVICE(d));  // quiet in a name query
    }
    return false;
}

bool PGME_PFL_ALGORITHM::initialize(unsigned device_index) {
    m_ip_found = false;
    m_device_index = device_index == DEFAULT_STATE ? 0 : device_index;
    bool any = set_active_device(kAll, kAll, device_index, true, false);
    PGME_PFL_SETTINGS& s = g_pfl_settings;
    s.word_pulse_us = cfg_get_int_value("PGM_FLASH_WORD_PGM_PULSE_US", 0);
    s.buffer_pulse_us = cfg_get_int_value("PGM_FLASH_BUFF_PGM_PULSE_US", 0);
    s.pgm_n_retry = cfg_get_int_value("PGM_PFL_PGM_N_RETRY", 2);
    s.use_word_mode = cfg_is_on("PGM_FLASH_USE_WORD_PGM_MODE", false);
    s.default_mode = cfg_is_on("PGM_PFL_DEFAULT_MODE", false);
    s.overwrite_talvo_nspansion = cfg_is_on("PGM_PFL_OVERWRITE_PARAM_TALVO_NSPANSION", false);
    s.talvo_nspansion = cfg_is_on("PGM_PFL_PARAM_TALVO_NSPANSION", false);
    s.overwrite_word_nbuffer = cfg_is_on("PGM_PFL_OVERWRITE_PARAM_WORD_NBUFFER", false);
    s.word_nbuffer = cfg_is_on("PGM_PFL_PARAM_WORD_NBUFFER", false);
    s.overwrite_cfi_device_id = cfg_is_on("PGM_PFL_OVERWRITE_CFI_DEVICE_ID", false);
    s.cfi_device_id = cfg_get_int_value("PGM_PFL_CFI_DEVICE_ID", 0);
    s.cfi_device_id_spansion = cfg_get_int_value("PGM_PFL_CFI_DEVICE_ID_SPANSION", 0);
    s.fifosm_n_retry = cfg_get_int_value("PGM_PFL_FIFOSM_N_RETRY", 2);
    s.overwrite_fifosm_n_read_status = cfg_is_on("PGM_PFL_OVERWRITE_FIFOSM_N_READ_STATUS", false);
    s.fifosm_n_read_status = cfg_get_int_value("PGM_PFL_FIFOSM_N_READ_STATUS", 2000);
    s.fifosm_second_attempts = cfg_get_int_value("PGM_PFL_FIFOSM_N_SECOND_ATTEMPTS", 2);
    s.fifosm_third_attempts = cfg_get_int_value("PGM_PFL_FIFOSM_N_THIRD_ATTEMPTS", 2);

    // Cable clock.
    m_fast_cable = false;
    if (zep_lock_chain(m_chain, 10000) == ZEP_OK) {
        unsigned hz = 0;
        if (zep_get_parameter(m_chain, "JtagClock", &hz) == ZEP_OK && hz > 10000000) {
            m_fast_cable = true;
            m_cable_mhz = hz / 1000000;
        }
        zep_unlock_chain(m_chain);
    }
    if (!m_fast_cable && cfg_is_on("PGM_IP_FORCE_USE_FAST_TEFEX", false)) {
        m_fast_cable = true;
        m_cable_mhz = 24;
    }
    m_extra_rti_clocks = 0;
    if (m_fast_cable) {
        m_extra_rti_clocks = static_cast<unsigned>(
            std::clamp(cfg_get_int_value("PGM_IP_FAST_CABLE_EXTRA_CLK", 2), 1, 3));
    }
    pgme_debug("USB-Tefex II extra clock cycle: %d", m_extra_rti_clocks);

    if (any) {
        any = discover(false);
    }
    m_active_flash_location.clear();
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        for (unsigned c = 0; c < e->get_n_children(); ++c) {
            if (e->children()[c].kind == 4 && e->get_child_operation_mask(c) != 0 &&
                (m_active_flash_location.empty() || m_active_flash_location.back() != 0)) {
                m_active_flash_location.push_back(0);
            }
        }
    }
    if (!any || m_node == 0) {
        return false;
    }
    m_n_flash = read_flash_count();
    if (m_n_flash == 0 || m_n_flash > PGME_PFL_MAX_FLASH) {
        return false;
    }
    m_flash.clear();
    m_flash_size_bits.clear();
    m_cfi_table.clear();
    bool accepted = false;
    bool last_found = false;
    for (unsigned i = 0; i < m_n_flash; ++i) {
        m_flash_index = i;
        m_flash.push_back(PGME_PFL_FLASH_INFO{});
        m_flash_size_bits.push_back(0);
        m_cfi_table.emplace_back();
        bool ok = select_flash(i);
        ok = ok && write_ip_control(false, false, false);
        ok = ok && write_ip_control(false, false, true) && sld_ok(sld_node_delay(m_node, 50)) &&
             write_ip_control(false, false, false) && sld_ok(sld_node_delay(m_node, 50));
        ok = ok && wait_for_flash_access();
        ok = ok && set_active_device(kAll, kAll, device_index, false, false);
        m_last_found = false;
        if (ok && query_flash(device_index == DEFAULT_STATE ? 0 : device_index)) {
            accepted = true;
        }
        last_found = m_last_found;
        if (m_errors != 0) {
            return false;
        }
    }
    return accepted && last_found;
}

// ---- geometry and helpers ------------------------------------------------------------------

unsigned PGME_PFL_ALGORITHM::get_erase_block_size(unsigned byte_address) const {
    const CFI& cfi = m_cfi_table.at(m_flash_index);
    const std::uint64_t die = std::uint64_t{flash().density} << 16;
    std::uint64_t a = byte_address;
    const std::vector<REGION>* regions = &cfi.regions;
    if (flash().dual_die && (a & die)) {
        a &= ~die;
        regions = &cfi.upper_regions;
    }
    std::uint64_t end = 0;
    for (const REGION& r : *regions) {
        end += std::uint64_t{r.blocks} * r.size;
        if (end > a) {
            return r.size;
        }
    }
    PGME_INTERNAL_ERROR("ibri<nbri");
}

unsigned PGME_PFL_ALGORITHM::get_next_erase_block(unsigned byte_address) const {
    const CFI& cfi = m_cfi_table.at(m_flash_index);
    const std::uint64_t die = std::uint64_t{flash().density} << 16;
    std::uint64_t a = byte_address;
    std::uint64_t upper = 0;
    const std::vector<REGION>* regions = &cfi.regions;
    if (flash().dual_die && (a & die)) {
        a &= ~die;
        upper = die;
        regions = &cfi.upper_regions;
    }
    std::uint64_t start = 0;
    for (const REGION& r : *regions) {
        const std::uint64_t end = start + std::uint64_t{r.blocks} * r.size;
        if (end > a) {
            return static_cast<unsigned>(start + ((a - start) / r.size + 1) * r.size + upper);
        }
        start = end;
    }
    PGME_INTERNAL_ERROR("ibri<nbri");
}

unsigned PGME_PFL_ALGORITHM::get_wait_clocks(unsigned microseconds) const {
    const unsigned clocks = m_cable_mhz * microseconds;
    return clocks % 8 == 0 ? clocks + 10 : clocks;
}

unsigned PGME_PFL_ALGORITHM::get_flash_word(std::uint64_t bit_offset,
                                            const std::uint8_t* data) const {
    if (!data) {
        return 0;
    }
    const unsigned w = flash().data_width;
    unsigned v = 0;
    if (bit_offset % 8 == 0) {
        for (unsigned b = 0; b < w / 8; ++b) {
            v |= unsigned{data[bit_offset / 8 + b]} << (8 * b);
        }
        return v;
    }
    for (unsigned k = 0; k < w; ++k) {
        const std::uint64_t bit = bit_offset + k;
        v |= ((data[bit / 8] >> (bit % 8)) & 1u) << k;
    }
    return v;
}

unsigned PGME_PFL_ALGORITHM::get_next_page_offset(unsigned address, unsigned length,
                                                  unsigned op_mask, unsigned device_index) {
    unsigned best = 0;
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        if (!is_pfl_element(e) ||
            (device_index != DEFAULT_STATE && device_index != e->get_position())) {
            continue;
        }
        const PGM_DEVICE* device = e->get_sec_device(m_flash_index);
        if (!device || !is_family_set(device->get_user_family_type())) {
            continue;
        }
        for (unsigned c = 0; c < e->get_n_children(); ++c) {
            if (e->children()[c].kind != 4) {
                continue;
            }
            const unsigned mask = e->get_child_operation_mask(c);
            if (mask == 0 || (mask & op_mask) == 0) {
                continue;
            }
            std::uint64_t start, end;
            page_range(e, c, start, end);
            if (start >= std::uint64_t{address} + length || end <= address) {
                continue;
            }
            const unsigned d = static_cast<unsigned>(start) - address;
            if (d != 0 && (best == 0 || d < best)) {
                best = d;
            }
        }
    }
    return best;
}

// ---- erase and status polls --------------------------------------------------------------

unsigned PGME_PFL_ALGORITHM::poll_status_register(unsigned timeout_us, bool program, bool report,
                                                  bool fast) {
    const unsigned w = flash().data_width;
    unsigned result = 2;
    bool ok = sld_ok(sld_node_flush(m_node));
    if (ok && !fast && m_standard_command_set) {
        ok = write_flash_data(0x70);
    } else if (ok) {
        ok = node_ir(kRead);
    }
    const unsigned n = (timeout_us + 9) / 1000000;
    const unsigned reads = fast ? std::max(1u, timeout_us / 100) : 99;
    const unsigned wait = fast ? 100 : n * 10000;
    std::uint64_t value = 0;
    bool ready = false;
    for (unsigned i = 0; ok && i < reads && !ready; ++i) {
        if (wait != 0) {
            ok = sld_ok(sld_node_delay(m_node, wait));
        }
        ok = ok && node_dr(w + 1, 0, &value, false) && sld_ok(sld_node_flush(m_node));
        ready = ok && ((value >> 8) & 1) && (!m_virtual_32 || ((value >> 24) & 1));
    }
    if (ready && w == 32 && !m_virtual_32) {
        ok = node_dr(w + 1, 0, &value, false) && sld_ok(sld_node_flush(m_node));
    }
    if (ok && ready) {
        result = 0;
        const unsigned d = m_device_index + 1;
        if (!program && (((value >> 6) & 1) || (m_virtual_32 && ((value >> 22) & 1)))) {
            if (report) {
                pgme_post(make_EPGME_OPERATION_FAILED_FOR_DEVICE("Erase", d));
            }
            result = 3;
        } else if (program && (((value >> 5) & 1) || (m_virtual_32 && ((value >> 21) & 1)))) {
            if (report) {
                pgme_post(make_EPGME_OPERATION_FAILED_FOR_DEVICE("Program", d));
            }
            result = 2;
        }
    }
    if (result != 0) {
        write_flash_data(0x50);
    }
    return result;
}

unsigned PGME_PFL_ALGORITHM::poll_dq7(unsigned timeout_us, bool program, bool report) {
    if (node_ir(kRead)) {
        const unsigned step = timeout_us < 100 ? timeout_us : ((timeout_us / 100 + 9) / 10) * 100;
        unsigned remaining = timeout_us;
        for (;;) {
            const unsigned wait = std::min(step, remaining);
            remaining -= wait;
            std::uint64_t value = 0;
            const bool ok = sld_ok(sld_node_delay(m_node, wait)) &&
                            node_dr(flash().data_width + 1, 0, &value, false) &&
                            sld_ok(sld_node_flush(m_node));
            if (!ok) {
                return 1;
            }
            if ((value >> 8) & 1) {
                return 0;
            }
            if (remaining == 0) {
                break;
            }
        }
    }
    if (report) {
        pgme_post(make_EPGME_OPERATION_FAILED_FOR_DEVICE(program ? "Program" : "Erase",
                                                         m_device_index + 1));
    }
    return 1;
}

unsigned PGME_PFL_ALGORITHM::erase_block() {
    unsigned result = 7;
    for (unsigned attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1) {
            pgme_debug("erased twice");
        }
        unsigned timeout = attempt == 0 ? 1500000 : 5000000;
        const bool report = attempt == 1;
        const unsigned errors = m_errors;
        unsigned r;
        if (flash().command_set == CMD_TALVO) {
            if (!set_address(kAll, kAddress)) {
                return result;
            }
            if (m_block_lock && !(write_flash_data(0x60) && write_flash_data(0xD0))) {
                return result;
            }
            if (m_standard_command_set) {
                write_flash_command(0x55, 0x20);
                set_address(kAll, kAddress);
                write_flash_data(0xD0);
                // A lost command would leave the poll reading an old status.
                if (m_errors != errors) {
                    return result;
                }
                timeout = 60000000;
            } else {
                if (!(write_flash_data(0x20) && write_flash_data(0xD0))) {
                    return result;
                }
                if (m_performance_command_set) {
                    timeout = 2000000;
                }
            }
            r = poll_status_register(timeout, false, report, false);
        } else if (flash().command_set == CMD_AMD) {
            if (!(write_flash_command(0x555, 0xAA) && write_flash_command(0x2AA, 0x55) &&
                  write_flash_command(0x555, 0x80) && write_flash_command(0x555, 0xAA) &&
                  write_flash_command(0x2AA, 0x55) && set_address(kAll, kAddress) &&
                  write_flash_data(0x30))) {
                return result;
            }
            r = poll_dq7(timeout, false, report);
        } else {
            return 7;
        }
        result = r;
        if (r == 0) {
            return 0;
        }
        // A hub failure is not a flash that needs a second try.
        if (m_errors != errors) {
            return result;
        }
    }
    return result;
}

// ---- erase and program passes --------------------------------------------------------------

bool PGME_PFL_ALGORITHM::check_flash_size(unsigned device_index) {
    (void)device_index;
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        if (!op_mask_at(e->get_position()).active) {
            continue;
        }
        PGME_ASSERT(e->get_bitfield() != NULL &&
                    e->get_bitfield()->get_sec_base_address(m_flash_index) != NULL);
        PGME_ASSERT(e->get_n_children() > 0);
        const PGM_DEVICE* device = e->get_sec_device(m_flash_index);
        PGME_ASSERT(device != NULL);
        const std::uint64_t F = device->get_flash_bits();
        PGME_ASSERT(F == e->get_bitfield()->get_sec_bit_size(m_flash_index));
        m_file_device_size = F;
        // The address register may be 34 bits long: the IP's reach needs 64 bits.
        const std::uint64_t I = std::uint64_t{flash().data_width} << get_address_width();
        const std::uint64_t C = m_flash_size_bits.at(m_flash_index);
        auto mbit = [](std::uint64_t bits) { return static_cast<unsigned>(bits >> 20); };
        if (C > F) {
            post(make_WPGME_WARN_POF_SIZE_IS_SMALLER_THAN_CFI_FLASH_SIZE(mbit(F), mbit(C),
                                                                         e->get_position() + 1));
        }
        if (F > I) {
            pgme_post(make_EPGME_IP_POF_SIZE_MISMATCH(mbit(F), mbit(I)));
            return false;
        }
        if (F > C) {
            pgme_post(make_EPGME_CFI_POF_SIZE_MISMATCH(mbit(F), mbit(C)));
            return false;
        }
        if (C > I) {
            if (I == 0) {
                pgme_post(make_EPGME_CFI_IP_SIZE_MISMATCH(mbit(C), 0));
                return false;
            }
            unsigned n = 0;
            for (std::uint64_t i = I; i < C; i <<= 1) {
                ++n;
            }
            post(make_WPGME_WARN_CFI_IP_SIZE_MISMATCH(mbit(C), mbit(I), n));
        }
        const unsigned made_for = e->get_bitfield()->get_sec_pfl_ip_version(m_flash_index);
        if (made_for > g_pfl_ip_version.load()) {
            pgme_post(make_EPGME_OPERATION_FAILED_FOR_DEVICE(
                format("continue - POF created for PFL version %d but PFL IP is version %d -",
                       made_for, static_cast<unsigned>(g_pfl_ip_version)),
                e->get_position() + 1));
            return false;
        }
    }
    return true;
}

bool PGME_PFL_ALGORITHM::state_machine_allowed() const {
    const unsigned v = g_pfl_ip_version;
    return v >= 5 && v != 6 && !g_pfl_settings.default_mode && (!m_fast_cable || v >= 8);
}

unsigned PGME_PFL_ALGORITHM::program(unsigned device_index, bool program) {
    const unsigned errors = m_errors;
    for (unsigned f : m_active_flash_location) {
        m_flash_index = f;
        set_active_device(kAll, kAll, device_index, false, false);
        if (!check_flash_size(device_index)) {
            return 0;
        }
    }
    if (program) {
        pgme_post(make_IPGME_PERFORMING_PROGRAM());
    } else {
        pgme_post(make_IPGME_PERFORMING_ERASE("CFI Flash"));
    }
    unsigned result = 0;
    bool failed = false;
    for (unsigned f : m_active_flash_location) {
        m_flash_index = f;
        if (!select_flash(f)) {
            failed = true;
            continue;
        }
        PGME_PFL_FLASH_INFO& fi = flash();
        if (!program) {
            result = program_flash(device_index, false);
        } else if (m_performance_command_set) {
            if (state_machine_allowed() && !cfg_is_on("PGME_PFL_Q26_AREA_PROGRAMMING", true)) {
                // The state machine takes at most 64-byte buffers: shorter times to match.
                m_saved_buffer_size = fi.buffer_size;
                unsigned factor = 1;
                if (fi.buffer_size >= 128) {
                    fi.buffer_size = 64;
                    factor = m_saved_buffer_size / 64;
                }
                fi.max_program_time /= factor;
                fi.typical_program_time /= factor;
                result = program_flash_fifo(device_index, true, true);
            } else {
                result = program_flash_0200(device_index);
            }
        } else if (state_machine_allowed() && fi.buffer_size < 128) {
            result = program_flash_fifo(device_index, true, false);
        } else {
            result = program_flash(device_index, true);
        }
        failed = failed || result == 0;
    }
    return failed || m_errors != errors ? 0 : result;
}

namespace {

// Bytes of [a, a + step) up to and including the last one that is not 0xFF, rounded up to even.
unsigned used_bytes(const std::uint8_t* data, std::uint64_t size, unsigned a, unsigned step) {
    if (!data) {
        return 0;
    }
    unsigned n = 0;
    for (unsigned i = step; i > 0; --i) {
        if (a + i - 1 < size && data[a + i - 1] != 0xFF) {
            n = i;
            break;
        }
    }
    return (n + 1) & ~1u;
}

}  // namespace

unsigned PGME_PFL_ALGORITHM::program_flash(unsigned device_index, bool program) {
    const unsigned ops = program ? PGM_OP_PROGRAM : (PGM_OP_PROGRAM | PGM_OP_ERASE);
    const bool p0200 = program && m_performance_command_set;
    if (p0200) {
        PGME_ASSERT(m_flash.at(m_flash_index).command_set == PGME_PFL_ALGORITHM::CMD_TALVO);
    }
    reset_progress();
    set_active_device(kAll, ops, device_index, false, false);
    std::uint64_t total64 = 0;
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        if (op_mask_at(e->get_position()).active) {
            const std::uint64_t bits =
                e->get_bitfield() ? e->get_bitfield()->get_sec_bit_size(m_flash_index) : 0;
            PGME_ASSERT((bits % 8) == 0);
            total64 = std::max(total64, bits / 8);
        }
    }
    const unsigned total = static_cast<unsigned>(total64);
    const bool skip_empty_32 = cfg_is_on("PGME_PFL_FLASH_SKIP_EMPTY_DATA", false);
    unsigned a = 0;
    for (;;) {
        if (get_user_stop()) {
            return 0;
        }
        if (a >= total) {
            return n_active(ops, false, false, device_index);
        }
        PGME_ASSERT((a % 2) == 0);
        unsigned step = 0, count = 0, tail = 0, block_end = 0;
        PGM_CHAIN_ELEMENT* element = nullptr;
        set_active_device(kAll, ops, device_index, false, false);
        for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
            const unsigned pos = e->get_position();
            if (!op_mask_at(pos).active) {
                m_address[pos] = kAll;
                continue;
            }
            element = e;
            if (a == 0) {
                pgme_post(make_IPGME_JBI_MESSAGE(
                    format(program ? "programming flash device %d (%s) at device chain position %d"
                                   : "erasing flash device %d (%s) at device chain position %d",
                           m_flash_index + 1, flash().name.c_str(), pos + 1)));
            }
            m_device_index = pos;
            block_end = get_next_erase_block(a);
            step = block_end - a;
            if (!program) {
                count = step;
            } else if (flash().data_width == 32 && !skip_empty_32) {
                count = step;
            } else {
                count = used_bytes(page_data(e), page_bytes(e), a, step);
            }
            tail = step - count;
            m_address[pos] = a / 2;
        }
        if (!set_active_device(a, ops, device_index, false, false)) {
            const unsigned d = get_next_page_offset(a, step, ops, device_index);
            if (d == 0 || step == 0) {
                a += step != 0 ? step : 2;
            } else {
                a += d;
                pgme_post(make_IPGME_JBI_MESSAGE(
                    format("block at address 0x%08X is not aligned on flash block boundary", a)));
            }
            set_percent_complete_coarse(a, total);
            continue;
        }
        if (!program) {
            pgme_post(
                make_IPGME_JBI_MESSAGE(format("erasing flash memory at byte address 0x%08X", a)));
            if (erase_block() != 0) {
                return 0;
            }
        } else if (count != 0) {
            if (flash().mode == MOD_WORD || a % 0x10000 == 0) {
                pgme_post(make_IPGME_JBI_MESSAGE(
                    format("programming flash memory at byte address 0x%08X", a)));
            }
            if (!program_step(element, a, step, count, tail, block_end, p0200)) {
                return 0;
            }
        }
        a += step;
        set_percent_complete_coarse(a, total);
    }
}

unsigned PGME_PFL_ALGORITHM::program_flash_0200(unsigned device_index) {
    PGME_ASSERT(flash().mode == PGME_PFL_ALGORITHM::MOD_BUFF);
    return program_flash(device_index, true);
}

bool PGME_PFL_ALGORITHM::program_step(PGM_CHAIN_ELEMENT* element, unsigned a, unsigned& step,
                                      unsigned count, unsigned tail, unsigned block_end,
                                      bool p0200) {
    PGME_PFL_FLASH_INFO& f = flash();
    const unsigned w = f.data_width / 8;
    const bool talvo = f.command_set == CMD_TALVO;
    const bool word = f.mode == MOD_WORD;
    if (f.mode != MOD_WORD && f.mode != MOD_BUFF) {
        PGME_INTERNAL_ERROR("unknown programming mode");
    }
    if (!word) {
        step = std::min(step, f.buffer_size);
        count = std::min(count, step);
    }
    bool ok = true;
    if (p0200) {
        ok = set_address(kAll, kAddress) && write_flash_data(0x60) && write_flash_data(0xD0) &&
             write_flash_data(0xE9) && write_flash_data(count / w - 1);
    } else if (talvo && word) {
        if (m_block_lock) {
            ok = set_address(kAll, kAddress) && write_flash_data(0x60) && write_flash_data(0xD0);
        }
    } else if (!talvo && !word) {
        ok = write_flash_command(0x555, 0xAA) && write_flash_command(0x2AA, 0x55);
    } else if (!talvo && word) {
        ok = write_flash_command(0x555, 0xAA) && write_flash_command(0x2AA, 0x55) &&
             write_flash_command(0x555, 0x20);
    }
    if (!ok) {
        return false;
    }
    const std::uint8_t* data = page_data(element);
    const unsigned word_cmd = talvo && (!m_standard_command_set || m_block_lock) ? 0x40 : 0xA0;
    const int n_retry = g_pfl_settings.pgm_n_retry;
    unsigned pulse = f.typical_program_time;
    int retry = 0;
    for (;;) {
        if (!p0200) {
            ok = set_address(kAll, kAddress);
            if (ok && !word) {
                if (talvo && m_standard_command_set) {
                    ok = write_flash_command(0xAA, 0xE8) && set_address(kAll, kAddress);
                } else {
                    ok = write_flash_data(talvo ? 0xE8 : 0x25);
                }
                ok = ok && write_flash_data(count / w - 1);
            }
        }
        for (unsigned off = 0; ok && off < count; off += w) {
            if (word && !p0200) {
                ok = write_flash_data(word_cmd);
            }
            const std::uint64_t datum = get_flash_word(std::uint64_t{a + off} * 8, data);
            const bool last = off + w >= count;
            ok = ok && node_ir(kWrite) &&
                 node_dr(f.data_width + 1, (datum << 1) | (last ? 1 : 0), nullptr);
            if (ok && word && !p0200) {
                ok = sld_ok(sld_node_delay(m_node, pulse));
            }
        }
        if (p0200) {
            ok = ok && write_flash_data(0xD0);
            return ok && poll_status_register(f.max_program_time, true, true, true) == 0;
        }
        if (ok && !word) {
            ok = write_flash_data(talvo ? 0xD0 : 0x29) && sld_ok(sld_node_delay(m_node, pulse));
        }
        if (!ok) {
            return false;
        }
        unsigned r = 0;
        if (f.check_status) {
            const bool polled = talvo && (!m_standard_command_set || m_block_lock) &&
                                (word || a + count + tail >= block_end);
            if (polled) {
                r = poll_status_register(pulse, true, retry == n_retry - 1, false);
            } else if (!word) {
                // Its value is not looked at: no capture, so no round trip per buffer.
                if (!(node_ir(kRead) && node_dr(f.data_width + 1, 1, nullptr))) {
                    return false;
                }
            }
        }
        if (r == 0) {
            break;
        }
        ++retry;
        if (retry == 1) {
            if (n_retry <= 1) {
                return false;
            }
            pulse = f.max_program_time ? f.max_program_time : 2 * f.typical_program_time;
        } else {
            if (retry >= n_retry) {
                return false;
            }
            pulse += f.max_program_time ? f.max_program_time : f.typical_program_time;
        }
        pgme_debug("programming block again with %dus pulse", pulse);
    }
    if (!talvo && word) {
        return write_flash_data(0x90) && write_flash_data(0x00);
    }
    return true;
}

// ---- verify and blank check ------------------------------------------------------------------

bool PGME_PFL_ALGORITHM::read_crc(std::uint32_t word_address, unsigned* crc) {
    const PGME_PFL_FLASH_INFO& f = flash();
    bool ok = select_flash(m_flash_index) && set_address(word_address, kAddress) &&
              write_flash_data(f.command_set == CMD_TALVO ? 0xFF : 0xF0) && node_ir(kRead);
    const bool slow = m_fast_cable && (f.data_width == 8 || m_extra_rti_clocks >= 2);
    ok = node_ir(slow ? kCrcSlow : kCrc) && ok;
    ok = sld_ok(sld_node_rti(m_node, slow ? 6154 : 4106)) && ok;
    ok = node_ir(kCrcResult) && ok;
    if (!ok) {
        return false;
    }
    std::uint64_t value = 0;
    // A failed read must not pass for a CRC of 0.
    if (!node_dr(16, 0, &value) || !sld_ok(sld_node_flush(m_node))) {
        return false;
    }
    *crc = static_cast<unsigned>(value & 0xFFFF);
    return true;
}

unsigned PGME_PFL_ALGORITHM::verify(unsigned device_index, bool verify) {
    const bool crc_requested = (cfg_get_user_ini_int_value(92) & 0x100) != 0 || m_crc_verify;
    const bool crc = g_pfl_ip_version >= 6 && crc_requested && !m_performance_command_set;
    return verify_flashes(device_index, verify, crc);
}

unsigned PGME_PFL_ALGORITHM::verify_flashes(unsigned device_index, bool verify, bool crc) {
    const unsigned mask = verify ? PGM_OP_VERIFY : PGM_OP_BLANK_CHECK;
    const unsigned errors = m_errors;
    for (unsigned f : m_active_flash_location) {
        m_flash_index = f;
        set_active_device(kAll, kAll, device_index, false, false);
        if (!check_flash_size(device_index)) {
            return 0;
        }
    }
    reset_progress();
    const char* what = verify ? "verify" : "blank check";
    const unsigned block = crc ? kCrcBlock : kReadBackBlock;
    bool failed = false;
    std::uint64_t total = 0, a = 0;
    for (PGM_CHAIN_ELEMENT* element : *device_chain()) {
        const unsigned pos = element->get_position();
        if (device_index != DEFAULT_STATE && device_index != pos) {
            continue;
        }
        set_active_device(kAll, mask, device_index, true, true);
        if (!op_mask_at(pos).active) {
            continue;
        }
        PGME_ASSERT(m_active_flash_location.size() != 0);
        for (unsigned f : m_active_flash_location) {
            m_flash_index = f;
            set_active_device(kAll, mask, device_index, false, false);
            if (!select_flash(f)) {
                failed = true;
                continue;
            }
            if (!op_mask_at(pos).active) {
                continue;
            }
            const std::uint64_t bits = page_bytes(element) * 8;
            PGME_ASSERT((bits % 8) == 0);
            total = bits / 8;
            if (!lock_node()) {
                failed = true;
                continue;
            }
            const std::uint8_t* data = page_data(element);
            const PGME_PFL_FLASH_INFO& fi = flash();
            bool counted = false, flash_failed = false;
            std::vector<std::uint8_t> expected, read;
            for (a = 0; a < total; a += block) {
                if (get_user_stop()) {
                    flash_failed = true;
                    counted = false;
                    break;
                }
                bool counts =
                    set_active_device(static_cast<unsigned>(a), mask, device_index, false, false);
                if (!counts) {
                    const unsigned d =
                        get_next_page_offset(static_cast<unsigned>(a), block, mask, device_index);
                    counts = d != 0 && set_active_device(static_cast<unsigned>(a + d), mask,
                                                         device_index, false, false);
                }
                if (!counts) {
                    continue;
                }
                if (!counted) {
                    counted = true;
                    pgme_post(make_IPGME_JBI_MESSAGE(
                        format("%s on flash device %d (%s) at device chain position %d", what,
                               f + 1, fi.name.c_str(), pos + 1)));
                    if (verify) {
                        pgme_post(make_IPGME_PERFORMING_VERIFY(crc ? "CRC " : ""));
                    } else {
                        pgme_post(make_IPGME_PERFORMING_BLANK_CHECK());
                    }
                }
                const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(block, total - a));
                expected.assign(n, 0xFF);
                if (verify && data) {
                    std::memcpy(expected.data(), data + a, n);
                }
                if (crc) {
                    unsigned got = 0;
                    expected.resize(kCrcBlock, 0xFF);
                    if (!read_crc(static_cast<unsigned>(a / 2), &got)) {
                        flash_failed = true;
                        break;
                    }
                    if (got != crc16(expected.data(), expected.size())) {
                        pgme_post(make_EPGME_OPERATION_FAILED_FOR_DEVICE(
                            format("%s (Block 0x%08X-0x%08X)", verify ? "Verify" : "Blank-Check",
                                   static_cast<unsigned>(a), static_cast<unsigned>(a + kCrcBlock)),
                            pos + 1));
                        flash_failed = true;
                        break;
                    }
                } else {
                    std::uint64_t cmd_byte = 0;
                    if (fi.dual_die && a >= total / 2) {
                        cmd_byte = total / 2;
                    } else if (m_performance_command_set) {
                        cmd_byte = a;
                    }
                    const std::uint32_t cmd_addr = static_cast<std::uint32_t>(
                        fi.data_width == 32 ? cmd_byte / 4 : cmd_byte / 2);
                    if (!read_flash_block(read, static_cast<unsigned>(a), n, false,
                                          fi.command_set == CMD_TALVO ? 0xFF : 0xF0, cmd_addr,
                                          nullptr)) {
                        flash_failed = true;
                        break;
                    }
                    for (unsigned i = 0; i < n; ++i) {
                        if (verify ? read[i] != expected[i] : read[i] < 0xFF) {
                            pgme_post(make_EPGME_OPERATION_FAILED_FOR_DEVICE(
                                format("%s (address 0x%08X) ", verify ? "Verify" : "Blank-Check",
                                       static_cast<unsigned>(a + i)),
                                pos + 1));
                            flash_failed = true;
                            break;
                        }
                    }
                    if (flash_failed) {
                        break;
                    }
                }
                set_percent_complete_coarse(static_cast<unsigned>(std::min(a + block, total)),
                                            static_cast<unsigned>(total));
            }
            if (!flash_failed && counted) {
                const char* ok_text = verify ? (crc ? "verify on flash device %d  (%s) at device "
                                                      "chain position %d is successful"
                                                    : "verify on flash device %d (%s) at device "
                                                      "chain position %d is successful")
                                             : "blank check on flash device %d (%s) at device "
                                               "chain position %d is successful";
                pgme_post(make_IPGME_JBI_MESSAGE(format(ok_text, f + 1, fi.name.c_str(), pos + 1)));
            }
            failed = failed || flash_failed;
        }
    }
    if (total >= 100) {
        set_percent_complete_coarse(static_cast<unsigned>(total), static_cast<unsigned>(total));
    }
    if (failed || m_errors != errors) {
        return 0;
    }
    return n_active(mask, false, false, device_index);
}

// ---- examine -----------------------------------------------------------------------------

unsigned PGME_PFL_ALGORITHM::examine(unsigned device_index) {
    if (m_flash.empty()) {
        return 0;
    }
    const unsigned errors = m_errors;
    bool ok = lock_node();
    set_percent_complete(0);
    set_active_device(kAll, PGM_OP_EXAMINE, device_index, true, true);
    if (active_element()) {
        PGME_ASSERT(m_active_flash_location.size() != 0);
    }
    for (unsigned f : m_active_flash_location) {
        m_flash_index = f;
        set_active_device(kAll, PGM_OP_EXAMINE, device_index, false, false);
        ok = select_flash(f) && ok;
        PGM_CHAIN_ELEMENT* element = active_element();
        if (!element) {
            continue;
        }
        const PGM_DEVICE* device = element->get_sec_device(f);
        PGME_ASSERT(device != NULL);
        const std::uint64_t bits = device->get_flash_bits();
        PGME_ASSERT((bits % 8) == 0);
        const std::uint64_t size = bits / 8;
        const PGME_PFL_FLASH_INFO& fi = flash();
        const unsigned words = 65536 / fi.data_width;
        std::vector<std::uint8_t> image(size, 0);
        pgme_post(make_IPGME_JBI_MESSAGE(
            format("examine on flash device %d (%s) at device chain position %d", f + 1,
                   fi.name.c_str(), element->get_position() + 1)));
        pgme_post(make_IPGME_PERFORMING_EXAMINE());
        for (std::uint64_t offset = 0; ok && offset < size; offset += kReadBackBlock) {
            if (get_user_stop()) {
                ok = false;
                break;
            }
            // A block that no page with the examine operation covers is passed over.
            if (!set_active_device(static_cast<unsigned>(offset), PGM_OP_EXAMINE, device_index,
                                   false, false)) {
                continue;
            }
            ok = set_address(static_cast<unsigned>(offset / 2), kAddress) &&
                 write_flash_data(fi.command_set == CMD_TALVO ? 0xFF : 0xF0) && node_ir(kRead);
            std::vector<std::uint64_t> got(words);
            for (unsigned i = 0; ok && i < words; ++i) {
                ok = node_dr(fi.data_width + 1, 0, &got[i], false);
            }
            ok = sld_ok(sld_node_flush(m_node)) && ok;
            for (auto& word : got) {
                word >>= 1;
            }
            if (ok) {
                const unsigned bpw = fi.data_width / 8;
                for (unsigned i = 0; i < got.size(); ++i) {
                    for (unsigned b = 0; b < bpw; ++b) {
                        const std::uint64_t at = offset + std::uint64_t{i} * bpw + b;
                        if (at < size) {
                            image[at] = static_cast<std::uint8_t>(got[i] >> (8 * b));
                        }
                    }
                }
            }
            set_percent_complete_coarse(
                static_cast<unsigned>(std::min(offset + kReadBackBlock, size)),
                static_cast<unsigned>(size));
        }
        if (ok) {
            element->set_sfl(false);
            element->set_has_pfl_child(true);
            element->set_has_qpfl_child(false);
            PGMIO_BITFIELD* bf = element->get_bitfield();
            if (!bf || bf->get_sec_bit_size(f) != bits) {
                auto* fresh = new PGMIO_BITFIELD("PGME", bits);
                element->set_bitfield(fresh);
                bf = fresh;
            }
            bf->init_sec_bitfield(image.data(), f);
            unsigned k = 0;
            for (unsigned c = 0; c < element->get_n_children(); ++c) {
                if (element->children()[c].kind == 4 &&
                    element->get_child_user_display_name(c).find("CFI") != std::string::npos) {
                    if (k++ == f) {
                        element->set_child_operation_mask(c, PGM_OP_EXAMINE);
                        break;
                    }
                }
            }
        }
    }
    return ok && m_errors == errors ? 1 : 0;
}

// ---- end ---------------------------------------------------------------------------------

bool PGME_PFL_ALGORITHM::set_node_instruction_jtag(ZEP_OPEN** opens, unsigned code) {
    if (code == m_node_instruction) {
        return true;
    }
    m_node_instruction = code;
    // The hub's instruction register: the node instruction, then the node's hub address.
    const unsigned bits = m_hub_ir_bits + m_node_address_bits;
    std::vector<PGM_BIT_ARRAY> arrays(device_chain()->size(), PGM_BIT_ARRAY(1, true));
    std::vector<const PGM_BIT_ARRAY*> list(device_chain()->size(), nullptr);
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        const unsigned pos = e->get_position();
        if (op_mask_at(pos).active) {
            arrays[pos].init_array(bits);
            arrays[pos].set_data_in_dword(0, m_hub_ir_bits, (code & 0x1F) | 0x20);
            arrays[pos].set_data_in_dword(m_hub_ir_bits, m_node_address_bits, m_node_address);
        }
        list[pos] = &arrays[pos];
    }
    if (m_jtag_instruction != kJtagUserIr) {
        m_jtag_instruction = kJtagUserIr;
        if (!load_instruction(kJtagUserIr, 1)) {
            ++m_errors;
            return false;
        }
    }
    if (!m_jtag_chain->load_dr(list, 1, opens, 1)) {
        ++m_errors;
        return false;
    }
    return true;
}

bool PGME_PFL_ALGORITHM::write_ip_control_jtag(ZEP_OPEN** opens, bool request, bool configure,
                                               bool bit22) {
    if (!set_node_instruction_jtag(opens, kControl)) {
        return false;
    }
    const unsigned width = g_pfl_info_dr_width;
    const std::uint32_t v = (request ? 1u : 0u) | (configure ? 2u : 0u) | (bit22 ? 1u << 22 : 0u) |
                            (width == 32 ? (m_flash_index & 0xF) << 27 : 0u);
    const std::size_t n = device_chain()->size();
    std::vector<PGM_BIT_ARRAY> in(n, PGM_BIT_ARRAY(1, true)), out(n, PGM_BIT_ARRAY(1));
    std::vector<const PGM_BIT_ARRAY*> tdi(n, nullptr);
    std::vector<PGM_BIT_ARRAY*> tdo(n, nullptr);
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        const unsigned pos = e->get_position();
        if (op_mask_at(pos).active) {
            in[pos].init_array(width);
            in[pos].set_data_in_dword(0, width, v);
            out[pos].init_array(width);
        }
        tdi[pos] = &in[pos];
        tdo[pos] = &out[pos];
    }
    if (m_jtag_instruction != kJtagUserDr) {
        m_jtag_instruction = kJtagUserDr;
        if (!load_instruction(kJtagUserDr, 1)) {
            ++m_errors;
            return false;
        }
    }
    if (!m_jtag_chain->swap_dr(tdi, tdo, 1, opens, 1)) {
        ++m_errors;
        return false;
    }
    if (ZEP_ERROR e = zep_flush(opens[0])) {
        ++m_errors;
        report_zep_error(e);
        return false;
    }
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        const unsigned pos = e->get_position();
        if (op_mask_at(pos).active) {
            const std::uint32_t cap = out[pos].get_data_in_dword(0, width);
            m_pfl_ip_size = 19 + ((cap >> 3) & 7);
            m_access_granted = ((cap >> 2) & 1) == (g_pfl_ip_version != 0 ? 1u : 0u);
        }
    }
    return true;
}

bool PGME_PFL_ALGORITHM::write_flash_data_jtag(ZEP_OPEN** opens, std::uint8_t data) {
    if (!set_node_instruction_jtag(opens, kWrite)) {
        return false;
    }
    const unsigned w = flash().data_width;
    std::uint64_t d = data;
    if (m_virtual_32) {
        d |= d << 16;
    }
    const std::size_t n = device_chain()->size();
    std::vector<PGM_BIT_ARRAY> arrays(n, PGM_BIT_ARRAY(1, true));
    std::vector<const PGM_BIT_ARRAY*> list(n, nullptr);
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        const unsigned pos = e->get_position();
        if (op_mask_at(pos).active) {
            arrays[pos].init_array(w + 1);
            const std::uint64_t v = (d << 1) | 1;
            arrays[pos].set_data_in_dword(0, std::min(32u, w + 1), static_cast<std::uint32_t>(v));
            if (w + 1 > 32) {
                arrays[pos].set_data_in_dword(32, w + 1 - 32, static_cast<std::uint32_t>(v >> 32));
            }
        }
        list[pos] = &arrays[pos];
    }
    if (m_jtag_instruction != kJtagUserDr) {
        m_jtag_instruction = kJtagUserDr;
        if (!load_instruction(kJtagUserDr, 1)) {
            ++m_errors;
            return false;
        }
    }
    if (!m_jtag_chain->load_dr(list, 1, opens, 1)) {
        ++m_errors;
        return false;
    }
    return true;
}

bool PGME_PFL_ALGORITHM::claim_devices() {
    PGM_CHAIN_ELEMENT* first = active_element();
    if (!first) {
        return false;
    }
    std::vector<unsigned> codes;
    for (unsigned i = 0; i < PGM_INSTR_MAX; ++i) {
        const PGM_BIT_ARRAY& ir = first->instr(i);
        if (ir.size() == 0) {
            continue;
        }
        const unsigned code = ir.get_data_in_dword(0, std::min(10u, ir.size())) & 0x3FF;
        const unsigned all_ones = (1u << std::min(10u, ir.size())) - 1;
        if (code != PGM_INSTR_UNDEFINED && code != all_ones) {
            codes.push_back(code);
        }
    }
    if (!lock_devices(codes.data(), static_cast<unsigned>(codes.size()))) {
        ++m_errors;
        return false;
    }
    return true;
}

bool PGME_PFL_ALGORITHM::end(unsigned device_index) {
    const unsigned errors = m_errors;
    if (m_node != 0) {
        const SLD_ERROR u = sld_node_unlock(m_node);
        if (u != SLD_OK && u != SLD_ERR_NOT_LOCKED) {
            ++m_errors;
            report_sld_error(u);
        }
        sld_ok(sld_node_close(m_node));
        m_node = 0;
    }
    for (std::uint32_t& hub : m_hubs) {
        if (hub != 0) {
            sld_ok(sld_hub_close(hub));
            hub = 0;
        }
    }
    set_active_device(kAll, kAll, device_index, false, false);
    const bool claimed = claim_devices();
    std::vector<ZEP_OPEN*> opens(device_chain()->size(), nullptr);
    bool good = claimed;
    // Configuration from the programmed flash, first form: the loader's device reconfigures
    // on its configuration instruction.
    bool first_form = false;
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        const unsigned family = e->get_device() ? e->get_device()->get_family_type() : 0;
        if (!claimed || !e->get_initiate_config() || !op_mask_at(e->get_position()).active ||
            !e->get_pfl_ip_present() || (family != 14 && family != 15 && family != 17)) {
            continue;
        }
        first_form = true;
        if (get_locked_open_ids(opens.data())) {
            good = write_ip_control_jtag(opens.data(), true, false, false) &&
                   load_instruction(kJtagConfig, 1) && good;
            if (ZEP_ERROR z = zep_unlock(opens[0])) {
                ++m_errors;
                report_zep_error(z);
                good = false;
            }
        } else {
            ++m_errors;
            good = false;
        }
        break;
    }
    if (claimed && !first_form && m_ip_found && !device_chain()->empty() &&
        (*device_chain())[0]->get_initiate_config()) {
        if (set_active_device(kAll, kAll, DEFAULT_STATE, false, false)) {
            if (get_locked_open_ids(opens.data())) {
                if (good) {
                    good = write_ip_control_jtag(opens.data(), true, true, false);
                }
                if (ZEP_ERROR z = zep_unlock(opens[0])) {
                    ++m_errors;
                    report_zep_error(z);
                    good = false;
                }
            } else {
                ++m_errors;
                good = false;
            }
        }
    }
    // Leave the flash in read mode and the loader idle.
    if (claimed && good && m_ip_found && !m_flash.empty() &&
        set_active_device(kAll, kAll, device_index, false, false)) {
        if (get_locked_open_ids(opens.data())) {
            write_flash_data_jtag(opens.data(), flash().command_set == CMD_TALVO ? 0xFF : 0xF0) &&
                write_ip_control_jtag(opens.data(), true, false, false) &&
                set_node_instruction_jtag(opens.data(), 0);
            if (ZEP_ERROR z = zep_flush(opens[0])) {
                ++m_errors;
                report_zep_error(z);
            }
            if (ZEP_ERROR z = zep_unlock(opens[0])) {
                ++m_errors;
                report_zep_error(z);
            }
        } else {
            ++m_errors;
        }
    }
    const bool released = unlock_devices(true);
    // A closing step that failed has posted its error: the run is not a success.
    return released && m_errors == errors;
}

// ---- state-machine programming ------------------------------------------------------------

namespace {

// State-machine node instructions.
constexpr unsigned kSmEnter = 31;
constexpr unsigned kSmStart = 1;
constexpr unsigned kSmConfig = 13;
constexpr unsigned kSmDescriptor = 12;
constexpr unsigned kSmAddress = 11;
constexpr unsigned kSmAmdUnlock1 = 3;
constexpr unsigned kSmAmdUnlock2 = 4;
constexpr unsigned kSmAmdWord = 14;
constexpr unsigned kSmBuffer1 = 6;
constexpr unsigned kSmBuffer2 = 7;
constexpr unsigned kSmData = 5;
constexpr unsigned kSmTalvoConfirm = 8;
constexpr unsigned kSmAmdConfirm = 9;
constexpr unsigned kSmStatus = 10;
constexpr unsigned kSmLeave = 15;

}  // namespace

unsigned PGME_PFL_ALGORITHM::program_flash_fifo(unsigned device_index, bool program, bool p0200) {
    if (!program) {
        return 0;
    }
    PGME_PFL_FLASH_INFO& f = flash();
    if (f.max_program_time == 0) {
        f.max_program_time = 2 * f.typical_program_time;
    }
    const unsigned x = m_extra_rti_clocks;
    const unsigned word_wait = x == 2 ? 3600 : x == 3 ? 4800 : 2400;
    const unsigned ops = PGM_OP_PROGRAM;
    reset_progress();
    set_active_device(kAll, ops, device_index, false, false);
    std::uint64_t total64 = 0;
    PGM_CHAIN_ELEMENT* element = nullptr;
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        if (op_mask_at(e->get_position()).active) {
            const std::uint64_t bits =
                e->get_bitfield() ? e->get_bitfield()->get_sec_bit_size(m_flash_index) : 0;
            PGME_ASSERT((bits % 8) == 0);
            total64 = std::max(total64, bits / 8);
            element = e;
            pgme_post(make_IPGME_JBI_MESSAGE(
                format("programming flash device %d (%s) at device chain position %d",
                       m_flash_index + 1, f.name.c_str(), e->get_position() + 1)));
            m_device_index = e->get_position();
        }
    }
    const unsigned total = static_cast<unsigned>(total64);
    const bool talvo = f.command_set == CMD_TALVO;
    const bool buffer_mode = p0200 || f.mode == MOD_BUFF;
    const unsigned w = f.data_width / 8;
    const unsigned words = buffer_mode ? f.buffer_size / w : 0;
    const unsigned version = g_pfl_ip_version;
    unsigned config = buffer_mode ? (words + (talvo ? 3 : 5)) & 0xFF : 2;
    if (p0200) {
        config = ((words + 3) & 0xFF) | 1u << 10 | 1u << 12;
    } else {
        config |= (!talvo && !buffer_mode ? 3u : 0u) << 8;
        config |= (talvo && (!m_standard_command_set || m_block_lock) ? 1u : 0u) << 10;
        config |= (buffer_mode ? 0u : 1u) << 11;
        config |= (m_standard_command_set && !m_block_lock ? 1u : 0u) << 12;
    }
    config |= (x & 3) << 13;
    const unsigned config_bits = version <= 5 ? 12 : (version <= 7 ? 13 : 15);
    const unsigned descriptor = (p0200 ? 0xE9u : (talvo ? 0xE8u : 0x25u)) | ((words - 1) << 8);
    const unsigned descriptor_bits = version < 6 ? 16 : 32;
    const unsigned buffer_mask = buffer_mode ? f.buffer_size - 1 : 0;

    pgme_debug("entering state-machine-mode");
    bool ok = node_ir(kSmEnter) && node_ir(kSmStart) && node_ir(kSmConfig) &&
              node_dr(config_bits, config & ((1u << config_bits) - 1), nullptr);
    if (ok && buffer_mode) {
        ok = node_ir(kSmDescriptor) &&
             node_dr(descriptor_bits, descriptor_bits == 32 ? descriptor : (descriptor & 0xFFFF),
                     nullptr);
    }
    const PGME_PFL_SETTINGS& s = g_pfl_settings;
    const unsigned n_retry = static_cast<unsigned>(std::max(0, s.fifosm_n_retry));
    unsigned typical_count = 0, max_count = 0;
    bool typical_default = false, max_default = false;
    const std::uint8_t* data = element ? page_data(element) : nullptr;
    const std::uint64_t data_size = element ? page_bytes(element) : 0;
    unsigned block_start = 0, a = 0, page_offset = 0;
    while (ok && block_start < total) {
        PGME_ASSERT((a % 2) == 0);
        unsigned attempt = 1;
        bool reprogram = false;
        bool next_block = false;
        for (;;) {
            set_active_device(kAll, ops, device_index, false, false);
            unsigned block_end = block_start, block_size = 0;
            long remaining = 0;
            bool misaligned = false;
            for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
                const unsigned pos = e->get_position();
                if (!op_mask_at(pos).active) {
                    m_address[pos] = kAll;
                    continue;
                }
                block_end = get_next_erase_block(block_start);
                block_size = get_erase_block_size(block_start);
                remaining = static_cast<long>(
                                used_bytes(data, data_size, block_start, block_end - block_start)) -
                            static_cast<long>(page_offset);
                m_address[pos] = a / 2;
                misaligned = (a & buffer_mask) != 0;
            }
            if (!set_active_device(a, ops, device_index, false, false)) {
                const unsigned d = get_next_page_offset(
                    a, a == block_start ? block_size : block_end - a, ops, device_index);
                if (d == 0 || block_size == 0) {
                    a = block_start = block_end > block_start ? block_end : block_start + 2;
                    next_block = true;
                    break;
                }
                a += d;
                page_offset = a - block_start;
                pgme_post(make_IPGME_JBI_MESSAGE(format(
                    "block at byte address 0x%08X is not aligned on flash block boundary", a)));
                if (attempt > n_retry) {
                    ok = false;
                    break;
                }
                continue;
            }
            if (reprogram) {
                ++attempt;
            }
            // Delay: blocks that needed longer waits make later blocks start with them.
            if (max_count == static_cast<unsigned>(s.fifosm_third_attempts) && !max_default) {
                max_default = true;
                pgme_debug(
                    "%d or more previous blocks programming attempts using typical delay failed, "
                    "maximum delay is used as default value",
                    s.fifosm_third_attempts);
            } else if (typical_count == static_cast<unsigned>(s.fifosm_second_attempts) &&
                       !max_default) {
                typical_default = true;
                pgme_debug(
                    "%d or more previous blocks programming attempts using no delay failed, "
                    "typical delay is used as default value",
                    s.fifosm_second_attempts);
            }
            const unsigned typ = f.typical_program_time, mx = f.max_program_time;
            unsigned delay = 0;
            if (max_default) {
                delay = attempt == 1 ? mx : mx * attempt;
                ++max_count;
            } else if (typical_default) {
                if (attempt == 1) {
                    delay = typ;
                    ++typical_count;
                } else {
                    delay = attempt == 2 ? mx : mx * (attempt - 1);
                    ++max_count;
                }
            } else if (attempt == 1) {
                delay = 0;
            } else if (attempt == 2) {
                delay = typ;
                ++typical_count;
            } else {
                delay = mx * (attempt - 2);
                ++max_count;
            }
            if (reprogram) {
                pgme_debug("exiting state-machine-mode");
                ok = node_ir(kSmLeave);
                pgme_post(make_IPGME_JBI_MESSAGE(
                    format("erasing flash memory at byte address 0x%08X", block_start)));
                ok = ok && erase_block() == 0;
                if (!ok) {
                    break;
                }
                pgme_debug("entering state-machine-mode");
                ok = node_ir(kSmStart);
                pgme_debug("reprogramming block 0x%08X: block size 0x%X", block_start, block_size);
                pgme_debug(
                    "reprogramming attempt %d, using delay of %dus (typical delay attempts=%d, "
                    "maximum delay attempts=%d)",
                    attempt - 1, delay, typical_count, max_count);
            } else {
                pgme_debug("programming block 0x%08X: block size 0x%X, using delay of %dus",
                           block_start, block_size, delay);
            }
            pgme_post(
                make_IPGME_JBI_MESSAGE(format("%s flash memory at byte address 0x%08X",
                                              reprogram ? "reprogramming" : "programming", a)));
            ok = ok && set_address(kAll, kSmAddress) && node_ir(kSmStart);
            unsigned writes = 0;
            unsigned buffer_end = a;
            if (ok && buffer_mode && !misaligned) {
                while (ok && remaining > 0 && a < block_end) {
                    ++writes;
                    buffer_end = a + f.buffer_size;
                    if (!talvo && !p0200) {
                        ok = node_ir(kSmAmdUnlock1) && node_ir(kSmAmdUnlock2);
                    }
                    ok = ok && node_ir(kSmBuffer1) && node_ir(kSmBuffer2) && node_ir(kSmData);
                    for (; ok && a < buffer_end; a += w) {
                        const std::uint64_t datum = get_flash_word(std::uint64_t{a} * 8, data);
                        ok = node_dr(f.data_width + 1, (datum << 1) | (a + w >= buffer_end ? 1 : 0),
                                     nullptr);
                    }
                    if (ok) {
                        ok = node_ir(talvo ? kSmTalvoConfirm : kSmAmdConfirm);
                        // Not looked at: the confirm needs no capture (and no round trip).
                        ok = ok && (node_dr(1, 1, nullptr), true);
                        if (ok && m_fast_cable) {
                            const unsigned clocks =
                                f.buffer_size * 192 * (x == 2 ? 3 : (x == 3 ? 4 : 2)) / 2;
                            ok = sld_ok(sld_node_rti(m_node, clocks));
                        }
                        sld_ok(sld_node_rti(m_node, get_wait_clocks(delay)));
                    }
                    remaining -= static_cast<long>(f.buffer_size);
                }
            } else if (ok) {
                if (!talvo && !p0200) {
                    ok = node_ir(kSmAmdUnlock1) && node_ir(kSmAmdUnlock2) && node_ir(kSmAmdWord);
                }
                ok = ok && node_ir(kSmData);
                const unsigned end = misaligned ? a - (a & buffer_mask) + f.buffer_size : block_end;
                const unsigned cmd =
                    p0200 || (talvo && (!m_standard_command_set || m_block_lock)) ? 0x40 : 0xA0;
                while (ok && remaining > 0 && a < end) {
                    ++writes;
                    const std::uint64_t datum = get_flash_word(std::uint64_t{a} * 8, data);
                    ok = node_dr(f.data_width + 1, (std::uint64_t{cmd} << 1) | 1, nullptr) &&
                         node_dr(f.data_width + 1, datum << 1, nullptr);
                    if (ok) {
                        sld_ok(sld_node_rti(m_node, get_wait_clocks(delay)));
                        if (misaligned) {
                            sld_ok(sld_node_rti(m_node, get_wait_clocks(100)));
                        }
                    }
                    remaining -= static_cast<long>(w);
                    if (ok && m_fast_cable) {
                        ok = sld_ok(sld_node_rti(m_node, word_wait));
                    }
                    a += w;
                }
                buffer_end = a;
            }
            if (ok && !talvo && !p0200) {
                pgme_debug("issuing unlock bypass reset command");
                ok = write_flash_data(0x90) && write_flash_data(0x00);
            }
            // Status: FULL, ERROR or a time-out asks for the block again.
            if (ok) {
                pgme_debug("synchronizing and checking status");
                ok = node_ir(kSmStatus);
            }
            bool again = false;
            if (ok) {
                std::uint64_t n;
                if (s.overwrite_fifosm_n_read_status) {
                    n = static_cast<std::uint64_t>(std::max(0, s.fifosm_n_read_status));
                } else {
                    // 64-bit, and at least one read when anything was sent: a limit of 0 would
                    // take the block as done unseen.
                    n = std::uint64_t{writes} * m_cable_mhz *
                        (f.max_program_time ? f.max_program_time : 1) / 8;
                    if (writes != 0 && n == 0) {
                        n = 1;
                    }
                }
                GEN_STOPWATCH watch(true, 7);
                std::uint64_t reads = 0;
                while (ok && reads < n) {
                    std::uint64_t v = 0;
                    const bool read = node_dr(3, 0, &v) && sld_ok(sld_node_flush(m_node));
                    ok = read;
                    ++reads;
                    if (!read) {
                        break;
                    }
                    if (v & 4) {
                        pgme_debug("FULL_BIT == 1");
                    }
                    if (v & 2) {
                        pgme_debug("DONE_BIT == 1");
                    }
                    if (v & 1) {
                        pgme_debug("ERROR_BIT == 1");
                    }
                    if (v & 4) {
                        pgme_debug(
                            "error: PGME_PFL_FIFOSM_FULL, scfifo is overloaded, operation aborted");
                        again = true;
                        break;
                    }
                    if ((v & 2) && (v & 1)) {
                        pgme_debug(
                            "error: PGME_PFL_FIFOSM_ERROR, programming operation failed with "
                            "error");
                        again = true;
                        break;
                    }
                    if (v & 2) {
                        pgme_debug("programming operation is successful");
                        break;
                    }
                    if (watch.lap_sec(1) > 60.0 || reads == n) {
                        watch.stop();
                        pgme_debug("error: PGME_PFL_TIMEOUT, programming operation time out (%ds)",
                                   60);
                        again = true;
                        break;
                    }
                    if (get_user_stop()) {
                        ok = false;
                    }
                }
                pgme_debug("status register is polled %d times (maximum is %d times)",
                           static_cast<int>(reads), static_cast<int>(n));
            }
            if (!ok) {
                break;
            }
            if (again) {
                reprogram = true;
                a = block_start + page_offset;
                if (attempt >= n_retry + 1) {
                    pgme_debug("reprogramming attempt(s) failed");
                    pgme_post(
                        make_EPGME_OPERATION_FAILED_FOR_DEVICE("Program", m_device_index + 1));
                    ok = false;
                    break;
                }
                if (get_user_stop()) {
                    ok = false;
                    break;
                }
                continue;
            }
            page_offset = 0;
            if (misaligned && buffer_end != block_end) {
                a = buffer_end;
            } else {
                block_start = a = block_end;
                next_block = true;
            }
            break;
        }
        (void)next_block;
        set_percent_complete_coarse(a, total);
        if (get_user_stop()) {
            ok = false;
        }
    }
    set_active_device(kAll, ops, device_index, false, false);
    pgme_debug("exiting state-machine-mode");
    if (ok && node_ir(kSmLeave)) {
        return n_active(ops, false, false, device_index);
    }
    return 0;
}
