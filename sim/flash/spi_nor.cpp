/*
 * Simulates a serial NOR flash chip whose parameters come from bench JSON or a device database
 * record and are validated before use. A transaction runs as begin, clock_bytes, then end: the
 * first byte selects the opcode and decides whether the chip responds at all, the next ones fill
 * the address header, and the rest is data in or out. Reads are answered while bytes are clocked,
 * whereas writes, erases and mode changes take effect in commit, which end calls for a complete
 * transaction. Time is passed in by the caller, and busy periods are a stored end time compared
 * with it. Saved state covers the array and the non-volatile registers; the rest is rebuilt by
 * power_cycle.
 */
#include "sim/flash/spi_nor.h"
#include "sim/number.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>

#include "sim/device.h"

namespace sim {

namespace {

using nlohmann::json;

constexpr std::uint32_t kMaxSize = 256u << 20;  // 2 Gbit: more would be a typo in a bench file
// Unit of the 0x20 and 0x21 erases, whatever sector_size is.
constexpr std::uint32_t kSubsector = 4096;
// 0xFF gaps shorter than this do not split a saved run.
constexpr std::size_t kRunGap = 32;

// The two read opcodes that put dummy clocks between address and data; 0x0C is the form that takes
// a four-byte address in either mode.
bool fast_read(std::uint8_t opcode) {
    return opcode == 0x0B || opcode == 0x0C;
}

// Callers cast the result to narrower types, so the max passed here has to match the width of the
// field being filled.
std::uint64_t flash_number(const json& v, const std::string& key, std::uint64_t max) {
    return number(v, "flash \"" + key + "\"", max);
}

// Strict on purpose of the type: 0, 1 and "true" are refused, so a number put in a flag field
// shows up as an error instead of being converted.
bool flag(const json& v, const std::string& key) {
    if (!v.is_boolean()) {
        throw BenchError("flash \"" + key + "\": expected true or false");
    }
    return v.get<bool>();
}

// Bits of v under mask, packed from bit 0 upward.
unsigned extract(std::uint8_t v, std::uint8_t mask) {
    unsigned out = 0;
    unsigned k = 0;
    for (unsigned b = 0; b < 8; ++b) {
        if (mask & (1u << b)) {
            if (v & (1u << b)) {
                out |= 1u << k;
            }
            // The output position moves on for clear bits too, so only gaps in the mask close up.
            // With mask 0x5C, bits 2, 3, 4 and 6 become bits 0 to 3, and v 0x44 gives 1 + 8 = 9.
            ++k;
        }
    }
    return out;
}

// from_json rejects a field that is not in this set, so a new parameter has to be added here as
// well as in from_json and to_json. Otherwise the output of to_json could no longer be read back.
const std::set<std::string>& known_keys() {
    static const std::set<std::string> keys{"name",
                                            "jedec_id",
                                            "silicon_id",
                                            "size_bytes",
                                            "page_size",
                                            "sector_size",
                                            "subsector_4k",
                                            "four_byte",
                                            "start_4byte",
                                            "bank_register",
                                            "aai",
                                            "flag_status",
                                            "micron_nvcr",
                                            "nvcr",
                                            "config_register",
                                            "atmel_config",
                                            "config",
                                            "status",
                                            "bp_mask",
                                            "tb_mask",
                                            "protection_division",
                                            "startup_protected",
                                            "page_program_us",
                                            "subsector_erase_us",
                                            "sector_erase_us",
                                            "bulk_erase_us",
                                            "register_write_us",
                                            "page_program_max_us",
                                            "subsector_erase_max_us",
                                            "sector_erase_max_us",
                                            "bulk_erase_max_us",
                                            "register_write_max_us",
                                            "maximum_times"};
    return keys;
}

}  // namespace

// --- Parameters --------------------------------------------------------------------------------

SpiNorParams SpiNorParams::from_json(const json& j) {
    if (!j.is_object()) {
        throw BenchError("flash parameters: expected an object");
    }
    for (const auto& [key, value] : j.items()) {
        (void)value;
        if (!known_keys().count(key)) {
            throw BenchError("flash parameters: unknown field \"" + key + "\"");
        }
    }
    // Starts from the member defaults; a field absent from the JSON leaves its default in place,
    // since the helpers below write only when the key exists.
    SpiNorParams p;
    const auto u8 = [&](const char* key, std::uint8_t& out) {
        if (j.contains(key)) {
            out = static_cast<std::uint8_t>(flash_number(j[key], key, 0xFF));
        }
    };
    const auto u32 = [&](const char* key, std::uint32_t& out) {
        if (j.contains(key)) {
            out = static_cast<std::uint32_t>(flash_number(j[key], key, 0xFFFFFFFF));
        }
    };
    const auto b = [&](const char* key, bool& out) {
        if (j.contains(key)) {
            out = flag(j[key], key);
        }
    };
    const auto us = [&](const char* key, std::uint64_t& out_ns) {
        if (j.contains(key)) {
            // JSON times are in microseconds and are held in nanoseconds. The limit of max / 1000
            // keeps the multiplication from overflowing 64 bits.
            out_ns =
                flash_number(j[key], key, std::numeric_limits<std::uint64_t>::max() / 1000) * 1000;
        }
    };
    if (j.contains("name")) {
        if (!j["name"].is_string()) {
            throw BenchError("flash \"name\": expected a string");
        }
        p.name = j["name"].get<std::string>();
    }
    if (j.contains("jedec_id")) {
        const json& ids = j["jedec_id"];
        if (!ids.is_array()) {
            throw BenchError("flash \"jedec_id\": expected an array of bytes");
        }
        // The given list replaces the default ID as a whole, so a shorter list does not keep
        // default bytes at its end. An empty list is accepted, and 0x9F then answers 0x00.
        p.jedec_id.clear();
        for (const auto& v : ids) {
            p.jedec_id.push_back(static_cast<std::uint8_t>(flash_number(v, "jedec_id", 0xFF)));
        }
    }
    // null is what to_json writes for a part without a signature, so it has to be accepted here
    // and leaves the default.
    if (j.contains("silicon_id") && !j["silicon_id"].is_null()) {
        p.silicon_id = static_cast<std::uint8_t>(flash_number(j["silicon_id"], "silicon_id", 0xFF));
    }
    u32("size_bytes", p.size_bytes);
    u32("page_size", p.page_size);
    u32("sector_size", p.sector_size);
    b("subsector_4k", p.subsector_4k);
    b("four_byte", p.four_byte);
    b("start_4byte", p.start_4byte);
    b("bank_register", p.bank_register);
    b("aai", p.aai);
    b("flag_status", p.flag_status);
    b("micron_nvcr", p.micron_nvcr);
    if (j.contains("nvcr")) {
        p.nvcr = static_cast<std::uint16_t>(flash_number(j["nvcr"], "nvcr", 0xFFFF));
    }
    b("config_register", p.config_register);
    b("atmel_config", p.atmel_config);
    u8("config", p.config);
    u8("status", p.status);
    u8("bp_mask", p.bp_mask);
    u8("tb_mask", p.tb_mask);
    u8("protection_division", p.protection_division);
    b("startup_protected", p.startup_protected);
    us("page_program_us", p.page_program_ns);
    us("subsector_erase_us", p.subsector_erase_ns);
    us("sector_erase_us", p.sector_erase_ns);
    us("bulk_erase_us", p.bulk_erase_ns);
    us("register_write_us", p.register_write_ns);
    us("page_program_max_us", p.page_program_max_ns);
    us("subsector_erase_max_us", p.subsector_erase_max_ns);
    us("sector_erase_max_us", p.sector_erase_max_ns);
    us("bulk_erase_max_us", p.bulk_erase_max_ns);
    us("register_write_max_us", p.register_write_max_ns);
    b("maximum_times", p.maximum_times);
    // Runs last because the checks compare fields with each other, such as size_bytes with
    // sector_size, and need the final values of all of them.
    p.validate();
    return p;
}

json SpiNorParams::to_json() const {
    json j;
    j["name"] = name;
    j["jedec_id"] = jedec_id;
    j["silicon_id"] = silicon_id ? json(*silicon_id) : json(nullptr);
    j["size_bytes"] = size_bytes;
    j["page_size"] = page_size;
    j["sector_size"] = sector_size;
    j["subsector_4k"] = subsector_4k;
    j["four_byte"] = four_byte;
    j["start_4byte"] = start_4byte;
    j["bank_register"] = bank_register;
    j["aai"] = aai;
    j["flag_status"] = flag_status;
    j["micron_nvcr"] = micron_nvcr;
    j["nvcr"] = nvcr;
    j["config_register"] = config_register;
    j["atmel_config"] = atmel_config;
    j["config"] = config;
    j["status"] = status;
    j["bp_mask"] = bp_mask;
    j["tb_mask"] = tb_mask;
    j["protection_division"] = protection_division;
    j["startup_protected"] = startup_protected;
    // Times go out in whole microseconds and a remainder is dropped: 1500 ns is written as 1.
    j["page_program_us"] = page_program_ns / 1000;
    j["subsector_erase_us"] = subsector_erase_ns / 1000;
    j["sector_erase_us"] = sector_erase_ns / 1000;
    j["bulk_erase_us"] = bulk_erase_ns / 1000;
    j["register_write_us"] = register_write_ns / 1000;
    j["page_program_max_us"] = page_program_max_ns / 1000;
    j["subsector_erase_max_us"] = subsector_erase_max_ns / 1000;
    j["sector_erase_max_us"] = sector_erase_max_ns / 1000;
    j["bulk_erase_max_us"] = bulk_erase_max_ns / 1000;
    j["register_write_max_us"] = register_write_max_ns / 1000;
    j["maximum_times"] = maximum_times;
    return j;
}

SpiNorParams SpiNorParams::from_record(const json& r) {
    if (!r.is_object() || !r.contains("device_name") || !r["device_name"].is_string()) {
        throw BenchError("serial flash record: no \"device_name\"");
    }
    SpiNorParams p;
    p.name = r["device_name"].get<std::string>();
    const std::string what = "serial flash record " + p.name;
    auto field = [&](const char* key, std::uint64_t max) -> std::optional<std::uint64_t> {
        if (!r.contains(key)) {
            return std::nullopt;
        }
        return number(r[key], what + " " + key, max);
    };
    // A flag that is missing or is not a boolean counts as false here, unlike the bench fields,
    // where a wrong type is an error.
    auto flag_of = [&](const char* key) {
        return r.contains(key) && r[key].is_boolean() && r[key].get<bool>();
    };

    // Identification bytes by database index (0 capacity, 1 memory type, 2 manufacturer); the
    // 0x9F answer sends the manufacturer first.
    const auto memory_id = field("memory_id", 0xFF);
    // Required even when there is no mfc_id, because the byte may serve as the 0xAB signature, as
    // part of the 0x9F answer, or as both.
    if (!memory_id) {
        throw BenchError(what + ": no \"memory_id\"");
    }
    if (flag_of("silicon_id")) {
        p.silicon_id = static_cast<std::uint8_t>(*memory_id);
    }
    if (const auto mfc = field("mfc_id", 0xFF)) {
        std::uint8_t id[3] = {0, 0, 0};
        auto place = [&](std::uint64_t value, const char* index_key) {
            // A byte without an index gets 255 and is left out, so its place in the answer stays
            // 0. If two bytes name the same index, the one placed later wins, and the manufacturer
            // is placed last.
            const auto index = field(index_key, 0xFF).value_or(255);
            if (index <= 2) {
                id[index] = static_cast<std::uint8_t>(value);
            }
        };
        place(*memory_id, "memory_id_index");
        if (const auto type = field("memory_type", 0xFF)) {
            place(*type, "memory_type_index");
        }
        place(*mfc, "mfc_id_index");
        // Reverses the database order. Values 0x18 at index 0, 0x40 at index 1 and 0xEF at index 2
        // are sent as EF 40 18.
        p.jedec_id = {id[2], id[1], id[0]};
    }
    const auto bits = field("device_bit_size", std::uint64_t{kMaxSize} * 8);
    if (!bits || *bits % 8 != 0) {
        throw BenchError(what + ": \"device_bit_size\" must be a whole number of bytes");
    }
    p.size_bytes = static_cast<std::uint32_t>(*bits / 8);
    if (const auto sector = field("device_sector_byte", kMaxSize)) {
        p.sector_size = static_cast<std::uint32_t>(*sector);
    }
    p.four_byte = flag_of("byte4_addressing");
    p.micron_nvcr = flag_of("micron_flow");
    p.flag_status = flag_of("flag_status");
    p.config_register = flag_of("spansion_flow");
    p.aai = flag_of("aai_mode");
    p.startup_protected = flag_of("startup_protected");
    if (const auto mask = field("protection_mask", 0xFF)) {
        p.bp_mask = static_cast<std::uint8_t>(*mask);
    }
    if (const auto bottom = field("bottom_value", 0xFF)) {
        p.tb_mask = static_cast<std::uint8_t>(*bottom);
    }
    if (const auto division = field("protection_division", 0xFF)) {
        p.protection_division = static_cast<std::uint8_t>(*division);
    }
    // Keeps the simulated busy time below the wait time of the record. A busy time of 700000 ns
    // against a wait of 500 us becomes 250000 ns, while a time already below the wait is left
    // alone. Without a wait in the record nothing changes.
    auto within = [](std::uint64_t& busy_ns, std::optional<std::uint64_t> wait_ns) {
        if (wait_ns && busy_ns >= *wait_ns) {
            busy_ns = *wait_ns / 2;
        }
    };
    const auto program_us = field("program_utime", UINT32_MAX);
    within(p.page_program_ns, program_us ? std::optional(*program_us * 1000) : std::nullopt);
    // The UINT32_MAX limit keeps the conversion to nanoseconds inside 64 bits: 4294967295 s is
    // about 4.3e18 ns, below the maximum of about 1.8e19.
    const auto sector_s = field("sec_erase_time", UINT32_MAX);  // seconds
    within(p.sector_erase_ns, sector_s ? std::optional(*sector_s * 1'000'000'000) : std::nullopt);
    // Counted in units of 10 ms, so a record value of 500 means 5 s, or 5,000,000,000 ns.
    const auto bulk_10ms = field("bulk_erase_time", UINT32_MAX);
    within(p.bulk_erase_ns, bulk_10ms ? std::optional(*bulk_10ms * 10'000'000) : std::nullopt);
    // A time missing from the record becomes 0, which start_busy takes as "no maximum known" and
    // replaces with the typical time.
    p.page_program_max_ns = program_us.value_or(0) * 1000;
    p.sector_erase_max_ns = sector_s.value_or(0) * 1'000'000'000;
    p.bulk_erase_max_ns = bulk_10ms.value_or(0) * 10'000'000;
    p.validate();
    return p;
}

SpiNorParams SpiNorParams::from_database(const std::string& device_name) {
    const char* env = std::getenv("TAMSEL_DATA_DIR");
    // An environment variable that is set but empty counts as unset, so the built-in directory is
    // used rather than a path starting at the root.
    const std::string path =
        std::string(env && *env ? env : TAMSEL_DEFAULT_DATA_DIR) + "/serial_flash.json";
    std::ifstream f(path);
    if (!f) {
        throw BenchError(path + ": cannot be read");
    }
    json db;
    try {
        // Parse errors are rethrown as BenchError with the path, so callers have one exception
        // type to handle for a missing file, broken JSON or an unknown device.
        db = json::parse(f);
    } catch (const json::exception& e) {
        throw BenchError(path + ": " + e.what());
    }
    if (db.contains("flashes") && db["flashes"].is_array()) {
        for (const json& record : db["flashes"]) {
            // The first record with the name wins; entries that are not objects are passed over.
            if (record.is_object() && record.value("device_name", "") == device_name) {
                return from_record(record);
            }
        }
    }
    throw BenchError(path + ": no flash \"" + device_name + "\"");
}

// The order of the checks matters: each divisor is shown to be non-zero before a later check uses
// it in a remainder. The rest of the model relies on these rules instead of testing them again.
void SpiNorParams::validate() const {
    const auto fail = [&](const std::string& why) {
        throw BenchError("flash" + (name.empty() ? std::string() : " \"" + name + "\"") + ": " +
                         why);
    };
    // The page latch is indexed with address & (page_size - 1), which wraps correctly only for a
    // power of two.
    if (page_size == 0 || (page_size & (page_size - 1)) != 0) {
        fail("page_size must be a power of two");
    }
    if (sector_size == 0 || sector_size % page_size != 0) {
        fail("sector_size must be a non-zero multiple of page_size");
    }
    // A 4 KB erase must stay inside one sector and cover whole pages; commit checks protection
    // just once, for the base address of the erase.
    if (subsector_4k && (sector_size % kSubsector != 0 || page_size > kSubsector)) {
        fail("subsector_4k needs a sector_size that is a multiple of 4 KB");
    }
    // With whole sectors, an aligned erase unit always ends inside the array, so erase_range needs
    // no wrap. The sector counts in is_protected come out exact too.
    if (size_bytes == 0 || size_bytes % sector_size != 0) {
        fail("size_bytes must be a non-zero multiple of sector_size");
    }
    if (size_bytes > kMaxSize) {
        fail("size_bytes above 256 MB");
    }
    // Three address bytes reach 2^24 bytes, or 16 MB; cells above that need the four-byte commands
    // or mode.
    if (size_bytes > (16u << 20) && !four_byte) {
        fail("a flash above 16 MB needs four_byte");
    }
    if ((start_4byte || bank_register) && !four_byte) {
        fail("start_4byte and bank_register need four_byte");
    }
    if (jedec_id.size() > 32) {
        fail("jedec_id longer than 32 bytes");
    }
    // Bits 0 and 1 of the status are computed from the current state in status(), so no stored or
    // protection bit may lie there.
    if ((bp_mask | tb_mask | status) & 0x03) {
        fail("bp_mask, tb_mask and status cannot use the WIP and WEL bits");
    }
    if (bp_mask & tb_mask) {
        fail("bp_mask and tb_mask overlap");
    }
    if (aai && ((bp_mask | tb_mask) & 0x40)) {
        fail("an aai flash reports AAI in status bit 6");
    }
}

// --- Flash -------------------------------------------------------------------------------------

SpiNorFlash::SpiNorFlash(SpiNorParams params) : p_(std::move(params)) {
    // Validation comes before the allocations because both buffer sizes are taken from the
    // parameters.
    p_.validate();
    mem_.assign(p_.size_bytes, 0xFF);
    latch_.assign(p_.page_size, 0xFF);
    status_nv_ = p_.status & 0xFC;
    config_ = p_.config;
    nvcr_ = p_.nvcr;
    // Has to follow the register assignments: it derives the volatile registers from nvcr_ and may
    // set protection bits in status_nv_.
    power_cycle();
}

// Resets what a real part loses without power: the open transaction, write enable, deep
// power-down, word programming, busy time and error flags. The array, config_ and nvcr_ stay, and
// so do injected faults, including stay_busy_.
void SpiNorFlash::power_cycle() {
    selected_ = false;
    active_ = false;
    wel_ = false;
    dpd_ = false;
    aai_active_ = false;
    busy_until_ns_ = 0;
    flag_errors_ = 0;
    bank_ = 0;
    if (p_.micron_nvcr) {
        // Protocol, hold and DTR bits of the enhanced register come from the NV register;
        // the volatile register takes its dummy-cycle count.
        evcr_ =
            static_cast<std::uint8_t>(0x1F | ((nvcr_ & 0x08) ? 0x80 : 0) |
                                      ((nvcr_ & 0x04) ? 0x40 : 0) | ((nvcr_ & 0x20) ? 0x20 : 0));
        vcr_ = static_cast<std::uint8_t>(((nvcr_ >> 8) & 0xF0) | 0x0B);
    }
    // On parts with the NV register, a clear bit 0 in it starts the chip with four-byte addresses.
    // four_byte is required in either case.
    four_byte_mode_ = p_.four_byte && (p_.start_4byte || (p_.micron_nvcr && !(nvcr_ & 0x01)));
    if (p_.startup_protected) {
        // Protection comes back at every power cycle, even if a status write had cleared it, so
        // software must unprotect again before it programs.
        status_nv_ |= p_.bp_mask;
    }
}

unsigned SpiNorFlash::protocol_lines() const {
    if (!p_.micron_nvcr) {
        return 1;
    }
    // Both enable bits are active low and four lines take precedence: with bits 7 and 6 both clear
    // the answer is 4.
    if (!(evcr_ & 0x80)) {
        return 4;
    }
    if (!(evcr_ & 0x40)) {
        return 2;
    }
    return 1;
}

// The end time is exclusive: a cycle started at 1000 ns that lasts 500 ns is busy at 1499 and
// ready at 1500.
bool SpiNorFlash::busy(std::uint64_t now_ns) const {
    return stay_busy_ || now_ns < busy_until_ns_;
}

std::uint8_t SpiNorFlash::status(std::uint64_t now_ns) const {
    std::uint8_t s = status_nv_ & 0xFC;
    if (busy(now_ns)) {
        s |= 0x01;
    }
    // commit clears wel_ as soon as a cycle starts, yet the write-enable bit should still read as
    // set until the cycle ends. cycle_wel_ supplies it for that time, so status reads 0x03 during
    // a program and 0x00 afterwards, apart from the stored bits.
    if (wel_ || (cycle_wel_ && busy(now_ns))) {
        s |= 0x02;
    }
    if (aai_active_) {
        s |= 0x40;
    }
    return s;
}

// Bit 7 means ready here, the opposite sense of bit 0 in the status register. The error bits stay
// set across transactions until 0x50 or a power cycle clears them.
std::uint8_t SpiNorFlash::flag_status(std::uint64_t now_ns) const {
    return static_cast<std::uint8_t>((busy(now_ns) ? 0 : 0x80) | flag_errors_ |
                                     (four_byte_mode_ ? 0x01 : 0));
}

// The protected area doubles with each level and covers the whole chip once the level reaches
// protection_division. With 256 sectors, a division of 7 and level 3, the shift is 4 and 256 >> 4
// = 16 sectors are protected: 240 to 255, or 0 to 15 when the tb_mask bit is set.
bool SpiNorFlash::is_protected(std::uint32_t address) const {
    const unsigned level = extract(status_nv_, p_.bp_mask);
    if (level == 0) {
        return false;
    }
    const unsigned div = p_.protection_division;
    // A division of 0 or 255 means there is no partial protection, so a non-zero level covers the
    // whole chip.
    if (div == 0 || div == 255 || level >= div) {
        return true;
    }
    const std::uint32_t sectors = p_.size_bytes / p_.sector_size;
    const unsigned shift = div - level;
    // Shifting a 32-bit value by 32 or more is undefined in C++, so large differences are turned
    // into zero sectors here.
    const std::uint32_t count = shift >= 32 ? 0 : sectors >> shift;
    const std::uint32_t s = (address % p_.size_bytes) / p_.sector_size;
    if (status_nv_ & p_.tb_mask) {
        return s < count;
    }
    return s >= sectors - count;
}

bool SpiNorFlash::any_protected() const {
    // A protected area begins at the first sector or ends at the last one, so testing both ends of
    // the chip finds it without a scan.
    return is_protected(0) || is_protected(p_.size_bytes - 1);
}

unsigned SpiNorFlash::address_bytes(std::uint8_t opcode) const {
    switch (opcode) {
        case 0x13:
        case 0x0C:
        case 0x12:
        case 0xDC:
        case 0x21:
            return 4;
        case 0x03:
        case 0x0B:
        case 0x02:
        case 0xD8:
        case 0x20:
            return four_byte_mode_ ? 4 : 3;
        // The first 0xAD of a sequence carries an address; the following ones carry just two data
        // bytes, and the chip goes on from aai_address_.
        case 0xAD:
            return aai_active_ ? 0 : (four_byte_mode_ ? 4 : 3);
        case 0xAB:
            return 3;  // dummy bytes before the signature
        default:
            return 0;
    }
}

// Tells whether this part knows the opcode, given its feature flags. Length, write enable and
// protection are checked later in commit, so an accepted opcode can still have no effect.
bool SpiNorFlash::accepts(std::uint8_t opcode) const {
    switch (opcode) {
        case 0x06:
        case 0x04:
        case 0x05:
        case 0x01:
        case 0x03:
        case 0x0B:
        case 0x02:
        case 0xD8:
        case 0xC7:
        case 0x60:
        case 0x9F:
        case 0xAB:
        case 0xB9:
            return true;
        case 0x20:
            return p_.subsector_4k;
        case 0x21:
            return p_.subsector_4k && p_.four_byte;
        case 0x13:
        case 0x0C:
        case 0x12:
        case 0xDC:
        case 0xB7:
        case 0xE9:
            return p_.four_byte;
        case 0x16:
        case 0x17:
            return p_.bank_register;
        case 0xAD:
            return p_.aai;
        case 0x70:
        case 0x50:
            return p_.flag_status;
        case 0xB5:
        case 0xB1:
        case 0x85:
        case 0x81:
        case 0x65:
        case 0x61:
            return p_.micron_nvcr;
        case 0x35:
            return p_.config_register;
        case 0x3F:
        case 0x3E:
            return p_.atmel_config;
        default:
            return false;
    }
}

void SpiNorFlash::begin(std::uint64_t now_ns, unsigned lines) {
    selected_ = true;
    lines_ = lines;
    begin_ns_ = now_ns;
    // A transaction on a different number of lines than the chip expects is ignored as a whole:
    // reads return 0xFF and end commits nothing.
    active_ = lines == protocol_lines();
    opcode_ = 0;
    count_ = 0;
    // Covers the opcode alone until first_byte knows how many address bytes follow.
    header_len_ = 1;
    address_ = 0;
    data_count_ = 0;
    partial_ = false;
}

void SpiNorFlash::first_byte(std::uint8_t opcode) {
    opcode_ = opcode;
    header_[0] = opcode;
    if (!active_) {
        return;
    }
    const bool status_read = opcode == 0x05 || opcode == 0x70;
    // A refused opcode silences the chip for the rest of the transaction. Deep power-down lets
    // through 0xAB, a busy chip the two status reads, and word programming 0xAD, 0x04 and 0x05.
    // Busy is judged at the time of begin, so a command sent too early stays ignored even if the
    // cycle ends while it is being clocked.
    if (!accepts(opcode) || (dpd_ && opcode != 0xAB) || (busy(begin_ns_) && !status_read) ||
        (aai_active_ && opcode != 0xAD && opcode != 0x04 && opcode != 0x05)) {
        active_ = false;
        return;
    }
    header_len_ = 1 + address_bytes(opcode);
}

void SpiNorFlash::take(std::uint8_t mosi) {
    if (count_ == 0) {
        first_byte(mosi);
    } else if (count_ < header_len_) {
        header_[count_] = mosi;
        // The address is complete with this byte, most significant byte first. It is reduced
        // modulo the chip size, so addresses past the end wrap. The three bytes after 0xAB are
        // dummies and form no address.
        if (count_ + 1 == header_len_ && opcode_ != 0xAB) {
            std::uint64_t a = 0;
            for (unsigned i = 1; i < header_len_; ++i) {
                a = (a << 8) | header_[i];
            }
            address_ = static_cast<std::uint32_t>(a % p_.size_bytes);
            if (opcode_ == 0x02 || opcode_ == 0x12) {
                // Positions that receive no data stay 0xFF, and programming ANDs the latch into
                // the cells, so those cells keep their contents.
                std::fill(latch_.begin(), latch_.end(), 0xFF);
            }
        }
    } else {
        if (opcode_ == 0x02 || opcode_ == 0x12) {
            // A page program keeps the last page_size bytes, wrapping inside the page.
            latch_[(address_ + data_count_) & (p_.page_size - 1)] = mosi;
        } else if (count_ < sizeof header_) {
            header_[count_] = mosi;
        }
        ++data_count_;
    }
    ++count_;
}

unsigned SpiNorFlash::fast_read_dummy_bits() const {
    if (p_.micron_nvcr) {
        const unsigned d = vcr_ >> 4;
        // Counts 0 and 15 both select the default of 8 clocks. A vcr_ of 0xAB gives 10.
        return d == 0 || d == 15 ? 8 : d;
    }
    return 8;
}

// Applies read flips on the way out and leaves the stored byte as it is, so removing the fault
// gives back the true contents.
std::uint8_t SpiNorFlash::cell(std::uint32_t address) const {
    std::uint8_t v = mem_[address];
    if (!flips_.empty()) {
        if (auto it = flips_.find(address); it != flips_.end()) {
            v ^= it->second;
        }
    }
    return v;
}

// Byte k of what the flash drives after the address of a read: the dummy clocks (high) and
// then the cells, so a dummy count that is not whole bytes shifts the data.
std::uint8_t SpiNorFlash::read_stream_byte(std::uint64_t k) const {
    // With 10 dummy clocks, q is 1 and s is 2: byte 0 is 0xFF, and byte 1 holds two high bits
    // followed by the top six bits of the first cell. Byte 2 begins with the two bits left over
    // from that cell.
    const unsigned dummy = fast_read(opcode_) ? fast_read_dummy_bits() : 0;
    const std::uint64_t q = dummy / 8;
    const unsigned s = dummy % 8;
    if (k < q) {
        return 0xFF;
    }
    const std::uint64_t j = k - q;
    const std::uint8_t cur = cell(static_cast<std::uint32_t>((address_ + j) % p_.size_bytes));
    if (s == 0) {
        return cur;
    }
    const std::uint8_t prev =
        j == 0 ? 0xFF : cell(static_cast<std::uint32_t>((address_ + j - 1) % p_.size_bytes));
    return static_cast<std::uint8_t>((prev << (8 - s)) | (cur >> s));
}

// Computes the byte the chip drives during the next eight clocks from the bytes taken so far,
// without changing anything. The opcode byte itself is therefore answered with 0xFF.
std::uint8_t SpiNorFlash::peek_miso() const {
    if (!selected_ || !active_ || count_ == 0) {
        return 0xFF;
    }
    switch (opcode_) {
        case 0x05:
            return status(byte_time());
        case 0x70:
            return flag_status(byte_time());
        case 0x35:
        case 0x3F:
            return config_;
        case 0x9F:
            // Bytes past the end of the ID read as 0x00, not as an idle bus.
            return count_ - 1 < p_.jedec_id.size() ? p_.jedec_id[count_ - 1] : 0x00;
        case 0xAB:
            // The signature appears after the opcode and three dummy bytes and then repeats for as
            // long as the master clocks.
            return count_ >= 4 && p_.silicon_id ? *p_.silicon_id : 0xFF;
        case 0x03:
        case 0x13:
        case 0x0B:
        case 0x0C:
            return count_ >= header_len_ ? read_stream_byte(count_ - header_len_) : 0xFF;
        case 0xB5:
            // Low byte first, then alternating, in the same order in which 0xB1 takes the two
            // bytes.
            return static_cast<std::uint8_t>(((count_ - 1) & 1) ? nvcr_ >> 8 : nvcr_);
        case 0x85:
            return vcr_;
        case 0x65:
            return evcr_;
        case 0x16:
            return static_cast<std::uint8_t>(bank_ | (four_byte_mode_ ? 0x80 : 0));
        default:
            return 0xFF;
    }
}

// Either pointer may be null: without mosi the chip receives zeros, without miso the output is
// dropped while the counters still advance.
void SpiNorFlash::clock_bytes(const std::uint8_t* mosi, std::uint8_t* miso, std::size_t n) {
    if (!selected_ || partial_) {
        if (miso) {
            std::memset(miso, 0xFF, n);
        }
        return;
    }
    std::size_t i = 0;
    while (i < n) {
        // Worked out again on each pass because the opcode may arrive as the first byte of this
        // same call.
        const unsigned dummy_bytes = fast_read(opcode_) ? fast_read_dummy_bits() / 8 : 0;
        const bool plain_read = opcode_ == 0x03 || opcode_ == 0x13 ||
                                (fast_read(opcode_) && fast_read_dummy_bits() % 8 == 0);
        // The fast path needs whole-byte dummies, as other counts shift the data between cells. It
        // has to give the same bytes as read_stream_byte, so a change to one belongs in both.
        if (active_ && miso && plain_read && count_ >= header_len_ + dummy_bytes) {
            // Data phase of a read: whole runs of cells at once.
            const std::uint64_t j = count_ - header_len_ - dummy_bytes;
            const std::uint32_t a = static_cast<std::uint32_t>((address_ + j) % p_.size_bytes);
            // A run stops at the end of the array and the next pass goes on at address 0. Reading
            // 32 bytes from 0xFFFFF0 of a 16 MB chip copies 16 bytes twice.
            const std::size_t chunk = std::min<std::size_t>(n - i, p_.size_bytes - a);
            std::memcpy(miso + i, mem_.data() + a, chunk);
            // memcpy bypasses cell(), so the flips inside the copied range are applied here;
            // flips_ is ordered by address, which makes the range scan possible.
            for (auto it = flips_.lower_bound(a); it != flips_.end() && it->first < a + chunk;
                 ++it) {
                miso[i + (it->first - a)] ^= it->second;
            }
            count_ += chunk;
            data_count_ += chunk;
            i += chunk;
            continue;
        }
        // The output is fetched before the input byte is taken, because both travel in the same
        // eight clocks and the answer cannot depend on a byte still arriving.
        const std::uint8_t out = peek_miso();
        take(mosi ? mosi[i] : 0);
        if (miso) {
            miso[i] = out;
        }
        ++i;
    }
}

std::uint8_t SpiNorFlash::exchange(std::uint8_t mosi) {
    std::uint8_t out = 0xFF;
    clock_bytes(&mosi, &out, 1);
    return out;
}

void SpiNorFlash::clock_partial(unsigned n) {
    // Clocks that are not a multiple of eight break the byte alignment. From then on the
    // transaction reads 0xFF and end discards it, so a write cut off in mid-byte changes nothing.
    if (selected_ && n % 8 != 0) {
        partial_ = true;
    }
}

void SpiNorFlash::end(std::uint64_t now_ns) {
    if (!selected_) {
        return;
    }
    // Deselecting the chip is what executes a command. Ignored, empty or misaligned transactions
    // skip this, and a second end without a begin does nothing.
    if (active_ && count_ > 0 && !partial_) {
        commit(now_ns);
    }
    selected_ = false;
    active_ = false;
}

// Sends the out bytes, then clocks in_len bytes with zeros as input. The replies during the out
// bytes are dropped, so the address and any dummy bytes belong in out. Start and end share one
// time, so a cycle started here is busy from now_ns on.
void SpiNorFlash::transact(const std::uint8_t* out, std::size_t out_len, std::uint8_t* in,
                           std::size_t in_len, std::uint64_t now_ns, unsigned lines) {
    begin(now_ns, lines);
    clock_bytes(out, nullptr, out_len);
    clock_bytes(nullptr, in, in_len);
    end(now_ns);
}

void SpiNorFlash::start_busy(std::uint64_t now_ns, std::uint64_t typical_ns, std::uint64_t max_ns) {
    cycle_wel_ = true;
    busy_until_ns_ = now_ns + (p_.maximum_times && max_ns != 0 ? max_ns : typical_ns);
}

void SpiNorFlash::protection_error(bool erase) {
    if (p_.flag_status) {
        // Sets the protection bit together with the kind of operation: 0x22 for an erase, 0x12 for
        // a program. Parts without a flag status register fail silently.
        flag_errors_ |= static_cast<std::uint8_t>(0x02 | (erase ? 0x20 : 0x10));
    }
}

// Programming can only clear bits: 0xF0 programmed with 0x3C leaves 0x30. The first branch serves
// ranges inside the array, the second wraps past its end to address 0.
void SpiNorFlash::program_cells(std::uint32_t address, const std::uint8_t* data, std::size_t n) {
    if (address + n <= mem_.size()) {
        std::uint8_t* cells = mem_.data() + address;
        for (std::size_t i = 0; i < n; ++i) {
            cells[i] &= data[i];
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            mem_[(address + i) % p_.size_bytes] &= data[i];
        }
    }
    if (!stuck_.empty()) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t a = static_cast<std::uint32_t>((address + i) % p_.size_bytes);
            if (auto it = stuck_.find(a); it != stuck_.end()) {
                // Stuck bits are put back after the AND, so such a cell still reads 1 after a
                // program. Erase needs no such step because it sets all bits anyway.
                mem_[a] |= it->second;
            }
        }
    }
}

void SpiNorFlash::erase_range(std::uint32_t address, std::uint32_t length) {
    std::memset(mem_.data() + address, 0xFF, length);
}

// Executes a finished command. Array and registers change at once; the cycle time only makes the
// chip refuse commands until it is over. Most cases demand an exact length, so a command with
// missing or extra bytes is ignored and leaves wel_ as it was.
void SpiNorFlash::commit(std::uint64_t now_ns) {
    const std::uint64_t len = count_;
    const std::uint8_t* h = header_;
    switch (opcode_) {
        case 0x06:
            if (len == 1) {
                wel_ = true;
            }
            break;
        case 0x04:
            if (len == 1) {
                wel_ = false;
                // Write disable is also the way out of word programming, which keeps wel_ set
                // between its 0xAD commands.
                aai_active_ = false;
            }
            break;
        case 0x01: {
            if (!wel_ || !(len == 2 || (len == 3 && p_.config_register))) {
                break;
            }
            // On aai parts 0xBC leaves out bit 6, which reports word programming and is not
            // stored. The lowest two bits are writable on neither kind of part.
            const std::uint8_t writable = p_.aai ? 0xBC : 0xFC;
            status_nv_ = static_cast<std::uint8_t>((status_nv_ & ~writable) | (h[1] & writable));
            if (len == 3) {
                config_ = h[2];
            }
            wel_ = false;
            start_busy(now_ns, p_.register_write_ns, p_.register_write_max_ns);
            break;
        }
        case 0x3E:
            if (wel_ && len == 2) {
                config_ = h[1];
                wel_ = false;
                start_busy(now_ns, p_.register_write_ns, p_.register_write_max_ns);
            }
            break;
        case 0x02:
        case 0x12: {
            if (!wel_ || data_count_ == 0) {
                break;
            }
            // Cleared before the protection check, so a refused program uses up the write enable
            // too and starts no busy time. The erases below do the same.
            wel_ = false;
            if (is_protected(address_)) {
                protection_error(false);
                break;
            }
            if (p_.aai) {
                // Byte program on the word-programming parts.
                const std::uint8_t v = latch_[address_ % p_.page_size];
                program_cells(address_, &v, 1);
            } else {
                // The whole latch is programmed from the start of the page; bytes that were not
                // sent are 0xFF and change nothing.
                program_cells(address_ - address_ % p_.page_size, latch_.data(), p_.page_size);
            }
            start_busy(now_ns, p_.page_program_ns, p_.page_program_max_ns);
            break;
        }
        case 0xAD: {
            std::uint32_t a = 0;
            const std::uint8_t* d = nullptr;
            if (!aai_active_) {
                // The first command must have the full address and exactly two data bytes: 6 bytes
                // in all with three-byte addresses. Each following one is 3 bytes long.
                if (!wel_ || len != header_len_ + 2) {
                    break;
                }
                // Words are aligned, so an odd start address is rounded down: 0x101 programs 0x100
                // and 0x101.
                a = address_ & ~1u;
                d = h + header_len_;
                aai_active_ = true;
            } else {
                if (len != 3) {
                    break;
                }
                a = aai_address_;
                d = h + 1;
            }
            if (!is_protected(a)) {
                program_cells(a, d, 2);
            }
            aai_address_ = (a + 2) % p_.size_bytes;
            start_busy(now_ns, p_.page_program_ns, p_.page_program_max_ns);
            break;
        }
        case 0xD8:
        case 0xDC:
        case 0x20:
        case 0x21: {
            if (!wel_ || len != header_len_) {
                break;
            }
            wel_ = false;
            const std::uint32_t unit =
                opcode_ == 0x20 || opcode_ == 0x21 ? kSubsector : p_.sector_size;
            // An address anywhere in the unit selects it: 0x12345 with a 4 KB erase clears 0x12000
            // to 0x12FFF.
            const std::uint32_t base = address_ - address_ % unit;
            if (is_protected(base)) {
                protection_error(true);
                break;
            }
            erase_range(base, unit);
            if (opcode_ == 0x20 || opcode_ == 0x21) {
                start_busy(now_ns, p_.subsector_erase_ns, p_.subsector_erase_max_ns);
            } else {
                start_busy(now_ns, p_.sector_erase_ns, p_.sector_erase_max_ns);
            }
            break;
        }
        case 0xC7:
        case 0x60:
            if (!wel_ || len != 1) {
                break;
            }
            wel_ = false;
            // A bulk erase is all or nothing: one protected sector refuses it for the whole chip.
            if (any_protected()) {
                protection_error(true);
                break;
            }
            erase_range(0, p_.size_bytes);
            start_busy(now_ns, p_.bulk_erase_ns, p_.bulk_erase_max_ns);
            break;
        // Changes the address length of later commands at once, without write enable or busy time.
        case 0xB7:
        case 0xE9:
            if (len == 1) {
                four_byte_mode_ = opcode_ == 0xB7;
            }
            break;
        case 0x17:
            if (len == 2) {
                bank_ = h[1] & 0x7F;
                // Bit 7 of the bank register is the address mode, so writing the register also
                // switches between three-byte and four-byte addresses.
                four_byte_mode_ = (h[1] & 0x80) != 0;
            }
            break;
        case 0xB9:
            if (len == 1) {
                dpd_ = true;
            }
            break;
        case 0xAB:
            // Released whatever the length, so reading the signature wakes the chip as well.
            dpd_ = false;
            break;
        case 0xB1:
            if (wel_ && len == 3) {
                // Takes effect at the next power_cycle, where the volatile registers and the
                // address mode are derived from it. Until then the chip goes on with its current
                // settings.
                nvcr_ = static_cast<std::uint16_t>(h[1] | (h[2] << 8));
                wel_ = false;
                start_busy(now_ns, p_.register_write_ns, p_.register_write_max_ns);
            }
            break;
        case 0x81:
        case 0x61:
            if (wel_ && len == 2) {
                (opcode_ == 0x81 ? vcr_ : evcr_) = h[1];
                wel_ = false;
            }
            break;
        case 0x50:
            if (len == 1) {
                flag_errors_ = 0;
            }
            break;
        default:
            break;
    }
}

// --- Memory and state --------------------------------------------------------------------------

void SpiNorFlash::set_memory(std::uint32_t offset, std::span<const std::uint8_t> data) {
    if (offset > mem_.size() || data.size() > mem_.size() - offset) {
        throw BenchError("flash memory write past the end (" + std::to_string(offset) + " + " +
                         std::to_string(data.size()) + " > " + std::to_string(mem_.size()) + ")");
    }
    std::copy(data.begin(), data.end(), mem_.begin() + offset);
}

// Stores the array as runs of bytes that are not erased, which keeps the state of a mostly empty
// chip small. Modes, write enable, busy time and faults are not included.
json SpiNorFlash::save_state() const {
    json runs = json::array();
    const std::size_t n = mem_.size();
    std::size_t i = 0;
    while (i < n) {
        while (i < n && mem_[i] == 0xFF) {
            ++i;
        }
        if (i == n) {
            break;
        }
        const std::size_t start = i;
        std::size_t last = i;  // last non-0xFF byte of the run
        // Data at 0 to 9 and at 20 becomes one run of 21 bytes, while data at 10 and at 50 becomes
        // two runs.
        while (i < n && i - last <= kRunGap) {
            if (mem_[i] != 0xFF) {
                last = i;
            }
            ++i;
        }
        runs.push_back(
            {{"offset", start}, {"data", encode_bytes(mem_.data() + start, last + 1 - start)}});
        // The scan has run into the gap after the run, so it goes back to just behind the last
        // data byte; the skip loop above then passes over the 0xFF bytes.
        i = last + 1;
    }
    json j;
    j["memory"] = std::move(runs);
    j["status"] = status_nv_;
    j["config"] = config_;
    j["nvcr"] = nvcr_;
    return j;
}

void SpiNorFlash::load_state(const json& state) {
    if (!state.is_object() || !state.contains("memory") || !state["memory"].is_array()) {
        throw BenchError("flash state: expected an object with a \"memory\" array");
    }
    // Everything is decoded into local copies first, so an error in the state leaves the flash
    // unchanged. Cells outside the listed runs become 0xFF, and where runs overlap the later one
    // wins.
    std::vector<std::uint8_t> mem(mem_.size(), 0xFF);
    for (const auto& run : state["memory"]) {
        if (!run.is_object() || !run.contains("offset") || !run.contains("data") ||
            !run["data"].is_string()) {
            throw BenchError("flash state: a memory run needs \"offset\" and \"data\"");
        }
        const std::uint64_t offset = flash_number(run["offset"], "offset", mem.size());
        const std::vector<std::uint8_t> bytes = decode_bytes(run["data"], "flash state data");
        // offset is limited to the array size above, so the subtraction cannot wrap. An offset
        // equal to the size passes only with an empty run.
        if (bytes.size() > mem.size() - offset) {
            throw BenchError("flash state: run at " + std::to_string(offset) +
                             " goes past the end of the flash");
        }
        std::copy(bytes.begin(), bytes.end(), mem.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    // Registers missing from the state keep their present values.
    std::uint8_t status = status_nv_;
    std::uint8_t config = config_;
    std::uint16_t nvcr = nvcr_;
    if (state.contains("status")) {
        status = static_cast<std::uint8_t>(flash_number(state["status"], "status", 0xFF) & 0xFC);
    }
    if (state.contains("config")) {
        config = static_cast<std::uint8_t>(flash_number(state["config"], "config", 0xFF));
    }
    if (state.contains("nvcr")) {
        nvcr = static_cast<std::uint16_t>(flash_number(state["nvcr"], "nvcr", 0xFFFF));
    }
    mem_ = std::move(mem);
    status_nv_ = status;
    config_ = config;
    nvcr_ = nvcr;
    // Must come after nvcr_ is set. It ends an open transaction or busy cycle, and on
    // startup_protected parts it sets the protection bits again whatever status was loaded.
    power_cycle();
}

// --- Faults ------------------------------------------------------------------------------------

void SpiNorFlash::add_stuck_bit(std::uint32_t address, unsigned bit) {
    if (address >= mem_.size() || bit > 7) {
        throw BenchError("flash fault: no cell " + std::to_string(address) + " bit " +
                         std::to_string(bit));
    }
    // Takes effect at the next program that covers the cell; the stored byte is not changed now.
    // Adding the same bit twice makes no difference.
    stuck_[address] |= static_cast<std::uint8_t>(1u << bit);
}

void SpiNorFlash::add_read_flip(std::uint32_t address, unsigned bit) {
    if (address >= mem_.size() || bit > 7) {
        throw BenchError("flash fault: no cell " + std::to_string(address) + " bit " +
                         std::to_string(bit));
    }
    // XOR makes a second call for the same bit cancel the first, while different bits of one byte
    // add up in its mask.
    flips_[address] ^= static_cast<std::uint8_t>(1u << bit);
}

void SpiNorFlash::set_stay_busy(bool on) {
    stay_busy_ = on;
}

void SpiNorFlash::clear_faults() {
    // Removes the rules, not their results: bits that a stuck cell kept at 1 during a program
    // remain in the array.
    stuck_.clear();
    flips_.clear();
    stay_busy_ = false;
}

bool SpiNorFlash::set_fault(const std::string& kind, const json& arg) {
    if (kind == "stay_busy") {
        // Without an argument the fault is switched on; false switches it off again.
        set_stay_busy(arg.is_null() ? true : flag(arg, "stay_busy"));
        return true;
    }
    if (kind != "stuck_bit" && kind != "flip_bit") {
        // An unknown kind is reported by the return value and not by an exception, which is kept
        // for bad arguments of a known kind.
        return false;
    }
    if (!arg.is_object() || !arg.contains("address") || !arg.contains("bit")) {
        throw BenchError("flash fault \"" + kind + "\": needs \"address\" and \"bit\"");
    }
    const auto address =
        static_cast<std::uint32_t>(flash_number(arg["address"], "address", 0xFFFFFFFF));
    const auto bit = static_cast<unsigned>(flash_number(arg["bit"], "bit", 7));
    if (kind == "stuck_bit") {
        add_stuck_bit(address, bit);
    } else {
        add_read_flip(address, bit);
    }
    return true;
}

}  // namespace sim
