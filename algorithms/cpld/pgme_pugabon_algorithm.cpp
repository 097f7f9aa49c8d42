/*
 * Erases, programs, checks and reads back on-chip flash over JTAG, scanning the devices of a chain
 * side by side while per-position active flags decide which of them a scan concerns. A run starts
 * with initialize, which identifies the devices, enters ISP and builds the block map that the
 * block operations consult; enter_user_mode writes the done mark and leaves ISP, and end gives the
 * cable back. The key instance uses the same scans without a block map. The speed-mode route
 * instead configures each device in turn and lets logic inside it work on the flash.
 */
#include "cpld/pgme_pugabon_algorithm.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

#include <kelvo/pgm_bit_array.h>
#include <kelvo/pgmio_bitfield.h>
#include <nilagan/japi.h>
#include <pirule/sld.h>
#include <sogavi/thr.h>
#include <zofos/cfg.h>

#include "pgme_error.h"
#include "pgme_messages.h"
#include "pgme_types.h"

namespace {

// The name the invariant texts use.
using DWORD = std::uint32_t;

// Instruction-list indices.
constexpr unsigned kClampCapture = 1;
constexpr unsigned kClampDrive = 2;
constexpr unsigned kIdcode = 3;
constexpr unsigned kEnableIsp = 5;
constexpr unsigned kEnableIspClamp = 6;
constexpr unsigned kLeaveIsp = 7;
constexpr unsigned kAddress = 10;
constexpr unsigned kIscErase = 11;
constexpr unsigned kBgpEnable = 25;
constexpr unsigned kBgpLeave = 26;
constexpr unsigned kIscProgram = 44;
constexpr unsigned kDsmIcbProgram = 45;
constexpr unsigned kDsmClear = 47;
constexpr unsigned kFlashStatus = 48;

// The address register takes a word address, so 23 bits reach 8M words or 32 MB of flash.
constexpr unsigned kAddressBits = 23;
constexpr unsigned kIrCount = 16;
// These waits are in microseconds: 320 after a programmed word, 350000 after an erase or a clear.
// Shortening one lets the next scan arrive while the device is still busy.
constexpr unsigned kWordUs = 320;
constexpr unsigned kEraseUs = 350000;
constexpr unsigned kIspUs = 10000;
constexpr unsigned kBgpUs = 350000;
constexpr unsigned kClampFirstUs = 150000;
constexpr unsigned kClampSecondUs = 1000;
constexpr unsigned kUserModeUs = 20000;
constexpr std::uint32_t kDoneWord = 0xF0A51236;
// This is the value of the 32-bit option fields that a single backup bit stands for. It equals
// kDoneWord, but the two are used independently of each other.
constexpr std::uint32_t kTypeCValue = 0xF0A51236;
// Indices into the per-device block arrays: 0 is the option block, 1 to 5 are the flash blocks and
// 6 is the done mark. The flash constants number them differently, with the option block at 6 and
// the done mark at 8, so build_block_map translates.
constexpr unsigned kIcbBlock = 0;
constexpr unsigned kDoneBlock = 6;
// Start address given to positions that take no part in the run.
constexpr std::uint32_t kNoBlock = 0xFFFFFFFFu;

// The engine receives a pointer to this word and reads it later, so it needs static storage.
const std::uint8_t kErasedWord[4] = {0xFF, 0xFF, 0xFF, 0xFF};

std::string hex8(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Bits count from the low end of each byte: n = 11 is bit 3 of byte 1.
bool bit_of(const std::uint8_t* bytes, unsigned n) {
    return (bytes[n / 8] >> (n % 8)) & 1u;
}

void set_bit_of(std::uint8_t* bytes, unsigned n, bool v) {
    if (v) {
        bytes[n / 8] = static_cast<std::uint8_t>(bytes[n / 8] | (1u << (n % 8)));
    } else {
        bytes[n / 8] = static_cast<std::uint8_t>(bytes[n / 8] & ~(1u << (n % 8)));
    }
}

}  // namespace

// The same class serves the image run and the key run. is_ekp is fixed here and later decides
// whether initialize builds a block map and which entry points assert. No hardware is touched yet.
PGME_PUGABON_ALGORITHM::PGME_PUGABON_ALGORITHM(PGME_PROGRAMMER* owner,
                                               std::vector<PGM_CHAIN_ELEMENT*>* elements,
                                               ZEP_CHAIN* chain, std::uint32_t hardware_id,
                                               bool is_ekp)
    : PGME_ALGORITHM(owner, elements, chain, is_ekp ? "Lokuda EKP" : "Lokuda",
                     "JTAG ISP multi-device Lokuda programming algorithm", "1.0", false),
      m_hardware_id(hardware_id),
      m_is_ekp(is_ekp) {
    set_family(DEV_FAMILY_LOKUDA);
}

// Covers a run that ends without end(), which resets m_engine itself. The close result is dropped
// here, whereas end reports it.
PGME_PUGABON_ALGORITHM::~PGME_PUGABON_ALGORITHM() {
    if (m_engine) {
        m_engine->close_zep_devices(JAPI_ALL);
    }
}

// Helpers ----------------------------------------------------------------------------------

bool PGME_PUGABON_ALGORITHM::engine_ok(ZEP_ERROR code) {
    // Turns an engine code into a bool and reports a failure once. Callers chain it with &&, so
    // the first failing request is the one reported and those after it are not issued.
    if (code != ZEP_OK) {
        report_zep_error(code);
        return false;
    }
    return true;
}

void PGME_PUGABON_ALGORITHM::clear_active() {
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        set_active(p, false);
    }
}

bool PGME_PUGABON_ALGORITHM::any_active() {
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        if (is_active(p)) {
            return true;
        }
    }
    return false;
}

// Loads one position's instruction from the device's own list, so both length and bits follow the
// device. It only prepares the engine; send_instruction does the shifting.
void PGME_PUGABON_ALGORITHM::set_element_instruction(unsigned position, unsigned index) {
    const PGM_BIT_ARRAY& ir = element(position)->instr(index);
    m_engine->set_instruction(ir.n_bits(), ir.get_data_in_dword(0, ir.n_bits()), position);
}

// A position needs both a device match and its active flag, so callers set the flags first. With
// no active position this does nothing and the following scan carries no instruction from here.
void PGME_PUGABON_ALGORITHM::set_instruction(unsigned index, unsigned device) {
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        if (matches(device, p) && is_active(p)) {
            set_element_instruction(p, index);
        }
    }
}

// Puts value into the write buffer with its top bit first. For a 23-bit length and 0x80005, value
// bits 0, 2 and 19 land in buffer bits 22, 20 and 3. The buffer is asserted, so set_dr_access for
// the position comes before this call.
void PGME_PUGABON_ALGORITHM::set_dr_value(unsigned position, unsigned length, std::uint32_t value) {
    std::uint8_t* buffer = m_engine->get_element_write_dr_data(position);
    PGME_ASSERT(buffer != NULL);
    for (unsigned i = 0; i < length && i < 32; ++i) {
        set_bit_of(buffer, length - 1 - i, (value >> i) & 1u);
    }
}

// Completes what the engine has queued. Captured bits are looked at only after it has succeeded.
bool PGME_PUGABON_ALGORITHM::flush_engine() {
    return engine_ok(m_engine->flush());
}

// Finds the device's flash layout and asserts at each step, so callers need no null check. The
// layout comes from the second record listed under the lower-case device name; a list with fewer
// than two records fails the assertion.
const PGMIO_INTERNAL_FLASH_CONSTANTS* PGME_PUGABON_ALGORITHM::flash_constants(
    const PGM_CHAIN_ELEMENT* e) const {
    const PGM_DEVICE* device = e->get_device();
    PGME_ASSERT(device->get_pcf_info() != NULL);
    const auto& records = device->get_pcf_info()->get_pcf_file_info(lower(device->get_name()));
    const PGMIO_PCF_FILE_INFO* pcf = records.size() > 1 ? records[1] : nullptr;
    PGME_ASSERT(pcf != NULL);
    const PGMIO_INTERNAL_FLASH_CONSTANTS* flash_constant = pcf->get_internal_flash_constants();
    PGME_ASSERT(flash_constant != NULL);
    return flash_constant;
}

// Gives null for a position out of range, before initialize has built the map, after end, and in
// the key instance, which has no map.
const PGME_PUGABON_DEVICE_DATA* PGME_PUGABON_ALGORITHM::get_device_data(unsigned position) const {
    return m_data && position < m_elements->size() ? &m_data[position] : nullptr;
}

// Start and finish -----------------------------------------------------------------------

bool PGME_PUGABON_ALGORITHM::initialize(unsigned device) {
    // Drops the engine and map of an earlier run first, so that initialize can be repeated without
    // holding the cable twice.
    end(DEFAULT_STATE);
    m_engine = std::make_unique<JAPI_ENGINE>(m_description, m_chain, m_elements->size(),
                                             ZEP_PACK_STYLE_ALL);
    // The key instance's scans carry key words: none of them goes into the server's log.
    m_engine->set_secret(m_is_ekp);
    // The number of devices the run expects. The identity checks below return how many devices
    // passed, and each count has to equal this one.
    unsigned active_count = 0;
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        if (matches(device, p) && n_active(DEFAULT_STATE, false, false, p) != 0) {
            m_engine->setup_element(p, element(p)->get_device()->get_user_family_type());
            ++active_count;
        }
    }
    PGME_ASSERT(active_count > 0);
    if (!engine_ok(m_engine->open_zep_devices(JAPI_ALL))) {
        return false;
    }
    // The order matters: the IDCODE is confirmed before the chain is put into ISP, and the feature
    // word is read out of flash, which needs ISP. With two devices expected and a mismatch on the
    // second, read_idcode returns 1 and initialize fails. The engine then stays open until end or
    // the destructor.
    if (read_idcode(device, true, true) != active_count || !enter_isp(device) ||
        check_feature_id(device) != active_count) {
        return false;
    }
    // The key run takes its addresses and words from the image, so m_data stays null and
    // block_operation_requested answers false.
    if (m_is_ekp) {
        return true;
    }
    m_data = std::make_unique<PGME_PUGABON_DEVICE_DATA[]>(m_elements->size());
    build_block_map(device);
    return true;
}

// Reads the 32-bit IDCODE of the selected devices in one scan and compares each with its device
// record. It returns how many matched before the first mismatch, or 0 when the transfer failed.
// The two flags are not used.
unsigned PGME_PUGABON_ALGORITHM::read_idcode(unsigned device, bool, bool) {
    m_engine->reset(JAPI_ALL);
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        set_active(p, matches(device, p) && possible(p));
    }
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        if (is_active(p)) {
            set_element_instruction(p, kIdcode);
            // Scans that only read pass 0 as the second number and the full length as the third;
            // scans that only write pass them the other way round.
            m_engine->set_dr_access(32, 0, 32, p);
        }
    }
    if (!engine_ok(m_engine->send_instruction(kIrCount, false)) ||
        !engine_ok(m_engine->send_dr(1)) || !flush_engine()) {
        return 0;
    }
    unsigned count = 0;
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        if (!is_active(p)) {
            continue;
        }
        const std::uint8_t* captured = m_engine->get_element_read_dr_data(p);
        // The first captured byte is the lowest one, whatever the host's byte order: 01 02 03 04
        // gives 0x04030201.
        const std::uint32_t id = static_cast<std::uint32_t>(captured[0]) |
                                 static_cast<std::uint32_t>(captured[1]) << 8 |
                                 static_cast<std::uint32_t>(captured[2]) << 16 |
                                 static_cast<std::uint32_t>(captured[3]) << 24;
        const PGM_JTAG_INFO* info = element(p)->get_device()->jtag_info();
        if (!info->compare_idcode(id)) {
            pgme_post(make_EPGME_DEVICE_IDCODE_ERROR(p + 1, hex8(info->idcode(0).value), hex8(id)));
            // The partial count is the failure signal, because it cannot equal the number
            // initialize expects.
            return count;
        }
        pgme_post(make_IPGME_DISPLAY_IDCODE(p + 1, hex8(id)));
        ++count;
    }
    return count;
}

void PGME_PUGABON_ALGORITHM::overwrite_io_clamp_bit(const PGM_JTAG_BSR* jtag_bsr,
                                                    PGM_BIT_ARRAY& bits, unsigned index,
                                                    bool output_enable, bool output) const {
    // index is a bit number in the boundary vector, where a cell has three bits: index 31 belongs
    // to cell 10, whose bits are 30 to 32. Only the output-enable and output bits of that cell
    // change, and only in the caller's vector; nothing is scanned here.
    PGME_ASSERT(jtag_bsr != NULL);
    PGME_ASSERT(index < jtag_bsr->n_bsr_cells());
    const unsigned cell = index / 3;
    bits.set_bit(3 * cell + jtag_bsr->get_oe_offset(0), output_enable);
    bits.set_bit(3 * cell + jtag_bsr->get_output_offset(0), output);
    pgme_debug("overwrite_io_clamp_bit index=%d bsr_index=%d pin_name=%s oe=%d output=%d",
               static_cast<int>(index), static_cast<int>(cell),
               jtag_bsr->get_pin_name(cell).c_str(), output_enable ? 1 : 0, output ? 1 : 0);
}

// Takes the chain into ISP by one of three ways: background programming, ISP with held I/Os, or
// plain ISP. exit_isp and enter_user_mode read the flags set here to undo the same way.
bool PGME_PUGABON_ALGORITHM::enter_isp(unsigned device) {
    m_engine->reset(JAPI_ALL);
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        set_active(p, false);
        if (matches(device, p) && possible(p)) {
            set_active(p, true);
            if (!m_is_ekp && element(p)->get_back_ground_prog()) {
                m_background_programming = true;
            }
        }
    }
    // One device asking for background programming switches all selected devices to it. This way
    // returns before the I/O capture, so m_isp_clamp_used is not set by it.
    if (m_background_programming) {
        m_in_isp = true;
        set_instruction(kBgpEnable);
        return engine_ok(m_engine->send_instruction(kIrCount, false)) &&
               engine_ok(m_engine->delay(kBgpUs)) && flush_engine();
    }
    // The devices that hold their I/Os through ISP capture them first.
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        set_active(p, false);
        if (m_is_ekp || !matches(device, p) || !possible(p)) {
            continue;
        }
        const PGM_JTAG_BSR* bsr = element(p)->get_jtag_bsr();
        if (bsr != nullptr && bsr->use_isp_clamp()) {
            // From here the active flags mark only the devices that hold their I/Os, and the
            // capture and the reload below work on just those.
            set_active(p, true);
            set_element_instruction(p, kClampCapture);
            // Three bits per boundary cell. The same length is given for writing and reading,
            // since this register is scanned once to capture the pins and once more to load the
            // vector.
            const unsigned bits = 3 * bsr->n_bsr_cells();
            m_engine->set_dr_access(bits, bits, bits, p);
            m_isp_clamp_used = true;
        }
    }
    // Two scans under one instruction: the first brings in the pin states, the second loads the
    // vector made from them. The flush between them is needed because the vector is computed from
    // the captured bytes.
    if (m_isp_clamp_used) {
        if (!engine_ok(m_engine->send_instruction(kIrCount, false)) ||
            !engine_ok(m_engine->send_dr(1)) || !flush_engine()) {
            return false;
        }
        for (unsigned p = 0; p < m_elements->size(); ++p) {
            if (!is_active(p)) {
                continue;
            }
            PGM_CHAIN_ELEMENT* e = element(p);
            const PGM_JTAG_BSR* jtag_bsr = e->get_jtag_bsr();
            PGME_ASSERT(jtag_bsr != NULL);
            const unsigned bits = 3 * jtag_bsr->n_bsr_cells();
            const unsigned n_bytes = (bits + 7) / 8;
            // The element keeps the capture because the engine's buffer is replaced by later
            // scans.
            e->set_isp_clamp_bsr_data(m_engine->get_element_read_dr_data(p), n_bytes);
            PGM_BIT_ARRAY vector(bits);
            vector.set_data_from_bytes(0, e->get_isp_clamp_bsr_data(), bits);
            jtag_bsr->make_bsr_vector(vector, 0);
            // The two special I/Os are held with output enable off while the device is in ISP,
            // whatever the capture showed. release_io_clamp switches them on again at the end.
            const PGMIO_JTAG_CONSTANTS* jc = e->get_pcf_info()->get_tree(0)->get_jtag_constants();
            overwrite_io_clamp_bit(jtag_bsr, vector, jc->m_special_io[0], false, false);
            overwrite_io_clamp_bit(jtag_bsr, vector, jc->m_special_io[1], false, false);
            // The finished vector replaces the raw capture, so load_clamp_vector later starts from
            // what the pins were really held at.
            e->set_isp_clamp_bsr_data(vector.get_base_address(), n_bytes);
            std::memcpy(m_engine->get_element_write_dr_data(p), e->get_isp_clamp_bsr_data(),
                        e->get_isp_clamp_bsr_n_bytes());
        }
        if (!engine_ok(m_engine->send_dr(1)) || !flush_engine()) {
            return false;
        }
    }
    m_engine->reset(JAPI_ALL);
    // Set before the instruction is sent, so a failed entry still gets its exit in
    // enter_user_mode.
    m_in_isp = true;
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        set_active(p, matches(device, p) && possible(p));
        if (!is_active(p)) {
            continue;
        }
        const PGM_JTAG_BSR* bsr = element(p)->get_jtag_bsr();
        // Decided per device: one chain can mix devices that hold their I/Os with devices that do
        // not. The key instance uses the plain instruction throughout.
        const bool clamp = !m_is_ekp && bsr != nullptr && bsr->use_isp_clamp();
        set_element_instruction(p, clamp ? kEnableIspClamp : kEnableIsp);
    }
    return engine_ok(m_engine->send_instruction(kIrCount, false)) &&
           engine_ok(m_engine->delay(kIspUs)) && flush_engine();
}

// Reads the feature word of one device after the other and has the element judge it. It stops at
// the first device that fails, so the count falls short of what initialize expects.
unsigned PGME_PUGABON_ALGORITHM::check_feature_id(unsigned device) {
    m_engine->reset(JAPI_ALL);
    unsigned count = 0;
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        set_active(p, false);
        if (!matches(device, p) || !possible(p)) {
            continue;
        }
        set_active(p, true);
        unsigned width = 0, start = 0;
        flash_constants(element(p))->get_block_info(8, width, start);
        const unsigned flash_width = width;
        // For this block the reported size is a width in bits, and the address below is built from
        // it: 64 gives 0x80005 and 128 gives 0x80009. Another width would have no defined address
        // here, hence the assertion.
        PGME_ASSERT(flash_width == 64 || flash_width == 128);
        m_engine->reset(JAPI_ALL);
        set_element_instruction(p, kAddress);
        m_engine->set_dr_access(kAddressBits, kAddressBits, 0, p);
        set_dr_value(p, kAddressBits, 0x80000u | ((flash_width / 64) << 2) | 1u);
        // A failed request is reported; the read below decides.
        (void)(engine_ok(m_engine->send_instruction(kIrCount, false)) &&
               engine_ok(m_engine->send_dr(1)) && flush_engine());
        // Address and read are separate instructions: the address scanned above selects the word
        // that this scan then captures.
        set_element_instruction(p, PGME_PB_READ_NORMAL);
        m_engine->set_dr_access(32, 0, 32, p);
        bool passed = engine_ok(m_engine->send_instruction(kIrCount, false)) &&
                      engine_ok(m_engine->send_dr(1)) && flush_engine();
        if (passed) {
            const std::uint8_t* c = m_engine->get_element_read_dr_data(p);
            const std::uint32_t word =
                static_cast<std::uint32_t>(c[0]) | static_cast<std::uint32_t>(c[1]) << 8 |
                static_cast<std::uint32_t>(c[2]) << 16 | static_cast<std::uint32_t>(c[3]) << 24;
            passed = element(p)->check_pb_fid(word, true);
        }
        m_engine->reset(JAPI_ALL);
        // The flag is cleared before the next position, so that each device is addressed and read
        // alone.
        set_active(p, false);
        if (!passed) {
            break;
        }
        ++count;
    }
    return count;
}

void PGME_PUGABON_ALGORITHM::build_block_map(unsigned device) {
    // Fills, for each position, where its blocks lie, how long they are and which operations apply
    // to each. Afterwards it derives the figures for progress. The block operations select devices
    // by these masks alone, so a wrong mask here means a block is skipped or touched by mistake.
    PGME_ASSERT(m_data != NULL);
    std::fill(std::begin(m_max_block_byte_size), std::end(m_max_block_byte_size), 0u);
    std::fill(std::begin(m_block_start_percent), std::end(m_block_start_percent), 0u);
    m_total_block_bytes = 0;
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        PGME_PUGABON_DEVICE_DATA& d = m_data[p];
        if (!matches(device, p) || !possible(p)) {
            // Empty masks keep an unselected position out of the block loops, and size 0 makes
            // block_page_operation retire it at once.
            std::fill(std::begin(d.block_op_mask), std::end(d.block_op_mask), 0u);
            std::fill(std::begin(d.block_start_addr), std::end(d.block_start_addr), kNoBlock);
            std::fill(std::begin(d.block_byte_size), std::end(d.block_byte_size), 0u);
            continue;
        }
        const PGM_CHAIN_ELEMENT* e = element(p);
        const PGMIO_INTERNAL_FLASH_CONSTANTS* flash = flash_constants(e);
        unsigned size = 0, start = 0;
        flash->get_block_info(6, size, start);
        // The constants give sizes in bits while the map keeps bytes.
        d.block_byte_size[kIcbBlock] = size / 8;
        d.block_start_addr[kIcbBlock] = start;
        for (unsigned b = 1; b <= 5; ++b) {
            flash->get_block_info(b, size, start);
            d.block_byte_size[b] = size / 8;
            d.block_start_addr[b] = start;
        }
        flash->get_block_info(8, size, start);
        // Unlike the other blocks, this size stays in bits; program_done_words divides it by 8 to
        // get the distance between the two done words.
        d.block_byte_size[kDoneBlock] = size;
        d.block_start_addr[kDoneBlock] = start;
        for (unsigned b = 0; b <= 5; ++b) {
            // The largest size over the chain counts for progress, because the devices work on a
            // block at the same time.
            m_max_block_byte_size[b] = std::max(m_max_block_byte_size[b], d.block_byte_size[b]);
        }
        const std::uint32_t mask = e->get_operation_mask();
        // The device's own mask applies to the option block and to each flash block that exists. A
        // missing block gets 0, so the device's mask alone does not make it look requested.
        d.block_op_mask[kIcbBlock] = mask;
        for (unsigned b = 1; b <= 5; ++b) {
            d.block_op_mask[b] = d.block_byte_size[b] != 0 ? mask : 0;
        }
        d.block_op_mask[kDoneBlock] = 0;
        // On this die, blocks 1 and 2 count as covered by a child once 6144 bytes of them lie
        // inside it, even when the block is longer.
        const bool die_700 = e->get_device()->get_die_type() == 700;
        for (unsigned i = 0; i < e->get_n_children(); ++i) {
            if (e->children()[i].kind != 4) {
                continue;
            }
            const unsigned type = e->get_child_flash_map_type(i);
            if (type != 2 && type != 4 && type != 8) {
                continue;
            }
            // The child's range is half open and its size is given in bits. A child at 0x1000 with
            // 0x40000 bits ends at 0x9000.
            const std::uint64_t child_start = e->get_child_start_addr(i);
            const std::uint64_t child_end = child_start + e->get_child_bitstream_size(i) / 8;
            for (unsigned b = 1; b <= 5; ++b) {
                if (d.block_byte_size[b] == 0) {
                    continue;
                }
                const std::uint64_t length = die_700 && b <= 2 ? 6144 : d.block_byte_size[b];
                // The block must lie wholly inside the child. With a child from 0x1000 to 0x9000,
                // a block at 0x2000 of 0x7000 bytes just fits and one more byte would exclude it.
                // Partly covered blocks keep only the device's own operations.
                if (d.block_start_addr[b] >= child_start &&
                    d.block_start_addr[b] + length <= child_end) {
                    // Operations are added, not replaced, so the device's mask and several
                    // children can contribute to one block.
                    d.block_op_mask[b] |= e->get_child_operation_mask(i);
                }
            }
        }
    }
    std::uint64_t sum = 0;
    for (unsigned b = 1; b <= 5; ++b) {
        sum += m_max_block_byte_size[b];
    }
    m_total_block_bytes = static_cast<std::uint32_t>(sum);
    // With no flash blocks at all no percent can be computed: every block starts at 0.
    std::uint64_t before = 0;
    // A block starts at the share of the bytes before it. Sizes of 10, 10, 20, 30 and 30 KB put
    // block 3 at 20 percent, block 4 at 40 and block 5 at 70; blocks 0 and 1 stay at 0.
    for (unsigned b = 2; b <= 5 && m_total_block_bytes != 0; ++b) {
        before += m_max_block_byte_size[b - 1];
        m_block_start_percent[b] = static_cast<std::uint32_t>(before * 100 / m_total_block_bytes);
    }
}

// Tells whether a selected device has at least one of the given operation bits set in the block
// range. The range is cut at block 5, so the done mark is never considered. Without a map or an
// engine the answer is false.
bool PGME_PUGABON_ALGORITHM::block_operation_requested(std::uint32_t operations, unsigned device,
                                                       unsigned first_block, unsigned last_block) {
    if (!m_data || !m_engine) {
        return false;
    }
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        if (!possible(p) || !matches(device, p)) {
            continue;
        }
        for (unsigned b = first_block; b <= last_block && b <= 5; ++b) {
            if ((m_data[p].block_op_mask[b] & operations) != 0) {
                return true;
            }
        }
    }
    return false;
}

// With no matching device there is nothing to leave, and that counts as success.
bool PGME_PUGABON_ALGORITHM::exit_isp(unsigned device) {
    m_engine->reset(JAPI_ALL);
    bool any = false;
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        set_active(p, matches(device, p) && possible(p));
        any = any || is_active(p);
    }
    if (!any) {
        return true;
    }
    // The leave instruction has to match the way in chosen by enter_isp.
    set_instruction(m_background_programming ? kBgpLeave : kLeaveIsp);
    return engine_ok(m_engine->send_instruction(kIrCount, false)) && flush_engine();
}

bool PGME_PUGABON_ALGORITHM::finish_examine(unsigned device_index) {
    if (device_index >= m_elements->size()) {
        PGME_INTERNAL_ERROR("device_index < UINT(this->device_chain().size())");
    }
    // A failed exit is reported through engine_ok but does not change the result, since the data
    // has been read by then.
    exit_isp(device_index);
    return true;
}

// Closes the cable, then frees the engine and the block map. Calling it again finds no engine and
// returns true; false means that the close itself failed.
bool PGME_PUGABON_ALGORITHM::end(unsigned) {
    bool released = true;
    if (m_engine) {
        released = engine_ok(m_engine->close_zep_devices(JAPI_ALL));
        m_engine.reset();
    }
    m_data.reset();
    return released;
}

// Block operations -------------------------------------------------------------------------

void PGME_PUGABON_ALGORITHM::select_block_start(unsigned block) {
    // Sets the address at all positions, active or not. An unselected position gets kNoBlock,
    // which is not scanned because shift_page_address looks at active positions only.
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        m_data[p].current_address = m_data[p].block_start_addr[block];
    }
}

// Sends each active device its own current address, turned from bytes into words: 0x2000 goes out
// as 0x800. It does not move current_address; the page methods do that themselves.
bool PGME_PUGABON_ALGORITHM::shift_page_address() {
    m_engine->reset(JAPI_ALL);
    set_instruction(kAddress);
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        if (is_active(p)) {
            m_engine->set_dr_access(kAddressBits, kAddressBits, 0, p);
            set_dr_value(p, kAddressBits, m_data[p].current_address >> 2);
        }
    }
    return engine_ok(m_engine->send_instruction(kIrCount, false)) &&
           engine_ok(m_engine->send_dr(1)) && flush_engine();
}

// Addresses a whole block instead of a page: block 3 becomes 0x37FFFF. The largest allowed block,
// 5, gives 0x57FFFF, which still fits the 23 address bits. The option block has no such address
// and is ruled out by the assertion.
bool PGME_PUGABON_ALGORITHM::shift_block_address(unsigned block) {
    const unsigned block_addr = block;
    PGME_ASSERT(block_addr > 0 && block_addr < 6);
    m_engine->reset(JAPI_ALL);
    set_instruction(kAddress);
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        if (is_active(p)) {
            m_engine->set_dr_access(kAddressBits, kAddressBits, 0, p);
            set_dr_value(p, kAddressBits, (block << 20) | 0x7FFFFu);
        }
    }
    return engine_ok(m_engine->send_instruction(kIrCount, false)) &&
           engine_ok(m_engine->send_dr(1)) && flush_engine();
}

// Captures one status bit per active device, and each has to be 1. With no active device it
// returns true, so callers must have the flags right beforehand. A failed transfer returns false
// without any clearing.
bool PGME_PUGABON_ALGORITHM::check_flash_status(bool clear_on_fail) {
    m_engine->reset(JAPI_ALL);
    set_instruction(kFlashStatus);
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        if (is_active(p)) {
            m_engine->set_dr_access(1, 0, 1, p);
        }
    }
    if (!engine_ok(m_engine->send_instruction(kIrCount, false)) ||
        !engine_ok(m_engine->send_dr(1)) || !flush_engine()) {
        return false;
    }
    bool good = true;
    for (unsigned p = 0; p < m_elements->size() && good; ++p) {
        if (is_active(p)) {
            good = (m_engine->get_element_read_dr_data(p)[0] & 1u) != 0;
        }
    }
    if (!good && clear_on_fail) {
        // The clear goes to all active devices, not just to the one whose bit was 0.
        clear_active_devices();
    }
    return good;
}

void PGME_PUGABON_ALGORITHM::clear_active_devices() {
    // A half-written option block or done mark must not start the device: clear it.
    {
        m_engine->reset(JAPI_ALL);
        set_instruction(kAddress);
        for (unsigned p = 0; p < m_elements->size(); ++p) {
            if (is_active(p)) {
                m_engine->set_dr_access(kAddressBits, kAddressBits, 0, p);
            }
        }
        (void)(engine_ok(m_engine->send_instruction(kIrCount, false)) &&
               engine_ok(m_engine->send_dr(1)) && flush_engine());
        // Errors are reported but not returned: the callers are already on a failure path, and the
        // clear is still attempted when the address scan failed.
        set_instruction(kDsmClear);
        (void)(engine_ok(m_engine->send_instruction(kIrCount, false)) &&
               engine_ok(m_engine->delay(kEraseUs)) && flush_engine());
    }
}

// Clears the selected devices through the option-block instruction, so that erase can leave out
// the block-by-block erase for them. With keep_going a failed step is reported and the sequence
// goes on; otherwise the first failure ends it. skip_status leaves out the final status check.
bool PGME_PUGABON_ALGORITHM::run_dsm_clear(bool keep_going, bool skip_status, unsigned device) {
    m_engine->reset(JAPI_ALL);
    set_instruction(kAddress, device);
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        if (matches(device, p) && is_active(p)) {
            m_engine->set_dr_access(kAddressBits, kAddressBits, 0, p);
        }
    }
    bool ok = true;
    // With keep_going the lambda returns true whatever the code was, so the && chain below runs to
    // its end. Without it, the first bad code makes the chain stop before the next request is
    // issued.
    auto step = [&](ZEP_ERROR code) {
        if (ok || keep_going) {
            const bool good = engine_ok(code);
            ok = ok && good;
        }
        return ok || keep_going;
    };
    if (step(m_engine->send_instruction(kIrCount, false)) && step(m_engine->send_dr(1)) &&
        step(m_engine->flush())) {
        set_instruction(kDsmClear, device);
        if (step(m_engine->send_instruction(kIrCount, false)) && step(m_engine->delay(kEraseUs))) {
            // The final flush decides whatever went before it.
            const bool flushed = engine_ok(m_engine->flush());
            ok = keep_going ? flushed : ok && flushed;
        }
    }
    if (!ok) {
        return false;
    }
    return skip_status || check_flash_status(false);
}

// Only active devices get a buffer, zero-filled, and an earlier one is replaced.
void PGME_PUGABON_ALGORITHM::allocate_page_buffers(unsigned bytes) {
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        if (is_active(p)) {
            m_data[p].data = std::make_unique<std::uint8_t[]>(bytes);
        }
    }
}

void PGME_PUGABON_ALGORITHM::free_page_buffers() {
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        m_data[p].data.reset();
    }
}

void PGME_PUGABON_ALGORITHM::report_block_percent(unsigned block, std::uint64_t bytes_done) {
    if (m_total_block_bytes == 0) {
        return;  // no flash blocks: nothing to measure by
    }
    // The multiplication is done in 64 bits because 100 times a size above about 42 MB would
    // overflow 32 bits.
    set_percent_complete(
        m_block_start_percent[block] +
        static_cast<unsigned>(bytes_done * 100 / static_cast<std::uint64_t>(m_total_block_bytes)));
}

// Runs one instruction page by page over a block, on all active devices at once. A device is made
// inactive when its block ends, so after a successful call no flag is left set and callers must
// set them again before further work.
bool PGME_PUGABON_ALGORITHM::block_page_operation(unsigned block, unsigned instruction, bool blank,
                                                  std::uint8_t* exam_data) {
    // These three instructions change the flash, so a buffer for data read back makes no sense
    // with them.
    const bool writes =
        instruction == kIscProgram || instruction == kDsmIcbProgram || instruction == kIscErase;
    if (writes) {
        PGME_ASSERT(exam_data == NULL);
    }
    set_percent_complete(m_block_start_percent[block]);
    select_block_start(block);
    std::uint32_t offset = 0;
    for (;;) {
        // The chunk ends at the page end or where the first active device's block ends, so that
        // no device is scanned past its own block.
        std::uint32_t chunk = PGME_PB_PAGE_BYTES - offset % PGME_PB_PAGE_BYTES;
        bool any = false;
        for (unsigned p = 0; p < m_elements->size(); ++p) {
            if (!is_active(p)) {
                continue;
            }
            // This also drops a device that lacks the block: its size is 0 and it retires at
            // offset 0 before any scan.
            if (offset >= m_data[p].block_byte_size[block]) {
                set_active(p, false);
                continue;
            }
            any = true;
            // Two blocks of 100 and 160 bytes within one page give a chunk of 100 for both
            // devices, then a chunk of 60 for the second alone.
            chunk = std::min(chunk, m_data[p].block_byte_size[block] - offset);
        }
        if (!any) {
            break;
        }
        bool ok = false;
        if (instruction == kIscProgram || instruction == kDsmIcbProgram) {
            ok = program_page(instruction, chunk);
        } else if (instruction == kIscErase) {
            ok = erase_page(chunk);
        } else {
            // exam_data points at the start of the block, so the offset within the block is also
            // the offset in the buffer.
            ok = read_page(instruction, blank, exam_data ? exam_data + offset : nullptr, chunk);
        }
        offset += chunk;
        if (!ok) {
            return false;
        }
        report_block_percent(block, offset);
    }
    // Ends at the largest block size on the chain, so progress meets the start of the next block
    // even when the active devices had shorter blocks.
    report_block_percent(block, m_max_block_byte_size[block]);
    return true;
}

// Erases at the current address of each active device. The byte count does not limit the erase; it
// only moves the address on for the next round.
bool PGME_PUGABON_ALGORITHM::erase_page(unsigned bytes) {
    if (!shift_page_address()) {
        return false;
    }
    m_engine->reset(JAPI_ALL);
    set_instruction(kIscErase);
    if (!engine_ok(m_engine->send_instruction(kIrCount, false)) ||
        !engine_ok(m_engine->delay(kEraseUs)) || !flush_engine()) {
        return false;
    }
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        if (is_active(p)) {
            m_data[p].current_address += bytes;
        }
    }
    return true;
}

// Sends the address once and then a stream of words, relying on the device to step through the
// page. The words are handed over as pointers, so the image and the tails must stay in place until
// the flush.
bool PGME_PUGABON_ALGORITHM::program_page(unsigned instruction, unsigned bytes) {
    if (!shift_page_address()) {
        return false;
    }
    m_engine->reset(JAPI_ALL);
    set_instruction(instruction);
    if (!engine_ok(m_engine->send_instruction(kIrCount, false)) || !flush_engine()) {
        return false;
    }
    m_engine->reset(JAPI_ALL);
    // A word that reaches past the image is completed with erased bytes, which program nothing.
    std::vector<std::array<std::uint8_t, 4>> tails(m_elements->size());
    bool ok = true;
    // Rounded up to whole words: 6 bytes take 2 scans.
    const unsigned words = (bytes + 3) / 4;
    for (unsigned w = 0; w < words && ok; ++w) {
        for (unsigned p = 0; p < m_elements->size(); ++p) {
            if (!is_active(p)) {
                continue;
            }
            const PGMIO_BITFIELD* image = element(p)->get_bitfield();
            const std::uint64_t size = image != nullptr ? image->get_byte_size() : 0;
            // The flash byte address is used directly as the offset in the image.
            const std::uint32_t at = m_data[p].current_address;
            const std::uint8_t* word = kErasedWord;
            // For an image of 10 bytes, address 4 takes its word straight from the image, address
            // 8 gets 2 image bytes and 2 of 0xFF, and address 12 gets the erased word. The sum is
            // formed in 64 bits and cannot wrap.
            if (at + 4ull <= size) {
                word = image->get_base_address() + at;
            } else if (at < size) {
                // One tail per device is enough: the word after a partial one starts past the end
                // of the image, so this buffer is not overwritten before the flush.
                tails[p].fill(0xFF);
                std::memcpy(tails[p].data(), image->get_base_address() + at, size - at);
                word = tails[p].data();
            }
            m_engine->set_dr_write_access_ptr(32, word, p);
            m_data[p].current_address += 4;
        }
        // The wait is requested after each word, not once per page, because the device needs the
        // time before it can take the next word.
        ok = engine_ok(m_engine->send_dr(3)) && engine_ok(m_engine->delay(kWordUs));
        if (ok && get_user_stop()) {
            ok = false;
        }
    }
    if (ok) {
        ok = flush_engine();
    }
    // tails is freed on return, so the engine must not keep pointers into it. This runs on failure
    // and on a user stop as well.
    m_engine->set_dr_write_access_ptr(0, nullptr, JAPI_ALL);
    return ok;
}

// Serves three purposes with the same scans: blank checks for 0xFF, exam_data receives a copy, and
// with neither the bytes are compared with the image. Blank and exam_data exclude each other.
bool PGME_PUGABON_ALGORITHM::read_page(unsigned instruction, bool blank, std::uint8_t* exam_data,
                                       unsigned bytes) {
    if (exam_data != nullptr) {
        PGME_ASSERT(!blank);
    }
    if (!shift_page_address()) {
        return false;
    }
    m_engine->reset(JAPI_ALL);
    set_instruction(instruction);
    if (!engine_ok(m_engine->send_instruction(kIrCount, false)) || !flush_engine()) {
        return false;
    }
    m_engine->reset(JAPI_ALL);
    // A full page per device, although the last chunk of a block may be shorter.
    allocate_page_buffers(PGME_PB_PAGE_BYTES);
    bool ok = true;
    const unsigned words = (bytes + 3) / 4;
    for (unsigned w = 0; w < words && ok; ++w) {
        for (unsigned p = 0; p < m_elements->size(); ++p) {
            if (is_active(p)) {
                // The engine stores word w at byte 4 * w of the device's buffer. The content
                // counts only after the flush below.
                m_engine->set_dr_read_access_ptr(32, m_data[p].data.get() + 4 * w, p);
            }
        }
        ok = engine_ok(m_engine->send_dr(3));
        if (ok && get_user_stop()) {
            ok = false;
        }
    }
    if (ok) {
        ok = flush_engine();
    }
    // Detached before the buffers are freed at the end of the method.
    m_engine->set_dr_read_access_ptr(0, nullptr, JAPI_ALL);
    // The first device that differs ends the loop, so one failure is posted and the devices after
    // it are not examined for this page.
    for (unsigned p = 0; p < m_elements->size() && ok; ++p) {
        if (!is_active(p)) {
            continue;
        }
        PGME_PUGABON_DEVICE_DATA& d = m_data[p];
        PGME_ASSERT(d.data != NULL);
        const std::uint8_t* got = d.data.get();
        bool same = true;
        if (blank) {
            for (unsigned i = 0; i < bytes && same; ++i) {
                same = got[i] == 0xFF;
            }
        } else if (exam_data != nullptr) {
            // There is one target buffer, so several active devices would overwrite each other;
            // examine makes sure that exactly one is active.
            std::memcpy(exam_data, got, bytes);
        } else {
            const PGMIO_BITFIELD* image = element(p)->get_bitfield();
            const std::uint64_t size = image != nullptr ? image->get_byte_size() : 0;
            for (unsigned i = 0; i < bytes && same; ++i) {
                const std::uint64_t at = std::uint64_t{d.current_address} + i;
                // The flash past the end of the image stays erased.
                same = got[i] == (at < size ? image->get_base_address()[at] : 0xFF);
            }
        }
        // Moved on only after the comparison, which uses the address as its base.
        d.current_address += bytes;
        if (!same) {
            pgme_post(
                make_EPGME_OPERATION_FAILED_FOR_DEVICE(blank ? "Blank-Check" : "Verify", p + 1));
            ok = false;
        } else if (get_user_stop()) {
            ok = false;
        }
    }
    // Reached by success, mismatch and user stop alike, as there is no earlier return after the
    // allocation.
    free_page_buffers();
    return ok;
}

bool PGME_PUGABON_ALGORITHM::erase(unsigned device) {
    PGME_ASSERT(!m_is_ekp);
    // Works in two stages: devices whose option block is to be erased or programmed are cleared as
    // a whole, then the remaining devices are erased block by block. A device falls into one stage
    // or the other, not both.
    m_engine->reset(JAPI_ALL);
    if (device != DEFAULT_STATE) {
        pgme_post(make_IPGME_PERFORMING_ERASE_ON_DEVICE(device + 1));
    } else {
        pgme_post(make_IPGME_PERFORMING_ERASE("LOKUDA"));
    }
    bool any = false;
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        const bool full = matches(device, p) &&
                          (m_data[p].block_op_mask[kIcbBlock] & (PGM_OP_ERASE | PGM_OP_PROGRAM));
        set_active(p, full);
        if (full) {
            pgme_debug("PB: DSM_CLEAR device %d", static_cast<int>(p + 1));
            any = true;
        }
    }
    if (any) {
        if (!run_dsm_clear(false, false, device)) {
            // In background programming the failure gets an extra warning next to the error.
            if (m_background_programming) {
                pgme_post(make_WPGME_USERMODE_BACKGROUND_PROG());
            }
            return false;
        }
        // Six steps are counted: the clear and the five flash blocks. When no device needs the
        // clear, its step is passed over and block 1 reports 2 of 6.
        set_percent_complete(1, 6);
    }
    if (get_user_stop()) {
        return false;
    }
    // Off by default, in which case one address and one wait cover a whole block. Switched on,
    // each page gets its own address scan and its own 350 ms wait, which is far slower.
    const bool page_erase = cfg_is_on("PGME_LOKUDA_USE_PAGE_ERASE", false);
    for (unsigned b = 1; b <= 5; ++b) {
        any = false;
        for (unsigned p = 0; p < m_elements->size(); ++p) {
            const PGME_PUGABON_DEVICE_DATA& d = m_data[p];
            // Programming implies erasing, so either operation on the block selects the device.
            const bool on = matches(device, p) &&
                            (d.block_op_mask[kIcbBlock] & (PGM_OP_ERASE | PGM_OP_PROGRAM)) == 0 &&
                            (d.block_op_mask[b] & (PGM_OP_ERASE | PGM_OP_PROGRAM)) != 0;
            set_active(p, on);
            if (on) {
                pgme_debug("PB: ISC_ERASE device %d at block %d", static_cast<int>(p + 1),
                           static_cast<int>(b));
                any = true;
            }
        }
        if (any) {
            bool ok = false;
            if (page_erase) {
                ok = block_page_operation(b, kIscErase, false, nullptr);
            } else if (shift_block_address(b)) {
                m_engine->reset(JAPI_ALL);
                set_instruction(kIscErase);
                ok = engine_ok(m_engine->send_instruction(kIrCount, false)) &&
                     engine_ok(m_engine->delay(kEraseUs)) && flush_engine();
            }
            if (!ok) {
                return false;
            }
        }
        set_percent_complete(b + 1, 6);
        if (get_user_stop()) {
            return false;
        }
    }
    // The last round has normally reported 6 of 6 already, and this avoids sending 100 a second
    // time.
    if (g_last_percent.load() != 100) {
        set_percent_complete(100);
    }
    return true;
}

// Returns 1 or 0, not a number of devices. Blocks are checked in order and the first failing one
// ends the check; the option block is not looked at.
unsigned PGME_PUGABON_ALGORITHM::blank_check(unsigned device) {
    PGME_ASSERT(!m_is_ekp);
    if (device != DEFAULT_STATE) {
        pgme_post(make_IPGME_PERFORMING_BLANK_CHECK_ON_DEVICE(device + 1));
    } else {
        pgme_post(make_IPGME_PERFORMING_BLANK_CHECK());
    }
    bool ok = true;
    for (unsigned b = 1; b <= 5 && ok; ++b) {
        bool any = false;
        for (unsigned p = 0; p < m_elements->size(); ++p) {
            const PGME_PUGABON_DEVICE_DATA& d = m_data[p];
            // A request on the option block's mask covers the device's flash blocks too. A block
            // the device lacks may be selected here but retires before its first scan.
            const bool on =
                matches(device, p) &&
                ((d.block_op_mask[kIcbBlock] | d.block_op_mask[b]) & PGM_OP_BLANK_CHECK);
            set_active(p, on);
            if (on) {
                pgme_debug("PB: BlankCheck device %d at block %d", static_cast<int>(p + 1),
                           static_cast<int>(b));
                any = true;
            }
        }
        if (any) {
            ok = block_page_operation(b, PGME_PB_READ_NORMAL, true, nullptr);
        }
    }
    return ok ? 1 : 0;
}

// Programs a range of blocks, and unlike blank_check and verify it can include the option block.
// background_icb_update passes 0 and 0 to write just that block. A last_block above 5 is cut, so
// the done mark is left to program_done_words.
bool PGME_PUGABON_ALGORITHM::program(unsigned device, unsigned first_block, unsigned last_block) {
    PGME_ASSERT(!m_is_ekp);
    if (device != DEFAULT_STATE) {
        pgme_post(make_IPGME_PERFORMING_PROGRAM_ON_DEVICE(device + 1));
    } else {
        pgme_post(make_IPGME_PERFORMING_PROGRAM());
    }
    bool ok = true;
    for (unsigned b = first_block; b <= last_block && b <= 5 && ok; ++b) {
        bool any = false;
        for (unsigned p = 0; p < m_elements->size(); ++p) {
            const PGME_PUGABON_DEVICE_DATA& d = m_data[p];
            const bool on = matches(device, p) &&
                            ((d.block_op_mask[kIcbBlock] | d.block_op_mask[b]) & PGM_OP_PROGRAM);
            set_active(p, on);
            if (on) {
                pgme_debug("PB: %s device %d at block %d",
                           b == kIcbBlock ? "DSM_ICB_PROGRAM" : "ISC_PROGRAM",
                           static_cast<int>(p + 1), static_cast<int>(b));
                any = true;
            }
        }
        if (!any) {
            continue;
        }
        // The option block has an instruction of its own; flash blocks 1 to 5 share the other one.
        ok = block_page_operation(b, b == kIcbBlock ? kDsmIcbProgram : kIscProgram, false, nullptr);
        if (ok && b == kIcbBlock) {
            // block_page_operation has cleared the flags by now. Without selecting the devices
            // again the status check would look at none and pass.
            for (unsigned p = 0; p < m_elements->size(); ++p) {
                set_active(
                    p, matches(device, p) && (m_data[p].block_op_mask[kIcbBlock] & PGM_OP_PROGRAM));
            }
            ok = check_flash_status(true);
        }
    }
    return ok;
}

// Compares flash blocks 1 to 5 with the image, using the read instruction the caller chose. The
// margin text changes only the message. The option block is not compared.
bool PGME_PUGABON_ALGORITHM::verify(unsigned device, unsigned read_instruction) {
    PGME_ASSERT(!m_is_ekp);
    const char* margin = read_instruction == PGME_PB_READ_HIGH_MARGIN  ? "high-margin "
                         : read_instruction == PGME_PB_READ_LOW_MARGIN ? "low-margin "
                                                                       : "";
    if (device != DEFAULT_STATE) {
        pgme_post(make_IPGME_PERFORMING_VERIFY_ON_DEVICE(margin, device + 1));
    } else {
        pgme_post(make_IPGME_PERFORMING_VERIFY(margin));
    }
    bool ok = true;
    for (unsigned b = 1; b <= 5 && ok; ++b) {
        bool any = false;
        for (unsigned p = 0; p < m_elements->size(); ++p) {
            const PGME_PUGABON_DEVICE_DATA& d = m_data[p];
            const bool on =
                matches(device, p) && ((d.block_op_mask[kIcbBlock] | d.block_op_mask[b]) &
                                       (PGM_OP_PROGRAM | PGM_OP_VERIFY));
            set_active(p, on);
            if (on) {
                pgme_debug("PB: Verify device %d at block %d", static_cast<int>(p + 1),
                           static_cast<int>(b));
                any = true;
            }
        }
        if (any) {
            ok = block_page_operation(b, read_instruction, false, nullptr);
        }
    }
    return ok;
}

// Examine and the option-block backup ------------------------------------------------------

unsigned PGME_PUGABON_ALGORITHM::examine(unsigned device) {
    // Reads one device's flash into a new image and attaches it to the element. It returns the
    // device's position, or DEFAULT_STATE when a read fails. Although DEFAULT_STATE is accepted as
    // the argument, exactly one matching device may have an examine request.
    PGME_ASSERT(!m_is_ekp);
    if (device != DEFAULT_STATE) {
        pgme_post(make_IPGME_PERFORMING_EXAMINE_ON_DEVICE(device + 1));
    } else {
        pgme_post(make_IPGME_PERFORMING_EXAMINE());
    }
    m_engine->reset(JAPI_ALL);
    unsigned count = 0;
    unsigned active = DEFAULT_STATE;
    std::uint64_t device_size = 0;
    std::uint64_t image_size = 0;
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        set_active(p, false);
        if (!matches(device, p) || !block_operation_requested(PGM_OP_EXAMINE, p, 0, 5)) {
            continue;
        }
        set_active(p, true);
        active = p;
        ++count;
        for (unsigned b = 0; b <= 5; ++b) {
            // Two sizes are kept: the sum of the blocks and the end of the furthest one. Blocks of
            // 0x1000 bytes at 0x1000 and 0x2000 bytes at 0x4000 give 0x3000 and 0x6000; only the
            // second is enough to index by address.
            device_size += m_data[p].block_byte_size[b];
            if (m_data[p].block_byte_size[b] != 0) {
                image_size = std::max<std::uint64_t>(
                    image_size,
                    std::uint64_t{m_data[p].block_start_addr[b]} + m_data[p].block_byte_size[b]);
            }
        }
        pgme_debug("PB: Examine device %d of size 0x%08X", static_cast<int>(p + 1),
                   static_cast<unsigned>(device_size));
    }
    PGME_ASSERT(count == 1 && device_size > 0);
    // The image is indexed by flash byte address: it reaches to the end of the last block.
    std::vector<std::uint8_t> image(image_size, 0xFF);
    // The option block is not read here. Its bytes stay 0xFF until build_flash_mapping_text
    // rebuilds them from the backup.
    for (unsigned b = 1; b <= 5; ++b) {
        if (m_data[active].block_byte_size[b] == 0) {
            continue;
        }
        // Needed for each block, because block_page_operation leaves the device inactive.
        set_active(active, true);
        if (!block_page_operation(b, PGME_PB_READ_NORMAL, false,
                                  image.data() + m_data[active].block_start_addr[b])) {
            return DEFAULT_STATE;
        }
    }
    auto* bitfield = new PGMIO_BITFIELD("Programmer", 8 * image_size);
    // Must run before the copy below: besides returning the text, it writes the rebuilt option
    // block into image.
    const std::string flash_mapping = build_flash_mapping_text(active, image.data());
    PGME_ASSERT(flash_mapping.size() > 0);
    std::memcpy(bitfield->get_base_address(), image.data(), image_size);
    bitfield->set_flash_mapping_text(flash_mapping);
    bitfield->set_device_name(element(active)->get_device()->get_name());
    element(active)->set_bitfield(bitfield);
    return active;
}

std::string PGME_PUGABON_ALGORITHM::build_flash_mapping_text(unsigned device, std::uint8_t* image) {
    // Describes the regions as entries of name, start and size in bits, and rebuilds the option
    // block inside the image when a backup is found. The backup also tells how the flash blocks
    // are divided between configuration and user data.
    std::uint8_t* data = image;
    const unsigned active = device;
    PGME_ASSERT(data != NULL);
    if (active >= m_elements->size()) {
        PGME_INTERNAL_ERROR("active < DWORD(this->device_chain().size())");
    }
    const PGME_PUGABON_DEVICE_DATA& d = m_data[active];
    char entry[96];
    // Sizes are stored in bytes and printed in bits: an option block at 0 with 512 bytes reads
    // "bICB 00000000 00001000;".
    std::snprintf(entry, sizeof entry, "bICB %.08X %.08X;", d.block_start_addr[kIcbBlock],
                  d.block_byte_size[kIcbBlock] * 8);
    std::string text = entry;

    // Start of the first present block of a run, and the run's size.
    auto span = [&](unsigned first, unsigned last, std::uint32_t& addr, std::uint32_t& size) {
        // With block 3 missing, block 4 at 0x8000 of 0x2000 bytes and block 5 of 0x1000 bytes, the
        // run is 0x8000 with 0x3000 bytes. Gaps are not counted, so the result describes a region
        // only if the blocks adjoin.
        addr = 0;
        size = 0;
        for (unsigned b = first; b <= last; ++b) {
            if (d.block_byte_size[b] != 0 && size == 0) {
                addr = d.block_start_addr[b];
            }
            size += d.block_byte_size[b];
        }
    };
    unsigned backup_block = 0;
    // The backup is looked for from block 5 down to 3, and the first block with an intact copy
    // wins.
    for (unsigned b : {5u, 4u, 3u}) {
        if (d.block_byte_size[b] != 0 &&
            PGM_CHAIN_ELEMENT::check_icb_backup_integrity(data + d.block_start_addr[b])) {
            backup_block = b;
            break;
        }
    }
    std::uint32_t cfg_addr[2] = {0, 0}, cfg_size[2] = {0, 0};
    unsigned n_cfg = 1;
    std::uint32_t ufm_addr = 0, ufm_size = 0;
    if (backup_block != 0) {
        pgme_debug("PB: Found backup ICB of device %d at block %d", static_cast<int>(active + 1),
                   static_cast<int>(backup_block));
        const PGM_DEVICE* dev = element(active)->get_device();
        PGME_ASSERT(dev->get_pcf_info() != NULL);
        const auto& records = dev->get_pcf_info()->get_pcf_file_info(lower(dev->get_name()));
        const PGMIO_PCF_FILE_INFO* pcf = records.size() > 1 ? records[1] : nullptr;
        PGME_ASSERT(pcf != NULL);
        const std::vector<PGMIO_PCF_OPTIONS>* option_list = pcf->get_options_list();
        PGME_ASSERT(option_list != NULL);

        // Starts as erased flash. Only the bits that become 0 are carried over to the image later.
        std::vector<std::uint8_t> icb(d.block_byte_size[kIcbBlock], 0xFF);
        const std::uint8_t* area = data + d.block_start_addr[backup_block];
        std::uint8_t backup[8];
        for (unsigned k = 0; k < 8; ++k) {
            // The backup area spreads 8 bytes over 16 and the odd ones carry the data: area bytes
            // 1, 3 and 5 become backup bytes 0, 1 and 2.
            backup[k] = area[2 * k + 1];
        }
        const unsigned icb_bits = static_cast<unsigned>(icb.size() * 8);
        auto set_icb = [&](unsigned n, bool v) {
            // Bits beyond the option block's size are dropped instead of written past the buffer.
            if (n < icb_bits) {
                set_bit_of(icb.data(), n, v);
            }
        };
        std::int64_t cfm_add = 0;
        bool dual = false;
        for (const PGMIO_PCF_OPTIONS& o : *option_list) {
            const unsigned backup_addr = o.backup_address;
            const unsigned backup_bit_count = o.backup_bit_count;
            const unsigned icb_bit_count = o.icb_bit_count;
            PGME_ASSERT((backup_addr + backup_bit_count) <= 64);
            // Each id from 1 to 42 falls under one of the four rules below; those left for the
            // last branch are 33 to 35 and 37 to 42. A new id needs a rule before it is let in.
            if (o.id < 1 || o.id > 42) {
                PGME_INTERNAL_ERROR("Unsupported ICB");
            }
            const int id = o.id;
            const bool rule_a = id <= 21 || (id >= 27 && id <= 29);
            const bool rule_b = id == 22 || id == 32 || id == 36;
            const bool rule_c = (id >= 23 && id <= 26) || id == 30 || id == 31;
            if (rule_a) {
                PGME_ASSERT(backup_bit_count == 0);
                // These options have no copy in the backup, so their bits can only be set to 0 or,
                // when marked keep, left erased.
                if (!o.keep) {
                    for (unsigned i = 0; i < icb_bit_count; ++i) {
                        set_icb(o.icb_address + i, false);
                    }
                }
            } else if (rule_b) {
                PGME_ASSERT(backup_bit_count == icb_bit_count);
                for (unsigned i = 0; i < icb_bit_count; ++i) {
                    const bool v = bit_of(backup, backup_addr + i);
                    set_icb(o.icb_address + i, v);
                    if (id == 36 && v) {
                        // Option 36 is also read as a number, low bit first: bits 0 and 1 both set
                        // give 3. It later chooses where the configuration starts.
                        cfm_add += std::int64_t{1} << i;
                    }
                }
            } else if (rule_c) {
                PGME_ASSERT(backup_bit_count == 1 && icb_bit_count == 32);
                const bool on = bit_of(backup, backup_addr);
                for (unsigned i = 0; i < 32; ++i) {
                    // One backup bit stands for 32 option bits: set, it expands to kTypeCValue,
                    // and clear, to all ones, which is the erased state.
                    set_icb(o.icb_address + i, on ? ((kTypeCValue >> i) & 1u) != 0 : true);
                }
            } else {
                PGME_ASSERT(backup_bit_count == 1 && icb_bit_count == 1);
                const bool v = bit_of(backup, backup_addr);
                set_icb(o.icb_address, v);
                // Option 37 tells that the flash holds two configuration images.
                if (id == 37 && v) {
                    dual = true;
                }
            }
        }
        // Every 32-bit group of the option block is stored bit-reversed; only 0 bits are
        // written into what was read.
        std::uint8_t* out = data + d.block_start_addr[kIcbBlock];
        for (unsigned n = 0; n < icb_bits; ++n) {
            if (!bit_of(icb.data(), n)) {
                // Bit 0 goes to bit 31 and bit 33 to bit 62: the group stays and the place within
                // it is mirrored.
                set_bit_of(out, 32 * (n / 32) + 31 - (n % 32), false);
            }
        }
        // Two images: the first is block 5 alone, the second is blocks 3 and 4 together, and
        // blocks 1 and 2 remain for user data.
        if (dual) {
            PGME_ASSERT(m_data[active].block_byte_size[DWORD(PGM_FLASH_BLOCK_CFM2)] > 0 &&
                        m_data[active].block_byte_size[DWORD(PGM_FLASH_BLOCK_CFM1)] > 0 &&
                        m_data[active].block_byte_size[DWORD(PGM_FLASH_BLOCK_CFM0)] > 0 &&
                        m_data[active].block_start_addr[DWORD(PGM_FLASH_BLOCK_CFM2)] > 0 &&
                        m_data[active].block_start_addr[DWORD(PGM_FLASH_BLOCK_CFM1)] > 0 &&
                        m_data[active].block_start_addr[DWORD(PGM_FLASH_BLOCK_CFM0)] > 0);
            n_cfg = 2;
            cfg_addr[0] = d.block_start_addr[5];
            cfg_size[0] = d.block_byte_size[5];
            cfg_addr[1] = d.block_start_addr[3];
            cfg_size[1] = d.block_byte_size[3] + d.block_byte_size[4];
            span(1, 2, ufm_addr, ufm_size);
        } else {
            PGME_ASSERT(cfm_add >= 0 && cfm_add <= 3);
            // With one image, option 36 gives its first block: 0 means 4, 1 means 5, and 2 or 3
            // means 3. The image runs to block 5 and the user area takes what lies before it, so 0
            // gives blocks 4 to 5 and 1 to 3.
            const unsigned first = cfm_add >= 2 ? 3 : cfm_add == 1 ? 5 : 4;
            span(first, 5, cfg_addr[0], cfg_size[0]);
            span(1, first - 1, ufm_addr, ufm_size);
        }
    } else {
        // Without a backup the fixed division is assumed: blocks 3 to 5 for configuration, 1 and 2
        // for user data. The option block in the image stays erased.
        span(3, 5, cfg_addr[0], cfg_size[0]);
        span(1, 2, ufm_addr, ufm_size);
    }
    for (unsigned k = 0; k < n_cfg; ++k) {
        const std::uint32_t addr = cfg_addr[k], size = cfg_size[k];
        // A region that starts at 0 or has no bytes cannot be described, so a device without such
        // blocks stops here.
        PGME_ASSERT(addr > 0 && size > 0);
        std::snprintf(entry, sizeof entry, "%smCFM%u %.08X %.08X;", "", k, addr, size * 8);
        text += entry;
    }
    {
        const std::uint32_t addr = ufm_addr, size = ufm_size;
        PGME_ASSERT(addr > 0 && size > 0);
        std::snprintf(entry, sizeof entry, "tUFM %.08X %.08X;", addr, size * 8);
        text += entry;
    }
    return text;
}

// Concerns devices that program some flash block but not the option block: keeping the option
// block is right only if it matches the image. Such a run may be widened to the whole chip, so
// this has to come before erase and program read the masks.
void PGME_PUGABON_ALGORITHM::check_icb_backups() {
    PGME_ASSERT(!m_is_ekp);
    clear_active();
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        if ((m_data[p].block_op_mask[kIcbBlock] & PGM_OP_PROGRAM) == 0 &&
            block_operation_requested(PGM_OP_PROGRAM, p, 0, 5)) {
            // Exactly one device is active during its check, because read_backup_words scans with
            // instructions for the active positions.
            set_active(p, true);
            check_icb_backup(p);
            set_active(p, false);
        }
    }
}

// Compares the 16 backup bytes in the device with those in the image. If they agree, the requested
// range is left alone; in all other cases, a failed read included, the device is switched to a
// full-chip operation with a warning.
void PGME_PUGABON_ALGORITHM::check_icb_backup(unsigned position) {
    PGM_CHAIN_ELEMENT* e = position < m_elements->size() ? element(position) : nullptr;
    PGME_ASSERT(e != NULL);
    if (e->get_ekp_path().is_empty() && e->is_good_pugabon()) {
        const PGM_FLASH_BLOCK_TYPE block = e->get_icb_backup_block(nullptr, nullptr, nullptr);
        PGME_ASSERT(block != PGM_FLASH_BLOCK_INVALID);
        const std::uint32_t start = m_data[position].block_start_addr[block];
        const std::uint8_t* expected = e->get_bitfield()->get_base_address() + start;
        std::uint8_t stored[16];
        // The image's own copy is tested first, so a bad one costs no scan. Only an intact and
        // identical copy keeps the partial operation.
        if (PGM_CHAIN_ELEMENT::check_icb_backup_integrity(expected) &&
            read_backup_words(position, start, stored) && std::memcmp(stored, expected, 16) == 0) {
            return;
        }
    }
    pgme_post(make_WPGME_ENFORCE_FULLCHIP_OPERATION(position + 1));
    for (unsigned b = 0; b <= 5; ++b) {
        // The option block's mask is included on purpose: it makes erase clear the whole device
        // and program write the option block. Blocks the device lacks still drop out by their size
        // of 0.
        m_data[position].block_op_mask[b] |= PGM_OP_ERASE | PGM_OP_PROGRAM;
    }
}

bool PGME_PUGABON_ALGORITHM::read_backup_words(unsigned position, std::uint32_t address,
                                               std::uint8_t out[16]) {
    // Reads four words, 16 bytes, straight into out. The position must be active already, since
    // the address and the instruction go only to active devices.
    m_data[position].current_address = address;
    if (!shift_page_address()) {
        return false;
    }
    m_engine->reset(JAPI_ALL);
    set_instruction(PGME_PB_READ_NORMAL);
    if (!engine_ok(m_engine->send_instruction(kIrCount, false)) || !flush_engine()) {
        return false;
    }
    m_engine->reset(JAPI_ALL);
    bool ok = true;
    for (unsigned k = 0; k < 4 && ok; ++k) {
        m_engine->set_dr_read_access_ptr(32, out + 4 * k, position);
        ok = engine_ok(m_engine->send_dr(1));
    }
    // out holds the words only after this flush.
    ok = ok && flush_engine();
    // out belongs to the caller and may be gone later, so the engine must let go of it, also after
    // a failure.
    m_engine->set_dr_read_access_ptr(0, nullptr, position);
    return ok;
}

// User mode and the I/O clamp ----------------------------------------------------------------

bool PGME_PUGABON_ALGORITHM::program_done_words(unsigned mode) {
    // Writes one of the two done words. Mode 0 starts at the done block and, on success, moves the
    // address on; mode 1 writes wherever that left it. Hence the calls must come as 0 and then 1.
    PGME_ASSERT(mode == 0 || mode == 1);
    if (mode == 0) {
        select_block_start(kDoneBlock);
    }
    if (!shift_page_address()) {
        return false;
    }
    m_engine->reset(JAPI_ALL);
    set_instruction(kDsmIcbProgram);
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        if (is_active(p)) {
            m_engine->set_dr_access(32, 32, 0, p);
            // set_dr_value puts the top bit first here too, as with addresses.
            set_dr_value(p, 32, kDoneWord);
        }
    }
    if (!engine_ok(m_engine->send_instruction(kIrCount, false)) ||
        !engine_ok(m_engine->send_dr(3)) || !engine_ok(m_engine->delay(kWordUs)) ||
        !flush_engine()) {
        return false;
    }
    // A bad status clears the active devices at once, so a failed done word does not stay behind.
    if (!check_flash_status(true)) {
        return false;
    }
    if (mode == 0) {
        for (unsigned p = 0; p < m_elements->size(); ++p) {
            if (is_active(p)) {
                // The size is in bits: 64 moves the address on by 8 bytes to the second word.
                m_data[p].current_address += m_data[p].block_byte_size[kDoneBlock] / 8;
            }
        }
    }
    return true;
}

// Closes a run whose result so far is ok. The done mark is written only after success, but ISP is
// left in either case, so that a failed run does not leave the devices stuck in it.
bool PGME_PUGABON_ALGORITHM::enter_user_mode(bool ok, unsigned device) {
    bool result = ok;
    if (ok && m_data && block_operation_requested(PGM_OP_PROGRAM, DEFAULT_STATE, 0, 5)) {
        bool any = false;
        for (unsigned p = 0; p < m_elements->size(); ++p) {
            // Only devices whose option block was programmed get the mark. A run limited to some
            // flash blocks keeps the one already there.
            const bool on =
                matches(device, p) && (m_data[p].block_op_mask[kIcbBlock] & PGM_OP_PROGRAM) != 0;
            set_active(p, on);
            any = any || on;
        }
        if (any) {
            result = program_done_words(0) && program_done_words(1);
            if (!result) {
                // One done word without the other: the device must not start half marked.
                for (unsigned p = 0; p < m_elements->size(); ++p) {
                    set_active(p, matches(device, p) &&
                                      (m_data[p].block_op_mask[kIcbBlock] & PGM_OP_PROGRAM) != 0);
                }
                // A word may still be being written: the clear is refused while it is.
                (void)engine_ok(m_engine->delay(kWordUs));
                clear_active_devices();
            }
        }
    }
    if (m_in_isp && m_engine) {
        // A device that did not leave ISP or get its I/Os back has not started: that fails.
        const bool left = exit_isp(device);
        // Evaluated even when the exit failed, so that the I/Os are given back regardless. Both
        // results then count.
        const bool released = !m_isp_clamp_used || release_io_clamp(device);
        result = result && left && released;
    }
    return result;
}

// Builds the boundary vector for each active device from the state its I/Os were held at, with the
// two special I/Os set as asked. It only fills the write buffers; the caller scans them. The saved
// state is not changed, so a second call starts from the same base.
void PGME_PUGABON_ALGORITHM::load_clamp_vector(bool first_enable, bool first_output,
                                               bool second_enable, bool second_output) {
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        if (!is_active(p)) {
            continue;
        }
        PGM_CHAIN_ELEMENT* e = element(p);
        const PGM_JTAG_BSR* jtag_bsr = e->get_jtag_bsr();
        const unsigned length = 3 * jtag_bsr->n_bsr_cells();
        // Has to come before the write buffer is fetched below, as it sets the scan's length.
        m_engine->set_dr_access(length, length, length, p);
        // The stored vector was made for this length in enter_isp; another size would mean copying
        // wrong cells.
        PGME_ASSERT(((length + 7) / 8) == e->get_isp_clamp_bsr_n_bytes());
        PGM_BIT_ARRAY vector(length);
        vector.set_data_from_bytes(0, e->get_isp_clamp_bsr_data(), length);
        jtag_bsr->make_bsr_vector(vector, 0);
        const PGMIO_JTAG_CONSTANTS* jc = e->get_pcf_info()->get_tree(0)->get_jtag_constants();
        overwrite_io_clamp_bit(jtag_bsr, vector, jc->m_special_io[0], first_enable, first_output);
        overwrite_io_clamp_bit(jtag_bsr, vector, jc->m_special_io[1], second_enable, second_output);
        std::memcpy(m_engine->get_element_write_dr_data(p), vector.get_base_address(),
                    (length + 7) / 8);
    }
}

bool PGME_PUGABON_ALGORITHM::release_io_clamp(unsigned) {
    // The argument is not used: all possible devices that hold their I/Os are released together.
    m_engine->reset(JAPI_ALL);
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        const PGM_JTAG_BSR* bsr = possible(p) ? element(p)->get_jtag_bsr() : nullptr;
        set_active(p, !m_is_ekp && bsr != nullptr && bsr->use_isp_clamp());
        if (is_active(p)) {
            set_element_instruction(p, kClampDrive);
        }
    }
    // First special I/O off, second high; then both high.
    load_clamp_vector(false, false, true, true);
    bool ok = engine_ok(m_engine->send_instruction(kIrCount, false)) &&
              engine_ok(m_engine->send_dr(1)) && flush_engine() &&
              engine_ok(m_engine->delay(kClampFirstUs));
    if (ok) {
        // Needs no new instruction, since the one for driving the pins is still loaded; only the
        // vector changes.
        load_clamp_vector(true, true, true, true);
        ok = engine_ok(m_engine->send_dr(1)) && flush_engine() &&
             engine_ok(m_engine->delay(kClampSecondUs));
    }
    // With user setting 85 on, the wait is the number in setting 86, or 0 if that is absent.
    // Otherwise it is 20000 microseconds. A negative number is raised to 0 before it becomes
    // unsigned.
    const int delay = cfg_user_ini_is_on(85, false) ? cfg_get_user_ini_int_value(86, 0)
                                                    : static_cast<int>(kUserModeUs);
    pgme_debug("PB ISP Clamp enter user mode delay %d us in PGM", delay);
    if (ok) {
        ok = engine_ok(m_engine->delay(static_cast<unsigned>(std::max(delay, 0))));
    }
    // Comes after the waits, and also when a step failed.
    m_engine->reset(JAPI_ALL);
    return ok;
}

// Key programming ------------------------------------------------------------------------------

namespace {

// The key data of an element's image, each of its size (null when the image has none).
const std::uint8_t* key_area(const PGM_CHAIN_ELEMENT* e, int which) {
    // Returns pointers into the element's image, not copies, so they live as long as the image
    // does. The callers read 3 bytes of area 0, 16 bytes of area 1 and 128 bytes of area 2.
    const PGMIO_BITFIELD* image = e->get_bitfield();
    if (image == nullptr) {
        return nullptr;
    }
    switch (which) {
        case 0:
            return image->get_pb_ekp_backup_address();
        case 1:
            return image->get_pb_ekp_backup_data();
        default:
            return image->get_pb_ekp_icb_data();
    }
}

}  // namespace

bool PGME_PUGABON_ALGORITHM::program_ekp(unsigned device) {
    // Clears the devices, writes and verifies the backup words, writes the option-block words and
    // leaves ISP. The result needs all parts to succeed, yet a failure in the first parts does not
    // stop the last two.
    PGME_ASSERT(m_is_ekp);
    if (g_last_percent.load() != 0) {
        set_percent_complete(0);
    }
    if (device != DEFAULT_STATE) {
        pgme_post(make_IPGME_PERFORMING_PROGRAM_ON_DEVICE(device + 1));
    } else {
        pgme_post(make_IPGME_PERFORMING_PROGRAM());
    }
    unsigned count = 0;
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        set_active(p, false);
        if (matches(device, p) && possible(p)) {
            pgme_debug("EKP PB: activation on %d", static_cast<int>(p + 1));
            set_active(p, true);
            ++count;
        }
    }
    // Without a selected device the scans below would do nothing and still look successful.
    PGME_ASSERT(count > 0);
    // A user stop skips the backup steps as a failure would.
    bool ok = run_dsm_clear(false, false, device);
    if (ok) {
        set_percent_complete(1, 4);
        ok = !get_user_stop() && shift_key_backup_address() && write_key_backup();
    }
    if (ok) {
        set_percent_complete(2, 4);
        // The address is sent again because writing has moved the device past the words that are
        // now to be read.
        ok = !get_user_stop() && shift_key_backup_address() && verify_key_backup();
    }
    if (ok) {
        set_percent_complete(3, 4);
    }
    // The option-block words go in whatever happened to the backup.
    m_engine->reset(JAPI_ALL);
    set_instruction(kAddress, device);
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        if (matches(device, p) && is_active(p)) {
            m_engine->set_dr_access(kAddressBits, kAddressBits, 0, p);
        }
    }
    // A failure in this chain skips its remaining steps; a bad status at its end clears the
    // devices.
    bool icb = engine_ok(m_engine->send_instruction(kIrCount, false)) &&
               engine_ok(m_engine->send_dr(1)) && flush_engine() && write_key_icb_data() &&
               check_flash_status(true);
    if (icb) {
        set_percent_complete(4, 4);
    }
    m_engine->reset(JAPI_ALL);
    // Sent after failures too, so that the devices do not remain in ISP.
    set_instruction(kLeaveIsp, device);
    const bool left = engine_ok(m_engine->send_instruction(kIrCount, false)) && flush_engine();
    return ok && icb && left;
}

bool PGME_PUGABON_ALGORITHM::shift_key_backup_address() {
    m_engine->reset(JAPI_ALL);
    set_instruction(kAddress);
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        if (!is_active(p)) {
            continue;
        }
        const std::uint8_t* addr = key_area(element(p), 0);
        PGME_ASSERT(addr != NULL);
        m_engine->set_dr_access(kAddressBits, kAddressBits, 0, p);
        // Three bytes hold the 23 bits. They are copied as they are, without the mirroring of
        // set_dr_value, so the image must supply them in scan order.
        std::memcpy(m_engine->get_element_write_dr_data(p), addr, 3);
    }
    return engine_ok(m_engine->send_instruction(kIrCount, false)) &&
           engine_ok(m_engine->send_dr(1)) && flush_engine();
}

// Sends a number of words from one key area to each active device. The address must have been
// shifted in before the call.
bool PGME_PUGABON_ALGORITHM::write_key_words(unsigned instruction, int area, unsigned words) {
    m_engine->reset(JAPI_ALL);
    set_instruction(instruction);
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        if (is_active(p)) {
            m_engine->set_dr_access(32, 32, 0, p);
        }
    }
    if (!engine_ok(m_engine->send_instruction(kIrCount, false)) || !flush_engine()) {
        return false;
    }
    bool ok = true;
    for (unsigned k = 0; k < words && ok; ++k) {
        for (unsigned p = 0; p < m_elements->size(); ++p) {
            if (!is_active(p)) {
                continue;
            }
            const std::uint8_t* data = key_area(element(p), area);
            PGME_ASSERT(data != NULL);
            // The word is copied into the engine's own buffer, which the next round reuses. That
            // is why each word is flushed here, whereas program_page queues pointers and flushes
            // once.
            std::memcpy(m_engine->get_element_write_dr_data(p), data + 4 * k, 4);
        }
        ok = engine_ok(m_engine->send_dr(3)) && flush_engine() &&
             engine_ok(m_engine->delay(kWordUs)) && flush_engine();
    }
    // The words must not stay in the engine's buffers.
    m_engine->reset(JAPI_ALL);
    return ok;
}

bool PGME_PUGABON_ALGORITHM::write_key_backup() {
    // Four words are the same 16 bytes that verify_key_backup reads back.
    return write_key_words(kIscProgram, 1, 4);
}

bool PGME_PUGABON_ALGORITHM::write_key_icb_data() {
    return write_key_words(kDsmIcbProgram, 2, 32);
}

// Reads the four backup words back and compares them one at a time, each after its own flush,
// because the read buffer is used again for the next word. A mismatch gives false without a
// message.
bool PGME_PUGABON_ALGORITHM::verify_key_backup() {
    m_engine->reset(JAPI_ALL);
    set_instruction(PGME_PB_READ_NORMAL);
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        if (is_active(p)) {
            m_engine->set_dr_access(32, 0, 32, p);
        }
    }
    if (!engine_ok(m_engine->send_instruction(kIrCount, false)) || !flush_engine()) {
        return false;
    }
    bool ok = true;
    for (unsigned k = 0; k < 4 && ok; ++k) {
        ok = engine_ok(m_engine->send_dr(3)) && flush_engine();
        for (unsigned p = 0; p < m_elements->size() && ok; ++p) {
            if (!is_active(p)) {
                continue;
            }
            const std::uint8_t* data = key_area(element(p), 1);
            const std::uint8_t* read_data = m_engine->get_element_read_dr_data(p);
            PGME_ASSERT(data != NULL && read_data != NULL);
            ok = std::memcmp(read_data, data + 4 * k, 4) == 0;
        }
    }
    m_engine->reset(JAPI_ALL);
    return ok;
}

// Speed mode ---------------------------------------------------------------------------------

// The library's exported C entry point (pgme_export.h), called as any host calls it: a run of
// its own that configures one device of the cable's chain.
extern "C" bool pgme_program_device_in_chain(unsigned long hardware_id, unsigned device_index,
                                             const char* file_or_image, unsigned* percent,
                                             unsigned operation_mask, unsigned long* sram_result);

namespace {

constexpr std::uint8_t kPbIpNodeId = 24;
// Instruction numbers understood by the node inside the device, unrelated to the JTAG instruction
// indices above.
constexpr unsigned kIpStart = 10;
constexpr unsigned kIpOperation = 5;
constexpr unsigned kIpAddress = 1;
constexpr unsigned kIpData = 2;
constexpr unsigned kIpStatus = 3;
constexpr unsigned kIpWait = 6;
constexpr unsigned kIpInfo = 4;
// These bits can be combined: 0xD erases, programs and verifies in one pass. ip_program_block
// sends them as a 4-bit value.
constexpr unsigned kIpErase = 0x1;
constexpr unsigned kIpBlankCheck = 0x2;
constexpr unsigned kIpProgram = 0x4;
constexpr unsigned kIpVerify = 0x8;
// A depth of 2^10 words leaves 10 bits for the chunk counter, a depth of 2^12 leaves 8.
constexpr unsigned kIpCounterSpan = 20;  // counter bits + depth
constexpr unsigned kIpAttempts = 3;
constexpr unsigned kIpStatusRetries = 3;
constexpr unsigned kIpMaxWaits = 100;
constexpr unsigned kKeepFileOperations = 0xFFFFFFFFu;

// Low bit first within 32-bit words: n = 35 is bit 3 of word 1.
bool bit_of_words(const std::vector<std::uint32_t>& words, unsigned n) {
    return (words[n / 32] >> (n % 32)) & 1u;
}

// Gives one name for a combined operation, by rank: erase, program and verify together are called
// "Program".
const char* ip_operation_name(unsigned operation) {
    if (operation & kIpProgram) {
        return "Program";
    }
    if (operation & kIpVerify) {
        return "Verify";
    }
    return operation & kIpBlankCheck ? "Blank-Check" : "Erase";
}

}  // namespace

// Decides whether the whole chain can take the speed-mode route. It reads flags and masks that
// initialize sets, so it has to be asked after that. One unsuitable device or request sends all
// devices down the ordinary route.
bool PGME_PUGABON_ALGORITHM::can_use_speedmode_image() {
    if (m_is_ekp || m_background_programming || m_isp_clamp_used) {
        return false;
    }
    if (block_operation_requested(PGM_OP_EXAMINE, DEFAULT_STATE, 0, 5) ||
        !cfg_is_on("PGM_LOKUDA_POF_SPEEDMODE", true)) {
        return false;
    }
    // An erase with nothing else to do is left to the ordinary route.
    if (block_operation_requested(PGM_OP_ERASE, DEFAULT_STATE, 0, 5) &&
        !block_operation_requested(PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_BLANK_CHECK,
                                   DEFAULT_STATE, 0, 5)) {
        return false;
    }
    for (unsigned p = 0; p < m_elements->size(); ++p) {
        std::string path;
        if (possible(p) &&
            !PGM_CHAIN_ELEMENT::get_pof_speedmode_image(element(p)->get_device(), path)) {
            return false;
        }
    }
    return true;
}

bool PGME_PUGABON_ALGORITHM::program_with_speedmode_image(unsigned device) {
    // Works on one device at a time. blocks_ok tells a failed flash operation apart from a failure
    // of the device or the cable; either one ends the loop.
    PGME_ASSERT(!m_is_ekp && m_engine != NULL && m_data != NULL);
    // The SRAM configuration uses the cable by itself. A device that cannot be unlocked is
    // closed anyway (reported).
    (void)engine_ok(m_engine->close_zep_devices(JAPI_ALL));
    // The devices are no longer in ISP by way of enter_isp, so enter_user_mode must not try to
    // leave it.
    m_in_isp = false;
    clear_active();
    bool devices_ok = true;
    bool blocks_ok = true;
    for (unsigned p = 0; p < m_elements->size() && devices_ok && blocks_ok; ++p) {
        if (!matches(device, p) || n_active(DEFAULT_STATE, false, false, p) == 0) {
            continue;
        }
        set_active(p, true);
        devices_ok = speedmode_device(p, blocks_ok);
        set_active(p, false);
        if (devices_ok && get_user_stop()) {
            devices_ok = false;
        }
    }
    return devices_ok && blocks_ok;
}

// Gives back whichever handles are not 0, the node before the hub it belongs to. A close that
// fails twice is reported and makes the result false; zero handles are skipped, so it can follow a
// failed open.
bool PGME_PUGABON_ALGORITHM::release_ip_node(int hub, int node) {
    bool ok = true;
    auto twice = [&](SLD_ERROR (*close)(std::uint32_t), int handle) {
        if (handle != 0 && close(static_cast<std::uint32_t>(handle)) != SLD_OK) {
            // Given back on the second try, or reported.
            if (const SLD_ERROR code = close(static_cast<std::uint32_t>(handle)); code != SLD_OK) {
                report_sld_error(code);
                ok = false;
            }
        }
    };
    if (node != 0) {
        (void)sld_node_unlock(static_cast<std::uint32_t>(node));  // the close releases it too
    }
    twice(&sld_node_close, node);
    twice(&sld_hub_close, hub);
    return ok;
}

// Finds and opens the flash node in one device, filling hub and node. Callers pass the handles to
// release_ip_node even after a failure, since one of them may have been set. second affects only
// the log text.
bool PGME_PUGABON_ALGORITHM::open_ip_node(unsigned position, bool second, int& hub, int& node) {
    const SLD_ERROR code = JAPI::open_sld_node(m_chain, hub, node, position,
                                               static_cast<std::uint32_t>(m_elements->size()),
                                               kPbIpNodeId, true, true, nullptr, nullptr);
    const int found = code == SLD_OK ? 1 : 0;
    if (second) {
        pgme_debug("PB IP: Device %d: Second detection %d", static_cast<int>(position + 1), found);
    } else {
        pgme_debug("PB IP: Device %d: First detection %d ", static_cast<int>(position + 1), found);
    }
    if (code == SLD_ERR_NO_NODE) {
        pgme_post(make_EPGME_DEVICE_SLD_ERROR(position + 1));
    } else if (code != SLD_OK) {
        report_sld_error(code);
    }
    return code == SLD_OK;
}

// Configures the device with an image containing the flash node, makes sure that the node answers,
// works on the blocks and cleans up. A failure before the device is opened returns at once,
// without a clean-up.
bool PGME_PUGABON_ALGORITHM::speedmode_device(unsigned position, bool& blocks_ok) {
    PGM_CHAIN_ELEMENT* e = element(position);
    std::string filepath;
    if (!PGM_CHAIN_ELEMENT::get_pof_speedmode_image(e->get_device(), filepath)) {
        PGME_INTERNAL_ERROR(
            "PGM_CHAIN_ELEMENT::get_pof_speedmode_image(element->get_device(), filepath)");
    }
    unsigned percent = 0;
    unsigned long sram_result = 0;
    if (!pgme_program_device_in_chain(m_hardware_id, position, filepath.c_str(), &percent,
                                      kKeepFileOperations, &sram_result) ||
        get_user_stop()) {
        return false;
    }
    // This first detection only proves that the node is there. It is released again before the
    // engine opens the same device.
    int hub = 0, node = 0;
    const bool found = open_ip_node(position, false, hub, node);
    const bool released = release_ip_node(hub, node);
    if (!found || !released || get_user_stop()) {
        return false;
    }
    m_engine->setup_element(position, e->get_device()->get_user_family_type());
    if (!engine_ok(m_engine->open_zep_devices(position))) {
        return false;
    }
    // From here on the device is open and gets its clean-up.
    const bool ok = speedmode_blocks(position, sram_result, blocks_ok);
    // Runs whether or not the blocks succeeded, and is told of a failure so that it can clear the
    // device.
    const bool clean = speedmode_clean_up(position, !ok);
    return ok && clean;
}

bool PGME_PUGABON_ALGORITHM::speedmode_blocks(unsigned position, unsigned long sram_result,
                                              bool& blocks_ok) {
    // First brings the option block up to date by JTAG, then opens the node and lets it handle
    // each flash block. The two cannot overlap: background_icb_update closes the device before the
    // node is opened.
    PGME_PUGABON_DEVICE_DATA& d = m_data[position];
    // The SRAM configuration cleared the option block: a range of blocks cannot be kept.
    if ((sram_result & 1u) != 0 && (d.block_op_mask[kIcbBlock] & PGM_OP_PROGRAM) == 0 &&
        block_operation_requested(PGM_OP_PROGRAM, position, 0, 5)) {
        pgme_post(make_WPGME_ENFORCE_FULLCHIP_OPERATION(position + 1));
        for (unsigned b = 0; b <= 5; ++b) {
            d.block_op_mask[b] |= PGM_OP_ERASE | PGM_OP_PROGRAM;
        }
    }
    // Taken after the masks may have been widened above, so the decisions below include that
    // change.
    const std::uint32_t icb = d.block_op_mask[kIcbBlock];
    if (!background_icb_update(position, kBgpEnable, (icb & (PGM_OP_ERASE | PGM_OP_PROGRAM)) != 0,
                               (icb & PGM_OP_PROGRAM) != 0) ||
        get_user_stop()) {
        return false;
    }
    int hub = 0, node = 0;
    if (!open_ip_node(position, true, hub, node)) {
        // The failed open may have left a handle, which must not stay locked.
        release_ip_node(hub, node);
        return false;
    }
    const auto n = static_cast<std::uint32_t>(node);
    std::uint32_t info = 0;
    SLD_ERROR code = sld_node_access_ir(n, kIpStart, nullptr, 0);
    if (code == SLD_OK) {
        code = sld_node_access_ir(n, kIpInfo, nullptr, 0);
    }
    if (code == SLD_OK) {
        code = sld_node_access_dr(n, 32, nullptr, &info, 0);
    }
    if (code == SLD_OK) {
        code = sld_node_flush(n);  // the capture is valid from here
    }
    bool ok = code == SLD_OK;
    if (!ok) {
        report_sld_error(code);
    }
    // The low byte is the number of memories and the next one the logarithm of their depth: 0x0A02
    // means 2 memories of 1024 words each.
    const unsigned memory_count = info & 0xFFu;
    const unsigned depth_log2 = (info >> 8) & 0xFFu;
    if (ok) {
        pgme_debug("PB IP: Device %d: Memory Count %d, Memory Depth %d",
                   static_cast<int>(position + 1), static_cast<int>(memory_count),
                   depth_log2 < 32 ? static_cast<int>(1u << depth_log2) : 0);
        // An IP that reports no memory or a depth its counter cannot follow is not ours.
        if (memory_count == 0 || depth_log2 >= kIpCounterSpan) {
            pgme_post(make_EPGME_DEVICE_SLD_ERROR(position + 1));
            ok = false;
        }
    }
    std::uint64_t total = 0;
    for (unsigned b = 0; b <= 5; ++b) {
        // The option block counts too, since the total serves only to scale progress.
        total += d.block_byte_size[b];
    }
    for (unsigned b = 1; b <= 5 && ok; ++b) {
        if (d.block_byte_size[b] == 0) {
            continue;
        }
        const std::uint32_t mask = d.block_op_mask[b];
        unsigned operation = 0;
        // When the option block was to be erased or programmed, the clear has already emptied the
        // device and a block erase would be wasted time.
        if ((mask & (PGM_OP_ERASE | PGM_OP_PROGRAM)) != 0 &&
            (icb & (PGM_OP_ERASE | PGM_OP_PROGRAM)) == 0) {
            operation |= kIpErase;
        }
        if (mask & PGM_OP_BLANK_CHECK) {
            operation |= kIpBlankCheck;
        }
        if (mask & PGM_OP_PROGRAM) {
            operation |= kIpProgram;
        }
        // Programming brings its own verify, as on the ordinary route.
        if (mask & (PGM_OP_PROGRAM | PGM_OP_VERIFY)) {
            operation |= kIpVerify;
        }
        if (operation == 0) {
            continue;
        }
        // The block's start address, as a share of the total, is where its progress begins. The
        // product is formed in 64 bits.
        const auto base = static_cast<unsigned>(std::uint64_t{d.block_start_addr[b]} * 100 / total);
        bool done = false;
        for (unsigned attempt = 0; attempt < kIpAttempts && !done; ++attempt) {
            pgme_debug("PB IP: Device %d: Block %d operation e%d b%d p%d v%d - retry %d",
                       static_cast<int>(position + 1), static_cast<int>(b),
                       (operation & kIpErase) ? 1 : 0, (operation & kIpBlankCheck) ? 1 : 0,
                       (operation & kIpProgram) ? 1 : 0, (operation & kIpVerify) ? 1 : 0,
                       static_cast<int>(attempt));
            done = ip_program_block(n, position, b, memory_count, depth_log2,
                                    static_cast<std::uint32_t>(total / 4), base, operation);
            // A program that failed may have met written cells: the retries erase first.
            if (!done && attempt == 0 && (operation & kIpProgram) != 0) {
                operation |= kIpErase;
            }
        }
        if (!done) {
            // The IP says nothing of its own: the device is named here.
            pgme_post(
                make_EPGME_OPERATION_FAILED_FOR_DEVICE(ip_operation_name(operation), position + 1));
            // Both flags are needed: ok ends the loop over the blocks, blocks_ok ends the loop
            // over the devices in program_with_speedmode_image.
            blocks_ok = false;
            ok = false;
        } else if (get_user_stop()) {
            ok = false;
        }
    }
    // Reached after success, a failed block and a bad node description alike, so the node is
    // released in each case.
    const bool released = release_ip_node(hub, node);
    return ok && released;
}

bool PGME_PUGABON_ALGORITHM::speedmode_clean_up(unsigned position, bool failed) {
    // Sets the device up again because background_icb_update ended by closing it.
    m_engine->setup_element(position, element(position)->get_device()->get_user_family_type());
    if (!engine_ok(m_engine->open_zep_devices(position))) {
        return false;
    }
    set_active(position, true);
    m_engine->reset(JAPI_ALL);
    set_instruction(kEnableIsp, position);
    bool ok = engine_ok(m_engine->send_instruction(kIrCount, false)) &&
              engine_ok(m_engine->delay(kBgpUs)) && flush_engine();
    // Only a device whose option block was to be programmed is cleared. For a partial operation
    // the rest of the flash is kept as it was.
    if (ok && failed && (m_data[position].block_op_mask[kIcbBlock] & PGM_OP_PROGRAM) != 0) {
        // The device must not start from a half-written flash.
        pgme_debug("PB IP: DSM_CLEAR device %d", static_cast<int>(position + 1));
        set_active(position, true);
        // keep_going is set, so an early error does not keep the remaining steps of the clear from
        // being tried.
        ok = run_dsm_clear(true, false, position);
    }
    if (ok) {
        m_engine->reset(JAPI_ALL);
        set_active(position, true);
        set_instruction(kLeaveIsp, position);
        ok = engine_ok(m_engine->send_instruction(kIrCount, false)) && flush_engine();
    }
    // Comes after success and failure, so the opened device is not left locked.
    const bool closed = engine_ok(m_engine->close_zep_devices(position));
    return ok && closed;
}

bool PGME_PUGABON_ALGORITHM::background_icb_update(unsigned device, unsigned entry_instruction,
                                                   bool clear, bool program_icb) {
    // Clears the device and writes its option block and done words, each if asked for, with the
    // device entered by the given instruction. The position must be active on entry, because
    // set_instruction skips inactive ones. The device is closed at the end whatever the outcome.
    const unsigned instr = entry_instruction;
    if (instr != kBgpEnable && instr != kEnableIsp) {
        PGME_INTERNAL_ERROR("instr == BGP_ENABLE || instr == ENABLE_ISP");
    }
    m_engine->reset(JAPI_ALL);
    set_instruction(instr, device);
    bool ok = engine_ok(m_engine->send_instruction(kIrCount, false)) &&
              engine_ok(m_engine->delay(kBgpUs)) && flush_engine();
    if (clear) {
        pgme_debug("PB IP: DSM_CLEAR device %d", static_cast<int>(device + 1));
        // Runs even after a failed entry; a failed entry still fails the update.
        ok = run_dsm_clear(true, false, device) && ok;
    }
    if (program_icb) {
        pgme_debug("PB IP: DSM_PROGRAM device %d", static_cast<int>(device + 1));
        // Block 0 alone is programmed, then the two done words in their required order. A failed
        // clear skips all of this.
        ok = ok && program(device, 0, 0) && program_done_words(0) && program_done_words(1);
    }
    if (ok) {
        m_engine->reset(JAPI_ALL);
        for (unsigned p = 0; p < m_elements->size(); ++p) {
            // Selected again because the steps above change the flags.
            set_active(p, matches(device, p) && possible(p));
        }
        set_instruction(instr == kBgpEnable ? kBgpLeave : kLeaveIsp, device);
        ok = engine_ok(m_engine->send_instruction(kIrCount, false)) && flush_engine();
    }
    const bool closed = engine_ok(m_engine->close_zep_devices(device));
    return ok && closed;
}

// Cuts a block into chunks the size of one on-chip memory and keeps as many chunks under way as
// there are memories. It returns true once the node has counted them all as completed. Failures
// give false without a message, as the caller retries and reports.
bool PGME_PUGABON_ALGORITHM::ip_program_block(std::uint32_t node, unsigned position, unsigned block,
                                              unsigned memory_count, unsigned depth_log2,
                                              std::uint32_t total_words, unsigned base_percent,
                                              unsigned operation) {
    const PGM_CHAIN_ELEMENT* element =
        position < m_elements->size() ? this->element(position) : nullptr;
    PGME_ASSERT(element != NULL);
    // The node takes 4 operation bits and at least one must be set.
    PGME_ASSERT((operation & 0xF0) == 0);
    PGME_ASSERT((operation & 0x0F) != 0);
    const DWORD block_index = block;
    PGME_ASSERT(block_index > 0 && block_index <= DWORD(PGM_FLASH_BLOCK_CFM0));
    const DWORD BLOCK_BYTE_SIZE = m_data[position].block_byte_size[block_index];
    PGME_ASSERT(BLOCK_BYTE_SIZE > 0 && ((BLOCK_BYTE_SIZE % 4) == 0));
    PGME_ASSERT(depth_log2 < kIpCounterSpan && memory_count > 0);
    const DWORD BLOCK_UINT_SIZE = BLOCK_BYTE_SIZE / 4;
    const DWORD MEMORY_UINT_SIZE = DWORD{1} << depth_log2;
    // The block has to divide evenly, because whole memories are sent.
    PGME_ASSERT((BLOCK_UINT_SIZE % MEMORY_UINT_SIZE) == 0);

    // A block of 65536 bytes is 16384 words; with 1024 words per memory that makes 16 chunks.
    const std::uint32_t chunks = BLOCK_UINT_SIZE / MEMORY_UINT_SIZE;
    // The node is addressed in words, so the byte address is divided by 4.
    std::uint32_t address = m_data[position].block_start_addr[block_index] >> 2;
    std::uint32_t issued = 0, completed = 0;
    unsigned waits = 0, status_failures = 0;

    SLD_ERROR code = sld_node_access_ir(node, kIpStart, nullptr, 0);
    if (code == SLD_OK) {
        code = sld_node_rti(node, 50);
    }
    if (code == SLD_OK) {
        // The operation is set once here and applies to all chunks of this call.
        code = sld_node_access_ir(node, kIpOperation, nullptr, 0);
    }
    if (code == SLD_OK) {
        const std::uint32_t op = operation;
        code = sld_node_access_dr(node, 4, &op, nullptr, 0);
    }
    if (code != SLD_OK) {
        return false;
    }
    // Erase and blank check need no image data, so no chunk buffer is made for them.
    const bool sends_data = (operation & (kIpProgram | kIpVerify)) != 0;
    const PGMIO_BITFIELD* image = element->get_bitfield();
    const std::uint64_t image_bytes = image != nullptr ? image->get_byte_size() : 0;
    std::vector<std::uint32_t> chunk(sends_data ? MEMORY_UINT_SIZE : 0);
    for (;;) {
        std::uint32_t done = 0;
        // The count must be plausible as well as readable: more completed than issued, or more
        // under way than there are memories, is treated like a failed read.
        if (!read_ip_status(node, done, memory_count, kIpCounterSpan - depth_log2) ||
            done > issued || issued - done > memory_count) {
            // Three failures in a row are read again and the fourth gives up. A good status starts
            // the count afresh.
            const bool again = status_failures < kIpStatusRetries;
            ++status_failures;
            pgme_debug("PB IP: Device %d status fail iteration %d", static_cast<int>(position + 1),
                       static_cast<int>(status_failures));
            if (again) {
                continue;
            }
            return false;
        }
        status_failures = 0;
        completed = done;
        // Both counts are tested: the last chunks may have been sent but still be at work.
        if (completed == chunks && issued == chunks) {
            return true;
        }
        if (issued - completed < memory_count && issued < chunks) {
            // Fills only the free memories: with 2 memories, 5 chunks issued and 4 completed, one
            // more is sent.
            for (unsigned k = memory_count - (issued - completed); k > 0 && issued < chunks; --k) {
                code = sld_node_access_ir(node, kIpAddress, nullptr, 0);
                if (code == SLD_OK) {
                    code = sld_node_access_dr(node, 23, &address, nullptr, 0);
                }
                if (code == SLD_OK) {
                    code = sld_node_access_ir(node, kIpData, nullptr, 0);
                }
                if (code == SLD_OK && sends_data) {
                    // Bytes past the end of the image are erased flash.
                    std::fill(chunk.begin(), chunk.end(), 0xFFFFFFFFu);
                    const std::uint64_t at = std::uint64_t{address} * 4;
                    if (at < image_bytes) {
                        const std::uint64_t n =
                            std::min<std::uint64_t>(image_bytes - at, 4ull * MEMORY_UINT_SIZE);
                        for (std::uint64_t i = 0; i < n; ++i) {
                            // Word j's byte 0 in DR bits 32 j .. 32 j + 7, whatever the host's
                            // byte order.
                            const std::uint64_t w = i / 4;
                            chunk[w] =
                                (chunk[w] & ~(0xFFu << (8 * (i % 4)))) |
                                (std::uint32_t{image->get_base_address()[at + i]} << (8 * (i % 4)));
                        }
                    }
                    // The memory is sent in full even when the image ends inside it.
                    code =
                        sld_node_access_dr(node, 32 * MEMORY_UINT_SIZE, chunk.data(), nullptr, 0);
                } else if (code == SLD_OK) {
                    // Without data a scan of one bit takes its place, so each chunk still has a
                    // data scan after its address.
                    code = sld_node_access_dr(node, 1, nullptr, nullptr, 0);
                }
                if (code == SLD_OK) {
                    // One clock for each bit of a memory, given with or without data.
                    code = sld_node_rti(node, 32 * MEMORY_UINT_SIZE);
                }
                if (code != SLD_OK) {
                    return false;
                }
                address += MEMORY_UINT_SIZE;
                ++issued;
            }
            waits = 0;
            // total_words covers the whole flash, so the share of this block adds to its base
            // instead of running up to 100.
            set_percent_complete(issued, total_words / MEMORY_UINT_SIZE, base_percent);
        } else {
            // The 101st wait without a new chunk gives up, after at least 600 ms of sleep: 100
            // waits of three 2 ms pauses each.
            if (++waits > kIpMaxWaits) {
                return false;
            }
            code = sld_node_access_ir(node, kIpWait, nullptr, 0);
            for (unsigned k = 0; k < 3 && code == SLD_OK; ++k) {
                thr_msleep(2);
                code = sld_node_rti(node, 20000);
            }
            if (code != SLD_OK) {
                return false;
            }
        }
    }
}

// Reads the state of the memories and the number of completed chunks in one scan. It returns false
// when the transfer fails or a memory reports an error, and then leaves completed as it was.
bool PGME_PUGABON_ALGORITHM::read_ip_status(std::uint32_t node, std::uint32_t& completed,
                                            unsigned memory_count, unsigned counter_bits) {
    // Three bits per memory come first, then the counter: 2 memories and 10 counter bits make 16
    // bits, with the counter starting at bit 6.
    const unsigned bits = 3 * memory_count + counter_bits;
    std::vector<std::uint32_t> status((bits + 31) / 32, 0);
    SLD_ERROR code = sld_node_access_ir(node, kIpStatus, nullptr, 0);
    if (code == SLD_OK) {
        code = sld_node_access_dr(node, bits, nullptr, status.data(), 0);
    }
    if (code == SLD_OK) {
        code = sld_node_flush(node);  // the capture is valid from here
    }
    if (code != SLD_OK) {
        return false;
    }
    bool failed = false;
    for (unsigned m = 0; m < memory_count; ++m) {
        const unsigned s = (bit_of_words(status, 3 * m) ? 1u : 0u) |
                           (bit_of_words(status, 3 * m + 1) ? 2u : 0u) |
                           (bit_of_words(status, 3 * m + 2) ? 4u : 0u);
        // The third bit of a group marks the failure. The loop goes on after one, so the log names
        // each failing memory.
        if (s & 4u) {
            pgme_debug("PB IP status at memory index %d fail: %d", static_cast<int>(m),
                       static_cast<int>(s));
            failed = true;
        }
    }
    if (failed) {
        return false;
    }
    std::uint32_t count = 0;
    // The limit of 32 keeps the shift within the width of count.
    for (unsigned i = 0; i < counter_bits && i < 32; ++i) {
        if (bit_of_words(status, 3 * memory_count + i)) {
            count |= 1u << i;
        }
    }
    completed = count;
    return true;
}
