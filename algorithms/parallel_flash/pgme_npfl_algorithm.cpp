/*
 * Erases, programs and reads back a NAND flash through a loader node in the device, reached over
 * the hub library. Small helpers turn NAND commands, addresses and data into node scans; above
 * them sit the bad-block table, the page codes and the three walks over the elements' children.
 * initialize must come first, because it opens the node and fills the geometry that the rest
 * divides by. The table held in memory is shared state: erase reads it from the flash, program
 * uses and then discards it. A false result can mean a bad block or a lost connection, so the
 * walks ask aborted() before they replace a block.
 */
#include "parallel_flash/pgme_npfl_algorithm.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <string>
#include <vector>

#include <kelvo/pgm_device.h>
#include <kelvo/pgmio_bitfield.h>
#include <modeno/gen.h>
#include <modeno/gen_clock.h>
#include <sogavi/thr.h>
#include <zofos/cfg.h>

#include "pgme_engine.h"
#include "pgme_error.h"
#include "pgme_messages.h"

// These settings are global, so they are shared by all objects of this class. initialize rewrites
// them from the configuration each time it runs, and a value set by hand before that call is lost.
bool g_npfl_full_chip_erase = false;
bool g_npfl_ecc_disabled = true;
bool g_npfl_disable_verify_with_header = true;
bool g_npfl_extended_debug = false;
unsigned g_npfl_ip_version = 0;
unsigned g_npfl_read_delay_us = 25;

namespace {

constexpr std::uint16_t kNodeManufacturer = 0x6E;
// Unit of the reserved block area, 128 KB. The loader reports the area's start as a multiple of
// it, and the area's size is rounded up to it, so both ends of the area fall on its multiples.
constexpr std::uint32_t kRbaUnit = 0x20000;
// The first 16-bit value of a stored bad-block table. The complete form says that the whole flash
// was covered when the table was made, which lets erase skip the marker check for blocks the table
// does not list; after the partial form the markers are still read.
constexpr std::uint32_t kSignatureComplete = 0xA101;
constexpr std::uint32_t kSignaturePartial = 0xA100;
// Data bytes covered by one 3-byte code. compute_ecc uses seven offset bits, 0 to 127, so this
// number can't change without changing the code's layout as well.
constexpr std::uint32_t kEccChunk = 128;
constexpr unsigned kClearAttempts = 100;
constexpr unsigned kEccReads = 3;
constexpr unsigned kInstructionCount = 67;

// Text longer than 159 characters is cut by snprintf, not overrun. The arguments are unsigned, and
// the format must take exactly as many as are passed.
std::string format(const char* f, unsigned a) {
    char b[160];
    std::snprintf(b, sizeof b, f, a);
    return b;
}
std::string format(const char* f, unsigned a, unsigned c) {
    char b[160];
    std::snprintf(b, sizeof b, f, a, c);
    return b;
}

bool is_signature(std::uint32_t s) {
    return s == kSignatureComplete || s == kSignaturePartial;
}

}  // namespace

// Where one child lies in the flash. Both block numbers are inclusive. first_page and column apply
// to the first block and first page alone; the walks set them to zero afterwards. With second_half
// set, column counts from the middle of the page and not from its start.
struct PGME_NPFL_ALGORITHM::CHILD_RANGE {
    std::uint64_t start = 0;  // bytes
    std::uint64_t size = 0;   // bytes
    std::uint32_t first_block = 0;
    std::uint32_t last_block = 0;
    std::uint32_t first_page = 0;
    std::uint32_t column = 0;  // words
    bool second_half = false;
};

PGME_NPFL_ALGORITHM::PGME_NPFL_ALGORITHM(PGME_PROGRAMMER* owner, PGME_JTAG_CHAIN* chain,
                                         ZEP_CHAIN* handle, unsigned long hardware_pid)
    : PGME_JTAG_ALGORITHM(owner, chain, handle, PGME_ALG_KIND::NPFL, "NPFL",
                          "NPFL programming algorithm", "1.0"),
      m_hardware_pid(static_cast<std::uint32_t>(hardware_pid)) {
    set_family(DEV_FAMILY_TALVO_CFI);
}

PGME_NPFL_ALGORITHM::~PGME_NPFL_ALGORITHM() {
    // An internal error half way leaves the node and the hubs open: give them back.
    if (m_node != 0) {
        if (m_node_locked) {
            sld_node_unlock(m_node);
        }
        sld_node_close(m_node);
    }
    // end() sets each handle it closes to zero, so after a normal end nothing is closed a second
    // time here. The library is called directly, without reporting errors.
    for (std::uint32_t hub : m_hubs) {
        if (hub != 0) {
            sld_hub_close(hub);
        }
    }
}

// ---- hub access ----------------------------------------------------------------------------

bool PGME_NPFL_ALGORITHM::sld_ok(SLD_ERROR code) {
    if (code == SLD_OK) {
        return true;
    }
    // A failed hub call stops the operation: nothing it did can be taken for a flash answer.
    m_comm_error = true;
    // Quiet mode drops the message but not the error flag set above, so a silent name query still
    // notices that the connection failed.
    if (!m_quiet) {
        report_sld_error(code);
    }
    return false;
}

bool PGME_NPFL_ALGORITHM::node_delay(unsigned us) {
    return sld_ok(sld_node_delay(m_node, us));
}

bool PGME_NPFL_ALGORITHM::set_node_instruction(std::uint32_t node, unsigned code) {
    // The last instruction is remembered, and a repeated one costs no scan; that matters when
    // thousands of words follow each other. The memory is per object and not per node, so it holds
    // for the one open node, and it must be reset whenever a node is opened.
    if (code == m_node_instruction) {
        return true;
    }
    bool ok = sld_ok(sld_node_access_ir(node, code + 16, nullptr, 0));
    ok = ok && sld_ok(sld_node_rti(node, 1));
    m_node_instruction = code;
    return ok;
}

bool PGME_NPFL_ALGORITHM::shift_word(std::uint32_t node, std::uint32_t value) {
    // The register is as wide as the flash bus, for commands and addresses as well as data: on a
    // 16-bit bus the command 0x70 travels as 0x0070. The idle clock after the scan belongs to each
    // word.
    return sld_ok(sld_node_access_dr(node, m_nand_bus_width, &value, nullptr, 0)) &&
           sld_ok(sld_node_rti(node, 1));
}

// The word arrives at the caller's flush (the capture holds only the bus width's bits).
bool PGME_NPFL_ALGORITHM::capture_word(std::uint32_t node, std::uint32_t* word) {
    return sld_ok(sld_node_access_dr(node, m_nand_bus_width, nullptr, word, 0)) &&
           sld_ok(sld_node_rti(node, 1));
}

// ---- NAND command layer ------------------------------------------------------------------

bool PGME_NPFL_ALGORITHM::write_nand_command(std::uint32_t node, unsigned command) {
    // The instruction decides what the next shifted word becomes on the flash bus: a command, an
    // address byte or data. It must therefore be set before the shift, never after it.
    return set_node_instruction(node, NPFL_COMMAND) && shift_word(node, command);
}

bool PGME_NPFL_ALGORITHM::write_nand_address(std::uint32_t node, unsigned value) {
    return set_node_instruction(node, NPFL_ADDRESS) && shift_word(node, value);
}

bool PGME_NPFL_ALGORITHM::write_address_cycles(std::uint32_t node, unsigned count) {
    // Four cycles send the whole address; fewer send the row alone, which is what a block erase
    // wants. The column takes one byte on a small-page flash and two on a large-page one, so the
    // row starts at cycle 1 or 2.
    if (!(count > 0 && count <= 4)) {
        PGME_INTERNAL_ERROR("address_cycle > 0 && address_cycle <= 4");
    }
    // Row-only cycles (block erase) leave the column bytes out.
    const unsigned first = count == 4 ? 0 : (m_nand_numonyx_compatible_command_set ? 1 : 2);
    // Catches a row longer than the flash has: three cycles fit a small-page flash (1 + 3 = 4),
    // but on a large-page one 2 + 3 would read past the four stored cycles.
    if (first + count > 4) {
        PGME_INTERNAL_ERROR("address_cycle > 0 && address_cycle <= 4");
    }
    if (!set_node_instruction(node, NPFL_ADDRESS)) {
        return false;
    }
    for (unsigned i = 0; i < count; ++i) {
        if (!shift_word(node, m_address_cycles[first + i])) {
            return false;
        }
    }
    return true;
}

void PGME_NPFL_ALGORITHM::build_address(std::uint32_t block, std::uint32_t page,
                                        std::uint32_t column) {
    // Splits the position into the four bytes that write_address_cycles and start_page_read send.
    // A small page has 32 pages per block: block 100, page 5 is row 3205 = 0x0C85, so cycles 1 to
    // 3 are 0x85, 0x0C, 0x00. A large page has 64: row 6405 = 0x1905 gives 0x05, 0x19 in cycles 2
    // and 3. Two row bytes reach blocks 0 to 1023. The small-page column has just 8 bits, so the
    // page half or the spare is picked by the command.
    m_address_cycles[0] = column & 0xFF;
    if (m_nand_numonyx_compatible_command_set) {
        m_address_cycles[1] = (block * 32 + page) & 0xFF;
        m_address_cycles[2] = (block >> 3) & 0xFF;
        m_address_cycles[3] = (block >> 11) & 0xFF;
    } else {
        m_address_cycles[1] = (column >> 8) & 0xFF;
        m_address_cycles[2] = (block * 64 + page) & 0xFF;
        m_address_cycles[3] = (block >> 2) & 0xFF;
    }
}

bool PGME_NPFL_ALGORITHM::read_nand_word(std::uint32_t node, std::uint32_t* word) {
    *word = 0;
    // A capture is only queued until the flush, so without the flush the caller would look at the
    // zero stored above. One flush per word is slow; read_burst is the way to read many.
    return set_node_instruction(node, NPFL_DATA_READ) && capture_word(node, word) &&
           sld_ok(sld_node_flush(node));
}

bool PGME_NPFL_ALGORITHM::read_nand_words(std::uint32_t node, unsigned count,
                                          std::uint32_t* value) {
    if (!(count > 0 && count <= 4)) {
        PGME_INTERNAL_ERROR("count > 0 && count <= 4");
    }
    *value = 0;
    // The first word read becomes the most significant: on an 8-bit bus the bytes 0xA1, 0x01 give
    // 0xA101. The total must fit 32 bits, which holds for the calls here: one word, or two on an
    // 8-bit bus.
    for (unsigned i = 0; i < count; ++i) {
        std::uint32_t w = 0;
        if (!read_nand_word(node, &w)) {
            return false;
        }
        *value |= w << ((count - 1 - i) * m_nand_bus_width);
    }
    return true;
}

bool PGME_NPFL_ALGORITHM::read_burst(std::uint32_t node, unsigned count,
                                     std::vector<std::uint32_t>& words) {
    // Queues count captures and flushes once, which is what makes page reads fast. count is in bus
    // words, not bytes. The page must already be open and the flash in data mode, since nothing
    // here sends a command.
    if (m_nand_bus_width != 8 && m_nand_bus_width != 16) {
        PGME_INTERNAL_ERROR("Invalid Data Bus Width");
    }
    if (!set_node_instruction(node, NPFL_DATA_READ)) {
        return false;
    }
    const SLD_ERROR lock = sld_node_lock_manual(node, 0);
    // A lock this object already holds is the normal case and no error. Any other refusal goes
    // through sld_ok, so it is reported and marks the connection as failed.
    if (lock != SLD_OK && lock != SLD_ERR_ALREADY_LOCKED && !sld_ok(lock)) {
        return false;
    }
    // The hub writes through pointers into this vector until the flush, so it gets its full size
    // first and must not be resized in between.
    words.assign(count, 0);
    for (unsigned i = 0; i < count; ++i) {
        if (!capture_word(node, &words[i])) {
            return false;
        }
    }
    return sld_ok(sld_node_flush(node));
}

// Reads in the table's byte order, high byte first: on a 16-bit bus the word 0xA101 becomes 0xA1,
// 0x01, the same bytes an 8-bit flash delivers, so one parser serves both. count is in words, and
// the buffer needs 2 * count bytes on a 16-bit bus.
bool PGME_NPFL_ALGORITHM::read_nand_bytes(std::uint32_t node, unsigned count,
                                          std::uint8_t* buffer) {
    std::vector<std::uint32_t> words;
    if (!read_burst(node, count, words)) {
        return false;
    }
    for (unsigned i = 0; i < count; ++i) {
        if (m_nand_bus_width == 8) {
            buffer[i] = static_cast<std::uint8_t>(words[i]);
        } else {
            buffer[2 * i] = static_cast<std::uint8_t>(words[i] >> 8);
            buffer[2 * i + 1] = static_cast<std::uint8_t>(words[i]);
        }
    }
    return true;
}

// The counterpart of read_nand_bytes for image data, with the opposite byte order on a 16-bit bus:
// 0x1234 becomes 0x34, 0x12 here and 0x12, 0x34 there. Mixing up the two swaps each byte pair, and
// on an 8-bit bus nobody would notice.
bool PGME_NPFL_ALGORITHM::read_nand_data(std::uint32_t node, unsigned count, std::uint8_t* buffer) {
    std::vector<std::uint32_t> words;
    if (!read_burst(node, count, words)) {
        return false;
    }
    // Image order: the programming image gives each 16-bit word its low byte first.
    for (unsigned i = 0; i < count; ++i) {
        if (m_nand_bus_width == 8) {
            buffer[i] = static_cast<std::uint8_t>(words[i]);
        } else {
            buffer[2 * i] = static_cast<std::uint8_t>(words[i]);
            buffer[2 * i + 1] = static_cast<std::uint8_t>(words[i] >> 8);
        }
    }
    return true;
}

bool PGME_NPFL_ALGORITHM::reset_nand() {
    // 0xFF is the NAND reset command. It ends whatever the flash was doing, status mode included.
    // The waits are fixed and the flash's ready state is not asked for.
    return node_delay(100) && write_nand_command(m_node, 0xFF) && node_delay(1000);
}

bool PGME_NPFL_ALGORITHM::start_page_read(std::uint32_t node, bool second_half, bool spare,
                                          bool command_only) {
    // Opens a page at the address left by build_address, which must have been called before. A
    // small-page flash selects the area by command: 0x00 first half, 0x01 second half, 0x50 spare.
    // A large-page flash has 0x00 alone, reaches the spare by column and needs 0x30 after the
    // address to start. The second half wins when both flags are set.
    unsigned command = 0x00;
    if (m_nand_numonyx_compatible_command_set) {
        command = second_half ? 0x01 : spare ? 0x50 : 0x00;
    }
    const bool ok = write_nand_command(node, command);
    if (command_only || !ok) {
        return ok;
    }
    if (!set_node_instruction(node, NPFL_ADDRESS)) {
        return false;
    }
    for (unsigned i = 0; i < 4; ++i) {
        if (!shift_word(node, m_address_cycles[i])) {
            return false;
        }
    }
    // The small-page flash starts reading after the last address byte, so a short wait is enough
    // here; there is no confirming command to send.
    if (m_nand_numonyx_compatible_command_set) {
        return node_delay(15);
    }
    return write_nand_command(node, 0x30) && node_delay(g_npfl_read_delay_us);
}

bool PGME_NPFL_ALGORITHM::read_nand_status(std::uint32_t node, std::uint32_t* status,
                                           bool check_rewrite) {
    *status = 0;
    // Status bits used: 7 clear means write-protected, 6 clear means busy, 3 advises a rewrite, 0
    // means the last erase or program failed. So 0xC0 is success, 0xC1 a failed operation and 0x80
    // still busy. Whoever wants page data afterwards must send 0x00 first, or the next read
    // returns the status again.
    if (!write_nand_command(node, 0x70) ||
        !node_delay(m_nand_numonyx_compatible_command_set ? 15 : g_npfl_read_delay_us) ||
        !read_nand_words(node, 1, status)) {
        return false;
    }
    if ((*status & 0x80) == 0) {
        if (!m_quiet) {
            pgme_post(make_IPGME_JBI_MESSAGE("Device is write-protected"));
        }
        m_write_protected = true;
        return false;
    }
    // The flash stays in status mode: each further read repeats the status.
    GEN_STOPWATCH watch(true, 7);
    // A busy flash is polled until bit 6 rises; after more than 2 seconds, or on a failed read,
    // the call gives up with false.
    while ((*status & 0x40) == 0) {
        if (!read_nand_word(node, status) || watch.lap_sec(1) > 2.0) {
            return false;
        }
    }
    if (!g_npfl_ecc_disabled && !m_nand_numonyx_compatible_command_set && check_rewrite &&
        (*status & 0x08) != 0 && !m_quiet) {
        pgme_post(make_IPGME_JBI_MESSAGE("Device recommends to rewrite"));
    }
    // This false is the flash's own verdict on the last operation. Callers treat it as a bad
    // block, once aborted() has ruled out a broken connection.
    return (*status & 0x01) == 0;
}

// Command 0x60, the row address, then 0xD0 to start. Page and column are zero because the whole
// block goes. The row is three bytes on a small-page flash and two on a large-page one. False
// covers a worn block, write protection and a failed scan alike, so a caller must ask aborted()
// before it replaces the block.
bool PGME_NPFL_ALGORITHM::erase_block(std::uint32_t block) {
    std::uint32_t status = 0;
    build_address(block, 0, 0);
    bool ok = write_nand_command(m_node, 0x60) &&
              write_address_cycles(m_node, m_nand_numonyx_compatible_command_set ? 3 : 2) &&
              write_nand_command(m_node, 0xD0);
    if (ok) {
        ok = node_delay(3000) && read_nand_status(m_node, &status, false);
    }
    if (!ok) {
        pgme_debug(
            "The ERASE operation FAILED at block address %u. The Status Register value is "
            "0x%08X.",
            block, status);
    }
    return ok;
}

// ---- connection and identification -------------------------------------------------------

bool PGME_NPFL_ALGORITHM::wait_for_flash_access(std::uint32_t node, std::uint32_t* info,
                                                bool show_messages) {
    // Reads the loader's information register until bit 16 says that the flash may be used.
    // Without messages it is a single read with no waiting. With them it tries again every half
    // second and gives up after 60 seconds; a failed scan is not retried but returned as false.
    const std::uint64_t start_us = gen_now_us();
    for (;;) {
        const bool ir_ok = set_node_instruction(node, NPFL_INFO);
        bool dr_ok = false;
        if (ir_ok) {
            std::uint32_t read = 0;
            dr_ok = sld_ok(sld_node_access_dr(node, NPFL_INFO_DR_WIDTH, nullptr, &read, 0)) &&
                    sld_ok(sld_node_rti(node, 1)) && sld_ok(sld_node_flush(node));
            *info = read;
        }
        if (!show_messages) {
            return ir_ok && dr_ok;
        }
        bool waiting = false;
        if (dr_ok && (*info & (1u << 16)) == 0) {
            if (!m_quiet) {
                pgme_post(make_IPGME_DISPLAY_SIID(
                    1, "not ready - waiting for pfl_flash_access_granted to be asserted"));
            }
            waiting = true;
        }
        if (gen_now_us() - start_us > 60'000'000ull) {
            if (!m_quiet) {
                pgme_post(make_EPGME_FLASH_ACCESS_TIME_OUT());
            }
            return false;
        }
        thr_msleep(500);
        if (!waiting) {
            return ir_ok && dr_ok;
        }
    }
}

// Identifies the flash and derives the geometry that all later address arithmetic uses. The bus
// width and command set taken from the loader's information word must already be set, because the
// ID itself is read with them; the matching part record then replaces both. On false the geometry
// may be unset or half set, and nothing else should run.
bool PGME_NPFL_ALGORITHM::read_siid() {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    if (!write_nand_command(m_node, 0x90) || !write_nand_address(m_node, 0x00) ||
        !node_delay(m_nand_numonyx_compatible_command_set ? 15 : g_npfl_read_delay_us) ||
        !read_nand_word(m_node, &first) || !read_nand_word(m_node, &second)) {
        return false;
    }
    // Manufacturer in bits 8..15, device code in bits 0..7, whatever the bus width.
    const std::uint32_t id = (first & 0xFF) << 8 | (second & 0xFF);
    pgme_debug("The NAND flash silicon id is 0x%08X or %u", id, id);
    const PGMIO_NAND_CONSTANTS* part = nullptr;
    unsigned density_log = 0;
    // Each k stands for a density of 2^k Mbit, from 8 Mbit at k = 3 to 1 Gbit at k = 10. The first
    // record with both ID bytes equal wins and ends both loops, and its k is the only source of
    // the density.
    for (unsigned k = 3; k <= 10 && part == nullptr; ++k) {
        PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(DEV_DEVICE_CFI_BASE + k);
        if (device == nullptr) {
            PGME_INTERNAL_ERROR("device != NULL");
        }
        // A density without NAND parts has no records to search.
        const PGM_PCF_CONTAINER* pcf = device->get_pcf_info();
        if (pcf == nullptr || pcf->get_pcf_file_info(device->get_name()).empty()) {
            continue;
        }
        for (const PGMIO_NAND_CONSTANTS& c :
             pcf->get_pcf_file_info(device->get_name()).front()->get_nand_constants_list()) {
            if (c.m_siid.manufacturer == ((id >> 8) & 0xFF) && c.m_siid.device == (id & 0xFF)) {
                part = &c;
                density_log = k;
                break;
            }
        }
    }
    if (part == nullptr) {
        return false;
    }
    // These values are divisors below, so a record with a zero in it has to be refused before the
    // arithmetic.
    if ((part->m_nand_bus_width != 8 && part->m_nand_bus_width != 16) ||
        part->m_nand_total_block == 0 || part->m_nand_total_page_per_block == 0) {
        pgme_debug("The NAND flash record of 0x%04X has no usable geometry", id);
        return false;
    }
    // Sizes are in bus words, not bytes. Example: 1 Gbit on an 8-bit bus with 1024 blocks of 64
    // pages gives 131072 words per block and 2048 per page; with 64 spare words the whole page is
    // 2112. On a 16-bit bus the same flash has half as many words.
    m_nand_density = 0x100000u << density_log;
    m_nand_total_block = part->m_nand_total_block;
    m_nand_total_page_per_block = part->m_nand_total_page_per_block;
    m_nand_bus_width = part->m_nand_bus_width;
    m_nand_single_page_size_spare = part->m_nand_single_page_size_spare;
    m_nand_bad_block_info_location = part->m_nand_bad_block_info_location;
    m_nand_numonyx_compatible_command_set = part->m_nand_numonyx_compatible_command_set;
    m_nand_block_size = m_nand_density / m_nand_bus_width / m_nand_total_block;
    m_nand_page_size = m_nand_block_size / m_nand_total_page_per_block;
    m_nand_single_page_size = m_nand_page_size + m_nand_single_page_size_spare;
    // The page is halved on small-page flashes, so an odd or zero size can't be used.
    if (m_nand_page_size == 0 || m_nand_page_size % 2 != 0) {
        pgme_debug("The NAND flash record of 0x%04X has no usable geometry", id);
        return false;
    }
    const std::uint32_t bytes = m_nand_density / 8;
    // The reserved area takes 2 percent of the flash, rounded up to whole 128 KB units. For 1
    // Gbit, 134217728 bytes, that is 2684354 bytes or 20.48 units, so 21 units: 2752512 bytes.
    std::uint32_t size = static_cast<std::uint32_t>(2ull * bytes / 100);
    if (size % kRbaUnit != 0) {
        size = (size / kRbaUnit + 1) * kRbaUnit;
    }
    const std::uint32_t block_bytes = bytes / m_nand_total_block;
    if (std::uint64_t{m_rba_start_address} + size > bytes || size < 2 * block_bytes) {
        // The area must hold the table and a replacement block inside the flash.
        pgme_debug("The reserved block area at 0x%08X does not fit the NAND flash",
                   m_rba_start_address);
        if (!m_quiet) {
            pgme_post(make_IPGME_JBI_MESSAGE(
                format("Reserved block start address 0x%08X lies outside the NAND flash",
                       m_rba_start_address)));
        }
        return false;
    }
    // The end is the last byte inside the area, which makes the last block inclusive too. With 128
    // KB blocks and a start at 0x07D60000, 21 units give blocks 1003 to 1023.
    m_rba_end_address = m_rba_start_address + size - 1;
    m_rba_first_block = m_rba_start_address / block_bytes;
    m_rba_last_block = m_rba_end_address / block_bytes;
    pgme_debug("RBA size is 0x%08X or %u", size, size);
    pgme_debug("RBA start byte address is 0x%08X or %u", m_rba_start_address, m_rba_start_address);
    pgme_debug("RBA end byte address is 0x%08X or %u", m_rba_end_address, m_rba_end_address);
    pgme_debug("The RBA first block address is located at 0x%08X or %u", m_rba_first_block,
               m_rba_first_block);
    pgme_debug("The RBA last block address is located at 0x%08X or %u", m_rba_last_block,
               m_rba_last_block);
    return true;
}

// Brings up the connection from the outside in: settings, hubs, loader node, information word,
// then reset and ID of the flash. A false return can leave hubs and the node open; end() or the
// destructor closes them, so end() belongs after a failed start too.
bool PGME_NPFL_ALGORITHM::initialize(unsigned device_index) {
    m_ip_found = false;
    m_comm_error = false;
    const bool any = set_active_device(DEFAULT_STATE, DEFAULT_STATE, device_index, true, false);

    cfg_read_ini_file();
    g_npfl_full_chip_erase = cfg_is_on("PGME_NPFL_FULL_CHIP_ERASE", false);
    if (g_npfl_full_chip_erase) {
        pgme_debug("Enabled the option for the full-chip erase including RBA");
    }
    // The code setting and the page-read wait change together: 70 microseconds with codes, 25
    // without. Changing one alone would let a read start before the flash has finished its own
    // correction.
    if (cfg_user_ini_is_on(82, false)) {
        g_npfl_ecc_disabled = false;
        g_npfl_read_delay_us = 70;
    } else {
        g_npfl_ecc_disabled = true;
        g_npfl_read_delay_us = 25;
        pgme_debug("Disabled ECC generation, detection, and correction");
    }
    g_npfl_disable_verify_with_header = cfg_is_on("PGME_NPFL_DISABLE_VERIFY_WITH_HEADER", true);
    if (g_npfl_disable_verify_with_header) {
        pgme_debug("Disabled verify with header");
    }
    g_npfl_extended_debug = cfg_is_on("PGME_NPFL_EXTENDED_DEBUG", false);
    if (g_npfl_extended_debug) {
        pgme_debug("Extended debug message ON");
    }

    const unsigned n = static_cast<unsigned>(elements().size());
    // One hub slot per chain position, zero meaning not open. end() and the destructor rely on
    // that zero.
    m_hubs.assign(n, 0);
    const char* name = nullptr;
    std::uint32_t count = 0;
    const SLD_DEVICE_ID* ids = nullptr;
    // The hub library's device list must be as long as the chain, because ids[p] below is indexed
    // by chain position. A different count would pair an element with another device's ID.
    if (!sld_ok(sld_get_hardware_name(m_hardware_pid, &name)) ||
        !sld_ok(sld_refresh_device(name)) || !sld_ok(sld_get_device(name, &count, &ids)) ||
        count != n || !any) {
        return false;
    }
    const bool old_id = cfg_is_on("pgm_enable_old_pfl_node_id", false);
    for (unsigned p = 0; p < n; ++p) {
        if (!m_op_mask[p].active) {
            continue;
        }
        std::uint8_t nodes = 0;
        if (!sld_ok(sld_hub_open(name, ids[p], &m_hubs[p])) ||
            !sld_ok(sld_hub_get_number_of_nodes(m_hubs[p], &nodes))) {
            return false;
        }
        pgme_debug("Detected hardware: %s node count->%d", name, nodes);
        // One loader serves the whole run: once it is found, the hubs of further active devices
        // are opened, but their nodes are not searched.
        if (m_ip_found) {
            continue;
        }
        for (unsigned i = 0; i < nodes && !m_ip_found; ++i) {
            SLD_NODE_INFO info{};
            if (!sld_ok(sld_hub_get_node_info(m_hubs[p], static_cast<std::uint8_t>(i), &info))) {
                return false;
            }
            if (info.manufacturer != kNodeManufacturer ||
                (info.node_id != NPFL_NODE_ID && !(old_id && info.node_id == NPFL_OLD_NODE_ID))) {
                continue;
            }
            m_ip_found = true;
            elements()[p]->set_npfl_ip_present(true);
            g_npfl_ip_version = info.version;
            pgme_debug("Device %u NPFL IP is version %u", p + 1, g_npfl_ip_version);
            if (!sld_ok(sld_node_open(m_hubs[p], static_cast<std::uint8_t>(i), &m_node))) {
                return false;
            }
            // Nothing is known about a freshly opened node's instruction. A value left from an
            // earlier node could equal the first one wanted, and that scan would be skipped.
            m_node_instruction = NPFL_NODE_INSTRUCTION_NONE;
            const SLD_ERROR lock = sld_node_lock_manual(m_node, 0);
            // A refused lock is reported, yet the start goes on. The flag stays false then, so
            // that end() and the destructor do not unlock what was never locked.
            if (lock == SLD_OK) {
                m_node_locked = true;
            } else if (!m_quiet) {
                report_sld_error(lock);
            }
            std::uint32_t word = 0;
            if (!wait_for_flash_access(m_node, &word, true)) {
                pgme_debug("Failed to read PFL info");
                return false;
            }
            pgme_debug("PFL info is 0x%08X", word);
            // Fields of the information word: bits 0 to 13 are the reserved area's start in 128 KB
            // units, bit 14 is clear for the small-page command set, bit 15 is set for a 16-bit
            // bus. Example: 0x143EB has access granted, a start of 0x3EB * 0x20000 = 0x07D60000,
            // large pages and 8 bits.
            m_rba_start_address = (word & 0x3FFF) * kRbaUnit;
            m_nand_numonyx_compatible_command_set = (word & (1u << 14)) == 0;
            m_nand_bus_width = (word & (1u << 15)) != 0 ? 16 : 8;
            if (!m_quiet) {
                pgme_post(make_IPGME_JBI_MESSAGE(
                    format("Reserved block start address (in byte addressing) specified in the "
                           "PFL IP is 0x%08X",
                           m_rba_start_address)));
            }
            std::uint64_t file_start = 0;
            std::uint64_t file_size = 0;
            if (elements()[p]->get_nrb_info(file_start, file_size, 0)) {
                if (!m_quiet) {
                    pgme_post(make_IPGME_JBI_MESSAGE(
                        format("Reserved block start address (in byte addressing) specified in "
                               "the POF file is 0x%08X",
                               static_cast<unsigned>(file_start))));
                }
                // The walks skip the blocks of the area the loader names. An image laid out around
                // another start would have data in those blocks that never reaches the flash, so
                // the operation stops before anything is erased.
                if (file_start != m_rba_start_address) {
                    if (!m_quiet) {
                        pgme_post(make_IPGME_JBI_MESSAGE(
                            "Reserved block start address mismatch - operation aborted"));
                    }
                    return false;
                }
            }
        }
        if (!m_ip_found) {
            if (!m_quiet) {
                pgme_post(make_EPGME_SFL_NOT_FOUND(p + 1));
            }
            return false;
        }
    }
    // Selects again, because finding the loader has just set a flag that the selection looks at:
    // an element without a NAND child can qualify now.
    if (!set_active_device(DEFAULT_STATE, DEFAULT_STATE, device_index, false, false)) {
        return false;
    }
    reset_nand();
    if (aborted()) {
        return false;  // the hub failed under the reset: nothing read now would be an answer
    }
    // Without a known ID there is no geometry to work with. The message names the first active
    // position, and it is left out when the connection failed, since the flash then gave no answer
    // at all.
    if (!read_siid()) {
        if (!aborted() && !m_quiet) {
            unsigned position = 0;
            for (unsigned p = 0; p < n; ++p) {
                if (m_op_mask[p].active) {
                    position = p;
                    break;
                }
            }
            pgme_post(make_EPGME_CANT_RECOGNIZE_FLASH_DEVICE(position + 1));
        }
        return false;
    }
    if (!children_fit_bus()) {
        return false;
    }
    if (m_nand_numonyx_compatible_command_set) {
        return true;
    }
    // The large-page flash's own ECC follows the engine's ECC setting.
    bool ok = write_nand_command(m_node, 0xEF) && write_nand_address(m_node, 0x90);
    ok = ok && set_node_instruction(m_node, NPFL_DATA_WRITE);
    // The feature at address 0x90 takes four bytes, and bit 3 of the first switches the flash's
    // own correction. All four are sent even though three are zero. They go out as 8-bit scans
    // whatever the bus width is.
    const std::uint32_t params[4] = {g_npfl_ecc_disabled ? 0x00u : 0x08u, 0, 0, 0};
    for (unsigned i = 0; i < 4 && ok; ++i) {
        std::uint32_t v = params[i];
        ok = sld_ok(sld_node_access_dr(m_node, 8, &v, nullptr, 0)) &&
             sld_ok(sld_node_rti(m_node, 1));
    }
    return ok && node_delay(1);
}

// Gives back everything initialize took: idle instruction, unlock, close the node, close the hubs.
// Each step runs even when an earlier one failed, except the unlock, which needs the idle
// instruction to have gone through. The result is true only if no step failed. Handles are zeroed,
// so a second call finds nothing to close.
bool PGME_NPFL_ALGORITHM::end(unsigned /*device_index*/) {
    bool ok = true;
    if (m_node != 0) {
        const bool idle = set_node_instruction(m_node, NPFL_IDLE);
        ok = idle;
        if (m_node_locked) {
            if (idle) {
                ok = sld_ok(sld_node_unlock(m_node)) && ok;
            }
            m_node_locked = false;
        }
        // Closing the node also gives back its lock.
        ok = sld_ok(sld_node_close(m_node)) && ok;
        m_node = 0;
    }
    for (std::uint32_t& hub : m_hubs) {
        if (hub != 0) {
            ok = sld_ok(sld_hub_close(hub)) && ok;
            hub = 0;
        }
    }
    set_active_device(DEFAULT_STATE, DEFAULT_STATE, DEFAULT_STATE, false, false);
    // Collects the defined instruction codes of the first active device for lock_devices;
    // undefined entries are left out.
    std::vector<unsigned> list;
    for (PGM_CHAIN_ELEMENT* e : elements()) {
        if (m_op_mask[e->get_position()].active && e->get_device() != nullptr) {
            for (unsigned i = 0; i < kInstructionCount; ++i) {
                const std::uint32_t code = e->get_device()->jtag_info()->instr_code(i);
                if (code != PGM_INSTR_UNDEFINED) {
                    list.push_back(code);
                }
            }
            break;
        }
    }
    // Lock and unlock are two separate statements, so the unlock still runs when the lock fails;
    // joined by && it would be skipped.
    const bool locked = lock_devices(list.data(), static_cast<unsigned>(list.size()));
    const bool unlocked = unlock_devices(true);
    return ok && locked && unlocked;
}

// Answers which flash is there by running a full silent start. The name comes from the density in
// bits: 512 Mbit gives NAND_512Mb, 1024 Mbit gives NAND_1Gb. An empty name means that nothing was
// recognized, and the element then loses its NAND mark. end() runs in both cases, and quiet mode
// lasts until after it so that errors while closing stay silent too.
std::string PGME_NPFL_ALGORITHM::get_nand_device_name(unsigned device_index) {
    m_quiet = true;
    std::string name;
    if (initialize(device_index) && (m_nand_density >> 20) != 0) {
        const unsigned mbit = m_nand_density >> 20;
        name = mbit < 1024 ? "NAND_" + std::to_string(mbit) + "Mb"
                           : "NAND_" + std::to_string(mbit / 1024) + "Gb";
    } else if (device_index < elements().size()) {
        elements()[device_index]->set_has_npfl_child(false);
    }
    end(device_index);
    m_quiet = false;
    return name;
}

bool PGME_NPFL_ALGORITHM::children_fit_bus() {
    if (m_nand_bus_width == 8) {
        return true;
    }
    // A 16-bit flash holds the image in whole words: a child starting on an odd byte would
    // land one byte off.
    for (PGM_CHAIN_ELEMENT* e : elements()) {
        // An inactive element gets -1, as does one where no NAND child is found, and the loop
        // below then does nothing. Children without an operation may start anywhere; with one, a
        // start of 0x1001 is refused and 0x1002 accepted.
        const int c0 = m_op_mask[e->get_position()].active ? nand_device_child(e) : -1;
        for (int c = c0; c >= 0 && c < static_cast<int>(e->get_n_children()); ++c) {
            const auto child = static_cast<unsigned>(c);
            if (e->get_child_operation_mask(child) != 0 &&
                e->get_child_start_addr(child) % 2 != 0) {
                if (!m_quiet) {
                    pgme_post(make_EPGME_PROCESSING_ERROR(
                        format("NAND flash data at 0x%08X does not start on a 16-bit word",
                               static_cast<unsigned>(e->get_child_start_addr(child)))));
                }
                return false;
            }
        }
    }
    return true;
}

// ---- selection -------------------------------------------------------------------------------

bool PGME_NPFL_ALGORITHM::set_active_device(unsigned address, unsigned op_mask,
                                            unsigned device_index, bool /*search*/,
                                            bool reset_flash) {
    // Chooses the elements the next operation touches and tells the chain view. Each operation
    // calls it first, because the walks trust the active marks and nothing else clears them. The
    // default value for address or device index means no restriction.
    if (device_index == DEFAULT_STATE) {
        m_n_active = 0;
    }
    bool any = false;
    for (PGM_CHAIN_ELEMENT* e : elements()) {
        PGME_ASSERT(e != NULL);
        const unsigned p = e->get_position();
        m_op_mask[p].active = 0;
        // An element needs a loader found by initialize or a child marked for NAND; others stay
        // inactive, as their mark was cleared just above.
        if (!e->get_npfl_ip_present() && !e->has_npfl_child()) {
            continue;
        }
        if (e->get_n_children() < 1) {
            PGME_INTERNAL_ERROR("element->get_n_children() >= 1");
        }
        // One NAND flash per element: the data model keeps no second flash.
        if (reset_flash) {
            m_flash_index = 0;
        }
        const PGM_DEVICE* device = e->get_sec_device(m_flash_index);
        if (device == nullptr) {
            PGME_INTERNAL_ERROR("device != NULL");
        }
        // The flash must be of the family set in the constructor.
        if (!is_family_set(device->get_user_family_type())) {
            continue;
        }
        for (unsigned c = 0; c < e->get_n_children(); ++c) {
            const std::uint32_t mask = e->get_child_operation_mask(c);
            if (mask == 0) {
                continue;
            }
            if (device_index == DEFAULT_STATE) {
                ++m_n_active;
            }
            const std::uint64_t start = e->get_child_start_addr(c);
            // The size is given in bits and rounded up to bytes; the end is exclusive. A child at
            // 0x1000 with 17 bits covers 3 bytes, addresses 0x1000 to 0x1002.
            const std::uint64_t end = start + (e->get_child_bitstream_size(c) + 7) / 8;
            if ((mask & op_mask) != 0 &&
                (address == DEFAULT_STATE || (address >= start && address < end)) &&
                (device_index == DEFAULT_STATE || device_index == p)) {
                m_op_mask[p].active = 1;
                any = true;
                break;
            }
        }
    }
    // The view must follow the new selection before the next scan, or that scan would be padded
    // for the old one.
    m_jtag_chain->set_padding(device_index);
    m_jtag_chain->set_mask(m_op_mask.data());
    m_active_device = device_index;
    return any;
}

int PGME_NPFL_ALGORITHM::nand_device_child(const PGM_CHAIN_ELEMENT* element) const {
    // Finds the child that stands for the flash itself by the text NAND in its display name. The
    // result can be negative, and callers skip the element then. The walks start at this child, so
    // children listed before it are not visited.
    unsigned seen = 0;
    for (unsigned c = 0; c < element->get_n_children(); ++c) {
        if (element->get_child_user_display_name(c).find("NAND") != std::string::npos) {
            if (seen++ == m_flash_index) {
                return static_cast<int>(c);
            }
        }
    }
    // The children the counts see start at the flash page: never leave them undone.
    return element->find_cfi_device_page();
}

void PGME_NPFL_ALGORITHM::set_examine_child_mask(PGM_CHAIN_ELEMENT* element) {
    if (element == nullptr) {
        return;
    }
    const int c0 = nand_device_child(element);
    // Replaces the child's whole operation mask, so other operations it carried are gone.
    if (c0 >= 0) {
        element->set_child_operation_mask(static_cast<unsigned>(c0), PGM_OP_EXAMINE);
    }
}

// Turns a child's byte range into block, page and column. Example with an 8-bit bus, 512-byte
// pages and 32 pages per block: start 0x4700 = 18176 lies 1792 bytes into block 1, so page 3 and
// column 256; that is the middle of the page, so second_half is set and the column becomes 0.
PGME_NPFL_ALGORITHM::CHILD_RANGE PGME_NPFL_ALGORITHM::child_range(const PGM_CHAIN_ELEMENT* element,
                                                                  unsigned child) const {
    CHILD_RANGE r;
    const std::uint64_t wb = m_nand_bus_width / 8;
    const std::uint64_t block_bytes = std::uint64_t{m_nand_block_size} * wb;
    const std::uint64_t page_bytes = std::uint64_t{m_nand_page_size} * wb;
    r.start = element->get_child_start_addr(child);
    r.size = (element->get_child_bitstream_size(child) + 7) / 8;
    r.first_block = static_cast<std::uint32_t>(r.start / block_bytes);
    r.first_page = static_cast<std::uint32_t>((r.start % block_bytes) / page_bytes);
    const auto c = static_cast<std::uint32_t>((r.start % page_bytes) / wb);
    // The last block comes from the last byte and not from the end, so a child that ends exactly
    // on a block boundary does not claim the next block. An empty child is handled apart, because
    // size - 1 would wrap around.
    r.last_block = r.size == 0 ? r.first_block
                               : static_cast<std::uint32_t>((r.start + r.size - 1) / block_bytes);
    if (m_nand_numonyx_compatible_command_set && c >= m_nand_page_size / 2) {
        r.second_half = true;
        r.column = c - m_nand_page_size / 2;
    } else {
        r.column = c;
    }
    return r;
}

// Adds up bytes and blocks for the progress display. The caller zeroes the totals, sets
// m_walk_index and selects the devices before. When the NAND child itself has the operation it
// covers the whole flash and the children after it are not counted; otherwise each later child
// with the operation counts by itself. The erase, program and read-back walks stop by the same
// rule.
void PGME_NPFL_ALGORITHM::count_child_totals(std::uint32_t* total_bytes,
                                             std::uint32_t* total_blocks, unsigned op_mask) {
    // The totals cover what the walk covers: every active element of the walked device.
    for (PGM_CHAIN_ELEMENT* e : elements()) {
        const unsigned p = e->get_position();
        if (!m_op_mask[p].active || (m_walk_index != DEFAULT_STATE && m_walk_index != p)) {
            continue;
        }
        if (e->get_n_children() < 1) {
            PGME_INTERNAL_ERROR("element->get_n_children() >= 1");
        }
        const int c0 = nand_device_child(e);
        if (c0 < 0) {
            continue;
        }
        for (unsigned c = static_cast<unsigned>(c0); c < e->get_n_children(); ++c) {
            if ((e->get_child_operation_mask(c) & op_mask) != op_mask) {
                continue;
            }
            const CHILD_RANGE r = child_range(e, c);
            *total_bytes += static_cast<std::uint32_t>(r.size);
            *total_blocks += r.last_block - r.first_block + 1;
            if (c == static_cast<unsigned>(c0)) {
                break;
            }
        }
    }
}

const std::uint8_t* PGME_NPFL_ALGORITHM::image_of(const PGM_CHAIN_ELEMENT* element) const {
    // An element without image data gives a null pointer here and a length of 0 below. The walks
    // then take each byte as 0xFF, the erased value.
    const PGMIO_BITFIELD* bf = element->get_bitfield();
    return bf != nullptr ? bf->get_sec_base_address(m_flash_index) : nullptr;
}

std::uint64_t PGME_NPFL_ALGORITHM::image_bytes_of(const PGM_CHAIN_ELEMENT* element) const {
    const PGMIO_BITFIELD* bf = element->get_bitfield();
    return bf != nullptr ? (bf->get_sec_bit_size(m_flash_index) + 7) / 8 : 0;
}

// ---- bad-block table -------------------------------------------------------------------------

bool PGME_NPFL_ALGORITHM::read_signature(std::uint32_t* signature) {
    // Brings the signature to the same 16-bit value on both buses: two bytes, high one first, or a
    // single word.
    return m_nand_bus_width == 8 ? read_nand_words(m_node, 2, signature)
                                 : read_nand_word(m_node, signature);
}

// On false the output is left as it was. program and verify_nand count on this: they preset it
// with the block's own number and use it whatever the answer is.
bool PGME_NPFL_ALGORITHM::replacement_of(std::uint32_t block, std::uint32_t* replacement) const {
    for (std::size_t i = 0; i < m_bbt_bad_blocks.size(); ++i) {
        if (m_bbt_bad_blocks[i] == block) {
            *replacement = m_bbt_replacement_blocks[i];
            return true;
        }
    }
    return false;
}

// Changes an existing entry only; for a block that is not in the table nothing happens. New pairs
// come in through merge_new_bad_blocks.
void PGME_NPFL_ALGORITHM::set_replacement(std::uint32_t block, std::uint32_t replacement) {
    for (std::size_t i = 0; i < m_bbt_bad_blocks.size(); ++i) {
        if (m_bbt_bad_blocks[i] == block) {
            m_bbt_replacement_blocks[i] = replacement;
        }
    }
}

// Decodes the stored form: signature, count, then pairs of bad block and replacement, each value
// 16 bits with the high byte first. A1 01 00 01 00 64 03 EB is a complete table with one pair,
// block 100 replaced by 1003. On failure both lists are empty and complete is false, so a
// half-read table is never used.
bool PGME_NPFL_ALGORITHM::parse_bad_block_table(const std::uint8_t* bytes, std::size_t n,
                                                std::uint32_t total_blocks, std::uint32_t rba_first,
                                                std::uint32_t rba_last,
                                                std::vector<std::uint32_t>& bad,
                                                std::vector<std::uint32_t>& replacement,
                                                bool* complete) {
    bad.clear();
    replacement.clear();
    *complete = false;
    if (n < 4 || rba_last < rba_first) {
        return false;
    }
    const std::uint32_t signature = std::uint32_t{bytes[0]} << 8 | bytes[1];
    const std::uint32_t count = std::uint32_t{bytes[2]} << 8 | bytes[3];
    // The count may be at most one less than the number of blocks in the area, since one block
    // holds the table. The length check keeps the loop inside the bytes; a count of 2 needs 12.
    if (!is_signature(signature) || count > rba_last - rba_first || n < 4 + 4ull * count) {
        return false;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t b = std::uint32_t{bytes[4 + 4 * i]} << 8 | bytes[5 + 4 * i];
        const std::uint32_t r = std::uint32_t{bytes[6 + 4 * i]} << 8 | bytes[7 + 4 * i];
        // One impossible pair rejects the whole table: a wrong replacement would send an erase
        // into data outside the reserved area.
        if (b >= total_blocks || r < rba_first || r > rba_last) {
            bad.clear();
            replacement.clear();
            return false;
        }
        bad.push_back(b);
        replacement.push_back(r);
    }
    *complete = signature == kSignatureComplete;
    return true;
}

void PGME_NPFL_ALGORITHM::discard_bbt() {
    // Block 0 stands for no table known. The lists go as well, so the next erase or read-back has
    // to take the table from the flash and can't work with one that is out of date.
    m_bbt_block = 0;
    m_nand_bbt_total_bad_block = 0;
    m_bbt_bad_blocks.clear();
    m_bbt_replacement_blocks.clear();
}

void PGME_NPFL_ALGORITHM::set_bbt(std::vector<std::uint32_t> bad,
                                  std::vector<std::uint32_t> replacement) {
    m_bbt_bad_blocks = std::move(bad);
    m_bbt_replacement_blocks = std::move(replacement);
    // The two lists are used by common index; a shorter replacement list is filled with zeros and
    // a longer one cut.
    m_bbt_replacement_blocks.resize(m_bbt_bad_blocks.size());
    m_nand_bbt_total_bad_block = static_cast<std::uint32_t>(m_bbt_bad_blocks.size());
}

// Installs a geometry directly, without hub or ID read. The derived values follow the same
// arithmetic as read_siid, and a change there must be made here too. Nothing is checked: density,
// blocks, pages and bus width must not be zero, and the area is taken as given.
void PGME_NPFL_ALGORITHM::set_geometry(std::uint32_t node, std::uint32_t density_bits,
                                       std::uint32_t blocks, std::uint32_t pages_per_block,
                                       std::uint32_t bus_width, std::uint32_t spare_words,
                                       std::uint32_t marker, bool small_page,
                                       std::uint32_t rba_start) {
    m_node = node;
    m_nand_density = density_bits;
    m_nand_total_block = blocks;
    m_nand_total_page_per_block = pages_per_block;
    m_nand_bus_width = bus_width;
    m_nand_single_page_size_spare = spare_words;
    m_nand_bad_block_info_location = marker;
    m_nand_numonyx_compatible_command_set = small_page;
    m_nand_block_size = density_bits / bus_width / blocks;
    m_nand_page_size = m_nand_block_size / pages_per_block;
    m_nand_single_page_size = m_nand_page_size + spare_words;
    const std::uint32_t bytes = density_bits / 8;
    std::uint32_t size = static_cast<std::uint32_t>(2ull * bytes / 100);
    size = (size + kRbaUnit - 1) / kRbaUnit * kRbaUnit;
    m_rba_start_address = rba_start;
    m_rba_end_address = rba_start + size - 1;
    m_rba_first_block = rba_start / (bytes / blocks);
    m_rba_last_block = m_rba_end_address / (bytes / blocks);
}

// Checks and repairs a page in place. The buffer must hold the data directly followed by the
// spare. The codes lie at spare offset 2 for the first chunk and at 6, 9, 12 for the next three,
// because byte 5 belongs to the factory marker; write_page_ecc lays them out the same way. For a
// 512-byte page the last code ends at byte 14. False means that a chunk could not be repaired.
bool PGME_NPFL_ALGORITHM::check_page_ecc(std::uint8_t* page) {
    const std::uint32_t chunks = m_nand_page_size / kEccChunk;
    const std::uint8_t* spare = page + m_nand_page_size;
    for (std::uint32_t c = 0; c < chunks; ++c) {
        const std::uint32_t at = c == 0 ? 2 : 6 + 3 * (c - 1);
        if (at + 3 > m_nand_single_page_size_spare) {
            break;
        }
        const std::uint8_t* stored = spare + at;
        if (!is_valid_ecc(stored)) {
            return true;  // no code stored: nothing to check
        }
        std::uint8_t computed[3];
        compute_ecc(computed, page + c * kEccChunk);
        if (!correct_ecc(computed, stored, page + c * kEccChunk)) {
            return false;
        }
    }
    return true;
}

bool PGME_NPFL_ALGORITHM::find_bad_block_table() {
    m_bbt_complete = false;
    const bool ecc = software_ecc();
    // Searches from the top of the area downwards, the direction in which write_bad_block_table
    // places the table. Pages 0 and 16 are tried because a one-page table is stored at both, so a
    // damaged first copy can still be found by its second.
    for (std::int64_t block = m_rba_last_block; block >= std::int64_t{m_rba_first_block}; --block) {
        for (std::uint32_t page : {0u, 16u}) {
            const auto b = static_cast<std::uint32_t>(block);
            std::uint32_t signature = 0;
            std::uint32_t status = 0;
            build_address(b, page, 0);
            bool ok = start_page_read(m_node, false, false, false);
            if (ok) {
                // The result is ignored on purpose, as this read serves to wait until the page is
                // ready. It leaves the flash in status mode, and the 0x00 below turns it back to
                // page data before the signature is read.
                read_nand_status(m_node, &status, !m_nand_numonyx_compatible_command_set);
            }
            if (aborted()) {
                return false;
            }
            ok = ok && write_nand_command(m_node, 0x00) && read_signature(&signature);
            if (aborted()) {
                return false;
            }
            if (!ok || !is_signature(signature)) {
                continue;
            }
            // The rest of the page, spare included.
            const std::uint32_t wb = m_nand_bus_width / 8;
            const std::uint32_t page_bytes = m_nand_page_size * wb;
            std::vector<std::uint8_t> buf(std::size_t{m_nand_single_page_size} * wb, 0xFF);
            buf[0] = static_cast<std::uint8_t>(signature >> 8);
            buf[1] = static_cast<std::uint8_t>(signature);
            if (ecc) {
                // The page's code covers all of it.
                ok = read_nand_bytes(m_node, m_nand_single_page_size - (wb == 1 ? 2 : 1),
                                     buf.data() + 2);
            } else {
                // Two more bytes give the count, one word on a 16-bit bus, and then just the pairs
                // are fetched, limited to this page. An impossible count is not followed by a
                // read, and neither is a count of 0.
                ok = read_nand_bytes(m_node, 2 / wb, buf.data() + 2);
                const std::uint32_t count = std::uint32_t{buf[2]} << 8 | buf[3];
                const std::uint32_t bytes = std::min<std::uint32_t>(4 * count, page_bytes - 4);
                ok = ok && (count > m_rba_last_block - m_rba_first_block || bytes == 0 ||
                            read_nand_bytes(m_node, bytes / wb, buf.data() + 4));
            }
            bool rejected = !ok || (ecc && !check_page_ecc(buf.data()));
            if (aborted()) {
                return false;
            }
            m_bbt_complete = signature == kSignatureComplete;
            const std::uint32_t n = std::uint32_t{buf[2]} << 8 | buf[3];
            pgme_debug("m_nand_bbt_total_bad_block: 0x%08X or %u", n, n);
            // Set even if the table is rejected just below: the next write then starts at this
            // block, and find_replacement_block won't hand it out.
            m_bbt_block = b;
            // A signature with unusable contents ends the search with no table. Lower blocks are
            // not tried, so an older table there can't be taken for the current one.
            if (n > m_rba_last_block - m_rba_first_block || rejected) {
                pgme_debug("There is no bad block table in this NAND flash");
                m_bbt_complete = false;
                return false;
            }
            // A table longer than a page goes on in the following pages of its block.
            std::vector<std::uint8_t> table(buf.begin(), buf.begin() + page_bytes);
            // Each round adds one page, so the loop ends once all n pairs are in. A 512-byte page
            // holds 127 pairs after the 4 header bytes; the 128th brings in the next page.
            for (std::uint32_t k = 1; table.size() < 4 + 4ull * n; ++k) {
                std::vector<std::uint8_t> more(std::size_t{m_nand_single_page_size} * wb, 0xFF);
                build_address(b, page + k, 0);
                ok = start_page_read(m_node, false, false, false) &&
                     read_nand_bytes(m_node, ecc ? m_nand_single_page_size : m_nand_page_size,
                                     more.data());
                if (!ok || (ecc && !check_page_ecc(more.data()))) {
                    pgme_debug("There is no bad block table in this NAND flash");
                    m_bbt_complete = false;
                    return false;
                }
                table.insert(table.end(), more.begin(), more.begin() + page_bytes);
            }
            std::vector<std::uint32_t> bad;
            std::vector<std::uint32_t> replacement;
            bool complete = false;
            if (!parse_bad_block_table(table.data(), table.size(), m_nand_total_block,
                                       m_rba_first_block, m_rba_last_block, bad, replacement,
                                       &complete)) {
                pgme_debug("There is no bad block table in this NAND flash");
                m_bbt_complete = false;
                return false;
            }
            m_bbt_bad_blocks = std::move(bad);
            m_bbt_replacement_blocks = std::move(replacement);
            m_nand_bbt_total_bad_block = n;
            pgme_debug("Successfully found the bad block table at block address %u", b);
            return true;
        }
    }
    pgme_debug("There is no bad block table in this NAND flash");
    return false;
}

// Makes sure that a block given up as table holder no longer looks like one, or the next search
// could find the stale signature. The result of the erase is ignored: a worn block may report
// failure and still have lost its header, so reading pages 0 and 16 decides. A failed read counts
// as not clear and leads to another try, up to 100.
bool PGME_NPFL_ALGORITHM::clear_table_header(std::uint32_t block) {
    for (unsigned attempt = 0; attempt < kClearAttempts; ++attempt) {
        erase_block(block);
        if (aborted()) {
            return false;
        }
        bool clear = true;
        for (std::uint32_t page : {0u, 16u}) {
            std::uint32_t signature = 0;
            build_address(block, page, 0);
            if (!start_page_read(m_node, false, false, false) || !read_signature(&signature) ||
                is_signature(signature)) {
                clear = false;
                break;
            }
        }
        if (aborted()) {
            return false;
        }
        if (clear) {
            return true;
        }
    }
    pgme_debug(
        "Failed to clear the header of the bad block table stored in the bad block address %u "
        "after %u attempts.",
        block, kClearAttempts);
    return false;
}

bool PGME_NPFL_ALGORITHM::write_bad_block_table(bool complete) {
    const std::uint32_t n = static_cast<std::uint32_t>(m_bbt_bad_blocks.size());
    // Sorting by bad block puts the highest number last, which the comparison with back() below
    // depends on. The replacements move along with their keys.
    if (n >= 2) {
        sort_bad_block_table(m_bbt_bad_blocks.data(), m_bbt_replacement_blocks.data(), 0,
                             static_cast<int>(n) - 1);
    }
    std::vector<std::uint16_t> values;
    values.push_back(static_cast<std::uint16_t>(complete ? kSignatureComplete : kSignaturePartial));
    values.push_back(static_cast<std::uint16_t>(n));
    for (std::uint32_t i = 0; i < n; ++i) {
        values.push_back(static_cast<std::uint16_t>(m_bbt_bad_blocks[i]));
        values.push_back(static_cast<std::uint16_t>(m_bbt_replacement_blocks[i]));
    }
    const std::uint32_t wb = m_nand_bus_width / 8;
    const std::uint32_t page_bytes = m_nand_page_size * wb;
    // Rounded up. A table of 127 pairs has 256 values or 512 bytes and fills one 512-byte page
    // exactly; 128 pairs need two.
    const std::uint32_t pages =
        static_cast<std::uint32_t>((values.size() * 2 + page_bytes - 1) / page_bytes);
    const bool ecc = software_ecc();
    // Begins at the block that held the table, so that the old one is overwritten, or else at the
    // top of the area. A block that fails is given up for the next lower one, while replacement
    // blocks are handed out from the bottom.
    std::int64_t block = m_bbt_block != 0 ? m_bbt_block : m_rba_last_block;
    for (; block >= std::int64_t{m_rba_first_block}; --block) {
        const auto b = static_cast<std::uint32_t>(block);
        if (n > 0 && b == m_bbt_bad_blocks.back()) {
            return false;
        }
        // A block holding replaced data is never taken for the table.
        if (std::find(m_bbt_replacement_blocks.begin(), m_bbt_replacement_blocks.end(), b) !=
            m_bbt_replacement_blocks.end()) {
            continue;
        }
        // The block that already held the table is used without a marker check; a new one must
        // pass it.
        if (b != m_bbt_block && !is_good_block(b)) {
            continue;
        }
        if (aborted()) {
            return false;
        }
        // Failure of this erase may be a worn block. Its old header is cleared before moving on,
        // since the search starts from above and would meet this block first.
        if (!erase_block(b)) {
            if (aborted()) {
                return false;
            }
            clear_table_header(b);
            continue;
        }
        bool ok = true;
        // A one-page table is written twice, at the two pages the search probes. A longer one is
        // written once, as consecutive pages from page 0.
        const std::vector<std::uint32_t> bases =
            pages == 1 ? std::vector<std::uint32_t>{0, 16} : std::vector<std::uint32_t>{0};
        for (std::uint32_t base : bases) {
            for (std::uint32_t k = 0; k < pages && ok; ++k) {
                std::vector<std::uint8_t> page(page_bytes, 0xFF);
                build_address(b, base + k, 0);
                if (m_nand_numonyx_compatible_command_set) {
                    // The small-page flash keeps its area pointer, and the last read may have left
                    // it at the second half or the spare. Without this command the table would
                    // land there.
                    ok = write_nand_command(m_node, 0x00);
                }
                ok = ok && write_nand_command(m_node, 0x80) && write_address_cycles(m_node, 4) &&
                     set_node_instruction(m_node, NPFL_DATA_WRITE);
                for (std::uint32_t j = 0; j < m_nand_page_size && ok; ++j) {
                    std::uint32_t word = wb == 1 ? 0xFF : 0xFFFF;
                    if (wb == 1) {
                        // On an 8-bit bus each value goes out high byte first, so 0xA101 becomes
                        // 0xA1, 0x01; on a 16-bit bus it goes as one word. Past the last value the
                        // page is filled with ones, which leave the cells erased.
                        const std::size_t byte = std::size_t{k} * page_bytes + j;
                        if (byte < values.size() * 2) {
                            const std::uint16_t v = values[byte / 2];
                            word = byte % 2 == 0 ? v >> 8 : v & 0xFF;
                        }
                        page[j] = static_cast<std::uint8_t>(word);
                    } else {
                        const std::size_t index = std::size_t{k} * m_nand_page_size + j;
                        if (index < values.size()) {
                            word = values[index];
                        }
                    }
                    ok = shift_word(m_node, word);
                }
                if (ok && ecc) {
                    ok = write_page_ecc(page.data(), page_bytes, true);
                }
                std::uint32_t status = 0;
                // The data so far sit in the flash's page register; 0x10 starts the programming,
                // and the status read waits for it and gives the outcome.
                ok = ok && write_nand_command(m_node, 0x10) &&
                     read_nand_status(m_node, &status, false);
                if (!ok) {
                    pgme_debug(
                        "The PROGRAM operation FAILED at block address %u page %u. The Status "
                        "Register value is 0x%08X.",
                        b, base + k, status);
                }
            }
        }
        if (ok) {
            pgme_debug("The bad block table was programmed successfully at block address %u.", b);
            m_bbt_block = b;
            return true;
        }
        if (aborted()) {
            return false;
        }
        // Part of a table may be in the block by now, signature included, so it must not be left
        // to be found.
        clear_table_header(b);
    }
    return false;
}

bool PGME_NPFL_ALGORITHM::is_good_block(std::uint32_t block) {
    // A large-page flash is taken as good without looking at a marker; there a bad block shows up
    // when its erase or programming fails.
    if (!m_nand_numonyx_compatible_command_set) {
        return true;
    }
    const std::uint32_t ones = m_nand_bus_width == 16 ? 0xFFFF : 0xFF;
    // The marker's location counts bytes from 1, the column counts words from 0. Location 6 is
    // column 5 on an 8-bit bus and column 2 on a 16-bit one. The column is relative to the spare,
    // which the read below selects.
    const std::uint32_t column = (m_nand_bad_block_info_location - 1) / (m_nand_bus_width / 8);
    for (std::uint32_t page = 0; page < 2; ++page) {
        std::uint32_t value = 0;
        build_address(block, page, column);
        const bool ok =
            start_page_read(m_node, false, true, false) && read_nand_word(m_node, &value);
        pgme_debug("Bad block checking at block address %u page %u is 0x%08X.", block, page, value);
        // A block is good when the marker is all ones in both of its first two pages. A failed
        // read also counts as bad, so callers check aborted() before they act on the answer.
        if (!ok || value != ones) {
            return false;
        }
    }
    return true;
}

// Finds and erases the next usable block of the reserved area. The search only moves upwards, past
// each block in use: with blocks 1003 to 1023 and 1005 already chosen it starts at 1006. It stops
// at the end of the area or at the table's block. The blocks passed over are counted in *tried
// along with the one that is taken, and the output is to be used only on true.
bool PGME_NPFL_ALGORITHM::find_replacement_block(std::uint32_t* candidate,
                                                 std::uint32_t* replacement, std::uint32_t n_chosen,
                                                 const std::uint32_t* chosen, std::uint32_t* tried,
                                                 std::uint32_t bad_block) {
    // Past every block that holds replaced data, chosen now or in the table.
    *candidate = m_rba_first_block;
    for (std::uint32_t i = 0; i < n_chosen; ++i) {
        *candidate = std::max(*candidate, chosen[i] + 1);
    }
    for (std::uint32_t r : m_bbt_replacement_blocks) {
        *candidate = std::max(*candidate, r + 1);
    }
    while (*candidate <= m_rba_last_block && *candidate != m_bbt_block) {
        *replacement = *candidate;
        bool erased = false;
        if (is_good_block(*candidate)) {
            if (!m_quiet) {
                pgme_post(make_IPGME_JBI_MESSAGE(
                    format("Erasing NAND flash replaced block address %d to replace bad block "
                           "address %d",
                           *candidate, bad_block)));
            }
            erased = erase_block(*candidate);
        }
        ++*tried;
        ++*candidate;
        if (aborted()) {
            return false;
        }
        if (erased) {
            return true;
        }
    }
    return false;
}

// Quicksort over keys, with each swap repeated in values so that the pairs stay together. Both
// bounds are inclusive, and a range of one element or less returns at once. The left part is
// sorted by recursion, the right one by the loop.
void PGME_NPFL_ALGORITHM::sort_bad_block_table(std::uint32_t* keys, std::uint32_t* values,
                                               int first, int last) {
    while (first < last) {
        const std::uint32_t pivot = keys[(first + last) / 2];
        int i = first;
        int j = last;
        while (i <= j) {
            while (keys[i] < pivot) {
                ++i;
            }
            while (keys[j] > pivot) {
                --j;
            }
            if (i <= j) {
                std::swap(keys[i], keys[j]);
                std::swap(values[i], values[j]);
                ++i;
                --j;
            }
        }
        if (first < j) {
            sort_bad_block_table(keys, values, first, j);
        }
        first = i;
    }
}

// ---- ECC ---------------------------------------------------------------------------------

void PGME_NPFL_ALGORITHM::compute_ecc(std::uint8_t code[3], const std::uint8_t* chunk) {
    // Each byte with an odd number of ones flips one parity bit per offset bit: the odd-numbered
    // one if that offset bit is 1, the even-numbered one if it is 0. If byte 5 is 0x01 and the
    // rest zero, offset 0000101 sets LP1, LP2, LP5, LP6, LP8, LP10 and LP12; with the column
    // parities the code is 0x66, 0x15, 0x54. An erased chunk, all 0xFF, gives 0x00, 0x00, 0x00.
    std::uint32_t lp = 0;  // LP0..LP13
    std::uint8_t columns = 0;
    for (unsigned i = 0; i < kEccChunk; ++i) {
        const std::uint8_t b = chunk[i];
        columns ^= b;
        if (std::popcount(b) % 2 != 0) {
            for (unsigned a = 0; a < 7; ++a) {
                lp ^= ((i >> a) & 1u) != 0 ? 1u << (2 * a + 1) : 1u << (2 * a);
            }
        }
    }
    auto parity = [&](std::uint8_t bits) {
        return std::popcount(std::uint8_t(columns & bits)) % 2;
    };
    const unsigned cp0 = parity(0x55), cp1 = parity(0xAA), cp2 = parity(0x33), cp3 = parity(0xCC),
                   cp4 = parity(0x0F), cp5 = parity(0xF0);
    code[0] = static_cast<std::uint8_t>(lp & 0xFF);
    code[1] = static_cast<std::uint8_t>((lp >> 8) & 0x3F);
    code[2] =
        static_cast<std::uint8_t>(cp5 << 7 | cp4 << 6 | cp3 << 5 | cp2 << 4 | cp1 << 3 | cp0 << 2);
    if (g_npfl_extended_debug) {
        pgme_debug("ECC[0]: 0x%02X; ECC[1]: 0x%02X; ECC[2]: 0x%02X", code[0], code[1], code[2]);
    }
}

bool PGME_NPFL_ALGORITHM::is_valid_ecc(const std::uint8_t stored[3]) {
    // compute_ecc leaves these four bits zero. Erased spare bytes, 0xFF, have them set, so they
    // are recognized as no code at all.
    return (stored[1] & 0xC0) == 0 && (stored[2] & 0x03) == 0;
}

bool PGME_NPFL_ALGORITHM::correct_ecc(const std::uint8_t computed[3], const std::uint8_t stored[3],
                                      std::uint8_t* chunk) {
    const std::uint8_t s[3] = {static_cast<std::uint8_t>(computed[0] ^ stored[0]),
                               static_cast<std::uint8_t>(computed[1] ^ stored[1]),
                               static_cast<std::uint8_t>(computed[2] ^ stored[2])};
    // The number of differing bits tells the cases apart. None: the data are right. One: the
    // stored code itself has a flipped bit and the data are left alone. Ten: a single data bit is
    // wrong, since it changes one parity bit in each of the 7 offset and 3 column pairs. Anything
    // else can't be repaired.
    const int n = std::popcount(s[0]) + std::popcount(s[1]) + std::popcount(s[2]);
    if (n == 0) {
        if (g_npfl_extended_debug) {
            pgme_debug("ECC checking status : No error");
        }
        return true;
    }
    if (n == 1) {
        pgme_debug("ECC checking status : ECC error");
        return true;
    }
    if (n == 10) {
        auto bit = [&](unsigned byte, unsigned b) { return (s[byte] >> b) & 1u; };
        // The odd-numbered parity bits spell out the position. A difference of 0x66, 0x15, 0x54
        // gives offset 0000101 = 5 and bit number 0, so bit 0 of byte 5 is flipped back.
        const unsigned offset = bit(1, 5) << 6 | bit(1, 3) << 5 | bit(1, 1) << 4 | bit(0, 7) << 3 |
                                bit(0, 5) << 2 | bit(0, 3) << 1 | bit(0, 1);
        const unsigned number = bit(2, 7) << 2 | bit(2, 5) << 1 | bit(2, 3);
        if (g_npfl_extended_debug) {
            pgme_debug("Before error correction : datbuf[%u] : 0x%02X", offset, chunk[offset]);
        }
        chunk[offset] = static_cast<std::uint8_t>(chunk[offset] ^ (1u << number));
        if (g_npfl_extended_debug) {
            pgme_debug("After error correction : datbuf[%u] : 0x%02X", offset, chunk[offset]);
        }
        pgme_debug(
            "ECC checking status : Correctable single bit error (offset: 0x%02X, bit: 0x%02X)",
            offset, number);
        return true;
    }
    pgme_debug("ECC checking status : Uncorrectable error");
    return false;
}

bool PGME_NPFL_ALGORITHM::write_page_ecc(const std::uint8_t* page, std::uint32_t page_bytes,
                                         bool has_data) {
    // Appends the spare area to a page whose data were just shifted in, or to a spare selected by
    // command; it must come before the 0x10 that starts programming. For a page without data the
    // codes are computed over 0xFF bytes.
    if (m_nand_bus_width != 8 && m_nand_bus_width != 16) {
        PGME_INTERNAL_ERROR("Invalid Data Bus Width");
    }
    std::vector<std::uint8_t> data(page, page + page_bytes);
    if (!has_data) {
        std::fill(data.begin(), data.end(), 0xFF);
    }
    const std::uint32_t chunks = page_bytes / kEccChunk;
    // Two untouched bytes come first, then the first code, the marker byte and the remaining
    // codes. A 512-byte page gives 2 + 3 + 1 + 9 = 15 bytes. check_page_ecc expects this layout.
    std::vector<std::uint8_t> spare = {0xFF, 0xFF};
    for (std::uint32_t c = 0; c < chunks; ++c) {
        std::uint8_t code[3];
        compute_ecc(code, data.data() + c * kEccChunk);
        spare.insert(spare.end(), code, code + 3);
        if (c == 0) {
            spare.push_back(0xFF);  // the factory marker byte stays as it is
        }
    }
    if (!set_node_instruction(m_node, NPFL_DATA_WRITE)) {
        return false;
    }
    for (std::uint8_t b : spare) {
        if (!shift_word(m_node, b)) {
            return false;
        }
    }
    return true;
}

// ---- erase -------------------------------------------------------------------------------

bool PGME_NPFL_ALGORITHM::merge_new_bad_blocks(const std::vector<std::uint32_t>& bad,
                                               const std::vector<std::uint32_t>& replacement) {
    // New pairs are put in front of the old ones, index by index in both lists. More pairs than
    // the area has blocks is an internal error, since each replacement takes a block of its own.
    const std::uint32_t temp_size = m_rba_last_block - m_rba_first_block + 1;
    if (m_bbt_bad_blocks.size() + bad.size() > temp_size) {
        PGME_INTERNAL_ERROR("(m_nand_bbt_total_bad_block + vir_bbt_total_bad_block) <= temp_size");
    }
    std::vector<std::uint32_t> b = bad;
    std::vector<std::uint32_t> r = replacement;
    b.insert(b.end(), m_bbt_bad_blocks.begin(), m_bbt_bad_blocks.end());
    r.insert(r.end(), m_bbt_replacement_blocks.begin(), m_bbt_replacement_blocks.end());
    set_bbt(std::move(b), std::move(r));
    const std::uint32_t total = m_nand_bbt_total_bad_block;
    // One block has to remain for the table itself: an area of 21 blocks allows 20 pairs.
    if (total > m_rba_last_block - m_rba_first_block) {
        if (!m_quiet) {
            pgme_post(make_IPGME_JBI_MESSAGE(
                format("Total bad block (%d blocks) exceed the size of reserved block area (%d "
                       "blocks)",
                       total, m_rba_last_block - m_rba_first_block)));
        }
        return false;
    }
    return true;
}

// Erases the blocks of each selected child and records the bad ones with their replacements. When
// a program follows, the children to be programmed are erased, not those marked for erase, and the
// table stays in memory for program. Otherwise it is discarded at the end.
bool PGME_NPFL_ALGORITHM::erase(unsigned device_index, bool program_follows) {
    m_walk_index = device_index;
    pgme_post(make_IPGME_PERFORMING_ERASE(""));
    set_percent_complete(0);
    set_active_device(DEFAULT_STATE,
                      PGM_OP_ERASE | (program_follows ? unsigned{PGM_OP_PROGRAM} : 0u),
                      DEFAULT_STATE, false, false);
    const unsigned bit = program_follows ? PGM_OP_PROGRAM : PGM_OP_ERASE;
    std::uint32_t total_bytes = 0;
    std::uint32_t total_blocks = 0;
    count_child_totals(&total_bytes, &total_blocks, bit);

    std::vector<std::uint32_t> new_bad;
    std::vector<std::uint32_t> new_replacement;
    // Every replacement chosen by this erase, table updates included, so none is chosen twice.
    std::vector<std::uint32_t> chosen;
    std::uint32_t factory = 0;
    std::uint32_t developed = 0;
    std::uint32_t candidate = m_rba_first_block;
    std::uint32_t done = 0;
    bool ok = true;
    bool announced = false;
    bool device_erased = false;
    bool blank_asked = false;
    bool full_chip_done = false;
    for (PGM_CHAIN_ELEMENT* e : elements()) {
        const unsigned p = e->get_position();
        if (!ok || (device_index != DEFAULT_STATE && device_index != p)) {
            continue;
        }
        if (!m_op_mask[p].active) {
            continue;
        }
        const int c0 = nand_device_child(e);
        if (c0 < 0) {
            continue;
        }
        bool table_checked = false;
        bool have_table = false;
        for (unsigned c = static_cast<unsigned>(c0); c < e->get_n_children() && ok; ++c) {
            const std::uint32_t mask = e->get_child_operation_mask(c);
            if ((mask & PGM_OP_BLANK_CHECK) != 0) {
                blank_asked = true;
            }
            if ((mask & bit) == 0) {
                continue;
            }
            if (!announced) {
                pgme_post(make_IPGME_JBI_MESSAGE(
                    format("Erasing NAND flash device at device chain position %d", p + 1)));
                announced = true;
            }
            const CHILD_RANGE r = child_range(e, c);
            pgme_debug("The start address (byte addressing) of the child %u is 0x%08X or %u", c,
                       static_cast<unsigned>(r.start), static_cast<unsigned>(r.start));
            pgme_debug("The size (in byte) of the child %u is 0x%08X or %u", c,
                       static_cast<unsigned>(r.size), static_cast<unsigned>(r.size));
            // The reserved area, table included, is erased only with the full-chip option, for the
            // NAND child itself and with no program to follow.
            const bool full_chip =
                g_npfl_full_chip_erase && c == static_cast<unsigned>(c0) && !program_follows;
            full_chip_done = full_chip_done || full_chip;
            // The table is read once per element, at the first child with work. Reading it again
            // later would drop the changes made in memory for earlier children.
            if (!table_checked) {
                have_table = find_bad_block_table();
                table_checked = true;
                if (aborted()) {
                    ok = false;
                    break;
                }
            }
            for (std::uint32_t b = r.first_block; b <= r.last_block && ok; ++b) {
                if (get_user_stop()) {
                    ok = false;
                    break;
                }
                if (b >= m_nand_total_block) {
                    break;
                }
                if (in_rba(b) && !full_chip) {
                    if (have_table) {
                        set_percent_complete(++done, total_blocks);
                    }
                    continue;
                }
                std::uint32_t replaced = 0;
                // A block known to be bad is left alone and its replacement erased instead. If
                // that block has gone bad too, a fresh one takes its place in the existing entry;
                // the pair is not added to new_bad, which would list the block twice.
                if (have_table && replacement_of(b, &replaced)) {
                    bool erased = false;
                    if (is_good_block(replaced)) {
                        pgme_post(make_IPGME_JBI_MESSAGE(
                            format("Erasing the replaced block address %d to replace the bad "
                                   "block address %d",
                                   replaced, b)));
                        erased = erase_block(replaced);
                    }
                    if (aborted()) {
                        ok = false;
                        break;
                    }
                    if (!erased) {
                        std::uint32_t fresh = 0;
                        if (!find_replacement_block(&candidate, &fresh,
                                                    static_cast<std::uint32_t>(chosen.size()),
                                                    chosen.data(), &developed, b)) {
                            ok = false;
                            break;
                        }
                        set_replacement(b, fresh);
                        chosen.push_back(fresh);
                    }
                } else {
                    // A complete table names the bad blocks, so an unlisted block needs no marker
                    // read, which saves two page reads per block. Without one the marker is read
                    // first, because erasing a block can destroy its factory mark.
                    const bool good = (have_table && m_bbt_complete) || is_good_block(b);
                    bool erased = false;
                    if (good) {
                        pgme_debug("Erasing NAND flash block address %u", b);
                        erased = erase_block(b);
                    }
                    if (aborted()) {
                        ok = false;
                        break;
                    }
                    if (!erased) {
                        new_bad.push_back(b);
                        std::uint32_t fresh = 0;
                        // Decides the statistics alone: blocks refused by their marker count as
                        // factory, blocks whose erase failed as developed. Both counts include the
                        // replacement candidates tried.
                        std::uint32_t* count = good ? &developed : &factory;
                        if (!find_replacement_block(&candidate, &fresh,
                                                    static_cast<std::uint32_t>(chosen.size()),
                                                    chosen.data(), count, b)) {
                            ok = false;
                            break;
                        }
                        new_replacement.push_back(fresh);
                        chosen.push_back(fresh);
                    }
                }
                set_percent_complete(++done, total_blocks);
            }
            if (c == static_cast<unsigned>(c0)) {
                // The NAND child covers the whole flash, so finishing it means that each block
                // outside the reserved area was looked at; this is what allows the table to be
                // marked complete.
                device_erased = ok;
                break;
            }
        }
    }
    if (!ok) {
        return false;
    }
    pgme_debug("Number of bad block marked by manufacturer = %u", factory);
    pgme_debug("Bad block developed during operation = %u", developed);
    if (!merge_new_bad_blocks(new_bad, new_replacement)) {
        return false;
    }
    pgme_debug("Total bad block = %u", m_nand_bbt_total_bad_block);
    if (!m_bbt_complete && device_erased) {
        m_bbt_update_pending = true;
    }
    if (!m_bbt_update_pending && m_bbt_block != 0 && factory == 0 && developed == 0) {
        // The table in the flash already says everything.
    } else if ((program_follows && !blank_asked) || full_chip_done) {
        m_bbt_update_pending = true;
    } else {
        ok = write_bad_block_table(m_bbt_complete || device_erased);
        m_bbt_update_pending = false;
    }
    if (ok) {
        set_percent_complete(100);
    }
    if (!program_follows) {
        discard_bbt();
    }
    return ok;
}

// ---- program -------------------------------------------------------------------------------

bool PGME_NPFL_ALGORITHM::program_pages(std::uint32_t block, std::uint32_t first_page,
                                        std::uint32_t column, bool* second_half,
                                        std::uint64_t child_start, std::uint64_t child_size,
                                        std::uint64_t* position, std::uint32_t* errors,
                                        const PGM_CHAIN_ELEMENT* element) {
    // Programs one block from first_page on, until the block or the child ends. column and
    // *second_half apply to the first page and are cleared after it. *position advances as data go
    // out and stands part way through on a failure, so the caller must set it back before trying
    // another block.
    const std::uint32_t wb = m_nand_bus_width / 8;
    const std::uint32_t page_words = m_nand_page_size;
    const std::uint8_t* image = image_of(element);
    const std::uint64_t image_bytes = image_bytes_of(element);
    // Bytes past the image or the child are erased bytes.
    auto byte_at = [&](std::uint64_t pos) -> std::uint8_t {
        const std::uint64_t a = child_start + pos;
        return pos < child_size && image != nullptr && a < image_bytes ? image[a] : 0xFF;
    };
    const bool ecc = software_ecc();
    std::vector<std::uint8_t> page_buffer(page_words * wb);
    for (std::uint32_t p = first_page; p < m_nand_total_page_per_block && *position < child_size;
         ++p) {
        // Words from the start point to the end of the page. With 512-word pages, column 100
        // leaves 412; in the second half, column 10 leaves 256 - 10 = 246.
        const std::uint32_t n = (*second_half ? page_words / 2 : page_words) - column;
        bool empty = true;
        for (std::uint64_t i = 0; i < std::uint64_t{n} * wb && empty; ++i) {
            empty = byte_at(*position + i) == 0xFF;
        }
        // A page with nothing but 0xFF already has its contents after the erase. With codes in use
        // it can't be skipped, as the code of an erased chunk is zeros and has to be written.
        if (empty && g_npfl_ecc_disabled) {
            *position += std::uint64_t{n} * wb;
            column = 0;
            *second_half = false;
            continue;
        }
        std::fill(page_buffer.begin(), page_buffer.end(), 0xFF);
        build_address(block, p, empty ? 0 : column);
        bool ok = true;
        if (m_nand_numonyx_compatible_command_set) {
            // Sets the small-page area pointer: second half, spare or first half. An empty page
            // goes straight to the spare, because its codes are all there is to write.
            ok = write_nand_command(m_node, *second_half ? 0x01 : empty ? 0x50 : 0x00);
        }
        ok = ok && write_nand_command(m_node, 0x80) && write_address_cycles(m_node, 4) &&
             set_node_instruction(m_node, NPFL_DATA_WRITE);
        // The page register starts all ones: words past the child need no shift, unless the
        // codes that follow the data area must land in the spare.
        const std::uint64_t left = (child_size - *position + wb - 1) / wb;
        // With codes the rest of the page must be sent in full, since the spare follows it in the
        // register. Otherwise the child's own words are enough: 5 bytes left on a 16-bit bus are 3
        // words.
        const std::uint32_t send =
            ecc ? n : static_cast<std::uint32_t>(std::min<std::uint64_t>(n, left));
        for (std::uint32_t i = 0; i < send && ok && !empty; ++i) {
            std::uint32_t word = byte_at(*position);
            if (wb == 2) {
                word |= std::uint32_t{byte_at(*position + 1)} << 8;
            }
            // Places the word where it lies in the page, so that the codes cover the right bytes.
            // Second half, column 10: n is 246, and the first word goes to 512 - 246 = 266.
            const std::size_t at = std::size_t{page_words - n + i} * wb;
            page_buffer[at] = static_cast<std::uint8_t>(word);
            if (wb == 2) {
                page_buffer[at + 1] = static_cast<std::uint8_t>(word >> 8);
            }
            ok = shift_word(m_node, word);
            if (*position < child_size) {
                *position += wb;
            }
        }
        if (ok && ecc) {
            ok = write_page_ecc(page_buffer.data(), page_words, !empty);
        }
        std::uint32_t status = 0;
        ok = ok && write_nand_command(m_node, 0x10) && read_nand_status(m_node, &status, false);
        // The caller can't tell from false alone whether the block or the connection failed; it
        // asks aborted() and moves the data only in the first case.
        if (!ok) {
            ++*errors;
            pgme_debug(
                "The PROGRAM operation FAILED at block address %u page %u. The Status Register "
                "value is 0x%08X.",
                block, p, status);
            return false;
        }
        if (empty) {
            *position += std::uint64_t{n} * wb;
        }
        *position = std::min(*position, child_size);
        column = 0;
        *second_half = false;
    }
    return true;
}

// Writes the image into blocks that erase has prepared and moves data away from blocks that fail.
// It does not read the bad-block table itself but relies on the one erase left in memory, so it
// has to follow an erase told that a program comes next. It returns 1 for the whole walk, not a
// number of devices.
unsigned PGME_NPFL_ALGORITHM::program(unsigned device_index) {
    m_walk_index = device_index;
    pgme_post(make_IPGME_PERFORMING_PROGRAM());
    set_percent_complete(0);
    set_active_device(DEFAULT_STATE, PGM_OP_PROGRAM, DEFAULT_STATE, false, false);
    std::uint32_t total_bytes = 0;
    std::uint32_t total_blocks = 0;
    count_child_totals(&total_bytes, &total_blocks, PGM_OP_PROGRAM);
    m_comm_error = false;

    const std::uint64_t wb = m_nand_bus_width / 8;
    const std::uint64_t block_bytes = std::uint64_t{m_nand_block_size} * wb;
    std::vector<std::uint32_t> new_bad;
    std::vector<std::uint32_t> new_replacement;
    std::vector<std::uint32_t> chosen;
    std::uint32_t developed = 0;
    std::uint32_t errors = 0;
    std::uint32_t candidate = m_rba_first_block;
    std::uint64_t done = 0;
    bool ok = true;
    bool announced = false;
    bool device_programmed = false;
    for (PGM_CHAIN_ELEMENT* e : elements()) {
        const unsigned p = e->get_position();
        if (!ok || (device_index != DEFAULT_STATE && device_index != p) || !m_op_mask[p].active) {
            continue;
        }
        const int c0 = nand_device_child(e);
        if (c0 < 0) {
            continue;
        }
        for (unsigned c = static_cast<unsigned>(c0); c < e->get_n_children() && ok; ++c) {
            if ((e->get_child_operation_mask(c) & PGM_OP_PROGRAM) == 0) {
                continue;
            }
            if (!announced) {
                pgme_post(make_IPGME_JBI_MESSAGE(
                    format("Programming NAND flash device at device chain position %d", p + 1)));
                announced = true;
            }
            const CHILD_RANGE r = child_range(e, c);
            pgme_debug("The start address (byte addressing) of the child %u is 0x%08X or %u", c,
                       static_cast<unsigned>(r.start), static_cast<unsigned>(r.start));
            pgme_debug("The size (in byte) of the child %u is 0x%08X or %u", c,
                       static_cast<unsigned>(r.size), static_cast<unsigned>(r.size));
            std::uint64_t position = 0;
            std::uint32_t page = r.first_page;
            std::uint32_t column = r.column;
            bool half = r.second_half;
            for (std::uint32_t b = r.first_block; b <= r.last_block && position < r.size && ok;
                 ++b) {
                // A block number past the end of the flash is a failure here, whereas erase simply
                // stops: image data would have nowhere to go.
                if (get_user_stop() || b >= m_nand_total_block) {
                    ok = false;
                    break;
                }
                const std::uint64_t start_position = position;
                if (in_rba(b)) {
                    // Image bytes that fall into the reserved area are passed over, not written.
                    // In the first block just the part after the start counts: with 0x20000-byte
                    // blocks and a start 0x800 into the block, position moves by 0x1F800.
                    position += block_bytes - (start_position == 0 ? r.start % block_bytes : 0);
                } else {
                    std::uint32_t target = b;
                    bool in_table = replacement_of(b, &target);
                    if (in_table) {
                        pgme_post(make_IPGME_JBI_MESSAGE(
                            format("Programming NAND flash replaced block address %d to replace "
                                   "bad block address %d",
                                   target, b)));
                    }
                    // A copy, because program_pages clears the flag after its first page, and a
                    // retry in another block has to begin in the same half.
                    bool h = half;
                    bool placed = program_pages(target, page, column, &h, r.start, r.size,
                                                &position, &errors, e);
                    if (!placed && !aborted()) {
                        if (!in_table) {
                            new_bad.push_back(b);
                            // The block stands in for its own replacement until one is found,
                            // which keeps the two lists equally long; back() is overwritten below
                            // as soon as there is a real one.
                            new_replacement.push_back(b);
                        }
                        // The data of the block move to the next usable replacement block.
                        std::uint32_t fresh = 0;
                        bool found = find_replacement_block(
                            &candidate, &fresh, static_cast<std::uint32_t>(chosen.size()),
                            chosen.data(), &developed, b);
                        // Each round writes the block's data again from the beginning into a fresh
                        // block. The pair is updated before the attempt, so after a success it
                        // already names the right block. The loop ends when the data are placed,
                        // the connection fails or no candidate is left.
                        while (found && !placed && !aborted()) {
                            chosen.push_back(fresh);
                            if (in_table) {
                                set_replacement(b, fresh);
                            } else {
                                new_replacement.back() = fresh;
                            }
                            pgme_post(make_IPGME_JBI_MESSAGE(
                                format("Programming NAND flash replaced block address %d to "
                                       "replace bad block address %d",
                                       fresh, target)));
                            position = start_position;
                            h = half;
                            placed = program_pages(fresh, page, column, &h, r.start, r.size,
                                                   &position, &errors, e);
                            target = fresh;
                            found = false;
                            while (!placed && !aborted() && candidate <= m_rba_last_block &&
                                   candidate != m_bbt_block) {
                                // candidate moves on even if the erase fails, so no block is tried
                                // twice and the search ends at the table's block or at the end of
                                // the area.
                                fresh = candidate++;
                                ++developed;
                                pgme_post(make_IPGME_JBI_MESSAGE(
                                    format("Erasing NAND flash replaced block address %d to "
                                           "replace bad block address %d",
                                           fresh, b)));
                                if (erase_block(fresh)) {
                                    found = true;
                                    break;
                                }
                            }
                        }
                    }
                    if (!placed) {
                        ok = false;
                        break;
                    }
                }
                done += position - start_position;
                // The added 1 keeps the total above zero for a child without data.
                set_percent_complete(static_cast<unsigned>(done),
                                     static_cast<unsigned>(total_bytes + 1));
                page = 0;
                column = 0;
                half = false;
            }
            if (ok && c == static_cast<unsigned>(c0)) {
                device_programmed = true;
                break;
            }
        }
    }
    if (ok) {
        ok = merge_new_bad_blocks(new_bad, new_replacement);
        pgme_debug("Bad block developed during operation = %u", developed);
        pgme_debug("Total bad block = %u", m_nand_bbt_total_bad_block);
    }
    // The table is written if erase left that to this step or if blocks failed here. It counts as
    // complete when it was so before or when the whole NAND child was programmed.
    if (ok && (m_bbt_update_pending || developed != 0)) {
        ok = write_bad_block_table(m_bbt_complete || device_programmed);
        m_bbt_update_pending = false;
    }
    if (ok) {
        set_percent_complete(100);
    }
    // Runs on failure too, so a later operation starts from the table in the flash.
    discard_bbt();
    return ok ? 1 : 0;
}

// ---- read-back ---------------------------------------------------------------------------

unsigned PGME_NPFL_ALGORITHM::blank_check(unsigned device_index) {
    // The three read-back operations share one walk; the flags are verify and examine, and both
    // false means blank check. Each returns 1 for a walk without error, however many devices it
    // covered.
    return verify_nand(device_index, false, false) ? 1 : 0;
}

unsigned PGME_NPFL_ALGORITHM::verify(unsigned device_index) {
    return verify_nand(device_index, true, false) ? 1 : 0;
}

unsigned PGME_NPFL_ALGORITHM::examine(unsigned device_index) {
    return verify_nand(device_index, false, true) ? 1 : 0;
}

bool PGME_NPFL_ALGORITHM::compare_read_back(const std::uint8_t* read, const std::uint8_t* expected,
                                            std::uint32_t n, std::uint64_t address, bool verify,
                                            unsigned position) {
    // Stops at the first wrong byte and reports its image address. expected is not looked at in a
    // blank check, where each byte must be 0xFF.
    for (std::uint32_t i = 0; i < n; ++i) {
        if (verify ? read[i] != expected[i] : read[i] != 0xFF) {
            char what[64];
            std::snprintf(what, sizeof what, "%s (address 0x%08X)",
                          verify ? "Verify" : "Blank-Check", static_cast<unsigned>(address + i));
            pgme_post(make_EPGME_OPERATION_FAILED_FOR_DEVICE(what, position + 1));
            return false;
        }
    }
    return true;
}

// Reads a page with the loader's help: four header bytes tell which groups of 32 words hold a
// single value, and those need not be transferred. The page must already be open. The result has
// the same layout as a plain read of data and spare in image byte order. count must be the full
// page with spare.
bool PGME_NPFL_ALGORITHM::read_page_with_header(std::uint32_t node, std::uint32_t count,
                                                std::uint8_t* buffer, bool second_half) {
    if (count != m_nand_single_page_size) {
        PGME_INTERNAL_ERROR("count == m_nand_single_page_size");
    }
    const SLD_ERROR lock = sld_node_lock_manual(node, 0);
    if (lock != SLD_OK && lock != SLD_ERR_ALREADY_LOCKED && !sld_ok(lock)) {
        return false;
    }
    if (!set_node_instruction(node, NPFL_PAGE_HEADER)) {
        return false;
    }
    std::uint32_t h[4] = {};
    for (unsigned k = 0; k < 4; ++k) {
        if (!sld_ok(sld_node_rti(node, 133)) ||
            !sld_ok(sld_node_access_dr(node, 8, nullptr, &h[k], 0))) {
            return false;
        }
    }
    const std::uint32_t page_words = m_nand_page_size;
    std::vector<std::uint32_t> words(count, m_nand_bus_width == 16 ? 0xFFFF : 0xFF);
    bool spare_read = false;
    if (!g_npfl_ecc_disabled) {
        if (!set_node_instruction(node, NPFL_DATA_READ)) {
            return false;
        }
        for (std::uint32_t i = 0; i < m_nand_single_page_size_spare; ++i) {
            if (!capture_word(node, &words[page_words + i])) {
                return false;
            }
        }
        spare_read = true;
    }
    // The header bytes are only queued captures until this flush, and the decisions below need
    // their values.
    if (!sld_ok(sld_node_flush(node))) {
        return false;
    }
    if (g_npfl_extended_debug) {
        pgme_debug("header_value : 0x%08X", h[0] | h[1] << 8 | h[2] << 16 | h[3] << 24);
    }
    // A high nibble of 0xF in all four bytes means that no group needs a real read, so the page is
    // not opened again.
    const bool all_uniform = (h[0] & 0xF0) == 0xF0 && (h[1] & 0xF0) == 0xF0 &&
                             (h[2] & 0xF0) == 0xF0 && (h[3] & 0xF0) == 0xF0;
    if (!all_uniform && (!start_page_read(node, second_half, false, false) ||
                         !set_node_instruction(node, NPFL_DATA_READ))) {
        return false;
    }
    std::uint32_t at = 0;
    for (std::uint32_t g = 0; g < page_words / 512; ++g) {
        for (unsigned k = 0; k < 4; ++k) {
            for (int bit = 7; bit >= 4; --bit) {
                // Bits 7 to 4 say whether a group is uniform, bits 3 to 0 which value it has. With
                // 0x88 the first group is all ones and the next three are read; with 0x80 the
                // first group is zeros.
                const bool uniform = ((h[k] >> bit) & 1u) != 0;
                const std::uint32_t value =
                    ((h[k] >> (bit - 4)) & 1u) != 0 ? (m_nand_bus_width == 16 ? 0xFFFF : 0xFF) : 0;
                for (unsigned i = 0; i < 32; ++i, ++at) {
                    if (uniform) {
                        words[at] = value;
                        // The loader still steps over the word.
                        if (!all_uniform &&
                            (!sld_ok(sld_node_access_dr(node, 1, nullptr, nullptr, 0)) ||
                             !sld_ok(sld_node_rti(node, 1)))) {
                            return false;
                        }
                    } else if (!capture_word(node, &words[at])) {
                        return false;
                    }
                }
            }
        }
    }
    if (!all_uniform) {
        // The spare read with the header is kept; these captures only step past it.
        std::vector<std::uint32_t> again(spare_read ? m_nand_single_page_size_spare : 0);
        for (std::uint32_t i = 0; i < m_nand_single_page_size_spare; ++i) {
            if (!capture_word(node, spare_read ? &again[i] : &words[page_words + i])) {
                return false;
            }
        }
        if (!sld_ok(sld_node_flush(node))) {
            return false;
        }
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        if (m_nand_bus_width == 16) {
            buffer[2 * i] = static_cast<std::uint8_t>(words[i]);
            buffer[2 * i + 1] = static_cast<std::uint8_t>(words[i] >> 8);
        } else {
            buffer[i] = static_cast<std::uint8_t>(words[i]);
        }
    }
    return true;
}

// Opens a page, waits for it and reads the wanted part to its place in the buffer. The buffer is
// filled with 0xFF first, so parts that are not read look erased. The status read leaves the flash
// in status mode, and the 0x00 after it switches back to data. With whole set, reading starts at
// column 0.
bool PGME_NPFL_ALGORITHM::read_page(std::uint32_t block, std::uint32_t page, std::uint32_t column,
                                    bool second_half, bool whole, std::uint32_t n, bool use_header,
                                    std::vector<std::uint8_t>& buffer) {
    std::uint32_t status = 0;
    std::fill(buffer.begin(), buffer.end(), 0xFF);
    build_address(block, page, whole ? 0 : column);
    if (!start_page_read(m_node, second_half, false, false) ||
        !read_nand_status(m_node, &status, !m_nand_numonyx_compatible_command_set) ||
        !write_nand_command(m_node, 0x00)) {
        return false;
    }
    if (whole && use_header) {
        return read_page_with_header(m_node, m_nand_single_page_size, buffer.data(), second_half);
    }
    const std::uint32_t wb = m_nand_bus_width / 8;
    if (!software_ecc()) {
        // Without the engine's codes only the child's words are wanted.
        const std::uint32_t offset = whole ? 0 : (second_half ? m_nand_page_size / 2 : 0) + column;
        return read_nand_data(m_node, n, buffer.data() + std::size_t{offset} * wb);
    }
    if (whole) {
        return read_nand_data(m_node, m_nand_single_page_size, buffer.data());
    }
    const std::uint32_t words = n + m_nand_single_page_size_spare;
    return read_nand_data(m_node, words, buffer.data() + (m_nand_single_page_size - words));
}

// One walk for verify, blank check and examine: each page is read, checked by its codes if they
// are in use, and then compared or collected. The selection and the table are made anew, so it
// does not depend on an operation before it. The first error ends the walk.
bool PGME_NPFL_ALGORITHM::verify_nand(unsigned device_index, bool verify, bool examine) {
    m_walk_index = device_index;
    const unsigned bit = examine ? PGM_OP_EXAMINE : verify ? PGM_OP_VERIFY : PGM_OP_BLANK_CHECK;
    if (examine) {
        pgme_post(make_IPGME_PERFORMING_EXAMINE());
    } else if (verify) {
        pgme_post(make_IPGME_PERFORMING_VERIFY("standard "));
    } else {
        pgme_post(make_IPGME_PERFORMING_BLANK_CHECK());
    }
    set_percent_complete(0);
    set_active_device(DEFAULT_STATE, bit, device_index, true, true);
    m_comm_error = false;
    std::uint32_t total_bytes = 0;
    std::uint32_t total_blocks = 0;
    count_child_totals(&total_bytes, &total_blocks, bit);
    // Pages, columns and n count bus words; positions and addresses count image bytes.
    const std::uint32_t wb = m_nand_bus_width / 8;
    const std::uint32_t P = m_nand_page_size;
    const std::uint64_t block_bytes = std::uint64_t{m_nand_block_size} * wb;
    const bool ecc = software_ecc();
    std::vector<std::uint8_t> buffer(std::size_t{m_nand_single_page_size} * wb);
    std::vector<std::uint8_t> expected(std::size_t{P} * wb);
    std::uint64_t done = 0;
    bool ok = true;
    for (PGM_CHAIN_ELEMENT* e : elements()) {
        const unsigned p = e->get_position();
        if (!ok || (device_index != DEFAULT_STATE && device_index != p) || !m_op_mask[p].active) {
            continue;
        }
        if (get_user_stop()) {
            ok = false;
            break;
        }
        const int c0 = nand_device_child(e);
        if (c0 < 0) {
            continue;
        }
        // Read from the flash for each element, because the operations before discard their copy
        // and the walk has to find the data where the stored table says.
        const bool have_table = find_bad_block_table();
        if (aborted()) {
            ok = false;
            break;
        }
        const std::uint8_t* image = image_of(e);
        const std::uint64_t image_bytes = image_bytes_of(e);
        std::vector<std::uint8_t> examined;
        bool examined_c0 = false;
        bool announced = false;
        for (unsigned c = static_cast<unsigned>(c0); c < e->get_n_children() && ok; ++c) {
            if ((e->get_child_operation_mask(c) & bit) == 0) {
                continue;
            }
            if (!announced) {
                const char* what = examine ? "Examining" : verify ? "Verifying" : "Blank-checking";
                pgme_post(make_IPGME_JBI_MESSAGE(format(
                    (std::string(what) + " NAND flash device at device chain position %d").c_str(),
                    p + 1)));
                announced = true;
            }
            const CHILD_RANGE r = child_range(e, c);
            pgme_debug("The start address (byte addressing) of the child %u is 0x%08X or %u", c,
                       static_cast<unsigned>(r.start), static_cast<unsigned>(r.start));
            pgme_debug("The size (in byte) of the child %u is 0x%08X or %u", c,
                       static_cast<unsigned>(r.size), static_cast<unsigned>(r.size));
            const bool is_c0 = c == static_cast<unsigned>(c0);
            if (examine && is_c0) {
                // Prefilled with 0xFF, so blocks of the reserved area, which are skipped, appear
                // erased in the result. Just the NAND child is collected.
                examined.assign(r.size, 0xFF);
                examined_c0 = true;
            }
            std::uint64_t position = 0;
            std::uint32_t page = r.first_page;
            std::uint32_t column = r.column;
            bool half = r.second_half;
            for (std::uint32_t b = r.first_block; b <= r.last_block && position < r.size && ok;
                 ++b) {
                if (get_user_stop() || b >= m_nand_total_block) {
                    ok = false;
                    break;
                }
                const std::uint64_t start_position = position;
                if (in_rba(b)) {
                    position += block_bytes - (start_position == 0 ? r.start % block_bytes : 0);
                } else {
                    std::uint32_t read_block = b;
                    if (have_table && replacement_of(b, &read_block)) {
                        pgme_debug("Block address %u is a bad block", b);
                        pgme_debug(
                            "Reading the data stored in the replaced block address %u to "
                            "replace the bad block address %u",
                            read_block, b);
                    } else if (!m_bbt_complete && !is_good_block(b)) {
                        pgme_debug("Block address %u is a bad block", b);
                    }
                    for (std::uint32_t pg = page;
                         pg < m_nand_total_page_per_block && position < r.size && ok; ++pg) {
                        const std::uint64_t left = r.size - position;
                        // n counts bus words and nb bytes. With 5 bytes left on a 16-bit bus n is
                        // 3 and nb is 5, so the sixth byte, which is not the child's, is not
                        // compared.
                        const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(
                            half ? P / 2 - column : P - column, (left + wb - 1) / wb));
                        // A child may end inside the last word of a 16-bit bus.
                        const auto nb =
                            static_cast<std::uint32_t>(std::min<std::uint64_t>(n * wb, left));
                        const bool whole = column == 0 && !half;
                        // The header mode works on full pages from column 0 and on pages of at
                        // least 512 words. A verify uses it for the NAND child alone.
                        const bool use_header = !g_npfl_disable_verify_with_header && whole &&
                                                P >= 512 && (examine || !verify || is_c0);
                        const std::uint32_t offset = (whole ? 0 : (half ? P / 2 : 0) + column) * wb;
                        bool read_ok = false;
                        // A page whose codes can't repair it is read again, up to three times in
                        // all, as a read error may not repeat. A failed read itself is not
                        // retried.
                        for (unsigned attempt = 0; attempt < kEccReads && !read_ok; ++attempt) {
                            if (!read_page(read_block, pg, column, half, whole, n, use_header,
                                           buffer)) {
                                ok = false;
                                break;
                            }
                            // Only chunks read whole can be checked.
                            read_ok = !ecc || offset != 0 || check_page_ecc(buffer.data());
                        }
                        if (!ok || !read_ok) {
                            ok = false;
                            break;
                        }
                        const std::uint8_t* got = buffer.data() + offset;
                        const std::uint64_t address = r.start + position;
                        if (examine) {
                            if (examined_c0) {
                                std::copy(got, got + nb, examined.begin() + position);
                            }
                        } else {
                            if (verify) {
                                for (std::uint32_t i = 0; i < nb; ++i) {
                                    // Past the end of the image 0xFF is expected, the same value
                                    // program_pages takes for those bytes.
                                    expected[i] = image != nullptr && address + i < image_bytes
                                                      ? image[address + i]
                                                      : 0xFF;
                                }
                            }
                            if (!compare_read_back(got, expected.data(), nb, address, verify, p)) {
                                ok = false;
                                break;
                            }
                        }
                        position += nb;
                        column = 0;
                        half = false;
                    }
                }
                done += position - start_position;
                set_percent_complete(static_cast<unsigned>(done),
                                     static_cast<unsigned>(total_bytes + 1));
                page = 0;
                column = 0;
                half = false;
            }
            if (is_c0) {
                break;
            }
        }
        // The element is changed only after a full, unstopped examine, so a failed one leaves its
        // old image and flags as they were.
        if (ok && examine && examined_c0 && !get_user_stop()) {
            e->set_sfl(false);
            e->set_has_qpfl_child(false);
            e->set_has_pfl_child(true);
            e->set_has_npfl_child(true);
            e->set_pgme_nrb_start_addr(m_rba_start_address);
            e->set_pgme_nrb_end_addr(m_rba_end_address);
            e->set_pgme_max_nrb_addr(m_nand_density / 8 - 1);
            PGMIO_BITFIELD* bf = e->get_bitfield();
            // An image section of the right size is filled again; otherwise a new one is attached,
            // with 8 bits per examined byte.
            if (bf == nullptr || bf->get_section(m_flash_index) == nullptr ||
                bf->get_section(m_flash_index)->byte_size() != examined.size()) {
                bf = new PGMIO_BITFIELD("Programmer", 8ull * examined.size());
                e->set_bitfield(bf);
            }
            bf->init_sec_bitfield(examined.data(), m_flash_index);
            set_examine_child_mask(e);
        }
    }
    if (ok) {
        set_percent_complete(100);
    }
    return ok;
}
