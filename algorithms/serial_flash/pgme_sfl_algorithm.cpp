/*
 * Reads, erases, programs and checks serial flashes through a loader node in the FPGA, over one
 * JTAG chain. initialize opens and locks the chain and identifies loader and flash; erase, program
 * and the read-back methods follow; end gives the handle back. A command is built as one frame per
 * chain element in pdata, packed into one scan vector, and sent after a loader instruction has
 * selected its register; answers come back through vdata. The active flags in m_op_mask decide who
 * takes part in a scan, so methods narrow them for a while. The loader version picks between
 * basic, enhanced and speed-mode protocols.
 */
#include "serial_flash/pgme_sfl_algorithm.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_bitfield.h>
#include <modeno/gen_clock.h>
#include <pirule/sld.h>
#include <zofos/cfg.h>

#include "pgme_engine.h"
#include "pgme_messages.h"

namespace {

// Goes with the null capture pointer of the instruction scans: what the chain shifts out there is
// not looked at.
constexpr unsigned k_no_capture = 0;
constexpr unsigned k_unknown_family = 62;
// The pair that marks a hub node as the loader. It is compared in two places, with the hub
// library's node info in initialize and with the raw hub words in detect_sfl_hub_node, and both
// have to agree on it.
constexpr std::uint16_t k_hub_manufacturer = 0x6E;
constexpr std::uint8_t k_sfl_node_id = 4;
// Both sizes count bits, as image_bits and device_bit_size do: 0x10000000 is 256 * 2^20 and
// 0x1000000 is 16 * 2^20. Comparing one of them with a byte count would be off by a factor of
// eight.
constexpr std::uint32_t k_256_mbit = 0x10000000;
constexpr std::uint32_t k_16_mbit = 0x1000000;
// Given after each unprotect as a fixed delay, since unprotect itself returns without waiting for
// the flash to finish its register write.
constexpr unsigned k_unprotect_wait_us = 15000;
// Compared with a difference of whole seconds by "greater than", so the wait ends between 5 and 6
// seconds of real time.
constexpr unsigned k_grant_timeout_s = 5;

// Mirrors a byte by swapping nibbles, then bit pairs, then single bits: 0x06 becomes 0x60, then
// 0x90, then 0x60. It is needed because a scan shifts bit 0 of each byte first, while a serial
// flash takes opcodes and addresses most significant bit first.
std::uint8_t rev8(std::uint8_t v) {
    v = static_cast<std::uint8_t>((v & 0xF0) >> 4 | (v & 0x0F) << 4);
    v = static_cast<std::uint8_t>((v & 0xCC) >> 2 | (v & 0x33) << 2);
    return static_cast<std::uint8_t>((v & 0xAA) >> 1 | (v & 0x55) << 1);
}

// Mirrors the low n bits and drops what lies above them: rev_bits(0xC8, 8) turns 1100 1000 into
// 0001 0011, which is 0x13. n may go up to 32; more would shift past the width of the word.
std::uint32_t rev_bits(std::uint32_t v, unsigned n) {
    std::uint32_t r = 0;
    for (unsigned i = 0; i < n; ++i) {
        if (v & (1u << i)) {
            r |= 1u << (n - 1 - i);
        }
    }
    return r;
}

// Bits of v under mask, packed from bit 0 upward.
unsigned bit_extract(unsigned v, unsigned mask) {
    // Closes the gaps that the mask leaves between the bits: v = 0x18 under mask 0x1C has bits 2,
    // 3, 4 equal to 0, 1, 1 and gives 6. Mask bits above bit 7 are not looked at, which is enough
    // for a status byte.
    unsigned out = 0;
    unsigned k = 0;
    for (unsigned b = 0; b < 8; ++b) {
        if (mask & (1u << b)) {
            if (v & (1u << b)) {
                out |= 1u << k;
            }
            ++k;
        }
    }
    return out;
}

// dst bits at .. at + n - 1 |= src bits 0 .. n - 1 (bit 0 of byte 0 first); byte-wise, since
// whole pages pass through here on every scan.
void or_bits(std::uint8_t* dst, std::size_t dst_bytes, unsigned at, const std::uint8_t* src,
             unsigned n) {
    // The bits are ORed in, so the target range has to be zero beforehand; the pack methods clear
    // their buffer first for this reason. With at = 9 the write starts in byte 1 at shift 1: the
    // low seven bits of a source byte land in d[k] and its top bit in d[k + 1].
    const unsigned whole = n / 8;
    const unsigned rest = n % 8;
    const unsigned shift = at % 8;
    std::uint8_t* d = dst + at / 8;
    // Bytes left in the buffer from d onward, so that the spill of an unaligned byte can be held
    // inside it.
    const std::size_t room = dst_bytes - at / 8;
    auto put = [&](std::size_t k, std::uint8_t b) {
        d[k] |= static_cast<std::uint8_t>(b << shift);
        // When the bit range fits the buffer, a spill that is skipped here holds only zeros. Three
        // remaining bits at shift 2 fill bits 2 to 4 of the last byte, and b >> 6 is 0.
        if (shift != 0 && k + 1 < room) {
            d[k + 1] |= static_cast<std::uint8_t>(b >> (8 - shift));
        }
    };
    if (shift == 0) {
        for (unsigned k = 0; k < whole; ++k) {
            d[k] |= src[k];
        }
    } else {
        for (unsigned k = 0; k < whole; ++k) {
            put(k, src[k]);
        }
    }
    // The source byte may hold more bits than the range asks for. Without the mask they would be
    // ORed into the start of whatever is packed next.
    if (rest != 0) {
        put(whole, static_cast<std::uint8_t>(src[whole] & ((1u << rest) - 1)));
    }
}

// dst bits 0 .. n - 1 = src bits from .. from + n - 1; dst's bits past n are kept.
void copy_bits(std::uint8_t* dst, const std::uint8_t* src, std::size_t src_bytes, unsigned from,
               unsigned n) {
    // The source may start in the middle of a byte: from = 10 gives byte 1 and shift 2, so each
    // output byte is the upper six bits of one source byte with the lower two bits of the next one
    // above them.
    const unsigned shift = from % 8;
    const std::uint8_t* s = src + from / 8;
    const std::size_t room = src_bytes - from / 8;
    auto take = [&](std::size_t k) {
        unsigned v = s[k] >> shift;
        // The last source byte has no neighbour to borrow from; its missing high bits read as zero
        // instead of being fetched from behind the buffer.
        if (shift != 0 && k + 1 < room) {
            v |= static_cast<unsigned>(s[k + 1]) << (8 - shift);
        }
        return static_cast<std::uint8_t>(v);
    };
    const unsigned whole = n / 8;
    for (unsigned k = 0; k < whole; ++k) {
        dst[k] = take(k);
    }
    // A range that ends inside a byte is merged under a mask. With n = 12 the second byte takes
    // its low four bits from the source and keeps its own high four.
    if (const unsigned rest = n % 8) {
        const auto m = static_cast<std::uint8_t>((1u << rest) - 1);
        dst[whole] = static_cast<std::uint8_t>((dst[whole] & ~m) | (take(whole) & m));
    }
}

// Places a whole frame at bit position at. It relies on the buffer being sized and zeroed by the
// packer that calls it.
void put_bits(std::vector<std::uint8_t>& buf, unsigned at, const PGM_BIT_ARRAY& f) {
    or_bits(buf.data(), buf.size(), at, f.get_base_address(), f.n_bits());
}

bool get_bit(const std::uint8_t* buf, unsigned k) {
    return (buf[k / 8] >> (k % 8)) & 1u;
}

std::string hex_text(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

// 0xFF is what erased flash reads as, so a blank range needs neither an erase nor a program. A
// length of zero counts as blank.
bool all_blank(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != 0xFF) {
            return false;
        }
    }
    return true;
}

}  // namespace

PGME_SFL_ALGORITHM::PGME_SFL_ALGORITHM(PGME_PROGRAMMER* owner,
                                       std::vector<PGM_CHAIN_ELEMENT*>* elements, ZEP_CHAIN* chain,
                                       unsigned long hardware_pid)
    : PGME_ALGORITHM(owner, elements, chain, "SFL", "SFL programming algorithm", "1.0", false),
      m_hardware_pid(hardware_pid) {
    if (!m_family_mask) {
        PGME_INTERNAL_ERROR("family mask is not set");
    }
    set_family(DEV_FAMILY_SERIAL_CONFIG);
    // Sized by the chain because its records are asked for by chain position, also for elements
    // that have no loader.
    m_flash_manager = std::make_unique<PGMIO_FLASH_MANAGER>(
        true, static_cast<unsigned>(elements->size()), false, false);
}

// A regular end has closed the device already and leaves nothing to do here. Otherwise the lock
// goes before the handle it was taken on, and the results are dropped since no caller is left to
// hear of them.
PGME_SFL_ALGORITHM::~PGME_SFL_ALGORITHM() {
    // A run left by an internal error still gives its handle back.
    if (ZEP_OPEN* h = handle()) {
        if (m_locked) {
            zep_unlock(h);
        }
        zep_close_device(h);
        m_opens[0] = nullptr;
    }
}

// ---- object ----------------------------------------------------------------------------------

std::uint64_t PGME_SFL_ALGORITHM::image_bits(const PGM_CHAIN_ELEMENT* element) {
    // The size comes from the device's file information, not from the loaded bitfield; initialize
    // asserts that the two agree for the active elements. The 0 for missing information matters:
    // set_active_device takes such an element as done from the start and does not select it.
    const PGM_DEVICE* dev = element->get_sec_device(0);
    if (!dev || !dev->get_pcf_info()) {
        return 0;
    }
    const auto& info = dev->get_pcf_info()->get_pcf_file_info(dev->get_name());
    return info.empty() || !info[0] ? 0 : info[0]->get_device_bit_count();
}

// May be null when no bitfield is loaded. page_has_data and page_at take that as an image without
// data, while the erase methods assert that there is one.
const std::uint8_t* PGME_SFL_ALGORITHM::image_data(const PGM_CHAIN_ELEMENT* element) {
    const PGMIO_BITFIELD* bf = element->get_bitfield();
    return bf ? bf->get_sec_base_address(0) : nullptr;
}

// Meaningful only once the flash at this position has been identified. Methods that can run before
// that, or for positions without a flash, first compare get_flash_mapping_index with UNMAPPED.
const PGMIO_SFL_FLASH_INFO& PGME_SFL_ALGORITHM::record(unsigned position) const {
    return m_flash_manager->mapped_record(position);
}

// Rewrites the operation entry of each loader element with a supported flash and some operation to
// do. An element is selected when device names it, or names the whole chain, and its image reaches
// past done_bytes. With images of 256 and 1024 bytes and done_bytes = 512 only the second stays
// selected, and the result is true because bytes are left. Elements that fail the filters keep the
// entry they had. Calling this also undoes flags changed by hand, which several methods use to get
// the full set back.
bool PGME_SFL_ALGORITHM::set_active_device(unsigned done_bytes, unsigned device, unsigned child,
                                           unsigned op_mask) {
    if (device == DEFAULT_STATE) {
        m_n_active = 0;
    }
    bool more = false;
    bool closed = false;
    for (unsigned i = 0; i < n_elements(); ++i) {
        PGM_CHAIN_ELEMENT* e = elements()[i];
        if (!(e->is_sfl() || e->get_sfl_ip_present() || e->has_sfl_child())) {
            continue;
        }
        PGME_ASSERT(e->get_n_children(4) == 1);
        const PGM_DEVICE* flash = e->get_sec_device(0);
        if (!flash || !is_family_set(flash->get_user_family_type())) {
            continue;
        }
        const unsigned ops = e->get_child_operation_mask(child);
        if (ops == 0) {
            continue;
        }
        bool selected = device == DEFAULT_STATE || device == i;
        const std::uint64_t bytes = (image_bits(e) + 7) / 8;
        if (bytes <= done_bytes) {
            selected = false;
            // Devices that are done go idle; without a handle there is nothing to scan.
            if (!closed && handle()) {
                // Sent once per call however many devices are done. It goes out before this
                // element's entry is rewritten, so the device that has just finished still has its
                // old active flag when the instruction addresses the active devices.
                closed = true;
                load_loader_instruction(1);
            }
        } else if (selected) {
            more = true;
        }
        const unsigned m = ops & op_mask;
        PGME_ALG_OP_MASK r{};
        pgme_mark_operations(r, m, selected);
        m_op_mask[i] = r;
        // Counted even when the element's image is done: m_n_active says how many elements have
        // work in the run, not how many are active at the moment. A call for a single device
        // leaves the count as it was.
        if (device == DEFAULT_STATE) {
            ++m_n_active;
        }
    }
    m_active_device = device;
    return more;
}

// Adds up the flags as they stand now, including those set by hand. initialize_micron_flash
// asserts with it that a single flash is addressed.
unsigned PGME_SFL_ALGORITHM::get_total_active() const {
    unsigned n = 0;
    for (const auto& r : m_op_mask) {
        n += r.active;
    }
    return n;
}

// An element without a device passes. The chain is refused when a device has the unknown family
// value and its name contains UNKNOWN; one of the two alone is not enough.
bool PGME_SFL_ALGORITHM::check_chain_known() {
    for (PGM_CHAIN_ELEMENT* e : elements()) {
        const PGM_DEVICE* d = e ? e->get_device() : nullptr;
        if (d && d->get_family_type() == k_unknown_family &&
            d->get_name().find("UNKNOWN") != std::string::npos) {
            pgme_debug("Unknown device chain");
            return false;
        }
    }
    return true;
}

// ---- whole-chain scans -------------------------------------------------------------------------

std::vector<PGM_BIT_ARRAY*> PGME_SFL_ALGORITHM::tdi_frames() {
    // Pointers to the elements' own frames, in chain order, not copies. A frame that is
    // initialised again after this call is seen through the same pointer, so the list can be taken
    // once and used for several scans.
    std::vector<PGM_BIT_ARRAY*> f;
    for (PGM_CHAIN_ELEMENT* e : elements()) {
        f.push_back(&e->pdata());
    }
    return f;
}

// The capture side of tdi_frames: the unpack methods write through these pointers, and the callers
// then read the answer from each element's vdata.
std::vector<PGM_BIT_ARRAY*> PGME_SFL_ALGORITHM::tdo_frames() {
    std::vector<PGM_BIT_ARRAY*> f;
    for (PGM_CHAIN_ELEMENT* e : elements()) {
        f.push_back(&e->vdata());
    }
    return f;
}

// A scan without capture. Failure is reported and counted by server_error, so callers only have to
// pass the false on.
bool PGME_SFL_ALGORITHM::dr_write(const std::vector<std::uint8_t>& tdi, unsigned n_bits) {
    const ZEP_ERROR code =
        zep_access_dr(handle(), n_bits, 0x10, 0, n_bits, tdi.data(), 0, 0, nullptr);
    if (code != ZEP_OK) {
        server_error(code);
        return false;
    }
    return true;
}

// tdo has to be large enough before the call; the pack methods that take a tdo vector size and
// clear it. It is only meaningful when the result is true.
bool PGME_SFL_ALGORITHM::dr_read(const std::vector<std::uint8_t>& tdi,
                                 std::vector<std::uint8_t>& tdo, unsigned n_bits) {
    const ZEP_ERROR code =
        zep_access_dr(handle(), n_bits, 0x10, 0, n_bits, tdi.data(), 0, n_bits, tdo.data());
    if (code != ZEP_OK) {
        server_error(code);
        return false;
    }
    return true;
}

bool PGME_SFL_ALGORITHM::delay(unsigned us) {
    const ZEP_ERROR code = zep_delay(handle(), us);
    if (code != ZEP_OK) {
        server_error(code);
        return false;
    }
    return true;
}

bool PGME_SFL_ALGORITHM::flush() {
    const ZEP_ERROR code = zep_flush(handle());
    if (code != ZEP_OK) {
        server_error(code);
        return false;
    }
    return true;
}

bool PGME_SFL_ALGORITHM::load_ir(unsigned instruction, bool relock) {
    return load_device_ir(instruction, DEFAULT_STATE, relock);
}

// Builds one instruction per element: the chosen active ones get the instruction, the rest get
// instr(0), and the whole chain is shifted in one scan. With relock a scan refused for want of the
// lock takes the lock again and is repeated once. The closing scans ask for that, because a failed
// erase, program or verify may have given the lock back before end runs.
bool PGME_SFL_ALGORITHM::load_device_ir(unsigned instruction, unsigned device, bool relock) {
    std::vector<PGM_BIT_ARRAY> list;
    list.reserve(n_elements());
    for (unsigned i = 0; i < n_elements(); ++i) {
        const bool chosen = is_active(i) && (device == DEFAULT_STATE || device == i);
        list.push_back(elements()[i]->instr(chosen ? instruction : 0));
    }
    std::vector<PGM_BIT_ARRAY*> frames;
    for (auto& a : list) {
        frames.push_back(&a);
    }
    std::vector<std::uint8_t> tdi;
    const unsigned total = pack_chain_tdi(frames, tdi);
    ZEP_ERROR code = zep_access_ir(handle(), total, tdi.data(), nullptr, k_no_capture);
    if (relock && code == ZEP_ERR_NOT_LOCKED) {
        code = zep_lock(handle(), PGME_LOCK_TIMEOUT_MS, 1);
        if (code == ZEP_OK) {
            // Recorded so that end, or the destructor, releases the lock that was taken again
            // here.
            m_locked = true;
            code = zep_access_ir(handle(), total, tdi.data(), nullptr, k_no_capture);
        }
    }
    if (code != ZEP_OK) {
        server_error(code);
        return false;
    }
    return true;
}

// The count lets read_flash_id tell a server that failed from a flash that did not answer: it
// compares the number before and after an attempt.
void PGME_SFL_ALGORITHM::server_error(ZEP_ERROR code) {
    report_zep_error(code);
    ++m_server_errors;
}

bool PGME_SFL_ALGORITHM::load_loader_instruction(unsigned value) {
    return load_device_loader_instruction(value, DEFAULT_STATE);
}

// Selects a register of the loader node with two scans: an instruction scan that opens the hub's
// instruction register, then a data scan with the value and the node address. With a hub
// instruction length of 12, three address bits and node 2, value 8 goes out as the 15 bits 0x2008.
// The lengths come from detect_sfl_hub_node, which has to run first. To reach the data of the
// selected register the caller still has to load SFL_HUB_DR_INSTRUCTION.
bool PGME_SFL_ALGORITHM::load_device_loader_instruction(unsigned value, unsigned device) {
    if (!load_device_ir(SFL_HUB_IR_INSTRUCTION, device, false)) {
        return false;
    }
    // Per addressed device: the value (shifted first), then the node address above it.
    std::vector<PGM_BIT_ARRAY> parts;
    parts.reserve(2 * n_elements());
    for (unsigned i = 0; i < n_elements(); ++i) {
        const bool chosen = is_active(i) && (device == DEFAULT_STATE || device == i);
        if (!chosen) {
            // An element that is not addressed takes a single bit of the scan, as a JTAG device in
            // bypass does. The same one-bit frame stands for such elements in the other command
            // builders.
            parts.emplace_back(1);
            continue;
        }
        const unsigned ab = at(m_hub_address_bits, i);
        const unsigned ir = at(m_hub_ir_length, i);
        PGM_BIT_ARRAY address(ab ? ab : 1);
        if (ab) {
            address.set_data_in_dword(0, std::min(ab, 32u), at(m_sfl_node_address, i));
        }
        PGM_BIT_ARRAY v(ir ? ir : 1);
        if (ir) {
            v.set_data_in_dword(0, std::min(ir, 32u), value);
        }
        // Chain layout places later frames first: the address goes before the value in the list
        // so that the value's bits are shifted first.
        parts.push_back(std::move(address));
        parts.push_back(std::move(v));
    }
    // Pointers into the list are taken after it is complete, since a vector that grows may move
    // what it holds.
    std::vector<PGM_BIT_ARRAY*> frames;
    for (auto& a : parts) {
        frames.push_back(&a);
    }
    std::vector<std::uint8_t> tdi;
    const unsigned total = pack_chain_tdi(frames, tdi);
    return dr_write(tdi, total);
}

// Joins the frames for a plain chain scan, last element first, because the bits shifted first
// travel to the far end of the chain. Frames of 1, 8 and 1 bits for positions 0, 1 and 2 give
// position 2 at bit 0, position 1 at bits 1 to 8 and position 0 at bit 9. The result is the scan
// length, 10 here.
unsigned PGME_SFL_ALGORITHM::pack_chain_tdi(const std::vector<PGM_BIT_ARRAY*>& frames,
                                            std::vector<std::uint8_t>& tdi) {
    unsigned total = 0;
    for (const PGM_BIT_ARRAY* f : frames) {
        total += f->n_bits();
    }
    tdi.assign((total + 7) / 8, 0);
    unsigned dst = 0;
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        put_bits(tdi, dst, **it);
        dst += (*it)->n_bits();
    }
    PGME_ASSERT(dst == total);
    return total;
}

// Shifting in and out happens in the same scan, so both sides must add up to the same length. The
// capture buffer is returned zeroed and sized for it.
unsigned PGME_SFL_ALGORITHM::pack_chain_tdi_tdo(const std::vector<PGM_BIT_ARRAY*>& tdi_frames,
                                                const std::vector<PGM_BIT_ARRAY*>& tdo_frames,
                                                std::vector<std::uint8_t>& tdi,
                                                std::vector<std::uint8_t>& tdo) {
    PGME_ASSERT(tdi_frames.size() == tdo_frames.size());
    unsigned n_tdo_bits = 0;
    for (const PGM_BIT_ARRAY* f : tdo_frames) {
        n_tdo_bits += f->n_bits();
    }
    const unsigned n_tdi_bits = pack_chain_tdi(tdi_frames, tdi);
    PGME_ASSERT(n_tdi_bits == n_tdo_bits);
    tdo.assign((n_tdi_bits + 7) / 8, 0);
    return n_tdi_bits;
}

// Joins the frames for the basic loader's stream mode. Unlike the chain scan, the long frames
// stand in chain order from bit 0, one-bit frames are left out, and one zero bit per element is
// added behind the data. A 33-bit frame in a chain of three gives 36 bits. The window loaded by
// load_stream_window tells each device which part is its own.
unsigned PGME_SFL_ALGORITHM::pack_stream_tdi(const std::vector<PGM_BIT_ARRAY*>& frames,
                                             std::vector<std::uint8_t>& tdi) {
    unsigned data = 0;
    for (const PGM_BIT_ARRAY* f : frames) {
        if (f->n_bits() > 1) {
            data += f->n_bits();
        }
    }
    const unsigned total = data + n_elements();
    tdi.assign((total + 7) / 8, 0);
    unsigned dst = 0;
    for (const PGM_BIT_ARRAY* f : frames) {
        if (f->n_bits() > 1) {
            put_bits(tdi, dst, *f);
            dst += f->n_bits();
        }
    }
    PGME_ASSERT(dst <= total);
    return total;
}

// The one-bit frames are left out of the comparison as they are left out of the stream. Only the
// totals are compared, so a caller gives each active element the same length on both sides.
unsigned PGME_SFL_ALGORITHM::pack_stream_tdi_tdo(const std::vector<PGM_BIT_ARRAY*>& tdi_frames,
                                                 const std::vector<PGM_BIT_ARRAY*>& tdo_frames,
                                                 std::vector<std::uint8_t>& tdi,
                                                 std::vector<std::uint8_t>& tdo) {
    PGME_ASSERT(tdi_frames.size() == tdo_frames.size());
    unsigned n_tdo_bits = 0;
    unsigned n_tdi_bits = 0;
    for (std::size_t i = 0; i < tdi_frames.size(); ++i) {
        if (tdi_frames[i]->n_bits() > 1) {
            n_tdi_bits += tdi_frames[i]->n_bits();
        }
        if (tdo_frames[i]->n_bits() > 1) {
            n_tdo_bits += tdo_frames[i]->n_bits();
        }
    }
    PGME_ASSERT(n_tdi_bits == n_tdo_bits);
    const unsigned total = pack_stream_tdi(tdi_frames, tdi);
    tdo.assign((total + 7) / 8, 0);
    return total;
}

// Reverses pack_stream_tdi for the answer, which arrives n_elements() - 1 bits late. With three
// elements and one 33-bit frame the stream has 36 bits, the frame is taken from bits 2 to 34, and
// the single bit left over is what the last assertion expects.
void PGME_SFL_ALGORITHM::unpack_stream_tdo(const std::uint8_t* tdo, unsigned n_bits,
                                           const std::vector<PGM_BIT_ARRAY*>& frames) {
    unsigned src = n_elements() - 1;
    for (PGM_BIT_ARRAY* f : frames) {
        if (f->n_bits() <= 1) {
            continue;
        }
        PGME_ASSERT(src + f->n_bits() <= n_bits);
        copy_bits(f->get_base_address(), tdo, (n_bits + 7) / 8, src, f->n_bits());
        src += f->n_bits();
    }
    PGME_ASSERT((n_bits - src) == 1);
}

// Cuts one device's answer out of a capture. lead is the number of bypass bits in front of it,
// trailer the number behind, and skip the frame bits at its start that the caller does not want. A
// chain scan has to be used up exactly; a stream scan has one bit more. For the middle one of
// three devices and a 41-bit frame the stream is 44 bits: 1 lead, 41 data, 1 trailer, 1 left over.
void PGME_SFL_ALGORITHM::unpack_tdo_window(const std::uint8_t* tdo, unsigned n_bits,
                                           const std::vector<PGM_BIT_ARRAY*>& frames, unsigned lead,
                                           unsigned trailer, unsigned skip, bool exact) {
    unsigned src = lead + skip;
    for (PGM_BIT_ARRAY* f : frames) {
        if (f->n_bits() <= 1 || f->n_bits() == skip) {
            continue;
        }
        const unsigned n = f->n_bits() - skip;
        PGME_ASSERT(src + n <= n_bits);
        copy_bits(f->get_base_address(), tdo, (n_bits + 7) / 8, src, n);
        src += n;
    }
    PGME_ASSERT(src + trailer <= n_bits);
    if (exact) {
        PGME_ASSERT((n_bits - src - trailer) == 0);
    } else {
        PGME_ASSERT((n_bits - src - trailer) == 1);
    }
}

// Writes the opcode and an address, high byte first, each byte mirrored so that its top bit is
// shifted first. Address 0x012345 with 24 bits becomes the bytes 0x80, 0xC4, 0xA2 behind the
// opcode. The bytes are ORed in, so the frame has to be freshly initialised, and the bare pointer
// carries no length: the caller provides at least 8 + n_address_bits bits.
void PGME_SFL_ALGORITHM::build_command(std::uint8_t opcode, std::uint8_t* frame,
                                       unsigned n_address_bits, unsigned address) {
    PGME_ASSERT((n_address_bits % 8) == 0);
    PGME_ASSERT(frame != nullptr);
    frame[0] |= rev8(opcode);
    for (unsigned b = 0; b < n_address_bits / 8; ++b) {
        const auto byte = static_cast<std::uint8_t>(address >> (n_address_bits - 8 - 8 * b));
        frame[1 + b] |= rev8(byte);
    }
}

namespace {

// OR the opcode (or header bytes) and an address into a frame, most significant bit first.
void or_byte(PGM_BIT_ARRAY& frame, unsigned at, std::uint8_t byte) {
    // Gives the same layout as a mirrored byte, but at a bit position of the caller's choice. Byte
    // 0x06 sets the bits at + 5 and at + 6.
    for (unsigned i = 0; i < 8; ++i) {
        if (byte & (0x80u >> i)) {
            frame.set_bit(at + i, true);
        }
    }
}

// The top address bit lands at bit position at and bit 0 at the end of the field, which is the
// order in which the flash takes an address.
void or_address(PGM_BIT_ARRAY& frame, unsigned at, unsigned n_bits, unsigned address) {
    for (unsigned i = 0; i < n_bits; ++i) {
        if ((address >> (n_bits - 1 - i)) & 1u) {
            frame.set_bit(at + i, true);
        }
    }
}

// Image bytes are not mirrored, unlike opcode and address: bit 0 of each byte is shifted first.
// The read-back methods depend on this, since they hold captured data against the image as it is.
void or_data(PGM_BIT_ARRAY& frame, unsigned at, unsigned n_bytes, const std::uint8_t* data) {
    or_bits(frame.get_base_address(), frame.n_bytes(), at, data, 8 * n_bytes);
}

}  // namespace

// Adds data behind opcode and address, with start_index spare bits in between. Programming uses no
// gap. For read-back the gap puts the expected data where the answer will be captured: 8 + 24 + 9
// = 41 in verify_basic, 8 + 24 + 1 = 33 in push_verify.
void PGME_SFL_ALGORITHM::build_command_with_data(std::uint8_t opcode, PGM_BIT_ARRAY& frame,
                                                 unsigned n_address_bits, unsigned address,
                                                 unsigned start_index, unsigned n_data_bytes,
                                                 const std::uint8_t* data) {
    PGME_ASSERT((n_address_bits % 8) == 0);
    PGME_ASSERT(frame.n_bits() >= 8 + n_address_bits + start_index + n_data_bytes * 8);
    PGME_ASSERT(n_data_bytes == 0 || data != nullptr);
    or_byte(frame, 0, opcode);
    or_address(frame, 8, n_address_bits, address);
    or_data(frame, 8 + n_address_bits + start_index, n_data_bytes, data);
}

// Two flash commands in one frame: write enable in bits 0 to 7, eight clear bits, then page
// program from bit 16, the address from bit 24 and the data behind it. A 256-byte page takes 24 +
// 24 + 2048 = 2096 bits with a 24-bit address and 2104 with a 32-bit one, which has to fit the
// loader's data register.
void PGME_SFL_ALGORITHM::build_enhanced_command(PGM_BIT_ARRAY& frame, unsigned n_address_bits,
                                                unsigned address, unsigned start_index,
                                                unsigned n_data_bytes, const std::uint8_t* data,
                                                bool write_enable) {
    PGME_ASSERT((n_address_bits % 8) == 0);
    PGME_ASSERT(frame.n_bits() >= 24 + n_address_bits + start_index + 8 * n_data_bytes);
    PGME_ASSERT(n_data_bytes == 0 || data != nullptr);
    if (write_enable) {
        or_byte(frame, 0, 0x06);
    }
    or_byte(frame, 16, 0x02);
    or_address(frame, 24, n_address_bits, address);
    or_data(frame, 24 + n_address_bits + start_index, n_data_bytes, data);
}

// Used in two shapes by program_sst: 48 bits with a 24-bit address for the first two bytes of a
// run, and 24 bits without an address for each two bytes that follow.
void PGME_SFL_ALGORITHM::build_sst_command(PGM_BIT_ARRAY& frame, unsigned n_address_bits,
                                           unsigned address, unsigned start_index,
                                           unsigned n_data_bytes, const std::uint8_t* data) {
    PGME_ASSERT((n_address_bits % 8) == 0);
    PGME_ASSERT(frame.n_bits() >= 8 + n_address_bits + start_index + n_data_bytes * 8);
    PGME_ASSERT(n_data_bytes == 0 || data != nullptr);
    or_byte(frame, 0, 0xAD);
    or_address(frame, 8, n_address_bits, address);
    or_data(frame, 8 + n_address_bits + start_index, n_data_bytes, data);
}

// ---- commands ----------------------------------------------------------------------------------

bool PGME_SFL_ALGORITHM::stream_setup(const std::vector<PGM_BIT_ARRAY*>& frames) {
    // Prepares the basic loader for one stream scan. The first position of each device's window is
    // loaded, then the last, then the register for the stream itself is selected. The frames given
    // here must be the ones packed afterwards, or the windows do not match the data. Any other
    // instruction in between would lead the stream elsewhere.
    return load_stream_window(frames, true) && load_stream_window(frames, false) &&
           load_loader_instruction(8) && load_ir(SFL_HUB_DR_INSTRUCTION, false);
}

// Sends the same frame twice, once under the load instruction and once under the execute
// instruction. Chip erase uses the pair 1 and 16, unprotect 256 and 512, sector erase 1024 and
// 2048. Success means the scans went through, not that the flash has finished; the callers wait
// for that.
bool PGME_SFL_ALGORITHM::load_and_execute(unsigned load, unsigned execute,
                                          const std::vector<PGM_BIT_ARRAY*>& frames) {
    std::vector<std::uint8_t> tdi;
    const unsigned total = pack_chain_tdi(frames, tdi);
    // Each data scan only after its instruction: a frame that is not loaded would have the
    // execute play the one before it.
    if (!load_loader_instruction(load) || !load_ir(SFL_HUB_DR_INSTRUCTION, false) ||
        !dr_write(tdi, total)) {
        return false;
    }
    if (!load_loader_instruction(execute) || !load_ir(SFL_HUB_DR_INSTRUCTION, false)) {
        return false;
    }
    return dr_write(tdi, total);
}

// Sends a bare opcode, such as write enable, to the chosen active devices. The enhanced loader
// takes it in two phases like load_and_execute, the basic one as a 9-bit stream frame. It
// overwrites pdata of every element, so a caller builds its own command frames only after this
// call.
bool PGME_SFL_ALGORITHM::send_opcode(unsigned device, std::uint8_t opcode) {
    const unsigned bits = m_enhanced_sfl ? 8 : 9;
    for (unsigned i = 0; i < n_elements(); ++i) {
        PGM_BIT_ARRAY& f = elements()[i]->pdata();
        if (is_active(i) && (device == DEFAULT_STATE || device == i)) {
            f.init_array(bits);
            build_command(opcode, f.get_base_address(), 0, 0);
        } else {
            f.init_array(1);
        }
    }
    const auto frames = tdi_frames();
    std::vector<std::uint8_t> tdi;
    if (m_enhanced_sfl) {
        const unsigned total = pack_chain_tdi(frames, tdi);
        if (load_loader_instruction(1) && load_ir(SFL_HUB_DR_INSTRUCTION, false)) {
            dr_write(tdi, total);  // reported; the second phase decides
        }
        if (!load_loader_instruction(16) || !load_ir(SFL_HUB_DR_INSTRUCTION, false)) {
            return false;
        }
        return dr_write(tdi, total);
    }
    if (!stream_setup(frames)) {
        return false;
    }
    const unsigned total = pack_stream_tdi(frames, tdi);
    return dr_write(tdi, total);
}

// Write enable first, since a flash ignores a register write without it, then the register opcode
// with the value in the place of an address. The high byte goes first: 0x0082 is sent as 0x00,
// then 0x82. Only 8 and 16 bits have loader instructions. The method does not wait for the flash
// to finish; callers that need it add wait_ready.
bool PGME_SFL_ALGORITHM::write_register(std::uint8_t opcode, unsigned n_bits, unsigned value) {
    if (!send_opcode(DEFAULT_STATE, 0x06)) {
        return false;
    }
    PGME_ASSERT(n_bits == 8 || n_bits == 16);
    for (unsigned i = 0; i < n_elements(); ++i) {
        PGM_BIT_ARRAY& f = elements()[i]->pdata();
        if (is_active(i)) {
            f.init_array(n_bits + 8);
            build_command(opcode, f.get_base_address(), n_bits, value);
        } else {
            f.init_array(1);
        }
    }
    const auto frames = tdi_frames();
    std::vector<std::uint8_t> tdi;
    const unsigned total = pack_chain_tdi(frames, tdi);
    PGME_ASSERT(total > n_elements());
    pgme_debug("Initiate flash with 0x%02X instruction and with %d bits and value is 0x%04X",
               opcode, n_bits, value);
    // A frame loaded after a failed instruction load would land in whatever register is
    // selected: no data scan then.
    const bool first =
        load_loader_instruction(n_bits == 8 ? 256 : 11) && load_ir(SFL_HUB_DR_INSTRUCTION, false);
    if (!first || !dr_write(tdi, total)) {
        return false;
    }
    if (!load_loader_instruction(n_bits == 8 ? 512 : 27) ||
        !load_ir(SFL_HUB_DR_INSTRUCTION, false)) {
        return false;
    }
    return dr_write(tdi, total);
}

// Talks to a flash that listens on two or four data lines, by driving the pins clock by clock:
// each clock is one scan of five bits per device. A byte takes g clocks, 4 in dual and 2 in quad
// mode. The sequence is idle, write enable, idle, opcode, value, idle. Quad mode with a 16-bit
// value takes 4 + 2 * 2 + 3 = 11 clocks.
bool PGME_SFL_ALGORITHM::send_multi_line_command(std::uint8_t opcode, unsigned n_value_bits,
                                                 unsigned value, unsigned mode) {
    PGME_ASSERT(mode == 2 || mode == 4);
    const unsigned g = 8 / mode;
    const unsigned v = n_value_bits / mode;
    const unsigned total_clock = v + 2 * g + 3;
    PGME_ASSERT(total_clock >= 9);
    PGME_ASSERT(n_value_bits <= 32);
    // Every clock starts out as idle, all five bits high; the bytes are then written over the
    // clocks between. The idle clocks that remain separate the two commands, and the assertions
    // below check that they were not overwritten.
    std::vector<unsigned> data(total_clock, 0x1F);
    // Bit 4 stays 0 while a byte is on the lines and is 1 in the idle clocks around it. Dual mode
    // puts its two data bits at bits 2 and 3 and holds the lower two high; quad mode uses all
    // four.
    auto piece = [&](unsigned p) { return mode == 2 ? ((p << 2) | 3u) : p; };
    const unsigned mask = (1u << mode) - 1;
    auto put_byte = [&](unsigned at, std::uint8_t byte) {
        // After mirroring, taking pieces from the low end sends the high part of the byte first.
        // In quad mode opcode 0xB1 becomes 0x8D and goes out as 0xD, then 0x8.
        const std::uint8_t r = rev8(byte);
        for (unsigned k = 0; k < g; ++k) {
            data[at + k] = piece((r >> (k * mode)) & mask);
        }
    };
    put_byte(1, 0x06);
    PGME_ASSERT(data[g + 1] == 0x1F);
    const unsigned data_opcode_start = g + 2;
    put_byte(data_opcode_start, opcode);
    std::uint32_t rv = rev_bits(value, n_value_bits);
    // A value of several bytes is sent low byte first: 0xCFEF goes out as 0xEF, then 0xCF.
    // Mirroring the whole value has turned the byte order round, so it is turned back here while
    // the bits inside each byte stay mirrored.
    if (n_value_bits > 8) {
        std::uint32_t swapped = 0;
        for (unsigned b = 0; b < n_value_bits / 8; ++b) {
            swapped |= ((rv >> (8 * b)) & 0xFFu) << (8 * (n_value_bits / 8 - 1 - b));
        }
        rv = swapped;
    }
    for (unsigned k = 0; k < v; ++k) {
        data[2 * g + 2 + k] = piece((rv >> (k * mode)) & mask);
    }
    PGME_ASSERT(data[total_clock - 1] == 0x1F);

    bool ok = true;
    for (unsigned c = 0; c < total_clock && ok; ++c) {
        for (unsigned i = 0; i < n_elements(); ++i) {
            PGM_BIT_ARRAY& f = elements()[i]->pdata();
            if (is_active(i)) {
                f.init_array(5);
                f.set_data_in_dword(0, 5, data[c]);
            } else {
                f.init_array(1);
            }
        }
        std::vector<std::uint8_t> tdi;
        const unsigned total = pack_chain_tdi(tdi_frames(), tdi);
        PGME_ASSERT(total > n_elements());
        // The register is selected once, before the first clock, and stays selected for the rest;
        // an instruction scan between two clocks would break the sequence on the pins.
        if (c == 0) {
            // Pin codes scanned into any other register would clock garbage into it.
            ok = load_loader_instruction(2730) && load_ir(SFL_HUB_DR_INSTRUCTION, false);
            if (!ok) {
                break;
            }
        }
        ok = dr_write(tdi, total);
        if (ok && c == data_opcode_start) {
            ok = delay(1300);
        }
    }
    if (!ok) {
        return false;
    }
    // Reached only when all clocks were sent. It takes the loader out of the register that drives
    // the pins.
    return load_loader_instruction(4095);
}

// Two rounds through loader register 1, the enable pattern and then zero, each with its own
// instruction load. The page-streaming methods send it before the first page, after the last, and
// whenever the set of devices changes. The result says whether the instructions were loaded; a
// failed data scan is reported and counted by dr_write.
bool PGME_SFL_ALGORITHM::send_enable_pattern(unsigned device) {
    bool result = false;
    for (unsigned pattern : {SFL_ENABLE_PATTERN, 0x00u}) {
        for (unsigned i = 0; i < n_elements(); ++i) {
            PGM_BIT_ARRAY& f = elements()[i]->pdata();
            if (is_active(i) && (device == DEFAULT_STATE || device == i)) {
                f.init_array(8);
                f.set_data_in_dword(0, 8, pattern);
            } else {
                f.init_array(1);
            }
        }
        std::vector<std::uint8_t> tdi;
        const unsigned total = pack_chain_tdi(tdi_frames(), tdi);
        const bool loaded =
            device == DEFAULT_STATE
                ? load_loader_instruction(1) && load_ir(SFL_HUB_DR_INSTRUCTION, false)
                : load_device_loader_instruction(1, device) &&
                      load_device_ir(SFL_HUB_DR_INSTRUCTION, device, false);
        if (!loaded) {
            return false;  // the pattern would land in another register
        }
        dr_write(tdi, total);
        result = loaded;
    }
    return result;
}

// Opens or closes access for the active devices by writing the register that select_flash also
// writes, so either call replaces what the other one set. write_4byte and bulk_erase use it around
// commands that are meant for more than one chip select.
bool PGME_SFL_ALGORITHM::set_flash_access(bool enable) {
    if (!load_loader_instruction(2560) || !load_ir(SFL_HUB_DR_INSTRUCTION, false)) {
        return false;
    }
    for (unsigned i = 0; i < n_elements(); ++i) {
        PGM_BIT_ARRAY& f = elements()[i]->pdata();
        if (is_active(i)) {
            f.init_array(8);
            f.set_data_in_dword(0, 8, enable ? SFL_ENABLE_PATTERN : 0x00);
        } else {
            f.init_array(1);
        }
    }
    std::vector<std::uint8_t> tdi;
    const unsigned total = pack_chain_tdi(tdi_frames(), tdi);
    return dr_write(tdi, total);
}

// Sets a single bit in the 8-bit select register of one device. The scan is n + 7 bits long, and
// the n - 1 - device bits of the elements behind it come first: in a chain of three, device 0 with
// ncs 1 is bit 3. The vector is built here by hand and pdata is left alone, which lets
// verify_enhanced_data switch flashes between building its frames and scanning them.
bool PGME_SFL_ALGORITHM::select_flash(unsigned device, unsigned ncs) {
    const unsigned n = n_elements();
    PGME_ASSERT(device < n && m_op_mask[device].active &&
                ncs < PGM_MAX_AS_SUPPORTED_CASCADED_FLASH_COUNT);
    if (!load_device_loader_instruction(2560, device) ||
        !load_device_ir(SFL_HUB_DR_INSTRUCTION, device, false)) {
        return false;
    }
    const unsigned total = n + 7;
    std::vector<std::uint8_t> tdi((total + 7) / 8, 0);
    const unsigned bit = (n - 1 - device) + ncs;
    tdi[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
    return dr_write(tdi, total);
}

// Loads, for each active device, the first or last bit of its window as a 27-bit number. d adds up
// the active frames before it, and i allows for one bit of delay per element in front. With two
// active 33-bit frames at positions 0 and 1 the windows are 0 to 32 and 34 to 66.
bool PGME_SFL_ALGORITHM::load_stream_window(const std::vector<PGM_BIT_ARRAY*>& frames, bool first) {
    if (!load_loader_instruction(first ? 2 : 4)) {
        return false;
    }
    std::vector<PGM_BIT_ARRAY> values;
    values.reserve(n_elements());
    unsigned d = 0;
    for (unsigned i = 0; i < n_elements(); ++i) {
        const unsigned len = i < frames.size() ? frames[i]->n_bits() : 1;
        if (is_active(i)) {
            PGM_BIT_ARRAY v(27);
            v.set_data_in_dword(0, 27, first ? d + i : d + len - 1 + i);
            values.push_back(std::move(v));
            d += len;
        } else {
            values.emplace_back(1);
        }
    }
    const bool result = load_ir(SFL_HUB_DR_INSTRUCTION, false);
    std::vector<PGM_BIT_ARRAY*> ptrs;
    for (auto& v : values) {
        ptrs.push_back(&v);
    }
    std::vector<std::uint8_t> tdi;
    const unsigned total = pack_chain_tdi(ptrs, tdi);
    if (!result) {
        return false;  // the window values would land in another register
    }
    return dr_write(tdi, total);
}

// First half of a status read: it leaves the command in the loader, and read_busy runs it and
// takes the answer. A flash without a flag status register has nothing to start, which counts as
// success.
bool PGME_SFL_ALGORITHM::start_status_read(unsigned device, bool flag_status) {
    if (flag_status && !record(device).flag_status) {
        return true;
    }
    for (unsigned i = 0; i < n_elements(); ++i) {
        PGM_BIT_ARRAY& f = elements()[i]->pdata();
        if (i == device) {
            f.init_array(16);
            build_command(flag_status ? 0x70 : 0x05, f.get_base_address(), 0, 0);
        } else {
            f.init_array(1);
        }
    }
    const bool result = load_device_loader_instruction(256, device) &&
                        load_device_ir(SFL_HUB_DR_INSTRUCTION, device, false);
    if (!result) {
        return false;
    }
    std::vector<std::uint8_t> tdi;
    const unsigned total = pack_chain_tdi(tdi_frames(), tdi);
    // A status read that never started cannot tell that the flash is ready.
    return dr_write(tdi, total);
}

// Second half of the status read. The capture lags the command by one bit, so the status byte
// after the 8-bit opcode stands at bits 9 to 16. The result alone is not enough: false also comes
// back when the read failed, and only *failed tells the two apart. A flag status read scans
// without looking at the answer and is not reported as busy.
bool PGME_SFL_ALGORITHM::read_busy(unsigned device, bool flag_status, bool* failed) {
    if (flag_status && !record(device).flag_status) {
        return false;
    }
    // Elements at higher positions put their bypass bit in front of the device's answer, those at
    // lower positions behind it.
    unsigned lead = 0;
    unsigned trailer = 0;
    for (unsigned i = 0; i < n_elements(); ++i) {
        PGM_BIT_ARRAY& f = elements()[i]->pdata();
        PGM_BIT_ARRAY& c = elements()[i]->vdata();
        if (i == device) {
            f.init_array(17);
            c.init_array(17);
            build_command(0x05, f.get_base_address(), 0, 0);
        } else {
            f.init_array(1);
            c.init_array(1);
            (i > device ? lead : trailer) += 1;
        }
    }
    if (!load_device_loader_instruction(512, device) ||
        !load_device_ir(SFL_HUB_DR_INSTRUCTION, device, false)) {
        // The status would come from another register: not an answer.
        if (failed) {
            *failed = true;
        }
        return false;
    }
    const auto tdi_f = tdi_frames();
    const auto tdo_f = tdo_frames();
    std::vector<std::uint8_t> tdi, tdo;
    const unsigned total = pack_stream_tdi_tdo(tdi_f, tdo_f, tdi, tdo);
    if (flag_status) {
        if (!dr_write(tdi, total) && failed) {
            *failed = true;
        }
        return false;
    }
    if (!dr_read(tdi, tdo, total)) {
        if (failed) {
            *failed = true;
        }
        return false;
    }
    unpack_tdo_window(tdo.data(), total, tdo_f, lead, trailer, 0, false);
    // The status byte arrives top bit first, so bit 16 is its lowest bit, which a serial flash
    // keeps set while a write or erase is running. The pause keeps the polling from flooding the
    // cable.
    if (elements()[device]->vdata().get_bit(16)) {
        if ((!delay(100) || !flush()) && failed) {
            *failed = true;
        }
        return true;
    }
    return false;
}

// Whole seconds in 32 bits. Callers subtract two readings as unsigned numbers, which stays right
// even when the counter wraps.
std::uint32_t PGME_SFL_ALGORITHM::now_seconds() {
    return static_cast<std::uint32_t>(gen_now_us() / 1000000);
}

// Polls the active devices until a round finds none of them busy. Each round starts with a fresh
// result, so an earlier failed read is forgiven if the flash was still busy and a later round
// reads well. The device argument is not used: the active flags decide. A user stop ends the wait
// as a failure.
bool PGME_SFL_ALGORITHM::wait_ready(unsigned device, unsigned timeout_s, bool flag_status) {
    (void)device;
    const std::uint32_t start = now_seconds();
    bool timed_out = false;
    bool result = true;
    for (;;) {
        if (timed_out) {
            break;
        }
        if (get_user_stop()) {
            result = false;
            break;
        }
        result = true;
        // Reaching the limit does not end the wait at once: this round still reads the status, and
        // a flash that turns out to be ready counts as a success. Only one that is still busy
        // fails.
        if (now_seconds() - start > timeout_s) {
            timed_out = true;
            pgme_debug("timeout");
        }
        bool busy = false;
        for (unsigned i = 0; i < n_elements(); ++i) {
            if (!is_active(i)) {
                continue;
            }
            if (result) {
                result = start_status_read(i, flag_status);
            }
            // Once one device is busy the round cannot end the wait, so the remaining devices are
            // not read, though their status commands are still started.
            if (!busy) {
                bool failed = false;
                busy = read_busy(i, flag_status, &failed);
                // A status that could not be read is no proof that the flash is ready.
                if (failed) {
                    result = false;
                }
            }
        }
        if (busy && timed_out) {
            result = false;
        }
        if (!busy) {
            break;
        }
    }
    return result;
}

// Loads the loader's closing instruction, which differs by loader kind. The first scan may take
// the lock again, because a failed step can have given it back; the result is that scan's alone.
bool PGME_SFL_ALGORITHM::close_sfl_access() {
    const bool result = load_ir(SFL_HUB_DR_INSTRUCTION, true);
    load_loader_instruction(m_enhanced_sfl ? 3840 : 1);
    return result;
}

// ---- run ---------------------------------------------------------------------------------------

bool PGME_SFL_ALGORITHM::initialize(unsigned device) {
    // Works through checks that need no open device first: known chain, loader version, image
    // sizes. Only then is the hardware requested, opened, locked and the flash identified, so an
    // early failure leaves nothing to give back. A later failure may leave the device open; end or
    // the destructor closes it.
    if (!check_chain_known()) {
        pgme_post(make_OPGME_SFL_CANT_PROGRAM_UNKNOWN_DEVICE_CHAIN());
        return false;
    }
    set_active_device(0, device, 0, DEFAULT_STATE);

    const unsigned n = n_elements();
    bool good = true;
    const char* name = nullptr;
    // When the hub library gives no name for the hardware, the version check is left out and the
    // run goes on to the image checks.
    if (sld_get_hardware_name(static_cast<std::uint32_t>(m_hardware_pid), &name) == SLD_OK) {
        std::uint32_t count = 0;
        const SLD_DEVICE_ID* ids = nullptr;
        SLD_ERROR e = sld_get_device(name, &count, &ids);
        // The library's device list may not match the chain; it is refreshed and asked for once
        // more before a differing count fails the run.
        if (e == SLD_OK && count != n) {
            e = sld_refresh_device(name);
            if (e == SLD_OK) {
                e = sld_get_device(name, &count, &ids);
            }
        }
        // A failed hub-library call is named; a count that does not fit fails as it is.
        if (e != SLD_OK) {
            report_sld_error(e);
        }
        good = e == SLD_OK && count == n;
        if (good) {
            m_sfl_ip_version.assign(n, 0);
            m_speed_mode_enhanced_sfl_data_reg_size.assign(n, 0);
        }
        // Zero marks a hub that was not opened, so the closing loop below leaves it out.
        std::vector<std::uint32_t> hubs(n, 0);
        bool have_reference = false;
        std::uint32_t reference = 0;
        bool hub_failed = false;
        for (unsigned i = 0; good && !hub_failed && i < count; ++i) {
            m_speed_mode_enhanced_sfl_data_reg_size[i] = 0;
            if (!is_active(i)) {
                continue;
            }
            std::uint8_t n_nodes = 0;
            bool found = false;
            hub_failed = sld_hub_open(name, ids[i], &hubs[i]) != SLD_OK ||
                         sld_hub_get_number_of_nodes(hubs[i], &n_nodes) != SLD_OK;
            // Every node query counts: an error must not hide behind the next answer.
            for (unsigned k = 0; !hub_failed && !found && k < n_nodes; ++k) {
                SLD_NODE_INFO info{};
                if (sld_hub_get_node_info(hubs[i], static_cast<std::uint8_t>(k), &info) != SLD_OK) {
                    hub_failed = true;
                    break;
                }
                if (info.manufacturer != k_hub_manufacturer || info.node_id != k_sfl_node_id) {
                    continue;
                }
                found = true;
                elements()[i]->set_sfl_ip_present(true);
                const std::uint32_t version = info.version;
                m_sfl_ip_version[i] = version;
                // The size of the register that holds a whole enhanced page command. It covers
                // 2096 bits for a 24-bit address and 2104 for a 32-bit one with 256-byte pages.
                // The 0 of other versions means there is no speed mode, and register_size asserts
                // against it.
                m_speed_mode_enhanced_sfl_data_reg_size[i] = version == 2   ? 2100
                                                             : version == 3 ? 2108
                                                                            : 0;
                // The first loader found sets the reference. Versions 2 and 3 may stand side by
                // side in a chain, since both run in speed mode; any other mix is refused, because
                // m_enhanced_sfl and m_speed_mode each hold one answer for the whole chain.
                if (!have_reference) {
                    have_reference = true;
                    reference = version;
                } else {
                    const bool speed = reference == 2 || reference == 3;
                    const bool disagree =
                        speed ? (version != 2 && version != 3) : version != reference;
                    if (disagree) {
                        pgme_post(make_EPGME_SFL_VERSION_INCONSISTENCE());
                        m_ip_error = true;
                        good = false;
                    }
                }
                pgme_debug("Device %d SFL IP is version %d", i + 1, version);
                m_enhanced_sfl = version >= 1 && version <= 3;
                m_speed_mode = version == 2 || version == 3;
            }
            // A hub that cannot be read and a hub without the loader node end the same way.
            // m_ip_error also keeps end from sending the configuration instruction.
            if (hub_failed || !found) {
                pgme_post(make_EPGME_SFL_NOT_FOUND(i + 1));
                m_ip_error = true;
                good = false;
            }
        }
        // Runs after success and after failure alike, so that no hub stays open. A close that
        // fails is tried a second time.
        for (unsigned j = 0; j < std::min<unsigned>(count, n); ++j) {
            if (hubs[j] != 0 && sld_hub_close(hubs[j]) != SLD_OK) {
                sld_hub_close(hubs[j]);
            }
        }
    }

    for (unsigned i = 0; i < n; ++i) {
        if (!is_active(i)) {
            continue;
        }
        PGM_CHAIN_ELEMENT* e = elements()[i];
        // From here on the other methods use the image and the file information of the active
        // elements without asking again, so both must exist and agree on the size.
        PGME_ASSERT(e->get_bitfield() != nullptr && e->get_bitfield()->get_sec_base_address(0));
        PGME_ASSERT(e->get_n_children(4) == 1);
        const PGM_DEVICE* dev = e->get_sec_device(0);
        PGME_ASSERT(dev != nullptr && dev->get_pcf_info() != nullptr);
        const auto& tree_list = dev->get_pcf_info()->get_pcf_file_info(dev->get_name());
        PGME_ASSERT(!tree_list.empty() && tree_list[0] != nullptr);
        PGME_ASSERT(tree_list[0]->get_device_bit_count() == e->get_bitfield()->get_sec_bit_size(0));
    }
    // Returned only now so that the assertions above run in either case; nothing has been opened
    // yet.
    if (!good) {
        return false;
    }
    if (!request_hardware()) {
        return false;
    }
    // One slot per element, but a single open covers the whole chain and its handle stands in slot
    // 0.
    m_opens.assign(n, nullptr);
    const ZEP_ERROR open =
        zep_open_entire_device_chain(m_chain, &m_opens[0], 1, PGME_APPLICATION_NAME);
    // The chain lock must not outlive the open: one more try, then the run stops here.
    ZEP_ERROR unlock = zep_unlock_chain(m_chain);
    if (unlock != ZEP_OK) {
        unlock = zep_unlock_chain(m_chain);
    }
    if (unlock != ZEP_OK) {
        report_zep_error(unlock);
        if (open == ZEP_OK) {
            zep_close_device(m_opens[0]);
            m_opens[0] = nullptr;
        }
        return false;
    }
    if (open != ZEP_OK) {
        m_opens[0] = nullptr;
        report_zep_error(open);
        return false;
    }
    m_n_opens = 1;
    const ZEP_ERROR lock = zep_lock(m_opens[0], PGME_LOCK_TIMEOUT_MS, 1);
    if (lock == ZEP_OK) {
        m_locked = true;
        // read_siid reports failure in two ways, 0 for a flash that could not be identified and
        // DEFAULT_STATE for a missing loader or grant; both end the run here.
        const unsigned r = read_siid(DEFAULT_STATE);
        if (r != 0 && r != DEFAULT_STATE) {
            return true;
        }
        // Only the lock is released. The handle stays open, since end still has to scan the chain
        // back to a resting state before closing it.
        if (zep_unlock(m_opens[0]) != ZEP_OK) {
            zep_unlock(m_opens[0]);
        }
        m_locked = false;
        return false;
    }
    report_zep_error(lock);
    return false;
}

// Drops the per-device tables of one run. They are indexed by chain position and filled again by
// initialize and read_siid, so nothing from an earlier chain remains.
void PGME_SFL_ALGORITHM::free_arrays() {
    m_hub_info_valid = false;
    m_hub_address_bits.clear();
    m_sfl_node_address.clear();
    m_hub_ir_length.clear();
    m_sfl_ip_version.clear();
    m_speed_mode_enhanced_sfl_data_reg_size.clear();
    m_try_io_recovery.clear();
    m_backup_active_device.clear();
    m_asc_mode_info.clear();
    m_ip_flash_count.clear();
    m_detected_flash_count.clear();
    m_first_flash_index.clear();
}

// Closes the loader, takes the flashes out of four-byte addressing, starts configuration where it
// is asked for, then unlocks and closes. The order matters: each of the scans needs the open
// handle and the lock. Without a handle only the tables are freed, so it can be called after a
// failed initialize. The value returned is that of the last instruction scan.
bool PGME_SFL_ALGORITHM::end() {
    set_active_device(0, DEFAULT_STATE, 0, DEFAULT_STATE);
    bool result = true;
    if (handle()) {
        // A name query has closed the loader itself and has switched no flash, so this part is
        // left out for it.
        if (!m_version_from_hub) {
            result = close_sfl_access();
            // Without a handle there is nothing to scan: the flashes were never switched.
            disable_4byte_addressing(DEFAULT_STATE);
            // The exit leaves only its flashes active; the configuration below is for every
            // device that asks for it.
            set_active_device(0, DEFAULT_STATE, 0, DEFAULT_STATE);
        }
        for (unsigned i = 0; i < n_elements(); ++i) {
            PGM_CHAIN_ELEMENT* e = elements()[i];
            // A single instruction scan reaches the whole chain, hence the break after the first
            // device that asks for it.
            if (e->get_initiate_config() && is_active(i) && e->get_sfl_ip_present() &&
                !m_ip_error) {
                result = load_ir(SFL_CONFIG_INSTRUCTION, true);
                break;
            }
        }
        // Leaves the chain with the hub's data instruction loaded. It may take the lock again, and
        // m_locked is then set, so the release below follows the real state.
        result = load_ir(SFL_HUB_DR_INSTRUCTION, true);
        // Whatever happened, the handle goes back: a release that fails is tried once more.
        if (m_locked) {
            if (zep_unlock(handle()) != ZEP_OK) {
                zep_unlock(handle());
            }
            m_locked = false;
        }
        ZEP_ERROR code = zep_close_device(handle());
        if (code != ZEP_OK) {
            report_zep_error(code);
            code = zep_close_device(handle());
        }
        m_opens[0] = nullptr;
        m_n_opens = 0;
    }
    free_arrays();
    return result;
}

// ---- identification ----------------------------------------------------------------------------

void PGME_SFL_ALGORITHM::backup_active_device() {
    // Saves the flags and clears them, so that the caller can switch on one device at a time. The
    // table must have been sized by read_siid. It keeps its content after the restore, and
    // read_siid goes on using it as the list of devices that take part.
    PGME_ASSERT(m_backup_active_device.size() == n_elements());
    for (unsigned i = 0; i < n_elements(); ++i) {
        m_backup_active_device[i] = m_op_mask[i].active;
        m_op_mask[i].active = 0;
    }
}

void PGME_SFL_ALGORITHM::restore_active_device() {
    PGME_ASSERT(m_backup_active_device.size() == n_elements());
    for (unsigned i = 0; i < n_elements(); ++i) {
        m_op_mask[i].active = m_backup_active_device[i];
    }
}

// Identifies loader and flashes. 1 means success, 0 a flash that could not be identified or
// prepared, DEFAULT_STATE a loader that was not found or not granted. The order is fixed: node
// addresses first, then the grant, then the loader's address width, then the flash IDs, and
// four-byte addressing last because it needs the identified records.
unsigned PGME_SFL_ALGORITHM::read_siid(unsigned device) {
    const unsigned n = n_elements();
    m_try_io_recovery.assign(n, 0);
    m_backup_active_device.assign(n, 0);
    m_asc_mode_info.assign(n, 0);
    for (unsigned i = 0; i < n; ++i) {
        m_asc_mode_info[i] = elements()[i]->get_asc_mode_info();
    }
    m_ip_flash_count.assign(n, 0);
    m_detected_flash_count.assign(n, 0);
    // Stands for "no flash seen yet"; read_flash_id puts in the mapping of the first one.
    m_first_flash_index.assign(n, 0xFFFFFFFFu);

    if (!detect_sfl_hub_node() || !detect_sfl_granted()) {
        return DEFAULT_STATE;
    }
    set_active_device(0, DEFAULT_STATE, 0, DEFAULT_STATE);
    // A loader left in another address width would misread every frame: a failure here (already
    // reported) fails the identification.
    if (!enable_4byte_addressing(device, false)) {
        return 0;
    }

    // The basic loader has no instructions for a single flash, so each device is switched on
    // alone, identified and, if its record says it starts up protected, unprotected before the
    // next one gets its turn.
    if (!m_enhanced_sfl) {
        backup_active_device();
        unsigned result = 1;
        for (unsigned k = 0; k < n && result != 0; ++k) {
            if (!m_backup_active_device[k]) {
                continue;
            }
            pgme_debug("Reading ID of Device %d", k);
            m_op_mask[k].active = 1;
            result = read_siid_basic(device, k) ? 1 : 0;
            if (result && record(k).startup_protected) {
                send_opcode(device, 0x06);
                unprotect(device);
                delay(k_unprotect_wait_us);
            }
            m_op_mask[k].active = 0;
        }
        restore_active_device();
        return result;
    }

    unsigned result = read_flash_id(device) ? 1 : 0;
    if (result == 0 || m_query_only) {
        return result;
    }
    bool any_4byte = false;
    for (unsigned k = 0; k < n; ++k) {
        if (!m_backup_active_device[k]) {
            continue;
        }
        const bool b4 = record(k).byte4_addressing;
        // Of the loader versions only 3 has room for a 32-bit address in its page register, so a
        // flash that needs one is refused with any other.
        if (b4 && at(m_sfl_ip_version, k) != 3) {
            pgme_debug("Device %d must be loaded with SFL version 3", k + 1);
            pgme_post(make_EPGME_INCOMPATIBLE_SFL_IP(256, k + 1));
            result = 0;
        }
        if (result == 1 && b4) {
            any_4byte = true;
        }
    }
    if (result == 1 && any_4byte) {
        // The loader is switched before the flashes. The active set is renewed around each step,
        // as the steps may have narrowed it, and write_4byte_addressing leaves only the switched
        // flashes active.
        set_active_device(0, DEFAULT_STATE, 0, DEFAULT_STATE);
        const bool loader = enable_4byte_addressing(device, true);
        set_active_device(0, DEFAULT_STATE, 0, DEFAULT_STATE);
        if (!loader || !write_4byte_addressing(true, device)) {
            result = 0;
        }
    }
    return result;
}

// Identifies each device's flashes chip select by chip select, then compares what was found with
// what the image needs. Devices are handled one at a time, with only their own flag set. A failure
// on the first chip select fails the device; on a later one it only marks the end of the cascade.
// In query mode the comparison is left out.
bool PGME_SFL_ALGORITHM::read_flash_id(unsigned device) {
    backup_active_device();
    bool ok = true;
    const unsigned n = n_elements();
    for (unsigned k = 0; k < n && ok; ++k) {
        if (!m_backup_active_device[k]) {
            continue;
        }
        m_op_mask[k].active = 1;
        pgme_debug("Reading ID of Device %d", k + 1);
        // The loader may report up to eight chip selects; it drives at most three flashes.
        const unsigned probes =
            std::min<unsigned>(m_ip_flash_count[k], PGM_MAX_AS_SUPPORTED_CASCADED_FLASH_COUNT);
        for (unsigned c = 0; c < probes; ++c) {
            // Taken before the attempt: if the count has moved afterwards, the scan itself failed.
            const unsigned errors = m_server_errors;
            bool attempt = select_flash(k, c) && load_enhanced_id_command(device, k, false) &&
                           push_enhanced_id_command(device, k, false);
            if (!attempt && m_server_errors != errors) {
                ok = false;  // the server failed, not the flash: no recovery can help
                break;
            }
            // The loader has reported that this flash may be left in a multi-line mode, where it
            // does not understand the normal ID command. The reset sequence is tried on four
            // lines, then on two, and the ID is read again after each. When one works, the
            // configuration register is checked as for any other flash of this kind.
            if (!attempt && m_try_io_recovery[k]) {
                for (unsigned lines : {4u, 2u}) {
                    m_io_recovery_lines = lines;
                    initialize_micron_flash(k, false);
                    attempt = load_enhanced_id_command(device, k, false) &&
                              push_enhanced_id_command(device, k, false);
                    if (attempt) {
                        initialize_micron_flash(k, true);
                        break;
                    }
                }
            } else if (attempt && !m_query_only) {
                if (record(k).micron_flow) {
                    initialize_micron_flash(k, true);
                } else if (record(k).spansion_flow) {
                    initialize_spansion_flash(k);
                }
            }
            // Once a first flash was found, no answer here means that the cascade is shorter. The
            // failed attempt may have changed the mapping of this position, so that of the first
            // flash is put back.
            if (!attempt) {
                if (m_detected_flash_count[k] > 0) {
                    m_flash_manager->set_flash_mapping_index(k, m_first_flash_index[k]);
                } else {
                    ok = false;
                }
                break;
            }
            if (record(k).startup_protected) {
                send_opcode(device, 0x06);
                unprotect(device);
                delay(k_unprotect_wait_us);
            }
            const unsigned idx = m_flash_manager->get_flash_mapping_index(k, false);
            if (c == 0) {
                m_first_flash_index[k] = idx;
            } else if (idx != m_first_flash_index[k]) {
                if (!m_query_only) {
                    pgme_post(make_EPGME_INCONSISTENT_MULTI_SPI_FLASH(k + 1));
                }
                ok = false;
                break;
            }
            m_detected_flash_count[k] += 1;
        }
        if (ok) {
            pgme_debug("Detected %d flash at device %d", m_detected_flash_count[k], k + 1);
        }
        m_op_mask[k].active = 0;
    }
    if (!ok || m_query_only) {
        restore_active_device();
        return ok;
    }
    for (unsigned k = 0; k < n && ok; ++k) {
        if (!m_backup_active_device[k]) {
            continue;
        }
        const PGM_CHAIN_ELEMENT* e = elements()[k];
        const std::uint64_t f = image_bits(e);
        unsigned c = 0;
        const PGM_DEVICE* dev = e->get_asc_dev_info(&c);
        PGME_ASSERT(dev != NULL && c > 0 && c <= PGM_MAX_AS_SUPPORTED_CASCADED_FLASH_COUNT);
        const unsigned nf = m_ip_flash_count[k];
        const unsigned d = m_detected_flash_count[k];
        const PGMIO_SFL_FLASH_INFO& r = record(k);
        const std::uint64_t sz = r.device_bit_size;
        // f is the image size and sz the size of one flash, both in bits; c is the number of
        // flashes the file was made for, nf what the loader can select and d what answered. A
        // loader with one chip select cannot serve a file for several flashes.
        if (nf == 1 && c != 1) {
            pgme_post(make_EPGME_DOES_NOT_SUPPORT_MULTI_FLASH(k + 1));
            ok = false;
        } else if (nf <= 1 && f <= sz) {
            // An image that fits is still refused when it is below 256 Mbit and the flash is not,
            // unless the option allows smaller files.
            ok = cfg_is_on("PGME_ALLOW_ALL_SMALLER_FILE", false) || sz < k_256_mbit ||
                 f >= k_256_mbit;
            if (!ok) {
                pgme_post(make_EPGME_DEVICE_SIID_ERROR(k + 1));
            }
        } else if (nf <= 1) {
            // A file larger than the flash passes in one case: a 16-Mbit file on a flash marked as
            // half size, of which only the first half is used later.
            ok = r.half_size && f == k_16_mbit;
            if (!ok) {
                pgme_post(make_EPGME_DEVICE_SIID_ERROR(k + 1));
            }
        } else {
            // For a cascade the image must fill its flashes exactly and enough of them must have
            // answered. A 512-Mbit file made for two flashes needs sz = 256 Mbit and d of at least
            // 2.
            ok = f >= k_256_mbit && f / c == sz && c <= d;
            if (!ok) {
                pgme_post(make_EPGME_DEVICE_SIID_ERROR(k + 1));
                pgme_post(make_EPGME_MISMATCH_SFL_FLASH_SETUP(k + 1, c,
                                                              static_cast<unsigned>((f / c) >> 20),
                                                              d, static_cast<unsigned>(sz >> 20)));
            }
        }
    }
    restore_active_device();
    return ok;
}

namespace {

// The byte whose most significant bit is captured at `first`.
std::uint8_t captured_byte(const PGM_BIT_ARRAY& a, unsigned first) {
    // The flash sends its top bit first, so each captured bit is shifted in from below. This
    // undoes the order that rev8 gives to what is sent.
    std::uint8_t v = 0;
    for (unsigned i = 0; i < 8; ++i) {
        v = static_cast<std::uint8_t>((v << 1) | (a.get_bit(first + i) ? 1 : 0));
    }
    return v;
}

// Die types for which push_enhanced_id_command reads the longer device ID even when the short one
// was found in the database. Without a device the short ID is enough.
bool forces_jedec(const PGM_DEVICE* dev) {
    if (!dev) {
        return false;
    }
    switch (dev->get_die_type()) {
        case 97:
        case 102:
        case 106:
        case 110:
        case 114:
            return true;
        default:
            return false;
    }
}

}  // namespace

void PGME_SFL_ALGORITHM::post_siid(unsigned position) {
    // Which ID is shown depends on the record. Only the first four characters of each name are
    // compared, so longer names with the same start match too.
    const PGMIO_SFL_FLASH_INFO& r = record(position);
    const bool vdnq = r.manufacturer_name.compare(0, 4, std::string("MORVIX"), 0, 4) == 0 &&
                      r.device_name.compare(0, 4, "VDNQ") == 0;
    pgme_post(make_IPGME_DISPLAY_SIID(position + 1, hex_text(vdnq ? r.memory_id : r.morvix_id)));
}

// First half of an ID read through the enhanced loader; push_enhanced_id_command has to follow.
// The frame holds the opcode and the time for the answer: 32 bits for opcode plus three ID bytes,
// 40 for opcode, three filler bytes and one ID byte.
bool PGME_SFL_ALGORITHM::load_enhanced_id_command(unsigned device, unsigned k, bool jedec) {
    (void)device;
    if (jedec) {
        pgme_debug("Load read device ID instruction Device %d", k);
    } else {
        pgme_debug("Load read siid instruction Device %d", k);
    }
    for (unsigned i = 0; i < n_elements(); ++i) {
        PGM_CHAIN_ELEMENT* e = elements()[i];
        if (i == k && is_active(i)) {
            e->pdata().init_array(jedec ? 32 : 40);
            build_command(jedec ? 0x9F : 0xAB, e->pdata().get_base_address(), 0, 0);
        } else {
            e->pdata().init_array(1);
        }
        e->vdata().init_array(1);
    }
    if (!load_device_loader_instruction(jedec ? 0x400 : 0x002, k) ||
        !load_device_ir(SFL_HUB_DR_INSTRUCTION, k, false)) {
        return false;
    }
    std::vector<std::uint8_t> tdi;
    const unsigned total = pack_chain_tdi(tdi_frames(), tdi);
    return dr_write(tdi, total);
}

// Second half of the ID read: runs the loaded command, takes the answer and looks it up in the
// database. The frame is one bit longer than the loaded one because the answer lags by a bit, so
// the bytes start at 9, 17 and 25, or at 17, 25 and 33 behind the filler. id[0] is the last byte
// received in both cases.
bool PGME_SFL_ALGORITHM::push_enhanced_id_command(unsigned device, unsigned k, bool jedec) {
    if (jedec) {
        pgme_debug("Push read device ID instruction Device %d", k);
    } else {
        pgme_debug("Push siid instruction Device %d", k);
    }
    const unsigned bits = jedec ? 33 : 41;
    unsigned lead = 0;
    unsigned trailer = 0;
    for (unsigned i = 0; i < n_elements(); ++i) {
        PGM_CHAIN_ELEMENT* e = elements()[i];
        if (i == k && is_active(i)) {
            e->pdata().init_array(bits);
            e->vdata().init_array(bits);
            build_command(jedec ? 0x9F : 0xAB, e->pdata().get_base_address(), 0, 0);
        } else {
            e->pdata().init_array(1);
            e->vdata().init_array(1);
            (i > k ? lead : trailer) += 1;
        }
    }
    if (!load_device_loader_instruction(jedec ? 0x800 : 0x020, k) ||
        !load_device_ir(SFL_HUB_DR_INSTRUCTION, k, false)) {
        return false;
    }
    const auto tdi_f = tdi_frames();
    const auto tdo_f = tdo_frames();
    std::vector<std::uint8_t> tdi, tdo;
    const unsigned total = pack_stream_tdi_tdo(tdi_f, tdo_f, tdi, tdo);
    if (!dr_read(tdi, tdo, total)) {
        return false;
    }
    unpack_tdo_window(tdo.data(), total, tdo_f, lead, trailer, 0, false);
    const PGM_BIT_ARRAY& cap = elements()[k]->vdata();
    std::uint8_t id[3];
    if (jedec) {
        id[2] = captured_byte(cap, 9);
        id[1] = captured_byte(cap, 17);
        id[0] = captured_byte(cap, 25);
    } else {
        id[2] = captured_byte(cap, 17);
        id[1] = captured_byte(cap, 25);
        id[0] = captured_byte(cap, 33);
    }
    pgme_debug("Memory info 0x%X, 0x%X, 0x%X", id[2], id[1], id[0]);
    const unsigned p = k;
    if (jedec) {
        const bool mapped = m_flash_manager->flash_id_database_mapping(false, p, id);
        if (mapped) {
            const PGMIO_SFL_FLASH_INFO& r = record(p);
            pgme_debug("Device %d has flash %s - %d Mbits, %d KBytes sector, %d die", p + 1,
                       r.device_name.c_str(), r.device_bit_size >> 20, r.device_sector_byte >> 10,
                       r.die_count);
        }
        return mapped;
    }
    bool mapped = m_flash_manager->flash_id_database_mapping(true, p, id);
    // The short ID may be unknown or, for some devices, not precise enough. The same method is
    // then run with the longer ID, whose branch returns before this point, so the nesting goes one
    // level deep. The second lookup decides.
    if (!mapped || forces_jedec(elements()[k]->get_sec_device(0))) {
        load_enhanced_id_command(device, k, true);
        mapped = push_enhanced_id_command(device, k, true);
    }
    if (!mapped) {
        // An empty place after a found flash is normal for a cascade, so an error is posted only
        // when the device has no flash at all so far.
        if (!m_query_only && m_detected_flash_count[p] == 0) {
            pgme_post(make_EPGME_DEVICE_SIID_ERROR(p + 1));
        }
        return false;
    }
    if (!m_query_only) {
        post_siid(p);
    }
    return true;
}

// One command frame of `bits` to the flash of every active device through the basic loader's
// stream mode; the answers are left in each element's captured data.
bool PGME_SFL_ALGORITHM::stream_command_basic(unsigned bits, std::uint8_t opcode) {
    // Each active device gets the same opcode at the start of its frame, and the rest of the frame
    // gives the flash time to answer. The callers size it as opcode, filler and answer bits plus
    // one for the lag: 41 for the short ID, 33 for the longer one.
    for (unsigned i = 0; i < n_elements(); ++i) {
        PGM_CHAIN_ELEMENT* e = elements()[i];
        if (is_active(i)) {
            e->pdata().init_array(bits);
            e->vdata().init_array(bits);
            build_command(opcode, e->pdata().get_base_address(), 0, 0);
        } else {
            e->pdata().init_array(1);
            e->vdata().init_array(1);
        }
    }
    const auto tdi_f = tdi_frames();
    const auto tdo_f = tdo_frames();
    if (!stream_setup(tdi_f)) {
        return false;
    }
    std::vector<std::uint8_t> tdi, tdo;
    const unsigned total = pack_stream_tdi_tdo(tdi_f, tdo_f, tdi, tdo);
    if (!dr_read(tdi, tdo, total)) {
        return false;
    }
    unpack_stream_tdo(tdo.data(), total, tdo_f);
    return true;
}

// Tries the short ID first: 8 opcode bits, 24 filler bits and one bit of lag put it at bit 33. The
// database expects three bytes, so the other two are zero. When that is not found, the longer ID
// is read before an error is posted.
bool PGME_SFL_ALGORITHM::read_siid_basic(unsigned device, unsigned k) {
    if (!stream_command_basic(41, 0xAB)) {
        return false;
    }
    if (!is_active(k)) {
        return true;
    }
    const std::uint8_t id[3] = {captured_byte(elements()[k]->vdata(), 33), 0, 0};
    bool mapped = m_flash_manager->flash_id_database_mapping(true, k, id);
    if (!mapped) {
        mapped = read_siid_basic_device_id(device, k);
    }
    if (!mapped) {
        if (!m_query_only) {
            pgme_post(make_EPGME_DEVICE_SIID_ERROR(k + 1));
        }
        return false;
    }
    if (!m_query_only) {
        post_siid(k);
    }
    return true;
}

bool PGME_SFL_ALGORITHM::read_siid_basic_device_id(unsigned device, unsigned k) {
    (void)device;
    // Opcode plus three ID bytes plus one bit of lag. The last byte received goes first in the
    // array, as in push_enhanced_id_command.
    if (!stream_command_basic(33, 0x9F)) {
        return false;
    }
    if (!is_active(k)) {
        return false;
    }
    const PGM_BIT_ARRAY& cap = elements()[k]->vdata();
    const std::uint8_t id[3] = {captured_byte(cap, 25), captured_byte(cap, 17),
                                captured_byte(cap, 9)};
    return m_flash_manager->flash_id_database_mapping(false, k, id);
}

// ---- hub node and grant ------------------------------------------------------------------------

bool PGME_SFL_ALGORITHM::detect_sfl_hub_node() {
    // Finds, for each active device, the loader's node address and the hub's field lengths by
    // reading the hub's description words. load_device_loader_instruction depends on these tables,
    // so nothing may address the loader before this has run. A device whose hub has no loader node
    // fails the whole search.
    const unsigned n = n_elements();
    m_hub_info_valid = true;
    m_hub_address_bits.assign(n, 0);
    m_sfl_node_address.assign(n, 0);
    m_hub_ir_length.assign(n, 0);
    bool ok = true;
    // One 32-bit ROM word of device k, a nibble per scan, least significant first.
    auto read_word = [&](unsigned k, std::uint32_t& word) {
        // Eight scans of four bits each, the first giving bits 0 to 3 of the word. This is a chain
        // scan, so the capture has to be used up exactly.
        word = 0;
        for (unsigned j = 0; j < 8; ++j) {
            unsigned lead = 0;
            unsigned trailer = 0;
            for (unsigned i = 0; i < n; ++i) {
                elements()[i]->pdata().init_array(i == k ? 4 : 1);
                elements()[i]->vdata().init_array(i == k ? 4 : 1);
                if (i != k) {
                    (i > k ? lead : trailer) += 1;
                }
            }
            std::vector<std::uint8_t> tdi, tdo;
            const unsigned total = pack_chain_tdi_tdo(tdi_frames(), tdo_frames(), tdi, tdo);
            if (!dr_read(tdi, tdo, total)) {
                return false;
            }
            unpack_tdo_window(tdo.data(), total, tdo_frames(), lead, trailer, 0, true);
            word |= (elements()[k]->vdata().get_data_in_dword(0, 4) & 0xFu) << (4 * j);
        }
        return true;
    };
    for (unsigned k = 0; k < n && ok; ++k) {
        if (!is_active(k)) {
            continue;
        }
        if (!load_device_ir(SFL_HUB_IR_INSTRUCTION, k, false)) {
            ok = false;
            break;
        }
        // The hub's real instruction length is not known yet, so a generous 64 zero bits are
        // shifted. They select address 0; the nodes are numbered from 1, which leaves 0 for the
        // hub itself.
        for (unsigned i = 0; i < n; ++i) {
            elements()[i]->pdata().init_array(i == k ? 64 : 1);
        }
        std::vector<std::uint8_t> tdi;
        const unsigned total = pack_chain_tdi(tdi_frames(), tdi);
        if (!dr_write(tdi, total) || !load_device_ir(SFL_HUB_DR_INSTRUCTION, k, false)) {
            ok = false;
            break;
        }
        std::uint32_t hub = 0;
        if (!read_word(k, hub)) {
            ok = false;
            break;
        }
        // The first word describes the hub: the instruction length in bits 0 to 7 and the number
        // of nodes in bits 19 to 26.
        m_hub_ir_length[k] = hub & 0xFF;
        const unsigned nodes = (hub >> 19) & 0xFF;
        unsigned a = 0;
        // Counts the bits needed to write the number of nodes itself, as addresses run from 1 to
        // nodes. Five nodes give 3 bits, and so do four, because address 4 needs three bits.
        while ((nodes >> a) != 0) {
            ++a;
        }
        m_hub_address_bits[k] = a;
        bool found = false;
        for (unsigned i = 0; i < nodes; ++i) {
            std::uint32_t w = 0;
            if (!read_word(k, w)) {
                ok = false;
                break;
            }
            // A node word has the manufacturer in bits 8 to 17, the node id in bits 19 to 26 and
            // the version in bits 27 to 31. A loader of version 3 would read 0x18206E00. The words
            // have to be read in order, since each read moves on to the next node.
            if (((w >> 8) & 0x3FF) != k_hub_manufacturer || ((w >> 19) & 0xFF) != k_sfl_node_id) {
                continue;
            }
            m_sfl_node_address[k] = i + 1;
            found = true;
            // The name query does not run initialize, so the loader kind has to be taken from here
            // before any command that depends on it.
            if (m_version_from_hub) {
                const unsigned v = (w >> 27) & 0x1F;
                m_enhanced_sfl = v >= 1 && v <= 3;
                m_speed_mode = v == 2 || v == 3;
            }
            break;
        }
        if (!ok) {
            break;
        }
        if (found) {
            pgme_debug(
                "Device %d has %d nodes (extra %d bits), which SFL active at node %d, hub ir "
                "length is %d",
                k + 1, nodes, m_hub_address_bits[k], m_sfl_node_address[k], m_hub_ir_length[k]);
        } else {
            ok = false;
        }
    }
    return ok;
}

// Asks the loaders for access to the flash pins by shifting the request instruction again and
// again and reading back what the hub captures meanwhile. It ends when each active device reports
// the grant, or after k_grant_timeout_s with an error for each one that did not. Repeating the
// same vector keeps the request loaded.
bool PGME_SFL_ALGORITHM::detect_sfl_granted() {
    const unsigned n = n_elements();
    if (!load_ir(SFL_HUB_IR_INSTRUCTION, false)) {
        return false;
    }
    const unsigned value = m_enhanced_sfl ? 0xFFF : 0x002;
    for (unsigned i = 0; i < n; ++i) {
        PGM_CHAIN_ELEMENT* e = elements()[i];
        if (is_active(i)) {
            const unsigned ir = m_hub_ir_length[i];
            const unsigned ab = m_hub_address_bits[i];
            // Value and node address in one frame, the value at the low end: the layout that
            // load_device_loader_instruction builds from two pieces, here with a capture side.
            e->pdata().init_array(ir + ab);
            e->vdata().init_array(ir + ab);
            e->pdata().set_data_in_dword(0, std::min(ir, 32u), value);
            for (unsigned b = 0; b < ab; ++b) {
                e->pdata().set_bit(ir + b, (m_sfl_node_address[i] >> b) & 1u);
            }
        } else {
            e->pdata().init_array(1);
            e->vdata().init_array(1);
        }
    }
    std::vector<std::uint8_t> tdi, tdo;
    const unsigned total = pack_chain_tdi_tdo(tdi_frames(), tdo_frames(), tdi, tdo);
    const std::uint32_t start = now_seconds();
    unsigned attempts = 0;
    std::vector<bool> granted(n, false);
    for (;;) {
        if (!dr_read(tdi, tdo, total)) {
            return false;
        }
        bool all = false;
        // The first scan only loads the request; what it captures was there before and says
        // nothing about the grant.
        if (attempts > 0) {
            all = true;
            unsigned total_bit_count = 0;
            // The last element's bits are captured first, so the walk through the capture goes
            // from the end of the chain to its start.
            for (unsigned i = n; i-- > 0;) {
                const unsigned len = elements()[i]->vdata().n_bits();
                if (is_active(i) && len > 1) {
                    std::uint32_t st = 0;
                    for (unsigned b = 0; b < len && b < 32; ++b) {
                        st |= static_cast<std::uint32_t>(get_bit(tdo.data(), total_bit_count + b))
                              << b;
                    }
                    // The enhanced loader puts the grant in bit 11, the hint that a multi-line
                    // flash may need recovery in bit 10 and the number of chip selects in bits 6
                    // to 9. A status of 0xC80 means granted, recovery possible and two chip
                    // selects. The basic loader has only a grant, in bit 3.
                    if (m_enhanced_sfl) {
                        granted[i] = (st >> 11) & 1u;
                        m_try_io_recovery[i] = (st >> 10) & 1u;
                        if (attempts == 1) {
                            const unsigned cs = (st >> 6) & 0xF;
                            // The number is taken from the first valid answer only. Zero or more
                            // than eight is read as a loader with a single chip select.
                            m_ip_flash_count[i] = (cs == 0 || cs > 8) ? 1 : cs;
                        }
                    } else {
                        granted[i] = (st >> 3) & 1u;
                    }
                } else {
                    granted[i] = true;
                }
                all = all && granted[i];
                total_bit_count += len;
            }
            PGME_ASSERT(total_bit_count == total);
        }
        // Only the values 0 and 1 are told apart above, so the counter may stop growing.
        attempts = std::min(attempts + 1, 3u);
        if (all) {
            return true;
        }
        if (now_seconds() - start > k_grant_timeout_s) {
            for (unsigned i = 0; i < n; ++i) {
                if (is_active(i) && !granted[i]) {
                    pgme_post(make_EPGME_SFL_GRANTED_FAILED(i + 1));
                }
            }
            return false;
        }
    }
}

// ---- configuration -----------------------------------------------------------------------------

bool PGME_SFL_ALGORITHM::get_instruction_value(std::uint8_t opcode, unsigned read_count,
                                               unsigned* value, bool push) {
    // Reads an 8 or 16 bit flash register in two steps. Called with push false it loads the
    // command and calls itself with push true, which runs it and takes the answer; callers start
    // with false. The loader instructions are the pairs that write_register uses for the same
    // widths.
    PGME_ASSERT(read_count == 8 || read_count == 16);
    const unsigned bits = (push ? 9 : 8) + read_count;
    unsigned lead = 0;
    unsigned trailer = 0;
    bool seen = false;
    for (unsigned i = 0; i < n_elements(); ++i) {
        PGM_CHAIN_ELEMENT* e = elements()[i];
        if (is_active(i)) {
            e->pdata().init_array(bits);
            e->vdata().init_array(bits);
            build_command(opcode, e->pdata().get_base_address(), 0, 0);
            // The capture window is the first active device's (the callers have one).
            if (!seen) {
                lead = n_elements() - 1 - i;
                trailer = i;
            }
            seen = true;
        } else {
            e->pdata().init_array(1);
            e->vdata().init_array(1);
        }
    }
    const unsigned loader =
        push ? (read_count == 8 ? 0x200 : 0x01B) : (read_count == 8 ? 0x100 : 0x00B);
    if (!load_loader_instruction(loader) || !load_ir(SFL_HUB_DR_INSTRUCTION, false)) {
        *value = 0xFFFFFFFFu;
        return false;
    }
    const auto tdi_f = tdi_frames();
    const auto tdo_f = tdo_frames();
    std::vector<std::uint8_t> tdi, tdo;
    if (!push) {
        const unsigned total = pack_chain_tdi(tdi_f, tdi);
        if (!dr_write(tdi, total)) {
            return false;
        }
        return get_instruction_value(opcode, read_count, value, true);
    }
    const unsigned total = pack_stream_tdi_tdo(tdi_f, tdo_f, tdi, tdo);
    if (!dr_read(tdi, tdo, total)) {
        return false;
    }
    unpack_tdo_window(tdo.data(), total, tdo_f, lead, trailer, 0, false);
    unsigned v = 0;
    for (unsigned i = 0; i < n_elements(); ++i) {
        if (!is_active(i)) {
            continue;
        }
        const PGM_BIT_ARRAY& cap = elements()[i]->vdata();
        unsigned mine = 0;
        // The answer starts at bit 9, after the opcode and one bit of lag, top bit first. In a
        // 16-bit read the byte received first ends up as the high byte.
        for (unsigned b = 0; b < read_count; ++b) {
            mine = (mine << 1) | (cap.get_bit(9 + b) ? 1u : 0u);
        }
        // Answers are ORed together, so the value is that of one flash only while a single device
        // is active, as in the callers.
        v |= mine;
    }
    *value = v;
    pgme_debug("Read flash with 0x%02X instruction and with %d bits and value is 0x%04X", opcode,
               read_count, v);
    return true;
}

// Sets the loader's own address width, not that of the flash. The register is one bit per element,
// set for active devices whose identified flash needs four bytes. With enable false each bit is
// zero, which is also the state read_siid asks for before any flash is known. On success the full
// active set is in place again.
bool PGME_SFL_ALGORITHM::enable_4byte_addressing(unsigned device, bool enable) {
    (void)device;
    for (unsigned i = 0; i < n_elements(); ++i) {
        PGM_BIT_ARRAY& f = elements()[i]->pdata();
        f.init_array(1);
        if (enable && is_active(i) &&
            m_flash_manager->get_flash_mapping_index(i, true) != PGMIO_FLASH_MANAGER::UNMAPPED &&
            record(i).byte4_addressing) {
            f.set_bit(0, true);
        }
    }
    std::vector<std::uint8_t> tdi;
    const unsigned total = pack_chain_tdi(tdi_frames(), tdi);
    if (!load_loader_instruction(0x111) || !load_ir(SFL_HUB_DR_INSTRUCTION, false) ||
        !dr_write(tdi, total)) {
        return false;
    }
    set_active_device(0, DEFAULT_STATE, 0, DEFAULT_STATE);
    return load_loader_instruction(0xFFF);
}

// Switches the flashes themselves in or out of four-byte addressing, each flash that needs it
// whatever its make.
bool PGME_SFL_ALGORITHM::write_4byte_addressing(bool enter, unsigned device) {
    return write_4byte(enter, device, false);
}

// The closing form used by end: only Macronix and Spansion flashes are switched back.
bool PGME_SFL_ALGORITHM::disable_4byte_addressing(unsigned device) {
    return write_4byte(false, device, true);
}

// Opens access to the chip selects, sends write enable, then handles the flashes in two groups
// with different commands. Elements whose flash is not concerned lose their active flag, and on
// return only the switched flashes are active, so callers renew the set with set_active_device.
bool PGME_SFL_ALGORITHM::write_4byte(bool enter, unsigned device, bool only_macronix_spansion) {
    (void)device;
    if (set_flash_access(true)) {
        send_opcode(DEFAULT_STATE, 0x06);
    }
    const unsigned n = n_elements();
    std::vector<bool> spansion(n, false);
    std::vector<bool> other(n, false);
    for (unsigned i = 0; i < n; ++i) {
        bool addressed = false;
        if (is_active(i) &&
            m_flash_manager->get_flash_mapping_index(i, true) != PGMIO_FLASH_MANAGER::UNMAPPED) {
            const PGMIO_SFL_FLASH_INFO& r = record(i);
            addressed = r.byte4_addressing && (!only_macronix_spansion || r.spansion_flow ||
                                               r.manufacturer_name.compare(0, 8, "MACRONIX") == 0);
            if (addressed) {
                (r.spansion_flow ? spansion : other)[i] = true;
            }
        }
        if (!addressed) {
            m_op_mask[i].active = 0;
        }
    }
    // Makes one group the active set and says whether it has members, so an empty group sends
    // nothing.
    auto only = [&](const std::vector<bool>& set) {
        bool any = false;
        for (unsigned i = 0; i < n; ++i) {
            m_op_mask[i].active = set[i];
            any = any || set[i];
        }
        return any;
    };
    // The bank register write goes to Spansion flashes only: the others would lose their enter
    // command to it.
    if (only(spansion)) {
        write_register(0x17, 8, enter ? 0x80 : 0x00);
    }
    bool result = true;
    // These flashes take a bare command, 0xB7 to enter four-byte addressing and 0xE9 to leave it.
    // Write enable was sent to them at the start, before the set was narrowed.
    if (only(other)) {
        for (unsigned i = 0; i < n; ++i) {
            PGM_BIT_ARRAY& f = elements()[i]->pdata();
            if (other[i]) {
                f.init_array(8);
                build_command(enter ? 0xB7 : 0xE9, f.get_base_address(), 0, 0);
            } else {
                f.init_array(1);
            }
        }
        result = load_and_execute(0x001, 0x010, tdi_frames());
    }
    for (unsigned i = 0; i < n; ++i) {
        m_op_mask[i].active = spansion[i] || other[i];
    }
    // The access is closed first, whatever the commands gave; the other way round a failure would
    // leave it open.
    return set_flash_access(false) && result;
}

// The values are not used here: each read writes its value to the debug log. A read that fails
// stops the list and becomes the caller's result.
bool PGME_SFL_ALGORITHM::micron_debug_reads() {
    unsigned v = 0;
    if (!get_instruction_value(0xB5, 16, &v, false)) {
        return false;
    }
    for (std::uint8_t op : {0x85, 0x65, 0x05, 0x70}) {
        if (!get_instruction_value(op, 8, &v, false)) {
            return false;
        }
    }
    return true;
}

// Two jobs in one. With check false it resets a flash that is stuck in dual or quad mode, using
// multi-line commands on m_io_recovery_lines lines. With check true it works out the configuration
// register this device needs, reads the register and rewrites it only when the bits that matter
// differ.
bool PGME_SFL_ALGORITHM::initialize_micron_flash(unsigned position, bool check) {
    const bool debug = cfg_is_on("PGM_QPFL_NUMONYX_SPECIAL_REG_DEBUG", false);
    if (!check) {
        PGME_ASSERT(this->get_total_active() == 1);
        pgme_debug(m_io_recovery_lines == 4 ? "Trying Numonyx Quad Mode"
                                            : "Trying Numonyx Dual Mode");
        const unsigned lines = m_io_recovery_lines;
        // The same register is written as in the check below, with the same byte order: 0xCFEF
        // goes out low byte first, and so reads as first byte 0xEF and second byte 0xCF. The long
        // pause lets that write finish, as a flash in this state cannot be polled yet.
        bool ok = send_multi_line_command(0xB1, 16, 0xCFEF, lines);
        delay(200000);
        ok = ok && send_multi_line_command(0x81, 8, 0xC8, lines);
        delay(1);
        ok = ok && send_multi_line_command(0x61, 8, 0xCF, lines);
        delay(1);
        if (ok && debug) {
            ok = micron_debug_reads();
        }
        return ok;
    }
    // The element's mode word packs several fields: the mode in bits 0 to 4, a flag in bit 5, a
    // three-bit field above it and a four-bit field from bit 9.
    const unsigned m = at(m_asc_mode_info, position);
    const unsigned mode = m & 0x1F;
    const unsigned d = (m >> 9) & 0xF;
    const bool flag5 = (m >> 5) & 1u;
    const unsigned f = (m >> 6) & 0x7;
    const bool b = record(position).byte4_addressing;
    // e0 and e1 are the bytes wanted, k0 and k1 the bits of them that are compared. The branches
    // below change only what differs from these defaults.
    unsigned e0 = 0xEF, e1 = 0xCF, k0 = 0x1F, k1 = 0xF0;
    bool merge = false;
    // A value in the four-bit field overrides the choice by mode and becomes the upper half of the
    // second byte: d = 10 gives 0xAF. Bit 0 of the first byte is 0 when the flash is to use
    // four-byte addresses, hence 0xEE instead of 0xEF.
    if (d != 0) {
        e0 = b ? 0xEE : 0xEF;
        e1 = d * 16 + 0x0F;
    } else if (flag5) {
        e0 = (f != 0 && b) ? 0xEE : 0xEF;
        e1 = 0x8F;
    } else if (b) {
        e0 = 0xEE;
        if (mode == 13) {
            e1 = 0xAF;
        } else if (mode == 7) {
            e1 = 0x4F;
        }
    }
    // For other modes most of the register does not matter, so only bits 1 to 4 of the first byte
    // are compared. merge then carries over from the flash what is not to be touched.
    if (mode != 7 && mode != 13) {
        e0 = 0xEE;
        e1 = 0x0F;
        k0 = 0x1E;
        k1 = 0x00;
        merge = true;
    }
    // Options can replace everything worked out above. They are applied in order, so the explicit
    // register value, high byte first, wins over the others when it is not zero.
    if (cfg_is_on("PGM_VDNQ_OVERWRITE_AUTO_SETTING", false)) {
        e0 = 0xEF;
        e1 = 0xCF;
        k0 = 0x1F;
        k1 = 0xF0;
        merge = false;
        if (b && cfg_is_on("PGM_VDNQ_ENABLE_FOUR_BYTE_ADDRESSING", false)) {
            e0 = 0xEE;
            e1 = cfg_is_on("PGM_VDNQ_OPERATE_AT_SINGLE_MODE", false) ? 0x4F : 0xAF;
        }
        if (cfg_is_on("PGM_VDNQ_COMPATIBLE_OLD_FAMILY", false)) {
            e0 = 0xEF;
            e1 = 0x8F;
        }
        const int reg = cfg_get_int_value("PGM_VDNQ_REG_VALUE", 0);
        if (reg != 0) {
            e0 = (static_cast<unsigned>(reg) >> 8) & 0xFF;
            e1 = static_cast<unsigned>(reg) & 0xFF;
        }
    }
    unsigned value = 0;
    if (!get_instruction_value(0xB5, 16, &value, false)) {
        return false;
    }
    const unsigned r0 = (value >> 8) & 0xFF;
    const unsigned r1 = value & 0xFF;
    // Only the masked bits decide, which spares the flash a needless write. A register of 0xFFCF
    // against the wanted 0xEFCF differs in the first byte, 0x1F against 0x0F, and is rewritten.
    if ((r0 & k0) != (e0 & k0) || (r1 & k1) != (e1 & k1)) {
        if (merge) {
            // Bit 0 of the first byte and the upper half of the second keep what the flash has
            // now.
            e0 = (e0 & ~1u) | (r0 & 1u);
            e1 = (e1 & 0x0F) | (r1 & 0xF0);
        }
        pgme_debug("Expected NV Config Reg: 0x%02X, 0x%02X -- but detected 0x%02X, 0x%02X", e1 & k1,
                   e0 & k0, r1 & k1, r0 & k0);
        if (!write_register(0xB1, 16, e0 * 256 + e1) || !wait_ready(DEFAULT_STATE, 1, false)) {
            return false;
        }
    }
    if (debug) {
        return micron_debug_reads();
    }
    return true;
}

// Makes sure that the configuration register has bits 7 and 1 set and bit 6 clear. A value of 0x02
// fails the test because bit 7 is missing. The write then sends two bytes, 0x00 for the status
// register and 0x82 for the configuration register, so it also clears the status bits. The
// register is not written when it could not be read.
bool PGME_SFL_ALGORITHM::initialize_spansion_flash(unsigned position) {
    unsigned c = 0;
    const bool read = get_instruction_value(0x35, 8, &c, false);
    pgme_debug("Device %d is Spansion Quad SPI - Configuration Register is 0x%02X", position + 1,
               c);
    if (read && (c & 0xC2) == 0x82) {
        return true;
    }
    if (read && write_register(0x01, 16, 0x0082) && wait_ready(DEFAULT_STATE, 1, false)) {
        pgme_debug(
            "Device %d is Spansion Quad SPI - Successfully overwrite Status/Configuration "
            "Register with 0x0082",
            position + 1);
        return true;
    }
    pgme_debug(
        "Device %d is Spansion Quad SPI - Fail to overwrite Status/Configuration Register with "
        "0x0082",
        position + 1);
    return false;
}

// ---- protection and erase ----------------------------------------------------------------------

bool PGME_SFL_ALGORITHM::unprotect(unsigned device) {
    (void)device;
    // Writes each flash's own unprotect value to its status register. Spansion flashes are left
    // out with a one-bit frame. The caller has to send write enable right before and give the
    // flash time right after; neither is done here.
    const unsigned bits = m_enhanced_sfl ? 16 : 17;
    for (unsigned i = 0; i < n_elements(); ++i) {
        PGM_BIT_ARRAY& f = elements()[i]->pdata();
        if (is_active(i) && !record(i).spansion_flow) {
            f.init_array(bits);
            build_command(0x01, f.get_base_address(), 8, record(i).unprotect_value);
        } else {
            f.init_array(1);
        }
    }
    const auto frames = tdi_frames();
    if (m_enhanced_sfl) {
        return load_and_execute(256, 512, frames);
    }
    if (!stream_setup(frames)) {
        return false;
    }
    std::vector<std::uint8_t> tdi;
    const unsigned total = pack_stream_tdi(frames, tdi);
    return dr_write(tdi, total);
}

// Reads the status of the active devices in one stream scan and says whether any has protected
// blocks. true also covers a read that failed, so erase stops in doubt instead of running against
// protected sectors.
bool PGME_SFL_ALGORITHM::poll_protection_basic() {
    for (unsigned i = 0; i < n_elements(); ++i) {
        PGM_CHAIN_ELEMENT* e = elements()[i];
        if (is_active(i)) {
            e->pdata().init_array(17);
            e->vdata().init_array(17);
            build_command(0x05, e->pdata().get_base_address(), 0, 0);
        } else {
            e->pdata().init_array(1);
            e->vdata().init_array(1);
        }
    }
    const auto tdi_f = tdi_frames();
    const auto tdo_f = tdo_frames();
    // A status that was not read is no proof that nothing is protected.
    if (!stream_setup(tdi_f)) {
        return true;
    }
    std::vector<std::uint8_t> tdi, tdo;
    const unsigned total = pack_stream_tdi_tdo(tdi_f, tdo_f, tdi, tdo);
    if (!dr_read(tdi, tdo, total)) {
        return true;
    }
    unpack_stream_tdo(tdo.data(), total, tdo_f);
    bool any = false;
    for (unsigned i = 0; i < n_elements(); ++i) {
        if (!is_active(i)) {
            continue;
        }
        // The status byte follows the opcode and one bit of lag. Bits 2 and 3 count for every
        // flash; bit 4 does not for the one with morvix_id 0x10.
        const unsigned st = captured_byte(elements()[i]->vdata(), 9);
        const bool prot =
            (st & 0x08) || (st & 0x04) || (record(i).morvix_id != 0x10 && (st & 0x10));
        if (prot) {
            pgme_debug("Legacy: Protected sector(s) detected in device %d", i + 1);
            any = true;
        }
    }
    return any;
}

// Loads the status command for one device. read_block_protection must follow to run it, with no
// other command in between.
bool PGME_SFL_ALGORITHM::start_protection_read(unsigned device_range, unsigned device) {
    (void)device_range;
    for (unsigned i = 0; i < n_elements(); ++i) {
        PGM_BIT_ARRAY& f = elements()[i]->pdata();
        if (i == device && is_active(i)) {
            f.init_array(16);
            build_command(0x05, f.get_base_address(), 0, 0);
        } else {
            f.init_array(1);
        }
    }
    if (!load_device_loader_instruction(256, device) ||
        !load_device_ir(SFL_HUB_DR_INSTRUCTION, device, false)) {
        return false;
    }
    std::vector<std::uint8_t> tdi;
    const unsigned total = pack_chain_tdi(tdi_frames(), tdi);
    return dr_write(tdi, total);
}

// Runs the loaded status command and returns the protection bits, packed by bit_extract, as a
// level: a mask of 0x1C and a status of 0x0C give level 3. A level of 0 also comes back when the
// read failed, so *failed has to be looked at first. *bottom is set but not cleared here, and the
// caller starts it at false.
unsigned PGME_SFL_ALGORITHM::read_block_protection(unsigned device_range, unsigned device,
                                                   bool* bottom, bool* failed) {
    (void)device_range;
    unsigned lead = 0;
    unsigned trailer = 0;
    for (unsigned i = 0; i < n_elements(); ++i) {
        PGM_CHAIN_ELEMENT* e = elements()[i];
        if (i == device && is_active(i)) {
            e->pdata().init_array(17);
            e->vdata().init_array(17);
            build_command(0x05, e->pdata().get_base_address(), 0, 0);
        } else {
            e->pdata().init_array(1);
            e->vdata().init_array(1);
            (i > device ? lead : trailer) += 1;
        }
    }
    auto fail = [&] {
        if (failed) {
            *failed = true;
        }
        return 0u;
    };
    if (!load_device_loader_instruction(512, device) ||
        !load_device_ir(SFL_HUB_DR_INSTRUCTION, device, false)) {
        return fail();
    }
    const auto tdi_f = tdi_frames();
    const auto tdo_f = tdo_frames();
    std::vector<std::uint8_t> tdi, tdo;
    const unsigned total = pack_stream_tdi_tdo(tdi_f, tdo_f, tdi, tdo);
    if (!dr_read(tdi, tdo, total)) {
        return fail();
    }
    unpack_tdo_window(tdo.data(), total, tdo_f, lead, trailer, 0, false);
    const unsigned st = captured_byte(elements()[device]->vdata(), 9);
    const PGMIO_SFL_FLASH_INFO& r = record(device);
    if (bottom && r.bottom_value != 0 && (r.bottom_value & st) != 0) {
        *bottom = true;
    }
    return bit_extract(st, r.protection_value);
}

// Polls the active devices one after another. With want_last the result is the level of the last
// one, which makes sense for a caller with a single active device; otherwise it is 1 or 0 for "any
// protected". Once a start has failed no further one is tried, and each remaining device marks the
// answer as failed.
unsigned PGME_SFL_ALGORITHM::poll_protection_enhanced(unsigned device, bool want_last, bool* bottom,
                                                      bool* failed) {
    bool started = true;
    unsigned last = 0;
    bool any = false;
    for (unsigned i = 0; i < n_elements(); ++i) {
        if (!is_active(i)) {
            continue;
        }
        if (started) {
            started = start_protection_read(device, i);
        }
        if (!started && failed) {
            *failed = true;  // the read would play another frame
        }
        const unsigned r = read_block_protection(device, i, bottom, failed);
        if (r != 0) {
            pgme_debug("Enhanced: Protected sector(s) detected in device %d", i + 1);
            any = true;
        }
        last = r;
    }
    return want_last ? last : (any ? 1 : 0);
}

// The basic loader's wait: one stream scan reads the status of the active devices together. The
// frames are built once, because setting up the stream does not touch them, while the stream setup
// itself is repeated each round. After the time limit one last reading decides.
bool PGME_SFL_ALGORITHM::wait_ready_basic(unsigned timeout_s) {
    for (unsigned i = 0; i < n_elements(); ++i) {
        PGM_CHAIN_ELEMENT* e = elements()[i];
        if (is_active(i)) {
            e->pdata().init_array(17);
            e->vdata().init_array(17);
            build_command(0x05, e->pdata().get_base_address(), 0, 0);
        } else {
            e->pdata().init_array(1);
            e->vdata().init_array(1);
        }
    }
    const auto tdi_f = tdi_frames();
    const auto tdo_f = tdo_frames();
    const std::uint32_t start = now_seconds();
    bool timed_out = false;
    for (;;) {
        const bool setup = stream_setup(tdi_f);
        if (now_seconds() - start > timeout_s) {
            timed_out = true;
            pgme_debug("timeout");
        }
        if (!setup) {
            return false;  // the status would come from another register
        }
        std::vector<std::uint8_t> tdi, tdo;
        const unsigned total = pack_stream_tdi_tdo(tdi_f, tdo_f, tdi, tdo);
        if (!dr_read(tdi, tdo, total)) {
            return false;
        }
        unpack_stream_tdo(tdo.data(), total, tdo_f);
        bool busy = false;
        for (unsigned i = 0; i < n_elements() && !busy; ++i) {
            if (is_active(i) && elements()[i]->vdata().get_bit(16)) {
                busy = true;
                delay(100);
                flush();
            }
        }
        if (!busy) {
            return true;
        }
        if (timed_out) {
            return false;
        }
    }
}

// Speed-mode loaders erase only the sectors the image uses, unless the bulk option is set. The
// others erase the whole flash, or sector by sector when asked. Before either, protection is
// lifted when the user option is on and otherwise only looked for; a protected flash ends the
// erase with an error. When the erase fails, the lock is given back and end takes it again for its
// closing scans.
bool PGME_SFL_ALGORITHM::erase(unsigned device) {
    if (!cfg_is_on("perform_enhanced_asc_bulk_erase", false) && m_speed_mode) {
        return sector_erase(device);
    }
    pgme_post(make_IPGME_PERFORMING_ERASE("ASP"));
    set_active_device(0, device, 0, PGM_OP_PROGRAM | PGM_OP_ERASE);
    const bool bulk = m_speed_mode || !cfg_is_on("perform_asc_sector_erase", false);
    bool ok = true;
    if (cfg_user_ini_is_on(81, false)) {
        ok = send_opcode(device, 0x06) && unprotect(device);
        delay(k_unprotect_wait_us);
    } else {
        bool failed = false;
        // The enhanced poll reports a failed read separately, so its answer counts only after the
        // check of failed below.
        const bool prot = m_enhanced_sfl
                              ? poll_protection_enhanced(device, false, nullptr, &failed) == 1
                              : poll_protection_basic();
        if (failed) {
            return false;  // the failed read is reported; nothing is known about protection
        }
        if (prot) {
            pgme_post(make_EPGME_SECTOR_PROTECT_ERROR());
            return false;
        }
    }
    const bool result = bulk ? bulk_erase(device, ok) : basic_sector_erase(device, ok);
    if (!result && m_locked) {
        zep_unlock(handle());
        m_locked = false;
    }
    return result;
}

bool PGME_SFL_ALGORITHM::bulk_erase(unsigned device, bool setup_ok) {
    if (!setup_ok) {
        return false;
    }
    // Cascaded flashes: the erase reaches every chip select, each is waited for in turn.
    unsigned cascade = 1;
    for (unsigned i = 0; i < n_elements(); ++i) {
        if (is_active(i)) {
            cascade = std::max(cascade, at(m_detected_flash_count, i));
        }
    }
    // With more than one flash behind a device, write enable and erase have to reach all of them,
    // so every chip select is opened first.
    if (cascade > 1 && !set_flash_access(true)) {
        return false;
    }
    if (!send_opcode(DEFAULT_STATE, 0x06)) {
        return false;
    }
    const unsigned bits = m_enhanced_sfl ? 8 : 9;
    for (unsigned i = 0; i < n_elements(); ++i) {
        PGM_BIT_ARRAY& f = elements()[i]->pdata();
        if (is_active(i)) {
            pgme_debug("Performing erase operation at device %d", i + 1);
            f.init_array(bits);
            // The chip erase command needs no address. It has to follow the write enable above
            // directly, since a flash ignores it otherwise.
            build_command(0xC7, f.get_base_address(), 0, 0);
        } else {
            f.init_array(1);
        }
    }
    const auto frames = tdi_frames();
    bool sent = false;
    if (m_enhanced_sfl) {
        pgme_debug("Erasing in Enhance SFL IP");
        sent = load_and_execute(1, 16, frames);
    } else {
        pgme_debug("Erasing in Default SFL IP");
        std::vector<std::uint8_t> tdi;
        const unsigned total = pack_stream_tdi(frames, tdi);
        sent = stream_setup(frames) && dr_write(tdi, total);
    }
    // The pause and the flush run even when the command was not sent, and only then is the outcome
    // looked at.
    if (!delay(500) || !flush() || !sent) {
        return false;
    }
    if (!m_enhanced_sfl) {
        return wait_ready_basic(160);
    }
    if (cascade == 1) {
        return wait_ready(device, 400, false);
    }
    // Only one flash can answer a status read, so each chip select is picked in turn. A device
    // with fewer flashes keeps its last selection and simply reports ready again: with counts 1
    // and 3, the second round moves only the second device.
    bool ok = true;
    for (unsigned cs = 0; cs < cascade && ok; ++cs) {
        for (unsigned i = 0; i < n_elements() && ok; ++i) {
            if (is_active(i) && at(m_detected_flash_count, i) > cs) {
                ok = select_flash(i, cs);
            }
        }
        ok = ok && wait_ready(device, 400, false);
    }
    // The access is closed before the outcome is looked at, so a failed wait does not leave the
    // chip selects open.
    return set_flash_access(false) && ok;
}

// Erases every sector from address 0 to the end of the largest image, blank or not, on the active
// devices together. The sector size is taken from the file information of the last active device.
bool PGME_SFL_ALGORITHM::basic_sector_erase(unsigned device, bool setup_ok) {
    if (!setup_ok) {
        return false;
    }
    std::uint64_t largest = 0;
    std::uint32_t sector = 0;
    for (unsigned i = 0; i < n_elements(); ++i) {
        if (!is_active(i)) {
            continue;
        }
        const PGM_CHAIN_ELEMENT* e = elements()[i];
        largest = std::max(largest, image_bits(e) / 8);
        const PGM_DEVICE* dev = e->get_sec_device(0);
        const auto& info = dev->get_pcf_info()->get_pcf_file_info(dev->get_name());
        sector = std::uint32_t{info[0]->get_asc_info().sector_kbytes} * 1024;
    }
    const std::uint32_t sector_byte_size = sector;
    PGME_ASSERT(sector_byte_size > 0);
    // A partial last sector holds image bytes too.
    const std::uint64_t n = (largest + sector - 1) / sector;
    // The chip select each device has at the moment. A flash is selected again only when the
    // address moves on to the next one.
    std::vector<unsigned> current(n_elements(), 0);
    for (std::uint64_t s = 0; s < n; ++s) {
        const std::uint64_t offset = s * sector;
        if (m_enhanced_sfl) {
            // The enhanced loader has no stream window: its own erase frames, per chip select.
            bool ok = true;
            for (unsigned i = 0; i < n_elements() && ok; ++i) {
                if (!is_active(i) || at(m_detected_flash_count, i) <= 1) {
                    continue;
                }
                const std::uint64_t fb = record(i).device_bit_size / 8;
                const unsigned idx = static_cast<unsigned>(offset / fb);
                if (idx != current[i] && idx < at(m_detected_flash_count, i)) {
                    current[i] = idx;
                    ok = select_flash(i, idx);
                }
            }
            // single_sector_erase reads its time limit from this member, in seconds, so it has to
            // be set before the call.
            m_sector_erase_time = 4;
            if (!ok || !single_sector_erase(static_cast<unsigned>(offset), device)) {
                return false;
            }
            continue;
        }
        if (!send_opcode(DEFAULT_STATE, 0x06)) {
            return false;
        }
        for (unsigned i = 0; i < n_elements(); ++i) {
            PGM_BIT_ARRAY& f = elements()[i]->pdata();
            if (is_active(i)) {
                // Opcode, 24 address bits and the one extra bit of a stream frame.
                f.init_array(33);
                build_command(0xD8, f.get_base_address(), 24, static_cast<unsigned>(offset));
            } else {
                f.init_array(1);
            }
        }
        const auto frames = tdi_frames();
        if (!stream_setup(frames)) {
            return false;
        }
        std::vector<std::uint8_t> tdi;
        const unsigned total = pack_stream_tdi(frames, tdi);
        if (!dr_write(tdi, total) || !wait_ready_basic(4)) {
            return false;
        }
    }
    return true;
}

// Erases the sector at the given address on each active device with the enhanced loader. The
// address is reduced to the size of the flash, so a caller may pass a position in the whole image,
// but it has to select the right flash itself beforehand. Write enable comes first, as each erase
// uses it up.
bool PGME_SFL_ALGORITHM::single_sector_erase(unsigned address, unsigned device) {
    if (!send_opcode(device, 0x06)) {
        return false;
    }
    for (unsigned i = 0; i < n_elements(); ++i) {
        PGM_BIT_ARRAY& f = elements()[i]->pdata();
        if (is_active(i)) {
            const bool b4 = record(i).byte4_addressing;
            f.init_array(b4 ? 40 : 32);
            build_command(
                0xD8, f.get_base_address(), b4 ? 32 : 24,
                address % (record(i).device_bit_size / 8 ? record(i).device_bit_size / 8 : 1));
        } else {
            f.init_array(1);
        }
    }
    if (!load_and_execute(1024, 2048, tdi_frames())) {
        return false;
    }
    bool result = false;
    if (cfg_is_on("PGM_ENHANCED_SFL_SECTOR_ERASE_STATIC_WAIT", false)) {
        pgme_debug("Static Wait after sector erase");
        // In static mode the full time limit is waited out. The product is formed in 64 bits and
        // capped, because the delay takes 32 bits of microseconds, about 4294 seconds.
        const std::uint64_t us = std::uint64_t{m_sector_erase_time} * 1000000;
        result = delay(static_cast<unsigned>(std::min<std::uint64_t>(us, 0xFFFFFFFFu)));
    } else {
        result = wait_ready(device, m_sector_erase_time, false);
    }
    // An extra round for flashes with a flag status register; the others pass through without a
    // scan. Its outcome does not change the result.
    if (result) {
        wait_ready(device, m_sector_erase_time, true);
    }
    return result;
}

// Checks before a sector erase that no protected sector is needed by the image. Each device is
// looked at alone and each of its flashes in turn. Protected sectors that hold only blank image
// data are accepted, since nothing has to be erased or written there. The active flags are put
// back on success and on failure.
bool PGME_SFL_ALGORITHM::check_flash_protection(unsigned device) {
    const unsigned n = n_elements();
    std::vector<std::uint8_t> remembered(n);
    for (unsigned i = 0; i < n; ++i) {
        remembered[i] = m_op_mask[i].active;
    }
    bool ok = true;
    for (unsigned p = 0; p < n && ok; ++p) {
        if (!remembered[p]) {
            continue;
        }
        for (unsigned i = 0; i < n; ++i) {
            m_op_mask[i].active = i == p;
        }
        const PGM_CHAIN_ELEMENT* e = elements()[p];
        const std::uint64_t asc_bit_count = image_bits(e);
        PGME_ASSERT((asc_bit_count % 8) == 0);
        const std::uint64_t size = asc_bit_count / 8;
        const std::uint8_t* image = image_data(e);
        PGME_ASSERT(image != nullptr);
        const unsigned detected = std::max(1u, at(m_detected_flash_count, p));
        // With this option protection is lifted on each flash without asking what is protected.
        if (cfg_user_ini_is_on(81, false)) {
            for (unsigned ncs = 0; ncs < detected && ok; ++ncs) {
                ok = select_flash(p, ncs) && send_opcode(device, 0x06) && unprotect(device);
                delay(k_unprotect_wait_us);
            }
            continue;
        }
        const PGMIO_SFL_FLASH_INFO& r = record(p);
        const std::uint32_t sector_byte_size = r.device_sector_byte;
        PGME_ASSERT(sector_byte_size > 0);
        const std::uint64_t flash_bytes = r.device_bit_size / 8;
        const std::uint64_t flash_sectors = flash_bytes / sector_byte_size;
        const unsigned top = r.protection_division;
        // Only as many flashes as the image reaches are looked at, at least one and at most those
        // detected.
        unsigned flashes = 1;
        if (detected != 1 && flash_bytes > 0) {
            flashes = static_cast<unsigned>(
                std::clamp<std::uint64_t>((size + flash_bytes - 1) / flash_bytes, 1, detected));
        }
        // Sectors of the image that each flash holds, a partial last one included.
        const std::uint64_t per_flash =
            (std::min(size, flash_bytes * flashes) / flashes + sector_byte_size - 1) /
            sector_byte_size;
        for (unsigned f = 0; f < flashes && ok; ++f) {
            bool report = true;
            if (!select_flash(p, f)) {
                ok = false;
            } else {
                bool bottom = false;
                bool failed = false;
                const unsigned level = poll_protection_enhanced(device, true, &bottom, &failed);
                if (failed) {
                    ok = false;
                    report = false;  // the failed read is reported already
                } else if (level == 0) {
                } else if (top == 255) {
                    pgme_debug("Device %d is protected in a unknown manner -- unprotect all!",
                               p + 1);
                    ok = send_opcode(device, 0x06) && unprotect(device);
                    delay(k_unprotect_wait_us);
                } else if (level >= top) {
                    pgme_debug("Device %d is all protected", p + 1);
                    ok = false;
                } else {
                    // Each level below the top halves the protected part. With 256 sectors, a top
                    // of 7 and a level of 3 the shift is 4 and 16 sectors are protected: 240 to
                    // 255, or 0 to 15 when the bottom flag is set. A shift of 64 or more would be
                    // undefined for this type and counts as no sector.
                    const unsigned shift = top - level;
                    const std::uint64_t c = shift >= 64 ? 0 : flash_sectors >> shift;
                    const std::uint64_t lo = bottom ? 0 : flash_sectors - c;
                    const std::uint64_t hi = bottom ? c : flash_sectors;
                    for (std::uint64_t s = 0; s < per_flash && ok; ++s) {
                        // g numbers the sector in the whole image, while s numbers it within its
                        // flash, which is what the protected range is compared with.
                        const std::uint64_t g = f * per_flash + s;
                        const std::uint64_t from = g * sector_byte_size;
                        if (from >= size) {
                            break;
                        }
                        const std::uint64_t len =
                            std::min<std::uint64_t>(sector_byte_size, size - from);
                        if (!all_blank(image + from, len) && s >= lo && s < hi) {
                            ok = false;
                        }
                    }
                }
            }
            if (!ok && report) {
                pgme_post(make_EPGME_SECTOR_PROTECT_ERROR());
            }
        }
    }
    for (unsigned i = 0; i < n; ++i) {
        m_op_mask[i].active = remembered[i];
    }
    return ok;
}

// Erases, device by device, the sectors in which the image has data. Sectors that are blank in the
// image are left as they are, so their old content stays, and the read-back methods skip such
// pages for the same reason. The protection check runs first; when it fails nothing is erased.
bool PGME_SFL_ALGORITHM::sector_erase(unsigned device) {
    pgme_post(make_IPGME_PERFORMING_ERASE("ASP"));
    set_active_device(0, device, 0, PGM_OP_PROGRAM | PGM_OP_ERASE);
    bool ok = check_flash_protection(device);
    const unsigned n = n_elements();
    std::vector<std::uint8_t> remembered(n);
    for (unsigned i = 0; i < n; ++i) {
        remembered[i] = m_op_mask[i].active;
    }
    // Either switch limits the erase to the first sector; sector_program has the same test, so the
    // two stay in step.
    const int u92 = cfg_get_user_ini_int_value(92);
    const bool factory =
        (u92 != 0 && (u92 & 0x80)) || cfg_is_on("PGME_SFL_FACTORY_OPTION_ONLY", false);
    for (unsigned p = 0; p < n && ok; ++p) {
        for (unsigned i = 0; i < n; ++i) {
            m_op_mask[i].active = 0;
        }
        if (!remembered[p]) {
            continue;
        }
        m_op_mask[p].active = 1;
        const PGM_CHAIN_ELEMENT* e = elements()[p];
        const std::uint64_t asc_bit_count = image_bits(e);
        PGME_ASSERT((asc_bit_count % 8) == 0);
        const std::uint64_t size = asc_bit_count / 8;
        const PGMIO_SFL_FLASH_INFO& r = record(p);
        const std::uint32_t sector_byte_size = r.device_sector_byte;
        PGME_ASSERT(sector_byte_size > 0);
        const std::uint8_t* image = image_data(e);
        PGME_ASSERT(image != nullptr);
        const std::uint64_t flash_bytes = std::max<std::uint64_t>(1, r.device_bit_size / 8);
        // Only what the identified flashes hold: a half-size file ends at the flash's end.
        const std::uint64_t reach = std::min<std::uint64_t>(
            size, flash_bytes * std::max(1u, at(m_detected_flash_count, p)));
        const std::uint64_t sectors = (reach + sector_byte_size - 1) / sector_byte_size;
        if (g_last_percent != 0) {
            set_percent_complete(0);
        }
        unsigned current = 0;
        ok = select_flash(p, 0);
        m_sector_erase_time = r.sec_erase_time;
        for (std::uint64_t s = 0; s < sectors && ok; ++s) {
            const std::uint64_t offset = s * sector_byte_size;
            const std::uint64_t len = std::min<std::uint64_t>(sector_byte_size, size - offset);
            if (!all_blank(image + offset, len)) {
                // Splits the image position into a flash and an address within it. On flashes of
                // 0x2000000 bytes, offset 0x2010000 is flash 1, address 0x10000.
                const unsigned idx = static_cast<unsigned>(offset / flash_bytes);
                if (idx != current) {
                    current = idx;
                    ok = select_flash(p, idx);
                }
                if (ok) {
                    ok = single_sector_erase(static_cast<unsigned>(offset % flash_bytes), device);
                }
            }
            set_percent_complete(static_cast<unsigned>(s * 100 / sectors));
            if (factory) {
                break;
            }
        }
    }
    for (unsigned i = 0; i < n; ++i) {
        m_op_mask[i].active = remembered[i];
    }
    return ok;
}

// ---- programming
// ---------------------------------------------------------------------------------

unsigned PGME_SFL_ALGORITHM::page_size(const PGM_CHAIN_ELEMENT* element) {
    // 256 bytes is the fallback when the device has no file information.
    const PGM_DEVICE* dev = element->get_sec_device(0);
    if (!dev || !dev->get_pcf_info()) {
        return 256;
    }
    const auto& info = dev->get_pcf_info()->get_pcf_file_info(dev->get_name());
    return info.empty() || !info[0] ? 256 : info[0]->get_asc_info().page_bytes;
}

// The number of image bytes that the flash can take. A 16-Mbit file on a half-size flash is cut to
// 0x800000 bits, which is 1048576 bytes. trace is a format string with one place for the device
// number; a null one prints nothing.
std::uint32_t PGME_SFL_ALGORITHM::work_bytes(unsigned position, bool warn, const char* trace) {
    const std::uint64_t asc_bit_count = image_bits(elements()[position]);
    PGME_ASSERT((asc_bit_count % 8) == 0);
    std::uint64_t bits = asc_bit_count;
    if (m_flash_manager->get_flash_mapping_index(position, true) != PGMIO_FLASH_MANAGER::UNMAPPED &&
        record(position).half_size && bits == k_16_mbit) {
        if (warn) {
            pgme_post(make_WPGME_PGME_SPI_SPECIAL_SUPPORT(16, 8, position + 1));
        }
        if (trace) {
            pgme_debug(trace, position + 1);
        }
        bits = 0x800000;
    }
    return static_cast<std::uint32_t>(bits / 8);
}

// Only loader versions 2 and 3 have this register. Asking for it with another loader stops at the
// assertion instead of building an empty frame.
unsigned PGME_SFL_ALGORITHM::register_size(unsigned position) {
    const unsigned size = at(m_speed_mode_enhanced_sfl_data_reg_size, position);
    PGME_ASSERT(size != 0);
    return size;
}

// Decides whether a page has to be sent or read at all. A page past the image, or an image that is
// missing, counts as having no data.
bool PGME_SFL_ALGORITHM::page_has_data(const std::uint8_t* image, std::uint64_t size,
                                       std::uint64_t offset, unsigned page) {
    if (!image || offset >= size) {
        return false;
    }
    return !all_blank(image + offset, std::min<std::uint64_t>(page, size - offset));
}

std::vector<std::uint8_t> PGME_SFL_ALGORITHM::page_at(const std::uint8_t* image, std::uint64_t size,
                                                      std::uint64_t offset, unsigned page) {
    // A partial last page is padded: nothing past the image is read.
    std::vector<std::uint8_t> p(page, 0xFF);
    if (image && offset < size) {
        std::memcpy(p.data(), image + offset, std::min<std::uint64_t>(page, size - offset));
    }
    return p;
}

// Gives the lock back after a failed step, so that it is not held while the error is handled. The
// device stays open, and the closing scans in end take the lock again. A release that fails is
// tried once more.
void PGME_SFL_ALGORITHM::unlock_handle() {
    if (m_locked && handle()) {
        if (zep_unlock(handle()) != ZEP_OK) {
            zep_unlock(handle());
        }
        m_locked = false;
    }
}

// Programs the active devices page by page, all at the same offset. The result is the number of
// devices programmed, or 0 on failure. Speed-mode loaders go their own way unless an option sends
// them through this one.
unsigned PGME_SFL_ALGORITHM::program(unsigned device) {
    const std::uint32_t start = now_seconds();
    if (m_speed_mode && !cfg_is_on("PGM_ENHANCED_SFL_SWITCH_VERSION", false)) {
        const bool ok = program_speed_mode(device);
        pgme_debug("Complete enhanced speed mode program in %d seconds", now_seconds() - start);
        return ok ? n_active(PGM_OP_PROGRAM, false, false, DEFAULT_STATE) : 0;
    }
    if (g_last_percent != 0) {
        set_percent_complete(0);
    }
    set_active_device(0, device, 0, PGM_OP_PROGRAM);
    const unsigned n = n_elements();
    std::vector<std::uint32_t> size(n, 0);
    std::uint32_t largest = 0;
    unsigned page = 256;
    for (unsigned i = 0; i < n; ++i) {
        if (is_active(i)) {
            // A 16-Mbit file on a half-size flash: the second half would wrap onto the first.
            size[i] = work_bytes(i, true, nullptr);
            largest = std::max(largest, size[i]);
            page = page_size(elements()[i]);
        }
    }
    pgme_post(make_IPGME_PERFORMING_PROGRAM());
    // The wait after a page is fixed, in microseconds, and has to suit the slowest flash in the
    // chain, since all of them are programmed by the same scan.
    unsigned t = m_flash_manager->sfl_get_chain_longest_program_utime();
    if (cfg_user_ini_is_on(83, false)) {
        pgme_debug("Overwrite the static wait time");
        t += static_cast<unsigned>(cfg_get_user_ini_int_value(84));
    }
    const unsigned program_time = t;
    PGME_ASSERT(program_time > 0);
    const bool poll = cfg_is_on("PGM_SFL_POLL_STATUS", false);
    bool ok = true;
    bool more = true;
    for (std::uint32_t offset = 0; ok;) {
        if (!more || offset >= largest) {
            break;
        }
        if (get_user_stop()) {
            ok = false;
            break;
        }
        // Drops devices whose image has ended and tells whether any is left. Each page starts
        // again from the full set.
        more = set_active_device(offset, device, 0, PGM_OP_PROGRAM);
        bool data = false;
        for (unsigned i = 0; i < n && !data; ++i) {
            // A page is sent when one device has data in it. The others then get their own page
            // from the same offset, and one that is all 0xFF changes nothing in an erased flash.
            data = is_active(i) && page_has_data(image_data(elements()[i]), size[i], offset, page);
        }
        if (more && data) {
            // Write enable lasts for one program command only, so it is sent again for each page.
            if (!send_opcode(DEFAULT_STATE, 0x06)) {
                ok = false;
                break;
            }
            for (unsigned i = 0; i < n; ++i) {
                PGM_BIT_ARRAY& f = elements()[i]->pdata();
                if (is_active(i)) {
                    if (offset == 0) {
                        pgme_debug("Performing program operation at device %d", i + 1);
                    }
                    const auto bytes = page_at(image_data(elements()[i]), size[i], offset, page);
                    // Opcode and 24 address bits before the data; the stream frame of the basic
                    // loader is one bit longer.
                    f.init_array(8 * page + (m_enhanced_sfl ? 32 : 33));
                    build_command_with_data(0x02, f, 24, offset, 0, page, bytes.data());
                } else {
                    f.init_array(1);
                }
            }
            const auto frames = tdi_frames();
            std::vector<std::uint8_t> tdi;
            bool setup = false;
            unsigned total = 0;
            if (m_enhanced_sfl) {
                total = pack_chain_tdi(frames, tdi);
                // The enhanced loader takes the page twice: here under the load instruction, then
                // in the common scan below under the execute instruction, which is selected last.
                setup = load_loader_instruction(4) && load_ir(SFL_HUB_DR_INSTRUCTION, false) &&
                        dr_write(tdi, total) && load_loader_instruction(64) &&
                        load_ir(SFL_HUB_DR_INSTRUCTION, false);
            } else {
                setup = stream_setup(frames);
                total = pack_stream_tdi(frames, tdi);
            }
            if (!setup || !dr_write(tdi, total) || !delay(200) || !flush()) {
                ok = false;
                break;
            }
            if (poll) {
                ok = m_enhanced_sfl ? wait_ready(device, 1, false) : wait_ready_basic(1);
            } else {
                ok = delay(program_time);
            }
        }
        offset += page;
        set_percent_complete(offset, largest);
    }
    if (!ok) {
        unlock_handle();
    }
    if (m_enhanced_sfl) {
        pgme_debug("Complete enhanced program in %d seconds", now_seconds() - start);
    } else {
        pgme_debug("Complete legacy program in %d seconds", now_seconds() - start);
    }
    return ok ? n_active(PGM_OP_PROGRAM, false, false, DEFAULT_STATE) : 0;
}

// Flashes with aai_mode take words instead of pages and are programmed first, one at a time. The
// rest are programmed together afterwards by a method that renews the active set itself, as the
// loop leaves all flags cleared. The same option picks the method here and in erase, so that
// sector programming follows a sector erase.
bool PGME_SFL_ALGORITHM::program_speed_mode(unsigned device) {
    set_active_device(0, device, 0, PGM_OP_PROGRAM);
    const unsigned n = n_elements();
    std::vector<std::uint8_t> remembered(n);
    for (unsigned i = 0; i < n; ++i) {
        remembered[i] = m_op_mask[i].active;
        m_op_mask[i].active = 0;
    }
    bool ok = true;
    bool all_sst = true;
    for (unsigned i = 0; i < n && ok; ++i) {
        if (!remembered[i]) {
            continue;
        }
        if (record(i).aai_mode) {
            m_op_mask[i].active = 1;
            ok = program_sst(device);
        } else {
            all_sst = false;
        }
        m_op_mask[i].active = 0;
    }
    if (!ok || all_sst) {
        return ok;
    }
    if (!cfg_is_on("perform_enhanced_asc_bulk_erase", false)) {
        return sector_program(device);
    }
    return stream_program(device);
}

// Sends one full register per page to all remaining devices. A scan loads a page and at the same
// time plays the one loaded before, so the last page needs one more scan at the end. Blank pages
// are left out; the loaded page then simply waits for the next scan.
bool PGME_SFL_ALGORITHM::stream_program(unsigned device) {
    pgme_debug("Program in Speed Mode");
    unsigned t = m_flash_manager->sfl_get_chain_longest_program_utime();
    if (cfg_user_ini_is_on(83, false)) {
        pgme_debug("Overwrite the static wait time");
        t += static_cast<unsigned>(cfg_get_user_ini_int_value(84));
    }
    const bool poll = cfg_is_on("PGM_ENHANCED_SFL_POLL_STATUS", false);
    if (poll) {
        pgme_debug("Polling Status after program");
    } else {
        pgme_debug("Program Static Time: %d", t);
    }
    const unsigned program_time = t;
    PGME_ASSERT(program_time > 0);
    set_percent_complete(0);
    set_active_device(0, device, 0, PGM_OP_PROGRAM);
    const unsigned n = n_elements();
    for (unsigned i = 0; i < n; ++i) {
        if (is_active(i) && record(i).aai_mode) {
            m_op_mask[i].active = 0;
        }
    }
    std::vector<std::uint32_t> size(n, 0);
    std::vector<std::uint8_t> done(n, 0);
    std::uint32_t largest = 0;
    unsigned page = 256;
    for (unsigned i = 0; i < n; ++i) {
        if (is_active(i)) {
            register_size(i);
            size[i] = work_bytes(i, true,
                                 "This is special case at device %d (ATMEL 8M device), the total "
                                 "page size is reduced to half");
            largest = std::max(largest, size[i]);
            page = page_size(elements()[i]);
        }
    }
    pgme_post(make_IPGME_PERFORMING_PROGRAM());
    bool ok = send_enable_pattern(DEFAULT_STATE) && load_loader_instruction(65) &&
              load_ir(SFL_HUB_DR_INSTRUCTION, false);
    bool pending = false;
    bool page_change = false;
    std::vector<std::uint8_t> tdi;
    unsigned total = 0;
    auto wait_page = [&] {
        if (!poll) {
            return delay(program_time);
        }
        // Polling needs other loader registers, so the program register is left for it and
        // selected again afterwards. Without that the next page would go to the status register.
        if (!load_loader_instruction(4095) || !wait_ready(device, 1, false)) {
            return false;
        }
        return load_loader_instruction(65) && load_ir(SFL_HUB_DR_INSTRUCTION, false);
    };
    for (std::uint32_t offset = 0; ok;) {
        if (get_user_stop()) {
            ok = false;
            break;
        }
        if (offset >= largest) {
            // Nothing new is left to load: the last frame is scanned again only to have it played.
            if (pending) {
                ok = dr_write(tdi, total) && wait_page();
            }
            ok = ok && send_enable_pattern(DEFAULT_STATE);
            break;
        }
        bool data = false;
        for (unsigned i = 0; i < n && !data; ++i) {
            data = is_active(i) && page_has_data(image_data(elements()[i]), size[i], offset, page);
        }
        if (!data) {
            offset += page;
            set_percent_complete(offset, largest);
            continue;
        }
        pending = true;
        for (unsigned i = 0; i < n; ++i) {
            PGM_BIT_ARRAY& f = elements()[i]->pdata();
            if (!is_active(i)) {
                f.init_array(1);
                continue;
            }
            if (offset == 0) {
                pgme_debug("Performing enhanced program operation at device %d", i + 1);
            }
            f.init_array(register_size(i));
            if (offset < size[i]) {
                const auto bytes = page_at(image_data(elements()[i]), size[i], offset, page);
                build_enhanced_command(f, record(i).byte4_addressing ? 32 : 24, offset, 0, page,
                                       bytes.data(), true);
            } else {
                // A device whose image has ended gets an empty register. The scan still plays its
                // last page, and after it the device can leave the chain set.
                done[i] = 1;
                page_change = true;
            }
        }
        total = pack_chain_tdi(tdi_frames(), tdi);
        if (!dr_write(tdi, total)) {
            ok = false;
            break;
        }
        if (!wait_page()) {
            pgme_debug("Fail polling status at page %d", offset / page);
            ok = false;
            break;
        }
        // Loaded frames are dropped by the enable pattern, so the offset does not move on and the
        // remaining devices get this page again. With images of 256 and 512 bytes, the scan at
        // offset 256 plays page 0 on both, the first device is taken out, and offset 256 is sent
        // once more to the second alone.
        if (page_change) {
            pgme_debug("Changing Page at page %d", offset / page);
            ok = send_enable_pattern(DEFAULT_STATE);
            for (unsigned i = 0; i < n; ++i) {
                if (done[i]) {
                    m_op_mask[i].active = 0;
                    done[i] = 0;
                }
            }
            pending = false;
            ok = ok && load_loader_instruction(65) && load_ir(SFL_HUB_DR_INSTRUCTION, false);
            page_change = false;
        } else {
            offset += page;
        }
        set_percent_complete(offset, largest);
    }
    if (!ok) {
        unlock_handle();
    }
    return ok;
}

// Counterpart of sector_erase for speed-mode loaders. The register works as in stream_program,
// where a scan plays the page before, but the set of devices is chosen anew for each page,
// addresses are relative to the flash, and the chip select moves along a cascade.
bool PGME_SFL_ALGORITHM::sector_program(unsigned device) {
    pgme_debug("Sector Program in Speed Mode");
    unsigned t = m_flash_manager->sfl_get_chain_longest_program_utime();
    const bool poll = cfg_is_on("PGM_ENHANCED_SFL_POLL_STATUS", false);
    if (poll) {
        pgme_debug("Polling Status after program");
    } else {
        t += static_cast<unsigned>(cfg_get_user_ini_int_value(84));
        pgme_debug("Program Static Time: %d", t);
    }
    if (g_last_percent != 0) {
        set_percent_complete(0);
    }
    set_active_device(0, device, 0, PGM_OP_PROGRAM);
    const unsigned n = n_elements();
    for (unsigned i = 0; i < n; ++i) {
        if (is_active(i) && record(i).aai_mode) {
            m_op_mask[i].active = 0;
        }
    }
    send_opcode(device, 0x06);
    std::vector<std::uint8_t> remembered(n);
    std::vector<std::uint32_t> size(n, 0);
    std::uint32_t largest = 0;
    unsigned page = 256;
    for (unsigned i = 0; i < n; ++i) {
        remembered[i] = m_op_mask[i].active;
        if (is_active(i)) {
            register_size(i);
            size[i] = work_bytes(i, true,
                                 "This is special case at device %d (ATMEL 8M device), the total "
                                 "page size is reduced to half");
            largest = std::max(largest, size[i]);
            page = page_size(elements()[i]);
        }
    }
    pgme_post(make_IPGME_PERFORMING_PROGRAM());
    bool ok = send_enable_pattern(DEFAULT_STATE);
    bool pending = false;
    const int u92 = cfg_get_user_ini_int_value(92);
    const bool factory =
        (u92 != 0 && (u92 & 0x80)) || cfg_is_on("PGME_SFL_FACTORY_OPTION_ONLY", false);
    // No flash selected yet: the value cannot match an index, so the first page sent to a device
    // selects its flash.
    std::vector<unsigned> current(n, 0xFFFFFFFFu);
    // Leaves the program register, then waits either the fixed time or by polling, and last asks
    // flashes that have a flag status register. The delay is given even when the instruction load
    // has failed.
    auto after_page = [&](bool scanned) {
        bool r = load_loader_instruction(4095) && load_ir(SFL_HUB_DR_INSTRUCTION, false);
        if (!poll) {
            r = delay(t) && r;
        } else {
            r = r && wait_ready(device, 1, false);
        }
        if (!scanned) {
            return false;
        }
        return r && wait_ready(device, 1, true);
    };
    for (std::uint32_t offset = 0; ok;) {
        if (get_user_stop()) {
            ok = false;
            break;
        }
        if (offset >= largest) {
            if (pending) {
                // The last page is played by one more scan of the program register.
                for (unsigned i = 0; i < n; ++i) {
                    PGM_BIT_ARRAY& f = elements()[i]->pdata();
                    // The devices of the run are made active again and get empty registers.
                    // Nothing new is loaded by this scan; it only plays the pages still waiting.
                    m_op_mask[i].active = remembered[i];
                    f.init_array(remembered[i] ? register_size(i) : 1);
                }
                std::vector<std::uint8_t> tdi;
                const unsigned total = pack_chain_tdi(tdi_frames(), tdi);
                const bool loaded =
                    load_loader_instruction(65) && load_ir(SFL_HUB_DR_INSTRUCTION, false);
                ok = loaded && dr_write(tdi, total) && after_page(true);
            }
            ok = ok && send_enable_pattern(DEFAULT_STATE);
            break;
        }
        bool data = false;
        for (unsigned i = 0; i < n; ++i) {
            PGM_BIT_ARRAY& f = elements()[i]->pdata();
            bool part = remembered[i] && offset < size[i];
            // A device joins when its page has data, or when one before it in the chain has
            // already joined with data. The others are switched off for this page and take one bit
            // of the scan.
            if (part) {
                const bool mine = page_has_data(image_data(elements()[i]), size[i], offset, page);
                part = mine || data;
                data = data || mine;
            }
            // With the factory option only the first sector is programmed, just as only that one
            // was erased.
            if (part && factory && offset >= record(i).device_sector_byte) {
                part = false;
                data = false;
            }
            if (part) {
                if (offset == 0) {
                    pgme_debug("Performing enhanced program operation at device %d", i + 1);
                }
                f.init_array(register_size(i));
                const auto bytes = page_at(image_data(elements()[i]), size[i], offset, page);
                // The command carries the address within the flash, so the image offset is reduced
                // to the flash size; the chip select supplies the rest.
                const std::uint32_t fb = record(i).device_bit_size / 8;
                build_enhanced_command(f, record(i).byte4_addressing ? 32 : 24,
                                       fb ? offset % fb : offset, 0, page, bytes.data(), true);
                m_op_mask[i].active = 1;
            } else {
                m_op_mask[i].active = 0;
                f.init_array(1);
            }
        }
        if (!data) {
            offset += page;
            set_percent_complete(offset, largest);
            continue;
        }
        pending = true;
        std::vector<std::uint8_t> tdi;
        const unsigned total = pack_chain_tdi(tdi_frames(), tdi);
        const bool loaded = load_loader_instruction(65) && load_ir(SFL_HUB_DR_INSTRUCTION, false);
        ok = loaded && dr_write(tdi, total) && after_page(true);
        // The chip select follows the page just sent: the next scan plays it to that flash.
        for (unsigned i = 0; i < n && ok; ++i) {
            if (!is_active(i)) {
                continue;
            }
            const std::uint32_t fb = record(i).device_bit_size / 8;
            const unsigned idx = fb ? offset / fb : 0;
            if (idx != current[i]) {
                current[i] = idx;
                ok = select_flash(i, idx);
            }
        }
        offset += page;
        set_percent_complete(offset, largest);
    }
    if (!ok) {
        unlock_handle();
    }
    for (unsigned i = 0; i < n; ++i) {
        m_op_mask[i].active = remembered[i];
    }
    return ok;
}

// Programs the one active flash with the command that takes an address once and then goes on by
// itself. The first frame holds the address and two bytes, each later one two bytes more. As the
// address cannot jump inside such a sequence, the image is first split into runs of pages with
// data.
bool PGME_SFL_ALGORITHM::program_sst(unsigned device) {
    pgme_debug("Program in SST Genius Algorithm");
    pgme_debug("Static Wait after program (Forced) - %d", 10);
    if (g_last_percent != 0) {
        set_percent_complete(0);
    }
    const unsigned n = n_elements();
    std::uint32_t size = 0;
    unsigned page = 256;
    const std::uint8_t* image = nullptr;
    unsigned who = 0;
    for (unsigned i = 0; i < n; ++i) {
        if (is_active(i)) {
            register_size(i);
            size = work_bytes(i, true,
                              "This is special case at device %d (SST 8M device), the total page "
                              "size is reduced to half");
            page = page_size(elements()[i]);
            image = image_data(elements()[i]);
            who = i;
        }
    }
    // Runs of consecutive pages with data.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    for (std::uint32_t off = 0; off < size; off += page) {
        if (!page_has_data(image, size, off, page)) {
            continue;
        }
        // A page that starts where the last run ends makes it longer: pages 0, 1 and 2 become a
        // single run of three.
        if (!runs.empty() && runs.back().first + runs.back().second * page == off) {
            ++runs.back().second;
        } else {
            runs.push_back({off, 1});
        }
    }
    pgme_post(make_IPGME_PERFORMING_PROGRAM());
    // With gaps in the image one run over the whole of it is used instead, blank pages included.
    if (runs.size() > 1) {
        runs.assign(1, {0, (size + page - 1) / page});
    }
    bool ok = true;
    for (const auto& [start, pages] : runs) {
        if (!ok) {
            break;
        }
        if (get_user_stop()) {
            ok = false;
            break;
        }
        send_enable_pattern(DEFAULT_STATE);
        send_opcode(device, 0x06);
        const std::uint32_t length = std::min<std::uint32_t>(pages * page, size - start);
        // Two bytes of 0xFF behind the run let the last word be read whole even when the length is
        // odd.
        auto padded = page_at(image, size, start, length + 2);
        for (unsigned i = 0; i < n; ++i) {
            PGM_BIT_ARRAY& f = elements()[i]->pdata();
            if (is_active(i)) {
                pgme_debug(
                    "Performing SST programming operation at device %d at address 0x%08X "
                    "of size of 0x%08X",
                    i + 1, start, length);
                f.init_array(48);
                build_sst_command(f, 24, start, 0, 2, padded.data());
            } else {
                f.init_array(1);
            }
        }
        std::vector<std::uint8_t> tdi;
        unsigned total = pack_chain_tdi(tdi_frames(), tdi);
        // The first word goes through its own pair of instructions, 10 to load and 26 to run,
        // because its frame is longer by the address.
        ok = load_loader_instruction(10) && load_ir(SFL_HUB_DR_INSTRUCTION, false) &&
             dr_write(tdi, total) && load_loader_instruction(26) &&
             load_ir(SFL_HUB_DR_INSTRUCTION, false) && dr_write(tdi, total) && delay(10);
        bool first = true;
        for (std::uint32_t k = 2; ok; k += 2) {
            if (get_user_stop()) {
                ok = false;
                break;
            }
            // The loaded word is played by repeating its frame. Opcode 0x04, write disable, then
            // ends the sequence; without it the flash would take whatever follows as more data.
            if (k >= length) {
                ok = dr_write(tdi, total) && delay(10) && send_opcode(device, 0x04);
                break;
            }
            for (unsigned i = 0; i < n; ++i) {
                PGM_BIT_ARRAY& f = elements()[i]->pdata();
                if (is_active(i)) {
                    f.init_array(24);
                    build_sst_command(f, 0, 0, 0, 2, padded.data() + k);
                } else {
                    f.init_array(1);
                }
            }
            total = pack_chain_tdi(tdi_frames(), tdi);
            // The short frames use another pair of instructions. The first of them is loaded and
            // the run register selected; from then on each scan plays the word before and loads
            // the next, so no instruction is needed between words.
            if (first) {
                ok = load_loader_instruction(11) && load_ir(SFL_HUB_DR_INSTRUCTION, false) &&
                     dr_write(tdi, total) && load_loader_instruction(27) &&
                     load_ir(SFL_HUB_DR_INSTRUCTION, false);
            } else {
                // Every word counts: a lost one would leave a hole in the flash.
                ok = dr_write(tdi, total) && delay(10);
            }
            first = false;
            set_percent_complete(start + k, size);
        }
    }
    (void)who;
    if (ok && g_last_percent != 100) {
        set_percent_complete(100);
    }
    ok = ok && send_enable_pattern(DEFAULT_STATE);
    if (!ok) {
        unlock_handle();
    }
    return ok;
}

// ---- read-back
// -----------------------------------------------------------------------------------

namespace {

const char* op_word(unsigned op) {
    return op == PGM_OP_VERIFY ? "verify" : op == PGM_OP_BLANK_CHECK ? "blank check" : "examine";
}

}  // namespace

// Turns what examine read into the element's bitfield, so that the element holds the flash content
// like a loaded file. Elements that took no part keep theirs. The callers get here only when the
// whole read has succeeded.
void PGME_SFL_ALGORITHM::attach_examined(const std::vector<std::vector<std::uint8_t>>& buffers,
                                         const std::vector<std::uint8_t>& took_part) {
    for (unsigned i = 0; i < n_elements(); ++i) {
        if (!took_part[i]) {
            continue;
        }
        PGM_CHAIN_ELEMENT* e = elements()[i];
        auto* bf = new PGMIO_BITFIELD("Programmer", 8ull * buffers[i].size());
        bf->init_sec_bitfield(buffers[i].data(), 0);
        e->set_bitfield(bf);
        e->set_sfl(true);
    }
}

// As with blank_check and examine, the result is the number of devices that took part, and 0 means
// failure.
unsigned PGME_SFL_ALGORITHM::verify(unsigned device) {
    return read_back(device, PGM_OP_VERIFY, "verify");
}

unsigned PGME_SFL_ALGORITHM::blank_check(unsigned device) {
    return read_back(device, PGM_OP_BLANK_CHECK, "blank check");
}

unsigned PGME_SFL_ALGORITHM::examine(unsigned device) {
    return read_back(device, PGM_OP_EXAMINE, "examine");
}

// Verify, blank check and examine read the flash back the same way; the loader kind decides
// how.
unsigned PGME_SFL_ALGORITHM::read_back(unsigned device, unsigned op, const char* what) {
    const std::uint32_t start = now_seconds();
    bool ok = false;
    // Speed mode is asked for first, since those loaders are enhanced ones too and would match the
    // second test as well.
    if (m_speed_mode) {
        ok = verify_enhanced_speed_mode(device, op);
        pgme_debug("Complete enhanced speed mode %s in %d seconds", what, now_seconds() - start);
    } else if (m_enhanced_sfl) {
        ok = verify_enhanced(device, op);
        pgme_debug("Complete enhanced %s in %d seconds", what, now_seconds() - start);
    } else {
        ok = verify_basic(device, op);
        pgme_debug("Complete legacy %s in %d seconds", what, now_seconds() - start);
    }
    return ok ? n_active(op, false, false, DEFAULT_STATE) : 0;
}

// Reads the flashes page by page through the basic loader, the active devices in one stream scan.
// Depending on op the answer is compared with the image, checked for 0xFF, or collected in buffers
// that are attached at the end.
bool PGME_SFL_ALGORITHM::verify_basic(unsigned device, unsigned op) {
    set_active_device(0, device, 0, op);
    const unsigned n = n_elements();
    std::vector<std::uint32_t> size(n, 0);
    std::vector<std::uint8_t> took_part(n, 0);
    std::vector<std::vector<std::uint8_t>> buffers(n);
    std::uint32_t total_bytes = 0;
    unsigned page = 256;
    for (unsigned i = 0; i < n; ++i) {
        if (!is_active(i)) {
            continue;
        }
        const std::uint64_t asc_bit_count = image_bits(elements()[i]);
        PGME_ASSERT((asc_bit_count % 8) == 0);
        size[i] = static_cast<std::uint32_t>(asc_bit_count / 8);
        total_bytes = std::max(total_bytes, size[i]);
        page = page_size(elements()[i]);
        took_part[i] = 1;
        if (op == PGM_OP_EXAMINE) {
            buffers[i].assign(size[i], 0);
        }
    }
    set_percent_complete(0);
    if (op == PGM_OP_VERIFY) {
        pgme_post(make_IPGME_PERFORMING_VERIFY(""));
    } else if (op == PGM_OP_BLANK_CHECK) {
        pgme_post(make_IPGME_PERFORMING_BLANK_CHECK());
    } else {
        pgme_post(make_IPGME_PERFORMING_EXAMINE());
    }
    // 8 opcode bits, 24 address bits, 8 dummy bits of the fast read command and one bit of lag
    // come before the data.
    const unsigned frame_bits = 41 + 8 * page;
    bool ok = true;
    bool more = true;
    for (std::uint32_t offset = 0; ok && more && offset < total_bytes; offset += page) {
        if (get_user_stop()) {
            ok = false;
            break;
        }
        more = set_active_device(offset, device, 0, op);
        if (!more) {
            break;
        }
        for (unsigned i = 0; i < n; ++i) {
            PGM_CHAIN_ELEMENT* e = elements()[i];
            if (!is_active(i)) {
                e->pdata().init_array(1);
                e->vdata().init_array(1);
                continue;
            }
            if (offset == 0) {
                pgme_debug("Performing legacy %s operation at device %d", op_word(op), i + 1);
            }
            const auto bytes = op == PGM_OP_VERIFY ? page_at(image_data(e), size[i], offset, page)
                                                   : std::vector<std::uint8_t>(page, 0);
            e->pdata().init_array(frame_bits);
            // The flash does not look at the data bits of a read command. For verify the expected
            // page is put there, at bit 41, exactly where the answer will stand in the capture, so
            // the two frames can be compared bit by bit.
            build_command_with_data(0x0B, e->pdata(), 24, offset, 9, page, bytes.data());
            e->vdata().init_array(frame_bits);
            // The mask limits the comparison to the data bits; what is captured during opcode,
            // address and dummy bits has no meaning.
            e->mask().init_array(frame_bits);
            for (unsigned b = 41; b < frame_bits; ++b) {
                e->mask().set_bit(b, true);
            }
        }
        const auto tdi_f = tdi_frames();
        const auto tdo_f = tdo_frames();
        if (!stream_setup(tdi_f)) {
            ok = false;
            break;
        }
        std::vector<std::uint8_t> tdi, tdo;
        const unsigned total = pack_stream_tdi_tdo(tdi_f, tdo_f, tdi, tdo);
        if (!dr_read(tdi, tdo, total)) {
            ok = false;
            break;
        }
        unpack_stream_tdo(tdo.data(), total, tdo_f);
        for (unsigned i = 0; i < n && ok; ++i) {
            PGM_CHAIN_ELEMENT* e = elements()[i];
            if (!is_active(i)) {
                continue;
            }
            if (op == PGM_OP_VERIFY) {
                // Past the image's end the page was padded with 0xFF: only image bytes count.
                const unsigned valid = std::min<std::uint32_t>(page, size[i] - offset);
                PGM_BIT_ARRAY mask = e->mask();
                for (unsigned b = 41 + 8 * valid; b < frame_bits; ++b) {
                    mask.set_bit(b, false);
                }
                if (!e->vdata().compare(e->pdata(), mask, 0xFFFFFFFFu)) {
                    pgme_post(make_EPGME_DEVICE_VERIFY_ERROR(i + 1));
                    ok = false;
                }
            } else if (op == PGM_OP_BLANK_CHECK) {
                // The mask serves as the expected value as well: its data bits are all 1, just as
                // in a blank page.
                if (!e->vdata().compare(e->mask(), e->mask(), 0xFFFFFFFFu)) {
                    pgme_post(make_EPGME_DEVICE_BLANK_CHECK_ERROR(i + 1));
                    ok = false;
                }
            } else {
                const unsigned valid = std::min<std::uint32_t>(page, size[i] - offset);
                for (unsigned b = 0; b < 8 * valid; ++b) {
                    // The buffers start at zero, so only the bits that read as 1 have to be set.
                    if (e->vdata().get_bit(41 + b)) {
                        buffers[i][offset + b / 8] |= static_cast<std::uint8_t>(1u << (b % 8));
                    }
                }
            }
        }
        set_percent_complete(offset + page, total_bytes);
    }
    if (!ok) {
        unlock_handle();
    } else if (op == PGM_OP_EXAMINE) {
        attach_examined(buffers, took_part);
    }
    return ok;
}

// First half of a page read: it loads the read command for one device, and push_verify runs it.
// The frame has the fixed length for 256 bytes, 32 + 2048 = 2080 bits; verify_enhanced asserts
// that a page is not larger.
bool PGME_SFL_ALGORITHM::load_enhanced_read_command(unsigned device, unsigned index,
                                                    unsigned page_size, unsigned address) {
    (void)device;
    (void)page_size;
    for (unsigned i = 0; i < n_elements(); ++i) {
        PGM_CHAIN_ELEMENT* e = elements()[i];
        if (i == index && is_active(i)) {
            e->pdata().init_array(2080);
            build_command(0x03, e->pdata().get_base_address(), 24, address);
        } else {
            e->pdata().init_array(1);
        }
    }
    if (!load_device_loader_instruction(8, index) ||
        !load_device_ir(SFL_HUB_DR_INSTRUCTION, index, false)) {
        return false;
    }
    std::vector<std::uint8_t> tdi;
    const unsigned total = pack_chain_tdi(tdi_frames(), tdi);
    return dr_write(tdi, total);
}

// Runs the loaded read for one device and deals with the answer by op. The data starts at bit 33,
// after opcode, address and one bit of lag. For verify the image page is placed at the same
// position in the frame sent, so the two can be compared under the mask. A mismatch posts its
// error here; a failed scan was reported by dr_read.
bool PGME_SFL_ALGORITHM::push_verify(unsigned device, unsigned index, unsigned page_size,
                                     unsigned op, unsigned address, std::uint8_t* examine_data) {
    (void)device;
    const unsigned bits = 33 + 8 * page_size;
    unsigned lead = 0;
    unsigned trailer = 0;
    std::uint32_t size = 0;
    for (unsigned i = 0; i < n_elements(); ++i) {
        PGM_CHAIN_ELEMENT* e = elements()[i];
        if (i == index && is_active(i)) {
            const std::uint64_t asc_bit_count = image_bits(e);
            PGME_ASSERT((asc_bit_count % 8) == 0);
            size = static_cast<std::uint32_t>(asc_bit_count / 8);
            const auto bytes = op == PGM_OP_VERIFY
                                   ? page_at(image_data(e), size, address, page_size)
                                   : std::vector<std::uint8_t>(page_size, 0);
            e->pdata().init_array(bits);
            build_command_with_data(op == PGM_OP_VERIFY ? 0x03 : 0x0B, e->pdata(), 24, address, 1,
                                    page_size, bytes.data());
            e->vdata().init_array(op == PGM_OP_EXAMINE ? bits - 33 : bits);
            e->mask().init_array(bits);
            // The mask covers image bytes only, so the padding of a partial last page is not held
            // against the flash.
            const unsigned valid = std::min<std::uint32_t>(page_size, size - address);
            const std::vector<std::uint8_t> ones(valid, 0xFF);
            or_bits(e->mask().get_base_address(), e->mask().n_bytes(), 33, ones.data(), 8 * valid);
        } else {
            e->pdata().init_array(1);
            e->vdata().init_array(1);
            (i > index ? lead : trailer) += 1;
        }
    }
    if (!load_device_loader_instruction(128, index) ||
        !load_device_ir(SFL_HUB_DR_INSTRUCTION, index, false)) {
        return false;
    }
    PGM_CHAIN_ELEMENT* e = elements()[index];
    // The examine frame keeps only the data: its capture array is 33 bits shorter.
    std::vector<PGM_BIT_ARRAY> examine_tdo;
    auto tdo_f = tdo_frames();
    auto tdi_f = tdi_frames();
    PGM_BIT_ARRAY full_tdo(bits);
    if (op == PGM_OP_EXAMINE) {
        // The element's short array is swapped for a local one of full length, because the lengths
        // of both sides have to match for the scan. The data is copied out of the local array
        // before it goes out of scope.
        tdo_f[index] = &full_tdo;
    }
    std::vector<std::uint8_t> tdi, tdo;
    const unsigned total = pack_stream_tdi_tdo(tdi_f, tdo_f, tdi, tdo);
    if (!dr_read(tdi, tdo, total)) {
        return false;
    }
    unpack_tdo_window(tdo.data(), total, tdo_f, lead, trailer, 0, false);
    if (address == 0) {
        pgme_debug("Push %s operation at devive %d",
                   op == PGM_OP_BLANK_CHECK ? "blank_check" : op_word(op), index + 1);
    }
    if (op == PGM_OP_BLANK_CHECK) {
        if (!e->vdata().compare(e->mask(), e->mask(), 0xFFFFFFFFu)) {
            pgme_post(make_EPGME_DEVICE_BLANK_CHECK_ERROR(index + 1));
            return false;
        }
        return true;
    }
    if (op == PGM_OP_VERIFY) {
        if (!e->vdata().compare(e->pdata(), e->mask(), 0xFFFFFFFFu)) {
            pgme_post(make_EPGME_DEVICE_VERIFY_ERROR(index + 1));
            return false;
        }
        return true;
    }
    const unsigned valid = std::min<std::uint32_t>(page_size, size - address);
    copy_bits(examine_data + address, full_tdo.get_base_address(), full_tdo.n_bytes(), 33,
              8 * valid);
    return true;
}

// Reads page by page, and within a page device by device, as the enhanced loader answers for one
// device at a time. Each page needs a load and a push. The first difference ends the run for all
// devices.
bool PGME_SFL_ALGORITHM::verify_enhanced(unsigned device, unsigned op) {
    set_percent_complete(0);
    if (op == PGM_OP_BLANK_CHECK) {
        pgme_post(make_IPGME_PERFORMING_BLANK_CHECK());
    } else if (op == PGM_OP_VERIFY) {
        pgme_post(make_IPGME_PERFORMING_VERIFY("standard "));
    } else if (op == PGM_OP_EXAMINE) {
        pgme_post(make_IPGME_PERFORMING_EXAMINE());
    } else {
        return false;
    }
    set_active_device(0, device, 0, op);
    const unsigned n = n_elements();
    std::vector<std::vector<std::uint8_t>> buffers(n);
    std::vector<std::uint8_t> took_part(n, 0);
    std::uint32_t total_bytes = 0;
    unsigned page = 256;
    for (unsigned i = 0; i < n; ++i) {
        if (!is_active(i)) {
            continue;
        }
        const std::uint64_t asc_bit_count = image_bits(elements()[i]);
        PGME_ASSERT((asc_bit_count % 8) == 0);
        buffers[i].assign(asc_bit_count / 8, 0);
        total_bytes = std::max<std::uint32_t>(total_bytes, asc_bit_count / 8);
        page = page_size(elements()[i]);
        took_part[i] = 1;
    }
    PGME_ASSERT(page <= 256);
    bool ok = true;
    bool more = true;
    for (std::uint32_t offset = 0; ok && more && offset < total_bytes; offset += page) {
        if (get_user_stop()) {
            ok = false;
            break;
        }
        // Also clears the flag of a device whose image has ended, so the inner loop passes it by.
        more = set_active_device(offset, device, 0, op);
        for (unsigned i = 0; i < n && ok; ++i) {
            if (!is_active(i)) {
                continue;
            }
            if (offset == 0) {
                pgme_debug("Performing enhanced %s operation at device %d",
                           op == PGM_OP_EXAMINE ? "exam" : op_word(op), i + 1);
            }
            ok = load_enhanced_read_command(device, i, page, offset) &&
                 push_verify(device, i, page, op, offset, buffers[i].data());
        }
        set_percent_complete(offset + page, total_bytes);
    }
    if (ok && op == PGM_OP_EXAMINE) {
        attach_examined(buffers, took_part);
        pgme_debug("New Examine status is 0x%x", 1);
    } else {
        pgme_debug("New Verify status is 0x%x", ok ? 1 : 0);
    }
    return ok;
}

// CRC-16 with polynomial 0x1021 and start value 0, one table lookup per byte; the table is built
// on the first call. With reversed each byte is mirrored first, to follow the order in which image
// bits are shifted. A single byte 0x80 is mirrored to 0x01 and gives 0x1021. A page of 0xFF gives
// the same result either way.
std::uint16_t PGME_SFL_ALGORITHM::page_crc(const std::uint8_t* image, unsigned n, bool reversed) {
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
    for (unsigned i = 0; i < n; ++i) {
        const std::uint8_t b = reversed ? rev8(image[i]) : image[i];
        crc = static_cast<std::uint16_t>(table[((crc >> 8) ^ b) & 0xFF] ^ (crc << 8));
    }
    return crc;
}

// Reads back one device at a time with a speed-mode loader, by comparing bytes or, when a user
// option asks for it, checksums. The active flags are cleared first and only the current device is
// switched on.
bool PGME_SFL_ALGORITHM::verify_enhanced_speed_mode(unsigned device, unsigned op) {
    const int u92 = cfg_get_user_ini_int_value(92);
    const bool crc = u92 != 0 && (u92 & 0x100);
    const bool u80 = cfg_user_ini_is_on(80, false);
    set_percent_complete(0);
    if (op == PGM_OP_BLANK_CHECK) {
        pgme_post(make_IPGME_PERFORMING_BLANK_CHECK());
    } else if (op == PGM_OP_VERIFY) {
        pgme_post(make_IPGME_PERFORMING_VERIFY(!u80 && !crc ? "standard " : "CRC "));
    } else if (op == PGM_OP_EXAMINE) {
        pgme_post(make_IPGME_PERFORMING_EXAMINE());
    } else {
        return false;
    }
    set_active_device(0, device, 0, op);
    const unsigned n = n_elements();
    std::vector<std::uint8_t> saved(n);
    for (unsigned i = 0; i < n; ++i) {
        saved[i] = m_op_mask[i].active;
        m_op_mask[i].active = 0;
    }
    std::vector<std::vector<std::uint8_t>> buffers(n);
    bool ok = true;
    for (unsigned i = 0; i < n && ok; ++i) {
        if (!saved[i]) {
            continue;
        }
        register_size(i);
        m_op_mask[i].active = 1;
        const std::uint64_t asc_bit_count = image_bits(elements()[i]);
        PGME_ASSERT((asc_bit_count % 8) == 0);
        std::uint32_t bytes = static_cast<std::uint32_t>(asc_bit_count / 8);
        const unsigned page = page_size(elements()[i]);
        buffers[i].assign(bytes, 0);
        bool halved = false;
        if (record(i).half_size && asc_bit_count == k_16_mbit) {
            pgme_debug(
                "This is special case at device %d (ATMEL 8M device), the total page size "
                "is reduced to half",
                i + 1);
            // Only the first half of such a file is on the flash, so only that half is read;
            // examine fills the rest of its buffer with 0xFF below.
            bytes /= 2;
            halved = true;
        }
        // Checksums cannot give the content back, so examine reads the data in any case.
        if (op != PGM_OP_EXAMINE && (u80 || crc)) {
            ok = verify_enhanced_crc(i, op, page, bytes);
        } else {
            ok = verify_enhanced_data(i, op, page, bytes, buffers[i].data());
        }
        if (op == PGM_OP_EXAMINE && halved) {
            std::fill(buffers[i].begin() + bytes, buffers[i].end(), 0xFF);
        }
        m_op_mask[i].active = 0;
    }
    if (ok) {
        for (unsigned i = 0; i < n; ++i) {
            m_op_mask[i].active = saved[i];
        }
        if (op == PGM_OP_EXAMINE) {
            attach_examined(buffers, saved);
            pgme_debug("New Examine status is 0x%x", 1);
            return ok;
        }
    }
    pgme_debug("New Verify status is 0x%x", ok ? 1 : 0);
    return ok;
}

// Reads the pages in an overlapping way: each scan brings out the page asked for before and
// carries in the command for the next one. An extra command scan therefore starts the sequence,
// and the last page is fetched with a frame that holds no command. Addresses are relative to the
// flash, and the chip select is moved when the next page lies in another one.
bool PGME_SFL_ALGORITHM::verify_enhanced_data(unsigned i, unsigned op, unsigned page_size,
                                              unsigned n, std::uint8_t* examine_data) {
    if (op == PGM_OP_BLANK_CHECK) {
        pgme_debug("Performing BYTE blank checking at device %d", i + 1);
    } else if (op == PGM_OP_VERIFY) {
        pgme_debug("Performing BYTE verifying at device %d", i + 1);
    } else if (op == PGM_OP_EXAMINE) {
        pgme_debug("Performing BYTE examining at device %d", i + 1);
    } else {
        return false;
    }
    const PGMIO_SFL_FLASH_INFO& r = record(i);
    const unsigned a = r.byte4_addressing ? 32 : 24;
    const std::uint32_t fb = std::max<std::uint32_t>(1, r.device_bit_size / 8);
    const unsigned reg = register_size(i);
    const std::uint8_t* image = image_data(elements()[i]);
    const bool bulk = cfg_is_on("perform_enhanced_asc_bulk_erase", false);
    if (!send_enable_pattern(i)) {
        return false;
    }
    auto frames_for = [&](bool command, std::uint32_t address) {
        for (unsigned k = 0; k < n_elements(); ++k) {
            PGM_CHAIN_ELEMENT* e = elements()[k];
            if (k == i) {
                e->pdata().init_array(reg);
                e->vdata().init_array(reg);
                if (command) {
                    build_command(0x03, e->pdata().get_base_address(), a, address);
                }
            } else {
                e->pdata().init_array(1);
                e->vdata().init_array(1);
            }
        }
    };
    frames_for(true, 0);
    if (!select_flash(i, 0) || !load_device_loader_instruction(9, i) ||
        !load_device_ir(SFL_HUB_DR_INSTRUCTION, i, false)) {
        return false;
    }
    {
        std::vector<std::uint8_t> tdi;
        const unsigned total = pack_chain_tdi(tdi_frames(), tdi);
        if (!dr_write(tdi, total) || !load_device_loader_instruction(129, i) ||
            !load_device_ir(SFL_HUB_DR_INSTRUCTION, i, false)) {
            return false;
        }
    }
    set_percent_complete(0);
    std::uint32_t f = 0;
    bool ok = true;
    for (std::uint32_t offset = 0; ok && offset < n; offset += page_size) {
        if (get_user_stop()) {
            ok = false;
            break;
        }
        const std::uint32_t next = offset + page_size;
        frames_for(next < n, next % fb);
        // After a sector erase the parts that are blank in the image may still hold old data, so
        // such pages are not compared. Their scan is made all the same, without capture, since it
        // carries the command for the next page.
        const bool read =
            bulk || op == PGM_OP_EXAMINE || page_has_data(image, n, offset, page_size);
        if (next < n && next / fb != f) {
            // The command for `next` is read when its scan ends: its flash first.
            f = next / fb;
            if (!select_flash(i, f) || !load_device_loader_instruction(129, i) ||
                !load_device_ir(SFL_HUB_DR_INSTRUCTION, i, false)) {
                ok = false;
                break;
            }
        }
        const auto tdi_f = tdi_frames();
        const auto tdo_f = tdo_frames();
        std::vector<std::uint8_t> tdi, tdo;
        const unsigned total = pack_chain_tdi_tdo(tdi_f, tdo_f, tdi, tdo);
        if (read ? !dr_read(tdi, tdo, total) : !dr_write(tdi, total)) {
            ok = false;
            break;
        }
        if (!read) {
            set_percent_complete(next, n);
            continue;
        }
        // The device's capture without its first 9 + A bits: the page at offset.
        const unsigned skip = 9 + a;
        PGM_BIT_ARRAY& cap = elements()[i]->vdata();
        unpack_tdo_window(tdo.data(), total, tdo_f, n_elements() - i - 1, i, skip, true);
        if (offset == 0) {
            pgme_debug("Push %s operation at devive %d",
                       op == PGM_OP_BLANK_CHECK ? "blank_check" : op_word(op), i + 1);
        }
        const unsigned valid = std::min<std::uint32_t>(page_size, n - offset);
        for (unsigned w = 0; w < (valid + 3) / 4 && ok; ++w) {
            const std::uint32_t word = cap.get_data_in_dword(32 * w, 32);
            // The last word of the image may be a partial one; its padding is not checked.
            const unsigned bytes_here = std::min(4u, valid - 4 * w);
            for (unsigned b = 0; b < bytes_here && ok; ++b) {
                const std::uint8_t got = static_cast<std::uint8_t>(word >> (8 * b));
                const std::uint32_t at = offset + 4 * w + b;
                if (op == PGM_OP_BLANK_CHECK && got != 0xFF) {
                    pgme_post(make_EPGME_DEVICE_BLANK_CHECK_ERROR(i + 1));
                    pgme_debug("Fail blank check at device %d, at location page of %d, DWORD of %d",
                               i + 1, offset / 256, w);
                    ok = false;
                } else if (op == PGM_OP_VERIFY && got != image[at]) {
                    pgme_post(make_EPGME_DEVICE_VERIFY_ERROR(i + 1));
                    pgme_debug(
                        "Fail verification at device %d, at location page of %d, DWORD of %d",
                        i + 1, offset / 256, w);
                    ok = false;
                } else if (op == PGM_OP_EXAMINE) {
                    examine_data[at] = got;
                }
            }
        }
        set_percent_complete(next, n);
    }
    return ok;
}

// ---- CRC check ---------------------------------------------------------------------------------

namespace {
constexpr unsigned SFL_CRC_BLOCK_PAGES = 512;
// One scan more than pages: the checksum of a page is complete only when the scan after it has
// run, so the last of 512 pages needs a 513th.
constexpr unsigned SFL_CRC_BLOCK_SCANS = 513;
}  // namespace

// Lets the loader work out a checksum per page instead of sending the data. After a bulk erase the
// whole image range is checked here in groups of 512 pages; otherwise sector_verify handles only
// the pages that have data.
bool PGME_SFL_ALGORITHM::verify_enhanced_crc(unsigned i, unsigned op, unsigned page_size,
                                             unsigned n) {
    if (!cfg_is_on("perform_enhanced_asc_bulk_erase", false)) {
        return sector_verify(i, op, page_size, n);
    }
    pgme_debug(op == PGM_OP_VERIFY ? "Performing CRC verifying at device %d"
                                   : "Performing CRC blank checking at device %d",
               i + 1);
    const unsigned reg = at(m_speed_mode_enhanced_sfl_data_reg_size, i);
    PGME_ASSERT(reg != 0);
    const unsigned a = record(i).byte4_addressing ? 32 : 24;
    auto frames_for = [&](std::uint32_t address) {
        for (unsigned k = 0; k < n_elements(); ++k) {
            PGM_BIT_ARRAY& f = elements()[k]->pdata();
            if (k == i) {
                f.init_array(reg);
                build_command(0x03, f.get_base_address(), a, address);
            } else {
                f.init_array(1);
            }
        }
    };
    frames_for(0);
    std::vector<std::uint8_t> tdi;
    unsigned total = pack_chain_tdi(tdi_frames(), tdi);
    if (!load_device_loader_instruction(9, i) ||
        !load_device_ir(SFL_HUB_DR_INSTRUCTION, i, false) || !dr_write(tdi, total) ||
        !load_device_loader_instruction(129, i) ||
        !load_device_ir(SFL_HUB_DR_INSTRUCTION, i, false)) {
        return false;
    }
    set_percent_complete(0);
    std::uint32_t offset = 0;
    unsigned count = 0;
    std::uint32_t g = 0;
    bool ok = true;
    while (ok) {
        if (get_user_stop()) {
            ok = false;
            break;
        }
        if (offset >= n) {
            break;
        }
        if (count == 0) {
            // Remembers where the group starts; push_verify_crc gets the address of each checksum
            // from it.
            g = offset;
        }
        // As in the data check, a scan carries the command for the page after the one it reads.
        // The last page has none behind it and repeats its own address.
        frames_for(offset + page_size < n ? offset + page_size : offset);
        total = pack_chain_tdi(tdi_frames(), tdi);
        if (!dr_write(tdi, total)) {
            ok = false;
            break;
        }
        ++count;
        offset += page_size;
        // A last group of fewer than 512 pages is checked too.
        if (count == SFL_CRC_BLOCK_PAGES || offset >= n) {
            count = 0;
            // Fetching the checksums selects another register, so the read register is selected
            // again for the next group.
            ok = push_verify_crc(i, g, page_size, op, n) &&
                 load_device_loader_instruction(129, i) &&
                 load_device_ir(SFL_HUB_DR_INSTRUCTION, i, false);
        }
        set_percent_complete(offset, n);
    }
    return ok;
}

// Fetches the checksums of one group and compares them with those worked out here. The register
// has 512 slots of 16 bits, 8192 in all. A group at the end of the image uses fewer, and the loop
// stops at the first slot past it. A partial last page is padded with 0xFF before its checksum is
// formed.
bool PGME_SFL_ALGORITHM::push_verify_crc(unsigned i, unsigned g, unsigned page_size, unsigned op,
                                         unsigned n) {
    for (unsigned k = 0; k < n_elements(); ++k) {
        PGM_CHAIN_ELEMENT* e = elements()[k];
        e->pdata().init_array(k == i ? 8192 : 1);
        e->vdata().init_array(k == i ? 8192 : 1);
    }
    if (!load_device_loader_instruction(137, i) ||
        !load_device_ir(SFL_HUB_DR_INSTRUCTION, i, false)) {
        return false;
    }
    const auto tdo_f = tdo_frames();
    std::vector<std::uint8_t> tdi, tdo;
    const unsigned total = pack_chain_tdi_tdo(tdi_frames(), tdo_f, tdi, tdo);
    if (!dr_read(tdi, tdo, total)) {
        return false;
    }
    unpack_tdo_window(tdo.data(), total, tdo_f, n_elements() - i - 1, i, 0, true);
    if (g == 0) {
        pgme_debug("Push CRC verifying operation at devive %d", i + 1);
    }
    const std::uint8_t* image = image_data(elements()[i]);
    const std::vector<std::uint8_t> blank(page_size, 0xFF);
    const PGM_BIT_ARRAY& cap = elements()[i]->vdata();
    for (unsigned s = 0; s < SFL_CRC_BLOCK_PAGES; ++s) {
        // Slot s holds the page at g + P * s (the slots step by the page, whatever its size).
        const std::uint64_t address = g + std::uint64_t{page_size} * s;
        if (address >= n) {
            break;
        }
        const std::uint16_t loader = cap.get_data_in_word(16 * s, 16);
        const auto bytes = page_at(image, n, address, page_size);
        const std::uint16_t host = op == PGM_OP_VERIFY ? page_crc(bytes.data(), page_size, true)
                                                       : page_crc(blank.data(), page_size, false);
        if (loader != host) {
            pgme_post(op == PGM_OP_VERIFY ? make_EPGME_DEVICE_VERIFY_ERROR(i + 1)
                                          : make_EPGME_DEVICE_BLANK_CHECK_ERROR(i + 1));
            pgme_debug(
                "Fail CRC verify/blank check (IP VS Programmer) at location %d is %.4X VS "
                "%.4X",
                static_cast<unsigned>(address / 256), loader, host);
            return false;
        }
    }
    return true;
}

// Checks only pages with data, since the others were not erased. The loader fills its slots in the
// order of the scans, not by address, so the expected checksum is kept under the scan number. With
// data in pages 0, 5 and 9 the slots 0, 1 and 2 are used.
bool PGME_SFL_ALGORITHM::sector_verify(unsigned i, unsigned op, unsigned page_size, unsigned n) {
    bool ok = op == PGM_OP_VERIFY || op == PGM_OP_BLANK_CHECK;
    if (op == PGM_OP_BLANK_CHECK) {
        pgme_debug("Performing CRC blank checking at device %d in sector mode", i + 1);
    } else if (op == PGM_OP_VERIFY) {
        pgme_debug("Performing CRC verifying at device %d in sector mode", i + 1);
    }
    ok = ok && load_device_loader_instruction(129, i) &&
         load_device_ir(SFL_HUB_DR_INSTRUCTION, i, false);
    const PGMIO_SFL_FLASH_INFO& r = record(i);
    const unsigned a = r.byte4_addressing ? 32 : 24;
    const std::uint32_t fb = std::max<std::uint32_t>(1, r.device_bit_size / 8);
    const unsigned reg = at(m_speed_mode_enhanced_sfl_data_reg_size, i);
    const std::uint8_t* image = image_data(elements()[i]);
    unsigned scans = 0;
    unsigned length = 0;
    std::vector<std::uint8_t> last;
    // Matches no real flash index, so the first page selects its flash.
    std::uint32_t f = 0xFFFFFFFFu;
    const std::vector<std::uint8_t> blank(page_size, 0xFF);
    std::vector<std::uint16_t> expected(SFL_CRC_BLOCK_PAGES, 0);
    std::vector<std::uint16_t> mask(SFL_CRC_BLOCK_PAGES, 0);
    if (ok) {
        set_percent_complete(0);
    }
    for (std::uint32_t offset = 0; ok && offset < n; offset += page_size) {
        if (get_user_stop()) {
            ok = false;
            break;
        }
        bool need = false;
        for (unsigned k = 0; k < n_elements() && ok; ++k) {
            PGM_BIT_ARRAY& fr = elements()[k]->pdata();
            if (!is_active(k)) {
                fr.init_array(1);
                continue;
            }
            const unsigned active_device = k;
            PGME_ASSERT(active_device == i);
            // Checksums collected so far belong to the flash still selected, so they are checked
            // before the chip select moves on. This also sets scans back to 0, and it has to
            // happen before the expected value is stored under it.
            if (offset / fb != f) {
                f = offset / fb;
                if (scans > 0) {
                    ok = sector_verify_block(i, &scans, length, last, expected, mask);
                }
                ok = ok && select_flash(i, f);
            }
            if (page_has_data(image, n, offset, page_size)) {
                const auto bytes = page_at(image, n, offset, page_size);
                expected[scans] = op == PGM_OP_VERIFY ? page_crc(bytes.data(), page_size, true)
                                                      : page_crc(blank.data(), page_size, false);
                // Marks the slot as used; the comparison passes over slots whose mask is 0.
                mask[scans] = 0xFFFF;
                need = true;
            }
            fr.init_array(reg);
            build_command(0x03, fr.get_base_address(), a, offset % fb);
        }
        if (ok && need) {
            // The first command of a block goes through the load register; after it the read
            // register is selected and stays so for the rest of the block.
            if (scans == 0) {
                ok = load_loader_instruction(9) && load_ir(SFL_HUB_DR_INSTRUCTION, false);
            }
            std::vector<std::uint8_t> tdi;
            const unsigned total = pack_chain_tdi(tdi_frames(), tdi);
            ok = ok && dr_write(tdi, total);
            // Kept for sector_verify_block, which repeats this scan to complete the block.
            if (ok) {
                length = total;
                last = tdi;
            }
            if (ok && scans == 0) {
                ok = load_loader_instruction(129) && load_ir(SFL_HUB_DR_INSTRUCTION, false);
            }
            ++scans;
            if (ok && scans == SFL_CRC_BLOCK_PAGES) {
                ok = sector_verify_block(i, &scans, length, last, expected, mask);
            }
        }
        set_percent_complete(offset + page_size, n);
    }
    if (ok && scans > 0) {
        ok = sector_verify_block(i, &scans, length, last, expected, mask);
    }
    if (!ok) {
        pgme_post(op == PGM_OP_VERIFY ? make_EPGME_DEVICE_VERIFY_ERROR(i + 1)
                                      : make_EPGME_DEVICE_BLANK_CHECK_ERROR(i + 1));
    }
    return ok;
}

// Completes and checks one block. The loader hands out its slots after 513 scans, so the last
// command is repeated until that number is reached: 503 times after 10 pages, once after 512. The
// repeats land in slots whose mask is 0. On success and on a mismatch the counter and tables are
// cleared for the next block.
bool PGME_SFL_ALGORITHM::sector_verify_block(unsigned i, unsigned* scans, unsigned length,
                                             const std::vector<std::uint8_t>& last_frame,
                                             std::vector<std::uint16_t>& expected,
                                             std::vector<std::uint16_t>& mask) {
    // The repeats run the last command again so that the last real page reaches its slot.
    for (; *scans < SFL_CRC_BLOCK_SCANS; ++*scans) {
        if (!dr_write(last_frame, length)) {
            return false;
        }
    }
    if (!load_loader_instruction(137) || !load_ir(SFL_HUB_DR_INSTRUCTION, false)) {
        return false;
    }
    unsigned n_trailer = 0;
    unsigned n_header = 0;
    for (unsigned k = 0; k < n_elements(); ++k) {
        PGM_CHAIN_ELEMENT* e = elements()[k];
        e->pdata().init_array(k == i ? 8192 : 1);
        e->vdata().init_array(k == i ? 8192 : 1);
        if (k != i) {
            (k < i ? n_trailer : n_header) += 1;
        }
    }
    const unsigned active_device = i;
    PGME_ASSERT(active_device == n_trailer);
    PGME_ASSERT(this->device_chain()->size() - active_device - 1 == n_header);
    const auto tdo_f = tdo_frames();
    std::vector<std::uint8_t> tdi, tdo;
    const unsigned total = pack_chain_tdi_tdo(tdi_frames(), tdo_f, tdi, tdo);
    if (!dr_read(tdi, tdo, total)) {
        return false;
    }
    unpack_tdo_window(tdo.data(), total, tdo_f, n_header, n_trailer, 0, true);
    bool ok = true;
    const PGM_BIT_ARRAY& cap = elements()[i]->vdata();
    for (unsigned s = 0; s < SFL_CRC_BLOCK_PAGES && ok; ++s) {
        const std::uint16_t loader = cap.get_data_in_word(16 * s, 16);
        ok = (loader & mask[s]) == (expected[s] & mask[s]);
    }
    *scans = 0;
    std::fill(expected.begin(), expected.end(), 0);
    std::fill(mask.begin(), mask.end(), 0);
    return ok;
}

// ---- name query
// ----------------------------------------------------------------------------------

std::string PGME_SFL_ALGORITHM::read_name_and_siid(unsigned device, unsigned* siid) {
    // A short session of its own for one device: open, lock, identify, close. It returns the
    // flash's name, empty when nothing was found, and puts the ID in *siid. It does not need
    // initialize and ends through end, so nothing stays open.
    if (!check_chain_known()) {
        *siid = 0;
        return "";
    }
    std::string name;
    if (!request_hardware()) {
        return name;
    }
    m_opens.assign(n_elements(), nullptr);
    const ZEP_ERROR open =
        zep_open_entire_device_chain(m_chain, &m_opens[0], 1, PGME_APPLICATION_NAME);
    ZEP_ERROR unlock = zep_unlock_chain(m_chain);
    if (unlock != ZEP_OK) {
        unlock = zep_unlock_chain(m_chain);
    }
    if (open != ZEP_OK || unlock != ZEP_OK) {
        // Whatever was opened goes back: the query holds nothing after it returns.
        report_zep_error(open != ZEP_OK ? open : unlock);
        if (open == ZEP_OK) {
            zep_close_device(m_opens[0]);
        }
        m_opens[0] = nullptr;
        return name;
    }
    m_n_opens = 1;
    const ZEP_ERROR lock = zep_lock(m_opens[0], PGME_LOCK_TIMEOUT_MS, 1);
    if (lock != ZEP_OK) {
        report_zep_error(lock);
        zep_close_device(m_opens[0]);  // nothing was scanned: the handle goes back as it is
        m_opens[0] = nullptr;
        m_n_opens = 0;
        return name;
    }
    m_locked = true;
    PGME_ASSERT(device < n_elements());
    // The active set is made by hand, as no operation has been asked for that set_active_device
    // could pick.
    m_op_mask[device].active = 1;
    // Query mode keeps identification from posting ID messages and from changing the flash's
    // configuration. The loader's version comes from the hub words, because initialize has not
    // run.
    m_query_only = true;
    m_version_from_hub = true;
    const unsigned r = read_siid(DEFAULT_STATE);
    const bool found =
        r != 0 && r != DEFAULT_STATE &&
        m_flash_manager->get_flash_mapping_index(device, true) != PGMIO_FLASH_MANAGER::UNMAPPED;
    *siid = found ? record(device).morvix_id : 0;
    if (found) {
        name = m_flash_manager->sfl_get_device_name(device);
        // More than one flash behind the device is shown as a factor: two of them add "*2" to the
        // name.
        if (detected_flash_count(device) > 1) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "*%u", detected_flash_count(device));
            name += buf;
        }
    }
    m_query_only = false;
    // The loader is closed here, since end leaves this out while m_version_from_hub is set. For
    // the same reason that flag may be cleared only after end has returned.
    load_ir(SFL_HUB_DR_INSTRUCTION, true);
    load_loader_instruction(m_enhanced_sfl ? 3840 : 1);
    m_op_mask[device].active = 0;
    end();
    m_version_from_hub = false;
    return name;
}
