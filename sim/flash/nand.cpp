/*
 * Models a NAND flash chip at the level of its bus cycles: command, address, write and read calls
 * carry the current time and drive one state machine. A page read copies cells into a page
 * register that later reads drain, while a program fills that register through writes and merges
 * it into the cells at command 0x10. A block gets storage only when something is stored in it, and
 * a block without storage reads as erased. Cell changes happen at once at the command; the busy
 * time is just a deadline that status reports and that makes other cycles ineffective. Parameters
 * come from JSON or the part database and are validated before the model uses them.
 */
#include "sim/flash/nand.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "sim/device.h"
#include "sim/number.h"

namespace sim {

using nlohmann::json;

namespace {

constexpr std::uint8_t kErased = 0xFF;

// Packs a cell position into one map key: the column takes the low 24 bits, the page the next 16,
// the block the rest. Block 1, page 2, column 3 gives 0x10002000003. Page load counts use column
// 0, so they have one key per page.
std::uint64_t key_of(std::uint32_t block, std::uint32_t page, std::uint32_t column) {
    return (std::uint64_t{block} << 40) | (std::uint64_t{page} << 24) | column;
}

// Strict on purpose of the type: a number such as 1 or the text "true" throws instead of being
// converted.
bool boolean(const json& v, const std::string& what) {
    if (!v.is_boolean()) {
        throw BenchError(what + ": expected true or false");
    }
    return v.get<bool>();
}

}  // namespace

// Derives the main area of a page, without spare, from the density in bits. 1024 Mbit on an 8-bit
// bus is 2^27 words; over 1024 blocks of 64 pages that is 2048 words. The division rounds down,
// and a geometry with no pages gives 0 instead of dividing by zero.
std::uint32_t NandParams::page_words() const {
    const std::uint64_t words = (std::uint64_t{density_mbit} << 20) / bus_width;
    const std::uint64_t per = std::uint64_t{blocks} * pages_per_block;
    return per == 0 ? 0 : static_cast<std::uint32_t>(words / per);
}

void NandParams::validate() const {
    const std::string what = "nand " + name;
    if (bus_width != 8 && bus_width != 16) {
        throw BenchError(what + ": bus width must be 8 or 16");
    }
    if (density_mbit == 0 || density_mbit > 1024 || (density_mbit & (density_mbit - 1)) != 0) {
        throw BenchError(what + ": density must be a power of two up to 1024 Mbit");
    }
    // Multiplying the rounded page size back must give the exact density. With 1000 blocks in the
    // 1024 Mbit example the page would round down to 2097 words and the product would fall short,
    // so the part is refused.
    if (blocks == 0 || pages_per_block == 0 || page_words() == 0 ||
        std::uint64_t{page_words()} * bus_width * blocks * pages_per_block !=
            (std::uint64_t{density_mbit} << 20)) {
        throw BenchError(what + ": blocks and pages do not divide the density");
    }
    if (pages_per_block != (small_page ? 32u : 64u)) {
        throw BenchError(what + ": the command set addresses " +
                         std::string(small_page ? "32" : "64") + " pages a block");
    }
    // The row travels in three address bytes on small-page parts and in two on the others, hence
    // the limits of 2^24 and 2^16 rows. 1024 blocks of 64 pages are 65536 rows and just fit.
    const std::uint64_t rows = std::uint64_t{blocks} * pages_per_block;
    if (rows > (small_page ? (1ull << 24) : (1ull << 16))) {
        throw BenchError(what + ": more rows than the address cycles reach");
    }
    // The marker location counts bytes of the spare area from 1. Zero is refused because
    // mark_bad() subtracts 1 from it.
    if (spare_words == 0 || bad_block_location == 0 ||
        bad_block_location > spare_words * (bus_width / 8)) {
        throw BenchError(what + ": the marker byte must lie in the spare area");
    }
    for (std::uint32_t b : bad_blocks) {
        if (b >= blocks) {
            throw BenchError(what + ": bad block " + std::to_string(b) + " past the part");
        }
    }
}

// Checks each field for type and range on its own; rules that tie fields together wait for
// validate() at the end, when all of them are known. An unknown key throws, so a misspelled field
// cannot silently leave a default in place.
NandParams NandParams::from_json(const json& j) {
    if (!j.is_object()) {
        throw BenchError("nand: parameters must be an object");
    }
    NandParams p;
    for (const auto& [key, v] : j.items()) {
        const std::string what = "nand " + key;
        if (key == "name") {
            if (!v.is_string()) {
                throw BenchError(what + ": expected text");
            }
            p.name = v.get<std::string>();
        } else if (key == "manufacturer") {
            p.manufacturer = static_cast<std::uint8_t>(number(v, what, 0xFF));
        } else if (key == "device") {
            p.device = static_cast<std::uint8_t>(number(v, what, 0xFF));
        } else if (key == "density_mbit") {
            p.density_mbit = static_cast<std::uint32_t>(number(v, what, 1024));
        } else if (key == "blocks") {
            p.blocks = static_cast<std::uint32_t>(number(v, what, 1u << 20));
        } else if (key == "pages_per_block") {
            p.pages_per_block = static_cast<std::uint32_t>(number(v, what, 256));
        } else if (key == "bus_width") {
            p.bus_width = static_cast<unsigned>(number(v, what, 16));
        } else if (key == "spare_words") {
            p.spare_words = static_cast<std::uint32_t>(number(v, what, 1024));
        } else if (key == "bad_block_location") {
            p.bad_block_location = static_cast<std::uint32_t>(number(v, what, 2048));
        } else if (key == "small_page") {
            p.small_page = boolean(v, what);
        } else if (key == "read_us") {
            // The JSON gives times in microseconds, the model counts in nanoseconds: 25 becomes
            // 25000.
            p.read_ns = number(v, what, 1'000'000) * 1000;
        } else if (key == "program_us") {
            p.program_ns = number(v, what, 1'000'000) * 1000;
        } else if (key == "erase_us") {
            p.erase_ns = number(v, what, 1'000'000) * 1000;
        } else if (key == "bad_blocks") {
            if (!v.is_array()) {
                throw BenchError(what + ": expected a list of block numbers");
            }
            for (const auto& b : v) {
                // Only a coarse limit applies here, since the real block count may not have been
                // parsed yet. validate() compares each entry with it.
                p.bad_blocks.push_back(static_cast<std::uint32_t>(number(b, what, 1u << 20)));
            }
        } else {
            throw BenchError("nand: unknown parameter \"" + key + "\"");
        }
    }
    p.validate();
    return p;
}

// Takes the first record with this name and lays the overrides over it field by field. The result
// goes through from_json(), so record and overrides obey the same checks. Overrides that are not
// an object, such as null, are ignored.
NandParams NandParams::from_database(const std::string& name, const json& overrides) {
    // A variable that is set but empty counts as unset and the default directory is used.
    const char* env = std::getenv("TAMSEL_DATA_DIR");
    const std::string path =
        std::string(env && *env ? env : TAMSEL_DEFAULT_DATA_DIR) + "/nand_flash.json";
    std::ifstream f(path);
    if (!f) {
        throw BenchError(path + ": cannot be read");
    }
    json db;
    try {
        db = json::parse(f);
    } catch (const json::exception& e) {
        throw BenchError(path + ": " + e.what());
    }
    if (db.contains("parts") && db["parts"].is_array()) {
        for (const json& record : db["parts"]) {
            if (record.is_object() && record.value("name", "") == name) {
                json merged = record;
                if (overrides.is_object()) {
                    for (const auto& [k, v] : overrides.items()) {
                        // An override replaces the whole field: a "bad_blocks" list here takes the
                        // place of the record's list and does not extend it.
                        merged[k] = v;
                    }
                }
                return from_json(merged);
            }
        }
    }
    throw BenchError(path + ": no NAND part \"" + name + "\"");
}

NandFlash::NandFlash(NandParams params) : p_(std::move(params)) {
    // Parameters may have been filled in by hand without from_json(). The sizes and the bad block
    // marks below rely on a consistent geometry.
    p_.validate();
    blocks_.resize(p_.blocks);
    // Storage of a block covers main and spare words of all its pages.
    block_bytes_ = std::size_t{p_.pages_per_block} * p_.page_total_words() * p_.word_bytes();
    page_reg_.assign(p_.page_total_words(), mask());
    for (std::uint32_t b : p_.bad_blocks) {
        mark_bad(b);
    }
}

// Access for writing: gives the block its storage on first use, filled with ones so that untouched
// cells still read as erased.
std::uint8_t* NandFlash::block_data(std::uint32_t block) {
    auto& b = blocks_.at(block);
    if (!b) {
        b = std::make_unique<std::uint8_t[]>(block_bytes_);
        std::memset(b.get(), kErased, block_bytes_);
    }
    return b.get();
}

// Access for reading: returns null for a block without storage and never allocates. Callers must
// treat null as fully erased.
const std::uint8_t* NandFlash::block_data(std::uint32_t block) const {
    return blocks_.at(block).get();
}

// Reads a stored word without checking page or column; word() is the checked way in. Words on a
// 16-bit bus are stored low byte first: with 264 words a page, page 1, column 5 lies at (264 + 5)
// * 2 = 538, high byte at 539.
std::uint16_t NandFlash::cell(std::uint32_t block, std::uint32_t page, std::uint32_t column) const {
    const std::uint8_t* d = block_data(block);
    if (!d) {
        return mask();
    }
    const std::size_t at = (std::size_t{page} * p_.page_total_words() + column) * p_.word_bytes();
    return p_.bus_width == 16 ? static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8)) : d[at];
}

std::uint16_t NandFlash::word(std::uint32_t block, std::uint32_t page, std::uint32_t column) const {
    if (block >= p_.blocks || page >= p_.pages_per_block || column >= p_.page_total_words()) {
        throw BenchError("nand word past the part");
    }
    return cell(block, page, column);
}

// Stores the value as given, so it can also turn zeros back into ones. The rule that programming
// only clears bits is kept by program_page(), not here.
void NandFlash::set_word(std::uint32_t block, std::uint32_t page, std::uint32_t column,
                         std::uint16_t value) {
    if (block >= p_.blocks || page >= p_.pages_per_block || column >= p_.page_total_words()) {
        throw BenchError("nand word past the part");
    }
    std::uint8_t* d = block_data(block);
    const std::size_t at = (std::size_t{page} * p_.page_total_words() + column) * p_.word_bytes();
    d[at] = static_cast<std::uint8_t>(value);
    if (p_.bus_width == 16) {
        d[at + 1] = static_cast<std::uint8_t>(value >> 8);
    }
}

// Reads a linear byte range of the main area, stepping over the spare words. With 512-byte pages
// and 32 pages a block, address 16900 is row 33, byte 4, thus block 1, page 1. Bits from the
// flip_bit fault do not show here, because they are applied only when a page is loaded.
std::vector<std::uint8_t> NandFlash::data_bytes(std::uint64_t address, std::size_t n) const {
    std::vector<std::uint8_t> out;
    out.reserve(n);
    const std::uint64_t page_bytes = std::uint64_t{p_.page_words()} * p_.word_bytes();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t a = address + i;
        const std::uint64_t row = a / page_bytes;
        const std::uint64_t in_page = a % page_bytes;
        const auto block = static_cast<std::uint32_t>(row / p_.pages_per_block);
        const auto page = static_cast<std::uint32_t>(row % p_.pages_per_block);
        if (block >= p_.blocks) {
            throw BenchError("nand data past the part");
        }
        const std::uint16_t w =
            cell(block, page, static_cast<std::uint32_t>(in_page / p_.word_bytes()));
        // On a 16-bit bus the even byte address is the low half of the word and the odd one the
        // high half.
        out.push_back(static_cast<std::uint8_t>(p_.bus_width == 16 && (in_page & 1) ? w >> 8 : w));
    }
    return out;
}

// Counts failed erases of bad blocks too, but not those refused by write protection.
std::uint32_t NandFlash::erases_of(std::uint32_t block) const {
    auto it = erase_count_.find(block);
    return it == erase_count_.end() ? 0 : it->second;
}

std::uint32_t NandFlash::page_loads(std::uint32_t block, std::uint32_t page) const {
    auto it = load_count_.find(key_of(block, page, 0));
    return it == load_count_.end() ? 0 : it->second;
}

std::vector<std::uint8_t> NandFlash::feature(std::uint8_t address) const {
    auto it = features_.find(address);
    return it == features_.end() ? std::vector<std::uint8_t>{} : it->second;
}

// Records the block as bad, which makes later programs and erases fail, and clears the marker byte
// in its first two pages. On a 16-bit bus location 6 is spare byte 5: the column is page_words() +
// 2 and the mask clears the high byte.
void NandFlash::mark_bad(std::uint32_t block) {
    if (block >= p_.blocks) {
        throw BenchError("nand bad block " + std::to_string(block) + " past the part");
    }
    bad_.insert(block);
    const std::uint32_t byte = p_.bad_block_location - 1;
    const std::uint32_t column = p_.page_words() + byte / p_.word_bytes();
    for (std::uint32_t page = 0; page < 2; ++page) {
        std::uint16_t w = cell(block, page, column);
        // Clears just the marker byte and keeps the other half of a 16-bit word.
        w = static_cast<std::uint16_t>(w & ~(0xFFu << (8 * (byte % p_.word_bytes()))));
        set_word(block, page, column, w);
    }
}

bool NandFlash::busy(std::uint64_t now_ns) const {
    return stay_busy_ || now_ns < busy_until_ns_;
}

// Builds the status byte: 0x80 when writes are allowed, 0x60 when ready, 0x08 when a rewrite is
// advised, 0x01 after a failure. A failed program on an unprotected part reads 0x81 while busy and
// 0xE1 once ready.
std::uint8_t NandFlash::status(std::uint64_t now_ns) const {
    const bool ready = !busy(now_ns);
    return static_cast<std::uint8_t>((write_protect_ ? 0 : 0x80) | (ready ? 0x60 : 0) |
                                     (rewrite_ ? 0x08 : 0) | (fail_ ? 0x01 : 0));
}

void NandFlash::start_busy(std::uint64_t now_ns, std::uint64_t ns) {
    busy_until_ns_ = now_ns + ns;
}

// Splits a row into block and page; with 64 pages a block, row 70 is block 1, page 6. Both outputs
// are set even when the result is false, so they must not index the cells before the result is
// checked.
bool NandFlash::decode_row(std::uint32_t row, std::uint32_t& block, std::uint32_t& page) const {
    block = row / p_.pages_per_block;
    page = row % p_.pages_per_block;
    return block < p_.blocks;
}

void NandFlash::command(std::uint8_t c, std::uint64_t now) {
    // While busy, commands other than read status and reset are dropped and leave the state as it
    // was.
    if (busy(now) && c != 0x70 && c != 0xFF) {
        return;
    }
    switch (c) {
        case 0xFF:
            state_ = State::Idle;
            output_ = Output::Status;
            area_ = 0;
            fail_ = false;
            rewrite_ = false;
            address_.clear();
            // The stay_busy fault outlasts a reset.
            if (!stay_busy_) {
                busy_until_ns_ = 0;
            }
            start_busy(now, p_.reset_ns);
            return;
        case 0x70:
            // Only the output source changes. The state and column stay, so a host can poll status
            // during a page load and then send 0x00 to fetch the data.
            output_ = Output::Status;
            return;
        case 0x90:
            state_ = State::ReadIdSetup;
            address_.clear();
            return;
        case 0x00:
        case 0x01:
        case 0x50:
            // 0x01 and 0x50 exist only on small-page parts; elsewhere they count as out of
            // sequence.
            if (!p_.small_page && c != 0x00) {
                break;
            }
            if (p_.small_page) {
                // Chooses the column offset for the next address: with 512-word pages, 0x00 gives
                // 0, 0x01 gives 256 and 0x50 gives 512, the start of the spare. It also applies to
                // a program that follows, as 0x80 leaves it alone.
                area_ = c == 0x00 ? 0 : c == 0x01 ? p_.page_words() / 2 : p_.page_words();
            }
            // Data output resumes where it stopped unless address cycles follow.
            output_ = Output::Data;
            if (state_ != State::ReadData) {
                state_ = State::ReadSetup;
            }
            address_.clear();
            return;
        case 0x30:
            // Large-page parts start the load with this command after exactly four address bytes.
            // Small-page parts load on the fourth address byte instead.
            if (!p_.small_page && state_ == State::ReadSetup && address_.size() == 4) {
                load_page(now);
                return;
            }
            break;
        case 0x80:
            state_ = State::ProgramSetup;
            address_.clear();
            // Columns the host does not write stay all ones, which leaves their cells unchanged at
            // the program step.
            page_reg_.assign(p_.page_total_words(), mask());
            return;
        case 0x10:
            // ProgramData is reached only after all four address bytes, so a program without a
            // full address is dropped.
            if (state_ == State::ProgramData) {
                program_page(now);
                state_ = State::Idle;
                area_ = 0;
                return;
            }
            break;
        case 0x60:
            state_ = State::EraseSetup;
            address_.clear();
            return;
        case 0xD0:
            if (state_ == State::EraseSetup && address_.size() == row_cycles()) {
                erase_block(now);
                state_ = State::Idle;
                return;
            }
            break;
        case 0xEF:
            state_ = State::FeatureSetup;
            return;
        default:
            break;
    }
    // A command out of sequence ends what was going on; the part waits for a new one.
    state_ = State::Idle;
    address_.clear();
}

void NandFlash::address(std::uint8_t a, std::uint64_t now) {
    if (busy(now)) {
        return;
    }
    switch (state_) {
        case State::ReadIdSetup:
            // Only address 0x00 selects the identifier; any other value leaves the part waiting
            // for it.
            if (a == 0x00) {
                state_ = State::Idle;
                output_ = Output::Id;
                id_index_ = 0;
            }
            return;
        case State::ReadData:
            // Address cycles after a resumed read start a new one.
            state_ = State::ReadSetup;
            address_.clear();
            // The byte that ended the resumed read is itself the first byte of the new address, so
            // it has to be stored below.
            [[fallthrough]];
        case State::ReadSetup:
            if (address_.size() < 4) {
                address_.push_back(a);
            }
            if (p_.small_page && address_.size() == 4) {
                load_page(now);
            }
            return;
        case State::ProgramSetup: {
            address_.push_back(a);
            if (address_.size() < 4) {
                return;
            }
            // Large-page parts send two column bytes, low first: 0x10, 0x02 is column 528.
            // Small-page parts send one, and the area offset supplies the rest.
            const std::uint32_t col =
                p_.small_page ? address_[0] : (address_[0] | (address_[1] << 8));
            const std::uint32_t row = p_.small_page
                                          ? (address_[1] | (address_[2] << 8) | (address_[3] << 16))
                                          : (address_[2] | (address_[3] << 8));
            // A row past the part is not refused here. The flag is kept and turns into a failed
            // status when 0x10 arrives.
            row_ok_ = decode_row(row, block_, page_);
            column_ = (p_.small_page ? area_ : 0) + col;
            state_ = State::ProgramData;
            return;
        }
        case State::EraseSetup:
            if (address_.size() < row_cycles()) {
                address_.push_back(a);
            }
            return;
        case State::FeatureSetup:
            feature_address_ = a;
            feature_params_.clear();
            state_ = State::FeatureData;
            return;
        default:
            return;
    }
}

void NandFlash::write(std::uint16_t w, std::uint64_t now) {
    if (busy(now)) {
        return;
    }
    if (state_ == State::ProgramData) {
        // Words past the end of the page are dropped; the column does not wrap to the start.
        if (column_ < page_reg_.size()) {
            page_reg_[column_] = static_cast<std::uint16_t>(w & mask());
        }
        ++column_;
    } else if (state_ == State::FeatureData) {
        feature_params_.push_back(static_cast<std::uint8_t>(w));
        // A feature takes effect only with its fourth byte. An earlier command that changes the
        // state leaves the stored value untouched.
        if (feature_params_.size() == 4) {
            features_[feature_address_] = feature_params_;
            state_ = State::Idle;
            start_busy(now, 1'000);
        }
    }
}

std::uint16_t NandFlash::read(std::uint64_t now) {
    // Status must come before the busy check, or the host could not poll for the end of an
    // operation.
    if (output_ == Output::Status) {
        return status(now);
    }
    if (busy(now)) {
        return 0;
    }
    if (output_ == Output::Id) {
        const std::uint8_t id[5] = {p_.manufacturer, p_.device, 0x00, 0x15, 0x00};
        // Reads after the fifth identifier byte return 0 and no longer advance the index.
        return id_index_ < 5 ? id[id_index_++] : 0;
    }
    // Without a loaded page, or past its end, the bus reads all ones.
    if (state_ != State::ReadData || column_ >= page_reg_.size()) {
        return mask();
    }
    return page_reg_[column_++];
}

// Fills the register with the whole page, spare included, whatever the start column, so reading
// can run on from the main area into the spare. The state is ready at once, but read() returns 0
// until the busy time is over.
void NandFlash::load_page(std::uint64_t now) {
    const std::uint32_t col = p_.small_page ? address_[0] : (address_[0] | (address_[1] << 8));
    const std::uint32_t row = p_.small_page
                                  ? (address_[1] | (address_[2] << 8) | (address_[3] << 16))
                                  : (address_[2] | (address_[3] << 8));
    address_.clear();
    state_ = State::ReadData;
    output_ = Output::Data;
    row_ok_ = decode_row(row, block_, page_);
    column_ = (p_.small_page ? area_ : 0) + col;
    rewrite_ = false;
    if (row_ok_) {
        ++load_count_[key_of(block_, page_, 0)];
    }
    for (std::uint32_t c = 0; c < page_reg_.size(); ++c) {
        // A row past the part loads zeros, which sets it apart from an erased page.
        std::uint16_t w = row_ok_ ? cell(block_, page_, c) : 0;
        if (row_ok_) {
            auto it = flips_.find(key_of(block_, page_, c));
            if (it != flips_.end()) {
                // Flips alter only the register copy. The cells keep their value, so the same
                // wrong bit returns at each load, even after the block is erased.
                w = static_cast<std::uint16_t>(w ^ it->second);
            }
        }
        page_reg_[c] = w;
    }
    rewrite_ = rewrite_advised_;
    start_busy(now, p_.read_ns);
}

// The part goes busy even when the program is refused or fails. Under write protection nothing
// changes and the fail bit stays clear; the host sees the cause in the cleared 0x80 status bit.
void NandFlash::program_page(std::uint64_t now) {
    start_busy(now, p_.program_ns);
    fail_ = false;
    if (write_protect_) {
        return;
    }
    ++programs_;
    if (!row_ok_ || bad_.count(block_) || fail_program_.count(block_)) {
        fail_ = true;
        return;
    }
    for (std::uint32_t c = 0; c < page_reg_.size(); ++c) {
        // Skipping all-ones words changes no cell and avoids giving storage to a block that stays
        // erased.
        if (page_reg_[c] != mask()) {
            set_word(block_, page_, c,
                     static_cast<std::uint16_t>(cell(block_, page_, c) & page_reg_[c]));
        }
    }
}

// Erases the block that holds the addressed row; the page part of the row is ignored. A bad or
// failing block is counted but keeps its cells, so the marker bytes of a bad block survive.
void NandFlash::erase_block(std::uint64_t now) {
    start_busy(now, p_.erase_ns);
    fail_ = false;
    if (write_protect_) {
        return;
    }
    const std::uint32_t row = p_.small_page
                                  ? (address_[0] | (address_[1] << 8) | (address_[2] << 16))
                                  : (address_[0] | (address_[1] << 8));
    address_.clear();
    std::uint32_t block = 0;
    std::uint32_t page = 0;
    if (!decode_row(row, block, page)) {
        fail_ = true;
        return;
    }
    ++erases_;
    ++erase_count_[block];
    if (bad_.count(block) || fail_erase_.count(block)) {
        fail_ = true;
        return;
    }
    // Dropping the storage is the erase: the block reads as all ones again.
    blocks_[block].reset();
}

// Saves cells and features only; faults, counters, the page register and the command state are
// left out. Blocks that hold nothing but erased bytes are omitted.
json NandFlash::save_state() const {
    json blocks = json::object();
    for (std::uint32_t b = 0; b < p_.blocks; ++b) {
        const std::uint8_t* d = block_data(b);
        if (!d) {
            continue;
        }
        // Trailing erased bytes are cut off, as load_state() gets them back from the fill of a new
        // block.
        std::size_t last = block_bytes_;
        while (last > 0 && d[last - 1] == kErased) {
            --last;
        }
        if (last > 0) {
            blocks[std::to_string(b)] = encode_bytes(d, last);
        }
    }
    json features = json::object();
    for (const auto& [a, v] : features_) {
        features[std::to_string(a)] = encode_bytes(v.data(), v.size());
    }
    return {{"blocks", blocks}, {"features", features}};
}

void NandFlash::load_state(const json& state) {
    if (!state.is_object() || !state.contains("blocks") || !state["blocks"].is_object()) {
        throw BenchError("nand state: expected an object with \"blocks\"");
    }
    // Everything is decoded and checked into temporaries first, so a malformed state throws before
    // the current contents are touched.
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> runs;
    for (const auto& [k, v] : state["blocks"].items()) {
        const auto b = number(json(k), "nand state block", p_.blocks - 1);
        std::vector<std::uint8_t> bytes = decode_bytes(v, "nand state data");
        if (bytes.size() > block_bytes_) {
            throw BenchError("nand state: block " + k + " holds more than a block");
        }
        runs.emplace_back(static_cast<std::uint32_t>(b), std::move(bytes));
    }
    std::map<std::uint8_t, std::vector<std::uint8_t>> features;
    if (state.contains("features") && state["features"].is_object()) {
        for (const auto& [k, v] : state["features"].items()) {
            features[static_cast<std::uint8_t>(number(json(k), "nand feature", 0xFF))] =
                decode_bytes(v, "nand feature");
        }
    }
    // Blocks absent from the state must end up erased, so all storage goes before the runs are
    // copied in. Blocks recorded as bad stay recorded.
    for (auto& b : blocks_) {
        b.reset();
    }
    for (auto& [b, bytes] : runs) {
        // A run may be shorter than the block; block_data() has just filled the rest with ones.
        std::memcpy(block_data(b), bytes.data(), bytes.size());
    }
    features_ = std::move(features);
}

// Returns false for an unknown kind, while a known kind with a bad argument throws. The
// switch-like faults take null as on and false as off; the block faults only add to their sets.
bool NandFlash::set_fault(const std::string& kind, const json& arg) {
    auto block_arg = [&](const char* what) {
        return static_cast<std::uint32_t>(
            number(arg, std::string("nand fault ") + what, p_.blocks - 1));
    };
    if (kind == "write_protect") {
        write_protect_ = arg.is_null() || boolean(arg, "nand fault write_protect");
    } else if (kind == "bad_block") {
        mark_bad(block_arg("bad_block"));
    } else if (kind == "fail_program") {
        fail_program_.insert(block_arg("fail_program"));
    } else if (kind == "fail_erase") {
        fail_erase_.insert(block_arg("fail_erase"));
    } else if (kind == "stay_busy") {
        stay_busy_ = arg.is_null() || boolean(arg, "nand fault stay_busy");
    } else if (kind == "rewrite_advised") {
        rewrite_advised_ = arg.is_null() || boolean(arg, "nand fault rewrite_advised");
    } else if (kind == "flip_bit") {
        if (!arg.is_object()) {
            throw BenchError("nand fault flip_bit: expected {block, page, column, bit}");
        }
        const auto b = number(arg.value("block", json(0)), "flip_bit block", p_.blocks - 1);
        const auto pg = number(arg.value("page", json(0)), "flip_bit page", p_.pages_per_block - 1);
        const auto col =
            number(arg.value("column", json(0)), "flip_bit column", p_.page_total_words() - 1);
        const auto bit = number(arg.value("bit", json(0)), "flip_bit bit", p_.bus_width - 1);
        // Bits gather in one mask per cell, and giving the same bit twice cancels it: bit 3
        // toggles 0x0008. Missing fields count as 0.
        flips_[key_of(static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(pg),
                      static_cast<std::uint32_t>(col))] ^= static_cast<std::uint16_t>(1u << bit);
    } else {
        return false;
    }
    return true;
}

}  // namespace sim
