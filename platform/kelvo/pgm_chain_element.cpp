/*
 * Builds and queries one device position of a programming chain. create_chain_element is the main
 * path: it reads the element's file, settles which device applies, merges in the children and
 * flags the file names, hands over the bitfield, then rebuilds the instruction table and the
 * device trees. Later queries answer from that state and give zero, null, empty text or false
 * where it is absent. The LOKUDA part combines flash constants from the device's records with the
 * bytes of the loaded file.
 */
#include "kelvo/pgm_chain_element.h"
#include "kelvo/pgmio_ips.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "kelvo/pgmio_error.h"
#include "kelvo/pgmio_file.h"
#include "kelvo_internal.h"

namespace {

// Indexed by PGM_ELEMENT_FLAG, so the order has to follow the enum. The assert below compares only
// the counts; two swapped names would still compile.
constexpr const char* k_flag_names[] = {
    "sfl",
    "pfl",
    "ekp",
    "pugabon",
    "sram_pugabon",
    "ekp_pugabon",
    "sfl_ip_present",
    "pfl_ip_present",
    "qpfl_ip_present",
    "npfl_ip_present",
    "pr_ip_present",
    "has_sfl_child",
    "has_pfl_child",
    "has_qpfl_child",
    "has_npfl_child",
    "has_ufp_child",
    "use_unified_engine",
    "use_config_io",
    "configure_volatile_security_key",
    "back_ground_prog",
    "initiate_config",
    "es_device",
    "es_pof",
    "vapekaves_special_treat",
    "pb_fid",
    "ufp_instance_id",
    "ufp_base_address",
    "ufp_csr_base_address",
    "asc_mode_info",
    "asc_flash_count",
    "swid",
};
static_assert(sizeof k_flag_names / sizeof k_flag_names[0] == PGM_FLAG_COUNT,
              "one chain-file name per element flag");

// Has static lifetime because instr returns it by reference for an index without an instruction.
const PGM_BIT_ARRAY k_empty_bits;

bool is_stapl(const FIO_PATH& path) {
    const int type = FIO_EXTENSION_TYPE_INFO::get_extension_type(path.get_extension());
    return type == FIO_EXTENSION_TYPE_INFO::FIO_EXT_JAM ||
           type == FIO_EXTENSION_TYPE_INFO::FIO_EXT_JBC;
}

}  // namespace

const char* pgm_flag_name(PGM_ELEMENT_FLAG flag) {
    return flag < PGM_FLAG_COUNT ? k_flag_names[flag] : "";
}

// PGM_FLAG_COUNT doubles as the answer for an unknown name. The match is exact, including case.
PGM_ELEMENT_FLAG pgm_flag_from_name(const std::string& name) {
    for (unsigned i = 0; i < PGM_FLAG_COUNT; ++i)
        if (name == k_flag_names[i])
            return static_cast<PGM_ELEMENT_FLAG>(i);
    return PGM_FLAG_COUNT;
}

PGM_CHAIN_ELEMENT::PGM_CHAIN_ELEMENT(PGM_DEVICE* device) {
    set_device(device);
}

PGM_CHAIN_ELEMENT::~PGM_CHAIN_ELEMENT() = default;

// The instruction table is a copy taken from the device, so it has to be rebuilt with each change
// of device. A null device leaves it empty.
void PGM_CHAIN_ELEMENT::set_device(PGM_DEVICE* device) {
    m_device = device;
    build_instructions();
}

void PGM_CHAIN_ELEMENT::build_instructions() {
    m_instr.clear();
    if (!m_device)
        return;
    m_instr.reserve(PGM_INSTR_MAX);
    for (unsigned i = 0; i < PGM_INSTR_MAX; ++i)
        m_instr.push_back(m_device->jtag_info()->instr(i));
}

const PGM_BIT_ARRAY& PGM_CHAIN_ELEMENT::instr(unsigned index) const {
    return index < m_instr.size() ? m_instr[index] : k_empty_bits;
}

bool PGM_CHAIN_ELEMENT::create_pcf_tree(bool reset_current) {
    // Saved before m_pcf is replaced, so that the selected tree can be restored when reset_current
    // is false.
    const unsigned current = m_pcf.get_device_tree();
    m_pcf = PGMIO_PCF_INFO();
    if (m_bitfield && m_bitfield->get_pcf_trees()) {
        // The programming file describes its own trees.
        m_pcf = *m_bitfield->get_pcf_trees();
        // An index past the new list is ignored by set_device_tree, and the selection copied from
        // the bitfield then stays.
        m_pcf.set_device_tree(reset_current ? 0 : current);
        return true;
    }
    // An element without a device or records simply has no trees, which counts as success.
    if (!m_device || !m_device->get_pcf_info())
        return true;
    // add_tree copies each record, so changes to the element's trees do not reach the shared
    // device database.
    for (const PGMIO_PCF_FILE_INFO* rec :
         m_device->get_pcf_info()->get_pcf_file_info(m_device->get_name()))
        m_pcf.add_tree(*rec);
    if (!reset_current)
        m_pcf.set_device_tree(current);
    return true;
}

// Without load_file, or with an empty path, only the last steps run: instructions and trees are
// rebuilt from the device already set.
bool PGM_CHAIN_ELEMENT::create_chain_element(PGM_CHAIN_ELEMENT* element, bool load_file,
                                             const FIO_PATH* path, bool replace_device, unsigned,
                                             bool, bool) {
    if (!element) {
        kelvo_set_error("No chain element given", nullptr);
        return false;
    }
    if (path)
        element->set_path(*path);
    if (load_file && !element->get_path().is_empty()) {
        PGMIO_BITFIELD* bitfield = nullptr;
        // Starts as the element's own device, so the comparisons below act only when the reader
        // puts a different one here.
        PGM_DEVICE* file_device = element->get_device();
        std::string error;
        if (!PGMIO_DEVICE_FILE_READER::read_file(element->get_path(), element->get_filetime(),
                                                 &bitfield, &file_device, "none", &error))
            return false;
        // Takes ownership at once so that the early return below frees the bitfield; release hands
        // it to the element at the end.
        std::unique_ptr<PGMIO_BITFIELD> owned(bitfield);
        // A file for a different device is refused unless replace_device is set. An element that
        // has no device yet takes the file's.
        if (file_device && element->get_device() && file_device != element->get_device() &&
            !replace_device) {
            kelvo_set_error("Programming file " + element->get_path().text() + " is for device " +
                                file_device->get_name() + ", not " +
                                element->get_device()->get_name(),
                            nullptr);
            return false;
        }
        if (file_device && file_device != element->get_device())
            element->set_device(file_device);
        // What an indirect configuration file says is behind the device; a chain file that
        // names children of its own keeps them.
        if (element->get_n_children() == 0) {
            for (const PGMIO_FILE_CHILD& c : owned->get_file_children()) {
                PGM_CHILD child;
                child.kind = c.kind;
                child.display_name = c.display_name;
                // A name the index does not know leaves a null device in the child.
                // find_cfi_device_page and get_asc_dev_info allow for that.
                child.device = PGM_DEVICE_INDEX::lookup_device(c.device);
                element->add_child(child);
            }
        }
        for (const auto& [name, value] : owned->get_file_flags()) {
            const PGM_ELEMENT_FLAG f = pgm_flag_from_name(name);
            // A value already set on the element wins over the file's; zero counts as not set.
            if (element->get_flag(f) == 0)
                element->set_flag(f, value);
        }
        struct stat st {};
        if (::stat(element->get_path().c_str(), &st) == 0)
            element->set_filetime(static_cast<uint64_t>(st.st_mtime));
        element->set_bitfield(owned.release());
    }
    // A Jam or JBC file carries its own programming procedure, so such an element may do without a
    // device. It returns here with neither instructions nor trees built.
    if (!element->get_device()) {
        if (load_file && is_stapl(element->get_path()))
            return true;
        kelvo_set_error(
            "Chain element " + std::to_string(element->get_position() + 1) + " has no device" +
                (element->get_path().is_empty() ? std::string()
                                                : " (file " + element->get_path().text() + ")"),
            nullptr);
        return false;
    }
    element->build_instructions();
    return element->create_pcf_tree(true);
}

unsigned PGM_CHAIN_ELEMENT::get_n_children(unsigned kind) const {
    unsigned n = 0;
    for (const auto& c : m_children)
        if (c.kind == kind)
            ++n;
    return n;
}

uint32_t PGM_CHAIN_ELEMENT::get_child_operation_mask(unsigned child) const {
    return child < m_children.size() ? m_children[child].op_mask : 0;
}

void PGM_CHAIN_ELEMENT::set_child_operation_mask(unsigned child, uint32_t mask) {
    if (child < m_children.size())
        m_children[child].op_mask = mask;
}

std::string PGM_CHAIN_ELEMENT::get_child_filename(unsigned child) const {
    return child < m_children.size() ? m_children[child].file.text() : std::string();
}

std::string PGM_CHAIN_ELEMENT::get_child_user_display_name(unsigned child) const {
    return child < m_children.size() ? m_children[child].display_name : std::string();
}

unsigned PGM_CHAIN_ELEMENT::get_child_flash_map_type(unsigned child) const {
    return child < m_children.size() ? m_children[child].flash_map_type : 0;
}

// The child number counts only entries of the given kind, not positions in m_children. With kinds
// 1, 2, 2 in the list, child 1 of kind 2 is the third entry.
uint64_t PGM_CHAIN_ELEMENT::get_child_start_addr(unsigned child, unsigned kind) const {
    unsigned k = 0;
    for (const auto& c : m_children) {
        if (c.kind != kind)
            continue;
        if (k++ == child)
            return c.start_addr;
    }
    return 0;
}

// Counts within the kind, as get_child_start_addr does.
uint64_t PGM_CHAIN_ELEMENT::get_child_bitstream_size(unsigned child, unsigned kind) const {
    unsigned k = 0;
    for (const auto& c : m_children) {
        if (c.kind != kind)
            continue;
        if (k++ == child)
            return c.bitstream_size;
    }
    return 0;
}

// The first child wins that is CFI by its device's user family or has "CFI" in its display name.
// The name test also catches children with a null device; -1 means none was found.
int PGM_CHAIN_ELEMENT::find_cfi_device_page() const {
    for (size_t i = 0; i < m_children.size(); ++i) {
        const PGM_CHILD& c = m_children[i];
        if ((c.device && c.device->get_user_family_type() == DEV_FAMILY_TALVO_CFI) ||
            c.display_name.find("CFI") != std::string::npos)
            return static_cast<int>(i);
    }
    return -1;
}

PGM_DEVICE* PGM_CHAIN_ELEMENT::get_sec_device(unsigned fi) const {
    return fi < m_children.size() ? m_children[fi].device : nullptr;
}

// A flash count of 0 is reported as 1, since the flag being unset means a single flash. The
// element's own device is the fallback when child 0 is absent or has no device.
PGM_DEVICE* PGM_CHAIN_ELEMENT::get_asc_dev_info(unsigned* cascaded_count) const {
    if (cascaded_count) {
        const uint32_t n = m_flags[PGM_FLAG_ASC_FLASH_COUNT];
        *cascaded_count = n ? n : 1;
    }
    PGM_DEVICE* flash = get_sec_device(0);
    return flash ? flash : m_device;
}

// Options are single bits, so values above 1 are refused and the reported width is 1. n_bytes is
// only checked to lie in 1 to 4 and does not affect what is stored.
bool PGM_CHAIN_ELEMENT::modify_option_bit(unsigned data_type, uint32_t value, unsigned n_bytes,
                                          unsigned* n_bits) {
    if (n_bytes == 0 || n_bytes > 4 || value > 1)
        return false;
    m_options[data_type] = value;
    if (n_bits)
        *n_bits = 1;
    return true;
}

uint32_t PGM_CHAIN_ELEMENT::get_option_bit(unsigned data_type) const {
    auto it = m_options.find(data_type);
    return it == m_options.end() ? 0 : it->second;
}

uint32_t PGM_CHAIN_ELEMENT::get_iocsr_size() const {
    return m_device ? m_device->get_iocsr_bits() : 0;
}

// Counts bits, not bytes. Zero stands for both no loaded file and a file without an "sram"
// section.
uint64_t PGM_CHAIN_ELEMENT::get_bitstream_size(bool) const {
    if (!m_bitfield)
        return 0;
    const int s = m_bitfield->find_section("sram");
    return s < 0 ? 0 : m_bitfield->get_sec_bit_size(static_cast<unsigned>(s));
}

// LOKUDA ----------------------------------------------------------------------------------

namespace {

// Flash constants of a LOKUDA device: entry 1 of its programming-configuration records.
const PGMIO_INTERNAL_FLASH_CONSTANTS* lokuda_flash(const PGM_DEVICE* device) {
    if (device == nullptr || device->get_pcf_info() == nullptr) {
        return nullptr;
    }
    // A name without records gives an empty list, so the size test covers that case as well as a
    // single record.
    const auto& records = device->get_pcf_info()->get_pcf_file_info(device->get_name());
    return records.size() > 1 ? records[1]->get_internal_flash_constants() : nullptr;
}

}  // namespace

// Returns the element's own copy of the device's register, completed with the clamp choice and pin
// states. The same member is refilled at each call, so a pointer from an earlier call shows the
// newer content.
const PGM_JTAG_BSR* PGM_CHAIN_ELEMENT::get_jtag_bsr() const {
    const PGM_JTAG_BSR* bsr = m_device != nullptr ? m_device->get_jtag_bsr() : nullptr;
    if (bsr == nullptr) {
        return nullptr;
    }
    m_jtag_bsr = *bsr;
    // Clamping needs both a capable device and the ISP clamp operation selected on this element.
    m_jtag_bsr.m_use_clamp = bsr->m_clamp_capable && (m_op_mask & PGM_OP_ISP_CLAMP) != 0;
    m_jtag_bsr.m_pin_states = m_pin_states;
    return &m_jtag_bsr;
}

// Parses into a local list and moves it over only on success, so a bad file leaves the earlier pin
// states in place and its reason in m_ips_error.
bool PGM_CHAIN_ELEMENT::read_ips_file(const std::string& path) {
    m_ips_error.clear();
    const PGM_JTAG_BSR* bsr = m_device != nullptr ? m_device->get_jtag_bsr() : nullptr;
    const std::string device = "device " + std::to_string(m_position + 1) + " (" +
                               (m_device != nullptr ? m_device->get_name() : "no device") + ")";
    std::string text, why;
    std::vector<uint8_t> states;
    if (bsr == nullptr) {
        why = "the device has no boundary-scan register to hold its pins";
    } else if (!kelvo_read_text_file(path, PGMIO_IPS_MAX_BYTES, &text, &why)) {
        m_ips_error = device + " pin-state file: " + why;  // the reason names the path
        return false;
    } else if (pgmio_parse_ips(text, *bsr, &states, &why)) {
        m_pin_states = std::move(states);
        return true;
    }
    m_ips_error = device + " pin-state file " + path + ": " + why;
    return false;
}

// Finds the highest end among blocks 1 to 6 and asks that the file reach it. Sizes are in bits and
// starts in bytes: start 0x1000 with 0x8000 bits ends at 0x2000. If no block has a size, end stays
// 0 and the answer is false.
bool PGM_CHAIN_ELEMENT::is_good_pugabon() const {
    const PGMIO_INTERNAL_FLASH_CONSTANTS* flash = lokuda_flash(m_device);
    if (!is_pugabon() || flash == nullptr || m_bitfield == nullptr) {
        return false;
    }
    uint64_t end = 0;
    for (unsigned entry = 1; entry <= 6; ++entry) {
        unsigned size = 0, start = 0;
        flash->get_block_info(entry, size, start);
        if (size != 0) {
            end = std::max<uint64_t>(end, uint64_t{start} + size / 8);
        }
    }
    return end != 0 && m_bitfield->get_byte_size() >= end;
}

// path is cleared first, so it is empty whenever the result is false.
bool PGM_CHAIN_ELEMENT::get_pof_speedmode_image(const PGM_DEVICE* device, std::string& path) {
    path.clear();
    if (device == nullptr || device->get_family_type() != DEV_FAMILY_LOKUDA) {
        return false;
    }
    std::string name = device->get_name();
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Device names are database names, never a path: nothing outside the folder is reached.
    if (name.empty() || name.find_first_of("/\\.") != std::string::npos) {
        return false;
    }
    const std::string candidate = kelvo_data_dir() + "/speedmode/" + name + ".tpf";
    struct stat st {};
    // The name must belong to a regular file; a directory called that is refused.
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    path = candidate;
    return true;
}

// Checks eight pairs of a byte and its complement, such as 0x5A followed by 0xA5. Blank data of
// all 0x00 or all 0xFF fails. The caller must provide 16 readable bytes.
bool PGM_CHAIN_ELEMENT::check_icb_backup_integrity(const uint8_t* bytes) {
    if (bytes == nullptr) {
        return false;
    }
    for (unsigned k = 0; k < 16; k += 2) {
        if (bytes[k] != static_cast<uint8_t>(~bytes[k + 1])) {
            return false;
        }
    }
    return true;
}

// Takes the first CFM block whose 16 leading bytes in the file pass the integrity check. If none
// passes, or no file is loaded, the first block with a size is the answer.
PGM_FLASH_BLOCK_TYPE PGM_CHAIN_ELEMENT::get_icb_backup_block(void*, void*, void*) const {
    const PGMIO_INTERNAL_FLASH_CONSTANTS* flash = lokuda_flash(m_device);
    if (flash == nullptr) {
        return PGM_FLASH_BLOCK_INVALID;
    }
    PGM_FLASH_BLOCK_TYPE fallback = PGM_FLASH_BLOCK_INVALID;
    for (PGM_FLASH_BLOCK_TYPE block :
         {PGM_FLASH_BLOCK_CFM0, PGM_FLASH_BLOCK_CFM1, PGM_FLASH_BLOCK_CFM2}) {
        unsigned size = 0, start = 0;
        flash->get_block_info(block, size, start);
        if (size == 0) {
            continue;
        }
        if (fallback == PGM_FLASH_BLOCK_INVALID) {
            fallback = block;
        }
        // The 64-bit sum cannot wrap, and the test has to come before the check, which reads 16
        // bytes from start.
        if (m_bitfield != nullptr && uint64_t{start} + 16 <= m_bitfield->get_byte_size() &&
            check_icb_backup_integrity(m_bitfield->get_base_address() + start)) {
            return block;
        }
    }
    return fallback;
}

// start and size are written only on success. size is in bytes, converted from the section's bits.
bool PGM_CHAIN_ELEMENT::get_nrb_info(uint64_t& start, uint64_t& size, unsigned) const {
    if (!m_bitfield)
        return false;
    const int s = m_bitfield->find_section("nrb");
    if (s < 0)
        return false;
    start = m_bitfield->get_sec_start_address(static_cast<unsigned>(s));
    size = m_bitfield->get_sec_bit_size(static_cast<unsigned>(s)) / 8;
    return true;
}
