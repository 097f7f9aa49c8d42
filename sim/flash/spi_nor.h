// Serial NOR flash model shared by the active-serial cable path and the flash loaders inside
// FPGAs. It works on whole bytes as they cross the wire: in a byte, bit 7 is the first bit on
// the data line (MSB first, for opcodes, addresses and data alike). The flash sees true bytes;
// whoever drives it (cable, loader model) does any bit reversal of images.
//
// One transaction = chip select low, bytes clocked in both directions, chip select high.
// What the flash drives during a byte depends only on the bytes before it, so a bit-serial
// driver can ask peek_miso() before it feeds the byte. Commands that act at chip select high
// (program, erase, register writes, WREN...) act only when the byte count is right and chip
// select rises on a byte boundary: a driver that clocks bits past the last whole byte says so
// with clock_partial(), and the command is not done.
//
// Time is passed in by the caller (virtual nanoseconds): begin() decides with its time whether
// the flash is busy, end() starts the busy time of what the transaction commanded. The cells
// change at end(); while busy only the status reads are answered, so nobody sees them early.
// A status read held over many bytes sees WIP fall when the cycle ends: the driver gives the
// time of one byte on the wire (set_byte_ns). The write-enable latch reads set until the
// program, erase or register-write cycle that uses it ends.
// Not thread-safe: the device model that owns the flash serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

struct SpiNorParams {
    std::string name;
    std::vector<std::uint8_t> jedec_id{0x20, 0x20, 0x15};  // 0x9F answer; bytes past it read 0
    std::optional<std::uint8_t> silicon_id;                // 0xAB answer; none: reads 0xFF
    std::uint32_t size_bytes = 2u << 20;
    std::uint32_t page_size = 256;
    std::uint32_t sector_size = 64u << 10;
    bool subsector_4k = false;     // 0x20
    bool four_byte = false;        // 0xB7/0xE9 and the 4-byte opcodes 0x13/0x0C/0x12/0xDC/0x21
    bool start_4byte = false;      // power-up address mode
    bool bank_register = false;    // Spansion 0x16/0x17, bit 7 = 4-byte mode (needs four_byte)
    bool aai = false;              // 0xAD word programming; 0x02 then programs one byte
    bool flag_status = false;      // 0x70 / 0x50
    bool micron_nvcr = false;      // 0xB5/0xB1, 0x85/0x81, 0x65/0x61 and the protocol lock-out
    std::uint16_t nvcr = 0xFFFF;   // initial non-volatile configuration
    bool config_register = false;  // 0x35, and the second byte of a 3-byte 0x01
    bool atmel_config = false;     // 0x3F/0x3E
    std::uint8_t config = 0;       // initial configuration register
    std::uint8_t status = 0;       // initial non-volatile status bits (2..7)
    std::uint8_t bp_mask = 0x1C;   // status bits forming the protection level (bit extract)
    std::uint8_t tb_mask = 0;      // status bit(s): protected sectors start at the bottom
    std::uint8_t protection_division = 6;  // level >= this protects all; 0/255: any level does
    bool startup_protected = false;        // every power-up sets all bp_mask bits
    std::uint64_t page_program_ns = 300'000;
    std::uint64_t subsector_erase_ns = 30'000'000;
    std::uint64_t sector_erase_ns = 150'000'000;
    std::uint64_t bulk_erase_ns = 2'000'000'000;
    std::uint64_t register_write_ns = 5'000'000;
    // The longest each takes (the data sheet's maximum; 0: as typical), and which the flash
    // runs at: algorithms are tested against the worst case with `maximum_times`.
    std::uint64_t page_program_max_ns = 0;
    std::uint64_t subsector_erase_max_ns = 0;
    std::uint64_t sector_erase_max_ns = 0;
    std::uint64_t bulk_erase_max_ns = 0;
    std::uint64_t register_write_max_ns = 0;
    bool maximum_times = false;

    // Fields as in to_json(); times in microseconds ("page_program_us" ...). Numbers may be
    // given as integers or "0x.." strings. Unknown fields and bad values throw BenchError.
    static SpiNorParams from_json(const nlohmann::json& j);
    // The flash a record of the serial-flash database (data/serial_flash.json) describes: its
    // identification bytes, size, sector size, addressing, protection bits and command flows.
    // The record's times are the longest the part takes (its maximum times, the waits an
    // algorithm must allow); the model keeps its own typical busy times, shortened to half of
    // such a time where they would reach it.
    static SpiNorParams from_record(const nlohmann::json& record);
    // The record named `device_name` in the database under TAMSEL_DATA_DIR (BenchError: none).
    static SpiNorParams from_database(const std::string& device_name);
    nlohmann::json to_json() const;
    // Throws BenchError when the geometry or flags do not fit together.
    void validate() const;
};

class SpiNorFlash {
  public:
    explicit SpiNorFlash(SpiNorParams params);

    const SpiNorParams& params() const { return p_; }

    // --- Wire ------------------------------------------------------------------------------
    // lines: data lines the driver uses (1, 2 or 4). A transaction whose line count is not the
    // flash's current protocol is not answered (reads 0xFF) and does nothing.
    void begin(std::uint64_t now_ns, unsigned lines = 1);
    // n byte clocks; mosi null clocks zeros, miso null discards.
    void clock_bytes(const std::uint8_t* mosi, std::uint8_t* miso, std::size_t n);
    std::uint8_t exchange(std::uint8_t mosi);
    std::uint8_t peek_miso() const;
    // n (1-7) clocks after the last whole byte: chip select will rise off a byte boundary, so
    // the command does nothing (what the flash drives meanwhile is not modelled: reads 0xFF).
    void clock_partial(unsigned n);
    // Time of one byte on the wire (0: the whole transaction at the time of begin()).
    void set_byte_ns(std::uint64_t ns) { byte_ns_ = ns; }
    void end(std::uint64_t now_ns);
    bool selected() const { return selected_; }
    // begin, out_len bytes out (answers dropped), in_len bytes in (zeros out), end.
    void transact(const std::uint8_t* out, std::size_t out_len, std::uint8_t* in,
                  std::size_t in_len, std::uint64_t now_ns, unsigned lines = 1);

    // --- State for tests and bench files -----------------------------------------------------
    std::span<const std::uint8_t> memory() const { return mem_; }
    // Raw write of the cells (no AND, no faults); throws BenchError past the end.
    void set_memory(std::uint32_t offset, std::span<const std::uint8_t> data);
    // Power off and on: volatile state from the non-volatile registers.
    void power_cycle();

    bool busy(std::uint64_t now_ns) const;
    std::uint8_t status(std::uint64_t now_ns) const;
    std::uint8_t flag_status(std::uint64_t now_ns) const;
    std::uint8_t config() const { return config_; }
    std::uint16_t nv_config() const { return nvcr_; }
    std::uint8_t volatile_config() const { return vcr_; }
    std::uint8_t enhanced_volatile_config() const { return evcr_; }
    bool write_enabled() const { return wel_; }
    bool four_byte_mode() const { return four_byte_mode_; }
    bool powered_down() const { return dpd_; }
    bool aai_active() const { return aai_active_; }
    unsigned protocol_lines() const;
    bool is_protected(std::uint32_t address) const;

    // Memory (non-0xFF runs, base64) and non-volatile registers.
    nlohmann::json save_state() const;
    // Checks everything before changing anything; throws BenchError with the reason.
    void load_state(const nlohmann::json& state);

    // --- Faults ------------------------------------------------------------------------------
    void add_stuck_bit(std::uint32_t address, unsigned bit);  // the cell never programs to 0
    void add_read_flip(std::uint32_t address, unsigned bit);  // the cell reads inverted
    void set_stay_busy(bool on);  // from now on WIP stays set and only status is answered
    void clear_faults();
    // "stuck_bit" / "flip_bit" {"address", "bit"}, "stay_busy" (bool, default true); false for
    // another kind, BenchError for bad arguments.
    bool set_fault(const std::string& kind, const nlohmann::json& arg);

  private:
    unsigned address_bytes(std::uint8_t opcode) const;
    bool accepts(std::uint8_t opcode) const;
    void first_byte(std::uint8_t opcode);
    void take(std::uint8_t mosi);
    std::uint8_t read_stream_byte(std::uint64_t k) const;
    std::uint8_t cell(std::uint32_t address) const;
    void program_cells(std::uint32_t address, const std::uint8_t* data, std::size_t n);
    void erase_range(std::uint32_t address, std::uint32_t length);
    bool any_protected() const;
    bool range_protected(std::uint32_t address, std::uint32_t length) const;
    void protection_error(bool erase);
    void start_busy(std::uint64_t now_ns, std::uint64_t typical_ns, std::uint64_t max_ns);
    // Time of the byte now on the wire.
    std::uint64_t byte_time() const { return begin_ns_ + count_ * byte_ns_; }
    void commit(std::uint64_t now_ns);
    unsigned fast_read_dummy_bits() const;

    SpiNorParams p_;
    std::vector<std::uint8_t> mem_;

    // Non-volatile registers.
    std::uint8_t status_nv_ = 0;
    std::uint8_t config_ = 0;
    std::uint16_t nvcr_ = 0xFFFF;

    // Volatile state.
    bool wel_ = false;
    bool four_byte_mode_ = false;
    bool dpd_ = false;
    bool aai_active_ = false;
    std::uint32_t aai_address_ = 0;
    std::uint8_t vcr_ = 0xFB;
    std::uint8_t evcr_ = 0xFF;
    std::uint8_t bank_ = 0;
    std::uint8_t flag_errors_ = 0;
    std::uint64_t busy_until_ns_ = 0;
    bool cycle_wel_ = false;  // the running cycle keeps the write-enable latch set

    // Current transaction.
    bool selected_ = false;
    bool active_ = false;  // answered and may act at chip select high
    unsigned lines_ = 1;
    std::uint64_t begin_ns_ = 0;
    std::uint8_t opcode_ = 0;
    std::uint64_t count_ = 0;  // bytes clocked, opcode included
    unsigned header_len_ = 1;  // opcode + address (+ dummy) bytes
    std::uint8_t header_[8] = {};
    std::uint32_t address_ = 0;
    std::vector<std::uint8_t> latch_;  // page program buffer, one page
    std::uint64_t data_count_ = 0;     // data bytes after the header
    bool partial_ = false;             // bits clocked past the last whole byte
    std::uint64_t byte_ns_ = 0;

    // Faults.
    std::map<std::uint32_t, std::uint8_t> stuck_;
    std::map<std::uint32_t, std::uint8_t> flips_;
    bool stay_busy_ = false;
};

}  // namespace sim
