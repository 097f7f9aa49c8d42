// CPLD of the NABISU and PEVULI families (and the VDNE configuration devices built on the same
// silicon), as far as auto-detect sees it: IDCODE and BYPASS as on the generic device, the user
// flash with its silicon-id words, and the two hub registers that tell a VDNE apart.
//
// Instructions (instruction-list indices of the database entry):
//   25 enter background programming, 26 leave it;
//   10 address register, w bits, sent most significant bit first (DR bit k = address bit
//      w - 1 - k);
//   15 read: each DR capture gives the addressed 16-bit flash word as it travels on the wire,
//      then the address moves to the next word;
//   24 hub select (any length: the last bits shifted in count), 23 hub data: after a select
//      ending in 32 zero bits each capture gives the next nibble of the two hub words (low
//      nibble first); after one ending in the 11-bit value 0x459 a capture gives the VDNE word.
//
// Geometry: user flash start word address, size in bits and address width from words 0, 1, 2 of
// the database entry's first "pcf" parameters (or params "ufm_start", "ufm_bits",
// "address_width"). The silicon id lives at ufm_start + ufm_bits / 16 + 32.
//
// Params: "silicon_id" (text of 10 characters, default "MORVIX0102"), "hub_words" (two
// numbers, default [0, 0]), "vdne_word" (default 0).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "sim/device.h"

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
};

}  // namespace sim
