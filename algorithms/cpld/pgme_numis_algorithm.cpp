/*
 * Drives CPLDs on a JTAG chain through in-system programming: identify, erase, program, read back,
 * compare, secure and leave. Data moves through two bit arrays per chain element, pdata for what
 * is shifted out and vdata for what is captured; pack_row and unpack_row convert between them and
 * tables of 32-bit words. set_active_device decides which elements take part, and the row scans
 * give the others one bit. initialize comes first, then read_siid, which selects the file tree and
 * the waits that erase and program use. end writes the program-done words after a successful
 * program and closes the devices.
 */
#include "cpld/pgme_numis_algorithm.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_bitfield.h>

#include "pgme_engine.h"
#include "pgme_error.h"
#include "pgme_messages.h"

namespace {

constexpr unsigned kIdle = 1;  // load_instruction: idle clocks after the IR scan
constexpr unsigned kPackOne = 1;
constexpr unsigned kIspEntryUs = 1000;
constexpr unsigned kAddressWaitUs = 1000;
// Hardware feature bit tested in end(); when it is clear, or no hardware is known, end() locks the
// devices again before using them.
constexpr unsigned kKeepsDevicesOpen = 0x400;

// Instruction-list indices.
constexpr unsigned kSamplePreload = 1;
constexpr unsigned kEnterIsp = 5;
constexpr unsigned kLeaveIsp = 7;
constexpr unsigned kRowAddress = 10;
constexpr unsigned kBulkErase = 11;
constexpr unsigned kProgramPulse = 12;
constexpr unsigned kReadNormal = 15;
constexpr unsigned kClaimedInstructions = 67;

// The device's timing tables: program pulse in 0.1 ms by code p, erase wait in ms by code e.
constexpr std::uint32_t kProgramPulseTenths[32] = {
    20,  40,  60,  80,  100, 120, 140, 160, 180, 200, 220, 240, 260,  280,  300,  340,
    360, 380, 400, 440, 480, 520, 560, 600, 660, 720, 800, 900, 1000, 1300, 1600, 2000};
constexpr std::uint32_t kEraseWaitMs[8] = {10, 20, 30, 40, 60, 100, 200, 500};

bool zep_ok(ZEP_ERROR code) {
    if (code != ZEP_OK) {
        report_zep_error(code);
        return false;
    }
    return true;
}

// Looks up the tree currently selected in the file, not a fixed one: read_siid() switches it with
// set_device_tree, and this helper, mapped_of() and constants_of() follow at once. Pointers and
// row counts kept from before a switch describe the old tree.
PGMIO_PCF_FILE_INFO* tree_of(PGM_CHAIN_ELEMENT* e) {
    PGMIO_PCF_INFO* pcf = e->get_pcf_info();
    PGMIO_PCF_FILE_INFO* tree = pcf->get_tree(pcf->get_device_tree());
    PGME_ASSERT(tree != NULL);
    return tree;
}

PGMIO_PCF_MAPPED_DATA* mapped_of(PGM_CHAIN_ELEMENT* e) {
    PGMIO_PCF_INFO* pcf = e->get_pcf_info();
    PGMIO_PCF_MAPPED_DATA* mapped = pcf->get_mapped_tree(pcf->get_device_tree());
    PGME_ASSERT(mapped != NULL);
    return mapped;
}

const PGMIO_DEVICE_CONSTANTS& constants_of(PGM_CHAIN_ELEMENT* e) {
    return *tree_of(e)->get_device_constants();
}

unsigned row_bits_of(PGM_CHAIN_ELEMENT* e) {
    return constants_of(e).get_row_bits();
}

// Block orders of the part groups.
enum class GROUP { NORMAL, A, B };

GROUP group_of(const PGM_CHAIN_ELEMENT* e) {
    switch (e->get_device()->get_device_number()) {
        case 376:
        case 383:
        case 388:
            return GROUP::A;
        case 375:
        case 382:
        case 387:
            return GROUP::B;
        default:
            return GROUP::NORMAL;
    }
}

// Gives the place of block i within its half of the row, in units of 80 bits. Group A interleaves:
// with half = 16, i = 0, 1, 2, 3 gives 0, 8, 9, 1 in the lower half and 15, 7, 6, 14 in the upper.
// Group B swaps runs of four, so i = 0 gives 4 and i = 5 gives 1, the same in both halves. In
// normal order the lower half counts up and the upper half counts down.
unsigned segment(GROUP g, unsigned half, unsigned i, bool upper) {
    const unsigned k = ((i & 3) % 3 != 0) ? 8 : 0;
    switch (g) {
        case GROUP::A:
            return upper ? half - (k | (i >> 1)) - 1 : (k | (i >> 1));
        case GROUP::B:
            return (~i & 4) | (i & 3);
        case GROUP::NORMAL:
            break;
    }
    return upper ? half - i - 1 : i;
}

// Walks the GIA bits of a row: calls f(g, bit index in the register, word, mask).
template <typename F>
void walk_gia(PGM_CHAIN_ELEMENT* e, F f) {
    const PGMIO_DEVICE_CONSTANTS& k = constants_of(e);
    // The masks of tree 0 serve every tree.
    const PGMIO_PCF_FILE_INFO* tree0 = e->get_pcf_info()->get_tree(0);
    PGME_ASSERT(tree0 != NULL);
    const unsigned half = k.get_n_blocks() / 2;
    const unsigned g_bits = k.get_n_gia_bits();
    unsigned run = 0;
    std::uint32_t previous = 0;
    for (unsigned g = 0; g < g_bits; ++g) {
        const std::uint32_t m = tree0->get_gia_mask(g);
        // Neighbouring bits with the same mask go to successive words: masks 1, 1, 2 land in words
        // 80, 81 and 80. Words 0 to 79 belong to the block cells.
        if (m != previous) {
            run = 0;
            previous = m;
        } else {
            ++run;
        }
        const unsigned word = 80 + run;
        if (word >= PGME_NUMIS_ALGORITHM::ROW_WORDS) {
            PGME_INTERNAL_ERROR("GIA bits outside the row words");
        }
        // The GIA bits sit between the two block halves and run backwards. With 32 blocks the
        // upper half fills 1280 bits, so with 10 GIA bits g = 0 is register bit 1289 and g = 9 is
        // bit 1280.
        f(half * 80 + g_bits - 1 - g, word, m);
    }
}

// Walks the block cells of a row: calls f(bit index in the register, column, block).
template <typename F>
void walk_blocks(PGM_CHAIN_ELEMENT* e, F f) {
    const PGMIO_DEVICE_CONSTANTS& k = constants_of(e);
    const unsigned blocks = k.get_n_blocks();
    if (blocks <= 1) {
        return;  // only the GIA part is converted
    }
    if (blocks % 2 != 0) {
        // The two halves would leave the last block out.
        PGME_INTERNAL_ERROR("odd block count");
    }
    const unsigned half = blocks / 2;
    const unsigned g_bits = k.get_n_gia_bits();
    const GROUP g = group_of(e);
    for (unsigned i = 0; i < half; ++i) {
        const unsigned up = segment(g, half, i, true);
        const unsigned low = segment(g, half, i, false);
        // The subtraction in segment() wraps to a huge value when a group's order does not fit
        // half, so this one test catches places below zero as well as those past the end.
        if (up >= half || low >= half) {
            PGME_INTERNAL_ERROR("block order outside the row");
        }
        for (unsigned c = 0; c < 80; ++c) {
            // Within a block's 80 bits the columns run backwards too. In normal order with half =
            // 16, i = 0 and c = 0 pair register bit 15 * 80 + 79 = 1279 with column 0 of block 16,
            // and the next line pairs bit 1280 + g_bits + 79 with column 0 of block 0.
            f(up * 80 + 79 - c, c, half + i);
            f(half * 80 + g_bits + low * 80 + 79 - c, c, i);
        }
    }
}

}  // namespace

PGME_NUMIS_ALGORITHM::PGME_NUMIS_ALGORITHM(PGME_PROGRAMMER* owner, PGME_JTAG_CHAIN* view,
                                           ZEP_CHAIN* chain)
    : PGME_JTAG_ALGORITHM(owner, view, chain, "NUMIS",
                          "JTAG ISP multi-device NUMIS programming algorithm", "1.0", false),
      m_view(view) {
    set_family(DEV_FAMILY_NUMIS7);
    set_family(DEV_FAMILY_NASO);
    set_family(DEV_FAMILY_MOPA);
    set_active_device(DEFAULT_STATE, DEFAULT_STATE);
}

bool PGME_NUMIS_ALGORITHM::set_active_device(unsigned device_index, unsigned op_mask) {
    const bool result = set_active_device_generic(device_index, op_mask);
    // The devices are scanned together with no padding whichever one is asked for.
    m_view->set_padding(DEFAULT_STATE);
    return result;
}

// Picks the read condition: 15 is the normal read, while verify() labels 14 as high margin and 13
// as low margin. The choice stays in force for every later read through m_read_instruction,
// silicon ID and timing included.
void PGME_NUMIS_ALGORITHM::set_read_instruction(unsigned instruction) {
    if (instruction < 13 || instruction > kReadNormal) {
        PGME_INTERNAL_ERROR("read instruction is not 13, 14 or 15");
    }
    m_read_instruction = instruction;
}

// ---- small helpers ----

PGM_CHAIN_ELEMENT* PGME_NUMIS_ALGORITHM::element_at(unsigned position) {
    std::vector<PGM_CHAIN_ELEMENT*>& elements = *device_chain();
    PGME_ASSERT(position < elements.size());
    PGME_ASSERT(elements[position] != NULL);
    return elements[position];
}

ZEP_OPEN* PGME_NUMIS_ALGORITHM::handle_of(unsigned position) {
    return get_open(get_handle_index(position));
}

bool PGME_NUMIS_ALGORITHM::lock_handle(unsigned position) {
    ZEP_OPEN* handle = handle_of(position);
    if (handle == nullptr) {
        return false;
    }
    return zep_ok(zep_lock(handle, PGME_LOCK_TIMEOUT_MS, kPackOne));
}

bool PGME_NUMIS_ALGORITHM::unlock_handle(unsigned position) {
    ZEP_OPEN* handle = handle_of(position);
    return handle != nullptr && zep_ok(zep_unlock(handle));
}

// One wait through the first open handle serves the whole chain; waiting once per handle would
// multiply the pause. Without an open handle nothing waits and the result is false.
bool PGME_NUMIS_ALGORITHM::delay(unsigned microseconds) {
    for (ZEP_OPEN* handle : m_opens) {
        if (handle != nullptr) {
            return zep_ok(zep_delay(handle, microseconds));
        }
    }
    return false;
}

// Sets the length of each capture, since read_rows_scan() passes these arrays straight to the
// scan. Inactive elements get one bit, the length of a JTAG bypass register. The sizes depend on
// the active marks and the selected tree, so this has to run again after either changes.
void PGME_NUMIS_ALGORITHM::size_vdata() {
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        const bool active = op_mask_at(e->get_position()).active;
        e->vdata().init_array(active ? row_bits_of(e) : 1);
    }
}

unsigned PGME_NUMIS_ALGORITHM::max_rows() {
    unsigned r = 0;
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        if (op_mask_at(e->get_position()).active) {
            r = std::max(r, mapped_of(e)->get_n_rows());
        }
    }
    return r;
}

bool PGME_NUMIS_ALGORITHM::read_rows_scan(unsigned rti_clocks) {
    std::vector<PGM_BIT_ARRAY*> captures;
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        captures.push_back(&e->vdata());
    }
    std::vector<ZEP_OPEN*> handles = active_handles();
    return m_view->read_dr(captures, false, 0, handles.data(), rti_clocks);
}

// Sends the pdata of all elements in one scan. Row data and row addresses share pdata, so a row
// must be shifted out before load_row_address() builds an address over it.
bool PGME_NUMIS_ALGORITHM::load_pdata() {
    std::vector<const PGM_BIT_ARRAY*> data;
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        data.push_back(&e->pdata());
    }
    std::vector<ZEP_OPEN*> handles = active_handles();
    return m_view->load_dr(data, 0, handles.data(), 1);
}

bool PGME_NUMIS_ALGORITHM::claims_of_first_active(std::vector<unsigned>& claims) {
    claims.clear();
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        if (!op_mask_at(e->get_position()).active) {
            continue;
        }
        for (unsigned i = 0; i < kClaimedInstructions; ++i) {
            const PGM_BIT_ARRAY& bits = e->instr(i);
            if (bits.n_bits() == 0) {
                continue;
            }
            const std::uint32_t code = bits.get_data_in_dword(0, 10);
            if (code != PGM_INSTR_UNDEFINED) {
                claims.push_back(code);
            }
        }
        return true;
    }
    return false;
}

bool PGME_NUMIS_ALGORITHM::compare_active_devices() {
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        if (op_mask_at(e->get_position()).active && count_row_mismatches(true, e) != 0) {
            pgme_post(make_EPGME_DEVICE_VERIFY_ERROR(e->get_position() + 1));
            return false;
        }
    }
    return true;
}

// Spreads word records over a table indexed by column. Columns without a record stay zero in table
// and care and false in filled, which lets the caller tell an expected zero from no expectation.
// care and filled may be null. A record for another row raises the given error.
void PGME_NUMIS_ALGORITHM::fill_word_table(const std::vector<PGMIO_PCF_WORD_RECORD>& records,
                                           unsigned row, const char* error, std::uint32_t* table,
                                           std::uint32_t* care, bool* filled) {
    std::fill(table, table + ROW_WORDS, 0u);
    if (care) {
        std::fill(care, care + ROW_WORDS, 0u);
    }
    if (filled) {
        std::fill(filled, filled + ROW_WORDS, false);
    }
    unsigned total = 0;
    for (const PGMIO_PCF_WORD_RECORD& r : records) {
        if (r.get_row() != row) {
            PGME_INTERNAL_ERROR(error);
        }
        total += r.get_n_words();
        // The tables hold 256 words; a record reaching past them has no place to go.
        if (total > ROW_WORDS || r.get_first_column() + r.get_n_words() > ROW_WORDS) {
            PGME_INTERNAL_ERROR(error);
        }
        for (unsigned i = 0; i < r.get_n_words(); ++i) {
            const unsigned at = r.get_first_column() + i;
            table[at] = r.get_data()[i];
            if (care) {
                // Here a set mask bit means ignore, so care takes the inverse: mask 0xFFFF0000
                // leaves the low 16 bits to compare.
                care[at] = ~r.get_mask()[i];
            }
            if (filled) {
                filled[at] = true;
            }
        }
    }
}

// ---- row routines ----

bool PGME_NUMIS_ALGORITHM::load_row_address(unsigned row) {
    // When rows are taken in order, row 7 after row 6 needs no address scan. An m_last_row below 2
    // rules this shortcut out, so setting it to 0 or 1 forces the next address to be sent.
    if (m_last_row >= 2 && row == static_cast<unsigned>(m_last_row) + 1 && m_auto_increment) {
        return true;  // the device moved on by itself
    }
    bool ok = load_instruction(kRowAddress, kIdle, nullptr);
    if (ok) {
        for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
            if (op_mask_at(e->get_position()).active) {
                const unsigned a = constants_of(e).get_n_address_bits();
                // The address is one-hot, with the highest bit standing for row 0: with 100
                // address bits, row 2 sets bit 97. A row at or beyond the register length leaves
                // the address all zero.
                e->pdata().init_array(a);
                if (row < a) {
                    e->pdata().set_bit(a - row - 1, true);
                }
            } else {
                e->pdata().init_array(1);
            }
        }
        ok = load_pdata();
    }
    // A row address that did not reach the device sends the next row's data elsewhere.
    return delay(kAddressWaitUs) && ok;
}

// Rebuilds the word table from vdata, which must have been sized while this device was active; the
// length test refuses the one-bit array of an inactive one. Words 0 to 79 are columns with one bit
// per block, and the GIA words start at 80.
void PGME_NUMIS_ALGORITHM::unpack_row(std::uint32_t* words, PGM_CHAIN_ELEMENT* device) {
    std::fill(words, words + ROW_WORDS, 0u);
    const PGM_BIT_ARRAY& bits = device->vdata();
    if (bits.n_bits() < row_bits_of(device)) {
        PGME_INTERNAL_ERROR("row capture shorter than the row");
    }
    walk_gia(device, [&](unsigned bit, unsigned word, std::uint32_t mask) {
        if (bits.get_bit(bit)) {
            words[word] |= mask;
        } else {
            words[word] &= ~mask;
        }
    });
    walk_blocks(device, [&](unsigned bit, unsigned column, unsigned block) {
        if (bits.get_bit(bit)) {
            words[column] |= 1u << block;
        }
    });
}

// Mirror of unpack_row(): it uses the same two walks, so both directions agree on where a cell
// lies, and a change to the layout belongs in the walks. words must reach ROW_WORDS entries,
// because the walks index it without knowing its length.
void PGME_NUMIS_ALGORITHM::pack_row(const std::uint32_t* words, unsigned,
                                    PGM_CHAIN_ELEMENT* device) {
    PGM_BIT_ARRAY& bits = device->pdata();
    bits.init_array(row_bits_of(device));
    walk_gia(device, [&](unsigned bit, unsigned word, std::uint32_t mask) {
        bits.set_bit(bit, (words[word] & mask) != 0);
    });
    walk_blocks(device, [&](unsigned bit, unsigned column, unsigned block) {
        bits.set_bit(bit, (words[column] >> block) & 1u);
    });
}

// Collects a byte whose bits lie five columns apart in one block, highest bit first. With 32
// blocks in normal order, a = 9 gives q = 0, r = 4 and base 40, so the byte comes from columns 40,
// 45 and so on to 75 of block 4; a = 8 takes columns 0 to 35 of the same block. It decodes
// whatever vdata holds, so the wanted row must be the last one captured.
std::uint32_t PGME_NUMIS_ALGORITHM::get_row_byte(unsigned a, PGM_CHAIN_ELEMENT* device) {
    std::uint32_t words[ROW_WORDS];
    unpack_row(words, device);
    const unsigned blocks = constants_of(device).get_n_blocks();
    if (blocks == 0) {
        return 0;  // a row without blocks holds no bytes
    }
    const unsigned q = a / (2 * blocks);
    const unsigned r =
        group_of(device) == GROUP::B ? ((~(2 * a ^ a) & 4) | (a >> 2)) : (a >> 1) % blocks;
    const unsigned base = q + (a % 2 ? 40 : 0);
    if (base + 35 >= 80 || r >= 32) {
        return 0;  // outside the row's columns
    }
    std::uint32_t byte = 0;
    for (unsigned k = 0; k < 8; ++k) {
        byte = (byte << 1) | ((words[base + 5 * k] >> r) & 1u);
    }
    return byte;
}

// Reads rows 2 and up of all active devices into their read-back words, masked by the row mask. It
// takes no lock and selects no devices, so the caller does both first. Rows 0 and 1 are left out;
// they hold the program-done and security words. A scan error or a user stop returns false, and
// zero rows return true with nothing read.
bool PGME_NUMIS_ALGORITHM::read_back_rows(unsigned device_index) {
    pgme_debug("initial verify for device %d", device_index + 1);
    m_last_row = 0;
    size_vdata();
    const unsigned rows = max_rows();
    bool ok = true;
    std::uint32_t words[ROW_WORDS];
    for (unsigned row = 0; row < rows && ok; ++row) {
        if (row >= 2) {
            ok = load_row_address(row);
            // Row 2 sends an address and must go back to the read instruction afterwards; row 3
            // finds m_last_row = 2 and selects it once more. From row 4 on load_row_address()
            // sends nothing, so the read instruction is still in force.
            if (ok && m_last_row <= 2) {
                ok = load_instruction(m_read_instruction, kIdle, nullptr);
            }
            m_last_row = static_cast<std::int32_t>(row);
            ok = ok && read_rows_scan(1);
            for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
                if (!ok || !op_mask_at(e->get_position()).active ||
                    row >= mapped_of(e)->get_n_rows()) {
                    continue;
                }
                unpack_row(words, e);
                PGMIO_PCF_ROW_RECORD& rec = mapped_of(e)->m_rows[row];
                for (unsigned i = 0; i < rec.get_n_words(); ++i) {
                    rec.get_read_back()[i] =
                        words[rec.get_base_column() + i] & rec.get_row_mask()[i];
                }
            }
        }
        set_percent_complete(100 * row / rows);
        if (ok && get_user_stop()) {
            ok = false;
        }
    }
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        if (op_mask_at(e->get_position()).active) {
            apply_verify_mask(false, e);
        }
    }
    return ok;
}

// Forces the bits of the file's verify-mask fields to one level, in the pattern or in the
// read-back words. The field's column numbers index m_rows, and its row numbers index the words
// inside a record, counted from get_base_column(). The level is 1 when the flag says so or the
// erased level is 1, otherwise 0.
void PGME_NUMIS_ALGORITHM::apply_verify_mask(bool to_pattern, PGM_CHAIN_ELEMENT* device) {
    PGMIO_PCF_FILE_INFO* tree = tree_of(device);
    PGMIO_PCF_MAPPED_DATA* mapped = mapped_of(device);
    const PGMIO_PCF_PARAMETERS* p = tree->get_pcf_parameters();
    const bool set =
        (p->flags() & PGMIO_PCF_PARAMETERS::FLAG_VERIFY_MASK_SET) || p->erased_level() == 1;
    for (unsigned f = 0; f < tree->get_n_fields(); ++f) {
        const PGMIO_PCF_FIELD& field = tree->get_data_fields()[f];
        if (field.get_flags() != PGMIO_PCF_FIELD::FLAG_VERIFY_MASK) {
            continue;
        }
        for (unsigned k = field.get_start_col();
             k < unsigned{field.get_start_col()} + field.get_n_cols() && k < mapped->get_n_rows();
             ++k) {
            PGMIO_PCF_ROW_RECORD& rec = mapped->m_rows[k];
            std::uint32_t* target = to_pattern ? rec.get_pattern() : rec.get_read_back();
            if (target == nullptr) {
                continue;
            }
            for (unsigned row = field.get_start_row();
                 row < unsigned{field.get_start_row()} + field.get_n_rows(); ++row) {
                if (row < rec.get_base_column() ||
                    row - rec.get_base_column() >= rec.get_n_words()) {
                    continue;  // the file reader refuses such fields
                }
                std::uint32_t& w = target[row - rec.get_base_column()];
                w = set ? (w | field.get_mask()) : (w & ~field.get_mask());
            }
        }
    }
}

// Counts differing words, not bits: pattern 0xFF against read 0x0F under a full mask adds 1. With
// programmed set the verify mask decides which bits count, otherwise the row mask does. Rows
// without a pattern are skipped, so their content is not judged.
unsigned PGME_NUMIS_ALGORITHM::count_row_mismatches(bool programmed, PGM_CHAIN_ELEMENT* device) {
    const bool ones = tree_of(device)->get_pcf_parameters()->erased_level() == 1;
    unsigned mismatches = 0;
    bool pattern_not_blank = false, read_not_blank = false;
    for (const PGMIO_PCF_ROW_RECORD& rec : mapped_of(device)->m_rows) {
        if (!rec.has_pattern()) {
            continue;
        }
        for (unsigned i = 0; i < rec.get_n_words(); ++i) {
            const std::uint32_t pattern = rec.get_pattern()[i];
            const std::uint32_t read = rec.get_read_back()[i];
            const std::uint32_t m = rec.get_row_mask()[i];
            const std::uint32_t compare = programmed ? rec.get_verify_mask()[i] : m;
            if ((read ^ pattern) & compare) {
                ++mismatches;
            }
            // Blankness is judged with the row mask in both modes. The search stops once either
            // side shows a programmed bit, because the exception below needs both sides blank.
            if (!pattern_not_blank && !read_not_blank) {
                if (ones) {
                    pattern_not_blank = (m & pattern) != m;
                    read_not_blank = (read & m) != m;
                } else {
                    pattern_not_blank = (m & pattern) != 0;
                    read_not_blank = (m & read) != 0;
                }
            }
        }
    }
    // A blank device against a blank pattern is a match whatever the masks say.
    if (mismatches != 0 && !pattern_not_blank && !read_not_blank) {
        return 0;
    }
    return mismatches;
}

// Makes the device content the new pattern, so a later compare or program in the same tree uses
// what was read and not the file. m_pattern must be at least as long as m_read_back, as the copy
// does not resize it.
void PGME_NUMIS_ALGORITHM::restore_row_data(PGM_CHAIN_ELEMENT* device, unsigned tree) {
    PGMIO_PCF_MAPPED_DATA* mapped = device->get_pcf_info()->get_mapped_tree(tree);
    PGME_ASSERT(mapped != NULL);
    for (PGMIO_PCF_ROW_RECORD& rec : mapped->m_rows) {
        if (rec.has_pattern()) {
            std::copy(rec.m_read_back.begin(), rec.m_read_back.end(), rec.m_pattern.begin());
        }
    }
}

// ---- silicon ID and timing ----

bool PGME_NUMIS_ALGORITHM::check_siid(const std::uint32_t* words, PGM_CHAIN_ELEMENT* device) {
    const PGMIO_PCF_FILE_INFO* tree = tree_of(device);
    const PGMIO_PCF_MAPPED_DATA* mapped = mapped_of(device);
    const PGMIO_PCF_PARAMETERS* p = tree->get_pcf_parameters();
    const bool lenient =
        (p->flags() & PGMIO_PCF_PARAMETERS::FLAG_LENIENT_LAST_SID) && p->erased_level() == 1;
    const unsigned per = tree->get_sid_words_per_candidate();
    const std::uint16_t* values = tree->get_sid_values();
    // Tries the file's ID candidates in turn. k runs through all record words in order, the same
    // order in which read_siid() filled words, and a candidate wins only when all of its words
    // were used and matched: with per = 9, eight matching words are not enough.
    for (unsigned c = 0; c < tree->get_n_sid_values(); ++c) {
        unsigned char name[ROW_WORDS] = {};
        unsigned k = 0;
        bool differs = false;
        for (const PGMIO_PCF_WORD_RECORD& r : mapped->m_sid_words) {
            for (unsigned i = 0; i < r.get_n_words() && !differs; ++i) {
                if (k >= per || k >= ROW_WORDS) {
                    differs = true;  // more record words than candidate values
                    break;
                }
                const std::uint32_t m = r.get_mask()[i];
                const std::uint32_t value = values[c * per + k];
                name[k] = static_cast<unsigned char>(value & m);
                if ((words[k] & m) == (value & m) || (lenient && k == per - 1)) {
                    ++k;
                } else {
                    differs = true;
                }
            }
            if (differs) {
                break;
            }
        }
        if (differs || k != per) {
            continue;
        }
        char text[ROW_WORDS];
        char chars[9] = {};
        std::memcpy(chars, name, 8);
        std::snprintf(text, sizeof text, "%s (%X)", chars,
                      static_cast<unsigned>(static_cast<int>(static_cast<signed char>(name[8]))));
        pgme_post(make_IPGME_DISPLAY_SIID(device->get_position() + 1, text));
        return true;
    }
    return false;
}

// Sets Vpp, program pulse and erase wait. Two families keep codes in bytes 8 and 9 of the first
// silicon-ID row; for others the codes stay 0. With byte 8 = 0x4A and byte 9 = 0x60, p = 10 gives
// 22.0 ms, e = 2 gives 30 ms and v = 3 gives (3 + 45) * 250 = 12000, shown as 12.00v. The caller
// must hold the lock and have the right tree selected.
bool PGME_NUMIS_ALGORITHM::select_timing(PGM_CHAIN_ELEMENT* device) {
    const unsigned family = device->get_device()->get_user_family_type();
    std::uint32_t v = 0, p = 0, e = 0;
    bool ok = true;
    if (family == DEV_FAMILY_NUMIS7 || family == DEV_FAMILY_NASO) {
        const PGMIO_PCF_MAPPED_DATA* mapped = mapped_of(device);
        if (mapped->m_sid_words.empty()) {
            return false;  // no row holds the timing bytes
        }
        ok = load_row_address(mapped->m_sid_words[0].get_row());
        // The row is read under the read instruction like every other row: a scan right after
        // the address shift would capture the address register.
        size_vdata();
        ok = ok && load_instruction(m_read_instruction, kIdle, nullptr) && read_rows_scan(0);
        if (!ok) {
            return false;
        }
        const std::uint32_t b8 = get_row_byte(8, device);
        const std::uint32_t b9 = get_row_byte(9, device);
        v = (b9 >> 5) & 7;
        p = b8 & 0x1F;
        e = (b8 >> 5) & 7;
    }
    m_vpp = (v + 45) * 250;
    std::uint32_t pulse = kProgramPulseTenths[p];
    m_t_erase = kEraseWaitMs[e];
    pgme_debug("Using %s tables", "TARNO");
    pgme_debug("Vpp = %u.%u%uv (%u)", m_vpp / 1000, m_vpp / 100 % 10, m_vpp / 10 % 10, v);
    pgme_debug("Tprogram = %u.%ums (%u)", pulse / 10, pulse % 10, p);
    pgme_debug("Terase = %u.0ms (%u)", m_t_erase, e);
    // Without this flag in the file the device's pulse and erase codes are only logged and both
    // times are fixed: 100 tenths make 10 ms, and the erase wait is 100 ms.
    if (!(tree_of(device)->get_pcf_parameters()->flags() &
          PGMIO_PCF_PARAMETERS::FLAG_DEVICE_TIMING)) {
        pulse = 100;
        pgme_debug("Using ISP Tprogram of 10.0ms");
        m_t_erase = 100;
        pgme_debug("Using ISP Terase of 100.0ms");
    }
    if (pulse < 10) {
        pulse = 10;
        pgme_debug("Forcing Tprogram to 1.0ms");
    }
    m_t_program = pulse / 10;
    return true;
}

// Finds the file tree that matches the device and returns the number of matches, or 0 after
// closing the devices. It has to follow initialize(), which enters ISP and sets m_last_row to 0.
// The matching tree stays selected, and select_timing() has by then set the waits that erase() and
// program() depend on. p must be a real position, since element_at() asserts on it.
unsigned PGME_NUMIS_ALGORITHM::read_siid(unsigned p) {
    bool ok = lock_handle(p);
    set_active_device(p, DEFAULT_STATE);
    m_program_wait = 0;
    PGM_CHAIN_ELEMENT* element = element_at(p);
    PGMIO_PCF_INFO* pcf = element->get_pcf_info();
    const unsigned trees = pcf->get_n_trees();
    unsigned matches = 0;
    // A file without device trees identifies nothing.
    for (unsigned t = trees; ok && t-- > 0 && matches == 0;) {
        // Trees are tried from the last to the first until one matches: three trees give t = 2, 1,
        // 0. The switch also changes the geometry and ID words that the helpers return.
        pcf->set_device_tree(t);
        if (!tree_of(element)->has_cpld_records()) {
            continue;
        }
        // The tree's geometry sizes the captures.
        size_vdata();
        std::uint32_t table[ROW_WORDS] = {};
        unsigned n = 0;
        for (const PGMIO_PCF_WORD_RECORD& r : mapped_of(element)->m_sid_words) {
            // Each ID byte costs a full row read. m_last_row is not advanced here, so after
            // initialize() it stays 0 and each pass sends the address and the read instruction
            // again.
            for (unsigned j = 0; j < r.get_n_words() && ok; ++j) {
                ok = load_row_address(r.get_row());
                if (ok && m_last_row <= 2) {
                    ok = load_instruction(m_read_instruction, kIdle, nullptr);
                }
                ok = ok && read_rows_scan(1);
                if (ok && n < ROW_WORDS) {
                    table[n++] = get_row_byte(r.get_first_column() + j, element) & r.get_mask()[j];
                }
            }
        }
        if (!ok) {
            break;
        }
        for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
            if (op_mask_at(e->get_position()).active && check_siid(table, e)) {
                ok = select_timing(e);
                pcf->set_device_tree(t);
                ++matches;
            }
        }
    }
    if (!ok || matches == 0) {
        pgme_post(make_EPGME_DEVICE_SIID_ERROR(p + 1));
        ok = false;
    }
    if (!unlock_handle(p)) {
        ok = false;
    }
    if (!ok) {
        unlock_devices(true);
        return 0;
    }
    return matches;
}

// ---- steps ----

bool PGME_NUMIS_ALGORITHM::initialize(unsigned p) {
    std::vector<unsigned> claims;
    set_active_device(p, DEFAULT_STATE);
    claims_of_first_active(claims);
    bool ok = lock_devices(claims.data(), static_cast<unsigned>(claims.size()));
    if (ok && !lock_handle(p)) {
        return false;
    }
    bool locked = ok;
    if (ok) {
        // clamp_pins() leaves only the clamping devices active, so the full selection is restored
        // before the enter instruction goes out.
        ok = clamp_pins(p);
        set_active_device(p, DEFAULT_STATE);
        ok = ok && load_instruction(kEnterIsp, kIdle, nullptr);
        if (ok && !delay(kIspEntryUs)) {
            pgme_post(make_EPGME_PROCESSING_ERROR("Unable to delay"));
            ok = false;
        }
    }
    if (locked && !unlock_handle(p)) {
        ok = false;
    }
    // Zero makes the next load_row_address() send a real address instead of relying on a position
    // left from earlier work.
    m_last_row = 0;
    if (!ok) {
        unlock_devices(true);
    }
    return ok;
}

bool PGME_NUMIS_ALGORITHM::clamp_pins(unsigned p) {
    // The devices asked to hold their I/Os through ISP sample them and take the vector that
    // holds them, built from their pin-state files, before ISP is entered.
    set_active_device(p, PGM_OP_ISP_CLAMP);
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
                bits = bsr->use_isp_clamp() ? 3 * bsr->n_bsr_cells() : 3;
                clamp = clamp || bsr->use_isp_clamp();
            }
        }
        e->vdata().init_array(bits);
    }
    if (!ok || !clamp) {
        return ok;
    }
    // The sampled pin states land in vdata, are turned into the hold vector in place and shifted
    // back out, so nothing may resize vdata between the two scans.
    if (!load_instruction(kSamplePreload, kIdle, nullptr) || !read_rows_scan(kIdle)) {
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
    std::vector<ZEP_OPEN*> handles = active_handles();
    return m_view->load_dr(vectors, 0, handles.data(), kIdle);
}

// Erases the devices asked to erase or to program with one bulk command. The wait is m_t_erase,
// which select_timing() sets during read_siid(), so that has to run first; 100 ms becomes a delay
// of 100000 microseconds. p must be a real position, because the parameters come from
// element_at(p).
bool PGME_NUMIS_ALGORITHM::erase(unsigned p) {
    if (!lock_handle(p)) {
        return false;
    }
    const PGMIO_PCF_PARAMETERS* params = tree_of(element_at(p))->get_pcf_parameters();
    std::uint32_t bulk = params->bulk_erase() ? params->bulk_erase() : 10;
    if (!(params->flags() & PGMIO_PCF_PARAMETERS::FLAG_ERASE_MODE)) {
        bulk |= 0x10000;
    }
    pgme_debug("bulk_erase_params = %u", bulk);
    m_program_wait = m_t_program;
    pgme_debug("Standard Bulk Erase...");
    set_active_device(p, PGM_OP_PROGRAM | PGM_OP_ERASE);
    bool ok = load_instruction(kBulkErase, kIdle, nullptr);
    // The device erases while nothing else reaches it; a failed wait leaves it unknown.
    if (!delay(m_t_erase * 1000)) {
        ok = false;
    }
    if (!unlock_handle(p)) {
        ok = false;
    }
    return ok;
}

// Reads rows 2 and up and expects each bit under the row mask to be 1, stopping at the first word
// that differs. Returns 1 for blank and 0 otherwise. A programmed bit is a result, not a failed
// step: the devices are closed here after a lock or scan error or a user stop, but stay open when
// the device is merely not blank.
unsigned PGME_NUMIS_ALGORITHM::blank_check(unsigned p) {
    set_percent_complete(0);
    bool ok = lock_handle(p);
    const bool locked = ok;
    pgme_post(make_IPGME_PERFORMING_BLANK_CHECK_ON_DEVICE(p + 1));
    set_active_device(p, PGM_OP_BLANK_CHECK);
    size_vdata();
    m_program_wait = 0;
    const unsigned rows = max_rows();
    bool blank = true;
    std::uint32_t words[ROW_WORDS];
    for (unsigned row = 0; row < rows && ok && blank; ++row) {
        if (row >= 2) {
            ok = load_row_address(row);
            if (ok && m_last_row <= 2) {
                ok = load_instruction(m_read_instruction, kIdle, nullptr);
            }
            m_last_row = static_cast<std::int32_t>(row);
            ok = ok && read_rows_scan(1);
            for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
                if (!ok || !blank || !op_mask_at(e->get_position()).active ||
                    row >= mapped_of(e)->get_n_rows()) {
                    continue;
                }
                unpack_row(words, e);
                PGMIO_PCF_ROW_RECORD& rec = mapped_of(e)->m_rows[row];
                for (unsigned i = 0; i < rec.get_n_words(); ++i) {
                    const std::uint32_t m = rec.get_row_mask()[i];
                    const std::uint32_t read = words[rec.get_base_column() + i];
                    rec.get_read_back()[i] = read & m;
                    if ((read & m) != m) {
                        pgme_post(make_EPGME_DEVICE_BLANK_CHECK_ERROR(e->get_position() + 1));
                        pgme_debug("Blank-check failed at address %04X:%04X", row, i);
                        blank = false;
                        break;
                    }
                }
            }
        }
        set_percent_complete(100 * row / rows);
        if (ok && get_user_stop()) {
            ok = false;
        }
    }
    if (locked && !unlock_handle(p)) {
        ok = false;
    }
    if (!ok) {
        unlock_devices(true);
    }
    return ok && blank ? 1 : 0;
}

// Writes rows 2 and up, one pulse per row for all active devices together, then reads them back
// and compares. The security words in row 1 go through secure() and the program-done words in row
// 0 through end(). Returns 1 or 0, and a failure closes the devices.
unsigned PGME_NUMIS_ALGORITHM::program(unsigned p) {
    set_percent_complete(0);
    const bool locked = lock_handle(p);
    pgme_post(make_IPGME_PERFORMING_PROGRAM_ON_DEVICE(p + 1));
    set_active_device(p, PGM_OP_PROGRAM);
    m_program_wait = m_t_program;
    const unsigned rows = max_rows();
    bool ok = locked && load_instruction(kReadNormal, kIdle, nullptr);
    std::uint32_t table[ROW_WORDS];
    for (unsigned row = 2; row < rows && ok; ++row) {
        for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
            if (!op_mask_at(e->get_position()).active) {
                e->pdata().init_array(1);
                continue;
            }
            const PGMIO_PCF_MAPPED_DATA* mapped = mapped_of(e);
            const PGMIO_PCF_ROW_RECORD* rec =
                row < mapped->get_n_rows() ? &mapped->m_rows[row] : nullptr;
            std::fill(table, table + ROW_WORDS, 0xFFFFFFFFu);
            if (rec != nullptr && rec->has_pattern()) {
                // Noting the row before load_row_address(row) runs makes its next-row test fail,
                // so a row with pattern words gets its address sent explicitly.
                m_last_row = static_cast<std::int32_t>(row);
                std::copy(rec->get_pattern(), rec->get_pattern() + rec->get_n_words(),
                          table + rec->get_base_column());
            }
            // A row without pattern words is sent erased: the data of the row before must not
            // be programmed into it.
            pack_row(table, ROW_WORDS, e);
            if (m_auto_increment && (tree_of(e)->get_pcf_parameters()->flags() &
                                     PGMIO_PCF_PARAMETERS::FLAG_NO_AUTO_INCREMENT)) {
                m_auto_increment = false;
            }
        }
        const bool data_ok = load_pdata() && load_row_address(row);
        bool pulse_ok = data_ok && load_instruction(kProgramPulse, kIdle, nullptr);
        // The wait runs even when the instruction reported an error, since the device may have
        // begun its pulse.
        if (!delay(m_program_wait * 1000)) {
            pulse_ok = false;
        }
        set_percent_complete(100 * row / rows);
        ok = data_ok && pulse_ok;
        if (ok && get_user_stop()) {
            ok = false;
        }
    }
    // Must be true again before read_back_rows(): that loop stops selecting the read instruction
    // once m_last_row exceeds 2, which works only while load_row_address() skips its own
    // instruction for consecutive rows.
    m_auto_increment = true;
    if (ok) {
        ok = read_back_rows(p) && compare_active_devices();
    }
    if (locked && !unlock_handle(p)) {
        ok = false;
    }
    // end() writes the program-done words only when this is true, so a device whose read-back
    // failed is not marked as done.
    m_programmed = ok;
    if (!ok) {
        unlock_devices(true);
    }
    return ok ? 1 : 0;
}

// Compares rows 2 and up, then the program-done words in row 0. end() writes those words, so this
// check suits devices finished in an earlier pass. m_read_instruction decides both the read
// condition and the margin label in the message.
unsigned PGME_NUMIS_ALGORITHM::verify(unsigned p) {
    set_percent_complete(0);
    const bool locked = lock_handle(p);
    set_active_device(p, PGM_OP_VERIFY);
    const char* margin =
        m_read_instruction == 14 ? "high-margin " : (m_read_instruction == 13 ? "low-margin " : "");
    pgme_post(make_IPGME_PERFORMING_VERIFY_ON_DEVICE(margin, p + 1));
    bool ok = locked && read_back_rows(p) && compare_active_devices();
    if (ok) {
        // Program-done words of row 0.
        size_vdata();
        const bool address_ok = load_row_address(0);
        const bool instruction_ok =
            load_instruction(m_read_instruction, kIdle, nullptr) && address_ok;
        const bool scan_ok = read_rows_scan(1);
        ok = instruction_ok && scan_ok;
        std::uint32_t expected[ROW_WORDS], care[ROW_WORDS], words[ROW_WORDS];
        bool filled[ROW_WORDS];
        for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
            if (!ok || !op_mask_at(e->get_position()).active) {
                continue;
            }
            fill_word_table(mapped_of(e)->m_done_words, 0, "wrong program done column", expected,
                            care, filled);
            unpack_row(words, e);
            for (unsigned i = 0; i < ROW_WORDS && ok; ++i) {
                // Only columns named by a record are compared, and in them only the care bits; the
                // rest of row 0 may hold anything.
                if (filled[i] && (care[i] & (words[i] ^ expected[i])) != 0) {
                    pgme_post(make_EPGME_DEVICE_VERIFY_ERROR(e->get_position() + 1));
                    ok = false;
                }
            }
        }
    }
    if (locked && !unlock_handle(p)) {
        ok = false;
    }
    if (!ok) {
        unlock_devices(true);
    }
    return ok ? 1 : 0;
}

// Checks the pattern rows once more without changing the active marks, so it works on whatever set
// the previous step selected. Row 0 is not looked at, because the done words are not in place
// between program() and end().
bool PGME_NUMIS_ALGORITHM::verify_programmed(unsigned p) {
    const char* margin =
        m_read_instruction == 14 ? "high-margin " : (m_read_instruction == 13 ? "low-margin " : "");
    pgme_post(make_IPGME_PERFORMING_VERIFY(margin));
    if (!lock_handle(p)) {
        return false;
    }
    bool ok = read_back_rows(p) && compare_active_devices();
    if (!unlock_handle(p)) {
        ok = false;
    }
    if (!ok) {
        unlock_devices(true);
    }
    return ok;
}

// Reads devices back and builds a new bitfield for each from what was read. With p = DEFAULT_STATE
// every chain element is converted, and one that is not active raises an internal error; otherwise
// only position p is. The file pattern held in memory is overwritten on the way.
unsigned PGME_NUMIS_ALGORITHM::examine(unsigned p) {
    set_percent_complete(0);
    const bool locked = lock_handle(p);
    set_active_device(p, PGM_OP_EXAMINE);
    pgme_post(make_IPGME_PERFORMING_EXAMINE_ON_DEVICE(p + 1));
    bool ok = locked && read_back_rows(p);
    if (ok) {
        for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
            if (p != DEFAULT_STATE && e->get_position() != p) {
                continue;
            }
            if (!op_mask_at(e->get_position()).active) {
                PGME_INTERNAL_ERROR("not a active device");
            }
            PGMIO_PCF_INFO* pcf = e->get_pcf_info();
            const unsigned tree = pcf->get_device_tree();
            // The order matters: the read-back replaces the pattern before svf_update_tree runs,
            // and the JED size and buffer are taken only after that.
            restore_row_data(e, tree);
            pcf->svf_update_tree(tree);
            const std::uint64_t bits = pcf->get_jed_bits_size();
            auto* examined = new PGMIO_BITFIELD("Programmer", bits);
            std::memcpy(examined->get_base_address(), pcf->get_jed_buf(), (bits + 7) / 8);
            e->set_bitfield(examined);
        }
    }
    if (locked && !unlock_handle(p)) {
        ok = false;
    }
    if (!ok) {
        unlock_devices(true);
    }
    return ok ? 1 : 0;
}

// Programs the security words into row 1. fill_word_table() starts from zeros, whereas program()
// starts from ones, so columns without a record are sent as 0 here.
bool PGME_NUMIS_ALGORITHM::secure(unsigned p) {
    set_active_device(p, PGM_OP_SECURE);
    pgme_debug("secure for device %d", p + 1);
    const bool locked = lock_handle(p);
    m_program_wait = m_t_program;
    // The data register is loaded under the read instruction; without it the data would go
    // to whatever register the last instruction selected.
    const bool read_ok = load_instruction(kReadNormal, kIdle, nullptr);
    std::uint32_t table[ROW_WORDS];
    for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
        if (op_mask_at(e->get_position()).active) {
            fill_word_table(mapped_of(e)->m_security_words, 1, "wrong security word line", table,
                            nullptr, nullptr);
            pack_row(table, ROW_WORDS, e);
        } else {
            e->pdata().init_array(1);
        }
    }
    const bool data_ok = locked && read_ok && load_pdata() && load_row_address(1);
    // A value below 2 keeps load_row_address() from assuming that the device has stepped on to row
    // 2.
    m_last_row = 1;
    bool ok = data_ok && load_instruction(kProgramPulse, kIdle, nullptr);
    if (!delay(m_program_wait * 1000)) {
        ok = false;
    }
    if (locked && !unlock_handle(p)) {
        ok = false;
    }
    if (!ok) {
        unlock_devices(true);
    }
    return ok;
}

// Marks programmed devices as done, leaves ISP and closes everything. The done words go into row 0
// last and only after a successful program(), so a run that fails earlier leaves no done mark. An
// error skips the scans that remain, but the wait, the unlock and unlock_devices() still run.
bool PGME_NUMIS_ALGORITHM::end(unsigned device_index) {
    set_active_device(device_index, DEFAULT_STATE);
    std::vector<unsigned> claims;
    claims_of_first_active(claims);
    const ZEP_HARDWARE* hardware = get_owner()->get_zep_hardware();
    bool ok = true;
    if (hardware == nullptr || !(hardware->features & kKeepsDevicesOpen)) {
        ok = lock_devices(claims.data(), static_cast<unsigned>(claims.size()));
    }
    ZEP_OPEN* first = nullptr;
    for (ZEP_OPEN* handle : m_opens) {
        if (first == nullptr && handle != nullptr) {
            first = handle;
        }
    }
    const bool locked =
        ok && first != nullptr && zep_ok(zep_lock(first, PGME_LOCK_TIMEOUT_MS, kPackOne));
    ok = locked;
    if (ok && m_programmed) {
        ok = load_instruction(kReadNormal, kIdle, nullptr);
        if (ok) {
            std::uint32_t table[ROW_WORDS];
            for (PGM_CHAIN_ELEMENT* e : *device_chain()) {
                if (op_mask_at(e->get_position()).active) {
                    fill_word_table(mapped_of(e)->m_done_words, 0, "wrong program done column",
                                    table, nullptr, nullptr);
                    pack_row(table, ROW_WORDS, e);
                } else {
                    e->pdata().init_array(1);
                }
            }
            m_program_wait = m_t_program;
            const bool data_ok = load_pdata() && load_row_address(0);
            bool pulse_ok = data_ok && load_instruction(kProgramPulse, kIdle, nullptr);
            if (!delay(m_program_wait * 1000)) {
                pulse_ok = false;
            }
            ok = data_ok && pulse_ok;
        }
    }
    set_active_device(device_index, DEFAULT_STATE);
    if (ok) {
        ok = load_instruction(kLeaveIsp, kIdle, nullptr);
    }
    if (!delay(kIspEntryUs)) {
        ok = false;
    }
    // Tests locked and not ok, because ok may have turned false after the lock was taken and the
    // lock must still be given back.
    if (locked && !zep_ok(zep_unlock(first))) {
        ok = false;
    }
    if (!unlock_devices(true)) {
        ok = false;
    }
    return ok;
}
