// Penivox stand-in: key texts, the algorithm registry (data/penivox.json plus algorithms that
// tests register) and two algorithms of its own: one that configures an SRAM FPGA over JTAG
// with the element's bitstream, one that brings its own emulation bitstream.
#include "penivox/pgmalgo.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include <kelvo/pgm_bit_array.h>
#include <kelvo/pgm_device.h>

namespace {

// Entries come from two sources: those read from the file name an algorithm and leave `factory`
// null, while those from register_algorithm set `factory` and leave `algorithm` empty.
struct ENTRY {
    std::string algorithm;
    bool needs_bitstream = false;
    unsigned status_bits = 0;
    unsigned conf_done_bit = 0;
    unsigned startup_clocks = 0;
    unsigned clear_clocks = 0;  // idle clocks and time the memory needs to clear after the
    unsigned clear_us = 0;      // configure instruction, before the stream
    PGMALGO::FACTORY factory = nullptr;
};

// An empty variable counts as unset. The registry file is loaded once, so changing the variable
// after the first lookup has no effect on it.
std::string data_dir() {
    const char* env = std::getenv("TAMSEL_DATA_DIR");
    return env != nullptr && *env != '\0' ? env : TAMSEL_DEFAULT_DATA_DIR;
}

// A missing, negative, fractional or non-numeric value becomes 0. For status_bits that makes
// SRAM_CONFIGURE refuse to run; for the clear values it skips the step.
unsigned number(const nlohmann::json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_number_unsigned() ? it->get<unsigned>() : 0;
}

// The registry file once; a missing or malformed file is an empty registry.
std::map<std::string, ENTRY> read_registry() {
    std::map<std::string, ENTRY> entries;
    std::ifstream in(data_dir() + "/penivox.json");
    // With exceptions off, a syntax error yields a discarded value. A file that could not be
    // opened reads as empty input and ends the same way.
    const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.contains("algorithms") || !j["algorithms"].is_array()) {
        return entries;
    }
    for (const auto& a : j["algorithms"]) {
        // A bad entry is skipped on its own; the rest of the list still loads.
        if (!a.is_object() || !a.contains("key") || !a["key"].is_string() ||
            !a.contains("algorithm") || !a["algorithm"].is_string()) {
            continue;
        }
        ENTRY e;
        e.algorithm = a["algorithm"].get<std::string>();
        e.needs_bitstream = a.value("bitstream", false);
        e.status_bits = number(a, "status_bits");
        e.conf_done_bit = number(a, "conf_done_bit");
        e.startup_clocks = number(a, "startup_clocks");
        e.clear_clocks = number(a, "clear_clocks");
        e.clear_us = number(a, "clear_us");
        // When a key appears twice, the later entry wins.
        entries[a["key"].get<std::string>()] = e;
    }
    return entries;
}

// Guards both registries and g_pending_emulation. It is not recursive, so code holding it must not
// call find_entry or another function that takes it.
std::mutex g_mutex;

// Read from disk on first use and kept for the life of the process; clear_registered_algorithms
// does not touch it.
std::map<std::string, ENTRY>& file_registry() {
    static std::map<std::string, ENTRY> entries = read_registry();
    return entries;
}

std::map<std::string, ENTRY>& test_registry() {
    static std::map<std::string, ENTRY> entries;
    return entries;
}

// Registered entries are searched first, so they hide a file entry with the same key. The result
// is a copy, which stays valid when the registry changes after the lock is released.
bool find_entry(const std::string& key, ENTRY* out) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto* registry : {&test_registry(), &file_registry()}) {
        const auto it = registry->find(key);
        if (it != registry->end()) {
            *out = it->second;
            return true;
        }
    }
    return false;
}

// The emulation bitstream the last created object brings, until handed out.
std::vector<uint8_t> g_pending_emulation;

// The index is the bit number in the mask of gen_operation_keys, so the order is part of the
// interface and the count must match its loop of 8.
constexpr const char* kOperationNames[] = {"PROGRAM", "VERIFY",        "BLANK_CHECK", "EXAMINE",
                                           "SECURE",  "READ_CHECKSUM", "ISP_CLAMP",   "ERASE"};

// Reads from bit 0: a 10-bit instruction asks for 10 bits, and 32 is the most that fits the
// result.
uint32_t opcode(const PGM_DEVICE* device, unsigned index) {
    const PGM_BIT_ARRAY bits = device->jtag_info()->instr(index);
    return bits.get_data_in_dword(0, bits.n_bits() < 32 ? bits.n_bits() : 32);
}

// Takes the chain and makes sure the server knows every position: devices without IDCODE are
// defined with their database IR length. The caller unlocks the chain when it took it.
bool take_chain(ZEP_CHAIN* chain, const std::vector<PGMALGO_ELEMENT*>& elements, bool* locked) {
    *locked = zep_lock_chain(chain, 10000) == ZEP_OK;
    // Past this point a false return leaves the chain locked, which is why the caller looks at
    // `*locked` and not only at the result.
    if (!*locked) {
        return false;
    }
    unsigned count = 0;
    std::vector<ZEP_DEVICE> records;
    // The first read passes no records and learns the count; ZEP_ERR_NEED_RECORDS then leads to a
    // second read with room for that many.
    ZEP_ERROR code = zep_read_device_chain(chain, &count, nullptr, true);
    if (code == ZEP_ERR_NEED_RECORDS) {
        records.assign(count, ZEP_DEVICE{});
        code = zep_read_device_chain(chain, &count, records.data(), true);
    }
    // Elements are matched to devices by position, so a chain of another length cannot be used.
    if (code != ZEP_OK || count != elements.size()) {
        return false;
    }
    // The first read may have succeeded without records; this makes records[p] valid for each
    // position.
    records.resize(count, ZEP_DEVICE{});
    for (unsigned p = 0; p < count; ++p) {
        const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(elements[p]->m_device);
        if (records[p].idcode != 0 || device == nullptr) {
            continue;
        }
        const uint32_t ir = device->jtag_info()->get_ir_length();
        const ZEP_DEVICE record{0, 0, static_cast<uint8_t>(ir), 0, device->name()};
        // The record above already holds a narrowed length, where 256 would have become 0, but it
        // is not used until this check has passed.
        if (ir < 2 || ir > 255) {
            return false;
        }
        // Defined already (by the engine or an earlier algorithm) is as good.
        const ZEP_ERROR defined = zep_define_device(chain, p, &record);
        if (defined != ZEP_OK && defined != ZEP_ERR_CHAIN_IN_USE) {
            return false;
        }
    }
    return zep_read_device_chain(chain, &count, records.data(), false) == ZEP_OK;
}

// Configures an SRAM FPGA: configure instruction with the bitstream, CONF_DONE from the status
// register, then the start-up instruction and its idle clocks. Every handle is given back.
class SRAM_CONFIGURE final : public PGMALGO {
  public:
    // Keeps its own copy of the entry, so later registry changes do not affect an object already
    // created.
    SRAM_CONFIGURE(PGMALGO_CONTEXT context, const ENTRY& entry)
        : PGMALGO(std::move(context)), m_entry(entry) {}

    // Each step runs only while `ok` holds, so the first failure skips the remaining scans but
    // still reaches unlock and close. Success also needs those two to succeed.
    bool run() override {
        if (m_context.position >= m_context.elements->size()) {
            return false;
        }
        const PGMALGO_ELEMENT* element = (*m_context.elements)[m_context.position];
        const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(element->m_device);
        // The status must fit the 4-byte capture buffer below, hence at most 32 bits, and
        // conf_done_bit must lie inside it.
        if (element->m_data == nullptr || element->m_n_bytes == 0 || device == nullptr ||
            m_entry.status_bits == 0 || m_entry.status_bits > 32 ||
            m_entry.conf_done_bit >= m_entry.status_bits) {
            return false;
        }
        report(0);
        // Stopping here costs nothing: no lock has been taken and the device is untouched.
        if (stopped()) {
            return false;
        }
        const uint32_t configure = opcode(device, PGM_INSTR_PROGRAM);
        const uint32_t status = opcode(device, PGM_INSTR_STATUS);
        const uint32_t startup = opcode(device, PGM_INSTR_STARTUP);
        // The instructions this run loads, announced when the device is opened; the count given to
        // zep_open_device must follow this array.
        const ZEP_CLAIM claims[] = {{ZEP_CLAIM_INSTRUCTION, configure},
                                    {ZEP_CLAIM_INSTRUCTION, status},
                                    {ZEP_CLAIM_INSTRUCTION, startup}};
        // The device is opened while the chain is held, then locked on its own.
        bool chain_locked = false;
        ZEP_OPEN* open = nullptr;
        // Both calls happen under one chain lock, so the position that was checked still names the
        // same device when it is opened.
        bool ok = take_chain(m_context.chain, *m_context.elements, &chain_locked) &&
                  zep_open_device(m_context.chain, m_context.position, &open, claims, 3,
                                  "Penivox") == ZEP_OK;
        if (chain_locked) {
            // The unlock stands first in the expression so that it also runs when `ok` is already
            // false.
            ok = zep_unlock_chain(m_context.chain) == ZEP_OK && ok;
        }
        if (!ok) {
            // Reached with an open handle when the device opened but the chain unlock failed.
            if (open != nullptr) {
                zep_close_device(open);
            }
            return false;
        }
        ok = zep_lock(open, 10000, 1) == ZEP_OK;
        // Remembered separately because `ok` may turn false later while the device lock is still
        // held.
        const bool locked = ok;
        ok = ok && zep_access_ir(open, configure) == ZEP_OK;
        ok = ok &&
             (m_entry.clear_clocks == 0 || zep_run_test_idle(open, m_entry.clear_clocks) == ZEP_OK);
        ok = ok && (m_entry.clear_us == 0 || zep_delay(open, m_entry.clear_us) == ZEP_OK);
        // The length is in bits: a 1000-byte stream is one DR scan of 8000 bits, with nothing
        // captured.
        ok = ok && zep_access_dr(open, 8 * element->m_n_bytes, 0, 0, 8 * element->m_n_bytes,
                                 element->m_data, 0, 0, nullptr) == ZEP_OK;
        unsigned char captured[4] = {};
        ok = ok && zep_access_ir(open, status) == ZEP_OK;
        ok = ok && zep_access_dr(open, m_entry.status_bits, 0, 0, 0, nullptr, 0,
                                 m_entry.status_bits, captured) == ZEP_OK;
        // The capture is judged only after this flush has succeeded.
        ok = ok && zep_flush(open) == ZEP_OK;
        // Picks one bit, lowest first: conf_done_bit 13 is bit 5 of captured[1].
        ok = ok && ((captured[m_entry.conf_done_bit / 8] >> (m_entry.conf_done_bit % 8)) & 1) != 0;
        if (ok) {
            report(50);
        }
        // A user stop before start-up leaves the device out of user mode.
        ok = ok && !stopped();
        ok = ok && zep_access_ir(open, startup) == ZEP_OK;
        ok = ok && zep_run_test_idle(open, m_entry.startup_clocks) == ZEP_OK;
        ok = ok && zep_flush(open) == ZEP_OK;
        if (locked) {
            ok = zep_unlock(open) == ZEP_OK && ok;
        }
        // Close comes first in the expression so that an earlier failure cannot skip it and leak
        // the handle.
        ok = zep_close_device(open) == ZEP_OK && ok;
        if (ok) {
            report(100);
        }
        return ok;
    }

  private:
    // Reports 0 at the start, 50 once CONF_DONE is seen and 100 after the handle is closed; a
    // failed run ends without 100.
    void report(unsigned percent) const {
        if (m_context.progress != nullptr) {
            m_context.progress(percent);
        }
    }
    // Asked only before the device is opened and before start-up, so a stop during the stream
    // waits until the status has been read.
    bool stopped() const { return m_context.user_stop != nullptr && m_context.user_stop->load(); }

    ENTRY m_entry;
};

// Brings its own emulation bitstream and succeeds when the element carries exactly it.
class EMULATION_CHECK final : public PGMALGO {
  public:
    EMULATION_CHECK(PGMALGO_CONTEXT context, std::vector<uint8_t> stream)
        : PGMALGO(std::move(context)), m_stream(std::move(stream)) {}

    // Compares memory only and sends nothing to the chain. The sizes are compared first, so memcmp
    // stays inside both buffers.
    bool run() override {
        if (m_context.position >= m_context.elements->size()) {
            return false;
        }
        const PGMALGO_ELEMENT* element = (*m_context.elements)[m_context.position];
        return element->m_data != nullptr && element->m_n_bytes == m_stream.size() &&
               std::memcmp(element->m_data, m_stream.data(), m_stream.size()) == 0;
    }

  private:
    std::vector<uint8_t> m_stream;
};

// The same position gives the same 64 bytes each time, and another position below 256 gives
// different ones. For position 2 the first two bytes are 0xA7 and 0xA0.
std::vector<uint8_t> emulation_stream(uint32_t position) {
    std::vector<uint8_t> s(64);
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<uint8_t>(0xA5 ^ (i * 7) ^ position);
    }
    return s;
}

}  // namespace

PGMALGO_ELEMENT::PGMALGO_ELEMENT(DEV_FAMILY_ENUM family, DEV_DEVICE_ENUM device, uint32_t index,
                                 uint32_t n_bytes, uint8_t* data)
    : m_family(family), m_device(device), m_index(index), m_n_bytes(n_bytes), m_data(data) {}

std::string PGMALGO_STRING::get_engine_type_name(PGMALGO_ENGINE_TYPE type) {
    switch (type) {
        case PGMALGO_ENGINE_FILE:
            return "PROGRAMMING_FILE";
        case PGMALGO_ENGINE_PR_FILE:
            return "PARTIAL_RECONFIGURATION";
        case PGMALGO_ENGINE_TEST:
            return "TEST";
    }
    return "UNKNOWN";
}

// Adds to the map without clearing it, replacing the type of a key already there. Mask 5 with
// prefix "X_" adds X_PROGRAM and X_BLANK_CHECK; bits above 7 are ignored.
void PGMALGO::gen_operation_keys(uint32_t mask, const std::string& prefix, PGMALGO_ENGINE_TYPE type,
                                 std::map<std::string, PGMALGO_ENGINE_TYPE>* keys) {
    if (keys == nullptr) {
        return;
    }
    for (unsigned bit = 0; bit < 8; ++bit) {
        if (mask & (1u << bit)) {
            (*keys)[prefix + kOperationNames[bit]] = type;
        }
    }
}

PGMALGO_DB_INFO PGMALGO::get_algo_db_info(const std::string& key) {
    ENTRY e;
    if (!find_entry(key, &e)) {
        return {};
    }
    // Entries from register_algorithm have no algorithm name, so a fixed text keeps the field from
    // being empty for a known key.
    return {e.algorithm.empty() ? "registered" : e.algorithm, e.needs_bitstream};
}

// Returns null for null elements, an unknown key, or an algorithm name that no branch below
// handles. The object keeps the `elements` pointer and reads through it in run(), so the vector
// must outlive it.
PGMALGO* PGMALGO::create_algo_object(std::string key, std::vector<PGMALGO_ELEMENT*>* elements,
                                     uint32_t position, ZEP_CHAIN* chain, PGMALGO_ENGINE_TYPE type,
                                     unsigned /*api_type*/, PGMALGO_PROGRESS_FUNC progress,
                                     const std::atomic<bool>* user_stop, long /*reserved*/,
                                     std::ofstream* /*log*/) {
    ENTRY e;
    if (elements == nullptr || !find_entry(key, &e)) {
        return nullptr;
    }
    PGMALGO_CONTEXT context{key, elements, position, chain, type, progress, user_stop};
    // A factory decides alone: its result is returned as it is, even when null.
    if (e.factory != nullptr) {
        return e.factory(context);
    }
    if (e.algorithm == "sram_jtag_configure") {
        return new SRAM_CONFIGURE(std::move(context), e);
    }
    if (e.algorithm == "emulation_check") {
        std::vector<uint8_t> stream = emulation_stream(position);
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            // A copy, because the stream itself moves into the object; the bytes handed out are
            // thus the ones run() compares against. There is a single slot, so creating another
            // such object first replaces a stream not yet collected.
            g_pending_emulation = stream;
        }
        return new EMULATION_CHECK(std::move(context), std::move(stream));
    }
    return nullptr;
}

// Hands the stream over once: the caller owns the array and frees it with delete[]. A second call
// without a new object gives null and 0.
void PGMALGO::create_emu_bitstream(uint8_t** data, uint32_t* n_bytes) {
    if (data == nullptr || n_bytes == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    *data = nullptr;
    *n_bytes = 0;
    if (g_pending_emulation.empty()) {
        return;
    }
    *data = new uint8_t[g_pending_emulation.size()];
    std::memcpy(*data, g_pending_emulation.data(), g_pending_emulation.size());
    *n_bytes = static_cast<uint32_t>(g_pending_emulation.size());
    g_pending_emulation.clear();
}

// Registering a key again replaces its entry, and a key also found in the file is served from here
// until the registered ones are cleared.
void PGMALGO::register_algorithm(const std::string& key, bool needs_bitstream, FACTORY factory) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ENTRY e;
    e.needs_bitstream = needs_bitstream;
    e.factory = factory;
    test_registry()[key] = e;
}

// Also drops an uncollected emulation stream, so that it does not carry over to the next user;
// file entries become visible again.
void PGMALGO::clear_registered_algorithms() {
    std::lock_guard<std::mutex> lock(g_mutex);
    test_registry().clear();
    g_pending_emulation.clear();
}
