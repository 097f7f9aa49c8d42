// Parallel (CFI) NOR flash model: one chip on a parallel bus, as the parallel flash loader
// inside an FPGA drives it. The chip sees bus cycles: a write of a datum at a bus address (in
// units of its bus width) and a read at a bus address. Its cells only clear on programming and
// set on erase; commands are decoded as the part's command set does:
//
// Talvo (primary command set 1, 3 or 0x0200): 0xFF read array, 0x70 read status, 0x50 clear
//   status, 0x90 identifier, 0x98 query, 0x40/0x10 (and 0xA0 on set 3) word program + datum,
//   0xE8 (0xE9 on 0x0200) buffer program: count - 1 at the block, the words, 0xD0 confirm;
//   0x20 + 0xD0 block erase (the block of the 0xD0 write); 0x60 + 0xD0 unlock, 0x60 + 0x01
//   lock a block. After a program or erase command reads return the status register (bit 7
//   ready, bit 5 erase error, bit 4 program error, bit 1 block locked). Parts with instant
//   block locking start with every block locked.
// AMD (primary command set 2 or 4): unlock cycles 0xAA at 0x555, 0x55 at 0x2AA (x8: 0xAAA,
//   0x555); then 0x90 autoselect, 0xA0 program + datum, 0x80 + unlock + 0x30 at the sector
//   (erase), 0x20 unlock bypass (0xA0 + datum per word; 0x90, 0x00 leave), 0x25 at the sector:
//   count - 1, the words, 0x29 confirm. 0x98 at 0x55 (x8 0xAA) query from read mode, 0xF0
//   reset. While busy a read returns DQ7 inverted (program) or 0 (erase) and DQ6 toggles.
//
// Busy: a write while the chip is busy is lost (a wait that is too short shows at verify). A
// sequence that does not fit the command set is dropped and the chip goes back to read mode.
// Query words: word k of the CFI table at bus address k; an x8 chip answers byte k at byte
// addresses 2k and 2k + 1.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

struct CfiRegion {
    std::uint32_t blocks = 0;
    std::uint32_t block_bytes = 0;
};

struct CfiNorParams {
    std::string name;
    unsigned width = 16;  // bus width of the chip: 8, 16 or 32
    std::uint16_t manufacturer = 0x89;
    std::uint16_t device = 0x8918;
    std::uint16_t ext1 = 0;  // AMD autoselect words 0x0E and 0x0F
    std::uint16_t ext2 = 0;
    std::uint16_t command_set = 1;   // CFI primary command set: 1, 3, 0x0200 (Talvo), 2, 4 (AMD)
    unsigned size_log2 = 24;         // bytes of one die = 2^n
    std::vector<CfiRegion> regions;  // in address order (bottom to top)
    bool top_boot = false;           // the query lists the regions reversed (AMD, set 3)
    unsigned buffer_log2 = 0;        // write buffer 2^n bytes (0: none)
    bool block_lock = false;         // instant individual block locking (Talvo)
    bool dual_die = false;           // two dies, the upper one with the regions reversed
    std::uint8_t ext_minor = '3';    // extended table version 1.<minor>
    std::uint64_t word_program_ns = 20'000;
    std::uint64_t buffer_program_ns = 200'000;
    std::uint64_t block_erase_ns = 500'000'000;

    // Fields as in to_json(); times in microseconds. A "part" field names a record of
    // data/cfi_flash.json whose fields come first. Unknown fields and bad values throw
    // BenchError.
    static CfiNorParams from_json(const nlohmann::json& j);
    // The model fields of a database record (BenchError when absent or malformed).
    static CfiNorParams from_database(const std::string& part);
    nlohmann::json to_json() const;
    void validate() const;
    std::uint64_t size_bytes() const {
        return (std::uint64_t{1} << size_log2) * (dual_die ? 2 : 1);
    }
};

class CfiNorFlash {
  public:
    explicit CfiNorFlash(CfiNorParams params);
    const CfiNorParams& params() const { return p_; }

    // Bus cycles; address in bus words of the chip, data in the low `width` bits.
    void write(std::uint32_t address, std::uint32_t data, std::uint64_t now_ns);
    std::uint32_t read(std::uint32_t address, std::uint64_t now_ns);

    bool busy(std::uint64_t now_ns) const { return now_ns < busy_until_ns_ || stuck_busy_; }
    // End of the current program or erase (0 when none was started since the last read).
    std::uint64_t busy_until() const { return busy_until_ns_; }
    std::uint8_t status() const { return status_; }
    const std::vector<std::uint8_t>& memory() const { return mem_; }
    void set_memory(std::uint64_t offset, const std::uint8_t* data, std::size_t n);
    bool block_locked(std::uint64_t byte_address) const;
    // Read mode (what a power-up leaves).
    bool in_read_array() const { return mode_ == Mode::ReadArray; }
    // Erase blocks: start and size of the block that holds a byte address.
    std::pair<std::uint64_t, std::uint32_t> block_of(std::uint64_t byte_address) const;
    // The CFI table (word k = query word k).
    const std::vector<std::uint16_t>& query_table() const { return query_; }

    // Faults: "program_error" (number of program operations that fail with the status bit, or
    // true: every one), "erase_error" (the same for erases), "bad_block" {"address"}: the block
    // never erases (Talvo: erase error; AMD: the erase never ends until a reset), "stuck_bit"
    // {"address", "bit"}: the cell never programs to 0. False for another kind.
    bool set_fault(const std::string& kind, const nlohmann::json& arg);

    nlohmann::json save_state() const;
    void load_state(const nlohmann::json& state);

  private:
    enum class Mode {
        ReadArray,
        Status,
        Identifier,
        Query,
        WordProgram,    // next write is the datum
        BufferCount,    // next write is count - 1
        BufferData,     // taking the words
        BufferConfirm,  // waiting for 0xD0 / 0x29
        EraseConfirm,   // 0x20 seen, waiting for 0xD0
        LockConfirm,    // 0x60 seen
        AmdUnlock1,     // 0xAA seen
        AmdUnlock2,     // 0x55 seen
        AmdErase1,      // 0x80 seen
        AmdErase2,      // 0x80, 0xAA seen
        AmdErase3,      // 0x80, 0xAA, 0x55 seen
        AmdAutoselect,
        AmdBypass,  // unlock bypass, waiting for 0xA0 or 0x90
        AmdBypassProgram,
        AmdBypassExit,  // 0x90 in bypass, waiting for 0x00
    };
    bool talvo() const {
        return p_.command_set == 1 || p_.command_set == 3 || p_.command_set == 0x200;
    }
    unsigned bytes_per_word() const { return p_.width / 8; }
    std::uint32_t mask() const { return p_.width == 32 ? 0xFFFFFFFFu : ((1u << p_.width) - 1); }
    std::uint64_t byte_of(std::uint32_t address) const {
        return std::uint64_t{address} * bytes_per_word();
    }
    std::uint32_t cell_word(std::uint32_t address) const;
    void program_word(std::uint32_t address, std::uint32_t data);
    bool take_fault(unsigned& counter);
    void start_program(std::uint64_t now_ns, std::uint64_t ns);
    void erase_block(std::uint32_t address, std::uint64_t now_ns);
    void talvo_write(std::uint32_t address, std::uint32_t data, std::uint64_t now_ns);
    void amd_write(std::uint32_t address, std::uint32_t data, std::uint64_t now_ns);
    std::uint32_t amd_cmd_addr(std::uint32_t address) const;
    void build_query();
    std::uint32_t query_read(std::uint32_t address) const;
    void finish(std::uint64_t now_ns);

    CfiNorParams p_;
    std::vector<std::uint8_t> mem_;
    std::vector<std::uint16_t> query_;
    std::set<std::uint64_t> locked_;  // block start addresses
    Mode mode_ = Mode::ReadArray;
    Mode after_busy_ = Mode::ReadArray;
    std::uint8_t status_ = 0x80;
    std::uint64_t busy_until_ns_ = 0;
    bool busy_erase_ = false;
    std::uint32_t busy_word_ = 0;  // datum being programmed (AMD DQ7)
    bool toggle_ = false;
    bool stuck_busy_ = false;
    // Buffer program.
    std::uint64_t buffer_block_ = 0;
    std::uint32_t buffer_left_ = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> buffer_;
    bool buffer_ok_ = true;
    // Faults.
    unsigned program_errors_ = 0;
    unsigned erase_errors_ = 0;
    std::set<std::uint64_t> bad_blocks_;
    std::set<std::pair<std::uint64_t, unsigned>> stuck_bits_;
};

// The model fields of every record of data/cfi_flash.json by part name.
const nlohmann::json& cfi_flash_database();

}  // namespace sim
