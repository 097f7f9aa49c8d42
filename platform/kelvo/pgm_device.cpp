/*
 * Loads the device database from JSON and answers lookups by name, number or IDCODE. The loader
 * checks entries while filling the database, families first, then device_info records, then
 * devices, because later parts refer to earlier ones; a failed check throws BAD, which load turns
 * into an error text. PGM_DEVICE_INDEX holds the process-wide database, loaded on first use under
 * a mutex, along with reference-counted devices made for unknown IDCODEs. The remaining classes
 * hold what devices point to: JTAG data, programming records and device trees, and the
 * boundary-scan register.
 */
#include "kelvo/pgm_device.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "kelvo_internal.h"
#include "pcf_trees_json.h"

using nlohmann::json;

// ---- PGM_JTAG_INFO ----

PGM_IDCODE PGM_JTAG_INFO::idcode(unsigned index) const {
    // A device without IDCODEs yields a default record here, and load_pcf takes its default idcode
    // and idmask from that.
    return index < m_idcodes.size() ? m_idcodes[index] : PGM_IDCODE{};
}

// Only bits set in the mask count. With value 0x01234567 and mask 0x0FFFFFFF the top four bits,
// the version field of a JTAG IDCODE, are ignored, so 0x11234567 matches too.
bool PGM_JTAG_INFO::compare_idcode(uint32_t captured) const {
    for (const auto& id : m_idcodes)
        if ((captured & id.mask) == (id.value & id.mask))
            return true;
    return false;
}

bool PGM_JTAG_INFO::compare_idcode(const PGM_BIT_ARRAY& captured) const {
    // Fewer than 32 captured bits cannot hold a whole IDCODE. Reading on would fill the rest with
    // zeros and might match by chance.
    if (captured.n_bits() < 32)
        return false;
    return compare_idcode(captured.get_data_in_dword(0, 32));
}

uint32_t PGM_JTAG_INFO::instr_code(unsigned index) const {
    return index < m_instr.size() ? m_instr[index] : PGM_INSTR_UNDEFINED;
}

// The opcode goes in lowest bit first: code 0x006 in a 10-bit register sets bits 1 and 2. An
// undefined instruction becomes all ones, which the JTAG standard reserves for BYPASS, so the
// device just passes data through.
PGM_BIT_ARRAY PGM_JTAG_INFO::instr(unsigned index) const {
    PGM_BIT_ARRAY bits(m_ir_length, false);
    const uint32_t code = instr_code(index);
    if (code == PGM_INSTR_UNDEFINED) {
        bits.fill_ones();
        return bits;
    }
    // The limit of 32 keeps the shift defined. The loader accepts no longer register, but
    // lookup_unknown_device takes its length from the caller.
    for (uint32_t i = 0; i < m_ir_length && i < 32; ++i)
        bits.set_bit(i, (code >> i) & 1u);
    return bits;
}

// ---- device information records ----

PGMIO_DEV_INFO_MANAGER::PGMIO_DEV_INFO_MANAGER(bool, int) {
    // Works without a database as well: the list is padded to N_RECORDS with default records, so
    // an index below that yields a record either way.
    if (const PGM_DEVICE_DATABASE* db = PGM_DEVICE_INDEX::database())
        m_records = db->info_records();
    if (m_records.size() < N_RECORDS)
        m_records.resize(N_RECORDS);
}

const PGMIO_DEVICE_INFO* PGMIO_DEV_INFO_MANAGER::get_device_info(unsigned index) const {
    return index < m_records.size() ? &m_records[index] : nullptr;
}

// ---- programming-configuration records ----

const std::vector<PGMIO_PCF_FILE_INFO*>& PGM_PCF_CONTAINER::get_pcf_file_info(
    const std::string& name) const {
    // A static empty list allows a reference to be returned for unknown names, so callers test
    // size() or empty() instead of a pointer.
    static const std::vector<PGMIO_PCF_FILE_INFO*> none;
    // add stores names in lower case, so both sides must be lowered in the same way for the lookup
    // to ignore case.
    const std::string key = kelvo_lower(name);
    for (const auto& [n, records] : m_by_name)
        if (n == key)
            return records;
    return none;
}

const PGM_PCF_CONTAINER* PGM_PCF_CONTAINER::get_instance() {
    const PGM_DEVICE_DATABASE* db = PGM_DEVICE_INDEX::database();
    return db ? db->pcf_container() : nullptr;
}

// m_owned keeps the records alive while m_by_name holds plain pointers to them, which is why the
// pointer is taken before the move. Records of one name stay in the order they were added, and
// lokuda_flash depends on that when it picks entry 1.
void PGM_PCF_CONTAINER::add(const std::string& name, std::unique_ptr<PGMIO_PCF_FILE_INFO> record) {
    const std::string key = kelvo_lower(name);
    PGMIO_PCF_FILE_INFO* raw = record.get();
    m_owned.push_back(std::move(record));
    for (auto& [n, records] : m_by_name) {
        if (n == key) {
            records.push_back(raw);
            return;
        }
    }
    m_by_name.push_back({key, {raw}});
}

PGMIO_PCF_INFO::PGMIO_PCF_INFO(const PGMIO_PCF_INFO& other) {
    *this = other;
}

// A deep copy: each tree and its mapped data are duplicated, so two holders can change theirs
// independently. The self-assignment test is needed because the lists are cleared before other is
// read.
PGMIO_PCF_INFO& PGMIO_PCF_INFO::operator=(const PGMIO_PCF_INFO& other) {
    if (this == &other)
        return *this;
    m_trees.clear();
    m_mapped.clear();
    for (const auto& t : other.m_trees)
        m_trees.push_back(std::make_unique<PGMIO_PCF_FILE_INFO>(*t));
    for (const auto& m : other.m_mapped)
        m_mapped.push_back(std::make_unique<PGMIO_PCF_MAPPED_DATA>(*m));
    m_device_tree = other.m_device_tree;
    m_jed = other.m_jed;
    m_jed_bits = other.m_jed_bits;
    return *this;
}

PGMIO_PCF_FILE_INFO* PGMIO_PCF_INFO::get_tree(unsigned index) const {
    return index < m_trees.size() ? m_trees[index].get() : nullptr;
}

PGMIO_PCF_MAPPED_DATA* PGMIO_PCF_INFO::get_mapped_tree(unsigned index) const {
    return index < m_mapped.size() ? m_mapped[index].get() : nullptr;
}

// A refused index leaves the current selection unchanged.
bool PGMIO_PCF_INFO::set_device_tree(unsigned index) {
    if (index >= m_trees.size())
        return false;
    m_device_tree = index;
    return true;
}

// Uses the record's own template as the starting mapped data for the tree.
void PGMIO_PCF_INFO::add_tree(const PGMIO_PCF_FILE_INFO& tree) {
    add_tree(tree, tree.m_mapped_template);
}

void PGMIO_PCF_INFO::add_tree(const PGMIO_PCF_FILE_INFO& tree,
                              const PGMIO_PCF_MAPPED_DATA& mapped) {
    m_trees.push_back(std::make_unique<PGMIO_PCF_FILE_INFO>(tree));
    // The mapped data lives in m_mapped at the same index as its tree, so the stored record drops
    // its template. Only the copy is cleared, not the argument; mapped may refer to the argument's
    // template and is still read on the next line.
    m_trees.back()->m_mapped_template = PGMIO_PCF_MAPPED_DATA();
    m_mapped.push_back(std::make_unique<PGMIO_PCF_MAPPED_DATA>(mapped));
}

// ---- database loading ----

class PGM_DEVICE_DATABASE_LOADER {
  public:
    PGM_DEVICE_DATABASE_LOADER(PGM_DEVICE_DATABASE& db, std::string source)
        : m_db(db), m_source(std::move(source)) {}

    bool load(const json& root, std::string* error);

  private:
    // Every check failure throws this with the entry named.
    struct BAD {
        std::string text;
    };
    // Marked noreturn so that a method such as flag can end in it without a return value. Code
    // after a failed check can therefore rely on the condition.
    [[noreturn]] void fail(const std::string& where, const std::string& what) {
        throw BAD{m_source + ": " + where + ": " + what};
    }
    uint64_t number(const json& obj, const char* key, const std::string& where, uint64_t max,
                    bool required, uint64_t def = 0);
    bool flag(const json& obj, const char* key, const std::string& where);
    void load_families(const json& root);
    void load_info(const json& root);
    void load_device(const json& d, unsigned index);
    void load_jtag(const json& j, PGM_DEVICE& dev, const std::string& where);
    void load_pcf(const json& p, PGM_DEVICE& dev, const std::string& where);
    void load_internal_flash(const json& f, PGMIO_PCF_FILE_INFO& rec, const std::string& where);
    void load_tikis(const json& t, PGMIO_PCF_FILE_INFO& rec, const std::string& where);
    void load_options(const json& o, PGMIO_PCF_FILE_INFO& rec, const std::string& where);
    void load_bsr(const json& b, PGM_DEVICE& dev, const std::string& where);
    void load_sokus(const json& t, PGMIO_PCF_FILE_INFO& rec, const std::string& where);
    void check_family(uint64_t family, const std::string& where, const char* key);

    PGM_DEVICE_DATABASE& m_db;
    std::string m_source;
};

// Accepts a JSON number or a number written as text, and refuses values above max. Callers narrow
// the result with a cast, so max must fit the target type, as 0xFFFF does for uint16_t. An absent
// optional key gives def, which is not compared with max.
uint64_t PGM_DEVICE_DATABASE_LOADER::number(const json& obj, const char* key,
                                            const std::string& where, uint64_t max, bool required,
                                            uint64_t def) {
    auto it = obj.find(key);
    if (it == obj.end()) {
        if (required)
            fail(where, std::string("missing \"") + key + "\"");
        return def;
    }
    uint64_t v = 0;
    // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
    // too. The unsigned test must therefore come first, leaving only negative values to the branch
    // below.
    if (it->is_number_unsigned()) {
        v = it->get<uint64_t>();
    } else if (it->is_number_integer()) {
        fail(where, std::string("\"") + key + "\" is negative");
    } else if (it->is_string()) {
        if (!kelvo_parse_number(it->get<std::string>(), &v))
            fail(where, std::string("\"") + key + "\" is not a number: \"" +
                            it->get<std::string>() + "\"");
    } else {
        fail(where, std::string("\"") + key + "\" is not a number");
    }
    if (v > max)
        fail(where, std::string("\"") + key + "\" out of range: " + std::to_string(v));
    return v;
}

// An absent key means false. The numbers 0 and 1 pass for false and true, but text such as "true"
// is refused.
bool PGM_DEVICE_DATABASE_LOADER::flag(const json& obj, const char* key, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end())
        return false;
    if (it->is_boolean())
        return it->get<bool>();
    if (it->is_number_unsigned() && it->get<uint64_t>() <= 1)
        return it->get<uint64_t>() != 0;
    fail(where, std::string("\"") + key + "\" is not true or false");
}

void PGM_DEVICE_DATABASE_LOADER::check_family(uint64_t family, const std::string& where,
                                              const char* key) {
    // The first two tests keep the index inside m_family_names for the third. An empty name marks
    // a number that load_families did not fill.
    if (family == 0 || family >= DEV_FAMILY_MAX || m_db.m_family_names[family].empty())
        fail(where,
             std::string("\"") + key + "\" " + std::to_string(family) + " is not a known family");
}

void PGM_DEVICE_DATABASE_LOADER::load_families(const json& root) {
    auto it = root.find("families");
    if (it == root.end() || !it->is_array())
        fail("families", "missing list");
    // Catches one name used for two numbers; the reverse case shows up as an entry of
    // m_family_names that is already filled.
    std::set<std::string> names;
    for (size_t i = 0; i < it->size(); ++i) {
        const json& f = (*it)[i];
        const std::string where = "family entry " + std::to_string(i);
        if (!f.is_object())
            fail(where, "not an object");
        const auto n = number(f, "number", where, DEV_FAMILY_MAX - 1, true);
        // Zero has to stay free because a device_info record with family 0 is read as belonging to
        // no particular family.
        if (n == 0)
            fail(where, "family number 0");
        auto name = f.find("name");
        if (name == f.end() || !name->is_string() || name->get<std::string>().empty())
            fail(where, "missing name");
        if (!m_db.m_family_names[n].empty())
            fail(where, "family " + std::to_string(n) + " given twice");
        if (!names.insert(name->get<std::string>()).second)
            fail(where, "family name \"" + name->get<std::string>() + "\" given twice");
        m_db.m_family_names[n] = name->get<std::string>();
    }
}

void PGM_DEVICE_DATABASE_LOADER::load_info(const json& root) {
    auto it = root.find("device_info");
    // The list is optional. Devices that name no record share an empty one set up in load_device.
    if (it == root.end())
        return;
    if (!it->is_array())
        fail("device_info", "not a list");
    for (size_t i = 0; i < it->size(); ++i) {
        const json& r = (*it)[i];
        std::string where = "device_info entry " + std::to_string(i);
        if (!r.is_object())
            fail(where, "not an object");
        PGMIO_DEVICE_INFO info;
        auto name = r.find("name");
        if (name == r.end() || !name->is_string() || name->get<std::string>().empty())
            fail(where, "missing name");
        info.name = name->get<std::string>();
        where += " (\"" + info.name + "\")";
        // Searches the records stored so far, so a duplicate is reported at its second appearance.
        if (m_db.find_info(info.name))
            fail(where, "name given twice");
        info.family = static_cast<unsigned>(number(r, "family", where, DEV_FAMILY_MAX - 1, false));
        if (info.family)
            check_family(info.family, where, "family");
        info.sram_count = static_cast<uint32_t>(number(r, "sram_count", where, 0xFFFFFFFFu, false));
        info.download_any_file =
            static_cast<uint8_t>(number(r, "download_any_file", where, 0xFF, false));
        info.jtag_program_initialize_in_rti = flag(r, "jtag_program_initialize_in_rti", where);
        info.issue_apf_disengage = flag(r, "issue_apf_disengage", where);
        info.jtag_program_initialize_microsec = static_cast<uint32_t>(
            number(r, "jtag_program_initialize_microsec", where, 0xFFFFFFFFu, false));
        info.jtag_configuration_prepad_bits = static_cast<uint32_t>(
            number(r, "jtag_configuration_prepad_bits", where, 1u << 20, false));
        info.jtag_program_startup_tck =
            static_cast<uint32_t>(number(r, "jtag_program_startup_tck", where, 0xFFFFFFFFu, false));
        info.need_factory_instr = flag(r, "need_factory_instr", where);
        info.fi_program_twice = flag(r, "fi_program_twice", where);
        // Devices keep pointers into m_info, so the list must be complete before load_device takes
        // the first one. Adding records later could move those already pointed to.
        m_db.m_info.push_back(info);
    }
}

void PGM_DEVICE_DATABASE_LOADER::load_jtag(const json& j, PGM_DEVICE& dev,
                                           const std::string& where0) {
    const std::string where = where0 + " jtag";
    if (!j.is_object())
        fail(where, "not an object");
    PGM_JTAG_INFO& info = dev.m_jtag;
    // A length of 0 is accepted for a device without an instruction register, as long as it lists
    // no IDCODEs; that is checked at the end, once the list has been read.
    info.m_ir_length = static_cast<uint32_t>(number(j, "ir_length", where, 32, true));
    info.m_allow_none = flag(j, "allow_none", where);
    // Opcode 0 can be a real instruction, so indexes the JSON does not list need the undefined
    // marker. instr then turns them into all ones.
    info.m_instr.fill(PGM_INSTR_UNDEFINED);
    if (auto ids = j.find("idcodes"); ids != j.end()) {
        if (!ids->is_array())
            fail(where, "\"idcodes\" is not a list");
        for (size_t i = 0; i < ids->size(); ++i) {
            const std::string w = where + " idcode " + std::to_string(i);
            if (!(*ids)[i].is_object())
                fail(w, "not an object");
            PGM_IDCODE id;
            id.value = static_cast<uint32_t>(number((*ids)[i], "value", w, 0xFFFFFFFFu, true));
            // Without a mask, all 32 bits have to match.
            id.mask = static_cast<uint32_t>(
                number((*ids)[i], "mask", w, 0xFFFFFFFFu, false, 0xFFFFFFFFu));
            if (id.mask == 0)
                fail(w, "mask 0 matches every device");
            info.m_idcodes.push_back(id);
        }
    }
    if (auto ins = j.find("instructions"); ins != j.end()) {
        if (!ins->is_object())
            fail(where, "\"instructions\" is not an object");
        for (auto it = ins->begin(); it != ins->end(); ++it) {
            uint64_t index = 0;
            if (!kelvo_parse_decimal(it.key(), &index) || index >= PGM_INSTR_MAX)
                fail(where, "instruction index \"" + it.key() + "\" is not 0 to 66");
            // number looks a value up by key, so a bare value is wrapped in an object with one
            // member to get the same type and range checks. Other lists of plain numbers below are
            // read in the same way.
            const json wrapped = {{"code", it.value()}};
            const auto code =
                number(wrapped, "code", where + " instruction " + it.key(), 0x3FF, true);
            // Shifting by the IR length leaves the bits that do not fit: 0x155 in an 8-bit
            // register leaves 1 and is refused. At 32 bits the limit of 0x3FF already ensures a
            // fit, and the undefined marker is exempt at any length.
            if (info.m_ir_length < 32 && code != PGM_INSTR_UNDEFINED &&
                (code >> info.m_ir_length) != 0)
                fail(where + " instruction " + it.key(),
                     "opcode does not fit the IR length " + std::to_string(info.m_ir_length));
            info.m_instr[index] = static_cast<uint32_t>(code);
        }
    }
    if (info.m_ir_length == 0 && (!info.m_idcodes.empty()))
        fail(where, "IDCODEs given for a device without an instruction register");
}

void PGM_DEVICE_DATABASE_LOADER::load_internal_flash(const json& f, PGMIO_PCF_FILE_INFO& rec,
                                                     const std::string& where0) {
    const std::string where = where0 + " internal_flash";
    if (!f.is_object())
        fail(where, "not an object");
    PGMIO_INTERNAL_FLASH_CONSTANTS& flash = rec.m_internal_flash;
    flash.m_feature_id = static_cast<uint32_t>(number(f, "feature_id", where, 0xFFFFFFFFu, false));
    if (auto blocks = f.find("blocks"); blocks != f.end()) {
        if (!blocks->is_object())
            fail(where, "\"blocks\" is not an object");
        // Block keys are entry numbers in decimal and index m_blocks directly, hence the bound
        // check before use. A listed block must give both its size and its start.
        for (auto it = blocks->begin(); it != blocks->end(); ++it) {
            uint64_t entry = 0;
            if (!kelvo_parse_decimal(it.key(), &entry) ||
                entry >= PGMIO_INTERNAL_FLASH_CONSTANTS::N_ENTRIES)
                fail(where, "block entry \"" + it.key() + "\" is not 0 to " +
                                std::to_string(PGMIO_INTERNAL_FLASH_CONSTANTS::N_ENTRIES - 1));
            const std::string w = where + " block " + it.key();
            if (!it->is_object())
                fail(w, "not an object");
            flash.m_blocks[entry].size =
                static_cast<uint32_t>(number(*it, "size", w, 0xFFFFFFFFu, true));
            flash.m_blocks[entry].start =
                static_cast<uint32_t>(number(*it, "start", w, 0xFFFFFFFFu, true));
        }
    }
    rec.m_has_internal_flash = true;
}

void PGM_DEVICE_DATABASE_LOADER::load_options(const json& o, PGMIO_PCF_FILE_INFO& rec,
                                              const std::string& where0) {
    const std::string where = where0 + " options";
    if (!o.is_array() || o.size() > 256)
        fail(where, "not a list of at most 256 records");
    // Records keep the order of the list. The backup fields and keep may be left out and are then
    // 0.
    for (size_t k = 0; k < o.size(); ++k) {
        const std::string w = where + " record " + std::to_string(k);
        const json& r = o[k];
        if (!r.is_object())
            fail(w, "not an object");
        PGMIO_PCF_OPTIONS opt;
        opt.id = static_cast<int32_t>(number(r, "id", w, 0x7FFFFFFF, true));
        opt.icb_address = static_cast<uint32_t>(number(r, "icb_address", w, 0xFFFFFFFFu, true));
        opt.icb_bit_count = static_cast<uint16_t>(number(r, "icb_bits", w, 0xFFFF, true));
        opt.backup_bit_count = static_cast<uint8_t>(number(r, "backup_bits", w, 0xFF, false));
        opt.backup_address = static_cast<uint16_t>(number(r, "backup_address", w, 0xFFFF, false));
        opt.keep = static_cast<uint8_t>(number(r, "keep", w, 1, false));
        rec.m_options.push_back(opt);
    }
    rec.m_has_options = true;
}

void PGM_DEVICE_DATABASE_LOADER::load_bsr(const json& b, PGM_DEVICE& dev,
                                          const std::string& where0) {
    const std::string where = where0 + " bsr";
    if (!b.is_object())
        fail(where, "not an object");
    PGM_JTAG_BSR& bsr = dev.m_bsr;
    bsr.m_cells = static_cast<unsigned>(number(b, "cells", where, 10000, true));
    if (bsr.m_cells == 0)
        fail(where, "no cells");
    bsr.m_clamp_capable = flag(b, "isp_clamp", where);
    // Each cell takes three consecutive bits, and the two offsets say which of them are output
    // enable and output. By default these are bits 1 and 2 of the triple.
    bsr.m_oe_offset = static_cast<unsigned>(number(b, "oe_offset", where, 2, false, 1));
    bsr.m_output_offset = static_cast<unsigned>(number(b, "output_offset", where, 2, false, 2));
    // The offsets must differ because make_bsr_vector works out the input's place as 3 minus both
    // of them. With 1 and 2 the input is bit 0; with 0 and 2 it is bit 1.
    if (bsr.m_oe_offset == bsr.m_output_offset)
        fail(where, "output enable and output share a bit");
    if (auto pins = b.find("pins"); pins != b.end()) {
        // Fewer names than cells is allowed, since get_pin_name makes up names for the rest.
        if (!pins->is_array() || pins->size() > bsr.m_cells)
            fail(where, "\"pins\" is not a list of at most one name per cell");
        for (const json& n : *pins) {
            if (!n.is_string())
                fail(where, "a pin name is not text");
            bsr.m_pin_names.push_back(n.get<std::string>());
        }
    }
    dev.m_has_bsr = true;
}

void PGM_DEVICE_DATABASE_LOADER::load_tikis(const json& t, PGMIO_PCF_FILE_INFO& rec,
                                            const std::string& where0) {
    const std::string where = where0 + " tikis";
    if (!t.is_object())
        fail(where, "not an object");
    PGMIO_TIKIS_CONSTANTS& k = rec.m_tikis;
    k.m_ufm_bits = static_cast<uint32_t>(number(t, "ufm_bits", where, 1u << 24, true));
    if (k.m_ufm_bits % 16 != 0)
        fail(where, "\"ufm_bits\" is not whole 16-bit words");
    k.m_ufm_start = static_cast<uint32_t>(number(t, "ufm_start", where, 0xFFFFFFFFu, true));
    k.m_address_width = static_cast<uint8_t>(number(t, "address_width", where, 32, true));
    if (k.m_address_width == 0)
        fail(where, "\"address_width\" 0");
    // Limits a bare JSON value to a position from 0 to 63. The text in w has to name the real key,
    // because the error message would otherwise show only the wrapper's "p".
    auto position = [&](const json& v, const std::string& w) {
        const json wrapped = {{"p", v}};
        const auto p = static_cast<uint8_t>(number(wrapped, "p", w, 0x3F, true));
        return p;
    };
    if (!t.contains("done_bit"))
        fail(where, "missing \"done_bit\"");
    k.m_done_bit = position(t["done_bit"], where + " done_bit");
    auto sec = t.find("security_bits");
    if (sec == t.end() || !sec->is_array() || sec->size() != 2)
        fail(where, "\"security_bits\" is not a list of two bit positions");
    for (size_t i = 0; i < 2; ++i)
        k.m_security_bits[i] = position((*sec)[i], where + " security_bits");
    auto ids = t.find("silicon_ids");
    // The number of entries is stored in a uint8_t, which is where the limit of 255 comes from.
    if (ids == t.end() || !ids->is_array() || ids->empty() || ids->size() > 255)
        fail(where, "\"silicon_ids\" is not a list of 1 to 255 entries");
    size_t entry_bytes = 0;
    for (size_t i = 0; i < ids->size(); ++i) {
        const std::string w = where + " silicon_ids " + std::to_string(i);
        const json& e = (*ids)[i];
        if (!e.is_object() || !e.contains("bytes") || !e["bytes"].is_string())
            fail(w, "needs \"bytes\" (hexadecimal text)");
        const std::string hex = e["bytes"].get<std::string>();
        // The length is in hexadecimal digits, so 20 to 64 digits are 10 to 32 bytes. The upper
        // limit also keeps m_total_siid_bits within 16 bits: 255 entries of 32 bytes make 65280
        // bits.
        if (hex.size() % 2 != 0 || hex.size() < 20 || hex.size() > 64)
            fail(w, "\"bytes\" must be 10 to 32 bytes");
        // Entries are stored back to back in m_siid_table without a length of their own, so they
        // must be the same size. The first entry sets it.
        if (entry_bytes != 0 && hex.size() / 2 != entry_bytes)
            fail(w, "entries of different sizes");
        entry_bytes = hex.size() / 2;
        // Takes two digits at a time from the left, so the table keeps the byte order of the text.
        for (size_t b = 0; b < hex.size(); b += 2) {
            uint64_t v = 0;
            if (!kelvo_parse_number("0x" + hex.substr(b, 2), &v))
                fail(w, "\"bytes\" is not hexadecimal");
            k.m_siid_table.push_back(static_cast<uint8_t>(v));
        }
        k.m_siid_flags.push_back(static_cast<uint8_t>(number(e, "flag", w, 1, false)));
    }
    k.m_n_siid = static_cast<uint8_t>(ids->size());
    k.m_total_siid_bits = static_cast<uint16_t>(k.m_siid_table.size() * 8);
    rec.m_has_tikis = true;
}

void PGM_DEVICE_DATABASE_LOADER::load_sokus(const json& t, PGMIO_PCF_FILE_INFO& rec,
                                            const std::string& where0) {
    const std::string where = where0 + " sokus";
    if (!t.is_array() || t.empty() || t.size() > 16)
        fail(where, "not a list of 1 to 16 constant sets");
    // Block addresses count 16-bit words, so the device size is converted to words for the range
    // check. load_pcf must have read device_bit_count before calling this.
    const uint64_t words = rec.m_device_bit_count / 16;
    if (words == 0 || rec.m_device_bit_count % 16 != 0)
        fail(where, "needs a \"device_bit_count\" of whole 16-bit words");
    for (size_t i = 0; i < t.size(); ++i) {
        const std::string w = where + " set " + std::to_string(i);
        const json& e = t[i];
        if (!e.is_object())
            fail(w, "not an object");
        PGMIO_SOKUS_CONSTANTS c;
        c.m_silicon_id = static_cast<uint16_t>(number(e, "silicon_id", w, 0xFFFF, true));
        c.m_word_limit = static_cast<uint32_t>(number(e, "word_limit", w, 0xFFFFFFFFu, true));
        auto blocks = e.find("blocks");
        if (blocks == e.end() || !blocks->is_array() || blocks->empty() || blocks->size() > 4096)
            fail(w, "\"blocks\" is not a list of 1 to 4096 word addresses");
        for (size_t b = 0; b < blocks->size(); ++b) {
            const json wrapped = {{"a", (*blocks)[b]}};
            const uint64_t a =
                number(wrapped, "a", w + " block " + std::to_string(b), 0xFFFFFFFFu, true);
            // Addresses must rise strictly, which also rules out duplicates. For a device of 1024
            // bits, that is 64 words, the list 0, 16, 48 passes, while 0, 16, 16 and 0, 64 fail.
            if ((b == 0 && a != 0) || (b > 0 && a <= c.m_blocks.back()) || a >= words)
                fail(w, "blocks must start at 0, ascend and lie inside the device");
            c.m_blocks.push_back(static_cast<uint32_t>(a));
        }
        // Within one record a silicon ID may belong to only one set, so a search by ID has a
        // single answer.
        for (const PGMIO_SOKUS_CONSTANTS& other : rec.m_sokus)
            if (other.m_silicon_id == c.m_silicon_id)
                fail(w, "silicon ID given twice");
        rec.m_sokus.push_back(std::move(c));
    }
}

// Builds one record for each list entry and files it under the device's name. The plain fields are
// read before the nested sections, because load_sokus needs the bit count and the cpld template is
// laid over a record that is already filled.
void PGM_DEVICE_DATABASE_LOADER::load_pcf(const json& p, PGM_DEVICE& dev,
                                          const std::string& where0) {
    if (!p.is_array())
        fail(where0, "\"pcf\" is not a list");
    for (size_t i = 0; i < p.size(); ++i) {
        const std::string where = where0 + " pcf entry " + std::to_string(i);
        const json& r = p[i];
        if (!r.is_object())
            fail(where, "not an object");
        auto rec = std::make_unique<PGMIO_PCF_FILE_INFO>();
        rec->m_name = dev.m_name;
        // The record's IDCODE and mask default to the device's first pair, so load_jtag must have
        // run on dev by now.
        const PGM_IDCODE id0 = dev.m_jtag.idcode(0);
        rec->m_idcode =
            static_cast<uint32_t>(number(r, "idcode", where, 0xFFFFFFFFu, false, id0.value));
        rec->m_idmask =
            static_cast<uint32_t>(number(r, "idmask", where, 0xFFFFFFFFu, false, id0.mask));
        rec->m_device_bit_count = number(r, "device_bit_count", where, 1ull << 40, false);
        if (auto asc = r.find("asc_info"); asc != r.end()) {
            if (!asc->is_object())
                fail(where, "\"asc_info\" is not an object");
            rec->m_asc.page_bytes =
                static_cast<uint16_t>(number(*asc, "page_bytes", where, 0xFFFF, true));
            rec->m_asc.sector_kbytes =
                static_cast<uint16_t>(number(*asc, "sector_kbytes", where, 0xFFFF, true));
            if (rec->m_asc.page_bytes == 0)
                fail(where, "\"asc_info\" page size 0");
        }
        if (auto jc = r.find("jtag_constants"); jc != r.end()) {
            if (!jc->is_object())
                fail(where, "\"jtag_constants\" is not an object");
            rec->m_jtag.m_dr_length =
                static_cast<uint32_t>(number(*jc, "dr_length", where, 4096, true));
            rec->m_jtag.m_condone_index =
                static_cast<uint32_t>(number(*jc, "condone_index", where, 4095, true));
            // The index counts from 0, so a 16-bit register allows 0 to 15. A length of 0 is
            // refused as well.
            if (rec->m_jtag.m_dr_length == 0 ||
                rec->m_jtag.m_condone_index >= rec->m_jtag.m_dr_length)
                fail(where, "CONF_DONE index outside the status register");
            if (auto sio = jc->find("special_io"); sio != jc->end()) {
                if (!sio->is_array() || sio->size() > 2)
                    fail(where, "\"special_io\" is not a list of two");
                for (size_t k = 0; k < sio->size(); ++k) {
                    const json wrapped = {{"v", (*sio)[k]}};
                    rec->m_jtag.m_special_io[k] =
                        static_cast<uint32_t>(number(wrapped, "v", where, 0xFFFFFFFFu, true));
                }
            }
        }
        if (auto pw = r.find("parameters"); pw != r.end()) {
            // A shorter list is fine; the words it does not cover keep their initial values.
            if (!pw->is_array() || pw->size() > PGMIO_PCF_PARAMETERS::N_WORDS)
                fail(where, "\"parameters\" is not a list of at most " +
                                std::to_string(PGMIO_PCF_PARAMETERS::N_WORDS) + " words");
            for (size_t k = 0; k < pw->size(); ++k) {
                const json wrapped = {{"w", (*pw)[k]}};
                rec->m_parameters[0].m_words[k] =
                    static_cast<uint16_t>(number(wrapped, "w", where, 0xFFFF, true));
            }
        }
        rec->m_parameters[0].m_flags =
            static_cast<uint32_t>(number(r, "flags", where, 0xFFFFFFFFu, false));
        if (auto flash = r.find("internal_flash"); flash != r.end())
            load_internal_flash(*flash, *rec, where);
        if (auto tikis = r.find("tikis"); tikis != r.end())
            load_tikis(*tikis, *rec, where);
        if (auto options = r.find("options"); options != r.end())
            load_options(*options, *rec, where);
        if (auto sokus = r.find("sokus"); sokus != r.end())
            load_sokus(*sokus, *rec, where);
        if (auto cpld = r.find("cpld"); cpld != r.end()) {
            // The template a CPLD programming file of this device starts from.
            const PGMIO_PCF_PARAMETERS words = rec->m_parameters[0];
            // load catches only BAD, so a PCF_TREE_ERROR has to be converted here or it would
            // escape the loader. fail also adds the source and the entry to its text.
            try {
                pcf_tree_from_json(*cpld, "cpld", *rec, rec->m_mapped_template);
            } catch (const PCF_TREE_ERROR& e) {
                fail(where, e.what());
            }
            // The tree reader works on this same record and may replace the parameters read above,
            // flags included. They are put back unless the cpld section brings its own.
            if (!cpld->contains("parameters"))
                rec->m_parameters[0] = words;
        }
        m_db.m_pcf.add(dev.m_name, std::move(rec));
    }
}

// The device is completed and checked in a local pointer and joins m_devices at the very end. The
// duplicate checks therefore compare it only with earlier entries.
void PGM_DEVICE_DATABASE_LOADER::load_device(const json& d, unsigned index) {
    std::string where = "device entry " + std::to_string(index);
    if (!d.is_object())
        fail(where, "not an object");
    auto dev = std::make_unique<PGM_DEVICE>();
    auto name = d.find("name");
    if (name == d.end() || !name->is_string() || name->get<std::string>().empty())
        fail(where, "missing name");
    dev->m_name = name->get<std::string>();
    where += " (\"" + dev->m_name + "\")";
    // This lookup ignores case, so names that differ only in case count as duplicates.
    if (m_db.find(dev->m_name))
        fail(where, "device name given twice");
    // Numbers from DEV_DEVICE_USER_FIRST upwards are kept for devices that lookup_unknown_device
    // creates, so a database entry must stay below.
    dev->m_number =
        static_cast<DEV_DEVICE_ENUM>(number(d, "number", where, DEV_DEVICE_USER_FIRST - 1, true));
    if (dev->m_number == 0)
        fail(where, "device number 0");
    if (m_db.find(dev->m_number))
        fail(where, "device number " + std::to_string(dev->m_number) + " given twice");
    dev->m_family = static_cast<unsigned>(number(d, "family", where, DEV_FAMILY_MAX - 1, true));
    check_family(dev->m_family, where, "family");
    // Falls back to the family itself, so an entry needs this key only when the two differ.
    dev->m_user_family = static_cast<unsigned>(
        number(d, "user_family", where, DEV_FAMILY_MAX - 1, false, dev->m_family));
    check_family(dev->m_user_family, where, "user_family");
    dev->m_die_type = static_cast<unsigned>(number(d, "die_type", where, 0xFFFFFFFFu, false));
    dev->m_pkg_type = static_cast<unsigned>(number(d, "package_type", where, 0xFFFFFFFFu, false));
    dev->m_pins = static_cast<unsigned>(number(d, "pins", where, 100000, false));
    dev->m_tks_sokus = flag(d, "tks_sokus", where);
    auto jt = d.find("jtag");
    if (jt == d.end())
        fail(where, "missing \"jtag\"");
    load_jtag(*jt, *dev, where);
    // A shared empty record keeps m_info from being null, so its fields can be read without a
    // test, as sram_count is further down. It is static because devices outlive this call.
    static const PGMIO_DEVICE_INFO k_no_info{};
    dev->m_info = &k_no_info;
    if (auto info = d.find("info"); info != d.end()) {
        if (!info->is_string())
            fail(where, "\"info\" is not a record name");
        dev->m_info = m_db.find_info(info->get<std::string>());
        if (!dev->m_info)
            fail(where, "unknown device_info record \"" + info->get<std::string>() + "\"");
        // A record with family 0 fits devices of different families; otherwise the two must agree.
        if (dev->m_info->family != 0 && dev->m_info->family != dev->m_family)
            fail(where, "device_info record \"" + info->get<std::string>() + "\" is for family " +
                            std::to_string(dev->m_info->family) + ", not " +
                            std::to_string(dev->m_family));
    }
    if (auto cfg = d.find("configuration"); cfg != d.end()) {
        if (!cfg->is_object())
            fail(where, "\"configuration\" is not an object");
        dev->m_bitstream_bits =
            number(*cfg, "bitstream_bits", where, 8ull * SRAM_MAX_BYTES_FOR_DB, false);
        dev->m_iocsr_bits =
            static_cast<uint32_t>(number(*cfg, "iocsr_bits", where, 1u << 24, false));
        dev->m_flash_bits = number(*cfg, "flash_bits", where, 1ull << 40, false);
    }
    // Tested outside the configuration block so that a device without that section is caught too.
    if (dev->m_info->sram_count && dev->m_bitstream_bits == 0)
        fail(where, "an SRAM-configured device needs \"configuration\": {\"bitstream_bits\"}");
    // The devices share the database's single container and look up their records by name. The
    // pointer goes into the database object, so that object must stay at its address.
    dev->m_pcf = &m_db.m_pcf;
    if (auto bsr = d.find("bsr"); bsr != d.end())
        load_bsr(*bsr, *dev, where);
    if (auto p = d.find("pcf"); p != d.end())
        load_pcf(*p, *dev, where);
    m_db.m_devices.push_back(std::move(dev));
}

bool PGM_DEVICE_DATABASE_LOADER::load(const json& root, std::string* error) {
    try {
        if (!root.is_object())
            fail("top level", "not an object");
        // The format is checked before any section is read, so a file with a different layout is
        // reported as such and not through some misleading entry error.
        if (number(root, "format", "top level", 0xFFFF, true) != 1)
            fail("top level", "unsupported \"format\" (1 expected)");
        load_families(root);
        load_info(root);
        auto devs = root.find("devices");
        if (devs == root.end() || !devs->is_array())
            fail("devices", "missing list");
        for (size_t i = 0; i < devs->size(); ++i)
            load_device((*devs)[i], static_cast<unsigned>(i));
        return true;
    } catch (const BAD& bad) {
        if (error)
            *error = bad.text;
        return false;
    }
}

std::unique_ptr<PGM_DEVICE_DATABASE> PGM_DEVICE_DATABASE::load_from_text(const std::string& text,
                                                                         const std::string& source,
                                                                         std::string* error) {
    json root;
    try {
        root = json::parse(text);
    } catch (const json::exception& e) {
        // Not only syntax: a number too large to hold is an out_of_range error.
        if (error)
            *error = source + ": not valid JSON: " + e.what();
        return nullptr;
    }
    auto db = std::unique_ptr<PGM_DEVICE_DATABASE>(new PGM_DEVICE_DATABASE());
    PGM_DEVICE_DATABASE_LOADER loader(*db, source);
    // On failure the half-filled database is dropped here along with db. That is what allows the
    // loader to write into it directly while it is still checking.
    if (!loader.load(root, error))
        return nullptr;
    return db;
}

// Also picks up nand_flash.json from the same folder. That file may be absent, but if it exists
// and cannot be read or checked, the whole load fails.
std::unique_ptr<PGM_DEVICE_DATABASE> PGM_DEVICE_DATABASE::load_from_file(const std::string& path,
                                                                         std::string* error) {
    std::string text;
    if (!kelvo_read_text_file(path, 64u << 20, &text, error))
        return nullptr;
    auto db = load_from_text(text, path, error);
    if (!db)
        return nullptr;
    const size_t slash = path.find_last_of('/');
    // The slash is kept, so "data/devices.json" leads to "data/nand_flash.json". A path without a
    // slash gives the bare file name, relative to the current directory.
    const std::string nand =
        (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
        "nand_flash.json";
    struct stat st {};
    if (::stat(nand.c_str(), &st) == 0) {
        std::string nand_text;
        if (!kelvo_read_text_file(nand, 1u << 20, &nand_text, error) ||
            !db->add_nand_parts(nand_text, nand, error))
            return nullptr;
    }
    return db;
}

// Attaches NAND parts to the CFI devices of the same density, so the devices must already be
// loaded.
bool PGM_DEVICE_DATABASE::add_nand_parts(const std::string& text, const std::string& source,
                                         std::string* error) {
    // Writes the message and returns false, so that a failed check can be a single return
    // statement.
    auto bad = [&](const std::string& where, const std::string& what) {
        if (error)
            *error = source + ": " + where + ": " + what;
        return false;
    };
    json root;
    try {
        root = json::parse(text);
    } catch (const json::exception& e) {
        return bad("top level", std::string("not valid JSON: ") + e.what());
    }
    if (!root.is_object() || !root.contains("parts") || !root["parts"].is_array())
        return bad("top level", "missing \"parts\" list");
    // Every part is checked before any is added.
    std::vector<std::pair<PGM_DEVICE*, PGMIO_NAND_CONSTANTS>> parts;
    for (size_t i = 0; i < root["parts"].size(); ++i) {
        const json& r = root["parts"][i];
        std::string where = "part " + std::to_string(i);
        if (!r.is_object() || !r.contains("name") || !r["name"].is_string())
            return bad(where, "not an object with a \"name\"");
        PGMIO_NAND_CONSTANTS c;
        c.m_name = r["name"].get<std::string>();
        where += " (\"" + c.m_name + "\")";
        // v, keys and max share one index and must change together. Below, v[2] is the density,
        // v[3] the blocks, v[4] the pages per block, v[5] the bus width, v[6] the spare words and
        // v[7] the marker byte.
        uint64_t v[8] = {};
        const char* keys[8] = {
            "manufacturer",    "device",    "density_mbit", "blocks",
            "pages_per_block", "bus_width", "spare_words",  "bad_block_location"};
        const uint64_t max[8] = {0xFF, 0xFF, 1024, 1u << 20, 256, 16, 1024, 1024};
        for (unsigned k = 0; k < 8; ++k) {
            auto it = r.find(keys[k]);
            uint64_t n = 0;
            if (it == r.end())
                return bad(where, std::string("missing \"") + keys[k] + "\"");
            // Negative and fractional numbers are neither unsigned nor text, so they are refused
            // as not being numbers.
            if (it->is_number_unsigned())
                n = it->get<uint64_t>();
            else if (!it->is_string() || !kelvo_parse_number(it->get<std::string>(), &n))
                return bad(where, std::string("\"") + keys[k] + "\" is not a number");
            if (n > max[k])
                return bad(where, std::string("\"") + keys[k] + "\" out of range");
            v[k] = n;
        }
        const uint64_t density = v[2];
        // Finds e so that 2 to the power e is the density in Mbit: 256 gives 8. If no power
        // matches, as with 100, e stops at 11 and the range test below refuses the part.
        unsigned e = 0;
        while (e < 11 && (1ull << e) != density)
            ++e;
        if (e < 3 || e > 10)
            return bad(where, "density must be a power of two from 8 to 1024 Mbit");
        if (v[5] != 8 && v[5] != 16)
            return bad(where, "bus width must be 8 or 16");
        // Spare space is counted in bus words but the marker position in bytes: 32 spare words on
        // a 16-bit bus are 64 bytes, so the position may be at most 64. Refusing zero blocks and
        // pages also protects the divisions that follow.
        if (v[3] == 0 || v[4] == 0 || v[6] == 0 || v[7] == 0 || v[7] > v[6] * (v[5] / 8))
            return bad(where, "blocks, pages, spare words and marker byte must fit the part");
        // The page size follows from the other values: 1024 Mbit on an 8-bit bus with 1024 blocks
        // of 64 pages gives 2048 words a page. Multiplying back finds a remainder lost in the
        // divisions.
        const uint64_t page_words = (density << 20) / v[5] / v[3] / v[4];
        if (page_words == 0 || page_words * v[5] * v[3] * v[4] != (density << 20))
            return bad(where, "blocks and pages do not divide the density");
        auto sp = r.find("small_page");
        if (sp != r.end() && !sp->is_boolean())
            return bad(where, "\"small_page\" is not true or false");
        c.m_nand_numonyx_compatible_command_set = sp != r.end() && sp->get<bool>();
        c.m_siid.manufacturer = static_cast<uint8_t>(v[0]);
        c.m_siid.device = static_cast<uint8_t>(v[1]);
        c.m_nand_total_block = static_cast<uint32_t>(v[3]);
        c.m_nand_total_page_per_block = static_cast<uint32_t>(v[4]);
        c.m_nand_bus_width = static_cast<uint32_t>(v[5]);
        c.m_nand_single_page_size_spare = static_cast<uint32_t>(v[6]);
        c.m_nand_bad_block_info_location = static_cast<uint32_t>(v[7]);
        // CFI devices are numbered by the exponent of their density, so a 256 Mbit part belongs to
        // DEV_DEVICE_CFI_BASE + 8.
        PGM_DEVICE* dev = find(DEV_DEVICE_CFI_BASE + e);
        if (!dev)
            return bad(where, "no CFI device of " + std::to_string(density) + " Mbit");
        parts.emplace_back(dev, std::move(c));
    }
    for (auto& [dev, c] : parts) {
        // A device without a record gets a bare one first, because front() on an empty list is
        // undefined. Several parts of one density collect in the same first record.
        if (m_pcf.get_pcf_file_info(dev->m_name).empty()) {
            auto rec = std::make_unique<PGMIO_PCF_FILE_INFO>();
            rec->m_name = dev->m_name;
            rec->m_device_bit_count = dev->m_flash_bits;
            m_pcf.add(dev->m_name, std::move(rec));
        }
        m_pcf.get_pcf_file_info(dev->m_name).front()->m_nand_constants.push_back(std::move(c));
    }
    return true;
}

std::string PGM_DEVICE_DATABASE::default_path() {
    return kelvo_data_dir() + "/devices.json";
}

// Ignores case, in contrast to find_info, which wants the exact name.
PGM_DEVICE* PGM_DEVICE_DATABASE::find(const std::string& name) const {
    for (const auto& d : m_devices)
        if (kelvo_iequals(d->m_name, name))
            return d.get();
    return nullptr;
}

PGM_DEVICE* PGM_DEVICE_DATABASE::find(DEV_DEVICE_ENUM number) const {
    for (const auto& d : m_devices)
        if (d->m_number == number)
            return d.get();
    return nullptr;
}

// Masks can make one IDCODE match several devices; the one listed first in the database is then
// returned.
PGM_DEVICE* PGM_DEVICE_DATABASE::find_by_idcode(uint32_t idcode) const {
    for (const auto& d : m_devices)
        if (d->m_jtag.compare_idcode(idcode))
            return d.get();
    return nullptr;
}

// Both a number out of range and one without a family give empty text.
std::string PGM_DEVICE_DATABASE::family_name(unsigned family) const {
    return family < DEV_FAMILY_MAX ? m_family_names[family] : "";
}

const PGMIO_DEVICE_INFO* PGM_DEVICE_DATABASE::find_info(const std::string& name) const {
    for (const auto& r : m_info)
        if (r.name == name)
            return &r;
    return nullptr;
}

// ---- the process-wide index ----

namespace {

// The device is held by pointer so that its address stays the same while the list of users grows
// or shrinks. refs counts results of lookup_unknown_device not yet returned through
// remove_user_device; lookups by name or number do not count.
struct USER_DEVICE {
    std::unique_ptr<PGM_DEVICE> device;
    unsigned refs = 0;
};

// The mutex guards the other fields. next_number only rises, so the number of a removed device is
// not given to a later one.
struct INDEX_STATE {
    std::mutex mutex;
    bool loaded = false;
    std::unique_ptr<PGM_DEVICE_DATABASE> db;
    std::string error;
    std::vector<USER_DEVICE> users;
    DEV_DEVICE_ENUM next_number = DEV_DEVICE_USER_FIRST;
};

// A local static is built at the first call, and C++ guarantees that this happens once even with
// several threads.
INDEX_STATE& state() {
    static INDEX_STATE s;
    return s;
}

// Caller holds the mutex.
PGM_DEVICE_DATABASE* loaded_db(INDEX_STATE& s) {
    if (!s.loaded) {
        // Set before the attempt, so a failed load is not repeated at each lookup. db then stays
        // null and the reason remains in error.
        s.loaded = true;
        // Runs with the mutex held, and std::mutex is not recursive, so nothing on the loading
        // path may call back into PGM_DEVICE_INDEX.
        s.db = PGM_DEVICE_DATABASE::load_from_file(PGM_DEVICE_DATABASE::default_path(), &s.error);
    }
    return s.db.get();
}

}  // namespace

// The pointer can be used after the lock is released, because the database is loaded once and not
// replaced later.
const PGM_DEVICE_DATABASE* PGM_DEVICE_INDEX::database() {
    INDEX_STATE& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return loaded_db(s);
}

std::string PGM_DEVICE_INDEX::load_error() {
    INDEX_STATE& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Loads first if needed, so that a caller who asks before any lookup gets the real outcome and
    // not just empty text.
    loaded_db(s);
    return s.error;
}

// The database is searched before the user devices. A user device found here gains no reference,
// so its pointer is good only while someone else holds one.
PGM_DEVICE* PGM_DEVICE_INDEX::lookup_device(const std::string& name) {
    INDEX_STATE& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (PGM_DEVICE_DATABASE* db = loaded_db(s))
        if (PGM_DEVICE* d = db->find(name))
            return d;
    for (auto& u : s.users)
        if (kelvo_iequals(u.device->m_name, name))
            return u.device.get();
    return nullptr;
}

bool PGM_DEVICE_INDEX::is_tks_sokus_device(const std::string& name) {
    // The lock must not be taken here, since lookup_device takes it itself.
    const PGM_DEVICE* d = lookup_device(name);
    return d != nullptr && d->is_tks_sokus();
}

PGM_DEVICE* PGM_DEVICE_INDEX::lookup_device(DEV_DEVICE_ENUM number) {
    INDEX_STATE& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (PGM_DEVICE_DATABASE* db = loaded_db(s))
        if (PGM_DEVICE* d = db->find(number))
            return d;
    for (auto& u : s.users)
        if (u.device->m_number == number)
            return u.device.get();
    return nullptr;
}

// Finds a device for a captured IDCODE, or makes one if create is set. A user device gains a
// reference each time it is returned, even with create false, and each must be given back through
// remove_user_device. A database device has no count.
PGM_DEVICE* PGM_DEVICE_INDEX::lookup_unknown_device(uint32_t idcode, bool create,
                                                    uint32_t ir_length) {
    INDEX_STATE& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (PGM_DEVICE_DATABASE* db = loaded_db(s))
        if (PGM_DEVICE* d = db->find_by_idcode(idcode))
            return d;
    for (auto& u : s.users) {
        // User devices are made with a full mask, so comparing the whole value is enough.
        if (u.device->m_jtag.idcode(0).value == idcode) {
            ++u.refs;
            return u.device.get();
        }
    }
    if (!create)
        return nullptr;
    auto dev = std::make_unique<PGM_DEVICE>();
    char name[32];
    // The IDCODE is padded to eight digits, so 0x1234 becomes UNKNOWN_00001234, which fits the
    // buffer with room to spare.
    std::snprintf(name, sizeof name, "UNKNOWN_%08X", idcode);
    dev->m_name = name;
    dev->m_number = s.next_number++;
    dev->m_family = dev->m_user_family = DEV_FAMILY_UNKNOWN;
    dev->m_jtag.m_ir_length = ir_length;
    // No opcodes are known for such a device, so instr gives all ones, that is BYPASS, at the
    // given length for each index.
    dev->m_jtag.m_instr.fill(PGM_INSTR_UNDEFINED);
    dev->m_jtag.m_idcodes.push_back({idcode, 0xFFFFFFFFu});
    static const PGMIO_DEVICE_INFO k_no_info{};
    dev->m_info = &k_no_info;
    // Takes the container from s.db directly; PGM_PCF_CONTAINER::get_instance would lock the mutex
    // again and hang.
    dev->m_pcf = s.db ? s.db->pcf_container() : nullptr;
    dev->m_user = true;
    // The count starts at 1 for the caller who receives the new device.
    s.users.push_back({std::move(dev), 1});
    return s.users.back().device.get();
}

// Gives back one reference and destroys the device with the last one, after which its pointer must
// not be used. Matching is by address, so a database device or null gives false and is left alone.
bool PGM_DEVICE_INDEX::remove_user_device(PGM_DEVICE* device) {
    INDEX_STATE& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto it = s.users.begin(); it != s.users.end(); ++it) {
        if (it->device.get() == device) {
            if (--it->refs == 0)
                s.users.erase(it);
            // Returning straight away matters: erase has invalidated the iterator, and the loop
            // must not advance it.
            return true;
        }
    }
    return false;
}

unsigned PGM_DEVICE_INDEX::n_user_devices() {
    INDEX_STATE& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<unsigned>(s.users.size());
}

// Boundary-scan register -------------------------------------------------------------------

std::string PGM_JTAG_BSR::get_pin_name(unsigned cell) const {
    if (cell >= m_cells) {
        return "";
    }
    // An empty entry in the list counts as no name, so an unnamed cell 5 is called IO5.
    if (cell < m_pin_names.size() && !m_pin_names[cell].empty()) {
        return m_pin_names[cell];
    }
    return "IO" + std::to_string(cell);
}

// Edits captured register contents in place, three bits a cell, so cell 4 covers bits 12 to 14.
// bits must hold the captured values on entry, since held pins are read from it. A vector that is
// too short is filled only up to its last whole cell.
void PGM_JTAG_BSR::make_bsr_vector(PGM_BIT_ARRAY& bits, int) const {
    for (unsigned c = 0; c < m_cells && 3 * c + 2 < bits.n_bits(); ++c) {
        // Cells beyond the end of m_pin_states are held, so an empty list holds them all.
        const unsigned state = c < m_pin_states.size() ? m_pin_states[c] : unsigned{PGM_PIN_HOLD};
        switch (state) {
            case PGM_PIN_LOW:
            case PGM_PIN_HIGH:
                // A driven level needs the enable bit set, while tri-state clears both bits.
                bits.set_bit(3 * c + m_oe_offset, true);
                bits.set_bit(3 * c + m_output_offset, state == PGM_PIN_HIGH);
                break;
            case PGM_PIN_TRISTATE:
                bits.set_bit(3 * c + m_oe_offset, false);
                bits.set_bit(3 * c + m_output_offset, false);
                break;
            // PGM_PIN_HOLD and unrecognised states come here. The enable bit is not written, so a
            // pin that was not driving stays that way.
            default: {
                // Holding an I/O where it is: drive what the input captured, enable as captured.
                const bool level = bits.get_bit(3 * c + (3 - m_oe_offset - m_output_offset));
                bits.set_bit(3 * c + m_output_offset, level);
                break;
            }
        }
    }
}

// Compares with made-up names too, so "IO5" can find an unnamed cell 5. If several cells share a
// name, the lowest one is returned.
int PGM_JTAG_BSR::find_pin(const std::string& name) const {
    for (unsigned c = 0; c < m_cells; ++c) {
        if (get_pin_name(c) == name) {
            return static_cast<int>(c);
        }
    }
    return -1;
}
