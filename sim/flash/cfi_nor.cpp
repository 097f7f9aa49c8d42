/*
 * Simulates a parallel NOR flash chip with a CFI query table, driven by bus writes and reads that
 * carry a virtual time. Parameters come from JSON or the part database, are validated, and then
 * fix the block layout and the query table. write() feeds one of two command state machines,
 * chosen by talvo(), which move mode_ along and change the array; read() answers according to
 * mode_ and the busy state. Program and erase change the cells at once and only the busy period is
 * simulated, so both entry points call finish() first to retire an operation whose time is up.
 * Injected faults and block locks decide whether an operation takes effect.
 */
#include "sim/flash/cfi_nor.h"

#include <cstdlib>
#include <fstream>

#include "sim/device.h"
#include "sim/number.h"

namespace sim {

using json = nlohmann::json;

namespace {

// Status register bits, reported only on the talvo() side. Error bits accumulate in status_ until
// a clear command. Program and erase error together mean a bad command sequence.
constexpr std::uint8_t kSrReady = 0x80;
constexpr std::uint8_t kSrEraseError = 0x20;
constexpr std::uint8_t kSrProgramError = 0x10;
constexpr std::uint8_t kSrLocked = 0x02;
// Largest distance in bytes between two programmed bytes that save_state still puts in one run.
constexpr std::size_t kRunGap = 64;
constexpr unsigned kQueryWords = 0x100;
constexpr unsigned kExtTable = 0x40;  // P

// Smallest n with 2^n >= v: 5 gives 3, 8 gives 3, and both 0 and 1 give 0. The query table stores
// times as such exponents, so a rounded time is never shorter than the real one.
unsigned log2_ceil(std::uint64_t v) {
    unsigned n = 0;
    while ((std::uint64_t{1} << n) < v) {
        ++n;
    }
    return n;
}

}  // namespace

// Loaded on first use and kept for the life of the program. A missing file gives an empty object,
// so the error appears only when a part is looked up by name.
const json& cfi_flash_database() {
    static const json db = [] {
        const char* env = std::getenv("TAMSEL_DATA_DIR");
        const std::string path =
            std::string(env && *env ? env : TAMSEL_DEFAULT_DATA_DIR) + "/cfi_flash.json";
        std::ifstream f(path);
        if (!f) {
            return json::object();
        }
        try {
            return json::parse(f);
        } catch (const json::exception& e) {
            throw BenchError(path + ": " + e.what());
        }
    }();
    return db;
}

CfiNorParams CfiNorParams::from_database(const std::string& part) {
    const json& db = cfi_flash_database();
    // The database is const, and operator[] on a const json must not be given an absent key, so
    // contains() has to come first.
    if (db.contains("flashes") && db["flashes"].is_array()) {
        for (const json& r : db["flashes"]) {
            if (r.is_object() && r.value("name", "") == part) {
                // Starts from the optional "model" object and lets the record's own fields
                // override it. Only the listed keys are copied, because from_json throws on a
                // field it does not know and a record may hold others. The busy times and
                // ext_minor can come only from "model".
                json fields = r.value("model", json::object());
                for (const char* k : {"name", "width", "manufacturer", "device", "ext1", "ext2",
                                      "command_set", "size_log2", "regions", "top_boot",
                                      "buffer_log2", "block_lock", "dual_die"}) {
                    if (r.contains(k)) {
                        fields[k] = r[k];
                    }
                }
                return from_json(fields);
            }
        }
    }
    throw BenchError("cfi_flash.json: no flash \"" + part + "\"");
}

// Builds parameters from defaults, or from a database part, with the other keys laid over them.
// The result is validated only after all keys are in, since size_log2 and regions must agree and
// may arrive in either order.
CfiNorParams CfiNorParams::from_json(const json& j) {
    if (!j.is_object()) {
        throw BenchError("CFI flash: parameters must be an object");
    }
    CfiNorParams p;
    // Resolved before the loop so that explicit keys win wherever "part" stands in the object:
    // {"part": X, "top_boot": true} is part X with that one field changed.
    if (j.contains("part")) {
        if (!j["part"].is_string()) {
            throw BenchError("CFI flash: part must be a name");
        }
        p = from_database(j["part"].get<std::string>());
    }
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& k = it.key();
        const json& v = it.value();
        const std::string what = "CFI flash " + k;
        auto flag = [&] {
            if (!v.is_boolean()) {
                throw BenchError(what + ": expected true or false");
            }
            return v.get<bool>();
        };
        // Already handled above; the empty branch keeps the key from being refused as unknown.
        if (k == "part") {
        } else if (k == "name") {
            if (!v.is_string()) {
                throw BenchError(what + ": expected text");
            }
            p.name = v.get<std::string>();
        } else if (k == "width") {
            p.width = static_cast<unsigned>(number(v, what, 32));
        } else if (k == "manufacturer") {
            p.manufacturer = static_cast<std::uint16_t>(number(v, what, 0xFFFF));
        } else if (k == "device") {
            p.device = static_cast<std::uint16_t>(number(v, what, 0xFFFF));
        } else if (k == "ext1") {
            p.ext1 = static_cast<std::uint16_t>(number(v, what, 0xFFFF));
        } else if (k == "ext2") {
            p.ext2 = static_cast<std::uint16_t>(number(v, what, 0xFFFF));
        } else if (k == "command_set") {
            p.command_set = static_cast<std::uint16_t>(number(v, what, 0xFFFF));
        } else if (k == "size_log2") {
            p.size_log2 = static_cast<unsigned>(number(v, what, 28));
        } else if (k == "regions") {
            if (!v.is_array()) {
                throw BenchError(what + ": expected [[blocks, bytes], ...]");
            }
            // A given list replaces the part's regions as a whole instead of adding to them.
            p.regions.clear();
            for (const json& r : v) {
                if (!r.is_array() || r.size() != 2) {
                    throw BenchError(what + ": expected [[blocks, bytes], ...]");
                }
                // At most 65536 blocks, because the query table stores the count minus one in two
                // bytes.
                p.regions.push_back({static_cast<std::uint32_t>(number(r[0], what, 65536)),
                                     static_cast<std::uint32_t>(number(r[1], what, 1u << 24))});
            }
        } else if (k == "top_boot") {
            p.top_boot = flag();
        } else if (k == "buffer_log2") {
            p.buffer_log2 = static_cast<unsigned>(number(v, what, 12));
        } else if (k == "block_lock") {
            p.block_lock = flag();
        } else if (k == "dual_die") {
            p.dual_die = flag();
        } else if (k == "ext_minor") {
            p.ext_minor = static_cast<std::uint8_t>(number(v, what, 0xFF));
        } else if (k == "word_program_us") {
            // JSON gives microseconds and the model keeps nanoseconds; to_json divides by 1000
            // again.
            p.word_program_ns = number(v, what, 100'000'000) * 1000;
        } else if (k == "buffer_program_us") {
            p.buffer_program_ns = number(v, what, 100'000'000) * 1000;
        } else if (k == "block_erase_us") {
            p.block_erase_ns = number(v, what, 100'000'000) * 1000;
        } else {
            throw BenchError("CFI flash: unknown field \"" + k + "\"");
        }
    }
    p.validate();
    return p;
}

// Writes the resolved fields under keys that from_json accepts. There is no "part" key, so reading
// the result back does not need the database.
json CfiNorParams::to_json() const {
    json r = json::array();
    for (const CfiRegion& g : regions) {
        r.push_back({g.blocks, g.block_bytes});
    }
    return {{"name", name},
            {"width", width},
            {"manufacturer", manufacturer},
            {"device", device},
            {"ext1", ext1},
            {"ext2", ext2},
            {"command_set", command_set},
            {"size_log2", size_log2},
            {"regions", r},
            {"top_boot", top_boot},
            {"buffer_log2", buffer_log2},
            {"block_lock", block_lock},
            {"dual_die", dual_die},
            {"ext_minor", ext_minor},
            {"word_program_us", word_program_ns / 1000},
            {"buffer_program_us", buffer_program_ns / 1000},
            {"block_erase_us", block_erase_ns / 1000}};
}

// Checks what the rest of the model relies on: block_of divides by block_bytes, and build_query
// has room for a limited number of regions.
void CfiNorParams::validate() const {
    if (width != 8 && width != 16 && width != 32) {
        throw BenchError("CFI flash " + name + ": width must be 8, 16 or 32");
    }
    if (command_set != 1 && command_set != 2 && command_set != 3 && command_set != 4 &&
        command_set != 0x200) {
        throw BenchError("CFI flash " + name + ": unknown command set");
    }
    // Four regions of four bytes from 0x2D end at 0x3C, just below the extended table at 0x40. A
    // fifth would run into it.
    if (regions.empty() || regions.size() > 4) {
        throw BenchError("CFI flash " + name + ": 1 to 4 erase regions");
    }
    std::uint64_t total = 0;
    for (const CfiRegion& g : regions) {
        // The query table gives block sizes in units of 256 bytes, with 0 standing for 128, so no
        // other size can be expressed.
        if (g.blocks == 0 || g.block_bytes < 128 ||
            (g.block_bytes % 256 != 0 && g.block_bytes != 128)) {
            throw BenchError("CFI flash " + name + ": bad erase region");
        }
        total += std::uint64_t{g.blocks} * g.block_bytes;
    }
    // size_log2 describes one die. For example, 8 blocks of 8 KiB and 127 of 64 KiB make 8388608
    // bytes, which is 2^23.
    if (size_log2 < 10 || total != (std::uint64_t{1} << size_log2)) {
        throw BenchError("CFI flash " + name + ": the regions do not cover 2^size_log2 bytes");
    }
    // A buffer_log2 of 0 means the chip has no write buffer. A 32-bit part that has one needs at
    // least 4 bytes, so 2 or more.
    if (buffer_log2 != 0 && (std::uint64_t{1} << buffer_log2) < width / 8) {
        throw BenchError("CFI flash " + name + ": write buffer smaller than a word");
    }
}

// Validation comes first because the array size and the block walk depend on consistent regions.
// The array starts erased, with all bytes 0xFF.
CfiNorFlash::CfiNorFlash(CfiNorParams params) : p_(std::move(params)) {
    p_.validate();
    mem_.assign(p_.size_bytes(), 0xFF);
    // These chips start with their blocks locked, so each must be unlocked before it can be erased
    // or programmed. The walk steps by the size of the block just found, since regions differ in
    // size.
    if (p_.block_lock && talvo()) {
        for (std::uint64_t a = 0; a < p_.size_bytes();) {
            const auto b = block_of(a);
            locked_.insert(b.first);
            a = b.first + b.second;
        }
    }
    build_query();
}

// Returns the start and size of the block holding byte address a. With regions of 8 x 8 KiB and
// 127 x 64 KiB, 0x3000 gives {0x2000, 0x2000} and 0x12345 gives {0x10000, 0x10000}. Block starts
// serve as the keys for locks and bad blocks.
std::pair<std::uint64_t, std::uint32_t> CfiNorFlash::block_of(std::uint64_t a) const {
    const std::uint64_t die = std::uint64_t{1} << p_.size_log2;
    std::uint64_t base = 0;
    bool reversed = false;
    if (p_.dual_die && a >= die) {
        base = die;
        a -= die;
        // The second die lists its regions in the opposite order, so small blocks at the bottom of
        // the first die appear at the top of the second. In the layout above, 0xFFFFFF falls in
        // the 8 KiB block at 0xFFE000.
        reversed = true;
    }
    std::uint64_t start = 0;
    for (std::size_t i = 0; i < p_.regions.size(); ++i) {
        const CfiRegion& g = p_.regions[reversed ? p_.regions.size() - 1 - i : i];
        const std::uint64_t end = start + std::uint64_t{g.blocks} * g.block_bytes;
        if (a < end) {
            return {base + start + (a - start) / g.block_bytes * g.block_bytes, g.block_bytes};
        }
        start = end;
    }
    // Past the last block. Size 0 is the sign erase_block uses to leave the array alone.
    return {base + start, 0};
}

bool CfiNorFlash::block_locked(std::uint64_t byte_address) const {
    return locked_.count(block_of(byte_address).first) != 0;
}

// Fills the table that query_read serves, one table byte per entry apart from the identity words.
// Unset entries stay 0. Two-byte values are stored low byte first.
void CfiNorFlash::build_query() {
    query_.assign(kQueryWords, 0);
    query_[0x00] = p_.manufacturer;
    query_[0x01] = p_.device;
    if (!talvo()) {
        query_[0x0E] = p_.ext1;
        query_[0x0F] = p_.ext2;
    }
    query_[0x10] = 'Q';
    query_[0x11] = 'R';
    query_[0x12] = 'Y';
    query_[0x13] = p_.command_set & 0xFF;
    query_[0x14] = p_.command_set >> 8;
    // Tells the reader where the extended table starts; it must match the position where "PRI" is
    // written below.
    query_[0x15] = kExtTable;
    query_[0x16] = 0;
    query_[0x1B] = 0x27;
    query_[0x1C] = 0x36;
    // Times are powers of two, in microseconds for programming and in milliseconds for erasing. A
    // 200 us word program is stored as 8, since 2^8 = 256.
    query_[0x1F] = static_cast<std::uint16_t>(log2_ceil(p_.word_program_ns / 1000));
    query_[0x20] =
        p_.buffer_log2 ? static_cast<std::uint16_t>(log2_ceil(p_.buffer_program_ns / 1000)) : 0;
    query_[0x21] = static_cast<std::uint16_t>(log2_ceil(p_.block_erase_ns / 1'000'000));
    query_[0x23] = 2;
    query_[0x24] = p_.buffer_log2 ? 2 : 0;
    query_[0x25] = 2;
    query_[0x27] = static_cast<std::uint16_t>(p_.size_log2);
    query_[0x28] = p_.width == 32 ? 3 : (p_.width == 16 ? 1 : 0);
    query_[0x2A] = static_cast<std::uint16_t>(p_.buffer_log2);
    // Top-boot parts list their regions from the boot end.
    std::vector<CfiRegion> listed = p_.regions;
    if (p_.top_boot) {
        listed.assign(p_.regions.rbegin(), p_.regions.rend());
    }
    query_[0x2C] = static_cast<std::uint16_t>(listed.size());
    for (std::size_t r = 0; r < listed.size(); ++r) {
        // Count minus one, then size in units of 256 bytes: 128 blocks of 64 KiB give 127 and 256,
        // stored as 7F 00 00 01.
        const std::uint32_t n = listed[r].blocks - 1;
        const std::uint32_t z = listed[r].block_bytes == 128 ? 0 : listed[r].block_bytes / 256;
        query_[0x2D + 4 * r] = n & 0xFF;
        query_[0x2E + 4 * r] = n >> 8;
        query_[0x2F + 4 * r] = z & 0xFF;
        query_[0x30 + 4 * r] = z >> 8;
    }
    const unsigned P = kExtTable;
    query_[P + 0] = 'P';
    query_[P + 1] = 'R';
    query_[P + 2] = 'I';
    query_[P + 3] = '1';
    query_[P + 4] = p_.ext_minor;
    if (talvo()) {
        query_[P + 5] = p_.block_lock ? 0x20 : 0;
        query_[P + 8] = p_.dual_die ? 0x40 : 0;
    } else {
        query_[P + 15] = p_.top_boot ? 3 : 2;
    }
}

// On an 8-bit part, byte addresses 0x20 and 0x21 both select entry 0x10, the 'Q'. Entries beyond
// the table read as 0.
std::uint32_t CfiNorFlash::query_read(std::uint32_t address) const {
    // x8: byte k of the table at byte addresses 2k and 2k + 1.
    const std::uint32_t k = p_.width == 8 ? address / 2 : address;
    const std::uint32_t v = k < query_.size() ? query_[k] : 0;
    return (p_.width == 8 ? v & 0xFF : v) & mask();
}

// Joins the bytes of one bus word, lowest address in the low bits. Bytes past the end of the array
// read as 0xFF, like erased cells.
std::uint32_t CfiNorFlash::cell_word(std::uint32_t address) const {
    const std::uint64_t b = byte_of(address);
    std::uint32_t v = 0;
    for (unsigned i = 0; i < bytes_per_word(); ++i) {
        v |= std::uint32_t{b + i < mem_.size() ? mem_[b + i] : std::uint8_t{0xFF}} << (8 * i);
    }
    return v;
}

// Programming can only turn ones into zeros: 0xF0 programmed with 0x3C becomes 0x30. Getting ones
// back takes an erase. Bytes past the end are dropped.
void CfiNorFlash::program_word(std::uint32_t address, std::uint32_t data) {
    const std::uint64_t b = byte_of(address);
    for (unsigned i = 0; i < bytes_per_word(); ++i) {
        if (b + i >= mem_.size()) {
            return;
        }
        std::uint8_t v = static_cast<std::uint8_t>(data >> (8 * i));
        for (unsigned bit = 0; bit < 8; ++bit) {
            // A stuck bit is forced to 1 in the data, so the AND leaves that cell as it was. With
            // bit 2 stuck, programming 0x00 over 0xFF leaves 0x04.
            if (stuck_bits_.count({b + i, bit})) {
                v |= static_cast<std::uint8_t>(1u << bit);
            }
        }
        mem_[b + i] &= v;
    }
}

// Tells whether the next operation should fail and uses up one of the counted failures. A counter
// of ~0u never runs down, so the fault is permanent.
bool CfiNorFlash::take_fault(unsigned& counter) {
    if (counter == 0) {
        return false;
    }
    if (counter != ~0u) {
        --counter;
    }
    return true;
}

// Starts the busy period only. The caller has already changed the cells, or left them alone
// because of an error.
void CfiNorFlash::start_program(std::uint64_t now_ns, std::uint64_t ns) {
    busy_until_ns_ = now_ns + ns;
    busy_erase_ = false;
}

// The chip goes busy even when the erase will fail, so the error shows up the way a real result
// would, after polling. Locks and bad blocks are tested before take_fault, so those failures do
// not use up a counted one.
void CfiNorFlash::erase_block(std::uint32_t address, std::uint64_t now_ns) {
    const auto [start, size] = block_of(byte_of(address));
    busy_until_ns_ = now_ns + p_.block_erase_ns;
    busy_erase_ = true;
    if (size == 0) {
        return;
    }
    if (talvo() && locked_.count(start)) {
        status_ |= kSrEraseError | kSrLocked;
        return;
    }
    if (bad_blocks_.count(start)) {
        if (talvo()) {
            status_ |= kSrEraseError;
        } else {
            // This side has no status register to report an error, so the failed erase hangs as
            // busy until write() sees a reset.
            stuck_busy_ = true;
        }
        return;
    }
    if (take_fault(erase_errors_)) {
        status_ |= kSrEraseError;
        return;
    }
    std::fill(mem_.begin() + static_cast<std::ptrdiff_t>(start),
              mem_.begin() + static_cast<std::ptrdiff_t>(start + size), std::uint8_t{0xFF});
}

// Ends an operation whose time has passed; busy_until_ns_ is 0 when none is running. On the
// talvo() side the mode is kept, so reads go on returning status after completion until a command
// changes it.
void CfiNorFlash::finish(std::uint64_t now_ns) {
    if (busy_until_ns_ != 0 && now_ns >= busy_until_ns_ && !stuck_busy_) {
        busy_until_ns_ = 0;
        // Unlock bypass outlasts a program operation, so the mode must not be overwritten here.
        if (!talvo() && mode_ != Mode::AmdBypass) {
            mode_ = after_busy_;
        }
    }
}

// Entry point for bus writes. finish() must run first, or a command arriving just after the busy
// period could act on a stale mode.
void CfiNorFlash::write(std::uint32_t address, std::uint32_t data, std::uint64_t now_ns) {
    finish(now_ns);
    data &= mask();
    if (busy(now_ns)) {
        // Only a reset reaches an AMD chip whose erase went wrong; anything else is lost.
        if (stuck_busy_ && !talvo() && (data & 0xFF) == 0xF0) {
            stuck_busy_ = false;
            busy_until_ns_ = 0;
            mode_ = Mode::ReadArray;
        }
        return;
    }
    if (talvo()) {
        talvo_write(address, data, now_ns);
    } else {
        amd_write(address, data, now_ns);
    }
}

// The first switch takes the later cycles of multi-cycle commands, where the bus carries data, a
// count or a confirm code. Modes that expect nothing more fall through to the second switch, which
// reads the write as a new command.
void CfiNorFlash::talvo_write(std::uint32_t address, std::uint32_t data, std::uint64_t now_ns) {
    const std::uint8_t cmd = data & 0xFF;
    switch (mode_) {
        case Mode::WordProgram: {
            const std::uint64_t b = byte_of(address);
            // The lock is checked before take_fault, so a write to a locked block does not spend a
            // counted failure. The chip goes busy whether or not the word was programmed.
            if (locked_.count(block_of(b).first)) {
                status_ |= kSrProgramError | kSrLocked;
            } else if (take_fault(program_errors_)) {
                status_ |= kSrProgramError;
            } else {
                program_word(address, data);
            }
            start_program(now_ns, p_.word_program_ns);
            mode_ = Mode::Status;
            return;
        }
        case Mode::BufferCount: {
            buffer_block_ = block_of(byte_of(address)).first;
            // The bus carries the word count minus one. With a 32-byte buffer on a 16-bit part, 15
            // means 16 words and just fits; 16 means 34 bytes and is refused.
            buffer_left_ = (data & 0xFFFF) + 1;
            buffer_.clear();
            buffer_ok_ = p_.buffer_log2 != 0 &&
                         std::uint64_t{buffer_left_} * bytes_per_word() <= (1ull << p_.buffer_log2);
            // A count the buffer cannot hold is refused at once: the words that follow are
            // commands again.
            if (!buffer_ok_) {
                status_ |= kSrProgramError | kSrEraseError;
                mode_ = Mode::Status;
                return;
            }
            mode_ = Mode::BufferData;
            return;
        }
        case Mode::BufferData:
            buffer_.push_back({address, data});
            // A word outside the block is only remembered as an error. The remaining words are
            // still taken as data, and the confirm cycle reports the failure.
            if (block_of(byte_of(address)).first != buffer_block_) {
                buffer_ok_ = false;
            }
            if (--buffer_left_ == 0) {
                mode_ = Mode::BufferConfirm;
            }
            return;
        case Mode::BufferConfirm:
            mode_ = Mode::Status;
            if (cmd != 0xD0 || !buffer_ok_) {
                status_ |= kSrProgramError | kSrEraseError;  // command sequence error
                return;
            }
            if (locked_.count(buffer_block_)) {
                status_ |= kSrProgramError | kSrLocked;
            } else if (take_fault(program_errors_)) {
                status_ |= kSrProgramError;
            } else {
                for (const auto& [a, d] : buffer_) {
                    program_word(a, d);
                }
            }
            start_program(now_ns, p_.buffer_program_ns);
            return;
        case Mode::EraseConfirm:
            mode_ = Mode::Status;
            if (cmd != 0xD0) {
                status_ |= kSrEraseError | kSrProgramError;
                return;
            }
            // The block is chosen by the address of this confirm cycle; the address of the 0x20
            // cycle was not kept.
            erase_block(address, now_ns);
            return;
        case Mode::LockConfirm:
            mode_ = Mode::Status;
            if (cmd == 0xD0) {
                // After 0x60, 0xD0 unlocks the addressed block and 0x01 locks it. Other codes
                // count as a sequence error.
                locked_.erase(block_of(byte_of(address)).first);
            } else if (cmd == 0x01) {
                locked_.insert(block_of(byte_of(address)).first);
            } else {
                status_ |= kSrEraseError | kSrProgramError;
            }
            return;
        default:
            break;
    }
    switch (cmd) {
        case 0xFF:
            mode_ = Mode::ReadArray;
            break;
        case 0x70:
            mode_ = Mode::Status;
            break;
        case 0x50:
            // Clears the collected error bits without changing the mode, so reads return the same
            // kind of data as before.
            status_ = kSrReady;
            break;
        case 0x90:
            mode_ = Mode::Identifier;
            break;
        case 0x98:
            mode_ = Mode::Query;
            break;
        case 0x40:
        case 0x10:
            mode_ = Mode::WordProgram;
            break;
        case 0xA0:
            mode_ = p_.command_set == 3 ? Mode::WordProgram : Mode::ReadArray;
            break;
        case 0xE8:
        case 0xE9:
            // Command set 0x200 takes 0xE9 for a buffered write and the others take 0xE8. The
            // wrong opcode, or a chip without a buffer, ends in a sequence error.
            if ((cmd == 0xE9) == (p_.command_set == 0x200) && p_.buffer_log2 != 0) {
                mode_ = Mode::BufferCount;
            } else {
                mode_ = Mode::Status;
                status_ |= kSrEraseError | kSrProgramError;
            }
            break;
        case 0x20:
            mode_ = Mode::EraseConfirm;
            break;
        case 0x60:
            mode_ = p_.block_lock ? Mode::LockConfirm : Mode::Status;
            break;
        default:
            // Not a command of this set: back to reading the array.
            mode_ = Mode::ReadArray;
            break;
    }
}

std::uint32_t CfiNorFlash::amd_cmd_addr(std::uint32_t address) const {
    // Unlock cycles compare only the low address bits, so they work from any block: 0x10AAA
    // becomes 0xAAA on an 8-bit part, and 0x8555 becomes 0x555 on a wider one.
    return p_.width == 8 ? address & 0xFFF : address & 0x7FF;
}

// Follows the unlock sequences step by step, with one mode per expected cycle. A wrong address or
// code in an unlock cycle drops back to reading the array and leaves the cells unchanged.
void CfiNorFlash::amd_write(std::uint32_t address, std::uint32_t data, std::uint64_t now_ns) {
    const std::uint8_t cmd = data & 0xFF;
    const std::uint32_t a = amd_cmd_addr(address);
    const bool x8 = p_.width == 8;
    const std::uint32_t a555 = x8 ? 0xAAA : 0x555;
    const std::uint32_t a2aa = x8 ? 0x555 : 0x2AA;
    const std::uint32_t a55 = x8 ? 0xAA : 0x55;
    auto reset = [&] { mode_ = Mode::ReadArray; };
    switch (mode_) {
        case Mode::WordProgram:
        case Mode::AmdBypassProgram: {
            const bool bypass = mode_ == Mode::AmdBypassProgram;
            // An injected failure leaves the cells untouched but the busy time passes normally, so
            // it is visible only when the word is read back.
            if (!take_fault(program_errors_)) {
                program_word(address, data);
            }
            // Kept for polling: while busy, read() returns the inverse of this word's bit 7.
            busy_word_ = data;
            after_busy_ = bypass ? Mode::AmdBypass : Mode::ReadArray;
            mode_ = bypass ? Mode::AmdBypass : Mode::ReadArray;
            start_program(now_ns, p_.word_program_ns);
            return;
        }
        case Mode::BufferCount:
            buffer_block_ = block_of(byte_of(address)).first;
            buffer_left_ = (data & 0xFFFF) + 1;
            buffer_.clear();
            buffer_ok_ = p_.buffer_log2 != 0 &&
                         std::uint64_t{buffer_left_} * bytes_per_word() <= (1ull << p_.buffer_log2);
            // Unlike the other command set, an oversized count is not refused here. The words are
            // still collected and the confirm cycle aborts.
            mode_ = Mode::BufferData;
            return;
        case Mode::BufferData:
            buffer_.push_back({address, data});
            if (block_of(byte_of(address)).first != buffer_block_) {
                buffer_ok_ = false;
            }
            if (--buffer_left_ == 0) {
                mode_ = Mode::BufferConfirm;
            }
            return;
        case Mode::BufferConfirm:
            // Write-buffer abort on anything but the confirm: nothing programmed.
            if (cmd == 0x29 && buffer_ok_ && block_of(byte_of(address)).first == buffer_block_) {
                if (!take_fault(program_errors_)) {
                    for (const auto& [wa, d] : buffer_) {
                        program_word(wa, d);
                    }
                }
                busy_word_ = buffer_.empty() ? 0 : buffer_.back().second;
                after_busy_ = Mode::ReadArray;
                start_program(now_ns, p_.buffer_program_ns);
            }
            reset();
            return;
        case Mode::AmdUnlock1:
            mode_ = (a == a2aa && cmd == 0x55) ? Mode::AmdUnlock2 : Mode::ReadArray;
            return;
        case Mode::AmdUnlock2:
            // Tested before the address check, because a buffered write is accepted at any
            // address, not just the unlock address. The block itself is taken from the count cycle
            // that follows.
            if (cmd == 0x25) {
                mode_ = p_.buffer_log2 ? Mode::BufferCount : Mode::ReadArray;
            } else if (a != a555) {
                reset();
            } else if (cmd == 0x90) {
                mode_ = Mode::AmdAutoselect;
            } else if (cmd == 0xA0) {
                mode_ = Mode::WordProgram;
            } else if (cmd == 0x80) {
                mode_ = Mode::AmdErase1;
            } else if (cmd == 0x20) {
                mode_ = Mode::AmdBypass;
            } else {
                reset();
            }
            return;
        case Mode::AmdErase1:
            mode_ = (a == a555 && cmd == 0xAA) ? Mode::AmdErase2 : Mode::ReadArray;
            return;
        case Mode::AmdErase2:
            mode_ = (a == a2aa && cmd == 0x55) ? Mode::AmdErase3 : Mode::ReadArray;
            return;
        case Mode::AmdErase3:
            if (cmd == 0x30) {
                after_busy_ = Mode::ReadArray;
                erase_block(address, now_ns);
                // erase_block may have set an error bit in status_, which has no meaning in this
                // command set, so it is removed again.
                status_ &= static_cast<std::uint8_t>(~(kSrEraseError | kSrLocked));
            }
            reset();
            return;
        case Mode::AmdBypass:
            // In bypass mode a program takes two cycles, 0xA0 and then the data, with no unlock.
            // Other codes are ignored, 0xF0 included; leaving takes 0x90 followed by 0x00.
            if (cmd == 0xA0) {
                mode_ = Mode::AmdBypassProgram;
            } else if (cmd == 0x90) {
                mode_ = Mode::AmdBypassExit;
            }
            return;
        case Mode::AmdBypassExit:
            mode_ = cmd == 0x00 ? Mode::ReadArray : Mode::AmdBypass;
            return;
        default:
            break;
    }
    if (cmd == 0xF0) {
        reset();
    } else if (cmd == 0xAA && a == a555) {
        mode_ = Mode::AmdUnlock1;
    } else if (cmd == 0x98 && a == a55 &&
               (mode_ == Mode::ReadArray || mode_ == Mode::AmdAutoselect)) {
        mode_ = Mode::Query;
    } else if (mode_ != Mode::Query && mode_ != Mode::AmdAutoselect) {
        reset();
    }
}

// Not const: reading retires a finished operation and flips the toggle bit, so the number of reads
// affects the result.
std::uint32_t CfiNorFlash::read(std::uint32_t address, std::uint64_t now_ns) {
    finish(now_ns);
    if (talvo()) {
        // The ready bit follows the busy state at this moment, while the error bits come from
        // status_ as collected.
        const std::uint8_t sr =
            static_cast<std::uint8_t>(busy(now_ns) ? (status_ & ~kSrReady) : (status_ | kSrReady));
        if (!busy(now_ns)) {
            status_ |= kSrReady;
        }
        switch (mode_) {
            case Mode::ReadArray:
                return busy(now_ns) ? sr : cell_word(address);
            case Mode::Identifier:
                return address == 0 ? p_.manufacturer : (address == 1 ? p_.device : 0);
            case Mode::Query:
                return query_read(address);
            default:
                return sr;
        }
    }
    if (busy(now_ns)) {
        toggle_ = !toggle_;
        // Bit 7 is the inverse of the programmed data, or 0 during an erase, and bit 6 flips on
        // each read. Polling after programming 0x12 alternates between 0x80 and 0xC0 until the
        // chip is done.
        const std::uint32_t dq7 = busy_erase_ ? 0 : (~busy_word_ & 0x80);
        return dq7 | (toggle_ ? 0x40 : 0);
    }
    switch (mode_) {
        case Mode::Query:
            return query_read(address);
        case Mode::AmdAutoselect: {
            const std::uint32_t k = p_.width == 8 ? address / 2 : address;
            std::uint32_t v = 0;
            if (k == 0) {
                v = p_.manufacturer;
            } else if (k == 1) {
                v = p_.device;
            } else if (k == 0x0E) {
                v = p_.ext1;
            } else if (k == 0x0F) {
                v = p_.ext2;
            }
            return (p_.width == 8 ? v & 0xFF : v) & mask();
        }
        default:
            return cell_word(address);
    }
}

// Writes the array directly: no locks, faults or busy time, and bits may go from 0 to 1. The
// length is compared with the space left, so offset + n cannot overflow.
void CfiNorFlash::set_memory(std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
    if (offset > mem_.size() || n > mem_.size() - offset) {
        throw BenchError("CFI flash " + p_.name + ": memory write past the end");
    }
    std::copy(data, data + n, mem_.begin() + static_cast<std::ptrdiff_t>(offset));
}

bool CfiNorFlash::set_fault(const std::string& kind, const json& arg) {
    // true makes the fault permanent and false clears it; a number fails that many operations. The
    // limit stops one below ~0u, so a count can never be mistaken for the permanent mark.
    auto count = [&](unsigned& c) {
        if (arg.is_boolean()) {
            c = arg.get<bool>() ? ~0u : 0;
        } else {
            c = static_cast<unsigned>(number(arg, "CFI flash " + kind, 0xFFFFFFFE));
        }
    };
    if (kind == "program_error") {
        count(program_errors_);
    } else if (kind == "erase_error") {
        count(erase_errors_);
    } else if (kind == "bad_block") {
        if (!arg.is_object() || !arg.contains("address")) {
            throw BenchError("CFI flash bad_block: expected {\"address\"}");
        }
        // Stored as the start of the enclosing block, so any address within it marks the same
        // block.
        bad_blocks_.insert(block_of(number(arg["address"], "CFI flash bad_block address")).first);
    } else if (kind == "stuck_bit") {
        if (!arg.is_object() || !arg.contains("address") || !arg.contains("bit")) {
            throw BenchError("CFI flash stuck_bit: expected {\"address\", \"bit\"}");
        }
        stuck_bits_.insert(
            {number(arg["address"], "CFI flash stuck_bit address"),
             static_cast<unsigned>(number(arg["bit"], "CFI flash stuck_bit bit", 7))});
    } else {
        return false;
    }
    return true;
}

// Saves the array as runs of programmed data, leaving out long erased stretches, together with the
// locked blocks. Mode, status and injected faults are not part of the state.
json CfiNorFlash::save_state() const {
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
        std::size_t last = i;
        // Short gaps stay inside a run: programmed bytes at 0 and 64 share one, while bytes at 0
        // and 65 make two. The run ends at the last programmed byte, so trailing 0xFF bytes are
        // not stored.
        while (i < n && i - last <= kRunGap) {
            if (mem_[i] != 0xFF) {
                last = i;
            }
            ++i;
        }
        runs.push_back(
            {{"offset", start}, {"data", encode_bytes(mem_.data() + start, last + 1 - start)}});
        i = last + 1;
    }
    json locked = json::array();
    for (std::uint64_t b : locked_) {
        locked.push_back(b);
    }
    return {{"memory", runs}, {"locked", locked}};
}

void CfiNorFlash::load_state(const json& state) {
    if (!state.is_object() || !state.contains("memory") || !state["memory"].is_array()) {
        throw BenchError("CFI flash " + p_.name + ": saved state without memory");
    }
    // Built in local copies and moved into place at the end, so a state that fails a check leaves
    // the flash as it was. Bytes not covered by a run come back erased.
    std::vector<std::uint8_t> mem(mem_.size(), 0xFF);
    for (const json& r : state["memory"]) {
        if (!r.is_object()) {
            throw BenchError("CFI flash " + p_.name + ": bad saved memory");
        }
        const std::uint64_t off = number(r.value("offset", json()), "CFI flash offset");
        const std::vector<std::uint8_t> d = decode_bytes(r.value("data", json()), "CFI flash data");
        if (off > mem.size() || d.size() > mem.size() - off) {
            throw BenchError("CFI flash " + p_.name + ": saved memory past the end");
        }
        std::copy(d.begin(), d.end(), mem.begin() + static_cast<std::ptrdiff_t>(off));
    }
    std::set<std::uint64_t> locked;
    // A state without a lock list loads with all blocks unlocked, whatever the constructor had
    // locked.
    if (state.contains("locked")) {
        if (!state["locked"].is_array()) {
            throw BenchError("CFI flash " + p_.name + ": bad saved locks");
        }
        for (const json& b : state["locked"]) {
            locked.insert(number(b, "CFI flash locked block"));
        }
    }
    mem_ = std::move(mem);
    locked_ = std::move(locked);
    mode_ = Mode::ReadArray;
}

}  // namespace sim
