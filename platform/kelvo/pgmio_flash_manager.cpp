/*
 * Reads a JSON database of serial flash records, checks every field, and ties device slots to
 * records so that flash properties can be looked up per device. A manager takes its records from a
 * process-wide cache guarded by a mutex, or parses the file and caches the result. Bad input is
 * thrown as an exception inside the parser and leaves it as a false return with an error text. A
 * slot must be mapped, by matching ID bytes or by setting an index, before the per-device getters
 * are called; otherwise they report an internal error.
 */
#include "kelvo/pgmio_flash_manager.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include <murla/msg.h>
#include <nlohmann/json.hpp>

#include "kelvo_internal.h"

using json = nlohmann::json;

namespace {

// 4 shifted left by 20 is 4,194,304 bytes (4 MiB). The limit is passed along when a file is read;
// text handed straight to load_database_text is not measured against it.
constexpr uint64_t k_max_file_bytes = 4u << 20;
constexpr size_t k_max_records = 4096;
constexpr size_t k_max_name = 128;

// Callers index vectors right after their checks with no else branch, so they depend on this not
// returning.
[[noreturn]] void internal_error(const char* what, int line) {
    MSG_INTERNAL_ERROR::report(what, "KELVO", "pgmio_flash_manager", line);
}

// Carries a content error up to load_database_text, which catches it. It is unrelated to
// json::exception, so the two catch clauses there never compete.
struct PARSE_ERROR : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Typed access to the fields of one JSON record, with errors prefixed by the record's position. It
// keeps a reference to the JSON value, so a reader must not outlive the parsed document.
class RECORD_READER {
  public:
    RECORD_READER(const json& r, std::string where) : m_r(r), m_where(std::move(where)) {}

    // Accepts an unsigned JSON number or a string that kelvo_parse_number understands. Negative
    // numbers, fractions and an explicit null all fail; only an absent key yields the default,
    // which is not compared with max.
    uint64_t number(const char* key, uint64_t max, bool required, uint64_t def = 0) const {
        auto it = m_r.find(key);
        if (it == m_r.end()) {
            if (required)
                fail(std::string("missing \"") + key + "\"");
            return def;
        }
        uint64_t v = 0;
        if (it->is_number_unsigned()) {
            v = it->get<uint64_t>();
        } else if (it->is_string()) {
            if (!kelvo_parse_number(it->get<std::string>(), &v))
                fail(std::string("\"") + key + "\" is not a number");
        } else {
            fail(std::string("\"") + key + "\" is not a non-negative number");
        }
        // Checked at full 64-bit width, before byte() and word() narrow the value; otherwise 256
        // would turn into 0 in a byte field.
        if (v > max)
            fail(std::string("\"") + key + "\" out of range: " + std::to_string(v));
        return v;
    }
    uint8_t byte(const char* key, bool required, uint8_t def = 0) const {
        return static_cast<uint8_t>(number(key, 0xFF, required, def));
    }
    uint32_t word(const char* key, bool required) const {
        return static_cast<uint32_t>(number(key, 0xFFFFFFFFu, required));
    }
    uint8_t flag(const char* key) const {
        auto it = m_r.find(key);
        if (it == m_r.end())
            return 0;
        // Only JSON true and false pass. The numbers 0 and 1 are rejected, while an absent key
        // counts as false.
        if (!it->is_boolean())
            fail(std::string("\"") + key + "\" is not true or false");
        return it->get<bool>() ? 1 : 0;
    }
    std::string text(const char* key, bool required) const {
        auto it = m_r.find(key);
        if (it == m_r.end()) {
            if (required)
                fail(std::string("missing \"") + key + "\"");
            return {};
        }
        // The type test comes first because get<std::string>() throws on other types. size()
        // counts bytes, so 128 bytes pass and 129 fail, and non-ASCII letters use up more than
        // one.
        if (!it->is_string() || it->get<std::string>().size() > k_max_name)
            fail(std::string("\"") + key + "\" is not a text of at most " +
                 std::to_string(k_max_name) + " characters");
        return it->get<std::string>();
    }
    [[noreturn]] void fail(const std::string& why) const {
        throw PARSE_ERROR(m_where + ": " + why);
    }

  private:
    const json& m_r;
    std::string m_where;
};

PGMIO_SFL_FLASH_INFO read_record(const json& r, const std::string& where) {
    // Tested before any lookup: find() on a non-object just returns end(), which would be reported
    // as a missing field instead.
    if (!r.is_object())
        throw PARSE_ERROR(where + ": not an object");
    RECORD_READER in(r, where);
    PGMIO_SFL_FLASH_INFO f;
    f.manufacturer_name = in.text("manufacturer_name", true);
    f.device_name = in.text("device_name", true);
    // A required text only has to be present, so an empty one gets past text() and is caught here.
    if (f.device_name.empty())
        in.fail("empty \"device_name\"");
    f.silicon_id = in.flag("silicon_id");
    f.memory_id = in.byte("memory_id", true);
    f.memory_id_index = in.byte("memory_id_index", true);
    f.memory_type = in.byte("memory_type", false);
    // 0xFF means the record has no type byte to compare; flash_id_database_mapping then skips that
    // test.
    f.memory_type_index = in.byte("memory_type_index", false, 0xFF);
    f.mfc_id = in.byte("mfc_id", false);
    f.mfc_id_index = in.byte("mfc_id_index", false);
    // Falls back to memory_id, which must therefore be read earlier. A record with memory_id 0x17
    // and no morvix_id gets 0x17 for both.
    f.morvix_id = in.byte("morvix_id", false, f.memory_id);
    f.default_dev = in.flag("default_dev");
    f.ini = in.text("ini", false);
    f.extended_mode = in.flag("extended_mode");
    f.micron_flow = in.flag("micron_flow");
    f.spansion_flow = in.flag("spansion_flow");
    f.startup_protected = in.flag("startup_protected");
    f.aai_mode = in.flag("aai_mode");
    f.flag_status = in.flag("flag_status");
    f.die_count = in.byte("die_count", false, 1);
    f.device_bit_size = in.word("device_bit_size", true);
    f.device_sector_byte = in.word("device_sector_byte", true);
    f.half_size = in.flag("half_size");
    f.byte4_addressing = in.flag("byte4_addressing");
    f.bulk_erase_time = in.word("bulk_erase_time", false);
    f.sec_erase_time = in.word("sec_erase_time", false);
    f.program_utime = in.word("program_utime", false);
    f.protection_mask = in.byte("protection_mask", false);
    f.protection_value = in.byte("protection_value", false);
    f.unprotect_value = in.byte("unprotect_value", false);
    f.protection_division = in.byte("protection_division", false);
    f.bottom_value = in.byte("bottom_value", false);

    // Identification indices address three bytes; the JEDEC form needs the manufacturer too.
    if (f.memory_id_index > 2)
        in.fail("\"memory_id_index\" must be 0, 1 or 2");
    // Matching by silicon ID uses only memory_id_index, so the other two indices are checked just
    // for records matched by the JEDEC form.
    if (!f.silicon_id) {
        if (f.mfc_id_index > 2)
            in.fail("\"mfc_id_index\" must be 0, 1 or 2");
        if (f.memory_type_index != 0xFF && f.memory_type_index > 2)
            in.fail("\"memory_type_index\" must be 0, 1, 2 or 255");
    }
    // Divisibility by 8 makes the conversion to bytes in the next check exact.
    if (f.device_bit_size == 0 || f.device_bit_size % 8 != 0)
        in.fail("\"device_bit_size\" must be a non-zero multiple of 8");
    // A flash of 8,388,608 bits holds 1,048,576 bytes: a sector of 65,536 passes as 64 times
    // 1,024, while 1,000 fails, and so does anything above 1,048,576.
    if (f.device_sector_byte == 0 || f.device_sector_byte % 0x400 != 0 ||
        f.device_sector_byte > f.device_bit_size / 8)
        in.fail("\"device_sector_byte\" must be a multiple of 1 KiB within the flash");
    return f;
}

// Databases by path, each loaded once per process.
std::mutex g_cache_mutex;
// Managers share these vectors, so they are const once stored. Replacing one manager's database
// swaps its own pointer and leaves the cached entry alone.
std::map<std::string, std::shared_ptr<const std::vector<PGMIO_SFL_FLASH_INFO>>> g_cache;

}  // namespace

std::string PGMIO_FLASH_MANAGER::default_path() {
    return kelvo_data_dir() + "/serial_flash.json";
}

// All or nothing: the first bad record ends the load, and *records is assigned only after the
// whole list has passed. A null records pointer turns the call into a pure check.
bool PGMIO_FLASH_MANAGER::load_database_text(const std::string& text, const std::string& source,
                                             std::vector<PGMIO_SFL_FLASH_INFO>* records,
                                             std::string* error) {
    try {
        const json root = json::parse(text);
        if (!root.is_object())
            throw PARSE_ERROR("not a JSON object");
        auto fmt = root.find("format");
        // The type is tested before the value is fetched, so "1" as a string or 1.0 is refused
        // just like a wrong number.
        if (fmt == root.end() || !fmt->is_number_unsigned() || fmt->get<uint64_t>() != 1)
            throw PARSE_ERROR("\"format\" must be 1");
        auto list = root.find("flashes");
        if (list == root.end() || !list->is_array())
            throw PARSE_ERROR("missing \"flashes\" list");
        if (list->size() > k_max_records)
            throw PARSE_ERROR("more than " + std::to_string(k_max_records) + " flashes");
        std::vector<PGMIO_SFL_FLASH_INFO> out;
        out.reserve(list->size());
        // Positions in error messages count from zero, so the first record is "flash 0".
        for (size_t i = 0; i < list->size(); ++i)
            out.push_back(read_record((*list)[i], "flash " + std::to_string(i)));
        if (records)
            *records = std::move(out);
        return true;
    } catch (const json::exception& e) {
        kelvo_set_error(source + ": not valid JSON: " + e.what(), error);
    } catch (const PARSE_ERROR& e) {
        kelvo_set_error(source + ": " + e.what(), error);
    }
    return false;
}

bool PGMIO_FLASH_MANAGER::load_database_file(const std::string& path,
                                             std::vector<PGMIO_SFL_FLASH_INFO>* records,
                                             std::string* error) {
    std::string text;
    if (!kelvo_read_text_file(path, k_max_file_bytes, &text, error))
        return false;
    return load_database_text(text, path, records, error);
}

// A failed load does not throw. The manager then exists with no records, a database size of 0 and
// every slot unmapped, and m_load_error is what receives the reason.
PGMIO_FLASH_MANAGER::PGMIO_FLASH_MANAGER(bool load_database, unsigned n_devices, bool, bool)
    : m_mapping(n_devices, UNMAPPED) {
    if (!load_database)
        return;
    const std::string path = default_path();
    // Held across the load as well as the lookup, so a second manager built at the same time waits
    // and then finds the cached entry instead of parsing the file again.
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    auto it = g_cache.find(path);
    if (it != g_cache.end()) {
        m_records = it->second;
        return;
    }
    auto records = std::make_shared<std::vector<PGMIO_SFL_FLASH_INFO>>();
    if (!load_database_file(path, records.get(), &m_load_error))
        return;  // not cached: a repaired file is read by the next manager
    m_records = records;
    g_cache.emplace(path, records);
}

// Returns null both when nothing was loaded and when the list is empty. The pointer stays usable
// only while the vector is alive, so fetch it again after set_flash_database.
const PGMIO_SFL_FLASH_INFO* PGMIO_FLASH_MANAGER::get_flash_database() const {
    return m_records && !m_records->empty() ? m_records->data() : nullptr;
}

unsigned PGMIO_FLASH_MANAGER::get_flash_database_size() const {
    return m_records ? static_cast<unsigned>(m_records->size()) : 0;
}

void PGMIO_FLASH_MANAGER::set_flash_database(std::vector<PGMIO_SFL_FLASH_INFO> records) {
    m_records = std::make_shared<const std::vector<PGMIO_SFL_FLASH_INFO>>(std::move(records));
    // Stored indices refer to the old list and could point past the end of the new one, so every
    // device has to be mapped again.
    std::fill(m_mapping.begin(), m_mapping.end(), UNMAPPED);
    m_load_error.clear();
}

// The first matching record wins, so the order of the database decides between records with equal
// IDs.
bool PGMIO_FLASH_MANAGER::flash_id_database_mapping(bool by_silicon_id, unsigned device,
                                                    const uint8_t id[3]) {
    if (device >= m_mapping.size())
        internal_error("device < number of mapping slots", __LINE__);
    if (!id)
        internal_error("id != NULL", __LINE__);
    // Cleared before the search, so a failed match leaves the slot unmapped rather than keeping
    // the previous flash.
    m_mapping[device] = UNMAPPED;
    const unsigned n = get_flash_database_size();
    for (unsigned i = 0; i < n; ++i) {
        const PGMIO_SFL_FLASH_INFO& f = (*m_records)[i];
        bool match;
        if (by_silicon_id) {
            // The index is tested again before id is read, because records given to
            // set_flash_database do not pass through read_record.
            match = f.silicon_id && f.memory_id_index <= 2 && id[f.memory_id_index] == f.memory_id;
        } else {
            // With id bytes 20 BA 18 (hex), a record with mfc_id 0x20 at index 0, memory_type 0xBA
            // at 1 and memory_id 0x18 at 2 matches. With memory_type_index 255, the BA byte may be
            // anything.
            match = !f.silicon_id && f.memory_id_index <= 2 && f.mfc_id_index <= 2 &&
                    id[f.memory_id_index] == f.memory_id &&
                    (f.memory_type_index == 0xFF ||
                     (f.memory_type_index <= 2 && id[f.memory_type_index] == f.memory_type)) &&
                    id[f.mfc_id_index] == f.mfc_id;
        }
        if (match) {
            m_mapping[device] = i;
            return true;
        }
    }
    return false;
}

void PGMIO_FLASH_MANAGER::set_flash_mapping_index(unsigned device, unsigned index) {
    if (device >= m_mapping.size())
        internal_error("device < number of mapping slots", __LINE__);
    // UNMAPPED is let through so that a caller can clear a slot; other values must name an
    // existing record.
    if (index != UNMAPPED && index >= get_flash_database_size())
        internal_error("index < flash database size", __LINE__);
    m_mapping[device] = index;
}

unsigned PGMIO_FLASH_MANAGER::get_flash_mapping_index(unsigned device, bool allow_unmapped) const {
    if (device >= m_mapping.size())
        internal_error("device < number of mapping slots", __LINE__);
    const unsigned index = m_mapping[device];
    if (index == UNMAPPED && !allow_unmapped)
        internal_error("flash device is mapped", __LINE__);
    return index;
}

// Needs no check of m_records: without records only UNMAPPED can be stored, and the lookup reports
// that before the dereference.
const PGMIO_SFL_FLASH_INFO& PGMIO_FLASH_MANAGER::mapped_record(unsigned device) const {
    return (*m_records)[get_flash_mapping_index(device, false)];
}

std::string PGMIO_FLASH_MANAGER::sfl_get_manufacturer_name(unsigned device) const {
    return mapped_record(device).manufacturer_name;
}
std::string PGMIO_FLASH_MANAGER::sfl_get_device_name(unsigned device) const {
    return mapped_record(device).device_name;
}
uint8_t PGMIO_FLASH_MANAGER::sfl_get_memory_id(unsigned device) const {
    return mapped_record(device).memory_id;
}
uint8_t PGMIO_FLASH_MANAGER::sfl_get_morvix_id(unsigned device) const {
    return mapped_record(device).morvix_id;
}
bool PGMIO_FLASH_MANAGER::sfl_get_micron_flow(unsigned device) const {
    return mapped_record(device).micron_flow;
}
bool PGMIO_FLASH_MANAGER::sfl_get_spansion_flow(unsigned device) const {
    return mapped_record(device).spansion_flow;
}
bool PGMIO_FLASH_MANAGER::sfl_get_startup_protected(unsigned device) const {
    return mapped_record(device).startup_protected;
}
bool PGMIO_FLASH_MANAGER::sfl_get_aai_mode(unsigned device) const {
    return mapped_record(device).aai_mode;
}
bool PGMIO_FLASH_MANAGER::sfl_get_flag_status(unsigned device) const {
    return mapped_record(device).flag_status;
}
uint8_t PGMIO_FLASH_MANAGER::sfl_get_die_count(unsigned device) const {
    return mapped_record(device).die_count;
}
// This size is in bits, while the sector size is in bytes. Divide by 8 before combining them:
// 16,777,216 bits are 2,097,152 bytes.
uint32_t PGMIO_FLASH_MANAGER::sfl_get_device_bit_size(unsigned device) const {
    return mapped_record(device).device_bit_size;
}
uint32_t PGMIO_FLASH_MANAGER::sfl_get_device_sector_byte(unsigned device) const {
    return mapped_record(device).device_sector_byte;
}
bool PGMIO_FLASH_MANAGER::sfl_get_half_size(unsigned device) const {
    return mapped_record(device).half_size;
}
bool PGMIO_FLASH_MANAGER::sfl_get_byte4_addressing(unsigned device) const {
    return mapped_record(device).byte4_addressing;
}
// Zero when the database record leaves the time out, as with the other two time getters.
uint32_t PGMIO_FLASH_MANAGER::sfl_get_bulk_erase_time(unsigned device) const {
    return mapped_record(device).bulk_erase_time;
}
uint32_t PGMIO_FLASH_MANAGER::sfl_get_sec_erase_time(unsigned device) const {
    return mapped_record(device).sec_erase_time;
}
uint32_t PGMIO_FLASH_MANAGER::sfl_get_program_utime(unsigned device) const {
    return mapped_record(device).program_utime;
}
uint8_t PGMIO_FLASH_MANAGER::sfl_get_protection_mask(unsigned device) const {
    return mapped_record(device).protection_mask;
}
uint8_t PGMIO_FLASH_MANAGER::sfl_get_protection_value(unsigned device) const {
    return mapped_record(device).protection_value;
}
uint8_t PGMIO_FLASH_MANAGER::sfl_get_unprotect_value(unsigned device) const {
    return mapped_record(device).unprotect_value;
}
uint8_t PGMIO_FLASH_MANAGER::sfl_get_protection_division(unsigned device) const {
    return mapped_record(device).protection_division;
}
uint8_t PGMIO_FLASH_MANAGER::sfl_get_bottom_value(unsigned device) const {
    return mapped_record(device).bottom_value;
}

// Unlike the getters above, this tolerates unmapped slots and skips them. Slots with 700, unmapped
// and 3,000 give 3,000; a chain with nothing mapped gives 0.
uint32_t PGMIO_FLASH_MANAGER::sfl_get_chain_longest_program_utime() const {
    uint32_t longest = 0;
    for (unsigned index : m_mapping)
        if (index != UNMAPPED && index < get_flash_database_size())
            longest = std::max(longest, (*m_records)[index].program_utime);
    return longest;
}
