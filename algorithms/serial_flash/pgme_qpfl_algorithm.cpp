/*
 * Programs quad SPI flashes that sit behind a device in the chain, through a node in that device.
 * A run starts with initialize, which opens the node, waits for access to the flashes and looks
 * their ID up in a table. Erase, program and the read-back operations follow, and end gives the
 * node back. Before a sector or page is touched, set_active_device decides from the file and its
 * children whether there is work, except in examine, which reads everything. M_FLASH and
 * m_device_info carry what identification found; erase also records there what program must
 * restore.
 */
#include "serial_flash/pgme_qpfl_algorithm.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_bitfield.h>
#include <modeno/gen_clock.h>
#include <nilagan/japi.h>
#include <pirule/sld.h>
#include <zofos/cfg.h>

#include "pgme_engine.h"
#include "pgme_messages.h"

// A broken invariant named by the expression text it is known by.
#define QPFL_ASSERT(cond, text)        \
    do {                               \
        if (!(cond)) {                 \
            PGME_INTERNAL_ERROR(text); \
        }                              \
    } while (0)

namespace {

// Not enough by itself to call a device unknown: check_chain_known also wants UNKNOWN in the
// device name.
constexpr unsigned k_unknown_family = 62;
constexpr unsigned k_all_ops =
    PGM_OP_ERASE | PGM_OP_BLANK_CHECK | PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_EXAMINE;  // 0x8F
constexpr unsigned k_frame_words = 2;                                                     // 49 bits
// Rounded up to whole words, so the bits left over in the last word still have a place.
constexpr unsigned k_shift_words = (PGME_QPFL_ALGORITHM::QPFL_SHIFT_BITS + 31) / 32;

// Swaps nibbles, then bit pairs, then single bits, so 0x9F becomes 0xF9 and 0x06 becomes 0x60.
// Opcodes need this because the flash takes the highest bit first while frames are built from the
// lowest bit up.
std::uint8_t reverse8(std::uint8_t v) {
    v = static_cast<std::uint8_t>((v & 0xF0) >> 4 | (v & 0x0F) << 4);
    v = static_cast<std::uint8_t>((v & 0xCC) >> 2 | (v & 0x33) << 2);
    return static_cast<std::uint8_t>((v & 0xAA) >> 1 | (v & 0x55) << 1);
}

// Mirrors only the low n bits: with n = 24 the value 1 comes back as bit 23. Bits of v at n and
// above are dropped, and n = 0 gives 0, which is how frames without a value are made.
std::uint32_t reverse_bits(std::uint32_t v, unsigned n) {
    std::uint32_t r = 0;
    for (unsigned i = 0; i < n; ++i) {
        r |= ((v >> i) & 1u) << (n - 1 - i);
    }
    return r;
}

// 8 bits of a little-endian word buffer starting at bit `at`.
std::uint8_t bits8(const std::uint32_t* words, unsigned at) {
    const unsigned w = at / 32;
    const unsigned b = at % 32;
    std::uint64_t v = words[w];
    // The next word is read only when the byte really crosses into it, so a byte that ends in the
    // last word never reaches past the buffer. At bit 25, for example, bits 25 to 31 come from
    // this word and bit 32 from the next.
    if (b > 24) {
        v |= std::uint64_t{words[w + 1]} << 32;
    }
    return static_cast<std::uint8_t>(v >> b);
}

// Answer byte k (from 1) of a captured command frame: bits 8k+1 .. 8k+8, most significant bit
// in the lowest.
std::uint8_t answer_byte(const std::uint32_t* capture, unsigned k) {
    // Bits 0 to 7 pass while the opcode goes out, and the answer starts one bit later than a byte
    // boundary. Byte 1 is therefore bits 9 to 16, and byte 5, at bits 41 to 48, is the last one
    // that fits a 49-bit frame.
    return reverse8(bits8(capture, 8 * k + 1));
}

// A 34-byte transfer frame as the node's data-register words.
void to_words(const std::uint8_t* bytes, std::uint32_t* words) {
    for (unsigned i = 0; i < k_shift_words; ++i) {
        words[i] = 0;
        for (unsigned b = 0; b < 4; ++b) {
            const unsigned at = 4 * i + b;
            // The words can hold more than 34 bytes; the positions past the frame stay zero
            // instead of being read from beyond the caller's buffer.
            if (at < 34) {
                words[i] |= std::uint32_t{bytes[at]} << (8 * b);
            }
        }
    }
}

}  // namespace

PGME_QPFL_ALGORITHM::PGME_QPFL_ALGORITHM(PGME_PROGRAMMER* owner,
                                         std::vector<PGM_CHAIN_ELEMENT*>* elements,
                                         ZEP_CHAIN* chain)
    : PGME_ALGORITHM(owner, elements, chain, "QPFL", "QPFL programming algorithm", "1.0", false) {
    // The mask has to exist before set_family marks a family in it. set_active_device later skips
    // a target whose user family is not set there.
    if (!m_family_mask) {
        PGME_INTERNAL_ERROR("family mask is not set");
    }
    set_family(DEV_FAMILY_TALVO_CFI);
}

// After a normal end the node is already closed and release_node returns at once; this matters
// when a run is abandoned with the node still open.
PGME_QPFL_ALGORITHM::~PGME_QPFL_ALGORITHM() {
    try {
        release_node();
    } catch (...) {
        // Nothing may leave a destructor; the node calls themselves do not throw.
    }
}

// ---- object ----------------------------------------------------------------------------------

bool PGME_QPFL_ALGORITHM::is_target(const PGM_CHAIN_ELEMENT* element) {
    // Either the IP has been seen in the device or a flash child hangs below it. initialize sets
    // the two IP flags once the node answers, so a device found that way counts as a target from
    // then on.
    return element->get_pfl_ip_present() || element->get_qpfl_ip_present() ||
           element->has_pfl_child() || element->has_qpfl_child();
}

// Several methods call this only for its range check and drop the result, so the check must stay
// even where the pointer looks unused.
PGM_CHAIN_ELEMENT* PGME_QPFL_ALGORITHM::element_at(unsigned device_index) {
    if (device_index == DEFAULT_STATE || device_index >= device_chain()->size()) {
        PGME_INTERNAL_ERROR(
            "device_index != DEFAULT_STATE && device_index < UINT(this->device_chain().size())");
    }
    return (*device_chain())[device_index];
}

// The size comes from the device's file information, not from the image itself; initialize asserts
// that the two agree. The result is in bits, and callers divide by 8 before using it as a bound
// for image offsets.
std::uint64_t PGME_QPFL_ALGORITHM::file_bits(const PGM_CHAIN_ELEMENT* element) {
    PGME_ASSERT(element != NULL);
    const PGM_DEVICE* dev = element->get_sec_device(0);
    PGME_ASSERT(dev != NULL);
    const PGM_PCF_CONTAINER* pcf = dev->get_pcf_info();
    PGME_ASSERT(dev->get_pcf_info() != NULL);
    const auto& tree_list = pcf->get_pcf_file_info(dev->get_name());
    PGME_ASSERT(!tree_list.empty());
    return tree_list.front()->get_device_bit_count();
}

// Counts the active entries and insists on at most one, since the node serves one device at a
// time. Pass no_flash_check as true in code that can run before identification, while M_FLASH may
// still be null.
unsigned PGME_QPFL_ALGORITHM::get_total_active(bool no_flash_check) {
    unsigned result = 0;
    for (const PGME_ALG_OP_MASK& m : m_op_mask) {
        result += m.active;
    }
    PGME_ASSERT(result == 0 || result == 1);
    PGME_ASSERT(no_flash_check || M_FLASH != NULL);
    return result;
}

// Stricter than get_total_active: the active entry must also be the one at device_index, and each
// other entry must be off.
void PGME_QPFL_ALGORITHM::check_device_active(unsigned device_index) {
    element_at(device_index);
    for (unsigned i = 0; i < m_op_mask.size(); ++i) {
        if (i == device_index && !m_op_mask[i].active) {
            PGME_INTERNAL_ERROR("m_op_mask[i].active");
        }
        if (i != device_index && m_op_mask[i].active) {
            PGME_INTERNAL_ERROR("!m_op_mask[i].active");
        }
    }
}

// Both the family number and the name have to match, and null elements or elements without a
// device are passed over. One unknown device is enough to refuse the whole chain.
bool PGME_QPFL_ALGORITHM::check_chain_known() {
    for (const PGM_CHAIN_ELEMENT* e : *device_chain()) {
        const PGM_DEVICE* d = e ? e->get_device() : nullptr;
        if (d && d->get_family_type() == k_unknown_family &&
            d->get_name().find("UNKNOWN") != std::string::npos) {
            pgme_debug("Unknown device chain");
            return false;
        }
    }
    return true;
}

// Turns a requested operation and a child's allowed operations into flags, and returns whether any
// flag was set. Flags are only added here, so calls for several children build up in one entry;
// set_active_device clears them first.
bool PGME_QPFL_ALGORITHM::compute_op_mask(unsigned position, unsigned requested,
                                          unsigned child_mask) {
    if (child_mask == 0) {
        return false;
    }
    PGME_ALG_OP_MASK& m = op_mask_at(position);
    bool any = false;
    // Erase has to be the sole request, and a child that may be programmed can be erased too. The
    // flag this sets is do_program, while a program request sets program_then_verify.
    if (requested == PGM_OP_ERASE && (child_mask & (PGM_OP_PROGRAM | PGM_OP_ERASE)) != 0) {
        m.do_program = 1;
        any = true;
    }
    // The order of the tests below matters, because blank check looks at do_program and verify
    // looks at program_then_verify. A request for verify alone on a child allowing program and
    // verify leaves only the verify bit here, and so sets verify_only.
    const unsigned bits = requested & child_mask;
    if (bits & PGM_OP_PROGRAM) {
        m.program_then_verify = 1;
        any = true;
    }
    if (bits & PGM_OP_BLANK_CHECK) {
        if (m.do_program) {
            m.blank_check_with_program = 1;
        } else {
            m.blank_check_only = 1;
        }
        any = true;
    }
    if (bits & PGM_OP_VERIFY) {
        if (m.program_then_verify) {
            m.verify_after_program = m.verify_after_program_2 = 1;
        } else {
            m.verify_only = m.verify_only_2 = 1;
        }
        any = true;
    }
    if (bits & PGM_OP_EXAMINE) {
        m.do_examine = 1;
        any = true;
    }
    if (bits & PGM_OP_SECURE) {
        m.do_secure = 1;
        any = true;
    }
    return any;
}

// Answers whether op_mask has work for the device between address and address + length, and
// rewrites the flags of every chain entry on the way. DEFAULT_STATE as address asks about the
// children as a whole, and length 0 means one page, or one sector for an erase, across all
// flashes.
bool PGME_QPFL_ALGORITHM::set_active_device(unsigned address, unsigned device_index,
                                            unsigned op_mask, unsigned length) {
    element_at(device_index);
    QPFL_ASSERT(op_mask != DEFAULT_STATE, "current_op_mask != DEFAULT_STATE");
    bool result = false;
    const std::vector<PGM_CHAIN_ELEMENT*>& chain = *device_chain();
    for (unsigned p = 0; p < chain.size(); ++p) {
        PGME_ALG_OP_MASK& m = op_mask_at(p);
        // Clears every flag but spare bit 3 and the top two bits.
        m.active = m.selected = m.selected_for_access = 0;
        m.do_program = m.blank_check_with_program = m.blank_check_only = 0;
        m.program_then_verify = m.verify_after_program = m.verify_only = 0;
        m.verify_after_program_2 = m.verify_only_2 = m.do_examine = m.do_secure = 0;
        PGM_CHAIN_ELEMENT* element = chain[p];
        // Other devices leave the loop with their flags just cleared, which is what keeps the
        // single active entry that get_total_active asserts.
        if (element == nullptr || !is_target(element) || p != device_index) {
            continue;
        }
        PGME_ASSERT(element->get_n_children() >= 1);
        const PGM_DEVICE* device = element->get_sec_device(0);
        PGME_ASSERT(device != NULL);
        if (!is_family_set(device->get_user_family_type())) {
            continue;
        }
        const std::uint64_t b = file_bits(element);
        // The mask with all operations is the one accepted before identification, because its way
        // through the code below does not read M_FLASH.
        if (op_mask != k_all_ops && M_FLASH == nullptr) {
            PGME_INTERNAL_ERROR(
                "(current_op_mask == (PGM_OP_ERASE | PGM_OP_BLANK_CHECK | PGM_OP_PROGRAM | "
                "PGM_OP_VERIFY | PGM_OP_EXAMINE)) || (M_FLASH != NULL)");
        }
        const unsigned count = m_device_info.device_count;
        std::uint64_t l = length;
        // Addresses here run over all flashes together, so the unit grows with their number: two
        // flashes with 64 KB sectors give an erase window of 128 KB.
        if (l == 0) {
            l = op_mask == PGM_OP_ERASE ? std::uint64_t{M_FLASH->sector_size} * count
                                        : std::uint64_t{QPFL_PROGRAM_PAGE_SIZE} * count;
        }
        bool r = false;
        if (address == DEFAULT_STATE) {
            // The search starts at the CFI page of the element. A negative page makes the start
            // equal the child count, so the loop does not run and the device stays inactive.
            const int page = element->find_cfi_device_page();
            for (unsigned c = page < 0 ? element->get_n_children() : static_cast<unsigned>(page);
                 c < element->get_n_children(); ++c) {
                if ((element->get_child_operation_mask(c) & op_mask) != 0) {
                    r = true;
                }
            }
        } else if (address >= (b + 7) / 8) {
            // Past the programming file: nothing to do here.
        } else if (m_device_info.child_count > 0 &&
                   compute_op_mask(p, op_mask, m_device_info.child_mask_info[0].op_mask)) {
            if (op_mask == PGM_OP_ERASE) {
                r = true;
                // Sectors are counted for each flash, since all flashes erase at the same time. A
                // file of 134217728 bits on one flash with 64 KB sectors has 256 sectors; at 1
                // second each, a bulk erase time of 250 seconds or less would win. Flashes with
                // more than one die always stay with sector erase here.
                const std::uint64_t sectors = b / (std::uint64_t{count} * M_FLASH->sector_size * 8);
                if (sectors * M_FLASH->sector_erase_time >= M_FLASH->bulk_erase_time &&
                    M_FLASH->die_count == 1) {
                    m_prefer_bulk_erase = 1;
                }
            } else if (op_mask == PGM_OP_PROGRAM) {
                // A page that would stay blank is not programmed; bytes past the file are blank.
                const std::uint8_t* image = element->get_bitfield()->get_sec_base_address(0);
                const std::uint64_t n = b / 8;
                // The search ends at the first byte that is not 0xFF. It relies on the page being
                // blank already, since the page is then left as it is.
                for (std::uint64_t i = address; i < address + l && i < n && !r; ++i) {
                    r = image[i] != 0xFF;
                }
            } else {
                r = true;
            }
        } else {
            // The window is kept with an inclusive last address, while the end of a child is
            // exclusive.
            const std::uint64_t last = address + l - 1;
            auto overlaps = [&](std::uint64_t start, std::uint64_t end) {
                // Either the window starts inside the range or the range starts inside the window.
                // For the window 0x100 to 0x1FF and a child from 0x180 to 0x300 the second test
                // holds.
                return (address >= start && address < end) || (start >= address && start <= last);
            };
            // The loop does not stop at the first hit, because each overlapping child can add its
            // own flags to the entry.
            for (unsigned k = 1; k < m_device_info.child_count; ++k) {
                const CHILD_INFO& c = m_device_info.child_mask_info[k];
                if (overlaps(c.start, c.end) && compute_op_mask(p, op_mask, c.op_mask)) {
                    r = true;
                }
            }
            // Erase works on whole sectors and can wipe part of a child the user did not choose.
            // Pages in such a part are programmed again from the file, although the child's own
            // mask does not ask for it.
            if (!r && op_mask == PGM_OP_PROGRAM) {
                for (unsigned k = 1; k < m_device_info.child_count && !r; ++k) {
                    const CHILD_INFO& c = m_device_info.child_mask_info[k];
                    const struct {
                        const ERASED_PART* part;
                        const char* where;
                    } parts[] = {{&c.front, "Front"}, {&c.middle, "Middle"}, {&c.end_part, "End"}};
                    for (const auto& part : parts) {
                        if (!r && part.part->erased && overlaps(part.part->start, part.part->end)) {
                            pgme_debug(
                                "Programming address 0x%08X - 0x%08X: Child at position %d "
                                "(excluded UFM/CFM) because it had been accidentally erased (%s)",
                                address, static_cast<unsigned>(last), k, part.where);
                            r = true;
                        }
                    }
                }
            } else if (r && op_mask == PGM_OP_ERASE) {
                for (unsigned k = 1; k < m_device_info.child_count; ++k) {
                    CHILD_INFO& c = m_device_info.child_mask_info[k];
                    if (!overlaps(c.start, c.end) ||
                        (c.op_mask & (PGM_OP_PROGRAM | PGM_OP_ERASE)) != 0) {
                        continue;
                    }
                    pgme_debug(
                        "Erasing address 0x%08X - 0x%08X: Child at position %d (excluded UFM/CFM) "
                        "is erased accidentally (device %d)",
                        address, static_cast<unsigned>(last), k, p + 1);
                    m_device_info.accidental_erase = 1;
                    const std::uint64_t window_end = address + l;
                    // The three cases differ in which end of the child the window cuts. For a
                    // window from 0x10000 to 0x20000, a child from 0x8000 to 0x14000 loses 0x10000
                    // to 0x14000, kept in front.
                    if (c.start <= address && c.end <= window_end) {
                        c.front = {true, address, c.end};
                    } else if (c.start > address && c.end > window_end) {
                        c.end_part = {true, c.start, static_cast<std::uint32_t>(window_end)};
                    } else if (c.start > address && c.end <= window_end) {
                        c.middle = {true, c.start, c.end};
                    } else {
                        // A child that fills the whole window leaves no room for the chosen child
                        // that caused the erase, as long as children do not overlap.
                        PGME_INTERNAL_ERROR("Impossible logic");
                    }
                }
            }
        }
        m.active = r ? 1 : 0;
        // These two say that the device was considered, whatever the answer; only active says that
        // there is work.
        m.selected = m.selected_for_access = 1;
        result = result || r;
    }
    return result;
}

// io_mode goes back to 1 because read_flash_id starts there and moves up to 2 and 4. Without this
// reset, a second identification would begin in the mode where the last one ended.
void PGME_QPFL_ALGORITHM::release_device_info() {
    m_device_info.device_count = 0;
    m_device_info.io_mode = 1;
    m_device_info.retry_other_modes = 0;
    m_device_info.shift_count = 0;
    m_device_info.child_mask_info.clear();
    m_device_info.child_count = 0;
    m_device_info.accidental_erase = 0;
}

// Lists the flash children with their permitted operations and byte ranges for set_active_device.
// It returns with an empty list when the element is no target or has no child of kind 4, and then
// no address gives any work.
void PGME_QPFL_ALGORITHM::make_device_info(unsigned device_index, bool all_devices) {
    (void)all_devices;
    m_device_info.child_mask_info.clear();
    m_device_info.child_count = 0;
    const PGM_CHAIN_ELEMENT* e = element_at(device_index);
    if (!is_target(e) || e->get_n_children(4) == 0) {
        return;
    }
    std::vector<unsigned> flash_children;
    for (unsigned c = 0; c < e->get_n_children(); ++c) {
        if (e->children()[c].kind == 4) {
            flash_children.push_back(c);
        }
    }
    unsigned skipped = 0;
    bool allocated = false;
    for (unsigned k = 0; k < flash_children.size(); ++k) {
        const unsigned c = flash_children[k];
        const std::string name = e->get_child_user_display_name(c);
        // Children with these names are left out of the list, so they play no part in choosing
        // sectors and pages.
        if (name.find("UFM") != std::string::npos || name.find("CFM") != std::string::npos) {
            ++skipped;
            continue;
        }
        if (!allocated) {
            m_device_info.child_count = static_cast<std::uint32_t>(flash_children.size()) - skipped;
            m_device_info.child_mask_info.assign(m_device_info.child_count, CHILD_INFO{});
            allocated = true;
        }
        // Subtracting the skipped children closes the gaps they leave. With a skipped child first,
        // flash child 1 lands in entry 0, so an index here is not the child's index in the
        // element.
        CHILD_INFO& r = m_device_info.child_mask_info[k - skipped];
        r.op_mask = e->get_child_operation_mask(c);
        r.start = static_cast<std::uint32_t>(e->get_child_start_addr(c, 4));
        // A size in bits is rounded up to bytes, and the end is exclusive: a child of 12 bits at
        // 0x100 ends at 0x102.
        r.end = static_cast<std::uint32_t>(r.start + (e->get_child_bitstream_size(c, 4) + 7) / 8);
    }
}

// ---- node access -------------------------------------------------------------------------------

bool PGME_QPFL_ALGORITHM::check(SLD_ERROR code) {
    if (code == SLD_OK) {
        return true;
    }
    // Each failed node call that passes through here is counted and reported once. Returning false
    // lets callers chain calls with && and stop at the first failure.
    ++m_hub_errors;
    report_sld_error(code);
    return false;
}

// The capture is optional. request_flash_access uses it to read the node's status from the
// instruction scan itself.
bool PGME_QPFL_ALGORITHM::node_ir(unsigned code, std::uint32_t* capture) {
    return check(sld_node_access_ir(static_cast<std::uint32_t>(m_node), code, capture, 0));
}

bool PGME_QPFL_ALGORITHM::node_dr(unsigned bits, const std::uint32_t* in, std::uint32_t* out) {
    return check(sld_node_access_dr(static_cast<std::uint32_t>(m_node), bits, in, out, 0));
}

bool PGME_QPFL_ALGORITHM::node_delay(unsigned us) {
    return check(sld_node_delay(static_cast<std::uint32_t>(m_node), us));
}

// Captured values are looked at only after a flush in this code; keep that order when adding a
// read.
bool PGME_QPFL_ALGORITHM::node_flush() {
    return check(sld_node_flush(static_cast<std::uint32_t>(m_node)));
}

// Sends the same frame twice: first under the load instruction, then under the execute
// instruction, whose scan also brings back the answer. The choice of execute instruction has to
// fit the number of data or address bits in the frame. The flush at the end makes out ready to
// use.
bool PGME_QPFL_ALGORITHM::command(std::uint64_t frame, unsigned execute, std::uint32_t* out) {
    const std::uint32_t words[k_frame_words] = {static_cast<std::uint32_t>(frame),
                                                static_cast<std::uint32_t>(frame >> 32)};
    return node_ir(NODE_LOAD_COMMAND) && node_dr(QPFL_FRAME_BITS, words, nullptr) &&
           node_ir(execute) && node_dr(QPFL_FRAME_BITS, words, out) && node_flush();
}

// The older node ID is tried only when the first search found no node and the setting allows it;
// other errors go straight back. The result does not pass through check, so a missing node is left
// for the caller to report and does not raise m_hub_errors.
SLD_ERROR PGME_QPFL_ALGORITHM::open_node(unsigned device_index, bool refresh) {
    const auto size = static_cast<std::uint32_t>(device_chain()->size());
    SLD_ERROR e = JAPI::open_sld_node(get_chain(), m_hub, m_node, device_index, size, QPFL_NODE_ID,
                                      true, refresh, nullptr, nullptr);
    if (e == SLD_ERR_NO_NODE && cfg_is_on("pgm_enable_old_pfl_node_id", false)) {
        e = JAPI::open_sld_node(get_chain(), m_hub, m_node, device_index, size, QPFL_OLD_NODE_ID,
                                true, refresh, nullptr, nullptr);
    }
    return e;
}

// Closes in the reverse order of opening: unlock, node, hub. Each step runs even if the one before
// failed, and the result is false if any first attempt failed, even when the retry works.
bool PGME_QPFL_ALGORITHM::release_node() {
    if (!m_node_open) {
        return true;
    }
    // Cleared before the calls, so that a later release, such as the one in the destructor, does
    // not close the same handles again.
    m_node_open = 0;
    const auto node = static_cast<std::uint32_t>(m_node);
    const auto hub = static_cast<std::uint32_t>(m_hub);
    bool ok = check(sld_node_unlock(node));
    // A give-back call that fails once is tried again, so that nothing stays open behind us.
    if (!check(sld_node_close(node))) {
        ok = false;
        // Called directly and not through check, so the same failure is not counted and reported
        // twice.
        sld_node_close(node);
    }
    if (!check(sld_hub_close(hub))) {
        ok = false;
        sld_hub_close(hub);
    }
    m_hub = m_node = 0;
    return ok;
}

// Whole seconds only, so a limit tested with > 5 runs out somewhere between 5 and 6 real seconds.
// Differences are taken in unsigned arithmetic.
std::uint32_t PGME_QPFL_ALGORITHM::now_seconds() {
    return static_cast<std::uint32_t>(gen_now_us() / 1000000);
}

// ---- run ---------------------------------------------------------------------------------------

bool PGME_QPFL_ALGORITHM::initialize(unsigned device_index) {
    // The device must already be the one active entry in m_op_mask, because read_siid asserts it.
    // When false is returned after the node was opened, the node stays open until end or the
    // destructor releases it.
    PGM_CHAIN_ELEMENT* element = element_at(device_index);
    if (!check_chain_known()) {
        pgme_post(make_OPGME_SFL_CANT_PROGRAM_UNKNOWN_DEVICE_CHAIN());
        return false;
    }
    m_node_open = 0;
    if (open_node(device_index, true) != SLD_OK) {
        pgme_post(make_EPGME_SFL_NOT_FOUND(device_index + 1));
        return false;
    }
    m_node_open = 1;
    PGME_ASSERT(element != NULL);
    QPFL_ASSERT(element->get_bitfield() != NULL,
                "element->get_bitfield()->get_sec_base_address() != NULL");
    PGME_ASSERT(element->get_bitfield()->get_sec_base_address(0) != NULL);
    const PGM_DEVICE* device = element->get_sec_device(0);
    PGME_ASSERT(device != NULL);
    PGME_ASSERT(device->get_pcf_info() != NULL);
    const auto& tree_list = device->get_pcf_info()->get_pcf_file_info(device->get_name());
    QPFL_ASSERT(!tree_list.empty(), "tree_list != NULL");
    const std::uint64_t size = tree_list.front()->get_device_bit_count();
    // Later loops take their bounds from the file size and index the image with them, so both
    // sizes have to be the same.
    PGME_ASSERT(size == element->get_bitfield()->get_sec_bit_size(0));
    // These flags must be set before make_device_info, which returns with an empty list when
    // is_target says no.
    element->set_pfl_ip_present(true);
    element->set_qpfl_ip_present(true);
    const unsigned siid = read_siid(device_index);
    // Zero means the file is larger than the flashes, with a message already posted; DEFAULT_STATE
    // means that access or identification failed.
    if (siid == 0 || siid == DEFAULT_STATE) {
        return false;
    }
    make_device_info(device_index, false);
    return true;
}

bool PGME_QPFL_ALGORITHM::reset_node() {
    // A page check that finds no work leaves the device inactive, so the caller must make it
    // active again before this runs.
    PGME_ASSERT(this->get_total_active(true) == 1);
    return node_ir(NODE_RELEASE);
}

// Gives up the flashes first, then starts the configuration if the element asks for it, and
// releases the node last because both steps need it. A failed reset suppresses the configuration
// but not the release.
bool PGME_QPFL_ALGORITHM::end(unsigned device_index) {
    PGM_CHAIN_ELEMENT* element = element_at(device_index);
    bool ok = true;
    if (m_node_open) {
        ok = reset_node();
        if (ok && element->get_initiate_config()) {
            ok = node_ir(NODE_CONFIGURE);
        }
        // release_node stands on the left of && so that it runs even when ok is already false.
        ok = release_node() && ok;
    }
    m_device_info.child_mask_info.clear();
    m_device_info.child_count = 0;
    return ok;
}

// Identifies the flashes outside a normal run and returns an empty string on any failure. It makes
// the device active for the time of the query itself, because the access and ID methods assert
// exactly one active device.
std::string PGME_QPFL_ALGORITHM::read_ip_flash_name(unsigned device_index) {
    if (device_index == DEFAULT_STATE || device_index >= device_chain()->size()) {
        PGME_INTERNAL_ERROR("tap != DEFAULT_STATE && tap < UINT(this->device_chain().size())");
    }
    std::string name;
    if (!check_chain_known()) {
        return name;
    }
    if (open_node(device_index, false) != SLD_OK) {
        return name;
    }
    op_mask_at(device_index).active = 1;
    m_name_query = 1;
    m_node_open = 1;
    // Needed before the access request, which fills in the flash count, and before read_flash_id,
    // which relies on io_mode starting at 1.
    release_device_info();
    if (request_flash_access(device_index)) {
        name = read_flash_id(device_index);
        reset_node();
    }
    release_node();
    // Turned off only after reset_node, which still asserts an active device.
    op_mask_at(device_index).active = 0;
    m_name_query = 0;
    return name;
}

// ---- identification ----------------------------------------------------------------------------

unsigned PGME_QPFL_ALGORITHM::read_siid(unsigned device_index) {
    // Returns 1 when the flashes are identified and the file fits, 0 when the file is too large,
    // and DEFAULT_STATE when the flashes cannot be reached or identified.
    PGM_CHAIN_ELEMENT* element = element_at(device_index);
    PGME_ASSERT(this->get_total_active(true) == 1);
    release_device_info();
    if (!request_flash_access(device_index)) {
        return DEFAULT_STATE;
    }
    if (read_flash_id(device_index).empty()) {
        return DEFAULT_STATE;
    }
    const std::uint64_t f = file_bits(element);
    // Density is in bits and is widened before the multiplication: two flashes of 2^31 bits give
    // 2^32, which does not fit in 32 bits.
    const std::uint64_t s = std::uint64_t{M_FLASH->density} * m_device_info.device_count;
    if (f > s) {
        // The shift by 20 turns bits into megabits for the message, so a file of 2^28 bits on a
        // flash of 2^27 is reported as 256 against 128.
        pgme_post(make_EPGME_QPFL_POF_SIZE_MISMATCH(static_cast<unsigned>(f >> 20),
                                                    static_cast<unsigned>(s >> 20)));
        return 0;
    }
    return 1;
}

// Polls the node's status until it reports that access is granted, and takes the flash count from
// the same word. After more than 5 seconds it posts a message and gives up.
bool PGME_QPFL_ALGORITHM::request_flash_access(unsigned device_index) {
    check_device_active(device_index);
    if (!node_ir(NODE_STATUS)) {
        return false;
    }
    const std::uint32_t start = now_seconds();
    for (;;) {
        std::uint32_t status = 0;
        if (!node_ir(NODE_STATUS, &status) || !node_flush()) {
            return false;
        }
        // Bit 7 is the grant, bit 6 allows the other I/O modes and bits 1 to 5 hold the count. A
        // status of 0x84 means granted, no other modes and two flashes.
        if (status & 0x80) {
            m_device_info.retry_other_modes = (status >> 6) & 1u;
            m_device_info.device_count = static_cast<std::uint8_t>((status >> 1) & 0x1F);
            // An IP that reports no flash cannot be worked with (and would divide by zero).
            return m_device_info.device_count != 0;
        }
        if (now_seconds() - start > 5) {
            pgme_post(make_EPGME_SFL_GRANTED_FAILED(device_index + 1));
            return false;
        }
    }
}

// Returns the flash name, or an empty string when nothing matched or a step failed. On success it
// sets M_FLASH and the shift layout that page_program and read_page depend on, and has corrected
// the status registers, so no page may be moved before this has run.
std::string PGME_QPFL_ALGORITHM::read_flash_id(unsigned device_index) {
    check_device_active(device_index);
    pgme_debug("Reading Device ID of Device %d", device_index);
    if (!node_ir(NODE_STATUS)) {
        return "";
    }
    // The old result is dropped first, so that a failure further on cannot leave a record from an
    // earlier identification in use.
    M_FLASH = nullptr;
    m_id_read = 0;
    m_flash_mfc_id = 0;
    m_flash_device_id = 0;
    // Sending the flash into power-down and waking it again is done only in the first mode; the
    // retries in modes 2 and 4 skip it.
    if (m_device_info.io_mode == 1 && (!power_down(false) || !power_down(true))) {
        return "";
    }
    // The first flash sets the ID and the next read compares against it, so the order is fixed.
    // Flashes that differ end the search without trying another mode.
    if (!read_flash_id_bytes(2, false) ||
        (m_device_info.device_count > 1 && !read_flash_id_bytes(1, true))) {
        return "";
    }
    const unsigned setting = static_cast<unsigned>(cfg_get_int_value("PGM_PFL_QSPI_MFC", 0));
    // The table ends at the record whose two IDs and sector size are all zero, and the first match
    // wins. A record with a select mask other than all ones needs a shared bit in the setting.
    for (const QPFL_FLASH_RECORD* r = g_qpfl_flash_table;
         r->mfc_id != 0 || r->device_id != 0 || r->sector_size != 0; ++r) {
        const bool eligible = r->select_mask == 0xFFFFFFFF || (r->select_mask & setting) != 0;
        // For these two device IDs one more ID byte tells the records apart; for the others
        // extra_id is not compared.
        const bool extra = r->mfc_id == 0x01 && (r->device_id == 0x2018 || r->device_id == 0x0219);
        if (r->mfc_id == m_flash_mfc_id && eligible && r->device_id == m_flash_device_id &&
            (!extra || r->extra_id == m_flash_extra_id)) {
            M_FLASH = r;
            break;
        }
    }
    if (M_FLASH != nullptr) {
        const unsigned count = m_device_info.device_count;
        std::string name = M_FLASH->name;
        if (count > 1) {
            name += "*" + std::to_string(count);
        }
        pgme_debug(
            "Total of %d %s Quad SPI Flash device detected (%d*%s ==> QSPI_%dMb) - each density "
            "is %dMb and each sector size is %dKB",
            count, M_FLASH->manufacturer, count, M_FLASH->name,
            static_cast<int>((std::uint64_t{M_FLASH->density} * count) >> 20),
            static_cast<int>(M_FLASH->density >> 20), static_cast<int>(M_FLASH->sector_size >> 10));
        // A page transfer is the opcode, 3 or 4 address bytes and 256 bytes for each flash, cut
        // into shifts of 33 bytes. One flash with 24-bit addressing gives 260 bytes: (260 + 32) /
        // 33 is 8 shifts, the last with 260 - 231 = 29 bytes.
        const unsigned t = (M_FLASH->addessing_bit == 24 ? 4 : 5) + 256 * count;
        m_device_info.shift_count = (t + 32) / 33;
        PGME_ASSERT(m_device_info.shift_count > 0);
        m_device_info.last_shift_bytes = t - 33 * (m_device_info.shift_count - 1);
        pgme_debug(
            "Device %d data shift info - Count ==> %d, Last Remaining Byte ==> %d, Last Valid Bit "
            "==> %d (used by IP)",
            device_index + 1, m_device_info.shift_count, m_device_info.last_shift_bytes,
            (m_device_info.shift_count - 1) * QPFL_SHIFT_BITS + m_device_info.last_shift_bytes * 8);
        bool ok = correct_flash_registers();
        // Both flashes enter 4-byte addressing, whichever flash the register check left
        // selected.
        if (ok && M_FLASH->addessing_bit == 32) {
            ok = set_flash_select(2) && write_enable() && enable_4byte_addressing();
        }
        if (M_FLASH->mfc_id == 0x20) {
            initialize_micron_flash(true);
        }
        return ok ? name : "";
    }
    // No record matched. Doubling takes io_mode from 1 to 2 and then 4, where it stops, so the
    // recursion is at most two levels deep. The registers are rewritten in the new mode before the
    // ID is read again.
    if (m_device_info.retry_other_modes && m_device_info.io_mode != 4) {
        m_device_info.io_mode = static_cast<std::uint8_t>(m_device_info.io_mode * 2);
        initialize_micron_flash(false);
        return read_flash_id(device_index);
    }
    return "";
}

// Reads the JEDEC ID of the selected flash. Without compare the bytes become the reference; with
// compare they must equal it, so the call without compare has to come first.
bool PGME_QPFL_ALGORITHM::read_flash_id_bytes(unsigned select, bool compare) {
    m_id_read = 1;
    const std::uint32_t sel = select;
    std::uint32_t capture[k_frame_words] = {};
    if (!node_ir(NODE_FLASH_SELECT) || !node_dr(2, &sel, nullptr) ||
        !command(make_command_frame(0x9F, 0, 0), NODE_READ_JEDEC, capture)) {
        return false;
    }
    // This longer read only feeds the debug log; the ID itself is taken from the capture made
    // above. A failure here still fails the identification.
    if (cfg_is_on("PGM_QPFL_READ_EXTRA_ID", false)) {
        std::uint8_t frame[34] = {reverse8(0x9F)};
        std::uint32_t in[k_shift_words], out[k_shift_words] = {};
        to_words(frame, in);
        if (!node_ir(NODE_LOAD_TRANSFER) || !node_dr(QPFL_SHIFT_BITS, in, nullptr) ||
            !node_ir(NODE_TRANSFER) || !node_dr(QPFL_SHIFT_BITS, nullptr, out) || !node_flush()) {
            return false;
        }
        for (unsigned i = 1; i <= 6; ++i) {
            pgme_debug("Device ID index %d: 0x%02X", i, answer_byte(out, i));
        }
    }
    const std::uint32_t mfc = answer_byte(capture, 1);
    // Answer bytes 0x20, 0xBA, 0x18 give manufacturer 0x20 and device 0xBA18.
    const std::uint32_t dev = std::uint32_t{answer_byte(capture, 2)} << 8 | answer_byte(capture, 3);
    if (!compare) {
        m_flash_mfc_id = mfc;
        m_flash_device_id = dev;
    } else if (mfc != m_flash_mfc_id || dev != m_flash_device_id) {
        return false;
    }
    if (m_flash_mfc_id == 0x01 && (m_flash_device_id == 0x2018 || m_flash_device_id == 0x0219)) {
        const std::uint32_t extra = answer_byte(capture, 5);
        if (!compare) {
            m_flash_extra_id = extra;
        } else if (extra != m_flash_extra_id) {
            return false;
        }
    }
    return true;
}

// Has two uses: with check true it compares a register of an identified flash with the wanted
// value and rewrites it if needed. With check false it writes fixed register values in the present
// io_mode, before M_FLASH is known, so that the ID can be read again.
bool PGME_QPFL_ALGORITHM::initialize_micron_flash(bool check) {
    PGME_ASSERT(this->get_total_active(true) == 1);
    auto read = [&](unsigned opcode, unsigned bits, std::uint32_t& value) {
        std::uint32_t capture[k_frame_words] = {};
        if (!command(make_command_frame(opcode, 0, 0),
                     bits == 16 ? NODE_EXECUTE_16 : NODE_EXECUTE_8, capture)) {
            return false;
        }
        value = answer_byte(capture, 1);
        if (bits == 16) {
            // The first byte of the answer becomes the high byte, the same order in which
            // write_register sends a 16-bit value.
            value = value << 8 | answer_byte(capture, 2);
        }
        pgme_debug("Read flash with 0x%02X instruction and with %d bits and value is 0x%04X",
                   opcode, bits, value);
        return true;
    };
    const unsigned count = m_device_info.device_count;
    if (check) {
        if (!set_flash_select(2)) {
            return false;
        }
        const bool byte4 = M_FLASH != nullptr && M_FLASH->addessing_bit == 32;
        const std::uint32_t e = byte4 ? 0xEEAF : 0xEFAF;
        // Only the bits in k are compared. Both variants expect 0x0CA0 there, but the mask for
        // 32-bit addressing also includes bit 8, which then has to read as zero.
        const std::uint32_t k = byte4 ? 0x1DF0 : 0x1CF0;
        std::uint32_t value = 0;
        if (!read(0xB5, 16, value)) {
            return false;
        }
        bool matches = (value & k) == (e & k);
        // A second flash is looked at only if the first is right; one mismatch is reason enough to
        // write.
        if (matches && count >= 2) {
            if (!set_flash_select(1) || !read(0xB5, 16, value)) {
                return false;
            }
            matches = (value & k) == (e & k);
        }
        if (!matches && (!write_register(0xB1, 16, e) || !poll_status(1, false, false))) {
            return false;
        }
    } else if (m_device_info.io_mode == 4 || m_device_info.io_mode == 2) {
        const unsigned mode = m_device_info.io_mode;
        pgme_debug(mode == 4 ? "Trying Nymonyx Quad Mode" : "Trying Nymonyx Dual Mode");
        // 0xFFEF here and 0xEFFF in the write list below stand for the same bytes on the line, EF
        // and then FF: the multi-line command sends the low byte first, write_register the highest
        // bit first.
        if (!send_multi_line_command(0xB1, 16, 0xFFEF, mode) || !node_delay(200000) ||
            !send_multi_line_command(0x81, 8, 0xFB, mode) || !node_delay(1) ||
            !send_multi_line_command(0x61, 8, 0xCF, mode) || !node_delay(1)) {
            return false;
        }
    } else {
        const struct {
            unsigned opcode, bits, value;
        } writes[] = {{0x01, 8, 0x00}, {0xB1, 16, 0xEFFF}, {0x81, 8, 0xFB}, {0x61, 8, 0xCF}};
        for (const auto& w : writes) {
            if (!write_register(w.opcode, w.bits, w.value) || !poll_status(1, false, false)) {
                return false;
            }
        }
    }
    // On by default. The values only go to the debug log, but a failed read makes the whole call
    // fail.
    if (cfg_is_on("PGM_QPFL_NUMONYX_SPECIAL_REG_DEBUG", true)) {
        const struct {
            unsigned opcode, bits;
        } regs[] = {{0xB5, 16}, {0x85, 8}, {0x65, 8}, {0x05, 8}, {0x70, 8}};
        for (unsigned f = 0; f < (count >= 2 ? 2u : 1u); ++f) {
            if (!set_flash_select(f == 0 ? 2 : 1)) {
                return false;
            }
            for (const auto& r : regs) {
                std::uint32_t value = 0;
                if (!read(r.opcode, r.bits, value)) {
                    // Selection 2 is put back even on this way out, because the loop may have left
                    // the second flash selected.
                    set_flash_select(2);
                    return false;
                }
            }
        }
        if (!set_flash_select(2)) {
            return false;
        }
    }
    return true;
}

// ---- node commands -----------------------------------------------------------------------------

std::uint64_t PGME_QPFL_ALGORITHM::make_command_frame(unsigned opcode, unsigned value,
                                                      unsigned count) {
    // The value follows the opcode from bit 8 up, mirrored as a whole so that its highest bit goes
    // first. Opcode 0x01 with the 8-bit value 0x02 gives 0x4080. With 32 value bits the frame
    // takes 40 bits, which fits the 49-bit register.
    PGME_ASSERT(count <= 32 && (count % 8) == 0);
    return std::uint64_t{reverse8(static_cast<std::uint8_t>(opcode))} |
           std::uint64_t{reverse_bits(value, count)} << 8;
}

// Fills 4 or 5 bytes: the opcode and then the address from its high byte, each byte mirrored.
// Opcode 0x03 with the 24-bit address 0x012345 gives C0 80 C4 A2.
void PGME_QPFL_ALGORITHM::make_address_frame(std::uint8_t* buffer, unsigned opcode,
                                             unsigned address, unsigned addr_size) {
    PGME_ASSERT(addr_size == 24 || addr_size == 32);
    const std::uint64_t frame = make_command_frame(opcode, address, addr_size);
    for (unsigned i = 0; i < addr_size / 8 + 1; ++i) {
        buffer[i] = static_cast<std::uint8_t>(frame >> (8 * i));
    }
}

// With 2 the commands go to all flashes and the answer comes from the first; 1 is used to read the
// second flash. The choice lasts until the next call, so methods that end on 1 affect what
// follows.
bool PGME_QPFL_ALGORITHM::set_flash_select(unsigned value) {
    PGME_ASSERT(this->get_total_active(true) == 1);
    const std::uint32_t v = value;
    return node_ir(NODE_FLASH_SELECT) && node_dr(2, &v, nullptr);
}

// The flash accepts a register write, an erase or a page program only straight after this command,
// so it is sent again before each of them.
bool PGME_QPFL_ALGORITHM::write_enable() {
    PGME_ASSERT(this->get_total_active(true) == 1);
    return command(make_command_frame(0x06, 0, 0), NODE_EXECUTE);
}

// The caller sends write_enable directly before this, as read_flash_id does.
bool PGME_QPFL_ALGORITHM::enable_4byte_addressing() {
    PGME_ASSERT(this->get_total_active() == 1);
    return command(make_command_frame(0xB7, 0, 0), NODE_EXECUTE);
}

// The 10000 microseconds give the flash time to change state before the next command reaches it.
bool PGME_QPFL_ALGORITHM::power_down(bool release) {
    PGME_ASSERT(this->get_total_active(true) == 1);
    return command(make_command_frame(release ? 0xAB : 0xB9, 0, 0), NODE_EXECUTE) &&
           node_delay(10000);
}

// Enables writing and sends the value, but does not wait for the flash to finish; callers follow
// with poll_status. The execute instruction has to match the 8 or 16 data bits.
bool PGME_QPFL_ALGORITHM::write_register(unsigned opcode, unsigned count, unsigned value) {
    PGME_ASSERT(this->get_total_active(true) == 1);
    PGME_ASSERT((value & 0xFFFF0000) == 0);
    PGME_ASSERT(count == 8 || count == 16);
    return write_enable() && command(make_command_frame(opcode, value, count),
                                     count == 8 ? NODE_EXECUTE_8 : NODE_EXECUTE_16);
}

// Writes the table's status register value, in the width the flash expects. As with
// write_register, waiting for the end is left to the caller.
bool PGME_QPFL_ALGORITHM::unprotect_flash() {
    PGME_ASSERT(this->get_total_active() == 1);
    const unsigned size = M_FLASH->write_status_size;
    PGME_ASSERT(M_FLASH->write_status_size == 8 || M_FLASH->write_status_size == 16);
    pgme_debug("Unprotect device writing to status register with value 0x%04X",
               M_FLASH->unprotect_value);
    return write_enable() && command(make_command_frame(0x01, M_FLASH->unprotect_value, size),
                                     size == 8 ? NODE_EXECUTE_8 : NODE_EXECUTE_16);
}

// Flashes with a separate configuration write use opcode 0x3E with its own value and size. For the
// others the bit is in the status register, so the value that removes protection is written again
// and must carry the quad-enable bit too.
bool PGME_QPFL_ALGORITHM::enable_quad_mode() {
    PGME_ASSERT(this->get_total_active() == 1);
    const bool via_3e = M_FLASH->config_write_3e != 0;
    const unsigned write_count = via_3e ? M_FLASH->config_write_size : M_FLASH->write_status_size;
    const unsigned value = via_3e ? M_FLASH->config_write_value : M_FLASH->unprotect_value;
    PGME_ASSERT(write_count == 8 || write_count == 16);
    return write_enable() && command(make_command_frame(via_3e ? 0x3E : 0x01, value, write_count),
                                     write_count == 8 ? NODE_EXECUTE_8 : NODE_EXECUTE_16);
}

// Sets needs_rewrite on a mismatch but never clears it, so the caller has to start from false. The
// return value only says whether the register could be read.
bool PGME_QPFL_ALGORITHM::read_protect_status(bool& needs_rewrite) {
    PGME_ASSERT(this->get_total_active() == 1);
    PGME_ASSERT(M_FLASH->read_status_size == 8);
    std::uint32_t capture[k_frame_words] = {};
    if (!command(make_command_frame(0x05, 0, 0), NODE_EXECUTE_8, capture)) {
        return false;
    }
    const unsigned status = answer_byte(capture, 1);
    pgme_debug("Flash status register is 0x%04X", status);
    // Bits outside the mask are ignored: with mask 0x1C and value 0, a status of 0x02 is fine
    // while 0x04 calls for a rewrite.
    if ((status & M_FLASH->status_mask) != M_FLASH->status_value) {
        pgme_debug("Flash status register is 0x%04X and need to be re-written 0x%04X",
                   status & M_FLASH->status_mask, M_FLASH->status_value);
        needs_rewrite = true;
    }
    return true;
}

bool PGME_QPFL_ALGORITHM::check_flash_quad_enable(bool& enabled) {
    PGME_ASSERT(this->get_total_active() == 1);
    PGME_ASSERT(M_FLASH->read_cfg_size == 8);
    std::uint32_t capture[k_frame_words] = {};
    if (!command(make_command_frame(M_FLASH->read_cfg_opcode, 0, 0), NODE_EXECUTE_8, capture)) {
        return false;
    }
    enabled = (answer_byte(capture, 1) & M_FLASH->quad_enable_mask) != 0;
    return true;
}

// Starts the erase in every selected flash and waits with progress shown. A true result does not
// prove that the erase ran: poll_status clears m_prefer_bulk_erase when the flash was never busy,
// and erase checks that flag afterwards.
bool PGME_QPFL_ALGORITHM::bulk_erase() {
    PGME_ASSERT(this->get_total_active() == 1);
    return write_enable() &&
           command(make_command_frame(M_FLASH->bulk_erase_c7 ? 0xC7 : 0x60, 0, 0), NODE_EXECUTE) &&
           poll_status(M_FLASH->bulk_erase_time, true, false);
}

// Takes an address over all flashes and divides it by their number, because each flash sees the
// same command. With two flashes, 0x20000 erases the sector at 0x10000 in both.
bool PGME_QPFL_ALGORITHM::sector_erase(unsigned wl) {
    PGME_ASSERT(this->get_total_active() == 1);
    PGME_ASSERT(M_FLASH->addessing_bit == 24 || M_FLASH->addessing_bit == 32);
    PGME_ASSERT((wl % m_device_info.device_count) == 0);
    const bool byte4 = M_FLASH->addessing_bit == 32;
    const unsigned single_flash_wl = wl / m_device_info.device_count;
    // An address in 3-byte form ends below 16 MB; a larger one would lose its top bits in the
    // frame.
    PGME_ASSERT(byte4 || single_flash_wl < 0x1000000);
    const std::uint64_t frame =
        make_command_frame(M_FLASH->erase_opcode, single_flash_wl, M_FLASH->addessing_bit);
    return write_enable() &&
           command(frame, byte4 ? NODE_EXECUTE_ADDRESS_32 : NODE_EXECUTE_ADDRESS_24) &&
           poll_status(M_FLASH->sector_erase_time, false, false);
}

// Fetches the one-bit result of the comparison done in the node. A failed access and a mismatch
// both come back as false.
bool PGME_QPFL_ALGORITHM::enquire_ip_status() {
    PGME_ASSERT(this->get_total_active() == 1);
    std::uint32_t status = 0;
    return node_ir(NODE_COMPARE_STATUS) && node_dr(1, nullptr, &status) && node_flush() &&
           (status & 1u) != 0;
}

// Repeats the status read until the flash is idle, and fails on a stop request, a link error or a
// timeout. With flag_status it makes a single read of the flag register, or none if the flash has
// no such register.
bool PGME_QPFL_ALGORITHM::poll_status(unsigned timeout_s, bool progress, bool flag_status) {
    PGME_ASSERT(this->get_total_active(true) == 1);
    if (progress) {
        set_percent_complete(0);
    }
    const unsigned opcode = flag_status ? 0x70 : 0x05;
    // M_FLASH is read only when flag_status is set, so the plain status poll also works before the
    // flash is identified.
    if (flag_status && !M_FLASH->flag_status) {
        if (progress) {
            set_percent_complete(100);
        }
        return true;
    }
    const std::uint32_t start = now_seconds();
    bool first = true;
    for (;;) {
        if (stopped()) {
            return false;
        }
        std::uint32_t capture[k_frame_words] = {};
        if (!command(make_command_frame(opcode, 0, 0), NODE_EXECUTE_8,
                     flag_status ? nullptr : capture)) {
            return false;
        }
        if (flag_status) {
            break;
        }
        // Bit 16 of the capture is the last bit of answer byte 1, that is bit 0 of the status
        // register, which is set while the flash is busy.
        if ((capture[0] & (1u << 16)) == 0) {
            if (first) {
                // Idle at the very first look means that the command did not start a long
                // operation. Clearing the flag tells erase to fall back to sectors, and progress
                // is turned off so that the bar does not jump to 100.
                m_prefer_bulk_erase = 0;
                progress = false;
            }
            break;
        }
        first = false;
        const std::uint32_t elapsed = now_seconds() - start;
        if (elapsed > timeout_s) {
            return false;
        }
        if (progress && timeout_s != 0) {
            // After 30 of 120 seconds this shows 25.
            set_percent_complete(elapsed * 100 / timeout_s);
        }
    }
    if (progress) {
        set_percent_complete(100);
    }
    return true;
}

// Reads the second flash only when the first needs no rewrite. The flash read last stays selected,
// and unprotect_flash then writes under that selection.
bool PGME_QPFL_ALGORITHM::confirm_status_register(bool& needs_rewrite) {
    needs_rewrite = false;
    set_flash_select(2);
    bool ok = read_protect_status(needs_rewrite);
    if (ok && !needs_rewrite && m_device_info.device_count >= 2) {
        set_flash_select(1);
        ok = read_protect_status(needs_rewrite);
    }
    return ok;
}

// Writes the status register at most twice and accepts it only if a final read finds it right.
// After that it turns on quad mode for flashes that have a configuration bit for it.
bool PGME_QPFL_ALGORITHM::correct_flash_registers() {
    bool needs = false;
    if (!confirm_status_register(needs)) {
        return false;
    }
    if (needs) {
        if (!unprotect_flash() || !poll_status(1, false, false) ||
            !confirm_status_register(needs)) {
            return false;
        }
        if (needs && (!unprotect_flash() || !poll_status(1, false, false))) {
            return false;
        }
        if (!confirm_status_register(needs) || needs) {
            return false;
        }
    }
    if (M_FLASH->has_config) {
        // The quad-enable bit is read from the first flash and written to all of them.
        bool enabled = false;
        if (!set_flash_select(2) || !check_flash_quad_enable(enabled)) {
            return false;
        }
        if (!enabled && (!enable_quad_mode() || !poll_status(1, false, false))) {
            return false;
        }
    }
    return true;
}

// Drives the flash pins clock by clock over 2 or 4 lines, for flashes that no longer listen on one
// line. The sequence is a write enable and then the command, set apart by words of 0x1F.
bool PGME_QPFL_ALGORITHM::send_multi_line_command(unsigned opcode, unsigned count, unsigned value,
                                                  unsigned mode) {
    PGME_ASSERT(this->get_total_active(true) == 1);
    PGME_ASSERT(mode == 2 || mode == 4);
    const unsigned c = count / mode;
    const unsigned o = 8 / mode;
    // Two opcodes, the data and three 0x1F words. A 16-bit value in mode 4 takes 4 + 2 * 2 + 3 =
    // 11 words; the smallest case, 8 bits in mode 4, takes 9.
    const unsigned total_clock = c + 2 * o + 3;
    PGME_ASSERT(total_clock >= 9);
    const unsigned lane_mask = (1u << mode) - 1;
    // With two lines the data moves up to bits 2 and 3, and bits 0 and 1 are held high. Bit 4 is
    // clear in both modes, unlike in 0x1F.
    auto word = [&](unsigned bits) { return mode == 2 ? (bits << 2) | 0x3u : bits; };
    std::vector<std::uint32_t> data;
    data.push_back(0x1F);
    const unsigned wren = reverse8(0x06);
    for (unsigned k = 0; k < o; ++k) {
        // In mode 4 the mirrored 0x60 goes out as 0 and then 6. The whole sequence for opcode 0xB1
        // with value 0xFFEF is 1F 0 6 1F D 8 7 F F F 1F.
        data.push_back(word((wren >> (k * mode)) & lane_mask));
    }
    data.push_back(0x1F);
    unsigned data_opcode_start = o + 1;
    PGME_ASSERT(data[data_opcode_start] == 0x1F);
    const unsigned op = reverse8(static_cast<std::uint8_t>(opcode));
    for (unsigned k = 0; k < o; ++k) {
        data.push_back(word((op >> (k * mode)) & lane_mask));
    }
    PGME_ASSERT(count <= 32 && (count % 8) == 0);
    const unsigned n_bytes = count / 8;
    QPFL_ASSERT(n_bytes > 0 && n_bytes <= 4, "count > 0 && count <= 4");
    // Each byte reversed in its place: the low byte goes first on the lines.
    std::uint32_t v = 0;
    for (unsigned b = 0; b < n_bytes; ++b) {
        v |= std::uint32_t{reverse8(static_cast<std::uint8_t>(value >> (8 * b)))} << (8 * b);
    }
    for (unsigned k = 0; k < c; ++k) {
        data.push_back(word((v >> (k * mode)) & lane_mask));
    }
    data.push_back(0x1F);
    data_opcode_start = static_cast<unsigned>(data.size()) - 1;
    PGME_ASSERT(data[data_opcode_start] == 0x1F);
    PGME_ASSERT(total_clock == data.size());
    if (!node_ir(NODE_PIN_MODE)) {
        return false;
    }
    for (unsigned i = 0; i < data.size(); ++i) {
        if (!node_dr(5, &data[i], nullptr)) {
            return false;
        }
        // The words before this index are the first 0x1F, the write enable and the second 0x1F, so
        // the delay comes right after the first word of the opcode.
        if (i == o + 2 && !node_delay(1300)) {
            return false;
        }
    }
    // Loading the status instruction takes the node out of pin mode again.
    return node_ir(NODE_STATUS);
}

// ---- data --------------------------------------------------------------------------------------

void PGME_QPFL_ALGORITHM::check_page_address(unsigned wl) {
    // Addresses run over all flashes, so a page start must divide evenly among them; otherwise the
    // division would silently point to another place in each flash.
    PGME_ASSERT((wl % m_device_info.device_count) == 0);
    const unsigned single_flash_wl = wl / m_device_info.device_count;
    PGME_ASSERT(M_FLASH->addessing_bit == 32 || single_flash_wl < 0x1000000);
    PGME_ASSERT(M_FLASH->addessing_bit == 24 || M_FLASH->addessing_bit == 32);
}

// Sends one page to all flashes together and returns without waiting for it to be written; program
// does the waiting. The image bytes go out unmirrored, unlike opcode and address, and read_page
// takes them back the same way.
bool PGME_QPFL_ALGORITHM::page_program(unsigned device_index, unsigned wl) {
    check_page_address(wl);
    const PGM_CHAIN_ELEMENT* element = element_at(device_index);
    const std::uint8_t* image = element->get_bitfield()->get_sec_base_address(0);
    const std::uint64_t n = file_bits(element) / 8;
    // Bytes past the file are sent blank: a page is always whole.
    auto image_byte = [&](std::uint64_t at) -> std::uint8_t { return at < n ? image[at] : 0xFF; };
    if (!write_enable()) {
        return false;
    }
    const unsigned count = m_device_info.device_count;
    const unsigned header = M_FLASH->addessing_bit / 8 + 1;
    std::uint8_t frame[34] = {};
    std::uint32_t words[k_shift_words];
    make_address_frame(frame, M_FLASH->program_opcode, wl / count, M_FLASH->addessing_bit);
    std::uint64_t current = wl;
    // The first frame shares its 33 bytes with the header, so with 24-bit addressing it carries 29
    // bytes of data.
    for (unsigned i = header; i < QPFL_SHIFT_BYTES; ++i) {
        frame[i] = image_byte(current++);
    }
    to_words(frame, words);
    if (!node_ir(NODE_LOAD_TRANSFER) || !node_dr(QPFL_SHIFT_BITS, words, nullptr) ||
        !node_ir(NODE_TRANSFER)) {
        return false;
    }
    // The first and the last data frame are sent outside this loop. With 8 shifts it runs 6 times,
    // and 29 + 6 * 33 + 29 gives the 256 bytes of a page.
    for (unsigned s = 0; s + 2 < m_device_info.shift_count; ++s) {
        for (unsigned i = 0; i < QPFL_SHIFT_BYTES; ++i) {
            frame[i] = image_byte(current++);
        }
        to_words(frame, words);
        if (!node_dr(QPFL_SHIFT_BITS, words, nullptr)) {
            return false;
        }
    }
    // Clears what the previous frame left behind, so that the bytes after the last data byte are
    // zero.
    std::memset(frame, 0, sizeof frame);
    for (unsigned i = 0; i < m_device_info.last_shift_bytes; ++i) {
        frame[i] = image_byte(current + i);
    }
    QPFL_ASSERT((current - wl) + m_device_info.last_shift_bytes == QPFL_PROGRAM_PAGE_SIZE * count,
                "(current_wl - wl) == (QPFL_PROGRAM_PAGE_SIZE * m_device_info.device_count)");
    to_words(frame, words);
    // The extra shift without data closes the transfer: the node gets shift_count shifts after the
    // transfer instruction, as many as read_page makes.
    return node_dr(QPFL_SHIFT_BITS, words, nullptr) && node_dr(QPFL_SHIFT_BITS, nullptr, nullptr) &&
           node_flush();
}

// Reads one page and compares it with the image, compares it with 0xFF or copies it out, depending
// on the operation. In on-chip mode it sends the expected bytes and the node compares, so true
// then only means that they were sent; the result comes later from enquire_ip_status.
bool PGME_QPFL_ALGORITHM::read_page(unsigned device_index, unsigned wl, unsigned operation,
                                    std::uint8_t* exam_byte_array) {
    if (operation == PGM_OP_EXAMINE) {
        PGME_ASSERT(exam_byte_array != NULL);
    } else {
        PGME_ASSERT(exam_byte_array == NULL);
    }
    check_page_address(wl);
    const PGM_CHAIN_ELEMENT* element = element_at(device_index);
    const std::uint8_t* data_ptr =
        operation == PGM_OP_VERIFY ? element->get_bitfield()->get_sec_base_address(0) : nullptr;
    if (operation == PGM_OP_VERIFY) {
        PGME_ASSERT(data_ptr != NULL);
    }
    const std::uint64_t n = file_bits(element) / 8;
    auto expected = [&](std::uint64_t at) -> std::uint8_t {
        // In a blank check data_ptr is null, so each byte is expected to be 0xFF, the same value
        // that page_program sends past the end of the file.
        return data_ptr != nullptr && at < n ? data_ptr[at] : 0xFF;
    };
    const unsigned count = m_device_info.device_count;
    const unsigned page = QPFL_PROGRAM_PAGE_SIZE * count;
    const unsigned header = M_FLASH->addessing_bit / 8 + 1;
    const unsigned shifts = m_device_info.shift_count;
    const bool on_chip = m_on_chip_verify && operation != PGM_OP_EXAMINE;
    std::uint8_t frame[34] = {};
    std::uint32_t words[k_shift_words];
    make_address_frame(frame, M_FLASH->read_opcode, wl / count, M_FLASH->addessing_bit);

    if (on_chip) {
        std::uint64_t current = wl;
        for (unsigned i = header; i < QPFL_SHIFT_BYTES; ++i) {
            frame[i] = expected(current++);
        }
        to_words(frame, words);
        if (!node_ir(NODE_LOAD_TRANSFER) || !node_dr(QPFL_SHIFT_BITS, words, nullptr) ||
            !node_ir(NODE_TRANSFER)) {
            return false;
        }
        for (unsigned s = 0; s + 2 < shifts; ++s) {
            for (unsigned i = 0; i < QPFL_SHIFT_BYTES; ++i) {
                frame[i] = expected(current++);
            }
            to_words(frame, words);
            if (!node_dr(QPFL_SHIFT_BITS, words, nullptr)) {
                return false;
            }
        }
        std::memset(frame, 0, sizeof frame);
        for (unsigned i = 0; i < m_device_info.last_shift_bytes; ++i) {
            frame[i] = expected(current + i);
        }
        QPFL_ASSERT((current - wl) + m_device_info.last_shift_bytes == page,
                    "(current_wl - wl) == (QPFL_PROGRAM_PAGE_SIZE * m_device_info.device_count)");
        to_words(frame, words);
        return node_dr(QPFL_SHIFT_BITS, words, nullptr) && node_dr(QPFL_SHIFT_BITS, words, nullptr);
    }

    to_words(frame, words);
    std::vector<std::uint32_t> capture(std::size_t{shifts} * (k_shift_words + 1), 0);
    if (!node_ir(NODE_LOAD_TRANSFER) || !node_dr(QPFL_SHIFT_BITS, words, nullptr) ||
        !node_ir(NODE_TRANSFER)) {
        return false;
    }
    for (unsigned s = 0; s < shifts; ++s) {
        // Each shift gets a slice of its own in the buffer, so all of them can be made first and
        // decoded after one flush.
        if (!node_dr(QPFL_SHIFT_BITS, nullptr, &capture[std::size_t{s} * (k_shift_words + 1)])) {
            return false;
        }
    }
    if (!node_flush()) {
        return false;
    }
    bool ok = true;
    std::uint64_t current = wl;
    for (unsigned s = 0; s < shifts; ++s) {
        const std::uint32_t* cap = &capture[std::size_t{s} * (k_shift_words + 1)];
        // The first capture contains the time in which opcode and address went out, so its data
        // starts after the header. With a header of 4 bytes the first data byte is at bit 33.
        const unsigned d = s == 0 ? header : 0;
        const unsigned bytes = s == 0            ? QPFL_SHIFT_BYTES - header
                               : s + 1 == shifts ? m_device_info.last_shift_bytes
                                                 : QPFL_SHIFT_BYTES;
        for (unsigned k = 0; k < bytes; ++k, ++current) {
            if (current >= n) {
                continue;  // past the file: not compared, not copied
            }
            const std::uint8_t got = bits8(cap, 8 * (d + k) + 1);
            switch (operation) {
                case PGM_OP_VERIFY:
                    // A mismatch does not end the loop; the rest of the page is still walked, so
                    // the position check below holds for a bad page as well.
                    ok = ok && got == data_ptr[current];
                    break;
                case PGM_OP_BLANK_CHECK:
                    ok = ok && got == 0xFF;
                    break;
                case PGM_OP_EXAMINE:
                    exam_byte_array[current - wl] = got;
                    break;
                default:
                    PGME_INTERNAL_ERROR("Invalid operation");
            }
        }
    }
    QPFL_ASSERT(current - wl == page,
                "(current_wl - wl) == (QPFL_PROGRAM_PAGE_SIZE * m_device_info.device_count)");
    return ok;
}

// Decides for verify, blank check and program whether the page at a has work. At a sector start it
// asks for the whole sector first, and an idle sector is skipped in one step.
bool PGME_QPFL_ALGORITHM::page_selected(unsigned device_index, unsigned op, std::uint32_t& a,
                                        std::uint32_t n) {
    (void)n;
    const std::uint32_t p = QPFL_PROGRAM_PAGE_SIZE * m_device_info.device_count;
    const std::uint32_t s = M_FLASH->sector_size * m_device_info.device_count;
    if (a % s == 0 && !set_active_device(a, device_index, op, s)) {
        // Moves to the last page of the sector, because the caller's loop adds one more page. With
        // 256-byte pages and 64 KB sectors, 0x10000 becomes 0x1FF00 and the loop goes on at
        // 0x20000. A caller must therefore step by exactly one page.
        a += s - p;  // nothing in this sector
        return false;
    }
    return set_active_device(a, device_index, op, 0);
}

// Walks the file sector by sector and erases those with work, or erases everything at once when
// that is preferred. It also fills the records of wiped neighbours, through set_active_device.
bool PGME_QPFL_ALGORITHM::erase(unsigned device_index) {
    element_at(device_index);
    PGME_ASSERT(this->get_total_active() == 1);
    pgme_post(make_IPGME_PERFORMING_ERASE_ON_DEVICE(device_index + 1));
    const std::uint32_t t0 = now_seconds();
    const std::uint64_t bits = file_bits(element_at(device_index));
    QPFL_ASSERT((bits % 8) == 0, "(asc_bit_count % 8) == 0");
    const auto n = static_cast<std::uint32_t>(bits / 8);
    const std::uint32_t s = M_FLASH->sector_size * m_device_info.device_count;
    m_device_info.accidental_erase = 0;
    bool ok = set_flash_select(2);
    set_percent_complete(0);
    bool reverted = false;
    for (std::uint32_t a = 0; ok && a < n; a += s) {
        if (stopped()) {
            ok = false;
            break;
        }
        if (set_active_device(a, device_index, PGM_OP_ERASE, 0)) {
            // set_active_device can set m_prefer_bulk_erase again at the next sector, so reverted
            // is needed to keep a refused bulk erase from being tried each time.
            if (!reverted && (m_prefer_bulk_erase || cfg_is_on("PGM_QPFL_BULK_ERASE", false))) {
                pgme_debug("Bulk erase");
                m_prefer_bulk_erase = 1;
                ok = bulk_erase();
                // poll_status has cleared the flag if the flash never became busy; the erase was
                // then not carried out, and sectors take over from this address on.
                if (ok && m_prefer_bulk_erase) {
                    ok = poll_status(0, false, true);
                    set_percent_complete(a, n);
                    break;  // one bulk erase did the whole flash
                }
                if (ok) {
                    pgme_debug("Revert to sector erase");
                    reverted = true;
                    ok = sector_erase(a) && poll_status(0, false, true);
                }
            } else {
                ok = sector_erase(a) && poll_status(0, false, true);
            }
        }
        set_percent_complete(a, n);
    }
    if (ok) {
        set_percent_complete(100);
    }
    pgme_debug("Complete QPFL erase in %d seconds at device %d", now_seconds() - t0,
               device_index + 1);
    return ok;
}

// Writes the pages that have work and returns 1 on success, 0 on failure or stop. It expects the
// flash to be erased already, and does not read the data back.
unsigned PGME_QPFL_ALGORITHM::program(unsigned device_index) {
    element_at(device_index);
    PGME_ASSERT(this->get_total_active() == 1);
    pgme_post(make_IPGME_PERFORMING_PROGRAM_ON_DEVICE(device_index + 1));
    const std::uint32_t t0 = now_seconds();
    const std::uint64_t bits = file_bits(element_at(device_index));
    QPFL_ASSERT((bits % 8) == 0, "(asc_bit_count % 8) == 0");
    const auto n = static_cast<std::uint32_t>(bits / 8);
    const std::uint32_t p = QPFL_PROGRAM_PAGE_SIZE * m_device_info.device_count;
    bool ok = set_flash_select(2);
    set_percent_complete(0);
    // A waiting time for node_delay, in microseconds; the user setting can only be added to the
    // table's value. It is used when status polling is off.
    unsigned w = M_FLASH->page_program_time;
    if (cfg_user_ini_is_on(83, false)) {
        w += static_cast<unsigned>(cfg_get_user_ini_int_value(84, 0));
    }
    const bool poll = cfg_is_on("PGM_QPFL_POLL_STATUS", false);
    for (std::uint32_t a = 0; ok && a < n; a += p) {
        if (stopped()) {
            ok = false;
            break;
        }
        if (page_selected(device_index, PGM_OP_PROGRAM, a, n)) {
            // The next page may start only when this one is finished, so a wait always comes
            // before the flag register read.
            ok = page_program(device_index, a) &&
                 (poll ? poll_status(1, false, false) : node_delay(w)) &&
                 poll_status(0, false, true);
        }
        set_percent_complete(a, n);
    }
    if (ok) {
        set_percent_complete(100);
    }
    pgme_debug("Complete QPFL program in %d seconds at device %d", now_seconds() - t0,
               device_index + 1);
    return ok ? 1 : 0;
}

// The common loop of verify, blank check and examine. Callers set m_on_chip_verify before the
// call, because it selects between reading the data back and comparing in the node.
bool PGME_QPFL_ALGORITHM::read_back(unsigned device_index, unsigned operation) {
    PGME_ASSERT(operation == PGM_OP_VERIFY || operation == PGM_OP_BLANK_CHECK ||
                operation == PGM_OP_EXAMINE);
    PGM_CHAIN_ELEMENT* element = element_at(device_index);
    const std::uint64_t bits = file_bits(element);
    QPFL_ASSERT((bits % 8) == 0, "(asc_bit_count % 8) == 0");
    const auto n = static_cast<std::uint32_t>(bits / 8);
    const std::uint32_t p = QPFL_PROGRAM_PAGE_SIZE * m_device_info.device_count;
    const bool on_chip = m_on_chip_verify && operation != PGM_OP_EXAMINE;
    // Whole pages are read: the buffer has room for the last one, N bytes are kept.
    std::vector<std::uint8_t> examine_data;
    if (operation == PGM_OP_EXAMINE) {
        // Rounds up to whole pages: 1000 bytes with 256-byte pages need 1024. read_page then has a
        // full page of room at each offset, and the bytes past the file stay 0xFF.
        examine_data.assign((std::uint64_t{n} + p - 1) / p * p, 0xFF);
    }
    set_percent_complete(0);
    // Reads reach every flash, whichever flash identification left selected.
    bool ok = set_flash_select(2);
    unsigned g = 0;
    for (std::uint32_t a = 0; ok && a < n; a += p) {
        if (stopped()) {
            ok = false;
            break;
        }
        // Examine takes every page and does not ask set_active_device, so the device stays active
        // as the caller left it.
        const bool active =
            operation == PGM_OP_EXAMINE ? true : page_selected(device_index, operation, a, n);
        if (active) {
            // Starts a new comparison group in the node before its first page. Only pages that are
            // really sent count, so skipped pages do not shorten a group.
            if (on_chip && g == 0 && !node_ir(NODE_COMPARE_GROUP)) {
                ok = false;
                break;
            }
            ok = read_page(device_index, a, operation,
                           operation == PGM_OP_EXAMINE ? examine_data.data() + a : nullptr);
            ++g;
            if (ok && on_chip && g == QPFL_COMPARE_GROUP) {
                // If a group held 16 pages, 40 pages would be asked about after 16 and 32, and the
                // last 8 after the loop.
                ok = enquire_ip_status();
                g = 0;
            }
        }
        set_percent_complete(a, n);
    }
    if (ok && on_chip) {
        if (g != 0) {
            // The last page check may have found no work and left the device inactive, but
            // enquire_ip_status asserts an active one.
            op_mask_at(device_index).active = 1;
            ok = enquire_ip_status();
        }
        if (ok) {
            set_percent_complete(100);
        }
    }
    if (ok && operation == PGM_OP_EXAMINE) {
        // Reached only after a complete read, so a failed or stopped examine leaves the element
        // and its old image untouched.
        element->set_sfl(false);
        element->set_has_pfl_child(true);
        element->set_has_qpfl_child(true);
        auto* bf = new PGMIO_BITFIELD("Programmer", bits);
        bf->init_sec_bitfield(examine_data.data(), 0);
        element->set_bitfield(bf);
        set_examine_child(element);
        pgme_debug("New Examine");
    } else if (operation != PGM_OP_EXAMINE) {
        pgme_debug("%s status is 0x%x", on_chip ? "On-Chip" : "Standard", ok ? 1u : 0u);
    }
    return ok;
}

// Marks the first flash child with QSPI in its name for examine and stops there; without such a
// child nothing changes.
void PGME_QPFL_ALGORITHM::set_examine_child(PGM_CHAIN_ELEMENT* element) {
    for (unsigned c = 0; c < element->get_n_children(); ++c) {
        if (element->children()[c].kind == 4 &&
            element->get_child_user_display_name(c).find("QSPI") != std::string::npos) {
            element->set_child_operation_mask(c, PGM_OP_EXAMINE);
            return;
        }
    }
}

unsigned PGME_QPFL_ALGORITHM::verify(unsigned device_index) {
    element_at(device_index);
    PGME_ASSERT(this->get_total_active() == 1);
    // Read anew for each run, so that a value left by an earlier examine or blank check does not
    // carry over.
    m_on_chip_verify = cfg_user_ini_is_on(80, false) ? 1 : 0;
    pgme_post(make_IPGME_PERFORMING_VERIFY_ON_DEVICE(m_on_chip_verify ? "on-chip " : "standard ",
                                                     device_index + 1));
    const std::uint32_t t0 = now_seconds();
    const bool ok = read_back(device_index, PGM_OP_VERIFY);
    pgme_debug("Complete QPFL verify in %d seconds at device %d", now_seconds() - t0,
               device_index + 1);
    return ok ? 1 : 0;
}

// Uses the same loop as verify, on-chip or standard, but expects 0xFF everywhere. Only pages with
// work for this operation are checked, not the whole flash.
unsigned PGME_QPFL_ALGORITHM::blank_check(unsigned device_index) {
    element_at(device_index);
    PGME_ASSERT(this->get_total_active() == 1);
    m_on_chip_verify = cfg_user_ini_is_on(80, false) ? 1 : 0;
    pgme_post(make_IPGME_PERFORMING_BLANK_CHECK_ON_DEVICE(device_index + 1));
    const std::uint32_t t0 = now_seconds();
    const bool ok = read_back(device_index, PGM_OP_BLANK_CHECK);
    pgme_debug("Complete QPFL blank-check in %d seconds at device %d", now_seconds() - t0,
               device_index + 1);
    return ok ? 1 : 0;
}

unsigned PGME_QPFL_ALGORITHM::examine(unsigned device_index) {
    element_at(device_index);
    PGME_ASSERT(this->get_total_active() == 1);
    // Examine needs the data itself on the host, and a comparison in the node would return just
    // one bit.
    m_on_chip_verify = 0;
    pgme_post(make_IPGME_PERFORMING_EXAMINE_ON_DEVICE(device_index + 1));
    const std::uint32_t t0 = now_seconds();
    const bool ok = read_back(device_index, PGM_OP_EXAMINE);
    pgme_debug("Complete QPFL exam in %d seconds at device %d", now_seconds() - t0,
               device_index + 1);
    return ok ? 1 : 0;
}
