/*
 * Adds a boundary-scan register to the generic device and registers two model names that build it,
 * one for each register length. select_dr() routes the boundary-scan opcode to that register; a
 * capture through it counts a scan and loads a fixed pattern, and a written update is kept in
 * update_. A bad length throws while the device is being built.
 */
#include "sim/models/x4v_fpga.h"

#include <memory>

namespace sim {

namespace {

std::size_t bsr_length_of(bool es, const nlohmann::json& params) {
    std::size_t n = es ? X4vFpga::kEsBsrLength : X4vFpga::kProductionBsrLength;
    if (params.is_object() && params.contains("bsr_length")) {
        const auto& v = params["bsr_length"];
        // The range is checked on the 64-bit value, so the conversion to size_t below cannot cut
        // it. Negative numbers and text are refused too.
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() == 0 ||
            v.get<std::uint64_t>() > 65536) {
            throw BenchError("x4v: \"bsr_length\" must be a number from 1 to 65536");
        }
        n = v.get<std::size_t>();
    }
    return n;
}

}  // namespace

X4vFpga::X4vFpga(DeviceSpec spec, bool engineering_sample, const nlohmann::json& params)
    : GenericDevice(std::move(spec)),
      es_(engineering_sample),
      bsr_(
          bsr_length_of(engineering_sample, params),
          [this](BitVec& stage) {
              // Counted at the capture, so a scan counts even when nothing is written afterwards.
              ++bsr_scans_;
              for (std::size_t k = 0; k < stage.size(); ++k) {
                  stage.set(k, k % 3 == 0);
              }
          },
          [this](const BitVec& stage, bool written) {
              if (written) {
                  update_ = stage;
              }
          }) {}

DataRegister& X4vFpga::select_dr(std::uint32_t instruction) {
    if (instruction == kBoundaryScanOpcode) {
        return bsr_;
    }
    return GenericDevice::select_dr(instruction);
}

namespace {
// Exists for its side effect: initialising this constant registers both names.
const bool registered = [] {
    register_model("x4v_es", [](const DeviceSpec& s, const nlohmann::json& params) {
        return std::make_unique<X4vFpga>(s, true, params);
    });
    register_model("x4v", [](const DeviceSpec& s, const nlohmann::json& params) {
        return std::make_unique<X4vFpga>(s, false, params);
    });
    return true;
}();
}  // namespace

}  // namespace sim
