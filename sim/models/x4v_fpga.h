// FPGA of die type 678 whose engineering-sample and production parts share one IDCODE and
// differ only in the length of the boundary-scan register selected by IR opcode 5 (a raw
// opcode, not an instruction-list index). Every other instruction behaves as on the generic
// device (IDCODE, else BYPASS).
//
// Model names: "x4v_es" (engineering sample, 1317-bit register) and "x4v" (production part,
// 1321 bits). Parameter (bench-file "params"): bsr_length overrides the register length.
//
// The register captures the pin pattern below (bit k is 1 when k % 3 == 0) and keeps the last
// value written through Update-DR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/device.h"

namespace sim {

class X4vFpga : public GenericDevice {
  public:
    static constexpr std::uint32_t kBoundaryScanOpcode = 5;
    static constexpr std::size_t kEsBsrLength = 1317;
    static constexpr std::size_t kProductionBsrLength = 1321;

    X4vFpga(DeviceSpec spec, bool engineering_sample, const nlohmann::json& params);
    std::string model() const override { return es_ ? "x4v_es" : "x4v"; }

    bool engineering_sample() const { return es_; }
    std::size_t bsr_length() const { return bsr_.length(); }
    // Scans that went through the boundary-scan register, and the last value it took.
    unsigned bsr_scans() const { return bsr_scans_; }
    const BitVec& bsr_update() const { return update_; }

  protected:
    DataRegister& select_dr(std::uint32_t instruction) override;

  private:
    bool es_;
    unsigned bsr_scans_ = 0;
    BitVec update_;
    ShiftRegisterDR bsr_;
};

}  // namespace sim
