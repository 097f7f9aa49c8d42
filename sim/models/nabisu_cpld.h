// CPLD of the NABISU and PEVULI families (and the VDNE configuration devices built on the same
// silicon): IDCODE and BYPASS as on the generic device, a word-addressed flash of 16-bit words
// (configuration flash CFM at 0, user flash UFM at ufm_start in two erase sectors, the
// factory silicon-ID words after it), and the two hub registers that tell a VDNE apart.
//
// Instructions (instruction-list indices of the database entry); flash commands count only in
// ISP (not within 1000 us of entering it) or background programming:
//   0 EXTEST, 1 SAMPLE/PRELOAD: the boundary-scan register of the I/O pins (cpld_pins.h); ISP
//      entered right after a preload holds the pins at it, else they float until ISP is left
//      (background programming leaves them to the user logic);
//   5 enter ISP (the user logic stops), 7 leave it (the device starts from its CFM);
//   25 enter background programming (the user logic keeps running), 26 leave it;
//   10 address register, w bits, sent most significant bit first (DR bit k = address bit
//      w - 1 - k);
//   11 erase the sector holding the address (CFM, UFM first half, UFM second half) to 0xFFFF;
//      the pulse lasts until the next command and counts when it lasted 500 ms (engineering
//      samples: their UFM halves need 10 pulses of at least 50 ms);
//   12 program: each DR update ANDs the 16-bit word into the addressed word (bits only clear),
//      then the address moves on; a word within 100 us of the one before is lost (busy);
//   13, 14, 15 read (low margin, high margin, normal): each DR capture gives the addressed
//      16-bit word as it travels on the wire (image bit i is wire bit 15 - i), then the
//      address moves to the next word. Once a security bit (database "tikis") is 0, CFM words
//      from 4 on and the UFM read as 0;
//   24 hub select (any length: the last bits shifted in count), 23 hub data: after a select
//      ending in 32 zero bits each capture gives the next nibble of the two hub words (low
//      nibble first); after one ending in the 11-bit value 0x459 a capture gives the VDNE word.
//
// Geometry: user flash start word address, size in bits and address width from words 0, 1, 2 of
// the database entry's first "pcf" parameters (or params "ufm_start", "ufm_bits",
// "address_width"). The silicon id lives at ufm_start + ufm_bits / 16 + 32.
//
// Geometry: CFM words = the first "pcf" entry's device_bit_count / 16 (param "cfm_words").
//
// Params: "silicon_id" (text of 10 characters, default the database's first silicon-ID entry,
// else "MORVIX0102"), "silicon_id_bytes" (10 bytes as hexadecimal text, instead), "hub_words"
// (two numbers, default [0, 0]), "vdne_word" (default 0), "engineering_sample" (true: the UFM
// needs 10 erase pulses).
// Faults: "stuck" {"address", "bit", "value"} (image bit of a word that always reads value),
// "weak" {"address", "bit"} (reads 1 under a margin read), "erase_fails" true. null clears.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "sim/device.h"
#include "sim/models/cpld_pins.h"

namespace sim {

class NabisuCpld : public GenericDevice {
  public:
    NabisuCpld(DeviceSpec spec, const nlohmann::json& params);
    std::string model() const override { return "nabisu_cpld"; }

    // Flash word at a word address as stored (bit i of the image word); erased words are 0xFFFF.
    std::uint16_t word(std::uint32_t address) const;
    void set_word(std::uint32_t address, std::uint16_t value) { flash_[address] = value; }
    std::uint32_t silicon_id_address() const { return ufm_start_ + ufm_bits_ / 16 + 32; }
    unsigned address_width() const { return address_width_; }
    std::uint32_t address() const { return address_; }
    bool in_background_programming() const { return bgp_; }
    bool in_isp() const { return isp_; }
    // The user logic runs: outside ISP (background programming keeps it running).
    bool user_mode() const { return !isp_; }
    std::uint32_t cfm_words() const { return cfm_words_; }
    std::uint32_t ufm_start() const { return ufm_start_; }
    std::uint32_t ufm_words() const { return ufm_bits_ / 16; }
    bool secured() const;
    // Done bit of the CFM's first words (0 = programmed).
    bool done() const;
    std::uint64_t programmed_words() const { return programmed_words_; }
    // Times the user logic was stopped by an ISP entry.
    unsigned isp_entries() const { return isp_entries_; }
    // The I/O pins and their boundary-scan register.
    const CpldPins& io() const { return pins_; }
    CpldPins& io() { return pins_; }
    bool set_fault(const std::string& kind, const nlohmann::json& arg) override;
    nlohmann::json save_state() const override;
    void load_state(const nlohmann::json& state) override;

  protected:
    DataRegister& select_dr(std::uint32_t instruction) override;
    void instruction_loaded(std::uint32_t instruction) override;

  private:
    // A register of any length: shifts out the captured value from bit 0; on update it gives the
    // last 64 bits shifted in (the newest at bit 63) and how many were shifted (at most 64).
    class FreeRegister : public DataRegister {
      public:
        std::function<std::uint64_t()> on_capture;
        std::function<void(std::uint64_t last, unsigned count)> on_update;
        void capture() override;
        bool shift(bool tdi) override;
        void update(bool written) override;

      private:
        std::uint64_t out_ = 0;
        std::uint64_t in_ = 0;
        unsigned count_ = 0;
    };
    enum class HubMode { None, Words, Vdne };

    struct Cell {
        std::uint32_t address = 0;
        unsigned bit = 0;
        bool value = false;
    };
    bool ready() const;
    void settle();
    // First and last (exclusive) word of the erase sector holding an address; false outside.
    bool sector_of(std::uint32_t address, std::uint32_t& first, std::uint32_t& end) const;
    std::uint16_t read_word(std::uint32_t address, bool margin) const;

    std::optional<std::uint32_t> op_bgp_enable_, op_bgp_leave_, op_address_, op_read_,
        op_hub_select_, op_hub_data_;
    std::uint32_t ufm_start_ = 0;
    std::uint32_t ufm_bits_ = 0;
    unsigned address_width_ = 0;
    std::map<std::uint32_t, std::uint16_t> flash_;
    std::uint32_t address_ = 0;
    bool bgp_ = false;
    std::array<std::uint32_t, 2> hub_words_{};
    std::uint32_t vdne_word_ = 0;
    HubMode hub_mode_ = HubMode::None;
    unsigned nibble_ = 0;
    ShiftRegisterDR address_dr_;
    ShiftRegisterDR read_dr_;
    FreeRegister hub_select_;
    FreeRegister hub_data_;
    std::optional<std::uint32_t> op_isp_enter_, op_isp_leave_, op_erase_, op_program_, op_read_low_,
        op_read_high_, op_extest_, op_sample_;
    std::uint32_t cfm_words_ = 0;
    bool isp_ = false;
    std::uint64_t ready_ns_ = 0;
    std::uint64_t last_program_ns_ = 0;
    bool erase_pending_ = false;
    std::uint64_t erase_start_ns_ = 0;
    std::uint32_t erase_first_ = 0, erase_end_ = 0;
    std::map<std::uint32_t, unsigned> short_pulses_;  // engineering sample: pulses per sector
    bool engineering_sample_ = false;
    bool erase_fails_ = false;
    std::vector<Cell> stuck_, weak_;
    int done_bit_ = -1;
    int security_bits_[2] = {-1, -1};
    std::uint64_t programmed_words_ = 0;
    unsigned isp_entries_ = 0;
    ShiftRegisterDR program_dr_;
    CpldPins pins_;
};

}  // namespace sim
