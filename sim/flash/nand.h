// NAND flash model behind the NAND loader of an FPGA. It works on bus cycles as the chip sees
// them: a command latch cycle, an address latch cycle, a data write or a data read of one bus
// word (a byte on an x8 part, a 16-bit word on an x16 part). Time is passed in by the caller
// (virtual nanoseconds).
//
// Two command sets:
// - large page (2048-byte class pages, 64 pages a block): read 0x00, col lo, col hi, row lo,
//   row hi, 0x30; program 0x80, four address cycles, data, 0x10; erase 0x60, row lo, row hi,
//   0xD0. Row = block * 64 + page.
// - small page (512-byte pages, 32 pages a block): the pointer 0x00 (first half), 0x01 (second
//   half) or 0x50 (spare area) before a read or a program sets the area the column counts
//   from; read 0x00/0x01/0x50, col, row0, row1, row2 (the page is fetched after the last
//   address cycle); program 0x80, col, three row cycles, data, 0x10; erase 0x60, three row
//   cycles, 0xD0. Row = block * 32 + page. The pointer falls back to the first half after a
//   program and a reset.
// Both: 0xFF reset, 0x90 0x00 read ID (manufacturer, device), 0x70 status (bit 7 not
// write-protected, bit 6 ready, bit 5 array ready, bit 3 rewrite advised, bit 0 last program or
// erase failed; reads repeat the status until another command), 0x00 after a status read
// resumes data output where it stopped, 0xEF address P1 P2 P3 P4 set features.
//
// Like the real part: erase sets every word to all ones, programming only clears bits, the page
// register starts all ones at 0x80, commands other than status and reset are ignored while
// busy, reads while busy return zeros, a program or erase with write protect on does nothing
// (status bit 7 clear), addresses past the part fail the operation. Factory bad blocks carry a
// marker other than all ones at the marker byte of the spare area of pages 0 and 1, and fail
// every erase and program.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

struct NandParams {
    std::string name;
    std::uint8_t manufacturer = 0x2C;
    std::uint8_t device = 0xF1;
    std::uint32_t density_mbit = 1024;
    std::uint32_t blocks = 1024;
    std::uint32_t pages_per_block = 64;
    unsigned bus_width = 8;
    std::uint32_t spare_words = 64;
    std::uint32_t bad_block_location = 1;  // 1-based spare byte of the factory marker
    bool small_page = false;
    std::uint64_t read_ns = 20'000;
    std::uint64_t program_ns = 200'000;
    std::uint64_t erase_ns = 1'500'000;
    std::uint64_t reset_ns = 5'000;
    std::vector<std::uint32_t> bad_blocks;  // factory-marked

    std::uint32_t page_words() const;
    std::uint32_t page_total_words() const { return page_words() + spare_words; }
    unsigned word_bytes() const { return bus_width / 8; }
    // Fields as in the nand_flash.json records, times as "read_us", "program_us", "erase_us",
    // plus "bad_blocks" (list). Unknown fields and bad values throw BenchError.
    static NandParams from_json(const nlohmann::json& j);
    // The part `name` of nand_flash.json under TAMSEL_DATA_DIR (BenchError: none); overrides,
    // when given, replace fields of the record.
    static NandParams from_database(const std::string& name,
                                    const nlohmann::json& overrides = nlohmann::json::object());
    // Throws BenchError when the geometry does not fit together.
    void validate() const;
};

class NandFlash {
  public:
    explicit NandFlash(NandParams params);
    const NandParams& params() const { return p_; }

    // --- Bus cycles ------------------------------------------------------------------------
    void command(std::uint8_t command, std::uint64_t now_ns);
    void address(std::uint8_t value, std::uint64_t now_ns);
    void write(std::uint16_t word, std::uint64_t now_ns);
    std::uint16_t read(std::uint64_t now_ns);

    bool busy(std::uint64_t now_ns) const;
    std::uint8_t status(std::uint64_t now_ns) const;

    // --- State for tests and bench files -----------------------------------------------------
    // Word `column` (0 .. page_total_words - 1) of a page.
    std::uint16_t word(std::uint32_t block, std::uint32_t page, std::uint32_t column) const;
    // Raw write of one word (no AND, no faults).
    void set_word(std::uint32_t block, std::uint32_t page, std::uint32_t column,
                  std::uint16_t value);
    // Bytes of the data area from byte address `address` (spare areas left out); on an x16
    // part each word gives its low byte first.
    std::vector<std::uint8_t> data_bytes(std::uint64_t address, std::size_t n) const;
    std::uint32_t programs() const { return programs_; }
    std::uint32_t erases() const { return erases_; }
    std::uint32_t erases_of(std::uint32_t block) const;
    // Page reads (array to page register) of one page so far.
    std::uint32_t page_loads(std::uint32_t block, std::uint32_t page) const;
    // Set-features parameters last written to a feature address (empty when none).
    std::vector<std::uint8_t> feature(std::uint8_t address) const;
    bool write_protected() const { return write_protect_; }

    // Blocks that are not all ones (base64-free hex runs per block) and the features.
    nlohmann::json save_state() const;
    // Checks everything before changing anything; throws BenchError with the reason.
    void load_state(const nlohmann::json& state);

    // --- Faults ------------------------------------------------------------------------------
    // "write_protect" (bool), "bad_block" (block: factory marker written, fails from now),
    // "fail_program" / "fail_erase" (block: that operation fails from now on), "stay_busy"
    // (bool), "rewrite_advised" (bool: status bit 3 after page reads), "flip_bit" {"block",
    // "page", "column", "bit"} (the cell reads inverted). False for another kind, BenchError for
    // bad arguments.
    bool set_fault(const std::string& kind, const nlohmann::json& arg);
    void mark_bad(std::uint32_t block);

  private:
    enum class State {
        Idle,
        ReadIdSetup,
        ReadSetup,
        ReadData,
        ProgramSetup,
        ProgramData,
        EraseSetup,
        FeatureSetup,
        FeatureData
    };
    enum class Output { Data, Status, Id };

    std::uint8_t* block_data(std::uint32_t block);  // allocated on first write
    const std::uint8_t* block_data(std::uint32_t block) const;
    std::uint16_t cell(std::uint32_t block, std::uint32_t page, std::uint32_t column) const;
    unsigned row_cycles() const { return p_.small_page ? 3 : 2; }
    // Block and page of a row address; false past the part.
    bool decode_row(std::uint32_t row, std::uint32_t& block, std::uint32_t& page) const;
    void start_busy(std::uint64_t now_ns, std::uint64_t ns);
    void load_page(std::uint64_t now_ns);
    void program_page(std::uint64_t now_ns);
    void erase_block(std::uint64_t now_ns);
    std::uint16_t mask() const { return p_.bus_width == 16 ? 0xFFFF : 0xFF; }

    NandParams p_;
    std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
    std::size_t block_bytes_ = 0;

    State state_ = State::Idle;
    Output output_ = Output::Data;
    std::vector<std::uint8_t> address_;
    std::uint32_t area_ = 0;  // small page: pointer area start (words)
    std::vector<std::uint16_t> page_reg_;
    std::uint32_t column_ = 0;
    std::uint32_t block_ = 0;
    std::uint32_t page_ = 0;
    bool row_ok_ = false;
    unsigned id_index_ = 0;
    std::uint8_t feature_address_ = 0;
    std::vector<std::uint8_t> feature_params_;
    std::map<std::uint8_t, std::vector<std::uint8_t>> features_;
    bool fail_ = false;
    bool rewrite_ = false;
    std::uint64_t busy_until_ns_ = 0;
    std::uint32_t programs_ = 0;
    std::uint32_t erases_ = 0;
    std::map<std::uint32_t, std::uint32_t> erase_count_;
    std::map<std::uint64_t, std::uint32_t> load_count_;

    bool write_protect_ = false;
    bool stay_busy_ = false;
    bool rewrite_advised_ = false;
    std::set<std::uint32_t> bad_;
    std::set<std::uint32_t> fail_program_;
    std::set<std::uint32_t> fail_erase_;
    std::map<std::uint64_t, std::uint16_t> flips_;  // (block, page, column) key -> bit mask
};

}  // namespace sim
